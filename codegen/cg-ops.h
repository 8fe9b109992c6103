// The instruction generators that the translation loop hands instructions to.
// Slot operands are frame slots; -1 means no slot; the constant of a _const
// form arrives as value + 0xC0000000 (see slot_is_constant). Every generator
// returns false when an append, a label or an allocation failed; it ends the
// compilation, not the program.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"

// Integer and boolean operations. mode: ALU_MODE_FIXED, _INT or _BOOL
// (codegen/cg-alu.h); size 0..3 = 8..64 bits; op: the operation's offset
// inside its block; escape: the instruction's escape label.
bool gen_alu(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t src1, int32_t src2,
	     int32_t dst);
bool gen_alu1(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t src, int32_t dst);
bool gen_fixed_move(cg_context *ctx, unsigned size, int32_t src, int32_t dst);
// Stores an ldc literal as its field reads (ldc16: the short form), sign-extended
// from its width.
bool gen_constant(cg_context *ctx, unsigned size, bool ldc16, uint64_t literal, int32_t dst);
bool gen_select_const(cg_context *ctx, unsigned size, int32_t cond, uint32_t const_false, uint32_t const_true,
		      int32_t dst);

// Jumps to code positions; offset is in bytes from the read cursor. cond 18 = always;
// reg2 -2 compares reg1 with the immediate imm_high:imm_low.
bool gen_jump_to_code(cg_context *ctx, int32_t offset, unsigned size, unsigned cond, int reg1, int reg2,
		      uint32_t imm_low, uint32_t imm_high);
bool gen_test_bool(cg_context *ctx, int32_t slot, bool force_register, int *reg);
bool gen_jmp_false(cg_context *ctx, int32_t slot, int32_t offset);

// Moves, references, boxing, evaluation, the clock.
bool gen_flat_move(cg_context *ctx, int32_t src, int32_t dst);
bool gen_ref_move(cg_context *ctx, unsigned opcode, int32_t src, int32_t dst);
bool gen_box(cg_context *ctx, unsigned opcode, int32_t src, int32_t dst);
bool gen_dereference(cg_context *ctx, int32_t slot, bool clear);
bool gen_eval(cg_context *ctx, int32_t slot);
bool gen_read_clock(cg_context *ctx, int32_t dst);

// Exception test and system property.
bool gen_is_exception(cg_context *ctx, int32_t src, int32_t dst);
bool gen_system_property(cg_context *ctx, int32_t src, int32_t dst);

// Floating point. t: real type 0..3 (real16, real32, real64, real80); op: the
// operation's offset inside the type's block.
bool gen_fp_alu(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t src1, int32_t src2, int32_t dst);
bool gen_fp_alu1(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t src, int32_t dst);
bool gen_fp_alu3(cg_context *ctx, unsigned t, unsigned op, int32_t a, int32_t b, int32_t c, int32_t dst);
// type: the built-in type of the real type; offset: byte offset of the constant from the function object.
bool gen_real_constant(cg_context *ctx, unsigned type, int32_t dst, uint32_t offset);
bool gen_fp_cmp_select(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t a, int32_t b, int32_t c,
		       int32_t d, int32_t dst);

// Selects.
bool gen_select_flat(cg_context *ctx, int32_t cond, int32_t a, int32_t b, int32_t dst);
bool gen_select_ptr(cg_context *ctx, int32_t cond, int32_t a, int32_t b, int32_t dst, unsigned flags);

// A binary compare fused with the OPCODE_JMP_FALSE that follows it. mode: an
// ALU_MODE_* (codegen/cg-alu.h), ALU_MODE_ARRAY_LEN for an
// OPCODE_ARRAY_LEN_GREATER_THAN; *fallback = 1 when the plain generator must
// run instead.
bool gen_fused_binary(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t src1,
		      int32_t src2, int32_t dst, bool *fallback);

// Calls, returns and function references; arguments and results in the operand list.
bool gen_call_direct(cg_context *ctx, unsigned opcode, uint32_t fn_index, uint32_t n_results);
bool gen_call_indirect(cg_context *ctx, unsigned opcode, int32_t fn_ref_slot, bool ref_flag, uint32_t n_results);
// keep_facts: a direct call compiled here, which changes no slot of the caller
// but its results (the flag cache keeps what it knows of the others).
bool gen_call_results(cg_context *ctx, unsigned n_results, bool keep_facts = false);
bool gen_return(cg_context *ctx);
bool gen_function_reference(cg_context *ctx, int32_t fn_index, int32_t fn_ref_slot, int32_t result, bool ref_flag);

// Records and options.
bool gen_record_create(cg_context *ctx, int32_t result);
bool gen_record_load(cg_context *ctx, int32_t record, int32_t dst, uint32_t slot_offset, unsigned flags);
// Jumps to label unless the object in obj is a record of the definition that
// the record or flat record type t names, t itself being in ECX at run time
// (a boxed variable may hold a value of any kind, a record variable a record
// of another definition from a damaged call). Clobbers ECX.
bool gen_record_test(cg_context *ctx, unsigned obj, const struct type *t, uint32_t label);
bool gen_option_create_empty_flat(cg_context *ctx, uint32_t number, int32_t dst);
bool gen_option_create_empty(cg_context *ctx, uint32_t number, int32_t dst);
bool gen_option_create(cg_context *ctx, uint32_t number, int32_t value, int32_t dst, unsigned flags);
bool gen_option_load(cg_context *ctx, int32_t option, int32_t dst, uint32_t number, unsigned flags);
bool gen_option_test_flat(cg_context *ctx, int32_t option, uint32_t number, int32_t dst);
bool gen_option_test(cg_context *ctx, int32_t option, uint32_t number, int32_t dst);
bool gen_option_ord(cg_context *ctx, int32_t option, int32_t dst, bool flat);

// Arrays.
bool gen_array_create(cg_context *ctx, int32_t result);
bool gen_array_create_empty_flat(cg_context *ctx, int32_t dst, uint32_t local_type);
bool gen_array_create_empty(cg_context *ctx, int32_t dst);
bool gen_array_fill(cg_context *ctx, int32_t a, int32_t b, int32_t c, int32_t d);
bool gen_array_string(cg_context *ctx, unsigned element_tag, const void *literal, uint32_t count, int32_t dst);
bool gen_array_load(cg_context *ctx, int32_t array, int32_t index, int32_t dst, unsigned flags);
bool gen_array_len(cg_context *ctx, int32_t array, int32_t index, int32_t dst, bool fused, int32_t false_offset);
bool gen_array_sub(cg_context *ctx, int32_t array, int32_t start, int32_t end, int32_t dst, unsigned flags);
bool gen_array_skip(cg_context *ctx, int32_t array, int32_t start, int32_t dst, unsigned flags);
bool gen_array_append(cg_context *ctx, int32_t array, int32_t second, int32_t dst, unsigned flags);
bool gen_array_append_one_flat(cg_context *ctx, int32_t array, int32_t second, int32_t dst, unsigned flags);
bool gen_array_append_one(cg_context *ctx, int32_t array, int32_t second, int32_t dst, unsigned flags);
bool gen_array_is_finite(cg_context *ctx, int32_t b, int32_t a);

// Structured writes; the steps are in the operand list.
bool gen_structured(cg_context *ctx, int32_t structure, int32_t value);

// The I/O instruction; the read cursor points at the first output slot and is left past the parameters.
bool gen_io(cg_context *ctx, unsigned code, unsigned n_outputs, unsigned n_inputs, unsigned n_params);
// cg-io: ascending unsigned order of slot numbers, for qsort.
int compare_slot_numbers(const void *a, const void *b);

// The insn optimizer; true also when it is switched off.
bool cg_optimize(cg_context *ctx);
