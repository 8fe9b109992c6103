// Register choice by type and the allocation of frame slots to registers,
// under the processor features that decide where reals live.
#include "base/args.h"
#include "codegen/cg-ra.h"
#include "tests/codegen/cg_fixture.h"

namespace {

// The argument of type_get_fixed and type_get_real picks the width: in the tests below, fixed 2 is
// stored as 4 bytes, real 1 as 4 and real 2 as 8.
const type *i8() { return type_get_fixed(0, false); }
const type *i32() { return type_get_fixed(2, false); }
const type *i64() { return type_get_fixed(3, false); }
const type *real(unsigned k) { return type_get_real(k); }
const type record_type = {TYPE_TAG_RECORD, 0, 0, 4, 4};
const type flat_record_type = {TYPE_TAG_FLAT_RECORD, 1, 0, 8, 4};

// Each mask clears feature bits and leaves the rest set. NO_SSE drops sse2 and fp16 along with
// sse, so that reals are left with the x87 registers alone.
const uint32_t NO_SSE2 = ~F(sse2);
const uint32_t NO_FP16 = ~F(fp16);
const uint32_t NO_SSE = ~(F(sse) | F(sse2) | F(fp16));

// The registers a sequence of choices hands out; -1 = none.
std::vector<int> choose_all(uint32_t mask, std::vector<const type *> types)
{
	asm_init();
	cpu_feature_set_mask(mask);
	// One set of counters runs through the whole list, so each answer depends on the types before
	// it; a new call starts again from zero.
	register_counters c = {0, 0, 0};
	std::vector<int> out;
	for (const type *t : types)
		out.push_back(choose_register(&c, t));
	// The mask is global state: put back here so that later tests see every feature of the
	// processor.
	cpu_feature_set_mask(~0u);
	return out;
}

// Integers, pointers, bools, options and records compete for EBX alone, so the second of them gets
// -1. Reals count separately: five XMM registers from XMM3, or six x87 registers. A type that gets
// no register uses none up: after an int64 and a flat record, the int32 still gets EBX.
TEST(CodegenRa, ChooseRegister)
{
	const int X3 = R_XMM(3), BX = R_BX;
	struct {
		const char *name;
		uint32_t mask;
		std::vector<const type *> types;
		std::vector<int> regs;
	} cases[] = {
		{"two int32", ~0u, {i32(), i32()}, {BX, -1}},
		{"pointer, int8", ~0u, {type_get_unknown(), i8()}, {BX, -1}},
		{"int8 first", ~0u, {i8(), type_get_unknown()}, {BX, -1}},
		{"bool, option", ~0u, {type_get_bool(), type_get_flat_opt()}, {BX, -1}},
		{"record", ~0u, {&record_type}, {BX}},
		{"int64, flat record", ~0u, {i64(), &flat_record_type, i32()}, {-1, -1, BX}},
		{"six real64 with sse2", ~0u, {real(2), real(2), real(2), real(2), real(2), real(2)},
		 {X3, X3 + 1, X3 + 2, X3 + 3, X3 + 4, -1}},
		{"real64 without sse2", NO_SSE2, {real(2), real(1), real(2)}, {R_ST(0), X3, R_ST(1)}},
		{"seven x87", NO_SSE,
		 {real(3), real(2), real(1), real(3), real(3), real(3), real(3)},
		 {R_ST(0), R_ST(1), R_ST(2), R_ST(3), R_ST(4), R_ST(5), -1}},
		{"real80 with sse", ~0u, {real(3), real(2)}, {R_ST(0), X3}},
		{"real16 without fp16", NO_FP16, {real(0), real(2)}, {-1, X3}},
		{"int and real classes apart", ~0u, {real(1), i32(), real(1)}, {X3, BX, X3 + 1}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(choose_all(c.mask, c.types), c.regs);
	}
	// real16 goes to SSE only on a processor with fp16.
	asm_init();
	// Asked of the processor running the test, since the expected register depends on it.
	bool fp16 = cpu_test_feature(CPU_FEATURE_fp16);
	EXPECT_EQ(choose_all(~0u, {real(0)}), std::vector<int>{fp16 ? X3 : -1});
}

TEST(CodegenRa, ChooseRegistersForValues)
{
	asm_init();
	cg_harness h;
	// slots 10.. typed as listed
	auto run = [&](uint32_t mask, std::vector<const type *> types, std::vector<uint8_t> *regs,
		       std::vector<uint8_t> *sizes) {
		cpu_feature_set_mask(mask);
		std::vector<uint32_t> slots;
		for (size_t i = 0; i < types.size(); i++) {
			h.types[10 + i] = types[i];
			slots.push_back((uint32_t)(10 + i));
		}
		// One element more than there are values, all 0xee: the last must still be 0xee
		// afterwards, which shows that nothing is written past the count.
		regs->assign(types.size() + 1, 0xee);
		if (sizes)
			sizes->assign(types.size() + 1, 0xee);
		bool ok = choose_registers(&h.ctx, slots.data(), slots.size(), regs->data(), sizes ? sizes->data() : nullptr);
		cpu_feature_set_mask(~0u);
		return ok;
	};
	std::vector<uint8_t> regs, sizes;
	EXPECT_TRUE(run(~0u, {}, &regs, &sizes));

	EXPECT_TRUE(run(~0u, {i32(), real(2), real(1)}, &regs, &sizes));
	EXPECT_EQ(regs, (std::vector<uint8_t>{R_BX, R_XMM(3), R_XMM(4), 0xee}));
	EXPECT_EQ(sizes, (std::vector<uint8_t>{4, 8, 4, 0xee}));

	// The second int32 finds EBX taken: the call fails and its entry is 0xff, the -1 of no
	// register stored in a byte.
	EXPECT_FALSE(run(~0u, {i32(), i32()}, &regs, nullptr));
	EXPECT_EQ(regs[1], 0xff);

	// Every value has a register, but values never travel in x87 registers.
	EXPECT_FALSE(run(NO_SSE2, {real(2), real(2)}, &regs, &sizes));
	// The registers are filled in even though the call returns false.
	EXPECT_EQ(regs, (std::vector<uint8_t>{R_ST(0), R_ST(1), 0xee}));

	EXPECT_FALSE(run(~0u, {real(3)}, &regs, &sizes));
}

// A harness whose slots are untyped unless given, its lists empty.
struct ra_harness : cg_harness {
	ra_harness()
	{
		for (uint32_t i = 0; i < SLOTS; i++)
			types[i] = nullptr;
		// Emptied so that the lists read back afterwards hold only what the allocation put there.
		ctx.n_spill_slots = ctx.n_x87_slots = 0;
	}
	// By default the slot qualifies for a register through must_be_flat; with both flags false it
	// stays in memory.
	void slot(uint32_t s, const type *t, bool must_be_flat = true, bool must_be_data = false)
	{
		types[s] = t;
		vflag((int32_t)s, VARIABLE_FLAG_MUST_BE_FLAT, must_be_flat);
		vflag((int32_t)s, VARIABLE_FLAG_MUST_BE_DATA, must_be_data);
	}
	std::vector<int> map()
	{
		std::vector<int> m;
		for (uint32_t i = 0; i < SLOTS; i++)
			m.push_back(ctx.slot_regs[i]);
		return m;
	}
	// Two pointers in the braces select the range constructor, so this copies the first
	// n_spill_slots entries.
	std::vector<uint32_t> spills() { return {ctx.spill_slots, ctx.spill_slots + ctx.n_spill_slots}; }
	std::vector<uint32_t> x87s() { return {ctx.x87_slots, ctx.x87_slots + ctx.n_x87_slots}; }
};

TEST(CodegenRa, AllocateSlotRegisters)
{
	asm_init();
	{
		ra_harness h;
		h.slot(12, i32());
		h.slot(13, real(2), false, false); // neither flag: memory
		h.slot(14, type_get_unknown(), false, true);
		h.slot(15, i32());
		h.slot(16, real(2), false, true);
		h.slot(17, real(1));
		// A stale value in every entry: the allocation has to overwrite them all, untyped slots
		// included, or 0x77 shows up in the map.
		for (uint32_t i = 0; i < cg_harness::SLOTS; i++)
			h.ctx.slot_regs[i] = 0x77;
		ASSERT_TRUE(allocate_slot_registers(&h.ctx));
		std::vector<int> want(cg_harness::SLOTS, -1);
		// Slots are served in ascending order. Slot 12 takes EBX, so 14 and 15 qualify but stay in
		// memory; 13 has neither flag, which leaves XMM3 to 16 and XMM4 to 17.
		want[12] = R_BX;
		want[16] = R_XMM(3);
		want[17] = R_XMM(4);
		EXPECT_EQ(h.map(), want);
		EXPECT_EQ(h.ctx.first_typed_slot, 12u);
		// EBX survives upcalls; the XMM registers are written back around them.
		EXPECT_EQ(h.spills(), (std::vector<uint32_t>{16, 17}));
		EXPECT_TRUE(h.x87s().empty());
	}
	{
		// Without sse2 the only qualifying real goes to the x87 stack.
		cpu_feature_set_mask(NO_SSE2);
		ra_harness h;
		h.slot(11, real(2));
		h.slot(20, real(3));
		ASSERT_TRUE(allocate_slot_registers(&h.ctx));
		cpu_feature_set_mask(~0u);
		EXPECT_EQ(h.ctx.slot_regs[11], R_ST(0));
		EXPECT_EQ(h.ctx.slot_regs[20], R_ST(1));
		EXPECT_EQ(h.x87s(), (std::vector<uint32_t>{11, 20}));
		EXPECT_TRUE(h.spills().empty());
	}
	{
		// --chicken=cg-ra: everything in memory, the first typed slot still found.
		ra_harness h;
		h.slot(3, i32());
		h.slot(16, real(2));
		uint8_t saved = chicken;
		chicken |= CHICKEN_CG_RA;
		ASSERT_TRUE(allocate_slot_registers(&h.ctx));
		chicken = saved;
		EXPECT_EQ(h.map(), std::vector<int>(cg_harness::SLOTS, -1));
		EXPECT_EQ(h.ctx.first_typed_slot, 3u);
		EXPECT_TRUE(h.spills().empty());
	}
}

TEST(CodegenRa, AllocatedSlotsRunInTheirRegisters)
{
	// A slot allocated to EBX and one to XMM3 are loaded at entry, changed in
	// their registers and written back by the escape path.
	for_each_mask([](const cg_mask &m) {
		ra_harness h;
		// Slots 11 and 16 stay in memory as the sources of the copies; 12 and 13 are the register
		// slots they go to.
		h.slot(11, i32(), false, false);
		h.slot(12, i32());
		h.slot(13, real(2));
		h.slot(16, real(2), false, false);
		ASSERT_TRUE(allocate_slot_registers(&h.ctx));
		ASSERT_EQ(h.ctx.slot_regs[12], R_BX);
		bool sse2 = cpu_test_feature(CPU_FEATURE_sse2);
		EXPECT_EQ(h.ctx.slot_regs[13], sse2 ? R_XMM(3) : R_ST(0)) << m.name;
		ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_4, 0, 11, 0, false, R_AX));
		ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_4, 12, 0, R_AX));
		// Without sse2, slot 13 lives in ST(0) and no copy is generated for it, so its 1.5 must
		// survive the load at entry and the write back unchanged.
		if (sse2) {
			ASSERT_TRUE(gen_frame_load(&h.ctx, OP_SIZE_8, 0, 16, 0, false, R_XMM(0)));
			ASSERT_TRUE(gen_frame_store(&h.ctx, OP_SIZE_8, 13, 0, R_XMM(0)));
		}
		cg_frame fr(h);
		fr[11] = 1234;
		fr.set<double>(13, 1.5);
		fr.set<double>(16, -2.25);
		cg_result r = h.run(fr.fp);
		EXPECT_TRUE(r.done());
		EXPECT_EQ(fr[12], 1234u);
		EXPECT_EQ(fr.get<double>(13), sse2 ? -2.25 : 1.5);
	});
}

} // namespace
