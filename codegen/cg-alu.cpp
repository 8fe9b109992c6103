// Integer and boolean binary operations: add, subtract, the logic operations,
// multiply, divide, modulo and power, inline or through the integer helper
// routines of the upcall vector. FIXED results wrap; INT results must be
// exact, so every INT operation that can overflow leaves to the instruction's
// escape before its destination is written (or after undoing an operation
// done in place), and the interpreter redoes it with long integers.
#include "codegen/cg-alu.h"

#include <array>

#include "codegen/c1-x86.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"

// Turns one binary operation into code. gen_alu looks the operation up in the table of its mode,
// which gives a kind and an instruction or condition code, and passes it to the emitter of that
// kind, here or in cg-alu-shift.cpp. Operands go through scratch registers unless dst can be
// changed in place. For INT, an in-place change is followed by a jump on overflow to an undo
// record that restores the old value; other inline forms check before they store. Operations
// without an inline form go through gen_alu_upcall, which passes operand addresses to a helper.
#define FLAGS_ALL (INSN_FLAGS_USED | INSN_FLAGS_CARRY)

// ---------------------------------------------------------------- runtime calls

static int32_t constant_value(int32_t operand)
{
	// For a real constant this is not the number but its byte offset inside the function object,
	// as gen_alu_upcall uses it.
	return (int32_t)get_constant(OP_SIZE_4, EXTEND_NONE, operand, 0, false);
}

// Calls the helper at offset in the upcall vector. It receives the addresses of the sources that
// are present, then that of dst. With an integer constant as src2, the constant adapter of the
// given index is called instead and receives the address of src1, the value, the address of dst
// and the helper's own entry. That fills its four arguments, so src3 must be SLOT_NONE in this
// case. With a nonzero escape, a helper result of 0 jumps there.
bool gen_alu_upcall(cg_context *ctx, int32_t offset, unsigned adapter, int32_t src1, int32_t src2, int32_t src3,
		    int32_t dst, uint32_t escape)
{
	// src1 is passed by frame address, which a constant does not have.
	if (slot_is_constant(src1))
		internal(file_line, "gen_alu_upcall: the first argument is constant");
	bool constant = src2 != SLOT_NONE && slot_is_constant(src2);
	// The type of src1 tells whether the constant is real; a real one is passed by address like a
	// slot.
	bool real = constant && TYPE_TAG_IS_REAL(get_slot_type(ctx, src1)->tag);
	int32_t call = offset;
	int args;
	if (constant && !real) {
		call = UPCALL_OFF_CONSTANT_ADAPTER + 4 * (int32_t)adapter;
		args = 4;
	} else if (src2 == SLOT_NONE && src3 == SLOT_NONE) {
		args = 2;
	} else {
		args = src3 == SLOT_NONE ? 3 : 4;
	}
	// Starting the upcall writes the call-clobbered registers back and
	// ending it reloads them; the helper reads its operands from the frame,
	// so those a loop keeps in a surviving register are written back here,
	// and such a dst is reloaded after.
	const int32_t ops[3] = {src1, src2, src3};
	// Constants have no register to write back and are skipped.
	for (int32_t op : ops)
		if (op != SLOT_NONE && !slot_is_constant(op) && !flush_slot_register(ctx, op))
			return false;
	if (!gen_upcall_start(ctx, call, args, true))
		return false;
	unsigned n = 0;
	if (!gen_frame_address(ctx, src1, 0, R_AX) || !gen_upcall_argument(ctx, n++))
		return false;
	// A real constant's address is the function object's address, read from the frame, plus the
	// constant's offset.
	if (src2 != SLOT_NONE) {
		bool ok;
		if (!constant)
			ok = gen_frame_address(ctx, src2, 0, R_AX);
		else if (real)
			ok = gen_load_raw(ctx, OP_SIZE_4, EXTEND_ZERO, R_BP, 0, CG_FRAME_FUNCTION, false, R_AX) &&
			     gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_AX, (uint32_t)constant_value(src2), 0);
		else
			ok = gen_load_constant(ctx, R_AX, constant_value(src2));
		if (!ok || !gen_upcall_argument(ctx, n++))
			return false;
	}
	if (src3 != SLOT_NONE && (!gen_frame_address(ctx, src3, 0, R_AX) || !gen_upcall_argument(ctx, n++)))
		return false;
	if (!gen_frame_address(ctx, dst, 0, R_AX) || !gen_upcall_argument(ctx, n++))
		return false;
	// Comes after dst, as the adapter's last argument.
	if (constant && !real &&
	    (!gen_load_upcall_entry(ctx, offset, OP_SIZE_4, R_AX) || !gen_upcall_argument(ctx, n++)))
		return false;
	if (!gen_upcall(ctx, call, args, true))
		return false;
	// The helper wrote dst in the frame, so a register that holds dst is stale until this reload.
	// The helper's result is tested after it and must still be in AL.
	if (!reload_slot_register(ctx, dst))
		return false;
	return !escape || gen_test_jmp(ctx, OP_SIZE_1, R_AX, COND_E, escape);
}

bool gen_alu_upcall_sized(cg_context *ctx, int32_t base, unsigned size, int32_t src1, int32_t src2, int32_t src3,
			  int32_t dst, uint32_t escape)
{
	// A helper row has one 4-byte entry per size, so the 64-bit routine (size 3) lies 12 bytes
	// after the base. The size also selects the constant adapter.
	return gen_alu_upcall(ctx, base + 4 * (int32_t)size, size, src1, src2, src3, dst, escape);
}

// ---------------------------------------------------------------- helpers

static bool reg_of(cg_context *ctx, int32_t slot, unsigned *r)
{
	// Accepts SLOT_NONE, so optional operands can be passed without a test.
	if (slot == SLOT_NONE || !slot_is_register(ctx, slot))
		return false;
	*r = slot_register(ctx, slot);
	return true;
}

static bool holds(cg_context *ctx, int32_t slot, unsigned reg)
{
	unsigned r;
	return reg_of(ctx, slot, &r) && r == reg;
}

// reg = reg op src2 at the operand size; a register without a byte form
// goes through ECX first.
static bool gen_op_src2(cg_context *ctx, unsigned size, unsigned alu, unsigned flags, int32_t src2, unsigned reg)
{
	unsigned r;
	if (size == OP_SIZE_1 && reg_of(ctx, src2, &r) && r > R_BX)
		return gen_mov(ctx, OP_SIZE_4, R_CX, r) && gen_3address_alu(ctx, size, alu, reg, reg, R_CX, flags);
	return gen_frame_load_op(ctx, size, EXTEND_NONE, alu, flags, src2, 0, false, reg);
}

// The flags an ALU operation on a memory destination asks for.
static unsigned mem_alu_flags(unsigned alu, bool imm, int64_t v)
{
	// INC and DEC can do a step of 1 but do not write the carry flag, so carry is not asked for
	// here. They do set the overflow flag that the INT check reads.
	if (imm && (alu == ALU_ADD || alu == ALU_SUB) && (v == 1 || v == -1))
		return INSN_FLAGS_USED;
	return FLAGS_ALL;
}

// OP [EBP + 4 * slot + offset], operand (a register, or the immediate v when reg < 0).
static bool gen_mem_alu(cg_context *ctx, unsigned size, unsigned alu, int32_t slot, int64_t offset, int reg, int64_t v)
{
	unsigned flags = mem_alu_flags(alu, reg < 0, v);
	// The address offset is written twice, as destination and as first source, because the slot is
	// changed in place.
	if (!gen_insn(ctx, size >= OP_SIZE_4 ? INSN_ALU : INSN_ALU_NARROW, size, alu, flags) ||
	    !gen_address(ctx, R_BP, 4 * (int64_t)slot + offset, ADDR_PURPOSE_STORE, size) || !gen_address_offset(ctx) ||
	    !gen_address_offset(ctx))
		return false;
	if (reg >= 0)
		return gen_one(ctx, (uint8_t)reg);
	return gen_one(ctx, ARG_IMM) && gen_eight(ctx, v);
}

// Moves the insn written since pos into the instruction's undo record and
// returns the undo label (0 when out of memory).
static uint32_t record_undo(cg_context *ctx, size_t pos)
{
	// The undo code is stored with the exits instead of in the main path. Just one insn fits a
	// record, so whatever undoes an operation must be a single insn.
	code_exit_record *rec = alloc_undo_label(ctx);
	if (!rec)
		return 0;
	// An insn starts with a 4-byte word that packs opcode, size, aux and flags; its arguments
	// follow from pos + 4.
	insn_word w;
	memcpy(&w, ctx->insn_out + pos, 4);
	rec->undo_opcode = (uint8_t)insn_opcode(w);
	rec->undo_size = (uint8_t)insn_op_size(w);
	rec->undo_aux = (uint8_t)insn_aux(w);
	rec->undo_flags = (uint8_t)insn_writes_flags(w);
	// The arguments have to be saved before the stream is cut back to pos, which removes the insn
	// from the main path.
	save_undo_parameters(ctx, rec, pos + 4);
	ctx->insn_out_len = pos;
	return rec->undo_label;
}

// JO to the undo label of the insn that gen emits, or to the escape while
// nothing is written.
template <typename F>
static bool gen_jo_undo(cg_context *ctx, uint32_t escape, F gen)
{
	// With nothing being written there is no insn to move into a record, so the jump goes to the
	// plain escape.
	if (ctx->emit_nothing)
		return gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape);
	// gen writes the undo insn at the current position, and record_undo then takes it out again.
	// The jump thus directly follows the operation whose overflow flag it reads.
	size_t pos = insn_stream_position(ctx);
	if (!gen())
		return false;
	if (insn_stream_position(ctx) == pos)
		internal(file_line, "gen_alu: empty undo");
	uint32_t undo = record_undo(ctx, pos);
	return undo && gen_jmp_cond(ctx, OP_SIZE_4, COND_O, undo);
}

// The register a three-address result is built in.
static unsigned alu_target(cg_context *ctx, unsigned size, int32_t dst, int32_t src1, int32_t src2)
{
	// dst's register is unsuitable while it still holds an operand to be read later. Callers that
	// load src1 into the target first pass SLOT_NONE for it, as that load may overwrite its own
	// source.
	unsigned r;
	if (!reg_of(ctx, dst, &r) || holds(ctx, src2, r) || (src1 != SLOT_NONE && holds(ctx, src1, r)))
		return R_AX;
	return alu_byte_register(size, r, R_AX);
}

// A 64-bit copy overwrites EAX and EDX, so callers must not keep a live value there.
bool gen_copy(cg_context *ctx, unsigned size, int32_t src, int32_t dst)
{
	if (src == dst)
		return true;
	if (size == OP_SIZE_8)
		return gen_frame_load_2(ctx, OP_SIZE_4, src, 0, R_AX, R_DX) &&
		       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
	// Loading straight into dst's register saves a second move.
	unsigned r, target = reg_of(ctx, dst, &r) ? r : R_AX;
	return gen_frame_load(ctx, size, EXTEND_NONE, src, 0, false, target) &&
	       gen_frame_store(ctx, size, dst, 0, target);
}

// ---------------------------------------------------------------- add .. xor

static bool gen_alu_logic(cg_context *ctx, bool exact, unsigned size, unsigned alu, uint32_t escape, int32_t src1,
			  int32_t src2, int32_t dst)
{
	// dst = a + dst becomes dst = dst + a, which can then be done in place.
	if (src2 == dst && src1 != dst && alu_is_commutative(alu)) {
		int32_t t = src1;
		src1 = src2;
		src2 = t;
	}
	// The logic operations cannot overflow and need neither check nor undo.
	exact = exact && (alu == ALU_ADD || alu == ALU_SUB);
	unsigned flags = exact ? INSN_FLAGS_USED : 0;
	unsigned r;
	bool dst_reg = reg_of(ctx, dst, &r);
	// Builds the result outside dst. INT x = x + x has to come here: done in place, the undo would
	// subtract the already doubled x from itself and give 0. A register without a byte form cannot
	// be changed in place either.
	if (dst != src1 || (exact && src1 == src2) || (dst_reg && alu_byte_register(size, r, 0xff) == 0xff)) {
		// An escape finds dst's register as it was.
		unsigned target = exact ? R_AX : alu_target(ctx, size, dst, SLOT_NONE, src2);
		if (!gen_frame_load(ctx, size, EXTEND_NONE, src1, 0, false, target) ||
		    !gen_op_src2(ctx, size, alu, flags, src2, target))
			return false;
		if (exact && !gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape))
			return false;
		return gen_frame_store(ctx, size, dst, 0, target);
	}
	// The inverse restores the old value even after a wrap: int8 127 + 1 gives -128, and -128 - 1
	// wraps back to 127.
	unsigned undo_alu = alu == ALU_ADD ? ALU_SUB : ALU_ADD;
	if (dst_reg) {
		if (!exact)
			return gen_op_src2(ctx, size, alu, flags, src2, r);
		// Adding or subtracting 0 leaves dst as it is and cannot overflow.
		if (slot_is_constant(src2) && !constant_value(src2))
			return true;
		unsigned r2;
		// gen_op_src2 would emit a move as well as the operation, while an undo record holds a
		// single insn. The move is therefore made once, up front.
		if (size == OP_SIZE_1 && reg_of(ctx, src2, &r2) && r2 > R_BX) {
			// Both go through ECX, which the undo finds unchanged.
			return gen_mov(ctx, OP_SIZE_4, R_CX, r2) &&
			       gen_3address_alu(ctx, size, alu, r, r, R_CX, flags) && gen_jo_undo(ctx, escape, [&] {
				       return gen_3address_alu(ctx, size, undo_alu, r, r, R_CX, 0);
			       });
		}
		return gen_op_src2(ctx, size, alu, flags, src2, r) && gen_jo_undo(ctx, escape, [&] {
			return gen_op_src2(ctx, size, undo_alu, 0, src2, r);
		});
	}
	// In the frame: OP [dst], register or immediate.
	int reg = -1;
	// Exactly one of reg and v is the operand; reg stays -1 for an immediate.
	int64_t v = 0;
	if (slot_is_constant(src2)) {
		v = constant_value(src2);
		if (exact && !v)
			return true;
	} else {
		unsigned got;
		if (!gen_frame_get(ctx, size, EXTEND_NONE, src2, R_CX, &got))
			return false;
		// A byte operation needs a register with a byte form, and the undo must find the operand
		// in the same place.
		if (size == OP_SIZE_1 && got > R_BX) {
			if (!gen_mov(ctx, OP_SIZE_4, R_CX, got))
				return false;
			got = R_CX;
		}
		reg = (int)got;
	}
	if (!gen_mem_alu(ctx, size, alu, dst, 0, reg, v))
		return false;
	if (!exact)
		return true;
	// Undoes with the same register or immediate, which the operation on memory has not changed.
	return gen_jo_undo(ctx, escape, [&] { return gen_mem_alu(ctx, size, undo_alu, dst, 0, reg, v); });
}

static bool gen_alu_logic64(cg_context *ctx, bool exact, unsigned alu, uint32_t escape, int32_t src1, int32_t src2,
			    int32_t dst)
{
	bool logic = alu == ALU_AND || alu == ALU_OR || alu == ALU_XOR;
	// The high half takes in the carry or borrow of the low one: 0xffffffff + 1 gives a low half
	// of 0 and adds 1 to the high half. The logic operations treat the halves alike.
	unsigned high = alu == ALU_ADD ? ALU_ADC : alu == ALU_SUB ? ALU_SBB : alu;
	if (logic && src2 == dst && src1 != dst) {
		int32_t t = src1;
		src1 = src2;
		src2 = t;
	}
	// Without a carry or an overflow check, both halves can be changed directly in the frame.
	if (logic && dst == src1) {
		return gen_frame_load_2(ctx, OP_SIZE_4, src2, 0, R_AX, R_DX) &&
		       gen_mem_alu(ctx, OP_SIZE_4, alu, dst, 0, R_AX, 0) && gen_mem_alu(ctx, OP_SIZE_4, alu, dst, 4, R_DX, 0);
	}
	// The low half must come first, and its carry must survive until the high half is done. The
	// overflow flag of the high half is that of the whole 64-bit operation, tested before anything
	// is stored.
	return gen_frame_load_2(ctx, OP_SIZE_4, src1, 0, R_AX, R_DX) &&
	       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, alu, FLAGS_ALL, src2, 0, true, R_AX) &&
	       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, high, FLAGS_ALL, src2, 4, true, R_DX) &&
	       (!exact || logic || gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape)) &&
	       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
}

// ---------------------------------------------------------------- multiply

static bool gen_alu_multiply(cg_context *ctx, bool exact, unsigned size, uint32_t escape, int32_t src1, int32_t src2,
			     int32_t dst)
{
	if (size == OP_SIZE_8) {
		// The inline product below is taken modulo 2^64 and would not show an overflow.
		if (exact)
			return gen_alu_upcall_sized(ctx, UPCALL_OFF_INT_MULTIPLY, size, src1, src2, SLOT_NONE, dst, escape);
		// (ah:al) * (bh:bl) mod 2^64 = al * bl + ((ah * bl + bh * al) << 32).
		return gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, src1, 4, true, R_CX) &&
		       gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, src2, 4, true, R_AX) &&
		       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_MUL, FLAGS_ALL, src2, 0, true, R_CX) &&
		       gen_frame_load_op(ctx, OP_SIZE_4, EXTEND_NONE, ALU_MUL, FLAGS_ALL, src1, 0, true, R_AX) &&
		       gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_CX, R_CX, R_AX, 0) &&
		       gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, src2, 0, true, R_AX) &&
		       gen_insn(ctx, INSN_MUL_L, OP_SIZE_4, 0, FLAGS_ALL) && gen_one(ctx, R_AX) && gen_one(ctx, R_DX) &&
		       gen_one(ctx, R_AX) && gen_address(ctx, R_BP, 4 * (int64_t)src1, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
		       gen_address_offset(ctx) && gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_DX, R_DX, R_CX, 0) &&
		       gen_frame_store_2(ctx, OP_SIZE_4, dst, 0, R_AX, R_DX);
	}
	unsigned r;
	// Multiplication cannot be reversed by another operation, so the old value is kept in a
	// register. src2 must not share dst's register here.
	if (exact && size != OP_SIZE_1 && dst == src1 && reg_of(ctx, dst, &r) && !holds(ctx, src2, r)) {
		// The saved value in EAX is the undo.
		return gen_mov(ctx, OP_SIZE_4, R_AX, r) &&
		       gen_frame_load_op(ctx, size, EXTEND_NONE, ALU_MUL, FLAGS_ALL, src2, 0, false, r) &&
		       gen_jo_undo(ctx, escape, [&] { return gen_mov(ctx, OP_SIZE_4, r, R_AX); });
	}
	// x86 multiplies bytes only with AL as one factor and the result in AX, so the byte form
	// always uses EAX. INT uses it so that dst keeps its value until the check has passed.
	unsigned target = size == OP_SIZE_1 || exact ? R_AX : alu_target(ctx, size, dst, SLOT_NONE, src2);
	if (!gen_frame_load(ctx, size, EXTEND_NONE, src1, 0, false, target))
		return false;
	unsigned r2;
	// The byte form takes no immediate and no register without a byte form, so such operands are
	// loaded into ECX.
	if (size == OP_SIZE_1 && (slot_is_constant(src2) || (reg_of(ctx, src2, &r2) && r2 > R_BX))) {
		if (!gen_frame_load(ctx, size, EXTEND_NONE, src2, 0, false, R_CX) ||
		    !gen_3address_alu(ctx, size, ALU_MUL, R_AX, R_AX, R_CX, FLAGS_ALL))
			return false;
	} else if (!gen_frame_load_op(ctx, size, EXTEND_NONE, ALU_MUL, FLAGS_ALL, src2, 0, false, target)) {
		return false;
	}
	if (exact && !gen_jmp_cond(ctx, OP_SIZE_4, COND_O, escape))
		return false;
	return gen_frame_store(ctx, size, dst, 0, target);
}

// ---------------------------------------------------------------- divide

static bool gen_alu_divide(cg_context *ctx, bool exact, unsigned size, bool is_signed, bool remainder,
			   uint32_t escape, int32_t src1, int32_t src2, int32_t dst)
{
	// INT sends both special cases to the escape. FIXED gets labels of its own and produces their
	// results at the end of the code.
	uint32_t zero = escape, min = escape, end = 0;
	if (!exact) {
		zero = alloc_label(ctx);
		end = alloc_label(ctx);
		min = is_signed ? alloc_label(ctx) : 0;
		if (!zero || !end || (is_signed && !min))
			return false;
	}
	unsigned ext = is_signed ? EXTEND_SIGN : EXTEND_ZERO;
	// The divisor is tested first because DIV and IDIV fault on zero. The operands are extended to
	// 32 bits, so the tests can be done at that size for all types.
	if (!gen_frame_load(ctx, size, ext, src1, 0, false, R_AX) || !gen_frame_load(ctx, size, ext, src2, 0, false, R_CX) ||
	    !gen_test_jmp(ctx, OP_SIZE_4, R_CX, COND_E, zero))
		return false;
	// IDIV also faults when the quotient does not fit, as with int8 -128 / -1 = 128. The dividend
	// is compared only when the divisor is -1; otherwise control goes straight to n.
	if (is_signed) {
		uint32_t n = alloc_label(ctx);
		// For size 0 the shift is 8 * 1 - 1 = 7 and the value -128; for size 2 it is 31 and -2^31.
		int64_t min_value = -((int64_t)1 << (8 * (1 << size) - 1));
		if (!n || !gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, R_CX, -1, COND_NE, n) ||
		    !gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, R_AX, min_value, COND_E, min) || !gen_label(ctx, n))
			return false;
	}
	// A byte division takes its dividend from AX, which the extending load has already filled, and
	// leaves the remainder in AH.
	unsigned high = size == OP_SIZE_1 ? R_AX : R_DX;
	// For the larger sizes EDX holds the upper half of the dividend: copies of the sign bit when
	// signed, 0 when unsigned. A stale EDX would give a wrong quotient or a fault.
	if (size == OP_SIZE_2 && is_signed) {
		if (!gen_insn(ctx, INSN_CWD_NARROW, OP_SIZE_2, 0, 0) || !gen_one(ctx, R_DX) || !gen_one(ctx, R_AX) ||
		    !gen_one(ctx, R_DX))
			return false;
	} else if (size == OP_SIZE_4 && is_signed) {
		if (!gen_insn(ctx, INSN_CWD, OP_SIZE_4, 0, 0) || !gen_one(ctx, R_DX) || !gen_one(ctx, R_AX))
			return false;
	} else if (size != OP_SIZE_1 && !gen_load_constant(ctx, R_DX, 0)) {
		return false;
	}
	// The arguments are the two results, quotient and remainder, then the dividend's low and high
	// parts, then the divisor.
	if (!gen_insn(ctx, INSN_DIV_L, size, is_signed, FLAGS_ALL) || !gen_one(ctx, R_AX) || !gen_one(ctx, (uint8_t)high) ||
	    !gen_one(ctx, R_AX) || !gen_one(ctx, (uint8_t)high) || !gen_one(ctx, R_CX))
		return false;
	unsigned result = R_AX;
	if (remainder) {
		// Brings AH down to AL. For -7 mod 2 the quotient is -3 and the remainder -1, so AX is
		// 0xfffd and becomes 0x00ff, which is -1 as a byte.
		if (size == OP_SIZE_1) {
			if (!gen_3address_rot_imm(ctx, OP_SIZE_2, ROT_SHR, R_AX, R_AX, 8, 0))
				return false;
		} else {
			result = R_DX;
		}
	}
	if (!gen_frame_store(ctx, size, dst, 0, result))
		return false;
	// The INT special cases went to the escape before the division, so no further code is needed.
	if (exact)
		return true;
	// x / 0 = 0, x mod 0 = x, MIN / -1 = MIN, MIN mod -1 = 0: the interpreter's values.
	if (!gen_jmp(ctx, end))
		return false;
	// EAX still holds src1 at both labels, since the jumps to them come before the division. It
	// can thus serve as MIN here and as the remainder x in the zero case.
	if (is_signed) {
		if (!gen_label(ctx, min))
			return false;
		if (remainder ? !gen_frame_store_imm(ctx, size, dst, 0, 0) : !gen_frame_store(ctx, size, dst, 0, R_AX))
			return false;
		if (!gen_jmp(ctx, end))
			return false;
	}
	if (!gen_label(ctx, zero))
		return false;
	if (remainder ? !gen_frame_store(ctx, size, dst, 0, R_AX) : !gen_frame_store_imm(ctx, size, dst, 0, 0))
		return false;
	return gen_label(ctx, end);
}

// ---------------------------------------------------------------- gen_alu

namespace {

// Selects the emitter in gen_alu, whose default takes K_CMP.
enum alu_kind : uint8_t { K_ALU, K_MUL, K_DIV, K_UDIV, K_MOD, K_UMOD, K_POWER, K_SHIFT, K_BIT, K_CMP };

struct alu_decoded {
	// An alu_kind. The multiply, divide, modulo and power kinds do not use the code and store 0.
	uint8_t kind;
	uint8_t code; // ALU_*, ROT_*, BTX_* or COND_*
};

// Indexed by the operation's offset in its block; an operation occupying
// several bases has its entry at each of them.
#define ALU_SET_(op, k, c) \
	for (unsigned i_ = op; i_ <= op##_last_; i_++) \
		t[i_] = {k, c};

constexpr std::array<alu_decoded, OPCODE_FIXED_OP_C> fixed_ops = [] {
	// Entries not set stay {0, 0}, which reads as K_ALU, so a new operation needs a line of its
	// own here.
	std::array<alu_decoded, OPCODE_FIXED_OP_C> t{};
	// shr is the arithmetic shift and ushr the one that brings in zeros. The compares likewise use
	// signed conditions (L, G), and those with a u prefix the unsigned ones (B, A).
	ALU_SET_(OPCODE_FIXED_OP_add, K_ALU, ALU_ADD)
	ALU_SET_(OPCODE_FIXED_OP_subtract, K_ALU, ALU_SUB)
	ALU_SET_(OPCODE_FIXED_OP_multiply, K_MUL, 0)
	ALU_SET_(OPCODE_FIXED_OP_divide, K_DIV, 0)
	ALU_SET_(OPCODE_FIXED_OP_udivide, K_UDIV, 0)
	ALU_SET_(OPCODE_FIXED_OP_modulo, K_MOD, 0)
	ALU_SET_(OPCODE_FIXED_OP_umodulo, K_UMOD, 0)
	ALU_SET_(OPCODE_FIXED_OP_power, K_POWER, 0)
	ALU_SET_(OPCODE_FIXED_OP_and, K_ALU, ALU_AND)
	ALU_SET_(OPCODE_FIXED_OP_or, K_ALU, ALU_OR)
	ALU_SET_(OPCODE_FIXED_OP_xor, K_ALU, ALU_XOR)
	ALU_SET_(OPCODE_FIXED_OP_shl, K_SHIFT, ROT_SHL)
	ALU_SET_(OPCODE_FIXED_OP_shr, K_SHIFT, ROT_SAR)
	ALU_SET_(OPCODE_FIXED_OP_ushr, K_SHIFT, ROT_SHR)
	ALU_SET_(OPCODE_FIXED_OP_rol, K_SHIFT, ROT_ROL)
	ALU_SET_(OPCODE_FIXED_OP_ror, K_SHIFT, ROT_ROR)
	ALU_SET_(OPCODE_FIXED_OP_bts, K_BIT, BTX_BTS)
	ALU_SET_(OPCODE_FIXED_OP_btr, K_BIT, BTX_BTR)
	ALU_SET_(OPCODE_FIXED_OP_btc, K_BIT, BTX_BTC)
	ALU_SET_(OPCODE_FIXED_OP_equal, K_CMP, COND_E)
	ALU_SET_(OPCODE_FIXED_OP_not_equal, K_CMP, COND_NE)
	ALU_SET_(OPCODE_FIXED_OP_less, K_CMP, COND_L)
	ALU_SET_(OPCODE_FIXED_OP_less_equal, K_CMP, COND_LE)
	ALU_SET_(OPCODE_FIXED_OP_greater, K_CMP, COND_G)
	ALU_SET_(OPCODE_FIXED_OP_greater_equal, K_CMP, COND_GE)
	ALU_SET_(OPCODE_FIXED_OP_uless, K_CMP, COND_B)
	ALU_SET_(OPCODE_FIXED_OP_uless_equal, K_CMP, COND_BE)
	ALU_SET_(OPCODE_FIXED_OP_ugreater, K_CMP, COND_A)
	ALU_SET_(OPCODE_FIXED_OP_ugreater_equal, K_CMP, COND_AE)
	ALU_SET_(OPCODE_FIXED_OP_bt, K_BIT, BTX_BT)
	return t;
}();

constexpr std::array<alu_decoded, OPCODE_INT_OP_C> int_ops = [] {
	// INT values are signed, so there are no unsigned divides, shifts or compares, and no rotates.
	std::array<alu_decoded, OPCODE_INT_OP_C> t{};
	ALU_SET_(OPCODE_INT_OP_add, K_ALU, ALU_ADD)
	ALU_SET_(OPCODE_INT_OP_subtract, K_ALU, ALU_SUB)
	ALU_SET_(OPCODE_INT_OP_multiply, K_MUL, 0)
	ALU_SET_(OPCODE_INT_OP_divide, K_DIV, 0)
	ALU_SET_(OPCODE_INT_OP_modulo, K_MOD, 0)
	ALU_SET_(OPCODE_INT_OP_power, K_POWER, 0)
	ALU_SET_(OPCODE_INT_OP_and, K_ALU, ALU_AND)
	ALU_SET_(OPCODE_INT_OP_or, K_ALU, ALU_OR)
	ALU_SET_(OPCODE_INT_OP_xor, K_ALU, ALU_XOR)
	ALU_SET_(OPCODE_INT_OP_shl, K_SHIFT, ROT_SHL)
	ALU_SET_(OPCODE_INT_OP_shr, K_SHIFT, ROT_SAR)
	ALU_SET_(OPCODE_INT_OP_bts, K_BIT, BTX_BTS)
	ALU_SET_(OPCODE_INT_OP_btr, K_BIT, BTX_BTR)
	ALU_SET_(OPCODE_INT_OP_btc, K_BIT, BTX_BTC)
	ALU_SET_(OPCODE_INT_OP_equal, K_CMP, COND_E)
	ALU_SET_(OPCODE_INT_OP_not_equal, K_CMP, COND_NE)
	ALU_SET_(OPCODE_INT_OP_less, K_CMP, COND_L)
	ALU_SET_(OPCODE_INT_OP_less_equal, K_CMP, COND_LE)
	ALU_SET_(OPCODE_INT_OP_greater, K_CMP, COND_G)
	ALU_SET_(OPCODE_INT_OP_greater_equal, K_CMP, COND_GE)
	ALU_SET_(OPCODE_INT_OP_bt, K_BIT, BTX_BT)
	return t;
}();
#undef ALU_SET_

// Bools are 0 or 1: false < true, as unsigned bytes.
constexpr std::array<alu_decoded, OPCODE_BOOL_OP_not> bool_ops = [] {
	// The table ends before `not`, which has one operand and is handled by gen_alu1.
	std::array<alu_decoded, OPCODE_BOOL_OP_not> t{};
	t[OPCODE_BOOL_OP_and] = {K_ALU, ALU_AND};
	t[OPCODE_BOOL_OP_or] = {K_ALU, ALU_OR};
	t[OPCODE_BOOL_OP_equal] = {K_CMP, COND_E};
	// On 0 and 1, XOR is 1 exactly when the operands differ, so no compare and flag conversion are
	// needed.
	t[OPCODE_BOOL_OP_not_equal] = {K_ALU, ALU_XOR};
	t[OPCODE_BOOL_OP_less] = {K_CMP, COND_B};
	t[OPCODE_BOOL_OP_less_equal] = {K_CMP, COND_BE};
	t[OPCODE_BOOL_OP_greater] = {K_CMP, COND_A};
	t[OPCODE_BOOL_OP_greater_equal] = {K_CMP, COND_AE};
	return t;
}();

} // namespace

// Checks the operation against the table of its mode before indexing it, then dispatches on the
// decoded kind. escape matters to INT operations; for FIXED and BOOL the emitters do not jump to
// it.
bool gen_alu(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t src1, int32_t src2,
	     int32_t dst)
{
	alu_decoded d;
	switch (mode) {
	case ALU_MODE_FIXED:
		if (op >= fixed_ops.size())
			internal(file_line, "gen_alu: unsupported fixed operation %u", op);
		d = fixed_ops[op];
		break;
	case ALU_MODE_INT:
		if (op >= int_ops.size())
			internal(file_line, "gen_alu: unsupported int operation %u", op);
		d = int_ops[op];
		break;
	case ALU_MODE_BOOL:
		if (op >= bool_ops.size())
			internal(file_line, "gen_alu: unsupported bool operation %u", op);
		d = bool_ops[op];
		// Bools are single bytes, whatever size the caller passed.
		size = OP_SIZE_1;
		break;
	default:
		internal(file_line, "gen_alu: unsupported mode %u", mode);
	}
	if (size > OP_SIZE_8)
		internal(file_line, "gen_alu: invalid size %u", size);
	bool exact = mode == ALU_MODE_INT;
	// An int8 or int16 constant beyond the type is the long-integer
	// operation's, which takes it whole.
	if (exact && size < OP_SIZE_4 && slot_is_constant(src2)) {
		int32_t c = constant_value(src2);
		// 200 as an int8 constant reads back as -56, so the operation is replaced by a jump to the
		// escape.
		if (size == OP_SIZE_1 ? c != (int8_t)c : c != (int16_t)c)
			return gen_jmp(ctx, escape);
	}
	switch (d.kind) {
	case K_ALU:
		// x and x, like x or x, is x, and it is already in dst.
		if ((d.code == ALU_AND || d.code == ALU_OR) && src1 == src2 && src2 == dst)
			return true;
		if (size == OP_SIZE_8)
			return gen_alu_logic64(ctx, exact, d.code, escape, src1, src2, dst);
		return gen_alu_logic(ctx, exact, size, d.code, escape, src1, src2, dst);
	case K_MUL:
		return gen_alu_multiply(ctx, exact, size, escape, src1, src2, dst);
	case K_DIV:
	case K_UDIV:
	case K_MOD:
	case K_UMOD: {
		bool is_signed = d.kind == K_DIV || d.kind == K_MOD;
		bool remainder = d.kind == K_MOD || d.kind == K_UMOD;
		// 64-bit division has no inline form. The INT rows serve signed values only, while FIXED
		// has a row per signedness.
		if (size == OP_SIZE_8) {
			int32_t base = exact ? (remainder ? UPCALL_OFF_INT_MODULO : UPCALL_OFF_INT_DIVIDE)
				       : d.kind == K_DIV  ? UPCALL_OFF_FIXED_DIVIDE
				       : d.kind == K_UDIV ? UPCALL_OFF_FIXED_UDIVIDE
				       : d.kind == K_MOD  ? UPCALL_OFF_FIXED_MODULO
							  : UPCALL_OFF_FIXED_UMODULO;
			return gen_alu_upcall_sized(ctx, base, size, src1, src2, SLOT_NONE, dst, exact ? escape : 0);
		}
		return gen_alu_divide(ctx, exact, size, is_signed, remainder, escape, src1, src2, dst);
	}
	case K_POWER:
		// Power is left to the helper at all sizes. The INT helper can refuse by returning 0; the
		// result of the FIXED one is not tested.
		return gen_alu_upcall_sized(ctx, exact ? UPCALL_OFF_INT_POWER : UPCALL_OFF_FIXED_POWER, size, src1, src2,
					    SLOT_NONE, dst, exact ? escape : 0);
	case K_SHIFT:
		return gen_alu_shift(ctx, mode, size, d.code, escape, src1, src2, dst);
	case K_BIT:
		return gen_alu_bit(ctx, mode, size, d.code, escape, src1, src2, dst);
	default:
		// A compare cannot overflow, so it takes neither the mode nor the escape; signedness is
		// already part of the condition code.
		return gen_alu_compare(ctx, size, d.code, src1, src2, dst);
	}
}
