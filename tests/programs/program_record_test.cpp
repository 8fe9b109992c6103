// Whole programs of record and option code: a loop that builds flat and
// boxed records and options of every kind, reads them back, tests and
// numbers options and folds everything into one number, run compiled and
// interpreted (the program support compares the two runs) against the value
// computed here; with values that outgrow their flat form (a long integer
// in a flat record, which the record then holds boxed) and without; and the
// count of escapes that shows the loop staying in machine code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/escapes.h"
#include "tests/support/program.h"
#include "tests/support/vasm_library.h"

namespace {

const std::string printing = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print + R"(
record pr
  var a int32
  var b int64
  var c int8
  var d int
  Record_Entry a -1 0
  Record_Entry b -1 1
  Record_Entry c -1 2
  Record_Entry d -1 3
end

record bx
  var p int32
  var gone int32 elided
  var q unknown
  var r int64
  Record_Entry p -1 0
  Record_Entry gone -1 1
  Record_Entry q -1 2
  Record_Entry r -1 3
end
)";

// n iterations; q = i * mult is a long integer once it passes 2^31 - 1.
std::string loop_program(int n, long mult)
{
	return R"(module "start"
function main
  type T record fn("start", pr)
  type F flat_record T int32 int64 int8 int
  type B record fn("start", bx)
  type O option fn("start", pr) 8
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var i int
  var k bool
  var acc int
  var x int
  var t int
  var e int32
  var l int64
  var c int8
  var q int
  var fr F
  var e2 int32
  var l2 int64
  var c2 int8
  var q2 int
  var ob unknown
  var br B
  var e3 int32
  var ob2 unknown
  var l3 int64
  var q4 int
  var q5 int
  var fo O
  var ub unknown
  var n int
  Args
  Line_Position 10
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Load_Const i int(0)
  Load_Const acc int(0)
  Label @loop 0
  Checkpoint
  UnaryOp from_int e 0 i
  UnaryOp from_int l 0 i
  BinaryConstOp multiply l 0 l int(3)
  BinaryConstOp and t 0 i int(127)
  UnaryOp from_int c 0 t
  BinaryConstOp multiply q 0 i int()" + std::to_string(mult) + R"()
  Record_Create fr 4 0 e 0 l 0 c 0 q
  RecordLoad e2 0 fr 0
  RecordLoad l2 0 fr 1
  RecordLoad c2 0 fr 2
  RecordLoad q2 0 fr 3
  Option_Create ob 2 0 q
  Record_Create br 3 0 e 0 ob 0 l
  RecordLoad e3 0 br 0
  RecordLoad ob2 0 br 2
  RecordLoad l3 0 br 3
  Option_Test k ob2 2
  Jmp_False k @t1 @t1
  BinaryConstOp add acc 0 acc int(7)
  Label @t1 0
  Option_Test k ob2 3
  Jmp_False k @t2 @t2
  BinaryConstOp add acc 0 acc int(1000)
  Label @t2 0
  Option_Load q4 0 ob 2
  Option_Load q5 0 ob2 2
  Load_Const fo opt(5)
  Option_Test k fo 5
  Jmp_False k @t3 @t3
  BinaryConstOp add acc 0 acc int(11)
  Label @t3 0
  Load_Const ub opt(300)
  Option_Ord n ub
  BinaryOp add acc 0 acc 0 n
  Option_Ord n fo
  BinaryOp add acc 0 acc 0 n
  Option_Ord n ob
  BinaryOp add acc 0 acc 0 n
  UnaryOp to_int x 0 e2
  BinaryOp add acc 0 acc 0 x
  UnaryOp to_int x 0 l2
  BinaryOp add acc 0 acc 0 x
  UnaryOp to_int x 0 c2
  BinaryOp add acc 0 acc 0 x
  BinaryOp add acc 0 acc 0 q2
  UnaryOp to_int x 0 e3
  BinaryOp add acc 0 acc 0 x
  UnaryOp to_int x 0 l3
  BinaryOp add acc 0 acc 0 x
  BinaryOp add acc 0 acc 0 q4
  BinaryOp add acc 0 acc 0 q5
  BinaryConstOp modulo acc 0 acc int(1000000007)
  Free fr
  Free br
  Free ob
  Free ob2
  Free ub
  Free q
  Free q2
  Free q4
  Free q5
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 acc w0
  Free out
  Free w0
  Load_Const ub ""
  Return 1 ub
end
)" + printing;
}

int64_t expected(int n, long mult)
{
	const int64_t m = 1000000007;
	int64_t acc = 0;
	for (int64_t i = 0; i < n; i++) {
		int64_t q = i * mult;
		acc += 7 + 11 + 300 + 5 + 2;         // the tests that hold and the three ordinals
		acc += i + 3 * i + (i & 127) + q;   // the flat record's fields
		acc += i + 3 * i + q + q;           // the boxed record's, and the option's payload twice
		acc %= m;
	}
	return acc;
}

TEST(ProgramCgRecord, LoopMatchesTheInterpreter)
{
	for (long mult : {1L, 1000000L})
		for (int n : {10, 3000}) {
			program_result r = run_pcode_program(loop_program(n, mult));
			EXPECT_EQ(r.status, 0) << n << " " << mult << r.err;
			EXPECT_EQ(r.out, std::to_string(expected(n, mult)) + "\n") << n << " " << mult << r.err;
		}
}

// With every value flat, an iteration of the loop stays in machine code.
TEST(ProgramCgRecord, LoopRunsWithoutEscapes)
{
	const int n = 5000;
	// No tick: a preempted execution resumes after its checkpoint, interpreted.
	program_options o;
	o.args = {"--profile=escape", "--tick=4000000000"};
	o.modes = program_options::COMPILED;
	program_result r = run_pcode_program(loop_program(n, 1), o);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, std::to_string(expected(n, 1)) + "\n");
	EXPECT_LT(escape_total(r.err), (uint64_t)n / 20) << r.err;
}

} // namespace
