// A damaged builtin.pcd, run by the real vesk: the process never crashes.
// It either runs (the damage missed what the run reads) or stops with a
// fatal or internal error: a message and status 127.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/program.h"

namespace {

std::vector<uint8_t> hello_image()
{
	std::ifstream f(std::string(VESK_SOURCE_DIR) + "/examples/hello.vasm");
	std::stringstream s;
	s << f.rdbuf();
	std::vector<uint8_t> image;
	std::string err;
	EXPECT_TRUE(asm_assemble({{"hello.vasm", s.str()}}, asm_options{}, image, err)) << err;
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

// Damaged pcode can name a flat variable where an operation expects a handle
// object: an internal error, not a read through the number.
TEST(ProgramDamage, FlatValueAsAHandleIsAnInternalError)
{
	program_result r = run_pcode_program(R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var n int
  var text unknown
  var r unknown
  Args
  Load_Const w0 int(4096)
  Array_String text "x"
  Io 11 2 3 0 w1 n w0 w0 text
  Free text
  Load_Const r ""
  Return 1 r
end
)");
	EXPECT_EQ(r.status, 127);
	EXPECT_NE(r.err.find("INTERNAL ERROR"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("io_get_handle: slot"), std::string::npos) << r.err;
}

}

namespace {

// One damaged word in otherwise sound pcode (the comment marks it) leaves a
// path that reads a frame slot holding nothing or a released value (a
// borrowed one included), a value the return leaves behind or a store
// overwrites (a call's thunk included, whatever the variable's type), a
// label whose mark the paths contradict, code that runs off its end, a
// slot promise no value of the variable's type can keep, or a call whose
// two sides disagree on the arguments or results. Each stops with "pcode is
// damaged" before the read, compiled and interpreted alike.
TEST(ProgramDamage, UnsoundPcodeIsRejectedBeforeItRuns)
{
	const char *head = "module \"start\"\nfunction main\n";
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
		{"an argument dropped from the call", R"(
  var a unknown
  var r unknown
  Args
  Array_String a "x"
  Call 2 1 1 fn("start", id) 1 -1 r	# a
  Free a
  Return 1 r
end
function id
  arg x unknown
  Args x
  Return 1 x
end
)", "a call of id passes 0 arguments and takes 1 results; the function has 1 and 1"},
		{"an argument dropped from an indirect call", R"(
  var a unknown
  var f unknown
  var r unknown
  Args
  Array_String a "x"
  Load_Fn f 0 0 fn("start", id)
  Call_Indirect 2 1 1 0 f 0 -1 r	# a
  Free a
  Free f
  Return 1 r
end
function id
  arg x unknown
  Args x
  Return 1 x
end
)", "a call of id passes 0 arguments and takes 1 results; the function has 1 and 1"},
		{"an argument dropped from a lazy call", R"(
  var a unknown
  var r unknown
  Args
  Array_String a "x"
  Call 5 1 1 fn("start", id) 0 -1 r	# a
  Eval r
  Free a
  Return 1 r
end
function id
  arg x unknown
  Args x
  Return 1 x
end
)", "a call of id passes 0 arguments and takes 1 results; the function has 1 and 1"},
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
)", "io_root_dir_handler: invalid function code 4294967295"},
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
	for (const row &r : rows) {
		program_result p = run_pcode_program(std::string(head) + r.body);
		EXPECT_EQ(p.status, 127) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find("FATAL ERROR: pcode is damaged: "), std::string::npos) << r.what << ": " << p.err;
		EXPECT_NE(p.err.find(r.message), std::string::npos) << r.what << ": " << p.err;
	}
}

}
