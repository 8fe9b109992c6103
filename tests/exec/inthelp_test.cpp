// Integer helpers: every result is checked against a reference written
// independently (bit loops, 128-bit products, plain C++ on the safe range).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "exec/ipret-int.h"

namespace {

// Runs the integer helpers through plain function pointers and compares both the returned success
// flag and the stored result with expected values. Each call goes through call2 or call1, which
// place the operands in a slots object, call the helper and check that nothing outside the result
// was written. Expected values come from tables and from small reference functions swept over the
// values of interesting_values(). The fixed_ helpers are expected to succeed on every input tried,
// wrapping where needed, while the int_ helpers must refuse when the exact result has no
// representation. A slots object must be fresh for each call, because the write checks rely on its
// initial pattern.
constexpr int64_t MIN64 = INT64_MIN;
constexpr int64_t MAX64 = INT64_MAX;
constexpr uint32_t GUARD = 0xdeadbeef;
// All four bytes are the same, so clean() can compare byte by byte without regard to byte order.
constexpr uint32_t UNTOUCHED = 0xa5a5a5a5;

// Operands and result sit in 4-byte slots at an address that is not 8-byte
// aligned, as in a frame; guard words around the result catch stray writes.
struct slots {
	// The array itself is 8-byte aligned, so words 1, 3 and 7 lie at offsets 4, 12 and 28, each 4
	// past a multiple of 8. Words 6 and 9 enclose the two-word result.
	alignas(8) uint32_t w[10];
	slots()
	{
		for (auto &x : w)
			x = UNTOUCHED;
		w[6] = GUARD;
		w[9] = GUARD;
	}
	template <typename T> T *x() { return reinterpret_cast<T *>(&w[1]); }
	template <typename T> T *y() { return reinterpret_cast<T *>(&w[3]); }
	template <typename T> T *r() { return reinterpret_cast<T *>(&w[7]); }
	// Copies with memcpy because the slot is misaligned for 8-byte types. A narrow operand leaves
	// the rest of its slot at the 0xa5 pattern, so a helper that reads too many bytes sees junk
	// instead of zeros.
	template <typename T> void set_x(T v) { memcpy(&w[1], &v, sizeof v); }
	template <typename T> void set_y(T v) { memcpy(&w[3], &v, sizeof v); }
	template <typename T> T get_r() const
	{
		T v;
		memcpy(&v, &w[7], sizeof v);
		return v;
	}
	// The result's bytes beyond its size and the guards are intact.
	bool clean(size_t size) const
	{
		const uint8_t *b = reinterpret_cast<const uint8_t *>(&w[7]);
		// With size 1 this checks bytes 1 to 7 of the result area; with size 8 the loop does
		// nothing and only the guards count.
		for (size_t i = size; i < 8; i++)
			if (b[i] != 0xa5)
				return false;
		return w[6] == GUARD && w[9] == GUARD;
	}
	bool result_untouched() const { return w[7] == UNTOUCHED && w[8] == UNTOUCHED && clean(0); }
};

template <typename T>
using binary_fn = uint32_t (*)(const T *, const T *, T *);
using bit_fn = uint32_t (*)(const int64_t *, const int64_t *, int64_t *);
using test_fn = uint32_t (*)(const int64_t *, const int64_t *, uint8_t *);
using unary_fn = uint32_t (*)(const int64_t *, int64_t *);

// Calls a binary helper on slot operands. ok = the helper's answer (low byte).
template <typename T, typename R = T, typename F>
bool call2(F f, T x, T y, R *out, slots &s)
{
	s.set_x(x);
	s.set_y(y);
	// Only the low byte of the returned word is the answer, so a return value of 0x100 counts as
	// failure.
	bool ok = (uint8_t)f(s.x<T>(), s.y<T>(), s.r<R>());
	if (ok) {
		// Checked against sizeof(R), not sizeof(T): a helper with 64-bit operands and a one-byte
		// result must leave the other seven bytes alone.
		EXPECT_TRUE(s.clean(sizeof(R)));
		*out = s.get_r<R>();
	} else {
		// A refusing helper must not store even a partial result. *out is not assigned on this
		// path, so callers may read it only after success or if they initialised it.
		EXPECT_TRUE(s.result_untouched());
	}
	return ok;
}

// Same contract as call2 with one operand; the second operand slot keeps its fill pattern.
bool call1(unary_fn f, int64_t x, int64_t *out, slots &s)
{
	s.set_x(x);
	bool ok = (uint8_t)f(s.x<int64_t>(), s.r<int64_t>());
	if (ok) {
		EXPECT_TRUE(s.clean(8));
		*out = s.get_r<int64_t>();
	} else {
		EXPECT_TRUE(s.result_untouched());
	}
	return ok;
}

// Values around every boundary the helpers care about, plus a few others.
std::vector<int64_t> interesting_values()
{
	// 3037000499 is the largest integer whose square fits in int64; the square of 3037000500 is
	// already above 2^63 - 1. Tests of narrower types cast these values down, so duplicates arise
	// there and do no harm.
	std::vector<int64_t> v = {0, 1, -1, 2, -2, 3, -3, 7, -7, 100, -100,
		INT8_MAX, INT8_MIN, INT16_MAX, INT16_MIN, INT32_MAX, INT32_MIN,
		(int64_t)1 << 31, ((int64_t)1 << 32) - 1, (int64_t)1 << 32, -((int64_t)1 << 32),
		3037000499LL, 3037000500LL, -3037000499LL, -3037000500LL,
		(int64_t)1 << 62, -((int64_t)1 << 62), MAX64, MIN64, MAX64 - 1, MIN64 + 1,
		0x0123456789abcdefLL, (int64_t)0xfedcba9876543210ULL, 0x5555555555555555LL,
		(int64_t)0xaaaaaaaaaaaaaaaaULL, 0x00ff00ff00ff00ffLL, (int64_t)0x8000000000000001ULL};
	// The fixed seed gives the same values on every run, so a failure can be reproduced.
	uint64_t seed = 0x9e3779b97f4a7c15ULL;
	for (int i = 0; i < 24; i++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		// The arithmetic shift by 0, 16, 32 or 48 keeps the sign and yields values of roughly 64,
		// 48, 32 and 16 bits.
		v.push_back((int64_t)seed >> (i % 4 * 16));
	}
	return v;
}

/* ------------------------------------------------------------------ */
/* 128-bit reference for exact products.                               */
/* ------------------------------------------------------------------ */

// The exact product of two int64 as sign and 128-bit magnitude; true when it
// fits in int64, with the value in *p.
bool exact_product(int64_t x, int64_t y, int64_t *p)
{
	bool neg = (x < 0) != (y < 0);
	// Negating in unsigned arithmetic gives MIN64 its magnitude 2^63, where -x would overflow.
	uint64_t a = x < 0 ? 0 - (uint64_t)x : (uint64_t)x;
	uint64_t b = y < 0 ? 0 - (uint64_t)y : (uint64_t)y;
	uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
	uint64_t lo = a0 * b0, m1 = a1 * b0, m2 = a0 * b1, hi = a1 * b1;
	// Three terms below 2^32 cannot overflow 64 bits; whatever exceeds 32 bits here is the carry
	// that goes into high64.
	uint64_t mid = (lo >> 32) + (uint32_t)m1 + (uint32_t)m2;
	uint64_t low64 = (uint32_t)lo | mid << 32;
	uint64_t high64 = hi + (m1 >> 32) + (m2 >> 32) + (mid >> 32);
	if (high64 != 0)
		return false;
	if (neg) {
		// A negative product may reach magnitude 2^63, a positive one only 2^63 - 1. So 2^32 *
		// -2^31 gives low64 = 2^63 and yields MIN64, while 2^32 * 2^31 has the same low64 and is
		// rejected below.
		if (low64 > (uint64_t)1 << 63)
			return false;
		*p = (int64_t)(0 - low64);
	} else {
		if (low64 > (uint64_t)MAX64)
			return false;
		*p = (int64_t)low64;
	}
	return true;
}

/* ------------------------------------------------------------------ */
/* Division and remainder                                              */
/* ------------------------------------------------------------------ */

struct signed_div_case {
	int64_t x, y;
	// The fixed helpers have an answer even where division has none: a zero divisor gives quotient
	// 0 and remainder x, and MIN64 / -1 wraps to MIN64 with remainder 0.
	int64_t fixed_q, fixed_r;
	// False where the int helpers must refuse, which holds for quotient and remainder alike, even
	// though MIN64 % -1 would be 0 mathematically.
	bool int_ok;
};

TEST(IntHelpers, SignedDivisionTable)
{
	const signed_div_case cases[] = {
		{7, 2, 3, 1, true},
		{-7, 2, -3, -1, true},
		{7, -2, -3, 1, true},
		{-7, -2, 3, -1, true},
		{5, 0, 0, 5, false},
		{-5, 0, 0, -5, false},
		{0, 0, 0, 0, false},
		{MIN64, -1, MIN64, 0, false},
		{MIN64, 1, MIN64, 0, true},
		{MIN64, 0, 0, MIN64, false},
		{MIN64, 2, MIN64 / 2, 0, true},
		{MIN64, MIN64, 1, 0, true},
		{MAX64, -1, -MAX64, 0, true},
		{MAX64, MIN64, 0, MAX64, true},
		{-1, MIN64, 0, -1, true},
		{(int64_t)1 << 40, 3, ((int64_t)1 << 40) / 3, ((int64_t)1 << 40) % 3, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.x << " / " << c.y);
		// One object per call: a result left by an earlier helper would break the untouched check
		// of a later refusal.
		slots s1, s2, s3, s4;
		int64_t q = 0, r = 0;
		ASSERT_TRUE(call2<int64_t>(fixed_divide_int64, c.x, c.y, &q, s1));
		EXPECT_EQ(q, c.fixed_q);
		ASSERT_TRUE(call2<int64_t>(fixed_modulo_int64, c.x, c.y, &r, s2));
		EXPECT_EQ(r, c.fixed_r);
		int64_t iq = 0, ir = 0;
		EXPECT_EQ(call2<int64_t>(int_divide_int64, c.x, c.y, &iq, s3), c.int_ok);
		EXPECT_EQ(call2<int64_t>(int_modulo_int64, c.x, c.y, &ir, s4), c.int_ok);
		if (c.int_ok) {
			EXPECT_EQ(iq, c.fixed_q);
			EXPECT_EQ(ir, c.fixed_r);
		}
	}
}

// Truncating division: x = q*y + r, |r| < |y|, r has the sign of x.
TEST(IntHelpers, SignedDivisionMatchesTruncation)
{
	auto vals = interesting_values();
	for (int64_t x : vals)
		for (int64_t y : vals) {
			// The int helpers refuse these pairs, and no remainder is smaller than a zero divisor;
			// SignedDivisionTable covers them.
			if (y == 0 || (x == MIN64 && y == -1))
				continue;
			SCOPED_TRACE(testing::Message() << x << " / " << y);
			slots s1, s2, s3, s4;
			int64_t q, r, iq, ir;
			call2<int64_t>(fixed_divide_int64, x, y, &q, s1);
			call2<int64_t>(fixed_modulo_int64, x, y, &r, s2);
			// Unsigned arithmetic keeps the check well defined even if a wrong quotient makes the
			// product overflow.
			EXPECT_EQ((uint64_t)q * (uint64_t)y + (uint64_t)r, (uint64_t)x);
			// Magnitudes are compared unsigned because y may be MIN64, whose magnitude 2^63 has no
			// int64 form.
			uint64_t mr = r < 0 ? 0 - (uint64_t)r : (uint64_t)r;
			uint64_t my = y < 0 ? 0 - (uint64_t)y : (uint64_t)y;
			EXPECT_LT(mr, my);
			EXPECT_TRUE(r == 0 || (r < 0) == (x < 0));
			ASSERT_TRUE(call2<int64_t>(int_divide_int64, x, y, &iq, s3));
			ASSERT_TRUE(call2<int64_t>(int_modulo_int64, x, y, &ir, s4));
			EXPECT_EQ(iq, q);
			EXPECT_EQ(ir, r);
		}
}

TEST(IntHelpers, UnsignedDivision)
{
	// Operands with the top bit set must be taken as large numbers, not negative ones: 2^63
	// divided by 2^64 - 1 is 0 with remainder 2^63. A zero divisor still succeeds, with quotient 0
	// and remainder x.
	struct c_t {
		uint64_t x, y, q, r;
	} cases[] = {
		{7, 2, 3, 1},
		{7, 0, 0, 7},
		{(uint64_t)-7, 0, 0, (uint64_t)-7},
		{(uint64_t)-1, 1, (uint64_t)-1, 0},
		{(uint64_t)-1, (uint64_t)-1, 1, 0},
		{(uint64_t)MIN64, (uint64_t)-1, 0, (uint64_t)MIN64},
		{(uint64_t)-1, 1ULL << 32, 0xffffffffULL, 0xffffffffULL},
		{(uint64_t)-1, 10, 1844674407370955161ULL, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.x << " u/ " << c.y);
		slots s1, s2;
		uint64_t q, r;
		ASSERT_TRUE(call2<uint64_t>(fixed_udivide_int64, c.x, c.y, &q, s1));
		ASSERT_TRUE(call2<uint64_t>(fixed_umodulo_int64, c.x, c.y, &r, s2));
		EXPECT_EQ(q, c.q);
		EXPECT_EQ(r, c.r);
	}
}

/* ------------------------------------------------------------------ */
/* Multiply and power                                                  */
/* ------------------------------------------------------------------ */

TEST(IntHelpers, MultiplyInt64MatchesExactProduct)
{
	struct c_t {
		int64_t x, y;
		bool ok;
	} table[] = {
		{-1, MIN64, false},
		{MIN64, -1, false},
		{MIN64, 1, true},
		{(int64_t)1 << 32, ((int64_t)1 << 31) - 1, true},
		{(int64_t)1 << 32, (int64_t)1 << 31, false},
		{(int64_t)1 << 32, -((int64_t)1 << 31), true},
		{3037000499LL, 3037000499LL, true},
		{3037000500LL, 3037000500LL, false},
		{0, MIN64, true},
		{MAX64, -1, true},
	};
	for (const auto &c : table) {
		slots s;
		int64_t p, ref = 0;
		EXPECT_EQ(call2<int64_t>(int_multiply_int64, c.x, c.y, &p, s), c.ok) << c.x << " * " << c.y;
		// The table also tests the reference itself, which the sweep below then relies on.
		EXPECT_EQ(exact_product(c.x, c.y, &ref), c.ok);
	}
	auto vals = interesting_values();
	for (int64_t x : vals)
		for (int64_t y : vals) {
			slots s;
			int64_t p = 0, ref = 0;
			bool fits = exact_product(x, y, &ref);
			ASSERT_EQ(call2<int64_t>(int_multiply_int64, x, y, &p, s), fits) << x << " * " << y;
			if (fits) {
				EXPECT_EQ(p, ref) << x << " * " << y;
			}
		}
}

// Wrapped power: the low bits of x multiplied e times (e unsigned).
template <typename T, typename U>
void check_fixed_power(binary_fn<T> f, std::initializer_list<int64_t> exps)
{
	for (int64_t xv : interesting_values())
		for (int64_t ev : exps) {
			// The cast keeps the low bits only, so for int8_t the value 2^32 becomes 0 and
			// INT16_MAX becomes -1.
			T x = (T)xv, e = (T)ev;
			U ref = 1;
			// The exponent is counted as unsigned: -1 as int8_t means 255 turns, -128 means 128.
			for (U i = 0; i != (U)e; i++)
				ref = (U)(ref * (U)x);
			slots s;
			T r;
			ASSERT_TRUE(call2<T>(f, x, e, &r, s));
			EXPECT_EQ((U)r, ref) << (int64_t)x << " power " << (int64_t)e;
		}
}

TEST(IntHelpers, FixedPowerWraps)
{
	check_fixed_power<int8_t, uint8_t>(fixed_power_int8, {0, 1, 2, 7, 8, 9, 127, -128, -1});
	check_fixed_power<int16_t, uint16_t>(fixed_power_int16, {0, 1, 2, 15, 16, 17, 1000, -1});
	// No negative exponents here or for int64: read as unsigned they would keep the reference loop
	// running for about 2^32 or 2^64 turns per value. The table below covers exponent -1 for int64
	// with known results.
	check_fixed_power<int32_t, uint32_t>(fixed_power_int32, {0, 1, 2, 31, 32, 33, 1000});
	check_fixed_power<int64_t, uint64_t>(fixed_power_int64, {0, 1, 2, 62, 63, 64, 65, 1000});

	struct c_t {
		int64_t x, y, r;
	} table[] = {
		{-1, -1, -1},	// exponent 2^64 - 1 is odd
		// 3^(2^64) is 1 modulo 2^64, so 3^(2^64-1) is the inverse of 3.
		{3, -1, (int64_t)0xaaaaaaaaaaaaaaabULL},
		{0, 0, 1},
		{2, 63, MIN64},
		{2, 64, 0},
	};
	for (const auto &c : table) {
		slots s;
		int64_t r;
		ASSERT_TRUE(call2<int64_t>(fixed_power_int64, c.x, c.y, &r, s));
		EXPECT_EQ(r, c.r) << c.x << " power " << c.y;
	}
	slots s8, s32;
	int8_t r8;
	int32_t r32;
	call2<int8_t>(fixed_power_int8, 2, 8, &r8, s8);
	EXPECT_EQ(r8, 0);
	call2<int32_t>(fixed_power_int32, 3, 0, &r32, s32);
	EXPECT_EQ(r32, 1);
}

// Exact power by repeated multiplication; false when it does not fit T.
template <typename T>
bool exact_power(int64_t x, int64_t e, T *out)
{
	// Tested before the special bases, so a negative exponent is refused even for 1 and -1, whose
	// powers would be integers.
	if (e < 0)
		return false;
	// These bases never outgrow T, so the loop below would run e times, hopeless for e = MAX64.
	// For any other base the magnitude at least doubles each turn and the loop ends within 64
	// turns. 0 to the power 0 is 1.
	if (x == 0 || x == 1 || x == -1) {
		*out = (T)(x == 0 ? (e == 0) : (x == 1 || e % 2 == 0) ? 1 : -1);
		return true;
	}
	int64_t r = 1;
	for (int64_t i = 0; i < e; i++) {
		if (!exact_product(r, x, &r))
			return false;
		// Stopping at the first partial product outside T is sound because the magnitude only
		// grows from here on.
		if (r < std::numeric_limits<T>::min() || r > std::numeric_limits<T>::max())
			return false;
	}
	*out = (T)r;
	return true;
}

template <typename T>
void check_int_power(binary_fn<T> f)
{
	// The listed constants all fit in int8_t, so the cast to T below does not change them; the
	// last two are the limits of T itself.
	const int64_t exps[] = {0, 1, 2, 3, 6, 7, 8, 15, 16, 30, 31, 32, 62, 63, 64, 100, -1, -2,
		std::numeric_limits<T>::max(), std::numeric_limits<T>::min()};
	for (int64_t xv : interesting_values())
		for (int64_t ev : exps) {
			T x = (T)xv, e = (T)ev, r, ref{};
			bool fits = exact_power<T>(x, e, &ref);
			slots s;
			ASSERT_EQ(call2<T>(f, x, e, &r, s), fits) << (int64_t)x << " power " << (int64_t)e;
			if (fits) {
				EXPECT_EQ(r, ref) << (int64_t)x << " power " << (int64_t)e;
			}
		}
}

TEST(IntHelpers, IntPowerIsExact)
{
	check_int_power<int8_t>(int_power_int8);
	check_int_power<int16_t>(int_power_int16);
	check_int_power<int32_t>(int_power_int32);
	check_int_power<int64_t>(int_power_int64);

	slots a, b, c;
	int8_t r8;
	int64_t r64;
	// The range is asymmetric: (-2)^7 = -128 fits in int8_t, 2^7 = 128 does not.
	ASSERT_TRUE(call2<int8_t>(int_power_int8, -2, 7, &r8, a));
	EXPECT_EQ(r8, -128);
	EXPECT_FALSE(call2<int8_t>(int_power_int8, 2, 7, &r8, b));
	// The square after the last bit of the exponent is never formed.
	ASSERT_TRUE(call2<int64_t>(int_power_int64, 2, 62, &r64, c));
	EXPECT_EQ(r64, (int64_t)1 << 62);
}

/* ------------------------------------------------------------------ */
/* Rotates and single bits                                             */
/* ------------------------------------------------------------------ */

const int64_t counts[] = {0, 1, 31, 32, 62, 63, 64, 65, 100, 127, 128, 255, 256, 1000,
	-1, -63, -64, -65, (int64_t)1 << 32, ((int64_t)1 << 32) + 1, MIN64, MAX64};

// Moves each set bit i to position (i + c) % 64, so the top bit rotated by 1 lands at bit 0.
uint64_t ref_bit_loop_rotate_left(uint64_t x, unsigned c)
{
	uint64_t r = 0;
	for (unsigned i = 0; i < 64; i++)
		if (x >> i & 1)
			r |= (uint64_t)1 << ((i + c) % 64);
	return r;
}

TEST(IntHelpers, FixedRotatesAndBitsTakeCountModulo64)
{
	for (int64_t x : interesting_values())
		for (int64_t c : counts) {
			SCOPED_TRACE(testing::Message() << x << " by " << c);
			// Converting to unsigned before the modulo gives negative counts a place in 0 to 63:
			// both -1 and -65 become 63.
			unsigned m = (unsigned)((uint64_t)c % 64);
			uint64_t ux = (uint64_t)x, bit = (uint64_t)1 << m;
			// A right rotate by m is checked as a left rotate by 64 - m; the outer modulo turns
			// the 64 that arises for m = 0 back into 0.
			struct {
				bit_fn f;
				uint64_t ref;
			} ops[] = {
				{fixed_rol_int64, ref_bit_loop_rotate_left(ux, m)},
				{fixed_ror_int64, ref_bit_loop_rotate_left(ux, (64 - m) % 64)},
				{fixed_bts_int64, ux | bit},
				{fixed_btr_int64, ux & ~bit},
				{fixed_btc_int64, ux ^ bit},
			};
			for (const auto &op : ops) {
				slots s;
				int64_t r;
				ASSERT_TRUE(call2<int64_t>(op.f, x, c, &r, s));
				EXPECT_EQ((uint64_t)r, op.ref);
			}
			slots s;
			uint8_t b;
			// The extra parentheses keep the macro from splitting its argument at the comma in the
			// template argument list.
			ASSERT_TRUE((call2<int64_t, uint8_t>(fixed_bt_int64, x, c, &b, s)));
			EXPECT_EQ(b, (ux >> m) & 1);
		}
	slots s;
	int64_t r;
	call2<int64_t>(fixed_ror_int64, 1, 1, &r, s);
	EXPECT_EQ(r, MIN64);
}

// Bit c of x in two's complement of unbounded width.
bool unbounded_bit(int64_t x, int64_t c)
{
	// Counts of 64 and more read the sign, which also avoids an undefined shift. The count must
	// not be negative.
	return c >= 64 ? x < 0 : ((uint64_t)x >> c & 1);
}

TEST(IntHelpers, IntBitOperationsAreExact)
{
	for (int64_t x : interesting_values())
		for (int64_t c : counts) {
			SCOPED_TRACE(testing::Message() << x << " bit " << c);
			// Changing a bit at 63 or above leaves the int64 range; a bit
			// that already has the wanted value leaves x as it is.
			struct {
				bit_fn f;
				int want;	// 1 set, 0 clear, -1 complement
			} ops[] = {{int_bts_int64, 1}, {int_btr_int64, 0}, {int_btc_int64, -1}};
			for (const auto &op : ops) {
				slots s;
				int64_t r;
				bool ok = call2<int64_t>(op.f, x, c, &r, s);
				if (c < 0) {
					EXPECT_FALSE(ok);
				} else if (op.want >= 0 && unbounded_bit(x, c) == (bool)op.want) {
					// Holds for counts of any size: setting bit 1000 of -1 succeeds and gives -1,
					// because its sign extension already has that bit set.
					ASSERT_TRUE(ok);
					EXPECT_EQ(r, x);
				} else if (c <= 62) {
					ASSERT_TRUE(ok);
					// The bit is known to change here, so one exclusive or serves for set, clear
					// and complement; the shift binds tighter than the xor.
					EXPECT_EQ((uint64_t)r, (uint64_t)x ^ (uint64_t)1 << c);
				} else {
					EXPECT_FALSE(ok);
				}
			}
			slots s;
			uint8_t b = 0;
			bool ok = call2<int64_t, uint8_t>(int_bt_int64, x, c, &b, s);
			// Reading a bit never leaves the range, so only a negative count is refused.
			EXPECT_EQ(ok, c >= 0);
			if (ok) {
				EXPECT_EQ(b, unbounded_bit(x, c));
			}
		}
}

TEST(IntHelpers, IntShiftsAreExact)
{
	for (int64_t x : interesting_values())
		for (int64_t c : counts) {
			SCOPED_TRACE(testing::Message() << x << " shift " << c);
			slots s1, s2;
			int64_t r;
			bool in_range = c >= 0 && c <= 63;
			// in_range comes first so that the limits are not shifted by an invalid count. For c =
			// 62 the allowed x are -2 to 1, for c = 63 only -1 and 0. Even x = 0 is refused for c
			// = 64.
			bool fits = in_range && x >= (MIN64 >> c) && x <= (MAX64 >> c);
			ASSERT_EQ(call2<int64_t>(int_shl_int64, x, c, &r, s1), fits);
			if (fits) {
				EXPECT_EQ(r, (int64_t)((uint64_t)x << c));
			}
			ASSERT_EQ(call2<int64_t>(int_shr_int64, x, c, &r, s2), in_range);
			if (in_range) {
				// Floor division by 2^c.
				int64_t q;
				// 2^63 is not an int64, so the divisor cannot be formed; the floor is -1 for
				// negative x and 0 otherwise.
				if (c == 63) {
					q = x < 0 ? -1 : 0;
				} else {
					int64_t p = (int64_t)1 << c;
					q = x / p;
					// C++ division rounds toward zero, so an inexact negative quotient is lowered
					// by one: -7 by 2^1 gives -3, then -4.
					if (x % p != 0 && x < 0)
						q--;
				}
				EXPECT_EQ(r, q);
			}
		}
	slots s;
	int64_t r;
	ASSERT_TRUE(call2<int64_t>(int_shl_int64, -1, 63, &r, s));
	EXPECT_EQ(r, MIN64);
}

/* ------------------------------------------------------------------ */
/* Unary: brev, scans, popcount, neg                                   */
/* ------------------------------------------------------------------ */

TEST(IntHelpers, UnaryMatchBitLoops)
{
	for (int64_t x : interesting_values()) {
		SCOPED_TRACE(testing::Message() << x);
		uint64_t ux = (uint64_t)x, rev = 0;
		// The starting -1 is also the expected answer of the fixed scans when x is 0 and no bit is
		// found.
		int64_t low = -1, high = -1, count = 0;
		for (int i = 0; i < 64; i++)
			if (ux >> i & 1) {
				rev |= (uint64_t)1 << (63 - i);
				if (low < 0)
					low = i;
				high = i;
				count++;
			}
		slots s[8];
		int64_t r;
		ASSERT_TRUE(call1(fixed_brev_int64, x, &r, s[0]));
		EXPECT_EQ((uint64_t)r, rev);
		ASSERT_TRUE(call1(fixed_bsf_int64, x, &r, s[1]));
		EXPECT_EQ(r, low);
		ASSERT_TRUE(call1(fixed_bsr_int64, x, &r, s[2]));
		EXPECT_EQ(r, high);
		ASSERT_TRUE(call1(fixed_popcnt_int64, x, &r, s[3]));
		EXPECT_EQ(r, count);

		// Negative values are accepted here, since a lowest set bit exists for any nonzero x.
		ASSERT_EQ(call1(int_bsf_int64, x, &r, s[4]), x != 0);
		if (x != 0) {
			EXPECT_EQ(r, low);
		}
		// In two's complement of unbounded width a negative number has no highest set bit, so it
		// is refused along with zero.
		ASSERT_EQ(call1(int_bsr_int64, x, &r, s[5]), x > 0);
		if (x > 0) {
			EXPECT_EQ(r, high);
		}
		// A negative number would have infinitely many set bits; zero is accepted and gives 0.
		ASSERT_EQ(call1(int_popcnt_int64, x, &r, s[6]), x >= 0);
		if (x >= 0) {
			EXPECT_EQ(r, count);
		}
		// The negation of MIN64 is 2^63, one more than MAX64.
		ASSERT_EQ(call1(int_neg_int64, x, &r, s[7]), x != MIN64);
		if (x != MIN64) {
			EXPECT_EQ(r, (int64_t)(0 - ux));
		}
	}
}

}
