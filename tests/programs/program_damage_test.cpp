// A damaged builtin.pcd, run by the real vesk: the process never crashes.
// It either runs (the damage missed what the run reads) or stops with a
// fatal or internal error: a message and status 127.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/program.h"

namespace {

std::vector<uint8_t> hello_image()
{
	std::vector<uint8_t> image;
	std::string err;
	EXPECT_TRUE(asm_assemble({{"hello.vasm", example("hello.vasm")}}, asm_options{}, image, err)) << err;
	return image;
}

// Runs vesk beside the given file contents.
program_result run_image(const std::vector<uint8_t> &image)
{
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk";
	program_result r;
	if (program_link_or_copy(VESK_BINARY, exe)) {
		program_options o;
		o.timeout_seconds = 60;
		r = program_exec({exe, "--nosave", "--chicken=cg"}, o);
	}
	pcd_remove_tree(dir);
	return r;
}

void expect_clean_end(const program_result &r, const std::string &what)
{
	if (r.status == 127) {
		EXPECT_TRUE(r.err.find("FATAL ERROR: ") != std::string::npos || r.err.find("INTERNAL ERROR") != std::string::npos)
			<< what << ": " << r.err;
	} else {
		// 0 after the whole greeting; 64 when the damage became an exception.
		EXPECT_TRUE(r.status == 0 || r.status == 64) << what << ": status " << r.status << " " << r.err;
	}
}

TEST(ProgramDamage, TruncatedFilesStopWithAMessage)
{
	std::vector<uint8_t> good = hello_image();
	ASSERT_FALSE(good.empty());
	for (size_t size : {(size_t)0, (size_t)3, (size_t)20, good.size() / 2, good.size() - 4, good.size() - 1}) {
		std::vector<uint8_t> cut(good.begin(), good.begin() + (long)size);
		program_result r = run_image(cut);
		EXPECT_EQ(r.status, 127) << size;
		EXPECT_NE(r.err.find("FATAL ERROR: "), std::string::npos) << size << ": " << r.err;
	}
}

// Words of the file replaced by random values (a fixed seed, so every run
// tries the same files): the trailer, the directory, the name records and
// the pcode of the three functions all get hit.
TEST(ProgramDamage, RandomWordsNeverCrash)
{
	std::vector<uint8_t> good = hello_image();
	ASSERT_GE(good.size(), 64u);
	size_t n_words = good.size() / 4;
	std::mt19937 gen(20261214);
	const uint32_t values[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffc, 0x10000, 64};
	for (int run = 0; run < 40; run++) {
		std::vector<uint8_t> bad = good;
		size_t word = gen() % n_words;
		uint32_t v = run % 2 ? values[gen() % (sizeof values / sizeof *values)] : (uint32_t)gen();
		memcpy(&bad[word * 4], &v, 4);
		program_result r = run_image(bad);
		expect_clean_end(r, "word " + std::to_string(word) + " = " + std::to_string(v));
	}
}

}

namespace {

// One damaged word in otherwise sound pcode (the comment marks it) leaves a
// path that reads a frame slot holding nothing or a released value (a
// borrowed one included), a value the return leaves behind or a store
// overwrites (a call's thunk included, whatever the variable's type), a
// label whose mark the paths contradict, code that runs off its end, a
// slot promise no value of the variable's type can keep, a call whose two
// sides disagree on the arguments or results, or a callee no call reaches
// (its caller's first checkpoint translates it). Each stops with "pcode is
// damaged" before the read, compiled and interpreted alike.
TEST(ProgramDamage, UnsoundPcodeIsRejectedBeforeItRuns)
{
	const std::string head = "module \"start\"\nfunction main\n";
	struct row {
		const char *what, *body, *message;
	} rows[] = {
		{"a destination elided on one path", R"(
  var n int
  var k bool
  var r unknown
  Args
  Load_Const n int(0)
  BinaryConstOp equal k 0 n int(0)
  Jmp_False k @other @other
  Load_Const -1 ""		# r
  Jmp @end
  Label @other 0
  Load_Const r ""
  Label @end 0
  Free k
  Return 1 r
end
)", "reads variable 2, which may be unwritten or released"},
		{"a value moved away by a copy to nothing", R"(
  var a unknown
  Args
  Array_String a "x"
  Copy -1 1 a			# the destination
  Return 1 a
end
)", "reads variable 0, which may be unwritten or released"},
		{"a loop that frees what its next round reads", R"(
  var n int
  var k bool
  var s unknown
  var t unknown
  Args
  Array_String s "x"
  Load_Const n int(0)
  Label @top 0
  BinaryConstOp less k 0 n int(2)
  Jmp_False k @done @done
  Array_String t "y"
  Free s
  Copy -1 1 t			# s
  BinaryConstOp add n 0 n int(1)
  Jmp @top
  Label @done 0
  Return 1 s
end
)", "reads variable 2, which may be unwritten or released"},
		{"an operation with a dropped output writes none", R"(
  var w0 int32
  var w1 int32
  var hn int
  var h unknown
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 -1 h w0 hn		# w1
  Copy r 0 h
  Io 5 2 2 0 w1 h w0 hn
  Free h
  Return 1 r
end
)", "reads variable 3, which may be unwritten or released"},
		{"an argument dropped from the callee's Args", R"(
  var a unknown
  var r unknown
  Args
  Array_String a "x"
  Call 2 1 1 fn("start", id) 1 a r
  Return 1 r
end
function id
  arg x unknown
  var y unknown
  Args -1			# x
  Array_String y "z"
  Return 1 y
end
)", "a call of id passes 1 arguments and takes 1 results; the function has 0 and 1"},
		{"an operation's function code out of range", R"(
  var w0 int32
  var d unknown
  var r unknown
  Args
  Load_Const w0 ""
  Io 26 1 1 1 d w0 -1		# the root directory's function code
  Free d
  Load_Const r ""
  Return 1 r
end
)", "pcode_io(main): operation 26 with 1 outputs, 1 inputs and 1 parameters: invalid function code"},
		{"a flat variable where an operation takes a handle", R"(
  var w0 int32
  var w1 int32
  var n int
  var text unknown
  var r unknown
  Args
  Load_Const w0 int(4096)
  Array_String text "x"
  Io 11 2 3 0 w1 n w0 w0 text	# w0 h
  Free text
  Load_Const r ""
  Return 1 r
end
)", "input 1 of operation 11 is variable 0 of type 4, not of kind 'H'"},
		{"a result dropped from the call", R"(
  var a unknown
  var r unknown
  Args
  Array_String a "x"
  Call 2 2 1 fn("start", two) 1 a r -1	# the second result
  Return 1 r
end
function two
  .returns 2
  arg x unknown
  var y unknown
  Args x
  Array_String y "z"
  Return 1 x 1 y
end
)", "a call of two passes 1 arguments and takes 1 results; the function has 1 and 2"},
		{"a borrowed element read after its array is freed", R"(
  var w0 int32
  var args unknown
  var zero int
  var a unknown
  var n int
  var r unknown
  Args
  Load_Const w0 ""
  Io 6 1 1 0 args w0
  Load_Const zero int(0)
  Array_Load a 4 args zero	# 0: a borrows the element
  Free args
  Array_Len n a 0
  Free a
  Load_Const r ""
  Return 1 r
end
)", "reads variable 3, which may be unwritten or released"},
		{"a jump to a label marked unreachable", R"(
  var n int
  var k bool
  var r unknown
  Args
  Load_Const n int(0)
  BinaryConstOp equal k 0 n int(0)
  Jmp_False k @no @no
  Load_Const r "y"
  Jmp @end
  Label @no 0x800		# 0
  Load_Const r "n"
  Label @end 0
  Free k
  Return 1 r
end
)", "a jump leads to label 0, which is marked unreachable"},
		{"a label marked as entered one way entered three", R"(
  var n int
  var k bool
  var r unknown
  Args
  Load_Const n int(0)
  BinaryConstOp equal k 0 n int(0)
  Jmp_False k @one @one
  Label @one 0x1000		# 0
  Free k
  Load_Const r ""
  Return 1 r
end
)", "label 0 is marked as entered one way but is entered 3 ways"},
		{"code that runs off the end of the function", R"(
  var r unknown
  Args
  Load_Const r ""
  Free r
  Line_Position 1		# Return 1 r
end
)", "control runs off the end of the function"},
		{"a value left in the frame at the return", R"(
  var s unknown
  var r unknown
  Args
  Array_String s "x"
  Free -1			# s
  Load_Const r ""
  Return 1 r
end
)", "the return at word 14 leaves variable 0 holding a value that is never released"},
		{"a spark's result left in the frame at the return", R"(
  var n int
  var f int
  var s int
  var r unknown
  Args
  Load_Const n int(3)
  Call 3 1 1 fn("start", id) 1 n f
  BinaryConstOp add s 0 f int(1)	# 1: f dies here
  Free s
  Load_Const r ""
  Return 1 r
end
function id
  arg x int
  Args x
  Return 1 x
end
)", "leaves variable 1 holding a value that is never released"},
		{"a copy over a value still held", R"(
  var s unknown
  var t unknown
  Args
  Array_String s "x"
  Array_String t "y"
  Free -1			# s
  Copy s 1 t
  Return 1 s
end
)", "writes over variable 0, which may still hold a value of its own"},
		{"a call's result over a lazy call's thunk", R"(
  var n int
  var f int
  var r unknown
  Args
  Load_Const n int(3)
  Call 5 1 1 fn("start", id) 0 n f
  Free -1			# f
  Call 2 1 1 fn("start", id) 1 n f
  Free f
  Load_Const r ""
  Return 1 r
end
function id
  arg x int
  Args x
  Return 1 x
end
)", "writes over variable 1, which may still hold a value of its own"},
		{"a damaged callee on a path never taken", R"(
  var i int
  var k bool
  var s unknown
  var r unknown
  Args
  Load_Const i int(0)
  Label @next 0
  Checkpoint
  BinaryConstOp less k 0 i int(0)
  Jmp_False k @done @done
  Array_String s "x"
  Call 2 1 1 fn("start", broken) 1 s r
  Free r
  BinaryConstOp add i 0 i int(1)
  Jmp @next
  Label @done 0
  Free k
  Free i
  Load_Const r ""
  Return 1 r
end

function broken
  arg a unknown
  var b unknown
  Args a
  Free a
  Return 1 b			# never written
end
)", "flow_check(broken): the instruction at word 6 reads variable 1"},
		{"a boxed variable marked must be flat", R"(
  var r unknown flags=1		# 0
  Args
  Load_Const r ""
  Return 1 r
end
)", "variable 0 of a boxed type is in a slot marked must be flat"},
		{"a flat scalar marked as holding only flat arrays", R"(
  var n int flags=6		# 0
  var r unknown
  Args
  Load_Const n int(1)
  Load_Const r ""
  Return 1 r
end
)", "variable 0 of a flat scalar type is in a slot marked as holding only flat arrays"},
	};
	auto expect_rejected = [&](const std::string &what, const std::string &body, const char *message) {
		program_result p = run_pcode_program(head + body);
		EXPECT_EQ(p.status, 127) << what << ": " << p.err;
		EXPECT_NE(p.err.find("FATAL ERROR: pcode is damaged: "), std::string::npos) << what << ": " << p.err;
		EXPECT_NE(p.err.find(message), std::string::npos) << what << ": " << p.err;
	};
	for (const row &r : rows)
		expect_rejected(r.what, r.body, r.message);
	// main passes a to id, which returns it, by each kind of call; the call
	// drops the argument (the comment marks it). `vars` declares what the
	// call needs beyond a and r.
	const struct {
		const char *kind, *vars, *call;
	} dropped[] = {
		{"the call", "", "  Call 2 1 1 fn(\"start\", id) 1 -1 r\t# a\n"},
		{"an indirect call", "  var f unknown\n",
		 "  Load_Fn f 0 0 fn(\"start\", id)\n  Call_Indirect 2 1 1 0 f 0 -1 r\t# a\n  Free f\n"},
		{"a lazy call", "", "  Call 5 1 1 fn(\"start\", id) 0 -1 r\t# a\n  Eval r\n"},
	};
	for (const auto &d : dropped)
		expect_rejected(std::string("an argument dropped from ") + d.kind,
				std::string("  var a unknown\n") + d.vars + R"(  var r unknown
  Args
  Array_String a "x"
)" + d.call + R"(  Free a
  Return 1 r
end
function id
  arg x unknown
  Args x
  Return 1 x
end
)",
				"a call of id passes 0 arguments and takes 1 results; the function has 1 and 1");
}

}

namespace {

// The data instructions store their result without releasing what the
// destination held: a destination that is also an operand the instruction
// reads without consuming it would lose its value. Each such form is
// damaged; the consuming form releases everything (--debug=leak).
TEST(ProgramDamage, AResultOverAnOperandItStillHolds)
{
	struct row {
		const char *kept, *consumed;
	} rows[] = {
		{"Option_Create x 2 0 x", "Option_Create x 2 1 x"},
		{"Array_Fill x 0 x n", "Array_Fill x 1 x n"},
		{"Array_Create x 1 0 unknown 0 0 x", "Array_Create x 1 0 unknown 0 1 x"},
		{"Array_Sub x 0 x n m", "Array_Sub x 1 x n m"},
		{"Array_Skip x 0 x n", "Array_Skip x 1 x n"},
		{"Array_Append x 0 x 0 y", "Array_Append x 1 x 0 y"},
		{"Array_Append y 0 x 0 y", "Array_Append y 0 x 1 y"},
		{"Array_Load x 0 x n", nullptr},
		{"Option_Create z 2 0 x\n  Option_Load z 0 z 2\n  Free z", nullptr},
	};
	auto program = [](const char *insn) {
		return std::string(R"(module "start"
function main
  var x unknown
  var y unknown
  var z unknown
  var n int
  var m int
  var r unknown
  Args
  Array_String x "hello"
  Array_String y "abc"
  Load_Const n int(1)
  Load_Const m int(2)
  )") + insn + R"(
  Free x
  Free y
  Load_Const r ""
  Return 1 r
end
)";
	};
	for (const row &w : rows) {
		program_result p = run_pcode_program(program(w.kept));
		EXPECT_EQ(p.status, 127) << w.kept << ": " << p.err;
		EXPECT_NE(p.err.find("which may still hold a value of its own"), std::string::npos) << w.kept << ": " << p.err;
		if (!w.consumed)
			continue;
		program_options o;
		o.args = {"--debug=leak"};
		p = run_pcode_program(program(w.consumed), o);
		EXPECT_EQ(p.status, 0) << w.consumed << ": " << p.err;
	}
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	size_t at = text.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	if (at != std::string::npos)
		text.replace(at, from.size(), to);
	return text;
}

// Operands an operation or instruction cannot take, written by a damaged
// word: each would crash or stop with an internal error if it ran
// (the count of standard handles taken for the handle, an operation
// number past the table, an input copied onto itself, a system code out of
// range, a real stored into an integer, an opcode of no operation, one
// value released twice by one instruction, a record made in an integer).
// The translation rejects them, compiled and interpreted alike.
TEST(ProgramDamage, OperandsOfTheWrongKindAreRejectedBeforeItRuns)
{
	const std::string hello = example("hello.vasm");
	const char *head = "module \"start\"\nfunction main\n";
	struct row {
		const char *what;
		std::string source;
		const char *message;
	} rows[] = {
		{"GET_STD_HANDLE turned into N_STD_HANDLES", replaced(hello, "Io 5 2 2 0 w1 h w0 hn", "Io 4 2 2 0 w1 h w0 hn"),
		 "pcode_io(main): operation 4 with 2 outputs, 2 inputs and 0 parameters: invalid number of operands"},
		{"N_STD_HANDLES storing into the handle", replaced(hello, "Io 5 2 2 0 w1 h w0 hn", "Io 4 2 1 0 w1 h w0"),
		 "pcode_io(main): output 1 of operation 4 is variable 4 of type 18, not of kind 'I'"},
		{"an operation past the table", replaced(hello, "Io 5 2 2 0 w1 h w0 hn", "Io 137 2 2 0 w1 h w0 hn"),
		 "pcode_io(main): invalid operation 137"},
		{"the world copied onto itself", replaced(hello, "Io 5 2 2 0 w1 h w0 hn", "Io 5 2 2 0 w0 h w0 hn"),
		 "pcode_io(main): output 0 of operation 5 shares a slot with input 0"},
		{"an exception of no type", replaced(hello, "Io 5 2 2 0 w1 h w0 hn", "Io 0 2 0 4 w1 h 1 99 0 0"),
		 "operation 0 with 2 outputs, 0 inputs and 4 parameters: invalid error type"},
		{"a directory action of no kind", std::string(head) + R"(
  var w0 int32
  var w1 int32
  var d unknown
  var p unknown
  var r unknown
  Args
  Load_Const w0 ""
  Io 26 1 1 1 d w0 1
  Array_String p "x"
  Io 38 1 3 1 w1 w0 d p 9		# the action
  Free w1
  Free d
  Free p
  Load_Const r ""
  Return 1 r
end
)", "operation 38 with 1 outputs, 3 inputs and 1 parameters: invalid action"},
		{"a real decoded into an integer", std::string(head) + R"(
  var n int
  var m int32
  var r unknown
  Args
  Load_Const n int(1)
  Io 111 1 1 0 m n		# the real's variable
  Free m
  Load_Const r ""
  Return 1 r
end
)", "pcode_io(main): output 0 of operation 111 is variable 1 of type 4, not of kind 'R'"},
		{"an internal opcode of no operation", std::string(head) + R"(
  var a int32
  var b int32
  var r unknown
  Args
  Load_Const a int(1)
  UnaryOp 81 b 0 a		# not
  Load_Const r ""
  Return 1 r
end
)", "pcode_generate_instructions(main): invalid internal opcode 4"},
		{"one array appended to itself, released twice", std::string(head) + R"(
  var s unknown
  var r unknown
  Args
  Array_String s "ab"
  Array_Append s 1 s 1 s		# 1 s 0 s
  Free s
  Load_Const r ""
  Return 1 r
end
)", "flow_check(main): the instruction at word 7 consumes variable 0 and uses its value again"},
		{"an integer written as bytes", std::string(head) + R"(
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var h unknown
  var n int
  var t int
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 h w0 hn
  Load_Const t int(65)
  Io 11 2 3 0 w2 n w1 h t		# the bytes' variable
  Free h
  Free n
  Free w1
  Free w2
  Load_Const r ""
  Return 1 r
end
)", "pcode_io(main): input 2 of operation 11 is variable 6 of type 10, not of kind 'Z'"},
		{"an evaluation copied onto itself", std::string(head) + R"(
  var s unknown
  var r unknown
  Args
  Array_String s "ab"
  Io 83 1 1 0 s s		# x s
  Free s
  Load_Const r ""
  Return 1 r
end
)", "pcode_io(main): output 0 of operation 83 shares a slot with input 0"},
		{"a record made in an integer", std::string(head) + R"(
  type T record fn("start", pr)
  var i int32
  var t T
  var r unknown
  Args
  Load_Const i int(1)
  Record_Create i 1 0 i		# t
  Load_Const r ""
  Return 1 r
end
record pr
  var a int32
  Record_Entry a -1 0
end
)", "P_Record_Create(main): invalid type 4"},
	};
	for (const row &r : rows) {
		program_result p = run_pcode_program(r.source);
		EXPECT_EQ(p.status, 127) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find("FATAL ERROR: pcode is damaged: "), std::string::npos) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find(r.message), std::string::npos) << r.what << ": " << p.err;
	}
}

// A boxed variable may hold a value of any kind, so an operation can learn
// only when it runs that the value is not what it takes: a byte array for
// a size, a handle for a name, text for a function reference, a name the
// operation does not know, a handle for an array. That is the program's
// exception, where it once was an internal error.
TEST(ProgramDamage, ValuesOfTheWrongKindRaise)
{
	const char *head = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var h unknown
  var s unknown
  var x unknown
  var n int64
  var b bool
  Args
  Load_Const w0 ""
  Load_Const hn int(0)
  Io 5 2 2 0 w1 h w0 hn
  Array_String s "abc"
)";
	struct row {
		const char *what, *body, *message;
	} rows[] = {
		{"a byte array as a size", "  Io 9 2 3 0 w2 x w1 h s\n", "Invalid operation"},
		{"a handle as a name", "  Io 97 1 1 0 x h\n", "Invalid operation"},
		{"a name of no dump", "  Io 97 1 1 0 x s\n", "Invalid operation"},
		{"the length of a handle", "  Array_Len hn h 0\n  Copy_Boxing x 1 hn\n", "Invalid operation"},
		{"an element of a handle", "  Load_Const hn int(0)\n  Array_Load x 0 h hn\n", "Invalid operation"},
		{"a handle appended", "  Array_Append x 0 s 0 h\n", "Invalid operation"},
		{"a handle cut", "  Load_Const hn int(0)\n  Array_Sub x 0 h hn hn\n", "Invalid operation"},
		{"a handle skipped", "  Load_Const hn int(0)\n  Array_Skip x 0 h hn\n", "Invalid operation"},
		{"a handle's length compared", "  Load_Const hn int(0)\n  Array_Len_Greater_Than b h hn 0\n  Copy_Boxing x 1 b\n",
		 "Invalid operation"},
		{"a handle flattened", "  Array_Flatten x 0 h\n", "Invalid operation"},
		{"a byte array as a handle", "  Io 9 2 3 0 w2 x w1 s hn\n", "Invalid handle"},
		{"text as a function reference", "  Io 85 1 1 0 n s\n  Copy_Boxing x 1 n\n", "Invalid operation"},
	};
	for (const row &r : rows) {
		std::string src = std::string(head) + r.body +
				  "  Free h\n  Free s\n  Free w1\n  Free w2\n  Return 1 x\nend\n";
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 64) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find(r.message), std::string::npos) << r.what << ": " << p.err;
	}
}

// An array's elements are of the type they were made with, whatever the
// variable an instruction reads one into or writes one from says: an element
// of another size goes into the variable boxed (where the code reading it
// meets a value of another kind), and a value of another size goes into the
// array boxed. The interpreter copied the element's bytes into the slot (too
// few, or past it), the compiled code read and wrote at the variable's width
// (past the array).
TEST(ProgramDamage, ElementsOfAnotherSizeGoBoxed)
{
	const char *head = R"(module "start"
function main
  var n int
  var m int
  var z uint8
  var e int64
  var a unknown
  var s unknown
  var i int
  var j int
  var k bool
  var x16 int16
  var x32 int32
  var x64 int64
  var y uint8
  var c int
  var r unknown
  Args
  Load_Const n int(8)
  Load_Const z int(1)
  Load_Const e int(0x123456789)
  Load_Const x16 int(2)
  Load_Const x32 int(3)
  Load_Const x64 int(0x123456789)
)";
	const char *bytes = "  Array_Fill a 0 z n\n";
	const char *last_byte = "  Array_Load y 2 a j\n  UnaryOp to_int c 0 y\n";
	struct row {
		const char *what, *fill, *op, *use;
	} rows[] = {
		{"a byte read as an int16", bytes, "  Array_Load x16 2 a i\n", "  UnaryOp to_int c 0 x16\n"},
		{"a byte read as an int32", bytes, "  Array_Load x32 2 a i\n", "  UnaryOp to_int c 0 x32\n"},
		{"a byte read as an int64", bytes, "  Array_Load x64 2 a i\n", "  UnaryOp to_int c 0 x64\n"},
		{"an int64 read as a byte", "  Array_Fill a 0 e n\n", "  Array_Load y 2 a i\n", "  UnaryOp to_int c 0 y\n"},
		{"a byte of a slice read as an int32",
		 "  Load_Const m int(9)\n  Array_Fill s 0 z m\n  Load_Const j int(1)\n  Array_Sub a 0 s j m\n  Free s\n",
		 "  Array_Load x32 2 a i\n", "  UnaryOp to_int c 0 x32\n"},
		{"an int16 written as a byte", bytes, "  Structured_Write 1 a 1 a 0 x16 3 i int16 0\n", last_byte},
		{"an int32 written as a byte", bytes, "  Structured_Write 1 a 1 a 0 x32 3 i int32 0\n", last_byte},
		{"an int64 written as a byte", bytes, "  Structured_Write 1 a 1 a 0 x64 3 i int64 0\n", last_byte},
	};
	for (const row &r : rows) {
		// Every element in turn, in a loop the compiled code keeps in
		// registers; then the last one is used.
		std::string src = std::string(head) + r.fill + "  Load_Const i int(0)\n  Label @loop 0\n  Checkpoint\n" + r.op +
				  "  BinaryConstOp add i 0 i int(1)\n  BinaryOp less k 0 i 0 n\n  Jmp_False k @done @done\n"
				  "  Jmp @loop\n  Label @done 0\n  BinaryConstOp subtract j 0 n int(1)\n" +
				  r.use + "  Free a\n  Copy_Boxing r 1 c\n  Return 1 r\nend\n";
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 64) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find("Invalid operation"), std::string::npos) << r.what << ": " << p.err;
	}
}

// Pcode that writes a flat value over a slot still holding a value of its
// own (a long integer, an exception), with no release before: the code
// stores the bytes and leaves the slot's flag, so the next read followed
// them as a pointer (a crash in both modes). The translation adds the
// release the pcode lacks; each program exits with the status it computes.
TEST(ProgramDamage, FlatStoresOverOwnedValuesRelease)
{
	const char *head = "module \"start\"\nfunction main\n  var a int\n  var c int\n  var e int\n  var m unknown\n";
	const char *tail = "  Free a\n  Array_String m \"\"\n  Io 92 0 2 0 e m\n  Return 1 m\nend\n";
	struct row {
		const char *what, *vars, *body;
		int status;
	} rows[] = {
		{"two int variables in one slot", "  var b int slot=0\n",
		 "  Load_Const a int(0x10000000000)\n  Load_Const c int(20)\n  BinaryOp add b 0 c 0 c\n  BinaryOp add e 0 b 0 c\n", 60},
		{"a copy over a long integer", "",
		 "  Load_Const a int(0x10000000000)\n  Load_Const c int(7)\n  Copy a 0 c\n  BinaryOp add e 0 a 0 c\n", 14},
		{"an operation over an exception", "  var z int\n",
		 "  Load_Const c int(5)\n  Load_Const z int(0)\n  BinaryOp divide_int a 0 c 0 z\n  BinaryOp add a 0 c 0 c\n"
		 "  BinaryOp add e 0 a 0 c\n", 15},
		{"a call's result over a long integer", "",
		 "  Load_Const a int(0x10000000000)\n  Load_Const c int(3)\n  Call 2 1 1 fn(\"start\", twice) 0 c a\n"
		 "  BinaryOp add e 0 a 0 c\n", 9},
	};
	for (const row &r : rows) {
		std::string src = std::string(head) + r.vars + "  Args\n" + r.body + tail +
				  "function twice\n  arg x int\n  var y int\n  Args x\n  BinaryOp add y 0 x 0 x\n  Free x\n  Return 1 y\nend\n";
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, r.status) << r.what << ": " << p.err;
	}
}

}

namespace {

// A function's translation knows its own variables' types only: a callee
// whose Return names a variable of another type than the caller's result
// variable (a damaged word) hands over a boxed value of another kind, which
// an operation or conversion on the flat result once met with an internal
// error. The operand is the exception "Invalid operation".
TEST(ProgramDamage, ResultsOfAnotherTypeRaise)
{
	const char *bool_callee = "  var k bool\n  Args\n  Load_Const k opt(1)\n  Return 1 k\n",
		   *array_callee = "  var k unknown\n  Args\n  Array_String k \"ab\"\n  Return 1 k\n",
		   *long_callee = "  var k int\n  Args\n  Load_Const k int(0x10000000000)\n  Return 1 k\n";
	struct row {
		const char *what, *callee, *use;
	} rows[] = {
		{"a bool from a spark added as an int", bool_callee,
		 "  Call 3 1 0 fn(\"start\", g) n\n  BinaryOp add m 0 n 0 n\n  Free n\n"},
		{"an array added as an int", array_callee, "  Call 2 1 0 fn(\"start\", g) n\n  BinaryOp add m 0 n 0 n\n  Free n\n"},
		{"a long integer added as an int32", long_callee,
		 "  Call 3 1 0 fn(\"start\", g) i\n  BinaryOp add j 0 i 0 i\n  UnaryOp to_int m 0 j\n  Free i\n  Free j\n"},
		{"a long integer converted from an int32", long_callee, "  Call 3 1 0 fn(\"start\", g) i\n  UnaryOp to_int m 0 i\n  Free i\n"},
	};
	for (const row &r : rows) {
		std::string src = std::string("module \"start\"\nfunction main\n  var n int\n  var m int\n  var i int32\n  var j int32\n"
					      "  var x unknown\n  Args\n") +
				  r.use + "  Copy_Boxing x 1 m\n  Return 1 x\nend\nfunction g\n" + r.callee + "end\n";
		// On one thread a spark runs as a call until a tick splits it off,
		// and a call's flat result of another flat type is copied into the
		// caller's variable as it is, unchecked.
		program_options o;
		o.one_thread_too = r.callee != bool_callee;
		program_result p = run_pcode_program(src, o);
		EXPECT_EQ(p.status, 64) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find("Invalid operation"), std::string::npos) << r.what << ": " << p.err;
		EXPECT_EQ(p.err.find("INTERNAL ERROR"), std::string::npos) << r.what << ": " << p.err;
	}
}

}

namespace {

// A variable of a flat type that an operation wrote may hold a boxed value
// (an exception, a long integer) that the pcode never frees: a copy that
// does not move it, a Free that names another variable. The return left it
// in the frame, and the allocator's check at the end of the program
// reported a leak (an internal error). The return releases it.
TEST(ProgramDamage, BoxedValuesLeftInFlatVariablesAreReleased)
{
	const char *head = "module \"start\"\nfunction main\n  var a int\n  var b int\n  var c int\n  var z int\n  var k bool\n"
			   "  var w0 int32\n  var w1 int32\n  var hn int\n  var h unknown\n  var x unknown\n  Args\n  Load_Const c int(5)\n  Load_Const z int(0)\n";
	struct row {
		const char *what, *body;
		int status;
	} rows[] = {
		{"an exception copied, not moved", "  BinaryOp divide_int a 0 c 0 z\n  Copy_Boxing x 0 a\n", 64},
		{"an exception in a comparison's result", "  BinaryOp divide_int a 0 c 0 z\n  BinaryOp less k 0 a 0 c\n  Free a\n"
							  "  Copy_Boxing x 0 k\n", 64},
		{"an exception in a world copied, not moved", "  Load_Const w0 \"\"\n  Load_Const hn int(99)\n  Io 5 2 2 0 w1 h w0 hn\n"
							      "  Free h\n  Copy_Boxing x 0 w1\n", 64},
		{"a long integer never freed", "  Load_Const a int(0x10000000000)\n  BinaryOp multiply b 0 a 0 a\n  Free a\n"
					       "  Load_Const x \"\"\n", 0},
	};
	for (const row &r : rows) {
		std::string src = std::string(head) + r.body + "  Return 1 x\nend\n";
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, r.status) << r.what << ": " << p.err;
		EXPECT_EQ(p.err.find("INTERNAL ERROR"), std::string::npos) << r.what << ": " << p.err;
	}
}

}

namespace {

// Programs the fuzzer damaged that end with an exception in a world while
// flat variables still hold it: fib with the arguments' operation changed
// to an invalid one and the world's exception copied rather than moved
// into the result, and calendar fields of a failed world freed in the
// wrong order (one twice, one never). Each once ended in a leak reported
// as an internal error; now the program's exception, in both modes.
TEST(ProgramDamage, DamagedExamplesEndWithTheirException)
{
	std::string fib = replaced(replaced(example("fib.vasm"), "  Copy_Boxing e 1 w\n", "  Copy_Boxing e 0 w\n"),
				   "  Io 6 1 1 0 args w0", "  Io 101 1 1 0 args w0");
	std::string fields = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var h unknown
  var t int64
  var local bool
  var f0 int32
  var f1 int32
  var f2 int32
  var f3 int32
  var f4 int32
  var f5 int32
  var f6 int32
  var f7 int32
  var f8 int32
  var f9 int32
  var x unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(99)
  Io 5 2 2 0 w1 h w0 hn
  Free h
  Io 49 2 1 1 w2 t w1 2
  Load_Const local opt(0)
  Io 50 10 2 0 f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 t local
  Free t
  Free f1
  Free f1
  Free f2
  Free f3
  Free f4
  Free f5
  Free f6
  Free f7
  Free f8
  Free f9
  Free w1
  Copy_Boxing x 1 w2
  Return 1 x
end
)";
	struct row {
		const char *what;
		std::string source;
		std::vector<std::string> args;
		const char *message;
	} rows[] = {
		{"fib", fib, {"9"}, "Invalid operation"},
		{"calendar fields", fields, {}, "Invalid handle"},
	};
	for (const row &r : rows) {
		program_options o;
		o.args = r.args;
		program_result p = run_pcode_program(r.source, o);
		EXPECT_EQ(p.status, 64) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find(r.message), std::string::npos) << r.what << ": " << p.err;
		EXPECT_EQ(p.err.find("INTERNAL ERROR"), std::string::npos) << r.what << ": " << p.err;
	}
}

}

namespace {

// Code after a return that no path reaches may still end the function: an
// instruction that would go on past the end, a jump to a label at the end.
// Such a successor or target lies inside the function, for the code
// generator too (taken for one outside, it stops with an internal error).
// Both modes run the program.
TEST(ProgramDamage, UnreachableTailsAtTheEndRun)
{
	const char *head = "module \"start\"\nfunction main\n  var k bool\n  var code int\n  var r unknown\n  Args\n"
			   "  Load_Const r \"\"\n  Return 1 r\n";
	struct row {
		const char *what, *tail;
	} rows[] = {
		{"a jump to a label at the end", "  Jmp @end\n  Label @end 0\n"},
		{"a conditional jump to a label at the end", "  Load_Const k opt(1)\n  Jmp_False k @end @end\n  Label @end 0\n"},
		{"an exit at the end", "  Load_Const code int(3)\n  Io 92 0 2 0 code r\n"},
		{"an exit after a label at the end", "  Label @x 0\n  Load_Const code int(3)\n  Array_String r \"\"\n  Io 92 0 2 0 code r\n"},
	};
	for (const row &r : rows) {
		program_result p = run_pcode_program(std::string(head) + r.tail + "end\n");
		EXPECT_EQ(p.status, 0) << r.what << ": " << p.err;
		EXPECT_EQ(p.err, "") << r.what;
	}
}

// The program's result must be an option: any other value is damaged pcode,
// which stops the run as every other damage does (127), not as the
// program's own failure (64).
TEST(ProgramDamage, AResultThatIsNoOptionIsDamaged)
{
	program_result p = run_pcode_program("module \"start\"\nfunction main\n  var r unknown\n  Args\n  Array_String r \"x\"\n"
					     "  Return 1 r\nend\n");
	EXPECT_EQ(p.status, 127) << p.err;
	EXPECT_EQ(p.err, "FATAL ERROR: pcode is damaged: the program's result is not an option (data tag 00)\r\n");
}

// The message naming a damaged instruction lists its words and ends there.
// Under the system allocator, with fresh memory filled with a pattern, a
// message read past its end shows it.
TEST(ProgramDamage, TheDamagedInstructionsWordsEndTheMessage)
{
	program_options o;
	o.args = {"--system-malloc"};
	o.env = {"MALLOC_PERTURB_=165"};
	program_result p = run_pcode_program("module \"start\"\nfunction main\n  var a int32\n  var r unknown\n  Args\n  insn 11 a 7\n"
					     "  Load_Const r \"\"\n  Return 1 r\nend\n", o);
	EXPECT_EQ(p.status, 127) << p.err;
	EXPECT_EQ(p.err, "FATAL ERROR: pcode is damaged: pcode_generate_instructions(main): mismatched instruction 11 length: 1 != 2: 11 "
			 "2 0\r\n");
}

}

namespace {

// Flags the pcode puts on variables, true or not, with checkpoints that
// name none of them: machine code entered there loads every flagged
// variable's register (one never loaded shows as a loop counter that never
// reaches its bound, a wrong sum, a leak or a crash with sparks on eight
// threads, a crash calling a function reference), and evaluating a flagged
// real is no internal error. Each program prints what it computes,
// compiled and interpreted alike.
TEST(ProgramDamage, VariableFlagsAreCheckedWhereMachineCodeIsEntered)
{
	// s = the sum of call (i) for i < 60, with call (i) = i + 1: 1830.
	const char *loop = R"(module "start"
function main
  var i int FI
  var s int FS
  var r int FR
  var f unknown FF
  var k bool
  var c int
  var msg unknown
  Args
  Load_Fn f 0 0 fn("start", inc)
  Load_Const s int(0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  CALL
  Checkpoint
  BinaryOp add s 0 s 0 r
  Free r
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(60)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Free f
  BinaryConstOp modulo c 0 s int(251)
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end

function inc
  arg a int
  var t int
  Args a
  BinaryConstOp add t 0 a int(1)
  Return 1 t
end
)";
	const char *call = "Call 2 1 1 fn(\"start\", inc) 0 i r", *spark = "Call 3 1 1 fn(\"start\", inc) 0 i r";
	struct row {
		const char *what, *i, *s, *r, *f, *call;
	} rows[] = {
		{"a loop counter flagged flat", "flags=1", "", "", "", call},
		{"a sum flagged flat", "", "flags=1", "", "", call},
		{"a spark's result and the sum flagged flat", "", "flags=1", "flags=1", "", spark},
		{"a lazy call's result flagged data", "", "", "flags=2", "", "Call 5 1 1 fn(\"start\", inc) 0 i r"},
		{"a function reference flagged data", "", "", "", "flags=2", "Call_Indirect 2 1 1 0 f 0 i r"},
		{"a function reference flagged data twice", "", "", "", "flags=4", "Call_Indirect 2 1 1 0 f 0 i r"},
	};
	for (const row &r : rows) {
		std::string src = replaced(replaced(replaced(replaced(replaced(loop, "FI", r.i), "FS", r.s), "FR", r.r), "FF", r.f),
					   "CALL", r.call);
		program_options o;
		o.args = {"--threads=8"};
		program_result p = run_pcode_program(src, o);
		EXPECT_EQ(p.status, 1830 % 251) << r.what << ": " << p.err;
	}
	// Flat, as every real is: evaluating it does nothing.
	for (std::string t : {"real32", "real64", "real80"}) {
		std::string src = "module \"start\"\nfunction main\n  var x " + t + " flags=1\n  var y " + t +
				  "\n  var k bool\n  var c int\n  var msg unknown\n  Args\n  Load_Const x " + t + "(1.5)\n  Eval x\n"
				  "  BinaryOp add y 0 x 0 x\n  BinaryConstOp equal k 0 y " + t + R"((3)
  Load_Const c int(7)
  Jmp_False k @no @no
  Load_Const c int(5)
  Label @no 0
  Free k
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end
)";
		program_result p = run_pcode_program(src);
		EXPECT_EQ(p.status, 5) << t << ": " << p.err;
	}
}


// A record of one int64 field, as the record tests below define it.
const char *const record_one_int64 = "record one\n  var a int64\n  Record_Entry a -1 0\nend\n";

// The program ends with the status and its standard error names the text.
void expect_ending(const std::string &src, int status, const char *text, const char *row)
{
	program_result p = run_pcode_program(src);
	EXPECT_EQ(p.status, status) << row << ": " << p.err;
	EXPECT_NE(p.err.find(text), std::string::npos) << row << ": " << p.err;
}

// A narrower integer (or a bool) passed for an int64 argument arrives boxed;
// put into a flat int64 field it must not be unboxed with the field's size,
// which read bytes past the box (or the bool's one byte and then whatever the
// slot held): both modes raise "Invalid operation".
TEST(ProgramDamage, ANarrowerArgumentStaysBoxedInAWiderField)
{
	for (const char *t : {"int8", "int16", "int32", "bool"}) {
		std::string src = std::string(R"(module "start"
function main
  var x )") + t + R"(
  var c int64
  var d int
  var r unknown
  Args
  Load_Const x int(2)
  Call 2 1 1 fn("start", f) 1 x c
  UnaryOp to_int d 0 c
  Free c
  Copy_Boxing r 1 d
  Return 1 r
end
function f
  type P record fn("start", one)
  type F flat_record P int64
  arg a int64
  var q F
  var b int64
  Args a
  Record_Create q 1 0 a
  RecordLoad b 0 q 0
  Free q
  Free a
  Return 1 b
end
)" + std::string(record_one_int64);
		expect_ending(src, 64, "Invalid operation", t);
	}
}

// A flat record type whose field is of another flat type than the record's
// own field: laid out by the one and read as the other, it reached the
// conversion to a boxed record, which stopped the run with an internal
// error. The load refuses it.
TEST(ProgramDamage, AFlatRecordFieldOfAnotherTypeIsRefused)
{
	for (const char *t : {"int16", "uint64", "int_8", "real64"}) {
		std::string src = std::string(R"(module "start"
function main
  type P record fn("start", one)
  type F flat_record P )") + t + R"(
  var a int64
  var q F
  var r unknown
  Args
  Load_Const a int(7)
  Record_Create q 1 0 a
  Copy_Boxing r 1 q
  Return 1 r
end
)" + std::string(record_one_int64);
		expect_ending(src, 127, "pcode is damaged", t);
	}
}

// Every function that a translated function names is translated in the
// background, called or not: a damaged one at the end of a chain of names on
// paths never taken stops every run, however soon the program itself ends.
TEST(ProgramDamage, ADamagedFunctionNamedOnPathsNeverTakenStopsEveryRun)
{
	const int depth = 6;
	std::string src = "module \"start\"\nfunction main\n  var v int\n  var k bool\n  var r unknown\n  Args\n"
			  "  Load_Const v int(1)\n  Load_Const k int(0)\n  Jmp_False k @skip @skip\n"
			  "  Call 2 1 1 fn(\"start\", c0) 0 v v\n  Label @skip 0\n  Load_Const r \"\"\n  Return 1 r\nend\n";
	for (int i = 0; i < depth; i++) {
		src += "function c" + std::to_string(i) + "\n  arg x int\n  var k bool\n  var z int\n  Args x\n  Load_Const k int(0)\n"
		       "  Jmp_False k @skip @skip\n";
		// The last one reads a variable it never wrote.
		src += i + 1 < depth ? "  Call 2 1 1 fn(\"start\", c" + std::to_string(i + 1) + ") 0 x x\n" : "  BinaryOp add x 0 x 0 z\n";
		src += "  Label @skip 0\n  Return 1 x\nend\n";
	}
	for (int run = 0; run < 3; run++)
		expect_ending(src, 127, "pcode is damaged: flow_check(c5)", "run");
}

}
