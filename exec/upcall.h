// The upcall vector: the table through which generated code reaches the runtime.
#pragma once

#include <cstdint>

#define UPCALL_VECTOR_WORDS 352

// Word 0 is the tick stamp; the other words hold the addresses of the
// runtime's routines, called by generated code through vector + 4 * slot.
extern uint32_t u_cg_upcall_vector[UPCALL_VECTOR_WORDS];

// Slots of the integer routines. A family of four occupies the slot given and
// the three after it: int8, int16, int32, int64 (signed and unsigned alike).
// Binary routines take (a, b, result), unary ones (a, result), all by address.
enum upcall_slot : unsigned {
	UPCALL_FIXED_ADD_INT64 = 29,
	UPCALL_FIXED_SUBTRACT_INT64 = 30,
	UPCALL_FIXED_MULTIPLY = 31,
	UPCALL_FIXED_DIVIDE = 35,
	UPCALL_FIXED_UDIVIDE = 39,
	UPCALL_FIXED_MODULO = 43,
	UPCALL_FIXED_UMODULO = 47,
	UPCALL_FIXED_POWER = 51,
	UPCALL_FIXED_SHL_INT64 = 55,
	UPCALL_FIXED_SHR_INT64 = 56,
	UPCALL_FIXED_USHR_INT64 = 57,
	UPCALL_FIXED_ROL_INT64 = 58,
	UPCALL_FIXED_ROR_INT64 = 59,
	UPCALL_FIXED_BTS_INT64 = 60,
	UPCALL_FIXED_BTR_INT64 = 61,
	UPCALL_FIXED_BTC_INT64 = 62,
	UPCALL_FIXED_LESS_INT64 = 63,	// less, less_equal, greater, greater_equal
	UPCALL_FIXED_ULESS_INT64 = 67,	// the same, unsigned
	UPCALL_FIXED_BT_INT64 = 71,
	UPCALL_FIXED_NEG_INT64 = 72,
	UPCALL_FIXED_BSWAP = 73,
	UPCALL_FIXED_BREV = 77,
	UPCALL_FIXED_BSF = 81,
	UPCALL_FIXED_BSR = 85,
	UPCALL_FIXED_POPCNT = 89,
	UPCALL_UINT64_TO_INT32 = 93,
	UPCALL_INT32_TO_UINT64 = 94,
	UPCALL_INT_ADD_INT64 = 95,
	UPCALL_INT_SUBTRACT_INT64 = 96,
	UPCALL_INT_MULTIPLY = 97,
	UPCALL_INT_DIVIDE = 101,
	UPCALL_INT_MODULO = 105,
	UPCALL_INT_POWER = 109,
	UPCALL_INT_SHL_INT64 = 113,
	UPCALL_INT_SHR_INT64 = 114,
	UPCALL_INT_BTS_INT64 = 115,
	UPCALL_INT_BTR_INT64 = 116,
	UPCALL_INT_BTC_INT64 = 117,
	UPCALL_INT_BT_INT64 = 118,
	UPCALL_INT_NEG_INT64 = 119,
	UPCALL_INT_BSF = 120,
	UPCALL_INT_BSR = 124,
	UPCALL_INT_POPCNT = 128,
	UPCALL_INT_LAST = 131,
};
