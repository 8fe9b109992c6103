// Pointer handling in generated code: tag and reference-count tests, taking a
// slot's pointer with its reference, storing an owned pointer into a slot and
// checking the translator's must_be_data promise on the way.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "data/object.h"

// Compares the 32-bit word at the start of the object with imm. The address and immediate are
// prepared first, then the insn word is emitted, then its operands in the same order; the jump
// must follow at once to use the flags.
bool gen_cmp_refcount_jmp(cg_context *ctx, unsigned reg, int32_t imm, unsigned cond, uint32_t label)
{
	return gen_address(ctx, reg, 0, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
	       gen_imm(ctx, imm, IMM_PURPOSE_CMP, OP_SIZE_4) && gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) &&
	       gen_address_offset(ctx) && gen_imm_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_4, cond, label);
}

// Leaves its result in the processor's flags, so the insn that uses them has to come before
// anything that changes them.
bool gen_cmp_tag(cg_context *ctx, unsigned reg, unsigned tag)
{
	return gen_address(ctx, reg, offsetof(struct data, tag), ADDR_PURPOSE_LOAD, OP_SIZE_1) &&
	       gen_imm(ctx, tag, IMM_PURPOSE_CMP, OP_SIZE_1) && gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) &&
	       gen_address_offset(ctx) && gen_imm_offset(ctx);
}

bool gen_cmp_tag_jmp(cg_context *ctx, unsigned reg, unsigned tag, unsigned cond, uint32_t label, bool is_signed)
{
	if (is_signed) {
		// Only the ordered conditions have a signed twin. Equal and not equal pass through
		// unchanged.
		switch (cond) {
		case COND_B:
			cond = COND_L;
			break;
		case COND_AE:
			cond = COND_GE;
			break;
		case COND_BE:
			cond = COND_LE;
			break;
		case COND_A:
			cond = COND_G;
			break;
		}
	}
	return gen_cmp_tag(ctx, reg, tag) && gen_jmp_cond(ctx, OP_SIZE_1, cond, label);
}

bool gen_cmp_tag_jmp_unsigned(cg_context *ctx, unsigned reg, unsigned tag, unsigned cond, uint32_t label)
{
	return gen_cmp_tag_jmp(ctx, reg, tag, cond, label, false);
}

// Falls through only when the tag matches and the reference-count word is 0: the second test is an
// unsigned "at least 1", so a word of 1 already jumps to label.
bool gen_test_tag_exclusive(cg_context *ctx, unsigned reg, unsigned tag, uint32_t label)
{
	return gen_cmp_tag_jmp(ctx, reg, tag, COND_NE, label, false) &&
	       gen_cmp_refcount_jmp(ctx, reg, 1, COND_AE, label);
}

bool gen_pointer_add(cg_context *ctx, unsigned dest, unsigned src, int64_t offset)
{
	// A zero offset needs no addition and becomes a plain move.
	if (offset)
		return gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, dest, src, offset, 0);
	return gen_mov(ctx, OP_SIZE_4, dest, src);
}

bool gen_pointer_move(cg_context *ctx, unsigned dest, unsigned src)
{
	return gen_mov(ctx, OP_SIZE_4, dest, src);
}

bool gen_frame_load_pointer(cg_context *ctx, int32_t slot, unsigned reg)
{
	return gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, slot, 0, false, reg);
}

// A slot held in a register is returned as that register, with no code and hint unused. The caller
// must go by *out and not change the register, which is the slot itself.
bool gen_slot_register_or_load(cg_context *ctx, int32_t slot, unsigned hint, unsigned *out)
{
	if (slot_is_register(ctx, slot)) {
		*out = slot_register(ctx, slot);
		return true;
	}
	*out = hint;
	return gen_frame_load_pointer(ctx, slot, hint);
}

bool gen_pointer_get(cg_context *ctx, int32_t slot, unsigned hint, unsigned *out, uint32_t label)
{
	if (!gen_slot_register_or_load(ctx, slot, hint, out))
		return false;
	// Label 0 means that the caller wants no thunk test.
	return !label || gen_thunk_test_jmp(ctx, *out, slot, label);
}

// Adds a reference to the slot's pointer through the runtime; an argument
// slot may be empty, and then nothing is referenced.
static bool gen_reference_slot(cg_context *ctx, int32_t slot)
{
	// 0 stands for "no skip label" here and also for a failed alloc_label, which is why it is
	// checked right after allocation.
	uint32_t skip = 0;
	if (!gen_frame_load_pointer(ctx, slot, R_AX))
		return false;
	if (slot_variable_flag(ctx, slot, VARIABLE_FLAG_ARGUMENT)) {
		skip = alloc_label(ctx);
		// An empty pointer in EAX jumps past the runtime call to the label placed behind it.
		if (!skip || !gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, skip))
			return false;
	}
	if (!gen_upcall_start(ctx, UPCALL_OFFSET_REFERENCE, 1, true) || !gen_upcall_argument(ctx, 0) ||
	    !gen_upcall(ctx, UPCALL_OFFSET_REFERENCE, 1, true))
		return false;
	return !skip || gen_label(ctx, skip);
}

bool gen_take_pointer(cg_context *ctx, int32_t slot, bool source_dies, unsigned dest)
{
	// The pointer is loaded into dest after the reference call, as a call may destroy the
	// register.
	if (!source_dies)
		return gen_reference_slot(ctx, slot) && gen_frame_load_pointer(ctx, slot, dest);
	if (slot_variable_flag(ctx, slot, VARIABLE_FLAG_POINTER_ARGUMENT)) {
		// The caller may have lent the pointer (flag byte clear): then the
		// taker needs a reference of its own; an owned one just moves.
		if (flag_cache_is_set(ctx, slot)) {
			if (!gen_flag_store(ctx, R_BP, slot, 0, 0))
				return false;
		} else {
			// When the flag cache knows the byte is clear, the reference is added without a test.
			// When it knows nothing, generated code tests the byte and skips the reference for an
			// owned pointer.
			uint32_t owned = 0;
			if (!flag_cache_is_clear(ctx, slot)) {
				owned = alloc_label(ctx);
				if (!owned || !gen_flag_test_jmp(ctx, R_BP, slot, 0, owned, false, FLAG_SET_CLEAR))
					return false;
			}
			if (!gen_reference_slot(ctx, slot) || (owned && !gen_label(ctx, owned)))
				return false;
		}
		// A pointer argument's slot is emptied once its pointer has moved out. Other slots just
		// get their flag byte cleared.
		if (!gen_frame_load_pointer(ctx, slot, dest) || !gen_frame_clear(ctx, OP_SIZE_4, slot))
			return false;
	} else if (!gen_frame_load_pointer(ctx, slot, dest) || !gen_flag_store(ctx, R_BP, slot, 0, 0)) {
		return false;
	}
	// On every path here the flag byte is clear at run time, and the cache has to agree for the
	// code generated next.
	flag_cache_mark_clear(ctx, slot);
	return true;
}

bool gen_test_tag(cg_context *ctx, int32_t slot, unsigned reg, uint32_t label)
{
	if (reg == R_CX || reg == R_DI)
		internal(file_line, "gen_test_tag: conflicting register %u", reg);
	// Below level 2 no code is emitted and the test counts as passed.
	if (slot_variable_flag(ctx, slot, VARIABLE_FLAG_MUST_BE_DATA) != 2)
		return true;
	// Reads the tag through reg, so reg must already be known to point to data and not to a thunk.
	return gen_cmp_tag_jmp(ctx, reg, DATA_TAG_array_flat, COND_NE, label, false);
}

bool gen_pointer_store(cg_context *ctx, int32_t slot, unsigned reg, bool take_reference, bool known_data)
{
	uint8_t must_be_data = slot_variable_flag(ctx, slot, VARIABLE_FLAG_MUST_BE_DATA);
	// Level 1 asks for the thunk test and level 2 for the tag test as well. known_data spares only
	// the first: at level 2 with known_data set, the tag is still tested.
	bool test_data = !known_data && must_be_data >= 1;
	bool test_tag = must_be_data == 2;
	if (!gen_flag_store(ctx, R_BP, slot, 0, 1))
		return false;
	flag_set(ctx, slot, known_data);
	if (!gen_frame_store(ctx, OP_SIZE_4, slot, 0, reg))
		return false;
	if (take_reference) {
		// ESI survives the call and keeps the pointer for the tests.
		if (test_data || test_tag) {
			if (!gen_mov(ctx, OP_SIZE_4, R_SI, reg))
				return false;
			// From here on the tests use ESI, because the original register may not survive the
			// call.
			reg = R_SI;
		}
		if (!gen_upcall_start(ctx, UPCALL_OFFSET_REFERENCE, 1, true) || !gen_mov(ctx, OP_SIZE_4, R_AX, reg) ||
		    !gen_upcall_argument(ctx, 0) || !gen_upcall(ctx, UPCALL_OFFSET_REFERENCE, 1, true))
			return false;
	}
	if (!test_data && !test_tag)
		return true;
	// The store is complete: a failed test resumes at the next instruction.
	uint32_t label = alloc_escape_label(ctx, ctx->code_cursor, 1);
	if (!label)
		return false;
	// The thunk test comes before the tag test, which reads memory through the pointer.
	if (test_data && !gen_thunk_test_jmp(ctx, reg, SLOT_NONE, label))
		return false;
	return !test_tag || gen_test_tag(ctx, slot, reg, label);
}

// The thunk test runs before the slot is touched, so a jump to label finds its old contents.
bool gen_pointer_store_checked(cg_context *ctx, int32_t slot, unsigned reg, unsigned flags, uint32_t label)
{
	if (!gen_thunk_test_jmp(ctx, reg, SLOT_NONE, label) || !gen_data_pointer_ready(ctx))
		return false;
	// Passing known_data skips a second thunk test. The store takes a reference and sets the
	// slot's flag byte.
	if (!(flags & POINTER_STORE_BORROWED))
		return gen_pointer_store(ctx, slot, reg, true, true);
	// For a borrowed pointer the tag is tested before the store, so a failure leaves the slot
	// unchanged. No reference is taken.
	if (!gen_test_tag(ctx, slot, reg, label) || !gen_frame_store(ctx, OP_SIZE_4, slot, 0, reg))
		return false;
	// The slot doesn't own this pointer. Only the cache is updated and no code writes the flag
	// byte, so the byte has to be clear already.
	flag_cache_mark_clear(ctx, slot);
	return true;
}
