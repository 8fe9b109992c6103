// The upcall vector: the table through which generated code reaches the runtime.
#pragma once

#include <cstdint>

#include "data/object.h"

// The rows of the real helper routines: X(operation, form), row r holding
// the routines of real16, real32, real64 and real80 in slots
// UPCALL_REAL_FIRST + 4 * r .. UPCALL_REAL_FIRST + 4 * r + 3 (exec/ipret-real.h
// says how they are called). The operation is the REAL block's
// (OPCODE_REAL_OP_<operation>); the form says what the routine takes:
// BINARY and COMPARE two operands, UNARY, TO_INT, FROM_INT, CONVERT (to the
// real type the operation names) and TEST one, TERNARY three. The order is
// that of the vector, not of the opcodes: ceil comes before floor.
#define UPCALL_REAL_ROUTINES(X) \
	X(add, BINARY) X(subtract, BINARY) \
	X(multiply, BINARY) X(divide, BINARY) \
	X(modulo, BINARY) X(power, BINARY) \
	X(ldexp, BINARY) X(atan2, BINARY) \
	X(equal, COMPARE) X(not_equal, COMPARE) \
	X(less, COMPARE) X(less_equal, COMPARE) \
	X(greater, COMPARE) X(greater_equal, COMPARE) \
	X(neg, UNARY) X(sqrt, UNARY) X(cbrt, UNARY) \
	X(sin, UNARY) X(cos, UNARY) X(tan, UNARY) \
	X(asin, UNARY) X(acos, UNARY) X(atan, UNARY) \
	X(sinh, UNARY) X(cosh, UNARY) X(tanh, UNARY) \
	X(asinh, UNARY) X(acosh, UNARY) X(atanh, UNARY) \
	X(exp2, UNARY) X(exp, UNARY) X(exp10, UNARY) \
	X(log2, UNARY) X(log, UNARY) X(log10, UNARY) \
	X(round, UNARY) X(ceil, UNARY) X(floor, UNARY) \
	X(trunc, UNARY) X(fract, UNARY) \
	X(mantissa, UNARY) X(exponent, UNARY) \
	X(next_number, UNARY) X(prev_number, UNARY) \
	X(to_int, TO_INT) X(from_int, FROM_INT) \
	X(to_real16_t, CONVERT) X(to_real32_t, CONVERT) \
	X(to_real64_t, CONVERT) X(to_real80_t, CONVERT) \
	X(is_exception, TEST) \
	X(fma, TERNARY) X(fms, TERNARY) \
	X(fnma, TERNARY) X(fnms, TERNARY)

// The rows by operation: UPCALL_REAL_ROW_add, ...; UPCALL_REAL_ROWS counts them.
#define UPCALL_REAL_ROW_ENUM_(op, form) UPCALL_REAL_ROW_##op,
enum upcall_real_row : unsigned {
	UPCALL_REAL_ROUTINES(UPCALL_REAL_ROW_ENUM_)
	UPCALL_REAL_ROWS,
};

// The words of the vector, in order: X(name, words). A name stands for the
// slot UPCALL_<name>, an entry of several words for the first of them.
// Arguments are as generated code passes them. Word 0 is the tick stamp; the
// routines follow. The last word is data: the address of task_spark_takers,
// which generated code reads before a spark call (while it is not positive
// no worker could take the spark, and the callee runs as a call in its
// caller's execution).
//
// An integer family of four holds the routines of int8, int16, int32 and
// int64 (signed and unsigned alike), in that order; binary routines take
// (a, b, result), unary ones (a, result), all by address.
#define UPCALL_SLOTS(X) \
	X(TICK_STAMP, 1) \
	X(COPY, 1)			/* (dst, src, size) */ \
	X(CLEAR, 1)			/* (dst, size) */ \
	X(DEREFERENCE, 1)		/* (pointer) */ \
	X(REFERENCE, 1)			/* (pointer), not for a permanent object */ \
	X(TO_POINTER, 1)		/* (frame, slot) -> pointer, boxing a flat value */ \
	X(TO_POINTER_MOVE, 1)		/* the same, moved; the slot becomes 0 */ \
	X(BOX_FLAT, 1)			/* (frame, slot) -> pointer */ \
	X(FUNCTION_REFERENCE, 1)	/* (n) -> function_reference or null */ \
	X(RECORD, 1)			/* (frame, slot) -> record of the slot's type or null */ \
	X(OPTION, 1)			/* () -> option or null */ \
	X(ARRAY_FLAT_TAG, 1)		/* (type tag, n) -> flat array or null */ \
	X(ARRAY_FLAT_SLOT, 1)		/* (frame, slot, n) -> flat array of the slot's type or null */ \
	X(ARRAY_FLAT_TYPES, 1)		/* (frame, type index, room, used) -> flat array or null */ \
	X(ARRAY_POINTERS, 1)		/* (room, used) -> array of pointers or null */ \
	X(ARRAY_CREATE_FLAT, 1)		/* (frame, n, slot) -> n copies of the slot's flat value */ \
	X(ARRAY_CREATE_POINTER, 1)	/* (frame, ip, length slot, pointer) -> array or exception */ \
	X(ARRAY_CREATE_SPARSE, 1)	/* (n, element) -> array_same */ \
	X(ARRAY_SUB, 1)			/* (array, start, end, steal) -> array, exception or null */ \
	X(ARRAY_SKIP, 1)		/* (array, start, steal) -> array, exception or null */ \
	X(ARRAY_JOIN, 1)		/* (array, array) -> array or exception */ \
	X(CALL_INDIRECT, 1)		/* (frame, reference slot, flags) -> callee frame or null */ \
	X(PASS_ARGUMENT, 1)		/* (callee frame, caller slot, argument flags, local_arg *) */ \
	X(IO, 1)			/* (frame, ip, packed word) -> helper result */ \
	X(SYSTEM_PROPERTY, 1)		/* (n) -> i32 */ \
	X(CONSTANT_OPERAND, 4)		/* (a, constant, result, helper) -> answer byte */ \
	X(FIXED_ADD_INT64, 1) \
	X(FIXED_SUBTRACT_INT64, 1) \
	X(FIXED_MULTIPLY, 4) \
	X(FIXED_DIVIDE, 4) \
	X(FIXED_UDIVIDE, 4) \
	X(FIXED_MODULO, 4) \
	X(FIXED_UMODULO, 4) \
	X(FIXED_POWER, 4) \
	X(FIXED_SHL_INT64, 1) \
	X(FIXED_SHR_INT64, 1) \
	X(FIXED_USHR_INT64, 1) \
	X(FIXED_ROL_INT64, 1) \
	X(FIXED_ROR_INT64, 1) \
	X(FIXED_BTS_INT64, 1) \
	X(FIXED_BTR_INT64, 1) \
	X(FIXED_BTC_INT64, 1) \
	X(FIXED_LESS_INT64, 4)		/* less, less_equal, greater, greater_equal */ \
	X(FIXED_ULESS_INT64, 4)		/* the same, unsigned */ \
	X(FIXED_BT_INT64, 1) \
	X(FIXED_NEG_INT64, 1) \
	X(FIXED_BSWAP, 4) \
	X(FIXED_BREV, 4) \
	X(FIXED_BSF, 4) \
	X(FIXED_BSR, 4) \
	X(FIXED_POPCNT, 4) \
	X(UINT64_TO_INT32, 1) \
	X(INT32_TO_UINT64, 1) \
	X(INT_ADD_INT64, 1) \
	X(INT_SUBTRACT_INT64, 1) \
	X(INT_MULTIPLY, 4) \
	X(INT_DIVIDE, 4) \
	X(INT_MODULO, 4) \
	X(INT_POWER, 4) \
	X(INT_SHL_INT64, 1) \
	X(INT_SHR_INT64, 1) \
	X(INT_BTS_INT64, 1) \
	X(INT_BTR_INT64, 1) \
	X(INT_BTC_INT64, 1) \
	X(INT_BT_INT64, 1) \
	X(INT_NEG_INT64, 1) \
	X(INT_BSF, 4) \
	X(INT_BSR, 4) \
	X(INT_POPCNT, 4) \
	X(REAL_FIRST, 4 * UPCALL_REAL_ROWS)	/* the real helper routines */ \
	X(SPARK_TAKERS, 1)

// Slot numbers: UPCALL_COPY, ...; each entry also has UPCALL_<name>_last_,
// its last word. UPCALL_VECTOR_WORDS is the vector's length.
#define UPCALL_SLOT_ENUM_(name, words) UPCALL_##name, UPCALL_##name##_last_ = UPCALL_##name + (words) - 1,
enum upcall_slot : unsigned {
	UPCALL_SLOTS(UPCALL_SLOT_ENUM_)
	UPCALL_VECTOR_WORDS,
};

// The layout, pinned, so that an edit of the list that moves a routine is a
// deliberate one.
static_assert(UPCALL_CONSTANT_OPERAND == 25 && UPCALL_FIXED_ADD_INT64 == 29 && UPCALL_INT_POPCNT == 128);
static_assert(UPCALL_REAL_FIRST == 132 && UPCALL_REAL_ROWS == 55 && UPCALL_SPARK_TAKERS == 352);
static_assert(UPCALL_VECTOR_WORDS == 353);

// Word 0 is the tick stamp; the other words hold the addresses of the
// runtime's routines, called by generated code through vector + 4 * slot.
extern uint32_t u_cg_upcall_vector[UPCALL_VECTOR_WORDS];

// A routine's address as a word of the vector (addresses are 32 bits wide).
template <typename F>
inline uint32_t upcall_word(F *f)
{
	return (uint32_t)(uintptr_t)f;
}

// Bit i marks slot i (0..31) as holding code made at run time, of
// u_hacked_upcall_size[i] bytes; u_ipret_done unmaps it. Nothing marks a slot
// in this system, so the map stays 0.
extern uint32_t u_hacked_upcall_map;
extern uint32_t u_hacked_upcall_size[32];

// The code generator's global entry stub, set by it at start-up (null while no
// code generator runs). Called as uint64_t (frame, &u_cg_upcall_vector, tick
// snapshot, entry address): EDX:EAX is -1:0 (leave), -1:execution control
// (switch) or position:frame (interpret from code word position >> 1; bit 0
// asks for the slot repair first).
extern void *u_codegen_entry;

// Points the tick thread's stamp at word 0 (already so before main runs).
void u_ipret_init(void);
void u_ipret_done(void);

// UPCALL_CALL_INDIRECT (the interpreter's call code): the callee frame of an indirect call
// (flags bit 0: the reference slot dies here; bits 1..7: the call kind; bits
// 8..19 and 20..31: the explicit arguments and the results the call site
// has, UPCALL_COUNT_UNKNOWN in either when too many to say), or null when the
// interpreter must make the call.
#define UPCALL_COUNT_UNKNOWN 0xfffu
static inline uint32_t upcall_call_counts(size_t n_args, size_t n_results)
{
	uint32_t a = n_args < UPCALL_COUNT_UNKNOWN ? (uint32_t)n_args : UPCALL_COUNT_UNKNOWN;
	uint32_t r = n_results < UPCALL_COUNT_UNKNOWN ? (uint32_t)n_results : UPCALL_COUNT_UNKNOWN;
	return a << 8 | r << 20;
}
frame_s *upcall_call_indirect(frame_s *fp, uint32_t ref_slot, uint32_t flags);
