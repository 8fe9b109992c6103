// Stores and tests of frame flag bytes: one byte, a pair, or a sorted list
// tested with a single branch.
#include "codegen/cg-flags.h"

#include <cstdlib>

#include "codegen/c1-x86.h"

// The address and immediate are prepared before gen_insn, and the two offset calls then append
// them as operands, destination first, so this order must hold.
bool gen_flag_store(cg_context *ctx, unsigned base, int32_t slot, int64_t offset, int8_t value)
{
	return gen_address(ctx, base, slot + offset, ADDR_PURPOSE_STORE_IMM, OP_SIZE_1) &&
	       gen_imm(ctx, value, IMM_PURPOSE_STORE_VALUE, OP_SIZE_1) && gen_insn(ctx, INSN_MOV, OP_SIZE_1, 0, 0) &&
	       gen_address_offset(ctx) && gen_imm_offset(ctx);
}

// Writes the operands by hand instead of preparing them: an address formed from R_BP, index and
// offset, then the immediate, widened to eight bytes.
bool gen_flag_store_indexed(cg_context *ctx, unsigned index, int64_t offset, int8_t value)
{
	return gen_insn(ctx, INSN_MOV, OP_SIZE_1, 0, 0) && gen_one(ctx, ARG_ADDRESS_2) && gen_one(ctx, R_BP) &&
	       gen_one(ctx, (uint8_t)index) && gen_eight(ctx, offset) && gen_one(ctx, ARG_IMM) && gen_eight(ctx, value);
}

bool gen_flag_test_jmp(cg_context *ctx, unsigned base, int32_t slot, int64_t offset, uint32_t label,
		       bool jump_if_zero, unsigned set_mode)
{
	if (set_mode > FLAG_SET_SET)
		internal(file_line, "gen_flag_test_jmp: invalid set mode %u", set_mode);
	if (!gen_address(ctx, base, slot + offset, ADDR_PURPOSE_LOAD, OP_SIZE_1) ||
	    !gen_imm(ctx, 0, IMM_PURPOSE_CMP, OP_SIZE_1) || !gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) ||
	    !gen_address_offset(ctx) || !gen_imm_offset(ctx))
		return false;
	// The jumping path already holds the requested value when it jumps on
	// equality to it; otherwise the store (a MOV, which keeps the flags) goes
	// before the jump so that both paths get it.
	int8_t value = set_mode == FLAG_SET_SET;
	// For example, FLAG_SET_CLEAR with jump_if_zero stores after the jump, since the taken path
	// has just seen 0; FLAG_SET_SET with jump_if_zero stores 1 before it, since the taken path
	// would otherwise keep 0.
	bool store_before = set_mode != FLAG_SET_NONE && (set_mode == FLAG_SET_CLEAR) != jump_if_zero;
	bool store_after = set_mode != FLAG_SET_NONE && !store_before;
	if (store_before && !gen_flag_store(ctx, base, slot, offset, value))
		return false;
	if (!gen_jmp_cond(ctx, OP_SIZE_1, jump_if_zero ? COND_E : COND_NE, label))
		return false;
	return !store_after || gen_flag_store(ctx, base, slot, offset, value);
}

// Works on the low byte of R_AX, whose old value is lost. MOV takes one destination and one
// source, while the ALU form names R_AX twice, as destination and first source.
static bool gen_flag_byte_op(cg_context *ctx, unsigned opcode, unsigned aux, unsigned flags, int32_t slot)
{
	return gen_address(ctx, R_BP, slot, ADDR_PURPOSE_LOAD, OP_SIZE_1) &&
	       gen_insn(ctx, opcode, OP_SIZE_1, aux, flags) && gen_one(ctx, R_AX) &&
	       (opcode == INSN_MOV || gen_one(ctx, R_AX)) && gen_address_offset(ctx);
}

bool gen_flag_test_pair_jmp(cg_context *ctx, int32_t a, int32_t b, uint32_t label)
{
	// With equal slots one compare is enough, and R_AX stays untouched.
	if (a == b)
		return gen_flag_test_jmp(ctx, R_BP, a, 0, label, false, FLAG_SET_NONE);
	return gen_flag_byte_op(ctx, INSN_MOV, 0, 0, a) &&
	       gen_flag_byte_op(ctx, INSN_ALU_NARROW, ALU_OR, INSN_FLAGS_USED | INSN_FLAGS_CARRY, b) &&
	       gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, label);
}

int slot_number_compare(const void *a, const void *b)
{
	uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
	// Compares instead of subtracting, because an unsigned difference such as 3000000000 - 0 would
	// turn negative as an int.
	return x < y ? -1 : x > y;
}

bool gen_flag_test_list_jmp(cg_context *ctx, uint32_t *slots, size_t count, uint32_t label)
{
	// An empty list emits nothing, so control simply falls through.
	if (!count)
		return true;
	qsort(slots, count, sizeof *slots, slot_number_compare);
	if (count == 1)
		return gen_flag_test_jmp(ctx, R_BP, (int32_t)slots[0], 0, label, false, FLAG_SET_NONE);
	if (count == 2)
		return gen_flag_test_pair_jmp(ctx, (int32_t)slots[0], (int32_t)slots[1], label);
	if (!gen_flag_byte_op(ctx, INSN_MOV, 0, 0, (int32_t)slots[0]))
		return false;
	// Slots {3, 5, 9} give one MOV, two ORs and one jump. Only the last OR's flags matter, as R_AX
	// then holds the union of all the bytes; a duplicate slot changes nothing.
	for (size_t i = 1; i < count; i++)
		if (!gen_flag_byte_op(ctx, INSN_ALU_NARROW, ALU_OR, INSN_FLAGS_USED | INSN_FLAGS_CARRY, (int32_t)slots[i]))
			return false;
	return gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, label);
}
