// Unary floating-point operations and conversions: negation, square root and
// the roundings inline where the processor has them, conversions to and from
// int32 and between the real types, the NaN test; every library function is a
// call of its real helper.
#include "codegen/c1-x86.h"
#include "codegen/cg-alu-fp.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "exec/opcode.h"
#include "os/asm.h"

namespace {

// The integer the truncating conversions give for NaN and out-of-range values.
const int64_t INT32_INDEFINITE = -2147483648LL;

bool reg_insn(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned reg)
{
	return gen_insn(ctx, opcode, size, aux, 0) && gen_one(ctx, (uint8_t)reg);
}

// Both registers go to gen_merge_break before the instruction header, so whatever it emits lands
// ahead of the instruction. r1 is the destination and is written first.
bool reg2_insn(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned r1, unsigned r2)
{
	return gen_merge_break(ctx, opcode, size, aux, r1, r2) && gen_insn(ctx, opcode, size, aux, 0) &&
	       gen_one(ctx, (uint8_t)r1) && gen_one(ctx, (uint8_t)r2);
}

// Hands the helper src as its one input and dst as its last argument. With a label of 0 the
// helper's status is not tested; otherwise a zero status jumps to the label.
bool upcall(cg_context *ctx, unsigned row, unsigned t, int32_t src, int32_t dst, uint32_t label)
{
	return gen_alu_typed_upcall(ctx, real_row_offset(row), t, src, SLOT_NONE, SLOT_NONE, dst, label);
}

// neg, sqrt, round, floor, ceil, trunc: code 0..5.
bool fp_inline_unary(cg_context *ctx, unsigned t, unsigned size, unsigned code, unsigned row, uint32_t escape,
		     int32_t src, int32_t dst)
{
	bool sse41 = cpu_test_feature(CPU_FEATURE_sse41);
	bool sse = fp_sse_real_mask() >> t & 1;
	// Negation (code 0) does not take this branch and goes on to x87 or the helper. Square root
	// needs just the SSE support of the type, the roundings also need SSE4.1.
	if (code && sse && (code == FP_ALU1_SQRT || sse41)) {
		// For real16 the NaN test below can still leave through escape, so the target is kept off
		// the register of src. The other types have no such exit and may work in place.
		unsigned target = gen_frame_target(ctx, dst, t ? SLOT_NONE : src, SLOT_NONE, R_XMM(0));
		const uint8_t regs[1] = {(uint8_t)target};
		return fp_sse_insn_rm(ctx, INSN_SSE_ALU1, size, code, 0, regs, 1, src) &&
		       (t || fp_half_nan_escape(ctx, size, target, escape)) && gen_frame_store(ctx, size, dst, 0, target);
	}
	// The table below has entries for codes 0 to 2, so the bound on code keeps floor, ceil and
	// trunc out of it. FSQRT rounds to the precision set in the control word and therefore asks
	// for the rounding mask; FCHS and FRNDINT do not depend on that precision.
	if (fp_x87_real_mask() >> t & 1 && (code != FP_ALU1_SQRT || fp_x87_rounding_mask() >> t & 1) &&
	    code <= FP_ALU1_ROUND) {
		static const uint16_t ops[3] = {INSN_X87_FCHS, INSN_X87_FSQRT, INSN_X87_FRNDINT};
		unsigned opcode = ops[code];
		int r = fp_x87_position(ctx, src);
		// Works in place: the value in ST(r) is exchanged to the top, changed there and exchanged
		// back, so nothing is pushed and the other slots keep their positions.
		if (dst == src && r >= 0)
			return reg_insn(ctx, INSN_X87_FXCH, OP_SIZE_10, 0, R_ST(r)) && gen_insn(ctx, opcode, size, 0, 0) &&
			       reg_insn(ctx, INSN_X87_FXCH, OP_SIZE_10, 0, R_ST(r));
		// FSTP takes off the copy that FLD pushed. The last argument, 1, accounts for that extra
		// entry, since slot positions are counted from before the push.
		return gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src, 0) && gen_insn(ctx, opcode, size, 0, 0) &&
		       gen_frame_x87_store(ctx, INSN_X87_FSTP, size, dst, 1);
	}
	// F16C only converts, so the operation itself runs on a single. The NaN test also uses the
	// widened value, as comparing real16 directly would need fp16.
	if (t == 0 && code && cpu_test_feature(CPU_FEATURE_f16c) && (code == FP_ALU1_SQRT || sse41)) {
		unsigned r;
		if (!gen_frame_get(ctx, OP_SIZE_2, EXTEND_ZERO, src, R_XMM(0), &r))
			return false;
		unsigned target = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_XMM(0));
		return reg2_insn(ctx, INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4, target, r) &&
		       reg2_insn(ctx, INSN_SSE_ALU1, OP_SIZE_4, code, target, target) &&
		       fp_half_nan_escape(ctx, OP_SIZE_4, target, escape) && reg2_insn(ctx, INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_2, target, target) &&
		       gen_frame_store(ctx, OP_SIZE_2, dst, 0, target);
	}
	return upcall(ctx, row, t, src, dst, 0);
}

// The SSE and F16C routes leave a value in an XMM register r and share the conversion at the end;
// the x87 route stores through memory and does its own range test; the rest is left to the helper.
bool fp_to_int(cg_context *ctx, unsigned t, unsigned size, uint32_t escape, int32_t src, int32_t dst)
{
	unsigned r;
	if (fp_sse_real_mask() >> t & 1) {
		if (!gen_frame_get(ctx, size, EXTEND_NONE, src, R_XMM(0), &r))
			return false;
	} else if (fp_x87_real_mask() >> t & 1) {
		if (cpu_test_feature(CPU_FEATURE_sse3)) {
			// FISTTP truncates whatever the rounding mode is, but it pops, so it is given a pushed
			// copy and src stays on the stack.
			if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src, 0) ||
			    !gen_frame_x87_store(ctx, INSN_X87_FISTTP, OP_SIZE_4, dst, 1))
				return false;
		} else {
			// Truncation through the control word, restored to round to nearest.
			bool on_top = fp_x87_position(ctx, src) == 0;
			// FIST stores ST(0) without popping, so a slot already on top needs no copy. Otherwise
			// a copy is pushed here and FISTP removes it.
			if (!on_top && !gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src, 0))
				return false;
			// In 0xf7f both rounding bits (0xc00) are set, which selects truncation. FLDCW reads
			// its operand from memory, hence the push; frame slots are addressed from BP, so the
			// moved SP does not disturb the store to dst.
			if (!gen_imm(ctx, 0xf7f, IMM_PURPOSE_STORE_VALUE, OP_SIZE_4) ||
			    !gen_insn(ctx, INSN_PUSH, OP_SIZE_4, 0, 0) || !gen_imm_offset(ctx) ||
			    !gen_address(ctx, R_SP, 0, ADDR_PURPOSE_LOAD, OP_SIZE_2) ||
			    !gen_insn(ctx, INSN_X87_FLDCW, OP_SIZE_2, 0, 0) || !gen_address_offset(ctx))
				return false;
			if (!gen_frame_x87_store(ctx, on_top ? INSN_X87_FIST : INSN_X87_FISTP, OP_SIZE_4, dst, 1))
				return false;
			// The pushed word is reused for 0x37f, whose rounding bits are clear, and adding 4 to
			// SP then drops it. Without this step later x87 code would go on truncating.
			if (!gen_address(ctx, R_SP, 0, ADDR_PURPOSE_STORE_IMM, OP_SIZE_4) ||
			    !gen_imm(ctx, 0x37f, IMM_PURPOSE_STORE_VALUE, OP_SIZE_4) ||
			    !gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) || !gen_address_offset(ctx) || !gen_imm_offset(ctx) ||
			    !gen_address(ctx, R_SP, 0, ADDR_PURPOSE_LOAD, OP_SIZE_2) ||
			    !gen_insn(ctx, INSN_X87_FLDCW, OP_SIZE_2, 0, 0) || !gen_address_offset(ctx) ||
			    !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_SP, R_SP, 4, INSN_FLAGS_USED))
				return false;
		}
		// NaN and 3e9 both arrive here as the indefinite integer and leave through escape. So does
		// a real of exactly -2147483648, whose correct result has the same bits.
		return gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, dst, R_AX, &r) &&
		       gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, r, INT32_INDEFINITE, COND_E, escape);
	} else if (cpu_test_feature(CPU_FEATURE_f16c)) {
		if (!gen_frame_get(ctx, OP_SIZE_2, EXTEND_ZERO, src, R_XMM(0), &r) ||
		    !reg2_insn(ctx, INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4, R_XMM(0), r))
			return false;
		// From here on the value is a single in XMM0, so r and size are redirected for the shared
		// conversion below.
		r = R_XMM(0);
		size = OP_SIZE_4;
	} else {
		// Here escape is the label of the upcall: a zero status from the helper leads there, in
		// place of the compare with the indefinite integer.
		return upcall(ctx, UPCALL_REAL_ROW_to_int, t, src, dst, escape);
	}
	unsigned target = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_AX);
	return reg2_insn(ctx, INSN_SSE_TO_INT32, size, 0, target, r) &&
	       gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, target, INT32_INDEFINITE, COND_E, escape) &&
	       gen_frame_store(ctx, OP_SIZE_4, dst, 0, target);
}

// Takes no escape label, because no int32 converts to a NaN.
bool fp_from_int(cg_context *ctx, unsigned t, unsigned size, int32_t src, int32_t dst)
{
	unsigned r;
	if (fp_sse_real_mask() >> t & 1) {
		unsigned target = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_XMM(0));
		return gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, src, R_AX, &r) &&
		       reg2_insn(ctx, INSN_SSE_FROM_INT32, size, 0, target, r) && gen_frame_store(ctx, size, dst, 0, target);
	}
	// Without fp16 there is no direct conversion from int32 to real16, so the value passes through
	// a single.
	if (t == 0) {
		if (!cpu_test_feature(CPU_FEATURE_f16c))
			return upcall(ctx, UPCALL_REAL_ROW_from_int, t, src, dst, 0);
		unsigned target = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_XMM(0));
		return gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, src, R_AX, &r) &&
		       reg2_insn(ctx, INSN_SSE_FROM_INT32, OP_SIZE_4, 0, target, r) &&
		       reg2_insn(ctx, INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_2, target, target) &&
		       gen_frame_store(ctx, OP_SIZE_2, dst, 0, target);
	}
	// FILD takes its operand from memory alone, so an integer kept in a register is first written
	// back to its slot.
	if (slot_is_register(ctx, src) && !spill_slot(ctx, src, false))
		return false;
	return gen_address(ctx, R_BP, 4 * (int64_t)src, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_X87_FILD, OP_SIZE_4, 0, 0) && gen_address_offset(ctx) &&
	       gen_frame_x87_store(ctx, INSN_X87_FSTP, size, dst, 1);
}

bool fp_convert(cg_context *ctx, unsigned t, unsigned k, uint32_t escape, int32_t src, int32_t dst)
{
	unsigned from = real_type_to_op_size(t), to = real_type_to_op_size(k);
	bool f16c = cpu_test_feature(CPU_FEATURE_f16c), sse2 = cpu_test_feature(CPU_FEATURE_sse2);
	// Picks the pairs that one SSE conversion covers: real16 with real32 under F16C, real32 with
	// real64 under SSE2. Other pairs, such as real16 to real64 (t = 0, k = 2), fall through to x87
	// or the helper.
	if (((t == 0 && k == 1) || (t == 1 && k == 0)) ? f16c : ((t == 1 && k == 2) || (t == 2 && k == 1)) && sse2) {
		unsigned r;
		if (!gen_frame_get(ctx, from, t == 0 ? EXTEND_ZERO : EXTEND_NONE, src, R_XMM(0), &r))
			return false;
		unsigned target = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_XMM(0));
		// The NaN test sits on the real32 side of the conversion: before it when narrowing to
		// real16, after it when widening from real16.
		return (t != 1 || k != 0 || fp_half_nan_escape(ctx, from, r, escape)) &&
		       reg2_insn(ctx, INSN_SSE_CVT, from, to, target, r) &&
		       (t != 0 || fp_half_nan_escape(ctx, to, target, escape)) && gen_frame_store(ctx, to, dst, 0, target);
	}
	unsigned x87 = fp_x87_real_mask();
	// FLD widens to the 80-bit format and FSTP rounds to the target size, so this pair of
	// instructions serves every combination of types in the mask.
	if (x87 >> t & 1 && x87 >> k & 1)
		return gen_frame_x87_op(ctx, INSN_X87_FLD, from, 0, src, 0) &&
		       gen_frame_x87_store(ctx, INSN_X87_FSTP, to, dst, 1);
	// The target type selects the row and the source type the entry within it: k = 2 gives the
	// real64 row.
	return upcall(ctx, UPCALL_REAL_ROW_to_real16_t + k, t, src, dst, 0);
}

bool fp_is_exception(cg_context *ctx, unsigned t, unsigned size, int32_t src, int32_t dst)
{
	unsigned r;
	// A value compares unordered with itself just when it is NaN, and the compare then sets the
	// parity flag, which becomes the result.
	if (fp_sse_real_mask() >> t & 1)
		return gen_frame_get(ctx, size, EXTEND_NONE, src, R_XMM(0), &r) &&
		       gen_insn(ctx, INSN_SSE_CMP, size, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)r) &&
		       gen_one(ctx, (uint8_t)r) && gen_frame_set_cond(ctx, COND_FP | COND_P, dst);
	if (t == 0) {
		if (!cpu_test_feature(CPU_FEATURE_f16c))
			return upcall(ctx, UPCALL_REAL_ROW_is_exception, t, src, dst, 0);
		return gen_frame_get(ctx, OP_SIZE_2, EXTEND_ZERO, src, R_XMM(0), &r) &&
		       reg2_insn(ctx, INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4, R_XMM(0), r) &&
		       gen_insn(ctx, INSN_SSE_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, R_XMM(0)) &&
		       gen_one(ctx, R_XMM(0)) && gen_frame_set_cond(ctx, COND_FP | COND_P, dst);
	}
	// A slot on top is compared with itself where it lies. Any other is pushed and compared by a
	// popping form, so the stack depth is the same afterwards.
	bool on_top = fp_x87_position(ctx, src) == 0;
	// FCOMI came in with the same processors as CMOV and writes the processor flags directly;
	// older ones need the status word below.
	if (cpu_test_feature(CPU_FEATURE_cmov)) {
		bool ok = on_top ? gen_insn(ctx, INSN_X87_FCOMI, size, 0, INSN_FLAGS_USED) && gen_one(ctx, R_ST0)
				 : gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src, 0) &&
					   gen_insn(ctx, INSN_X87_FCOMIP, size, 0, INSN_FLAGS_USED) && gen_one(ctx, R_ST0);
		return ok && gen_frame_set_cond(ctx, COND_P, dst);
	}
	bool ok = on_top ? reg_insn(ctx, INSN_X87_FCOM, size, 0, R_ST0)
			 : gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src, 0) &&
				   reg_insn(ctx, INSN_X87_FCOMP, size, 0, R_ST0);
	// Bit 0x400 of the status word is C2, which FCOM sets for unordered operands.
	return ok && reg2_insn(ctx, INSN_X87_FNSTSW, OP_SIZE_2, 0, R_AX, R_AX) && gen_imm(ctx, 0x400, IMM_PURPOSE_TEST, OP_SIZE_2) &&
	       gen_insn(ctx, INSN_TEST, OP_SIZE_2, 0, INSN_FLAGS_USED) && gen_one(ctx, R_AX) && gen_imm_offset(ctx) &&
	       gen_frame_set_cond(ctx, COND_NE, dst);
}

} // namespace

// The library functions (the other operations of the UNARY form): a call of
// the helper of the operation's own row.
#define LIBRARY_CALL_UNARY_(op) \
	case OPCODE_REAL_OP_##op: \
		return upcall(ctx, UPCALL_REAL_ROW_##op, t, src, dst, 0);
// The other forms expand to nothing, so the list yields a case for the UNARY operations alone. A
// new form in the list needs its own macro here.
#define LIBRARY_CALL_BINARY_(op)
#define LIBRARY_CALL_COMPARE_(op)
#define LIBRARY_CALL_TO_INT_(op)
#define LIBRARY_CALL_FROM_INT_(op)
#define LIBRARY_CALL_CONVERT_(op)
#define LIBRARY_CALL_TEST_(op)
#define LIBRARY_CALL_TERNARY_(op)
#define LIBRARY_CALL_(op, form) LIBRARY_CALL_##form##_(op)

// The conversions name their target type in the order of the real types,
// and so do their helper rows.
static_assert(cg_evenly_spaced({OPCODE_REAL_OP_to_real16_t, OPCODE_REAL_OP_to_real32_t, OPCODE_REAL_OP_to_real64_t,
				OPCODE_REAL_OP_to_real80_t}, 1));
// fp_convert adds k to the first of these rows, so a gap or another order would call the helper of
// the wrong type.
static_assert(cg_evenly_spaced({UPCALL_REAL_ROW_to_real16_t, UPCALL_REAL_ROW_to_real32_t, UPCALL_REAL_ROW_to_real64_t,
				UPCALL_REAL_ROW_to_real80_t}, 1));

bool gen_fp_alu1(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t src, int32_t dst)
{
	unsigned size = real_type_to_op_size(t);
	// Operations with a _last_ code occupy a range of opcodes, and each opcode in it gets the same
	// code. The roundings and the conversions between reals have one opcode each.
	if (op >= OPCODE_REAL_OP_neg && op <= OPCODE_REAL_OP_neg_last_)
		return fp_inline_unary(ctx, t, size, 0, UPCALL_REAL_ROW_neg, escape, src, dst);
	if (op >= OPCODE_REAL_OP_sqrt && op <= OPCODE_REAL_OP_sqrt_last_)
		return fp_inline_unary(ctx, t, size, FP_ALU1_SQRT, UPCALL_REAL_ROW_sqrt, escape, src, dst);
	switch (op) {
	case OPCODE_REAL_OP_round:
		return fp_inline_unary(ctx, t, size, FP_ALU1_ROUND, UPCALL_REAL_ROW_round, escape, src, dst);
	case OPCODE_REAL_OP_floor:
		return fp_inline_unary(ctx, t, size, FP_ALU1_FLOOR, UPCALL_REAL_ROW_floor, escape, src, dst);
	case OPCODE_REAL_OP_ceil:
		return fp_inline_unary(ctx, t, size, FP_ALU1_CEIL, UPCALL_REAL_ROW_ceil, escape, src, dst);
	case OPCODE_REAL_OP_trunc:
		return fp_inline_unary(ctx, t, size, FP_ALU1_TRUNC, UPCALL_REAL_ROW_trunc, escape, src, dst);
	}
	if (op >= OPCODE_REAL_OP_to_int && op <= OPCODE_REAL_OP_to_int_last_)
		return fp_to_int(ctx, t, size, escape, src, dst);
	if (op >= OPCODE_REAL_OP_from_int && op <= OPCODE_REAL_OP_from_int_last_)
		return fp_from_int(ctx, t, size, src, dst);
	// The distance from the first conversion is the target type: to_real80_t gives 3.
	if (op >= OPCODE_REAL_OP_to_real16_t && op <= OPCODE_REAL_OP_to_real80_t)
		return fp_convert(ctx, t, op - OPCODE_REAL_OP_to_real16_t, escape, src, dst);
	if (op >= OPCODE_REAL_OP_is_exception && op <= OPCODE_REAL_OP_is_exception_last_)
		return fp_is_exception(ctx, t, size, src, dst);
	switch (op) {
		UPCALL_REAL_ROUTINES(LIBRARY_CALL_)
	}
	// No return follows, so internal must not come back.
	internal(file_line, "gen_fp_alu1: unsupported operation %u", op);
}
