// What the floating-point generators share: the real types' capability
// masks, the helper rows of the upcall vector, and the emitters of the
// operand forms every one of them uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "codegen/cg-context.h"
#include "exec/upcall.h"

// Real type index: 0 real16, 1 real32, 2 real64, 3 real80.
#define REAL_TYPES 4

// Byte offset in the upcall vector of the real16 routine of a helper row
// (UPCALL_REAL_ROW_*); the routine of real type t lies 4 * t after it.
static inline int32_t real_row_offset(unsigned row) { return 4 * ((int32_t)UPCALL_REAL_FIRST + 4 * (int32_t)row); }

// Whether the values follow each other step apart: code that reaches an
// operation, an instruction code or a helper row by arithmetic from the first
// of a range asserts this of the range.
constexpr bool cg_evenly_spaced(std::initializer_list<unsigned> values, unsigned step)
{
	const unsigned *v = values.begin();
	for (size_t i = 1; i < values.size(); i++)
		if (v[i] != v[0] + i * step)
			return false;
	return true;
}

// Bit t: real type t is computed in SSE registers / on the x87 unit / with a
// fused multiply-add instruction.
unsigned fp_sse_real_mask(void);
static inline unsigned fp_x87_real_mask(void) { return 0xe; }
// The types whose rounded x87 arithmetic (add to divide, square root) gives
// the interpreter's results: real64 would be rounded twice, to 64 bits and
// then to 53, and is left to its helper.
static inline unsigned fp_x87_rounding_mask(void) { return 0xa; }
unsigned fp_fma_real_mask(void);

// Calls the real helper at row_offset + 4 * t with the addresses of the
// operands (a constant's inside the function object) and of dst; with a label,
// a helper result of 0 jumps there.
bool gen_alu_typed_upcall(cg_context *ctx, int32_t row_offset, unsigned t, int32_t op1, int32_t op2, int32_t op3,
			  int32_t dst, uint32_t label);

// The slot's x87 stack position, or -1 when it is not held on the x87 stack.
int fp_x87_position(cg_context *ctx, int32_t slot);
// Prepares the memory operand of a slot or a constant for the next insn.
bool fp_memory_operand(cg_context *ctx, unsigned size, int32_t slot, unsigned purpose);
// An SSE-class register holding the slot, or -1.
int fp_xmm_register(cg_context *ctx, int32_t slot);
// The interpreter gives NaN results of real16 operations its own sign and
// payload; a NaN that inline code makes (in reg, of the given size) leaves for
// it instead.
bool fp_half_nan_escape(cg_context *ctx, unsigned size, unsigned reg, uint32_t escape);
// Emits opcode with its first register arguments, then src2: its register
// when it has one, else its memory operand.
bool fp_sse_insn_rm(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, unsigned flags,
		    const uint8_t *regs, unsigned n_regs, int32_t src2);
// FCOMI of src1 with src2 (exchanged, and *cond mirrored, when src2 is on
// top or a constant), leaving the x87 stack as it was.
bool fp_x87_fcomi(cg_context *ctx, unsigned size, unsigned *cond, int32_t src1, int32_t src2);
// The x87 operation with its operands exchanged: SUB <-> SUBR, DIV <-> DIVR.
unsigned fp_reverse(unsigned code);

// The two halves of a fused compare-and-branch: the compare of FIXED (mode 0),
// INT (1) or BOOL (3) values, or of reals, and the jump to the false target at
// offset bytes from the read cursor. *fallback = true: declined, nothing emitted.
bool gen_alu_jmp(cg_context *ctx, unsigned mode, unsigned size, unsigned op, uint32_t escape, int32_t s1,
		 int32_t s2, int32_t offset, bool *fallback);
bool gen_fp_alu_jmp(cg_context *ctx, unsigned t, unsigned op, uint32_t escape, int32_t s1, int32_t s2,
		    int32_t offset, bool *fallback);
