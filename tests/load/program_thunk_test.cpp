// Whole programs whose operands are the results of calls in each call mode:
// strict (a value in place), lazy (an unevaluated call), spark and weak spark
// (a call that may run on another worker, or still run as a call in its
// caller's execution while every worker is busy). An operation must give the
// same answer whichever way its operand arrived, on one worker and on many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/codegen/random_program.h"
#include "tests/support/program.h"

namespace {

const int call_modes[] = {2, 5, 3, 4};	// strict, lazy, spark, weak spark

// One `_const` operation checked by a program: x op c on an unsigned type of
// `bits` bits, c written as the code stores it.
struct const_case {
	unsigned bits;
	int op;
	int64_t stored;	// the constant's word: negative when its top bit is set
	uint64_t x;
};

std::vector<const_case> unsigned_const_cases()
{
	static const int ops[] = {rp::O_ADD, rp::O_SUB, rp::O_MUL, rp::O_DIV, rp::O_MOD, rp::O_POW, rp::O_AND, rp::O_OR,
				  rp::O_XOR, rp::O_SHL, rp::O_SHR, rp::O_ROL, rp::O_ROR, rp::O_BTS, rp::O_BTR, rp::O_BTC,
				  rp::O_EQ,  rp::O_NE,  rp::O_LT,  rp::O_LE,  rp::O_GT,  rp::O_GE,  rp::O_BT};
	std::vector<const_case> v;
	for (unsigned bits : {8u, 16u, 32u, 64u}) {
		// All ones, and the lowest word of the upper half that a `_const`
		// operand can hold.
		int64_t low = bits < 32 ? -(1ll << (bits - 1)) : -(1ll << 30);
		uint64_t high_x = (1ull << (bits - 1)) | 5;
		for (int op : ops)
			for (int64_t c : {-1ll, low})
				for (uint64_t x : {5ull, high_x})
					v.push_back({bits, op, c, x});
	}
	return v;
}

std::string describe(const const_case &c)
{
	return "uint" + std::to_string(c.bits) + " " + std::to_string(c.x) + " " + rp::op_name(c.op) + " " + std::to_string(c.stored);
}

// main calls check<i> for every case; check<i> gets x from v<i> in call mode
// `mode`, applies the operation and compares with the model's answer. A
// mismatch ends the program with status 1 and the case as its message.
std::string unsigned_const_program(const std::vector<const_case> &cases, int mode)
{
	std::string main = "module \"start\"\nfunction main\n  var a int\n  var code int\n  var msg unknown\n";
	std::string body = "  Args\n";
	std::string fns;
	for (size_t i = 0; i < cases.size(); i++) {
		const const_case &c = cases[i];
		std::string id = std::to_string(i), t = "uint" + std::to_string(c.bits);
		rp::rtype rt = {rp::K_FIX, c.bits, true};
		rp::value want = rp::fix_binary(c.op, rt, c.x, (uint64_t)c.stored & rp::width_mask(c.bits));
		main += "  var k" + id + " bool\n";
		body += "  Load_Const a int(0)\n  Call 2 1 1 fn(\"start\", check" + id + ") 1 a k" + id + "\n  Jmp_False k" + id +
			" @bad" + id + " @bad" + id + "\n";
		fns += "function v" + id + "\n  arg a int\n  var x " + t + "\n  Args a\n  Free a\n  Load_Const x int(" +
		       std::to_string(c.x) + ")\n  Return 1 x\nend\n";
		fns += "function check" + id + "\n  arg a int\n  var x " + t + "\n  var r " + (rp::op_is_compare(c.op) ? "bool" : t) +
		       "\n  var e " + t + "\n  var k bool\n  Args a\n";
		fns += "  Call " + std::to_string(mode) + " 1 1 fn(\"start\", v" + id + ") 1 a x\n";
		fns += std::string("  BinaryConstOp ") + rp::op_name(c.op) + " r 0 x int(" + std::to_string(c.stored) + ")\n  Free x\n";
		if (!rp::op_is_compare(c.op))
			fns += "  Load_Const e int(" + std::to_string(want.u) + ")\n  BinaryOp equal k 0 r 0 e\n  Free r\n  Free e\n  Return 1 k\n";
		else if (want.b)
			fns += "  Return 1 r\n";
		else
			fns += "  UnaryOp not k 0 r\n  Free r\n  Return 1 k\n";
		fns += "end\n";
	}
	body += "  Load_Const code int(0)\n  Array_String msg \"\"\n  Io 92 0 2 0 code msg\n  Return 1 msg\n";
	for (size_t i = 0; i < cases.size(); i++) {
		std::string id = std::to_string(i);
		body += "  Label @bad" + id + " 0\n  Load_Const code int(1)\n  Array_String msg \"" + describe(cases[i]) +
			"\"\n  Io 92 0 2 0 code msg\n  Return 1 msg\n";
	}
	return main + body + "end\n" + fns;
}

// A lazy or sparked operand with an unsigned constant stored as a negative
// word (uint16 0xffff as -1) used to stop the program with an internal error
// in the lazy operator's constant.
TEST(ProgramThunk, UnsignedConstantOnEveryOperand)
{
	std::vector<const_case> cases = unsigned_const_cases();
	for (int mode : call_modes) {
		std::string text = unsigned_const_program(cases, mode);
		for (const char *threads : {"--threads=1", "--threads=4"}) {
			if (mode == 2 && threads[10] != '1')
				continue;
			program_options o;
			o.args = {threads};
			program_result r = run_pcode_program(text, o);
			EXPECT_EQ(r.status, 0) << "call mode " << mode << " " << threads << "\n" << r.err;
			EXPECT_EQ(r.err, "") << "call mode " << mode << " " << threads;
		}
	}
}

// to_int of a real NaN that a call returns. A value that passes through a
// thunk (a lazy call's, a spark's) is boxed on the way, and boxing makes a
// NaN the exception "Floating-point NaN" (type 17), which to_int passes on;
// a strict call hands the NaN itself over, which to_int turns into its own
// exception (type 18). A spark is split off at its call, so its result always
// comes through its thunk, also while no other worker could take it.
TEST(ProgramThunk, NanThroughEachCallModeToInt)
{
	for (const char *type : {"real32", "real64", "real80"}) {
		for (int mode : call_modes) {
			std::string text = std::string(R"(module "start"
function main
  var a int
  var x )") + type + R"(
  var y )" + type + R"(
  var i int
  var j int
  var t int
  var u int
  var s int
  var msg unknown
  Args
  Load_Const a int(0)
  Call )" + std::to_string(mode) + R"( 1 1 fn("start", v) 1 a x
  UnaryOp to_int i 0 x
  BinaryConstOp add y 0 x )" + type + R"((1)
  Free x
  UnaryOp to_int j 0 y
  Free y
  UnaryOp exception_type t 0x10 i
  UnaryOp exception_type u 0x10 j
  Free i
  Free j
  BinaryConstOp multiply s 0 t int(10)
  Free t
  BinaryOp add s 0 s 1 u
  BinaryConstOp subtract s 0 s int(150)
  Array_String msg ""
  Io 92 0 2 0 s msg
  Return 1 msg
end
function v
  arg a int
  var z )" + type + R"(
  var n )" + type + R"(
  Args a
  Free a
  Load_Const z )" + type + R"((0)
  BinaryOp divide_real n 0 z 0 z
  Free z
  Return 1 n
end
)";
			// Both to_int results' types t and u as 10 t + u - 150.
			int want = mode == 2 ? 10 * 18 + 18 - 150 : 10 * 17 + 17 - 150;
			for (const char *threads : {"--threads=1", "--threads=4"}) {
				program_options o;
				o.args = {threads};
				program_result r = run_pcode_program(text, o);
				EXPECT_EQ(r.status, want) << type << ", call mode " << mode << " " << threads << "\n" << r.err;
			}
		}
	}
}

// A constant outside the range of `_const` operands is loaded into the
// function's scratch slot and the operation takes it from there. The slot
// keeps the type of its first use (here the `int` of the first compare), so
// the lazy operator built for the uint64 compare boxes 4 bytes of its
// constant: "copy_from_function_reference_to_frame: invalid type tag 7,8,4".
// Found by the random programs (seeds 1438, 2007, 2301); disabled until the
// translator types its scratch slot for each use.
TEST(ProgramThunk, DISABLED_ConstantLoadedApartKeepsItsType)
{
	for (int mode : call_modes) {
		std::string text = R"(module "start"
function main
  var a int
  var k bool
  var x uint64
  var j bool
  var c int
  var msg unknown
  Args
  Load_Const a int(5)
  BinaryConstOp greater_equal k 0 a int(-2147483648)
  Call )" + std::to_string(mode) + R"( 1 1 fn("start", g) 1 a x
  BinaryConstOp greater j 0 x int(-2147483648)
  Free x
  Jmp_False j @no @exc
  Load_Const c int(1)
  Jmp @end
  Label @no 0
  Load_Const c int(3)
  Jmp @end
  Label @exc 0
  Load_Const c int(2)
  Label @end 0
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end
function g
  arg n int
  var x uint64
  Args n
  Free n
  Load_Const x int(4)
  Return 1 x
end
)";
		// 4 > 2^64 - 2^31 does not hold.
		program_result r = run_pcode_program(text);
		EXPECT_EQ(r.status, 3) << "call mode " << mode << "\n" << r.err;
	}
}

} // namespace
