#!/bin/sh
# The speed table in one run: six benchmarks (fib, integer loop, fp loop,
# array append, random array reads, string build; the programs
# bench/NAME.vasm, .c, .lua), each in six columns (vesk interpreted, vesk
# compiled, lua5.4, luajit -joff, luajit, C gcc -O2 -m32, all 32-bit x86
# programs), every result checked, then the ratios interpreted / lua5.4,
# compiled / luajit and compiled / C.
# Sizes: natively the full ones (fib(35), 2e8, 1e8, 3e7, 5e7, 1e7); emulated,
# about 1/20 of them (fib(30)); --full or --scaled chooses, and NAME=N sets
# one (NAME: fib loop fp array_append array_read array_string). BENCH_RUNS
# and BENCH_CLOCK as in bench/lib.sh.
# Run from the repository after scripts/build:
#   bench/table.sh [--full | --scaled] [NAME=N...]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
usage() { echo "usage: bench/table.sh [--full | --scaled] [fib=N] [loop=N] [fp=N] [array_append=N] [array_read=N] [array_string=N]" >&2; exit 2; }
names="fib loop fp array_append array_read array_string"
scale=""
for a in "$@"; do
	case $a in
	--full) scale=full ;;
	--scaled) scale=scaled ;;
	*) ;;
	esac
done
bench_init table
bench_peers
for name in $names; do
	eval "n_$name=\$(bench_size $name \"\$scale\")"
done
for a in "$@"; do
	case $a in
	--full | --scaled) ;;
	fib=* | loop=* | fp=* | array_append=* | array_read=* | array_string=*)
		v=$(bench_number "${a#*=}")
		[ -n "$v" ] || usage
		eval "n_${a%%=*}=\$v"
		;;
	*) usage ;;
	esac
done

title() {
	case $1 in
	fib) echo "fib($n_fib)" ;;
	loop) echo "integer loop $n_loop" ;;
	fp) echo "fp loop $n_fp" ;;
	array_append) echo "array append $n_array_append" ;;
	array_read) echo "array reads $n_array_read" ;;
	array_string) echo "string build $n_array_string" ;;
	esac
}
if [ -n "$scale" ]; then
	how="$scale sizes"
elif [ "$bench_mode" = native ]; then
	how="full sizes (the default natively; --scaled for about 1/20)"
else
	how="sizes scaled for emulation, about 1/20 (--full for fib(35), 2e8, 1e8, 3e7, 5e7, 1e7)"
fi
bench_say "$how: fib($n_fib), loop $n_loop, fp $n_fp, append $n_array_append, reads $n_array_read, string $n_array_string"
fmt='%-26s %9s %9s %9s %9s %9s %9s  %9s %9s %9s'
bench_say "$(printf "$fmt" "milliseconds" "vesk int" "vesk cg" "lua5.4" "jit -joff" "luajit" "C" "int/lua" "cg/luajit" "cg/C")"
# row NAME N TITLE: one benchmark in every column.
row() {
	for col in c interp compiled lua joff jit; do
		bench_cell "$1" "$2" "$col"
		eval "t_$col=\$bench_t"
	done
	bench_say "$(printf "$fmt" "$3" "$(bench_ms "$t_interp")" "$(bench_ms "$t_compiled")" "$(bench_ms "$t_lua")" \
		"$(bench_ms "$t_joff")" "$(bench_ms "$t_jit")" "$(bench_ms "$t_c")" \
		"$(bench_ratio "$t_interp" "$t_lua")" "$(bench_ratio "$t_compiled" "$t_jit")" "$(bench_ratio "$t_compiled" "$t_c")")"
}
for name in $names; do
	eval "n=\$n_$name"
	bench_vesk "$name"
	bench_c "$name"
	row "$name" "$n" "$(title "$name")"
	# What every run of each column pays before and after the work.
	[ "$name" != fib ] || row fib 1 "start-up alone (fib(1))"
done
[ $bench_fails = 0 ] && bench_say "every program printed the expected result" || bench_say "results differ (above)"
bench_say "ratios above 1: vesk slower; luajit runs bench/NAME.jit.lua where it exists (no bit operators)"
bench_footer
exit $bench_fails
