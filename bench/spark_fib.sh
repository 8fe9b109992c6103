#!/bin/sh
# The fib example (examples/fib.vasm: a spark at every level) at 1, 2, 4 and
# 8 threads, next to the strict fib of bench/fib.vasm at the same N on one,
# interpreted (--chicken=cg) and compiled. N (default 35 natively, 30
# emulated) is large enough that the single-threaded start-up, paid by every
# run, does not hide how the work itself scales. Times are wall clock (the
# point is the threads' speed-up), processor time beside them.
# With PEER=path/to/another/vesk, that build runs the sparks too, beside this
# one at each thread count (a before/after comparison under the same load).
# Run from the repository after scripts/build: bench/spark_fib.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
BENCH_CLOCK=${BENCH_CLOCK:-wall}
bench_init spark_fib
n=$(bench_size fib)
if [ $# -gt 0 ]; then
	n=$(bench_number "$1")
	[ -n "$n" ] || { echo "usage: bench/spark_fib.sh [N] [vesk options]" >&2; exit 2; }
	shift
fi
bench_vesk_opts="$*"
d=$bench_dir
bench_vesk fib "$d/fib"
mkdir -p "$d/spark"
build/tools/vesk-asm -o "$d/spark/builtin.pcd" examples/fib.vasm
ln -f build/vesk "$d/spark/vesk" 2>/dev/null || cp build/vesk "$d/spark/vesk"
if [ -n "$PEER" ]; then
	mkdir -p "$d/peer"
	cp "$d/spark/builtin.pcd" "$d/peer/"
	ln -f "$PEER" "$d/peer/vesk" 2>/dev/null || cp "$PEER" "$d/peer/vesk"
fi
want=$(bench_want fib "$n")

# check WHAT: what the last run printed must be fib(N).
check() {
	[ "$bench_out" = "$want" ] || { echo "$1: printed \"$bench_out\", want \"$want\"" >&2; bench_fails=1; }
}
# sparks TITLE VESK MODE-OPTION: the spark program at each thread count.
sparks() {
	_t1=""
	for _threads in 1 2 4 8; do
		# shellcheck disable=SC2086
		bench_time "$2" --nosave $3 --threads=$_threads $bench_vesk_opts "$n"
		check "$1, $_threads threads"
		[ -n "$_t1" ] || _t1=$bench_t
		_tw="$_threads threads"
		[ "$_threads" != 1 ] || _tw="1 thread "
		bench_say "$(printf '  %-20s %s  wall %9s ms  cpu %9s ms  %6s x strict  %6s x faster than 1 thread' "$1" "$_tw" \
			"$(bench_ms "$bench_wall")" "$(bench_ms "$bench_cpu")" "$(bench_ratio "$bench_t" "$t_strict")" "$(bench_ratio "$_t1" "$bench_t")")"
	done
}

bench_say "fib($n) = $want, vesk options: ${bench_vesk_opts:-none}"
for mode in interpreted compiled; do
	opt=""
	[ $mode = compiled ] || opt=--chicken=cg
	# shellcheck disable=SC2086
	bench_time "$d/fib/vesk" --nosave $opt $bench_vesk_opts "$n"
	check "strict, $mode"
	t_strict=$bench_t
	bench_say "$(printf '  %-20s 1 thread   wall %9s ms  cpu %9s ms' "strict, $mode" "$(bench_ms "$bench_wall")" "$(bench_ms "$bench_cpu")")"
	# What every run pays before fib starts (loading, translation, threads).
	# shellcheck disable=SC2086
	bench_time "$d/spark/vesk" --nosave $opt --threads=1 $bench_vesk_opts 1
	bench_say "$(printf '  %-20s 1 thread   wall %9s ms  cpu %9s ms' "start-up (fib(1))" "$(bench_ms "$bench_wall")" "$(bench_ms "$bench_cpu")")"
	sparks "sparks, $mode" "$d/spark/vesk" "$opt"
	[ -z "$PEER" ] || sparks "peer, $mode" "$d/peer/vesk" "$opt"
done
bench_say "ratios use the $BENCH_CLOCK figures"
bench_footer
exit $bench_fails
