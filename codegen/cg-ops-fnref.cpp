// OPCODE_LOAD_FN and OPCODE_CURRY in generated code: a new function reference
// to a local-directory function or to another reference, with the
// instruction's arguments curried into it.
#include <cstddef>

#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "exec/upcall.h"

namespace {

// Emits code that gets a fresh reference object from an upcall, keeps its address in ESI, then
// fills in the target and one tagged record per operand. The null test on the allocation comes
// before any operand is taken, so the interpreter can still run the whole instruction. The result
// slot is written last, after the operand slots have been read.
const int64_t ref_target = DATA_PAYLOAD_OFFSET + offsetof(data_function_reference, u);
const int64_t ref_is_indirect = DATA_PAYLOAD_OFFSET + offsetof(data_function_reference, is_indirect);
const int64_t ref_arguments = DATA_PAYLOAD_OFFSET + offsetof(data_function_reference, arguments);
const int64_t arg_tag = offsetof(function_argument, tag);
const int64_t arg_value = offsetof(function_argument, u);

// In an x86 instruction the displacement precedes the immediate, so the two offset calls must stay
// in this order.
bool store_imm(cg_context *ctx, unsigned size, unsigned base, int64_t offset, int64_t value)
{
	return gen_address(ctx, base, offset, ADDR_PURPOSE_STORE_IMM, size) &&
	       gen_imm(ctx, value, IMM_PURPOSE_STORE_VALUE, size) && gen_insn(ctx, INSN_MOV, size, 0, 0) &&
	       gen_address_offset(ctx) && gen_imm_offset(ctx);
}

// Argument i from slot v (flags f) into the reference at ESI.
bool curry_argument(cg_context *ctx, uint32_t i, int32_t v, uint32_t f)
{
	const struct type *t = get_slot_type(ctx, v);
	if (!t)
		internal(file_line, "gen_function_reference: %s: untyped argument slot %lu", cg_function_name(ctx),
			 (unsigned long)v);
	int64_t rec = ref_arguments + (int64_t)sizeof(function_argument) * i;
	uint32_t l_ptr = alloc_label(ctx), l_store = alloc_label(ctx), l_done = alloc_label(ctx);
	if (!l_ptr || !l_store || !l_done)
		return false;
	bool flat = cg_type_is_flat(t);
	// When the slot is known to be flat, no jump to l_ptr is emitted and the pointer path below is
	// left out.
	bool known_flat = flat && flag_cache_is_clear(ctx, v);
	if (flat) {
		if (!known_flat && !flag_cache_test_flat(ctx, v, l_ptr))
			return false;
		// Other flat values are boxed and stored as pointers.
		if (t->tag <= TYPE_TAG_FLAT_OPTION && t->size <= 4) {
			// Stored inline, zero-extended to the whole value word.
			if (slot_is_register(ctx, v) && !spill_slot(ctx, v, false))
				return false;
			// The operand size is a power-of-two exponent: 1, 2 and 4 bytes give 0, 1 and 2. A
			// zero size is treated as 4, since the builtin is undefined for 0.
			unsigned size = (unsigned)__builtin_ctz(t->size ? t->size : 4);
			if (!store_imm(ctx, OP_SIZE_1, R_SI, rec + arg_tag, t->tag) ||
			    !gen_load_raw(ctx, size, EXTEND_ZERO, R_BP, v, 0, false, R_AX) ||
			    !gen_store_at(ctx, OP_SIZE_4, R_SI, rec + arg_value, R_AX) || !gen_jmp(ctx, l_done))
				return false;
		} else {
			// The upcall gets only the frame and the slot number, so a value living in a register
			// must be in the frame first.
			if (slot_is_register(ctx, v) && !spill_slot(ctx, v, false))
				return false;
			const int32_t box = 4 * UPCALL_BOX_FLAT;
			if (!gen_upcall_start(ctx, box, 2, true) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
			    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, v) ||
			    !gen_upcall_argument(ctx, 1) || !gen_upcall(ctx, box, 2, true) || !gen_jmp(ctx, l_store))
				return false;
		}
	}
	// Also reached at run time when a slot of flat type turns out to hold a pointer.
	if (!known_flat &&
	    (!gen_label(ctx, l_ptr) || !gen_take_pointer(ctx, v, (f & ARG_FLAG_FREE) != 0, R_AX)))
		return false;
	// Boxed and pointer values meet here with the pointer in EAX; the inline path has written its
	// own tag and jumps past.
	return gen_label(ctx, l_store) && store_imm(ctx, OP_SIZE_1, R_SI, rec + arg_tag, TYPE_TAG_pointer) &&
	       gen_store_at(ctx, OP_SIZE_4, R_SI, rec + arg_value, R_AX) && gen_label(ctx, l_done);
}

}

bool gen_function_reference(cg_context *ctx, int32_t fn_index, int32_t fn_ref_slot, int32_t result, bool ref_flag)
{
	const data_function *f = cg_function(ctx);
	uint32_t n = (uint32_t)ctx->operands.n;
	uint32_t escape = alloc_escape_label(ctx);
	const int32_t alloc = 4 * UPCALL_FUNCTION_REFERENCE;
	if (!escape || !gen_upcall_start(ctx, alloc, 1, true) || !gen_load_constant(ctx, R_AX, (int32_t)n) ||
	    !gen_upcall_argument(ctx, 0) || !gen_upcall(ctx, alloc, 1, true))
		return false;
	// Out of memory: the interpreter runs the instruction and reports it.
	if (!gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, escape) || !gen_mov(ctx, OP_SIZE_4, R_SI, R_AX))
		return false;
	// A non-negative index selects a directory entry; otherwise fn_ref_slot supplies the target.
	if (fn_index >= 0) {
		if ((uint32_t)fn_index >= f->local_directory_size)
			internal(file_line, "gen_function_reference: %s: invalid function index %lu", cg_function_name(ctx),
				 (unsigned long)fn_index);
		// The target is the directory entry itself, read at run time; index 3 lies 12 bytes past
		// data_function_offset. Unlike gen_call_direct, this does not go on to load the function
		// from the entry.
		if (!gen_load_function_field(ctx, R_AX, (int64_t)data_function_offset + 4 * (int64_t)fn_index) ||
		    !gen_store_at(ctx, OP_SIZE_4, R_SI, ref_target, R_AX) ||
		    !store_imm(ctx, OP_SIZE_1, R_SI, ref_is_indirect, 0))
			return false;
	} else {
		int32_t r = cg_check_slot(ctx, (uint32_t)fn_ref_slot);
		if (!gen_take_pointer(ctx, r, ref_flag, R_AX) || !gen_store_at(ctx, OP_SIZE_4, R_SI, ref_target, R_AX) ||
		    !store_imm(ctx, OP_SIZE_1, R_SI, ref_is_indirect, 1))
			return false;
	}
	for (uint32_t i = 0; i < n; i++)
		if (!curry_argument(ctx, i, cg_check_slot(ctx, ctx->operands[i].first), ctx->operands[i].second))
			return false;
	return gen_pointer_store(ctx, cg_check_slot(ctx, (uint32_t)result), R_SI, false, true);
}
