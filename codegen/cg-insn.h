// The intermediate instruction (insn) format of the code generator: register
// numbers, operand sizes, the insn word, argument tags and the operation
// codes of its aux field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "codegen/cg-forms.h"

// Register numbers: one byte, used as the tag of a register argument.
#define R_AX   0x00
#define R_CX   0x01
#define R_DX   0x02
#define R_BX   0x03
#define R_SP   0x04
#define R_BP   0x05
#define R_SI   0x06
#define R_DI   0x07
// 0x08-0x1f: extended integer registers of 64-bit code; never encodable here.
#define R_ST0  0x20 // ST(0)-ST(7): 0x20-0x27
#define R_ES   0x28 // segment registers, only as the base of a base+offset address
#define R_CS   0x29
#define R_SS   0x2a
#define R_DS   0x2b
#define R_FS   0x2c
#define R_GS   0x2d
#define R_K0   0x30 // mask registers k0-k7: 0x30-0x37
#define R_PC   0x38 // pc-relative address base; rejected on this target
#define R_XMM0 0x40 // XMM0-XMM31: 0x40-0x5f; only XMM0-XMM7 exist here

#define R_ST(i)  (R_ST0 + (i))
#define R_K(i)   (R_K0 + (i))
#define R_XMM(i) (R_XMM0 + (i))

static inline bool reg_is_x87(unsigned r) { return r >= R_ST0 && r < R_ST0 + 8; }
static inline bool reg_is_segment(unsigned r) { return r >= R_ES && r <= R_GS; }
static inline bool reg_is_mask(unsigned r) { return r >= R_K0 && r < R_K0 + 8; }
static inline bool reg_is_xmm(unsigned r) { return r >= R_XMM0 && r < R_XMM0 + 32; }

// Operand size codes (bits 16-18 of the insn word).
#define OP_SIZE_1      0
#define OP_SIZE_2      1
#define OP_SIZE_4      2
#define OP_SIZE_8      3
#define OP_SIZE_16     4
#define OP_SIZE_32     5
#define OP_SIZE_64     6
#define OP_SIZE_10     7 // the x87 80-bit format
#define OP_SIZE_NATIVE OP_SIZE_4

// The insn word.
typedef uint32_t insn_word;

#define INSN_OPCODE_MASK     0x0000ffffu
#define INSN_OP_SIZE_SHIFT   16
#define INSN_OP_SIZE_MASK    0x00070000u
#define INSN_AUX_SHIFT       19
#define INSN_AUX_MASK        0x03f80000u
#define INSN_FLAGS_SHIFT     26
#define INSN_FLAGS_MASK      0x0c000000u
#define INSN_JUMP_SIZE_SHIFT 28
#define INSN_JUMP_SIZE_MASK  0x30000000u

// Flag class: bit 0 = the flags are read afterwards, bit 1 = the carry too.
#define INSN_FLAGS_NONE  0
#define INSN_FLAGS_USED  1
#define INSN_FLAGS_CARRY 2

#define JMP_SHORT 0
#define JMP_NEAR  1

static inline insn_word insn_make(unsigned opcode, unsigned op_size, unsigned aux, unsigned flags,
				  unsigned jump_size)
{
	return (insn_word)opcode | (insn_word)op_size << INSN_OP_SIZE_SHIFT | (insn_word)aux << INSN_AUX_SHIFT |
	       (insn_word)flags << INSN_FLAGS_SHIFT | (insn_word)jump_size << INSN_JUMP_SIZE_SHIFT;
}
static inline unsigned insn_opcode(insn_word w) { return w & INSN_OPCODE_MASK; }
static inline unsigned insn_op_size(insn_word w) { return (w & INSN_OP_SIZE_MASK) >> INSN_OP_SIZE_SHIFT; }
static inline unsigned insn_aux(insn_word w) { return (w & INSN_AUX_MASK) >> INSN_AUX_SHIFT; }
static inline unsigned insn_writes_flags(insn_word w) { return (w & INSN_FLAGS_MASK) >> INSN_FLAGS_SHIFT; }
static inline unsigned insn_jump_size(insn_word w) { return (w & INSN_JUMP_SIZE_MASK) >> INSN_JUMP_SIZE_SHIFT; }

// Argument tags; tags 0x00-0xbf are registers.
#define ARG_SHIFTED_REGISTER  0xc0 // shift byte (bits 6-7 kind, 0 = left; bits 0-5 amount), register
#define ARG_ADDRESS_0         0xd0 // absolute address
#define ARG_ADDRESS_1         0xd1 // [base + offset]
#define ARG_ADDRESS_1_2       0xd2 // [index * 2 + offset]
#define ARG_ADDRESS_1_4       0xd3 // [index * 4 + offset]
#define ARG_ADDRESS_1_8       0xd4 // [index * 8 + offset]
#define ARG_ADDRESS_1_POST_I  0xd6 // register advanced after the access (string operands)
#define ARG_ADDRESS_2         0xd7 // [base + index + offset]
#define ARG_ADDRESS_2_2       0xd8 // [base + index * 2 + offset]
#define ARG_ADDRESS_2_4       0xd9 // [base + index * 4 + offset]
#define ARG_ADDRESS_2_8       0xda // [base + index * 8 + offset]
#define ARG_IMM               0xe0 // signed 64-bit immediate

static inline bool arg_is_register(const uint8_t *arg) { return arg[0] < ARG_SHIFTED_REGISTER; }
static inline bool arg_is_imm(const uint8_t *arg) { return arg[0] == ARG_IMM; }
static inline bool arg_is_address(const uint8_t *arg) { return arg[0] >= ARG_ADDRESS_0 && arg[0] <= ARG_ADDRESS_2_8; }

static inline int64_t get_unaligned_64(const void *p)
{
	int64_t v;
	memcpy(&v, p, 8);
	return v;
}
// The 64-bit offset, address or immediate that ends every address and immediate argument.
static inline int64_t arg_offset(const uint8_t *arg, size_t size) { return get_unaligned_64(arg + size - 8); }

// What a tag tells of its argument: the length in bytes (0: no such tag),
// where the base and index register bytes lie in it (0: none; a shifted
// register's register counts as its index), the index's factor as a shift,
// and whether the access advances the base register. A register's own tag
// names it: length 1, no register bytes.
struct arg_kind {
	uint8_t size;
	uint8_t base;
	uint8_t index;
	uint8_t scale;
	bool advances;
};
const arg_kind &arg_kind_of(uint8_t tag);
// Length of an argument in bytes, from its tag.
size_t arg_size(uint8_t tag);
// Same length and bytes, and not a self-advancing address.
bool arg_equal(const uint8_t *a, const uint8_t *b);

// The opcodes (INSN_*) and the operands of each kind: codegen/cg-forms.h.

// The form of the insn word's opcode; an opcode of no kind is an internal error.
static inline const insn_form &insn_form_of_word(insn_word w)
{
	const insn_form *f = insn_form_of(insn_opcode(w));
	if (!f)
		internal(file_line, "insn_form_of_word: invalid insn %08lx", (unsigned long)w);
	return *f;
}

// The bytes of the insn at p: its word, its label number and its operands.
static inline size_t insn_length(const uint8_t *p)
{
	insn_word w;
	memcpy(&w, p, 4);
	const insn_form &f = insn_form_of_word(w);
	size_t n = (f.effects & FORM_LABEL) ? 8 : 4;
	for (unsigned k = 0; k < f.n; k++)
		n += arg_size(p[n]);
	return n;
}

// ALU codes (aux of INSN_ALU, INSN_ALU_NARROW; INSN_CMP is ALU_CMP).
#define ALU_ADD  0
#define ALU_OR   1
#define ALU_ADC  2
#define ALU_SBB  3
#define ALU_AND  4
#define ALU_SUB  5
#define ALU_XOR  6
#define ALU_CMP  7
#define ALU_ANDN 11 // vector registers only
#define ALU_MUL  16

// Whether the insn reads the flags, given its aux.
static inline bool insn_form_reads_flags(const insn_form &f, unsigned aux)
{
	return (f.effects & FORM_READS_FLAGS) || ((f.effects & FORM_CARRY_IN) && (aux == ALU_ADC || aux == ALU_SBB));
}

// Unary codes (aux of INSN_ALU1, INSN_ALU1_NARROW).
#define ALU1_NOT    0
#define ALU1_NEG    1
#define ALU1_BSWAP  3
#define ALU1_BSF    6
#define ALU1_BSR    7
#define ALU1_LZCNT  8
#define ALU1_POPCNT 9

// Shift codes (aux of INSN_ROT, INSN_ROT_NARROW): the x86 group-2 digits.
#define ROT_ROL 0
#define ROT_ROR 1
#define ROT_RCL 2
#define ROT_RCR 3
#define ROT_SHL 4
#define ROT_SHR 5
#define ROT_SAR 7

// Bit codes (aux of INSN_BTX; INSN_BT is BTX_BT).
#define BTX_BT  0
#define BTX_BTS 1
#define BTX_BTR 2
#define BTX_BTC 3

// x86 condition numbers; a floating condition is COND_FP | the number.
#define COND_O  0
#define COND_NO 1
#define COND_B  2
#define COND_AE 3
#define COND_E  4
#define COND_NE 5
#define COND_BE 6
#define COND_A  7
#define COND_S  8
#define COND_NS 9
#define COND_P  10
#define COND_NP 11
#define COND_L  12
#define COND_GE 13
#define COND_LE 14
#define COND_G  15
#define COND_FP 0x20

// Floating ALU codes (aux of INSN_SSE_ALU).
#define FP_ALU_ADD 0
#define FP_ALU_SUB 1
#define FP_ALU_MUL 2
#define FP_ALU_DIV 3
#define FP_ALU_MIN 6
#define FP_ALU_MAX 7

// aux of INSN_SSE_ALU1: square root, or rounding (to nearest, down, up, toward zero).
#define FP_ALU1_SQRT     1
#define FP_ALU1_ROUND    2
#define FP_ALU1_FLOOR    3
#define FP_ALU1_CEIL     4
#define FP_ALU1_TRUNC    5

// aux of INSN_AVX_ALU3.
#define FP_ALU3_FMADD  0
#define FP_ALU3_FMSUB  1
#define FP_ALU3_FNMADD 2
#define FP_ALU3_FNMSUB 3

// x87 arithmetic codes (aux of INSN_X87_ALU, INSN_X87_ALU_REVERSED, INSN_X87_ALUP).
#define X87_ALU_ADD  0
#define X87_ALU_SUB  1
#define X87_ALU_MUL  2
#define X87_ALU_DIV  3
#define X87_ALU_SUBR 4
#define X87_ALU_DIVR 5
