// Whole programs doing I/O through the real vesk: the args and cat examples,
// output before a fatal error, a large copy, a missing file, and reading a
// slow pipe while a spark runs.
//
// Whole programs that build arrays and do I/O in machine code: arrays of
// every kind written out byte for byte (the program support compares the
// compiled run with the interpreted one, and the bytes are checked here),
// the escape counts that show which instructions stayed in machine code, a
// copy loop whose reads and writes never leave it, and a spark that keeps
// running on the only worker while compiled code waits for input.
//
// Whole programs through the real vesk on pipes made by the program: a spark
// feeds standard input into a pipe that the start function copies to standard
// output; console packets on handles that are no console.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/vasm_steps.h"
#include "tests/support/escapes.h"
#include "tests/support/program.h"

namespace {

TEST(ProgramIo, ArgumentsArriveUnchanged)
{
	const std::vector<std::string> args = {"first", "two words", " lead and trail ", "na\xc3\xafve \xe2\x82\xac", "\xff\xfe\x80", "", "-dash"};
	program_options o;
	o.args = {"--"};	// ends the runtime's options, so "-dash" is an argument
	o.args.insert(o.args.end(), args.begin(), args.end());
	program_result r = run_pcode_program(example("args.vasm"), o);
	std::string want;
	for (auto &a : args)
		want += a + "\n";
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, want);
}

// A stream write to a handle opened for reading only raises "Invalid
// handle" and writes nothing, its operands settled as the usual write's are.
TEST(ProgramIo, StreamWriteToAReadOnlyHandleRaises)
{
	program_result r = run_pcode_program(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var root unknown
  var path unknown
  var zero int
  var h unknown
  var text unknown
  var written int
  var k bool
  var e unknown
  var r unknown
  Args
  Load_Const w0 ""
  Io 26 1 1 1 root w0 5
  Array_String path "C:/dev/null"
  Load_Const zero int(0)
  Io 8 2 5 0 w1 h w0 root path zero zero
  Array_String text "never"
  Io 11 2 3 0 w2 written w1 h text
  Free root
  Free path
  Free zero
  Free h
  Free text
  Free w1
  Free written
  UnaryOp is_exception k 0 w2
  Jmp_False k @ok @ok
  Copy_Boxing e 1 w2
  Return 1 e
  Label @ok 0
  Free w2
  Load_Const r ""
  Return 1 r
end
)");
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Invalid handle"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
}

// What a write has accepted reaches the pipe on standard output although
// the run then ends in a fatal error (here the greeting's program returns a
// result that is no option, which is damaged pcode). Whether the output's
// write thread would get its turn before the end is a race, so the program
// runs a few times, in both modes each time.
TEST(ProgramIo, OutputBeforeAFatalErrorReachesAPipe)
{
	std::string program = example("hello.vasm");
	const std::string ok_result = "  Load_Const r \"\"\n  Return 1 r\nend\n";
	size_t at = program.rfind(ok_result);
	ASSERT_NE(at, std::string::npos);
	program.replace(at, ok_result.size(), "  Array_String r \"x\"\n  Return 1 r\nend\n");
	for (int run = 0; run < 5; run++) {
		program_result r = run_pcode_program(program);
		EXPECT_EQ(r.status, 127) << run << " " << r.err;
		EXPECT_EQ(r.out, "Hello, world\n") << run << " " << r.err;
	}
}

class ProgramFiles : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override { dir = pcd_temp_dir(); }
	void TearDown() override { pcd_remove_tree(dir); }
};

// 50 MB of varied bytes go through 64 KiB reads and partial writes and come
// out identical.
TEST_F(ProgramFiles, CatCopiesA50MBFile)
{
	std::string data(50u << 20, '\0');
	std::mt19937 gen(12345);
	for (size_t i = 0; i < data.size(); i += 4) {
		uint32_t v = gen();
		memcpy(&data[i], &v, 4);
	}
	std::string path = dir + "/big";
	pcd_write_bytes(path, data.data(), data.size());
	program_options o;
	o.args = {path};
	program_result r = run_pcode_program(example("cat.vasm"), o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.size(), data.size());
	EXPECT_TRUE(r.out == data) << "the copy differs";
}

TEST_F(ProgramFiles, CatOfAMissingFileRaisesTheSystemError)
{
	program_options o;
	o.args = {dir + "/missing"};
	program_result r = run_pcode_program(example("cat.vasm"), o);
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("exception: No such file or directory"), std::string::npos) << r.err;
}

// Opens PATH relative to the directory handle of IO_ROOT_DIR with CODE and
// exits with the file's first byte; a failed open is the program's result.
std::string first_byte_program(int code, const std::string &path)
{
	return "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var w2 int32\n  var dir unknown\n"
	       "  var path unknown\n  var zero int\n  var in unknown\n  var size int\n  var data unknown\n  var c uint8\n"
	       "  var v int\n  var k bool\n  var msg unknown\n  Args\n  Load_Const w0 \"\"\n  Io 26 1 1 1 dir w0 " + std::to_string(code) +
	       "\n  Array_String path \"" + path + "\"\n  Load_Const zero int(0)\n  Io 8 2 5 0 w1 in w0 dir path zero zero\n"
	       "  Free dir\n  Free path\n  UnaryOp is_exception k 0 in\n  Jmp_False k @open @open\n  Free w1\n  Return 1 in\n  Label @open 0\n"
	       "  Load_Const size int(1)\n  Io 9 2 3 0 w2 data w1 in size\n  Array_Load c 0 data zero\n  UnaryOp to_int v 0 c\n"
	       "  Free data\n  Free in\n  Array_String msg \"\"\n  Io 92 0 2 0 v msg\n  Return 1 msg\nend\n";
}

// Directory handles: the root, the current directory and the dummy one
// (which opens only drive-absolute paths).
TEST_F(ProgramFiles, OpenRelativeToRootDirectories)
{
	std::string path = dir + "/f";
	pcd_write_bytes(path, "A", 1);
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	ASSERT_EQ(chdir(dir.c_str()), 0);
	struct row {
		int code;
		std::string path;
		int status;
		const char *err;
	} rows[] = {
		{1, path.substr(1), 'A', ""},			// the root: "tmp/.../f"
		{2, "f", 'A', ""},				// the current directory
		{5, "C:" + path, 'A', ""},			// the dummy, drive-absolute
		{5, "f", 64, "Non-absolute path"},		// the dummy, relative
		{2, "missing", 64, "exception: No such file or directory"},
	};
	for (auto &r : rows) {
		program_result p = run_pcode_program(first_byte_program(r.code, r.path));
		EXPECT_EQ(p.status, r.status) << r.code << " " << r.path << ": " << p.err;
		EXPECT_NE(p.err.find(r.err), std::string::npos) << r.code << " " << r.path << ": " << p.err;
	}
	ASSERT_EQ(chdir(cwd), 0);
}

// The start function reads standard input in pieces of at most 100 bytes
// until its end and exits with the number of bytes read. Before that it
// starts a spark that writes "tick" lines without end. The line records
// place the read for the escape profile.
const char slow_reader[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var in unknown
  var t unknown
  var chunk int
  var data unknown
  var len int
  var total int
  var k bool
  var msg unknown
  Args
  Load_Const w0 ""
  Call 3 1 0 fn("start", ticker) t
  Load_Const hn int(0)
  Io 5 2 2 0 w1 in w0 hn
  Load_Const total int(0)
  Load_Const chunk int(100)
  Label @next 0
  Checkpoint
  Line_Position 10
  Io 9 2 3 0 w2 data w1 in chunk
  Line_Position 11
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @more @done
  Jmp @done
  Label @more 0
  BinaryOp add total 0 total 0 len
  Free data
  Copy w1 1 w2
  Jmp @next
  Label @done 0
  Array_String msg ""
  Io 92 0 2 0 total msg
  Return 1 msg
end

function ticker
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var line unknown
  var n int
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Array_String line "tick\n"
  Label @again 0
  Checkpoint
  Io 11 2 3 0 w0 n w1 out line
  Copy w1 1 w0
  Jmp @again
  Return 1 line
end
)";

// Runs slow_reader on one worker with the given options, feeding its
// standard input a piece at a time: the spark must keep writing while the
// pipe is silent before, between and after the pieces, and the end of the
// input ends the program, spark and all, with the 8 bytes read. Gives the
// program's standard error.
std::string run_slow_reader(const std::vector<std::string> &options)
{
	std::vector<uint8_t> image;
	std::string err;
	EXPECT_TRUE(asm_assemble({{"slow.vasm", slow_reader}}, asm_options{}, image, err)) << err;
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk";
	EXPECT_TRUE(program_link_or_copy(VESK_BINARY, exe));

	std::string err_path = dir + "/stderr";
	std::vector<std::string> argv = {exe, "--nosave", "--threads=1"};
	argv.insert(argv.end(), options.begin(), options.end());
	program_piped p = program_start_piped(argv, err_path);
	EXPECT_GE(p.pid, 0);
	if (p.pid < 0)
		return "";
	signal(SIGPIPE, SIG_IGN);
	// Counts "tick" lines for at least `least`, then until there are `want`
	// of them or `most` has passed; false at the end of the output.
	size_t ticks = 0;
	std::string pending;
	auto drain = [&](std::chrono::milliseconds least, size_t want = 0, std::chrono::milliseconds most = std::chrono::milliseconds(0)) {
		auto start = std::chrono::steady_clock::now();
		auto end = start + std::max(least, most);
		for (;;) {
			auto now = std::chrono::steady_clock::now();
			if (now >= start + least && ticks >= want)
				return true;
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
			if (left <= 0)
				return true;
			pollfd pf = {p.out, POLLIN, 0};
			if (poll(&pf, 1, (int)left) <= 0)
				continue;
			char buf[65536];
			ssize_t k = read(p.out, buf, sizeof buf);
			if (k <= 0)
				return false;
			pending.append(buf, (size_t)k);
			size_t pos;
			while ((pos = pending.find('\n')) != std::string::npos) {
				ticks += pending.compare(0, pos, "tick") == 0;
				pending.erase(0, pos + 1);
			}
		}
	};
	using std::chrono::milliseconds;
	const milliseconds silence(1000), patience(60000);
	drain(silence, 1, patience);
	size_t before = ticks;
	EXPECT_GT(before, 0u) << "no progress before the first input";
	EXPECT_EQ(write(p.in, "abc", 3), 3);
	drain(silence, before + 100, patience);
	size_t between = ticks;
	EXPECT_GE(between, before + 100) << "no progress after the first input";
	EXPECT_EQ(write(p.in, "defgh", 5), 5);
	drain(silence, between + 100, patience);
	EXPECT_GE(ticks, between + 100) << "no progress after the second input";
	close(p.in);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (drain(milliseconds(500)) && std::chrono::steady_clock::now() < deadline)
		;
	close(p.out);
	int status;
	if (std::chrono::steady_clock::now() >= deadline)
		kill(p.pid, SIGKILL);
	waitpid(p.pid, &status, 0);
	std::string e = slurp(err_path);
	EXPECT_TRUE(WIFEXITED(status)) << "status " << status << " " << e;
	EXPECT_EQ(WEXITSTATUS(status), 8) << e;
	pcd_remove_tree(dir);
	return e;
}

// Interpreted, a read that waits for a slow pipe parks its execution.
TEST(ProgramIo, SlowStandardInputDoesNotBlockASpark)
{
	run_slow_reader({"--chicken=cg"});
}

}

namespace {

// One array built by the program and written out, with the bytes expected.
struct array_case {
	std::string code;	// builds `a` (or writes itself when it sets `direct`)
	std::string bytes;	// "X" for an exception
	bool escapes = false;	// the instruction leaves to the interpreter
	bool direct = false;	// the case writes its own output
};

template <typename T>
std::string bytes_of(std::initializer_list<T> values)
{
	std::string s;
	for (T v : values)
		s.append((const char *)&v, sizeof v);
	return s;
}

std::string times(const std::string &s, size_t n)
{
	std::string r;
	for (size_t i = 0; i < n; i++)
		r += s;
	return r;
}

// The values the cases use, loaded once at the start of main.
const char values[] = R"(
  Load_Const x8 int(-5)
  Load_Const y8 int(120)
  Load_Const x16 int(-12345)
  Load_Const x32 int(305419896)
  Load_Const y32 int(-2)
  Load_Const x64 int(-81985529216486896)
  Load_Const r32 real32(1.5)
  Load_Const r64 real64(-0.1)
  Load_Const s64 real64(6.02e23)
  Load_Const n0 int(0)
  Load_Const n1 int(1)
  Load_Const n3 int(3)
  Load_Const n5 int(5)
  Load_Const big int(100000)
  Load_Const minus int(-1)
)";

const char declarations[] = R"(
  var x8 int8
  var y8 int8
  var x16 int16
  var x32 int32 flags=1
  var y32 int32
  var x64 int64
  var r32 real32
  var r64 real64 flags=1
  var s64 real64
  var n0 int
  var n1 int
  var n3 int
  var n5 int
  var big int
  var minus int
  var u1 unknown
  var u2 unknown
  var u3 unknown
  var a unknown
  var k bool
  var fa3 fa
  var written int
)";

std::vector<array_case> array_cases()
{
	const int8_t x8 = -5, y8 = 120;
	const int16_t x16 = -12345;
	const int32_t x32 = 305419896, y32 = -2;
	const int64_t x64 = -81985529216486896ll;
	const float r32 = 1.5f;
	const double r64 = -0.1, s64 = 6.02e23;
	std::string b32 = bytes_of<int32_t>({x32}), by32 = bytes_of<int32_t>({y32});
	std::string forty_code, forty_bytes;
	for (int i = 0; i < 40; i++) {
		forty_code += i % 3 ? " 0 x32" : " 0 y32";
		forty_bytes += i % 3 ? b32 : by32;
	}
	std::vector<array_case> c = {
		{"Array_Create a 3 0 int8 0 0 x8 0 y8 0 x8", bytes_of<int8_t>({x8, y8, x8})},
		{"Array_Create a 2 0 int16 0 0 x16 0 x16", bytes_of<int16_t>({x16, x16})},
		{"Array_Create a 1 0 int32 0 0 x32", b32},
		{"Array_Create a 40 0 int32 0" + forty_code, forty_bytes},
		{"Array_Create a 2 0 int64 0 0 x64 0 x64", bytes_of<int64_t>({x64, x64})},
		{"Array_Create a 2 0 real32 0 0 r32 0 r32", bytes_of<float>({r32, r32})},
		{"Array_Create a 3 0 real64 0 0 r64 0 s64 0 r64", bytes_of<double>({r64, s64, r64})},
		// Boxed values: an array of pointers; the last entry moves.
		{"Copy_Boxing u1 0 x32\n  Copy_Boxing u2 0 y32\n  Copy_Boxing u3 0 x32\n"
		 "  Array_Create a 3 0 unknown 0 0 u1 0 u2 1 u3\n  Free u1\n  Free u2",
		 b32 + by32 + b32},
		// Entries of two types are left to the interpreter, which joins them.
		{"Copy_Boxing u1 0 y32\n  Array_Create a 2 0 int32 0 0 x32 0 u1\n  Free u1", b32 + by32, true},
		{"Array_Create a 0 0 int32 0", ""},
		{"Array_Create a 0 0 unknown 0", ""},
		{"Array_Fill a 0 x16 n5", times(bytes_of<int16_t>({x16}), 5)},
		{"Array_Fill a 0 x8 n1", bytes_of<int8_t>({x8})},
		{"Array_Fill a 0 x32 n0", ""},
		{"Array_Fill a 0 y8 big", std::string(100000, (char)y8)},
		{"Array_Fill a 0 x16 minus", "X", true},
		{"Copy_Boxing u1 0 x64\n  Array_Fill a 0 u1 n3\n  Free u1", times(bytes_of<int64_t>({x64}), 3)},
		{"Copy_Boxing u1 0 x64\n  Array_Fill a 1 u1 n5", times(bytes_of<int64_t>({x64}), 5)},
		{"Copy_Boxing u1 0 x64\n  Array_Fill a 0 u1 minus\n  Free u1", "X"},
		{"Array_Fill a 8 x32 n5", times(b32, 5)},
		{"Array_Fill a 8 x32 n0", "", true},
		{"Array_Fill a 8 x32 minus", "X", true},
		{"Copy_Boxing u1 0 r64\n  Array_Fill a 9 u1 n5", times(bytes_of<double>({r64}), 5)},
		{"Copy_Boxing u1 0 r64\n  Array_Fill a 8 u1 minus\n  Free u1", "X", true},
	};
	// A flat array in the frame, written straight from its slots.
	array_case flat;
	flat.code = "Array_Fill fa3 0 x16 n3\n  Io 11 2 3 0 w2 written w1 out fa3\n  Copy w1 1 w2";
	flat.bytes = times(bytes_of<int16_t>({x16}), 3);
	flat.direct = true;
	c.push_back(flat);
	return c;
}

// main: the values, then per case a line of its own for the building
// instruction, the array (or "X" for an exception) and a "|".
std::string array_program(const std::vector<array_case> &cases)
{
	std::string p = "module \"start\"\nfunction main\n  type fa flat_array int16 3\n  type fz flat_array int16 0\n"
			"  var w0 int32\n  var w1 int32\n  var w2 int32\n  var hn int\n  var out unknown\n  var bar unknown\n";
	p += declarations;
	p += "  Args\n  Line_Position 1\n  Load_Const w0 \"\"\n  Load_Const hn int(1)\n  Io 5 2 2 0 w1 out w0 hn\n";
	p += values;
	for (size_t i = 0; i < cases.size(); i++) {
		std::string n = std::to_string(i);
		// Each case starts at a checkpoint: in machine code.
		p += "  Array_String bar \"|\"\n  Call 2 1 3 fn(\"start\", write_all) 1 w1 0 out 1 bar w2\n  Copy w1 1 w2\n"
		     "  Checkpoint x32 r64\n"; // the live values held in registers
		// The reload only moves the line record before the case's own instructions.
		p += "  Line_Position " + std::to_string(100 + i) + "\n  Load_Const n1 int(1)\n  " + cases[i].code +
		     "\n  Line_Position 1\n  Load_Const n1 int(1)\n";
		if (cases[i].direct)
			continue;
		p += "  UnaryOp is_exception k 0 a\n  Jmp_False k @w" + n + " @w" + n + "\n  Free k\n  Free a\n"
		     "  Array_String a \"X\"\n  Jmp @v" + n + "\n  Label @w" + n + " 0\n  Free k\n  Label @v" + n + " 0\n"
		     "  Call 2 1 3 fn(\"start\", write_all) 1 w1 0 out 1 a w2\n  Copy w1 1 w2\n";
	}
	p += "  Free out\n  Free w1\n  Load_Const bar \"\"\n  Return 1 bar\nend\n";
	return p + cg_vasm_write_all;
}

TEST(ProgramCgIo, ArraysBuiltInMachineCodeAreTheInterpreters)
{
	std::vector<array_case> cases = array_cases();
	std::string program = array_program(cases);
	std::string want;
	for (const array_case &c : cases)
		want += "|" + c.bytes;
	// Compiled and interpreted, compared by the program support.
	program_result r = run_pcode_program(program);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(r.out == want) << "output differs from the expected bytes (" << r.out.size() << " vs "
				   << want.size() << " bytes)";
	// Which building instructions left the machine code.
	// No tick: a preempted execution resumes after its checkpoint, interpreted,
	// and the case behind it would leave no escape.
	program_options o;
	o.args = {"--profile=escape", "--tick=4000000000"};
	o.modes = program_options::COMPILED;
	r = run_pcode_program(program, o);
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<escape_item> e = escapes(r.err);
	for (size_t i = 0; i < cases.size(); i++) {
		const std::string &c = cases[i].code;
		std::string op = c.find("Array_Fill") != std::string::npos ? "ARRAY_FILL" : "ARRAY_CREATE";
		EXPECT_EQ(escapes_of(e, op, 100 + (int)i) + escapes_of(e, op + "_EMPTY", 100 + (int)i) +
				  escapes_of(e, op + "_EMPTY_FLAT", 100 + (int)i) != 0,
			  cases[i].escapes)
			<< c << "\n" << r.err;
	}
}

// A negative length ends the program with the same exception, reported at
// the same place, whether the runtime's fill reports it (boxed content) or
// the interpreter does after an escape (flat content, sparse fills).
TEST(ProgramCgIo, NegativeLengthIsTheSameException)
{
	for (const char *fill : {"Array_Fill a 0 u 1", "Array_Fill a 1 u 1", "Array_Fill a 0 x 1", "Array_Fill a 8 x 1",
				 "Array_Fill a 8 u 1"}) {
		SCOPED_TRACE(fill);
		std::string p = std::string("module \"start\"\nfunction main\n  var x int32\n  var u unknown\n"
					    "  var n int\n  var a unknown\n  Args\n  Line_Position 7\n  Load_Const x int(3)\n"
					    "  Copy_Boxing u 0 x\n  Load_Const n int(-4)\n  Checkpoint\n  Line_Position 8\n"
					    "  Load_Const x int(3)\n  ") +
				fill + "\n  Line_Position 9\n  Free u\n  Free x\n  Free n\n  Return 1 a\nend\n";
		size_t at = p.find(" 1\n  Line_Position 9");
		p.replace(at, 2, " n");
		program_result r = run_pcode_program(p);
		EXPECT_EQ(r.status, 64) << r.err;
		EXPECT_NE(r.err.find("Negative index"), std::string::npos) << r.err;
	}
}

// The cat example with a checkpoint at the head of its loop, as compiled
// loops have, and line records: the reads and the writes run in machine
// code, iteration after iteration, without leaving it.
TEST(ProgramCgIo, CopyLoopStaysInMachineCode)
{
	std::string cat = example("cat.vasm");
	auto mark = [&](const std::string &after, const std::string &line) {
		size_t at = cat.find(after);
		ASSERT_NE(at, std::string::npos) << after;
		cat.insert(at + after.size(), line);
	};
	// A loop of compiled code has a checkpoint at its head.
	mark("  Label @next 0\n", "  Checkpoint\n  Line_Position 10\n");
	mark("  Label @write 0\n", "  Line_Position 11\n");
	mark("  Label @again 0\n", "  Line_Position 20\n");
	std::string dir = pcd_temp_dir();
	std::string data(3u << 20, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 2654435761u >> 13);
	pcd_write_bytes(dir + "/in", data.data(), data.size());
	program_options o;
	o.args = {"--profile=escape", dir + "/in"};
	o.modes = program_options::COMPILED;
	program_result r = run_pcode_program(cat, o);
	pcd_remove_tree(dir);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(r.out == data) << "the copy differs";
	// 48 reads of 64 KiB and at least as many writes: none of them escaped.
	EXPECT_EQ(escapes_of(escapes(r.err), "IO"), 0u) << r.err;
	EXPECT_EQ(escapes_of(escapes(r.err, "write_all"), "IO"), 0u) << r.err;
}

// Compiled, the reader parks in machine code: the read never escapes.
TEST(ProgramCgIo, SparkRunsWhileCompiledCodeWaitsForInput)
{
	std::string e = run_slow_reader({"--profile=escape"});
	EXPECT_EQ(escapes_of(escapes(e), "IO"), 0u) << "the read ran in machine code\n" << e;
}

} // namespace

namespace {

const char pipe_copy[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var w3 int32
  var hn int
  var out unknown
  var rd unknown
  var wr unknown
  var t int32
  var chunk int
  var data unknown
  var len int
  var k bool
  var result unknown
  Args
  Load_Const w0 ""
  Io 16 3 1 0 w1 rd wr w0
  Call 3 1 1 fn("start", producer) 1 wr t
  Load_Const hn int(1)
  Io 5 2 2 0 w2 out w1 hn
  Load_Const chunk int(65536)
  Label @next 0
  Io 9 2 3 0 w3 data w2 rd chunk
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @write @done
  Jmp @done
  Label @write 0
  Call 2 1 3 fn("start", write_all) 1 w3 0 out 1 data w2
  Jmp @next
  Label @done 0
  Free k
  Free len
  Free data
  Free rd
  Free out
  Free t
  Free w2
  Free w3
  Load_Const result ""
  Return 1 result
end

function producer
  arg wr unknown
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var in unknown
  var chunk int
  var data unknown
  var len int
  var k bool
  Args wr
  Load_Const w0 ""
  Load_Const hn int(0)
  Io 5 2 2 0 w1 in w0 hn
  Load_Const chunk int(65536)
  Label @next 0
  Io 9 2 3 0 w2 data w1 in chunk
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @write @done
  Jmp @done
  Label @write 0
  Call 2 1 3 fn("start", write_all) 1 w2 0 wr 1 data w1
  Jmp @next
  Label @done 0
  Free wr
  Free in
  Free data
  Free len
  Free k
  Free w1
  Return 1 w2
end
)";

// 10 MB of varied bytes go from one execution to another through the pipe
// and come out unchanged; the closed write end ends the reader's loop.
TEST(ProgramPipe, CarriesTenMegabytesBetweenTwoExecutions)
{
	std::string data(10u << 20, '\0');
	std::mt19937 gen(4321);
	for (size_t i = 0; i < data.size(); i += 4) {
		uint32_t v = gen();
		memcpy(&data[i], &v, 4);
	}
	program_options o;
	o.input = data;
	o.args = {"--threads=2"};
	program_result r = run_pcode_program(std::string(pipe_copy) + vasm_step_library, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.size(), data.size());
	EXPECT_TRUE(r.out == data) << "the bytes differ";
}

// Console packets on a pipe and on standard handles that are pipes are
// refused with "Invalid operation"; so is a draw stream that is malformed.
TEST(ProgramPipe, ConsolePacketsNeedAConsole)
{
	vasm_steps p;
	p.start();
	std::string rd = p.var("unknown"), wr = p.var("unknown");
	p.io(16, {rd, wr}, {}, {});
	std::string packet = p.var("unknown");
	p.io(14, {packet}, {rd}, {});
	p.show("ints32", "read pipe", packet);
	std::string end = p.text(std::string("\x01\0\0\0", 4));
	p.show("check", "draw pipe", p.io(15, {}, {wr, end}, {}));
	std::string in = p.var("unknown");
	p.io(5, {in}, {p.num(0)}, {});
	std::string packet2 = p.var("unknown");
	p.io(14, {packet2}, {in}, {});
	p.show("ints32", "read stdin", packet2);
	p.show("check", "draw stdout", p.io(15, {}, {p.out, end}, {}));
	program_result r = run_pcode_program(p.program());
	EXPECT_EQ(r.status, 0) << r.err;
	for (const char *l : {"read pipe: ERR Invalid operation", "draw pipe: ERR Invalid operation", "read stdin: ERR Invalid operation", "draw stdout: ERR Invalid operation"})
		EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
}

}
