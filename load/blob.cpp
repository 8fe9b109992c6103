// Constant blobs: encoding and decoding integers, options and reals as the
// byte strings that pcode carries, and packing them into pcode words.
#include "load/blob.h"

#include <cmath>
#include <cstring>

#include "base/mem_al.h"
#include "base/util.h"
#include "data/object.h"

// Indexed by tag - 12. The exponents apply to the lowest mantissa bit, not to the leading one:
// with 11 mantissa bits and a minimum of -24 the smallest value is 2^-24. The last column is the
// exponent written for infinity.
static const blob_real_format real_formats[4] = {
	{ 11, 6, -24, 7 },
	{ 24, 9, -149, 106 },
	{ 53, 12, -1074, 973 },
	{ 64, 16, -16445, 16322 },
};

const blob_real_format *blob_real_format_of_tag(unsigned tag)
{
	if (tag < 12 || tag > 15)
		return nullptr;
	return &real_formats[tag - 12];
}

size_t blob_real_storage_size(unsigned tag)
{
	static const size_t sizes[4] = { 2, 4, 8, 12 };
	return tag >= 12 && tag <= 15 ? sizes[tag - 12] : 0;
}

size_t blob_trim_integer(const uint8_t *bytes, size_t n)
{
	if (!n)
		return 0;
	bool sign = bytes[n - 1] & 0x80;
	uint8_t fill = sign ? 0xff : 0x00;
	// A top byte may go only if the byte below has the same sign bit. 05 00 shrinks to 05, but ff
	// 00 (255) stays, since ff alone would read as -1.
	while (n > 1 && bytes[n - 1] == fill && (bool)(bytes[n - 2] & 0x80) == sign)
		n--;
	// Zero has no bytes at all.
	if (n == 1 && bytes[0] == 0)
		n = 0;
	return n;
}

size_t blob_encode_fixed(uint64_t value, unsigned width, uint8_t out[BLOB_MAX_BYTES])
{
	for (unsigned i = 0; i < width; i++)
		out[i] = (uint8_t)(value >> (8 * i));
	return blob_trim_integer(out, width);
}

size_t blob_encode_option(uint32_t ordinal, uint8_t out[BLOB_MAX_BYTES])
{
	size_t n = 0;
	// Runs at least once, so ordinal 0 gives one zero byte, unlike the integer zero; 256 gives 00
	// 01.
	do {
		out[n++] = (uint8_t)ordinal;
		ordinal >>= 8;
	} while (ordinal);
	return n;
}

namespace {
struct bit_writer {
	uint8_t *out;
	size_t pos;
	void put(size_t bit, bool v)
	{
		if (v)
			out[bit / 8] |= (uint8_t)(1u << (bit % 8));
	}
};
}

// Bits 0 to M - 1 hold the mantissa, bit M the sign, and the rest a signed exponent cut to whole
// bytes. For the 4-byte 1.0, M is 24: bit 23 is set, the exponent is 1 - 24 = -23, and the result
// is 00 00 80 d2. NaN returns false with n untouched.
bool blob_encode_real(unsigned tag, const void *value, uint8_t out[BLOB_MAX_BYTES], size_t *n)
{
	const blob_real_format *fmt = blob_real_format_of_tag(tag);
	if (!fmt)
		internal(file_line, "blob_encode_real: invalid type tag %u", tag);
	long double v;
	switch (tag) {
	case 12: { uint16_t h; memcpy(&h, value, 2); v = half_to_float(h); break; }
	case 13: { float f; memcpy(&f, value, 4); v = f; break; }
	case 14: { double d; memcpy(&d, value, 8); v = d; break; }
	default: { long double l; memcpy(&l, value, 10); memset(reinterpret_cast<char *>(&l) + 10, 0, sizeof l - 10); v = l; break; }
	}
	if (std::isnan(v))
		return false;
	memset(out, 0, BLOB_MAX_BYTES);
	bit_writer w { out, 0 };
	const unsigned M = fmt->mantissa_bits;
	long x;
	if (v == 0) {
		w.put(M, std::signbit(v));
		x = fmt->exponent_min;
	} else {
		if (v < 0) {
			w.put(M, true);
			v = -v;
		}
		if (std::isinf(v)) {
			w.put(M - 1, true);
			x = fmt->exponent_inf;
		} else {
			int e;
			long double f = frexpl(v, &e);
			// frexpl gives f in [0.5, 1), so the exponent is lowered by M to count from the lowest
			// mantissa bit.
			x = (long)e - (long)M;
			long t = (long)M - 1;
			if (x < fmt->exponent_min) {
				// Below the minimum the mantissa moves down instead: 2^-149 as a float has x =
				// -172, so t drops from 23 to 0 and only bit 0 is set.
				t -= fmt->exponent_min - x;
				x = fmt->exponent_min;
			}
			for (long i = t; i >= 0; i--) {
				f = f * 2;
				long double d = truncl(f);
				f -= d;
				if (d != 0)
					w.put((size_t)i, true);
			}
		}
	}
	size_t pos = M + 1;
	// Stops once the bits left are all copies of the sign; the loop after it writes at least one
	// of them, then pads the byte.
	while (x != 0 && x != -1) {
		w.put(pos++, x & 1);
		x >>= 1;
	}
	do
		w.put(pos++, x != 0);
	while (pos % 8);
	*n = pos / 8;
	return true;
}

void blob_decode_real(unsigned tag, const uint8_t *bytes, size_t n, void *out)
{
	const blob_real_format *fmt = blob_real_format_of_tag(tag);
	if (!fmt)
		internal(file_line, "pcode_decode_real: invalid type tag %u", tag);
	// Exponent bits past the end repeat the top bit, undoing the cut made by the encoder; with n
	// of 0 the result is +0.
	bool fill = n && (bytes[n - 1] & 0x80);
	auto bit = [&](size_t k) -> bool {
		return k / 8 < n ? (bytes[k / 8] >> (k % 8)) & 1 : fill;
	};
	const unsigned M = fmt->mantissa_bits, E = fmt->exponent_bits;
	long x = 0;
	for (unsigned i = 0; i < E; i++)
		x |= (long)bit(M + 1 + i) << i;
	if (bit(M + E))
		x -= 1L << E;
	bool negative = bit(M);
	switch (tag) {
	case 12:
	case 13: {
		// The infinity code overflows to infinity by itself: its one mantissa bit stands for 2^(23
		// + 106) = 2^129, past the float range.
		float s = 0;
		for (unsigned j = 0; j < M; j++)
			if (bit(j))
				s += ldexpf(1.0f, (int)(x + j));
		if (negative)
			s = -s;
		if (tag == 12) {
			uint16_t h = float_to_half(s);
			memcpy(out, &h, 2);
		} else {
			memcpy(out, &s, 4);
		}
		break;
	}
	case 14: {
		double s = 0;
		for (unsigned j = 0; j < M; j++)
			if (bit(j))
				s += ldexp(1.0, (int)(x + j));
		if (negative)
			s = -s;
		memcpy(out, &s, 8);
		break;
	}
	default: {
		long double s = 0;
		for (unsigned j = 0; j < M; j++)
			if (bit(j))
				s += ldexpl(1.0L, (int)(x + j));
		if (negative)
			s = -s;
		memset(out, 0, 12);
		memcpy(out, &s, 10);
		break;
	}
	}
}

// The byte count comes first, then the bytes four to a word, lowest first. Five bytes make three
// words, the last one zero in its upper three bytes.
void pcode_blob_pack(const uint8_t *bytes, size_t n, pcode_t *out)
{
	out[0] = (pcode_t)n;
	for (size_t k = 0; k < (n + 3) / 4; k++) {
		uint32_t word = 0;
		for (size_t b = 0; b < 4 && k * 4 + b < n; b++)
			word |= (uint32_t)bytes[k * 4 + b] << (8 * b);
		out[1 + k] = (pcode_t)word;
	}
}

bool pcode_blob_from_bytes(const uint8_t *bytes, size_t n, pcode_t **words, size_t *n_words, mayfail_t mayfail)
{
	// The count must stay positive in a signed 32-bit word.
	if (n >= 0x80000000u) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "pcode overflow");
		return false;
	}
	size_t nw = pcode_blob_words(n);
	pcode_t *w = static_cast<pcode_t *>(mem_alloc(nw * 4, mayfail));
	if (!w)
		return false;
	pcode_blob_pack(bytes, n, w);
	*words = w;
	*n_words = nw;
	return true;
}

bool pcode_blob_from_flat(const type *t, const void *value, pcode_t **words, size_t *n_words, mayfail_t mayfail)
{
	static const uint8_t widths[12] = { 1, 1, 2, 2, 4, 4, 8, 8, 1, 2, 4, 8 };
	uint8_t b[BLOB_MAX_BYTES];
	size_t n;
	if (t->tag < 12) {
		uint64_t v = 0;
		// Only the low bytes are filled, which needs a little-endian host; the sign comes from the
		// top bit of the last one in blob_encode_fixed.
		memcpy(&v, value, widths[t->tag]);
		n = blob_encode_fixed(v, widths[t->tag], b);
	} else if (t->tag < 16) {
		if (!blob_encode_real(t->tag, value, b, &n)) {
			fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_FLOATING_POINT_NAN, 0), mayfail, "NaN");
			return false;
		}
	} else {
		internal(file_line, "pcode_generate_blob_from_value: invalid type tag %u", t->tag);
	}
	return pcode_blob_from_bytes(b, n, words, n_words, mayfail);
}

bool pcode_blob_from_mpint(const mpint *m, pcode_t **words, size_t *n_words, mayfail_t mayfail)
{
	uint8_t *bytes;
	size_t n;
	if (!mpint_export_to_blob(m, &bytes, &n, mayfail))
		return false;
	bool ok = pcode_blob_from_bytes(bytes, n, words, n_words, mayfail);
	mem_free(bytes);
	return ok;
}

bool pcode_blob_from_option(uint32_t ordinal, pcode_t **words, size_t *n_words, mayfail_t mayfail)
{
	uint8_t b[BLOB_MAX_BYTES];
	return pcode_blob_from_bytes(b, blob_encode_option(ordinal, b), words, n_words, mayfail);
}

bool u_pcode_decode_real(const type *t, const uint8_t *bytes, size_t n, void **value, mayfail_t mayfail)
{
	if (!blob_real_format_of_tag(t->tag))
		internal(file_line, "pcode_decode_real: invalid type tag %u", t->tag);
	void *v = mem_calloc(blob_real_storage_size(t->tag), mayfail);
	if (!v)
		return false;
	blob_decode_real(t->tag, bytes, n, v);
	*value = v;
	return true;
}

bool u_pcode_generate_blob_from_value(struct data *value, pcode_t type_code, pcode_t **words, size_t *n_words, mayfail_t mayfail)
{
	const type *t = u_pcode_get_type(type_code);
	// When the lookup finds no type, the codes in these two ranges are treated as type -17.
	if (!t && ((type_code <= -8 && type_code >= -11) || (type_code <= -18 && type_code >= -22)))
		t = u_pcode_get_type(-17);
	if (!t) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail,
			      "pcode_generate_blob_from_value: invalid type code %ld", (long)type_code);
		return false;
	}
	// The data's tag picks the encoder; t matters only for flat values, beyond the check that it
	// exists.
	switch (da_tag(value)) {
	case DATA_TAG_flat:
		if (t->tag > TYPE_TAG_REAL + TYPE_REAL_N - 1)
			internal(file_line, "pcode_generate_blob_from_value: invalid type tag %u", (unsigned)t->tag);
		return pcode_blob_from_flat(t, da_flat(value), words, n_words, mayfail);
	case DATA_TAG_longint:
		return pcode_blob_from_mpint(&da(value, longint)->mp, words, n_words, mayfail);
	case DATA_TAG_option:
		if (da(value, option)->pointer)
			internal(file_line, "pcode_generate_blob_from_value: non-empty option");
		return pcode_blob_from_option(da(value, option)->option, words, n_words, mayfail);
	default:
		internal(file_line, "pcode_generate_blob_from_value: invalid data tag %u", (unsigned)da_tag(value));
	}
}
