// Whole programs whose operands are the results of calls in each call mode:
// strict (a value in place), lazy (an unevaluated call), spark and weak spark
// (a call that may run on another worker, or still run as a call in its
// caller's execution while every worker is busy). An operation must give the
// same answer whichever way its operand arrived, on one worker and on many;
// a program that ends while work it dropped still runs ends the same way on
// every run.
//
// Whole programs around sparks made while no other worker could take them:
// such a spark's callee runs as a call in its caller's execution until a tick
// or the waiting-list walk splits it off. Every observable outcome must be
// that of a spark split at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/codegen/random_program.h"
#include "tests/programs/program_sources.h"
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
// word (uint16 0xffff as -1) gives the unsigned value, with no internal error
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

// The function "start" 1, v(a): a NaN of the real type, 0 / 0.
std::string nan_function(const std::string &type)
{
	return "function v\n  arg a int\n  var z " + type + "\n  var n " + type + "\n  Args a\n  Free a\n  Load_Const z " + type +
	       "(0)\n  BinaryOp divide_real n 0 z 0 z\n  Free z\n  Return 1 n\nend\n";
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
)" + nan_function(type);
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

// The same through a spark made twice at one place: the second time the
// interpreter finds the callee in its caller's cache and takes its usual
// call, which makes a spark that no worker could take a plain call; a real
// result still comes through the spark's thunk (exception type 17 both
// times, reported as 10 t + u - 150).
TEST(ProgramThunk, NanThroughASparkMadeAgain)
{
	for (const char *type : {"real32", "real64", "real80"}) {
		std::string t = type;
		std::string text = R"(module "start"
function main
  var a int
  var x )" + t + R"(
  var y )" + t + R"(
  var i int
  var j int
  var p int
  var q int
  var s int
  var msg unknown
  Args
  Load_Const a int(0)
  Call 3 1 1 fn("start", v) 0 a x
  UnaryOp to_int i 0 x
  Free x
  Call 3 1 1 fn("start", v) 1 a y
  UnaryOp to_int j 0 y
  Free y
  UnaryOp exception_type p 0x10 i
  UnaryOp exception_type q 0x10 j
  Free i
  Free j
  BinaryConstOp multiply s 0 p int(10)
  Free p
  BinaryOp add s 0 s 1 q
  BinaryConstOp subtract s 0 s int(150)
  Array_String msg ""
  Io 92 0 2 0 s msg
  Return 1 msg
end
)" + nan_function(t);
		for (const char *threads : {"--threads=1", "--threads=4"}) {
			program_options o;
			o.args = {threads};
			program_result r = run_pcode_program(text, o);
			EXPECT_EQ(r.status, 10 * 17 + 17 - 150) << type << " " << threads << "\n" << r.err;
		}
	}
}

// A program whose operands are partly results of calls in every mode, of
// functions that run for a while (so that sparks are still running or queued
// when it ends), dropped unevaluated now and then: f makes about 80 operations
// on them and returns the sum of a few; main adds f's result of three calls
// and ends at once, leaving what is still running to be ended, either by
// returning (ended with the cancellation) or by exiting (Io 92, ended with
// the exit). With leave_flat, f frees no operator result at its end: its
// return releases those still holding a value (a lazy operator built while
// an operand was still running, an exception).
std::string dropped_work_program(uint64_t seed, bool exit_at_end, bool leave_flat = false)
{
	static const char *const types[] = {"int", "int32", "uint8", "uint16", "uint32", "uint64", "real32"};
	const unsigned n_types = sizeof types / sizeof types[0];
	rp::rng r(seed);
	std::string vars = "  arg n int\n", code = "  Args n\n";
	std::vector<std::string> live[n_types], alive, results;
	unsigned count = 0;
	auto var = [&](const std::string &t) {
		std::string v = "x" + std::to_string(++count);
		vars += "  var " + v + " " + t + "\n";
		alive.push_back(v);
		return v;
	};
	auto forget = [&](const std::string &v) { alive.erase(std::find(alive.begin(), alive.end(), v)); };
	for (unsigned ops = 0; ops < 80;) {
		unsigned k = r.below(n_types);
		std::string t = types[k];
		bool real = t == "real32";
		unsigned c = r.below(100);
		if (c < 35 || live[k].size() < 2) {
			static const int modes[] = {3, 4, 5, 3, 4, 5, 2, 0};
			std::string v = var(t), a = var("int");
			code += "  BinaryConstOp add " + a + " 0 n int(" + std::to_string(r.below(100)) + ")\n";
			code += "  Call " + std::to_string(modes[r.below(8)]) + " 1 1 fn(\"start\", g_" + t + ") 1 " + a + " " + v + "\n";
			forget(a);
			live[k].push_back(v);
		} else if (c < 80) {
			const std::string &a = live[k][r.below((unsigned)live[k].size())];
			const std::string &b = live[k][r.below((unsigned)live[k].size())];
			std::string wait = r.chance(30) ? "0x10" : "0";
			ops++;
			if (r.chance(25)) {
				std::string op = r.pick(std::vector<std::string>{"equal", "less", "greater"});
				code += "  BinaryOp " + op + " " + var("bool") + " " + wait + " " + a + " 0 " + b + "\n";
				results.push_back(alive.back());
				continue;
			}
			if (real && r.chance(30)) {
				code += "  UnaryOp is_exception " + var("bool") + " " + wait + " " + a + "\n";
				results.push_back(alive.back());
				continue;
			}
			std::string v = var(t);
			results.push_back(v);
			if (real) {
				std::string op = r.pick(std::vector<std::string>{"add", "subtract", "multiply", "divide_real"});
				code += "  BinaryOp " + op + " " + v + " " + wait + " " + a + " 0 " + b + "\n";
			} else if (r.chance(50)) {
				std::string op = r.pick(std::vector<std::string>{"add", "subtract", "multiply", "and", "xor", "or"});
				code += "  BinaryOp " + op + " " + v + " " + wait + " " + a + " 0 " + b + "\n";
			} else {
				std::string op = r.pick(std::vector<std::string>{"add", "subtract", "multiply", "and", "xor", "or"});
				// Unsigned constants with the top bit set as the code stores them.
				long long cst = t[0] == 'u' && r.chance(40) ? -1 - (long long)r.below(8) : (long long)r.below(50) - 5;
				code += "  BinaryConstOp " + op + " " + v + " 0 " + a + " int(" + std::to_string(cst) + ")\n";
			}
			live[k].push_back(v);
		} else if (c < 88) {
			code += "  Eval " + live[k][r.below((unsigned)live[k].size())] + "\n";
		} else {
			size_t i = r.below((unsigned)live[k].size());
			code += "  Free " + live[k][i] + "\n";
			forget(live[k][i]);
			live[k].erase(live[k].begin() + (long)i);
		}
	}
	std::string acc = var("int");
	code += "  Load_Const " + acc + " int(0)\n";
	for (unsigned k = 0; k < n_types; k++) {
		if (live[k].empty() || std::string(types[k]) == "real32")
			continue;
		std::string i = var("int"), sum = var("int");
		code += "  UnaryOp to_int " + i + " 0 " + live[k][r.below((unsigned)live[k].size())] + "\n";
		code += "  BinaryOp add " + sum + " 0 " + acc + " 0 " + i + "\n";
		acc = sum;
	}
	for (const std::string &v : alive)
		if (v != acc && !(leave_flat && std::find(results.begin(), results.end(), v) != results.end()))
			code += "  Free " + v + "\n";
	std::string f = "function f\n" + vars + code + "  Free n\n  Return 1 " + acc + "\nend\n";
	std::string g;
	for (const char *t : types) {
		bool real = std::string(t) == "real32";
		// Runs 0 to 700 steps; the real one makes 0 / 0 for some arguments.
		g += std::string("function g_") + t + "\n  arg n int\n  var c int\n  var k bool\n  var s " + t + "\n" +
		     (real ? "  var d int\n  var z real32\n" : "") + "  Args n\n  BinaryConstOp and c 0 n int(7)\n  BinaryConstOp multiply c 0 c int(" +
		     std::to_string(r.pick(std::vector<int>{0, 1, 5, 20, 100})) + ")\n";
		if (real)
			g += "  BinaryConstOp modulo d 0 n int(5)\n  UnaryOp from_int s 0 d\n  Free d\n  Load_Const z real32(0)\n"
			     "  BinaryOp divide_real s 0 z 0 s\n  Free z\n";
		else
			g += "  Load_Const s int(" + std::to_string(r.below(100)) + ")\n";
		g += std::string("  Label @top 0\n  Checkpoint\n  BinaryConstOp greater k 0 c int(0)\n  Jmp_False k @end @end\n") +
		     "  BinaryConstOp subtract c 0 c int(1)\n" +
		     (real ? "  BinaryConstOp multiply s 0 s real32(1.5)\n" : "  BinaryConstOp multiply s 0 s int(3)\n  BinaryConstOp add s 0 s int(1)\n") +
		     "  Jmp @top\n  Label @end 0\n  Free n\n  Free c\n  Free k\n  Return 1 s\nend\n";
	}
	std::string end = exit_at_end ? "  Array_String msg \"end\"\n  Io 92 0 2 0 c msg\n  Return 1 msg\n"
				      : "  Free c\n  Load_Const msg \"\"\n  Return 1 msg\n";
	return R"(module "start"
function main
  var n int
  var r int
  var s int
  var i int
  var k bool
  var c int
  var msg unknown
  Args
  Load_Const s int(0)
  Load_Const i int(3)
  Label @top 0
  Checkpoint
  BinaryConstOp greater k 0 i int(0)
  Jmp_False k @end @end
  BinaryConstOp subtract i 0 i int(1)
  Copy n 0 i
  Call 2 1 1 fn("start", f) 1 n r
  BinaryOp add s 0 s 1 r
  Jmp @top
  Label @end 0
  Free k
  Free i
  BinaryConstOp and c 0 s int(127)
  Free s
)" + end + "end\n" + f + g;
}

// A program that ends while work it no longer wants still runs must end the
// same way every time: nothing left behind ("amalloc_done: small block
// memory leak" on some runs with many threads), the same status and output.
// Each program runs VESK_THUNK_RUNS times (default 3) in each mode, on the
// default number of threads; compiled and interpreted runs must agree too.
// The first seed runs also with the operator results left to f's return.
// A stress run: more runs (VESK_THUNK_RUNS=200) of a build configured with
// -DVESK_RACE_WIDEN=ON, which gives way at the threads' hand-over points.
TEST(ProgramThunk, EndingWithWorkStillRunningIsTheSameEveryRun)
{
	const char *e = getenv("VESK_THUNK_RUNS");
	unsigned runs = e && *e ? (unsigned)strtoul(e, nullptr, 0) : 3;
	for (uint64_t seed : {1u, 2u}) {
		for (int variant = 0; variant < (seed == 1 ? 4 : 2); variant++) {
			bool exit_at_end = variant & 1, leave_flat = variant & 2;
			std::string text = dropped_work_program(seed, exit_at_end, leave_flat);
			std::vector<uint8_t> image;
			std::string error;
			ASSERT_TRUE(asm_assemble({{"test.vasm", text}}, {}, image, error)) << error;
			std::string dir = pcd_temp_dir();
			pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
			std::string exe = dir + "/vesk";
			ASSERT_TRUE(program_link_or_copy(VESK_BINARY, exe));
			std::string first, what = "seed " + std::to_string(seed) + (exit_at_end ? ", exit" : ", return") +
						  (leave_flat ? ", results left to the return" : "");
			for (unsigned i = 0; i < 2 * runs; i++) {
				std::vector<std::string> argv = {exe, "--nosave"};
				if (i % 2)
					argv.push_back("--chicken=cg");
				program_result r = program_exec(argv, {});
				std::string got = "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
				if (i == 0)
					first = got;
				EXPECT_EQ(got, first) << what << ", run " << i / 2 << (i % 2 ? " interpreted" : " compiled");
				if (got != first)
					break;
			}
			EXPECT_EQ(first.find("INTERNAL"), std::string::npos) << what << ": " << first;
			pcd_remove_tree(dir);
		}
	}
}

// A constant outside the range of `_const` operands is loaded into a scratch
// slot and the operation takes it from there. A slot has one type for the
// whole function, so the int constant of the first compare and the uint64
// constant of the second need slots of their own: with one shared slot typed
// by its first use, the lazy operator built for the uint64 compare boxed 4
// bytes of its constant ("copy_from_function_reference_to_frame: invalid
// type tag 7,8,4"). Found by the random programs (seeds 1438, 2007, 2301).
TEST(ProgramThunk, ConstantLoadedApartKeepsItsType)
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

// The same for the scratch slot of a compare-and-select that takes the first
// of its two steps apart from its destination: it serves a real32 select,
// then a real64 one whose operand arrives as a call's result.
TEST(ProgramThunk, CompareAndSelectApartKeepsItsType)
{
	for (int mode : call_modes) {
		std::string text = R"(module "start"
function main
  var a int
  var f1 real32
  var f2 real32
  var f3 real32
  var x real64
  var y real64
  var z real64
  var e bool
  var s int
  var msg unknown
  Args
  Load_Const a int(5)
  Load_Const f1 real32(1.0)
  Load_Const f2 real32(2.0)
  Load_Const f3 real32(3.0)
  Cmp_Select greater_equal f1 0 f1 0 f2 0 f3 0 f1
  Call )" + std::to_string(mode) + R"( 1 1 fn("start", g) 1 a x
  Load_Const y real64(2.0)
  Load_Const z real64(7.0)
  Cmp_Select greater_equal x 0 x 0 y 0 y 0 z
  BinaryOp greater e 0 x 0 y
  Jmp_False e @no @exc
  Load_Const s int(1)
  Jmp @end
  Label @no 0
  Load_Const s int(3)
  Jmp @end
  Label @exc 0
  Load_Const s int(2)
  Label @end 0
  Array_String msg ""
  Io 92 0 2 0 s msg
  Return 1 msg
end
function g
  arg n int
  var r real64
  Args n
  Free n
  Load_Const r real64(4.0)
  Return 1 r
end
)";
		// 4 >= 2 selects z (7), which is greater than 2.
		program_result r = run_pcode_program(text);
		EXPECT_EQ(r.status, 1) << "call mode " << mode << "\n" << r.err;
	}
}

} // namespace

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
