// The REAL family: what other modules need of it.
#pragma once

#include <cstdint>

#include "data/object.h"
#include "exec/upcall.h"

// The long integer of the real in slot src (of the real type t) truncated
// towards zero, or an exception when it has none (infinity, NaN) or memory
// runs out. Never 0.
pointer_t u_convert_real_to_mpint(frame_s *fp, uint32_t src, const struct type *t);

// The real helper routines of the upcall vector, by row: the rows are those
// of UPCALL_REAL_ROUTINES (exec/upcall.h), entry 4 * r + t of the table below
// the routine of row r for real type t, in slot UPCALL_REAL_FIRST + 4 * r + t.
//
// Every routine is a cdecl function taking its operands and its result by
// address (real16 as its 16 bits, real80 as 10 bytes in 12) and returning a
// uint32_t: 1 after storing the result, 0 without storing where no result of
// the type exists (power, ldexp and the compares of a NaN, to_int out of
// range). Compares and is_exception store one byte; to_int stores an int32;
// from_int reads an int32.
typedef void (*real_upcall_routine)(void);
extern const real_upcall_routine real_upcall_routines[UPCALL_REAL_ROWS * 4];
