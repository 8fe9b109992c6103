// Unary integer operations (not, neg, bswap, brev, bsf, bsr, popcnt and the
// conversions between fixed-size and INT values), bool not, integer
// constants and flat copies of integers.
#include "codegen/cg-alu.h"

#include "codegen/c1-x86.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "exec/opcode.h"
#include "os/asm.h"

// Generates code for operations with one source. gen_alu1 checks the operation, looks its kind up
// in a table built at compile time for FIXED or INT, and hands it to the emitter of that kind;
// bool not is emitted on the spot. The emitters load from the frame or from a slot's register,
// compute and store to dst, or call a helper when the processor lacks the instruction or the case
// has no inline form. Inline INT checks leave to the escape while dst still has its old value,
// except for in-place negation, where overflow changes nothing. gen_fixed_move and gen_constant
// are separate entry points that use no table.
#define FLAGS_ALL (INSN_FLAGS_USED | INSN_FLAGS_CARRY)

namespace {

// Both tables translate into these kinds, so gen_alu1 needs one switch. Its default takes the two
// conversions from INT, so a new kind needs a case of its own there.
enum unary_kind : uint8_t { U_NOT, U_NEG, U_BSWAP, U_BREV, U_BSF, U_BSR, U_POPCNT, U_TO_INT, U_UTO_INT, U_FROM_INT,
			    U_UFROM_INT };

// The kinds of the unary operations of a block, indexed by offset from its
// `not`: every operation from `not` up to `move`, in all the bases it
// occupies. An entry left unset is NO_KIND.
constexpr uint8_t NO_KIND = 0xff;
template <unsigned First, unsigned End>
struct unary_kinds {
	uint8_t kind[End - First];
	constexpr unary_kinds()
	{
		// Filling first is what lets complete() notice an operation that nobody set.
		for (uint8_t &k : kind)
			k = NO_KIND;
	}
	// Covers op to last inclusive, that is, all the bases the operation occupies.
	constexpr void set(unsigned op, unsigned last, unary_kind k)
	{
		for (; op <= last; op++)
			kind[op - First] = k;
	}
	constexpr bool complete() const
	{
		for (uint8_t k : kind)
			if (k == NO_KIND)
				return false;
		return true;
	}
};

// Expects the table under construction to be called t.
#define UNARY_KIND_(family, op, k) t.set(OPCODE_##family##_OP_##op, OPCODE_##family##_OP_##op##_last_, k)

// bswap_alt1 shares the kind of bswap and so gets the same code.
constexpr auto fixed_unary = [] {
	unary_kinds<OPCODE_FIXED_OP_not, OPCODE_FIXED_OP_move> t;
	UNARY_KIND_(FIXED, not, U_NOT);
	UNARY_KIND_(FIXED, neg, U_NEG);
	UNARY_KIND_(FIXED, bswap, U_BSWAP);
	UNARY_KIND_(FIXED, bswap_alt1, U_BSWAP);
	UNARY_KIND_(FIXED, brev, U_BREV);
	UNARY_KIND_(FIXED, bsf, U_BSF);
	UNARY_KIND_(FIXED, bsr, U_BSR);
	UNARY_KIND_(FIXED, popcnt, U_POPCNT);
	UNARY_KIND_(FIXED, to_int, U_TO_INT);
	UNARY_KIND_(FIXED, uto_int, U_UTO_INT);
	UNARY_KIND_(FIXED, from_int, U_FROM_INT);
	UNARY_KIND_(FIXED, ufrom_int, U_UFROM_INT);
	return t;
}();
// An operation added between `not` and `move` without a kind stops the build here.
static_assert(fixed_unary.complete());

// INT has no byte or bit reversal and no unsigned conversions.
constexpr auto int_unary = [] {
	unary_kinds<OPCODE_INT_OP_not, OPCODE_INT_OP_move> t;
	UNARY_KIND_(INT, not, U_NOT);
	UNARY_KIND_(INT, neg, U_NEG);
	UNARY_KIND_(INT, bsf, U_BSF);
	UNARY_KIND_(INT, bsr, U_BSR);
	UNARY_KIND_(INT, popcnt, U_POPCNT);
	UNARY_KIND_(INT, to_int, U_TO_INT);
	UNARY_KIND_(INT, from_int, U_FROM_INT);
	return t;
}();
static_assert(int_unary.complete());

} // namespace

// There is no test for SLOT_NONE here, so the slot must be a real one.
static bool reg_of(cg_context *ctx, int32_t slot, unsigned *r)
{
	if (!slot_is_register(ctx, slot))
		return false;
	*r = slot_register(ctx, slot);
	return true;
}

// dst's own register, or fallback.
static unsigned own_or(cg_context *ctx, int32_t dst, unsigned fallback)
{
	unsigned r;
	return reg_of(ctx, dst, &r) ? r : fallback;
}

// MOV reg, imm: unlike gen_load_constant it leaves the flags alone.
static bool gen_mov_imm(cg_context *ctx, unsigned reg, int32_t value)
{
	return gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) && gen_one(ctx, (uint8_t)reg) && gen_one(ctx, ARG_IMM) &&
	       gen_eight(ctx, value);
}

// Applies the operation to a 32-bit word of the frame and leaves the result in reg; offset 4
// reaches the high half of a 64-bit slot. NOT asks for no flags, whereas the scans need theirs for
// the jumps that follow.
static bool gen_alu1_mem(cg_context *ctx, unsigned size, unsigned alu1, int32_t slot, int64_t offset, unsigned reg)
{
	unsigned flags = alu1 == ALU1_NOT ? 0 : FLAGS_ALL;
	unsigned opcode = size >= OP_SIZE_4 ? INSN_ALU1 : INSN_ALU1_NARROW;
	return gen_merge_break(ctx, opcode, size, alu1, reg, ARG_ADDRESS_0) &&
	       gen_address(ctx, R_BP, 4 * (int64_t)slot + offset, ADDR_PURPOSE_LOAD, size) &&
	       gen_insn(ctx, opcode, size, alu1, flags) &&
	       gen_one(ctx, (uint8_t)reg) && gen_address_offset(ctx);
}

// ---------------------------------------------------------------- not, neg

static bool gen_not_neg(cg_context *ctx, bool exact, unsigned size, unsigned alu1, uint32_t escape, int32_t src,
			int32_t dst)
{
	// NOT cannot overflow, so it never needs the escape.
	exact = exact && alu1 == ALU1_NEG;
	// A 64-bit negation is NEG of the low half, NOT of the high half, then SBB of -1, which adds 1
	// minus the borrow. For 1 the low half becomes 0xffffffff with carry, and the high half stays
	// 0xffffffff. For 0 there is no carry and the high half wraps to 0. The NOT between them
	// leaves the carry alone, and the overflow flag of the SBB is that of the whole negation.
	if (size == OP_SIZE_8) {
		if (!gen_frame_load_2(ctx, OP_SIZE_4, src, 0, R_AX, R_DX) ||
		    !gen_3address_alu1(ctx, OP_SIZE_4, alu1, R_AX, R_AX, 0) ||
		    !gen_3address_alu1(ctx, OP_SIZE_4, ALU1_NOT, R_DX, R_DX, 0))
			return false;
		if (alu1 == ALU1_NEG && !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_SBB, R_DX, R_DX, -1, FLAGS_ALL))
			return false;
		return (!exact || gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape)) &&
		       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
	}
	unsigned r;
	bool dst_reg = reg_of(ctx, dst, &r);
	// Works in place on the slot or its register. The 0xff fallback serves as a probe: getting it
	// back means that the register cannot be used at this size.
	if (src == dst && !(dst_reg && alu_byte_register(size, r, 0xff) == 0xff)) {
		// NEG of MIN overflows and leaves MIN: nothing to undo.
		bool ok;
		if (dst_reg)
			ok = gen_3address_alu1(ctx, size, alu1, r, r, 0);
		else
			ok = gen_insn(ctx, size >= OP_SIZE_4 ? INSN_ALU1 : INSN_ALU1_NARROW, size, alu1,
				      alu1 == ALU1_NOT ? 0 : FLAGS_ALL) &&
			     gen_address(ctx, R_BP, 4 * (int64_t)dst, ADDR_PURPOSE_STORE, size) && gen_address_offset(ctx) &&
			     gen_address_offset(ctx);
		return ok && (!exact || gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape));
	}
	// An INT negation is built in EAX, since dst's register must keep its old value if the escape
	// is taken.
	unsigned target = dst_reg && !exact ? alu_byte_register(size, r, R_AX) : R_AX;
	return gen_frame_load(ctx, size, EXTEND_NONE, src, 0, false, target) &&
	       gen_3address_alu1(ctx, size, alu1, target, target, 0) &&
	       (!exact || gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape)) && gen_frame_store(ctx, size, dst, 0, target);
}

// ---------------------------------------------------------------- bswap

static bool gen_bswap(cg_context *ctx, unsigned size, int32_t src, int32_t dst)
{
	// The 16-bit swap below is a rotate and the 8-bit one a copy, so only the larger sizes depend
	// on the BSWAP instruction.
	if (size >= OP_SIZE_4 && !cpu_test_feature(CPU_FEATURE_bswap))
		return gen_alu_upcall_sized(ctx, UPCALL_OFF_FIXED_BSWAP, size, src, SLOT_NONE, SLOT_NONE, dst, 0);
	if (size == OP_SIZE_1)
		return gen_copy(ctx, size, src, dst);
	// Both halves are swapped and then stored in exchanged places: 0x0102030405060708 has halves
	// 0x01020304 and 0x05060708 and becomes 0x0807060504030201.
	if (size == OP_SIZE_8)
		return gen_frame_load_2(ctx, OP_SIZE_4, src, 0, R_AX, R_DX) &&
		       gen_3address_alu1(ctx, OP_SIZE_4, ALU1_BSWAP, R_AX, R_AX, 0) &&
		       gen_3address_alu1(ctx, OP_SIZE_4, ALU1_BSWAP, R_DX, R_DX, 0) &&
		       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_DX, R_AX);
	unsigned target = own_or(ctx, dst, R_AX);
	if (!gen_frame_load(ctx, size, EXTEND_NONE, src, 0, false, target))
		return false;
	// Rotating 16 bits by 8 exchanges the two bytes: 0x1234 becomes 0x3412.
	bool ok = size == OP_SIZE_2 ? gen_3address_rot_imm(ctx, OP_SIZE_2, ROT_ROR, target, target, 8, 0)
				    : gen_3address_alu1(ctx, OP_SIZE_4, ALU1_BSWAP, target, target, 0);
	return ok && gen_frame_store(ctx, size, dst, 0, target);
}

// ---------------------------------------------------------------- bsf, bsr, popcnt

static bool gen_bit_scan(cg_context *ctx, bool exact, unsigned size, unsigned kind, uint32_t escape, int32_t src,
			 int32_t dst)
{
	unsigned alu1 = kind == U_BSF ? ALU1_BSF : kind == U_BSR ? ALU1_BSR : ALU1_POPCNT;
	if (kind == U_POPCNT && !cpu_test_feature(CPU_FEATURE_popcnt))
		return gen_alu_upcall_sized(ctx, exact ? UPCALL_OFF_INT_POPCNT : UPCALL_OFF_FIXED_POPCNT, size, src,
					    SLOT_NONE, SLOT_NONE, dst, exact ? escape : 0);
	int64_t w = 8 << size;
	// The upper bound claimed for an INT result. The lowest set bit can be the sign bit, w - 1;
	// the highest is at most w - 2, because negative sources have left by then. For int8 the
	// bounds are 7, 6 and 8.
	int64_t high = kind == U_BSF ? w - 1 : kind == U_BSR ? w - 2 : w;
	if (size == OP_SIZE_8) {
		// A negative source of bsr or popcnt leaves; the sign is that of the high word.
		if (exact && kind != U_BSF &&
		    (!gen_frame_cmp_imm(ctx, OP_SIZE_4, false, src, 4, 0) || !gen_jmp_cond(ctx, OP_SIZE_4, COND_S, escape)))
			return false;
		// The count is the sum of the counts of the two halves, at most 64.
		if (kind == U_POPCNT) {
			if (!gen_alu1_mem(ctx, OP_SIZE_4, alu1, src, 0, R_AX) || !gen_alu1_mem(ctx, OP_SIZE_4, alu1, src, 4, R_DX) ||
			    !gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_AX, R_DX, 0))
				return false;
		} else {
			// The label is reached once a set bit is found. bsf tries the low half first and bsr
			// the high half, and an index from the high half gets 32 added: for 2^40 the low half
			// is empty, the high half gives 8, and the result is 40. For bsr the addition comes
			// before the jump; if the high half is empty, the scan of the low half overwrites EAX.
			uint32_t l = alloc_label(ctx);
			if (!l)
				return false;
			// LEA adds 32 without touching the flags of the scan.
			bool ok = kind == U_BSF
					  ? gen_alu1_mem(ctx, OP_SIZE_4, alu1, src, 0, R_AX) &&
						    gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, l) &&
						    gen_alu1_mem(ctx, OP_SIZE_4, alu1, src, 4, R_AX) &&
						    gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_AX, 32, 0)
					  : gen_alu1_mem(ctx, OP_SIZE_4, alu1, src, 4, R_AX) &&
						    gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_AX, 32, 0) &&
						    gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, l) &&
						    gen_alu1_mem(ctx, OP_SIZE_4, alu1, src, 0, R_AX);
			if (!ok)
				return false;
			// The zero flag of the second scan says that both halves were empty. INT leaves; FIXED
			// yields -1.
			if (exact) {
				if (!gen_jmp_cond(ctx, OP_SIZE_4, COND_E, escape))
					return false;
			} else if (!gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, l) || !gen_load_constant(ctx, R_AX, -1)) {
				return false;
			}
			if (!gen_label(ctx, l))
				return false;
		}
		// CWD copies the sign of EAX through EDX, so that -1 becomes a 64-bit -1 and an index gets
		// a zero high half.
		if (!exact && kind != U_POPCNT)
			return gen_insn(ctx, INSN_CWD, OP_SIZE_4, 0, 0) && gen_one(ctx, R_DX) && gen_one(ctx, R_AX) &&
			       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
		// These results cannot be negative, so the high half is zero.
		if (!gen_frame_store(ctx, OP_SIZE_4, dst, 0, R_AX) || !gen_frame_store_imm(ctx, OP_SIZE_4, dst, 4, 0))
			return false;
		return !exact || gen_claim_range(ctx, OP_SIZE_8, dst, R_AX, 0, high);
	}
	// h may be dst's own register even for INT, because the test that can escape comes before h is
	// written.
	unsigned h = own_or(ctx, dst, R_AX);
	// The scans and POPCNT have no byte form, so a byte is zero-extended and handled as 16 bits.
	unsigned opsize = size == OP_SIZE_1 ? OP_SIZE_2 : size;
	bool scan = kind != U_POPCNT;
	// Placed in EDX ahead of the scan, ready for the conditional move after it.
	if (!exact && scan && !gen_mov_imm(ctx, R_DX, -1))
		return false;
	if (size == OP_SIZE_1 || exact) {
		unsigned s;
		if (!gen_frame_get(ctx, size, EXTEND_ZERO, src, R_CX, &s))
			return false;
		if (exact) {
			if (size == OP_SIZE_1 && s > R_BX) {
				if (!gen_mov(ctx, OP_SIZE_4, R_CX, s))
					return false;
				s = R_CX;
			}
			// What INT refuses: zero for bsf, zero or a negative value for bsr, a negative value
			// for popcnt.
			unsigned cond = kind == U_BSF ? COND_E : kind == U_BSR ? COND_LE : COND_S;
			if (!gen_test_jmp(ctx, size, s, cond, escape))
				return false;
		}
		if (!gen_3address_alu1(ctx, opsize, alu1, h, s, 0))
			return false;
	} else if (!gen_frame_load_op1(ctx, size, alu1, 0, src, h)) {
		return false;
	}
	if (!exact && scan) {
		// A zero source has no set bit: -1.
		uint32_t label;
		// gen_cmov may hand back a label, which then has to be placed right behind the move.
		if (!gen_cmov(ctx, OP_SIZE_4, COND_E, h, &label) || !gen_one(ctx, R_DX) || (label && !gen_label(ctx, label)))
			return false;
	}
	if (!gen_frame_store(ctx, size, dst, 0, h))
		return false;
	return !exact || gen_claim_range(ctx, size, dst, h, 0, high);
}

// ---------------------------------------------------------------- conversions

// Signed or unsigned fixed of size w to a 32-bit INT.
static bool gen_to_int(cg_context *ctx, unsigned w, bool is_unsigned, uint32_t escape, int32_t src, int32_t dst)
{
	// An unsigned 32-bit source can be refused after it is loaded, so it is loaded into EAX and
	// not into dst's register.
	bool checked = w == OP_SIZE_4 && is_unsigned;
	unsigned target = checked ? R_AX : own_or(ctx, dst, R_AX);
	// For a signed source of 2^31, the low word 0x80000000 extends to a high word of 0xffffffff
	// while the real one is 0, so the value leaves.
	if (w == OP_SIZE_8) {
		if (is_unsigned)
			return gen_alu_upcall(ctx, UPCALL_OFF_UINT64_TO_INT32, 0, src, SLOT_NONE, SLOT_NONE, dst, escape);
		// The high word must be the sign extension of the low one.
		return gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, src, 0, false, R_AX) &&
		       gen_insn(ctx, INSN_CWD, OP_SIZE_4, 0, 0) && gen_one(ctx, R_DX) && gen_one(ctx, R_AX) &&
		       gen_frame_load_cmp(ctx, OP_SIZE_4, false, EXTEND_NONE, false, src, 4, true, R_DX) &&
		       gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, escape) && gen_frame_store(ctx, OP_SIZE_4, dst, 0, R_AX);
	}
	if (!gen_frame_load(ctx, w, is_unsigned ? EXTEND_ZERO : EXTEND_SIGN, src, 0, false, target))
		return false;
	// With bit 31 set the value is 2^31 or more, beyond a 32-bit INT. Smaller sources always fit.
	if (w == OP_SIZE_4 && is_unsigned && !gen_jmp_if_negative(ctx, target, escape))
		return false;
	return gen_frame_store(ctx, OP_SIZE_4, dst, 0, target);
}

// A 32-bit INT to a signed or unsigned fixed of size v.
static bool gen_from_int(cg_context *ctx, unsigned v, bool is_unsigned, uint32_t escape, int32_t src, int32_t dst)
{
	// A signed target needs no check, just the sign extension through CWD.
	if (v == OP_SIZE_8) {
		if (is_unsigned)
			return gen_alu_upcall(ctx, UPCALL_OFF_INT32_TO_UINT64, 0, src, SLOT_NONE, SLOT_NONE, dst, escape);
		return gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, src, 0, false, R_AX) &&
		       gen_insn(ctx, INSN_CWD, OP_SIZE_4, 0, 0) && gen_one(ctx, R_DX) && gen_one(ctx, R_AX) &&
		       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
	}
	unsigned value;
	if (!gen_frame_get(ctx, OP_SIZE_4, EXTEND_NONE, src, R_AX, &value))
		return false;
	if (v < OP_SIZE_4) {
		// The extension reads the low byte, which registers above EBX do not have.
		if (value > R_BX && v == OP_SIZE_1) {
			if (!gen_mov(ctx, OP_SIZE_4, R_AX, value))
				return false;
			value = R_AX;
		}
		// The value fits if extending its low part gives it back. 200 to int8 gives -56 and
		// leaves, but passes as unsigned; -1 to an unsigned byte gives 255 and leaves.
		if (!gen_extend(ctx, v, is_unsigned ? EXTEND_ZERO : EXTEND_SIGN, R_DX, value) ||
		    !gen_cmp_test_jmp(ctx, INSN_CMP, OP_SIZE_4, value, R_DX, COND_NE, escape))
			return false;
	} else if (is_unsigned && !gen_jmp_if_negative(ctx, value, escape)) {
		return false;
	}
	return gen_frame_store(ctx, v, dst, 0, value);
}

// ---------------------------------------------------------------- gen_alu1

bool gen_alu1(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t src, int32_t dst)
{
	// Set by FIXED and INT only; the bool case returns by itself.
	unsigned kind;
	switch (mode) {
	case ALU_MODE_FIXED:
		// The table starts at `not`, so both bounds must hold before the offset is taken.
		if (op < OPCODE_FIXED_OP_not || op >= OPCODE_FIXED_OP_move)
			internal(file_line, "gen_alu1: unsupported fixed operation %u", op);
		kind = fixed_unary.kind[op - OPCODE_FIXED_OP_not];
		break;
	case ALU_MODE_INT:
		if (op < OPCODE_INT_OP_not || op >= OPCODE_INT_OP_move)
			internal(file_line, "gen_alu1: unsupported int operation %u", op);
		kind = int_unary.kind[op - OPCODE_INT_OP_not];
		break;
	case ALU_MODE_BOOL: {
		if (op != OPCODE_BOOL_OP_not)
			internal(file_line, "gen_alu1: unsupported bool operation %u", op);
		// A bool is 0 or 1, so XOR with 1 inverts it, here directly in the frame.
		if (src == dst && !slot_is_register(ctx, dst))
			return gen_address(ctx, R_BP, 4 * (int64_t)dst, ADDR_PURPOSE_STORE, OP_SIZE_1) &&
			       gen_insn(ctx, INSN_ALU_NARROW, OP_SIZE_1, ALU_XOR, FLAGS_ALL) && gen_address_offset(ctx) &&
			       gen_address_offset(ctx) && gen_one(ctx, ARG_IMM) && gen_eight(ctx, 1);
		unsigned target = own_or(ctx, dst, R_AX);
		return gen_frame_load(ctx, OP_SIZE_1, EXTEND_NONE, src, 0, false, target) &&
		       gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_XOR, target, target, 1, 0) &&
		       gen_frame_store(ctx, OP_SIZE_1, dst, 0, target);
	}
	default:
		internal(file_line, "gen_alu1: unsupported mode %u", mode);
	}
	// Checked after the bool case, which works on bytes and ignores size.
	if (size > OP_SIZE_8)
		internal(file_line, "gen_alu1: invalid size %u", size);
	bool exact = mode == ALU_MODE_INT;
	switch (kind) {
	case U_NOT:
		return gen_not_neg(ctx, false, size, ALU1_NOT, escape, src, dst);
	case U_NEG:
		return gen_not_neg(ctx, exact, size, ALU1_NEG, escape, src, dst);
	case U_BSWAP:
		return gen_bswap(ctx, size, src, dst);
	case U_BREV:
		return gen_alu_upcall_sized(ctx, UPCALL_OFF_FIXED_BREV, size, src, SLOT_NONE, SLOT_NONE, dst, 0);
	case U_BSF:
	case U_BSR:
	case U_POPCNT:
		return gen_bit_scan(ctx, exact, size, kind, escape, src, dst);
	case U_TO_INT:
	case U_UTO_INT:
		return gen_to_int(ctx, size, kind == U_UTO_INT, escape, src, dst);
	default:
		return gen_from_int(ctx, size, kind == U_UFROM_INT, escape, src, dst);
	}
}

// ---------------------------------------------------------------- moves, constants

bool gen_fixed_move(cg_context *ctx, unsigned size, int32_t src, int32_t dst)
{
	// Nothing is emitted when src and dst are the same slot.
	return gen_copy(ctx, size, src, dst);
}

bool gen_constant(cg_context *ctx, unsigned size, bool ldc16, uint64_t literal, int32_t dst)
{
	int64_t v;
	if (size > OP_SIZE_8)
		internal(file_line, "gen_constant: invalid type %u", size);
	// An ldc16 literal has 16 significant bits and is sign-extended to the size of dst: 0xffff
	// stored as 64 bits gives two words of 0xffffffff.
	if (ldc16 || size == OP_SIZE_2)
		v = (int16_t)literal;
	else if (size == OP_SIZE_1)
		v = (int8_t)literal;
	else if (size == OP_SIZE_4)
		v = (int32_t)literal;
	else
		v = (int64_t)literal;
	if (size == OP_SIZE_8)
		return gen_frame_store_imm_pair(ctx, dst, (uint32_t)v, (uint32_t)((uint64_t)v >> 32));
	return gen_frame_store_imm(ctx, size, dst, 0, v);
}
