// Whole programs whose flat variables hold boxed values (long integers,
// exceptions) when their function returns without having freed them: the
// return releases them (nothing leaks, which the allocator's check at exit
// would report) and copies a result that holds one intact, in both modes.
#include <gtest/gtest.h>

#include <string>

#include "tests/programs/program_sources.h"
#include "tests/support/program.h"

namespace {

// A result returned without being moved, its value an operation's boxed
// result: the caller gets that value, not 0 (the value's pointer word
// after a release put before the return).
TEST(ProgramReturnRelease, UnmovedResultKeepsItsBoxedValue)
{
	struct row {
		const char *what, *op, *arg, *out;
		int status;
	} rows[] = {
		{"a long integer", "BinaryConstOp add r 0 n int(2147483647)", "1", "2147483648\n", 0},
		{"a long integer from a long argument", "BinaryConstOp multiply r 0 n int(3)", "3000000000", "9000000000\n", 0},
		{"an exception", "BinaryConstOp divide_int r 0 n int(0)", "5", "", 64},
	};
	for (const row &w : rows) {
		std::string m = std::string("module \"fib\"\nfunction fib\n  arg n int\n  var r int\n  Args n\n  ") + w.op +
				"\n  Return 0 r\nend\n";
		program_options o;
		o.args = {w.arg};
		program_result p = run_pcode_program(fib_example_with(m), o);
		EXPECT_EQ(p.status, w.status) << w.what << ": " << p.err;
		EXPECT_EQ(p.out, w.out) << w.what;
		EXPECT_EQ(p.err.find("INTERNAL ERROR"), std::string::npos) << w.what << ": " << p.err;
	}
}

// A function called often enough to run as generated code returns with
// long integers and exceptions left in flat variables it never frees (and
// its argument unmoved): each return releases them. The sum is checked, and
// a leak would end the run with an internal error.
TEST(ProgramReturnRelease, FlatVariablesLeftOwningAreReleasedInALoop)
{
	const char *module = R"(module "fib"
function fib
  arg n int
  var i int
  var s int
  var v int
  var k bool
  Args n
  Load_Const i int(0)
  Load_Const s int(0)
  Label @loop 0
  BinaryOp less k 0 i 0 n
  Jmp_False k @done @done
  Call 2 1 1 fn("fib", 1) 0 i v
  Checkpoint
  BinaryOp add s 0 s 1 v
  BinaryConstOp add i 0 i int(1)
  Jmp @loop
  Label @done 0
  Free i
  Free k
  Free n
  Return 1 s
end

function leaves
  arg x int
  var big int
  var more int
  var z int
  var e int
  var k bool
  var r int
  Args x
  BinaryConstOp multiply big 0 x int(2147483647)
  BinaryOp add more 0 big 0 x
  Load_Const z int(0)
  BinaryOp divide_int e 0 x 0 z
  BinaryConstOp less k 0 x int(0)
  Jmp_False k @plain @plain
  Label @plain 0
  BinaryConstOp and r 0 x int(1)
  Return 1 r
end
)";
	program_options o;
	o.args = {"20000"};
	program_result p = run_pcode_program(fib_example_with(module), o);
	EXPECT_EQ(p.status, 0) << p.err;
	EXPECT_EQ(p.out, "10000\n");
	EXPECT_EQ(p.err.find("INTERNAL ERROR"), std::string::npos) << p.err;
}

} // namespace

namespace {

// An exit whose value lies outside the signed 32-bit form raises and the
// program goes on: to the return that pcode puts after an exit, with what
// the frame held at the exit (which its writer took for the end). The
// return releases those values (one left over stops the run at shut-down
// with the allocator's internal error); the program ends normally.
TEST(ProgramReturnRelease, ValuesHeldAtAFailedExitAreReleased)
{
	const char *head = "module \"start\"\nfunction main\n  var code int\n  var n int\n  var z int\n"
			   "  var keep unknown\n  var msg unknown\n  var r unknown\n  Args\n";
	const char *tail = "  Load_Const code int(0x100000000)\n  Array_String msg \"\"\n  Io 92 0 2 0 code msg\n  Free msg\n"
			   "  Load_Const r \"\"\n  Return 1 r\nend\n";
	struct row {
		const char *what, *body;
	} rows[] = {
		{"an array", "  Array_String keep \"held at the exit\"\n"},
		{"a large array", "  Load_Const n int(300000)\n  Load_Const z int(7)\n  Array_Fill keep 0 z n\n"},
	};
	for (const row &r : rows) {
		program_result p = run_pcode_program(std::string(head) + r.body + tail);
		EXPECT_EQ(p.status, 0) << r.what << ": " << p.err;
		EXPECT_EQ(p.err, "") << r.what;
	}
}

}
