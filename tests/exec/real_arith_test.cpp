// REAL arithmetic on flat values in all four formats and all three arg modes:
// exact bit patterns of the results, including the default NaN, signed zeros
// and the real16 neighbours.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "tests/data/types_env.h"
#include "tests/exec/real_fixture.h"

using namespace real_test;

namespace {

// Rows of operands and expected bytes become one-instruction programs, run on hand-filled slots
// and compared byte by byte. The tables go through check_binary and check_unary, which rebuild the
// program for each arg mode, while the NaN, real16 walk and fused tests build their own. A format
// index k from 0 to 3 ties it together: it picks the name printed here, the opcode block and the
// width of the value. The call list from run shows whether an instruction left its handler for a
// slow path.
const char *const FORMAT[] = {"real16", "real32", "real64", "real80"};

// A quiet NaN with the sign bit set and no further payload. The rows that use it compare bits, so
// a positive NaN fails them.
value default_nan(unsigned k)
{
	switch (k) {
	case 0: return value::half(0xfe00);
	case 1: return value::bits32(0xffc00000U);
	case 2: return value::bits64(0xfff8000000000000ULL);
	default: {
		value v;
		// Little-endian real80: 0xc0 in byte 7 sets the integer bit and the quiet bit at the top
		// of the significand, and bytes 8 and 9 hold the sign and the exponent, all ones. The
		// lower bytes stay zero from value's initialiser.
		v.b[7] = 0xc0;
		v.b[8] = 0xff;
		v.b[9] = 0xff;
		return v;
	}
	}
}

value boolean(bool b)
{
	value v;
	v.b[0] = b;
	return v;
}

// Takes the offset inside a format's block, before OPCODE_REAL_OP_C is added. The range test needs
// the compares to be numbered together: another operation placed between equal and greater_equal
// would be checked as a one-byte result.
bool is_compare(unsigned op)
{
	return op >= OPCODE_REAL_OP_equal && op <= OPCODE_REAL_OP_greater_equal;
}

struct bin_case {
	unsigned k;
	unsigned op;
	value x, y, want;
};

// Runs x op y with y in a slot and with y as a constant, in every arg mode.
void check_binary(const bin_case &c)
{
	for (int mode : ARG_MODES) {
		for (bool constant : {false, true}) {
			// run appends the stop instruction to the program's own assembler, so a program serves
			// for one run and is built anew here.
			program p(mode);
			// Bytes of the result that count: 1 for a compare, else 2, 4 or 8 by format, and 10
			// for real80, where real_bytes would include two bytes of padding.
			unsigned want_bytes = is_compare(c.op) ? 1 : c.k == 3 ? 10 : real_bytes(c.k);
			// The constant form takes a byte offset from the start of the function object as its
			// second operand, so the offset goes in raw, while binary converts a test slot number
			// to a frame slot.
			if (constant)
				p.binary_const(c.k, OPCODE_REAL_OP_C + c.op, 0, p.constant(c.y, c.k), 3, 1);
			else
				p.binary(c.k, c.op, 0, 1, 3, 1);
			value got;
			auto calls = p.run(
				[&](frame_s *fp) {
					put(fp, 0, c.x, c.k);
					put(fp, 1, c.y, c.k);
					// A known pattern over the 12 bytes lets the loop below see a write past the
					// result, such as at byte 2 after a real16.
					memset(var(fp, 3), 0xa5, 12);
				},
				[&](frame_s *fp) { memcpy(got.b, var(fp, 3), 12); });
			SCOPED_TRACE(testing::Message() << FORMAT[c.k] << " op " << std::hex << c.op << " mode " << mode
						       << (constant ? " const" : ""));
			// The stop instruction also enters the fake, but on_fixed returns for it before
			// recording, so an empty list means the tested instruction finished by itself.
			EXPECT_TRUE(calls.empty());
			EXPECT_EQ(hex(got.b, want_bytes), hex(c.want.b, want_bytes));
			// Only the value's bytes are written.
			for (unsigned i = want_bytes; i < 12; i++)
				EXPECT_EQ(got.b[i], 0xa5) << "byte " << i;
		}
	}
}

TEST(RealArith, BinaryInEveryFormat)
{
	for (unsigned k = 0; k < 4; k++) {
		auto V = [k](long double d) { return value::of(k, d); };
		// The finite operands and results fit real16 exactly, so one table can demand exact bytes
		// in four formats. modulo takes the sign of the dividend: -7.5 by 2 leaves -7.5 + 3 * 2 =
		// -1.5. The second operand of ldexp is itself a real: 3 with 4 gives 3 * 2^4 = 48.
		const bin_case cases[] = {
			{k, OPCODE_REAL_OP_add, V(1.5), V(2.25), V(3.75)},
			{k, OPCODE_REAL_OP_add, V(0.0), V(-0.0), V(0.0)},
			{k, OPCODE_REAL_OP_add, V(-0.0), V(-0.0), V(-0.0)},
			{k, OPCODE_REAL_OP_subtract, V(1), V(2.5), V(-1.5)},
			{k, OPCODE_REAL_OP_multiply, V(-3), V(0.5), V(-1.5)},
			{k, OPCODE_REAL_OP_divide, V(1), V(0.0), V(INFINITY)},
			{k, OPCODE_REAL_OP_divide, V(1), V(-0.0), V(-INFINITY)},
			// The default NaN, whatever the sign of the zero.
			{k, OPCODE_REAL_OP_modulo, V(1), V(0.0), default_nan(k)},
			{k, OPCODE_REAL_OP_modulo, V(1), V(-0.0), default_nan(k)},
			{k, OPCODE_REAL_OP_modulo, V(-7.5), V(2), V(-1.5)},
			{k, OPCODE_REAL_OP_modulo, V(7.5), V(-2), V(1.5)},
			{k, OPCODE_REAL_OP_power, V(2), V(10), V(1024)},
			{k, OPCODE_REAL_OP_power, V(-2), V(3), V(-8)},
			{k, OPCODE_REAL_OP_ldexp, V(3), V(4), V(48)},
			{k, OPCODE_REAL_OP_ldexp, V(48), V(-4), V(3)},
			{k, OPCODE_REAL_OP_atan2, V(-0.0), V(1), V(-0.0)},
			{k, OPCODE_REAL_OP_equal, V(0.0), V(-0.0), boolean(true)},
			{k, OPCODE_REAL_OP_equal, V(1), V(2), boolean(false)},
			{k, OPCODE_REAL_OP_not_equal, V(1), V(1), boolean(false)},
			{k, OPCODE_REAL_OP_not_equal, V(-1), V(1), boolean(true)},
			{k, OPCODE_REAL_OP_less, V(1), V(2), boolean(true)},
			{k, OPCODE_REAL_OP_less, V(-0.0), V(0.0), boolean(false)},
			{k, OPCODE_REAL_OP_less_equal, V(2), V(2), boolean(true)},
			{k, OPCODE_REAL_OP_greater, V(1), V(2), boolean(false)},
			{k, OPCODE_REAL_OP_greater, V(INFINITY), V(1e4), boolean(true)},
			{k, OPCODE_REAL_OP_greater_equal, V(-0.0), V(0.0), boolean(true)},
		};
		for (auto &c : cases)
			check_binary(c);
	}
}

TEST(RealArith, BinaryEdges)
{
	long double denorm80 = LDBL_TRUE_MIN;
	// At run time, through the library the handlers call.
	volatile double half64 = 0.5;
	// Folding exp2f at build time could round the last bit differently from the library call at
	// run time, and the rows compare exact bytes.
	volatile float half32 = 0.5f;
	// Some ldexp rows use an exponent that cannot be applied as one factor in the same format:
	// 2^-149 scaled by 148 must give 0.5, yet 2^148 is beyond real32. An exponent of 2^31, one
	// past the int32 range, must still give infinity and not wrap around.
	const bin_case cases[] = {
		// real16 computes in real32 and rounds once more: 1 + 2^-11 is a
		// tie that goes to the even 1.0, 1 + 3 * 2^-11 rounds up.
		{0, OPCODE_REAL_OP_add, value::half(0x3c00), value::half(0x1000), value::half(0x3c00)},
		{0, OPCODE_REAL_OP_add, value::half(0x3c00), value::half(0x1600), value::half(0x3c02)},
		{0, OPCODE_REAL_OP_multiply, value::half(0x7bff), value::half(0x4000), value::half(0x7c00)},
		// real32 rounds once in its own precision.
		{1, OPCODE_REAL_OP_add, value::f32(1.0f), value::f32(0x1p-24f), value::f32(1.0f)},
		{1, OPCODE_REAL_OP_add, value::f32(1.0f), value::f32(0x1.8p-24f), value::f32(1.0f + 0x1p-23f)},
		{2, OPCODE_REAL_OP_add, value::f64(1.0), value::f64(0x1p-53), value::f64(1.0)},
		{3, OPCODE_REAL_OP_add, value::f80(1.0L), value::f80(0x1p-63L), value::f80(1.0L + 0x1p-63L)},
		// ldexp: exact through the integer, exp2 otherwise.
		{2, OPCODE_REAL_OP_ldexp, value::f64(1.0), value::f64(0.5), value::f64(exp2(half64))},
		{2, OPCODE_REAL_OP_ldexp, value::f64(1.0), value::f64(-1074), value::f64(0x1p-1074)},
		{2, OPCODE_REAL_OP_ldexp, value::f64(1.0), value::f64(0x1p31), value::f64(INFINITY)},
		{2, OPCODE_REAL_OP_ldexp, value::f64(1.0), value::f64(-0x1p31), value::f64(0.0)},
		{1, OPCODE_REAL_OP_ldexp, value::f32(1.0f), value::f32(0x1p31f), value::f32(INFINITY)},
		{1, OPCODE_REAL_OP_ldexp, value::f32(1.0f), value::f32(0.5f), value::f32(exp2f(half32))},
		{1, OPCODE_REAL_OP_ldexp, value::f32(0x1p-149f), value::f32(148), value::f32(0.5f)},
		{3, OPCODE_REAL_OP_ldexp, value::f80(1.0L), value::f80(16383), value::f80(0x1p16383L)},
		{3, OPCODE_REAL_OP_ldexp, value::f80(1.0L), value::f80(-16445), value::f80(denorm80)},
		{0, OPCODE_REAL_OP_ldexp, value::half(0x3c00), value::of(0, -24), value::half(0x0001)},
		// modulo: a NaN goes through as an ordinary value.
		{2, OPCODE_REAL_OP_modulo, value::f64(5), value::f64(INFINITY), value::f64(5)},
	};
	for (auto &c : cases)
		check_binary(c);
}

// A NaN travels through arithmetic without leaving the fast path, except in
// power, ldexp and the compares.
TEST(RealArith, NanThroughArithmetic)
{
	// The first operand is a plain 2, the second the NaN. The sign and payload of the result are
	// left open, unlike in the modulo rows above.
	for (unsigned k = 0; k < 4; k++)
		for (unsigned op : {OPCODE_REAL_OP_add, OPCODE_REAL_OP_subtract, OPCODE_REAL_OP_multiply, OPCODE_REAL_OP_divide,
				    OPCODE_REAL_OP_modulo, OPCODE_REAL_OP_atan2})
			for (int mode : ARG_MODES) {
				program p(mode);
				p.binary(k, op, 0, 1, 3);
				bool nan = false;
				auto calls = p.run(
					[&](frame_s *fp) {
						put(fp, 0, value::of(k, 2), k);
						put(fp, 1, value::of(k, NAN), k);
					},
					[&](frame_s *fp) {
						// Widening to long double keeps a NaN a NaN, so one isnan serves the four
						// formats.
						long double d = k == 0 ? half_to_float(get(fp, 3, 0).as_half())
							: k == 1 ? *(float *)var(fp, 3)
							: k == 2 ? *(double *)var(fp, 3) : get(fp, 3, 3).as_f80();
						nan = std::isnan(d);
					});
				EXPECT_TRUE(calls.empty()) << FORMAT[k] << " op " << op;
				EXPECT_TRUE(nan) << FORMAT[k] << " op " << op;
			}
}

struct un_case {
	unsigned k;
	unsigned op;
	value x, want;
};

void check_unary(const un_case &c)
{
	for (int mode : ARG_MODES) {
		program p(mode);
		p.unary(c.k, c.op, 0, 2, 1);
		// Apart from is_exception, the operations checked here return a real of the source's
		// format, exponent included. One with another result type, such as to_int, would need its
		// own width.
		unsigned want_bytes = c.op == OPCODE_REAL_OP_is_exception ? 1 : c.k == 3 ? 10 : real_bytes(c.k);
		value got;
		auto calls = p.run(
			[&](frame_s *fp) {
				put(fp, 0, c.x, c.k);
				memset(var(fp, 2), 0xa5, 12);
			},
			[&](frame_s *fp) { memcpy(got.b, var(fp, 2), 12); });
		SCOPED_TRACE(testing::Message() << FORMAT[c.k] << " op " << std::hex << c.op << " mode " << mode << " x "
					       << hex(c.x.b, real_bytes(c.k)));
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(hex(got.b, want_bytes), hex(c.want.b, want_bytes));
		for (unsigned i = want_bytes; i < 12; i++)
			EXPECT_EQ(got.b[i], 0xa5) << "byte " << i;
	}
}

TEST(RealArith, UnaryInEveryFormat)
{
	for (unsigned k = 0; k < 4; k++) {
		auto V = [k](long double d) { return value::of(k, d); };
		value nan = V(NAN);
		value neg_nan = nan;
		// Flips the sign bit in the format's most significant byte: 1, 3, 7 or 9. neg must change
		// that one bit of a NaN and keep its payload.
		neg_nan.b[k == 0 ? 1 : k == 1 ? 3 : k == 2 ? 7 : 9] ^= 0x80;
		// round sends ties to even, so 2.5 gives 2 and 3.5 gives 4. fract keeps the sign of its
		// argument even when nothing is left: -3 gives -0.0. mantissa and exponent split a finite
		// nonzero x as m * 2^e with |m| in [0.5, 1): -6 is -0.75 * 2^3 and 0.375 is 0.75 * 2^-1.
		const un_case cases[] = {
			{k, OPCODE_REAL_OP_neg, V(0.0), V(-0.0)},
			{k, OPCODE_REAL_OP_neg, V(-1.5), V(1.5)},
			{k, OPCODE_REAL_OP_neg, nan, neg_nan},
			{k, OPCODE_REAL_OP_sqrt, V(2.25), V(1.5)},
			{k, OPCODE_REAL_OP_sqrt, V(-0.0), V(-0.0)},
			{k, OPCODE_REAL_OP_exp2, V(3), V(8)},
			{k, OPCODE_REAL_OP_log2, V(8), V(3)},
			{k, OPCODE_REAL_OP_round, V(2.5), V(2)},
			{k, OPCODE_REAL_OP_round, V(3.5), V(4)},
			{k, OPCODE_REAL_OP_round, V(-0.5), V(-0.0)},
			{k, OPCODE_REAL_OP_floor, V(-2.5), V(-3)},
			{k, OPCODE_REAL_OP_ceil, V(-2.5), V(-2)},
			{k, OPCODE_REAL_OP_ceil, V(-0.5), V(-0.0)},
			{k, OPCODE_REAL_OP_trunc, V(-2.75), V(-2)},
			{k, OPCODE_REAL_OP_fract, V(-2.25), V(-0.25)},
			{k, OPCODE_REAL_OP_fract, V(-INFINITY), V(-0.0)},
			{k, OPCODE_REAL_OP_fract, V(INFINITY), V(0.0)},
			{k, OPCODE_REAL_OP_fract, V(-3), V(-0.0)},
			{k, OPCODE_REAL_OP_mantissa, V(8), V(0.5)},
			{k, OPCODE_REAL_OP_mantissa, V(-6), V(-0.75)},
			{k, OPCODE_REAL_OP_mantissa, V(0.0), V(0.0)},
			{k, OPCODE_REAL_OP_exponent, V(8), V(4)},
			{k, OPCODE_REAL_OP_exponent, V(0.375), V(-1)},
			{k, OPCODE_REAL_OP_exponent, V(0.0), V(0.0)},
			{k, OPCODE_REAL_OP_exponent, V(-INFINITY), V(0.0)},
			{k, OPCODE_REAL_OP_is_exception, nan, boolean(true)},
			{k, OPCODE_REAL_OP_is_exception, V(INFINITY), boolean(false)},
			{k, OPCODE_REAL_OP_is_exception, V(-0.0), boolean(false)},
		};
		for (auto &c : cases)
			check_unary(c);
	}
}

TEST(RealArith, Neighbours)
{
	long double one80 = 1.0L;
	// next_number moves towards +infinity and prev_number towards -infinity, so for a negative
	// value next lowers the bit pattern: 0xbc00 becomes 0xbbff. Both zeros step up to 2^-24, yet
	// -2^-24 steps to -0 and not to +0. The real16 NaN 0xfd00 has its quiet bit clear and must
	// come back that way.
	const un_case cases[] = {
		{1, OPCODE_REAL_OP_next_number, value::f32(1.0f), value::f32(1.0f + 0x1p-23f)},
		{1, OPCODE_REAL_OP_prev_number, value::f32(0.0f), value::bits32(0x80000001U)},
		{1, OPCODE_REAL_OP_next_number, value::f32(FLT_MAX), value::f32(INFINITY)},
		{2, OPCODE_REAL_OP_next_number, value::f64(1.0), value::f64(1.0 + 0x1p-52)},
		{2, OPCODE_REAL_OP_prev_number, value::f64(0.0), value::bits64(0x8000000000000001ULL)},
		{2, OPCODE_REAL_OP_next_number, value::f64(-INFINITY), value::f64(-DBL_MAX)},
		{3, OPCODE_REAL_OP_next_number, value::f80(one80), value::f80(1.0L + 0x1p-63L)},
		{3, OPCODE_REAL_OP_prev_number, value::f80(0.0L), value::f80(-LDBL_TRUE_MIN)},
		// real16 in its own format.
		{0, OPCODE_REAL_OP_next_number, value::half(0x3c00), value::half(0x3c01)},	// 1 + 2^-10
		{0, OPCODE_REAL_OP_prev_number, value::half(0x3c00), value::half(0x3bff)},	// 1 - 2^-11
		{0, OPCODE_REAL_OP_next_number, value::half(0x3bff), value::half(0x3c00)},
		{0, OPCODE_REAL_OP_next_number, value::half(0x7bff), value::half(0x7c00)},	// 65504 -> inf
		{0, OPCODE_REAL_OP_next_number, value::half(0x7c00), value::half(0x7c00)},
		{0, OPCODE_REAL_OP_next_number, value::half(0xfc00), value::half(0xfbff)},	// -inf -> -65504
		{0, OPCODE_REAL_OP_prev_number, value::half(0xfc00), value::half(0xfc00)},
		{0, OPCODE_REAL_OP_prev_number, value::half(0x7c00), value::half(0x7bff)},
		{0, OPCODE_REAL_OP_next_number, value::half(0x8000), value::half(0x0001)},	// -0 -> 2^-24
		{0, OPCODE_REAL_OP_next_number, value::half(0x0000), value::half(0x0001)},
		{0, OPCODE_REAL_OP_prev_number, value::half(0x0000), value::half(0x8001)},
		{0, OPCODE_REAL_OP_next_number, value::half(0x0001), value::half(0x0002)},
		{0, OPCODE_REAL_OP_next_number, value::half(0x03ff), value::half(0x0400)},	// subnormal -> normal
		{0, OPCODE_REAL_OP_prev_number, value::half(0x0400), value::half(0x03ff)},
		{0, OPCODE_REAL_OP_next_number, value::half(0x8001), value::half(0x8000)},	// -2^-24 -> -0
		{0, OPCODE_REAL_OP_next_number, value::half(0xbc00), value::half(0xbbff)},	// -1 -> -(1 - 2^-11)
		{0, OPCODE_REAL_OP_prev_number, value::half(0xbc00), value::half(0xbc01)},
		{0, OPCODE_REAL_OP_next_number, value::half(0x7e01), value::half(0x7e01)},	// a NaN unchanged
		{0, OPCODE_REAL_OP_prev_number, value::half(0xfd00), value::half(0xfd00)},
	};
	for (auto &c : cases)
		check_unary(c);
}

// Every finite real16 steps to the adjacent bit pattern (a walk over the
// whole format, so the fraction search never stops one step short or long).
TEST(RealArith, Real16NeighboursWalk)
{
	// One program of 0x7bfe instructions that read and write slot 0, so each step starts from the
	// previous result. From 0x0001 that many steps end at 0x7bff; a single step that failed to
	// move would leave the walk short.
	program p(0);
	for (uint32_t h = 0x0001; h < 0x7bff; h++)
		p.unary(0, OPCODE_REAL_OP_next_number, 0, 0);
	uint16_t end = 0;
	p.run([](frame_s *fp) { put(fp, 0, value::half(0x0001), 0); },
	      [&](frame_s *fp) { end = get(fp, 0, 0).as_half(); });
	EXPECT_EQ(end, 0x7bff);

	program q(2);
	for (uint32_t h = 0x0001; h < 0x7bff; h++)
		q.unary(0, OPCODE_REAL_OP_prev_number, 0, 0);
	// 0xfbff ^ 0x8000 is 0x7bff, the largest finite value. The same number of steps down ends at
	// 0x0001, one before zero.
	q.run([](frame_s *fp) { put(fp, 0, value::half(0xfbff ^ 0x8000), 0); },
	      [&](frame_s *fp) { end = get(fp, 0, 0).as_half(); });
	EXPECT_EQ(end, 0x0001);
}

TEST(RealArith, FusedFamily)
{
	for (unsigned k = 0; k < 4; k++) {
		auto V = [k](long double d) { return value::of(k, d); };
		// With a = 2, b = 3 and c = 1 the four results differ, which pins both signs: a*b + c = 7,
		// a*b - c = 5, -(a*b) + c = -5, -(a*b) - c = -7.
		const struct {
			unsigned op;
			long double want;
		} cases[] = {
			{OPCODE_REAL_OP_fma, 7}, {OPCODE_REAL_OP_fms, 5}, {OPCODE_REAL_OP_fnma, -5}, {OPCODE_REAL_OP_fnms, -7},
		};
		for (auto &c : cases)
			for (int mode : ARG_MODES) {
				program p(mode);
				p.ternary(k, c.op, 0, 1, 2, 4, 3);
				value got;
				auto calls = p.run(
					[&](frame_s *fp) {
						put(fp, 0, V(2), k);
						put(fp, 1, V(3), k);
						put(fp, 2, V(1), k);
					},
					[&](frame_s *fp) { got = get(fp, 4, k); });
				EXPECT_TRUE(calls.empty());
				EXPECT_TRUE(same_bits(k, got.b, V(c.want).b)) << FORMAT[k] << " op " << c.op << " mode " << mode;
			}
	}
	// Not fused: the product is rounded to extended precision before the
	// sum. (1 + 2^-40)^2 - 1 needs 81 bits; in extended precision the 2^-80
	// is lost, so the result is 2^-39 exactly, not 2^-39 + 2^-80.
	program p;
	// Format 3 is real80, with a spacing of 2^-63 just above 1: the exact product 1 + 2^-39 +
	// 2^-80 rounds to 1 + 2^-39, and adding -1 is then exact.
	p.ternary(3, OPCODE_REAL_OP_fma, 0, 1, 2, 4);
	long double got = 0;
	p.run(
		[](frame_s *fp) {
			put(fp, 0, value::f80(1.0L + 0x1p-40L), 3);
			put(fp, 1, value::f80(1.0L + 0x1p-40L), 3);
			put(fp, 2, value::f80(-1.0L), 3);
		},
		[&](frame_s *fp) { got = get(fp, 4, 3).as_f80(); });
	EXPECT_EQ(got, 0x1p-39L);
}

}
