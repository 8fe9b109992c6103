// Whole programs through the real vesk that start other programs, handle
// signals, sleep, wait on several values, read the clocks and pass messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/programs/vasm_steps.h"
#include "tests/support/program.h"

namespace {

// Helpers shared by the programs below (module "start", after main), with
// the step library's (write_all, signed, decimal...):
//   print (world, bytes) -> world         writes to standard output
//   printn (world, int) -> world          the number in decimal and a newline
//   run (world, path, cmd) -> status      runs "path -c cmd" in the current
//                                         directory with the standard handles
//                                         mapped by MAP (child number, own number)
//   pair                                  a handle-map entry
std::string lib(const std::string &map = "0 0 1 1 2 2")
{
	std::istringstream m(map);
	std::string create, vars;
	int child, own, n = 0;
	while (m >> child >> own) {
		std::string i = std::to_string(n++);
		vars += "  var h" + i + " unknown\n  var p" + i + " P\n";
		create += "  Load_Const hn int(" + std::to_string(own) + ")\n  Io 5 2 2 0 w1 h" + i + " w hn\n  Load_Const hn int(" +
			  std::to_string(child) + ")\n  Record_Create p" + i + " 2 0 hn 1 h" + i + "\n";
	}
	std::string elements;
	for (int i = 0; i < n; i++)
		elements += " 1 p" + std::to_string(i);
	return R"(
function print
  arg w int32
  arg s unknown
  var hn int
  var h unknown
  var w1 int32
  var w2 int32
  Args w s
  Load_Const hn int(1)
  Io 5 2 2 0 w1 h w hn
  Call 2 1 3 fn("start", write_all) 1 w1 0 h 1 s w2
  Free h
  Free w
  Return 1 w2
end

function printn
  arg w int32
  arg n int
  var t unknown
  var nl unknown
  var w2 int32
  Args w n
  Call 2 1 1 fn("start", signed) 1 n t
  Array_String nl "\n"
  Array_Append t 1 t 1 nl
  Call 2 1 2 fn("start", print) 1 w 1 t w2
  Return 1 w2
end

function printb
  arg w int32
  arg k bool
  var t unknown
  var w2 int32
  Args w k
  Array_String t "1\n"
  Jmp_False k @no @no
  Jmp @out
  Label @no 0
  Free t
  Array_String t "0\n"
  Label @out 0
  Call 2 1 2 fn("start", print) 1 w 1 t w2
  Return 1 w2
end

function run
  type P record fn("start", pair)
  arg w int32
  arg path unknown
  arg cmd unknown
  var w1 int32
  var w2 int32
  var w3 int32
  var env unknown
  var dir unknown
  var dash unknown
  var args unknown
  var hn int
  var map unknown
  var proc unknown
  var status int32
)" + vars + R"(  Args w path cmd
  Io 7 2 1 0 w1 env w
  Io 26 1 1 1 dir w 2
  Array_String dash "-c"
  Array_Create args 3 0 unknown 0 0 path 1 dash 1 cmd
)" + create + "  Array_Create map " + std::to_string(n) + " 0 unknown 0" + elements + R"(
  Io 47 2 6 0 w2 proc w1 dir map path args env
  Io 48 2 2 0 w3 status w2 proc
  Free w2
  Free w3
  Free proc
  Free map
  Free dir
  Free env
  Free args
  Free path
  Free w
  Return 1 status
end

record pair
  var number int
  var handle unknown
  Record_Entry number -1 0
  Record_Entry handle -1 1
end
)" + vasm_step_library;
}

std::string vasm_string(const std::string &s)
{
	std::string q = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			q += '\\';
		q += c;
	}
	return q + "\"";
}

// A main that runs PATH -c CMD and prints the status, or ends with the
// exception that the run gave.
std::string run_program(const std::string &path, const std::string &cmd, const std::string &map = "0 0 1 1 2 2")
{
	return "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var path unknown\n  var cmd unknown\n"
	       "  var s int32\n  var n int\n  var k bool\n  var r unknown\n  Args\n  Load_Const w0 \"\"\n"
	       "  Array_String path " + vasm_string(path) + "\n  Array_String cmd " + vasm_string(cmd) + "\n"
	       "  Call 2 1 3 fn(\"start\", run) 0 w0 1 path 1 cmd s\n  UnaryOp is_exception k 0 s\n  Jmp_False k @ok @ok\n"
	       "  Copy_Boxing r 1 s\n  Return 1 r\n  Label @ok 0\n  UnaryOp to_int n 0 s\n"
	       "  Call 2 1 2 fn(\"start\", printn) 1 w0 1 n w1\n  Free w1\n  Load_Const r \"\"\n  Return 1 r\nend\n" + lib(map);
}

TEST(ProgramProc, ChildStatus)
{
	struct row {
		const char *path, *cmd, *input;
		int status;
		std::string out, err;
	} rows[] = {
		{"/bin/sh", "exit 3", "", 0, "3\n", ""},
		{"/bin/sh", "echo child out; echo child err >&2", "", 0, "child out\n0\n", "child err\n"},
		{"/bin/sh", "kill -9 $$", "", 0, "-9\n", ""},
		// The child reads the program's own input to its end.
		{"/bin/sh", "wc -c", "12345", 0, "5\n0\n", ""},
		// Relative to the current directory, which the child shares.
		{"bin/sh", "exit 4", "", 0, "4\n", ""},
		{"/nonexistent/program", "", "", 64, "", "No such file or directory"},
		{"/tmp", "", "", 64, "", "Permission denied"},
	};
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	ASSERT_EQ(chdir("/"), 0);
	for (auto &r : rows) {
		program_options o;
		o.input = r.input;
		program_result p = run_pcode_program(run_program(r.path, r.cmd), o);
		EXPECT_EQ(p.status, r.status) << r.cmd << ": " << p.err;
		EXPECT_EQ(p.out, r.out) << r.cmd;
		EXPECT_NE(p.err.find(r.err), std::string::npos) << r.cmd << ": " << p.err;
	}
	ASSERT_EQ(chdir(cwd), 0);
}

// The child sees exactly the mapped handles, under their new numbers. The
// shell looks at its own descriptors with its test builtin: a pipeline or a
// command would open descriptors of its own while the list is read.
TEST(ProgramProc, ChildGetsOnlyTheMappedHandles)
{
	const char *list_own_handles =
		"i=0; while [ $i -lt 1024 ]; do [ -L /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1)); done; echo to-stderr >&2";
	program_result p = run_pcode_program(run_program("/bin/sh", list_own_handles, "1 1 2 1 5 2"));
	EXPECT_EQ(p.status, 0) << p.err;
	// Its handle 2 is the program's standard output; 5 its standard error.
	EXPECT_EQ(p.out, "1 2 5 to-stderr\n0\n");
	p = run_pcode_program(run_program("/bin/sh", "echo swapped >&2", "1 2 2 1"));
	EXPECT_EQ(p.out, "swapped\n0\n");
	EXPECT_EQ(p.err, "");
}

// A child writes on a pipe that the program made; the program reads the
// pipe to its end and then waits for the child. The write end given to the
// child is dropped by the program after the spawn, so the end of the child
// ends the read.
std::string pipe_program(const std::string &cmd)
{
	return R"(
module "start"
function main
  type P record fn("start", pair)
  var w0 int32
  var w1 int32
  var w2 int32
  var w3 int32
  var w4 int32
  var rd unknown
  var wr unknown
  var env unknown
  var dir unknown
  var path unknown
  var dash unknown
  var cmd unknown
  var args unknown
  var hn int
  var p0 P
  var map unknown
  var proc unknown
  var chunk int
  var data unknown
  var all unknown
  var len int
  var k bool
  var status int32
  var n int
  var r unknown
  Args
  Load_Const w0 ""
  Io 16 3 1 0 w1 rd wr w0
  Io 7 2 1 0 w2 env w1
  Io 26 1 1 1 dir w1 2
  Array_String path "/bin/sh"
  Array_String dash "-c"
  Array_String cmd )" + vasm_string(cmd) + R"(
  Array_Create args 3 0 unknown 0 0 path 1 dash 1 cmd
  Load_Const hn int(1)
  Record_Create p0 2 0 hn 1 wr
  Array_Create map 1 0 unknown 0 1 p0
  Io 47 2 6 0 w3 proc w2 dir map path args env
  Free map
  Free dir
  Free env
  Free args
  Free path
  Array_String all ""
  Load_Const chunk int(65536)
  Label @next 0
  Io 9 2 3 0 w4 data w3 rd chunk
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @more @done
  Jmp @done
  Label @more 0
  Array_Append all 1 all 1 data
  Copy w3 1 w4
  Jmp @next
  Label @done 0
  Free data
  Free len
  Free k
  Free rd
  Io 48 2 2 0 w1 status w4 proc
  Free proc
  Call 2 1 2 fn("start", print) 1 w1 1 all w2
  UnaryOp to_int n 0 status
  Call 2 1 2 fn("start", printn) 1 w2 1 n w1
  Free w1
  Load_Const r ""
  Return 1 r
end
)" + lib();
}

TEST(ProgramProc, ReadsTheChildsOutputFromAPipe)
{
	struct row {
		const char *cmd;
		std::string out;
	} rows[] = {
		{"echo from the child; echo second line; exit 5", "from the child\nsecond line\n5\n"},
		// More than a pipe holds: the child blocks until the program reads.
		{"head -c 300000 /dev/zero | tr '\\0' x", std::string(300000, 'x') + "0\n"},
		// The pipe is the child's only handle: its standard error goes nowhere.
		{"echo lost >&2; echo kept", "kept\n0\n"},
	};
	for (auto &r : rows) {
		program_result p = run_pcode_program(pipe_program(r.cmd));
		EXPECT_EQ(p.status, 0) << r.cmd << ": " << p.err;
		EXPECT_TRUE(p.out == r.out) << r.cmd << ": " << p.out.size() << " bytes: " << p.out.substr(0, 200);
		EXPECT_EQ(p.err, "") << r.cmd;
	}
}

// 200 children started and waited for leave the runtime's descriptors as
// they were: the first and last child count the parent's open descriptors.
// Left out are those whose presence depends on timing, not on leaks: the
// wake-up eventfds of threads that come and go, and the process descriptor
// the runtime opens for the counting child itself, which may or may not be
// open yet when the child looks.
TEST(ProgramProc, ManySpawnsLeakNoDescriptor)
{
	std::string count = "n=0; for f in /proc/$PPID/fd/*; do case $(readlink $f) in *eventfd*) ;; "
			    "*pidfd*) grep -q \"^Pid:[[:space:]]*$$\\$\" /proc/$PPID/fdinfo/${f##*/} || n=$((n+1)) ;; "
			    "*) n=$((n+1)) ;; esac; done; echo $n";
	std::string src = "module \"start\"\nfunction main\n  var w0 int32\n  var path unknown\n  var cmd unknown\n  var s int32\n"
			  "  var i int\n  var k bool\n  var r unknown\n  Args\n  Load_Const w0 \"\"\n"
			  "  Array_String path \"/bin/sh\"\n  Array_String cmd " + vasm_string(count) + "\n"
			  "  Call 2 1 3 fn(\"start\", run) 0 w0 1 path 1 cmd s\n  Load_Const i int(0)\n  Label @loop 0\n"
			  "  Array_String path \"/bin/sh\"\n  Array_String cmd \"exit 0\"\n"
			  "  Call 2 1 3 fn(\"start\", run) 0 w0 1 path 1 cmd s\n  BinaryConstOp add i 0 i int(1)\n"
			  "  BinaryConstOp less k 0 i int(200)\n  Jmp_False k @done @done\n  Jmp @loop\n  Label @done 0\n"
			  "  Array_String path \"/bin/sh\"\n  Array_String cmd " + vasm_string(count) + "\n"
			  "  Call 2 1 3 fn(\"start\", run) 0 w0 1 path 1 cmd s\n  Load_Const r \"\"\n  Return 1 r\nend\n" + lib();
	program_result p = run_pcode_program(src);
	ASSERT_EQ(p.status, 0) << p.err;
	std::istringstream lines(p.out);
	std::string before, after;
	ASSERT_TRUE(std::getline(lines, before) && std::getline(lines, after)) << p.out;
	EXPECT_EQ(before, after);
}

// A main that handles NAME, prints "ready", waits for a delivery and prints
// "got"; without HANDLE it prints "ready" and waits forever.
std::string signal_program(const char *name, bool handle)
{
	std::string src = "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var w2 int32\n  var name unknown\n"
			  "  var h unknown\n  var seq int64\n  var t unknown\n  var r unknown\n  Args\n  Load_Const w0 \"\"\n";
	if (handle)
		src += "  Array_String name \"" + std::string(name) + "\"\n  Io 80 3 2 0 w1 h seq w0 name\n  Free name\n";
	else
		src += "  Copy w1 0 w0\n";
	src += "  Array_String t \"ready\\n\"\n  Call 2 1 2 fn(\"start\", print) 1 w1 1 t w2\n";
	if (handle)
		src += "  Io 82 1 3 0 w1 w2 h seq\n  Array_String t \"got\\n\"\n  Call 2 1 2 fn(\"start\", print) 1 w1 1 t w2\n"
		       "  Free h\n  Load_Const r \"\"\n  Return 1 r\nend\n";
	else
		src += "  Io 54 0 0 0\n  Load_Const r \"\"\n  Return 1 r\nend\n";
	return src + lib();
}

// Starts vesk on SOURCE, waits for "ready" on its output, sends SIG and
// returns the raw wait status and the whole output.
int signal_run(const std::string &source, int sig, std::string &out)
{
	std::vector<uint8_t> image;
	std::string err;
	if (!asm_assemble({{"sig.vasm", source}}, asm_options{}, image, err)) {
		out = err;
		return -1;
	}
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk";
	if (!program_link_or_copy(VESK_BINARY, exe))
		return -1;
	int fd[2];
	if (pipe2(fd, O_CLOEXEC))
		return -1;
	pid_t pid = fork();
	if (!pid) {
		dup2(fd[1], 1);
		execl(exe.c_str(), exe.c_str(), "--nosave", "--chicken=cg", (char *)nullptr);
		_exit(126);
	}
	close(fd[1]);
	char buf[256];
	ssize_t k;
	bool sent = false;
	while ((k = read(fd[0], buf, sizeof buf)) > 0) {
		out.append(buf, (size_t)k);
		if (!sent && out.find("ready\n") != std::string::npos) {
			kill(pid, sig);
			sent = true;
		}
	}
	close(fd[0]);
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	pcd_remove_tree(dir);
	return status;
}

TEST(ProgramProc, SignalsReachAProgramThatHandlesThem)
{
	struct row {
		const char *name;
		int sig;
	} rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGBREAK", SIGQUIT}};
	for (auto &r : rows) {
		std::string out;
		int status = signal_run(signal_program(r.name, true), r.sig, out);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.name << ": status " << status;
		EXPECT_EQ(out, "ready\ngot\n") << r.name;
	}
}

// The debugging options check the runtime's own objects ("objects" and the
// option without items: every kind, the thread-local keys among them); they
// must never turn a sound run into an internal error. A program that asks for
// a signal starts the signal thread, which allocates and keeps thread-local
// values; it ends at shut-down while what it uses is still there.
TEST(ProgramProc, DebugOptionsLeaveASignalHandlingRunSound)
{
	const char src[] = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var name unknown
  var h unknown
  var seq int64
  var r unknown
  Args
  Load_Const w0 ""
  Array_String name "SIGINT"
  Io 80 3 2 0 w1 h seq w0 name
  Free name
  Free h
  Free w1
  Load_Const r ""
  Return 1 r
end
)";
	for (const char *debug : {"--debug=objects", "--debug"})
		for (int i = 0; i < 3; i++) {
			program_options o;
			o.args = {debug};
			program_result p = run_pcode_program(src, o);
			EXPECT_EQ(p.status, 0) << debug << ": " << p.err;
			EXPECT_EQ(p.err, "") << debug;
		}
}

TEST(ProgramProc, UnhandledSignalsEndTheRun)
{
	for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
		std::string out;
		int status = signal_run(signal_program("", false), sig, out);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
		EXPECT_EQ(out, "ready\n");
	}
}

// Under --threads=1 the start function sleeps 200 ms while a spark writes
// "tick" lines; it prints how long the sleep took (in ms, rounded down).
const char sleeper[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var t0 int64
  var t1 int64
  var d int64
  var v unknown
  var u unknown
  var spark unknown
  var ms int
  var z int
  var text unknown
  var r unknown
  Args
  Load_Const w0 ""
  Call 3 1 0 fn("start", ticker) spark
  Io 49 2 1 1 w1 t0 w0 2
  BinaryConstOp add d 0 t0 int(200000)
  Array_String v "x"
  Io 52 1 2 0 u v d
  Free u
  Free v
  Io 49 2 1 1 w2 t1 w1 2
  BinaryOp subtract d 0 t1 0 t0
  BinaryConstOp divide_int d 0 d int(1000)
  UnaryOp to_int ms 0 d
  Array_String text "SLEPT "
  Call 2 1 2 fn("start", print) 1 w2 1 text w1
  Call 2 1 2 fn("start", printn) 1 w1 1 ms w2
  Array_String r ""
  Load_Const z int(0)
  Io 92 0 2 0 z r
  Return 1 r
end

function ticker
  var w0 int32
  var w1 int32
  var line unknown
  Args
  Load_Const w0 ""
  Label @again 0
  Array_String line "tick\n"
  Checkpoint
  Call 2 1 2 fn("start", print) 1 w0 1 line w1
  Copy w0 1 w1
  Jmp @again
  Return 1 line
end
)";

TEST(ProgramProc, SleepParksOnlyItsOwnExecution)
{
	program_options o;
	o.args = {"--threads=1"};
	program_result p = run_pcode_program(sleeper + lib(), o);
	// A write may reach the pipe in pieces, so the spark's "tick"s can come
	// between any two bytes of the report: keep only the report's own
	// characters (none of them is in "tick\n").
	size_t at = p.out.find('S');
	ASSERT_NE(at, std::string::npos) << p.err;
	std::string report;
	for (char c : p.out.substr(at))
		if (std::string("SLEPT 0123456789").find(c) != std::string::npos)
			report += c;
	ASSERT_EQ(report.substr(0, 6), "SLEPT ") << p.out.substr(at);
	EXPECT_GE(atoi(report.c_str() + 6), 200) << p.out.substr(at);
	EXPECT_NE(p.out.substr(0, at).find("tick\n"), std::string::npos) << "no tick while sleeping";
}

// IO_ANY of a value that never comes and one that a spark computes reports
// the second (true, printed as 1).
TEST(ProgramProc, AnyReturnsTheReadyValue)
{
	const char src[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var a unknown
  var b unknown
  var k bool
  var n int
  var r unknown
  Args
  Load_Const w0 ""
  Call 3 1 0 fn("start", never) a
  Call 3 1 0 fn("start", seven) b
  Io 53 1 2 0 k a b
  Call 2 1 2 fn("start", printb) 1 w0 1 k w1
  Free a
  Free b
  Load_Const r ""
  Return 1 r
end

function never
  var r unknown
  Args
  Io 54 0 0 0
  Load_Const r ""
  Return 1 r
end

function seven
  var r int
  Args
  Load_Const r int(7)
  Return 1 r
end
)";
	program_result p = run_pcode_program(src + lib());
	EXPECT_EQ(p.out, "1\n") << p.err;
}

// The program prints the UTC seconds and the local hour of "now".
TEST(ProgramProc, TimeMatchesTheHostInEveryZone)
{
	program_each_mode([&] {
		const char src[] = R"(
	module "start"
	function main
	  var w0 int32
	  var w1 int32
	  var w2 int32
	  var t int64
	  var s int64
	  var n int
	  var local bool
	  var y int32
	  var mo int32
	  var d int32
	  var h int32
	  var mi int32
	  var se int32
	  var us int32
	  var yd int32
	  var wd int32
	  var dst int32
	  var r unknown
	  Args
	  Load_Const w0 ""
	  Io 49 2 1 1 w1 t w0 1
	  BinaryConstOp divide_int s 0 t int(1000000)
	  UnaryOp to_int n 0 s
	  Call 2 1 2 fn("start", printn) 1 w1 1 n w2
	  Load_Const local int(1)
	  Io 50 10 2 0 y mo d h mi se us yd wd dst t local
	  UnaryOp to_int n 0 h
	  Call 2 1 2 fn("start", printn) 1 w2 1 n w1
	  Free w1
	  Load_Const r ""
	  Return 1 r
	end
	)";
		for (const char *tz : {"Europe/Prague", "America/New_York", "UTC"}) {
			program_options o;
			o.env = {std::string("TZ=") + tz};
			time_t before = time(nullptr);
			program_result p = run_pcode_program(src + lib(), o);
			time_t after = time(nullptr);
			ASSERT_EQ(p.status, 0) << tz << ": " << p.err;
			long long secs = 0;
			int hour = -1;
			std::istringstream(p.out) >> secs >> hour;
			EXPECT_GE(secs, (long long)before - 1) << tz;
			EXPECT_LE(secs, (long long)after + 1) << tz;
			// The local hour as this process reckons it in the same zone.
			const char *old = getenv("TZ");
			std::string saved = old ? old : "";
			setenv("TZ", tz, 1);
			tzset();
			time_t at = (time_t)secs;
			struct tm tm;
			localtime_r(&at, &tm);
			if (old)
				setenv("TZ", saved.c_str(), 1);
			else
				unsetenv("TZ");
			tzset();
			EXPECT_EQ(hour, tm.tm_hour) << tz;
		}
	});
}

// A spark sends tags 1, 2, 1 (values 10, 20, 30) while the start function
// receives: first by tag 1 twice, then whatever is left. At the end a queue
// that holds itself is left behind.
TEST(ProgramProc, MessageQueuesPassValuesInOrder)
{
	const char src[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var q unknown
  var t int
  var tag int
  var v int
  var ne bool
  var s unknown
  var q2 unknown
  var r unknown
  Args
  Load_Const w0 ""
  Io 75 2 1 0 w1 q w0
  Call 3 1 2 fn("start", sender) 0 w1 0 q s
  Load_Const tag int(1)
  Io 77 3 3 1 w2 t v w1 q tag 1
  Call 2 1 2 fn("start", printn) 1 w2 1 v w1
  Io 77 3 3 1 w2 t v w1 q tag 1
  Call 2 1 2 fn("start", printn) 1 w2 1 v w1
  Io 77 3 2 1 w2 t v w1 q 0
  Call 2 1 2 fn("start", printn) 1 w2 1 t w1
  Call 2 1 2 fn("start", printn) 1 w1 1 v w2
  Io 79 1 2 0 ne w2 q
  Call 2 1 2 fn("start", printb) 1 w2 1 ne w1
  Io 75 2 1 0 w2 q2 w1
  Io 76 1 4 1 w1 w2 q2 tag q2 0
  Free q2
  Free q
  Free s
  Load_Const r ""
  Return 1 r
end

function sender
  arg w int32
  arg q unknown
  var w1 int32
  var tag int
  var v int
  Args w q
  Load_Const tag int(1)
  Load_Const v int(10)
  Io 76 1 4 1 w1 w q tag v 0
  Load_Const tag int(2)
  Load_Const v int(20)
  Io 76 1 4 1 w w1 q tag v 0
  Load_Const tag int(1)
  Load_Const v int(30)
  Io 76 1 4 1 w1 w q tag v 0
  Free q
  Return 1 w1
end
)";
	program_result p = run_pcode_program(src + lib());
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_EQ(p.out, "10\n30\n2\n20\n0\n");
	EXPECT_NE(p.err.find("there was leaked message queue"), std::string::npos) << p.err;
	EXPECT_EQ(p.err.find("leak,"), std::string::npos) << p.err;
}

// A value passed to a call borrowed (the caller's variable is not freed at
// the call) serves the callee's operations as one passed owned: a message
// queue, a process, a signal handle, a number (an index, a time), a value
// that is ready, a function reference. Strict
// calls borrow; so does a spark while it runs in its caller's execution (on
// one thread, which the spark programs also run on).
TEST(ProgramProc, BorrowedArgumentsServeTheirOperations)
{
	struct row {
		const char *name, *make, *use, *out;
	} rows[] = {
		{"message queue", "  Io 75 2 1 0 w1 x w0\n",
		 "  Load_Const tag int(4)\n  Load_Const v int(7)\n  Io 76 1 4 1 w1 w x tag v 0\n  Io 79 1 2 0 k w1 x\n"
		 "  Call 2 1 2 fn(\"start\", printb) 1 w1 1 k w\n  Io 77 3 3 1 w1 t v w x tag 1\n"
		 "  Call 2 1 2 fn(\"start\", printn) 1 w1 1 v w\n",
		 "1\n7\n"},
		{"process", "  Array_String t \"exit 3\"\n  Call 2 2 2 fn(\"start\", spawn) 1 w0 1 t w1 x\n",
		 "  Io 48 2 2 0 w1 s w x\n  UnaryOp to_int v 0 s\n  Call 2 1 2 fn(\"start\", printn) 1 w1 1 v w\n", "3\n"},
		{"signal", "  Array_String t \"SIGINT\"\n  Io 80 3 2 0 w1 x q w0 t\n",
		 "  Io 81 2 2 0 w1 q w x\n  UnaryOp to_int v 0 q\n  Call 2 1 2 fn(\"start\", printn) 1 w1 1 v w\n", "0\n"},
		{"number", "  Load_Const n int(1)\n  Copy_Boxing x 1 n\n  Copy w1 0 w0\n",
		 "  Io 5 2 2 0 w1 h w x\n  Array_String txt \"out\\n\"\n  Call 2 1 3 fn(\"start\", write_all) 1 w1 0 h 1 txt w\n"
		 "  Free h\n",
		 "out\n"},
		{"time", "  Load_Const n int(3600000000)\n  Copy_Boxing x 1 n\n  Copy w1 0 w0\n",
		 "  Load_Const k int(0)\n  Io 50 10 2 0 y mo d hr mi se us yd wd dst x k\n  UnaryOp to_int v 0 hr\n"
		 "  Call 2 1 2 fn(\"start\", printn) 1 w 1 v w1\n  Copy w 1 w1\n", "1\n"},
		{"value ready", "  Load_Const n int(1)\n  Copy_Boxing x 1 n\n  Copy w1 0 w0\n",
		 "  Io 53 1 2 0 k x x\n  Call 2 1 2 fn(\"start\", printb) 1 w 1 k w1\n  Copy w 1 w1\n", "0\n"},
		{"function reference", "  Load_Fn x 0 0 fn(\"start\", printn)\n  Copy w1 0 w0\n",
		 "  Io 85 1 1 0 q x\n  BinaryConstOp not_equal k 0 q int(0)\n  Call 2 1 2 fn(\"start\", printb) 1 w 1 k w1\n"
		 "  Copy w 1 w1\n",
		 "1\n"},
	};
	for (const row &r : rows)
		for (int mode : {2, 3}) {
			std::string src = "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var w2 int32\n"
					  "  var x unknown\n  var t unknown\n  var q int64\n  var n int\n  var r unknown\n  Args\n  Load_Const w0 \"\"\n" +
					  std::string(r.make) + "  Call " + std::to_string(mode) +
					  " 1 2 fn(\"start\", use) 1 w1 0 x w2\n  Array_String t \"end\\n\"\n"
					  "  Call 2 1 2 fn(\"start\", print) 1 w2 1 t w1\n  Free x\n  Free w1\n  Load_Const r \"\"\n"
					  "  Return 1 r\nend\n\nfunction use\n  arg w int32\n  arg x unknown\n  var w1 int32\n"
					  "  var tag int\n  var v int\n  var t int\n  var k bool\n  var s int32\n  var q int64\n  var h unknown\n"
					  "  var txt unknown\n  var y int32\n  var mo int32\n  var d int32\n  var hr int32\n  var mi int32\n"
					  "  var se int32\n  var us int32\n  var yd int32\n  var wd int32\n  var dst int32\n  Args w x\n" + r.use + "  Free x\n  Free w1\n  Return 1 w\nend\n\n" + R"(function spawn
  .returns 2
  arg w int32
  arg cmd unknown
  var w1 int32
  var env unknown
  var dir unknown
  var path unknown
  var dash unknown
  var args unknown
  var map unknown
  var proc unknown
  Args w cmd
  Io 7 2 1 0 w1 env w
  Io 26 1 1 1 dir w 2
  Array_String path "/bin/sh"
  Array_String dash "-c"
  Array_Create args 3 0 unknown 0 0 path 1 dash 1 cmd
  Array_Create map 0 0 unknown 0
  Io 47 2 6 0 w proc w1 dir map path args env
  Free map
  Free dir
  Free env
  Free args
  Free path
  Return 1 w 1 proc
end
)" + lib();
			program_result p = run_pcode_program(src);
			EXPECT_EQ(p.status, 0) << r.name << " " << mode << ": " << p.err;
			EXPECT_EQ(p.out, std::string(r.out) + "end\n") << r.name << " " << mode;
		}
}

// Bad operands end the program with a clear exception.
TEST(ProgramProc, BadInputRaises)
{
	struct row {
		const char *name, *body, *err;
	} rows[] = {
		{"huge sleep", "  Load_Const t int(0x100000000000000000)\n  Io 52 1 2 0 r w0 t\n  Free t\n  Return 1 r\n", "Integer is too large"},
		{"negative seen count", "  Array_String n \"SIGINT\"\n  Io 80 3 2 0 w1 h seq w0 n\n  Load_Const t int(-1)\n"
					"  Io 82 1 3 0 w2 w1 h t\n  Free n\n  Free h\n  Free t\n  Copy_Boxing r 1 w2\n  Return 1 r\n", "Integer is too large"},
		{"huge seen count", "  Array_String n \"SIGINT\"\n  Io 80 3 2 0 w1 h seq w0 n\n  Load_Const t int(0x100000000)\n"
				    "  Io 82 1 3 0 w2 w1 h t\n  Free n\n  Free h\n  Free t\n  Copy_Boxing r 1 w2\n  Return 1 r\n", "Integer is too large"},
		{"not a process", "  Load_Const t int(1)\n  Io 5 2 2 0 w1 h w0 t\n  Io 48 2 2 0 w2 x w1 h\n  Free h\n  Free x\n  Copy_Boxing r 1 w2\n"
				  "  Return 1 r\n", "Invalid handle"},
		{"uname bit 6", "  Load_Const t int(0x41)\n  Io 45 1 1 0 r t\n  Return 1 r\n", "Invalid operation"},
		{"native code 14", "  Load_Const t int(14)\n  Array_String n \"ab\"\n  Io 60 1 2 0 x t n\n  Free n\n  Copy_Boxing r 1 x\n  Return 1 r\n",
		 "Invalid operation"},
		{"tai clock", "  Io 49 2 1 1 w2 seq w0 3\n  Free seq\n  Copy_Boxing r 1 w2\n  Return 1 r\n", "Operation not supported"},
	};
	for (auto &r : rows) {
		std::string src = std::string("module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var t int\n"
					      "  var w2 int32\n  var n unknown\n  var h unknown\n  var seq int64\n  var x int\n  var r unknown\n  Args\n"
					      "  Load_Const w0 \"\"\n") + r.body + "end\n" + lib();
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 64) << r.name << ": " << p.err;
		EXPECT_NE(p.err.find(r.err), std::string::npos) << r.name << ": " << p.err;
	}
}

// A sleep until a time in the past passes its value on at once; an unknown
// signal name is accepted and its count stays 0.
TEST(ProgramProc, PastDeadlineAndUnknownSignal)
{
	const char src[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var t int64
  var v int
  var u int
  var name unknown
  var h unknown
  var seq int64
  var n int
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const t int(-5)
  Load_Const v int(42)
  Io 52 1 2 0 u v t
  Call 2 1 2 fn("start", printn) 1 w0 1 u w1
  Array_String name "SIGHUP"
  Io 80 3 2 0 w2 h seq w1 name
  Free name
  Io 81 2 2 0 w1 seq w2 h
  UnaryOp to_int n 0 seq
  Call 2 1 2 fn("start", printn) 1 w1 1 n w2
  Free h
  Load_Const r ""
  Return 1 r
end
)";
	program_result p = run_pcode_program(src + lib());
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_EQ(p.out, "42\n0\n");
}

} // namespace

namespace {

// Native integers: IO_INT_TO_NATIVE prints the bytes it made, IO_NATIVE_TO_INT
// the integer in decimal.
TEST(ProgramProc, NativeIntegers)
{
	struct row {
		int op, code;
		const char *operand;	// an int(...) constant for 59, a string for 60
		std::string out;
		const char *err;
		const char *type = "int";	// of the operand's variable
	} rows[] = {
		{59, 1, "int(65535)", "\xff\xff", ""},
		{59, 1, "int(-1)", "", "Integer is too large"},
		{59, 0, "int(-32768)", std::string("\x00\x80", 2), ""},
		{59, 0, "int(32768)", "", "Integer is too large"},
		{59, 13, "int(0xffffffffffffffff)", std::string(8, '\xff'), ""},
		{59, 13, "int(0x10000000000000000)", "", "Integer is too large"},
		{59, 12, "int(-0x8000000000000000)", std::string("\0\0\0\0\0\0\0\x80", 8), ""},
		{59, 14, "int(1)", "", "Invalid operation"},
		{59, 12, "int(0x100000001)", std::string("\x01\0\0\0\x01\0\0\0", 8), "", "int64"},
		{59, 3, "int(0xffffffff)", "\xff\xff\xff\xff", "", "uint32"},
		{60, 3, "\"\\xff\\xff\\xff\\xff\"", "4294967295\n", ""},
		{60, 2, "\"\\xff\\xff\\xff\\xff\"", "-1\n", ""},
		{60, 12, "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x80\"", "-9223372036854775808\n", ""},
		{60, 9, "\"\\x34\\x12\"", "4660\n", ""},
		{60, 12, "\"abc\"", "", "Invalid operation"},
	};
	for (auto &r : rows) {
		std::string body = "  Load_Const t int(" + std::to_string(r.code) + ")\n";
		if (r.op == 59)
			body += "  Load_Const v " + std::string(r.operand) + "\n  Io 59 1 2 0 b t v\n  Free v\n"
				"  UnaryOp is_exception k 0 b\n  Jmp_False k @ok @ok\n  Return 1 b\n  Label @ok 0\n"
				"  Call 2 1 2 fn(\"start\", print) 1 w0 1 b w1\n";
		else
			body += "  Array_String b " + std::string(r.operand) + "\n  Io 60 1 2 0 v t b\n  Free b\n"
				"  UnaryOp is_exception k 0 v\n  Jmp_False k @ok @ok\n  Copy_Boxing b 1 v\n  Return 1 b\n  Label @ok 0\n"
				"  Call 2 1 2 fn(\"start\", printn) 1 w0 1 v w1\n";
		std::string src = "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var t int\n  var v " +
				  std::string(r.type) + "\n"
				  "  var b unknown\n  var k bool\n  var r unknown\n  Args\n  Load_Const w0 \"\"\n" + body +
				  "  Load_Const r \"\"\n  Return 1 r\nend\n" + lib();
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, *r.err ? 64 : 0) << r.op << " " << r.code << " " << r.operand << ": " << p.err;
		EXPECT_EQ(p.out, r.out) << r.op << " " << r.code << " " << r.operand;
		EXPECT_NE(p.err.find(r.err), std::string::npos) << r.op << " " << r.code << " " << r.operand << ": " << p.err;
	}
}

// Calendar fields of a time in UTC, and back; then the system's names.
TEST(ProgramProc, CalendarAndNames)
{
	struct row {
		const char *time;
		const char *fields;
	} rows[] = {
		{"int(0)", "1970 0 0 0 0 0 0 0 4 0 0\n"},
		{"int(1500000)", "1970 0 0 0 0 1 500000 0 4 0 1500000\n"},
		{"int(951782400000000)", "2000 1 28 0 0 0 0 59 2 0 951782400000000\n"},	// 29 February 2000
	};
	for (auto &r : rows) {
		std::string src = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var t int64
  var local bool
  var y int32
  var mo int32
  var d int32
  var h int32
  var mi int32
  var se int32
  var us int32
  var yd int32
  var wd int32
  var dst int32
  var back int64
  var line unknown
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const t )" + std::string(r.time) + R"(
  Load_Const local int(0)
  Io 50 10 2 0 y mo d h mi se us yd wd dst t local
  Io 51 1 9 0 back y mo d h mi se us dst local
  Call 2 1 11 fn("start", fields) 0 y 0 mo 0 d 0 h 0 mi 0 se 0 us 0 yd 0 wd 0 dst 0 back line
  Call 2 1 2 fn("start", print) 1 w0 1 line w1
  Load_Const r ""
  Return 1 r
end

function fields
)" + std::string("  arg a0 int32\n  arg a1 int32\n  arg a2 int32\n  arg a3 int32\n  arg a4 int32\n  arg a5 int32\n"
		 "  arg a6 int32\n  arg a7 int32\n  arg a8 int32\n  arg a9 int32\n  arg a10 int64\n  var s unknown\n"
		 "  var t unknown\n  var sp unknown\n  var n int\n  Args a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10\n  Array_String s \"\"\n");
		for (int i = 0; i <= 10; i++)
			src += "  UnaryOp to_int n 0 a" + std::to_string(i) + "\n  Call 2 1 1 fn(\"start\", signed) 1 n t\n"
			       "  Array_Append s 1 s 1 t\n  Array_String sp \"" + (i < 10 ? " " : "\\n") + "\"\n  Array_Append s 1 s 1 sp\n";
		src += "  Return 1 s\nend\n" + lib();
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 0) << r.time << ": " << p.err;
		EXPECT_EQ(p.out, r.fields) << r.time;
	}

	const char names[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var mask int
  var a unknown
  var n int
  var i int
  var k bool
  var s unknown
  var nl unknown
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const mask int(0x3f)
  Io 45 1 1 0 a mask
  Array_Len n a 0
  Load_Const i int(0)
  Label @next 0
  BinaryOp less k 0 i 0 n
  Jmp_False k @done @done
  Array_Load s 0 a i
  Array_String nl "\n"
  Array_Append s 1 s 1 nl
  Call 2 1 2 fn("start", print) 1 w0 1 s w1
  Copy w0 1 w1
  BinaryConstOp add i 0 i int(1)
  Jmp @next
  Label @done 0
  Free a
  Load_Const mask int(0)
  Io 45 1 1 0 a mask
  Array_Len n a 0
  Call 2 1 2 fn("start", printn) 1 w0 1 n w1
  Free a
  Load_Const r ""
  Return 1 r
end
)";
	program_result p = run_pcode_program(names + lib());
	EXPECT_EQ(p.status, 0) << p.err;
	std::istringstream lines(p.out);
	std::vector<std::string> got;
	for (std::string l; std::getline(lines, l);)
		got.push_back(l);
	ASSERT_EQ(got.size(), 7u) << p.out;
	EXPECT_EQ(got[0], "0.4.0");
	EXPECT_EQ(got[1], "OS/2");
	EXPECT_EQ(got[2], "OS/2");
	EXPECT_EQ(got[6], "0") << "mask 0 gives no names";
}

} // namespace

namespace {

// Foreground, host name, fork of a value, a no-termination stretch with an
// unmatched end, and a wait for dereferenced work when there is none.
TEST(ProgramProc, SmallOperations)
{
	const char src[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var k bool
  var name unknown
  var nl unknown
  var v int
  var a int
  var b int
  var r unknown
  Args
  Load_Const w0 ""
  Io 43 1 1 0 w1 w0
  Io 44 2 1 0 w2 k w1
  Call 2 1 2 fn("start", printb) 1 w2 1 k w1
  Io 46 2 1 0 w2 name w1
  Array_String nl "\n"
  Array_Append name 1 name 1 nl
  Call 2 1 2 fn("start", print) 1 w2 1 name w1
  Load_Const v int(17)
  Io 55 2 1 0 a b v
  Call 2 1 2 fn("start", printn) 1 w1 1 a w2
  Call 2 1 2 fn("start", printn) 1 w2 1 b w1
  Io 57 1 1 0 w2 w1
  Io 56 1 1 0 w1 w2
  Io 56 1 1 0 w2 w1
  Io 57 1 1 0 w1 w2
  Io 57 1 1 0 w2 w1
  Io 58 1 1 0 w1 w2
  Array_String name "done\n"
  Call 2 1 2 fn("start", print) 1 w1 1 name w2
  Load_Const r ""
  Return 1 r
end
)";
	// The host name is the network stack's, not the environment's.
	char host[256] = {};
	ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
	program_options o;
	o.env = {"HOSTNAME=test-host"};
	program_result p = run_pcode_program(src + lib(), o);
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_EQ(p.out, "1\n" + std::string(host) + "\n17\n17\ndone\n");
}

} // namespace
