// Jumps to positions of the internal code, and the test of a bool that a
// conditional jump or move reads. A code position gets its label on the first
// jump to it; the translation loop places the label when it reaches the position.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "codegen/cg-ops.h"
#include "data/object.h"

#define COND_ALWAYS 18
#define LABEL_CODE_POSITION 0x02

bool gen_jump_to_code(cg_context *ctx, int32_t offset, unsigned size, unsigned cond, int reg1, int reg2,
		      uint32_t imm_low, uint32_t imm_high)
{
	const struct data_function *f = da(ctx->compiled_function, function);
	// A damaged offset must not index past the function's label array.
	int64_t target = (int64_t)(ctx->code_cursor - f->code) + offset / 2;
	if (target < 0 || target >= (int64_t)f->code_size)
		internal(file_line, "gen_jump_to_code: jump target %lld outside the function (%lu words)",
			 (long long)target, (unsigned long)f->code_size);
	uint32_t label = ctx->code_labels[target];
	if (!label) {
		label = alloc_label(ctx);
		if (!label)
			return false;
		ctx->code_labels[target] = label;
		ctx->label_flags[label] |= LABEL_CODE_POSITION;
	}

	if (!label_facts_jump(ctx, (size_t)target) || !loop_jump_label(ctx, (size_t)target, &label))
		return false;
	size_t position = ctx->insn_out_len;
	bool ok;
	if (reg2 == -2) {
		int64_t imm = (int64_t)((uint64_t)imm_high << 32 | imm_low);
		ok = gen_cmp_test_imm_jmp(ctx, INSN_CMP, size, (unsigned)reg1, imm, cond, label);
	} else if (reg1 != -1 && reg2 != -1) {
		ok = gen_cmp_test_jmp(ctx, INSN_CMP, size, (unsigned)reg1, (unsigned)reg2, cond, label);
	} else if (reg1 != -1) {
		ok = gen_test_jmp(ctx, size, (unsigned)reg1, cond, label);
	} else if (cond == COND_ALWAYS) {
		ok = gen_jmp(ctx, label);
	} else {
		ok = gen_jmp_cond(ctx, size, cond, label);
	}
	if (!ok && !ctx->emit_nothing && ctx->insn_out_len > position)
		ctx->insn_out_len = position;
	return ok;
}

bool gen_test_bool(cg_context *ctx, int32_t slot, bool force_register, int *reg)
{
	if (!force_register && !slot_is_register(ctx, slot)) {
		*reg = -1;
		return gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_STORE_IMM, OP_SIZE_1) &&
		       gen_imm(ctx, 0, IMM_PURPOSE_CMP, OP_SIZE_1) &&
		       gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_CARRY) && gen_address_offset(ctx) &&
		       gen_imm_offset(ctx);
	}
	unsigned r;
	if (!gen_frame_get(ctx, OP_SIZE_1, EXTEND_NONE, slot, R_AX, &r))
		return false;
	*reg = (int)r;
	return true;
}

bool gen_jmp_false(cg_context *ctx, int32_t slot, int32_t offset)
{
	int reg;
	return gen_test_bool(ctx, slot, false, &reg) && gen_jump_to_code(ctx, offset, OP_SIZE_1, COND_E, reg, -1, 0, 0);
}
