// Long integers: GMP's integers with the language's size limit and error results.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gmp.h>

#include "base/error.h"

// GMP's integer record: allocated limbs, signed size in limbs, limb pointer.
typedef __mpz_struct mpint;
static_assert(sizeof(mpint) == 12 && GMP_LIMB_BITS == 32, "mpint is three words with 32-bit limbs");
static_assert(offsetof(mpint, _mp_alloc) == 0 && offsetof(mpint, _mp_size) == 4 && offsetof(mpint, _mp_d) == 8);

// Results up to this many limbs always lie inside the size limit.
#define MPINT_SAFE_LIMBS 0x3FFFFFFu

// Every value must fit 2^31 bits in two's complement; fails with "integer too large".
bool mpint_check_size(const mpint *a, mayfail_t mayfail);

// (a, b, result, mayfail) -> success; the result may be one of the operands.
typedef bool (*mpint_binary_op)(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
// (a, b, bool result, mayfail) -> success.
typedef bool (*mpint_logical_op)(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
// (a, result, mayfail) -> success.
typedef bool (*mpint_unary_op)(const mpint *a, mpint *r, mayfail_t mayfail);

bool mpint_add(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_subtract(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_multiply(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_divide(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_modulo(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_power(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_and(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_or(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_xor(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_shl(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_shr(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_bts(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_btr(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);
bool mpint_btc(const mpint *a, const mpint *b, mpint *r, mayfail_t mayfail);

bool mpint_equal(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
bool mpint_not_equal(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
bool mpint_less(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
bool mpint_less_equal(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
bool mpint_greater(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
bool mpint_greater_equal(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);
bool mpint_bt(const mpint *a, const mpint *b, bool *r, mayfail_t mayfail);

bool mpint_not(const mpint *a, mpint *r, mayfail_t mayfail);
bool mpint_neg(const mpint *a, mpint *r, mayfail_t mayfail);
bool mpint_bsf(const mpint *a, mpint *r, mayfail_t mayfail);
bool mpint_bsr(const mpint *a, mpint *r, mayfail_t mayfail);
bool mpint_popcnt(const mpint *a, mpint *r, mayfail_t mayfail);

// Real to long integer, truncated toward zero; r is uninitialised on entry
// and initialised only on success. real16 is IEEE binary16 in a uint16_t.
bool mpint_init_from_real16_t(mpint *r, const uint16_t *v, mayfail_t mayfail);
bool mpint_init_from_real32_t(mpint *r, const float *v, mayfail_t mayfail);
bool mpint_init_from_real64_t(mpint *r, const double *v, mayfail_t mayfail);
bool mpint_init_from_real80_t(mpint *r, const long double *v, mayfail_t mayfail);

// Long integer to the nearest real (ties to even).
void mpint_export_to_real16_t(const mpint *a, uint16_t *v);
void mpint_export_to_real32_t(const mpint *a, float *v);
void mpint_export_to_real64_t(const mpint *a, double *v);
void mpint_export_to_real80_t(const mpint *a, long double *v);

// The shortest little-endian two's complement bytes of a, in a block of the
// allocation layer that the caller frees (0 gives length 0).
bool mpint_export_to_blob(const mpint *a, uint8_t **bytes, size_t *length, mayfail_t mayfail);

void mpint_init(void);
void mpint_done(void);
