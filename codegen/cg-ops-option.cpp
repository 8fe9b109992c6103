// Options: construction (a flat byte, or an option object with or without a
// payload), payload loads, tests of the option number and its ordinal. An
// option object is never changed in place here, so its reference count is
// not looked at; its tag is, since a boxed variable may hold a value of any
// kind. A thunk, another kind of value, the other alternative, a payload in
// an unexpected form (or none) or a failed allocation leaves to the
// interpreter before anything is written.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/upcall.h"

#define UPCALL_OFFSET_BOX_FLAT (4 * UPCALL_BOX_FLAT)
#define UPCALL_OFFSET_OPTION   (4 * UPCALL_OPTION)

namespace {

const int64_t OPTION_NUMBER = DATA_PAYLOAD_OFFSET + offsetof(data_option, option);
const int64_t OPTION_PAYLOAD = DATA_PAYLOAD_OFFSET + offsetof(data_option, pointer);
const int64_t FLAT_VALUE = DATA_PAYLOAD_OFFSET + offsetof(data_flat, flexible_array);
const int64_t FLAT_TYPE = DATA_PAYLOAD_OFFSET + offsetof(data_flat, data_type);

// mov dword [base + offset], value
bool gen_store_imm_word(cg_context *ctx, unsigned base, int64_t offset, uint32_t value)
{
	return gen_address(ctx, base, offset, ADDR_PURPOSE_STORE_IMM, OP_SIZE_4) &&
	       gen_imm(ctx, (int32_t)value, IMM_PURPOSE_STORE_VALUE, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) && gen_address_offset(ctx) && gen_imm_offset(ctx);
}

// Jumps to label unless the object in p is an option.
bool gen_option_tag_test(cg_context *ctx, unsigned p, uint32_t label)
{
	return gen_cmp_tag_jmp(ctx, p, DATA_TAG_option, COND_NE, label, false);
}

// Compares the option number of the object in p with number: jumps to label
// when they differ, or without a label stores their equality into result.
bool gen_cmp_option_number(cg_context *ctx, unsigned p, uint32_t number, uint32_t label, int32_t result)
{
	if (!gen_address(ctx, p, OPTION_NUMBER, ADDR_PURPOSE_LOAD, OP_SIZE_4) ||
	    !gen_imm(ctx, (int32_t)number, IMM_PURPOSE_CMP, OP_SIZE_4) ||
	    !gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) || !gen_address_offset(ctx) || !gen_imm_offset(ctx))
		return false;
	if (label)
		return gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, label);
	return gen_frame_set_cond(ctx, COND_E, result);
}

// A boxed option cannot go into a slot that must stay flat: the whole
// instruction is the interpreter's.
bool must_stay_flat(cg_context *ctx, int32_t dst)
{
	if (!slot_variable_flag(ctx, dst, VARIABLE_FLAG_MUST_BE_FLAT))
		return false;
	flag_cache_is_clear(ctx, dst); // a cache byte that says set is an internal error
	return true;
}

// A new option object with its number into EAX; escapes when the allocation fails.
bool gen_new_option(cg_context *ctx, uint32_t number, uint32_t escape)
{
	return gen_upcall_start(ctx, UPCALL_OFFSET_OPTION, 0, true) && gen_upcall(ctx, UPCALL_OFFSET_OPTION, 0, true) &&
	       gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, escape) && gen_store_imm_word(ctx, R_AX, OPTION_NUMBER, number);
}

} // namespace

bool gen_option_create_empty_flat(cg_context *ctx, uint32_t number, int32_t dst)
{
	if (!gen_frame_store_imm(ctx, OP_SIZE_1, dst, 0, (int8_t)(uint8_t)number))
		return false;
	flag_cache_mark_clear(ctx, dst);
	return true;
}

bool gen_option_create_empty(cg_context *ctx, uint32_t number, int32_t dst)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (must_stay_flat(ctx, dst))
		return gen_jmp(ctx, escape);
	return gen_new_option(ctx, number, escape) && gen_store_imm_word(ctx, R_AX, OPTION_PAYLOAD, 0) &&
	       gen_pointer_store(ctx, dst, R_AX, false, true);
}

bool gen_option_create(cg_context *ctx, uint32_t number, int32_t value, int32_t dst, unsigned flags)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (must_stay_flat(ctx, dst))
		return gen_jmp(ctx, escape);
	uint32_t l1 = alloc_label(ctx), l2 = alloc_label(ctx);
	if (!l1 || !l2 || !gen_new_option(ctx, number, escape) || !gen_mov(ctx, OP_SIZE_4, R_SI, R_AX))
		return false;
	bool pointer_path = true;
	if (cg_type_is_flat(get_slot_type(ctx, value))) {
		pointer_path = !flag_cache_is_clear(ctx, value);
		if (!flag_cache_test_flat(ctx, value, l1) || !flush_slot_register(ctx, value) ||
		    !gen_upcall_start(ctx, UPCALL_OFFSET_BOX_FLAT, 2, true) ||
		    !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) || !gen_upcall_argument(ctx, 0) ||
		    !gen_load_constant(ctx, R_AX, value) || !gen_upcall_argument(ctx, 1) ||
		    !gen_upcall(ctx, UPCALL_OFFSET_BOX_FLAT, 2, true))
			return false;
		if (pointer_path && !gen_jmp(ctx, l2))
			return false;
	}
	if (pointer_path && (!gen_label(ctx, l1) || !gen_take_pointer(ctx, value, (flags & 2) != 0, R_AX)))
		return false;
	return gen_label(ctx, l2) && gen_frame_store_raw(ctx, OP_SIZE_4, R_SI, 0, OPTION_PAYLOAD, R_AX) &&
	       gen_pointer_store(ctx, dst, R_SI, false, true);
}

bool gen_option_load(cg_context *ctx, int32_t option, int32_t dst, uint32_t number, unsigned flags)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	const struct type *dt = get_slot_type(ctx, dst);
	bool flat_result = cg_type_is_flat(dt);
	if (!flat_result && must_stay_flat(ctx, dst))
		return gen_jmp(ctx, escape);
	if (cg_type_is_flat(get_slot_type(ctx, option)) && !flag_cache_test_pointer(ctx, option, escape))
		return false;
	unsigned p;
	if (!gen_pointer_get(ctx, option, R_AX, &p, escape) || !gen_option_tag_test(ctx, p, escape) ||
	    !gen_cmp_option_number(ctx, p, number, escape, SLOT_NONE) ||
	    !gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, p, 0, OPTION_PAYLOAD, false, R_DX) ||
	    !gen_test_jmp(ctx, OP_SIZE_4, R_DX, COND_E, escape))
		return false;
	if (!flat_result)
		return gen_pointer_store_checked(ctx, dst, R_DX, flags & POINTER_STORE_BORROWED, escape);
	// A flat payload of another type than the destination's is the interpreter's.
	if (!gen_thunk_test_jmp(ctx, R_DX, SLOT_NONE, escape) ||
	    !gen_cmp_tag_jmp(ctx, R_DX, DATA_TAG_flat, COND_NE, escape, false) ||
	    !gen_address(ctx, R_DX, FLAT_TYPE, ADDR_PURPOSE_LOAD, OP_SIZE_1) ||
	    !gen_imm(ctx, (int8_t)dt->tag, IMM_PURPOSE_CMP, OP_SIZE_1) ||
	    !gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) || !gen_address_offset(ctx) || !gen_imm_offset(ctx) ||
	    !gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, escape) || !gen_copy_to_slot(ctx, dst, R_DX, FLAT_VALUE))
		return false;
	flag_cache_mark_clear(ctx, dst);
	return true;
}

bool gen_option_test_flat(cg_context *ctx, int32_t option, uint32_t number, int32_t dst)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape || !flag_cache_test_flat(ctx, option, escape))
		return false;
	flag_cache_mark_clear(ctx, option);
	flag_cache_mark_clear(ctx, dst);
	// A flat option holds a byte: a larger number never matches.
	if (number > 0xff)
		return gen_frame_clear(ctx, OP_SIZE_1, dst);
	return gen_frame_cmp_imm_set_cond(ctx, OP_SIZE_1, option, number, COND_E, dst);
}

bool gen_option_test(cg_context *ctx, int32_t option, uint32_t number, int32_t dst)
{
	uint32_t escape = alloc_escape_label(ctx);
	unsigned p;
	if (!escape || !gen_pointer_get(ctx, option, R_AX, &p, escape) || !gen_option_tag_test(ctx, p, escape))
		return false;
	flag_cache_mark_clear(ctx, dst);
	return gen_cmp_option_number(ctx, p, number, 0, dst);
}

bool gen_option_ord(cg_context *ctx, int32_t option, int32_t dst, bool flat)
{
	uint32_t escape = alloc_escape_label(ctx);
	uint32_t lp = alloc_label(ctx), ld = alloc_label(ctx);
	if (!escape || !lp || !ld)
		return false;
	unsigned v = gen_frame_target(ctx, dst, option, SLOT_NONE, R_AX);
	bool pointer_path = true;
	if (flat) {
		pointer_path = !flag_cache_is_clear(ctx, option);
		if (!flag_cache_test_flat(ctx, option, lp) ||
		    !gen_frame_load(ctx, OP_SIZE_1, EXTEND_ZERO, option, 0, false, v))
			return false;
		if (pointer_path && !gen_jmp(ctx, ld))
			return false;
	}
	if (pointer_path) {
		unsigned p;
		if (!gen_label(ctx, lp) || !gen_pointer_get(ctx, option, R_AX, &p, escape) || !gen_option_tag_test(ctx, p, escape) ||
		    !gen_load_raw(ctx, OP_SIZE_4, EXTEND_NONE, p, 0, OPTION_NUMBER, false, v))
			return false;
	}
	if (!gen_label(ctx, ld) || !gen_frame_store(ctx, OP_SIZE_4, dst, 0, v))
		return false;
	flag_cache_mark_clear(ctx, dst);
	return true;
}
