// The upcall vector: the table through which generated code reaches the runtime.
#pragma once

#include <cstdint>

#include "data/data.h"

#define UPCALL_VECTOR_WORDS 353

// Word 0 is the tick stamp; the other words hold the addresses of the
// runtime's routines, called by generated code through vector + 4 * slot.
extern uint32_t u_cg_upcall_vector[UPCALL_VECTOR_WORDS];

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

// Slots of the runtime routines; arguments as generated code passes them.
enum upcall_runtime_slot : unsigned {
	UPCALL_COPY = 1,		// (dst, src, size)
	UPCALL_CLEAR = 2,		// (dst, size)
	UPCALL_DEREFERENCE = 3,		// (pointer)
	UPCALL_REFERENCE = 4,		// (pointer), not for a permanent object
	UPCALL_TO_POINTER = 5,		// (frame, slot) -> pointer, boxing a flat value
	UPCALL_TO_POINTER_MOVE = 6,	// the same, moved; the slot becomes 0
	UPCALL_BOX_FLAT = 7,		// (frame, slot) -> pointer
	UPCALL_FUNCTION_REFERENCE = 8,	// (n) -> function_reference or null
	UPCALL_RECORD = 9,		// (frame, slot) -> record of the slot's type or null
	UPCALL_OPTION = 10,		// () -> option or null
	UPCALL_ARRAY_FLAT_TAG = 11,	// (type tag, n) -> flat array or null
	UPCALL_ARRAY_FLAT_SLOT = 12,	// (frame, slot, n) -> flat array of the slot's type or null
	UPCALL_ARRAY_FLAT_TYPES = 13,	// (frame, type index, room, used) -> flat array or null
	UPCALL_ARRAY_POINTERS = 14,	// (room, used) -> array of pointers or null
	UPCALL_ARRAY_CREATE_FLAT = 15,	// (frame, n, slot) -> n copies of the slot's flat value
	UPCALL_ARRAY_CREATE_POINTER = 16, // (frame, ip, length slot, pointer) -> array or exception
	UPCALL_ARRAY_CREATE_SPARSE = 17, // (n, element) -> array_same
	UPCALL_ARRAY_SUB = 18,		// (array, start, end, steal) -> array, exception or null
	UPCALL_ARRAY_SKIP = 19,		// (array, start, steal) -> array, exception or null
	UPCALL_ARRAY_JOIN = 20,		// (array, array) -> array or exception
	UPCALL_CALL_INDIRECT = 21,	// (frame, reference slot, flags) -> callee frame or null
	UPCALL_PASS_ARGUMENT = 22,	// (callee frame, caller slot, argument flags, local_arg *)
	UPCALL_IO = 23,			// (frame, ip, packed word) -> helper result
	UPCALL_SYSTEM_PROPERTY = 24,	// (n) -> i32
	UPCALL_CONSTANT_OPERAND = 25,	// 25..28: (a, constant, result, helper) -> answer byte
};

// Slot 21 (the interpreter's call code): the callee frame of an indirect call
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

// A data word after the routines: the address of task_spark_takers, which
// generated code reads before a spark call (while it is not positive no
// worker could take the spark, and the callee runs as a call in its
// caller's execution).
#define UPCALL_SPARK_TAKERS 352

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
