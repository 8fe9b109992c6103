#!/bin/sh
# Loopback throughput: a vesk program that connects to itself on 127.0.0.1 and
# sends N MiB (default 100) each way at once (tests/programs/net/echo.vasm), next
# to a small C program doing the same with four threads, built -m32 like vesk
# (so both run under the same emulator on a non-x86 machine) and natively.
# Run from the repository after scripts/build: bench/net_echo.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_detect
mib=${1:-100}
[ $# -gt 0 ] && shift
size=$((mib * 1048576))
dir=build/bench/net_echo
mkdir -p "$dir"
sed "s/@SIZE@/$size/" tests/programs/net/echo.vasm >"$dir/echo.vasm"
build/tools/vesk-asm -o "$dir/builtin.pcd" "$dir/echo.vasm" tests/programs/net/lib.vasm
ln -f build/vesk "$dir/vesk" 2>/dev/null || cp build/vesk "$dir/vesk"
gcc -m32 -O2 -pthread -o "$dir/c32" bench/net_echo.c
gcc -O2 -pthread -o "$dir/c" bench/net_echo.c
head -c "$size" /dev/urandom >"$dir/a"
head -c "$size" /dev/urandom >"$dir/b"

now() { date +%s.%N; }
# Seconds taken by the command, which must succeed and copy both files intact.
timed() {
	rm -f "$dir/oa" "$dir/ob"
	t0=$(now)
	"$@" "$dir/a" "$dir/b" "$dir/oa" "$dir/ob" >/dev/null || { echo "$1 failed" >&2; exit 1; }
	t1=$(now)
	cmp -s "$dir/a" "$dir/oa" && cmp -s "$dir/b" "$dir/ob" || { echo "$1: the copies differ" >&2; exit 1; }
	awk "BEGIN { print $t1 - $t0 }"
}

t_vesk=$(timed "$dir/vesk" --nosave --chicken=cg "$@")
t_c32=$(timed "$dir/c32")
t_c=$(timed "$dir/c")
# Every line says how its programs ran: the native C pair always natively.
line() { printf '%-20s %8.3f s  %8.1f MiB/s  [%s]\n' "$1" "$2" "$(awk "BEGIN { print 2 * $mib / $2 }")" "$3"; }
printf '%s MiB each way over 127.0.0.1\n' "$mib"
line vesk "$t_vesk" "$bench_how"
line "C pair, -m32" "$t_c32" "$bench_how"
line "C pair, native" "$t_c" native
awk "BEGIN { printf \"vesk / C (-m32) = %.2f, vesk / C (native) = %.2f  [%s / native]\\n\", $t_vesk / $t_c32, $t_vesk / $t_c, \"$bench_how\" }"
[ "$bench_mode" = native ] || echo "note: vesk and the -m32 C pair ran through $bench_emulator"
