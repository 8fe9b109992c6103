#!/bin/sh
# fib(N) by plain recursion (bench/fib.vasm, fib.c, fib.lua): vesk
# interpreted (--chicken=cg) and compiled (the default) next to C (gcc -O2
# -m32), lua5.4, luajit -joff and luajit, all 32-bit x86 programs so that the
# figures compare like with like, and vesk's start-up alone (fib(1)).
# N defaults to 35 natively, 30 emulated; BENCH_RUNS and BENCH_CLOCK as in
# bench/lib.sh.
# Run from the repository after scripts/build: bench/fib.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init fib
bench_peers
n=$(bench_size fib)
if [ $# -gt 0 ]; then
	n=$(bench_number "$1")
	[ -n "$n" ] || { echo "usage: bench/fib.sh [N] [vesk options]" >&2; exit 2; }
	shift
fi
bench_vesk_opts="$*"

bench_detail fib "$n" "fib($n), vesk options: ${bench_vesk_opts:-none}" c interp compiled lua joff jit
bench_cell fib 1 compiled
t_fib=$t_c
t_c=""
bench_line "vesk start-up (fib(1), compiled)"
t_c=$t_fib
bench_say "ratios: interpreted / lua5.4 = $(bench_ratio "$t_interp" "$t_lua"), compiled / luajit = $(bench_ratio "$t_compiled" "$t_jit"), compiled / luajit -joff = $(bench_ratio "$t_compiled" "$t_joff")"
bench_say "        compiled / C = $(bench_ratio "$t_compiled" "$t_c") (above 1: vesk slower); interpreted / compiled = $(bench_ratio "$t_interp" "$t_compiled")"
bench_footer
exit $bench_fails
