// Whole programs whose loops keep slots in registers: real64 loops through
// infinities, NaNs and signed zeros (with branches inside the loop), an
// integer loop whose cached sum outgrows 32 bits and that leaves from its
// middle, conversions that escape inside the loop, random reads from an
// array that the loop grows by appends, and random reads summed with every
// general register holding an integer, also across calls of the runtime
// that clobber ECX and EDX, and real constants read after such a call (EDX
// holds the pointer they are read through). Each runs compiled and interpreted (the program
// support compares the two runs), with the tick firing all the time, and as
// on processors without AVX, SSE4.1 or SSE2 (the runtime hides their
// features), against values computed here.
//
// What compiled code knows about frame flag bytes across labels: a value
// known flat on every path into a label is not tested again there. The
// programs make a variable hold a long integer where a label or a loop head
// could wrongly keep it as flat: from a call in a loop (the loop head must
// assume less and the function is compiled again), on one arm of a branch
// only, and from an escape of compiled code that the interpreter finishes
// before it enters the loop head again (the entry must test the flag byte).
// The program support runs each program compiled and interpreted and
// compares the two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/vasm_library.h"
#include "tests/support/vasm_loop.h"

namespace {

const std::string helpers = std::string(cg_vasm_decimal) + cg_vasm_write_all + cg_vasm_print;

// Prints the int variables in order, a line each, and frees the world.
std::string print(std::initializer_list<const char *> vars)
{
	std::string p;
	const char *w[2] = {"w0", "w1"};
	unsigned k = 0;
	for (const char *v : vars) {
		p += std::string("  Call 2 1 3 fn(\"start\", print) 1 ") + w[k] + " 0 out 1 " + v + " " + w[k ^ 1] + "\n";
		k ^= 1;
	}
	return p + "  Free out\n  Free " + w[k] + "\n";
}

const char prologue[] = R"(  Args
  Load_Const w1 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w0 out w1 hn
)";

// x grows by -1000.5 a step until it is an infinity of alternating sign;
// y = x - x is +0, then NaN; z = y * -0 is -0, then NaN; q = 1 / z is -inf,
// then NaN. Counted: NaN steps, steps with q below -1e300, steps with x
// above 1e300 and below -1e300; s adds 0.25 a step, and cf the floor of s
// (a call of the runtime without SSE4.1, inside the loop).
std::string real_program(int n)
{
	return std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var x real64
  var y real64
  var z real64
  var q real64
  var s real64
  var one real64
  var g real64
  var e bool
  var k bool
  var i int
  var cn int
  var cz int
  var cp int
  var cm int
  var cf int
  var v int
  var r unknown
)") + prologue + R"(  Load_Const x real64(1.0)
  Load_Const s real64(0.0)
  Load_Const one real64(1.0)
  Load_Const i int(0)
  Load_Const cn int(0)
  Load_Const cz int(0)
  Load_Const cp int(0)
  Load_Const cm int(0)
  Load_Const cf int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp multiply x 0 x real64(-1000.5)
  BinaryOp subtract y 0 x 0 x
  BinaryConstOp multiply z 0 y real64(-0.0)
  BinaryOp divide_real q 0 one 0 z
  BinaryConstOp add s 0 s real64(0.25)
  UnaryOp floor g 0 s
  UnaryOp to_int v 0 g
  BinaryOp add cf 0 cf 0 v
  UnaryOp is_exception e 0 y
  Jmp_False e @finite @finite
  BinaryConstOp add cn 0 cn int(1)
  Jmp @next
  Label @finite 0
  BinaryConstOp less k 0 q real64(-1e300)
  Jmp_False k @next @next
  BinaryConstOp add cz 0 cz int(1)
  Label @next 0
  BinaryConstOp greater k 0 x real64(1e300)
  Jmp_False k @notp @notp
  BinaryConstOp add cp 0 cp int(1)
  Label @notp 0
  BinaryConstOp less k 0 x real64(-1e300)
  Jmp_False k @notm @notm
  BinaryConstOp add cm 0 cm int(1)
  Label @notm 0
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  UnaryOp to_int v 0 s
)" + print({"cn", "cz", "cp", "cm", "cf", "v"}) + R"(  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string real_expected(int n)
{
	double x = 1.0, s = 0.0;
	int cn = 0, cz = 0, cp = 0, cm = 0, cf = 0;
	for (int i = 0; i < n; i++) {
		x *= -1000.5;
		volatile double y = x - x;
		double z = y * -0.0, q = 1.0 / z;
		s += 0.25;
		cf += (int)std::floor(s);
		if (std::isnan(y))
			cn++;
		else if (q < -1e300)
			cz++;
		cp += x > 1e300;
		cm += x < -1e300;
	}
	std::ostringstream o;
	o << cn << "\n" << cz << "\n" << cp << "\n" << cm << "\n" << cf << "\n" << (int)s << "\n";
	return o.str();
}

// s (used most, so it gets the loop's general register) grows by i * i and
// outgrows 32 bits at i = 1861; t = to_int of a real that outgrows 32 bits at
// i = 2001 (the conversion escapes, and the long integer it gives is freed
// in the loop); the loop leaves from its middle once i reaches b.
std::string int_program(int n, int b)
{
	return std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var s int
  var i int
  var t int
  var u int
  var tv int
  var k bool
  var f real64
  var r unknown
)") + prologue + R"(  Load_Const s int(0)
  Load_Const i int(0)
  Load_Const u int(0)
  Load_Const f real64(0.0)
  Label @loop 0
  Checkpoint
  BinaryOp multiply t 0 i 0 i
  BinaryOp add s 0 s 0 t
  BinaryConstOp add s 0 s int(3)
  BinaryConstOp subtract s 0 s int(3)
  BinaryConstOp add f 0 f real64(1073741.824)
  UnaryOp to_int tv 0 f
  BinaryOp add u 0 u 0 tv
  Free tv
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(b) + R"()
  Jmp_False k @out @out
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @out 0
  BinaryConstOp add i 0 i int(1000)
  Label @done 0
)" + print({"s", "i", "u"}) + R"(  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string int_expected(int n, int b)
{
	int64_t s = 0, u = 0, i = 0;
	double f = 0.0;
	for (;;) {
		s += i * i;
		f += 1073741.824;
		u += (int64_t)f;
		i++;
		if (i >= b) {
			i += 1000;
			break;
		}
		if (i >= n)
			break;
	}
	std::ostringstream o;
	o << s << "\n" << i << "\n" << u << "\n";
	return o.str();
}

// Random reads from an array that the loop also grows by appends, as the
// loop registers see it: x, v and idx (used most) live in the loop's
// general registers, ESI and EDI among them. The appends leave for the
// interpreter each time the array is full, the sum s outgrows 32 bits (the
// addition escapes, and the next attempt keeps s in the frame), and the
// loop leaves from its middle once i reaches b: each way out must find the
// registers' values in the frame.
std::string array_program(int n, int b)
{
	return std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var a unknown
  var x int32
  var v int32
  var idx int
  var s int
  var t int
  var i int
  var len int
  var xi int
  var k bool
  var r unknown
)") + prologue + vasm_fill_and_step("  UnaryOp from_int v 0 i\n  BinaryConstOp multiply v 0 v int(1003)\n", "") + R"(  BinaryConstOp shr v 0 x int(8)
  UnaryOp to_int idx 0 v
  BinaryConstOp and idx 0 idx int(1023)
  Array_Load v 0 a idx
  UnaryOp to_int t 0 v
  BinaryOp add s 0 s 0 t
  Array_Append_One a 1 a 0 v
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(b) + R"()
  Jmp_False k @out @out
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @out 0
  BinaryConstOp add i 0 i int(1000)
  Label @done 0
  Array_Len len a 0
  Free a
  UnaryOp to_int xi 0 x
)" + print({"s", "i", "idx", "len", "xi"}) + R"(  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

std::string array_expected(int n, int b)
{
	std::vector<int32_t> a;
	for (uint32_t j = 0; j < 1024; j++)
		a.push_back((int32_t)(j * 1003u));
	uint32_t x = 1;
	int64_t s = 0, i = 0, idx = 0;
	for (;;) {
		x = x * 69069u + 12345u;
		idx = ((int32_t)x >> 8) & 1023;
		int32_t v = a[(size_t)idx];
		s += v;
		a.push_back(v);
		i++;
		if (i >= b) {
			i += 1000;
			break;
		}
		if (i >= n)
			break;
	}
	std::ostringstream o;
	o << s << "\n" << i << "\n" << idx << "\n" << a.size() << "\n" << (int32_t)x << "\n";
	return o.str();
}

// The start of a random-read loop, up to its first step of x: the
// variables, `extra` declared among them, and the array a filled with
// v = 1399 i; the lines init set what else the loop starts from.
std::string reads_start(const char *extra, const char *init)
{
	return R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
)" + vasm_read_loop_vars(extra) + R"(  var xi int
  var r unknown
)" + prologue + vasm_fill_and_step("  BinaryConstOp multiply v 0 i int(1399)\n", init);
}

// The end of a random-read loop: i counts the rounds; the loop leaves from
// its middle once i reaches b (adding 1000 to it), else at its end once i
// reaches n; then s, the variable named, i, idx and x are printed.
std::string reads_end(int n, int b, const char *var)
{
	return R"(  BinaryConstOp not_equal k 0 i int()" + std::to_string(b) + R"()
  Jmp_False k @out @out
  BinaryConstOp greater_equal k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @loop @loop
  Jmp @done
  Label @out 0
  BinaryConstOp add i 0 i int(1000)
  Label @done 0
  Free a
  UnaryOp to_int xi 0 x
  BinaryConstOp and xi 0 xi int(2147483647)
)" + print({"s", var, "i", "idx", "xi"}) + R"(  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

// What reads_end prints after the rounds, each of which round(idx) runs
// with the new index: x steps as x = 69069 x + 12345 and idx = x & 1023.
template <typename F>
std::string reads_rounds(int n, int b, const int64_t &s, const int64_t &var, F round)
{
	uint32_t x = 1;
	int64_t i = 0, idx = 0;
	for (;;) {
		x = x * 69069u + 12345u;
		idx = x & 1023;
		round(idx);
		i++;
		if (i == b) {
			i += 1000;
			break;
		}
		if (i >= n)
			break;
	}
	std::ostringstream o;
	o << s << "\n" << var << "\n" << i << "\n" << idx << "\n" << (x & 0x7fffffff) << "\n";
	return o.str();
}

// Random reads summed by a loop that appends nothing, as the loop
// registers see it: x and idx live in ESI and EDI, i in EBX, and s and v,
// the integers used most after them, in ECX and EDX. The sum s outgrows 32
// bits (its addition escapes with s in a register), the loop leaves from its
// middle once i reaches b, and the tick fires at every checkpoint: each way
// out must find the registers' values in the frame.
std::string reads_program(int n, int b)
{
	return reads_start("", "  Load_Const v int(0)\n") + R"(  UnaryOp to_int idx 0 x
  BinaryConstOp and idx 0 idx int(1023)
  Array_Load v 0 a idx
  BinaryConstOp multiply t 0 v int(2000)
  Free t
  BinaryOp add s 0 s 0 v
  BinaryConstOp add i 0 i int(1)
)" + reads_end(n, b, "v");
}

std::string reads_expected(int n, int b)
{
	int64_t s = 0, v = 0;
	return reads_rounds(n, b, s, v, [&](int64_t idx) {
		v = idx * 1399;
		s += v;
	});
}

// Random reads summed by a loop that calls the runtime's power routine in
// the rounds where idx & 7 is 3: x and idx live in EDI and ESI, k in EBX,
// and the sum s in ECX, which the call clobbers (the array read takes EDX
// as scratch, so i stays in the frame); the upcall writes s back and
// reloads it, and s is read right after. The sum outgrows 32 bits (its
// addition escapes), the loop leaves from its middle once i reaches b, and
// the tick fires at every checkpoint: each way out must find the registers'
// values in the frame.
std::string power_program(int n, int b)
{
	return reads_start("  var p int\n", "  Load_Const p int(0)\n") + vasm_power_round + reads_end(n, b, "p");
}

std::string power_expected(int n, int b)
{
	int64_t s = 0, p = 0;
	return reads_rounds(n, b, s, p, [&](int64_t idx) {
		s += idx * 1399;
		if ((idx & 7) == 3) {
			int64_t t = idx >> 6;
			p = t * t * t * t * t;
			s += p;
			p += s;
		}
	});
}

// The code generator picks instructions by the processor's features: each
// program runs on the machine's processor and on the smaller models.
void check(const std::string &program, const std::string &want)
{
	std::vector<const processor_model *> processors = {nullptr};
	for (const processor_model &m : processor_models)
		processors.push_back(&m);
	for (const processor_model *p : processors)
		for (bool tick : {false, true}) {
			SCOPED_TRACE(std::string(p ? p->name : "default") + (tick ? ", --tick=1" : ""));
			program_options o;
			o.processor = p;
			if (tick)
				o.args = {"--tick=1"};
			program_result r = run_pcode_program(program, o);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.out, want) << r.err;
		}
}

TEST(ProgramCgLoop, RealLoopThroughInfinitiesNaNsAndSignedZeros)
{
	for (int n : {3, 250})
		check(real_program(n), real_expected(n));
}

TEST(ProgramCgLoop, CachedIntegerOutgrowsThirtyTwoBitsAndLoopLeavesFromItsMiddle)
{
	for (int b : {100000, 1900, 5})
		check(int_program(2500, b), int_expected(2500, b));
}

TEST(ProgramCgLoop, RandomReadsAndAppendsKeepTheirIntegersInRegistersAcrossEveryWayOut)
{
	for (int b : {100000, 1500, 1})
		check(array_program(6000, b), array_expected(6000, b));
}

TEST(ProgramCgLoop, RandomReadsKeepTheirIntegersInEveryGeneralRegisterAcrossEveryWayOut)
{
	const struct {
		int n, b;
	} cases[] = {{2000, 100000}, {6000, 100000}, {6000, 1500}, {6000, 1}};
	for (auto c : cases)
		check(reads_program(c.n, c.b), reads_expected(c.n, c.b));
}

TEST(ProgramCgLoop, SumInEcxSurvivesTheUpcallsOfItsLoopAcrossEveryWayOut)
{
	for (int b : {100000, 1500, 1})
		check(power_program(6000, b), power_expected(6000, b));
}

} // namespace

namespace {

const std::string label_helpers = helpers + R"(
function square
  arg v int
  var r int
  Args v
  BinaryOp multiply r 0 v 0 v
  Free v
  Return 1 r
end
)";

const std::string program = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var i int
  var k bool
  var s int
  var t int
  var x int
  var p int
  var q int
  var z int
  var r unknown
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Load_Const i int(0)
  Load_Const s int(0)
  Load_Const t int(3)
  Label @loop 0
  Checkpoint
  BinaryOp add s 0 s 0 t
  Call 2 1 1 fn("start", square) 1 t t
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(9)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Load_Const x int(5)
  BinaryConstOp less k 0 i int(100)
  Jmp_False k @else @else
  Free x
  Call 2 1 1 fn("start", square) 0 s x
  Jmp @end
  Label @else 0
  BinaryConstOp add x 0 x int(1)
  Label @end 0
  BinaryConstOp add x 0 x int(1)
  BinaryConstOp modulo x 0 x int(1000000007)
  BinaryConstOp modulo s 0 s int(1000000007)
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 s w0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 x w1
  Load_Const p int(3)
  Load_Const z int(0)
  Load_Const i int(0)
  Label @again 0
  Checkpoint
  BinaryConstOp and q 0 p int(1023)
  BinaryOp add z 0 z 0 q
  BinaryOp multiply p 0 p 0 p
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int(8)
  Jmp_False k @over @over
  Jmp @again
  Label @over 0
  BinaryConstOp modulo p 0 p int(1000000007)
  Call 2 1 3 fn("start", print) 1 w1 0 out 1 z w0
  Call 2 1 3 fn("start", print) 1 w0 0 out 1 p w1
  Free out
  Free w1
  Free t
  Load_Const r ""
  Return 1 r
end
)" + label_helpers;

TEST(ProgramCgLabel, LongIntegersWhereALabelCouldAssumeFlat)
{
	program_result r = run_pcode_program(program);
	EXPECT_EQ(r.status, 0) << r.err;
	// The sum of 3^(2^k), k < 9, and its square + 1, modulo 10^9 + 7; the sum
	// of the low ten bits of 3^(2^k), k < 8; 3^256 modulo 10^9 + 7.
	EXPECT_EQ(r.out, "248316688\n107661106\n2754\n272100766\n") << r.err;
}

// An int32 counter whose slot an unused real32 variable shares, declared last
// so that the slot has the real32 type: the loop must not keep the slot in a
// register of the slot type's class while integer instructions use it.
TEST(ProgramCgLoop, CounterInASlotTypedByAnotherClass)
{
	program_result r = run_pcode_program(R"(module "start"
function main
  var n int32
  var i int32
  var x real32 slot=1
  var k bool
  var c int
  var msg unknown
  Args
  Load_Const n int(10)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp add i 0 i int(3)
  BinaryOp less k 0 i 0 n
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  UnaryOp to_int c 0 i
  Free i
  Array_String msg ""
  Io 92 0 2 0 c msg
  Return 1 msg
end
)");
	EXPECT_EQ(r.status, 12) << r.err;
}

// A loop of real64 arithmetic on constants keeps the function's pointer, through
// which constants are read, in EDX; the helper that a real modulo calls in the
// same loop clobbers EDX: the constant added after it must still be 0.5.
std::string constant_after_upcall_program(int n)
{
	return std::string(R"(module "start"
function main
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var x real64
  var s real64
  var m real64
  var three real64
  var i int
  var k bool
  var u int
  var v int
  var r unknown
)") + prologue + R"(  Load_Const x real64(0.0)
  Load_Const s real64(0.0)
  Load_Const three real64(3.0)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
  BinaryConstOp add x 0 x real64(0.125)
  BinaryOp modulo m 0 x 0 three
  BinaryConstOp add s 0 s real64(0.5)
  BinaryOp add s 0 s 0 m
  BinaryConstOp add i 0 i int(1)
  BinaryConstOp less k 0 i int()" + std::to_string(n) + R"()
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  UnaryOp trunc s 0 s
  UnaryOp to_int u 0 s
  UnaryOp trunc x 0 x
  UnaryOp to_int v 0 x
)" + print({"u", "v"}) + R"(  Load_Const r ""
  Return 1 r
end
)" + helpers;
}

TEST(ProgramCgLoop, RealConstantReadAfterAnUpcallInItsLoop)
{
	for (int n : {8, 4000}) {
		double x = 0, s = 0;
		for (int i = 0; i < n; i++) {
			x += 0.125;
			s += 0.5;
			s += std::fmod(x, 3.0);
		}
		check(constant_after_upcall_program(n),
		      std::to_string((int64_t)std::trunc(s)) + "\n" + std::to_string((int64_t)std::trunc(x)) + "\n");
	}
}

} // namespace
