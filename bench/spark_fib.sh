#!/bin/sh
# The fib example (a spark at every level) at 1, 2, 4 and 8 threads, next to
# the strict fib of bench/fib.vasm at the same N, both interpreted. N (default
# 32) is large enough that the single-threaded start-up, paid by every run, does
# not hide how the work itself scales.
# Run from the repository after scripts/build: bench/spark_fib.sh [N] [vesk options]
# With PEER=path/to/another/vesk, that build runs the sparks too, beside this
# one at each thread count (a before/after comparison under the same load).
set -e
cd "$(dirname "$0")/.."
n=${1:-32}
[ $# -gt 0 ] && shift
dir=build/bench/spark_fib
mkdir -p "$dir/spark" "$dir/strict"
build/tools/vesk-asm -o "$dir/spark/builtin.pcd" examples/fib.vasm
sed "s/int(30)/int($n)/" bench/fib.vasm >"$dir/strict.vasm"
build/tools/vesk-asm -o "$dir/strict/builtin.pcd" "$dir/strict.vasm"
for d in spark strict; do
	ln -f build/vesk "$dir/$d/vesk" 2>/dev/null || cp build/vesk "$dir/$d/vesk"
done
if [ -n "$PEER" ]; then
	mkdir -p "$dir/peer"
	cp "$dir/spark/builtin.pcd" "$dir/peer/"
	ln -f "$PEER" "$dir/peer/vesk" 2>/dev/null || cp "$PEER" "$dir/peer/vesk"
fi

now() { date +%s.%N; }
# Seconds taken by the command; its output goes to $dir/out.
timed() {
	t0=$(now)
	"$@" >"$dir/out" 2>&1 || { echo "failed: $*" >&2; cat "$dir/out" >&2; exit 1; }
	t1=$(now)
	awk "BEGIN { print $t1 - $t0 }"
}

want=$(python3 -c "
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
print(fib($n))")

t_strict=$(timed sh -c "\"$dir/strict/vesk\" --nosave --chicken=cg $* ; [ \$? = $((want % 256)) ]")
printf 'fib(%s) = %s\n' "$n" "$want"
printf '%-24s %8.3f s\n' "strict, 1 thread" "$t_strict"
# What every run pays before fib starts (loading, translation, threads):
# subtract it to compare the computations alone.
t_start=$(timed "$dir/spark/vesk" --nosave --chicken=cg --threads=1 "$@" 1)
printf '%-24s %8.3f s\n' "start-up (fib(1))" "$t_start"
t1=
p1=
for t in 1 2 4 8; do
	tt=$(timed "$dir/spark/vesk" --nosave --chicken=cg --threads=$t "$@" "$n")
	[ "$(cat "$dir/out")" = "$want" ] || { echo "spark fib: wrong result $(cat "$dir/out")" >&2; exit 1; }
	[ -n "$t1" ] || t1=$tt
	printf '%-24s %8.3f s   %5.2f x strict   %5.2f x faster than 1 thread\n' "sparks, $t threads" "$tt" \
		"$(awk "BEGIN { print $tt / $t_strict }")" "$(awk "BEGIN { print $t1 / $tt }")"
	if [ -n "$PEER" ]; then
		tp=$(timed "$dir/peer/vesk" --nosave --chicken=cg --threads=$t "$@" "$n")
		[ "$(cat "$dir/out")" = "$want" ] || { echo "peer spark fib: wrong result $(cat "$dir/out")" >&2; exit 1; }
		[ -n "$p1" ] || p1=$tp
		printf '%-24s %8.3f s   %5.2f x strict   %5.2f x faster than 1 thread\n' "  peer, $t threads" "$tp" \
			"$(awk "BEGIN { print $tp / $t_strict }")" "$(awk "BEGIN { print $p1 / $tp }")"
	fi
done
case "$(uname -m)" in
i?86) ;;
*) echo "note: vesk is a 32-bit x86 program; on this $(uname -m) machine it runs under qemu's user-mode emulator: the figures are emulated" ;;
esac
