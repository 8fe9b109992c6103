// OPCODE_IS_EXCEPTION and OPCODE_SYSTEM_PROPERTY on real frames: false where
// the code can prove it, the interpreter's turn (an escape) otherwise, and
// the runtime's answer to a property query.
#include "tests/codegen/cg_fixture.h"

#include "codegen/cg-ops.h"
#include "exec/ipfn.h"

namespace {

const int32_t SRC = 12, DST = 13;
// The escape of the harness's instruction (code word 2, kind 0).
const uint32_t ESCAPE = 4;

struct alignas(8) fake_data {
	uint32_t refcount;
	uint8_t tag;
	uint8_t pad[11];
};

TEST(CgOpsExc, IsExceptionOfAFlatSlot)
{
	fake_data boxed = {0, DATA_TAG_flat, {}};
	const uint32_t data_ptr = (uint32_t)(uintptr_t)&boxed;
	struct {
		const char *name;
		uint8_t flag;
		uint32_t value;
		bool escapes;
	} cases[] = {
		// A flat value is never looked at as a pointer, whatever its bits.
		{"flat value", 0, 0x12345679, false},
		{"boxed data", 1, data_ptr, false},
		{"thunk", 1, data_ptr + 1, true},
	};
	for_each_mask([&](const cg_mask &) {
		for (bool in_ebx : {false, true}) {
			cg_harness h;
			if (in_ebx)
				h.in_register(SRC, R_BX);
			h.types[DST] = type_get_bool();
			ASSERT_TRUE(gen_is_exception(&h.ctx, SRC, DST));
			EXPECT_EQ(h.ctx.flag_cache[DST], FLAG_CACHE_CLEAR);
			h.finish();
			for (auto &c : cases) {
				SCOPED_TRACE(c.name);
				cg_frame f(h);
				f.flag(SRC) = c.flag;
				f[SRC] = c.value;
				f[DST] = 0xffffffff;
				cg_result r = h.enter(f.fp);
				if (c.escapes) {
					EXPECT_EQ(r.edx, ESCAPE);
					EXPECT_EQ(f[DST], 0xffffffffu) << "the escape leaves the destination alone";
				} else {
					EXPECT_TRUE(r.done());
					EXPECT_EQ(f[DST] & 0xff, 0u);
				}
			}
		}
	});
}

TEST(CgOpsExc, IsExceptionOfAKnownFlatDataSlotNeedsNoTest)
{
	for (int how : {0, 1}) {
		cg_harness h;
		if (how)
			h.vflag(SRC, VARIABLE_FLAG_MUST_BE_DATA, 1);
		else
			h.ctx.flag_cache[SRC] = FLAG_CACHE_DATA;
		h.types[DST] = type_get_bool();
		ASSERT_TRUE(gen_is_exception(&h.ctx, SRC, DST));
		EXPECT_EQ(count_insns(h.ctx, INSN_CMP), 0u);
		EXPECT_EQ(count_insns(h.ctx, INSN_TEST), 0u);
		EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND), 0u);
		cg_frame f(h);
		f[DST] = 0xffffffff;
		ASSERT_TRUE(h.run(f.fp).done());
		EXPECT_EQ(f[DST] & 0xff, 0u);
	}
}

TEST(CgOpsExc, IsExceptionOfAPointerSlot)
{
	fake_data record = {0, DATA_TAG_record, {}};
	fake_data boxed = {0, DATA_TAG_flat, {}};
	const uint32_t rec = (uint32_t)(uintptr_t)&record, box = (uint32_t)(uintptr_t)&boxed;
	struct {
		const char *name;
		uint32_t value;
		bool escapes;
	} cases[] = {
		{"record", rec, false},
		{"thunk", rec + 1, true},
		// A boxed flat value may be a NaN, which counts as an exception.
		{"boxed flat value", box, true},
		// An emptied slot is no exception and has no tag to read.
		{"empty", 0, false},
	};
	for (bool in_ebx : {false, true}) {
		SCOPED_TRACE(in_ebx ? "EBX" : "memory");
		cg_harness h;
		h.types[SRC] = type_get_unknown();
		h.types[DST] = type_get_bool();
		if (in_ebx)
			h.in_register(SRC, R_BX);
		ASSERT_TRUE(gen_is_exception(&h.ctx, SRC, DST));
		h.finish();
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			cg_frame f(h);
			f.flag(SRC) = 1;
			f[SRC] = c.value;
			f[DST] = 0xffffffff;
			cg_result r = h.enter(f.fp);
			if (c.escapes) {
				EXPECT_EQ(r.edx, ESCAPE);
			} else {
				EXPECT_TRUE(r.done());
				EXPECT_EQ(f[DST] & 0xff, 0u);
			}
		}
	}
}

TEST(CgOpsExc, SystemProperty)
{
	// The runtime's upcall slots are filled by the object that holds u_ipret_init.
	u_ipret_init();
	ASSERT_NE(u_cg_upcall_vector[UPCALL_SYSTEM_PROPERTY], 0u);
	for_each_mask([&](const cg_mask &) {
		for (bool in_ebx : {false, true}) {
			cg_harness h;
			if (in_ebx)
				h.in_register(SRC, R_BX);
			h.in_register(20, R_XMM(3)); // written back around the call
			h.types[20] = type_get_real(2);
			ASSERT_TRUE(gen_system_property(&h.ctx, SRC, DST));
			EXPECT_EQ(h.ctx.flag_cache[SRC], FLAG_CACHE_CLEAR);
			EXPECT_EQ(h.ctx.flag_cache[DST], FLAG_CACHE_CLEAR);
			h.finish();
			for (uint32_t n : {1u, 2u, 8u, 0x7fffffffu, 12345u}) {
				cg_frame f(h);
				f[SRC] = n;
				f.set<double>(20, 2.5);
				ASSERT_TRUE(h.enter(f.fp).done());
				EXPECT_EQ((int32_t)f[DST], u_ipret_system_property(n)) << n;
				EXPECT_EQ(f.get<double>(20), 2.5);
			}
			EXPECT_EQ(u_ipret_system_property(12345), -1);
			// A pointer in the source goes to the interpreter.
			cg_frame f(h);
			f.flag(SRC) = 1;
			f[SRC] = 0x1000;
			f[DST] = 77;
			EXPECT_EQ(h.enter(f.fp).edx, ESCAPE);
			EXPECT_EQ(f[DST], 77u);
		}
	});
}

} // namespace
