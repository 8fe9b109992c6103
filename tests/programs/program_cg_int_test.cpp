// Whole programs of integer and boolean code: a loop of FIXED operations of
// every size, INT operations that outgrow 32 bits and continue as long
// integers, divisions by zero and compares, run compiled and interpreted
// (the program support compares the two runs) against values computed here;
// and the count of escapes that shows a loop of integer code staying in
// machine code.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/vasm_library.h"
#include "tests/support/program.h"

namespace {

// decimal, write_all and print: the numbers of the output.
const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print;

// The loop: FIXED int32 hash arithmetic (multiply, add, shifts, rotate,
// xor, divide and modulo by a divisor that is 0 once), an int8 counter that
// wraps, an int64 generator, INT sums, one of which outgrows 32 bits.
std::string loop_program(int n)
{
	return R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var i int
  var k bool
  var s int
  var t int
  var u int
  var h int32
  var x int32
  var e int32
  var d int32
  var b int8
  var q int64
  var m int64
  var a int64
  var v int
  var r unknown
  Args
  Line_Position 10
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Load_Const i int(0)
  Load_Const s int(0)
  Load_Const u int(0)
  Load_Const h int(17)
  Load_Const x int(0)
  Load_Const b int(0)
  Load_Const q int(1)
  Load_Const m int(6364136223846793005)
  Load_Const a int(1442695040888963407)
  Label @loop 0
  Checkpoint
  UnaryOp from_int e 0 i
  BinaryConstOp multiply h 0 h int(31)
  BinaryOp add h 0 h 0 e
  BinaryConstOp shr d 0 h int(3)
  BinaryOp xor x 0 x 0 d
  BinaryConstOp rol h 0 h int(5)
  BinaryConstOp subtract d 0 e int(5)
  BinaryOp divide_int d 0 h 0 d
  BinaryOp add x 0 x 0 d
  BinaryConstOp modulo d 0 h int(7)
  BinaryOp subtract x 0 x 0 d
  BinaryConstOp add b 0 b int(7)
  BinaryOp multiply q 0 q 0 m
  BinaryOp add q 0 q 0 a
  BinaryOp multiply t 0 i 0 i
  BinaryOp add s 0 s 0 t
  BinaryConstOp and t 0 i int(7)
  BinaryOp add u 0 u 0 t
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 s w0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 u w1
  BinaryConstOp and h 0 h int(1073741823)
  UnaryOp to_int v 0 h
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 v w0
  BinaryConstOp and x 0 x int(1073741823)
  UnaryOp to_int v 0 x
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 v w1
  BinaryConstOp add b 0 b int(-128)
  UnaryOp to_int v 0 b
  BinaryConstOp add v 0 v int(256)
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 v w0
  BinaryConstOp shr q 0 q int(40)
  BinaryConstOp and q 0 q int(8388607)
  UnaryOp to_int v 0 q
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 v w1
  Free out
  Free w1
  Free v
  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string expected(int n)
{
	uint64_t s = 0, u = 0;
	int32_t h = 17, x = 0;
	int8_t b = 0;
	uint64_t q = 1;
	for (int i = 0; i < n; i++) {
		int32_t e = i;
		h = (int32_t)((uint32_t)h * 31u + (uint32_t)e);
		x ^= h >> 3;
		h = (int32_t)((uint32_t)h << 5 | (uint32_t)h >> 27);
		int32_t d = e - 5;
		d = d == 0 ? 0 : d == -1 ? (int32_t)(0u - (uint32_t)h) : h / d;
		x = (int32_t)((uint32_t)x + (uint32_t)d);
		x = (int32_t)((uint32_t)x - (uint32_t)(h % 7));
		b = (int8_t)(b + 7);
		q = q * 6364136223846793005ull + 1442695040888963407ull;
		s += (uint64_t)i * (uint64_t)i;
		u += (uint64_t)(i & 7);
	}
	std::ostringstream o;
	o << s << "\n" << u << "\n" << (h & 1073741823) << "\n" << (x & 1073741823) << "\n" << (int)(int8_t)(b - 128) + 256
	  << "\n" << ((int64_t)q >> 40 & 8388607) << "\n";
	return o.str();
}

TEST(ProgramCgInt, IntegerLoopMatchesTheInterpreter)
{
	for (int n : {10, 3000}) {
		program_result r = run_pcode_program(loop_program(n));
		EXPECT_EQ(r.status, 0) << n << r.err;
		EXPECT_EQ(r.out, expected(n)) << n << r.err;
	}
}

// The escapes counted for main with --profile=escape, compiled.
uint64_t main_escapes(const std::string &program)
{
	program_options o;
	o.args = {"--profile=escape"};
	o.modes = program_options::COMPILED;
	program_result r = run_pcode_program(program, o);
	EXPECT_EQ(r.status, 0) << r.err;
	// "function:line count opcode,position" per instruction that escaped.
	uint64_t escapes = 0;
	std::regex item(" main:(\\d+) +(\\d+) ");
	for (std::sregex_iterator i(r.err.begin(), r.err.end(), item), end; i != end; ++i)
		escapes += std::stoull((*i)[2]);
	return escapes;
}

// With only flat values in range an iteration never leaves the machine
// code. Once the sum of squares is a long integer, its addition leaves at
// every iteration, which shows that the escapes of compiled code are counted.
TEST(ProgramCgInt, IntegerLoopRunsWithoutEscapes)
{
	const int n = 20000;
	std::string with_sum = loop_program(n), without = with_sum;
	const std::string sum = "  BinaryOp add s 0 s 0 t\n";
	size_t at = without.find(sum);
	ASSERT_NE(at, std::string::npos);
	without.erase(at, sum.size());
	EXPECT_LT(main_escapes(without), (uint64_t)n / 100);
	// s passes 2^31 at i = 1861.
	EXPECT_GT(main_escapes(with_sum), (uint64_t)n - 2000);
}

} // namespace
