// What compiled code knows about frame flag bytes across labels: a value
// known flat on every path into a label is not tested again there. The
// programs make a variable hold a long integer where a label or a loop head
// could wrongly keep it as flat: from a call in a loop (the loop head must
// assume less and the function is compiled again), on one arm of a branch
// only, and from an escape of compiled code that the interpreter finishes
// before it enters the loop head again (the entry must test the flag byte).
// The program support runs each program compiled and interpreted and
// compares the two.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/vasm_library.h"
#include "tests/support/program.h"

namespace {

const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print + R"(

function square
  arg v int
  var r int
  Args v
  BinaryOp multiply r 0 v 0 v
  Free v
  Return 1 r
end
)";

const std::string program = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var i int
  var k bool
  var s int
  var t int
  var x int
  var p int
  var q int
  var z int
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Load_Const i int(0)
  Load_Const s int(0)
  Load_Const t int(3)
  Label @loop 0
  Checkpoint
  BinaryOp add s 0 s 0 t
  Call 2 1 1 fn("start", square) 1 t t
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(9)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const x int(5)
  BinaryConstOp less k 0 i int(100)
  Jmp_False k @else @else
  Free x
  Call 2 1 1 fn("start", square) 0 s x
  Jmp @end
  Label @else 0
  BinaryConstOp add x 0 x int(1)
  Label @end 0
  BinaryConstOp add x 0 x int(1)
  BinaryConstOp modulo x 0 x int(1000000007)
  BinaryConstOp modulo s 0 s int(1000000007)
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 s w0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 x w1
  Load_Const p int(3)
  Load_Const z int(0)
  Load_Const i int(0)
  Label @again 0
  Checkpoint
  BinaryConstOp and q 0 p int(1023)
  BinaryOp add z 0 z 0 q
  BinaryOp multiply p 0 p 0 p
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(8)
  Jmp_False k @over @over
  Jmp @again
  Label @over 0
  BinaryConstOp modulo p 0 p int(1000000007)
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 z w0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 p w1
  Free out
  Free w1
  Free t
  Load_Const r ""
  Return 1 r
end
)" + helpers;

TEST(ProgramCgLabel, LongIntegersWhereALabelCouldAssumeFlat)
{
	program_result r = run_pcode_program(program);
	EXPECT_EQ(r.status, 0) << r.err;
	// The sum of 3^(2^k), k < 9, and its square + 1, modulo 10^9 + 7; the sum
	// of the low ten bits of 3^(2^k), k < 8; 3^256 modulo 10^9 + 7.
	EXPECT_EQ(r.out, "248316688\n107661106\n2754\n272100766\n") << r.err;
}

} // namespace
