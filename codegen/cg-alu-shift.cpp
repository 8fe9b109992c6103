// The second half of gen_alu: shifts and rotates, the bit operations bts,
// btr, btc and bt, and the compares that produce a bool. FIXED counts and
// indexes wrap at the width as the interpreter's do; INT ones out of range,
// and INT shifts whose result does not fit, leave to the escape.
#include "codegen/cg-alu.h"

#include "codegen/c1-x86.h"
#include "codegen/cg-frame.h"

// Emits the code of one decoded shift, bit operation or compare, chosen by gen_alu in cg-alu.cpp,
// from operand slots to a destination slot. A constant count or index is checked or wrapped while
// generating; a variable one is loaded into a register and checked or masked by emitted code.
// Inline INT checks jump to the escape before dst or its register changes, so results that may
// still be refused are built in scratch registers. 64-bit values are worked on as two 32-bit
// halves, or go to a helper through gen_alu_upcall. A false return means that an emitter failed
// and is passed straight up.
#define FLAGS_ALL (INSN_FLAGS_USED | INSN_FLAGS_CARRY)

// Reads 32 bits whatever the operand size of the operation, which is enough for a count or an
// index.
static int32_t constant_value(int32_t operand)
{
	return (int32_t)get_constant(OP_SIZE_4, EXTEND_NONE, operand, 0, false);
}

// Writes *r only when it returns true, so callers test the result before using it.
static bool reg_of(cg_context *ctx, int32_t slot, unsigned *r)
{
	if (slot == SLOT_NONE || !slot_is_register(ctx, slot))
		return false;
	*r = slot_register(ctx, slot);
	return true;
}

// ---------------------------------------------------------------- shifts

static bool gen_shift64(cg_context *ctx, unsigned mode, unsigned rot, uint32_t escape, int32_t src1, int32_t src2,
			int32_t dst)
{
	// Only constant counts of 0 to 31 are done inline. A FIXED count wraps first, so 65 becomes 1
	// and stays inline while 40 goes to the helper.
	bool exact = mode == ALU_MODE_INT;
	int32_t n = -1;
	if (slot_is_constant(src2)) {
		n = constant_value(src2);
		if (!exact)
			n &= 63;
	}
	// n is still -1 for a variable count, and an INT constant may itself be negative; both go to
	// the helper, which gets the escape in INT mode.
	if (n < 0 || n >= 32 || (!exact && (rot == ROT_ROL || rot == ROT_ROR))) {
		int32_t offset;
		switch (rot) {
		case ROT_SHL:
			offset = exact ? UPCALL_OFF_INT_SHL64 : UPCALL_OFF_FIXED_SHL64;
			break;
		case ROT_SAR:
			offset = exact ? UPCALL_OFF_INT_SHR64 : UPCALL_OFF_FIXED_SHR64;
			break;
		case ROT_SHR:
			offset = UPCALL_OFF_FIXED_USHR64;
			break;
		case ROT_ROL:
			offset = UPCALL_OFF_FIXED_ROL64;
			break;
		case ROT_ROR:
			offset = UPCALL_OFF_FIXED_ROR64;
			break;
		default:
			internal(file_line, "do_alu: invalid shift %u", rot);
		}
		// FIXED passes 0 as the escape, which leaves the helper's result untested.
		return gen_alu_upcall(ctx, offset, OP_SIZE_8, src1, src2, SLOT_NONE, dst, exact ? escape : 0);
	}
	if (!n)
		return gen_copy(ctx, OP_SIZE_8, src1, dst);
	if (!gen_frame_load_2(ctx, OP_SIZE_4, src1, 0, R_AX, R_DX))
		return false;
	// Double shift: d moves by n bits and the bits vacated in it are filled from s, which is
	// unchanged. It must therefore run before s itself is shifted.
	auto shd = [&](unsigned dir, unsigned d, unsigned s) {
		return gen_insn(ctx, INSN_SHD, OP_SIZE_4, dir, FLAGS_ALL) && gen_one(ctx, (uint8_t)d) &&
		       gen_one(ctx, (uint8_t)d) && gen_one(ctx, (uint8_t)s) && gen_one(ctx, ARG_IMM) && gen_eight(ctx, n);
	};
	bool ok;
	// For INT, shifting the new high half back must give the old one saved in EDI. With n = 4 a
	// high half of 0x08000000 becomes 0x80000000 or more, comes back as 0xf8000000 and leaves. The
	// bits that came from the low half are dropped by the shift back, so comparing the high halves
	// is enough. A right shift works the other way round: the low half takes bits from the high
	// one, which is then shifted by SAR or SHR.
	if (rot == ROT_SHL && exact)
		ok = gen_mov(ctx, OP_SIZE_4, R_DI, R_DX) && shd(ROT_SHL, R_DX, R_AX) &&
		     gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SAR, R_CX, R_DX, n, 0) &&
		     gen_cmp_test_jmp(ctx, INSN_CMP, OP_SIZE_4, R_CX, R_DI, COND_NE, escape) &&
		     gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SHL, R_AX, R_AX, n, 0);
	else if (rot == ROT_SHL)
		ok = shd(ROT_SHL, R_DX, R_AX) && gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SHL, R_AX, R_AX, n, 0);
	else
		ok = shd(ROT_SHR, R_AX, R_DX) && gen_3address_rot_imm(ctx, OP_SIZE_4, rot, R_DX, R_DX, n, 0);
	return ok && gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
}

// SHIFT [EBP + 4 * slot], count (CL, or the immediate n when n >= 0).
static bool gen_mem_rot(cg_context *ctx, unsigned size, unsigned rot, int32_t slot, int64_t n)
{
	// The address offset is written twice, as destination and as source, because the instruction
	// changes the slot in place.
	if (!gen_insn(ctx, size >= OP_SIZE_4 ? INSN_ROT : INSN_ROT_NARROW, size, rot, FLAGS_ALL) ||
	    !gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_STORE, size) || !gen_address_offset(ctx) ||
	    !gen_address_offset(ctx))
		return false;
	// The caller has already loaded and checked or masked the count in ECX.
	if (n < 0)
		return gen_one(ctx, R_CX);
	return gen_one(ctx, ARG_IMM) && gen_eight(ctx, n);
}

// Prepares the count, then picks one of two forms: a shift directly on the frame slot, or one into
// a target register that is stored at the end.
bool gen_alu_shift(cg_context *ctx, unsigned mode, unsigned size, unsigned rot, uint32_t escape, int32_t src1,
		   int32_t src2, int32_t dst)
{
	if (size == OP_SIZE_8)
		return gen_shift64(ctx, mode, rot, escape, src1, src2, dst);
	bool exact = mode == ALU_MODE_INT;
	int32_t w = 8 << size;
	int64_t n = -1;
	if (slot_is_constant(src2)) {
		int32_t c = constant_value(src2);
		// The count is known to be out of range, so the whole operation becomes a jump to the
		// escape.
		if (exact && (c < 0 || c > w - 1))
			return gen_jmp(ctx, escape);
		// For a byte, w is 8 and a FIXED count of 9 becomes 1.
		n = c & (w - 1);
	} else {
		// A negative count compares as huge.
		if (!gen_frame_load(ctx, size, EXTEND_SIGN, src2, 0, false, R_CX))
			return false;
		if (exact && !gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, R_CX, w - 1, COND_A, escape))
			return false;
		// The processor masks a count to 5 bits even for narrow operands, so a byte shifted by 9
		// would lose all its bits instead of moving by 1. At 32 bits its mask is already the
		// wanted one.
		if (!exact && size < OP_SIZE_4 && !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_AND, R_CX, R_CX, w - 1, 0))
			return false;
	}
	bool shl_checked = exact && rot == ROT_SHL;
	// An INT left shift is kept out because the slot would be overwritten before the overflow
	// check.
	if (dst == src1 && !slot_is_register(ctx, dst) && !shl_checked)
		return gen_mem_rot(ctx, size, rot, dst, n);

	// One size up holds any result: the extremes for int8 are 127 << 7 = 16256 and -128 << 7 =
	// -16384, which fit 16 bits. The source is sign-extended for this.
	unsigned work = shl_checked && size < OP_SIZE_4 ? size + 1 : size;
	unsigned src;
	if (!gen_frame_get(ctx, size, shl_checked ? EXTEND_SIGN : EXTEND_NONE, src1, R_AX, &src))
		return false;
	// INT builds in EDX so that an escape finds dst's register unchanged. FIXED may build in that
	// register, unless it is ECX, which can hold the count.
	unsigned r, target = R_DX;
	if (!exact && reg_of(ctx, dst, &r) && r != R_CX)
		target = alu_byte_register(work, r, R_DX);
	bool ok = n >= 0 ? gen_3address_rot_imm(ctx, work, rot, target, src, n, 0)
			 : gen_3address_rot(ctx, work, rot, target, src, R_CX);
	if (!ok)
		return false;
	if (shl_checked) {
		// The wide result has to fit the narrow type: 100 << 1 = 200 is no int8 and leaves.
		if (size < OP_SIZE_4) {
			if (!gen_range_check_jmp(ctx, work, size, target, R_DI, escape))
				return false;
		} else {
			// At 32 bits there is no wider size, so the result is shifted back and compared with
			// the source: 0x40000000 << 1 returns as 0xc0000000 and leaves.
			ok = n >= 0 ? gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SAR, R_DI, target, n, 0)
				    : gen_3address_rot(ctx, OP_SIZE_4, ROT_SAR, R_DI, target, R_CX);
			if (!ok || !gen_cmp_test_jmp(ctx, INSN_CMP, OP_SIZE_4, src, R_DI, COND_NE, escape))
				return false;
		}
	}
	return gen_frame_store(ctx, size, dst, 0, target);
}

// ---------------------------------------------------------------- bits

static bool gen_bt_insn(cg_context *ctx, unsigned size, unsigned btx, bool mem, int32_t slot, int64_t offset,
			unsigned reg, int64_t index, unsigned index_reg)
{
	// Writes the operand once. BT only reads it, while the changing forms name it twice, as
	// destination and as source.
	auto value = [&] {
		if (!mem)
			return gen_one(ctx, (uint8_t)reg);
		return gen_address(ctx, R_BP, 4 * (int64_t)slot + offset, ADDR_PURPOSE_STORE, size) &&
		       gen_address_offset(ctx);
	};
	if (!gen_insn(ctx, btx == BTX_BT ? INSN_BT : INSN_BTX, size, btx, FLAGS_ALL) || !value())
		return false;
	if (btx != BTX_BT && !value())
		return false;
	// A negative index means that the index is in index_reg.
	if (index < 0)
		return gen_one(ctx, (uint8_t)index_reg);
	return gen_one(ctx, ARG_IMM) && gen_eight(ctx, index);
}

bool gen_alu_bit(cg_context *ctx, unsigned mode, unsigned size, unsigned btx, uint32_t escape, int32_t src1,
		 int32_t src2, int32_t dst)
{
	// This also bounds btx as an index into the helper tables below.
	if (btx > BTX_BTC)
		internal(file_line, "gen_alu: unsupported bit test %u", btx);
	bool exact = mode == ALU_MODE_INT;
	int32_t w = 8 << size;
	// The index limit: INT bts, btr and btc of the sign bit or above change
	// the sign, so they are the long-integer operation's.
	int32_t limit = exact && btx != BTX_BT ? w - 2 : w - 1;
	// The unsigned condition catches negative indexes together with those above the limit.
	unsigned limit_cond = COND_A;
	int64_t n = -1;
	if (slot_is_constant(src2)) {
		int32_t c = constant_value(src2);
		if (exact && (c < 0 || c > limit))
			return gen_jmp(ctx, escape);
		n = c & (w - 1);
	}
	bool in_regs = slot_is_register(ctx, src1) || slot_is_register(ctx, dst);
	// The inline 64-bit form addresses both operands in the frame, so a value held in a register
	// goes to the helper.
	if (size == OP_SIZE_8 && in_regs) {
		static const int32_t fixed[4] = {UPCALL_OFF_FIXED_BT64, UPCALL_OFF_FIXED_BTS64, UPCALL_OFF_FIXED_BTR64,
						 UPCALL_OFF_FIXED_BTC64};
		static const int32_t exact_off[4] = {UPCALL_OFF_INT_BT64, UPCALL_OFF_INT_BTS64, UPCALL_OFF_INT_BTR64,
						     UPCALL_OFF_INT_BTC64};
		return gen_alu_upcall(ctx, exact ? exact_off[btx] : fixed[btx], OP_SIZE_8, src1, src2, SLOT_NONE, dst,
				      exact ? escape : 0);
	}
	// ECX: the copy of a 64-bit source into dst goes through EAX:EDX.
	unsigned index_reg = R_CX;
	if (n < 0) {
		unsigned isize = size == OP_SIZE_8 ? OP_SIZE_4 : size;
		if (!gen_frame_get(ctx, isize, EXTEND_SIGN, src2, R_CX, &index_reg))
			return false;
		if (exact) {
			if (!gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, index_reg, limit, limit_cond, escape))
				return false;
			// The low word alone could look valid: an index of 2^32 + 3 has a low word of 3. The
			// high word must be zero.
			if (size == OP_SIZE_8 && !slot_is_constant(src2) &&
			    (!gen_frame_cmp_imm(ctx, OP_SIZE_4, false, src2, 4, 0) ||
			     !gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, escape)))
				return false;
		} else {
			// A register index of a memory operand would reach beyond the value.
			if (!gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_AND, R_CX, index_reg, w - 1, 0))
				return false;
			index_reg = R_CX;
		}
	}
	// A byte goes through a register: the memory forms read a word, a byte
	// past the store that wrote it.
	if (!in_regs && size != OP_SIZE_1) {
		unsigned msize = size == OP_SIZE_8 ? OP_SIZE_4 : size;
		int32_t slot = src1;
		// The changing forms work on dst, so the source is copied there first; the INT index check
		// has already passed.
		if (btx != BTX_BT) {
			if (!gen_copy(ctx, size, src1, dst))
				return false;
			slot = dst;
		}
		int64_t offset = 0;
		// A constant index of 40 becomes bit 8 of the word at offset 4. A variable one needs no
		// split, since BT with a register index steps to the right word of memory itself.
		if (n >= 32) {
			offset = 4;
			n -= 32;
		}
		if (!gen_bt_insn(ctx, msize, btx, true, slot, offset, 0, n, index_reg))
			return false;
		// The tested bit is in the carry flag, which COND_B reads.
		return btx != BTX_BT || gen_frame_set_cond(ctx, COND_B, dst);
	}
	unsigned src;
	if (!gen_frame_get(ctx, size, EXTEND_ZERO, src1, R_AX, &src))
		return false;
	if (btx == BTX_BT)
		return gen_bt_insn(ctx, OP_SIZE_4, btx, false, 0, 0, src, n, index_reg) &&
		       gen_frame_set_cond(ctx, COND_B, dst);
	// Moving the source into dst's register would destroy an index held there, so EAX is used in
	// that case.
	unsigned r, target = R_AX;
	if (reg_of(ctx, dst, &r) && (n >= 0 || r != index_reg))
		target = r;
	return gen_mov(ctx, OP_SIZE_4, target, src) &&
	       gen_bt_insn(ctx, OP_SIZE_4, btx, false, 0, 0, target, n, index_reg) &&
	       gen_frame_store(ctx, size, dst, 0, target);
}

// ---------------------------------------------------------------- compares

bool gen_alu_compare(cg_context *ctx, unsigned size, unsigned cond, int32_t src1, int32_t src2, int32_t dst)
{
	switch (cond) {
	case COND_B:
	case COND_AE:
	case COND_E:
	case COND_NE:
	case COND_BE:
	case COND_A:
	case COND_L:
	case COND_GE:
	case COND_LE:
	case COND_G:
		break;
	default:
		internal(file_line, "gen_alu: unsupported condition %u", cond);
	}
	if (size == OP_SIZE_8) {
		// The XORs leave zero in both halves exactly when the values are equal, and the OR sets
		// the zero flag from both.
		if (cond == COND_E || cond == COND_NE)
			return gen_frame_load_2(ctx, OP_SIZE_4, src1, 0, R_AX, R_DX) &&
			       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_XOR, FLAGS_ALL, src2, 0, true, R_AX) &&
			       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_XOR, FLAGS_ALL, src2, 4, true, R_DX) &&
			       gen_3address_alu(ctx, OP_SIZE_4, ALU_OR, R_AX, R_AX, R_DX, FLAGS_ALL) &&
			       gen_frame_set_cond(ctx, cond, dst);
		// The flags of x - y, computed as a 64-bit subtraction.
		int32_t x = src1, y = src2;
		unsigned set = cond;
		// After SUB and SBB the zero flag describes the high half only: 5 - 3 leaves a high half
		// of 0 though the values differ. Conditions that need it are rewritten with exchanged
		// operands: x <= y as y >= x, and x > y as y < x.
		switch (cond) {
		case COND_LE:
		case COND_BE:
			x = src2, y = src1, set = cond == COND_LE ? COND_GE : COND_AE;
			break;
		case COND_G:
		case COND_A:
			x = src2, y = src1, set = cond == COND_G ? COND_L : COND_B;
			break;
		}
		return gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, x, 0, true, R_CX) &&
		       gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, x, 4, true, R_AX) &&
		       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_SUB, FLAGS_ALL, y, 0, true, R_CX) &&
		       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_SBB, FLAGS_ALL, y, 4, true, R_AX) &&
		       gen_frame_set_cond(ctx, set, dst);
	}
	unsigned r;
	if (!gen_frame_get(ctx, size, EXTEND_NONE, src1, R_AX, &r))
		return false;
	// Registers above EBX have no byte form, so the value is compared from EAX.
	if (size == OP_SIZE_1 && r > R_BX) {
		if (!gen_mov(ctx, OP_SIZE_4, R_AX, r))
			return false;
		r = R_AX;
	}
	unsigned r2;
	// The right operand has the same limit and goes through ECX, as EAX may hold the left one.
	if (size == OP_SIZE_1 && reg_of(ctx, src2, &r2) && r2 > R_BX) {
		if (!gen_mov(ctx, OP_SIZE_4, R_CX, r2) || !gen_insn(ctx, INSN_CMP, size, 0, INSN_FLAGS_USED | INSN_FLAGS_CARRY) ||
		    !gen_one(ctx, (uint8_t)r) || !gen_one(ctx, R_CX))
			return false;
	} else if (!gen_frame_load_cmp(ctx, size, true, EXTEND_NONE, false, src2, 0, false, r)) {
		return false;
	}
	return gen_frame_set_cond(ctx, cond, dst);
}
