#!/bin/sh
# x86 instructions per unit of work (per fib call, per loop iteration),
# counted exactly, a figure that does not depend on the machine's load: each
# program runs at two sizes, and the difference of the busiest thread's
# counts divided by the difference in units of work is the figure, start-up
# and one-off costs (translation, JIT warm-up) taken out. Where 32-bit x86
# programs run natively they are counted by valgrind's callgrind (per
# thread); where they run through an emulator, under qemu-i386-static -d
# in_asm,exec,nochain (bench/icount.awk adds up the instructions of every
# block executed). Valgrind's 32-bit x86 processor has no AVX, so vesk's
# compiled code takes its SSE forms there (qemu's default processor model
# has AVX since qemu 7.2). Columns: vesk interpreted and compiled (with
# --tick=4000000000, so that no tick interrupts the work), lua5.4, luajit
# -joff, luajit, C (gcc -O2 -m32). Benchmarks: fib (units: calls, 2 fib(N+1) - 1), loop and fp by
# default; array_append, array_read and array_string on request (units: N).
# NAME=N1,N2 sets the two sizes. luajit's figure for fib depends on them:
# its traces change with the depth of the recursion (about 13 per call
# between fib(18) and fib(22), 30 up to fib(23), 38 from there to fib(25)).
# Run from the repository after scripts/build:
#   bench/icount.sh [NAME...] [NAME=N1,N2...]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
usage() { echo "usage: bench/icount.sh [fib|loop|fp|array_append|array_read|array_string...] [NAME=N1,N2...]" >&2; exit 2; }
names=""
sizes_fib="18,23"
sizes_loop="10000,60000"
sizes_fp="10000,60000"
sizes_array_append="10000,110000"
sizes_array_read="10000,60000"
sizes_array_string="10000,60000"
for a in "$@"; do
	case $a in
	fib | loop | fp | array_append | array_read | array_string) names="$names $a" ;;
	fib=* | loop=* | fp=* | array_append=* | array_read=* | array_string=*)
		v1=$(bench_number "$(echo "${a#*=}" | cut -d, -f1)")
		v2=$(bench_number "$(echo "${a#*=}" | cut -d, -f2)")
		[ -n "$v1" ] && [ -n "$v2" ] && [ "$v1" -lt "$v2" ] || usage
		eval "sizes_${a%%=*}=\$v1,\$v2"
		;;
	*) usage ;;
	esac
done
[ -n "$names" ] || names="fib loop fp"
bench_init icount
bench_peers
if [ "$bench_mode" = native ]; then
	bench_need valgrind
	bench_how="native: counted by callgrind"
	counter=callgrind
else
	bench_need qemu-user-static
	qemu=$(command -v qemu-i386-static)
	bench_how="emulated: counted by qemu"
	counter=qemu
fi
d=$bench_dir

# count CMD...: runs the command under the counter; sets $count to the
# busiest thread's instructions and $bench_out to what the command printed.
count() {
	count_$counter "$@"
	bench_out=$(cat "$d/out")
}

# Callgrind writes one file per thread, each with its total (Ir) on a
# "totals:" line. Generated code is checked for changes wherever it lies.
count_callgrind() {
	rm -rf "$d/cg"
	mkdir "$d/cg"
	_rc=0
	valgrind --tool=callgrind --separate-threads=yes --smc-check=all --log-file="$d/cg/log" \
		--callgrind-out-file="$d/cg/out.%p" "$@" >"$d/out" 2>&1 || _rc=$?
	[ $_rc = 0 ] || { echo "failed (exit status $_rc): $*" >&2; cat "$d/out" "$d/cg/log" >&2; exit 1; }
	count=$(cat "$d"/cg/out.* | awk '$1 == "totals:" && $2 > m { m = $2 } END { print m + 0 }')
	[ "$count" != 0 ] || { echo "no counts from callgrind: $*" >&2; cat "$d/cg/log" >&2; exit 1; }
}

# The busiest thread's count.
count_qemu() {
	bench_qemu_counts "$@"
	count=$(awk '$1 != "untranslated" && $2 > m { m = $2 } END { print m + 0 }' "$d/counts")
}

# units NAME N: the units of work at size N.
units() {
	case $1 in
	fib) awk -v n="$2" 'BEGIN { a = 0; b = 1; for (i = 0; i <= n; i++) { t = a + b; a = b; b = t } printf "%.0f\n", 2 * a - 1 }' ;;
	*) echo "$2" ;;
	esac
}
unit_title() {
	case $1 in
	fib) echo "fib call" ;;
	loop) echo "integer-loop iteration" ;;
	fp) echo "fp-loop iteration" ;;
	array_append) echo "array append" ;;
	array_read) echo "array random read" ;;
	array_string) echo "string build step" ;;
	esac
}

# cell NAME COLUMN N1 N2: sets $per to the instructions per unit in that
# column.
cell() {
	_per=""
	for _n in "$3" "$4"; do
		case $2 in
		interp) count "$d/$1/vesk" --nosave --chicken=cg --tick=4000000000 "$_n" ;;
		compiled) count "$d/$1/vesk" --nosave --tick=4000000000 "$_n" ;;
		lua) count "$(command -v lua5.4)" "bench/$1.lua" "$_n" ;;
		joff) count "$(command -v luajit)" -joff "$(bench_jit_lua "$1")" "$_n" ;;
		jit) count "$(command -v luajit)" "$(bench_jit_lua "$1")" "$_n" ;;
		c) count "$d/$1-c" "$_n" ;;
		esac
		_want=$(bench_want "$1" "$_n")
		if [ -n "$_want" ] && [ "$bench_out" != "$_want" ]; then
			echo "$1 $_n, $(bench_title "$2"): printed \"$bench_out\", want \"$_want\"" >&2
			bench_fails=1
		fi
		if [ -z "$_per" ]; then
			_c1=$count
			_per=started
		else
			_per=$(awk -v c1="$_c1" -v c2="$count" -v u1="$(units "$1" "$3")" -v u2="$(units "$1" "$4")" \
				'BEGIN { printf "%.1f\n", (c2 - c1) / (u2 - u1) }')
		fi
	done
	per=$_per
}

fmt='%-40s %9s %9s %9s %9s %9s %9s'
bench_say "x86 instructions per unit of work: the busiest thread's difference between two sizes"
bench_say "$(printf "$fmt" "unit (sizes)" "vesk int" "vesk cg" "lua5.4" "jit -joff" "luajit" "C")"
for name in $names; do
	eval "sizes=\$sizes_$name"
	n1=${sizes%,*}
	n2=${sizes#*,}
	bench_vesk "$name"
	bench_c "$name"
	for col in interp compiled lua joff jit c; do
		cell "$name" "$col" "$n1" "$n2"
		eval "i_$col=\$per"
	done
	bench_say "$(printf "$fmt" "$(unit_title "$name") ($n1, $n2)" "$i_interp" "$i_compiled" "$i_lua" "$i_joff" "$i_jit" "$i_c")"
done
if [ $counter = callgrind ]; then
	bench_say "counted by valgrind --tool=callgrind, whose x86 processor has no AVX: vesk's code takes its SSE forms"
else
	bench_say "counted by $qemu -d in_asm,exec,nochain"
fi
bench_say "luajit runs bench/NAME.jit.lua where it exists"
exit $bench_fails
