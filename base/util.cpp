// binary16 conversion by exact floating-point scaling.

#include "base/util.h"

#include <cmath>

// Scales with ldexpf and frexpf, which are exact here, so the only rounding when narrowing is the
// one in round_even.
float half_to_float(uint16_t h)
{
	unsigned e = h & 0x7fff;
	float r;
	if (e >= 0x400 && e <= 0x7bff) {
		// For 0x3c00 the significand is 1024 and the exponent 15 - 25, giving 1.
		r = ldexpf((float)((h & 0x3ff) | 0x400), (int)(e >> 10) - 25);
	} else if (e <= 0x3ff) {
		r = ldexpf((float)e, -24);
	} else if (e == 0x7c00) {
		r = INFINITY;
	} else {
		uint32_t bits = 0xffc00000U;
		memcpy(&r, &bits, sizeof r);
	}
	if (h & 0x8000)
		r = -r;
	return r;
}

// Round to nearest, ties to even.
static uint32_t round_even(float m)
{
	float r = truncf(m);
	float d = m - r;
	uint32_t i = (uint32_t)r;
	if (d > 0.5f || (d == 0.5f && (i & 1)))
		i++;
	return i;
}

uint16_t float_to_half(float f)
{
	uint32_t bits;
	memcpy(&bits, &f, sizeof bits);
	uint16_t sign = (bits >> 16) & 0x8000;
	float a = fabsf(f);
	if (std::isnan(f))
		return sign | 0x7e00;
	// 65520 lies midway between 65504, the largest finite half, and 65536.
	if (a >= 65520.0f)
		return sign | 0x7c00;
	if (a < 0x1p-14f)
		return (uint16_t)(sign | round_even(a * 0x1p24f));
	int k;
	float fraction = frexpf(a, &k);
	uint32_t m = round_even(fraction * 2048.0f);
	// When rounding gives m = 2048, the excess 1024 carries into the exponent.
	return (uint16_t)(sign + (uint32_t)((k + 14) << 10) + (m - 1024));
}
