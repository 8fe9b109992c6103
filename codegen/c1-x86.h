// Stage-one builders that know the x86-32 target: constants, prepared address
// and immediate arguments, register moves, the stack that generated code runs
// on, the entry and exit sequences, upcalls, and the three-address forms,
// extensions, compares and jumps built on them. Each appends insns and returns
// false only when the stream cannot grow.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"

// The machine stack of generated code, from ESP: seven upcall argument words,
// the saved EDI, ESI, EBP, EBX, the return address into the interpreter, then
// the entry stub's arguments.
#define CG_STACK_ARGS         0
#define CG_STACK_ARG_WORDS    7
#define CG_STACK_FRAME        48
#define CG_STACK_UPCALL_VECTOR 52
#define CG_STACK_TICK         56
#define CG_STACK_ENTRY        60
// Where the function object lies below the frame.
#define CG_FRAME_FUNCTION     (-20)

// Address purposes of gen_address.
#define ADDR_PURPOSE_LOAD       1
#define ADDR_PURPOSE_LOAD_EXT   2
#define ADDR_PURPOSE_STORE      3
#define ADDR_PURPOSE_VECTOR     5
#define ADDR_PURPOSE_STORE_IMM  6

// Extension of a value narrower than 32 bits: zero, sign, native, none.
#define EXTEND_ZERO   0
#define EXTEND_SIGN   1
#define EXTEND_NATIVE 2
#define EXTEND_NONE   3

bool gen_load_constant(cg_context *ctx, unsigned reg, int32_t value);
bool gen_address(cg_context *ctx, unsigned base, int64_t offset, unsigned purpose, unsigned size);
bool gen_address_offset(cg_context *ctx);
bool gen_imm(cg_context *ctx, int64_t value, unsigned purposes, unsigned size);
bool gen_imm_offset(cg_context *ctx);
bool gen_mov(cg_context *ctx, unsigned size, unsigned dest, unsigned src);
// A load or a store of the given width at [base + offset], naming no slot:
// header words, a callee frame's words, fields of objects.
bool gen_load_at(cg_context *ctx, unsigned size, unsigned dest, unsigned base, int64_t offset);
bool gen_store_at(cg_context *ctx, unsigned size, unsigned base, int64_t offset, unsigned src);
bool gen_push(cg_context *ctx, unsigned reg, unsigned hint);
bool gen_pop(cg_context *ctx, unsigned reg, unsigned hint);
bool gen_push_pair(cg_context *ctx, unsigned reg1, unsigned reg2, unsigned hint);
bool gen_pop_pair(cg_context *ctx, unsigned reg1, unsigned reg2, unsigned hint);
bool gen_global_entry(cg_context *ctx);
bool gen_escape_exit(cg_context *ctx);
bool gen_upcall_argument(cg_context *ctx, unsigned n);
// Calls the routine at byte offset of the upcall vector and closes the upcall.
bool gen_upcall(cg_context *ctx, int32_t offset, int args, bool reload);
bool gen_load_upcall_entry(cg_context *ctx, int32_t offset, unsigned size, unsigned reg);
// The upcall vector's address and the tick snapshot of the entry's stack.
bool gen_load_upcall_vector(cg_context *ctx, unsigned reg);
bool gen_load_tick_snapshot(cg_context *ctx, unsigned reg);
// Jumps to label when the tick moved on since the entry; changes EAX and EDX,
// or the two registers given.
bool gen_tick_check(cg_context *ctx, uint32_t label);
bool gen_tick_check(cg_context *ctx, uint32_t label, unsigned vector_reg, unsigned tick_reg);
bool gen_call_stub(cg_context *ctx);
// The entry of the compiled call trampoline, which run-time generated upcall
// stubs jump to; set once at start-up.
extern void *cg_call_stub_entry;
bool gen_hacked_upcall_stub(cg_context *ctx, uint32_t routine, uint32_t argument);
bool alu_is_commutative(unsigned alu);

static inline bool gen_returned_pointer(cg_context *, unsigned) { return true; }
static inline unsigned pointer_register(unsigned reg) { return reg; }
static inline bool gen_pointer_base(cg_context *, unsigned reg, unsigned *out)
{
	*out = reg;
	return true;
}

// Three-address forms: dest = src1 op src2, copying the first source into dest
// where the x86 form is two-address.
bool gen_3address_alu(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src1, unsigned src2,
		      unsigned flags);
// The flag bits of an ALU insn with an immediate: an add of 16 bits or more
// may become LEA, an add or subtract of 1 or -1 INC or DEC.
static inline unsigned alu_imm_flag_bits(unsigned size, unsigned alu, int64_t imm, unsigned flags)
{
	if (alu == ALU_ADD && size >= OP_SIZE_2)
		return flags;
	if (alu == ALU_ADD || alu == ALU_SUB)
		return flags | (imm == 1 || imm == -1 ? INSN_FLAGS_USED : INSN_FLAGS_USED | INSN_FLAGS_CARRY);
	return flags | INSN_FLAGS_USED | INSN_FLAGS_CARRY;
}
bool gen_3address_alu_imm(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src, int64_t imm,
			  unsigned flags);
bool gen_3address_rot(cg_context *ctx, unsigned size, unsigned rot, unsigned dest, unsigned src, unsigned count);
bool gen_3address_rot_imm(cg_context *ctx, unsigned size, unsigned rot, unsigned dest, unsigned src, int64_t count,
			  unsigned flags);
bool gen_3address_alu1(cg_context *ctx, unsigned size, unsigned alu1, unsigned dest, unsigned src, unsigned flags);
// Before an insn that would keep part of a register (insn_merged_register)
// other than its source: a zero idiom for that register, so that the insn
// waits for nothing. src is the source register, or ARG_ADDRESS_0 for memory.
bool gen_merge_break(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned dest, unsigned src);
bool gen_3address_fp_alu(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src1, unsigned src2);
bool gen_4address_fp_alu(cg_context *ctx, unsigned size, unsigned alu, unsigned dest, unsigned src1, unsigned src2,
			 unsigned src3);
bool gen_extend(cg_context *ctx, unsigned size, unsigned mode, unsigned dest, unsigned src);
bool gen_load_word(cg_context *ctx, unsigned dest, unsigned base, int64_t offset);
bool gen_test_bit_jmp(cg_context *ctx, unsigned base, int64_t offset, unsigned bit, unsigned cond, uint32_t label);
bool gen_cmp_test_jmp(cg_context *ctx, unsigned insn, unsigned size, unsigned reg1, unsigned reg2, unsigned cond,
		      uint32_t label);
bool gen_cmp_test_imm_jmp(cg_context *ctx, unsigned insn, unsigned size, unsigned reg, int64_t imm, unsigned cond,
			  uint32_t label);
bool gen_test_jmp(cg_context *ctx, unsigned size, unsigned reg, unsigned cond, uint32_t label);
bool gen_jmp_if_negative(cg_context *ctx, unsigned reg, uint32_t label);
// The first part of a conditional move; the caller appends the source
// argument, then defines *out_label when it is not 0.
bool gen_cmov(cg_context *ctx, unsigned size, unsigned cond, unsigned dest, uint32_t *out_label);
bool gen_range_check_jmp(cg_context *ctx, unsigned full, unsigned small, unsigned reg, unsigned scratch,
			 uint32_t label);
bool gen_lea3(cg_context *ctx, unsigned dest, unsigned base, unsigned index, unsigned shift, int64_t imm);
