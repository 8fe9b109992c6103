// The kinds of insn and the form of each: its operands, what it does with
// each of them and with the flags. The opcode constants come from the same
// list, so no kind exists without a form; the optimizer, the check of the
// processor's rules and the encoder all read operands through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// X(name, opcode, text, operands, effects). operands has one letter per
// operand, in stream order:
//   r  read
//   w  written
//   k  kept: the old value of a register written only in part; the insn
//      depends on it but does not use it
//   n  not a value: skipped (SKIP), or an x87 stack position, which the x87
//      state stands for
// A letter may carry its access width: a digit (bytes), or '+' where the
// access is of the operand size but may reach memory around it (a bit
// index from a register); without one it is the operand size's.
// Effects are FORM_* bits.
#define CG_INSN_FORMS(X)                                                                        \
	X(LABEL, 0, "label", "", FORM_LABEL)                                                    \
	X(SKIP, 1, "skip", "nnn", 0)                                                            \
	X(NOP, 2, "nop", "", 0)                                                                 \
	X(RET, 3, "ret", "", 0)                                                                 \
	X(PUSH, 14, "push", "r", FORM_PUSH)                                                     \
	X(POP, 16, "pop", "w", FORM_POP | FORM_EXTENDS)                                         \
	X(CALL_INDIRECT, 19, "call", "r", 0)                                                    \
	X(MOV, 20, "mov", "wr", FORM_EXTENDS)                                                   \
	X(MOVSX, 21, "movsx", "wr", FORM_EXTENDS)                                               \
	X(CMP, 25, "cmp", "rr", 0)                                                              \
	X(TEST, 29, "test", "rr", 0)                                                            \
	X(ALU, 32, "alu", "wrr", FORM_CARRY_IN)                                                 \
	X(ALU_NARROW, 33, "alu_narrow", "wrr", FORM_CARRY_IN)                                   \
	X(ALU1, 36, "alu1", "wr", 0)                                                            \
	X(ALU1_NARROW, 37, "alu1_narrow", "wr", 0)                                              \
	X(LEA3, 39, "lea3", "wrrr", 0)                                                          \
	X(ROT, 40, "rot", "wrr", 0)                                                             \
	X(ROT_NARROW, 41, "rot_narrow", "wrr", 0)                                               \
	X(SHD, 42, "shd", "wrrr", 0)                                                            \
	X(BT, 43, "bt", "r+r", 0)                                                               \
	X(BTX, 44, "btx", "w+r+r", 0)                                                           \
	X(MUL_L, 45, "mul_l", "wwrr", 0)                                                        \
	X(DIV_L, 46, "div_l", "wwrrr", 0)                                                       \
	X(CBW, 48, "cbw", "wr", FORM_EXTENDS)                                                   \
	X(CBW_NARROW, 49, "cbw_narrow", "wr", FORM_MERGES)                                      \
	X(CWD, 50, "cwd", "wr", FORM_EXTENDS)                                                   \
	X(CWD_NARROW, 51, "cwd_narrow", "wrk", FORM_MERGES)                                     \
	X(SET_COND, 52, "setcc", "w", FORM_READS_FLAGS | FORM_MERGES)                           \
	X(SET_COND_NARROW, 53, "setcc_narrow", "wk", FORM_READS_FLAGS | FORM_MERGES)            \
	X(CMOV, 54, "cmov", "wrr", FORM_READS_FLAGS)                                            \
	X(CMOV_ALT, 55, "cmov_alt", "wrr", FORM_READS_FLAGS)                                    \
	X(MEMCPY, 65, "rep_movs", "rrr", FORM_STRING)                                           \
	X(MEMSET, 66, "rep_stos", "rrr", FORM_STRING)                                           \
	X(SSE_CMP, 68, "sse_cmp", "rr", 0)                                                      \
	X(SSE_CMP_DEST_REG, 69, "sse_cmp_reg", "wrr", 0)                                        \
	X(SSE_ALU, 75, "sse_alu", "wrr", 0)                                                     \
	X(SSE_ALU1, 76, "sse_alu1", "wr", 0)                                                    \
	X(AVX_ALU3, 77, "fma", "wrrr", 0)                                                       \
	X(SSE_TO_INT32, 78, "sse_to_int32", "w4r", FORM_EXTENDS)                                \
	X(SSE_TO_INT64, 79, "sse_to_int64", "w8r", FORM_EXTENDS)                                \
	X(SSE_FROM_INT32, 81, "sse_from_int32", "wr4", 0)                                       \
	X(SSE_FROM_INT64, 82, "sse_from_int64", "wr8", 0)                                       \
	X(SSE_CVT, 85, "sse_cvt", "wr", 0)                                                      \
	X(SSE_BLEND, 86, "sse_blend", "wrrr", 0)                                                \
	X(X87_FLD, 87, "fld", "r", FORM_X87)                                                    \
	X(X87_FILD, 88, "fild", "r", FORM_X87)                                                  \
	X(X87_FLD_CONST, 89, "fld_const", "", FORM_X87)                                         \
	X(X87_FST, 90, "fst", "w", FORM_X87)                                                    \
	X(X87_FSTP, 91, "fstp", "w", FORM_X87)                                                  \
	X(X87_FIST, 92, "fist", "w", FORM_X87)                                                  \
	X(X87_FISTP, 93, "fistp", "w", FORM_X87)                                                \
	X(X87_FISTTP, 94, "fisttp", "w", FORM_X87)                                              \
	X(X87_FXCH, 95, "fxch", "n", FORM_X87)                                                  \
	X(X87_FCOM, 96, "fcom", "r", FORM_X87)                                                  \
	X(X87_FCOMP, 97, "fcomp", "r", FORM_X87)                                                \
	X(X87_FCOMPP, 98, "fcompp", "", FORM_X87)                                               \
	X(X87_FCOMI, 99, "fcomi", "r", FORM_X87 | FORM_SETS_FLAGS)                              \
	X(X87_FCOMIP, 100, "fcomip", "r", FORM_X87 | FORM_SETS_FLAGS)                           \
	X(X87_ALU, 101, "fop", "r", FORM_X87)                                                   \
	X(X87_ALU_REVERSED, 102, "fopr", "r", FORM_X87)                                         \
	X(X87_ALUP, 103, "fopp", "r", FORM_X87)                                                 \
	X(X87_FCHS, 104, "fchs", "", FORM_X87)                                                  \
	X(X87_FSQRT, 105, "fsqrt", "", FORM_X87)                                                \
	X(X87_FRNDINT, 106, "frndint", "", FORM_X87)                                            \
	X(X87_FNSTSW, 107, "fnstsw", "w2k2", FORM_READS_FLAGS | FORM_X87_READ)                  \
	X(X87_FLDCW, 108, "fldcw", "r2", FORM_X87)                                              \
	X(JMP, 109, "jmp", "", FORM_LABEL)                                                      \
	X(JMP_COND, 110, "jcc", "", FORM_LABEL | FORM_READS_FLAGS)                              \
	X(JMP_INDIRECT, 115, "jmp_indirect", "r", 0)                                            \
	X(VZEROUPPER, 116, "vzeroupper", "", FORM_X87)

// Effects beyond the operands. The flags an insn writes are in its word
// (insn_writes_flags), but for FORM_SETS_FLAGS.
#define FORM_LABEL       0x001 // a 4-byte label number follows the word, before any operand
#define FORM_READS_FLAGS 0x002
#define FORM_CARRY_IN    0x004 // reads the carry when its aux is ALU_ADC or ALU_SBB
#define FORM_SETS_FLAGS  0x008 // writes the flags whatever its word says
#define FORM_PUSH        0x010 // moves ESP and writes below it
#define FORM_POP         0x020 // moves ESP and reads below it
#define FORM_X87         0x040 // reads and changes the x87 state (stack, status, control)
#define FORM_X87_READ    0x080 // reads the x87 state only
#define FORM_STRING      0x100 // rep string operation: ECX, ESI and EDI advance; memory beyond following
// How a result narrower than 4 bytes lands in a general register: extended
// to the whole register, or merged into it (the rest kept). Without either
// the insn writes the whole register when its width is 4 or more.
#define FORM_EXTENDS 0x200
#define FORM_MERGES  0x400

#define FORM_ROLE_READ  'r'
#define FORM_ROLE_WRITE 'w'
#define FORM_ROLE_KEPT  'k'
#define FORM_ROLE_NONE  'n'

// Widths other than a fixed number of bytes.
#define FORM_WIDTH_OP_SIZE 0
#define FORM_WIDTH_SPAN    0xff

#define INSN_FORM_OPERANDS_MAX 5
#define INSN_OPCODE_LIMIT      128 // every opcode is below

#define X(name, opcode, text, operands, effects) inline constexpr unsigned INSN_##name = (opcode);
CG_INSN_FORMS(X)
#undef X

struct insn_form {
	const char *name; // null: no insn has this opcode
	uint8_t n;
	uint8_t role[INSN_FORM_OPERANDS_MAX];
	uint8_t width[INSN_FORM_OPERANDS_MAX];
	uint16_t effects;
};

// The form from its list entry; an operand list it cannot read leaves name null.
constexpr insn_form insn_form_make(const char *name, const char *operands, unsigned effects)
{
	insn_form f{};
	f.effects = (uint16_t)effects;
	for (const char *c = operands; *c; c++) {
		if (f.n == INSN_FORM_OPERANDS_MAX ||
		    (*c != FORM_ROLE_READ && *c != FORM_ROLE_WRITE && *c != FORM_ROLE_KEPT && *c != FORM_ROLE_NONE))
			return insn_form{};
		f.role[f.n] = (uint8_t)*c;
		if (c[1] == '+')
			f.width[f.n] = FORM_WIDTH_SPAN, c++;
		else if (c[1] == '1' || c[1] == '2' || c[1] == '4' || c[1] == '8')
			f.width[f.n] = (uint8_t)(*++c - '0');
		f.n++;
	}
	f.name = name;
	return f;
}

inline constexpr std::array<insn_form, INSN_OPCODE_LIMIT> insn_forms = [] {
	std::array<insn_form, INSN_OPCODE_LIMIT> t{};
#define X(name, opcode, text, operands, effects) t[opcode] = insn_form_make(text, operands, effects);
	CG_INSN_FORMS(X)
#undef X
	return t;
}();

constexpr bool insn_forms_valid()
{
	unsigned listed = 0, made = 0;
#define X(name, opcode, text, operands, effects) listed++;
	CG_INSN_FORMS(X)
#undef X
	for (const insn_form &f : insn_forms)
		made += f.name != nullptr;
	return listed == made;
}
static_assert(insn_forms_valid(), "an insn form repeats an opcode or has an unreadable operand list");

// The form of an opcode, null when no insn has it.
static inline const insn_form *insn_form_of(unsigned opcode)
{
	return opcode < INSN_OPCODE_LIMIT && insn_forms[opcode].name ? &insn_forms[opcode] : nullptr;
}

// The width in bytes of operand k's access, given the operand size in bytes.
static inline unsigned insn_form_width(const insn_form &f, unsigned k, unsigned op_bytes)
{
	return f.width[k] == FORM_WIDTH_OP_SIZE || f.width[k] == FORM_WIDTH_SPAN ? op_bytes : f.width[k];
}
