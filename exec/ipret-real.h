// The REAL family: what other modules need of it.
#pragma once

#include <cstdint>

#include "data/data.h"

// The long integer of the real in slot src (of the real type t) truncated
// towards zero, or an exception when it has none (infinity, NaN) or memory
// runs out. Never 0.
pointer_t u_convert_real_to_mpint(frame_s *fp, uint32_t src, const struct type *t);

// The real helper routines of the upcall vector: row r of the table below
// holds the routines for real16, real32, real64 and real80 in slots
// REAL_UPCALL_FIRST + 4 * r .. REAL_UPCALL_FIRST + 4 * r + 3.
//
// Rows: add, subtract, multiply, divide, modulo, power, ldexp, atan2, equal,
// not_equal, less, less_equal, greater, greater_equal, neg, sqrt, cbrt, sin,
// cos, tan, asin, acos, atan, sinh, cosh, tanh, asinh, acosh, atanh, exp2,
// exp, exp10, log2, log, log10, round, ceil, floor, trunc, fract, mantissa,
// exponent, next_number, prev_number, to_int, from_int, to_real16, to_real32,
// to_real64, to_real80, is_exception, fma, fms, fnma, fnms.
//
// Every routine is a cdecl function taking its operands and its result by
// address (real16 as its 16 bits, real80 as 10 bytes in 12) and returning a
// uint32_t: 1 after storing the result, 0 without storing where no result of
// the type exists (power, ldexp and the compares of a NaN, to_int out of
// range). Compares and is_exception store one byte; to_int stores an int32;
// from_int reads an int32.
constexpr unsigned REAL_UPCALL_FIRST = 132;
constexpr unsigned REAL_UPCALL_ROWS = 55;
typedef void (*real_upcall_routine)(void);
extern const real_upcall_routine real_upcall_routines[REAL_UPCALL_ROWS * 4];
