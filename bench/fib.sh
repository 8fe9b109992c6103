#!/bin/sh
# fib(N) (default 30) by plain recursion: the assembled pcode run through
# vesk (interpreter only), next to the same algorithm in lua5.4 and python3.
# Run from the repository after scripts/build: bench/fib.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
n=${1:-30}
[ $# -gt 0 ] && shift
if ! command -v lua5.4 >/dev/null 2>&1; then
	echo "installing lua5.4" >&2
	if [ "$(id -u)" = 0 ]; then
		apt-get install -y lua5.4 >/dev/null || { apt-get update >/dev/null && apt-get install -y lua5.4 >/dev/null; }
	else
		sudo apt-get install -y lua5.4 >/dev/null || { sudo apt-get update >/dev/null && sudo apt-get install -y lua5.4 >/dev/null; }
	fi
fi
dir=build/bench/fib
mkdir -p "$dir"
sed "s/int(30)/int($n)/" bench/fib.vasm >"$dir/fib.vasm"
build/tools/vesk-asm -o "$dir/builtin.pcd" "$dir/fib.vasm"
ln -f build/vesk "$dir/vesk" 2>/dev/null || cp build/vesk "$dir/vesk"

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

t_vesk=$(timed "$dir/vesk" --nosave --chicken=cg "$@")
rc_vesk=$(cat "$dir/rc")
# Start-up and shut-down alone: the same program computing fib(1).
sed "s/int(30)/int(1)/" bench/fib.vasm >"$dir/one.vasm"
mkdir -p "$dir/one"
build/tools/vesk-asm -o "$dir/one/builtin.pcd" "$dir/one.vasm"
ln -f build/vesk "$dir/one/vesk" 2>/dev/null || cp build/vesk "$dir/one/vesk"
t_start=$(timed "$dir/one/vesk" --nosave --chicken=cg "$@")
t_lua=$(timed lua5.4 -e "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end print(fib($n))")
out_lua=$(cat "$dir/out")
t_py=$(timed python3 -c "
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
print(fib($n))")
out_py=$(cat "$dir/out")

[ "$rc_vesk" = $((want % 256)) ] || { echo "vesk: wrong result (exit status $rc_vesk, want $((want % 256)))" >&2; exit 1; }
[ "$out_lua" = "$want" ] && [ "$out_py" = "$want" ] || { echo "lua/python: wrong result" >&2; exit 1; }

printf 'fib(%s) = %s\n' "$n" "$want"
printf '%-24s %8.3f s\n' vesk "$t_vesk" "vesk start-up (fib(1))" "$t_start" lua5.4 "$t_lua" python3 "$t_py"
awk "BEGIN { printf \"vesk / lua5.4 = %.2f, vesk / python3 = %.2f\\n\", $t_vesk / $t_lua, $t_vesk / $t_py }"
case "$(uname -m)" in
i?86) ;;
*)
	echo "note: vesk is a 32-bit x86 program; on this $(uname -m) machine it runs under qemu's user-mode emulator, while lua5.4 and python3 run natively"
	# The same emulator running lua5.4 gives a like-for-like figure.
	emu=$(command -v "qemu-$(uname -m)-static" || true)
	if [ -n "$emu" ]; then
		t_lua_emu=$(timed "$emu" "$(command -v lua5.4)" -e "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end print(fib($n))")
		[ "$(cat "$dir/out")" = "$want" ] || { echo "emulated lua: wrong result" >&2; exit 1; }
		printf '%-24s %8.3f s\n' "lua5.4 under $(basename "$emu")" "$t_lua_emu"
		awk "BEGIN { printf \"vesk / emulated lua5.4 = %.2f\\n\", $t_vesk / $t_lua_emu }"
	fi
	;;
esac
