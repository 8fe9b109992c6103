# Shared by the bench/*.sh scripts, which source it from the repository's top
# directory: installing the peers, telling whether 32-bit x86 programs run
# natively or through an emulator, building the benchmark programs, timing
# them with hyperfine and printing the figures and ratios. Plain sh (dash).
#
# A benchmark NAME is up to four programs that compute the same thing from
# the size N given as their argument and print the same line:
#   bench/NAME.vasm   the kernel, run (n) in module "bench"; bench/main.vasm
#                     parses N and prints what run returns
#   bench/NAME.c      gcc -O2 -m32
#   bench/NAME.lua    lua5.4, and luajit too unless bench/NAME.jit.lua exists
#                     (luajit has no bit operators)
# A kernel's compare whose bool only the next jump reads carries the flag word
# 0x100 on its first operand, as compiled programs have it, so that it is
# translated into one compare-and-branch.

# Debian packages, installed as scripts/build installs its own.
bench_have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
bench_install() {
	echo "installing $*" >&2
	_sudo=""
	[ "$(id -u)" = 0 ] || _sudo=sudo
	case "$*" in
	*:i386*) dpkg --print-foreign-architectures | grep -qx i386 || $_sudo dpkg --add-architecture i386 ;;
	esac
	DEBIAN_FRONTEND=noninteractive $_sudo apt-get install -y "$@" >/dev/null 2>&1 ||
		{ $_sudo apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive $_sudo apt-get install -y "$@" >/dev/null; }
}
# bench_need PACKAGE...: installs those missing.
bench_need() {
	_need=""
	for _p in "$@"; do
		bench_have "$_p" || _need="$_need $_p"
	done
	# shellcheck disable=SC2086
	[ -z "$_need" ] || bench_install $_need
}

# BENCH_BUILD: the build directory whose vesk and vesk-asm are measured
# (default build).
bench_build=${BENCH_BUILD:-build}

# bench_init NAME: the scripts' common start. Makes the work directory
# $bench_build/bench/NAME ($bench_dir), installs hyperfine, finds out how 32-bit
# programs run here ($bench_mode), sets $bench_runs (BENCH_RUNS, else 5
# natively and 3 emulated) and $bench_clock (BENCH_CLOCK: cpu or wall).
bench_init() {
	[ -x "$bench_build/vesk" ] && [ -x "$bench_build/tools/vesk-asm" ] ||
		{ echo "$bench_build/vesk or $bench_build/tools/vesk-asm missing: run scripts/build first" >&2; exit 1; }
	bench_dir=$bench_build/bench/$1
	mkdir -p "$bench_dir"
	bench_need hyperfine
	bench_detect
	if [ -n "$BENCH_RUNS" ]; then
		bench_runs=$BENCH_RUNS
	elif [ "$bench_mode" = native ]; then
		bench_runs=5
	else
		bench_runs=3
	fi
	bench_fails=0
	# Processor time unless asked otherwise: on a machine shared with other
	# work, waiting for a core stretches the wall clock far more than it
	# stretches processor time.
	bench_clock=${BENCH_CLOCK:-cpu}
	case $bench_clock in
	cpu) bench_clock_words="processor time (user + system of every thread, least of $bench_runs runs)" ;;
	wall) bench_clock_words="wall clock (least of $bench_runs runs)" ;;
	*) echo "BENCH_CLOCK is cpu or wall" >&2; exit 1 ;;
	esac
}

# bench_peers: Debian's 32-bit lua5.4 and luajit, so that every figure is of
# a 32-bit x86 program, run the same way as vesk.
bench_peers() { bench_need lua5.4:i386 luajit:i386; }

# bench_detect: sets $bench_mode (and $bench_how, which every output line
# ends with) to "native" or "emulated", and $bench_emulator to the
# emulator's path. A probe (a 32-bit program) prints its process id and
# waits until its reader has gone; the reader, a native program, asks the
# kernel which executable runs that process: the probe itself when the
# processor runs it, the emulator when binfmt_misc hands it to one (which
# it does whenever an entry is registered, even on a machine that could run
# it natively). Looking from outside, rather than asking the probe, is what
# makes this sure: an emulator fakes /proc/self for the program it runs,
# and what it answers to cpuid depends on the processor model it emulates.
bench_detect() {
	_probe=$bench_build/bench/probe
	if [ ! -x "$_probe" ]; then
		mkdir -p "$bench_build/bench"
		cat >"$_probe.c" <<'EOF_PROBE'
/* Prints its process id, then waits until the reader closes the pipe. */
#include <poll.h>
#include <stdio.h>
#include <unistd.h>
int main(void)
{
	struct pollfd p = { 1, 0, 0 };
	printf("%d\n", (int)getpid());
	fflush(stdout);
	poll(&p, 1, 10000); /* POLLERR once no reader is left */
	return 0;
}
EOF_PROBE
		gcc -m32 -O2 -o "$_probe" "$_probe.c"
	fi
	_exe=$("$_probe" 2>/dev/null | { read -r _pid && readlink "/proc/$_pid/exe"; }) || _exe=""
	if [ -z "$_exe" ]; then
		echo "cannot run 32-bit x86 programs here (scripts/build sets that up)" >&2
		exit 1
	elif [ "$_exe" = "$(readlink -f "$_probe")" ]; then
		bench_mode=native
		bench_how="native"
	else
		bench_mode=emulated
		bench_emulator=$_exe
		bench_how="emulated"
	fi
}

# bench_say TEXT...: one output line, ending with how its figures were had.
bench_say() { printf '%-72s  [%s]\n' "$*" "$bench_how"; }

# bench_vesk NAME [DIR]: assembles bench/main.vasm and bench/NAME.vasm into
# DIR/builtin.pcd (default $bench_dir/NAME) beside a link to $bench_build/vesk,
# which finds the program beside itself.
bench_vesk() {
	_d=${2:-$bench_dir/$1}
	mkdir -p "$_d"
	"$bench_build/tools/vesk-asm" -o "$_d/builtin.pcd" bench/main.vasm "bench/$1.vasm"
	ln -f "$bench_build/vesk" "$_d/vesk" 2>/dev/null || cp "$bench_build/vesk" "$_d/vesk"
}

# bench_c NAME: builds bench/NAME.c into $bench_dir/NAME-c.
bench_c() {
	case $1 in
	fp) _flags="-msse2 -mfpmath=sse" ;; # the double arithmetic vesk's code uses
	*) _flags="" ;;
	esac
	# shellcheck disable=SC2086
	gcc -m32 -O2 $_flags -o "$bench_dir/$1-c" "bench/$1.c"
}

# bench_jit_lua NAME: the Lua source that luajit runs.
bench_jit_lua() { if [ -e "bench/$1.jit.lua" ]; then echo "bench/$1.jit.lua"; else echo "bench/$1.lua"; fi; }

# bench_quote WORD: WORD quoted for a shell (and for hyperfine's splitting).
bench_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# bench_time CMD...: runs the command once, which must succeed, to check it
# (its output in $bench_out) and to warm the caches; then $bench_runs times,
# one run per hyperfine call (hyperfine reports processor time only as a
# mean over its runs). Sets $bench_wall to the least wall-clock seconds and
# $bench_cpu to the least processor seconds (user + system, every thread):
# the machine's other load only ever adds to a run. $bench_t is the one of
# them that $bench_clock names.
bench_time() {
	"$@" >"$bench_dir/out" 2>&1 || {
		echo "failed (exit status $?): $*" >&2
		cat "$bench_dir/out" >&2
		exit 1
	}
	bench_out=$(cat "$bench_dir/out")
	_cmd=""
	for _w in "$@"; do
		_cmd="$_cmd $(bench_quote "$_w")"
	done
	# Its warnings (outliers: the machine's other load) would break up the
	# figures; its errors are shown.
	: >"$bench_dir/times"
	_i=0
	while [ $_i -lt "$bench_runs" ]; do
		hyperfine -N --style none --runs 1 --export-csv "$bench_dir/time.csv" "$_cmd" >"$bench_dir/hyperfine" 2>&1 ||
			{ cat "$bench_dir/hyperfine" >&2; echo "hyperfine failed: $_cmd" >&2; exit 1; }
		awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i }
			NR == 2 { print $c["min"], $c["user"] + $c["system"] }' "$bench_dir/time.csv" >>"$bench_dir/times"
		_i=$((_i + 1))
	done
	set -- $(awk 'NR == 1 || $1 < w { w = $1 } NR == 1 || $2 < c { c = $2 } END { print w, c }' "$bench_dir/times")
	bench_wall=$1
	bench_cpu=$2
	if [ "$bench_clock" = wall ]; then bench_t=$bench_wall; else bench_t=$bench_cpu; fi
}

# bench_size NAME [full|scaled]: the default size of benchmark NAME. Full
# sizes take a few tenths of a second to a few seconds natively; emulated,
# the defaults are scaled down (about 1/20; fib(30) for fib(35)) so that
# each script ends within a few minutes.
bench_size() {
	_scale=${2:-}
	[ -n "$_scale" ] || { [ "$bench_mode" = native ] && _scale=full || _scale=scaled; }
	case $1.$_scale in
	fib.full) echo 35 ;;
	fib.scaled) echo 30 ;;
	loop.full) echo 200000000 ;;
	loop.scaled) echo 10000000 ;;
	fp.full) echo 100000000 ;;
	fp.scaled) echo 5000000 ;;
	array_append.full) echo 30000000 ;;
	array_append.scaled) echo 1500000 ;;
	array_read.full) echo 50000000 ;;
	array_read.scaled) echo 2500000 ;;
	array_string.full) echo 10000000 ;;
	array_string.scaled) echo 500000 ;;
	esac
}

# bench_number TEXT: TEXT as a whole number (1e7 and 10000000 alike), or
# nothing when it is none.
bench_number() {
	printf '%s\n' "$1" | awk '/^[0-9]+([.][0-9]+)?([eE][+]?[0-9]+)?$/ && $1 + 0 == int($1 + 0) { printf "%.0f\n", $1 }'
}

# bench_want NAME N: the line every program of benchmark NAME prints, where
# the script can compute it; empty where the C program is the reference.
bench_want() {
	case $1 in
	fib) awk -v n="$2" 'BEGIN { a = 0; b = 1; for (i = 0; i < n; i++) { t = a + b; a = b; b = t } printf "%.0f\n", a }' ;;
	loop) awk -v n="$2" 'BEGIN { printf "%.0f\n", 36 * n }' ;;
	array_append) echo "$2" ;;
	array_string) awk -v n="$2" 'BEGIN { printf "%.0f\n", 3 * n }' ;;
	*) ;;
	esac
}

# The columns a benchmark can be run in, and their titles.
bench_title() {
	case $1 in
	interp) echo "vesk interpreted" ;;
	compiled) echo "vesk compiled" ;;
	noopt) echo "vesk compiled, cg-optimize off" ;;
	lua) echo "lua5.4" ;;
	joff) echo "luajit -joff" ;;
	jit) echo "luajit" ;;
	c) echo "C (gcc -O2 -m32)" ;;
	esac
}

# bench_cell NAME N COLUMN: times benchmark NAME at size N in one column
# (the programs built by bench_vesk and bench_c beforehand) and checks what
# it printed: against bench_want, else against the first figure taken for
# this benchmark (C's, when C runs first). Sets $bench_t. $bench_vesk_opts
# go to vesk before the program's argument.
bench_cell() {
	_v=$bench_dir/$1/vesk
	# $bench_vesk_opts: words to split.
	# shellcheck disable=SC2086
	case $3 in
	interp) bench_time "$_v" --nosave --chicken=cg $bench_vesk_opts "$2" ;;
	compiled) bench_time "$_v" --nosave $bench_vesk_opts "$2" ;;
	noopt) bench_time "$_v" --nosave --chicken=cg-optimize $bench_vesk_opts "$2" ;;
	lua) bench_time lua5.4 "bench/$1.lua" "$2" ;;
	joff) bench_time luajit -joff "$(bench_jit_lua "$1")" "$2" ;;
	jit) bench_time luajit "$(bench_jit_lua "$1")" "$2" ;;
	c) bench_time "$bench_dir/$1-c" "$2" ;;
	esac
	if [ "$1 $2" != "$bench_ref_for" ]; then
		bench_ref_for="$1 $2"
		bench_ref=$(bench_want "$1" "$2")
		[ -n "$bench_ref" ] || bench_ref=$bench_out
	fi
	if [ "$bench_out" != "$bench_ref" ]; then
		echo "$1 $2, $(bench_title "$3"): printed \"$bench_out\", want \"$bench_ref\"" >&2
		bench_fails=1
	fi
}

# bench_ratio A B: A / B to two decimals, "-" when either is missing.
bench_ratio() {
	if [ -z "$1" ] || [ -z "$2" ]; then
		echo "-"
	else
		awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "-" }'
	fi
}

# bench_ms SECONDS: milliseconds, three significant figures or more.
bench_ms() {
	if [ -z "$1" ]; then
		echo "-"
	else
		awk -v t="$1" 'BEGIN { m = t * 1000; printf (m < 10 ? "%.2f\n" : m < 100 ? "%.1f\n" : "%.0f\n"), m }'
	fi
}

# bench_footer: the closing lines every script prints.
bench_footer() {
	bench_say "times and ratios: $bench_clock_words by hyperfine, start-up included"
	# nproc counts only the processors this process may run on (taskset
	# narrows that); the load average is of every processor online.
	bench_say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); processors online $(getconf _NPROCESSORS_ONLN), in the affinity mask $(nproc)"
	if [ "$bench_mode" = emulated ]; then
		bench_say "every figure is of a 32-bit x86 program that the kernel ran through $bench_emulator"
	else
		bench_say "every figure is of a 32-bit x86 program run natively by the processor"
	fi
}

# bench_line TITLE: the figures of the last bench_time, and the ratio to C
# when $t_c is set.
bench_line() {
	_x=""
	[ -z "$t_c" ] || _x="$(bench_ratio "$bench_t" "$t_c") x C"
	bench_say "$(printf '  %-32s cpu %9s ms  wall %9s ms  %10s' "$1" "$(bench_ms "$bench_cpu")" "$(bench_ms "$bench_wall")" "$_x")"
}

# bench_detail NAME N HEADING COLUMN...: benchmark NAME at size N in each
# column (C, when among them, first: it is the reference the others are
# checked and measured against), a line each under HEADING and what the
# programs printed. Sets t_COLUMN for each column.
bench_detail() {
	_name=$1
	_n=$2
	_head=$3
	shift 3
	bench_vesk "$_name"
	t_c=""
	_cols="$*"
	case " $_cols " in
	*" c "*)
		bench_c "$_name"
		_cols="c $(echo " $_cols " | sed 's/ c / /')"
		;;
	esac
	bench_say "$_head"
	_before=$bench_fails
	bench_fails=0
	for _col in $_cols; do
		bench_cell "$_name" "$_n" "$_col"
		eval "t_$_col=\$bench_t"
		bench_line "$(bench_title "$_col")"
	done
	if [ $bench_fails = 0 ]; then
		bench_say "  every program printed $bench_out"
	else
		bench_say "  the programs printed different results (above)"
	fi
	[ "$_before" = 0 ] || bench_fails=1
}

# bench_qemu_run CMD...: how bench_qemu_counts runs the logged command, its
# output into $d/out; a script that needs another destination or a pinned
# processor defines its own.
bench_qemu_run() { "$@" >"$d/out" 2>&1; }

# bench_qemu_counts CMD...: runs CMD under qemu's execution log ($qemu,
# -d in_asm,exec,nochain) into a pipe that bench/icount.awk reads, leaving
# its per-thread instruction counts in $d/counts; stops the script when the
# command fails or the log is incomplete.
bench_qemu_counts() {
	rm -f "$d/log"
	mkfifo "$d/log"
	# The script holds the pipe open (read-write opens at once) so that
	# neither side waits for the other to open it; the reader ends when
	# qemu and the script have both closed it.
	exec 9<>"$d/log"
	awk -f bench/icount.awk "$d/log" >"$d/counts" 9>&- &
	_reader=$!
	_rc=0
	rm -f "$d/out"
	bench_qemu_run "$qemu" -d in_asm,exec,nochain -D "$d/log" "$@" 9>&- || _rc=$?
	exec 9>&-
	wait "$_reader"
	rm -f "$d/log"
	[ $_rc = 0 ] || { echo "failed (exit status $_rc): $*" >&2; [ ! -f "$d/out" ] || cat "$d/out" >&2; exit 1; }
	grep -q '^untranslated 0$' "$d/counts" || { echo "incomplete log: $*" >&2; cat "$d/counts" >&2; exit 1; }
}
