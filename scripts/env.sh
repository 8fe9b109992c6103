# Sourced by scripts/build, test and test-sanitize: the environment in which
# they run what they built.
# LeakSanitizer hangs at exit under qemu's user-mode emulation; our own leak
# reports still run.
# A smaller quarantine of freed blocks keeps the programs that allocate
# much through the system's allocator within a 32-bit address space.
if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
	export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=16}"
else
	export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
