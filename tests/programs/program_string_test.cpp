// Whole programs that build strings by appending literals: the bytes go
// into the array in place while it has room, the join grows it when it is
// full, a shared array is never written, and literals of every length (odd,
// past a vector, past the inline copy) arrive whole; run compiled and
// interpreted (the program support compares the two runs), also on an
// emulated processor without AVX and with the tick firing all the time,
// against the text computed here.
//
// Whole programs of array lengths, slices, appends and literals over every
// array form (flat, slice, pointers, same, b+tree and arrays held in the
// frame), run compiled and interpreted (the program support compares the two
// runs) against output computed here: slices in and out of range, appends to
// a shared array and to one the program owns alone; and the count of escapes
// that shows appends in place staying in machine code.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "base/error.h"
#include "tests/support/escapes.h"
#include "tests/support/program.h"
#include "tests/support/vasm_library.h"

namespace {

const std::string long_literal(150, 'L');

// say (world, handle, text): the text and a newline; print: an int.
const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print + cg_vasm_say;

// n steps; each appends "ab", then "xyz" every third step, the 150-byte
// literal every 40th, and one letter; at step n / 2 a copy of the text is
// kept (the next append must not change it).
std::string program(int n)
{
	return std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var text unknown
  var keep unknown
  var lit unknown
  var i int
  var d int
  var c uint8
  var k bool
  var len int
  var r unknown
  Args
  Load_Const w1 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w0 out w1 hn
  Array_String text ""
  Array_String keep ""
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Array_String lit "ab"
  Array_Append text 1 text 1 lit
  BinaryConstOp modulo d 0 i int(3)
  BinaryConstOp equal k 0 d int(0)
  Jmp_False k @no3 @no3
  Array_String lit "xyz"
  Array_Append text 1 text 1 lit
  Label @no3 0
  BinaryConstOp modulo d 0 i int(40)
  BinaryConstOp equal k 0 d int(39)
  Jmp_False k @no150 @no150
  Array_String lit ")") + long_literal + R"("
  Array_Append text 1 text 1 lit
  Label @no150 0
  BinaryConstOp equal k 0 i int()" + std::to_string(n / 2) + R"()
  Jmp_False k @nokeep @nokeep
  Free keep
  Copy keep 0 text
  Label @nokeep 0
  BinaryConstOp modulo d 0 i int(26)
  BinaryConstOp add d 0 d int(97)
  UnaryOp from_int c 0 d
  Array_Append_One text 1 text 0 c
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Array_Len len text 0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 len w1
  Array_Len len keep 0
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 len w0
  Call 2 1 3 fn("start", say) 1 w0 0 out 1 keep w1
  Call 2 1 3 fn("start", say) 1 w1 0 out 1 text w0
  Free out
  Free w0
  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string expected(int n)
{
	std::string text, keep;
	for (int i = 0; i < n; i++) {
		text += "ab";
		if (i % 3 == 0)
			text += "xyz";
		if (i % 40 == 39)
			text += long_literal;
		if (i == n / 2)
			keep = text;
		text += (char)('a' + i % 26);
	}
	return std::to_string(text.size()) + "\n" + std::to_string(keep.size()) + "\n" + keep + "\n" + text + "\n";
}

TEST(ProgramCgString, LiteralsAppendedInPlaceAndAcrossGrowth)
{
	for (int n : {1, 7, 700})
		for (const processor_model *cpu : {(const processor_model *)nullptr, &processor_model_named("no avx")})
			for (bool tick : {false, true}) {
				SCOPED_TRACE(std::to_string(n) + " " + (cpu ? cpu->name : "") + (tick ? " --tick=1" : ""));
				program_options o;
				o.processor = cpu;
				if (tick)
					o.args = {"--tick=1"};
				program_result r = run_pcode_program(program(n), o);
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(r.out, expected(n)) << r.err;
			}
}

} // namespace

namespace {

// Prints an int variable, or a text variable (which it consumes).
std::string print(const char *v) { return std::string("  Call 2 1 3 fn(\"start\", print) 1 w0 0 out 0 ") + v + " w0\n"; }
std::string say(const char *v) { return std::string("  Call 2 1 3 fn(\"start\", say) 1 w0 0 out 1 ") + v + " w0\n"; }
// The error type of an exception in v, printed.
std::string error_type(const char *v)
{
	return std::string("  UnaryOp exception_type e 0 ") + v + "\n  Free " + v + "\n" + print("e");
}
// A bool printed as 0 or 1.
std::string truth(const char *v)
{
	static int n;
	std::string l = "@t" + std::to_string(n++);
	return "  Load_Const e int(0)\n  Jmp_False " + std::string(v) + " " + l + " " + l + "\n  Load_Const e int(1)\n  Label " + l +
	       " 0\n" + print("e");
}

const int N = 300; // characters appended one at a time
const int M = 40;  // boxed values appended one at a time

std::string program()
{
	std::string p = R"(module "start"
function main
  type fa flat_array uint8 4
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var text unknown
  var keep unknown
  var i int
  var d int
  var c uint8
  var k bool
  var n int
  var s unknown
  var s2 unknown
  var t unknown
  var a int
  var b int
  var e int
  var ptrs unknown
  var box unknown
  var sm unknown
  var tree unknown
  var q fa
  var f bool
  var u unknown
  var sum int
  var xi int
  var r unknown
  Args
  Line_Position 10
  Load_Const w1 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w0 out w1 hn
  Array_String text ""
  Load_Const i int(0)
  Label @build 0
  Checkpoint
  BinaryConstOp modulo d 0 i int(26)
  BinaryConstOp add d 0 d int(97)
  UnaryOp from_int c 0 d
  Array_Append_One text 1 text 0 c
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(N) + R"()
  Jmp_False k @built @built
  Jmp @build
  Label @built 0
  Array_Len n text 0
)" + print("n") + R"(  Copy keep 0 text
  Load_Const d int(33)
  UnaryOp from_int c 0 d
  Array_Append_One text 1 text 0 c
  Array_Len a keep 0
  Array_Len b text 0
)" + print("a") + print("b") + R"(  BinaryConstOp subtract a 0 n int(3)
  Array_Skip s 0 text a
)" + say("s") + R"(  Array_Skip s 0 keep a
)" + say("s") + R"(  Load_Const a int(2)
  Load_Const b int(7)
  Array_Sub s 0 text a b
  Load_Const a int(1)
  Load_Const b int(3)
  Array_Sub s2 0 s a b
)" + say("s2") + R"(  Array_Skip t 0 s b
)" + say("t") + R"(  Array_Sub s 1 s a b
)" + say("s") + R"(  Load_Const e int(1000000)
  Array_Sub s2 0 text a e
)" + error_type("s2") + R"(  Load_Const a int(-1)
  Array_Sub s2 0 text a b
)" + error_type("s2") + R"(  Load_Const a int(5)
  Array_Sub s2 0 text a b
)" + error_type("s2") + R"(  Load_Const a int(302)
  Array_Skip s2 0 text a
)" + error_type("s2") + R"(  Load_Const a int(301)
  Array_Skip s2 0 text a
  Array_Len a s2 0
  Free s2
)" + print("a") + R"(  Array_Create ptrs 0 0 unknown 0
  Load_Const i int(0)
  Label @boxes 0
  Checkpoint
  Copy_Boxing box 0 i
  Array_Append_One ptrs 1 ptrs 1 box
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(M) + R"()
  Jmp_False k @boxed @boxed
  Jmp @boxes
  Label @boxed 0
  Load_Const a int(10)
  Load_Const b int(20)
  Array_Sub s 0 ptrs a b
  Array_Append ptrs 1 ptrs 1 s
  Array_Len n ptrs 0
)" + print("n") + R"(  Load_Const sum int(0)
  Load_Const i int(0)
  Label @sum 0
  Checkpoint
  Array_Len_Greater_Than k text i 0x100
  Jmp_False k @summed @summed
  Array_Load c 0 text i
  UnaryOp to_int xi 0 c
  BinaryOp add sum 0 sum 0 xi
  BinaryConstOp add i 0 i int(1)
  Jmp @sum
  Label @summed 0
)" + print("sum") + R"(  Load_Const n int(1000)
  Load_Const d int(120)
  UnaryOp from_int c 0 d
  Array_Fill sm 8 c n
  Array_Len a sm 0
)" + print("a") + R"(  Load_Const a int(990)
  Array_Skip s 0 sm a
)" + say("s") + R"(  Array_Append tree 0 sm 0 keep
  Array_Is_Finite f tree
)" + truth("f") + R"(  Array_Len a tree 0
)" + print("a") + R"(  Load_Const a int(996)
  Load_Const b int(1004)
  Array_Sub s 0 tree a b
)" + say("s") + R"(  Load_Const a int(1297)
  Array_Skip s 0 tree a
)" + say("s") + R"(  Load_Const b int(1301)
  Array_Sub s 0 tree a b
)" + error_type("s") + R"(  Load_Const n int(4)
  Array_Fill q 0 c n
  Load_Const i int(3)
  Array_Len_Greater_Than k q i 0
)" + truth("k") + R"(  Array_Len_Greater_Than k q n 0
)" + truth("k") + R"(  Array_Is_Finite f q
)" + truth("f") + R"(  Load_Const a int(1)
  Array_Skip s 0 q a
)" + say("s") + R"(  Array_Append s 0 q 0 keep
  Array_Len a s 0
  Free s
)" + print("a") + R"(  Array_Unicode u chars("h\xc3\xa9llo")
  Array_Len a u 0
)" + print("a") + R"(  Array_String s "the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog!"
)" + say("s") + R"(  Free u
  Free sm
  Free tree
  Free ptrs
  Free keep
  Free text
  Free out
  Free w0
  Load_Const r ""
  Return 1 r
end
)";
	// Generated code leaves to the interpreter at an escape and is entered
	// again at a checkpoint: one before each array instruction keeps the
	// straight-line part compiled.
	std::string withc;
	std::istringstream in(p);
	for (std::string l; std::getline(in, l);)
		withc += (l.rfind("  Array_", 0) == 0 ? "  Checkpoint\n" : "") + l + "\n";
	return withc + helpers;
}

std::string expected()
{
	std::string text;
	for (int i = 0; i < N; i++)
		text += (char)('a' + i % 26);
	std::string keep = text;
	text += '!';
	std::ostringstream o;
	o << N << "\n" << N << "\n" << N + 1 << "\n";
	o << text.substr(N - 3) << "\n" << keep.substr(N - 3) << "\n";
	std::string s = text.substr(2, 5);
	o << s.substr(1, 2) << "\n" << s.substr(3) << "\n" << s.substr(1, 2) << "\n";
	o << ERROR_TYPE_INDEX_OUT_OF_RANGE << "\n" << ERROR_TYPE_NEGATIVE_INDEX << "\n" << ERROR_TYPE_INVALID_OPERATION
	  << "\n" << ERROR_TYPE_INDEX_OUT_OF_RANGE << "\n0\n";
	int sum = 0;
	for (char ch : text)
		sum += (unsigned char)ch;
	o << M + 10 << "\n" << sum << "\n";
	std::string same(1000, 'x');
	o << 1000 << "\n" << same.substr(990) << "\n";
	std::string tree = same + keep;
	o << 1 << "\n" << tree.size() << "\n" << tree.substr(996, 8) << "\n" << tree.substr(1297) << "\n"
	  << ERROR_TYPE_INDEX_OUT_OF_RANGE << "\n";
	o << "1\n0\n1\nxxx\n" << 4 + N << "\n5\n";
	o << "the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog, the quick brown "
	     "fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog!\n";
	return o.str();
}

// The escapes counted for main with --profile=escape, compiled.
uint64_t main_escapes(const std::string &program)
{
	// No tick: a preempted execution resumes after its checkpoint, interpreted.
	program_options o;
	o.args = {"--profile=escape", "--tick=4000000000"};
	o.modes = program_options::COMPILED;
	program_result r = run_pcode_program(program, o);
	EXPECT_EQ(r.status, 0) << r.err;
	return escape_total(r.err);
}

TEST(ProgramCgAppend, EveryArrayFormMatchesTheInterpreter)
{
	program_result r = run_pcode_program(program());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, expected()) << r.err;
	// Compiled, only the cases that are the interpreter's leave the machine
	// code: full or shared arrays, bounds out of range, array_same and b+tree
	// lengths, arrays held in the frame, and instructions compiled elsewhere.
	EXPECT_LT(main_escapes(program()), 32u);
}

// Appending one character to a text the loop owns alone stays in machine
// code; only a full array (its capacity doubling each time) goes to the
// interpreter. Keeping a second reference to the text makes every append
// the interpreter's.
TEST(ProgramCgAppend, AppendsInPlaceStayCompiled)
{
	const int n = 20000;
	auto loop = [](bool shared) {
		return std::string(R"(module "start"
function main
  var text unknown
  var keep unknown
  var i int
  var c uint8
  var k bool
  var n int
  var d int
  var code int
  var msg unknown
  Args
  Line_Position 10
  Array_String text ""
  Load_Const d int(7)
  UnaryOp from_int c 0 d
)") + (shared ? "  Array_String keep \"\"\n" : "") + R"(  Load_Const i int(0)
  Label @loop 0
  Checkpoint
)" + (shared ? "  Free keep\n  Copy keep 0 text\n" : "") +
		       R"(  Array_Append_One text 1 text 0 c
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
)" + (shared ? "  Free keep\n" : "") + R"(  Array_Len n text 0
  BinaryConstOp subtract code 0 n int()" + std::to_string(n) + R"()
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";
	};
	EXPECT_LT(main_escapes(loop(false)), 64u);
	EXPECT_GT(main_escapes(loop(true)), (uint64_t)n - 100);
}

} // namespace
