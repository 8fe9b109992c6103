#!/bin/sh
# The array kernels as whole programs: append-one (bench/array_append.vasm),
# random reads (bench/array_read.vasm) and a string build loop
# (bench/array_string.vasm), each run through vesk compiled (the default) and
# interpreted (--chicken=cg), next to the same work in C (gcc -O2 -m32) and,
# when lua5.4:i386 is installed, lua5.4. Prints times and ratios; every time
# is the least processor time of R runs (default 3): the machine may be shared.
# Run from the repository after scripts/build:
#   bench/array.sh [append N] [reads N] [string N] [runs]
set -e
cd "$(dirname "$0")/.."
n_append=${1:-10000000}
n_read=${2:-10000000}
n_string=${3:-1000000}
runs=${4:-3}

have_lua=0
dpkg-query -W -f='${Status}' lua5.4:i386 2>/dev/null | grep -q 'install ok installed' && have_lua=1
[ $have_lua = 1 ] || echo "lua5.4:i386 missing (bench/fib.sh installs it); lua figures skipped" >&2

dir=build/bench/array
mkdir -p "$dir"

# The least user + system time of the command over $runs runs; its exit
# status goes to $dir/rc (from the last run).
timed() {
	best=""
	r=0
	while [ $r -lt "$runs" ]; do
		/usr/bin/time -f '%U %S' -o "$dir/time" "$@" >"$dir/out" 2>&1 && rc=0 || rc=$?
		t=$(tail -n 1 "$dir/time")
		best=$(echo "$t" | awk -v b="$best" '{ t = $1 + $2; print (b == "" || t < b + 0) ? t : b }')
		r=$((r + 1))
	done
	echo "$rc" >"$dir/rc"
	echo "$best"
}

# A program directory holding vesk and the kernel's builtin.pcd.
prepare() { # name count-in-source count
	mkdir -p "$dir/$1"
	sed "s/int($2)/int($3)/" "bench/$1.vasm" >"$dir/$1/$1.vasm"
	build/tools/vesk-asm -o "$dir/$1/builtin.pcd" "$dir/$1/$1.vasm"
	ln -f build/vesk "$dir/$1/vesk" 2>/dev/null || cp build/vesk "$dir/$1/vesk"
}

fails=0
check() { # what
	if [ "$(cat "$dir/rc")" != "$want" ]; then
		echo "$1: exit status $(cat "$dir/rc"), want $want" >&2
		fails=1
	fi
}
line() { # title seconds
	printf '  %-22s %8.3f s %8.2f x C\n' "$1" "$2" "$(awk "BEGIN { print $2 / $t_c }")"
}
# C first (its exit status is the result every other run must give), then
# vesk both ways and lua.
kernel() { # name title lua-source
	gcc -m32 -O2 -o "$dir/$1-c" "$dir/$1.c"
	t_c=$(timed "$dir/$1-c")
	want=$(cat "$dir/rc")
	t_cg=$(timed "$dir/$1/vesk" --nosave)
	check "$1 compiled"
	t_int=$(timed "$dir/$1/vesk" --nosave --chicken=cg)
	check "$1 interpreted"
	echo "$2"
	line "C (gcc -O2 -m32)" "$t_c"
	line "vesk compiled" "$t_cg"
	line "vesk interpreted" "$t_int"
	if [ $have_lua = 1 ]; then
		t_lua=$(timed lua5.4 -e "$3")
		check "$1 lua5.4"
		line "lua5.4 (i386)" "$t_lua"
		awk "BEGIN { printf \"  interpreted / compiled = %.2f, compiled / lua5.4 = %.2f\\n\", $t_int / $t_cg, $t_cg / $t_lua }"
	else
		awk "BEGIN { printf \"  interpreted / compiled = %.2f\\n\", $t_int / $t_cg }"
	fi
}

prepare array_append 10000000 "$n_append"
cat >"$dir/array_append.c" <<EOF_C
#include <stdlib.h>
int main(void)
{
	size_t n = 0, room = 0;
	unsigned char *t = 0;
	for (int i = 0; i < $n_append; i++) {
		if (n == room) {
			room = room ? 2 * room : 16;
			t = realloc(t, room);
		}
		t[n++] = (unsigned char)((i & 63) + 32);
	}
	__asm__ volatile("" : : "r"(t) : "memory");
	free(t);
	return (int)(n % 251);
}
EOF_C
kernel array_append "append-one, n = $n_append (one byte per append, to a text owned alone)" \
	"local t = {} for i = 0, $n_append - 1 do t[#t + 1] = (i & 63) + 32 end os.exit(#t % 251)"

prepare array_read 10000000 "$n_read"
cat >"$dir/array_read.c" <<EOF_C
#include <stdint.h>
int main(void)
{
	static int32_t a[65536];
	for (int i = 0; i < 65536; i++)
		a[i] = 7 * i;
	__asm__ volatile("" : : "r"(a) : "memory");
	uint32_t x = 1, s = 0;
	for (int i = 0; i < $n_read; i++) {
		x = x * 1103515245u + 12345u;
		s += (uint32_t)a[((int32_t)x >> 8) & 65535];
	}
	return (int)(s & 255);
}
EOF_C
kernel array_read "random reads, n = $n_read (of 65536 int32 elements built by appends)" \
	"local a = {} for i = 0, 65535 do a[i + 1] = 7 * i end
	 local x, s = 1, 0
	 for i = 1, $n_read do
		x = (x * 1103515245 + 12345) & 0xffffffff
		local y = x >= 0x80000000 and x - 0x100000000 or x
		s = s + a[((y >> 8) & 65535) + 1]
	 end
	 os.exit(s & 255)"

prepare array_string 1000000 "$n_string"
cat >"$dir/array_string.c" <<EOF_C
#include <stdlib.h>
#include <string.h>
int main(void)
{
	size_t n = 0, room = 0;
	char *t = 0;
	for (int i = 0; i < $n_string; i++) {
		char *lit = malloc(2);
		memcpy(lit, "ab", 2);
		if (n + 3 > room) {
			room = room ? 2 * room : 16;
			t = realloc(t, room);
		}
		memcpy(t + n, lit, 2);
		free(lit);
		n += 2;
		t[n++] = (char)((i & 15) + 48);
	}
	__asm__ volatile("" : : "r"(t) : "memory");
	free(t);
	return (int)(n % 251);
}
EOF_C
kernel array_string "string build, n = $n_string (join a 2-byte literal, append one byte)" \
	"local p = {} for i = 0, $n_string - 1 do p[#p + 1] = 'ab' p[#p + 1] = string.char((i & 15) + 48) end
	 os.exit(#table.concat(p) % 251)"

echo "times: least of $runs runs (user + system), start-up included; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
case "$(uname -m)" in
i?86) ;;
*) echo "note: EMULATED: every figure is of a 32-bit x86 program run under qemu's user-mode emulator on this $(uname -m) machine" ;;
esac
exit $fails
