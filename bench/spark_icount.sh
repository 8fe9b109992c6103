#!/bin/sh
# x86 instructions a spark costs, counted exactly under qemu-i386-static
# (-d in_asm,exec,nochain, added up by bench/icount.awk): the fib example
# (examples/fib.vasm, a spark in each call with n >= 2) against the same
# program with that call made strict, each at two sizes, interpreted and
# compiled, at 1 and 8 threads (THREADS="1 8" by default). Per spark:
#   (spark(N2) - spark(N1) - (strict(N2) - strict(N1))) / (sparks(N2) - sparks(N1))
# of the instructions of every thread together: what the sparks cost the
# machine (with several threads, the work of a spark taken elsewhere moves,
# so one thread's count says nothing). Ticks are set far apart
# (--tick=4000000000) as in bench/icount.sh, so that the figure is the
# spark's and not the emulator's speed: sparks are split only when a
# worker could take one. With several threads the figure depends on how
# the threads meet, so it is the least and the most of BENCH_RUNS runs
# (default 2).
# Run from the repository after scripts/build: bench/spark_icount.sh [N1,N2]
# (BENCH_BUILD=dir counts the build in dir instead of build).
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
b=${BENCH_BUILD:-build}
sizes=${1:-16,21}
n1=${sizes%,*}
n2=${sizes#*,}
[ -x "$b/vesk" ] && [ -x "$b/tools/vesk-asm" ] ||
	{ echo "$b/vesk or $b/tools/vesk-asm missing: run scripts/build first" >&2; exit 1; }
qemu=$(command -v qemu-i386-static) || { echo "qemu-i386-static missing (Debian: qemu-user-static)" >&2; exit 1; }
d=$b/bench/spark_icount
mkdir -p "$d/spark" "$d/strict"
"$b/tools/vesk-asm" -o "$d/spark/builtin.pcd" examples/fib.vasm
sed 's/^  Call 3 1 1 fn("fib", 0)/  Call 2 1 1 fn("fib", 0)/' examples/fib.vasm >"$d/strict.vasm"
! cmp -s examples/fib.vasm "$d/strict.vasm" || { echo "no spark found in examples/fib.vasm" >&2; exit 1; }
"$b/tools/vesk-asm" -o "$d/strict/builtin.pcd" "$d/strict.vasm"
for p in spark strict; do
	ln -f "$b/vesk" "$d/$p/vesk" 2>/dev/null || cp "$b/vesk" "$d/$p/vesk"
done
runs=${BENCH_RUNS:-2}

# count PROGRAM ARGS...: sets $total, the instructions of every thread.
count() {
	_p=$1
	shift
	bench_qemu_counts "$d/$_p/vesk" --nosave --tick=4000000000 "$@"
	total=$(awk '$1 != "untranslated" { s += $2 } END { printf "%.0f\n", s }' "$d/counts")
}

sparks() { awk -v n="$1" 'BEGIN { a = 0; b = 1; for (i = 0; i <= n; i++) { t = a + b; a = b; b = t } print a - 1 }'; }
units=$(($(sparks "$n2") - $(sparks "$n1")))

echo "instructions per spark (fib $n1 and $n2, $units sparks apart), all threads; least..most of $runs runs; emulated: counted by $qemu"
printf '%-12s %7s  %-19s\n' mode threads "per spark"
for mode in interpreted compiled; do
	opt=""
	[ $mode = compiled ] || opt=--chicken=cg
	for threads in ${THREADS:-1 8}; do
		# The strict program has one thread's work whatever the threads.
		# shellcheck disable=SC2086
		count strict $opt --threads=$threads "$n1"
		s1=$total
		# shellcheck disable=SC2086
		count strict $opt --threads=$threads "$n2"
		s2=$total
		: >"$d/all"
		i=0
		while [ $i -lt "$runs" ]; do
			# shellcheck disable=SC2086
			count spark $opt --threads=$threads "$n1"
			t1=$total
			# shellcheck disable=SC2086
			count spark $opt --threads=$threads "$n2"
			echo "$t1 $total" >>"$d/all"
			i=$((i + 1))
		done
		awk -v s1="$s1" -v s2="$s2" -v u="$units" -v mode=$mode -v t="$threads" '
			{ a = ($2 - $1 - (s2 - s1)) / u; if (NR == 1 || a < lo) lo = a; if (NR == 1 || a > hi) hi = a }
			END { printf "%-12s %7d  %-19s\n", mode, t, sprintf("%.1f..%.1f", lo, hi) }' "$d/all"
	done
done
