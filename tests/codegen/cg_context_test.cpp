// The code-generation context: labels, exit records, the insn stream, and the
// ways out of generated code that are built from them.
#include "codegen/cg-loop-cache.h"
#include "codegen/cg-opt.h"
#include "codegen/codegen.h"
#include "tests/codegen/cg_fixture.h"
#include "tests/support/runtime.h"

// The allocation layer's leak check runs at the end.
RUNTIME_ENVIRONMENT(RUNTIME_MEMORY, true);

namespace {

TEST(CgContext, LabelsAndExitRecords)
{
	cg_harness h;
	cg_context &c = h.ctx;
	uint32_t a = alloc_label(&c), b = alloc_label(&c);
	EXPECT_EQ(b, a + 1);
	EXPECT_EQ(c.label_flags[a], 0);

	code_exit_record *r = get_exit_record(&c, h.code + 5, 1);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->escape_label, 0u);
	EXPECT_EQ(get_exit_record(&c, h.code + 5, 1), r);
	EXPECT_EQ(c.exit_records[2 * 5 + 1], r);
	EXPECT_NE(get_exit_record(&c, h.code + 5, 0), r);

	uint32_t e = alloc_escape_label(&c, h.code + 5, 1);
	EXPECT_EQ(c.label_flags[e], LABEL_ESCAPE);
	EXPECT_EQ(alloc_escape_label(&c, h.code + 5, 1), e);
	EXPECT_EQ(alloc_helper_result_label(&c), alloc_helper_result_label(&c));

	code_exit_record *u = alloc_undo_label(&c);
	EXPECT_EQ(u, c.exit_records[2 * (c.instr_start - h.code)]);
	EXPECT_NE(u->undo_label, 0u);

	// A context whose label array was never set up gives no labels.
	cg_context bare;
	cg_context_init(&bare, nullptr);
	EXPECT_EQ(alloc_label(&bare), 0u);
	EXPECT_EQ(bare.upcall_offset, -1);
	EXPECT_EQ(bare.upcall_args, -1);
	cg_context_done(&bare);
}

TEST(CgContext, Stream)
{
	cg_harness h;
	cg_context &c = h.ctx;
	uint16_t words[4] = {0x5678, 0x1234, 0xbeef, 0xdead};
	c.code_cursor = words;
	EXPECT_EQ(get_code_u32(&c), 0x12345678u);
	EXPECT_EQ(get_code_u32(&c), 0xdeadbeefu);
	EXPECT_EQ(c.code_cursor, words + 4);

	ASSERT_TRUE(gen_load_constant(&c, R_AX, 7));
	size_t len = c.insn_out_len;
	c.emit_nothing = 1;
	uint32_t l = alloc_label(&c);
	EXPECT_NE(l, 0u);
	EXPECT_TRUE(gen_load_constant(&c, R_CX, 9) && gen_jmp(&c, l) && gen_label(&c, l));
	EXPECT_EQ(c.insn_out_len, len);
	c.emit_nothing = 0;

	// An undo's arguments move out of the stream into its record.
	code_exit_record *u = alloc_undo_label(&c);
	size_t pos = insn_stream_position(&c);
	ASSERT_TRUE(gen_one(&c, R_AX) && gen_one(&c, ARG_IMM) && gen_eight(&c, 5));
	save_undo_parameters(&c, u, pos);
	EXPECT_EQ(c.insn_out_len, pos);
	EXPECT_EQ(u->undo_parameters_len, 10);
	EXPECT_EQ(u->undo_parameters[1], ARG_IMM);

	insn_stream_swap(&c);
	EXPECT_EQ(c.insn_in_len, len);
	EXPECT_EQ(c.insn_out, nullptr);
	EXPECT_EQ(c.insn_out_len, 0u);
	EXPECT_EQ(insn_read_u32(&c), insn_make(INSN_MOV, OP_SIZE_4, 0, 0, 0));
	ASSERT_TRUE(gen_one(&c, 1));
	insn_stream_swap(&c);
	EXPECT_EQ(c.insn_in_len, 1u);
}

// A stream or label array that cannot grow makes the builder fail with the
// error in cg_error; the arrays stay valid and the context frees them.
TEST(CgContext, GrowthFailureIsReportedNotFatal)
{
	cg_harness h;
	cg_context &c = h.ctx;
	ASSERT_TRUE(gen_load_constant(&c, R_AX, 7));
	uint8_t *stream = c.insn_out;
	size_t len = c.insn_out_len;
	c.insn_out_len = 0x40000000; // the next byte would need a 2 GiB array
	EXPECT_FALSE(gen_load_constant(&c, R_CX, 1));
	EXPECT_EQ(c.cg_error.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(c.insn_out, stream);
	c.insn_out_len = len;
	EXPECT_TRUE(gen_load_constant(&c, R_CX, 1));

	c.cg_error = error_value{};
	size_t n = c.n_labels;
	c.n_labels = 0x40000000;
	EXPECT_EQ(alloc_label(&c), 0u);
	EXPECT_EQ(c.cg_error.error_class, ERROR_CLASS_TRANSIENT);
	c.n_labels = n;
	EXPECT_EQ(alloc_label(&c), n);
}

// A new attempt at the function starts from an empty context but for the
// function, its callees and what the attempts learned; cg_context_done frees
// those too. Every group holds a block, so a release that misses one shows
// in the leak check, and one that frees twice stops the test.
TEST(CgContext, RestartKeepsWhatWasLearnedAndDoneFreesEverything)
{
	cg_harness h;
	cg_context &c = h.ctx;
	auto block = [](size_t n) { return mem_calloc(n, nullptr); };
	c.local_functions = (struct data **)block(sizeof(struct data *));
	c.learned.label_mask = (uint8_t **)block(2 * sizeof(uint8_t *));
	c.learned.label_mask[1] = (uint8_t *)block(4);
	c.learned.label_mask_words = 2;
	c.learned.loops = (cg_loop *)block(sizeof(cg_loop));
	c.learned.n_loops = 1;
	c.learned.loops_known = 1;
	c.learned.n_self_sites = 1;
	c.label_facts.clear = (uint8_t **)block(2 * sizeof(uint8_t *));
	c.label_facts.clear[0] = (uint8_t *)block(4);
	c.label_facts.placed = (uint8_t *)block(2);
	c.label_facts.words = 2;
	c.label_facts.failed = 1;
	c.loop.uses = (uint32_t *)block(4);
	c.loop.stubs = (cg_loop_stub *)block(sizeof(cg_loop_stub));
	c.loop.retry = 1;
	c.opt.carry = (opt_carry *)block(2 * sizeof(opt_carry));
	c.opt.carry[1].facts = (opt_fact *)block(sizeof(opt_fact));
	c.opt.carry_n = 2;
	ASSERT_TRUE(c.opt.insns.reserve(4, nullptr));
	c.mcode.bytes = (uint8_t *)block(16);
	c.mcode.traps = (code_trap *)block(sizeof(code_trap));
	c.entry_records = (cg_entry_record *)block(sizeof(cg_entry_record));
	c.entry_records[0].slots = (uint32_t *)block(4);
	c.entry_extra = (cg_entry_extra *)block(sizeof(cg_entry_extra));
	c.entry_extra[0].carried = (uint32_t *)block(4);
	c.n_entries = 1;
	ASSERT_TRUE(c.operands.reserve(2, nullptr));
	ASSERT_NE(get_exit_record(&c, h.code + 3, 1), nullptr);
	c.self_sites_retry = 1;

	struct data **local = c.local_functions;
	uint8_t **mask = c.learned.label_mask;
	cg_loop *loops = c.learned.loops;
	cg_context_restart(&c);
	EXPECT_EQ(c.compiled_function, h.fn);
	EXPECT_EQ(c.local_functions, local);
	EXPECT_EQ(c.learned.label_mask, mask);
	EXPECT_EQ(c.learned.label_mask_words, 2u);
	EXPECT_EQ(c.learned.loops, loops);
	EXPECT_EQ(c.learned.n_loops, 1u);
	EXPECT_EQ(c.learned.loops_known, 1);
	EXPECT_EQ(c.learned.n_self_sites, 1);
	EXPECT_EQ(c.label_flags, nullptr);
	EXPECT_EQ(c.n_labels, 0u);
	EXPECT_EQ(c.exit_records, nullptr);
	EXPECT_EQ(c.insn_out, nullptr);
	EXPECT_EQ(c.entry_records, nullptr);
	EXPECT_EQ(c.entry_extra, nullptr);
	EXPECT_EQ(c.n_entries, 0u);
	EXPECT_EQ(c.operands.p, nullptr);
	EXPECT_EQ(c.label_facts.clear, nullptr);
	EXPECT_EQ(c.label_facts.failed, 0);
	EXPECT_EQ(c.loop.uses, nullptr);
	EXPECT_EQ(c.loop.retry, 0);
	EXPECT_EQ(c.opt.carry, nullptr);
	EXPECT_EQ(c.opt.insns.p, nullptr);
	EXPECT_EQ(c.mcode.bytes, nullptr);
	EXPECT_EQ(c.self_sites_retry, 0);
	EXPECT_EQ(c.upcall_offset, -1);

	cg_context_done(&c);
	EXPECT_EQ(c.compiled_function, nullptr);
	EXPECT_EQ(c.local_functions, nullptr);
	EXPECT_EQ(c.learned.label_mask, nullptr);
	EXPECT_EQ(c.learned.loops, nullptr);
	EXPECT_EQ(c.upcall_args, -1);
}

TEST(CgContext, ImmediatePurposes)
{
	const struct {
		unsigned alu, purpose;
	} table[] = {{ALU_ADD, 8}, {ALU_OR, 14}, {ALU_ADC, 10}, {ALU_SBB, 10}, {ALU_AND, 13}, {ALU_SUB, 9},
		     {ALU_XOR, 15}, {9, 16},     {ALU_MUL, 20}, {17, 20},     {18, 20},      {24, 14},
		     {29, 14},     {32, 16},    {33, 13}};
	for (auto &t : table)
		EXPECT_EQ(alu_purpose(t.alu), t.purpose) << t.alu;
	EXPECT_EQ(alu_trap_purpose(ALU_ADD), 24u);
	EXPECT_EQ(alu_trap_purpose(ALU_SUB), 25u);
	EXPECT_TRUE(imm_is_valid(INT64_MIN, IMM_PURPOSE_CMP));
}

// The ways out of generated code, run: an escape of word w and kind k returns
// the frame and 2w + k, the restart 0, the helper-result path -1 and EAX.
TEST(CgContext, EscapesTickCheckAndHelperResult)
{
	for (unsigned kind : {0u, 1u}) {
		cg_harness h;
		ASSERT_TRUE(gen_jmp(&h.ctx, alloc_escape_label(&h.ctx, h.code + 7, kind)));
		cg_frame f(h);
		cg_result r = h.run(f.fp);
		EXPECT_EQ(r.edx, 2 * 7 + kind);
		EXPECT_EQ(r.eax, (uint32_t)(uintptr_t)f.fp);
	}
	for (bool changed : {false, true}) {
		cg_harness h;
		ASSERT_TRUE(gen_tick_check(&h.ctx, h.ctx.restart_label));
		h.tick = 41;
		h.vector[0] = changed ? 42 : 41;
		cg_frame f(h);
		EXPECT_EQ(h.run(f.fp).edx, changed ? 0u : (uint32_t)CG_DONE);
	}
	{
		cg_harness h;
		ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, 3) && gen_jmp(&h.ctx, alloc_helper_result_label(&h.ctx)));
		cg_frame f(h);
		cg_result r = h.run(f.fp);
		EXPECT_EQ(r.edx, 0xffffffffu);
		EXPECT_EQ(r.eax, 3u);
	}
}

// An in-place add that overflows jumps to its undo label: the recorded
// inverse runs, then the escape, so the interpreter sees the slot as before.
TEST(CgContext, UndoRestoresTheOperandBeforeEscaping)
{
	const int32_t slot = 12;
	for (int32_t before : {1, 0x7ffffffe, -5}) {
		cg_harness h;
		cg_context &c = h.ctx;
		ASSERT_TRUE(gen_address(&c, R_BP, 4 * slot, ADDR_PURPOSE_STORE, OP_SIZE_4));
		ASSERT_TRUE(gen_insn(&c, INSN_ALU, OP_SIZE_4, ALU_ADD, INSN_FLAGS_USED | INSN_FLAGS_CARRY) &&
			    gen_address_offset(&c) && gen_address_offset(&c) && gen_one(&c, ARG_IMM) && gen_eight(&c, 5));
		code_exit_record *u = alloc_undo_label(&c);
		ASSERT_NE(u, nullptr);
		ASSERT_TRUE(gen_jmp_cond(&c, OP_SIZE_4, COND_O, u->undo_label));
		u->undo_opcode = INSN_ALU;
		u->undo_size = OP_SIZE_4;
		u->undo_aux = ALU_SUB;
		u->undo_flags = INSN_FLAGS_USED | INSN_FLAGS_CARRY;
		size_t pos = insn_stream_position(&c);
		ASSERT_TRUE(gen_address_offset(&c) && gen_address_offset(&c) && gen_one(&c, ARG_IMM) && gen_eight(&c, 5));
		save_undo_parameters(&c, u, pos);
		cg_frame f(h);
		f[slot] = (uint32_t)before;
		cg_result r = h.run(f.fp);
		bool overflow = before > 0x7fffffff - 5;
		EXPECT_EQ(r.edx, overflow ? 2u * 2 : (uint32_t)CG_DONE) << before;
		EXPECT_EQ((int32_t)f[slot], overflow ? before : before + 5) << before;
	}
}

void undo_twice()
{
	cg_harness h;
	alloc_undo_label(&h.ctx);
	alloc_undo_label(&h.ctx);
}

void undo_of_36_bytes()
{
	cg_harness h;
	code_exit_record *u = alloc_undo_label(&h.ctx);
	size_t pos = insn_stream_position(&h.ctx);
	for (int i = 0; i < 3; i++) {
		gen_address(&h.ctx, R_BP, i, ADDR_PURPOSE_LOAD, OP_SIZE_4);
		gen_address_offset(&h.ctx);
	}
	for (int i = 0; i < 6; i++)
		gen_one(&h.ctx, R_AX);
	save_undo_parameters(&h.ctx, u, pos);
}

void record_past_the_code()
{
	cg_harness h;
	get_exit_record(&h.ctx, h.code + cg_harness::CODE, 0);
}

TEST(CgContextDeath, MalformedRequests)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(undo_twice(), ::testing::ExitedWithCode(127), "alloc_undo_label: undo label already allocated");
	EXPECT_EXIT(undo_of_36_bytes(), ::testing::ExitedWithCode(127), "undo_parameters is too small: 36 > 35");
	EXPECT_EXIT(alu_purpose(ALU_CMP), ::testing::ExitedWithCode(127), "alu_purpose: invalid alu 7");
	EXPECT_EXIT(alu_trap_purpose(ALU_OR), ::testing::ExitedWithCode(127), "alu_trap_purpose: invalid alu 1");
	EXPECT_EXIT(record_past_the_code(), ::testing::ExitedWithCode(127), "get_exit_record: invalid position 16, kind 0");
}

} // namespace
