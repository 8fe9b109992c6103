// The x86-32 stage-one builders: constants, prepared arguments, register
// moves, pushes and pops, the entry and exit sequences and upcalls.
#include "codegen/c1-x86.h"

#include "codegen/cg-frame.h"
#include "exec/upcall.h"
#include "os/asm.h"

namespace {

// Where the tick thread advances the stamp: its byte offset in the upcall vector.
constexpr int32_t tick_stamp_offset = 4 * UPCALL_TICK_STAMP;

} // namespace

// gen_hacked_upcall_stub copies this address into each stub as a constant, so it has to be set
// before the first stub is generated.
void *cg_call_stub_entry;

// Zero is made by XORing the register with itself, which is shorter but changes the flags; other
// values use MOV, which does not. Code that must keep flags alive therefore cannot pass a value
// that may be 0.
bool gen_load_constant(cg_context *ctx, unsigned reg, int32_t value)
{
	if (value == 0)
		return gen_insn(ctx, INSN_ALU, OP_SIZE_4, ALU_XOR, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)reg) &&
		       gen_one(ctx, (uint8_t)reg) && gen_one(ctx, (uint8_t)reg);
	return gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) && gen_one(ctx, (uint8_t)reg) && gen_one(ctx, ARG_IMM) &&
	       gen_eight(ctx, value);
}

// Emits nothing. The operand is held in the context until gen_address_offset, and a second call
// before that replaces it. The purpose is merely checked, as the offset stays a displacement for
// every one of them.
bool gen_address(cg_context *ctx, unsigned base, int64_t offset, unsigned purpose, unsigned)
{
	if (purpose != ADDR_PURPOSE_LOAD && purpose != ADDR_PURPOSE_LOAD_EXT && purpose != ADDR_PURPOSE_STORE &&
	    purpose != ADDR_PURPOSE_VECTOR && purpose != ADDR_PURPOSE_STORE_IMM)
		internal(file_line, "gen_address: invalid purpose %d", (int)purpose);
	ctx->addr_base = (uint8_t)base;
	ctx->addr_offset_in_reg = 0;
	ctx->addr_offset = offset;
	return true;
}

bool gen_address_offset(cg_context *ctx)
{
	if (ctx->addr_offset_in_reg)
		internal(file_line, "gen_address_offset: R_OFFSET_IMM not defined");
	// With ARG_IMM as the base there is no register, and the offset itself becomes the operand.
	if (ctx->addr_base == ARG_IMM)
		return gen_one(ctx, ARG_IMM) && gen_eight(ctx, ctx->addr_offset);
	return gen_one(ctx, ARG_ADDRESS_1) && gen_one(ctx, ctx->addr_base) && gen_eight(ctx, ctx->addr_offset);
}

// Two purposes can be packed into one argument: 0x0302 checks purpose 2 and then purpose 3. False
// here means that the value cannot be encoded, and the context is then left as it was.
bool gen_imm(cg_context *ctx, int64_t value, unsigned purposes, unsigned)
{
	if (!imm_is_valid(value, purposes & 0xff))
		return false;
	if (purposes >= 0x100 && !imm_is_valid(value, purposes >> 8))
		return false;
	ctx->imm_tag = ARG_IMM;
	ctx->imm_value = value;
	return true;
}

bool gen_imm_offset(cg_context *ctx)
{
	if (!gen_one(ctx, ctx->imm_tag))
		return false;
	// Eight bytes of value follow the ARG_IMM tag; any other tag stands alone.
	return ctx->imm_tag != ARG_IMM || gen_eight(ctx, ctx->imm_value);
}

bool gen_mov(cg_context *ctx, unsigned size, unsigned dest, unsigned src)
{
	// A narrow move of a general register onto itself is kept, because gen_extend uses it to clear
	// the upper bits.
	if (dest == src && (size == OP_SIZE_4 || reg_is_xmm(dest) || reg_is_x87(dest)))
		return true;
	// x87 registers are numbered from the top of the stack, so every push or pop renumbers them.
	// Each branch below ends at the depth it started with.
	if (reg_is_x87(dest) && reg_is_x87(src)) {
		if (src == R_ST0)
			return gen_insn(ctx, INSN_X87_FST, OP_SIZE_10, 0, 0) && gen_one(ctx, (uint8_t)dest);
		// Drops the old top, then pushes a copy of the source. After the pop ST3 is called ST2,
		// hence src - 1.
		if (dest == R_ST0)
			return gen_insn(ctx, INSN_X87_FSTP, OP_SIZE_10, 0, 0) && gen_one(ctx, R_ST0) &&
			       gen_insn(ctx, INSN_X87_FLD, OP_SIZE_10, 0, 0) && gen_one(ctx, (uint8_t)(src - 1));
		// The push moves everything down by one, hence dest + 1: ST2 to ST1 loads ST2, then stores
		// into the new ST2 and pops. It needs one free x87 register for a moment.
		return gen_insn(ctx, INSN_X87_FLD, OP_SIZE_10, 0, 0) && gen_one(ctx, (uint8_t)src) &&
		       gen_insn(ctx, INSN_X87_FSTP, OP_SIZE_10, 0, 0) && gen_one(ctx, (uint8_t)(dest + 1));
	}
	return gen_insn(ctx, INSN_MOV, size, 0, 0) && gen_one(ctx, (uint8_t)dest) && gen_one(ctx, (uint8_t)src);
}

bool gen_load_at(cg_context *ctx, unsigned size, unsigned dest, unsigned base, int64_t offset)
{
	return gen_load_raw(ctx, size, EXTEND_NONE, base, 0, offset, false, dest);
}

bool gen_store_at(cg_context *ctx, unsigned size, unsigned base, int64_t offset, unsigned src)
{
	return gen_frame_store_raw(ctx, size, base, 0, offset, src);
}

// Pairing hints only mean something to the paired pushes and pops, which
// 32-bit code does not have.
bool gen_push(cg_context *ctx, unsigned reg, unsigned)
{
	return gen_insn(ctx, INSN_PUSH, OP_SIZE_4, 0, 0) && gen_one(ctx, (uint8_t)reg);
}

bool gen_pop(cg_context *ctx, unsigned reg, unsigned)
{
	return gen_insn(ctx, INSN_POP, OP_SIZE_4, 0, 0) && gen_one(ctx, (uint8_t)reg);
}

bool gen_push_pair(cg_context *ctx, unsigned reg1, unsigned reg2, unsigned hint)
{
	return gen_push(ctx, reg1, hint) && gen_push(ctx, reg2, hint);
}

// Pops in the order given, so undoing gen_push_pair(a, b) takes gen_pop_pair(b, a).
bool gen_pop_pair(cg_context *ctx, unsigned reg1, unsigned reg2, unsigned hint)
{
	return gen_pop(ctx, reg1, hint) && gen_pop(ctx, reg2, hint);
}

static bool gen_esp_adjust(cg_context *ctx, unsigned alu, int64_t bytes)
{
	return gen_insn(ctx, INSN_ALU, OP_SIZE_4, alu, INSN_FLAGS_USED) && gen_one(ctx, R_SP) && gen_one(ctx, R_SP) &&
	       gen_one(ctx, ARG_IMM) && gen_eight(ctx, bytes);
}

// A negative reg is for an insn that has no register operand, such as a jump through memory.
static bool gen_esp_load(cg_context *ctx, unsigned opcode, int reg, int64_t offset)
{
	if (!gen_insn(ctx, opcode, OP_SIZE_4, 0, 0))
		return false;
	if (reg >= 0 && !gen_one(ctx, (uint8_t)reg))
		return false;
	return gen_address(ctx, R_SP, offset, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_address_offset(ctx);
}

// Four pushes (16 bytes) and seven argument words (28) put the return address at ESP + 44 and the
// first stub argument at 48, which is CG_STACK_FRAME. Changing the pushes or the word count moves
// all those offsets. The last insn jumps rather than calls, so gen_escape_exit can return straight
// to the stub's caller.
bool gen_global_entry(cg_context *ctx)
{
	return gen_push_pair(ctx, R_BX, R_BP, 1) && gen_push_pair(ctx, R_SI, R_DI, 1) &&
	       gen_esp_adjust(ctx, ALU_SUB, 4 * CG_STACK_ARG_WORDS) &&
	       gen_esp_load(ctx, INSN_MOV, R_BP, CG_STACK_FRAME) && gen_esp_load(ctx, INSN_JMP_INDIRECT, -1, CG_STACK_ENTRY);
}

bool gen_escape_exit(cg_context *ctx)
{
	// The frame goes to EAX as the return value before EBP is restored. The rest undoes
	// gen_global_entry in reverse.
	return gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) && gen_esp_adjust(ctx, ALU_ADD, 4 * CG_STACK_ARG_WORDS) &&
	       gen_pop_pair(ctx, R_DI, R_SI, 1) && gen_pop_pair(ctx, R_BP, R_BX, 1) && gen_insn(ctx, INSN_RET, 0, 0, 0);
}

bool gen_upcall_argument(cg_context *ctx, unsigned n)
{
	// Seven words are reserved: argument 6 gives 24 and passes, while 7 gives 28 and would land on
	// the saved EDI.
	if (n * 4 > 27)
		internal(file_line, "gen_upcall_argument: argument %u", n);
	// The memory operand is the destination and so comes first; the value must already be in EAX.
	return gen_insn(ctx, INSN_MOV, OP_SIZE_4, 0, 0) &&
	       gen_address(ctx, R_SP, CG_STACK_ARGS + 4 * (int64_t)n, ADDR_PURPOSE_STORE, OP_SIZE_4) &&
	       gen_address_offset(ctx) && gen_one(ctx, R_AX);
}

bool gen_upcall(cg_context *ctx, int32_t offset, int args, bool reload)
{
	// Overwrites EAX, so values passed through gen_upcall_argument have to be stored before this.
	if (!gen_esp_load(ctx, INSN_MOV, R_AX, CG_STACK_UPCALL_VECTOR))
		return false;
	if (!gen_insn(ctx, INSN_CALL_INDIRECT, OP_SIZE_4, 0, 0) ||
	    !gen_address(ctx, R_AX, offset, ADDR_PURPOSE_LOAD, OP_SIZE_4) || !gen_address_offset(ctx))
		return false;
	return gen_upcall_end(ctx, offset, args, reload);
}

// reg holds first the vector's address and then the entry loaded through it, so no second register
// is needed.
bool gen_load_upcall_entry(cg_context *ctx, int32_t offset, unsigned size, unsigned reg)
{
	return gen_esp_load(ctx, INSN_MOV, (int)reg, CG_STACK_UPCALL_VECTOR) && gen_insn(ctx, INSN_MOV, size, 0, 0) &&
	       gen_one(ctx, (uint8_t)reg) && gen_address(ctx, reg, offset, ADDR_PURPOSE_LOAD, size) &&
	       gen_address_offset(ctx);
}

bool gen_load_upcall_vector(cg_context *ctx, unsigned reg)
{
	return gen_esp_load(ctx, INSN_MOV, (int)reg, CG_STACK_UPCALL_VECTOR);
}

bool gen_load_tick_snapshot(cg_context *ctx, unsigned reg)
{
	return gen_esp_load(ctx, INSN_MOV, (int)reg, CG_STACK_TICK);
}

// With loop.tick set, the two registers given are neither read nor changed. The test is for
// inequality, so a stamp that wraps around is still noticed.
bool gen_tick_check(cg_context *ctx, uint32_t label, unsigned vector_reg, unsigned tick_reg)
{
	// A loop keeps the vector's address in ESI and the snapshot in EDI.
	if (ctx->loop.tick)
		return gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, R_DI) &&
		       gen_address(ctx, R_SI, tick_stamp_offset, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_address_offset(ctx) &&
		       gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, label);
	// The two registers must differ, or the snapshot would replace the address that the compare
	// reads through.
	return gen_esp_load(ctx, INSN_MOV, (int)vector_reg, CG_STACK_UPCALL_VECTOR) &&
	       gen_esp_load(ctx, INSN_MOV, (int)tick_reg, CG_STACK_TICK) &&
	       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, (uint8_t)tick_reg) &&
	       gen_address(ctx, vector_reg, tick_stamp_offset, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_address_offset(ctx) &&
	       gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, label);
}

bool gen_tick_check(cg_context *ctx, uint32_t label)
{
	// A loop that caches slots may keep them in EDX: the tick word goes
	// through EAX alone.
	if (ctx->loop.active && !ctx->loop.tick)
		return gen_load_upcall_entry(ctx, tick_stamp_offset, OP_SIZE_4, R_AX) &&
		       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_one(ctx, R_AX) &&
		       gen_address(ctx, R_SP, CG_STACK_TICK, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_address_offset(ctx) &&
		       gen_jmp_cond(ctx, OP_SIZE_4, COND_NE, label);
	// Loops with loop.tick set also come here; the other overload then leaves EAX and EDX alone.
	return gen_tick_check(ctx, label, R_AX, R_DX);
}

// Calls the routine in EAX with EDX as its one stack argument. The 8 bytes, the pushed word and
// the stub's return address make 16, so the routine is entered with the same alignment modulo 16
// as the stub was.
bool gen_call_stub(cg_context *ctx)
{
	return gen_esp_adjust(ctx, ALU_SUB, 8) && gen_push(ctx, R_DX, 0) &&
	       gen_insn(ctx, INSN_CALL_INDIRECT, OP_SIZE_4, 0, 0) && gen_one(ctx, R_AX) &&
	       gen_esp_adjust(ctx, ALU_ADD, 12) && gen_insn(ctx, INSN_RET, 0, 0, 0);
}

// Loads the registers that gen_call_stub expects and jumps to it. As this is no call, the stub's
// own return address stays on the stack and the trampoline's RET goes back to whoever called the
// stub. EAX, ECX and EDX may be overwritten freely, being caller-saved on x86-32.
bool gen_hacked_upcall_stub(cg_context *ctx, uint32_t routine, uint32_t argument)
{
	return gen_load_constant(ctx, R_AX, (int32_t)routine) && gen_load_constant(ctx, R_DX, (int32_t)argument) &&
	       gen_load_constant(ctx, R_CX, (int32_t)(uintptr_t)cg_call_stub_entry) &&
	       gen_insn(ctx, INSN_JMP_INDIRECT, OP_SIZE_4, 0, 0) && gen_one(ctx, R_CX);
}

// gen_3address_alu swaps its sources on this answer. Listing an operation whose operands cannot
// trade places would give wrong results; leaving one out merely restricts which registers the
// caller may choose.
bool alu_is_commutative(unsigned alu)
{
	return alu == ALU_ADD || alu == ALU_OR || alu == ALU_AND || alu == ALU_XOR || alu == ALU_MUL || alu == 17 ||
	       alu == 18;
}
