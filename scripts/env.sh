# Sourced by scripts/build, test and test-sanitize: the environment in which
# they run what they built.
# LeakSanitizer hangs at exit under qemu's user-mode emulation; our own leak
# reports still run.
# A smaller quarantine of freed blocks keeps the programs that allocate
# much through the system's allocator within a 32-bit address space; where
# the space runs out anyway, the sanitizer's allocator returns null as the
# system's does, so that the runtime's own out-of-memory handling runs
# instead of the sanitizer stopping the process.
if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
	export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=16:allocator_may_return_null=1}"
else
	export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:allocator_may_return_null=1}"
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
