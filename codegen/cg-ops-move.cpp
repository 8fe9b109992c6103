// Moves between slots and the ownership of the pointers they hold: flat
// moves, reference moves and copies, boxing, dereference, evaluation and the
// clock. Each keeps the flag cache in step with what its code establishes
// about the slots' flag bytes; whatever the code cannot do inline (a boxed
// source, a thunk, a destination that must stay flat) leaves to the
// interpreter at this instruction.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "exec/opcode.h"
#include "exec/upcall.h"

#define UPCALL_OFFSET_DEREFERENCE    (4 * UPCALL_DEREFERENCE)
#define UPCALL_OFFSET_TO_POINTER      (4 * UPCALL_TO_POINTER)
#define UPCALL_OFFSET_TO_POINTER_MOVE (4 * UPCALL_TO_POINTER_MOVE)

bool gen_flat_move(cg_context *ctx, int32_t src, int32_t dst)
{
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape || !flag_cache_test_flat(ctx, src, escape) || !gen_copy_slot(ctx, dst, src))
		return false;
	flag_cache_mark_clear(ctx, src);
	flag_cache_mark_clear(ctx, dst);
	return true;
}

// Adds a reference to the pointer in reg through the runtime.
static bool gen_add_reference(cg_context *ctx, unsigned reg)
{
	return gen_upcall_start(ctx, UPCALL_OFFSET_REFERENCE, 1, true) && gen_mov(ctx, OP_SIZE_4, R_AX, reg) &&
	       gen_upcall_argument(ctx, 0) && gen_upcall(ctx, UPCALL_OFFSET_REFERENCE, 1, true);
}

bool gen_ref_move(cg_context *ctx, unsigned opcode, int32_t src, int32_t dst)
{
	unsigned base = opcode % OPCODE_MODE_MULT;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	if (slot_variable_flag(ctx, dst, VARIABLE_FLAG_MUST_BE_FLAT)) {
		flag_cache_is_clear(ctx, dst); // a cache byte that says set is an internal error
		return gen_jmp(ctx, escape);
	}
	unsigned p;
	if (!gen_slot_register_or_load(ctx, src, R_AX, &p))
		return false;
	// An argument slot may be empty; the interpreter stores nothing then.
	if (slot_variable_flag(ctx, src, VARIABLE_FLAG_ARGUMENT) && !gen_test_jmp(ctx, OP_SIZE_4, p, COND_E, escape))
		return false;
	uint8_t src_data = slot_variable_flag(ctx, src, VARIABLE_FLAG_MUST_BE_DATA);
	uint8_t dst_data = slot_variable_flag(ctx, dst, VARIABLE_FLAG_MUST_BE_DATA);
	bool known_data = flag_cache_is_data(ctx, src);
	if (!src_data && dst_data) {
		if (!gen_thunk_test_jmp(ctx, p, src, escape))
			return false;
		known_data = true;
	}
	if (dst_data > src_data && dst_data > 1 && !gen_cmp_tag_jmp(ctx, p, DATA_TAG_array_flat, COND_NE, escape, false))
		return false;
	if (!gen_frame_store(ctx, OP_SIZE_4, dst, 0, p) || !gen_flag_store(ctx, R_BP, dst, 0, 1))
		return false;
	flag_set(ctx, dst, known_data);
	if (base == OPCODE_REF_COPY) {
		if (!gen_add_reference(ctx, p))
			return false;
	} else if (base == OPCODE_REF_MOVE && !slot_variable_flag(ctx, src, VARIABLE_FLAG_POINTER_ARGUMENT)) {
		if (!gen_flag_store(ctx, R_BP, src, 0, 0))
			return false;
	} else {
		// The source owns its pointer (flag set), which moves, or lends it
		// (flag clear), and the destination needs a reference of its own.
		uint32_t owned = 0;
		if (flag_cache_is_set(ctx, src)) {
			if (!gen_flag_store(ctx, R_BP, src, 0, 0))
				return false;
		} else {
			if (!flag_cache_is_clear(ctx, src)) {
				owned = alloc_label(ctx);
				if (!owned || !gen_flag_test_jmp(ctx, R_BP, src, 0, owned, false, FLAG_SET_CLEAR))
					return false;
			}
			if (!gen_add_reference(ctx, p))
				return false;
		}
		if (owned && !gen_label(ctx, owned))
			return false;
		if (base == OPCODE_REF_MOVE_CLEAR && !gen_frame_clear(ctx, OP_SIZE_4, src))
			return false;
	}
	if (base != OPCODE_REF_COPY)
		flag_cache_mark_clear(ctx, src);
	return true;
}

bool gen_box(cg_context *ctx, unsigned opcode, int32_t src, int32_t dst)
{
	unsigned base = opcode % OPCODE_MODE_MULT;
	if (slot_variable_flag(ctx, dst, VARIABLE_FLAG_MUST_BE_FLAT)) {
		uint32_t escape = alloc_escape_label(ctx);
		flag_cache_is_clear(ctx, dst);
		return escape && gen_jmp(ctx, escape);
	}
	int32_t offset = base == OPCODE_BOX_MOVE_CLEAR ? UPCALL_OFFSET_TO_POINTER_MOVE : UPCALL_OFFSET_TO_POINTER;
	// The runtime reads the source from the frame; the upcall's start writes
	// back only the registers a call clobbers, not EBX.
	if (!flush_slot_register(ctx, src) || !gen_upcall_start(ctx, offset, 2, true) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
	    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, src) || !gen_upcall_argument(ctx, 1) ||
	    !gen_upcall(ctx, offset, 2, true))
		return false;
	if (base == OPCODE_BOX_MOVE_CLEAR)
		flag_cache_mark_clear(ctx, src);
	return gen_pointer_store(ctx, dst, R_AX, false, false);
}

bool gen_dereference(cg_context *ctx, int32_t slot, bool clear)
{
	if (!flag_cache_is_clear(ctx, slot)) {
		uint32_t skip = 0;
		if (flag_cache_is_set(ctx, slot)) {
			if (!gen_flag_store(ctx, R_BP, slot, 0, 0))
				return false;
		} else {
			skip = alloc_label(ctx);
			if (!skip || !gen_flag_test_jmp(ctx, R_BP, slot, 0, skip, true, FLAG_SET_CLEAR))
				return false;
		}
		if (!gen_upcall_start(ctx, UPCALL_OFFSET_DEREFERENCE, 1, true) ||
		    !gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, slot, 0, false, R_AX) || !gen_upcall_argument(ctx, 0) ||
		    !gen_upcall(ctx, UPCALL_OFFSET_DEREFERENCE, 1, true))
			return false;
		if (skip && !gen_label(ctx, skip))
			return false;
	}
	if (clear && !gen_frame_clear(ctx, OP_SIZE_4, slot))
		return false;
	ctx->flag_cache[slot] = FLAG_CACHE_CLEAR;
	return true;
}

// A flat value is evaluated already. No thunk test reads a slot held in an
// FPU or vector register: one holding a pointer is the interpreter's.
bool gen_eval(cg_context *ctx, int32_t slot)
{
	if (flag_cache_is_clear(ctx, slot))
		return true;
	uint32_t escape = alloc_escape_label(ctx);
	uint32_t done = alloc_label(ctx);
	if (!escape || !done || !flag_cache_test_pointer(ctx, slot, done))
		return false;
	unsigned p;
	if (slot_is_register(ctx, slot) && (reg_is_xmm(slot_register(ctx, slot)) || reg_is_x87(slot_register(ctx, slot))))
		return gen_jmp(ctx, escape) && gen_label(ctx, done);
	return gen_slot_register_or_load(ctx, slot, R_AX, &p) && gen_thunk_test_jmp(ctx, p, slot, escape) && gen_label(ctx, done);
}

bool gen_read_clock(cg_context *ctx, int32_t dst)
{
	unsigned r = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_AX);
	if (!gen_load_upcall_entry(ctx, 0, OP_SIZE_4, r) || !gen_frame_store(ctx, OP_SIZE_4, dst, 0, r))
		return false;
	flag_cache_mark_clear(ctx, dst);
	return true;
}
