// Binary floating-point operations and real constants: inline SSE (VEX
// three-operand forms with AVX), x87 code, real16 widened through F16C, or
// the real helper of the upcall vector. An unordered compare never decides
// in generated code: it leaves for the interpreter.
#include "codegen/cg-alu-fp.h"

#include "codegen/c1-x86.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "os/asm.h"

// Bit t stands for real type t: 0 is real16, 1 real32, 2 real64. With SSE2 but no fp16 the mask is
// 6, so 6 >> 2 & 1 accepts real64 and 6 >> 0 & 1 rejects real16. Bit 3, real80, is not set on any
// processor.
unsigned fp_sse_real_mask(void)
{
	return (cpu_test_feature(CPU_FEATURE_fp16) ? 1u : 0u) | (cpu_test_feature(CPU_FEATURE_sse) ? 2u : 0u) |
	       (cpu_test_feature(CPU_FEATURE_sse2) ? 4u : 0u);
}

// Same bit layout as fp_sse_real_mask; the one FMA feature covers real32 and real64 together,
// hence 6.
unsigned fp_fma_real_mask(void)
{
	return (cpu_test_feature(CPU_FEATURE_fp16) ? 1u : 0u) | (cpu_test_feature(CPU_FEATURE_fma) ? 6u : 0u);
}

// Gives the index i of ST(i), or -1 for a slot not on the x87 stack. The index is valid for the
// stack as it stands between operations: after a push the same value is at i + 1, which callers
// add themselves.
int fp_x87_position(cg_context *ctx, int32_t slot)
{
	if (!slot_is_register(ctx, slot) || !reg_is_x87(slot_register(ctx, slot)))
		return -1;
	return (int)(slot_register(ctx, slot) - R_ST0);
}

int fp_xmm_register(cg_context *ctx, int32_t slot)
{
	if (!slot_is_register(ctx, slot) || !reg_is_xmm(slot_register(ctx, slot)))
		return -1;
	return (int)slot_register(ctx, slot);
}

// Prepares the address of an operand without looking whether the slot is held in a register, so
// the caller must have written such a slot back. The caller also emits gen_address_offset after
// the instruction. Slots are 4 bytes: slot 5 is at BP + 20.
bool fp_memory_operand(cg_context *ctx, unsigned size, int32_t slot, unsigned purpose)
{
	if (slot_is_constant(slot)) {
		unsigned base;
		int64_t offset;
		return gen_constant_address(ctx, size, slot, &base, &offset) &&
		       gen_address(ctx, base, offset, purpose, size);
	}
	return gen_address(ctx, R_BP, 4 * (int64_t)slot, purpose, size);
}

// Emits an instruction whose last operand is src2, taken from its XMM register or straight from
// memory, after the n_regs registers in regs. regs[0] must be the register that gen_merge_break is
// to look at.
bool fp_sse_insn_rm(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned flags,
		    const uint8_t *regs, unsigned n_regs, int32_t src2)
{
	int r2 = fp_xmm_register(ctx, src2);
	if (!gen_merge_break(ctx, opcode, size, aux, regs[0], r2 >= 0 ? (unsigned)r2 : ARG_ADDRESS_0))
		return false;
	if (r2 < 0) {
		// A slot may be cached in a register that is not XMM; its value has to reach the frame
		// before the memory operand reads it.
		if (slot_is_register(ctx, src2) && !spill_slot(ctx, src2, false))
			return false;
		if (!fp_memory_operand(ctx, size, src2, ADDR_PURPOSE_VECTOR))
			return false;
	}
	if (!gen_insn(ctx, opcode, size, aux, flags))
		return false;
	for (unsigned i = 0; i < n_regs; i++)
		if (!gen_one(ctx, regs[i]))
			return false;
	return r2 >= 0 ? gen_one(ctx, (uint8_t)r2) : gen_address_offset(ctx);
}

// Compares the register with itself and jumps to escape on unordered, that is on NaN. size is the
// format the register holds at that moment, which is real32 for a real16 widened through F16C.
bool fp_half_nan_escape(cg_context *ctx, unsigned size, unsigned reg, uint32_t escape)
{
	return gen_insn(ctx, INSN_SSE_CMP, size, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)reg) &&
	       gen_one(ctx, (uint8_t)reg) && gen_jmp_cond(ctx, size, COND_FP | COND_P, escape);
}

// Calls a helper with the addresses of its operands, inputs first and dst last; SLOT_NONE entries
// are skipped. The order is fixed: write back registers, open the call frame, pass the arguments,
// call, reload dst, test the status.
bool gen_alu_typed_upcall(cg_context *ctx, int32_t row_offset, unsigned t, int32_t op1, int32_t op2, int32_t op3,
			  int32_t dst, uint32_t label)
{
	if (slot_is_constant(op1))
		internal(file_line, "gen_alu_upcall: the first argument is constant");
	// A row holds one 4-byte entry per real type, so real64 (t = 2) is 8 bytes into it.
	int32_t offset = row_offset + 4 * (int32_t)t;
	const int32_t ops[4] = {op1, op2, op3, dst};
	// The helper reads the frame: operands kept in registers other than the
	// x87 stack (which the framing stores) are written back first.
	for (int i = 0; i < 3; i++)
		if (ops[i] != SLOT_NONE && !slot_is_constant(ops[i]) && slot_is_register(ctx, ops[i]) &&
		    !reg_is_x87(slot_register(ctx, ops[i])) && !spill_slot(ctx, ops[i], false))
			return false;
	// The count is needed before the call frame is opened. A unary operation passes 2 arguments, a
	// binary one 3.
	int args = 0;
	for (int i = 0; i < 4; i++)
		args += ops[i] != SLOT_NONE;
	if (!gen_upcall_start(ctx, offset, args, true))
		return false;
	// n advances just for the arguments passed, so with op2 and op3 absent dst becomes argument 1,
	// not 3.
	int n = 0;
	for (int i = 0; i < 4; i++) {
		int32_t s = ops[i];
		if (s == SLOT_NONE)
			continue;
		if (slot_is_constant(s)) {
			// A constant has no frame slot: its address is the function pointer kept in the frame
			// plus the offset encoded in the slot number. AX is free again once the argument has
			// been passed.
			if (!gen_load_raw(ctx, OP_SIZE_4, EXTEND_ZERO, R_BP, 0, CG_FRAME_FUNCTION, false, R_AX) ||
			    !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_AX,
						  (int64_t)((uint32_t)s + SLOT_CONSTANT_BIAS), 0))
				return false;
		} else if (!gen_frame_address(ctx, s, 0, R_AX)) {
			return false;
		}
		if (!gen_upcall_argument(ctx, (unsigned)n++))
			return false;
	}
	if (!gen_upcall(ctx, offset, args, true))
		return false;
	// The framing reloads the call-clobbered list and the x87 stack; a
	// result kept elsewhere is reloaded here.
	if (!reload_slot_register(ctx, dst))
		return false;
	// The status is in AL and is read after the reload of dst, so that reload must leave AX alone.
	// Zero jumps to the label.
	return !label || gen_test_jmp(ctx, OP_SIZE_1, R_AX, COND_E, label);
}

// Gives the code that computes the same result with the operands exchanged; addition and
// multiplication come back unchanged.
unsigned fp_reverse(unsigned code)
{
	switch (code) {
	case X87_ALU_SUB:
		return X87_ALU_SUBR;
	case X87_ALU_SUBR:
		return X87_ALU_SUB;
	case X87_ALU_DIV:
		return X87_ALU_DIVR;
	case X87_ALU_DIVR:
		return X87_ALU_DIV;
	}
	return code;
}

namespace {

// FP_ARITH and FP_COMPARE are generated inline where the processor allows and otherwise call their
// helper; FP_UPCALL_ONLY goes straight to it.
enum fp_binary_kind { FP_ARITH, FP_UPCALL_ONLY, FP_COMPARE };

struct fp_binary_op {
	fp_binary_kind kind;
	unsigned code; // ALU code or floating condition
	unsigned row;
	// Whether a zero status from the helper leads to the escape label; arithmetic ignores the
	// status.
	bool label;
};

// add .. divide and the compares occupy three bases each, in the order of
// their instruction codes or conditions and of their helper rows; modulo ..
// atan2 one each, all left to their helpers.
static_assert(cg_evenly_spaced({OPCODE_REAL_OP_add, OPCODE_REAL_OP_subtract, OPCODE_REAL_OP_multiply,
				OPCODE_REAL_OP_divide, OPCODE_REAL_OP_modulo}, 3));
// decode_fp_binary finds codes and rows by adding an index to the first one, which holds while
// these sequences have no gaps.
static_assert(cg_evenly_spaced({FP_ALU_ADD, FP_ALU_SUB, FP_ALU_MUL, FP_ALU_DIV}, 1));
static_assert(cg_evenly_spaced({UPCALL_REAL_ROW_add, UPCALL_REAL_ROW_subtract, UPCALL_REAL_ROW_multiply,
				UPCALL_REAL_ROW_divide}, 1));
static_assert(cg_evenly_spaced({OPCODE_REAL_OP_modulo, OPCODE_REAL_OP_power, OPCODE_REAL_OP_ldexp,
				OPCODE_REAL_OP_atan2, OPCODE_REAL_OP_equal}, 1));
static_assert(cg_evenly_spaced({UPCALL_REAL_ROW_modulo, UPCALL_REAL_ROW_power, UPCALL_REAL_ROW_ldexp,
				UPCALL_REAL_ROW_atan2}, 1));
static_assert(cg_evenly_spaced({OPCODE_REAL_OP_equal, OPCODE_REAL_OP_not_equal, OPCODE_REAL_OP_less,
				OPCODE_REAL_OP_less_equal, OPCODE_REAL_OP_greater, OPCODE_REAL_OP_greater_equal,
				OPCODE_REAL_OP_greater_equal_last_ + 1}, 3));
static_assert(cg_evenly_spaced({UPCALL_REAL_ROW_equal, UPCALL_REAL_ROW_not_equal, UPCALL_REAL_ROW_less,
				UPCALL_REAL_ROW_less_equal, UPCALL_REAL_ROW_greater, UPCALL_REAL_ROW_greater_equal}, 1));

fp_binary_op decode_fp_binary(unsigned op)
{
	if (op > OPCODE_REAL_OP_greater_equal_last_)
		internal(file_line, "gen_fp_alu: unsupported operation %u", op);
	if (op < OPCODE_REAL_OP_modulo) {
		// Three opcodes share each operation: add + 4 gives k = 1, subtraction.
		unsigned k = (op - OPCODE_REAL_OP_add) / 3;
		return {FP_ARITH, FP_ALU_ADD + k, UPCALL_REAL_ROW_add + k, false};
	}
	if (op < OPCODE_REAL_OP_equal)
		return {FP_UPCALL_ONLY, 0, UPCALL_REAL_ROW_modulo + (op - OPCODE_REAL_OP_modulo), true};
	// In the order of the compares.
	static const uint8_t conds[6] = {COND_FP | COND_E, COND_FP | COND_NE, COND_FP | COND_B,
					 COND_FP | COND_BE, COND_FP | COND_A, COND_FP | COND_AE};
	// equal + 7 gives k = 2, the less compare with COND_B.
	unsigned k = (op - OPCODE_REAL_OP_equal) / 3;
	return {FP_COMPARE, conds[k], UPCALL_REAL_ROW_equal + k, true};
}

// Gives the condition that holds after the operands are exchanged: a < b becomes b > a. Equality
// is symmetric and stays, and the bits above the low four, such as COND_FP, are kept.
unsigned fp_mirror(unsigned cond)
{
	switch (cond & 0xf) {
	case COND_B:
		return (cond & ~0xfu) | COND_A;
	case COND_A:
		return (cond & ~0xfu) | COND_B;
	case COND_BE:
		return (cond & ~0xfu) | COND_AE;
	case COND_AE:
		return (cond & ~0xfu) | COND_BE;
	}
	return cond;
}

bool x87_reg_insn(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned reg)
{
	return gen_insn(ctx, opcode, size, aux, 0) && gen_one(ctx, (uint8_t)reg);
}

bool fp_sse_arith(cg_context *ctx, unsigned size, unsigned code, uint32_t escape, int32_t src1, int32_t src2,
		  int32_t dst)
{
	// The two-operand SSE form overwrites its first operand. For b = a + b, taking b as the first
	// one lets the result form in its own register.
	if (src2 == dst && (code == FP_ALU_ADD || code == FP_ALU_MUL)) {
		int32_t x = src1;
		src1 = src2;
		src2 = x;
	}
	// The three-operand form reads both sources before it writes, so the target may share the
	// register of src2. Without AVX src1 is copied to the target first, and for b = a - b a shared
	// register would lose b before it is subtracted.
	bool avx = cpu_test_feature(CPU_FEATURE_avx);
	// A real16 result may still escape: it must not overwrite a source yet.
	unsigned target = gen_frame_target(ctx, dst, size == OP_SIZE_2 ? src1 : SLOT_NONE,
					   avx && size != OP_SIZE_2 ? SLOT_NONE : src2, R_XMM(0));
	unsigned r1;
	if (!gen_frame_get(ctx, size, EXTEND_NONE, src1, R_XMM(0), &r1))
		return false;
	int r2 = fp_xmm_register(ctx, src2);
	if (r2 >= 0) {
		if (!gen_3address_fp_alu(ctx, size, code, target, r1, (unsigned)r2))
			return false;
	} else {
		// The two-operand form needs its first source in the target register, so src1 is moved
		// there before src2 is read from memory.
		if (!avx && r1 != target) {
			if (!gen_mov(ctx, size, target, r1))
				return false;
			r1 = target;
		}
		const uint8_t regs[2] = {(uint8_t)target, (uint8_t)r1};
		if (!fp_sse_insn_rm(ctx, INSN_SSE_ALU, size, code, 0, regs, 2, src2))
			return false;
	}
	if (size == OP_SIZE_2 && !fp_half_nan_escape(ctx, size, target, escape))
		return false;
	return gen_frame_store(ctx, size, dst, 0, target);
}

bool fp_x87_arith(cg_context *ctx, unsigned t, unsigned size, unsigned code, int32_t src1, int32_t src2,
		  int32_t dst)
{
	// op computes ST(0) op operand; rev is for the cases where ST(0) holds the right operand. The
	// codes are used unconverted, so the FP_ALU_ values must agree with the X87_ALU_ ones.
	unsigned op = code, rev = fp_reverse(code);
	// Makes dst the first operand so that the in-place path can serve it: b = a - b becomes b
	// reverse-subtract a. rev takes the old op before op is reversed.
	if (src2 == dst && src1 != src2) {
		int32_t x = src1;
		src1 = src2;
		src2 = x;
		rev = op;
		op = fp_reverse(op);
	}
	int r1 = fp_x87_position(ctx, src1), r2 = fp_x87_position(ctx, src2);
	// The x87 has no arithmetic on an 80-bit memory operand.
	bool memory_ok = t != 3 || r2 >= 0;
	if (dst == src1 && r1 >= 0) {
		// Pushing src2 moves src1 to ST(r1 + 1). The popping operation writes there, and after the
		// pop the result is back at ST(r1).
		if (!memory_ok)
			return gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src2, 0) &&
			       x87_reg_insn(ctx, INSN_X87_ALUP, size, rev, R_ST(r1 + 1));
		// With src2 already on top the result can go straight to ST(r1), without exchanges.
		if (r2 == 0)
			return x87_reg_insn(ctx, INSN_X87_ALU_REVERSED, OP_SIZE_10, rev, R_ST(r1));
		// Arithmetic that reads memory or another stack register leaves its result in ST(0), so
		// src1 is brought to the top and exchanged back afterwards.
		if (!x87_reg_insn(ctx, INSN_X87_FXCH, OP_SIZE_10, 0, R_ST(r1)))
			return false;
		if (r2 >= 0) {
			// After the exchange src1 is at ST(0), so for x * x the second operand is there too.
			// Any other src2 has not moved, as position 0 was handled above.
			if (!x87_reg_insn(ctx, INSN_X87_ALU, OP_SIZE_10, op, r2 == r1 ? R_ST0 : R_ST(r2)))
				return false;
		} else if (!gen_frame_x87_op(ctx, INSN_X87_ALU, size, op, src2, 1)) {
			return false;
		}
		return x87_reg_insn(ctx, INSN_X87_FXCH, OP_SIZE_10, 0, R_ST(r1));
	}
	// Loads src1, applies src2 and pops the result into dst. An 80-bit src2 in memory is pushed
	// first, then src1 above it, so that the popping form computes src1 op src2 into ST(1) and
	// leaves one entry for FSTP.
	if (memory_ok) {
		if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src1, 0) ||
		    !gen_frame_x87_op(ctx, INSN_X87_ALU, size, op, src2, 1))
			return false;
	} else if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src2, 0) ||
		   !gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src1, 1) ||
		   !x87_reg_insn(ctx, INSN_X87_ALUP, size, op, R_ST(1))) {
		return false;
	}
	return gen_frame_x87_store(ctx, INSN_X87_FSTP, size, dst, 1);
}

// Leaves src1 and src2 as singles in XMM0 and XMM1. Both are fetched before either is converted.
bool fp_f16c_load_pair(cg_context *ctx, int32_t src1, int32_t src2)
{
	unsigned r1, r2;
	if (!gen_frame_get(ctx, OP_SIZE_2, EXTEND_ZERO, src1, R_XMM(0), &r1) ||
	    !gen_frame_get(ctx, OP_SIZE_2, EXTEND_ZERO, src2, R_XMM(1), &r2))
		return false;
	return gen_insn(ctx, INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4, 0) && gen_one(ctx, R_XMM(0)) &&
	       gen_one(ctx, (uint8_t)r1) && gen_insn(ctx, INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_4, 0) &&
	       gen_one(ctx, R_XMM(1)) && gen_one(ctx, (uint8_t)r2);
}

bool fp_f16c_arith(cg_context *ctx, unsigned code, uint32_t escape, int32_t src1, int32_t src2, int32_t dst)
{
	if (!fp_f16c_load_pair(ctx, src1, src2))
		return false;
	// The result is formed and tested in XMM0, and the target, possibly the register of a source,
	// is written once the NaN test has passed.
	unsigned target = gen_frame_target(ctx, dst, SLOT_NONE, SLOT_NONE, R_XMM(0));
	return gen_insn(ctx, INSN_SSE_ALU, OP_SIZE_4, code, 0) && gen_one(ctx, R_XMM(0)) && gen_one(ctx, R_XMM(0)) &&
	       gen_one(ctx, R_XMM(1)) && fp_half_nan_escape(ctx, OP_SIZE_4, R_XMM(0), escape) && gen_insn(ctx, INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_2, 0) &&
	       gen_one(ctx, (uint8_t)target) && gen_one(ctx, R_XMM(0)) && gen_frame_store(ctx, OP_SIZE_2, dst, 0, target);
}

bool fp_unordered_escape(cg_context *ctx, unsigned size, unsigned cond, uint32_t escape)
{
	return gen_jmp_cond(ctx, size, cond, escape);
}

bool fp_sse_compare(cg_context *ctx, unsigned size, unsigned cond, uint32_t escape, int32_t src1, int32_t src2,
		    int32_t dst)
{
	unsigned r1;
	if (!gen_frame_get(ctx, size, EXTEND_NONE, src1, R_XMM(0), &r1))
		return false;
	const uint8_t regs[1] = {(uint8_t)r1};
	// One compare serves both steps, since a conditional jump leaves the flags alone. The
	// unordered exit must come first: NaN sets the zero, parity and carry flags together and would
	// otherwise read as equal and as below.
	return fp_sse_insn_rm(ctx, INSN_SSE_CMP, size, 0, INSN_FLAGS_USED, regs, 1, src2) &&
	       fp_unordered_escape(ctx, size, COND_FP | COND_P, escape) && gen_frame_set_cond(ctx, cond, dst);
}

bool fp_f16c_compare(cg_context *ctx, unsigned cond, uint32_t escape, int32_t src1, int32_t src2, int32_t dst)
{
	return fp_f16c_load_pair(ctx, src1, src2) && gen_insn(ctx, INSN_SSE_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) &&
	       gen_one(ctx, R_XMM(0)) && gen_one(ctx, R_XMM(1)) &&
	       fp_unordered_escape(ctx, OP_SIZE_2, COND_FP | COND_P, escape) && gen_frame_set_cond(ctx, cond, dst);
}

} // namespace

// Sets the processor flags from src1 against src2 and leaves the stack as it found it. *cond is
// changed when the operands are exchanged, so the caller must use it after the call, not a copy
// taken before.
bool fp_x87_fcomi(cg_context *ctx, unsigned size, unsigned *cond, int32_t src1, int32_t src2)
{
	// Having the top of the stack as src1 suits FCOMI, which compares ST(0) with a register. A
	// constant is moved there because it must be loaded anyway, so a src2 on the stack then needs
	// no load.
	if (fp_x87_position(ctx, src2) == 0 || slot_is_constant(src2)) {
		int32_t x = src1;
		src1 = src2;
		src2 = x;
		*cond = fp_mirror(*cond);
	}
	int r1 = fp_x87_position(ctx, src1), r2 = fp_x87_position(ctx, src2);
	if (r1 >= 0 && r2 >= 0) {
		// p is where src2 lies after the exchange. With src1 in ST(2) and src2 in ST(1) it is 1;
		// for a slot compared with itself it is 0. The second FXCH restores the order and does not
		// touch the processor flags.
		unsigned p = r2 == 0 ? (unsigned)r1 : r2 == r1 ? 0 : (unsigned)r2;
		return x87_reg_insn(ctx, INSN_X87_FXCH, OP_SIZE_10, 0, R_ST(r1)) &&
		       gen_insn(ctx, INSN_X87_FCOMI, size, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)R_ST(p)) &&
		       x87_reg_insn(ctx, INSN_X87_FXCH, OP_SIZE_10, 0, R_ST(r1));
	}
	if (r2 >= 0)
		return gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src1, 0) &&
		       gen_insn(ctx, INSN_X87_FCOMIP, size, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)R_ST(r2 + 1));
	// FCOMIP pops src1 only; the FSTP to ST(0) drops the loaded src2 without changing the flags.
	return gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src2, 0) &&
	       gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src1, 1) &&
	       gen_insn(ctx, INSN_X87_FCOMIP, size, 0, INSN_FLAGS_USED) && gen_one(ctx, R_ST(1)) &&
	       x87_reg_insn(ctx, INSN_X87_FSTP, size, 0, R_ST0);
}

namespace {

bool fp_x87_compare(cg_context *ctx, unsigned t, unsigned size, unsigned cond, uint32_t escape, int32_t src1,
		    int32_t src2, int32_t dst)
{
	if (cpu_test_feature(CPU_FEATURE_cmov))
		return fp_x87_fcomi(ctx, size, &cond, src1, src2) && fp_unordered_escape(ctx, size, COND_P, escape) &&
		       gen_frame_set_cond(ctx, cond & 0xf, dst);
	// FCOM also compares ST(0) with its operand, so the exchange and the mirrored condition are
	// the same as in fp_x87_fcomi.
	if (fp_x87_position(ctx, src2) == 0 || slot_is_constant(src2)) {
		int32_t x = src1;
		src1 = src2;
		src2 = x;
		cond = fp_mirror(cond);
	}
	int r1 = fp_x87_position(ctx, src1), r2 = fp_x87_position(ctx, src2);
	// FCOM has no 80-bit memory form: such an operand is loaded.
	if (r1 == 0 && (t != 3 || r2 >= 0)) {
		if (!gen_frame_x87_op(ctx, INSN_X87_FCOM, size, 0, src2, 0))
			return false;
	} else if (t != 3 || r2 >= 0) {
		// src1 is pushed, so src2 is looked up one entry deeper, and the popping compare removes
		// the copy.
		if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src1, 0) ||
		    !gen_frame_x87_op(ctx, INSN_X87_FCOMP, size, 0, src2, 1))
			return false;
	} else if (!gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src2, 0) ||
		   !gen_frame_x87_op(ctx, INSN_X87_FLD, size, 0, src1, 1) ||
		   !gen_insn(ctx, INSN_X87_FCOMPP, size, 0, 0)) {
		return false;
	}
	// The masks are status word bits: 0x100 (C0) is set for less, 0x4000 (C3) for equal. For 1
	// against 2 C0 is set, so COND_B, testing 0x100 for nonzero, holds, and COND_A, which needs
	// both bits clear, does not.
	unsigned mask, code;
	switch (cond & 0xf) {
	case COND_B:
		mask = 0x100, code = COND_NE;
		break;
	case COND_AE:
		mask = 0x100, code = COND_E;
		break;
	case COND_E:
		mask = 0x4000, code = COND_NE;
		break;
	case COND_NE:
		mask = 0x4000, code = COND_E;
		break;
	case COND_BE:
		mask = 0x4100, code = COND_NE;
		break;
	case COND_A:
		mask = 0x4100, code = COND_E;
		break;
	default:
		internal(file_line, "gen_fp_alu: invalid condition %u", cond);
	}
	// Unordered operands set C0, C2 and C3 at once, so 0x400 (C2) is tested and left through
	// escape before the mask is applied.
	return gen_insn(ctx, INSN_X87_FNSTSW, OP_SIZE_2, 0, 0) && gen_one(ctx, R_AX) && gen_one(ctx, R_AX) &&
	       gen_cmp_test_imm_jmp(ctx, INSN_TEST, OP_SIZE_2, R_AX, 0x400, COND_NE, escape) &&
	       gen_imm(ctx, mask, IMM_PURPOSE_TEST, OP_SIZE_2) &&
	       gen_insn(ctx, INSN_TEST, OP_SIZE_2, 0, INSN_FLAGS_USED) && gen_one(ctx, R_AX) && gen_imm_offset(ctx) &&
	       gen_frame_set_cond(ctx, code, dst);
}

} // namespace

bool gen_fp_alu(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t src1, int32_t src2, int32_t dst)
{
	fp_binary_op o = decode_fp_binary(op);
	unsigned size = real_type_to_op_size(t);
	unsigned sse = fp_sse_real_mask() >> t & 1;
	bool f16c = t == 0 && cpu_test_feature(CPU_FEATURE_f16c);
	bool x87 = fp_x87_real_mask() >> t & 1;
	if (o.kind == FP_ARITH) {
		// SSE is preferred, then F16C for real16, then x87. Arithmetic on x87 asks for the
		// rounding mask, while the compares further down produce no rounded result and ask just
		// for the type.
		if (sse)
			return fp_sse_arith(ctx, size, o.code, escape, src1, src2, dst);
		if (f16c)
			return fp_f16c_arith(ctx, o.code, escape, src1, src2, dst);
		if (fp_x87_rounding_mask() >> t & 1)
			return fp_x87_arith(ctx, t, size, o.code, src1, src2, dst);
	} else if (o.kind == FP_COMPARE) {
		if (sse)
			return fp_sse_compare(ctx, size, o.code, escape, src1, src2, dst);
		if (f16c)
			return fp_f16c_compare(ctx, o.code, escape, src1, src2, dst);
		if (x87)
			return fp_x87_compare(ctx, t, size, o.code, escape, src1, src2, dst);
	}
	// Reached by the operations that have no inline form and by types the processor does not
	// cover. A label of 0 makes the upcall skip its status test.
	return gen_alu_typed_upcall(ctx, real_row_offset(o.row), t, src1, src2, SLOT_NONE, dst, o.label ? escape : 0);
}

bool gen_real_constant(cg_context *ctx, unsigned type, int32_t dst, uint32_t offset)
{
	// Accepts a type tag or a plain real type index: TYPE_TAG_REAL + 2 and 2 both mean real64.
	unsigned t = type >= TYPE_TAG_REAL ? type - TYPE_TAG_REAL : type;
	unsigned size = real_type_to_op_size(t);
	int32_t c = slot_constant((int32_t)offset);
	if (slot_is_register(ctx, dst))
		return gen_load_raw(ctx, size, EXTEND_NATIVE, R_BP, c, 0, false, slot_register(ctx, dst));
	// A dst that lives in the frame is filled through XMM0, or through a push and pop of the x87
	// stack.
	if (fp_sse_real_mask() >> t & 1)
		return gen_load_raw(ctx, size, EXTEND_NATIVE, R_BP, c, 0, false, R_XMM(0)) &&
		       gen_frame_store_raw(ctx, size, R_BP, dst, 0, R_XMM(0));
	if (fp_x87_real_mask() >> t & 1)
		return gen_frame_fp_op(ctx, INSN_X87_FLD, size, 0, c) && gen_frame_fp_store(ctx, INSN_X87_FSTP, size, dst);
	unsigned base;
	int64_t at;
	// With neither unit available for the type, the constant is copied as 2 bytes, the size of a
	// real16.
	return gen_constant_address(ctx, size, c, &base, &at) &&
	       gen_memcpy_raw(ctx, R_BP, 4 * (int64_t)dst, base, at, 2, 2);
}
