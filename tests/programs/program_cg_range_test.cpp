// Whole programs whose compiled code drops overflow tests that a compare
// before them makes impossible: at the ends of the 32-bit range the
// arithmetic that can still overflow must still give the long result, and a
// function calling itself down to there must too. Each program runs compiled
// and interpreted, and both must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program.h"

namespace {

// f (n): "n OP limit" as a compare that only its jump reads; where it is
// false, n ARITH step; where it is true, n + 0.
struct range_case {
	const char *op;
	long long limit;
	const char *arith;
	long long step;
	long long n;
	long long expected;
};

std::string n(long long v) { return "int(" + std::to_string(v) + ")"; }

// main calls every f_i with its n and exits with 1 + the first case whose
// result differs, 0 when all agree.
std::string range_program(const std::vector<range_case> &cases)
{
	std::string main = R"(module "start"
function main
  var c int
  var msg unknown
)";
	std::string body, functions;
	for (size_t i = 0; i < cases.size(); i++) {
		const range_case &k = cases[i];
		std::string s = std::to_string(i);
		main += "  var n" + s + " int\n  var r" + s + " int\n  var e" + s + " int\n  var k" + s + " bool\n";
		body += "  Load_Const n" + s + " " + n(k.n) + "\n  Call 2 1 1 fn(\"start\", f" + s + ") 0 n" + s + " r" + s +
			"\n  Load_Const e" + s + " " + n(k.expected) + "\n  BinaryOp equal k" + s + " 0 r" + s + " 0 e" + s +
			"\n  Jmp_False k" + s + " @bad" + s + " @bad" + s + "\n";
		functions += "\nfunction f" + s + R"(
  arg n int
  var k bool
  var a int
  Args n
  BinaryConstOp )" + k.op + " k 0x100 n " + n(k.limit) + R"(
  Jmp_False k @false @true
  Label @true 0
  BinaryConstOp add a 0 n int(0)
  Return 1 a
  Label @false 0
  BinaryConstOp )" + k.arith + " a 0 n " + n(k.step) + R"(
  Return 1 a
end
)";
	}
	body += "  Load_Const c int(0)\n  Jmp @out\n";
	for (size_t i = 0; i < cases.size(); i++)
		body += "  Label @bad" + std::to_string(i) + " 0\n  Load_Const c " + n((long long)i + 1) + "\n  Jmp @out\n";
	body += "  Label @out 0\n  Array_String msg \"\"\n  Io 92 0 2 0 c msg\n  Return 1 msg\nend\n";
	return main + "  Args\n" + body + functions;
}

TEST(ProgramCgRange, OverflowsAtTheEdgesOfACompare)
{
	const long long min = -2147483648LL, max = 2147483647LL;
	const std::vector<range_case> cases = {
		// n >= INT_MIN + 1 where "less" is false: n - 1 fits, n - 2 does not.
		{"less", min + 1, "subtract", 1, min + 1, min},
		{"less", min + 1, "subtract", 2, min + 1, min - 1},
		{"less", min + 2, "subtract", 2, min + 2, min},
		{"less", 2, "subtract", 2, 5, 3},
		// n <= -2 where "greater" is false: n + 1 fits, n - 1 does not.
		{"greater", -2, "add", 1, min, min + 1},
		{"greater", -2, "subtract", 1, min, min - 1},
		// n > INT_MAX - 2 where "less_equal" is false: n - 3 fits, n + 1 does not.
		{"less_equal", max - 2, "subtract", 3, max, max - 3},
		{"less_equal", max - 2, "add", 1, max, max + 1},
		{"less_equal", max - 2, "add", 1, max - 1, max},
		// n < 0 where "greater_equal" is false: n + INT_MAX fits, n - 1 does not.
		{"greater_equal", 0, "add", max, min, -1},
		{"greater_equal", 0, "subtract", 1, min, min - 1},
	};
	program_result r = run_pcode_program(range_program(cases));
	EXPECT_EQ(r.status, 0) << r.err;
}

// down (n) = n - 5 below the limit, else down (n - 1): the calls of itself
// come in with n in a register, and the last one's n - 5 leaves the 32 bits.
TEST(ProgramCgRange, SelfCallsDownToTheEdge)
{
	const long long min = -2147483648LL;
	struct {
		long long start, limit, expected;
	} cases[] = {
		{min + 40, min + 4, min + 3 - 5},
		{min + 40, min + 9, min + 8 - 5},
		{100, 3, -3},
	};
	for (auto &c : cases) {
		std::string program = R"(module "start"
function main
  var n int
  var r int
  var e int
  var t int
  var x int
  var msg unknown
  Args
  Load_Const n )" + n(c.start) + R"(
  Call 2 1 1 fn("start", down) 0 n r
  Load_Const e )" + n(c.expected) + R"(
  BinaryOp subtract t 0 r 0 e
  BinaryConstOp modulo x 0 t int(251)
  Array_String msg ""
  Io 92 0 2 0 x msg
  Return 1 msg
end

function down
  arg n int
  var k bool
  var m int
  var r int
  Args n
  BinaryConstOp less k 0x100 n )" + n(c.limit) + R"(
  Jmp_False k @rec @small
  Label @small 0
  BinaryConstOp subtract r 0 n int(5)
  Return 1 r
  Label @rec 0
  BinaryConstOp subtract m 0 n int(1)
  Call 2 1 1 fn("start", down) 0 m r
  Return 1 r
end
)";
		program_result r = run_pcode_program(program);
		EXPECT_EQ(r.status, 0) << c.start << " " << c.limit << r.err;
	}
}

} // namespace
