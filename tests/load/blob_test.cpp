/*
 * Pins down the byte layout of constant blobs: integers as minimal little-endian two's complement,
 * option ordinals as minimal unsigned bytes, and reals as a mantissa, a sign bit and a signed
 * exponent packed from bit 0 up. Small helpers wrap the encoder and decoder calls in byte vectors,
 * so that tests can compare with hand-worked bytes or send a value through both directions. Later
 * tests check the word form, where a byte count precedes the packed bytes and the caller frees the
 * array, and the last one expects the process to exit on types the calls do not accept.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/mem_al.h"
#include "base/util.h"
#include "load/blob.h"

namespace {

typedef std::vector<uint8_t> bytes;

bytes fixed(uint64_t v, unsigned width)
{
	uint8_t b[BLOB_MAX_BYTES];
	size_t n = blob_encode_fixed(v, width, b);
	return bytes(b, b + n);
}

// Sign-extends a blob read as an integer of up to 8 bytes.
int64_t read_integer(const bytes &b)
{
	// Starting from all ones when the last byte has its top bit set leaves the bytes not stored as
	// sign fill: { 0x80 } gives -128. An empty blob reads as 0.
	uint64_t v = b.empty() || !(b.back() & 0x80) ? 0 : ~0ULL;
	for (size_t i = 0; i < b.size(); i++) {
		v &= ~(0xffULL << (8 * i));
		v |= (uint64_t)b[i] << (8 * i);
	}
	return (int64_t)v;
}

template <typename T>
bytes encode_real(unsigned tag, T value)
{
	uint8_t storage[16] = {};
	// Tag 15 is the x87 long double, whose value takes 10 bytes; the rest of its sizeof is padding
	// with no defined content.
	memcpy(storage, &value, tag == 15 ? 10 : sizeof value);
	uint8_t b[BLOB_MAX_BYTES];
	size_t n = 0;
	EXPECT_TRUE(blob_encode_real(tag, storage, b, &n));
	return bytes(b, b + n);
}

template <typename T>
T decode_real(unsigned tag, const bytes &b)
{
	uint8_t out[16];
	// The 0xcc fill exposes bytes the decoder leaves unwritten; for tag 15 it has to zero bytes 10
	// and 11 itself.
	memset(out, 0xcc, sizeof out);
	blob_decode_real(tag, b.data(), b.size(), out);
	T v {};
	memcpy(&v, out, tag == 15 ? 10 : sizeof v);
	if (tag == 15) {
		EXPECT_EQ(out[10], 0);
		EXPECT_EQ(out[11], 0);
	}
	return v;
}

// Reads bits [first, first + count) of a blob as an unsigned number.
uint64_t bits(const bytes &b, unsigned first, unsigned count)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < count; i++) {
		unsigned k = first + i;
		// Bits past the end of the blob read as 0 here, without the sign fill that the decoder
		// applies, so a trimmed negative exponent could come out wrong.
		if (k / 8 < b.size() && (b[k / 8] >> (k % 8)) & 1)
			v |= 1ULL << i;
	}
	return v;
}

}

TEST(Blob, FixedIntegers)
{
	// A byte can be dropped only if the sign survives: 128 keeps its 0x00, since 0x80 alone would
	// read as -128, while 0xff80 at width 2 shrinks to 0x80.
	struct {
		uint64_t value;
		unsigned width;
		bytes expect;
	} cases[] = {
		{ 0, 4, {} },
		{ 1, 4, { 0x01 } },
		{ (uint32_t)-1, 4, { 0xff } },
		{ 128, 4, { 0x80, 0x00 } },
		{ 0xffff, 2, { 0xff } },
		{ 0x7f, 1, { 0x7f } },
		{ 0x80, 1, { 0x80 } },
		{ 0xff80, 2, { 0x80 } },
		{ 0xff7f, 2, { 0x7f, 0xff } },
		{ 0x12345678, 4, { 0x78, 0x56, 0x34, 0x12 } },
		{ 0x8000000000000000ULL, 8, { 0, 0, 0, 0, 0, 0, 0, 0x80 } },
		{ 0x00000000ffffffffULL, 8, { 0xff, 0xff, 0xff, 0xff, 0x00 } },
		{ 0xffffffff00000000ULL, 8, { 0x00, 0x00, 0x00, 0x00, 0xff } },
		{ 0x123, 1, { 0x23 } },	// only the low bytes of the width
	};
	for (auto &c : cases)
		EXPECT_EQ(fixed(c.value, c.width), c.expect) << std::hex << c.value << " width " << c.width;

	// Every size round-trips through sign extension at its width.
	const int64_t samples[] = { 0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, -32768, 65535, 0x7fffffff, -0x7fffffffLL - 1,
				    0x7fffffffffffffffLL, -0x7fffffffffffffffLL - 1, 0x0123456789abcdefLL };
	for (unsigned width : { 1u, 2u, 4u, 8u }) {
		for (int64_t s : samples) {
			// The left shift discards the bits above the width and the signed right shift copies
			// the new top bit down, so 128 at width 1 becomes -128.
			int64_t expect = width == 8 ? s : (int64_t)((uint64_t)s << (64 - 8 * width)) >> (64 - 8 * width);
			bytes b = fixed((uint64_t)s, width);
			EXPECT_EQ(read_integer(b), expect) << s << " width " << width;
			EXPECT_LE(b.size(), width);
			EXPECT_EQ(blob_trim_integer(b.data(), b.size()), b.size());	// already minimal
		}
	}
}

TEST(Blob, LongIntegerTrim)
{
	// A long integer's two's complement string, possibly with redundant sign bytes.
	struct {
		// The result is the length to keep, not a new string. { 0x80, 0xff } needs 1 byte, but {
		// 0x80, 0x00 } needs both to stay positive.
		bytes in;
		size_t expect;
	} cases[] = {
		{ { 0x00 }, 0 },
		{ { 0x00, 0x00, 0x00 }, 0 },
		{ { 0xff, 0xff }, 1 },
		{ { 0x80, 0xff }, 1 },
		{ { 0x80, 0x00 }, 2 },
		{ { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 }, 11 },
		{ { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xff, 0xff }, 10 },
	};
	for (auto &c : cases)
		EXPECT_EQ(blob_trim_integer(c.in.data(), c.in.size()), c.expect);
}

TEST(Blob, Options)
{
	// Ordinals are unsigned, so 255 needs no extra zero byte, and ordinal 0 still takes one byte
	// where the integer 0 takes none.
	struct {
		uint32_t ordinal;
		bytes expect;
	} cases[] = {
		{ 0, { 0x00 } }, { 1, { 0x01 } }, { 255, { 0xff } }, { 300, { 0x2c, 0x01 } },
		{ 0xffffffff, { 0xff, 0xff, 0xff, 0xff } },
	};
	for (auto &c : cases) {
		uint8_t b[BLOB_MAX_BYTES];
		size_t n = blob_encode_option(c.ordinal, b);
		EXPECT_EQ(bytes(b, b + n), c.expect) << c.ordinal;
	}
}

TEST(Blob, RealsHandComputed)
{
	// real64 1.0: mantissa 2^52, exponent -52.
	EXPECT_EQ(encode_real(14, 1.0), (bytes { 0, 0, 0, 0, 0, 0, 0x10, 0xf3 }));
	EXPECT_EQ(decode_real<double>(14, { 0, 0, 0, 0, 0, 0, 0x10, 0xf3 }), 1.0);

	// real16 0.0: no mantissa, exponent -24 (6 bits 101000 from bit 12, then sign fill to the byte end).
	bytes z = encode_real<uint16_t>(12, 0x0000);
	EXPECT_EQ(z, (bytes { 0x00, 0x80, 0xfe }));
	// Negative zero differs only in sign bit 11, which is 0x08 of the second byte: 0x80 becomes
	// 0x88.
	bytes nz = encode_real<uint16_t>(12, 0x8000);
	EXPECT_EQ(nz, (bytes { 0x00, 0x88, 0xfe }));
	EXPECT_EQ(decode_real<uint16_t>(12, z), 0x0000);
	EXPECT_EQ(decode_real<uint16_t>(12, nz), 0x8000);

	// real32 +infinity: mantissa 2^23, exponent 106.
	bytes inf = encode_real(13, INFINITY);
	EXPECT_EQ(bits(inf, 0, 24), 1u << 23);
	EXPECT_EQ(bits(inf, 24, 1), 0u);
	// 2^23 * 2^106 is 2^129, beyond the finite values, which stay below 2^128.
	EXPECT_EQ(bits(inf, 25, 9), 106u);
	EXPECT_EQ(decode_real<float>(13, inf), INFINITY);
	bytes ninf = encode_real(13, -INFINITY);
	EXPECT_EQ(bits(ninf, 24, 1), 1u);
	EXPECT_EQ(decode_real<float>(13, ninf), -INFINITY);

	// real32 1.5: mantissa 3 << 22, exponent -23.
	bytes x = encode_real(13, 1.5f);
	EXPECT_EQ(x, (bytes { 0x00, 0x00, 0xc0, 0xd2 }));
	EXPECT_EQ(decode_real<float>(13, x), 1.5f);
	// real32 2^100: exponent 77 ends exactly on a byte boundary (bit 32), so
	// a whole byte of sign bits follows.
	x = encode_real(13, 0x1p100f);
	// Without the final 0x00, the top bit of 0x9a would be taken as the sign and the exponent 77
	// would read as 77 - 128 = -51.
	EXPECT_EQ(x, (bytes { 0x00, 0x00, 0x80, 0x9a, 0x00 }));
	EXPECT_EQ(decode_real<float>(13, x), 0x1p100f);

	// The missing bits of a short blob repeat the top bit of the last byte:
	// mantissa 1, exponent all ones (-1) gives 0.5.
	EXPECT_EQ(decode_real<double>(14, { 0x01, 0, 0, 0, 0, 0, 0xc0 }), 0.5);
	// 0xe0 also sets bit 53, the sign, while bits 54 and 55 still extend to an exponent of -1.
	EXPECT_EQ(decode_real<double>(14, { 0x01, 0, 0, 0, 0, 0, 0xe0 }), -0.5);
	EXPECT_EQ(decode_real<double>(14, {}), 0.0);
}

TEST(Blob, RealsRoundTrip)
{
	const double d[] = { 0.0, -0.0, 1.0, -1.0, 0.1, 3.141592653589793, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN,
			     1e300, 1e-300, INFINITY, -INFINITY, 123456789.0, 2.5e-320 };
	for (double v : d) {
		double r = decode_real<double>(14, encode_real(14, v));
		// Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
		EXPECT_EQ(memcmp(&r, &v, 8), 0) << v;
		float f = (float)v;
		float rf = decode_real<float>(13, encode_real(13, f));
		EXPECT_EQ(memcmp(&rf, &f, 4), 0) << f;
		long double l = v;
		long double rl = decode_real<long double>(15, encode_real(15, l));
		EXPECT_EQ(memcmp(&rl, &l, 10), 0) << v;
	}
	const float f[] = { FLT_MAX, FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40f };
	for (float v : f) {
		float r = decode_real<float>(13, encode_real(13, v));
		EXPECT_EQ(memcmp(&r, &v, 4), 0) << v;
	}
	const long double l[] = { LDBL_MAX, -LDBL_MAX, LDBL_MIN, LDBL_TRUE_MIN, 1.0L / 3, 0x1.fffffffffffffffep-16382L };
	for (long double v : l) {
		long double r = decode_real<long double>(15, encode_real(15, v));
		EXPECT_EQ(memcmp(&r, &v, 10), 0) << (double)v;
	}
	// Every finite binary16 value, both zeros and both infinities.
	for (unsigned h = 0; h < 0x10000; h++) {
		// An exponent field of all ones with a nonzero fraction is a NaN, which the encoder
		// rejects.
		if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff))
			continue;
		EXPECT_EQ(decode_real<uint16_t>(12, encode_real<uint16_t>(12, (uint16_t)h)), h) << std::hex << h;
	}
}

TEST(Blob, SmallestSubnormals)
{
	const blob_real_format *fmts[] = { blob_real_format_of_tag(12), blob_real_format_of_tag(13), blob_real_format_of_tag(14), blob_real_format_of_tag(15) };
	bytes b[] = { encode_real<uint16_t>(12, 1), encode_real(13, FLT_TRUE_MIN), encode_real(14, DBL_TRUE_MIN), encode_real(15, LDBL_TRUE_MIN) };
	for (unsigned t = 0; t < 4; t++) {
		const blob_real_format *f = fmts[t];
		EXPECT_EQ(bits(b[t], 0, f->mantissa_bits), 1u) << t;
		// The exponent sits just above the sign bit and is read unsigned, so a set top bit means
		// subtracting 2^exponent_bits: for binary16, 40 - 64 = -24.
		int64_t x = (int64_t)bits(b[t], f->mantissa_bits + 1, f->exponent_bits);
		if (x >> (f->exponent_bits - 1))
			x -= (int64_t)1 << f->exponent_bits;
		EXPECT_EQ(x, f->exponent_min) << t;
	}
	EXPECT_EQ(blob_real_format_of_tag(11), nullptr);
	EXPECT_EQ(blob_real_format_of_tag(16), nullptr);
}

TEST(Blob, NaNHasNoEncoding)
{
	uint8_t b[BLOB_MAX_BYTES];
	size_t n;
	double d = NAN;
	EXPECT_FALSE(blob_encode_real(14, &d, b, &n));
	uint16_t h = 0x7e00;
	EXPECT_FALSE(blob_encode_real(12, &h, b, &n));
}

TEST(Blob, PackIntoWords)
{
	const uint8_t text[] = { 'H', 'e', 'l', 'l', 'o' };
	pcode_t *w;
	size_t nw;
	ASSERT_TRUE(pcode_blob_from_bytes(text, 5, &w, &nw, nullptr));
	// The first word counts bytes, not words. The first byte goes lowest, so 'H' (0x48) ends up in
	// the low bits of 0x6c6c6548, and the last word is padded with zeros.
	EXPECT_EQ(std::vector<pcode_t>(w, w + nw), (std::vector<pcode_t> { 5, 0x6c6c6548, 0x6f }));
	mem_free(w);
	ASSERT_TRUE(pcode_blob_from_bytes(text, 0, &w, &nw, nullptr));
	EXPECT_EQ(std::vector<pcode_t>(w, w + nw), (std::vector<pcode_t> { 0 }));
	mem_free(w);
}

namespace {
// Copies the words and frees the array, so w must not be used afterwards.
std::vector<pcode_t> take(pcode_t *w, size_t n)
{
	std::vector<pcode_t> v(w, w + n);
	mem_free(w);
	return v;
}
}

TEST(Blob, ValueModelConstants)
{
	pcode_t *w;
	size_t n;
	int32_t i32 = 128;
	ASSERT_TRUE(pcode_blob_from_flat(type_get_fixed(2, false), &i32, &w, &n, nullptr));
	EXPECT_EQ(take(w, n), (std::vector<pcode_t> { 2, 0x0080 }));
	// Unsigned types trim by the same sign rule: 0xffff gives the same blob as -1, and only the
	// type's width and signedness tell them apart.
	uint16_t u16 = 0xffff;
	ASSERT_TRUE(pcode_blob_from_flat(type_get_fixed(1, true), &u16, &w, &n, nullptr));
	EXPECT_EQ(take(w, n), (std::vector<pcode_t> { 1, 0xff }));
	int64_t i64 = -1;
	ASSERT_TRUE(pcode_blob_from_flat(type_get_int(3), &i64, &w, &n, nullptr));
	EXPECT_EQ(take(w, n), (std::vector<pcode_t> { 1, 0xff }));
	double one = 1.0;
	ASSERT_TRUE(pcode_blob_from_flat(type_get_real(2), &one, &w, &n, nullptr));
	EXPECT_EQ(take(w, n), (std::vector<pcode_t> { 8, 0, (pcode_t)0xf3100000 }));
	double nan = NAN;
	error_value e {};
	EXPECT_FALSE(pcode_blob_from_flat(type_get_real(2), &nan, &w, &n, &e));
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_FLOATING_POINT_NAN);

	// 2^64 is eight zero bytes and a 1. -2^63 - 1 needs a ninth byte, 0xff, because its eighth is
	// 0x7f and would read as positive.
	struct {
		const char *value;
		std::vector<pcode_t> expect;
	} longs[] = {
		{ "0", { 0 } }, { "-1", { 1, 0xff } }, { "18446744073709551616", { 9, 0, 0, 1 } },
		{ "-9223372036854775809", { 9, -1, 0x7fffffff, 0xff } },
	};
	for (auto &c : longs) {
		mpint m;
		mpz_init_set_str(&m, c.value, 10);
		ASSERT_TRUE(pcode_blob_from_mpint(&m, &w, &n, nullptr));
		EXPECT_EQ(take(w, n), c.expect) << c.value;
		mpz_clear(&m);
	}

	// The length word is 1 even for ordinal 0, unlike the long integer "0" above, which has no
	// bytes at all.
	ASSERT_TRUE(pcode_blob_from_option(0, &w, &n, nullptr));
	EXPECT_EQ(take(w, n), (std::vector<pcode_t> { 1, 0 }));
	ASSERT_TRUE(pcode_blob_from_option(300, &w, &n, nullptr));
	EXPECT_EQ(take(w, n), (std::vector<pcode_t> { 2, 0x012c }));

	void *v;
	bytes third = encode_real(15, 1.0L / 3);
	ASSERT_TRUE(u_pcode_decode_real(type_get_real(3), third.data(), third.size(), &v, nullptr));
	long double l = 1.0L / 3;
	EXPECT_EQ(memcmp(v, &l, 10), 0);
	EXPECT_EQ(static_cast<uint8_t *>(v)[10] | static_cast<uint8_t *>(v)[11], 0);
	mem_free(v);
	// An empty blob is valid input and decodes to positive zero, even with a null data pointer.
	ASSERT_TRUE(u_pcode_decode_real(type_get_real(0), nullptr, 0, &v, nullptr));
	EXPECT_EQ(*static_cast<uint16_t *>(v), 0);
	mem_free(v);
}

TEST(BlobDeathTest, NonRealAndNonFlatTypes)
{
	// The threadsafe style starts the test binary afresh for each child instead of continuing from
	// a plain fork. The exit happens in that child, so this process carries on to the next check.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	pcode_t *w;
	size_t n;
	bool b = true;
	EXPECT_EXIT(pcode_blob_from_flat(type_get_bool(), &b, &w, &n, nullptr), testing::ExitedWithCode(127), "pcode_generate_blob_from_value: invalid type tag 16");
	void *v;
	EXPECT_EXIT(u_pcode_decode_real(type_get_int(2), nullptr, 0, &v, nullptr), testing::ExitedWithCode(127), "pcode_decode_real: invalid type tag 10");
}
