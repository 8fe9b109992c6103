#!/bin/sh
# The floating-point kernel (bench/fp.vasm, fp.c, fp.lua: N steps of
# s += x * y in double precision): vesk interpreted (--chicken=cg) and
# compiled (the default) next to C (gcc -O2 -m32 -msse2 -mfpmath=sse),
# lua5.4, luajit -joff and luajit, all 32-bit x86 programs; all print the
# same digest of s. N defaults to 1e8 natively, 5e6 emulated; BENCH_RUNS and
# BENCH_CLOCK as in bench/lib.sh.
# Run from the repository after scripts/build: bench/fp.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init fp
bench_peers
n=$(bench_size fp)
if [ $# -gt 0 ]; then
	n=$(bench_number "$1")
	[ -n "$n" ] || { echo "usage: bench/fp.sh [N] [vesk options]" >&2; exit 2; }
	shift
fi
bench_vesk_opts="$*"

bench_detail fp "$n" "fp loop, n = $n, vesk options: ${bench_vesk_opts:-none}" c interp compiled lua joff jit
bench_say "ratios: interpreted / lua5.4 = $(bench_ratio "$t_interp" "$t_lua"), compiled / luajit = $(bench_ratio "$t_compiled" "$t_jit"), compiled / C = $(bench_ratio "$t_compiled" "$t_c")"
bench_say "        interpreted / compiled = $(bench_ratio "$t_interp" "$t_compiled") (above 1: compiled faster)"
bench_footer
exit $bench_fails
