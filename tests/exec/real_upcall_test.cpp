// The real helper routines of the upcall vector, called directly as generated
// code calls them: operands and result by address, an answer of 1 after
// storing, 0 without storing where the type has no result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/util.h"
#include "exec/ipret-real.h"
#include "exec/upcall.h"

namespace {

// Routines are reached through the upcall vector, as generated code does.
template <typename F>
F routine(unsigned row, unsigned k)
{
	// A row holds four neighbouring entries, one per format, so real64 of row 3 is entry 3 * 4 + 2
	// = 14 after UPCALL_REAL_FIRST. Entries are 32 bits wide and are widened before the cast to a
	// function pointer.
	return reinterpret_cast<F>((uintptr_t)u_cg_upcall_vector[UPCALL_REAL_FIRST + row * 4 + k]);
}

// Operands and result are passed by address in the format's own type; the compares differ only in
// storing a one-byte boolean.
typedef uint32_t (*bin64)(const double *, const double *, double *);
typedef uint32_t (*cmp64)(const double *, const double *, uint8_t *);

TEST(RealUpcall, Answers)
{
	// The vector must list the routines in the same order as real_upcall_routines, since routine()
	// finds them by position alone. The cast cuts the address to the width of an entry.
	for (unsigned i = 0; i < UPCALL_REAL_ROWS * 4; i++) {
		EXPECT_NE(real_upcall_routines[i], nullptr);
		EXPECT_EQ(u_cg_upcall_vector[UPCALL_REAL_FIRST + i], (uint32_t)(uintptr_t)real_upcall_routines[i]) << i;
	}

	double one = 1, two = 2, zero = 0, nan = NAN, r = 42;
	EXPECT_EQ(routine<bin64>(UPCALL_REAL_ROW_add, 2)(&one, &two, &r), 1u);
	EXPECT_EQ(r, 3.0);
	// Modulo by zero still has a result, a NaN, so the answer is 1. It is compared by bits, which
	// also pins down the sign bit.
	EXPECT_EQ(routine<bin64>(UPCALL_REAL_ROW_modulo, 2)(&one, &zero, &r), 1u);
	uint64_t bits;
	memcpy(&bits, &r, 8);
	EXPECT_EQ(bits, 0xfff8000000000000ULL);

	// Power, ldexp and the compares have no result for a NaN.
	r = 42;
	// These are the pairs for which C's pow gives 1 despite the NaN, so a plain library call would
	// store a number here.
	EXPECT_EQ(routine<bin64>(UPCALL_REAL_ROW_power, 2)(&nan, &zero, &r), 0u);
	EXPECT_EQ(routine<bin64>(UPCALL_REAL_ROW_power, 2)(&one, &nan, &r), 0u);
	EXPECT_EQ(routine<bin64>(UPCALL_REAL_ROW_ldexp, 2)(&nan, &one, &r), 0u);
	// One check covers the three refused calls, as r was set to 42 before them.
	EXPECT_EQ(r, 42.0);
	// Neither 0 nor 1, so a stored boolean of either kind would show.
	uint8_t b = 7;
	EXPECT_EQ(routine<cmp64>(UPCALL_REAL_ROW_equal, 2)(&nan, &nan, &b), 0u);
	EXPECT_EQ(b, 7);
	EXPECT_EQ(routine<cmp64>(UPCALL_REAL_ROW_less, 2)(&one, &two, &b), 1u);
	EXPECT_EQ(b, 1);

	float f3 = 3, f1 = 1, f2 = 2, fr = 0;
	EXPECT_EQ((routine<uint32_t (*)(const float *, const float *, const float *, float *)>(UPCALL_REAL_ROW_fnms, 1)(&f2, &f3, &f1, &fr)), 1u);
	// The product is negated and the third operand subtracted: -(2 * 3) - 1 = -7.
	EXPECT_EQ(fr, -7.0f);
}

TEST(RealUpcall, ToInt)
{
	typedef uint32_t (*to_int32)(const float *, int32_t *);
	typedef uint32_t (*to_int64)(const double *, int32_t *);
	int32_t i = 5;
	// 2 to the power 31 is one more than INT32_MAX and exact as a float; its negative is INT32_MIN
	// and still fits.
	float f = 2147483648.0f;
	EXPECT_EQ(routine<to_int32>(UPCALL_REAL_ROW_to_int, 1)(&f, &i), 0u);
	EXPECT_EQ(i, 5);
	f = -2147483648.0f;
	EXPECT_EQ(routine<to_int32>(UPCALL_REAL_ROW_to_int, 1)(&f, &i), 1u);
	EXPECT_EQ(i, INT32_MIN);
	// The fraction is cut off before the range counts: 2147483647.75 gives INT32_MAX and
	// -2147483648.75 gives INT32_MIN, while the next whole numbers outward are refused.
	const struct {
		double v;
		uint32_t answer;
		int32_t want;
	} cases[] = {
		{2147483647.0, 1, INT32_MAX}, {2147483647.75, 1, INT32_MAX}, {2147483648.0, 0, 5},
		{-2147483648.75, 1, INT32_MIN}, {-2147483649.0, 0, 5}, {-2.9, 1, -2}, {NAN, 0, 5}, {-INFINITY, 0, 5},
	};
	for (auto &c : cases) {
		// Set again for each case, so a refused conversion must leave this 5 behind.
		i = 5;
		EXPECT_EQ(routine<to_int64>(UPCALL_REAL_ROW_to_int, 2)(&c.v, &i), c.answer) << c.v;
		EXPECT_EQ(i, c.want) << c.v;
	}
}

TEST(RealUpcall, Stores)
{
	double d = -INFINITY, r = 42;
	typedef uint32_t (*un64)(const double *, double *);
	routine<un64>(UPCALL_REAL_ROW_fract, 2)(&d, &r);
	// Zero compares equal to negative zero, so the sign bit is tested separately.
	EXPECT_TRUE(r == 0 && std::signbit(r));
	// ceil comes before floor among the rows.
	d = -2.5;
	// -2.5 tells the two rows apart: ceil gives -2 and floor gives -3.
	routine<un64>(UPCALL_REAL_ROW_ceil, 2)(&d, &r);
	EXPECT_EQ(r, -2.0);
	routine<un64>(UPCALL_REAL_ROW_floor, 2)(&d, &r);
	EXPECT_EQ(r, -3.0);

	typedef uint32_t (*un16)(const uint16_t *, uint16_t *);
	uint16_t h = 0x0000, hr = 0;
	routine<un16>(UPCALL_REAL_ROW_neg, 0)(&h, &hr);
	EXPECT_EQ(hr, 0x8000);
	// 0x3c00 is 1.0, and its upper neighbour has the next higher bit pattern.
	h = 0x3c00;
	routine<un16>(UPCALL_REAL_ROW_next_number, 0)(&h, &hr);
	EXPECT_EQ(hr, 0x3c01);
	h = 0x7c01;
	uint8_t b = 0;
	routine<uint32_t (*)(const uint16_t *, uint8_t *)>(UPCALL_REAL_ROW_is_exception, 0)(&h, &b);
	EXPECT_EQ(b, 1);

	d = 0.1;
	routine<uint32_t (*)(const double *, uint16_t *)>(UPCALL_REAL_ROW_to_real16_t, 2)(&d, &hr);
	// 0.1 is 1.6 / 16, and 0.6 * 1024 = 614.4 rounds to 614 = 0x266, the fraction bits of this
	// result.
	EXPECT_EQ(hr, 0x2e66);

	// real80 results write their ten value bytes only.
	unsigned char out[12];
	// The pattern makes a write behind the ten value bytes visible in bytes 10 and 11.
	memset(out, 0xa5, sizeof out);
	int32_t i = -7;
	routine<uint32_t (*)(const int32_t *, unsigned char *)>(UPCALL_REAL_ROW_from_int, 3)(&i, out);
	long double ld = 0;
	memcpy(&ld, out, 10);
	EXPECT_EQ(ld, -7.0L);
	EXPECT_EQ(out[10], 0xa5);
	EXPECT_EQ(out[11], 0xa5);
	float f = 0.375f;
	memset(out, 0xa5, sizeof out);
	routine<uint32_t (*)(const float *, unsigned char *)>(UPCALL_REAL_ROW_to_real80_t, 1)(&f, out);
	memcpy(&ld, out, 10);
	EXPECT_EQ(ld, 0.375L);
	EXPECT_EQ(out[10], 0xa5);

	// Not fused: the product is rounded to extended precision first.
	long double x = 1.0L + 0x1p-40L, m1 = -1.0L;
	memset(out, 0xa5, sizeof out);
	routine<uint32_t (*)(const long double *, const long double *, const long double *, unsigned char *)>(UPCALL_REAL_ROW_fma, 3)(&x, &x, &m1, out);
	memcpy(&ld, out, 10);
	EXPECT_EQ(ld, 0x1p-39L);
}

}
