// A whole program of real arithmetic: a loop over real16, real32, real64 and
// real80 values with multiply-add, square roots, conversions, a NaN compare,
// selects and compare-and-select, whose results make the exit status. Once
// programs run compiled as well as interpreted, both runs must agree.
#include <gtest/gtest.h>

#include "tests/support/program.h"

namespace {

const char *real_loop = R"(module "start"
function main
  var x real64
  var y real64
  var s real64
  var h real64
  var lim real64
  var z real64
  var k bool
  var j bool
  var i int
  var q int
  var code int
  var f real32
  var g real32
  var e real80
  var p real16
  var msg unknown
  Args
  Load_Const x real64(1.0)
  Load_Const s real64(0.0)
  Load_Const h real64(0.5)
  Load_Const lim real64(3.0)
  Load_Const f real32(0.25)
  Load_Const e real80(1.5)
  Load_Const p real16(1.5)
  Load_Const i int(0)
  Load_Const code int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp multiply x 0 x real64(1.000001)
  BinaryOp add x 0 x 0 h
  UnaryOp sqrt y 0 x
  TernaryOp fma s 0 y 0 h 0 s
  BinaryOp less k 0 y 0 lim
  Jmp_False k @big @big
  BinaryOp subtract s 0 s 0 h
  Label @big 0
  UnaryOp to_real32 g 0 y
  BinaryOp multiply f 0 f 0 g
  UnaryOp sin f 0 f
  Select g 0 k 0 f 0 g
  BinaryOp add f 0 f 0 g
  UnaryOp to_real80 e 0 s
  BinaryOp divide_real e 0 e 0 e
  Cmp_Select less z 0 x 0 y 0 x 0 y
  Cmp_Select greater_equal y 0 z 0 lim 0 h 0 y
  Select s 0 k 0 s 0 y
  BinaryOp add p 0 p 0 p
  UnaryOp sqrt p 0 p
  BinaryOp divide_real z 0 h 0 s
  BinaryOp subtract z 0 z 0 z
  BinaryOp less j 0 z 0 h
  SelectConst q 0 k int(5) int(7)
  BinaryOp add code 0 code 0 q
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(3000)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  BinaryConstOp multiply s 0 s real64(1000.0)
  UnaryOp to_int q 0 s
  BinaryConstOp modulo q 0 q int(97)
  BinaryOp add code 0 code 0 q
  UnaryOp to_int q 0 f
  BinaryOp add code 0 code 0 q
  UnaryOp to_real64 y 0 p
  BinaryConstOp multiply y 0 y real64(10.0)
  UnaryOp to_int q 0 y
  BinaryOp add code 0 code 0 q
  UnaryOp to_int q 0 e
  BinaryOp add code 0 code 0 q
  BinaryConstOp modulo code 0 code int(251)
  Array_String msg "done"
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";

TEST(ProgramReal, LoopOverEveryRealType)
{
	program_result r = run_pcode_program(real_loop);
	EXPECT_EQ(r.status, 244) << r.err;
	EXPECT_EQ(r.err, "done\r\n");
}

} // namespace
