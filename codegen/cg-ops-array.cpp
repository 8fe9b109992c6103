// Array element access in generated code: the element address and element
// copies that every array generator shares, the length compare, and the
// element load. Elements of array_flat, array_slice and array_pointers, and
// of arrays held inline in the frame, are read inline; every other array
// form, a thunk, an index out of range (a negative one compares as a large
// unsigned number), a flat element wanted boxed and elements of another size
// than the destination's leave to the interpreter before the destination is
// written.
#include "codegen/cg-array.h"

#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/cg-ra.h"
#include "data/data.h"
#include "data/type.h"

static_assert(offsetof(data_array_flat, n_used_entries) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_N_USED);
static_assert(offsetof(data_array_flat, n_allocated_entries) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_N_ALLOCATED);
static_assert(offsetof(data_array_slice, n_entries) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_N_USED);
static_assert(offsetof(data_array_pointers, n_used_entries) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_N_USED);
static_assert(offsetof(data_array_pointers, n_allocated_entries) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_N_ALLOCATED);
static_assert(offsetof(data_array_slice, flat_data_minus_data_array_offset) + DATA_PAYLOAD_OFFSET ==
	      ARRAY_OFFSET_SLICE_BASE);
static_assert(offsetof(data_array_pointers, pointer) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_FIRST_ENTRY);
static_assert(data_array_offset == ARRAY_OFFSET_ELEMENTS);
static_assert(offsetof(data_array_flat, type) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_TYPE);
static_assert(offsetof(data_array_slice, type) + DATA_PAYLOAD_OFFSET == ARRAY_OFFSET_TYPE);

// log2 of a power of two, else -1.
static int power_of_two_shift(unsigned size)
{
	return size && !(size & (size - 1)) ? __builtin_ctz(size) : -1;
}

// The operand size of the one-move element copy of the type, or -1 when the
// element is copied through its address.
static int element_move_size(const struct type *t)
{
	int e = power_of_two_shift(t->size);
	if (e < 0)
		return -1;
	if (TYPE_TAG_IS_REAL(t->tag))
		return real_in_sse(t->tag - TYPE_TAG_REAL) ? e : -1;
	return e <= 2 ? e : -1;
}

// [base + index << shift + offset] as the next argument.
static bool gen_scaled_operand(cg_context *ctx, unsigned base, unsigned index, unsigned shift, int64_t offset)
{
	return gen_one(ctx, (uint8_t)(ARG_ADDRESS_2 + shift)) && gen_one(ctx, (uint8_t)base) &&
	       gen_one(ctx, (uint8_t)index) && gen_eight(ctx, offset);
}

bool gen_scaled_array_address(cg_context *ctx, unsigned size, unsigned dest, unsigned base, unsigned index,
			      int64_t offset)
{
	int k = power_of_two_shift(size);
	if (k >= 0 && k <= 3)
		return gen_lea3(ctx, dest, base, index, (unsigned)k, offset);
	if (k < 0) {
		if (!gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_MUL, R_DI, index, size, 0))
			return false;
	} else if (!gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SHL, R_DI, index, k, 0)) {
		return false;
	}
	if (!gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, dest, R_DI, base, 0))
		return false;
	if (!offset)
		return true;
	return gen_imm(ctx, offset, IMM_PURPOSE_ADD, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_ALU, OP_SIZE_4, ALU_ADD, INSN_FLAGS_NONE) && gen_one(ctx, (uint8_t)dest) &&
	       gen_one(ctx, (uint8_t)dest) && gen_imm_offset(ctx);
}

bool gen_load_scaled_element(cg_context *ctx, unsigned base, unsigned index, int64_t offset, int32_t slot)
{
	const struct type *t = get_slot_type(ctx, slot);
	int e = element_move_size(t);
	if (e < 0)
		return gen_scaled_array_address(ctx, t->size, R_DX, base, index, 0) &&
		       gen_copy_to_slot(ctx, slot, R_DX, offset);
	bool in_reg = slot_is_register(ctx, slot);
	unsigned target = in_reg ? slot_register(ctx, slot) : TYPE_TAG_IS_REAL(t->tag) ? R_XMM(0) : R_DX;
	if (!gen_insn(ctx, INSN_MOV, (unsigned)e, 0, 0) || !gen_one(ctx, (uint8_t)target) ||
	    !gen_scaled_operand(ctx, base, index, (unsigned)e, offset))
		return false;
	if (in_reg)
		return true;
	return gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_STORE, (unsigned)e) &&
	       gen_insn(ctx, INSN_MOV, (unsigned)e, 0, 0) && gen_address_offset(ctx) && gen_one(ctx, (uint8_t)target);
}

bool element_stores_in_one_move(cg_context *ctx, int32_t slot)
{
	return element_move_size(get_slot_type(ctx, slot)) >= 0;
}

bool gen_store_scaled_element(cg_context *ctx, unsigned base, unsigned index, int64_t offset, int32_t slot,
			      unsigned temp)
{
	const struct type *t = get_slot_type(ctx, slot);
	int e = element_move_size(t);
	if (e < 0)
		return gen_scaled_array_address(ctx, t->size, R_DX, base, index, 0) &&
		       gen_copy_from_slot(ctx, R_DX, offset, slot);
	unsigned source;
	if (slot_is_register(ctx, slot)) {
		source = slot_register(ctx, slot);
	} else {
		source = TYPE_TAG_IS_REAL(t->tag) ? R_XMM(0) : temp;
		if (!gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_LOAD, (unsigned)e) ||
		    !gen_insn(ctx, INSN_MOV, (unsigned)e, 0, 0) || !gen_one(ctx, (uint8_t)source) ||
		    !gen_address_offset(ctx))
			return false;
	}
	return gen_insn(ctx, INSN_MOV, (unsigned)e, 0, 0) && gen_scaled_operand(ctx, base, index, (unsigned)e, offset) &&
	       gen_one(ctx, (uint8_t)source);
}

bool gen_cmp_element_size_jmp(cg_context *ctx, unsigned type_reg, int32_t slot, uint32_t label)
{
	return gen_address(ctx, type_reg, offsetof(struct type, size), ADDR_PURPOSE_LOAD, OP_SIZE_1) &&
	       gen_imm(ctx, get_slot_type(ctx, slot)->size, IMM_PURPOSE_CMP, OP_SIZE_1) &&
	       gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) && gen_address_offset(ctx) && gen_imm_offset(ctx) &&
	       gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, label);
}

bool gen_cmp_array_length_jmp(cg_context *ctx, unsigned array, bool capacity, unsigned value, unsigned cond,
			      uint32_t label)
{
	int64_t field = capacity ? ARRAY_OFFSET_N_ALLOCATED : ARRAY_OFFSET_N_USED;
	return gen_address(ctx, array, field, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)value) &&
	       gen_address_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_4, cond, label);
}

// ---------------------------------------------------------------- OPCODE_ARRAY_LOAD

#define ARRAY_LOAD_BORROW   0x08
#define ARRAY_LOAD_FLAT     0x10

// An element of an array held inline in the frame.
static bool gen_frame_array_load(cg_context *ctx, int32_t array, int32_t index, int32_t dst,
				 uint32_t escape)
{
	const flat_array *fa = type_def_flat_array(get_slot_type(ctx, array));
	const struct type *dt = get_slot_type(ctx, dst);
	// The element goes boxed into a slot of another type: the interpreter's.
	if (!TYPE_TAG_IS_FLAT(dt->tag) || dt->size != fa->element->size)
		return gen_jmp(ctx, escape);
	unsigned ir;
	if (!flag_cache_test_flat_2(ctx, array, index, escape))
		return false;
	flag_cache_mark_clear(ctx, array);
	flag_cache_mark_clear(ctx, index);
	if (!gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, index, R_DX, &ir))
		return false;
	if (!gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, ir, fa->n_elements, COND_AE, escape))
		return false;
	if (!gen_load_scaled_element(ctx, R_BP, ir, 4 * (int64_t)array, dst))
		return false;
	flag_cache_mark_clear(ctx, dst);
	return true;
}

bool gen_array_load(cg_context *ctx, int32_t array, int32_t index, int32_t dst, unsigned flags)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	const struct type *at = get_slot_type(ctx, array);
	if (at->tag == TYPE_TAG_FLAT_ARRAY)
		return gen_frame_array_load(ctx, array, index, dst, escape);

	const struct type *dt = get_slot_type(ctx, dst);
	bool flat_dst = TYPE_TAG_IS_FLAT(dt->tag);
	// A pointer loaded over the array's own slot would drop the array's
	// reference; a must_be_flat slot cannot take a pointer.
	if (!flat_dst && (dst == array || dst == index || slot_variable_flag(ctx, dst, VARIABLE_FLAG_MUST_BE_FLAT))) {
		flag_cache_is_clear(ctx, dst);
		return gen_jmp(ctx, escape);
	}
	unsigned ar, ir;
	if (!gen_pointer_get(ctx, array, R_AX, &ar, escape))
		return false;
	// An argument slot may be empty.
	if (slot_variable_flag(ctx, array, VARIABLE_FLAG_ARGUMENT) && !gen_test_jmp(ctx, OP_SIZE_4, ar, COND_E, escape))
		return false;
	if (!flag_cache_test_flat(ctx, index, escape))
		return false;
	flag_cache_mark_clear(ctx, index);
	if (!gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, index, R_DX, &ir))
		return false;
	if (!gen_cmp_array_length_jmp(ctx, ar, false, ir, COND_AE, escape))
		return false;

	if (flat_dst) {
		// The bounds are counted in elements and the element is read at the
		// destination's size: the array's elements must be of that size (one
		// of another goes into the slot boxed, which the interpreter does).
		// Their type goes into EAX, which takes the array again when it held
		// it: ECX, EDX, ESI and EDI may hold a loop's integers.
		auto element_size_check = [&] {
			return gen_load_word(ctx, R_AX, ar, ARRAY_OFFSET_TYPE) &&
			       gen_cmp_element_size_jmp(ctx, R_AX, dst, escape) &&
			       (ar != R_AX || gen_slot_register_or_load(ctx, array, R_AX, &ar));
		};
		unsigned base = ar;
		if (flags & ARRAY_LOAD_FLAT) {
			if (slot_variable_flag(ctx, array, VARIABLE_FLAG_MUST_BE_DATA) < 2 &&
			    !gen_cmp_tag_jmp(ctx, ar, DATA_TAG_array_flat, COND_NE, escape, false))
				return false;
			if (!element_size_check())
				return false;
		} else {
			// array_flat (0) and array_slice (1) hold flat elements, their
			// type at one offset; a slice's element base stands in for the
			// array's address.
			uint32_t skip;
			if (!gen_cmp_tag_jmp(ctx, ar, DATA_TAG_array_slice, COND_A, escape, true) || !element_size_check() ||
			    !gen_cmp_tag(ctx, ar, DATA_TAG_array_slice) || !gen_mov(ctx, OP_SIZE_4, R_AX, ar) ||
			    !gen_cmov(ctx, OP_SIZE_4, COND_E, R_AX, &skip) ||
			    !gen_address(ctx, ar, ARRAY_OFFSET_SLICE_BASE, ADDR_PURPOSE_LOAD, OP_SIZE_4) ||
			    !gen_address_offset(ctx) || (skip && !gen_label(ctx, skip)))
				return false;
			base = R_AX;
		}
		if (!gen_load_scaled_element(ctx, base, ir, ARRAY_OFFSET_ELEMENTS, dst))
			return false;
		flag_cache_mark_clear(ctx, dst);
		return true;
	}

	if (!gen_cmp_tag_jmp(ctx, ar, DATA_TAG_array_pointers, COND_NE, escape, false) ||
	    !gen_load_word(ctx, R_SI, ar, ARRAY_OFFSET_FIRST_ENTRY) || !gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) ||
	    !gen_one(ctx, R_AX) || !gen_scaled_operand(ctx, R_SI, ir, 2, 0))
		return false;
	return gen_pointer_store_checked(ctx, dst, R_AX, flags & ARRAY_LOAD_BORROW ? POINTER_STORE_BORROWED : 0,
					 escape);
}
