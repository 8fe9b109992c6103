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
# bench/cat.sh count: instead of times, x86 instructions per 512-byte round
# trip (one write call), counted exactly under qemu-i386-static (-d
# in_asm,exec,nochain, added up by bench/icount.awk) over every thread: the
# difference between copies of 2048000 and 512000 bytes, divided by the 3000
# round trips between them, so that start-up is taken out. Pinned as the
# timed runs are; through a pipe the count depends on how often the ring's
# thread gets its turn.
# Run from the repository after scripts/build: bench/cat.sh [N | count]
set -e
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init cat
bench_need util-linux
core=${BENCH_CORE:-1}
counting=""
if [ "$1" = count ]; then
	counting=1
	shift
fi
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

# The logged program of bench_qemu_counts, pinned, copying $in to the
# destination $to.
bench_qemu_run() {
	case $to in
	null) $pin "$@" "$in" >/dev/null ;;
	file) $pin "$@" "$in" >"$d/out.file" ;;
	pipe)
		rm -f "$d/rc"
		{ $pin "$@" "$in" || echo $? >"$d/rc"; } | $pin wc -c >/dev/null
		[ ! -s "$d/rc" ] || return "$(cat "$d/rc")"
		;;
	esac
}

# count_to DESTINATION PROGRAM...: sets $total, the instructions of every
# thread of the program copying $in to the destination under qemu's log.
count_to() {
	to=$1
	shift
	bench_qemu_counts "$@"
	total=$(awk '$1 != "untranslated" { s += $2 } END { printf "%.0f\n", s }' "$d/counts")
}

if [ -n "$counting" ]; then
	bench_need qemu-user-static
	qemu=$(command -v qemu-i386-static)
	bench_how="emulated: counted by qemu"
	full=$in
	head -c 512000 "$full" >"$d/in.small"
	head -c 2048000 "$full" >"$d/in.large"
	[ "$(wc -c <"$d/in.large")" -eq 2048000 ] || { echo "bench/cat.sh count: the input needs 2048000 bytes (N >= 3)" >&2; exit 2; }
	bench_say "x86 instructions per 512-byte round trip, every thread, pinned to processor $core"
	bench_say "$(printf '%-28s %12s %12s %12s' "" C "vesk int" "vesk cg")"
	for to in null file pipe; do
		line=""
		for prog in c interp compiled; do
			case $prog in
			c) set -- "$d/cat-c" ;;
			interp) set -- "$d/vesk-cat/vesk" --nosave --chicken=cg --tick=4000000000 ;;
			compiled) set -- "$d/vesk-cat/vesk" --nosave --tick=4000000000 ;;
			esac
			in=$d/in.small
			count_to $to "$@"
			t1=$total
			in=$d/in.large
			count_to $to "$@"
			line="$line $(awk -v a="$t1" -v b="$total" 'BEGIN { printf "%12.1f", (b - a) / 3000 }')"
		done
		bench_say "$(printf '%-28s%s' "to $to" "$line")"
	done
	bench_say "counted by $qemu -d in_asm,exec,nochain"
	exit 0
fi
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
