// binary16 conversion and the self-copy check.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/util.h"

namespace {

uint32_t bits_of(float f)
{
	uint32_t b;
	memcpy(&b, &f, 4);
	return b;
}

float float_of(uint32_t b)
{
	float f;
	memcpy(&f, &b, 4);
	return f;
}

TEST(Half, ToFloat)
{
	struct {
		uint16_t h;
		uint32_t bits;
	} cases[] = {
		{ 0x3c00, 0x3f800000 },		// 1.0
		{ 0x0001, 0x33800000 },		// 2^-24
		{ 0x03ff, 0x387fc000 },		// largest subnormal
		{ 0x0400, 0x38800000 },		// 2^-14
		{ 0x7bff, 0x477fe000 },		// 65504
		{ 0x8000, 0x80000000 },		// -0.0
		{ 0x0000, 0x00000000 },
		{ 0xfc00, 0xff800000 },		// -inf
		{ 0x7c00, 0x7f800000 },
		{ 0x7c01, 0xffc00000 },		// a positive NaN gives these bits
		{ 0x7e00, 0xffc00000 },
		{ 0xfe00, 0x7fc00000 },		// and a negative one its negation
		{ 0xc000, 0xc0000000 },		// -2
	};
	for (const auto &c : cases)
		EXPECT_EQ(bits_of(half_to_float(c.h)), c.bits) << std::hex << c.h;
}

TEST(Half, FromFloatRoundsToNearestEven)
{
	struct {
		float f;
		uint16_t h;
	} cases[] = {
		{ 65504.0f, 0x7bff },
		{ 65519.996f, 0x7bff },
		{ 65520.0f, 0x7c00 },
		{ 1e30f, 0x7c00 },
		{ -INFINITY, 0xfc00 },
		{ 1.0f + 0x1p-11f, 0x3c00 },		// tie, to even
		{ 1.0f + 3 * 0x1p-11f, 0x3c02 },	// tie, to even (up)
		{ 1.0f + 0x1p-11f + 0x1p-20f, 0x3c01 },
		{ 2.0f - 0x1p-12f, 0x4000 },		// carries into the exponent
		{ 0x1p-25f, 0x0000 },			// tie with 0
		{ 3 * 0x1p-25f, 0x0002 },
		{ 0x1p-25f + 0x1p-40f, 0x0001 },
		{ 0x1p-14f - 0x1p-26f, 0x0400 },	// just below 2^-14, rounds up to the smallest normal
		{ 0x1p-14f - 0x1p-24f, 0x03ff },
		{ 0x1p-14f - 0x1p-25f, 0x0400 },	// tie, to even (up into the normals)
		{ 1e-30f, 0x0000 },
		{ -1e-30f, 0x8000 },
		{ -0.0f, 0x8000 },
		{ -2.5f, 0xc100 },
		{ float_of(0xffc00000), 0xfe00 },
		{ float_of(0x7fc00001), 0x7e00 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(float_to_half(c.f), c.h) << c.f;
}

TEST(Half, EveryValueRoundTrips)
{
	for (uint32_t i = 0; i < 0x10000; i++) {
		uint16_t h = (uint16_t)i;
		float f = half_to_float(h);
		uint16_t back = float_to_half(f);
		bool nan = (h & 0x7c00) == 0x7c00 && (h & 0x3ff);
		if (nan) {
			ASSERT_TRUE(std::isnan(f)) << std::hex << h;
			ASSERT_EQ(back & 0x7fff, 0x7e00) << std::hex << h;
		} else {
			ASSERT_EQ(back, h) << std::hex << h;
		}
	}
}

// Conversions from float agree with the nearest half by exhaustive search
// over the float values between neighbouring halves.
TEST(Half, MidpointsRoundToEven)
{
	for (uint32_t h = 0; h < 0x7bff; h++) {
		float lo = half_to_float((uint16_t)h);
		float hi = half_to_float((uint16_t)(h + 1));
		float mid = lo + (hi - lo) / 2;
		uint16_t even = (h & 1) ? (uint16_t)(h + 1) : (uint16_t)h;
		ASSERT_EQ(float_to_half(mid), even) << std::hex << h;
		ASSERT_EQ(float_to_half(std::nextafter(mid, 0.0f)), h) << std::hex << h;
		ASSERT_EQ(float_to_half(std::nextafter(mid, INFINITY)), h + 1) << std::hex << h;
		ASSERT_EQ(float_to_half(-mid), even | 0x8000) << std::hex << h;
	}
}

TEST(Util, MemcpyFast)
{
	char a[8] = "abcdefg";
	char b[8] = "1234567";
	memcpy_fast(a, a, 8);
	EXPECT_STREQ(a, "abcdefg");
	memcpy_fast(a, b, 4);
	EXPECT_STREQ(a, "1234efg");
}

} // namespace
