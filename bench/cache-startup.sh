#!/bin/sh
# Start-up with and without the cache files: a program of N (default 300)
# functions of K (default 400) arithmetic instructions each, all translated at
# start, run R times (default 5) with --nosave (every function translated)
# and R times from its cache files (the second and later runs with a private
# TEMP), and the ratio of the shortest times (the machine's other load only
# ever adds to a run).
# Run from the repository after scripts/build: bench/cache-startup.sh [N] [R] [K]
set -e
cd "$(dirname "$0")/.."
n=${1:-300}
runs=${2:-5}
body=${3:-400}
dir=build/bench/cache-startup
rm -rf "$dir"
mkdir -p "$dir/tmp"
chmod 700 "$dir/tmp"
# main calls work 0 .. N-1 in turn and returns; each work function is a
# straight run of arithmetic that the translator has to go through.
{
	echo 'module "start"'
	echo 'function main'
	echo '  var v int'
	echo '  var r unknown'
	echo '  Args'
	echo '  Load_Const v int(1)'
	i=0
	while [ $i -lt "$n" ]; do
		echo "  Call 2 1 1 fn(\"work\", $i) 1 v v"
		i=$((i + 1))
	done
	echo '  Free v'
	echo '  Load_Const r ""'
	echo '  Return 1 r'
	echo 'end'
	echo 'module "work"'
	i=0
	while [ $i -lt "$n" ]; do
		echo "function w$i"
		echo '  arg x int'
		echo '  var y int'
		echo '  Args x'
		k=0
		while [ $k -lt $((body / 2)) ]; do
			echo "  BinaryConstOp add y 0 x int($k)"
			echo "  BinaryConstOp modulo x 0 y int(1000003)"
			k=$((k + 1))
		done
		echo '  Free y'
		echo '  Return 1 x'
		echo 'end'
		i=$((i + 1))
	done
} >"$dir/startup.vasm"
build/tools/vesk-asm -o "$dir/builtin.pcd" "$dir/startup.vasm"
ln -f build/vesk "$dir/vesk" 2>/dev/null || cp build/vesk "$dir/vesk"

# The shortest of R runs of the command: processor seconds (user + system),
# which the machine's other load disturbs less than the elapsed time.
best() {
	j=0
	while [ $j -lt "$runs" ]; do
		/usr/bin/time -f "%U %S" -o "$dir/time" "$@" >/dev/null
		awk '{ print $1 + $2 }' "$dir/time"
		j=$((j + 1))
	done | sort -n | head -n 1
}
t_nosave=$(best "$dir/vesk" --nosave --chicken=cg)
TEMP=$PWD/$dir/tmp "$dir/vesk" --chicken=cg	# writes the cache files
ls "$dir/tmp/vesk/compiler.c00" >/dev/null
t_cached=$(TEMP=$PWD/$dir/tmp best "$dir/vesk" --chicken=cg)
printf '%d functions of %d instructions, best of %d runs\n' "$n" "$body" "$runs"
printf '%-28s %8.3f s of processor time\n' "translated (--nosave)" "$t_nosave" "from the cache files" "$t_cached"
awk "BEGIN { printf \"start-up: translated / cached = %.2f\\n\", $t_nosave / $t_cached }"
case "$(uname -m)" in
i?86) ;;
*) echo "note: vesk is a 32-bit x86 program; on this $(uname -m) machine it runs under qemu's user-mode emulator" ;;
esac
