// Whole programs through calls and returns in generated code: every call mode,
// chains that pass between compiled and interpreted frames, exceptions, deep
// recursion, and the shortcuts of compiled calls (a function calling itself
// jumps to its own start, a compiled caller leaves its landing entry in the
// callee's frame for the return, a spark that no worker could take runs as a
// call). Each program runs compiled and interpreted, and both must print the
// same.
#include <gtest/gtest.h>

#include <string>

#include "tests/programs/program_sources.h"
#include "tests/support/escapes.h"
#include "tests/support/program.h"

namespace {

// examples/fib.vasm with both recursive calls of fib in the given call mode
// (0 default, 1 normal, 2 strict, 3 spark, 4 weak spark, 5 lazy), with a
// checkpoint after each call (past a line position) or not.
std::string fib_program(int mode, bool checkpoints)
{
	fib_shape f;
	f.first = f.second = mode;
	f.line = 10;
	f.checkpoints = checkpoints;
	return fib_example_of(f);
}

TEST(ProgramCalls, FibInEveryCallMode)
{
	for (bool checkpoints : {true, false}) {
		for (int mode : {0, 1, 2, 3, 4, 5}) {
			std::string program = fib_program(mode, checkpoints);
			for (const char *threads : {"--threads=1", "--threads=8"}) {
				program_options o;
				o.args = {threads, "17"};
				program_result r = run_pcode_program(program, o);
				EXPECT_EQ(r.status, 0) << "mode " << mode << " " << threads << " " << checkpoints << r.err;
				EXPECT_EQ(r.out, "1597\n") << "mode " << mode << " " << threads << " " << checkpoints;
			}
		}
	}
}

// Returns land in the compiled caller after every call, with or without a
// checkpoint in the pcode: fib escapes only at its first calls (before its
// code exists), not at every other return as when a call without a
// checkpoint after it sent the return to the interpreter.
TEST(ProgramCalls, ReturnsStayInMachineCode)
{
	for (bool checkpoints : {true, false}) {
		program_options o;
		// Ticks are rare: a tick escapes at the next checkpoint.
		o.args = {"--threads=1", "--tick=1000000", "--profile=escape", "17"};
		o.modes = program_options::COMPILED;
		program_result r = run_pcode_program(fib_program(2, checkpoints), o);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "1597\n");
		// fib(17) makes 5167 calls.
		EXPECT_LT(escape_total(r.err, "fib"), 500u) << checkpoints << r.err;
	}
}

// main (compiled) calls outer, whose call of middle the interpreter performs
// (it follows an instruction that leaves generated code); middle calls inner,
// compiled, which divides by zero on its last round. The exception travels back
// through all of them; its trace must be the one the interpreter prints.
const char *chain = R"(module "start"
function main
  var n int
  var s int
  var i int
  var k bool
  var msg unknown
  Args
  Load_Const s int(0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Call 2 1 1 fn("start", outer) 0 i n
  Checkpoint
  UnaryOp is_exception k 0 n
  Jmp_False k @add @add
  Jmp @fail
  Label @add 0
  BinaryOp add s 0 s 0 n
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(60)
  Jmp_False k @done @done
  Jmp @loop
  Label @fail 0
  Copy_Boxing msg 1 n
  Return 1 msg
  Label @done 0
  Array_String msg "finished"
  Io 92 0 2 0 s msg
  Return 1 msg
end

function outer
  arg i int
  var t unknown
  var r int
  Args i
  Checkpoint
  Array_String t "x"
  Call 2 1 1 fn("start", middle) 0 i r
  Free t
  Return 1 r
end

function middle
  arg i int
  var r int
  var q int
  Args i
  Call 2 1 1 fn("start", inner) 0 i r
  Checkpoint
  BinaryConstOp add q 0 r int(1)
  Free r
  Return 1 q
end

function inner
  arg i int
  var d int
  var c int
  var r int
  Args i
  Checkpoint
  BinaryConstOp subtract d 0 i int(50)
  Load_Const c int(1000)
  BinaryOp divide_int r 0 c 0 d
  Return 1 r
end
)";

TEST(ProgramCalls, ExceptionUnwindsThroughCompiledAndInterpretedFrames)
{
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads};
		program_result r = run_pcode_program(chain, o);
		EXPECT_EQ(r.status, 64) << threads << r.err;
		EXPECT_EQ(r.err.find("exception: "), 0u) << threads << r.err;
	}
}

TEST(ProgramCalls, DeepRecursion)
{
	// 100000 * 100001 / 2 = 5000050000, which exceeds 32 bits.
	program_result r = run_pcode_program(deep_sum_program("100000", 2));
	EXPECT_EQ(r.status, (int)(5000050000ull % 251)) << r.err;
}


// Function references: add3 with one argument bound by LOAD_FN, a second by
// CURRY, and a byte string bound as a pointer; called through CALL_INDIRECT in
// a loop, so that the calls run from compiled code once main is compiled.
const char *references = R"(module "start"
function main
  var f unknown
  var g unknown
  var h unknown
  var text unknown
  var x int
  var y int
  var i int
  var r int
  var q int
  var s int
  var c int
  var k bool
  var msg unknown
  Args
  Load_Const x int(5)
  Load_Fn f 1 0 fn("start", add3) 0 x
  Load_Const y int(7)
  Curry g 1 0 f 0 y
  Array_String text "abcd"
  Load_Fn h 1 0 fn("start", scaled_len) 1 text
  Load_Const s int(0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Call_Indirect 2 1 1 0 g 0 i r
  Checkpoint
  Call_Indirect 0 1 2 0 f 0 i 0 i q
  Checkpoint
  BinaryOp add s 0 s 0 r
  BinaryOp add s 0 s 0 q
  Free r
  Free q
  Call_Indirect 2 1 1 0 h 0 i r
  Checkpoint
  BinaryOp add s 0 s 0 r
  Free r
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(60)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Free f
  Free g
  Free h
  BinaryConstOp modulo c 0 s int(251)
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end

function add3
  arg a int
  arg b int
  arg c int
  var t int
  var u int
  Args a b c
  BinaryConstOp multiply t 0 a int(100)
  BinaryConstOp multiply u 0 b int(10)
  BinaryOp add t 0 t 0 u
  BinaryOp add t 0 t 0 c
  Return 1 t
end

function scaled_len
  arg s unknown
  arg m int
  var n int
  var t int
  Args s m
  Array_Len n s 0
  BinaryOp multiply t 0 n 0 m
  Free s
  Return 1 t
end
)";

TEST(ProgramCalls, FunctionReferencesAndIndirectCalls)
{
	long long sum = 0;
	for (int i = 0; i < 60; i++)
		sum += (570 + i) + (500 + 11 * i) + 4 * i;
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		program_options o;
		o.args = {threads};
		program_result r = run_pcode_program(references, o);
		EXPECT_EQ(r.status, (int)(sum % 251)) << threads << r.err;
	}
}

// The interpreter's callee cache, one entry per callee of a caller: work
// calls four functions of other frame sizes (one of them through a
// function reference too, and with a long integer coming back), in a loop
// run by the leaves of a tree of sparks, so that with eight workers several
// threads make the first calls of work's entries at once; tree itself, a
// two-argument callee, takes the general path. A stale or misplaced entry
// would send a call into another callee's code or frame.
std::string callee_cache_program(int mode)
{
	std::string m = std::to_string(mode);
	return fib_example_with(R"(module "fib"
function fib
  arg n int
  var d int
  var r int
  Args n
  Load_Const d int(3)
  Call 2 1 2 fn("fib", tree) 0 d 1 n r
  Return 1 r
end

function tree
  arg d int
  arg n int
  var k bool
  var e int
  var a int
  var b int
  var r int
  Args d n
  BinaryConstOp less k 0 d int(1)
  Jmp_False k @rec @leaf
  Label @leaf 0
  Call 2 1 1 fn("fib", work) 0 n r
  Return 1 r
  Label @rec 0
  BinaryConstOp subtract e 0 d int(1)
  Call )" + m + R"( 1 2 fn("fib", tree) 0 e 0 n a
  Call )" + m + R"( 1 2 fn("fib", tree) 0 e 0 n b
  BinaryOp add r 0x11 a 1 b
  Return 1 r
end

function work
  arg n int
  var f unknown
  var i int
  var s int
  var k bool
  var a int
  var b int
  var c int
  var e int
  var g int
  var h int
  Args n
  Load_Fn f 0 0 fn("fib", sq)
  Load_Const s int(0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  Call 2 1 1 fn("fib", inc) 0 i a
  Checkpoint
  Call 1 1 1 fn("fib", dbl) 0 i b
  Checkpoint
  Call_Indirect 2 1 1 0 f 0 i c
  Checkpoint
  Call 2 1 1 fn("fib", sq) 0 i e
  Checkpoint
  BinaryConstOp add g 0 i int(100000)
  Call 2 1 1 fn("fib", sq) 0 g h
  Checkpoint
  BinaryConstOp modulo h 0 h int(1000003)
  BinaryOp add s 0 s 0 a
  BinaryOp add s 0 s 0 b
  BinaryOp add s 0 s 0 c
  BinaryOp add s 0 s 0 e
  BinaryOp add s 0 s 0 h
  BinaryConstOp add i 0 i int(1)
  BinaryOp less k 0 i 0 n
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Free f
  Return 1 s
end

function inc
  arg x int
  var y int
  Args x
  BinaryConstOp add y 0 x int(1)
  Return 1 y
end

function dbl
  arg x int
  var p int
  var q int
  var y int
  Args x
  Load_Const p int(7)
  BinaryOp add q 0 x 0 p
  BinaryOp add y 0 x 0 x
  Return 1 y
end

function sq
  arg x int
  var u int
  var v int
  var w int
  var y int
  Args x
  Load_Const u int(1)
  BinaryOp add v 0 x 0 u
  BinaryOp add w 0 v 0 u
  BinaryOp multiply y 0 x 0 x
  Return 1 y
end
)");
}

TEST(ProgramCalls, CalleeCacheKeepsEveryCalleeApart)
{
	const long long n = 300;
	long long work = 0;
	for (long long i = 0; i < n; i++)
		work += (i + 1) + 2 * i + 2 * i * i + (i + 100000) * (i + 100000) % 1000003;
	std::string want = std::to_string(8 * work) + "\n";
	for (int mode : {2, 3}) {
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			program_options o;
			o.args = {threads, std::to_string(n)};
			program_result r = run_pcode_program(callee_cache_program(mode), o);
			EXPECT_EQ(r.status, 0) << mode << " " << threads << r.err;
			EXPECT_EQ(r.out, want) << mode << " " << threads;
		}
	}
}

}

namespace {

// The interpreter's inline calls of callees of every other shape: two
// arguments, an int64 one (whose triple passes 2^32), a bool one, none, two
// results, and a frame of more than sixteen flag bytes. After the first
// call of each, the call finds the callee through its caller's cache and
// reads both through their call shapes; every result is checked in the
// loop, and the program exits with the number of the first wrong one.
// A frame of 24 more int32 variables v1..v24, and the chain v(k) = v(k-1) + 1
// from v2 on, for the big-frame callees below.
std::string big_frame_vars()
{
	std::string t;
	for (int k = 1; k <= 24; k++)
		t += "  var v" + std::to_string(k) + " int32\n";
	return t;
}
std::string big_frame_adds()
{
	std::string t;
	for (int k = 2; k <= 24; k++)
		t += "  BinaryConstOp add v" + std::to_string(k) + " 0 v" + std::to_string(k - 1) + " int(1)\n";
	return t;
}

const std::string unusual_callees = R"(module "start"
function main
  var i int32
  var j int64
  var b bool
  var r int32
  var e int32
  var p int32
  var q int32
  var w int64
  var x int64
  var t int32
  var k bool
  var code int
  var msg unknown
  Args
  Load_Const i int(0)
  Load_Const j int(1000000000)
  Load_Const t int(0)
  Label @loop 0
  Checkpoint
  Load_Const code int(1)
  Call 1 1 2 fn("start", add2) 0 i 0 i r
  Checkpoint
  BinaryOp add e 0 i 0 i
  BinaryOp equal k 0 r 0 e
  Jmp_False k @fail @fail
  Load_Const code int(2)
  Call 1 1 1 fn("start", wide) 0 j w
  Checkpoint
  BinaryConstOp multiply x 0 j int(3)
  BinaryOp equal k 0 w 0 x
  Jmp_False k @fail @fail
  Load_Const code int(3)
  Call 1 2 1 fn("start", pair) 0 i p q
  Checkpoint
  BinaryOp subtract e 0 p 0 q
  BinaryConstOp equal k 0 e int(2)
  Jmp_False k @fail @fail
  BinaryOp add e 0 q 0 p
  BinaryOp add r 0 i 0 i
  BinaryOp equal k 0 e 0 r
  Jmp_False k @fail @fail
  BinaryConstOp less b 0 i int(25)
  Call 1 1 1 fn("start", pick) 0 b r
  Checkpoint
  BinaryOp add t 0 t 0 r
  Load_Const code int(4)
  Call 1 1 1 fn("start", big) 0 i r
  Checkpoint
  BinaryConstOp add e 0 i int(24)
  BinaryOp equal k 0 r 0 e
  Jmp_False k @fail @fail
  Load_Const code int(5)
  Call 1 1 0 fn("start", seven) r
  Checkpoint
  BinaryConstOp equal k 0 r int(7)
  Jmp_False k @fail @fail
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp add j 0 j int(1)
  BinaryConstOp less k 0 i int(50)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const code int(6)
  BinaryConstOp equal k 0 t int(350)
  Jmp_False k @fail @fail
  Load_Const code int(0)
  Label @fail 0
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end

function add2
  arg a int32
  arg c int32
  var r int32
  Args a c
  BinaryOp add r 0 a 0 c
  Return 1 r
end

function wide
  arg a int64
  var r int64
  Args a
  BinaryConstOp multiply r 0 a int(3)
  Return 1 r
end

function pair
  .returns 2
  arg a int32
  var p int32
  var q int32
  Args a
  BinaryConstOp add p 0 a int(1)
  BinaryConstOp subtract q 0 a int(1)
  Return 1 p 1 q
end

function pick
  arg c bool
  var r int32
  Args c
  Jmp_False c @no @no
  Load_Const r int(5)
  Return 1 r
  Label @no 0
  Load_Const r int(9)
  Return 1 r
end

function big
  arg a int32
)" + big_frame_vars() + R"(  Args a
  BinaryConstOp add v1 0 a int(1)
)" + big_frame_adds() + R"(  Return 1 v24
end

function seven
  var r int32
  Args
  Load_Const r int(7)
  Return 1 r
end
)";

TEST(ProgramCalls, InlineCallsOfEveryCalleeShape)
{
	program_result r = run_pcode_program(unusual_callees);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

// The interpreter's inline returns of every other result shape: none, a
// bool, an int64 (past 2^32), two results, two from a frame of more than
// sixteen flag bytes, and pointer results copied and moved (the handler's,
// mixed with a flat one). Most callees call another function first, so that
// the return goes back to a caller other than the last inline call's, whose
// shape it then finds from the frame; main calls again after each return,
// through the shape the return left. Run under --debug=leak: a pointer
// result copied where it should be moved, or moved where copied, leaks or
// is freed twice. The program exits with the number of the first wrong
// result.
const std::string unusual_returns = R"(module "start"
function main
  var i int32
  var j int64
  var b bool
  var r int32
  var e int32
  var p int32
  var q int32
  var w int64
  var x int64
  var t int32
  var k bool
  var s1 unknown
  var s2 unknown
  var n1 int
  var n2 int
  var code int
  var msg unknown
  Args
  Load_Const i int(0)
  Load_Const t int(0)
  Label @loop 0
  Checkpoint
  Load_Const code int(1)
  Call 1 2 1 fn("start", two) 0 i p q
  Checkpoint
  BinaryOp subtract e 0 p 0 q
  BinaryConstOp equal k 0 e int(2)
  Jmp_False k @fail @fail
  BinaryOp add e 0 p 0 q
  BinaryOp add r 0 i 0 i
  BinaryOp equal k 0 e 0 r
  Jmp_False k @fail @fail
  Call 1 1 1 fn("start", flag) 0 i b
  Checkpoint
  Jmp_False b @notless @notless
  BinaryConstOp add t 0 t int(1)
  Label @notless 0
  Load_Const code int(2)
  Call 1 1 1 fn("start", wide) 0 i w
  Checkpoint
  UnaryOp from_int j 0 i
  BinaryConstOp add j 0 j int(1)
  BinaryConstOp multiply x 0 j int(100000)
  BinaryConstOp multiply x 0 x int(100000)
  BinaryOp equal k 0 w 0 x
  Jmp_False k @fail @fail
  Load_Const code int(3)
  Load_Const r int(0)
  Call 1 0 1 fn("start", none) 0 i
  BinaryConstOp add r 0 r int(5)
  Checkpoint
  BinaryConstOp equal k 0 r int(5)
  Jmp_False k @fail @fail
  Load_Const code int(4)
  Call 1 2 1 fn("start", big) 0 i p q
  Checkpoint
  BinaryConstOp add e 0 i int(24)
  BinaryOp equal k 0 p 0 e
  Jmp_False k @fail @fail
  BinaryConstOp subtract e 0 i int(24)
  BinaryOp equal k 0 q 0 e
  Jmp_False k @fail @fail
  Load_Const code int(5)
  Call 1 3 1 fn("start", strings) 0 i s1 s2 r
  Checkpoint
  Array_Len n1 s1 0
  Array_Len n2 s2 0
  Free s1
  Free s2
  BinaryConstOp equal k 0 n1 int(3)
  Jmp_False k @fail @fail
  BinaryConstOp equal k 0 n2 int(3)
  Jmp_False k @fail @fail
  BinaryConstOp add e 0 i int(1)
  BinaryOp equal k 0 r 0 e
  Jmp_False k @fail @fail
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(50)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const code int(6)
  BinaryConstOp equal k 0 t int(25)
  Jmp_False k @fail @fail
  Load_Const code int(0)
  Label @fail 0
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end

function inc
  arg a int32
  var r int32
  Args a
  BinaryConstOp add r 0 a int(1)
  Return 1 r
end

function two
  .returns 2
  arg a int32
  var p int32
  var q int32
  Args a
  Call 1 1 1 fn("start", inc) 0 a p
  Checkpoint
  BinaryConstOp subtract q 0 a int(1)
  Return 1 p 1 q
end

function flag
  arg a int32
  var c bool
  Args a
  BinaryConstOp less c 0 a int(25)
  Return 1 c
end

function wide
  arg a int32
  var p int32
  var v int64
  Args a
  Call 1 1 1 fn("start", inc) 0 a p
  Checkpoint
  UnaryOp from_int v 0 p
  BinaryConstOp multiply v 0 v int(100000)
  BinaryConstOp multiply v 0 v int(100000)
  Return 1 v
end

function none
  .returns 0
  arg a int32
  var p int32
  Args a
  Call 1 1 1 fn("start", inc) 0 a p
  Checkpoint
  Return
end

function big
  .returns 2
  arg a int32
)" + big_frame_vars() + R"(  var w int32
  Args a
  Call 1 1 1 fn("start", inc) 0 a v1
  Checkpoint
)" + big_frame_adds() + R"(  BinaryConstOp subtract w 0 a int(24)
  Return 1 v24 1 w
end

function strings
  .returns 3
  arg a int32
  var s unknown
  var r int32
  Args a
  Call 1 1 1 fn("start", inc) 0 a r
  Checkpoint
  Array_String s "abc"
  Return 0 s 1 s 1 r
end
)";

TEST(ProgramCalls, InlineReturnsOfEveryResultShape)
{
	program_options o;
	o.args = {"--debug=leak"};
	program_result r = run_pcode_program(unusual_returns, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

// examples/fib.vasm with a fib whose two calls have the given modes
// (2 strict, 3 spark, 4 weak spark).
std::string fib_with(int first, int second)
{
	fib_shape f;
	f.first = first;
	f.second = second;
	return fib_example_of(f);
}

// A frame made by the interpreter where a compiled call's frame was before
// must not return to that call's landing: the two calls of each fib differ
// in mode, and with idle workers every spark is made by the interpreter
// (its frame at the same place as the strict call's), while with one worker
// generated code makes them all. Ticks every 50 microseconds split the
// spark frames off at random places on top.
TEST(ProgramCgCall, MixedCallModesLandAfterTheirOwnCall)
{
	const std::pair<int, int> modes[] = {{2, 3}, {3, 2}, {4, 2}, {2, 4}, {3, 3}};
	for (auto [first, second] : modes) {
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			for (const char *tick : {"--tick=10000", "--tick=50"}) {
				program_options o;
				o.args = {threads, tick, "18"};
				program_result r = run_pcode_program(fib_with(first, second), o);
				EXPECT_EQ(r.status, 0) << first << second << threads << tick << r.err;
				EXPECT_EQ(r.out, "2584\n") << first << second << threads << tick;
			}
		}
	}
}

// A function with three calls of itself whose results combine in an order
// that tells them apart: each return must come back to the landing of the
// call that made its frame. The modes mix calls made by generated code
// (1 call, 2 strict, unless a worker takes the spark: 3, 4) with lazy ones
// (5), which the interpreter makes, so frames of both kinds take the same
// places; ticks split frames off their callers.
std::string three_way_with(int m1, int m2, int m3)
{
	auto call = [](int mode, const char *arg, const char *res) {
		return "  Call " + std::to_string(mode) + " 1 1 fn(\"fib\", 0) 0 " + arg + " " + res + "\n";
	};
	return fib_example_with(R"(module "fib"
function fib
  arg n int
  var k bool
  var d int
  var a int
  var b int
  var c int
  var t int
  var u int
  var r int
  Args n
  BinaryConstOp less k 0 n int(3)
  Jmp_False k @rec @small
  Label @small 0
  BinaryConstOp add r 0 n int(1)
  Free k
  Free n
  Return 1 r
  Label @rec 0
  Free k
  BinaryConstOp subtract d 0 n int(1)
)" + call(m1, "d", "a") + "  BinaryConstOp subtract d 0 n int(2)\n" + call(m2, "d", "b") +
	       "  BinaryConstOp subtract d 0 n int(3)\n" + call(m3, "d", "c") + R"(  BinaryConstOp multiply t 0 a int(2)
  BinaryOp subtract t 0 t 0 b
  BinaryConstOp multiply u 0 c int(3)
  BinaryOp add t 0 t 0 u
  BinaryConstOp add t 0 t int(65536)
  BinaryConstOp and r 0 t int(65535)
  Free n
  Free d
  Free a
  Free b
  Free c
  Free t
  Free u
  Return 1 r
end
)");
}

TEST(ProgramCgCall, SelfCallsReturnToTheirOwnLanding)
{
	std::vector<long> g(17);
	for (int n = 0; n < 17; n++)
		g[n] = n < 3 ? n + 1 : (2 * g[n - 1] - g[n - 2] + 3 * g[n - 3] + 65536) & 65535;
	const std::string expected = std::to_string(g[16]) + "\n";
	const int modes[][3] = {{2, 2, 2}, {1, 2, 3}, {2, 5, 1}, {3, 4, 2}, {4, 1, 5}};
	for (const auto &m : modes)
		for (const char *threads : {"--threads=1", "--threads=8"})
			for (const char *tick : {"--tick=10000", "--tick=50"}) {
				program_options o;
				o.args = {threads, tick, "16"};
				program_result r = run_pcode_program(three_way_with(m[0], m[1], m[2]), o);
				EXPECT_EQ(r.status, 0) << m[0] << m[1] << m[2] << threads << tick << r.err;
				EXPECT_EQ(r.out, expected) << m[0] << m[1] << m[2] << threads << tick;
			}
}

// A million frames of a function calling itself: generated code builds them
// in the stack chunk until it is full, the interpreter grows the stack, and
// every return goes back up through both. Spark calls (mode 3) make the same
// frames, preempted at ticks and split off when another worker is idle.
TEST(ProgramCgCall, MillionFramesDeep)
{
#if defined(__SANITIZE_ADDRESS__)
	// A million frames and thunks as blocks of the system's allocator, each
	// with its sanitizer's red zones, outgrow a 32-bit address space.
	if (test_system_malloc())
		GTEST_SKIP() << "a million sanitized blocks do not fit in the address space";
#endif
	const unsigned long long n = 1000000;
	for (auto [mode, threads] : {std::pair<int, const char *>{2, "--threads=1"}, {3, "--threads=4"}}) {
		{
			program_options o;
			o.args = {threads, "--tick=200"};
			o.timeout_seconds = 600;
			program_result r = run_pcode_program(deep_sum_program("1000000", mode), o);
			EXPECT_EQ(r.status, (int)(n * (n + 1) / 2 % 251)) << mode << threads << r.err;
		}
	}
}

// A function of n that gives `at_zero` for n < 1, else what `other` gives
// for n - 1.
std::string parity_function(const char *name, const char *at_zero, const char *other)
{
	return std::string("function ") + name + R"(
  arg n int
  var k bool
  var m int
  var r int
  Args n
  BinaryConstOp less k 0 n int(1)
  Jmp_False k @rec @zero
  Label @zero 0
  Load_Const r int()" + at_zero + R"()
  Return 1 r
  Label @rec 0
  BinaryConstOp subtract m 0 n int(1)
  Call 2 1 1 fn("start", )" + other + R"() 0 m r
  Return 1 r
end
)";
}

// even and odd call each other (not themselves): the compiled caller's
// landing entry in the callee frame takes every return, across stack chunks.
const std::string mutual = R"(module "start"
function main
  var n int
  var s int
  var c int
  var msg unknown
  Args
  Load_Const n int(200001)
  Call 2 1 1 fn("start", odd) 0 n s
  BinaryConstOp add c 0 s int(40)
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end

)" + parity_function("even", "1", "odd") + "\n" + parity_function("odd", "0", "even");

TEST(ProgramCgCall, MutualRecursionReturnsToEachCaller)
{
	program_result r = run_pcode_program(mutual);
	EXPECT_EQ(r.status, 41) << r.err;
}

// down (n) divides by zero at the bottom of a self recursion: the exception
// comes back as a pointer where an int is returned, so each return leaves
// the register path, and the callers add to it in the interpreter.
const char *falling = R"(module "start"
function main
  var n int
  var s int
  var k bool
  var msg unknown
  Args
  Load_Const n int(500)
  Call 2 1 1 fn("start", down) 0 n s
  UnaryOp is_exception k 0 s
  Jmp_False k @fine @fine
  Copy_Boxing msg 1 s
  Return 1 msg
  Label @fine 0
  Array_String msg "no exception"
  Io 92 0 2 0 s msg
  Return 1 msg
end

function down
  arg n int
  var k bool
  var m int
  var r int
  var t int
  var c int
  Args n
  BinaryConstOp less k 0 n int(1)
  Jmp_False k @rec @zero
  Label @zero 0
  Load_Const c int(1000)
  BinaryOp divide_int t 0 c 0 n
  Return 1 t
  Label @rec 0
  BinaryConstOp subtract m 0 n int(1)
  Call 2 1 1 fn("start", down) 0 m r
  BinaryConstOp add t 0 r int(1)
  Free r
  Return 1 t
end
)";

TEST(ProgramCgCall, ExceptionReturnsUpThroughSelfCalls)
{
	program_result r = run_pcode_program(falling);
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_EQ(r.err.find("exception: "), 0u) << r.err;
}

// outer (3000) overflows in its multiplication: the interpreter goes on
// with b a long integer and makes the first call itself. Generated code
// knew b flat there and keeps knowing it past the call: the compiled
// callee must return to the checkpoint's entry, which tests what it
// carries, not to the call's landing (the sum came out wrong, and the long
// integer leaked, when it did).
const char *long_after_call = R"(module "start"
function main
  var n int
  var s int
  var u int
  var c int
  var msg unknown
  Args
  Load_Const n int(1)
  Call 2 1 1 fn("start", outer) 0 n s
  Load_Const n int(3000)
  Call 2 1 1 fn("start", outer) 0 n u
  BinaryOp add s 0 s 0 u
  Free u
  BinaryConstOp modulo c 0 s int(251)
  Free s
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end

function outer
  arg n int
  var b int
  var fa int
  var fb int
  var r int
  Args n
  BinaryConstOp multiply b 0 n int(1000000)
  Call 2 1 1 fn("start", same) 0 n fa
  Call 2 1 1 fn("start", same) 0 b fb
  BinaryOp add r 0 fa 0 fb
  Free n
  Free b
  Free fa
  Free fb
  Return 1 r
end

function same
  arg x int
  var r int
  Args x
  BinaryConstOp add r 0 x int(0)
  Free x
  Return 1 r
end
)";

TEST(ProgramCgCall, InterpretedCallReturnsPastItsLanding)
{
	program_result r = run_pcode_program(long_after_call);
	EXPECT_EQ(r.status, (int)((1 + 1000000 + 3000 + 3000000000ull) % 251)) << r.err;
}

// f1 keeps `count` promised-flat variables of `type` in registers (never
// written, so the promise holds) and calls f0, which leaves for the
// interpreter at once (generated code makes no exception of a number): each
// return enters f1's machine code through the entry of the checkpoint after
// the call, which tests the flag of v that f1 knows clear there. The code
// past the checkpoint loads the x87-held slots itself, so the entry must
// not: a second load leaves the stack one register deeper per variable and
// call, until the division on it gives a NaN. main exits with the number of
// the first call whose result is wrong.
std::string promised_flat_program(const std::string &type, int count)
{
	std::string vars;
	for (int i = 0; i < count; i++)
		vars += "  var g" + std::to_string(i) + " " + type + " flags=1\n";
	return R"(module "start"
function main
  var i int
  var k bool
  var a int
  var r int
  var msg unknown
  Args
  Load_Const i int(0)
  Label @loop 0
  BinaryConstOp add i 0 i int(1)
  Load_Const a int(1)
  Call 2 1 1 fn("start", f1) 1 a r
  BinaryConstOp equal k 0 r int(4)
  Jmp_False k @fail @fail
  BinaryConstOp less k 0 i int(20)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const i int(0)
  Label @fail 0
  Array_String msg ""
  Io 92 0 2 0 i msg
  Return 1 msg
end

function f0
  arg a int
  var c int
  var r int
  Args a
  UnaryOp exception_class c 0x10 a
  Load_Const r int(0)
  Return 1 r
end

function f1
  arg a int
  var n int
  var v real80
  var t real80
  var r int
)" + vars + R"(  Args a
  Load_Const v real80(4.25)
  Call 2 1 1 fn("start", f0) 1 a n
  BinaryConstOp divide_real t 0 v real80(1.0)
  UnaryOp to_int r 0 t
  Return 1 r
end
)";
}

// One and seven real80 variables (six on the x87 stack, one in memory), and
// a real64 one, which only the x87-only processor keeps on the x87 stack.
TEST(ProgramCgCall, EntryAfterCallKeepsX87HeldSlotsOnce)
{
	const struct {
		const char *type;
		int count;
	} cases[] = {{"real80", 1}, {"real80", 7}, {"real64", 1}};
	for (const auto &c : cases)
		for (const processor_model *p : {(const processor_model *)nullptr, &processor_model_named("x87 only")}) {
			SCOPED_TRACE(std::string(c.type) + " x" + std::to_string(c.count) + " on " + (p ? p->name : "default"));
			program_options o;
			o.processor = p;
			program_result r = run_pcode_program(promised_flat_program(c.type, c.count), o);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.out, "");
		}
}

}

// go (50) calls fib (50) as a spark, which on one worker runs as a call in
// main's execution (go's machine code makes it); main counts to 30000 and
// exits with status 7. Only ticks take the worker back for main: the fib
// calls are its calls to itself, which test the tick before they go past
// the first checkpoint of the callee, and their returns, which test none.
std::string recursing_spark()
{
	fib_shape f;
	f.self = "fn(\"start\", fib)";
	return R"(module "start"
function main
  var n int
  var s int
  var k bool
  var code int
  var msg unknown
  Args
  Load_Const n int(50)
  Call 2 1 1 fn("start", go) 0 n s
  Load_Const n int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp add n 0 n int(1)
  BinaryConstOp less k 0 n int(30000)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const code int(7)
  Array_String msg "counted"
  Io 92 0 2 0 code msg
  Return 1 msg
end

)" + fib_function(f) + R"(
function go
  arg n int
  var s int
  Args n
  Call 3 1 1 fn("start", fib) 0 n s
  Return 1 s
end

function go_spin
  arg n int
  var s int
  Args n
  Call 3 1 1 fn("start", spin) 0 n s
  Return 1 s
end

function go_skip
  arg n int
  var s int
  Args n
  Call 3 1 1 fn("start", skip) 0 n s
  Return 1 s
end

# Its first self-call never runs: the one after the label must test the
# tick (the one after that need not: only the return of the one before
# leads to it).
function skip
  arg n int
  var k bool
  var a int
  var fa int
  var fb int
  var r int
  Args n
  BinaryConstOp less k 0 n int(1)
  Jmp_False k @rec @small
  Label @small 0
  Return 1 n
  Label @rec 0
  BinaryConstOp subtract a 0 n int(1)
  BinaryConstOp less k 0 n int(0)
  Jmp_False k @later @later
  Call 2 1 1 fn("start", skip) 0 a fa
  Label @later 0
  Call 2 1 1 fn("start", skip) 0 a fa
  Call 2 1 1 fn("start", skip) 0 a fb
  BinaryOp add r 0 fa 0 fb
  Return 1 r
end

# A loop whose only checkpoint is the one after its call: the callee's
# first checkpoint tests the tick.
function spin
  arg n int
  var m int
  Args n
  Label @again 0
  Call 2 1 1 fn("start", step) 0 n m
  BinaryConstOp add n 0 m int(0)
  Jmp @again
  Return 1 n
end

function step
  arg n int
  var m int
  Args n
  BinaryConstOp add m 0 n int(1)
  Return 1 m
end
)";
}

TEST(ProgramCgCall, TicksReachSparksThatOnlyCallAndReturn)
{
	std::string spin = recursing_spark(), skip = recursing_spark();
	spin.replace(spin.find("fn(\"start\", go)"), 16, "fn(\"start\", go_spin)");
	skip.replace(skip.find("fn(\"start\", go)"), 16, "fn(\"start\", go_skip)");
	for (const std::string &program : {recursing_spark(), spin, skip}) {
		program_options o;
		o.args = {"--threads=1"};
		o.timeout_seconds = 120;
		program_result r = run_pcode_program(program, o);
		EXPECT_EQ(r.status, 7) << r.err;
		EXPECT_EQ(r.err, "counted\r\n");
	}
}

// far (x, d) calls itself d times and returns x times 1000 ** d: the
// argument turns into a long integer on the way down (its multiplication
// leaves for the interpreter; two results return to the caller's
// checkpoint, which knows nothing of them), so that calls of far pass a
// pointer in a flat argument, from generated code and from the interpreter.
// The first test of far's start finds it, and a call of far by itself that
// does not know its argument flat does not go past that test.
std::string growing_argument_program()
{
	return fib_example_with(R"(module "fib"
function far0
  arg n int
  var d int
  var r int
  Args n
  Load_Const d int(14)
  Call 2 1 2 fn("fib", far) 0 n 0 d r
  Return 1 r
end

function far
  arg x int
  arg d int
  var k bool
  var y int
  var z int
  var e int
  var r int
  Args x d
  BinaryConstOp less k 0 d int(1)
  Jmp_False k @rec @done
  Label @done 0
  Return 1 x
  Label @rec 0
  Call 2 2 1 fn("fib", times1000) 0 x y z
  BinaryConstOp subtract e 0 d int(1)
  Call 2 1 2 fn("fib", far) 0 y 0 e r
  Return 1 r
end

function times1000
  .returns 2
  arg x int
  var y int
  var z int
  Args x
  BinaryConstOp multiply y 0 x int(1000)
  Load_Const z int(0)
  Return 1 y 1 z
end
)");
}

TEST(ProgramCgCall, SelfCallsTestArgumentsTheyDoNotKnowFlat)
{
	const struct {
		const char *n, *want;
	} rows[] = {
		{"7", "7000000000000000000000000000000000000000000\n"},
		{"0", "0\n"},
		{"4000000000", "4000000000000000000000000000000000000000000000000000\n"},
	};
	for (const auto &row : rows) {
		program_options o;
		o.args = {row.n};
		program_result r = run_pcode_program(growing_argument_program(), o);
		EXPECT_EQ(r.status, 0) << row.n << r.err;
		EXPECT_EQ(r.out, row.want) << row.n;
	}
}
