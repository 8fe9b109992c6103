// A compare fused with the OPCODE_JMP_FALSE that tests its result: one
// machine compare and one conditional jump to the false target; the bool is
// never stored. A generator that cannot take the operands inline declines
// before it emits anything, and the two instructions are compiled apart.
#include "exec/opcode-name.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-alu-fp.h"
#include "codegen/cg-alu.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "os/asm.h"

namespace {

// The value of a constant operand.
int64_t constant_value(int32_t operand)
{
	return (int32_t)((uint32_t)operand + SLOT_CONSTANT_BIAS);
}

unsigned mirror(unsigned c)
{
	static const uint8_t m[16] = {0, 1, COND_A, COND_BE, COND_E, COND_NE, COND_AE, COND_B,
				      8, 9, 10, 11, COND_G, COND_LE, COND_GE, COND_L};
	return (c & ~0xfu) | m[c & 0xf];
}

bool jump_false(cg_context *ctx, int32_t offset, unsigned size, unsigned cond)
{
	return gen_jump_to_code(ctx, offset, size, cond ^ 1, -1, -1, 0, 0);
}

bool alu_jmp_bt(cg_context *ctx, unsigned mode, unsigned size, uint32_t escape, int32_t s1, int32_t s2,
		int32_t offset, bool *fallback)
{
	unsigned bits = 8u << size, mask = bits - 1, g = size < OP_SIZE_4 ? size : OP_SIZE_4;
	int64_t v = 0;
	bool constant = slot_is_constant(s2);
	if (constant) {
		v = constant_value(s2);
		if (mode == ALU_MODE_INT && (v < 0 || v > bits - 2)) {
			*fallback = true;
			return true;
		}
		if (mode == ALU_MODE_FIXED)
			v &= mask;
	}
	unsigned x = 0;
	// A byte is tested in a register: the memory form reads a word, a byte
	// past the store that wrote it.
	bool s1_reg = size == OP_SIZE_1 || slot_is_register(ctx, s1) || slot_is_constant(s1);
	if (!constant) {
		if (!gen_frame_get(ctx, g, EXTEND_NONE, s2, R_CX, &x))
			return false;
		if (mode == ALU_MODE_INT) {
			// An index outside the value leaves for the interpreter.
			if (!gen_cmp_test_imm_jmp(ctx, INSN_CMP, g, x, mask, COND_A, escape))
				return false;
			if (size == OP_SIZE_8 && (!gen_frame_cmp_imm(ctx, OP_SIZE_4, false, s2, 4, 0) ||
						  !gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, escape)))
				return false;
		} else if (size == OP_SIZE_1 || !s1_reg) {
			// A bit test of memory does not mask its index.
			if (!gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_AND, R_CX, x, mask, 0))
				return false;
			x = R_CX;
		}
	}
	unsigned bt_size = g == OP_SIZE_1 ? OP_SIZE_2 : g;
	if (s1_reg) {
		unsigned r;
		if (!gen_frame_get(ctx, g, EXTEND_NONE, s1, R_AX, &r) ||
		    !(constant ? gen_imm(ctx, v, IMM_PURPOSE_TEST, bt_size) : true) ||
		    !gen_insn(ctx, INSN_BT, bt_size, 0, INSN_FLAGS_USED | INSN_FLAGS_CARRY) || !gen_one(ctx, (uint8_t)r))
			return false;
	} else {
		int64_t at = 4 * (int64_t)s1;
		if (constant && v >= 32)
			at += 4, v -= 32;
		if (!gen_address(ctx, R_BP, at, ADDR_PURPOSE_LOAD, bt_size) ||
		    !(constant ? gen_imm(ctx, v, IMM_PURPOSE_TEST, bt_size) : true) ||
		    !gen_insn(ctx, INSN_BT, bt_size, 0, INSN_FLAGS_USED | INSN_FLAGS_CARRY) || !gen_address_offset(ctx))
			return false;
	}
	if (!(constant ? gen_imm_offset(ctx) : gen_one(ctx, (uint8_t)x)))
		return false;
	return gen_jump_to_code(ctx, offset, g, COND_AE, -1, -1, 0, 0);
}

bool alu_jmp_bool_logic(cg_context *ctx, unsigned op, int32_t s1, int32_t s2, int32_t offset)
{
	if (slot_is_register(ctx, s2) && !slot_is_register(ctx, s1)) {
		int32_t x = s1;
		s1 = s2;
		s2 = x;
	}
	unsigned r, s;
	if (!gen_frame_get(ctx, OP_SIZE_1, EXTEND_NONE, s1, R_AX, &r))
		return false;
	if (op == OPCODE_BOOL_OP_and && !slot_is_register(ctx, s2) && !slot_is_constant(s2)) {
		if (!gen_address(ctx, R_BP, 4 * (int64_t)s2, ADDR_PURPOSE_LOAD, OP_SIZE_1) ||
		    !gen_insn(ctx, INSN_TEST, OP_SIZE_1, 0, INSN_FLAGS_USED) || !gen_one(ctx, (uint8_t)r) ||
		    !gen_address_offset(ctx))
			return false;
	} else {
		if (!gen_frame_get(ctx, OP_SIZE_1, EXTEND_NONE, s2, R_DX, &s))
			return false;
		if (op == OPCODE_BOOL_OP_and) {
			if (!gen_insn(ctx, INSN_TEST, OP_SIZE_1, 0, INSN_FLAGS_USED) || !gen_one(ctx, (uint8_t)r) ||
			    !gen_one(ctx, (uint8_t)s))
				return false;
		} else if (!gen_3address_alu(ctx, OP_SIZE_1, ALU_OR, R_AX, r, s, INSN_FLAGS_USED)) {
			return false;
		}
	}
	return gen_jump_to_code(ctx, offset, OP_SIZE_1, COND_E, -1, -1, 0, 0);
}

} // namespace

// The compares of a block follow each other in the order of fixed_conds:
// equal, not_equal, less, less_equal, greater, greater_equal, then the
// unsigned ones of FIXED; BOOL's and and or come before its equal.
static_assert(cg_evenly_spaced({OPCODE_FIXED_OP_equal, OPCODE_FIXED_OP_not_equal, OPCODE_FIXED_OP_less,
				OPCODE_FIXED_OP_less_equal, OPCODE_FIXED_OP_greater, OPCODE_FIXED_OP_greater_equal,
				OPCODE_FIXED_OP_uless, OPCODE_FIXED_OP_uless_equal, OPCODE_FIXED_OP_ugreater,
				OPCODE_FIXED_OP_ugreater_equal}, 1));
static_assert(cg_evenly_spaced({OPCODE_INT_OP_equal, OPCODE_INT_OP_not_equal, OPCODE_INT_OP_less,
				OPCODE_INT_OP_less_equal, OPCODE_INT_OP_greater, OPCODE_INT_OP_greater_equal}, 1));
static_assert(cg_evenly_spaced({OPCODE_BOOL_OP_and, OPCODE_BOOL_OP_or, OPCODE_BOOL_OP_equal, OPCODE_BOOL_OP_not_equal,
				OPCODE_BOOL_OP_less, OPCODE_BOOL_OP_less_equal, OPCODE_BOOL_OP_greater,
				OPCODE_BOOL_OP_greater_equal}, 1));

bool gen_alu_jmp(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t s1,
		 int32_t s2, int32_t offset, bool *fallback)
{
	static const uint8_t fixed_conds[10] = {COND_E, COND_NE, COND_L, COND_LE, COND_G,
						COND_GE, COND_B, COND_BE, COND_A, COND_AE};
	unsigned c;
	switch (mode) {
	case ALU_MODE_FIXED:
		if (op == OPCODE_FIXED_OP_bt)
			return alu_jmp_bt(ctx, mode, size, escape, s1, s2, offset, fallback);
		if (op < OPCODE_FIXED_OP_equal || op > OPCODE_FIXED_OP_ugreater_equal)
			internal(file_line, "gen_alu_jmp: unsupported fixed operation %u", op);
		c = fixed_conds[op - OPCODE_FIXED_OP_equal];
		break;
	case ALU_MODE_INT:
		if (op == OPCODE_INT_OP_bt)
			return alu_jmp_bt(ctx, mode, size, escape, s1, s2, offset, fallback);
		if (op < OPCODE_INT_OP_equal || op > OPCODE_INT_OP_greater_equal)
			internal(file_line, "gen_alu_jmp: unsupported int operation %u", op);
		c = fixed_conds[op - OPCODE_INT_OP_equal];
		break;
	case ALU_MODE_BOOL:
		if (op < OPCODE_BOOL_OP_equal)
			return alu_jmp_bool_logic(ctx, op, s1, s2, offset);
		if (op > OPCODE_BOOL_OP_greater_equal)
			internal(file_line, "gen_alu_jmp: unsupported bool operation %u", op);
		c = fixed_conds[op - OPCODE_BOOL_OP_equal];
		break;
	default:
		internal(file_line, "gen_alu_jmp: unsupported mode %u", mode);
	}
	if ((slot_is_register(ctx, s2) && !slot_is_register(ctx, s1)) ||
	    (slot_is_constant(s1) && !slot_is_constant(s2))) {
		int32_t x = s1;
		s1 = s2;
		s2 = x;
		c = mirror(c);
	}
	if (size == OP_SIZE_8) {
		// Only a test against zero fits the 32-bit machine in one jump.
		if (slot_is_constant(s1) || !slot_is_constant(s2) || constant_value(s2) != 0 || (c != COND_E && c != COND_NE)) {
			*fallback = true;
			return true;
		}
		return gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, s1, 0, false, R_AX) &&
		       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_OR, INSN_FLAGS_USED, s1, 4, false, R_AX) &&
		       jump_false(ctx, offset, OP_SIZE_4, c);
	}
	unsigned r;
	if (!gen_frame_get(ctx, size, EXTEND_NONE, s1, R_AX, &r))
		return false;
	if (slot_is_constant(s2)) {
		int64_t v = constant_value(s2);
		return gen_jump_to_code(ctx, offset, size, c ^ 1, (int)r, -2, (uint32_t)v, (uint32_t)(v >> 32));
	}
	return gen_frame_load_cmp(ctx, size, true, EXTEND_NONE, false, s2, 0, false, r) &&
	       jump_false(ctx, offset, size, c);
}

bool gen_fp_alu_jmp(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t s1, int32_t s2,
		    int32_t offset, bool *fallback)
{
	// The compares occupy three bases each, in the order of conds.
	static_assert(cg_evenly_spaced({OPCODE_REAL_OP_equal, OPCODE_REAL_OP_not_equal, OPCODE_REAL_OP_less,
					OPCODE_REAL_OP_less_equal, OPCODE_REAL_OP_greater, OPCODE_REAL_OP_greater_equal,
					OPCODE_REAL_OP_greater_equal_last_ + 1}, 3));
	if (op < OPCODE_REAL_OP_equal || op > OPCODE_REAL_OP_greater_equal_last_)
		internal(file_line, "gen_fp_alu_jmp: unsupported operation %u", op);
	static const uint8_t conds[6] = {COND_FP | COND_E, COND_FP | COND_NE, COND_FP | COND_B,
					 COND_FP | COND_BE, COND_FP | COND_A, COND_FP | COND_AE};
	unsigned c = conds[(op - OPCODE_REAL_OP_equal) / 3];
	unsigned size = real_type_to_op_size(t);
	if (fp_sse_real_mask() >> t & 1) {
		unsigned r;
		if (!gen_frame_get(ctx, size, EXTEND_NONE, s1, R_XMM(0), &r))
			return false;
		const uint8_t regs[1] = {(uint8_t)r};
		return fp_sse_insn_rm(ctx, INSN_SSE_CMP, size, 0, INSN_FLAGS_USED, regs, 1, s2) &&
		       gen_jmp_cond(ctx, size, COND_FP | COND_P, escape) && jump_false(ctx, offset, size, c);
	}
	if (t == 0 || !cpu_test_feature(CPU_FEATURE_cmov)) {
		*fallback = true;
		return true;
	}
	return fp_x87_fcomi(ctx, size, &c, s1, s2) && gen_jmp_cond(ctx, size, COND_P, escape) &&
	       jump_false(ctx, offset, size, c);
}

bool gen_fused_binary(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t src1,
		      int32_t src2, int32_t dst, bool *fallback)
{
	const uint16_t *start = ctx->code_cursor;
	const data_function *f = cg_function(ctx);
	const uint16_t *end = f->code + f->code_size;
	*fallback = false;
	int32_t offset = 0;
	for (;;) {
		// The fusion flag comes from the pcode file: where a damaged one
		// is not followed by a test of the result, the operation is
		// generated alone, as the interpreter runs it.
		const uint16_t *at = ctx->code_cursor;
		const opcode_fields *d = at < end ? opcode_fields_of(*at) : &opcode_fields_undefined;
		if (!d->fixed_words || d->fixed_words > end - at) {
			*fallback = true;
			break;
		}
		unsigned base = *at % OPCODE_MODE_MULT;
		if (base == OPCODE_DEREFERENCE) {
			// Releasing a value known to be flat does nothing.
			int32_t slot = (int32_t)opcode_field_value(at, d->field[0]);
			const struct type *t = get_slot_type(ctx, slot);
			if (t && t->tag <= TYPE_TAG_FLAT_OPTION && flag_cache_is_clear(ctx, slot)) {
				ctx->code_cursor += d->fixed_words;
				continue;
			}
			*fallback = true;
			break;
		}
		// [B]jj: the jump on false counts from the end of the instruction,
		// where the read position is left; the second offset is the
		// exception's.
		if (base != OPCODE_JMP_FALSE || (int32_t)opcode_field_value(at, d->field[0]) != dst) {
			*fallback = true;
			break;
		}
		offset = (int32_t)opcode_field_value(at, d->field[1]);
		ctx->code_cursor += d->fixed_words;
		break;
	}
	bool ok = true;
	if (!*fallback) {
		if (mode == ALU_MODE_ARRAY_LEN)
			ok = gen_array_len(ctx, src1, src2, dst, true, offset);
		else if (mode == ALU_MODE_REAL)
			ok = gen_fp_alu_jmp(ctx, size, op, escape, src1, src2, offset, fallback);
		else
			ok = gen_alu_jmp(ctx, mode, size, op, escape, src1, src2, offset, fallback);
	}
	if (*fallback)
		ctx->code_cursor = start;
	return ok;
}
