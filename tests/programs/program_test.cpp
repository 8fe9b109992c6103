// Whole programs through the real vesk: start, exit status, standard output.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/programs/program_sources.h"
#include "tests/support/program.h"

namespace {

// A start function that exits through the exit operation with the given
// value and message.
std::string exit_program(long long value, const char *message)
{
	return std::string("module \"start\"\nfunction main\n  var code int\n  var msg unknown\n  Args\n  Load_Const code int(") +
	       std::to_string(value) + ")\n  Array_String msg \"" + message + "\"\n  Io 92 0 2 0 code msg\n  Return 1 msg\nend\n";
}

TEST(Program, EmptyOptionExitsZero)
{
	program_result r = run_pcode_program("module \"start\"\nfunction main\n  var r unknown\n  Args\n  Load_Const r \"\"\n  Return 1 r\nend\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

TEST(Program, HelloWorldOnOneAndEightThreads)
{
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads};
		program_result r = run_pcode_program(example("hello.vasm"), o);
		EXPECT_EQ(r.status, 0) << threads << r.err;
		EXPECT_EQ(r.out, "Hello, world\n") << threads;
	}
}

TEST(Program, ExitStatusFromTheExitOperation)
{
	struct row {
		long long value;
		const char *message;
		int status;
		const char *err;
	} rows[] = {
		{0, "", 0, ""},
		{3, "", 3, ""},
		{255, "", 255, ""},
		{256, "", 64, ""},
		{-1, "", 64, ""},
		{5, "bye", 5, "bye\r\n"},
	};
	for (auto &r : rows) {
		program_result p = run_pcode_program(exit_program(r.value, r.message));
		EXPECT_EQ(p.status, r.status) << r.value << p.err;
		EXPECT_EQ(p.err, r.err) << r.value;
	}
}

// fib in a second module: function 0 recurses with strict calls, function 1
// gives fib (n) mod 256. The start function calls function 1 in the given
// call mode and exits with its value, which the exit operation forces.
std::string fib_program(int mode, int n)
{
	fib_shape f;
	f.self = "fn(\"calc\", 0)";
	return "module \"start\"\nfunction main\n  var n int\n  var f int\n  var msg unknown\n  Args\n  Load_Const n int(" +
	       std::to_string(n) + ")\n  Call " + std::to_string(mode) +
	       " 1 1 fn(\"calc\", 1) 0 n f\n  Array_String msg \"\"\n  Io 92 0 2 0 f msg\n  Return 1 msg\nend\n"
	       "module \"calc\"\n" + fib_function(f) +
	       "function fib_mod\n  arg n int\n  var f int\n  var m int\n  Args n\n  Call 2 1 1 fn(\"calc\", 0) 0 n f\n"
	       "  BinaryConstOp modulo m 0 f int(256)\n  Return 1 m\nend\n";
}

// Strict, default, lazy, spark and weak-spark calls of a function in another
// module that recurses: fib (20) = 6765, and 6765 mod 256 = 109. The runs on
// one and on eight worker threads give the same status and output.
TEST(Program, CallModesComputeFib20)
{
	struct row {
		int mode;
		const char *what;
	} rows[] = { {2, "strict"}, {0, "default"}, {5, "lazy"}, {3, "spark"}, {4, "weak spark"} };
	for (auto &r : rows) {
		program_result one, eight;
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			program_options o;
			o.args = {threads};
			program_result p = run_pcode_program(fib_program(r.mode, 20), o);
			EXPECT_EQ(p.status, 109) << r.what << " " << threads << ": " << p.err;
			(threads[10] == '1' ? one : eight) = p;
		}
		EXPECT_EQ(one.status, eight.status) << r.what;
		EXPECT_EQ(one.out, eight.out) << r.what;
		EXPECT_EQ(one.err, eight.err) << r.what;
	}
}

// An INT division by zero in a function of another module: the exception is
// the start function's result, printed with the stack trace of the division.
TEST(Program, DivisionByZeroExits64WithTheStackTrace)
{
	program_result r = run_pcode_program(divide_by_zero_program(2));
	EXPECT_EQ(r.status, 64);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "exception: Invalid operation\r\nstack trace:\r\n calc : divide:21\r\n start : main:5\r\n");
}

// The fib example: N from the argument, fib (n - 1) as a spark at every
// level; the same output on one and on eight workers. A bad argument is the
// exception "Invalid operation".
TEST(Program, FibExampleWithSparks)
{
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads, "20"};
		program_result r = run_pcode_program(example("fib.vasm"), o);
		EXPECT_EQ(r.status, 0) << threads << r.err;
		EXPECT_EQ(r.out, "6765\n") << threads;
		EXPECT_EQ(r.err, "") << threads;
	}
	struct row {
		const char *arg, *out;
	} rows[] = {{"0", "0\n"}, {"1", "1\n"}, {"2", "1\n"},};
	for (auto &w : rows) {
		program_options o;
		o.args = {w.arg};
		program_result r = run_pcode_program(example("fib.vasm"), o);
		EXPECT_EQ(r.status, 0) << w.arg << r.err;
		EXPECT_EQ(r.out, w.out) << w.arg;
	}
	for (const char *bad : {"", "x", "3x", "-1"}) {
		program_options o;
		o.args = {"--", bad};
		program_result r = run_pcode_program(example("fib.vasm"), o);
		EXPECT_EQ(r.status, 64) << bad;
		EXPECT_EQ(r.out, "") << bad;
		EXPECT_NE(r.err.find("exception: Invalid operation"), std::string::npos) << bad << ": " << r.err;
	}
}

// The fib example's start module over an iterative fib (a += b in place, then
// a and b swap): results beyond 32 bits are long integers, which decimal
// divides down to its digits. The leak check at shut-down finds any long
// integer a function returns from without releasing.
TEST(Program, FibExampleReleasesLongIntegers)
{
	std::string s = fib_example_with(R"(module "fib"
function fib
  arg n int
  var k bool
  var a int
  var b int
  var t int
  Args n
  Load_Const a int(0)
  Load_Const b int(1)
  Label @loop 0
  BinaryConstOp less k 0 n int(1)
  Jmp_False k @more @done
  Jmp @done
  Label @more 0
  Free k
  BinaryConstOp subtract n 0 n int(1)
  BinaryOp add a 0 a 0 b
  Copy t 1 a
  Copy a 1 b
  Copy b 1 t
  Jmp @loop
  Label @done 0
  Free k
  Free n
  Free b
  Return 1 a
end
)");
	struct row {
		const char *arg, *out;
	} rows[] = {
		{"46", "1836311903\n"},
		{"47", "2971215073\n"},
		{"100", "354224848179261915075\n"},
	};
	for (auto &w : rows) {
		program_options o;
		o.args = {"--debug=leak", w.arg};
		program_result r = run_pcode_program(s, o);
		EXPECT_EQ(r.status, 0) << w.arg << r.err;
		EXPECT_EQ(r.out, w.out) << w.arg;
		EXPECT_EQ(r.err, "") << w.arg;
	}
}

}

namespace {

// A lazy call of a function that never ends, and an addition over its result,
// which is lazy too: neither is needed, so neither runs and the program ends.
TEST(Program, UnusedInfiniteLazyComputationDoesNotHang)
{
	program_result r = run_pcode_program(R"(
module "start"
function main
  var n int
  var f int
  var g int
  var code int
  var msg unknown
  Args
  Load_Const n int(1)
  Call 5 1 1 fn("start", 1) 0 n f
  BinaryConstOp add g 0 f int(1)
  Load_Const code int(7)
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end
function forever
  arg n int
  var m int
  Args n
  Label @top 0
  BinaryConstOp add m 0 n int(1)
  Jmp @top
  Return 1 m
end
)");
	EXPECT_EQ(r.status, 7) << r.err;
	EXPECT_EQ(r.err, "");
}

}
