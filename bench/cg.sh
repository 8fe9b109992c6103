#!/bin/sh
# The code generator's figures in one run: fib(30), the integer loop
# (bench/loop.vasm) and the floating-point kernel (bench/fp.vasm), each run
# through vesk compiled (the default), compiled with the optimizer off
# (--chicken=cg-optimize) and interpreted (--chicken=cg), next to the same
# work in C (gcc -O2 -m32); fib also next to lua5.4, luajit and luajit -joff.
# Every time is the minimum of R runs (default 3): the machine may be shared.
# Run from the repository after scripts/build:
#   bench/cg.sh [fib N] [loop N] [fp N] [runs]
set -e
cd "$(dirname "$0")/.."
n_fib=${1:-30}
n_loop=${2:-10000000}
n_fp=${3:-5000000}
runs=${4:-3}

i386() { dpkg-query -W -f='${Status}' "$1:i386" 2>/dev/null | grep -q 'install ok installed'; }
have_lua=1
{ i386 lua5.4 && i386 luajit; } || { echo "lua5.4:i386 or luajit:i386 missing (bench/fib.sh installs them); lua figures skipped" >&2; have_lua=0; }

dir=build/bench/cg
mkdir -p "$dir"

# The least processor time (user + system, children included) the command
# takes over $runs runs, then the least wall-clock time; its output goes to
# $dir/out, its exit status to $dir/rc (both from the last run). Processor
# time is the steadier figure on a loaded machine: wall-clock time there
# includes waiting for a core.
timed() {
	best=""
	bestw=""
	r=0
	while [ $r -lt "$runs" ]; do
		/usr/bin/time -f '%U %S %e' -o "$dir/time" "$@" >"$dir/out" 2>&1 && rc=0 || rc=$?
		# The last line: before it, time may say that the status was not 0.
		t=$(tail -n 1 "$dir/time")
		best=$(echo "$t" | awk -v b="$best" '{ t = $1 + $2; print (b == "" || t < b + 0) ? t : b }')
		bestw=$(echo "$t" | awk -v b="$bestw" '{ t = $3; print (b == "" || t < b + 0) ? t : b }')
		r=$((r + 1))
	done
	echo "$rc" >"$dir/rc"
	echo "$best $bestw"
}
# "cpu wall" -> cpu or wall
cpu() { echo "${1% *}"; }
wall() { echo "${1#* }"; }

# A program directory holding vesk and the kernel's builtin.pcd.
prepare() { # name source pattern replacement
	mkdir -p "$dir/$1"
	sed "s/$3/$4/" "$2" >"$dir/$1/$1.vasm"
	build/tools/vesk-asm -o "$dir/$1/builtin.pcd" "$dir/$1/$1.vasm"
	ln -f build/vesk "$dir/$1/vesk" 2>/dev/null || cp build/vesk "$dir/$1/vesk"
}

# Times the kernel's three vesk variants and C; checks that all agree on the
# exit status (or, for C, on printed output against $want when set).
fails=0
line() { # title "cpu wall"
	printf '  %-30s %8.3f s %7.2f x C  | %8.3f s %7.2f x C\n' "$1" "$(cpu "$2")" \
		"$(awk "BEGIN { print $(cpu "$2") / $(cpu "$t_c") }")" "$(wall "$2")" "$(awk "BEGIN { print $(wall "$2") / $(wall "$t_c") }")"
}
kernel() { # name title
	t_cg=$(timed "$dir/$1/vesk" --nosave)
	rc_cg=$(cat "$dir/rc")
	t_noopt=$(timed "$dir/$1/vesk" --nosave --chicken=cg-optimize)
	rc_noopt=$(cat "$dir/rc")
	t_int=$(timed "$dir/$1/vesk" --nosave --chicken=cg)
	rc_int=$(cat "$dir/rc")
	if [ "$rc_cg" != "$want_rc" ] || [ "$rc_noopt" != "$want_rc" ] || [ "$rc_int" != "$want_rc" ]; then
		echo "$1: results differ: want $want_rc, compiled $rc_cg, no optimizer $rc_noopt, interpreted $rc_int" >&2
		fails=1
	fi
	echo "$2"
	printf '  %-30s %10s %11s  | %10s\n' "" "cpu time" "" "wall clock"
	line "C (gcc -O2 -m32)" "$t_c"
	line "vesk compiled" "$t_cg"
	line "vesk compiled, cg-optimize off" "$t_noopt"
	line "vesk interpreted" "$t_int"
	awk "BEGIN { printf \"  cpu time: no optimizer / optimizer = %.2f; interpreted / compiled = %.2f (above 1: compiled faster)\\n\", $(cpu "$t_noopt") / $(cpu "$t_cg"), $(cpu "$t_int") / $(cpu "$t_cg") }"
}

# fib
prepare fib bench/fib.vasm 'int(30)' "int($n_fib)"
cat >"$dir/fib.c" <<EOF_C
#include <stdio.h>
static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
int main(void) { printf("%d\n", fib($n_fib)); return 0; }
EOF_C
gcc -m32 -O2 -o "$dir/fib-c" "$dir/fib.c"
want=$(python3 -c "
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
print(fib($n_fib))")
want_rc=$((want % 256))
t_c=$(timed "$dir/fib-c")
[ "$(cat "$dir/out")" = "$want" ] || { echo "fib C: wrong result" >&2; fails=1; }
kernel fib "fib($n_fib) = $want"
# Start-up and shut-down alone: the same program computing fib(1).
prepare one bench/fib.vasm 'int(30)' 'int(1)'
line "vesk start-up (fib(1))" "$(timed "$dir/one/vesk" --nosave)"
if [ $have_lua = 1 ]; then
	lua_fib="local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end print(fib($n_fib))"
	for v in "lua5.4" "luajit" "luajit -joff"; do
		# shellcheck disable=SC2086
		t=$(timed $v -e "$lua_fib")
		[ "$(cat "$dir/out")" = "$want" ] || { echo "fib $v: wrong result" >&2; fails=1; }
		line "$v (i386)" "$t"
		eval "t_$(echo "$v" | tr -c 'a-z0-9\n' _)='$t'"
	done
	awk "BEGIN { printf \"  cpu time: vesk compiled / luajit = %.2f, / luajit -joff = %.2f, / lua5.4 = %.2f (above 1: vesk slower)\\n\", \
		$(cpu "$t_cg") / $(cpu "$t_luajit"), $(cpu "$t_cg") / $(cpu "$t_luajit__joff"), $(cpu "$t_cg") / $(cpu "$t_lua5_4") }"
fi

# The integer loop: 8 accumulators, each with an opaque barrier so that the
# C compiler keeps every addition, as the vesk program does.
prepare loop bench/loop.vasm 'int(10000000)' "int($n_loop)"
cat >"$dir/loop.c" <<EOF_C
#define KEEP(v) __asm__ volatile("" : "+g"(v))
int main(void)
{
	int a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
	for (int i = 0; i < $n_loop; i++) {
		a0 += 1; a1 += 2; a2 += 3; a3 += 4; a4 += 5; a5 += 6; a6 += 7; a7 += 8;
		KEEP(a0); KEEP(a1); KEEP(a2); KEEP(a3); KEEP(a4); KEEP(a5); KEEP(a6); KEEP(a7);
	}
	return (a0 + a7) % 251;
}
EOF_C
gcc -m32 -O2 -o "$dir/loop-c" "$dir/loop.c"
t_c=$(timed "$dir/loop-c")
want_rc=$(cat "$dir/rc")
kernel loop "integer loop, n = $n_loop (8 additions, counter, compare per iteration)"

# The floating-point kernel of bench/fp.sh.
prepare fp bench/fp.vasm 'int(5000000)' "int($n_fp)"
cat >"$dir/fp.c" <<EOF_C
int main(void)
{
	volatile double h = 0.5, d = 0.9999999;
	double x = 1.0, y = 1.0, s = 0.0;
	for (int i = 0; i < $n_fp; i++) {
		s += x * y;
		x += h;
		y *= d;
	}
	return (int)(s * 0.000001) % 251;
}
EOF_C
gcc -m32 -O2 -msse2 -mfpmath=sse -o "$dir/fp-c" "$dir/fp.c"
t_c=$(timed "$dir/fp-c")
want_rc=$(cat "$dir/rc")
kernel fp "fp kernel, n = $n_fp (s += x * y in real64; C with -msse2 -mfpmath=sse)"

echo "times: least of $runs runs (cpu = user + system of the process, its threads included), start-up included; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
case "$(uname -m)" in
i?86) ;;
*) echo "note: EMULATED: every figure is of a 32-bit x86 program run under qemu's user-mode emulator on this $(uname -m) machine" ;;
esac
exit $fails
