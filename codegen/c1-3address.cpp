// Three-address requests turned into what x86 encodes, with the flag bits of
// the chosen instruction; extensions, compares with jumps, conditional moves,
// range checks and three-operand address arithmetic.
#include "codegen/c1-x86.h"

#include "codegen/c2-x86.h"
#include "os/asm.h"

// Says that an insn changes the flags, carry included. The bits are separate because INC and DEC
// leave the carry alone.
#define FLAGS_ALL (INSN_FLAGS_USED | INSN_FLAGS_CARRY)

// Appends register arguments behind an insn, destination first. The order is part of the stream
// format, and a failed append stops the rest.
static bool gen_regs(cg_context *ctx, unsigned a, unsigned b)
{
	return gen_one(ctx, (uint8_t)a) && gen_one(ctx, (uint8_t)b);
}

static bool gen_regs(cg_context *ctx, unsigned a, unsigned b, unsigned c)
{
	return gen_regs(ctx, a, b) && gen_one(ctx, (uint8_t)c);
}

static unsigned alu_opcode(unsigned size)
{
	return size >= OP_SIZE_4 ? INSN_ALU : INSN_ALU_NARROW;
}

// Avoids a copy where it can: by swapping sources, or by leaving a flagless add in three-operand
// form for LEA.
bool gen_3address_alu(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src1, unsigned src2,
		      unsigned flags)
{
	// EAX = ECX + EAX becomes EAX = EAX + ECX. Without the swap, copying the first source into
	// dest would destroy the second.
	if (dest == src2 && alu_is_commutative(alu)) {
		unsigned t = src1;
		src1 = src2;
		src2 = t;
	}
	bool copy;
	if (reg_is_xmm(dest)) {
		// The encoder takes the vector logic forms two-address only.
		copy = dest != src1;
	} else {
		// An add that needs no flags becomes LEA, which has no 8-bit form.
		bool lea = alu == ALU_ADD && !flags && size >= OP_SIZE_2;
		copy = !lea && dest != src1;
	}
	if (copy) {
		// Reached for operations that cannot be swapped, such as EAX = ECX - EAX; the caller has
		// to pick other registers.
		if (dest == src2)
			internal(file_line, "gen_3address_alu: invalid registers: %u, %u, %x, %x, %x", size, alu, src2,
				 src1, src2);
		if (!gen_mov(ctx, OP_SIZE_4, dest, src1))
			return false;
		src1 = dest;
	}
	// An add of 16 bits or more keeps the caller's flags, since it may be encoded as LEA, which
	// changes none.
	if (!(alu == ALU_ADD && size >= OP_SIZE_2))
		flags |= FLAGS_ALL;
	return gen_insn(ctx, alu_opcode(size), size, alu, flags) && gen_regs(ctx, dest, src1, src2);
}

// ECX = EAX + 5 without flags stays one insn, while ECX = EAX & 5 becomes a move and a two-address
// AND.
bool gen_3address_alu_imm(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src, int64_t imm,
			  unsigned flags)
{
	unsigned purpose = alu_purpose(alu);
	bool lea = alu == ALU_ADD && !flags && size >= OP_SIZE_2;
	if (!lea && dest != src) {
		if (!gen_mov(ctx, OP_SIZE_4, dest, src))
			return false;
		src = dest;
	}
	flags = alu_imm_flag_bits(size, alu, imm, flags);
	// Emits nothing: the value waits in the context until gen_imm_offset writes it behind the
	// registers.
	if (!gen_imm(ctx, imm, purpose, size))
		return false;
	return gen_insn(ctx, alu_opcode(size), size, alu, flags) && gen_regs(ctx, dest, src) && gen_imm_offset(ctx);
}

bool gen_3address_rot(cg_context *ctx, unsigned size, unsigned rot, unsigned dest, unsigned src, unsigned count)
{
	unsigned opcode = size >= OP_SIZE_4 ? INSN_ROT : INSN_ROT_NARROW;
	unsigned flags = INSN_FLAGS_USED;
	// The classic shift works in place with its count in CL. When the registers already fit, it is
	// used even if BMI2 is present.
	if (!(dest == src && count == R_CX)) {
		// SHLX, SHRX and SARX take three registers and leave the flags alone, but exist for 32
		// bits and up and have no rotate by register.
		if (cpu_test_feature(CPU_FEATURE_bmi2) && size >= OP_SIZE_4 &&
		    (rot == ROT_SHL || rot == ROT_SHR || rot == ROT_SAR)) {
			flags = 0;
		} else if (dest != src) {
			// Copying the source would overwrite the count before the shift reads it.
			if (dest == count)
				internal(file_line, "gen_3address_rot: invalid registers: %u, %u, %x, %x, %x", size, rot,
					 dest, src, count);
			if (!gen_mov(ctx, OP_SIZE_4, dest, src))
				return false;
			src = dest;
		}
	}
	return gen_insn(ctx, opcode, size, rot, flags) && gen_regs(ctx, dest, src, count);
}

bool gen_3address_rot_imm(cg_context *ctx, unsigned size, unsigned rot, unsigned dest, unsigned src, int64_t count,
			  unsigned flags)
{
	if (dest != src) {
		if (!gen_mov(ctx, OP_SIZE_4, dest, src))
			return false;
		src = dest;
	}
	// Marks the flags as changed but leaves it to the caller's flags whether the carry counts too.
	return gen_insn(ctx, size >= OP_SIZE_4 ? INSN_ROT : INSN_ROT_NARROW, size, rot, flags | INSN_FLAGS_USED) &&
	       gen_regs(ctx, dest, src) && gen_one(ctx, ARG_IMM) && gen_eight(ctx, count);
}

bool gen_merge_break(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned dest, unsigned src)
{
	const uint8_t args[2] = {(uint8_t)dest, (uint8_t)src};
	// Builds a trial insn just to ask which register would keep part of its old value.
	unsigned m = insn_merged_register(insn_make(opcode, size, aux, 0, 0), args);
	// A wait for the source is needed anyway, and zeroing it would destroy the operand.
	if (m == NO_MERGED_REGISTER || m == src)
		return true;
	// The zero is made with XOR, which changes the flags, so this must not come between a compare
	// and the insn that uses its result.
	if (!reg_is_xmm(m))
		return gen_load_constant(ctx, m, 0);
	return gen_insn(ctx, INSN_ALU, OP_SIZE_16, ALU_XOR, 0) && gen_regs(ctx, m, m, m);
}

bool gen_3address_alu1(cg_context *ctx, unsigned size, unsigned alu1, unsigned dest, unsigned src, unsigned flags)
{
	// The range test needs the constants from ALU1_BSF to ALU1_POPCNT to stay contiguous. These
	// write dest without reading it as a source, so they need no copy.
	bool writes_only = alu1 >= ALU1_BSF && alu1 <= ALU1_POPCNT;
	if (!writes_only && dest != src) {
		if (!gen_mov(ctx, OP_SIZE_4, dest, src))
			return false;
		src = dest;
	}
	// After a copy dest equals src, and the source is never zeroed.
	if (!gen_merge_break(ctx, size >= OP_SIZE_4 ? INSN_ALU1 : INSN_ALU1_NARROW, size, alu1, dest, src))
		return false;
	// NOT and BSWAP are the x86 forms here that leave the flags untouched.
	if (alu1 != ALU1_NOT && alu1 != ALU1_BSWAP)
		flags |= FLAGS_ALL;
	return gen_insn(ctx, size >= OP_SIZE_4 ? INSN_ALU1 : INSN_ALU1_NARROW, size, alu1, flags) &&
	       gen_regs(ctx, dest, src);
}

bool gen_3address_fp_alu(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src1, unsigned src2)
{
	if (!cpu_test_feature(CPU_FEATURE_avx)) {
		// SSE arithmetic is two-address, so dest must become src1. Sources are not swapped here,
		// even for an add; the caller has to avoid dest == src2 unless both sources are the same.
		if (dest == src2 && src1 != src2)
			internal(file_line, "gen_3address_fp_alu: invalid registers: %u, %u, %x, %x, %x", size, alu, dest,
				 src1, src2);
		if (dest != src1) {
			if (!gen_mov(ctx, size, dest, src1))
				return false;
			src1 = dest;
		}
	}
	return gen_insn(ctx, INSN_SSE_ALU, size, alu, 0) && gen_regs(ctx, dest, src1, src2);
}

bool gen_4address_fp_alu(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src1, unsigned src2,
			 unsigned src3)
{
	return gen_insn(ctx, INSN_AVX_ALU3, size, alu, 0) && gen_regs(ctx, dest, src1, src2) &&
	       gen_one(ctx, (uint8_t)src3);
}

bool gen_extend(cg_context *ctx, unsigned size, unsigned mode, unsigned dest, unsigned src)
{
	if (mode == EXTEND_NATIVE)
		mode = EXTEND_ZERO;
	// Rejects EXTEND_NONE as well, since its value lies above EXTEND_SIGN.
	if (mode > EXTEND_SIGN)
		internal(file_line, "gen_extend: invalid mode %u", mode);
	if (size == OP_SIZE_4)
		return gen_mov(ctx, OP_SIZE_4, dest, src);
	// A narrow INSN_MOV between registers clears the upper bits, so it serves as the zero
	// extension.
	return gen_insn(ctx, mode == EXTEND_SIGN ? INSN_MOVSX : INSN_MOV, size, 0, 0) && gen_regs(ctx, dest, src);
}

bool gen_load_word(cg_context *ctx, unsigned dest, unsigned base, int64_t offset)
{
	// gen_address records the operand and gen_address_offset writes it, so dest goes into the
	// stream between the two.
	return gen_address(ctx, base, offset, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) &&
	       gen_one(ctx, (uint8_t)dest) && gen_address_offset(ctx);
}

// Tests one byte in memory: bit 13 is found in byte offset + 1 with mask 1 << 5 = 32. COND_NE then
// jumps when the bit is set.
bool gen_test_bit_jmp(cg_context *ctx, unsigned base, int64_t offset, unsigned bit, unsigned cond, uint32_t label)
{
	return gen_address(ctx, base, offset + bit / 8, ADDR_PURPOSE_LOAD, OP_SIZE_1) &&
	       gen_imm(ctx, 1 << (bit % 8), IMM_PURPOSE_TEST, OP_SIZE_1) &&
	       gen_insn(ctx, INSN_TEST, OP_SIZE_1, 0, INSN_FLAGS_USED) && gen_address_offset(ctx) &&
	       gen_imm_offset(ctx) && gen_jmp_cond(ctx, OP_SIZE_1, cond, label);
}

static void check_cmp_test(unsigned insn, const char *who)
{
	if (insn != INSN_CMP && insn != INSN_TEST)
		internal(file_line, "%s: invalid insn %u", who, insn);
}

bool gen_cmp_test_jmp(cg_context *ctx, unsigned insn, unsigned size, unsigned reg1, unsigned reg2, unsigned cond,
		      uint32_t label)
{
	check_cmp_test(insn, "gen_cmp_test_jmp");
	// The jump reads the flags of the insn just before it; nothing that changes flags may be put
	// between them.
	return gen_insn(ctx, insn, size, 0, INSN_FLAGS_USED) && gen_regs(ctx, reg1, reg2) &&
	       gen_jmp_cond(ctx, size, cond, label);
}

bool gen_cmp_test_imm_jmp(cg_context *ctx, unsigned insn, unsigned size, unsigned reg, int64_t imm, unsigned cond,
			  uint32_t label)
{
	check_cmp_test(insn, "gen_cmp_test_imm_jmp");
	return gen_imm(ctx, imm, insn == INSN_CMP ? IMM_PURPOSE_CMP : IMM_PURPOSE_TEST, size) &&
	       gen_insn(ctx, insn, size, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)reg) && gen_imm_offset(ctx) &&
	       gen_jmp_cond(ctx, size, cond, label);
}

bool gen_test_jmp(cg_context *ctx, unsigned size, unsigned reg, unsigned cond, uint32_t label)
{
	// ANDing a register with itself sets the zero and sign flags from its value without changing
	// it.
	return gen_cmp_test_jmp(ctx, INSN_TEST, size, reg, reg, cond, label);
}

bool gen_jmp_if_negative(cg_context *ctx, unsigned reg, uint32_t label)
{
	return gen_test_jmp(ctx, OP_SIZE_4, reg, COND_S, label);
}

bool gen_cmov(cg_context *ctx, unsigned size, unsigned cond, unsigned dest, uint32_t *out_label)
{
	if (size < OP_SIZE_4)
		internal(file_line, "gen_cmov: unsupported operand size");
	*out_label = 0;
	// dest is named twice because it is also a source: it keeps its old value when the condition
	// fails.
	if (cpu_test_feature(CPU_FEATURE_cmov))
		return gen_insn(ctx, INSN_CMOV, size, cond, 0) && gen_regs(ctx, dest, dest);
	// Without CMOV, the inverted condition jumps over a plain MOV. Conditions come in pairs that
	// differ in bit 0, hence cond ^ 1. Label 0 means that allocation failed, so it can also stand
	// for no label.
	uint32_t label = alloc_label(ctx);
	if (!label)
		return false;
	*out_label = label;
	return gen_jmp_cond(ctx, size, cond ^ 1, label) && gen_insn(ctx, INSN_MOV, size, 0, 0) &&
	       gen_one(ctx, (uint8_t)dest);
}

// Jumps when reg does not survive being cut to the small size. From 4 bytes to 1, 100 comes back
// as 100, but 200 comes back as -56 and jumps. scratch must differ from reg, or the compare would
// see two equal values.
bool gen_range_check_jmp(cg_context *ctx, unsigned full, unsigned small, unsigned reg, unsigned scratch,
			 uint32_t label)
{
	if (small >= full)
		return true;
	return gen_extend(ctx, small, EXTEND_SIGN, scratch, reg) &&
	       gen_cmp_test_jmp(ctx, INSN_CMP, full, reg, scratch, COND_NE, label);
}

bool gen_lea3(cg_context *ctx, unsigned dest, unsigned base, unsigned index, unsigned shift, int64_t imm)
{
	// An x86 address can scale its index by 1, 2, 4 or 8, which are shifts 0 to 3.
	if (shift <= 3)
		return gen_insn(ctx, INSN_LEA3, OP_SIZE_4, shift, 0) && gen_regs(ctx, dest, base, index) &&
		       gen_one(ctx, ARG_IMM) && gen_eight(ctx, imm);
	// Larger shifts are done in place, so this path changes index and the flags, and base must be
	// another register.
	if (!gen_3address_rot_imm(ctx, OP_SIZE_4, ROT_SHL, index, index, shift, 0) ||
	    !gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, dest, base, index, 0))
		return false;
	return !imm || gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, dest, dest, imm, 0);
}
