// Linked into every test program of a sanitized build. The allocator's
// quarantine of freed blocks is kept to 64 MiB: with the default, a 32-bit
// test program that builds many functions and frames runs out of address
// space under qemu's user-mode emulation and dies inside the allocator.
// Flags given in ASAN_OPTIONS still take precedence.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
	return "quarantine_size_mb=64";
}
