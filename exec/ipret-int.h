// Integer helper functions shared by the interpreter and generated code.
//
// Every function takes the addresses of its operands and of its result (an
// int64 is two 32-bit words, low word first, and may be only 4-byte aligned).
// They are plain cdecl C functions: generated code calls them through the
// upcall vector with a 4-byte aligned stack.
//
// The fixed_ functions wrap and always store their result and return 1, the
// unary ones included, so that callers that test the answer and callers that
// ignore it both work. The int_ functions compute exactly: they return 1 after
// storing the result, or 0 without touching the result when the exact value
// does not fit the type or is undefined; the caller then goes to long integers.
// A boolean result is one byte, 0 or 1. Callers test only the low byte of the
// answer.
#pragma once

#include <cstdint>

extern "C" {

uint32_t fixed_power_int8(const int8_t *x, const int8_t *y, int8_t *r);
uint32_t fixed_power_int16(const int16_t *x, const int16_t *y, int16_t *r);
uint32_t fixed_power_int32(const int32_t *x, const int32_t *y, int32_t *r);
uint32_t fixed_power_int64(const int64_t *x, const int64_t *y, int64_t *r);

uint32_t fixed_divide_int64(const int64_t *x, const int64_t *y, int64_t *r);
uint32_t fixed_udivide_int64(const uint64_t *x, const uint64_t *y, uint64_t *r);
uint32_t fixed_modulo_int64(const int64_t *x, const int64_t *y, int64_t *r);
uint32_t fixed_umodulo_int64(const uint64_t *x, const uint64_t *y, uint64_t *r);

// Counts are taken modulo 64 (the low 6 bits of the count's low byte).
uint32_t fixed_rol_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t fixed_ror_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t fixed_bts_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t fixed_btr_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t fixed_btc_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t fixed_bt_int64(const int64_t *x, const int64_t *count, uint8_t *r);

// bsf and bsr store -1 for 0.
uint32_t fixed_brev_int64(const int64_t *x, int64_t *r);
uint32_t fixed_bsf_int64(const int64_t *x, int64_t *r);
uint32_t fixed_bsr_int64(const int64_t *x, int64_t *r);
uint32_t fixed_popcnt_int64(const int64_t *x, int64_t *r);

uint32_t int_power_int8(const int8_t *x, const int8_t *y, int8_t *r);
uint32_t int_power_int16(const int16_t *x, const int16_t *y, int16_t *r);
uint32_t int_power_int32(const int32_t *x, const int32_t *y, int32_t *r);
uint32_t int_power_int64(const int64_t *x, const int64_t *y, int64_t *r);

uint32_t int_multiply_int64(const int64_t *x, const int64_t *y, int64_t *r);
uint32_t int_divide_int64(const int64_t *x, const int64_t *y, int64_t *r);
uint32_t int_modulo_int64(const int64_t *x, const int64_t *y, int64_t *r);

// Counts are whole signed 64-bit numbers; bits are numbered in two's
// complement of unbounded width.
uint32_t int_shl_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t int_shr_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t int_bts_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t int_btr_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t int_btc_int64(const int64_t *x, const int64_t *count, int64_t *r);
uint32_t int_bt_int64(const int64_t *x, const int64_t *count, uint8_t *r);

uint32_t int_neg_int64(const int64_t *x, int64_t *r);
uint32_t int_bsf_int64(const int64_t *x, int64_t *r);
uint32_t int_bsr_int64(const int64_t *x, int64_t *r);
uint32_t int_popcnt_int64(const int64_t *x, int64_t *r);

}
