// Slow paths of the interpreter: called by instruction handlers when an
// operand is not a flat value in place. Each returns a helper result
// (POINTER_FOLLOW_THUNK_GO 3 go on, _RETRY 1 run the instruction again,
// _EXCEPTION 2 where stated, _EXIT 0 leave, else the execution_control to
// switch to).
#pragma once

#include <cstdint>

#include "data/mpint.h"
#include "data/object.h"

/* ---------------------------------------------------------------------- */
/* Waiting.                                                                */
/* ---------------------------------------------------------------------- */

// The wait entry with which instructions follow thunks: the first of the
// frame's execution; none in a synchronous run.
static inline struct wait_entry *ipret_wait_entry(frame_s *fp)
{
	struct execution_control *ex = frame_execution_control(fp);
	return ex ? &ex->wait[0] : nullptr;
}

// ipret_wait (exec/ipret.h) parks at an instruction; a synchronous run has
// nobody to wake it, so a wait there is a broken invariant.

// 2 when the slot is worth evaluating now rather than wrapping in a lazy
// operator thunk (a value, or a cheap operator thunk over values), else 0.
// A slot of -1 answers 2.
int u_force_eval(frame_s *fp, int32_t slot);

/* ---------------------------------------------------------------------- */
/* Conditions, selects and exceptions.                                     */
/* ---------------------------------------------------------------------- */

// Makes the boolean in cond flat: a boxed bool is unboxed (1); a thunk is
// followed: an exception gives 2, a wait parks at ip and gives 0 or the
// execution to run.
void *u_thunk_bool_jump(frame_s *fp, const code_t *ip, uint32_t cond);

// OPCODE_SELECT_FLAT when a flag byte is set: dst = cond ? b : a.
void *u_thunk_select_flat(frame_s *fp, const code_t *ip, uint32_t cond, uint32_t a, uint32_t b, uint32_t dst);

// OPCODE_SELECT_PTR when cond holds a pointer. flags: 2 cond dies, 4 a dies, 8 b dies.
void *u_thunk_select_ptr(frame_s *fp, const code_t *ip, uint32_t cond, uint32_t a, uint32_t b, uint32_t dst, uint32_t flags);

// OPCODE_IS_EXCEPTION when src does not hold a flat value.
void *u_is_thunk_operator(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags);

// OPCODE_EXCEPTION_CLASS (which 0), _TYPE (1), _AUX (2).
void *u_thunk_get_param(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, unsigned which);

// OPCODE_SYSTEM_PROPERTY: the property whose number is in src, into dst.
void *u_ipret_get_system_property(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst);

/* ---------------------------------------------------------------------- */
/* Lazy operator thunks and operator slow paths.                          */
/* ---------------------------------------------------------------------- */

// What unbox_flat_operand found in a number slot of type t; the results of
// two operands may be or-ed.
enum unbox_result : unsigned {
	UNBOX_FLAT = 0,		// a flat value in place
	UNBOX_THUNK = 1,
	UNBOX_BOXED = 2,	// a boxed flat value, now copied into the slot (the object released)
	UNBOX_LONGINT = 4,
	// A boxed value of another kind than the slot's type takes (damaged
	// pcode), left as it is: the operation's result is the exception
	// "Invalid operation". The operand stays unchanged so that what later
	// instructions see of it does not depend on whether a spark that
	// computes it had finished when this one ran.
	UNBOX_INVALID = 8,
};
// The type of operand `slot` of the arithmetic, conversion or select
// instruction at ip, as its row says: the slot's type when that is of the
// row's kind and size, else the row's built-in type. Variables of one size
// may share a slot, whose type is then the last one's; an operation on
// another of them reads the bytes as its own kind, as its fast path and the
// compiled code do, and so does its slow path. A slot no typed field of the
// row names has its own type.
const struct type *ipfn_operand_type(frame_s *fp, const code_t *ip, uint32_t slot);
// Makes a boxed flat operand flat in its slot, so that the fast path can
// take it when the instruction runs again. A finished result thunk that the
// slot alone holds is replaced by its value first.
unsigned unbox_flat_operand(frame_s *fp, const struct type *t, uint32_t slot);
// Stores the exception "Invalid operation" into dst: the result of an
// operation with an UNBOX_INVALID operand.
void ipfn_store_invalid_operation(frame_s *fp, const code_t *ip, uint32_t dst);
// Replaces a slot's boxed value of another kind than its type takes with the
// exception "Invalid operation" (the slot's flag stays set). Only for a
// condition that has been waited for, so that the replacement does not
// depend on a spark's timing.
void ipfn_invalid_operand(frame_s *fp, uint32_t slot);

// Operand words of the operator slow paths: a slot number, -1 for none, or
// (second operand only) a `_const` form's constant c as c - 2^30 modulo 2^32
// (REAL: the byte offset of the constant in the function object). Flags: bit
// 0 from the instruction forbids a lazy thunk (the operation waits for its
// operands); the slow paths add 0x100 (a boolean operation that either
// operand may decide), 0x200 (with 0x100: the first operand is an exception)
// and 0x400 (an exception test).

// An operand is still unevaluated: waits for the pending operands (0, the
// execution parked), asks for a run again (1) when something was evaluated
// meanwhile, or stores into dst a new function_call thunk that applies the
// operation later through a runtime-built function (3). An exception operand
// becomes the result (an exception test: true).
void *ipret_op_build_thunk(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2, uint32_t src3, uint32_t dst, uint32_t flags);

// Starts or joins the evaluation of the thunks in up to three slots (-1: none;
// slot k waits with wait entry k) and parks the execution at ip until the
// first of them is done. Returns the execution to switch to: one that
// evaluates an operand, or 0 (the caller leaves the interpreter).
void *u_eval_both(frame_s *fp, const code_t *ip, int32_t s1, int32_t s2, int32_t s3);

// FIXED and REAL operations (src3: the fma family).
void *u_thunk_fixed_operator(frame_s *fp, const code_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);
// INT operations with an integer result, computed with op on long integers
// when an operand is one or the fast path overflowed; a result that fits is
// stored flat.
void *u_thunk_int_binary_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_binary_op op);
// INT compares and bt.
void *u_thunk_int_binary_logical_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_logical_op op);
void *u_thunk_int_unary_operator(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, mpint_unary_op op);
// BOOL operations (src2 -1: not); an operand that decides the result alone
// does so while the other is still unevaluated.
void *u_thunk_bool_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags);


/* ---------------------------------------------------------------------- */
/* Conversions, long constants and compare-and-select.                    */
/* ---------------------------------------------------------------------- */

// OPCODE_INT_LDC_LONG: the long integer of the n words after the count word
// n_field into dst (an exception when it cannot be made). Returns the code
// words the instruction takes after its destination operand (n + 2).
uint32_t u_ipret_int_ldc_long(frame_s *fp, uint32_t dst, const code_t *n_field);

// A long integer holding v (read unsigned when is_unsigned), or an exception
// pointer when memory runs out.
pointer_t u_convert_fixed_to_mpint(int64_t v, bool is_unsigned);

// Conversions when src holds a pointer: unboxes, builds a lazy thunk for a
// thunk, narrows or converts a long integer. One side is always int32 `int`.
void *u_thunk_convert(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags);

// REAL cmp_select_equal and cmp_select_less off the fast path (a pointer or
// a NaN among the operands): dst = (src1 op src2) ? b : a; a NaN operand
// makes dst NaN, an exception operand becomes dst's value.
void *u_thunk_cmp_select_flat(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2, uint32_t a, uint32_t b, uint32_t dst);


/* ---------------------------------------------------------------------- */
/* System properties, ticks and prefetch.                                 */
/* ---------------------------------------------------------------------- */

// The value of system property n; -1 for a number that names none.
int32_t u_ipret_system_property(uint32_t n);
// Starts loading, in the background, the functions of fn's local directory
// that nobody has started loading yet.
void u_ipret_prefetch_functions(struct data *fn);


/* ---------------------------------------------------------------------- */
/* Array, record and option slow paths.                                   */
/* ---------------------------------------------------------------------- */

// The slow paths of the array instructions (ip at the instruction; they
// complete it, storing a value, an exception or a lazy thunk into dst, or
// park the execution there and return the wait result). Flags: bit 0
// strict (wait instead of building a thunk); SUB, SKIP, FLATTEN bit 1: the
// array slot dies; appends bit 1: the first operand dies, bit 2: the second;
// LEN bit 1: the number of elements evaluated so far will do once it is not
// zero.
void *u_ipret_array_len(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t flags);
void *u_ipret_array_len_greater_than(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t length, uint32_t flags);
void *u_ipret_array_sub(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start, uint32_t end, uint32_t flags);
void *u_ipret_array_skip(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start, uint32_t flags);
void *u_ipret_array_append(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array1, uint32_t array2, uint32_t flags);
void *u_ipret_array_append_one_flat(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t element, uint32_t flags);
void *u_ipret_array_append_one(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t element, uint32_t flags);
void *u_ipret_array_flatten(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t flags);

// Lazy loads: dst receives a thunk that loads from the slot's value later.
void u_ipret_array_load_create_thunk(frame_s *fp, uint32_t array, uint32_t index, uint32_t dst);
void u_ipret_record_load_create_thunk(frame_s *fp, uint32_t record, uint32_t field_slot, uint32_t dst);
void u_ipret_option_load_create_thunk(frame_s *fp, uint32_t option, uint32_t index, uint32_t dst);

// Option test and ord of a slot holding a thunk: 1 when it turned out to be
// finished (run again), else 3 with an exception or a lazy thunk in dst.
void *u_thunk_option_test(frame_s *fp, uint32_t option, uint32_t index, uint32_t dst);
void *u_thunk_option_ord(frame_s *fp, uint32_t option, uint32_t dst);

/* ---------------------------------------------------------------------- */
/* The call cache.                                                         */
/* ---------------------------------------------------------------------- */

// One argument of a cached or saved call, built by the interpreter.
struct call_cache_argument {
	struct function_argument *constant;	// a curried argument of an indirect call, else null
	uint32_t slot;				// the frame slot, when constant is null
	uint8_t free_after;			// the slot is released once the results are stored
	uint8_t owned;				// value was made here and is released at the end
	pointer_t value;
};

// The memoised call of the instruction at ip (cached or saved forms) of the
// function `function` (already translated): its n_arguments argument records
// and n_return_values result slots, both arrays taken over and freed here.
// reference_slot: the function-reference slot of an indirect call released
// with the arguments, or -1. Returns 3 (the results are stored), 0 (leave)
// or an execution control to switch to; the instruction runs again after a
// wait.
void *u_ipret_call_cache(frame_s *fp, const code_t *ip, struct module_function *function, struct call_cache_argument *arguments,
			 uint32_t *result_slots, int32_t reference_slot);
