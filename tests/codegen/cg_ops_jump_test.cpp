// Jumps to code positions and the bool test of OPCODE_JMP_FALSE, run on real
// frames: the label a code position gets, the compare forms, and a bool in
// memory or in EBX. The allocation layer's leak check runs at the end: the
// flag facts kept per code position go with the context.
#include "tests/codegen/cg_fixture.h"

#include "codegen/cg-ops.h"
#include "tests/support/runtime.h"
#include "tests/support/test_child.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);

const int32_t B = 12, MARK = 13, OUT = 14;

// The code position the read cursor of the harness's instruction stands at.
size_t cursor_word(cg_harness &h)
{
	return (size_t)(h.ctx.code_cursor - h.code);
}

// Lays down: MARK = 1; the label of code word `word`; OUT = 2. A jump taken
// to that word skips the first store.
void mark_then_target(cg_harness &h, size_t word)
{
	ASSERT_NE(h.ctx.code_labels[word], 0u);
	ASSERT_TRUE(gen_frame_store_imm(&h.ctx, OP_SIZE_4, MARK, 0, 1));
	ASSERT_TRUE(gen_label(&h.ctx, h.ctx.code_labels[word]));
	ASSERT_TRUE(gen_frame_store_imm(&h.ctx, OP_SIZE_4, OUT, 0, 2));
}

TEST(CgOpsJump, LabelsOfCodePositions)
{
	cg_harness h;
	size_t cur = cursor_word(h);
	// Forward by 6 bytes, then twice to one position, backward by 2 bytes.
	ASSERT_TRUE(gen_jump_to_code(&h.ctx, 6, OP_SIZE_4, 18, -1, -1, 0, 0));
	uint32_t l = h.ctx.code_labels[cur + 3];
	ASSERT_NE(l, 0u);
	EXPECT_EQ(h.ctx.label_flags[l], 3);
	ASSERT_TRUE(gen_jump_to_code(&h.ctx, -2, OP_SIZE_4, COND_NE, -1, -1, 0, 0));
	uint32_t back = h.ctx.code_labels[cur - 1];
	ASSERT_NE(back, 0u);
	ASSERT_TRUE(gen_jump_to_code(&h.ctx, -2, OP_SIZE_4, COND_E, -1, -1, 0, 0));
	EXPECT_EQ(h.ctx.code_labels[cur - 1], back) << "one label per code position";
	EXPECT_EQ(h.ctx.label_flags[back], 3);
	EXPECT_EQ(count_insns(h.ctx, INSN_JMP), 1u);
	EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND), 2u);

	// While nothing is emitted the label is still made and flagged.
	h.ctx.emit_nothing = 1;
	size_t len = h.ctx.insn_out_len;
	ASSERT_TRUE(gen_jump_to_code(&h.ctx, 10, OP_SIZE_4, 18, -1, -1, 0, 0));
	EXPECT_EQ(h.ctx.insn_out_len, len);
	EXPECT_NE(h.ctx.code_labels[cur + 5], 0u);
	h.ctx.emit_nothing = 0;

	EXPECT_DEATH_SPAWNED(gen_jump_to_code(&h.ctx, 2 * (int32_t)cg_harness::CODE, OP_SIZE_4, 18, -1, -1, 0, 0),
			     "gen_jump_to_code: jump target");
	EXPECT_DEATH_SPAWNED(gen_jump_to_code(&h.ctx, -2 * (int32_t)cur - 2, OP_SIZE_4, 18, -1, -1, 0, 0),
			     "gen_jump_to_code: jump target");
}

TEST(CgOpsJump, LongestBackwardJump)
{
	// OPCODE_JMP_BACK_16 with d = 65534 from a 2-word instruction at word
	// 40000 goes back 32767 words from the instruction's start.
	cg_harness h;
	const uint32_t words = 40004;
	std::vector<uint16_t> code(words);
	auto *f = da(h.fn, function);
	uint32_t *labels = (uint32_t *)mem_calloc(4 * words, nullptr);
	mem_free(h.ctx.code_labels);
	h.ctx.code_labels = labels;
	const uint16_t *saved_code = f->code;
	f->code = code.data();
	f->code_size = words;
	h.ctx.instr_start = code.data() + 40000;
	h.ctx.code_cursor = h.ctx.instr_start + 2;
	uint32_t d = 65534;
	ASSERT_TRUE(gen_jump_to_code(&h.ctx, -(int32_t)d - 4, OP_SIZE_4, 18, -1, -1, 0, 0));
	EXPECT_NE(labels[40000 - 32767], 0u);
	for (uint32_t i = 0; i < words; i++) {
		if (i != 40000 - 32767) {
			ASSERT_EQ(labels[i], 0u) << i;
		}
	}
	f->code = const_cast<uint16_t *>(saved_code);
	f->code_size = cg_harness::CODE;
}

TEST(CgOpsJump, CompareForms)
{
	struct {
		const char *name;
		unsigned size, cond;
		int reg1, reg2;
		int64_t imm;
		uint32_t eax, ecx;
		bool taken;
	} cases[] = {
		{"always", OP_SIZE_4, 18, -1, -1, 0, 0, 0, true},
		{"test, zero", OP_SIZE_4, COND_E, R_AX, -1, 0, 0, 0, true},
		{"test, non-zero", OP_SIZE_4, COND_E, R_AX, -1, 0, 0x100, 0, false},
		{"test 8-bit sees the low byte", OP_SIZE_1, COND_E, R_AX, -1, 0, 0x100, 0, true},
		{"cmp registers, less", OP_SIZE_4, COND_L, R_AX, R_CX, 0, (uint32_t)-5, 3, true},
		{"cmp registers, below", OP_SIZE_4, COND_B, R_AX, R_CX, 0, (uint32_t)-5, 3, false},
		{"cmp immediate, equal", OP_SIZE_4, COND_E, R_AX, -2, 1234567, 1234567, 0, true},
		{"cmp immediate, greater", OP_SIZE_4, COND_G, R_AX, -2, -1, 0, 0, true},
		{"cmp immediate, not greater", OP_SIZE_4, COND_G, R_AX, -2, 0x7fffffff, 0, 0, false},
		{"cmp 16-bit immediate", OP_SIZE_2, COND_E, R_AX, -2, 0x1234, 0xffff1234, 0, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		cg_harness h;
		ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, (int32_t)c.eax));
		ASSERT_TRUE(gen_load_constant(&h.ctx, R_CX, (int32_t)c.ecx));
		ASSERT_TRUE(gen_jump_to_code(&h.ctx, 4, c.size, c.cond, c.reg1, c.reg2, (uint32_t)c.imm,
					     (uint32_t)((uint64_t)c.imm >> 32)));
		mark_then_target(h, cursor_word(h) + 2);
		cg_frame f(h);
		f[MARK] = f[OUT] = 0;
		ASSERT_TRUE(h.run(f.fp).done());
		EXPECT_EQ(f[MARK], c.taken ? 0u : 1u);
		EXPECT_EQ(f[OUT], 2u);
	}
}

TEST(CgOpsJump, JumpFalseInMemoryAndInEbx)
{
	for (bool in_ebx : {false, true}) {
		SCOPED_TRACE(in_ebx ? "EBX" : "memory");
		cg_harness h;
		h.types[B] = type_get_bool();
		if (in_ebx)
			h.in_register(B, R_BX);
		ASSERT_TRUE(gen_jmp_false(&h.ctx, B, 8));
		// The stream: CMP byte [EBP + 4 * B], 0 or TEST BL, BL; then JE.
		insn_word w;
		memcpy(&w, h.ctx.insn_out, 4);
		EXPECT_EQ(insn_opcode(w), in_ebx ? (unsigned)INSN_TEST : (unsigned)INSN_CMP);
		EXPECT_EQ(insn_op_size(w), (unsigned)OP_SIZE_1);
		if (in_ebx) {
			EXPECT_EQ(h.ctx.insn_out[4], R_BX);
			EXPECT_EQ(h.ctx.insn_out[5], R_BX);
		} else {
			EXPECT_EQ(h.ctx.insn_out[4], ARG_ADDRESS_1);
			EXPECT_EQ(h.ctx.insn_out[5], R_BP);
			EXPECT_EQ(get_unaligned_64(h.ctx.insn_out + 6), 4 * B);
			EXPECT_EQ(h.ctx.insn_out[14], ARG_IMM);
			EXPECT_EQ(get_unaligned_64(h.ctx.insn_out + 15), 0);
		}
		EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND), 1u);
		mark_then_target(h, cursor_word(h) + 4);
		h.finish();
		cg_frame f(h);
		// Only the low byte is the bool.
		for (uint32_t v : {0u, 1u, 0xffffff00u, 0x101u}) {
			f[B] = v;
			f[MARK] = f[OUT] = 0;
			ASSERT_TRUE(h.enter(f.fp).done());
			EXPECT_EQ(f[MARK], (v & 0xff) ? 1u : 0u) << v;
			EXPECT_EQ(f[OUT], 2u);
		}
	}
}

TEST(CgOpsJump, TestBoolInARegister)
{
	cg_harness h;
	h.types[B] = type_get_bool();
	int reg = 99;
	ASSERT_TRUE(gen_test_bool(&h.ctx, B, true, &reg));
	EXPECT_EQ(reg, R_AX);
	EXPECT_EQ(count_insns(h.ctx, INSN_CMP), 0u);
	h.in_register(B, R_BX);
	ASSERT_TRUE(gen_test_bool(&h.ctx, B, false, &reg));
	EXPECT_EQ(reg, R_BX);
}

} // namespace
