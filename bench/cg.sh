#!/bin/sh
# The code generator's figures in one run: fib (bench/fib.*), the integer
# loop (bench/loop.*) and the floating-point loop (bench/fp.*), each through
# vesk compiled (the default), compiled with the optimizer off
# (--chicken=cg-optimize) and interpreted (--chicken=cg), next to the same
# work in C (gcc -O2 -m32), lua5.4, luajit -joff and luajit. Sizes default
# to fib(35), 2e8 and 1e8 natively, fib(30), 1e7 and 5e6 emulated;
# BENCH_RUNS and BENCH_CLOCK as in bench/lib.sh.
# Run from the repository after scripts/build:
#   bench/cg.sh [fib N] [loop N] [fp N]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init cg
bench_peers
usage() { echo "usage: bench/cg.sh [fib N] [loop N] [fp N]" >&2; exit 2; }
n_fib=$(bench_number "${1:-$(bench_size fib)}")
n_loop=$(bench_number "${2:-$(bench_size loop)}")
n_fp=$(bench_number "${3:-$(bench_size fp)}")
[ -n "$n_fib" ] && [ -n "$n_loop" ] && [ -n "$n_fp" ] && [ $# -le 3 ] || usage

# The ratios after each kernel's lines.
ratios() {
	bench_say "  no optimizer / optimizer = $(bench_ratio "$t_noopt" "$t_compiled"), interpreted / compiled = $(bench_ratio "$t_interp" "$t_compiled") (above 1: compiled faster)"
	bench_say "  compiled / C = $(bench_ratio "$t_compiled" "$t_c"), / luajit = $(bench_ratio "$t_compiled" "$t_jit"), / luajit -joff = $(bench_ratio "$t_compiled" "$t_joff"), / lua5.4 = $(bench_ratio "$t_compiled" "$t_lua") (above 1: vesk slower)"
}
bench_detail fib "$n_fib" "fib($n_fib)" c compiled noopt interp lua joff jit
bench_cell fib 1 compiled
t_fib=$t_c
t_c=""
bench_line "vesk start-up (fib(1), compiled)"
t_c=$t_fib
ratios
bench_detail loop "$n_loop" "integer loop, n = $n_loop (8 additions, counter, compare per iteration)" c compiled noopt interp lua joff jit
ratios
bench_detail fp "$n_fp" "fp loop, n = $n_fp (s += x * y in double; C with -msse2 -mfpmath=sse)" c compiled noopt interp lua joff jit
ratios
bench_footer
exit $bench_fails
