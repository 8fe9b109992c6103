#!/bin/sh
# A floating-point kernel (n steps of s += x * y in real64, default n = 5e6):
# the assembled pcode run through vesk interpreted (--chicken=cg) and compiled
# (the default), side by side with the same loop in C (gcc -m32 -O2 -msse2
# -mfpmath=sse), all as 32-bit x86 programs. All three give the same exit status.
# Run from the repository after scripts/build: bench/fp.sh [N] [vesk options]
set -e
cd "$(dirname "$0")/.."
n=${1:-5000000}
[ $# -gt 0 ] && shift

dir=build/bench/fp
mkdir -p "$dir"
sed "s/int(5000000)/int($n)/" bench/fp.vasm >"$dir/fp.vasm"
build/tools/vesk-asm -o "$dir/builtin.pcd" "$dir/fp.vasm"
ln -f build/vesk "$dir/vesk" 2>/dev/null || cp build/vesk "$dir/vesk"
cat >"$dir/fp.c" <<END_OF_C
int main(void)
{
	volatile double h = 0.5, d = 0.9999999;
	double x = 1.0, y = 1.0, s = 0.0;
	for (int i = 0; i < $n; i++) {
		s += x * y;
		x += h;
		y *= d;
	}
	return (int)(s * 0.000001) % 251;
}
END_OF_C
gcc -m32 -O2 -msse2 -mfpmath=sse -o "$dir/fp-c" "$dir/fp.c"

now() { date +%s.%N; }
# Seconds taken by the command; its exit status goes to $dir/rc.
timed() {
	t0=$(now)
	"$@" >/dev/null 2>&1 && rc=0 || rc=$?
	t1=$(now)
	echo "$rc" >"$dir/rc"
	awk "BEGIN { print $t1 - $t0 }"
}

t_c=$(timed "$dir/fp-c")
rc_c=$(cat "$dir/rc")
t_int=$(timed "$dir/vesk" --nosave --chicken=cg "$@")
rc_int=$(cat "$dir/rc")
t_cg=$(timed "$dir/vesk" --nosave "$@")
rc_cg=$(cat "$dir/rc")
[ "$rc_int" = "$rc_c" ] && [ "$rc_cg" = "$rc_c" ] ||
	{ echo "results differ: C $rc_c, interpreted $rc_int, compiled $rc_cg" >&2; exit 1; }

echo "fp kernel, n = $n (32-bit x86; emulated where the machine runs it through qemu)"
printf '  %-24s %8.3f s\n' "C -O2 -msse2" "$t_c" "vesk interpreted" "$t_int" "vesk compiled" "$t_cg"
awk "BEGIN { printf \"  compiled / C           %8.2f\n  interpreted / compiled %8.2f\n\", $t_cg / $t_c, $t_int / $t_cg }"
