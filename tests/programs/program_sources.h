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

// fib (n) = n below 2, else fib (n - 1) + fib (n - 2), as one function that
// names itself `self` in its two calls; as in examples/fib.vasm each call
// and the sum take their operands, and both ends free what they no longer
// need.
struct fib_shape {
	std::string self = "fn(\"fib\", 0)";
	int first = 2, second = 2; // the call modes of fib (n - 1) and fib (n - 2)
	// Line_Position line at the start, line + 1 past the first call and
	// line + 2 past the second; none when 0.
	int line = 0;
	bool checkpoints = false; // a checkpoint past each call
	std::string tail;	  // instructions between the sum (in r) and the return
};

inline std::string fib_function(const fib_shape &f)
{
	auto line = [&](int k) { return f.line ? "  Line_Position " + std::to_string(f.line + k) + "\n" : std::string(); };
	std::string checkpoint = f.checkpoints ? "  Checkpoint\n" : "";
	return R"(function fib
  arg n int
  var k bool
  var a int
  var b int
  var fa int
  var fb int
  var r int
  Args n
)" + line(0) + R"(  BinaryConstOp less k 0 n int(2)
  Jmp_False k @rec @small
  Label @small 0
  Free k
  Return 1 n
  Label @rec 0
  BinaryConstOp subtract a 0 n int(1)
  BinaryConstOp subtract b 0 n int(2)
  Free n
  Call )" + std::to_string(f.first) + " 1 1 " + f.self + " 1 a fa\n" + line(1) + checkpoint +
	       "  Call " + std::to_string(f.second) + " 1 1 " + f.self + " 1 b fb\n" + line(2) + checkpoint +
	       "  BinaryOp add r 0x11 fa 1 fb\n" + f.tail + "  Return 1 r\nend\n";
}

// The example with module "fib" holding just the function of `f`.
inline std::string fib_example_of(const fib_shape &f)
{
	return fib_example_with("module \"fib\"\n" + fib_function(f));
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
