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

// Bool bytes as ranges, "2-255 7", for a failure message.
std::string byte_ranges(const std::vector<unsigned> &v)
{
	std::string out;
	for (size_t i = 0; i < v.size();) {
		size_t j = i;
		while (j + 1 < v.size() && v[j + 1] == v[j] + 1)
			j++;
		out += (out.empty() ? "" : " ") + std::to_string(v[i]) + (j > i ? "-" + std::to_string(v[j]) : "");
		i = j + 1;
	}
	return out;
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
	unsigned n = ft.t->tag == TYPE_TAG_REAL + 3 ? 10 : ft.t->size;
	// Value pairs (false, true): plain bytes; for reals also a quiet NaN
	// with a payload against a negative zero, which every path must move
	// bit for bit.
	struct pair {
		uint8_t v[2][16];
	};
	std::vector<pair> pairs(1);
	for (unsigned i = 0; i < 16; i++)
		pairs[0].v[0][i] = (uint8_t)(0xa1 + 3 * i), pairs[0].v[1][i] = (uint8_t)(0x17 + 5 * i);
	if (TYPE_TAG_IS_REAL(ft.t->tag)) {
		auto put = [&](pair &p, int k, long double x, uint64_t nan_bits) {
			if (ft.t->tag == TYPE_TAG_REAL + 1) {
				float v = (float)x;
				uint32_t bits = (uint32_t)nan_bits;
				nan_bits ? memcpy(p.v[k], &bits, 4) : memcpy(p.v[k], &v, 4);
			} else if (ft.t->tag == TYPE_TAG_REAL + 2) {
				double v = (double)x;
				nan_bits ? memcpy(p.v[k], &nan_bits, 8) : memcpy(p.v[k], &v, 8);
			} else if (nan_bits) {
				uint16_t top = 0x7fff;
				memcpy(p.v[k], &nan_bits, 8), memcpy(p.v[k] + 8, &top, 2);
			} else {
				memcpy(p.v[k], &x, 10);
			}
		};
		pairs.resize(2);
		put(pairs[0], 0, 1.25L, 0), put(pairs[0], 1, -3.5L, 0);
		uint64_t nan = ft.t->tag == TYPE_TAG_REAL + 1   ? 0x7fc01234u
			       : ft.t->tag == TYPE_TAG_REAL + 2 ? 0x7ff8000000001234ull
								: 0xc000000000001234ull;
		put(pairs[1], 0, 0, nan), put(pairs[1], 1, -0.0L, 0);
	}
	// Every byte is a bool: 0 false, anything else true. The bytes that
	// select wrongly are gathered so that a case reports once.
	for (const pair &p : pairs) {
		std::vector<unsigned> wrong, past;
		for (unsigned c = 0; c < 256; c++) {
			for (uint32_t s = A; s < OUT + 4; s++)
				f[s] = 0xeeeeeeee;
			memcpy(&f[a], p.v[0], n);
			memcpy(&f[b], p.v[1], n);
			f[COND] = 0x5a5a5a00u | c;
			ASSERT_TRUE(h.enter(f.fp).done()) << "bool " << c;
			if (memcmp(&f[dst], p.v[c ? 1 : 0], n))
				wrong.push_back(c);
			if (n < 2 && dst == OUT && ((uint8_t *)&f[dst])[2] != 0xee)
				past.push_back(c);
		}
		const char *values = &p == &pairs[0] ? "" : " (NaN, -0)";
		EXPECT_EQ(byte_ranges(wrong), "") << "bools that selected the other value" << values;
		EXPECT_EQ(byte_ranges(past), "") << "bools whose select wrote past the word" << values;
	}
}

TEST(CgSelect, FlatValuesEveryStrategy)
{
	for_each_mask([&](const cg_mask &) {
		for (const flat_type &ft : flat_types())
			for (int lay = S_MEMORY; lay <= S_COND_REG; lay++) {
				SCOPED_TRACE(std::string(ft.name) + " " + select_layout_names[lay]);
				check_select_flat(ft, (select_layout)lay);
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
		// 0: both in the frame, 1: the result in a register, 2: the bool.
		for (int in_reg : {0, 1, 2}) {
			cg_harness h;
			h.types[COND] = type_get_bool();
			h.types[OUT] = type_get_fixed(k.size, false);
			if (in_reg == 1 && k.size < 3)
				h.in_register(OUT, R_BX);
			if (in_reg == 2)
				h.in_register(COND, R_BX);
			ASSERT_TRUE(gen_select_const(&h.ctx, k.size, COND, k.f, k.t, OUT));
			h.finish();
			cg_frame f(h);
			std::vector<unsigned> wrong;
			for (unsigned c = 0; c < 256; c++) {
				f[OUT] = f[OUT + 1] = 0xeeeeeeee;
				f[COND] = 0x5a5a5a00u | c;
				ASSERT_TRUE(h.enter(f.fp).done());
				int64_t want = (int32_t)(c ? k.t : k.f);
				unsigned bytes = 1u << k.size;
				if (memcmp(&f[OUT], &want, bytes))
					wrong.push_back(c);
			}
			EXPECT_EQ(byte_ranges(wrong), "") << "size " << k.size << " " << k.f << "/" << k.t
							  << (in_reg == 1 ? " result in a register" : in_reg == 2 ? " bool in a register" : "")
							  << ": bools that gave the other constant";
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
	for (uint8_t c : {0, 1, 2, 0x80, 0xff}) {
		cg_upcalls::reset();
		f[P] = 0x1000, f[Q] = 0x2000, f[PDST] = 0;
		f.flag(P) = f.flag(Q) = 1;
		f.flag(PDST) = 0;
		f[COND] = 0x5a5a5a00u | c;
		ASSERT_TRUE(h.enter(f.fp).done());
		EXPECT_EQ(f[PDST], c ? 0x2000u : 0x1000u) << "bool " << (int)c;
		EXPECT_NE(f.flag(PDST), 0);
		EXPECT_EQ(cg_upcalls::references, 1u);
		EXPECT_EQ(cg_upcalls::last_reference, f[PDST]);
		EXPECT_EQ(f.flag(P), 1);
		EXPECT_EQ(f.flag(Q), 1);
	}
}

} // namespace
