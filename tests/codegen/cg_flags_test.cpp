// Frame flag bytes, the flag cache and the pointer and tag tests, run on a
// frame whose flag bytes and pointer slots the test sets.
#include "base/args.h"
#include "tests/codegen/cg_fixture.h"

namespace {

const int32_t A = 10, B = 11, C = 12, D = 13, OUT = 14, OUT2 = 15, P = 16, Q = 17, R = 18;

// Runs the body with the frame prepared by `set`; OUT is 1 when the body
// fell through to its end rather than jumping to `label`.
struct jump_probe {
	cg_harness h;
	uint32_t label;
	jump_probe() : label(alloc_label(&h.ctx)) {}
	bool end()
	{
		return gen_frame_store_imm_raw(&h.ctx, OP_SIZE_4, OUT, 0, 1) && gen_label(&h.ctx, label);
	}
};

TEST(CgFlags, FlagTestsAndStores)
{
	// jump_if_zero, set mode, flag before: jumped, flag after.
	for (bool jz : {false, true})
		for (unsigned mode : {FLAG_SET_NONE, FLAG_SET_CLEAR, FLAG_SET_SET})
			for (uint8_t before : {0, 1}) {
				jump_probe p;
				ASSERT_TRUE(gen_flag_test_jmp(&p.h.ctx, R_BP, A, 0, p.label, jz, mode) && p.end());
				cg_frame f(p.h);
				f[OUT] = 0;
				f.flag(A) = before;
				ASSERT_TRUE(p.h.run(f.fp).done());
				bool jumped = jz ? !before : before;
				EXPECT_EQ(f[OUT], jumped ? 0u : 1u) << jz << mode << (int)before;
				EXPECT_EQ(f.flag(A), mode == FLAG_SET_NONE ? before : mode == FLAG_SET_SET) << jz << mode << (int)before;
			}
	// Flag bytes of a record's slots, through its register; an indexed store.
	uint8_t record[64] = {};
	record[12 + 3] = 1;
	jump_probe p;
	ASSERT_TRUE(gen_load_constant(&p.h.ctx, R_SI, (int32_t)(uintptr_t)record) &&
		    gen_flag_test_jmp(&p.h.ctx, R_SI, 3, 12, p.label, false, FLAG_SET_CLEAR) &&
		    gen_flag_store(&p.h.ctx, R_SI, 4, 12, 1) && gen_load_constant(&p.h.ctx, R_CX, B) &&
		    gen_flag_store_indexed(&p.h.ctx, R_CX, 0, 1) && p.end());
	cg_frame f(p.h);
	f[OUT] = 0;
	ASSERT_TRUE(p.h.run(f.fp).done());
	EXPECT_EQ(f[OUT], 0u);
	EXPECT_EQ(record[15], 0);
	EXPECT_EQ(record[16], 0) << "the store after the jump is on the fall-through path only";
	EXPECT_EQ(f.flag(B), 0) << "jumped over";
}

TEST(CgFlags, ListTests)
{
	const std::vector<std::vector<uint32_t>> lists = {{}, {5}, {5, 5}, {7, 5}, {5, 5, 7}, {9, 2, 4}, {30, 1, 22, 8}};
	for (const auto &list : lists) {
		std::vector<uint32_t> sorted = list;
		jump_probe p;
		ASSERT_TRUE(gen_flag_test_list_jmp(&p.h.ctx, sorted.data(), sorted.size(), p.label) && p.end());
		EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
		if (list.size() >= 3) {
			EXPECT_EQ(count_insns(p.h.ctx, INSN_ALU_NARROW), list.size() - 1) << "one OR per further slot";
		}
		p.h.finish();
		cg_frame f(p.h);
		// No flag set, each listed flag alone, and an unlisted one.
		for (int k = -1; k <= (int)list.size(); k++) {
			memset(f.fp, 0, 4 * cg_harness::FIRST);
			uint32_t slot = k < 0 ? 0 : k < (int)list.size() ? list[k] : 31;
			if (k >= 0)
				f.flag(slot) = 1;
			f[OUT] = 0;
			ASSERT_TRUE(p.h.enter(f.fp).done());
			bool listed = k >= 0 && k < (int)list.size();
			EXPECT_EQ(f[OUT], listed ? 0u : 1u) << list.size() << " slot " << slot;
		}
	}
}

// The same flat additions with and without the cache: fewer flag tests,
// the same frame.
TEST(CgFlagCache, FewerTestsSameFrame)
{
	unsigned tests[2];
	for (bool cached : {true, false}) {
		uint8_t saved = chicken;
		chicken = cached ? 0 : CHICKEN_CG_FLAG_CACHE;
		cg_harness h;
		cg_context *c = &h.ctx;
		uint32_t esc = alloc_escape_label(c, h.code + 2, 0);
		auto add = [&](int32_t dst, int32_t x, int32_t y) {
			bool ok = flag_cache_test_flat_2(c, x, y, esc);
			flag_cache_mark_clear(c, x);
			flag_cache_mark_clear(c, y);
			ok = ok && gen_frame_load(c, OP_SIZE_4, EXTEND_NONE, x, 0, false, R_AX) &&
			     gen_frame_load_op(c, OP_SIZE_4, EXTEND_NONE, ALU_ADD, 1, y, 0, false, R_AX) &&
			     gen_frame_store(c, OP_SIZE_4, dst, 0, R_AX);
			flag_cache_mark_clear(c, dst);
			return ok;
		};
		ASSERT_TRUE(add(OUT, A, B) && add(OUT2, OUT, A) && add(OUT, OUT2, B));
		// A pointer stored into P sets its flag byte: the pointer test needs
		// no code; taken out again, P is flat.
		ASSERT_TRUE(gen_frame_load(c, OP_SIZE_4, EXTEND_NONE, Q, 0, false, R_CX) &&
			    gen_pointer_store(c, P, R_CX, false, true) && flag_cache_test_pointer(c, P, esc) &&
			    gen_take_pointer(c, P, true, R_DX) && gen_frame_store(c, OP_SIZE_4, R, 0, R_DX) &&
			    flag_cache_test_flat(c, P, esc));
		tests[cached] = count_insns(h.ctx, INSN_CMP) + count_insns(h.ctx, INSN_ALU_NARROW);
		h.finish();
		cg_frame f(h);
		f[A] = 3, f[B] = 4, f[Q] = 0x1000;
		ASSERT_TRUE(h.enter(f.fp).done());
		EXPECT_EQ(f[OUT2], 10u);
		EXPECT_EQ(f[OUT], 14u);
		EXPECT_EQ(f[R], 0x1000u);
		EXPECT_EQ(f.flag(P), 0);
		f.flag(B) = 1;
		EXPECT_EQ(h.enter(f.fp).edx, 4u) << "a pointer in B escapes";
		chicken = saved;
	}
	EXPECT_EQ(tests[true], 1u);
	EXPECT_EQ(tests[false], 5u);
}

TEST(CgFlagCache, WhatIsKnown)
{
	cg_harness h;
	cg_context *c = &h.ctx;
	uint32_t l = alloc_label(c);
	h.vflag(D, VARIABLE_FLAG_MUST_BE_FLAT, 1);
	// A must_be_flat slot is never tested.
	ASSERT_TRUE(flag_cache_test_flat(c, D, l));
	EXPECT_EQ(c->insn_out_len, 0u);
	// Three slots, one known clear: a pair test.
	flag_cache_mark_clear(c, A);
	ASSERT_TRUE(flag_cache_test_flat_3(c, B, A, C, l));
	EXPECT_EQ(count_insns(*c, INSN_ALU_NARROW), 1u);
	EXPECT_EQ(count_insns(*c, INSN_CMP), 0u);
	// Forgotten at a join point.
	size_t len = c->insn_out_len;
	flag_cache_reset(c);
	ASSERT_TRUE(flag_cache_test_flat(c, A, l));
	EXPECT_GT(c->insn_out_len, len);
	// A pointer known set needs no pointer test; boxed slots never do.
	flag_set(c, B, false);
	EXPECT_TRUE(flag_cache_is_set(c, B));
	EXPECT_FALSE(flag_cache_is_clear(c, B));
	len = c->insn_out_len;
	h.types[C] = &type_builtin[TYPE_TAG_UNKNOWN];
	ASSERT_TRUE(flag_cache_test_pointer(c, B, l) && flag_cache_test_pointer(c, C, l));
	EXPECT_EQ(c->insn_out_len, len);
	h.vflag(C, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
	ASSERT_TRUE(flag_cache_test_pointer(c, C, l));
	EXPECT_GT(c->insn_out_len, len);
	// A thunk test that escapes proves the slot holds data; one to an
	// ordinary label does not.
	uint32_t esc = alloc_escape_label(c, h.code + 1, 0);
	ASSERT_TRUE(gen_thunk_test_jmp(c, R_AX, P, l));
	EXPECT_FALSE(flag_cache_is_data(c, P));
	ASSERT_TRUE(gen_thunk_test_jmp(c, R_AX, P, esc));
	EXPECT_TRUE(flag_cache_is_data(c, P));
	len = c->insn_out_len;
	ASSERT_TRUE(gen_thunk_test_jmp(c, R_AX, P, esc));
	EXPECT_EQ(c->insn_out_len, len);
	flag_cache_forget(c, P);
	EXPECT_FALSE(flag_cache_is_data(c, P));
	h.vflag(Q, VARIABLE_FLAG_MUST_BE_DATA, 1);
	EXPECT_TRUE(flag_cache_is_data(c, Q));
}

// Heap objects as generated code sees them: reference count, then tag.
struct object {
	uint32_t refcount;
	uint8_t tag;
	uint8_t pad[3];
};
uint32_t data_ptr(object &o) { return (uint32_t)(uintptr_t)&o; }
uint32_t thunk_ptr(object &o) { return (uint32_t)(uintptr_t)&o + 1; }

// One thunk test for several pointer slots, some in registers; and the
// entry checks of must_be_flat and must_be_data.
TEST(CgFlagCache, ThunkListsAndEntryChecks)
{
	object flat{0, DATA_TAG_array_flat, {}}, rec{0, DATA_TAG_record, {}};
	const uint32_t slots[] = {P, Q, R};
	for (int layout = 0; layout < 3; layout++) { // none, the first two, the last in registers
		jump_probe p;
		if (layout == 1)
			p.h.in_register(P, R_BX), p.h.in_register(Q, R_SI);
		if (layout == 2)
			p.h.in_register(R, R_BX);
		ASSERT_TRUE(gen_thunk_test_list_jmp(&p.h.ctx, slots, 3, p.label) && p.end());
		p.h.finish();
		cg_frame f(p.h);
		for (int thunk = -1; thunk < 3; thunk++) {
			for (int i = 0; i < 3; i++)
				f[slots[i]] = i == thunk ? thunk_ptr(rec) : data_ptr(flat);
			f[OUT] = 0;
			ASSERT_TRUE(p.h.enter(f.fp).done());
			EXPECT_EQ(f[OUT], thunk < 0 ? 1u : 0u) << layout << " " << thunk;
		}
	}
	// must_be_data 1 for P, 2 for Q (an argument, so it may be empty) and
	// for R, whose tag is read only when its flag byte says it holds a
	// pointer (a damaged file can give the promise to an inline value).
	for (bool per_slot : {false, true}) {
		jump_probe p;
		p.h.vflag(A, VARIABLE_FLAG_MUST_BE_FLAT, 1);
		p.h.vflag(P, VARIABLE_FLAG_MUST_BE_DATA, 1);
		p.h.vflag(Q, VARIABLE_FLAG_MUST_BE_DATA, 2);
		p.h.vflag(Q, VARIABLE_FLAG_ARGUMENT, 1);
		p.h.vflag(R, VARIABLE_FLAG_MUST_BE_DATA, 2);
		const uint32_t live[] = {A, B, P, Q, R};
		ASSERT_TRUE(entry_check_must_be_flat(&p.h.ctx, live, 5, p.label) &&
			    entry_check_must_be_data(&p.h.ctx, live, 5, per_slot, p.label) && p.end());
		p.h.finish();
		cg_frame f(p.h);
		const struct {
			uint8_t flag_a, flag_b;
			uint32_t p, q;
			uint8_t flag_r;
			uint32_t r;
			bool passes;
		} cases[] = {
			{0, 1, data_ptr(rec), data_ptr(flat), 1, data_ptr(flat), true},
			{1, 0, data_ptr(rec), data_ptr(flat), 1, data_ptr(flat), false},
			{0, 0, thunk_ptr(rec), data_ptr(flat), 1, data_ptr(flat), false},
			{0, 0, data_ptr(rec), 0, 1, data_ptr(flat), true},
			{0, 0, data_ptr(rec), data_ptr(rec), 1, data_ptr(flat), false},
			{0, 0, data_ptr(rec), thunk_ptr(flat), 1, data_ptr(flat), false},
			{0, 0, data_ptr(rec), data_ptr(flat), 1, data_ptr(rec), false},
			{0, 0, data_ptr(rec), data_ptr(flat), 0, 0, true},
		};
		for (auto &k : cases) {
			memset(f.fp, 0, 4 * cg_harness::FIRST);
			f.flag(A) = k.flag_a, f.flag(B) = k.flag_b, f.flag(P) = f.flag(Q) = 1, f.flag(R) = k.flag_r;
			f[P] = k.p, f[Q] = k.q, f[R] = k.r, f[OUT] = 0;
			ASSERT_TRUE(p.h.enter(f.fp).done());
			EXPECT_EQ(f[OUT], k.passes ? 1u : 0u) << per_slot << " " << &k - cases;
		}
	}
	// Register-held slots are reloaded from the frame.
	cg_harness h;
	h.in_register(A, R_BX);
	const uint32_t live[] = {A, B};
	ASSERT_TRUE(gen_load_constant(&h.ctx, R_BX, 1) && entry_reload_register_slots(&h.ctx, live, 2) &&
		    gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT, 0, R_BX));
	cg_frame f(h);
	f[A] = 55;
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f[OUT], 55u);
}

TEST(CgPointers, TagAndReferenceCountTests)
{
	object o{};
	const struct {
		unsigned tag, cond;
		bool is_signed;
		uint8_t object_tag;
		bool jumps;
	} cases[] = {
		{5, COND_A, false, 0x90, true},   {5, COND_A, true, 0x90, false}, {5, COND_E, true, 5, true},
		{5, COND_E, false, 6, false},     {5, COND_B, true, 0x90, true},  {5, COND_AE, true, 5, true},
		{5, COND_BE, true, 6, false},
	};
	for (auto &k : cases) {
		jump_probe p;
		ASSERT_TRUE(gen_load_constant(&p.h.ctx, R_SI, (int32_t)data_ptr(o)) &&
			    gen_cmp_tag_jmp(&p.h.ctx, R_SI, k.tag, k.cond, p.label, k.is_signed) && p.end());
		cg_frame f(p.h);
		o.tag = k.object_tag;
		f[OUT] = 0;
		ASSERT_TRUE(p.h.run(f.fp).done());
		EXPECT_EQ(f[OUT], k.jumps ? 0u : 1u) << &k - cases;
	}
	// Falls through only for an unshared object of the tag.
	jump_probe p;
	ASSERT_TRUE(gen_load_constant(&p.h.ctx, R_DX, (int32_t)data_ptr(o)) &&
		    gen_test_tag_exclusive(&p.h.ctx, R_DX, DATA_TAG_record, p.label) &&
		    gen_cmp_refcount_jmp(&p.h.ctx, R_DX, 7, COND_E, p.label) && p.end());
	p.h.finish();
	cg_frame f(p.h);
	const struct {
		uint32_t refcount;
		uint8_t tag;
		bool falls;
	} objects[] = {{0, DATA_TAG_record, true},  {1, DATA_TAG_record, false}, {0xffffffff, DATA_TAG_record, false},
		       {0, DATA_TAG_option, false}, {7, DATA_TAG_record, false}};
	for (auto &k : objects) {
		o.refcount = k.refcount, o.tag = k.tag, f[OUT] = 0;
		ASSERT_TRUE(p.h.enter(f.fp).done());
		EXPECT_EQ(f[OUT], k.falls ? 1u : 0u) << k.refcount;
	}
}

// Taking a slot's pointer: a new reference unless the slot's own moves; a
// pointer-typed argument decides by its flag byte at run time.
TEST(CgPointers, TakePointer)
{
	object o{};
	const struct {
		bool dies, argument;
		int cache; // -1 unknown, 0 known clear, 1 known set
		uint8_t flag;
		uint32_t value;
		unsigned references;
	} cases[] = {
		{false, false, -1, 1, 1, 1}, {true, false, -1, 1, 1, 0},  {true, true, -1, 1, 1, 0},
		{true, true, -1, 0, 1, 1},   {true, true, -1, 0, 0, 0},   {true, true, 1, 1, 1, 0},
		{true, true, 0, 0, 1, 1},
	};
	for (auto &k : cases) {
		cg_harness h;
		h.in_register(B, R_BX);
		if (k.argument) {
			h.vflag(P, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
			h.vflag(P, VARIABLE_FLAG_ARGUMENT, 1);
		}
		if (k.cache == 0)
			flag_cache_mark_clear(&h.ctx, P);
		if (k.cache == 1)
			flag_set(&h.ctx, P, true);
		ASSERT_TRUE(gen_take_pointer(&h.ctx, P, k.dies, R_DI) &&
			    gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT, 0, R_DI));
		if (k.dies) {
			EXPECT_TRUE(flag_cache_is_clear(&h.ctx, P));
		}
		cg_frame f(h);
		uint32_t ptr = k.value ? data_ptr(o) : 0;
		f[P] = ptr, f.flag(P) = k.flag, f[B] = 9;
		ASSERT_TRUE(h.run(f.fp).done());
		unsigned idx = (unsigned)(&k - cases);
		EXPECT_EQ(f[OUT], ptr) << idx;
		EXPECT_EQ(cg_upcalls::references, k.references) << idx;
		if (k.references) {
			EXPECT_EQ(cg_upcalls::last_reference, ptr) << idx;
		}
		EXPECT_EQ(f.flag(P), k.dies ? 0 : k.flag) << idx;
		EXPECT_EQ(f[P], k.dies && k.argument ? 0u : ptr) << idx;
		EXPECT_EQ(f[B], 9u) << "register-held slots survive the call";
		EXPECT_EQ(cg_upcalls::misaligned, 0u);
	}
}

// Storing an owned pointer checks the slot's must_be_data promise after the
// store and leaves, if it fails, to the next instruction.
TEST(CgPointers, PointerStore)
{
	object flat{0, DATA_TAG_array_flat, {}}, rec{0, DATA_TAG_record, {}};
	{
		cg_harness h;
		ASSERT_TRUE(gen_pointer_store(&h.ctx, P, R_AX, false, false));
		EXPECT_EQ(count_insns(h.ctx, INSN_MOV), 2u) << "the flag store and the frame store";
		EXPECT_TRUE(flag_cache_is_set(&h.ctx, P));
	}
	for (bool borrowed : {false, true}) {
		cg_harness h;
		h.vflag(P, VARIABLE_FLAG_MUST_BE_DATA, 2);
		uint32_t esc = alloc_escape_label(&h.ctx, h.code + 1, 0);
		ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, EXTEND_NONE, A, 0, false, R_AX));
		if (borrowed)
			ASSERT_TRUE(gen_pointer_store_checked(&h.ctx, P, R_AX, POINTER_STORE_BORROWED, esc));
		else
			ASSERT_TRUE(gen_pointer_store(&h.ctx, P, R_AX, true, false));
		EXPECT_EQ(borrowed ? flag_cache_is_clear(&h.ctx, P) : flag_cache_is_set(&h.ctx, P), true);
		h.finish();
		cg_frame f(h);
		const uint32_t next = 2 * (uint32_t)(h.ctx.code_cursor - h.code) + 1;
		const struct {
			uint32_t value;
			uint32_t edx;
		} cases[] = {{data_ptr(flat), CG_DONE}, {data_ptr(rec), borrowed ? 2u : next},
			     {thunk_ptr(flat), borrowed ? 2u : next}};
		for (auto &k : cases) {
			cg_upcalls::reset();
			f[A] = k.value, f[P] = 0, f.flag(P) = 0;
			EXPECT_EQ(h.enter(f.fp).edx, k.edx) << borrowed << " " << &k - cases;
			EXPECT_EQ(cg_upcalls::references, borrowed ? 0u : 1u);
			if (borrowed) {
				EXPECT_EQ(f.flag(P), 0);
				EXPECT_EQ(f[P], k.edx == CG_DONE ? k.value : 0u);
			} else {
				EXPECT_EQ(f.flag(P), 1);
				EXPECT_EQ(f[P], k.value) << "the store is complete before the check";
			}
		}
	}
	// Pointers into registers.
	cg_harness h;
	h.in_register(P, R_BX);
	unsigned out;
	ASSERT_TRUE(gen_slot_register_or_load(&h.ctx, P, R_AX, &out));
	EXPECT_EQ(out, (unsigned)R_BX);
	ASSERT_TRUE(gen_pointer_get(&h.ctx, Q, R_CX, &out, 0));
	EXPECT_EQ(out, (unsigned)R_CX);
	ASSERT_TRUE(gen_pointer_add(&h.ctx, R_DX, R_CX, 8) && gen_pointer_move(&h.ctx, R_SI, R_BX) &&
		    gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT, 0, R_DX) &&
		    gen_frame_store_raw(&h.ctx, OP_SIZE_4, R_BP, OUT2, 0, R_SI));
	cg_frame f(h);
	f[P] = 100, f[Q] = 200;
	ASSERT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f[OUT], 208u);
	EXPECT_EQ(f[OUT2], 100u);
}

void flag_set_on_flat_slot()
{
	cg_harness h;
	h.vflag(C, VARIABLE_FLAG_MUST_BE_FLAT, 1);
	flag_set(&h.ctx, C, false);
}
void flat_slot_recorded_as_pointer()
{
	cg_harness h;
	h.ctx.flag_cache[C] = FLAG_CACHE_SET;
	h.vflag(C, VARIABLE_FLAG_MUST_BE_FLAT, 1);
	flag_cache_is_clear(&h.ctx, C);
}
void tag_test_in_ecx()
{
	cg_harness h;
	gen_test_tag(&h.ctx, P, R_CX, 1);
}
void invalid_set_mode()
{
	cg_harness h;
	gen_flag_test_jmp(&h.ctx, R_BP, A, 0, 1, false, 3);
}

TEST(CgFlagsDeath, MalformedRequests)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(flag_set_on_flat_slot(), ::testing::ExitedWithCode(127), "flag_set: cgtest: setting slot 12 as not flat");
	EXPECT_EXIT(flat_slot_recorded_as_pointer(), ::testing::ExitedWithCode(127),
		    "flag_must_be_flat: cgtest: must_be_flat slot 12 is not flat");
	EXPECT_EXIT(tag_test_in_ecx(), ::testing::ExitedWithCode(127), "gen_test_tag: conflicting register 1");
	EXPECT_EXIT(invalid_set_mode(), ::testing::ExitedWithCode(127), "gen_flag_test_jmp: invalid set mode 3");
}

} // namespace
