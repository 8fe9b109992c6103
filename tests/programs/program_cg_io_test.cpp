// Whole programs that build arrays and do I/O in machine code: arrays of
// every kind written out byte for byte (the program support compares the
// compiled run with the interpreted one, and the bytes are checked here),
// the escape counts that show which instructions stayed in machine code, a
// copy loop whose reads and writes never leave it, and a spark that keeps
// running on the only worker while compiled code waits for input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace {

// write_all (world, handle, bytes) -> world: every byte, after partial writes too.
const char write_all[] = R"(
function write_all
  arg w int32
  arg h unknown
  arg s unknown
  var v int32
  var written int
  var len int
  var k bool
  var rest unknown
  Args w h s
  Line_Position 2
  Label @again 0
  Io 11 2 3 0 v written w h s
  Line_Position 3
  Array_Len len s 0
  BinaryOp less k 0 written 0 len
  Jmp_False k @done @done
  Array_Skip rest 0 s written
  Free s
  Copy s 1 rest
  Copy w 1 v
  Jmp @again
  Label @done 0
  Free w
  Free written
  Free len
  Free k
  Free s
  Free h
  Return 1 v
end
)";

// Escapes of compiled code: --profile=escape prints "function:line count
// opcode,position" for every instruction that escaped (an instruction
// counts under the line of the last line record before it).
struct escape_item {
	int line;
	uint64_t count;
	std::string opcode;
};
std::vector<escape_item> escapes(const std::string &err, const char *function = "main")
{
	std::vector<escape_item> v;
	std::istringstream lines(err);
	std::string line, prefix = std::string(function) + ":";
	while (std::getline(lines, line)) {
		size_t at = line.find("DEBUG MESSAGE: ");
		if (at == std::string::npos)
			continue;
		std::istringstream in(line.substr(at + 15));
		std::string where, opcode;
		uint64_t count = 0;
		if (!(in >> where >> count >> opcode) || where.compare(0, prefix.size(), prefix) ||
		    opcode.compare(0, 7, "OPCODE_"))
			continue;
		opcode = opcode.substr(7, opcode.find_first_of("0123456789,") - 7);
		v.push_back({std::stoi(where.substr(prefix.size())), count, opcode});
	}
	return v;
}
uint64_t escapes_of(const std::vector<escape_item> &v, const std::string &opcode, int line = -1)
{
	uint64_t n = 0;
	for (const escape_item &e : v)
		if (e.opcode == opcode && (line < 0 || e.line == line))
			n += e.count;
	return n;
}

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
	return p + write_all;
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

std::string example(const char *name)
{
	std::ifstream f(std::string(VESK_SOURCE_DIR) + "/examples/" + name);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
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

// The reader parks in compiled code on a pipe that stays silent; the spark
// on the only worker goes on printing meanwhile. Waits are bounded and end
// as soon as the output shows what they wait for.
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

TEST(ProgramCgIo, SparkRunsWhileCompiledCodeWaitsForInput)
{
	std::vector<uint8_t> image;
	std::string err;
	ASSERT_TRUE(asm_assemble({{"slow.vasm", slow_reader}}, asm_options{}, image, err)) << err;
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk";
	ASSERT_TRUE(program_link_or_copy(VESK_BINARY, exe));
	int in[2], out[2];
	ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	std::string err_path = dir + "/stderr";
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (!pid) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(e, 2);
		execl(exe.c_str(), exe.c_str(), "--nosave", "--threads=1", "--profile=escape", (char *)nullptr);
		_exit(126);
	}
	close(in[0]);
	close(out[1]);
	signal(SIGPIPE, SIG_IGN);
	// Reads until `want` tick lines have come (true), the output ends or
	// a minute passes (false).
	size_t ticks = 0;
	std::string pending;
	auto until = [&](size_t want) {
		timespec start;
		clock_gettime(CLOCK_MONOTONIC, &start);
		while (ticks < want) {
			timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			if (now.tv_sec - start.tv_sec > 60)
				return false;
			pollfd p = {out[0], POLLIN, 0};
			if (poll(&p, 1, 1000) <= 0)
				continue;
			char buf[65536];
			ssize_t k = read(out[0], buf, sizeof buf);
			if (k <= 0)
				return false;
			pending.append(buf, (size_t)k);
			size_t pos;
			while ((pos = pending.find('\n')) != std::string::npos) {
				ticks += pending.compare(0, pos, "tick") == 0;
				pending.erase(0, pos + 1);
			}
		}
		return true;
	};
	// Ticks before any input, between the pieces of input, and after.
	EXPECT_TRUE(until(1));
	ASSERT_EQ(write(in[1], "abc", 3), 3);
	EXPECT_TRUE(until(ticks + 100));
	ASSERT_EQ(write(in[1], "defgh", 5), 5);
	EXPECT_TRUE(until(ticks + 100));
	close(in[1]);
	// The end of the input ends the program (status: the bytes read).
	while (until(ticks + 1000))
		;
	close(out[0]);
	int status;
	waitpid(pid, &status, 0);
	std::ifstream f(err_path);
	std::stringstream e;
	e << f.rdbuf();
	ASSERT_TRUE(WIFEXITED(status)) << e.str();
	EXPECT_EQ(WEXITSTATUS(status), 8) << e.str();
	EXPECT_EQ(escapes_of(escapes(e.str()), "IO"), 0u) << "the read ran in machine code\n" << e.str();
	pcd_remove_tree(dir);
}

} // namespace
