// Selects run on real frames: flat values of every size class by conditional
// move, blend or branches, with the destination shared with an operand and
// operands in registers; constants without a branch; pointers with their
// references.
#include "codegen/cg-ops.h"
#include "tests/codegen/cg_fixture.h"

namespace {

const int32_t COND = 10, A = 11, B = 15, OUT = 19, P = 23, Q = 24, PDST = 25;

const type record16 = {TYPE_TAG_FLAT_RECORD, 1, 0, 16, 4};

struct flat_type {
	const char *name;
	const struct type *t;
};

std::vector<flat_type> flat_types()
{
	return {{"int8", type_get_fixed(0, false)},   {"int16", type_get_fixed(1, false)},
		{"int32", type_get_fixed(2, false)},  {"int64", type_get_fixed(3, false)},
		{"real32", type_get_real(1)},         {"real64", type_get_real(2)},
		{"real80", type_get_real(3)},         {"record16", &record16}};
}

enum select_layout { S_MEMORY, S_DST_IS_A, S_DST_IS_B, S_A_REG, S_DST_REG, S_COND_REG };
const char *const select_layout_names[] = {"memory", "dst=a", "dst=b", "a reg", "dst reg", "cond reg"};

// The register the allocator would give a value of type t, or 0.
unsigned value_register(const struct type *t)
{
	if (TYPE_TAG_IS_REAL(t->tag)) {
		unsigned k = t->tag - TYPE_TAG_REAL;
		if ((k == 1 && cpu_test_feature(CPU_FEATURE_sse)) || (k == 2 && cpu_test_feature(CPU_FEATURE_sse2)))
			return R_XMM(3);
		return k ? R_ST(0) : 0;
	}
	return t->size <= 4 ? R_BX : 0;
}

void check_select_flat(const flat_type &ft, select_layout lay)
{
	cg_harness h;
	h.types[COND] = type_get_bool();
	h.types[A] = h.types[B] = h.types[OUT] = ft.t;
	int32_t a = A, b = B, dst = OUT;
	if (lay == S_DST_IS_A)
		dst = a;
	if (lay == S_DST_IS_B)
		dst = b;
	unsigned reg = value_register(ft.t);
	if (lay == S_A_REG || lay == S_DST_REG) {
		if (!reg)
			return;
		h.in_register(lay == S_A_REG ? A : OUT, reg);
	}
	if (lay == S_COND_REG)
		h.in_register(COND, R_BX);
	ASSERT_TRUE(gen_select_flat(&h.ctx, COND, a, b, dst));
	h.finish();
	cg_frame f(h);
	unsigned n = ft.t->size;
	uint8_t va[16], vb[16];
	for (unsigned i = 0; i < 16; i++)
		va[i] = (uint8_t)(0xa1 + 3 * i), vb[i] = (uint8_t)(0x17 + 5 * i);
	if (TYPE_TAG_IS_REAL(ft.t->tag)) {
		// Values the x87 loads and stores unchanged.
		long double x = 1.25L, y = -3.5L;
		if (ft.t->tag == TYPE_TAG_REAL + 1) {
			float fx = (float)x, fy = (float)y;
			memcpy(va, &fx, 4), memcpy(vb, &fy, 4);
		} else if (ft.t->tag == TYPE_TAG_REAL + 2) {
			double dx = (double)x, dy = (double)y;
			memcpy(va, &dx, 8), memcpy(vb, &dy, 8);
		} else {
			memcpy(va, &x, 10), memcpy(vb, &y, 10);
			n = 10;
		}
	}
	for (uint8_t c : {0, 1, 0x80}) {
		for (uint32_t s = A; s < OUT + 4; s++)
			f[s] = 0xeeeeeeee;
		memcpy(&f[a], va, n);
		memcpy(&f[b], vb, n);
		f[COND] = 0x5a5a5a00u | c;
		ASSERT_TRUE(h.enter(f.fp).done());
		const uint8_t *want = c ? vb : va;
		EXPECT_EQ(0, memcmp(&f[dst], want, n)) << "bool " << (int)c;
		if (n < 2 && dst == OUT) {
			EXPECT_EQ(((uint8_t *)&f[dst])[2], 0xee) << "bool " << (int)c << ": wrote past the word";
		}
	}
}

TEST(CgSelect, FlatValuesEveryStrategy)
{
	for_each_mask([&](const cg_mask &) {
		for (const flat_type &ft : flat_types())
			for (int lay = S_MEMORY; lay <= S_COND_REG; lay++) {
				SCOPED_TRACE(std::string(ft.name) + " " + select_layout_names[lay]);
				check_select_flat(ft, (select_layout)lay);
				ASSERT_FALSE(HasFailure());
			}
	});
}

// int8 by conditional move works on 16-bit words; real32 with SSE4.1 blends;
// real64 and wide values branch.
TEST(CgSelect, StrategyByType)
{
	asm_init();
	const struct {
		const struct type *t;
		unsigned cmov, blend, jumps;
	} cases[] = {
		{type_get_fixed(0, false), 1, 0, 0},
		{type_get_real(1), 0, 1, 0},
		{type_get_real(2), 0, 0, 2},
		{&record16, 0, 0, 2},
	};
	for (auto &k : cases) {
		cg_harness h;
		h.types[COND] = type_get_bool();
		h.types[A] = h.types[B] = h.types[OUT] = k.t;
		ASSERT_TRUE(gen_select_flat(&h.ctx, COND, A, B, OUT));
		EXPECT_EQ(count_insns(h.ctx, INSN_CMOV), k.cmov);
		EXPECT_EQ(count_insns(h.ctx, INSN_SSE_BLEND), k.blend);
		EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND) + count_insns(h.ctx, INSN_JMP), k.jumps);
	}
}

TEST(CgSelect, Constants)
{
	const struct {
		unsigned size;
		uint32_t f, t;
	} cases[] = {
		{0, 0, 1}, {0, 5, 7}, {1, 0xffff8000u, 0x7fff}, {2, 5, 7}, {2, 0, 0xffffffffu}, {2, 0xc0000000u, 0x3ffffffe},
		{3, 0, 1}, {3, 5, 7}, {3, 0xffffffffu, 3}, {3, 0x3ffffffe, 0xc0000000u},
	};
	for (auto &k : cases) {
		for (bool in_reg : {false, true}) {
			cg_harness h;
			h.types[COND] = type_get_bool();
			h.types[OUT] = type_get_fixed(k.size, false);
			if (in_reg && k.size < 3)
				h.in_register(OUT, R_BX);
			ASSERT_TRUE(gen_select_const(&h.ctx, k.size, COND, k.f, k.t, OUT));
			h.finish();
			cg_frame f(h);
			for (uint8_t c : {0, 1}) {
				f[OUT] = f[OUT + 1] = 0xeeeeeeee;
				f[COND] = c;
				ASSERT_TRUE(h.enter(f.fp).done());
				int64_t want = (int32_t)(c ? k.t : k.f);
				unsigned bytes = 1u << k.size;
				EXPECT_EQ(0, memcmp(&f[OUT], &want, bytes))
					<< "size " << k.size << " " << k.f << "/" << k.t << " bool " << (int)c;
			}
		}
	}
}

// Without the release flags both operands keep their values: the chosen
// pointer gets a reference and the destination owns it.
TEST(CgSelect, PointersTakeAReference)
{
	cg_harness h;
	h.types[COND] = type_get_bool();
	h.types[P] = h.types[Q] = h.types[PDST] = type_get_unknown();
	ASSERT_TRUE(gen_select_ptr(&h.ctx, COND, P, Q, PDST, 0));
	h.finish();
	cg_frame f(h);
	for (uint8_t c : {0, 1}) {
		cg_upcalls::reset();
		f[P] = 0x1000, f[Q] = 0x2000, f[PDST] = 0;
		f.flag(P) = f.flag(Q) = 1;
		f.flag(PDST) = 0;
		f[COND] = c;
		ASSERT_TRUE(h.enter(f.fp).done());
		EXPECT_EQ(f[PDST], c ? 0x2000u : 0x1000u);
		EXPECT_NE(f.flag(PDST), 0);
		EXPECT_EQ(cg_upcalls::references, 1u);
		EXPECT_EQ(cg_upcalls::last_reference, f[PDST]);
		EXPECT_EQ(f.flag(P), 1);
		EXPECT_EQ(f.flag(Q), 1);
	}
}

} // namespace
