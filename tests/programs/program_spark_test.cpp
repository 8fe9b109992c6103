// Whole programs around sparks made while no other worker could take them:
// such a spark's callee runs as a call in its caller's execution until a tick
// or the waiting-list walk splits it off. Every observable outcome must be
// that of a spark split at once.
#include <gtest/gtest.h>

#include <string>

#include "tests/programs/program_sources.h"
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

// A chain of spark frames deeper than the first stack chunks. Without ticks
// (a very long tick) the whole chain runs in one execution, moving its stack
// as it grows; with the usual tick it is split while it grows.
TEST(ProgramSpark, DeepChainOfSparks)
{
	const int want = (int)(30000ull * 30001 / 2 % 251);
	for (int mode : {3, 4}) {
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			for (const char *tick : {"--tick=10000", "--tick=100000000"}) {
				program_options o;
				o.args = {threads, tick};
				program_result r = run_pcode_program(deep_sum_program("30000", mode), o);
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
		std::string src = divide_by_zero_program(mode);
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
