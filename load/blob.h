// Constant blobs: how integers, empty options and reals are written as byte
// strings inside pcode. The formats are shared bit for bit with the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "data/mpint.h"
#include "data/type.h"
#include "load/pcode.h"

// Mantissa and exponent bits of a real blob, per real type tag 12..15.
struct blob_real_format {
	unsigned mantissa_bits;
	unsigned exponent_bits;
	int exponent_min;	// smallest exponent written
	int exponent_inf;	// exponent written for infinity
};
// nullptr for a tag that is not a real.
const blob_real_format *blob_real_format_of_tag(unsigned tag);

// Enough for every real blob and every flat integer blob.
#define BLOB_MAX_BYTES 16

// Applies the integer trimming rule to a little-endian two's complement
// string whose sign is the top bit of its last byte; returns the new length.
size_t blob_trim_integer(const uint8_t *bytes, size_t n);
// A fixed-size integer of `width` bytes (1, 2, 4 or 8) taken from the low
// bytes of value; the sign is the top bit at that width.
size_t blob_encode_fixed(uint64_t value, unsigned width, uint8_t out[BLOB_MAX_BYTES]);
size_t blob_encode_option(uint32_t ordinal, uint8_t out[BLOB_MAX_BYTES]);
// value points to the type's storage format (real16: the binary16 bits).
// False for a NaN, which has no encoding.
bool blob_encode_real(unsigned tag, const void *value, uint8_t out[BLOB_MAX_BYTES], size_t *n);
// Writes the value in the type's storage format (real16: 2 bytes, real32: 4,
// real64: 8, real80: 10 value bytes and 2 zero bytes). The tag must be a real.
void blob_decode_real(unsigned tag, const uint8_t *bytes, size_t n, void *out);
// Storage size of a real type tag as blob_decode_real writes it.
size_t blob_real_storage_size(unsigned tag);

// Packs n bytes as a blob into pcode_blob_words(n) words at out.
void pcode_blob_pack(const uint8_t *bytes, size_t n, pcode_t *out);
// A new word block (mem_free) holding the blob; a length of 2^31 or more is
// the error "pcode overflow".
bool pcode_blob_from_bytes(const uint8_t *bytes, size_t n, pcode_t **words, size_t *n_words, mayfail_t mayfail);

// Constants of the value model's kinds as new word blocks (mem_free).
// A flat value of built-in type t (tags 0..15) in its storage format; a NaN
// fails with {1, 17} "NaN".
bool pcode_blob_from_flat(const type *t, const void *value, pcode_t **words, size_t *n_words, mayfail_t mayfail);
bool pcode_blob_from_mpint(const mpint *m, pcode_t **words, size_t *n_words, mayfail_t mayfail);
bool pcode_blob_from_option(uint32_t ordinal, pcode_t **words, size_t *n_words, mayfail_t mayfail);

// A real blob as a new zero-filled block (mem_free) holding the value of
// type t in its storage format.
bool u_pcode_decode_real(const type *t, const uint8_t *bytes, size_t n, void **value, mayfail_t mayfail);
