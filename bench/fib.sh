#!/bin/sh
# fib(N) (default 30) by plain recursion: the assembled pcode run through vesk
# interpreted (--chicken=cg) and compiled (the default), side by side with the
# same algorithm in C (gcc -m32 -O2), lua5.4 and luajit, all as 32-bit x86
# programs so that the figures compare like with like.
# Run from the repository after scripts/build: bench/fib.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
n=${1:-30}
[ $# -gt 0 ] && shift

# The 32-bit builds of the peers (on a 64-bit machine they run emulated, as
# vesk does).
install() {
	echo "installing $*" >&2
	sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
	dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$@" >/dev/null 2>&1 ||
		{ $sudo apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$@" >/dev/null; }
}
i386() { dpkg-query -W -f='${Status}' "$1:i386" 2>/dev/null | grep -q 'install ok installed'; }
i386 lua5.4 || install lua5.4:i386
i386 luajit || install luajit:i386

dir=build/bench/fib
mkdir -p "$dir"
sed "s/int(30)/int($n)/" bench/fib.vasm >"$dir/fib.vasm"
build/tools/vesk-asm -o "$dir/builtin.pcd" "$dir/fib.vasm"
ln -f build/vesk "$dir/vesk" 2>/dev/null || cp build/vesk "$dir/vesk"
cat >"$dir/fib.c" <<EOF
#include <stdio.h>
static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
int main(void) { printf("%d\n", fib($n)); return 0; }
EOF
gcc -m32 -O2 -o "$dir/fib-c" "$dir/fib.c"

now() { date +%s.%N; }
# Seconds taken by the command; its output goes to $dir/out, its exit
# status to $dir/rc.
timed() {
	t0=$(now)
	"$@" >"$dir/out" 2>&1 && rc=0 || rc=$?
	t1=$(now)
	echo "$rc" >"$dir/rc"
	awk "BEGIN { print $t1 - $t0 }"
}

want=$(python3 -c "
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
print(fib($n))")
lua_fib="local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end print(fib($n))"

t_int=$(timed "$dir/vesk" --nosave --chicken=cg "$@")
rc_int=$(cat "$dir/rc")
t_cg=$(timed "$dir/vesk" --nosave "$@")
rc_cg=$(cat "$dir/rc")
# Start-up and shut-down alone: the same program computing fib(1).
sed "s/int(30)/int(1)/" bench/fib.vasm >"$dir/one.vasm"
mkdir -p "$dir/one"
build/tools/vesk-asm -o "$dir/one/builtin.pcd" "$dir/one.vasm"
ln -f build/vesk "$dir/one/vesk" 2>/dev/null || cp build/vesk "$dir/one/vesk"
t_start=$(timed "$dir/one/vesk" --nosave "$@")
t_c=$(timed "$dir/fib-c")
out_c=$(cat "$dir/out")
t_lua=$(timed lua5.4 -e "$lua_fib")
out_lua=$(cat "$dir/out")
t_jit=$(timed luajit -e "$lua_fib")
out_jit=$(cat "$dir/out")

for rc in "$rc_int" "$rc_cg"; do
	[ "$rc" = $((want % 256)) ] || { echo "vesk: wrong result (exit status $rc, want $((want % 256)))" >&2; exit 1; }
done
[ "$out_c" = "$want" ] && [ "$out_lua" = "$want" ] && [ "$out_jit" = "$want" ] ||
	{ echo "C/lua/luajit: wrong result" >&2; exit 1; }

printf 'fib(%s) = %s\n' "$n" "$want"
printf '%-28s %8.3f s\n' "vesk interpreted" "$t_int" "vesk compiled" "$t_cg" "vesk start-up (fib(1))" "$t_start" \
	"C (gcc -m32 -O2)" "$t_c" "lua5.4 (i386)" "$t_lua" "luajit (i386)" "$t_jit"
awk "BEGIN { printf \"compiled / interpreted = %.2f; compiled / C = %.1f, / lua5.4 = %.2f, / luajit = %.2f\\n\", \
	$t_cg / $t_int, $t_cg / $t_c, $t_cg / $t_lua, $t_cg / $t_jit }"
case "$(uname -m)" in
i?86) ;;
*) echo "note: every figure is of a 32-bit x86 program run under qemu's user-mode emulator on this $(uname -m) machine" ;;
esac
