#!/bin/sh
# What a spark costs the scheduler: the fib example (examples/fib.vasm, one
# spark in each call with n >= 2: fib(N + 1) - 1 sparks) at 1, 2, 4 and 8
# threads, interpreted and compiled, run by the tests' build of vesk
# (build/tests/vesk-masked), which writes the scheduler's counts at the end.
# Per spark: sparks split off (handed to the scheduler; the others ran as
# calls in their maker), of them kept on the maker's own list, acquisitions
# of the scheduler's locks, run-queue operations, split sparks taken back
# (out of a list or queue by a thread that waits for one, mostly their
# maker) and wake-ups of waiting workers. How the threads meet
# decides the counts, so each figure is the least and the most of
# BENCH_RUNS runs (default 3); a loaded machine shows other figures than a
# quiet one, so look at both.
# Run from the repository after scripts/build: bench/spark_counts.sh [N]
# (BENCH_BUILD=dir counts the build in dir instead of build).
set -e
cd "$(dirname "$0")/.."
n=${1:-25}
b=${BENCH_BUILD:-build}
vesk=$b/tests/vesk-masked
[ -x "$vesk" ] && [ -x "$b/tools/vesk-asm" ] ||
	{ echo "$vesk or $b/tools/vesk-asm missing: run scripts/build first" >&2; exit 1; }
d=$b/bench/spark_counts
mkdir -p "$d"
"$b/tools/vesk-asm" -o "$d/builtin.pcd" examples/fib.vasm
ln -f "$vesk" "$d/vesk" 2>/dev/null || cp "$vesk" "$d/vesk"
sparks=$(awk -v n="$n" 'BEGIN { a = 0; b = 1; for (i = 0; i <= n; i++) { t = a + b; a = b; b = t } print a - 1 }')
runs=${BENCH_RUNS:-3}
echo "fib($n): $sparks sparks; per spark, least..most of $runs runs"
printf '%-12s %7s  %-15s %-15s %-15s %-15s %-15s %-15s\n' mode threads split kept locks "queue ops" "taken back" wake-ups
for mode in interpreted compiled; do
	opt=""
	[ $mode = compiled ] || opt=--chicken=cg
	for threads in 1 2 4 8; do
		: >"$d/all"
		i=0
		while [ $i -lt "$runs" ]; do
			# shellcheck disable=SC2086
			VESK_TEST_TASK_COUNTS=$d/counts "$d/vesk" --nosave $opt --threads=$threads "$n" >/dev/null
			cat "$d/counts" >>"$d/all"
			i=$((i + 1))
		done
		awk -v s="$sparks" -v mode=$mode -v t=$threads '
			{ v = $2 / s; if (!($1 in lo) || v < lo[$1]) lo[$1] = v; if (!($1 in hi) || v > hi[$1]) hi[$1] = v }
			function r(k) { return sprintf("%.4f..%.4f", lo[k], hi[k]) }
			END { printf "%-12s %7d  %-15s %-15s %-15s %-15s %-15s %-15s\n", mode, t, r("sparks_submitted"), r("sparks_kept"), r("locks"),
				r("queue_ops"), r("sparks_taken_back"), r("wakeups") }' "$d/all"
	done
done
