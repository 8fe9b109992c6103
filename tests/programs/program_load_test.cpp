// Whole programs that load functions at run time, use function pointers,
// evaluate at compile time, ask for foreign functions and offload, and
// profile: through the real vesk.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/program.h"

namespace {

// Module "lib": triple (x) = 3 x, and caller (x), which calls triple.
const char *lib_module = R"(
module "lib"
function triple
  arg x int
  var r int
  Args x
  BinaryConstOp multiply r 0 x int(3)
  Return 1 r
end
function caller
  arg x int
  var r int
  Args x
  Call 2 1 1 fn("lib", 0) 1 x r
  Return 1 r
end
)";

// A start function with the given variables and body that ends by exiting
// with `code` (the body jumps to @fail with code set to report a mismatch).
std::string checks_program(const std::string &vars, const std::string &body)
{
	return "module \"start\"\nfunction main\n  var code int\n  var msg unknown\n" + vars + "  Args\n" + body +
	       "  Load_Const code int(0)\n  Label @fail 0\n  Array_String msg \"\"\n  Io 92 0 2 0 code msg\n  Return 1 msg\nend\n" +
	       lib_module;
}

// Loads MODULE function NUMBER by name, calls it with 14 and exits with the
// result; an exception is the program's result.
std::string load_and_call(const std::string &module, const std::string &number)
{
	return "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var path int\n  var name unknown\n"
	       "  var f1 bool\n  var f2 bool\n  var num int\n  var f unknown\n  var x int\n  var r int\n  var k bool\n"
	       "  var e unknown\n  var msg unknown\n  Args\n  Load_Const w0 \"\"\n  Load_Const path int(0)\n"
	       "  Array_String name \"" + module + "\"\n  BinaryConstOp equal f1 0 path int(1)\n"
	       "  BinaryConstOp equal f2 0 path int(1)\n  Load_Const num int(" + number + ")\n"
	       "  Io 84 2 6 0 w1 f w0 path name f1 f2 num\n  Free name\n  Free w1\n  Free num\n  Load_Const x int(14)\n"
	       "  Call_Indirect 2 1 1 1 f 1 x r\n  UnaryOp is_exception k 0 r\n  Jmp_False k @ok @ok\n  Copy_Boxing e 1 r\n"
	       "  Return 1 e\n  Label @ok 0\n  Array_String msg \"\"\n  Io 92 0 2 0 r msg\n  Return 1 msg\nend\n" + lib_module;
}

TEST(ProgramLoad, FunctionLoadedByNameIsCalledAndItsPointersAgree)
{
	// triple (14) through the loaded reference; the pointer of triple twice
	// is one number; caller's directory lists triple's pointer, which is
	// usable again and lists nothing.
	std::string vars = "  var w0 int32\n  var w1 int32\n  var w2 int32\n  var path int\n  var name unknown\n  var f1 bool\n"
			   "  var f2 bool\n  var num int\n  var f unknown\n  var g unknown\n  var x int\n  var r int\n"
			   "  var p1 uint64\n  var p2 uint64\n  var pg uint64\n  var e uint64\n  var list unknown\n"
			   "  var list2 unknown\n  var zero int\n  var n int\n  var k bool\n";
	std::string body = R"(  Load_Const w0 ""
  Load_Const path int(0)
  Array_String name "lib"
  BinaryConstOp equal f1 0 path int(1)
  BinaryConstOp equal f2 0 path int(1)
  Load_Const num int(0)
  Io 84 2 6 0 w1 f w0 path name f1 f2 num
  Load_Const num int(1)
  Io 84 2 6 0 w2 g w1 path name f1 f2 num
  Load_Const x int(14)
  Call_Indirect 2 1 1 0 f 1 x r
  Load_Const code int(1)
  BinaryConstOp equal k 0 r int(42)
  Jmp_False k @fail @fail
  Io 85 1 1 0 p1 f
  Io 85 1 1 0 p2 f
  Io 85 1 1 0 pg g
  Load_Const code int(2)
  BinaryOp equal k 0 p1 0 p2
  Jmp_False k @fail @fail
  Io 86 1 1 0 list pg
  Load_Const code int(3)
  Array_Len n list 0
  BinaryConstOp equal k 0 n int(1)
  Jmp_False k @fail @fail
  Load_Const zero int(0)
  Array_Load e 0 list zero
  Load_Const code int(4)
  BinaryOp equal k 0 e 0 p1
  Jmp_False k @fail @fail
  Io 86 1 1 0 list2 e
  Load_Const code int(5)
  Array_Len n list2 0
  BinaryConstOp equal k 0 n int(0)
  Jmp_False k @fail @fail
)";
	program_result r = run_pcode_program(checks_program(vars, body));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

TEST(ProgramLoad, MissingAndMalformedNamesGiveClearExceptions)
{
	struct row {
		std::string module, number;
		const char *err;
	} rows[] = {
		{"lib", "0", nullptr},
		{"lib", "7", "exception: Not found"},			// the module has two functions
		{"nosuch", "0", "exception: Operation not supported"},	// the test compiler's answer
		{"lib", "-1", "exception: Negative index"},
		{"lib", "5000000000", "exception: Integer is too large"},
		{"../lib", "0", "exception: Invalid operation (invalid module name)"},
		{"/lib", "0", "exception: Invalid operation (invalid module name)"},
		{"lib/", "0", "exception: Invalid operation (invalid module name)"},
		{"a//b", "0", "exception: Invalid operation (invalid module name)"},
		{"x/./lib", "0", "exception: Invalid operation (invalid module name)"},
		{"c:lib", "0", "exception: Invalid operation (invalid module name)"},
		{"a\\\\b", "0", "exception: Invalid operation (invalid module name)"},
		{"lib\\0x", "0", "exception: Invalid operation (invalid module name)"},
		{"", "0", "exception: Invalid operation (invalid module name)"},	// the runtime's own functions
	};
	for (const row &w : rows) {
		program_result r = run_pcode_program(load_and_call(w.module, w.number));
		if (!w.err) {
			EXPECT_EQ(r.status, 42) << r.err;
			continue;
		}
		EXPECT_EQ(r.status, 64) << w.module << " " << w.number << ": " << r.err;
		EXPECT_NE(r.err.find(w.err), std::string::npos) << w.module << " " << w.number << ": " << r.err;
		EXPECT_EQ(r.err.find("INTERNAL ERROR"), std::string::npos) << r.err;
	}
}

TEST(ProgramLoad, FunctionPointersNotHandedOutAreRefused)
{
	// A number never handed out, a real pointer moved by 4 and by 2^32, a
	// negative number and a long integer.
	const char *head = "  Load_Const w0 \"\"\n  Load_Const path int(0)\n  Array_String name \"lib\"\n"
			   "  BinaryConstOp equal f1 0 path int(1)\n  Io 84 2 6 0 w1 f w0 path name f1 f1 path\n"
			   "  Free name\n  Free w1\n  Io 85 1 1 0 p f\n  Free f\n";
	struct row {
		const char *type, *set;
	} rows[] = {
		{"int", "  Load_Const q int(12345)\n"},
		{"int64", "  BinaryConstOp add q 0 p int(4)\n"},
		{"int64", "  Load_Const q int(0x100000000)\n  BinaryOp add q 0 p 0 q\n"},
		{"int", "  Load_Const q int(-1)\n"},
		{"int", "  Load_Const q int(1180591620717411303424)\n"},
	};
	for (const row &w : rows) {
		std::string src = std::string("module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var path int\n"
					      "  var name unknown\n  var f1 bool\n  var f unknown\n  var p int64\n  var q ") +
				  w.type + "\n  var list unknown\n  Args\n" + head + w.set +
				  "  Io 86 1 1 0 list q\n  Free q\n  Return 1 list\nend\n" + lib_module;
		program_result r = run_pcode_program(src);
		EXPECT_EQ(r.status, 64) << w.set << r.err;
		EXPECT_NE(r.err.find("exception: Invalid operation (invalid function pointer)"), std::string::npos) << w.set << r.err;
	}
}

// The blob of a constant as the assembler writes it (length word, then the
// bytes four to a word), as a string literal of the assembler; without the
// length word, only the constant's bytes.
std::string blob_literal(const std::string &constant, const char *type, bool with_length = true)
{
	std::string src = std::string("module \"m\"\nfunction f\n  var x ") + type + "\n  Args\n  Load_Const x " + constant +
			  "\n  Return 1 x\nend\n";
	std::vector<int32_t> words;
	std::string error;
	EXPECT_TRUE(asm_function_words({{"blob.vasm", src}}, "m", {0}, words, error)) << error;
	// ... Args (54, 0), Load_Const (22, operand words, x = 0, blob ...), Return.
	size_t i = 0;
	while (i + 4 < words.size() && !(words[i] == 54 && words[i + 1] == 0 && words[i + 2] == 22 && words[i + 4] == 0))
		i++;
	EXPECT_LT(i + 4, words.size());
	size_t n = (size_t)words[i + 3] - 1;
	std::string lit;
	char buf[8];
	size_t bytes = with_length ? 4 * n : (size_t)words[i + 5];
	for (size_t k = 0; k < bytes && i + 5 + k / 4 + !with_length < words.size(); k++) {
		snprintf(buf, sizeof buf, "\\x%02x", (unsigned)((uint32_t)words[i + 5 + k / 4 + !with_length] >> (8 * (k % 4))) & 0xff);
		lit += buf;
	}
	return lit;
}

TEST(ProgramLoad, RealConstantsAndCompileTimeEvaluation)
{
	// 90: the binary64 bits of 1.0; real80 has no 64-bit answer.
	// 91: 2 + 3 on int32 blobs gives the blob of 5 (length word 1, then 5).
	std::string one = blob_literal("real64(1.0)", "real64", false);
	std::string two = blob_literal("int(2)", "int32"), three = blob_literal("int(3)", "int32");
	std::string vars = "  var t int32\n  var u int32\n  var op int32\n  var b1 unknown\n  var b2 unknown\n  var bits int64\n"
			   "  var want int64\n  var res unknown\n  var n int\n  var i int\n  var v int32\n  var k bool\n  var x int\n  var xb int64\n";
	std::string body = "  Load_Const t int(-20)\n  Array_String b1 \"" + one + "\"\n  Io 90 1 2 0 bits t b1\n"
			   "  Load_Const code int(1)\n  Load_Const want int(0x3ff0000000000000)\n  BinaryOp equal k 0 bits 0 want\n"
			   "  Jmp_False k @fail @fail\n"
			   "  Load_Const t int(-21)\n  Io 90 1 2 0 xb t b1\n  Load_Const code int(2)\n  UnaryOp exception_type x 0 xb\n"
			   "  BinaryConstOp equal k 0 x int(7)\n  Jmp_False k @fail @fail\n  Free b1\n"
			   "  Load_Const t int(-6)\n  Load_Const op int(0)\n  Array_String b1 \"" + two + "\"\n  Array_String b2 \"" + three +
			   "\"\n  Io 91 1 5 0 res t t op b1 b2\n  Load_Const code int(3)\n  Array_Len n res 0\n"
			   "  BinaryConstOp equal k 0 n int(2)\n  Jmp_False k @fail @fail\n  Load_Const i int(1)\n  Array_Load v 0 res i\n"
			   "  Load_Const code int(4)\n  BinaryConstOp equal k 0 v int(5)\n  Jmp_False k @fail @fail\n";
	program_result r = run_pcode_program(checks_program(vars, body));
	EXPECT_EQ(r.status, 0) << r.err;

	// Privileged: any operation on a real type is refused; a wrong number of
	// operands for the operator is the program's exception (damaged pcode
	// may ask for it).
	std::string eval = "  Load_Const t int(TYPE)\n  Load_Const op int(OP)\n  Array_String b1 \"" + two + "\"\n  Array_String b2 \"" +
			   three + "\"\n  Io 91 1 5 0 res t t op b1 b2\n  Free b1\n  Free b2\n  Return 1 res\n";
	auto run_eval = [&](const char *type, const char *op, const char *option) {
		std::string b = std::regex_replace(std::regex_replace(eval, std::regex("TYPE"), type), std::regex("OP"), op);
		program_options o;
		o.args = {option};
		return run_pcode_program("module \"start\"\nfunction main\n  var t int32\n  var op int32\n  var b1 unknown\n"
					 "  var b2 unknown\n  var res unknown\n  Args\n" + b + "end\n", o);
	};
	r = run_eval("-20", "0", "--privileged");
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_NE(r.err.find("exception: Operation not supported"), std::string::npos) << r.err;
	r = run_eval("-6", "30", "--nosave");
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_NE(r.err.find("exception: Invalid operation"), std::string::npos) << r.err;
	r = run_eval("-6", "77", "--nosave");
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_NE(r.err.find("exception: Invalid operation"), std::string::npos) << r.err;
}

TEST(ProgramLoad, ForeignFunctionOperationsAnswerAsNotCompiledIn)
{
	std::string vars = "  var avail bool\n  var r real32\n  var r2 real32\n  var d real64\n  var e int\n  var big int\n"
			   "  var want int\n  var o1 unknown\n  var o2 unknown\n  var x int\n  var k bool\n  var l int64\n  var d2 real64\n";
	std::string body = R"(  Io 116 1 0 0 avail
  Load_Const code int(1)
  Jmp_False avail @unavailable @fail
  Jmp @fail
  Label @unavailable 0
  Load_Const r real32(1.0)
  Io 110 1 1 0 e r
  Load_Const code int(2)
  Load_Const want int(0x3f800000)
  BinaryOp equal k 0 e 0 want
  Jmp_False k @fail @fail
  Io 111 1 1 0 r2 e
  Load_Const code int(3)
  BinaryOp equal k 0 r2 0 r
  Jmp_False k @fail @fail
  Load_Const d real64(-2.5)
  Io 110 1 1 0 e d
  Load_Const code int(4)
  Free want
  Load_Const want int(0xc004000000000000)
  BinaryOp equal k 0 e 0 want
  Jmp_False k @fail @fail
  Load_Const big int(0x100000000)
  Io 111 1 1 0 r2 big
  Load_Const code int(5)
  UnaryOp exception_type x 0 r2
  BinaryConstOp equal k 0 x int(5)
  Jmp_False k @fail @fail
  Free big
  Load_Const big int(-1)
  Io 111 1 1 0 r2 big
  Load_Const code int(6)
  UnaryOp exception_type x 0 r2
  BinaryConstOp equal k 0 x int(5)
  Jmp_False k @fail @fail
  Load_Const l int(0x4004000000000000)
  Io 111 1 1 0 d2 l
  Load_Const code int(7)
  Load_Const d real64(2.5)
  BinaryOp equal k 0 d2 0 d
  Jmp_False k @fail @fail
  Io 98 2 0 0 o1 o2
  Load_Const code int(8)
  UnaryOp exception_type x 0 o2
  BinaryConstOp equal k 0 x int(7)
  Jmp_False k @fail @fail
  Free o1
  Free o2
  Free e
  Free big
  Free want
)";
	program_result r = run_pcode_program(checks_program(vars, body));
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ProgramLoad, OffloadFailsIntoItsBoolAndPassesTheOutputsOn)
{
	// Exits with the bool's error type + 10 x the length of the passed output.
	const char *src = R"(module "start"
function main
  var b bool
  var src unknown
  var dst unknown
  var n int
  var code int
  var msg unknown
  Args
  Array_String src "data"
  Offload b 1 0 1 2 4 1 src dst
  UnaryOp exception_type code 0 b
  Free b
  Array_Len n dst 0
  Free dst
  BinaryConstOp multiply n 0 n int(10)
  BinaryOp add code 0 code 0 n
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end

module "opencl_offload"
record prepare
  var name unknown
  Record_Entry name -1 0
end
function run
  arg b bool
  Args b
  Return 1 b
end
)";
	for (bool warnings : {false, true}) {
		program_options o;
		if (warnings)
			o.args = {"--warnings"};
		program_result r = run_pcode_program(src, o);
		EXPECT_EQ(r.status, 47) << r.err;
		EXPECT_EQ(r.err, warnings ? "WARNING: prepare: ffi not compiled-in\r\n" : "");
	}
}

TEST(ProgramProfile, FunctionProfileOfFibNamesFibOnTop)
{
	program_each_mode([&] {
		program_options o;
		o.args = {"--profile=function", "25"};
		program_result r = run_pcode_program(example("fib.vasm"), o);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "75025\n");
		// Ascending by milliseconds: the last line is the top.
		std::regex line("DEBUG MESSAGE: (\\S+) +(\\d+) (\\d+)\r\n");
		std::string top;
		unsigned long long total = 0, top_ms = 0, top_calls = 0;
		for (std::sregex_iterator i(r.err.begin(), r.err.end(), line), end; i != end; ++i) {
			top = (*i)[1];
			top_ms = std::stoull((*i)[2]);
			top_calls = std::stoull((*i)[3]);
			total += top_ms;
		}
		EXPECT_EQ(top, "fib") << r.err;
		EXPECT_EQ(top_calls, 242785u) << r.err;	// the calls of fib (25)
		ASSERT_GT(total, 0u) << r.err;
		// Most of the time, but not a fixed share of it: the other functions'
		// milliseconds include start-up and compilation, which stretch when
		// the machine is busy.
		EXPECT_GT(2 * top_ms, total) << r.err;
		// The other functions are listed too, with their calls.
		EXPECT_TRUE(std::regex_search(r.err, std::regex("DEBUG MESSAGE: decimal +\\d+ 5\r\n"))) << r.err;
	});
}

TEST(ProgramProfile, MemoryProfileNamesTheSiteOfAnAllocationLoop)
{
	program_each_mode([&] {
		// 3000 boxed integers, each allocated and freed in a loop.
		const char *src = R"(module "start"
	function main
	  var i int
	  var k bool
	  var b unknown
	  var r unknown
	  Args
	  Load_Const i int(0)
	  Label @loop 0
	  BinaryConstOp less k 0 i int(3000)
	  Jmp_False k @done @done
	  Copy_Boxing b 0 i
	  Free b
	  BinaryConstOp add i 0 i int(1)
	  Jmp @loop
	  Label @done 0
	  Load_Const r ""
	  Return 1 r
	end
	)";
		program_options o;
		o.args = {"--profile=memory"};
		program_result r = run_pcode_program(src, o);
		ASSERT_EQ(r.status, 0) << r.err;
		// "size(hex size) : count\t\tfile:line"; the loop's line has the largest count.
		std::regex line("DEBUG MESSAGE: (\\d+)\\(([0-9a-f]+)\\) : (\\d+)\t\t([^\r]+)\r\n");
		unsigned long long best = 0;
		std::string site;
		for (std::sregex_iterator i(r.err.begin(), r.err.end(), line), end; i != end; ++i)
			if (std::stoull((*i)[3]) > best) {
				best = std::stoull((*i)[3]);
				site = (*i)[4];
			}
		EXPECT_GE(best, 3000u) << r.err;
		EXPECT_TRUE(std::regex_match(site, std::regex("[a-z0-9_-]+\\.cpp:\\d+"))) << site;
	});
}

// The fib example whose fib carries source lines: 20 from its start, 25 at
// the spark call, 26 at the plain call. The start module has no lines, so
// its escapes are never listed.
std::string fib_with_lines()
{
	std::string s = example("fib.vasm");
	size_t fib = s.find("module \"fib\"");
	auto put = [&](const std::string &at, const std::string &with) {
		size_t p = s.find(at, fib);
		EXPECT_NE(p, std::string::npos) << at;
		if (p != std::string::npos)
			s.replace(p, at.size(), with);
	};
	put("  Args n\n", "  Args n\n  Line_Position 20\n");
	put("  Call 3 ", "  Line_Position 25\n  Call 3 ");
	put("  Call 2 ", "  Line_Position 26\n  Call 2 ");
	return s;
}

// Compiled code leaves at every spark call: the escape report lists each
// position where it left with the function and the source line of the
// instruction there, the count, the opcode's name and the position in
// hexadecimal, ascending by count; with --profile after the function report.
TEST(ProgramProfile, EscapeProfileListsThePositionsWhereCompiledCodeLeft)
{
	for (const char *option : {"--profile=escape", "--profile"}) {
		SCOPED_TRACE(option);
		program_options o;
		o.args = {option, "15"};
		o.modes = program_options::COMPILED;
		program_result r = run_pcode_program(fib_with_lines(), o);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "610\n");
		// "%30s:%-6u %-10llu %s,%lx": name, line, count, opcode name, position.
		std::regex item("DEBUG MESSAGE: ( *)(\\S+):(\\d+)( +)(\\d+)( +)(\\w+),([0-9a-f]+)\r\n");
		unsigned long long last = 0;
		bool spark = false;
		int items = 0;
		for (std::sregex_iterator i(r.err.begin(), r.err.end(), item), end; i != end; ++i, ++items) {
			const std::smatch &m = *i;
			EXPECT_EQ(m[1].length() + m[2].length(), 30u) << m.str();
			EXPECT_EQ(m[3].length() + m[4].length(), 7u) << m.str();
			EXPECT_EQ(m[5].length() + m[6].length(), 11u) << m.str();
			EXPECT_EQ(m[2], "fib") << "only positions with a source line are listed";
			unsigned long long count = std::stoull(m[5]);
			EXPECT_GE(count, last) << "ascending by count";
			last = count;
			if (m[7] == "OPCODE_CALL_SPARK0") {
				spark = true;
				EXPECT_EQ(m[3], "25") << "the line the call starts";
			}
		}
		EXPECT_GT(items, 0) << r.err;
		EXPECT_TRUE(spark) << r.err;
		if (std::string(option) == "--profile") {
			size_t function_item = r.err.find("DEBUG MESSAGE: fib  ");
			ASSERT_NE(function_item, std::string::npos) << r.err;
			EXPECT_LT(function_item, r.err.find("fib:")) << "the function report comes first";
		}
	}
}

TEST(ProgramProfile, EscapeProfileWithoutGeneratedCodeIsEmpty)
{
	struct row {
		const char *option;
		bool any_report;
	} rows[] = {
		{"--profile=escape", false},
		{"--profile=function,escape", true},
		{"--profile", true},
	};
	for (const row &w : rows) {
		program_options o;
		o.args = {w.option, "5"};
		o.modes = program_options::INTERPRETED;
		program_result r = run_pcode_program(example("fib.vasm"), o);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "5\n");
		EXPECT_EQ(r.err.find("DEBUG MESSAGE") != std::string::npos, w.any_report) << w.option << ": " << r.err;
		EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
	}
}

}
