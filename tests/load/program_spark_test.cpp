// Whole programs around sparks made while no other worker could take them:
// such a spark's callee runs as a call in its caller's execution until a tick
// or the waiting-list walk splits it off. Every observable outcome must be
// that of a spark split at once.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program.h"

namespace {

// main sparks nap, which sleeps ten minutes, and then exits with status 7
// without waiting for it. On one worker the caller goes on only once the
// parked callee's frame is split off.
const char *napping = R"(module "start"
function main
  var s unknown
  var code int
  var msg unknown
  Args
  Call 3 1 0 fn("start", nap) s
  Load_Const code int(7)
  Array_String msg "went on"
  Io 92 0 2 0 code msg
  Return 1 msg
end

function nap
  var w0 int32
  var w1 int32
  var t0 int64
  var d int64
  var v unknown
  var u unknown
  Args
  Load_Const w0 ""
  Io 49 2 1 1 w1 t0 w0 2
  BinaryConstOp add d 0 t0 int(600000000)
  Array_String v "x"
  Io 52 1 2 0 u v d
  Free v
  Return 1 u
end
)";

TEST(ProgramSpark, ParkedCalleeLetsItsCallerGoOn)
{
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads};
		o.timeout_seconds = 120;
		program_result r = run_pcode_program(napping, o);
		EXPECT_EQ(r.status, 7) << threads << r.err;
		EXPECT_EQ(r.err, "went on\r\n") << threads;
	}
}

// sum (n) = n + sum (n - 1) with the recursive call in the given mode: a
// chain of spark frames deeper than the first stack chunks. Without ticks
// (a very long tick) the whole chain runs in one execution, moving its stack
// as it grows; with the usual tick it is split while it grows.
std::string deep_sparks(int mode)
{
	return std::string(R"(module "start"
function main
  var n int
  var s int
  var c int
  var msg unknown
  Args
  Load_Const n int(30000)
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
  Call )") + std::to_string(mode) + R"( 1 1 fn("start", sum) 0 m r
  Checkpoint
  BinaryOp add t 0 r 0 n
  Free r
  Return 1 t
end
)";
}

TEST(ProgramSpark, DeepChainOfSparks)
{
	const int want = (int)(30000ull * 30001 / 2 % 251);
	for (int mode : {3, 4}) {
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			for (const char *tick : {"--tick=10000", "--tick=100000000"}) {
				program_options o;
				o.args = {threads, tick};
				program_result r = run_pcode_program(deep_sparks(mode), o);
				EXPECT_EQ(r.status, want) << mode << " " << threads << " " << tick << r.err;
			}
		}
	}
}

// An exception of a sparked callee reaches the caller as the spark's result;
// its stack trace ends at the spark, as when the spark was split at once.
TEST(ProgramSpark, ExceptionTraceEndsAtTheSpark)
{
	for (int mode : {3, 4}) {
		std::string src = R"(module "start"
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
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			program_options o;
			o.args = {threads};
			program_result r = run_pcode_program(src, o);
			EXPECT_EQ(r.status, 64) << mode << " " << threads;
			EXPECT_EQ(r.err, "exception: Invalid operation\r\nstack trace:\r\n calc : divide:21\r\n") << mode << " " << threads;
		}
	}
}

}
