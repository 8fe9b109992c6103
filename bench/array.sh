#!/bin/sh
# The array kernels as whole programs: append-one (bench/array_append.*),
# random reads (bench/array_read.*) and a string build loop
# (bench/array_string.*), each through vesk compiled (the default) and
# interpreted (--chicken=cg), next to the same work in C (gcc -O2 -m32),
# lua5.4, luajit -joff and luajit. Sizes default to 3e7, 5e7 and 1e7
# natively, 1.5e6, 2.5e6 and 5e5 emulated; BENCH_RUNS and BENCH_CLOCK as in
# bench/lib.sh.
# Run from the repository after scripts/build:
#   bench/array.sh [append N] [reads N] [string N]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init array
bench_peers
usage() { echo "usage: bench/array.sh [append N] [reads N] [string N]" >&2; exit 2; }
n_append=$(bench_number "${1:-$(bench_size array_append)}")
n_read=$(bench_number "${2:-$(bench_size array_read)}")
n_string=$(bench_number "${3:-$(bench_size array_string)}")
[ -n "$n_append" ] && [ -n "$n_read" ] && [ -n "$n_string" ] && [ $# -le 3 ] || usage

ratios() {
	bench_say "  interpreted / compiled = $(bench_ratio "$t_interp" "$t_compiled"), interpreted / lua5.4 = $(bench_ratio "$t_interp" "$t_lua")"
	bench_say "  compiled / C = $(bench_ratio "$t_compiled" "$t_c"), compiled / luajit = $(bench_ratio "$t_compiled" "$t_jit") (above 1: vesk slower)"
}
bench_detail array_append "$n_append" "append-one, n = $n_append (one byte per append, to a text owned alone)" c compiled interp lua joff jit
ratios
bench_detail array_read "$n_read" "random reads, n = $n_read (of 65536 int32 elements built by appends)" c compiled interp lua joff jit
ratios
bench_detail array_string "$n_string" "string build, n = $n_string (join a 2-byte literal, append one byte)" c compiled interp lua joff jit
ratios
bench_footer
exit $bench_fails
