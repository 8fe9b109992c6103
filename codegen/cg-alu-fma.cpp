// Multiply-add and compare-and-select of reals. The interpreter's fma, fms,
// fnma and fnms are not fused: the product and the sum are computed in the
// x87's 64-bit precision and rounded once to the type. Generated code computes
// them the same way on the x87 unit, so that compiled and interpreted results
// agree bit for bit; real16 calls its helper.
#include "codegen/c1-x86.h"
#include "codegen/cg-alu-fp.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "exec/opcode.h"
#include "os/asm.h"

namespace {

// ST0 = ST0 op slot, one value pushed above the x87-held slots.
bool x87_apply(cg_context *ctx, unsigned t, unsigned size, unsigned op, int32_t slot)
{
	if (t != 3 || fp_x87_position(ctx, slot) >= 0)
		return gen_frame_x87_op(ctx, INSN_X87_ALU, size, op, slot, 1);
	// No 80-bit memory operand: load it, then ST1 = ST0 rev ST1, popped.
	return gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, slot, 1) && gen_insn(ctx, INSN_X87_ALUP, size, fp_reverse(op), 0) &&
	       gen_one(ctx, R_ST(1));
}

} // namespace

// fma, fms, fnma and fnms occupy two bases each, in the order of their
// instruction codes and of their helper rows.
static_assert(cg_evenly_spaced({OPCODE_REAL_OP_fma, OPCODE_REAL_OP_fms, OPCODE_REAL_OP_fnma, OPCODE_REAL_OP_fnms,
				OPCODE_REAL_OP_fnms_last_ + 1}, 2));
static_assert(cg_evenly_spaced({FP_ALU3_FMADD, FP_ALU3_FMSUB, FP_ALU3_FNMADD, FP_ALU3_FNMSUB}, 1) && FP_ALU3_FMADD == 0);
static_assert(cg_evenly_spaced({UPCALL_REAL_ROW_fma, UPCALL_REAL_ROW_fms, UPCALL_REAL_ROW_fnma, UPCALL_REAL_ROW_fnms}, 1));

bool gen_fp_alu3(cg_context *ctx, unsigned t, unsigned op, int32_t a, int32_t b, int32_t c, int32_t dst)
{
	if (op < OPCODE_REAL_OP_fma || op > OPCODE_REAL_OP_fnms_last_)
		internal(file_line, "gen_fp_alu3: unsupported operation %u", op);
	unsigned code = (op - OPCODE_REAL_OP_fma) / 2;
	if (!(fp_x87_real_mask() >> t & 1))
		return gen_alu_typed_upcall(ctx, real_row_offset(UPCALL_REAL_ROW_fma + code), t, a, b, c, dst, 0);
	unsigned size = real_type_to_op_size(t);
	// (+-a) * b + (+-c), negating the operands as the interpreter does, so
	// that zero and NaN signs agree too: it negates the narrower operands
	// before widening them, and folds the negations of real80 ones into the
	// arithmetic: fnma c - a*b, fms a*b - c, fnms (-a)*b - c.
	bool neg_a = code == FP_ALU3_FNMADD || code == FP_ALU3_FNMSUB;
	bool neg_c = code == FP_ALU3_FMSUB || code == FP_ALU3_FNMSUB;
	if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, a, 0) ||
	    (neg_a && (t != 3 || neg_c) && !gen_insn(ctx, INSN_X87_FCHS, size, 0, 0)) ||
	    !x87_apply(ctx, t, size, X87_ALU_MUL, b))
		return false;
	if (t == 3) {
		static const uint8_t last[4] = {X87_ALU_ADD, X87_ALU_SUB, X87_ALU_SUBR, X87_ALU_SUB};
		if (!x87_apply(ctx, t, size, last[code], c))
			return false;
	} else if (!neg_c) {
		if (!x87_apply(ctx, t, size, X87_ALU_ADD, c))
			return false;
	} else if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, c, 1) || !gen_insn(ctx, INSN_X87_FCHS, size, 0, 0) ||
		   !gen_insn(ctx, INSN_X87_ALUP, size, X87_ALU_ADD, 0) || !gen_one(ctx, R_ST(1))) {
		return false;
	}
	return gen_frame_x87_store(ctx, INSN_X87_FSTP, size, dst, 1);
}

bool gen_fp_cmp_select(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t a, int32_t b, int32_t c,
		       int32_t d, int32_t dst)
{
	if (op != OPCODE_REAL_OP_cmp_select_equal && op != OPCODE_REAL_OP_cmp_select_less)
		internal(file_line, "gen_fp_cmp_select: invalid operation %u", op);
	// Only real32 and real64 in SSE registers select inline; the translation
	// loop passes every type, and the others are left to the interpreter.
	if ((t != 1 && t != 2) || !(fp_sse_real_mask() >> t & 1))
		return gen_escape_instruction(ctx);
	unsigned size = real_type_to_op_size(t);
	unsigned cond = op == OPCODE_REAL_OP_cmp_select_equal ? COND_FP | COND_E : COND_FP | COND_B;
	int minmax = -1;
	if (op == OPCODE_REAL_OP_cmp_select_less && c == a && d == b) {
		minmax = FP_ALU_MAX;
		int32_t x = a;
		a = b;
		b = x;
	} else if (op == OPCODE_REAL_OP_cmp_select_less && c == b && d == a) {
		minmax = FP_ALU_MIN;
	}
	bool avx = cpu_test_feature(CPU_FEATURE_avx);
	bool avx512 = cpu_test_feature(CPU_FEATURE_avx512vl) || cpu_test_feature(CPU_FEATURE_avx10);
	unsigned ra, rb;
	if (!gen_frame_get(ctx, size, EXTEND_NONE, a, R_XMM(0), &ra) ||
	    !gen_frame_get(ctx, size, EXTEND_NONE, b, R_XMM(1), &rb))
		return false;
	if (!gen_insn(ctx, INSN_SSE_CMP, size, 0, INSN_FLAGS_USED) || !gen_one(ctx, (uint8_t)ra) ||
	    !gen_one(ctx, (uint8_t)rb) || !gen_jmp_cond(ctx, size, COND_FP | COND_P, escape))
		return false;
	unsigned target;
	if (minmax >= 0) {
		// Both return their second operand unless the first wins, equal
		// operands included: exactly the selected value.
		target = gen_frame_target(ctx, dst, avx ? SLOT_NONE : b, SLOT_NONE, R_XMM(0));
		if (!gen_3address_fp_alu(ctx, size, (unsigned)minmax, target, ra, rb))
			return false;
		return gen_frame_store(ctx, size, dst, 0, target);
	}
	unsigned m = avx512 ? R_K(1) : R_XMM(0);
	if (!avx && m != ra) {
		if (!gen_mov(ctx, size, m, ra))
			return false;
		ra = m;
	}
	if (!gen_insn(ctx, INSN_SSE_CMP_DEST_REG, size, cond, 0) || !gen_one(ctx, (uint8_t)m) ||
	    !gen_one(ctx, (uint8_t)ra) || !gen_one(ctx, (uint8_t)rb))
		return false;
	unsigned rc, rd;
	if (!gen_frame_get(ctx, size, EXTEND_NONE, c, R_XMM(1), &rc) ||
	    !gen_frame_get(ctx, size, EXTEND_NONE, d, R_XMM(2), &rd))
		return false;
	if (cpu_test_feature(CPU_FEATURE_sse41) || avx512) {
		target = gen_frame_target(ctx, dst, avx ? SLOT_NONE : d, SLOT_NONE, R_XMM(1));
		if (!avx && target != rc) {
			if (!gen_mov(ctx, size, target, rc))
				return false;
			rc = target;
		}
		if (!gen_insn(ctx, INSN_SSE_BLEND, size, 0, 0) || !gen_one(ctx, (uint8_t)target) ||
		    !gen_one(ctx, (uint8_t)rc) || !gen_one(ctx, (uint8_t)m) || !gen_one(ctx, (uint8_t)rd))
			return false;
	} else {
		target = gen_frame_target(ctx, dst, c, SLOT_NONE, R_XMM(2));
		if (!gen_3address_alu(ctx, OP_SIZE_16, ALU_AND, target, rd, m, 0) ||
		    !gen_3address_alu(ctx, OP_SIZE_16, ALU_ANDN, m, m, rc, 0) ||
		    !gen_3address_alu(ctx, OP_SIZE_16, ALU_OR, target, target, m, 0))
			return false;
	}
	return gen_frame_store(ctx, size, dst, 0, target);
}
