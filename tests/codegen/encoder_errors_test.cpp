// Every malformed insn stops the process with an internal error naming the
// routine that found it.
#include <gtest/gtest.h>

#include "tests/codegen/encoder_support.h"

namespace {

// R_XMM and R_ST turn a register number into the code the encoder uses for that register, and
// messages print this code in hex: the fma row that names X(4), X(1), X(2) and X(3) expects 44,
// 41, 42 and 43.
#define X(n) R_XMM(n)
#define ST(n) R_ST(n)
// Rows that leave this out, or pass 0, test the flagless forms. The flagless sub, the flagless
// byte add and bt without flags are refused for that reason, with the whole insn word in the
// message.
const unsigned FL = INSN_FLAGS_USED;

// One malformed stream and the single diagnostic it must stop with. A row can test one error at
// most, since the process ends at the first.
struct error_case {
	const char *name;
	// The feature word in force while the row is assembled. The fma rows set F_AVX and the blend
	// rows F_SSE4; rows for plain integer and x87 forms mostly run with 0.
	uint32_t features;
	S stream;
	// Plain text, not a regular expression; literal() escapes it later. It must reach the end of
	// the printed line, so operand lists such as "4, 00, 03, 01" have to be complete.
	std::string message;
};

// The message cgen_insn gives when it refuses an insn as a whole, with the 32-bit word in eight
// hex digits. Opcode 117 with all other fields zero is 0x75, so its text ends in 00000075.
std::string word_text(uint32_t w)
{
	// Eight digits and the terminating zero take 9 of these 16 bytes.
	char b[16];
	snprintf(b, sizeof b, "%08x", w);
	return std::string("cgen_insn: invalid insn ") + b;
}

// Messages mix notations. Operation and size codes are decimal, and a size appears as its code:
// OP_SIZE_1, 2, 4, 8 and 10 print as 0, 1, 2, 3 and 7. Registers and operand tags are hex: in
// "cgen_rot: invalid arguments: 4, 00, 03, 01" the last three are EAX, EBX and ECX, and a memory
// operand prints as d1, as in the row for fxch of memory.
const std::vector<error_case> &cases()
{
	// The cgen_rex2 rows end in the REX bits that 32-bit mode has no prefix to carry: 08 for a
	// 64-bit operand, 04 for a register above 7 in the reg field, 01 for one in the r/m or opcode
	// field. The 00 comes from byte registers 4 and 6, which need an empty REX prefix; without one
	// the same numbers mean AH and DH.
	static const std::vector<error_case> c = {
		// Dispatch, labels and relocations.
		{"unknown opcode", 0, I(4, 0), word_text(4)},
		{"opcode above the table", 0, I(117, 0), word_text(117)},
		{"jump size 2", 0, S().jmp(1, 2).label(1), word_text(insn_make(INSN_JMP, 0, 0, 0, 2))},
		{"jcc size 3", 0, S().jcc(COND_E, 1, 3).label(1), word_text(insn_make(INSN_JMP_COND, 0, COND_E, 0, 3))},
		{"label twice", 0, S().label(1).label(1), "cgen_label: label already defined"},
		{"label out of range", 0, S().label(99), "cgen_label: invalid label 99"},
		{"jump to an undefined label", 0, S().jmp(3).label(1), "resolve_relocation: label 3 is not defined"},
		{"argument tag", 0, I(INSN_MOV).r(R_AX).raw({0xc2}), "arg_size: invalid argument c2"},
		{"stream ends inside an insn", 0, I(INSN_MOV).r(R_AX), "cgen_insn: ran out of code"},
		{"stream ends inside a label", 0, I(INSN_JMP, 0).raw({1, 0}), "cgen_insn: ran out of code"},
		// Operands of cgen_rm_insn.
		{"base register", 0, I(INSN_MOV).r(R_AX).m(0x40, 0), "cgen_rm_insn: invalid register 40"},
		{"pc-relative", 0, I(INSN_MOV).r(R_AX).m(R_PC, 0), "cgen_rm_insn: pc-relative addressing not supported"},
		{"scaled esp", 0, I(INSN_MOV).r(R_AX).ix(R_SP, 2, 0), "cgen_rm_insn: attempting to scale SP"},
		{"esp index", 0, I(INSN_MOV).r(R_AX).bi(R_BX, R_SP, 0, 0), "cgen_rm_insn: attempting to scale SP"},
		{"string operand as an address", 0, I(INSN_MOV).r(R_AX).post(R_BX), "cgen_rm_insn: invalid argument d6"},
		{"register 16 with an escape map", F_SSE4, I(INSN_SSE_ALU1, OP_SIZE_4, FP_ALU1_FLOOR).r(X(16)).r(X(16)),
		 "cgen_rm_insn: invalid prefix 3"},
		{"64-bit operand", 0, I(INSN_MOV, OP_SIZE_8).r(R_AX).m(R_BX), "cgen_rex2: attempting to generate rex in 32-bit mode: 08"},
		{"64-bit immediate move", 0, I(INSN_MOV, OP_SIZE_8).r(R_AX).imm(1),
		 "cgen_rex2: attempting to generate rex in 32-bit mode: 08"},
		{"byte register 4", 0, I(INSN_SET_COND, OP_SIZE_1, COND_E).r(R_SP),
		 "cgen_rex2: attempting to generate rex in 32-bit mode: 00"},
		{"movzx from byte register 6", 0, I(INSN_MOV, OP_SIZE_1).r(R_AX).r(R_SI),
		 "cgen_rex2: attempting to generate rex in 32-bit mode: 00"},
		{"register 8", 0, I(INSN_PUSH).r(8), "cgen_rex2: attempting to generate rex in 32-bit mode: 01"},
		{"xmm8 in vex", F_AVX, I(INSN_SSE_ALU, OP_SIZE_4).r(X(8)).r(X(8)).r(X(1)),
		 "cgen_rex2: attempting to generate rex in 32-bit mode: 04"},
		{"cwde of 64 bits", 0, I(INSN_CBW, OP_SIZE_8).r(R_AX).r(R_AX),
		 "cgen_rex2: attempting to generate rex in 32-bit mode: 08"},
		// Integer encoders.
		{"mov memory to memory", 0, I(INSN_MOV).m(R_BX).m(R_SI), "cgen_mov: two addresses not supported"},
		{"mov from x87 register", 0, I(INSN_MOV).r(R_AX).r(ST(0)), word_text(insn_make(INSN_MOV, OP_SIZE_4, 0, 0, 0))},
		{"alu dst is not src1", 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_BX).r(R_CX),
		 "cgen_alu: three-operand mode not supported"},
		{"alu dst and src1 differ in length", 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).r(R_AX).m(R_BX).r(R_CX),
		 "cgen_alu: three-operand mode not supported"},
		{"byte multiply by immediate", 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_MUL, FL).r(R_AX).r(R_AX).imm(3),
		 "cgen_alu: byte mul with imm not supported"},
		{"multiply into memory", 0, I(INSN_ALU, OP_SIZE_4, ALU_MUL, FL).m(R_BX).m(R_BX).r(R_CX),
		 "cgen_alu: invalid multiply args"},
		{"byte multiply not in al", 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_MUL, FL).r(R_CX).r(R_CX).r(R_DX),
		 "cgen_alu: imul with unsupported register"},
		{"vector add", 0, I(INSN_ALU, OP_SIZE_16, ALU_ADD).r(X(1)).r(X(1)).r(X(2)), "invalid sse alu: 0"},
		{"alu memory to memory", 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, FL).m(R_BX).m(R_BX).m(R_SI),
		 "cgen_alu: two addresses not supported"},
		{"flagless sub", 0, I(INSN_ALU, OP_SIZE_4, ALU_SUB, 0).r(R_AX).r(R_AX).imm(1),
		 word_text(insn_make(INSN_ALU, OP_SIZE_4, ALU_SUB, 0, 0))},
		{"flagless byte add", 0, I(INSN_ALU_NARROW, OP_SIZE_1, ALU_ADD, 0).r(R_AX).r(R_AX).imm(1),
		 word_text(insn_make(INSN_ALU_NARROW, OP_SIZE_1, ALU_ADD, 0, 0))},
		{"narrow alu of 32 bits", 0, I(INSN_ALU_NARROW, OP_SIZE_4, ALU_ADD, FL).r(R_AX).r(R_AX).imm(1),
		 word_text(insn_make(INSN_ALU_NARROW, OP_SIZE_4, ALU_ADD, FL, 0))},
		{"lea shift above 3", 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).r(R_BX).shifted(4, R_CX),
		 "cgen_lea: invalid argument 2, 00, 03, c0"},
		{"lea of memory", 0, I(INSN_ALU, OP_SIZE_4, ALU_ADD, 0).r(R_AX).m(R_BX).imm(4),
		 "cgen_lea: invalid argument 2, 00, d1, e0"},
		{"lea3 without immediate", 0, I(INSN_LEA3, OP_SIZE_4).r(R_AX).r(R_BX).r(R_CX).r(R_DX),
		 "cgen_lea3: invalid arguments"},
		{"test memory with memory", 0, I(INSN_TEST, OP_SIZE_4, 0, FL).m(R_BX).m(R_SI),
		 "cgen_test: two addresses not supported"},
		{"unary code 2", 0, I(INSN_ALU1, OP_SIZE_4, 2).r(R_AX).r(R_AX), "cgen_alu1: invalid operation 2"},
		{"unary code 10", 0, I(INSN_ALU1, OP_SIZE_4, 10).r(R_AX).r(R_AX), "cgen_alu1: invalid operation 10"},
		{"not of another register", 0, I(INSN_ALU1, OP_SIZE_4, ALU1_NOT).r(R_AX).r(R_CX),
		 "cgen_alu1: arguments mismatch: 0, 1"},
		{"bswap of a word", 0, I(INSN_ALU1_NARROW, OP_SIZE_2, ALU1_BSWAP).r(R_AX).r(R_AX),
		 "cgen_alu1: bytes or words not supported with this operation"},
		{"bswap of memory", 0, I(INSN_ALU1, OP_SIZE_4, ALU1_BSWAP).m(R_BX).m(R_BX), "cgen_alu1: bswap needs a register"},
		{"bsf of a byte", 0, I(INSN_ALU1_NARROW, OP_SIZE_1, ALU1_BSF, FL).r(R_AX).r(R_CX),
		 "cgen_alu1: bytes not supported with this operation"},
		{"shift dst is not src", 0, I(INSN_ROT, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_BX).r(R_CX),
		 "cgen_rot: invalid arguments: 4, 00, 03, 01"},
		{"shift dst is not src without bmi2", F_SSE4, I(INSN_ROT, OP_SIZE_4, ROT_SHL, 0).r(R_AX).r(R_BX).r(R_CX),
		 "cgen_rot: invalid arguments: 4, 00, 03, 01"},
		{"shift count in edx", 0, I(INSN_ROT, OP_SIZE_4, ROT_SHR, FL).r(R_AX).r(R_AX).r(R_DX),
		 "cgen_rot: invalid argument 02"},
		{"double shift dst is not src1", 0, I(INSN_SHD, OP_SIZE_4, ROT_SHL, FL).r(R_AX).r(R_BX).r(R_DX).r(R_CX),
		 "cgen_shd: invalid arguments: 4, 00, 03, 02, 01"},
		{"double shift count in edx", 0, I(INSN_SHD, OP_SIZE_4, ROT_SHR, FL).r(R_AX).r(R_AX).r(R_BX).r(R_DX),
		 "cgen_shd: invalid argument 02"},
		{"bts dst is not src", 0, I(INSN_BTX, OP_SIZE_4, BTX_BTS, FL).r(R_AX).r(R_BX).r(R_CX),
		 "cgen_btx: invalid arguments"},
		{"bt without flags", 0, I(INSN_BT, OP_SIZE_4).r(R_AX).r(R_CX), word_text(insn_make(INSN_BT, OP_SIZE_4, 0, 0, 0))},
		{"mul not from eax", 0, I(INSN_MUL_L, OP_SIZE_4, 0, FL).r(R_AX).r(R_DX).r(R_CX).r(R_BX),
		 "cgen_mul_l: invalid mul arguments"},
		{"mul by immediate", 0, I(INSN_MUL_L, OP_SIZE_4, 0, FL).r(R_AX).r(R_DX).r(R_AX).imm(3),
		 "cgen_mul_l: invalid mul arguments"},
		{"div remainder not in edx", 0, I(INSN_DIV_L, OP_SIZE_4).r(R_AX).r(R_CX).r(R_AX).r(R_CX).r(R_BX),
		 "cgen_div_l: invalid div arguments"},
		{"byte div with high edx", 0, I(INSN_DIV_L, OP_SIZE_1).r(R_AX).r(R_DX).r(R_AX).r(R_DX).r(R_BX),
		 "cgen_div_l: invalid div arguments"},
		{"cdq into ecx", 0, I(INSN_CWD, OP_SIZE_4).r(R_CX).r(R_AX), word_text(insn_make(INSN_CWD, OP_SIZE_4, 0, 0, 0))},
		{"zero-extending setcc", 0, I(INSN_SET_COND, OP_SIZE_4, COND_E).r(R_AX),
		 word_text(insn_make(INSN_SET_COND, OP_SIZE_4, COND_E, 0, 0))},
		{"cmov dst is not src1", 0, I(INSN_CMOV, OP_SIZE_4, COND_E).r(R_AX).r(R_BX).r(R_CX),
		 "cgen_cmov: invalid arguments"},
		{"byte cmov", 0, I(INSN_CMOV, OP_SIZE_1, COND_E).r(R_AX).r(R_AX).r(R_CX),
		 word_text(insn_make(INSN_CMOV, OP_SIZE_1, COND_E, 0, 0))},
		{"memcpy from ebx", 0, I(INSN_MEMCPY, 0).post(R_DI).post(R_BX).r(R_CX),
		 "cgen_memcpy: invalid arguments d6, d6, 01"},
		{"memcpy with an offset", 0, I(INSN_MEMCPY, 0).post(R_DI, 4).post(R_SI).r(R_CX),
		 "cgen_memcpy: invalid arguments d6, d6, 01"},
		{"memset of ebx", 0, I(INSN_MEMSET, 0).post(R_DI).r(R_CX).r(R_BX), "cgen_memset: invalid arguments d6, 01, 03"},
		{"push hint", 0, I(INSN_PUSH, OP_SIZE_4, 1).r(R_BX), "cgen_push: push hint not supported: 1"},
		{"pop hint", 0, I(INSN_POP, OP_SIZE_4, 1).r(R_BX), "cgen_pop: pop hint not supported: 1"},
		{"opcode of no kind", 0, I(15).r(R_BX).r(R_SI), word_text(insn_make(15, OP_SIZE_4, 0, 0, 0))},
		// SSE and AVX encoders.
		{"compare code", 0, I(INSN_SSE_CMP_DEST_REG, OP_SIZE_4, COND_FP | COND_O).r(X(1)).r(X(1)).r(X(2)),
		 "cgen_sse_cmp_dest_reg: invalid alu 32"},
		{"floating alu code", 0, I(INSN_SSE_ALU, OP_SIZE_4, 4).r(X(1)).r(X(1)).r(X(2)), "cgen_sse_alu: invalid alu 4"},
		{"floating unary code", 0, I(INSN_SSE_ALU1, OP_SIZE_4, 6).r(X(1)).r(X(2)), "cgen_sse_alu1: invalid alu 6, 2"},
		{"floating unary of real80", 0, I(INSN_SSE_ALU1, OP_SIZE_10, FP_ALU1_SQRT).r(X(1)).r(X(2)),
		 "cgen_sse_alu1: invalid alu 1, 7"},
		{"fma dst is no source", F_AVX, I(INSN_AVX_ALU3, OP_SIZE_4).r(X(4)).r(X(1)).r(X(2)).r(X(3)),
		 "cgen_avx_alu3: invalid arguments: 0, 2, 44, 41, 42, 43"},
		{"fma with two memory sources", F_AVX, I(INSN_AVX_ALU3, OP_SIZE_4).r(X(4)).m(R_BX).m(R_SI).r(X(4)),
		 "cgen_avx_alu3: invalid arguments: 0, 2, 44, d1, d1, 44"},
		{"conversion real32 to real32", 0, I(INSN_SSE_CVT, OP_SIZE_4, OP_SIZE_4).r(X(1)).r(X(2)),
		 "cgen_sse_cvt: unsupported arguments 2, 2"},
		{"conversion real16 to real64", 0, I(INSN_SSE_CVT, OP_SIZE_2, OP_SIZE_8).r(X(1)).r(X(2)),
		 "cgen_sse_cvt: unsupported arguments 1, 3"},
		{"blend mask not xmm0", F_SSE4, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(1)).r(X(3)).r(X(2)),
		 "cgen_sse_blend: unsupported arguments"},
		{"blend dst not src1", F_SSE4, I(INSN_SSE_BLEND, OP_SIZE_4).r(X(1)).r(X(2)).r(X(0)).r(X(2)),
		 "cgen_sse_blend: unsupported arguments"},
		// x87 encoders.
		{"fld of 16 bits", 0, I(INSN_X87_FLD, OP_SIZE_2).m(R_BX), "cgen_x87_fld: invalid size 1"},
		{"fild of 8 bits", 0, I(INSN_X87_FILD, OP_SIZE_1).m(R_BX), "cgen_x87_fild: invalid size 0"},
		{"fst of 80 bits", 0, I(INSN_X87_FST, OP_SIZE_10).m(R_BX), "cgen_x87_fst: invalid size 7"},
		{"fstp of 16 bits", 0, I(INSN_X87_FSTP, OP_SIZE_2).m(R_BX), "cgen_x87_fstp: invalid size 1"},
		{"fist of 64 bits", 0, I(INSN_X87_FIST, OP_SIZE_8).m(R_BX), "cgen_x87_fist: invalid size 3"},
		{"fistp of 8 bits", 0, I(INSN_X87_FISTP, OP_SIZE_1).m(R_BX), "cgen_x87_fist: invalid size 0"},
		{"fisttp of 80 bits", 0, I(INSN_X87_FISTTP, OP_SIZE_10).m(R_BX), "cgen_x87_fisttp: invalid size 7"},
		{"fcom of 80 bits", 0, I(INSN_X87_FCOM, OP_SIZE_10).m(R_BX), "cgen_x87_fcom: invalid size 7"},
		{"fadd of 80 bits", 0, I(INSN_X87_ALU, OP_SIZE_10, X87_ALU_ADD).m(R_BX), "cgen_x87_alu: invalid size 7"},
		{"reversed with memory", 0, I(INSN_X87_ALU_REVERSED, OP_SIZE_8, X87_ALU_SUB).m(R_BX),
		 "cgen_x87_alu: use of memory operand with reversed arguments"},
		{"fxch of memory", 0, I(INSN_X87_FXCH).m(R_BX), "cgen_x87_fxch: invalid register d1"},
		{"fxch of eax", 0, I(INSN_X87_FXCH).r(R_AX), "cgen_x87_fxch: invalid register 00"},
		{"popping operation 6", 0, I(INSN_X87_ALUP, OP_SIZE_10, 6).r(ST(1)), "cgen_x87_alup: invalid operation 6"},
		{"fnstsw into ecx", 0, I(INSN_X87_FNSTSW).r(R_CX).r(R_CX), word_text(insn_make(INSN_X87_FNSTSW, OP_SIZE_4, 0, 0, 0))},
		{"constant 7", 0, I(INSN_X87_FLD_CONST, 0, 7), word_text(insn_make(INSN_X87_FLD_CONST, 0, 7, 0, 0))},
	};
	// The table is built on the first call and lives until the program ends, so the caller can
	// loop over the reference without copying any stream.
	return c;
}

// The message as a regular expression matching it literally.
std::string literal(const std::string &s)
{
	// "a.b" becomes "a\.b". The messages now in the table come out unchanged, because none holds a
	// special character; hyphens and colons are ordinary outside brackets.
	std::string r;
	for (char ch : s) {
		// The backslash is in the set too, so one that occurs in a message is matched as text and
		// does not escape its neighbour.
		if (strchr("\\^$.|?*+()[]{}", ch))
			r += '\\';
		r += ch;
	}
	return r;
}

// Each row ends a child process and not the test, so the loop goes on to the next row. EXPECT
// instead of ASSERT lets one run report every row that differs.
TEST(EncoderErrors, EveryMalformedInsnStopsWithItsMessage)
{
	// In the fast style the child is forked at the statement and goes straight to its row. The
	// threadsafe style would start the test program again for each row and walk the loop up to it.
	// gtest puts its flags back after the test.
	GTEST_FLAG_SET(death_test_style, "fast");
	for (const error_case &ec : cases()) {
		// The child must exit with 127: a signal, or a normal return from assemble(), fails the
		// row. The feature flags are set inside the child, so the parent's value is untouched and
		// no row affects another. The pattern may match anywhere in the error output, which is why
		// it closes with the line end; otherwise "invalid size 1" would also accept "invalid size
		// 10".
		EXPECT_EXIT(
			{
				cpu_feature_flags = ec.features;
				assemble(ec.stream.b);
			},
			::testing::ExitedWithCode(127), "INTERNAL ERROR.*: " + literal(ec.message) + "\r?\n")
			<< ec.name;
	}
}

// Calls resolve_relocation directly, because a stream does not get this length through: cgen_insn
// already refuses jump size 2 and jcc size 3 in the table. It is a function of its own because the
// commas in the brace initialisers would split the arguments of EXPECT_EXIT; braces do not shield
// commas in a macro call as parentheses do.
void resolve_with_length_2()
{
	// Starts zeroed; only the label table and the code buffer are filled in. The context just
	// points at the local arrays below, so they must outlive the call.
	cg_context ctx{};
	// Label 0 has position -1 and label 1 lies at offset 0. An undefined label has an error of its
	// own in resolve_relocation, so the relocation has to use one with a position.
	int32_t positions[2] = {-1, 0};
	uint8_t code[4] = {};
	ctx.n_labels = 2;
	ctx.mcode.label_positions = positions;
	ctx.mcode.bytes = code;
	ctx.mcode.len = sizeof code;
	// The second value is the length under test, the 2 that the message repeats.
	code_relocation r = {1, 2, 0, 0};
	resolve_relocation(&ctx, &r);
}

// If resolve_relocation accepted the length, the helper would return normally in the child and the
// test would fail because the process did not exit.
TEST(EncoderErrors, RelocationLengthAboveOne)
{
	EXPECT_EXIT(resolve_with_length_2(), ::testing::ExitedWithCode(127),
		    "INTERNAL ERROR.*: resolve_relocation: invalid relocation length 2\r?\n");
}

} // namespace
