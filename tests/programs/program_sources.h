// Program texts that several whole-program tests run, in the call mode each
// test is about.
#pragma once

#include <string>

#include "tests/support/program.h"

// examples/fib.vasm with `fib_module` in place of its module "fib": the
// example's start function (it prints fib("fib", 0) of its argument) and
// helpers around another fib.
inline std::string fib_example_with(const std::string &fib_module)
{
	std::string text = example("fib.vasm");
	return text.substr(0, text.find("module \"fib\"")) + fib_module;
}

// sum (n) = n + sum (n - 1) down from depth, the recursive call in the given
// pcode call mode; exits with the sum modulo 251. Deep enough, the frames
// outgrow the first stack chunks.
inline std::string deep_sum_program(const char *depth, int mode)
{
	return std::string(R"(module "start"
function main
  var n int
  var s int
  var c int
  var msg unknown
  Args
  Load_Const n int()") + depth + R"()
  Call 2 1 1 fn("start", sum) 0 n s
  BinaryConstOp modulo c 0 s int(251)
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end

function sum
  arg n int
  var k bool
  var m int
  var r int
  var t int
  Args n
  BinaryConstOp less k 0 n int(1)
  Jmp_False k @rec @zero
  Label @zero 0
  Load_Const t int(0)
  Return 1 t
  Label @rec 0
  BinaryConstOp subtract m 0 n int(1)
  Call )" + std::to_string(mode) + R"( 1 1 fn("start", sum) 0 m r
  Checkpoint
  BinaryOp add t 0 r 0 n
  Free r
  Return 1 t
end
)";
}

// main (line 5) calls divide in module "calc" (line 21) in the given call
// mode with 7 and 0: the INT division by zero is main's result.
inline std::string divide_by_zero_program(int mode)
{
	return R"(module "start"
function main
  var a int
  var b int
  var c int
  var r unknown
  Args
  Load_Const a int(7)
  Load_Const b int(0)
  Line_Position 5
  Call )" + std::to_string(mode) + R"( 1 2 fn("calc", 0) 1 a 1 b c
  Copy_Boxing r 1 c
  Return 1 r
end
module "calc"
function divide
  arg x int
  arg y int
  var q int
  Args x y
  Line_Position 21
  BinaryOp divide_int q 0x1 x 0x1 y
  Return 1 q
end
)";
}
