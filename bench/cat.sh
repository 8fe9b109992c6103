#!/bin/sh
# Standard output at its system calls' cost: examples/cat.vasm copies a file
# of N MB (default 200 natively, 10 emulated) to standard output, vesk
# interpreted (--chicken=cg) and compiled, beside bench/cat.c, which makes
# the same 512-byte write calls that a standard handle of vesk makes (gcc -O2
# -m32). Three destinations: /dev/null, a file, and a pipe into wc -c (which
# goes through the 4096-byte ring of the handle's write thread). Every run
# is pinned to one processor (taskset -c BENCH_CORE, default 1), the pipe's
# reader too, so that the figures count the work rather than the overlap.
# BENCH_RUNS, BENCH_CLOCK and BENCH_BUILD as in bench/lib.sh.
# Run from the repository after scripts/build: bench/cat.sh [N]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init cat
bench_need util-linux
core=${BENCH_CORE:-1}
if [ $# -gt 0 ]; then
	mb=$(bench_number "$1")
	[ -n "$mb" ] && [ "$mb" -gt 0 ] || { echo "usage: bench/cat.sh [N]" >&2; exit 2; }
elif [ "$bench_mode" = native ]; then
	mb=200
else
	mb=10
fi
d=$bench_dir
in=$d/in
bytes=$((mb * 1000000))
[ -f "$in" ] && [ "$(wc -c <"$in")" -eq "$bytes" ] || head -c "$bytes" /dev/urandom >"$in"
mkdir -p "$d/vesk-cat"
"$bench_build/tools/vesk-asm" -o "$d/vesk-cat/builtin.pcd" examples/cat.vasm
ln -f "$bench_build/vesk" "$d/vesk-cat/vesk" 2>/dev/null || cp "$bench_build/vesk" "$d/vesk-cat/vesk"
gcc -m32 -O2 -o "$d/cat-c" bench/cat.c

pin="taskset -c $core"
# run DESTINATION PROGRAM...: the program, pinned, writing to the destination.
run() {
	_to=$1
	shift
	case $_to in
	null) bench_time sh -c "$pin $* $in >/dev/null" ;;
	file) bench_time sh -c "$pin $* $in >$d/out.file" ;;
	pipe) bench_time sh -c "$pin $* $in | $pin wc -c" ;;
	esac
	case $_to in
	null) ;;
	file) cmp -s "$in" "$d/out.file" || { echo "cat to a file: the copy differs" >&2; bench_fails=1; } ;;
	pipe) [ "$bench_out" = "$bytes" ] || { echo "cat to a pipe: wc -c counted $bench_out, want $bytes" >&2; bench_fails=1; } ;;
	esac
}

bench_say "$mb MB through standard output, pinned to processor $core"
for to in null file pipe; do
	case $to in
	null) title="to /dev/null" ;;
	file) title="to a file" ;;
	pipe) title="through a pipe into wc -c" ;;
	esac
	bench_say "$title"
	run $to "$d/cat-c"
	t_c=$bench_t
	bench_line "C, 512-byte writes"
	run $to "$d/vesk-cat/vesk --nosave --chicken=cg"
	t_interp=$bench_t
	bench_line "vesk interpreted"
	run $to "$d/vesk-cat/vesk --nosave"
	t_compiled=$bench_t
	bench_line "vesk compiled"
	eval "r_interp_$to=\$(bench_ratio \"\$t_interp\" \"\$t_c\")"
	eval "r_compiled_$to=\$(bench_ratio \"\$t_compiled\" \"\$t_c\")"
done
bench_say "ratios to C (above 1: vesk slower): /dev/null, file, pipe"
bench_say "  interpreted $r_interp_null, $r_interp_file, $r_interp_pipe; compiled $r_compiled_null, $r_compiled_file, $r_compiled_pipe"
bench_footer
exit $bench_fails
