// Frame access: every read and write of a slot by generated code goes through
// these builders, which hide whether the slot lives in the frame or in a
// register, and turn constant operands into immediates or constant-pool loads.
#include "codegen/cg-frame.h"

#include "codegen/c1-x86.h"
#include "codegen/cg-loop-cache.h"
#include "data/object.h"
#include "data/type.h"

// The count leaves out the header words, which frame_slots includes, so it is the exclusive upper
// bound for slot numbers: slots run up to cg_frame_slots - 1.
uint32_t cg_frame_slots(cg_context *ctx)
{
	return da(ctx->compiled_function, function)->frame_slots - FRAME_HEADER_SLOTS;
}

bool slot_is_register(cg_context *ctx, int32_t slot)
{
	// Constants share the operand number space with slots, so they are answered before the range
	// check, which is meant for real slots.
	if (slot_is_constant(slot))
		return false;
	if (slot < 0 || (uint32_t)slot >= cg_frame_slots(ctx))
		internal(file_line, "slot_is_register: invalid slot %lu", (unsigned long)(uint32_t)slot);
	// Without a slot_regs table no slot has a register; within the table, -1 marks a slot that
	// lives in the frame.
	return ctx->slot_regs && ctx->slot_regs[slot] != -1;
}

// Slot 0 lies in the flag bytes and the header words are not slots.
static void check_frame_slot(cg_context *ctx, int32_t slot, const char *who)
{
	uint32_t n = cg_frame_slots(ctx);
	if (slot < 1 || (uint32_t)slot >= n)
		internal(file_line, "%s: invalid slot: %lu >= %lu", who, (unsigned long)(uint32_t)slot, (unsigned long)n);
}

const struct type *get_slot_type(cg_context *ctx, int32_t slot)
{
	return da(ctx->compiled_function, function)->slot_types[slot];
}

unsigned real_type_to_op_size(unsigned index)
{
	// Indexed by the distance of a real type's tag from TYPE_TAG_REAL, so the order here must
	// follow the order of those tags.
	static const uint8_t sizes[5] = {OP_SIZE_2, OP_SIZE_4, OP_SIZE_8, OP_SIZE_10, OP_SIZE_16};
	if (index >= 5)
		internal(file_line, "real_type_to_op_size: invalid type %u", index);
	return sizes[index];
}

// For integers, bools and flat options the operation size is the base-2 logarithm of the byte
// size: a 4-byte integer gives 2, and 1 << 2 gives the bytes back. This needs sizes that are
// powers of two. Types outside the listed groups are handled as a 4-byte word.
int slot_op_size(const struct type *t)
{
	if (TYPE_TAG_IS_REAL(t->tag))
		return (int)real_type_to_op_size(t->tag - TYPE_TAG_REAL);
	// A size of zero is caught first because __builtin_ctz is undefined for zero; -1 then stands
	// for no operation size.
	if (TYPE_TAG_IS_INTEGER(t->tag) || t->tag == TYPE_TAG_BOOL ||
	    t->tag == TYPE_TAG_FLAT_OPTION)
		return t->size ? __builtin_ctz(t->size) : -1;
	return OP_SIZE_4;
}

// Chooses what unspill_slot asks for when it reloads a register. Bools and flat options need clear
// upper bits, because a narrow load would otherwise say nothing about the rest of the register.
unsigned slot_reload_extension(const struct type *t)
{
	if (t->tag == TYPE_TAG_BOOL || t->tag == TYPE_TAG_FLAT_OPTION)
		return EXTEND_ZERO;
	if (TYPE_TAG_IS_INTEGER(t->tag) || TYPE_TAG_IS_REAL(t->tag) ||
	    t->tag == TYPE_TAG_FLAT_RECORD || t->tag == TYPE_TAG_FLAT_ARRAY)
		return EXTEND_NONE;
	return EXTEND_NATIVE;
}

// ---------------------------------------------------------------- constants

int64_t get_constant(unsigned size, unsigned extension, int32_t operand, int64_t offset, bool high)
{
	// An integer constant is stored in the operand itself, shifted by the bias. The addition is
	// done unsigned so that it may wrap, then the 32-bit result is read as signed: a constant of
	// -1 comes back as -1 in 64 bits.
	int64_t v = (int32_t)((uint32_t)operand + SLOT_CONSTANT_BIAS);
	if (!high) {
		if (offset)
			internal(file_line, "get_constant: invalid offset %lld", (long long)offset);
		if (extension == EXTEND_SIGN || extension == EXTEND_NONE)
			return v;
		// Both zero and native extension get here and clear the bits above the operand size: -1
		// becomes 0xff, 0xffff or 0xffffffff for 1, 2 or 4 bytes. Sign and no extension returned
		// the signed value above.
		switch (size) {
		case OP_SIZE_1:
			return v & 0xff;
		case OP_SIZE_2:
			return v & 0xffff;
		case OP_SIZE_4:
			return (uint32_t)v;
		default:
			return v;
		}
	}
	if (!offset)
		return v;
	// The upper half of a double-width constant is its sign. With 4-byte halves the accepted
	// offsets are 0 and 4: for -5, offset 0 yields -5 and offset 4 yields -1; for 7 the upper half
	// is 0.
	if (offset == (int64_t)1 << size)
		return v < 0 ? -1 : 0;
	internal(file_line, "get_constant: invalid offset %lld", (long long)offset);
}

namespace {

// The seven constants the x87 loads by itself, in its 80-bit format, in
// FLD1, FLDL2T, FLDL2E, FLDPI, FLDLG2, FLDLN2, FLDZ order.
struct x87_constants {
	// The row number is also the aux of INSN_X87_FLD_CONST, so the rows must keep this order. Row
	// 0 is 1.0 and row 6 is +0.
	uint8_t bytes[7][10];
	x87_constants()
	{
		long double v[7];
		asm("fld1; fstpt %0" : "=m"(v[0]));
		asm("fldl2t; fstpt %0" : "=m"(v[1]));
		asm("fldl2e; fstpt %0" : "=m"(v[2]));
		asm("fldpi; fstpt %0" : "=m"(v[3]));
		asm("fldlg2; fstpt %0" : "=m"(v[4]));
		asm("fldln2; fstpt %0" : "=m"(v[5]));
		asm("fldz; fstpt %0" : "=m"(v[6]));
		// A long double takes more than 10 bytes in memory, and the rest is padding with no
		// defined content, so just the 10 value bytes are kept for memcmp.
		for (int i = 0; i < 7; i++)
			memcpy(bytes[i], &v[i], 10);
	}
};

} // namespace

// Returns the row of the built-in constant that equals the operand, or -1 when it must be loaded
// from memory. The comparison is on bytes, not values, so -0 does not pass for +0, as it would
// with ==.
int x87_constant_index(cg_context *ctx, unsigned size, int32_t operand)
{
	static const x87_constants k;
	// For a real constant the unbiased operand is a byte offset from the start of the compiled
	// function to the value, unlike an integer constant, where it is the value.
	const uint8_t *c = (const uint8_t *)ctx->compiled_function + (uint32_t)operand + SLOT_CONSTANT_BIAS;
	if (size == OP_SIZE_10) {
		for (int i = 0; i < 7; i++)
			if (!memcmp(c, k.bytes[i], 10))
				return i;
		return -1;
	}
	// In the narrower formats only 1 and +0 load exactly: the other built-in
	// constants would bring more precision than the constant has.
	if (size == OP_SIZE_4) {
		static const float one = 1, zero = 0;
		return !memcmp(c, &one, 4) ? 0 : !memcmp(c, &zero, 4) ? 6 : -1;
	}
	if (size == OP_SIZE_8) {
		static const double one = 1, zero = 0;
		return !memcmp(c, &one, 8) ? 0 : !memcmp(c, &zero, 8) ? 6 : -1;
	}
	// Other sizes, such as OP_SIZE_2 and OP_SIZE_16, have no match here, so even their zeros are
	// loaded from the constant's memory.
	return -1;
}

bool gen_constant_address(cg_context *ctx, unsigned, int32_t operand, unsigned *reg, int64_t *offset)
{
	*reg = R_DX;
	*offset = (uint32_t)operand + SLOT_CONSTANT_BIAS;
	// The constant is addressed relative to the function, whose pointer must be in EDX. If the
	// loop cache already keeps it there no load is emitted; otherwise EDX is overwritten, so
	// callers must not hold a value in it.
	return loop_function_in_dx(ctx) || gen_load_raw(ctx, OP_SIZE_4, EXTEND_ZERO, R_BP, 0, CG_FRAME_FUNCTION, false, R_DX);
}

bool gen_frame_address(cg_context *ctx, int32_t slot, int64_t offset, unsigned dest)
{
	// Slots are 4 bytes wide, so slot 3 with offset 2 is EBP + 14. This is the place in the frame
	// even for a slot held in a register, whose current value may not be there.
	return gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, dest, R_BP, 4 * (int64_t)slot + offset, 0);
}

bool gen_load_function_field(cg_context *ctx, unsigned reg, int64_t offset)
{
	// The same register holds first the function pointer and then the field, so no second register
	// is needed; it has to be a general register because it serves as the base of the second load.
	return gen_load_raw(ctx, OP_SIZE_4, EXTEND_ZERO, R_BP, 0, CG_FRAME_FUNCTION, false, reg) &&
	       gen_load_raw(ctx, OP_SIZE_4, EXTEND_ZERO, reg, 0, offset, false, reg);
}

// ---------------------------------------------------------------- loads

static bool gen_insn_addr(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned flags)
{
	return gen_insn(ctx, opcode, size, aux, flags) && gen_address_offset(ctx);
}

// An x87 load leaves the value on top; storing it one deeper pops it into place.
static bool gen_x87_settle(cg_context *ctx, unsigned dest)
{
	// The load has moved the old ST(n) to ST(n+1). For dest ST0, storing to ST1 and popping
	// replaces the old ST0 and leaves the stack as deep as before the load.
	return gen_insn(ctx, INSN_X87_FSTP, OP_SIZE_10, 0, 0) && gen_one(ctx, (uint8_t)(dest + 1));
}

// Loads from base + 4 * slot + offset, or builds the value if slot is a constant, in which case
// base is ignored. Slot 0 serves as "no slot" for callers that give a plain base and offset.
// Register slots are not looked up here; gen_frame_load does that first.
bool gen_load_raw(cg_context *ctx, unsigned size, unsigned extension, unsigned base, int32_t slot, int64_t offset,
		  bool high, unsigned dest)
{
	if (extension > EXTEND_NONE)
		internal(file_line, "gen_load_raw: invalid extension %u", extension);
	if (slot == SLOT_NONE)
		internal(file_line, "gen_load_raw: invalid slot %ld", (long)slot);
	if (!slot_is_constant(slot)) {
		// For memory, native and no extension both end up as zero extension, so a sign-extending
		// load has to be asked for by name.
		if (extension >= EXTEND_NATIVE)
			extension = EXTEND_ZERO;
		int64_t a = offset + 4 * (int64_t)slot;
		if (reg_is_x87(dest))
			return gen_address(ctx, base, a, ADDR_PURPOSE_LOAD, size) &&
			       gen_insn_addr(ctx, INSN_X87_FLD, size, 0, 0) && gen_x87_settle(ctx, dest);
		unsigned purpose = reg_is_xmm(dest) ? ADDR_PURPOSE_VECTOR
				   : extension       ? ADDR_PURPOSE_LOAD_EXT
						     : ADDR_PURPOSE_LOAD;
		// At 4 bytes the value fills the register, so sign extension needs no special insn there.
		unsigned opcode = extension == EXTEND_SIGN && size < OP_SIZE_4 ? INSN_MOVSX : INSN_MOV;
		return gen_merge_break(ctx, opcode, size, 0, dest, ARG_ADDRESS_0) &&
		       gen_address(ctx, base, a, purpose, size) && gen_insn(ctx, opcode, size, 0, 0) &&
		       gen_one(ctx, (uint8_t)dest) && gen_address_offset(ctx);
	}
	unsigned reg;
	int64_t off;
	if (reg_is_xmm(dest)) {
		// +0 is made by XORing the register with itself over all 16 bytes, which needs neither
		// memory nor EDX.
		if (x87_constant_index(ctx, size, slot) == 6)
			return gen_3address_alu(ctx, OP_SIZE_16, ALU_XOR, dest, dest, dest, 0);
		// The constant becomes an ordinary memory operand: the nested call passes slot 0, so it
		// takes the memory path above and goes no deeper.
		return gen_constant_address(ctx, size, slot, &reg, &off) &&
		       gen_load_raw(ctx, size, EXTEND_NATIVE, reg, 0, off, false, dest);
	}
	if (reg_is_x87(dest)) {
		// A built-in constant is loaded without an address, which also leaves EDX alone.
		int k = x87_constant_index(ctx, size, slot);
		if (k >= 0)
			return gen_insn(ctx, INSN_X87_FLD_CONST, OP_SIZE_10, (unsigned)k, 0) && gen_x87_settle(ctx, dest);
		return gen_constant_address(ctx, size, slot, &reg, &off) &&
		       gen_address(ctx, reg, off, ADDR_PURPOSE_VECTOR, size) &&
		       gen_insn_addr(ctx, INSN_X87_FLD, size, 0, 0) && gen_x87_settle(ctx, dest);
	}
	if (extension == EXTEND_NATIVE)
		extension = EXTEND_ZERO;
	// The cast keeps the low 32 bits, so a zero-extended 0xffffffff and -1 give the same register
	// contents.
	return gen_load_constant(ctx, dest, (int32_t)get_constant(size, extension, slot, offset, high));
}

bool gen_frame_load(cg_context *ctx, unsigned size, unsigned extension, int32_t slot, int64_t offset, bool high,
		    unsigned dest)
{
	if (!slot_is_constant(slot)) {
		check_frame_slot(ctx, slot, "gen_frame_load");
		if (slot_is_register(ctx, slot)) {
			// A register has no bytes to address further in, so wide values read at a second
			// offset must live in the frame.
			if (offset)
				internal(file_line, "gen_frame_load: offset is non-zero: %lld", (long long)offset);
			unsigned r = slot_register(ctx, slot);
			if (extension != EXTEND_NONE && size < OP_SIZE_4 && !reg_is_xmm(dest))
				return gen_extend(ctx, size, extension, dest, r);
			// General registers are copied whole even for narrow slots. With EXTEND_NONE the
			// caller therefore gets whatever the upper bits hold and must not depend on them.
			return gen_mov(ctx, reg_is_xmm(dest) ? size : OP_SIZE_4, dest, r);
		}
	}
	return gen_load_raw(ctx, size, extension, R_BP, slot, offset, high, dest);
}

// Gives the caller a register holding the slot, without a copy where it can. *out may be the
// slot's own register instead of preferred, so the caller must read *out and must not change that
// register unless it means to change the slot.
bool gen_frame_get(cg_context *ctx, unsigned size, unsigned extension, int32_t slot, unsigned preferred,
		   unsigned *out)
{
	*out = preferred;
	if (slot_is_constant(slot))
		return gen_frame_load(ctx, size, extension, slot, 0, false, preferred);
	check_frame_slot(ctx, slot, "gen_frame_get");
	if (!slot_is_register(ctx, slot))
		return gen_frame_load(ctx, size, extension, slot, 0, false, preferred);
	unsigned r = slot_register(ctx, slot);
	// The extension is done in place: the slot's low bytes stay the same and just the bits above
	// its size change.
	if (extension != EXTEND_NONE && size < OP_SIZE_4 && !reg_is_xmm(r) && !gen_extend(ctx, size, extension, r, r))
		return false;
	// With both registers of the same kind the slot's own is handed out and no move is emitted.
	// Otherwise the value crosses over into preferred, which *out already names.
	if (reg_is_xmm(preferred) == reg_is_xmm(r)) {
		*out = r;
		return true;
	}
	return gen_mov(ctx, size, preferred, r);
}

bool gen_frame_load_2(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, unsigned low, unsigned high)
{
	// Passing high as true lets a constant supply both halves: for -5 in 4-byte halves, low gets
	// -5 at offset 0 and high gets -1 at offset 4.
	return gen_frame_load(ctx, size, EXTEND_NONE, slot, offset, true, low) &&
	       gen_frame_load(ctx, size, EXTEND_NONE, slot, offset + ((int64_t)1 << size), true, high);
}

// ---------------------------------------------------------------- stores

bool gen_frame_store_raw(cg_context *ctx, unsigned size, unsigned base, int32_t slot, int64_t offset, unsigned src)
{
	int64_t a = offset + 4 * (int64_t)slot;
	// In a store the address is the written operand and comes first in the stream, the source
	// register after it; a load has them the other way round.
	if (!reg_is_x87(src))
		return gen_address(ctx, base, a, reg_is_xmm(src) ? ADDR_PURPOSE_VECTOR : ADDR_PURPOSE_STORE, size) &&
		       gen_insn_addr(ctx, INSN_MOV, size, 0, 0) && gen_one(ctx, (uint8_t)src);
	// FST writes ST0 to memory without popping, but has no 10-byte memory form.
	if (src == R_ST0 && size <= OP_SIZE_8)
		return gen_address(ctx, base, a, ADDR_PURPOSE_STORE, size) && gen_insn_addr(ctx, INSN_X87_FST, size, 0, 0);
	// For 10 bytes or a deeper register, a copy is pushed and then stored with a pop, so the x87
	// stack ends as it began. The number in src is right for the FLD because nothing has been
	// pushed yet.
	return gen_insn(ctx, INSN_X87_FLD, OP_SIZE_10, 0, 0) && gen_one(ctx, (uint8_t)src) &&
	       gen_address(ctx, base, a, ADDR_PURPOSE_STORE, size) && gen_insn_addr(ctx, INSN_X87_FSTP, size, 0, 0);
}

bool gen_frame_store(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, unsigned src)
{
	check_frame_slot(ctx, slot, "gen_frame_store");
	if (slot_is_register(ctx, slot)) {
		if (offset)
			internal(file_line, "gen_frame_store: offset is non-zero: %lld", (long long)offset);
		return gen_mov(ctx, reg_is_xmm(src) ? size : OP_SIZE_4, slot_register(ctx, slot), src);
	}
	return gen_frame_store_raw(ctx, size, R_BP, slot, offset, src);
}

bool gen_frame_store_2(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, unsigned low, unsigned high)
{
	return gen_frame_store(ctx, size, slot, offset, low) &&
	       gen_frame_store(ctx, size, slot, offset + ((int64_t)1 << size), high);
}

bool gen_frame_store_imm_raw(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, int64_t value)
{
	return gen_address(ctx, R_BP, offset + 4 * (int64_t)slot, ADDR_PURPOSE_STORE_IMM, size) &&
	       gen_imm(ctx, value, IMM_PURPOSE_STORE_VALUE, size) && gen_insn_addr(ctx, INSN_MOV, size, 0, 0) &&
	       gen_imm_offset(ctx);
}

bool gen_frame_store_imm(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, int64_t value)
{
	check_frame_slot(ctx, slot, "gen_frame_store_imm");
	if (slot_is_register(ctx, slot)) {
		if (offset)
			internal(file_line, "gen_frame_store_imm: offset is non-zero: %lld", (long long)offset);
		// A narrow immediate goes into the register zero-extended, so -1 as a byte becomes 0xff.
		// In the frame path the store's width does the cutting.
		if (size == OP_SIZE_1)
			value &= 0xff;
		else if (size == OP_SIZE_2)
			value &= 0xffff;
		return gen_load_constant(ctx, slot_register(ctx, slot), (int32_t)value);
	}
	return gen_frame_store_imm_raw(ctx, size, slot, offset, value);
}

bool gen_frame_store_imm_pair(cg_context *ctx, int32_t slot, uint32_t low, uint32_t high)
{
	// Both halves go straight to the frame, low word first as x86 orders them, without a look at
	// slot_regs. The casts pass 0xffffffff as -1, the signed form of the same 32 bits.
	return gen_frame_store_imm_raw(ctx, OP_SIZE_4, slot, 0, (int32_t)low) &&
	       gen_frame_store_imm_raw(ctx, OP_SIZE_4, slot, 4, (int32_t)high);
}

bool gen_frame_clear_raw(cg_context *ctx, unsigned size, int32_t slot)
{
	return gen_frame_store_imm_raw(ctx, size, slot, 0, 0);
}

bool gen_frame_clear(cg_context *ctx, unsigned size, int32_t slot)
{
	if (!gen_frame_store_imm(ctx, size, slot, 0, 0))
		return false;
	// When the slot is in a register the zero is also written to its frame place, so the two agree
	// afterwards.
	return !slot_is_register(ctx, slot) || spill_slot(ctx, slot, false);
}

// ------------------------------------------------------ slot operand insns

bool gen_frame_load_op(cg_context *ctx, unsigned size, unsigned extension, unsigned alu, unsigned flags,
		       int32_t slot, int64_t offset, bool high, unsigned reg)
{
	unsigned opcode = size >= OP_SIZE_4 ? INSN_ALU : INSN_ALU_NARROW;
	if (!slot_is_constant(slot)) {
		check_frame_slot(ctx, slot, "gen_frame_load_op");
		if (slot_is_register(ctx, slot))
			return gen_3address_alu(ctx, size, alu, reg, reg, slot_register(ctx, slot), flags);
		return gen_address(ctx, R_BP, offset + 4 * (int64_t)slot, ADDR_PURPOSE_LOAD, size) &&
		       gen_insn(ctx, opcode, size, alu, flags | INSN_FLAGS_USED | INSN_FLAGS_CARRY) &&
		       gen_one(ctx, (uint8_t)reg) && gen_one(ctx, (uint8_t)reg) && gen_address_offset(ctx);
	}
	int64_t v = get_constant(size, extension, slot, offset, high);
	// Adding, subtracting, ORing or XORing zero leaves reg as it is, so no insn is needed. A
	// caller that asked for flags still gets one, since the flags would otherwise be left from
	// earlier code.
	if (!v && !flags && size <= OP_SIZE_4 &&
	    (alu == ALU_ADD || alu == ALU_OR || alu == ALU_SUB || alu == ALU_XOR || alu == 9))
		return true;
	return gen_imm(ctx, v, alu_purpose(alu), size) &&
	       gen_insn(ctx, opcode, size, alu, alu_imm_flag_bits(size, alu, v, flags)) && gen_one(ctx, (uint8_t)reg) &&
	       gen_one(ctx, (uint8_t)reg) && gen_imm_offset(ctx);
}

bool gen_frame_load_op1(cg_context *ctx, unsigned size, unsigned alu1, unsigned flags, int32_t slot, unsigned reg)
{
	check_frame_slot(ctx, slot, "gen_frame_load_op1");
	if (slot_is_register(ctx, slot))
		return gen_3address_alu1(ctx, size, alu1, reg, slot_register(ctx, slot), flags);
	// On x86 NOT and BSWAP leave the flags alone, so they must not be marked as writing them; the
	// marking is for the other unary operations.
	if (alu1 != ALU1_NOT && alu1 != ALU1_BSWAP)
		flags |= INSN_FLAGS_USED | INSN_FLAGS_CARRY;
	unsigned opcode = size >= OP_SIZE_4 ? INSN_ALU1 : INSN_ALU1_NARROW;
	return gen_merge_break(ctx, opcode, size, alu1, reg, ARG_ADDRESS_0) &&
	       gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_LOAD, size) &&
	       gen_insn(ctx, opcode, size, alu1, flags) &&
	       gen_one(ctx, (uint8_t)reg) && gen_address_offset(ctx);
}

static unsigned cmp_flags(bool carry)
{
	return carry ? INSN_FLAGS_USED | INSN_FLAGS_CARRY : INSN_FLAGS_USED;
}

// Compares reg with the slot, or the slot with reg when swap is set. The order matters because the
// conditions tested later read as left against right.
bool gen_frame_load_cmp(cg_context *ctx, unsigned size, bool carry, unsigned extension, bool swap, int32_t slot,
			int64_t offset, bool high, unsigned reg)
{
	unsigned flags = cmp_flags(carry);
	if (slot_is_constant(slot)) {
		int64_t v = get_constant(size, extension, slot, offset, high);
		if (!swap)
			return gen_imm(ctx, v, carry ? IMM_PURPOSE_CMP_LOGICAL : IMM_PURPOSE_CMP, size) &&
			       gen_insn(ctx, INSN_CMP, size, 0, flags) && gen_one(ctx, (uint8_t)reg) && gen_imm_offset(ctx);
		// CMP takes an immediate just as its right operand, so a constant on the left is first put
		// in ECX. Its old value is lost, and reg must not be ECX.
		return gen_load_constant(ctx, R_CX, (int32_t)v) && gen_insn(ctx, INSN_CMP, size, 0, flags) &&
		       gen_one(ctx, R_CX) && gen_one(ctx, (uint8_t)reg);
	}
	check_frame_slot(ctx, slot, "gen_frame_load_cmp");
	if (slot_is_register(ctx, slot)) {
		unsigned r = slot_register(ctx, slot);
		return gen_insn(ctx, INSN_CMP, size, 0, flags) && gen_one(ctx, (uint8_t)(swap ? r : reg)) &&
		       gen_one(ctx, (uint8_t)(swap ? reg : r));
	}
	if (!gen_address(ctx, R_BP, offset + 4 * (int64_t)slot, ADDR_PURPOSE_LOAD, size) ||
	    !gen_insn(ctx, INSN_CMP, size, 0, flags))
		return false;
	// CMP accepts memory on either side, so the swap is done by operand order alone, with no
	// scratch register.
	if (swap)
		return gen_address_offset(ctx) && gen_one(ctx, (uint8_t)reg);
	return gen_one(ctx, (uint8_t)reg) && gen_address_offset(ctx);
}

// The slot is the left operand and value the right, so a "less" condition afterwards means slot <
// value.
bool gen_frame_cmp_imm(cg_context *ctx, unsigned size, bool carry, int32_t slot, int64_t offset, int64_t value)
{
	check_frame_slot(ctx, slot, "gen_frame_cmp_imm");
	if (!gen_imm(ctx, value, carry ? IMM_PURPOSE_CMP_LOGICAL : IMM_PURPOSE_CMP, size) ||
	    !gen_insn(ctx, INSN_CMP, size, 0, cmp_flags(carry)))
		return false;
	if (slot_is_register(ctx, slot)) {
		if (!gen_one(ctx, (uint8_t)slot_register(ctx, slot)))
			return false;
	} else if (!gen_address(ctx, R_BP, offset + 4 * (int64_t)slot, ADDR_PURPOSE_STORE_IMM, size) ||
		   !gen_address_offset(ctx)) {
		return false;
	}
	return gen_imm_offset(ctx);
}

// Reads the flags of an earlier compare, so nothing that changes them may be emitted in between.
bool gen_frame_set_cond(cg_context *ctx, unsigned cond, int32_t slot)
{
	check_frame_slot(ctx, slot, "gen_frame_set_cond");
	if (slot_is_register(ctx, slot)) {
		unsigned r = slot_register(ctx, slot);
		// SETcc writes one byte, and in 32-bit code just EAX, ECX, EDX and EBX have a low byte
		// register. The register is emitted twice because the insn keeps its upper bits and so
		// depends on its old value.
		if (r <= R_BX)
			return gen_insn(ctx, INSN_SET_COND_NARROW, OP_SIZE_1, cond, 0) && gen_one(ctx, (uint8_t)r) &&
			       gen_one(ctx, (uint8_t)r);
		// For ESI and EDI the byte is made in AL and then moved over, so EAX does not survive.
		return gen_insn(ctx, INSN_SET_COND_NARROW, OP_SIZE_1, cond, 0) && gen_one(ctx, R_AX) &&
		       gen_one(ctx, R_AX) && gen_mov(ctx, OP_SIZE_1, r, R_AX);
	}
	return gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_STORE, OP_SIZE_1) &&
	       gen_insn_addr(ctx, INSN_SET_COND, OP_SIZE_1, cond, 0);
}

bool gen_frame_cmp_set_cond(cg_context *ctx, unsigned size, unsigned extension, int32_t slot, unsigned reg,
			    unsigned cond, int32_t dest_slot)
{
	return gen_frame_load_cmp(ctx, size, false, extension, false, slot, 0, false, reg) &&
	       gen_frame_set_cond(ctx, cond, dest_slot);
}

bool gen_frame_cmp_imm_set_cond(cg_context *ctx, unsigned size, int32_t slot, int64_t value, unsigned cond,
				int32_t dest_slot)
{
	return gen_frame_cmp_imm(ctx, size, false, slot, 0, value) && gen_frame_set_cond(ctx, cond, dest_slot);
}

// --------------------------------------------------- x87 and vector memory

bool gen_frame_fp_op(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, int32_t slot)
{
	if (slot_is_constant(slot)) {
		if (opcode == INSN_X87_FLD) {
			int k = x87_constant_index(ctx, size, slot);
			// A built-in constant replaces a load just for FLD; other insns need the value as a
			// memory operand.
			if (k >= 0)
				return gen_insn(ctx, INSN_X87_FLD_CONST, OP_SIZE_10, (unsigned)k, 0);
		}
		unsigned reg;
		int64_t off;
		if (!gen_constant_address(ctx, size, slot, &reg, &off) ||
		    !gen_address(ctx, reg, off, ADDR_PURPOSE_VECTOR, size))
			return false;
	} else {
		check_frame_slot(ctx, slot, "gen_frame_fp_op");
		if (!gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_LOAD, size))
			return false;
	}
	return gen_insn_addr(ctx, opcode, size, aux, 0);
}

bool gen_frame_fp_store(cg_context *ctx, unsigned opcode, unsigned size, int32_t slot)
{
	check_frame_slot(ctx, slot, "gen_frame_fp_store");
	return gen_address(ctx, R_BP, 4 * (int64_t)slot, ADDR_PURPOSE_STORE, size) &&
	       gen_insn_addr(ctx, opcode, size, 0, 0);
}

bool gen_frame_x87_op(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, int32_t slot, unsigned depth)
{
	if (slot_is_register(ctx, slot)) {
		unsigned r = slot_register(ctx, slot);
		// depth is how many values the caller has pushed since the slot's register number was
		// valid: a slot in ST1 is found in ST3 after two pushes.
		if (reg_is_x87(r))
			return gen_insn(ctx, opcode, OP_SIZE_10, aux, 0) && gen_one(ctx, (uint8_t)(r + depth));
		// The x87 cannot read general or vector registers, so the value goes through the slot's
		// frame place, from where gen_frame_fp_op reads it.
		if (!spill_slot(ctx, slot, false))
			return false;
	}
	return gen_frame_fp_op(ctx, opcode, size, aux, slot);
}

bool gen_frame_x87_store(cg_context *ctx, unsigned opcode, unsigned size, int32_t slot, unsigned depth)
{
	bool in_reg = slot_is_register(ctx, slot);
	if (in_reg && reg_is_x87(slot_register(ctx, slot)))
		return gen_insn(ctx, opcode, size, 0, 0) && gen_one(ctx, (uint8_t)(slot_register(ctx, slot) + depth));
	// The insn writes the frame place, so a slot held in a general or vector register is reloaded
	// from there; without that the register would keep the old value.
	return gen_frame_fp_store(ctx, opcode, size, slot) && (!in_reg || unspill_slot(ctx, slot, false));
}

// ------------------------------------------------------ register allocation

unsigned gen_frame_target(cg_context *ctx, int32_t dest, int32_t src1, int32_t src2, unsigned default_reg)
{
	if (!slot_is_register(ctx, dest))
		return default_reg;
	unsigned r = slot_register(ctx, dest);
	// Writing the result straight into dest's register saves a move, but if a source lives in the
	// same register it could be overwritten before it is read. SLOT_NONE marks an absent source
	// and is tested before any lookup.
	if (src1 != SLOT_NONE && slot_is_register(ctx, src1) && slot_register(ctx, src1) == r)
		return default_reg;
	if (src2 != SLOT_NONE && slot_is_register(ctx, src2) && slot_register(ctx, src2) == r)
		return default_reg;
	return r;
}

// Spill and unspill both take their width from here, so for the same widen value a reload reads as
// many bytes as the spill wrote.
static unsigned spill_size(cg_context *ctx, int32_t slot, bool widen)
{
	const struct type *t = get_slot_type(ctx, slot);
	int size = slot_op_size(t);
	if (widen && !TYPE_TAG_IS_REAL(t->tag) && size < OP_SIZE_4)
		size = OP_SIZE_4;
	// ESI and EDI have no byte form here; the slot owns its whole word.
	unsigned r = slot_register(ctx, slot);
	if (size == OP_SIZE_1 && r > R_BX && r < R_ST0)
		size = OP_SIZE_4;
	return (unsigned)size;
}

bool spill_slot(cg_context *ctx, int32_t slot, bool widen)
{
	// The raw store is needed here: gen_frame_store would find the slot in its register and move
	// the register to itself, leaving the frame unchanged.
	return gen_frame_store_raw(ctx, spill_size(ctx, slot, widen), R_BP, slot, 0, slot_register(ctx, slot));
}

// The runtime reads the slot from the frame: a register that the upcall does
// not write back (EBX survives calls) is written back here.
bool flush_slot_register(cg_context *ctx, int32_t slot)
{
	if (!slot_is_register(ctx, slot) || reg_is_x87(slot_register(ctx, slot)))
		return true;
	return spill_slot(ctx, slot, false);
}

bool unspill_slot(cg_context *ctx, int32_t slot, bool widen)
{
	// Reads the frame place back into the slot's register, with the upper bits set as the type
	// needs: a bool stored as the byte 1 comes back as 0x00000001.
	return gen_load_raw(ctx, spill_size(ctx, slot, widen), slot_reload_extension(get_slot_type(ctx, slot)), R_BP,
			    slot, 0, false, slot_register(ctx, slot));
}

bool reload_slot_register(cg_context *ctx, int32_t slot)
{
	if (!slot_is_register(ctx, slot) || reg_is_x87(slot_register(ctx, slot)))
		return true;
	// Slots on the spill_slots list get no reload from here; any other slot in a general or vector
	// register is read back from the frame.
	for (size_t i = 0; i < ctx->n_spill_slots; i++)
		if (ctx->spill_slots[i] == (uint32_t)slot)
			return true;
	return unspill_slot(ctx, slot, false);
}
