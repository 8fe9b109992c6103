// The insn argument format, the operand classifiers the optimizer asks,
// and the encoder's answer when its buffers cannot grow.
#include <gtest/gtest.h>

#include "tests/codegen/encoder_support.h"

namespace {

TEST(InsnFormat, ArgumentSizes)
{
	struct {
		uint8_t tag;
		size_t size;
	} cases[] = {{0x00, 1}, {0x47, 1}, {0xbf, 1}, {0xc0, 3}, {0xd0, 9}, {0xe0, 9}, {0xd1, 10}, {0xd6, 10},
		     {0xd7, 11}, {0xda, 11}};
	for (auto &c : cases)
		EXPECT_EQ(arg_size(c.tag), c.size) << std::hex << (unsigned)c.tag;
	// Tags between the kinds, past the last one, and those of no kind the
	// code generator emits.
	for (unsigned tag : {0xc1, 0xc2, 0xd5, 0xdb, 0xdd, 0xe1}) {
		char want[40];
		snprintf(want, sizeof want, "arg_size: invalid argument %02x", tag);
		EXPECT_EXIT(arg_size((uint8_t)tag), ::testing::ExitedWithCode(127), want);
	}
}

TEST(InsnFormat, ArgumentEquality)
{
	S a, b;
	a.m(R_BX, 8);
	b.m(R_BX, 8);
	EXPECT_TRUE(arg_equal(a.b.data(), b.b.data()));
	S c;
	c.m(R_BX, 9);
	EXPECT_FALSE(arg_equal(a.b.data(), c.b.data()));
	S d;
	d.bi(R_BX, 0, 0, 8); // same first bytes, other length
	EXPECT_FALSE(arg_equal(a.b.data(), d.b.data()));
	// Self-advancing addresses are never the same operand twice.
	S p1, p2;
	p1.post(R_DI);
	p2.post(R_DI);
	EXPECT_FALSE(arg_equal(p1.b.data(), p2.b.data()));
	EXPECT_TRUE(arg_equal(S().r(R_XMM(3)).b.data(), S().r(R_XMM(3)).b.data()));
}

TEST(InsnFormat, WordFields)
{
	uint32_t w = insn_make(INSN_JMP_COND, OP_SIZE_2, COND_FP | COND_A, INSN_FLAGS_CARRY | INSN_FLAGS_USED, JMP_NEAR);
	EXPECT_EQ(w, 0x1d39006eu);
	EXPECT_EQ(insn_opcode(w), (unsigned)INSN_JMP_COND);
	EXPECT_EQ(insn_op_size(w), (unsigned)OP_SIZE_2);
	EXPECT_EQ(insn_aux(w), 0x27u);
	EXPECT_EQ(insn_writes_flags(w), 3u);
	EXPECT_EQ(insn_jump_size(w), (unsigned)JMP_NEAR);
}

TEST(InsnFormat, OperandClassifiers)
{
	EXPECT_TRUE(reg_is_gpr(R_DI));
	EXPECT_FALSE(reg_is_gpr(8));
	EXPECT_FALSE(reg_is_gpr(R_XMM(0)));
	struct {
		S arg;
		bool plain;
	} cases[] = {
		{S().r(R_AX), true},
		{S().r(8), false},
		{S().r(R_XMM(1)), false},
		{S().imm(5), false},
		{S().abs(0x1000), true},
		{S().m(R_BP, -8), true},
		{S().m(R_BP, 0x80000000ll), false},
		{S().m(R_BP, -0x80000000ll), true},
		{S().m(R_FS, 0), false},
		{S().ix(R_CX, 2, 4), true},
		{S().ix(9, 2, 4), false},
		{S().bi(R_BX, R_SI, 3, 4), true},
		{S().bi(R_BX, 12, 3, 4), false},
		{S().post(R_DI), false},
		{S().shifted(2, R_CX), false},
	};
	for (auto &c : cases)
		EXPECT_EQ(arg_is_plain(c.arg.b.data()), c.plain) << hex(c.arg.b);
	EXPECT_TRUE(arg_is_gpr_and_plain(S().r(R_AX).b.data(), S().m(R_BX).b.data()));
	EXPECT_FALSE(arg_is_gpr_and_plain(S().m(R_BX).b.data(), S().r(R_AX).b.data()));
}

TEST(InsnFormat, MoveFormsTheEncoderTakes)
{
	struct {
		const char *name;
		S insn;
		bool ok;
	} cases[] = {
		{"reg from mem", I(INSN_MOV).r(R_AX).m(R_BX, 4), true},
		{"mem from reg", I(INSN_MOV).m(R_BX, 4).r(R_AX), true},
		{"mem from mem", I(INSN_MOV).m(R_BX, 4).m(R_SI), false},
		{"mem from any immediate", I(INSN_MOV).m(R_BX, 4).imm(0x123456789ll), true},
		{"xmm destination", I(INSN_MOV, OP_SIZE_8).r(R_XMM(1)).m(R_BX), false},
		{"offset beyond 32 bits", I(INSN_MOV).r(R_AX).m(R_BX, 0x100000000ll), false},
		{"movsx of a dword like a move", I(INSN_MOVSX).m(R_BX).imm(3), true},
		{"movsx of a byte from memory", I(INSN_MOVSX, OP_SIZE_1).r(R_AX).m(R_BX), true},
		{"movsx of a byte into memory", I(INSN_MOVSX, OP_SIZE_1).m(R_BX).r(R_AX), false},
		{"add", I(INSN_ALU, OP_SIZE_4, ALU_ADD, 1).r(R_AX).r(R_AX).r(R_CX), false},
	};
	for (auto &c : cases) {
		uint32_t w;
		memcpy(&w, c.insn.b.data(), 4);
		EXPECT_EQ(cgen_mov_form_ok(w, c.insn.b.data() + 4), c.ok) << c.name;
	}
}

// A buffer that cannot grow: the insn fails, the error is recorded, and the
// block and its length stay as they were.
TEST(InsnFormat, GrowthFailureIsReported)
{
	for (bool relocation : {false, true}) {
		cg_context ctx{};
		std::vector<int32_t> positions(4, -1);
		ctx.n_labels = 4;
		ctx.mcode.label_positions = positions.data();
		S s = relocation ? S().jmp(1) : I(INSN_NOP, 0);
		ctx.insn_in = s.b.data();
		ctx.insn_in_len = s.b.size();
		ctx.insn_in_cursor = ctx.insn_in + 4;
		uint8_t *mcode = (uint8_t *)mem_alloc_position(0, nullptr, file_line);
		auto *relocations = (code_relocation *)mem_alloc_position(0, nullptr, file_line);
		ctx.mcode.bytes = mcode;
		ctx.mcode.relocations = relocations;
		// Counts whose next power of two does not fit in 32 bits.
		size_t len = relocation ? 0 : 0x80000000u;
		if (relocation)
			ctx.mcode.n_relocations = 0x80000000u;
		ctx.mcode.len = len;
		uint32_t w;
		memcpy(&w, s.b.data(), 4);
		EXPECT_FALSE(cgen_insn(&ctx, w));
		EXPECT_EQ(ctx.cg_error.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
		// The block that could not grow stays the context's, as it was
		// (the jump's bytes may have gone into the code block first,
		// which may move it).
		if (relocation) {
			EXPECT_EQ(ctx.mcode.relocations, relocations);
			EXPECT_EQ(ctx.mcode.n_relocations, 0x80000000u);
		} else {
			EXPECT_EQ(ctx.mcode.bytes, mcode);
			EXPECT_EQ(ctx.mcode.len, len);
		}
		mem_free_position(ctx.mcode.bytes, file_line);
		mem_free_position(ctx.mcode.relocations, file_line);
	}
}

} // namespace
