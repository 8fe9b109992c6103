// Compares fused with the jump that tests their result, run on real frames:
// each compare falls through when it holds and jumps to the false target when
// it does not; unordered reals and out-of-range INT bit indexes escape; the
// cases that cannot be fused decline without emitting anything.
#include <cmath>

#include "codegen/cg-alu-fp.h"
#include "codegen/cg-alu.h"
#include "codegen/cg-ops.h"
#include "exec/ipret.h"
#include "exec/opcode.h"
#include "tests/codegen/cg_fixture.h"

namespace {

// X and Y are three slots apart so that each can hold an 80-bit real.
const int32_t X = 10, Y = 13, RES = 16, MARK = 17, REC = 18;

enum outcome { FELL_THROUGH, JUMPED, ESCAPED };

// The steps must come in this order: construct to lay out the bytecode, set slot types and
// registers on `h`, call emit, and then call run for each set of inputs. Emit finishes the code,
// so nothing can be added to it afterwards.
struct fused {
	cg_harness h;
	// The false target lies two words behind the jump, which ends at `end`.
	size_t end, target;
	// A JMP_FALSE of RES behind the compare, optionally after a DEREFERENCE.
	explicit fused(int32_t dereference = -1)
	{
		asm_init();
		// The compare itself occupies the first four words, so the instruction to be fused with it
		// begins at word 4.
		uint16_t *p = h.code + 4;
		if (dereference >= 0) {
			*p++ = OPCODE_DEREFERENCE;
			*p++ = (uint16_t)dereference;
		}
		*p++ = OPCODE_JMP_FALSE;
		*p++ = RES;
		// JMP_FALSE is six words long: opcode, slot and two 32-bit offsets. Here `p` is past the
		// first two, so the jump ends at word 10, or at word 12 with a DEREFERENCE in front.
		end = (size_t)(p + 4 - h.code);
		target = end + 2;
		// Offsets are in bytes and stored low word first, so 4 means two 16-bit words past the end
		// of the jump, matching `target`.
		int32_t off = 4;
		*p++ = (uint16_t)off, *p++ = (uint16_t)((uint32_t)off >> 16);
		*p++ = 0, *p++ = 0;
		h.types[RES] = type_get_bool();
	}
	// Emits the fused pair; false when it declined.
	bool emit(unsigned mode, unsigned size, unsigned op, int32_t s1, int32_t s2)
	{
		bool fallback = true;
		const uint16_t *cursor = h.ctx.code_cursor;
		size_t len = h.ctx.insn_out_len;
		uint32_t escape = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
		EXPECT_TRUE(gen_fused_binary(&h.ctx, mode, size, op, escape, s1, s2, RES, &fallback));
		// A decline still returns true, and only `fallback` tells the cases apart. Cursor and
		// output length must be unchanged, because the compare then has to be generated on its own
		// from the same position.
		if (fallback) {
			EXPECT_EQ(h.ctx.code_cursor, cursor);
			EXPECT_EQ(h.ctx.insn_out_len, len);
			return false;
		}
		EXPECT_EQ((size_t)(h.ctx.code_cursor - h.code), end);
		// The store sits between the fused jump and its target label, so MARK becomes 1 only on
		// the fall-through path. That is how run tells the two outcomes apart.
		EXPECT_TRUE(gen_frame_store_imm(&h.ctx, OP_SIZE_4, MARK, 0, 1));
		EXPECT_TRUE(gen_label(&h.ctx, h.ctx.code_labels[target]));
		h.finish();
		return true;
	}
	outcome run(cg_frame &f)
	{
		// The frame is reused between runs, and a 1 left over from the last one would make a jump
		// look like a fall-through.
		f[MARK] = 0;
		if (!h.enter(f.fp).done())
			return ESCAPED;
		return f[MARK] ? FELL_THROUGH : JUMPED;
	}
};

// `size` is the base-two logarithm of the byte count. For 0xff and size 0, the value is shifted up
// by 56 and back down arithmetically, which gives -1.
int64_t sext(uint64_t v, unsigned size)
{
	unsigned bits = 8u << size;
	return bits == 64 ? (int64_t)v : (int64_t)(v << (64 - bits)) >> (64 - bits);
}

// The compare k places after FIXED equal (equal .. ugreater_equal, in order).
bool int_compare(unsigned k, int64_t a, int64_t b, unsigned size)
{
	// The 64-bit mask is written out because shifting a 64-bit value by 64 is undefined. The mask
	// gives the unsigned compares their view of the operands: -1 at size 0 becomes 255.
	uint64_t m = size == 3 ? ~0ull : (1ull << (8u << size)) - 1;
	uint64_t ua = (uint64_t)a & m, ub = (uint64_t)b & m;
	switch (k) {
	case 0: return a == b;
	case 1: return a != b;
	case 2: return a < b;
	case 3: return a <= b;
	case 4: return a > b;
	case 5: return a >= b;
	case 6: return ua < ub;
	case 7: return ua <= ub;
	case 8: return ua > ub;
	default: return ua >= ub;
	}
}

// The tests loop over these by number, so the order matters: BoolAndOr stops at MEM_REG to leave
// out constants.
enum operands { MEM_MEM, REG_MEM, MEM_REG, MEM_CONST };

TEST(CgFused, IntegerCompares)
{
	const int64_t vals[] = {0, 1, -1, 5, -7, 127, -128, 0x7fffffff, (int64_t)0x80000000u * -1};
	for_each_mask([&](const cg_mask &) {
		for (unsigned size = 0; size < 3; size++)
			for (unsigned k = 0; k < 10; k++)
				for (int lay = MEM_MEM; lay <= MEM_CONST; lay++)
					for (int64_t cv : {(int64_t)5, (int64_t)-7}) {
						// The second constant matters only to the constant layout; the other
						// layouts would just repeat the same test.
						if (lay != MEM_CONST && cv != 5)
							continue;
						SCOPED_TRACE("size " + std::to_string(size) + " cond " + std::to_string(k) +
							     " layout " + std::to_string(lay));
						fused u;
						u.h.types[X] = u.h.types[Y] = type_get_fixed(size, false);
						if (lay == REG_MEM)
							u.h.in_register(X, R_BX);
						if (lay == MEM_REG)
							u.h.in_register(Y, R_BX);
						int32_t s2 = lay == MEM_CONST ? slot_constant((int32_t)cv) : Y;
						ASSERT_TRUE(u.emit(ALU_MODE_FIXED, size, OPCODE_FIXED_OP_equal + k, X, s2));
						cg_frame f(u.h);
						for (int64_t a : vals)
							for (int64_t b : vals) {
								// The constant is built into the generated code, so `b` has to be
								// replaced by it or the expected outcome would be computed from
								// another operand.
								if (lay == MEM_CONST)
									b = cv;
								// Whole words are written even for narrow types, so the generated
								// compare must ignore the upper bytes. 0x7fffffff, for instance,
								// has to act as -1 at size 0.
								f[X] = (uint32_t)a, f[Y] = (uint32_t)b;
								int64_t sa = sext((uint64_t)a, size), sb = sext((uint64_t)b, size);
								outcome want = int_compare(k, sa, sb, size) ? FELL_THROUGH : JUMPED;
								ASSERT_EQ(u.run(f), want) << a << " " << b;
							}
					}
	});
}

TEST(CgFused, Wide64OnlyAgainstZero)
{
	for (unsigned op : {OPCODE_INT_OP_equal, OPCODE_INT_OP_not_equal}) {
		fused u;
		u.h.types[X] = type_get_int(3);
		ASSERT_TRUE(u.emit(ALU_MODE_INT, 3, op, X, slot_constant(0)));
		cg_frame f(u.h);
		// 1 << 32 has a zero low word, so it catches a test that looks at only half of the value.
		for (uint64_t v : {0ull, 1ull, 1ull << 32, ~0ull}) {
			f.set<uint64_t>(X, v);
			EXPECT_EQ(u.run(f), (v == 0) == (op == OPCODE_INT_OP_equal) ? FELL_THROUGH : JUMPED) << v;
		}
	}
	fused u;
	u.h.types[X] = u.h.types[Y] = type_get_int(3);
	// One harness can serve both attempts because a decline leaves it untouched, which emit itself
	// checks.
	EXPECT_FALSE(u.emit(ALU_MODE_INT, 3, OPCODE_INT_OP_less, X, slot_constant(5))) << "x < 5 is not fused";
	EXPECT_FALSE(u.emit(ALU_MODE_INT, 3, OPCODE_INT_OP_equal, X, Y)) << "two slots are not fused";
}

TEST(CgFused, BitTests)
{
	for (unsigned mode : {ALU_MODE_FIXED, ALU_MODE_INT})
		for (unsigned size = 0; size < 4; size++)
			for (int lay = MEM_MEM; lay <= MEM_CONST; lay++)
				for (int32_t ci : {1, 9, 30, 31, 40, 63}) {
					if (lay != MEM_CONST && ci != 1)
						continue;
					// A 64-bit operand does not fit in the single register EBX.
					if ((lay == REG_MEM || lay == MEM_REG) && size == 3)
						continue;
					unsigned bits = 8u << size;
					SCOPED_TRACE("mode " + std::to_string(mode) + " size " + std::to_string(size) + " layout " +
						     std::to_string(lay) + " index " + std::to_string(ci));
					fused u;
					const struct type *ty = mode == ALU_MODE_INT ? type_get_int(size) : type_get_fixed(size, false);
					u.h.types[X] = u.h.types[Y] = ty;
					if (lay == REG_MEM)
						u.h.in_register(X, R_BX);
					if (lay == MEM_REG)
						u.h.in_register(Y, R_BX);
					int32_t s2 = lay == MEM_CONST ? slot_constant(ci) : Y;
					// Constant INT indexes fuse only up to bits - 2: at 32 bits 30 fuses and 31
					// does not, and at 64 bits 40 fuses and 63 does not. FIXED accepts any of the
					// constants because it wraps the index.
					bool fusable = !(mode == ALU_MODE_INT && lay == MEM_CONST && (unsigned)ci > bits - 2);
					unsigned bt = mode == ALU_MODE_INT ? (unsigned)OPCODE_INT_OP_bt : (unsigned)OPCODE_FIXED_OP_bt;
					ASSERT_EQ(u.emit(mode, size, bt, X, s2), fusable);
					if (!fusable)
						continue;
					cg_frame f(u.h);
					// The set bits are 1, 4, 9, 30, 33 and 63, so the indexes below hit both set
					// and clear bits in the lower and the upper word.
					const uint64_t v = 0x8000000240000212ull;
					for (int32_t idx : {0, 1, 4, 9, 30, 33, 62, 63, 64, -1}) {
						if (lay == MEM_CONST && idx != 0)
							continue;
						int64_t i = lay == MEM_CONST ? ci : idx;
						f.set<uint64_t>(X, v);
						// The second word supplies the upper half of a 64-bit index; for -1 it
						// must be all ones as well.
						f[Y] = (uint32_t)i, f[Y + 1] = i < 0 ? ~0u : 0;
						// FIXED indexes wrap at the width: 9 in an 8-bit value tests bit 1, which
						// is set. INT indexes do not wrap, so the same 9 is out of range there and
						// escapes.
						uint64_t m = mode == ALU_MODE_FIXED ? (uint64_t)i & (bits - 1) : (uint64_t)i;
						bool out = mode == ALU_MODE_INT && (i < 0 || i >= (int64_t)bits);
						outcome want = out ? ESCAPED : (v >> (m & 63) & 1) ? FELL_THROUGH : JUMPED;
						EXPECT_EQ(u.run(f), want) << "index " << i;
					}
				}
}

TEST(CgFused, BoolAndOr)
{
	for (unsigned op : {OPCODE_BOOL_OP_and, OPCODE_BOOL_OP_or})
		for (int lay = MEM_MEM; lay <= MEM_REG; lay++) {
			fused u;
			u.h.types[X] = u.h.types[Y] = type_get_bool();
			if (lay == REG_MEM)
				u.h.in_register(X, R_BX);
			if (lay == MEM_REG)
				u.h.in_register(Y, R_BX);
			ASSERT_TRUE(u.emit(ALU_MODE_BOOL, 0, op, X, Y));
			cg_frame f(u.h);
			for (uint32_t a : {0u, 1u})
				for (uint32_t b : {0u, 1u}) {
					f[X] = a, f[Y] = b;
					bool holds = op == OPCODE_BOOL_OP_or ? a || b : a && b;
					EXPECT_EQ(u.run(f), holds ? FELL_THROUGH : JUMPED) << op << " " << a << " " << b;
				}
		}
}

TEST(CgFused, RealComparesEscapeWhenUnordered)
{
	const double vals[] = {0.0, -0.0, 1.5, -2.0, INFINITY, NAN};
	// The last set removes cmov along with SSE. FCOMI comes with that feature, and without it the
	// x87 compare is expected to decline.
	const std::vector<cg_mask> masks = {{"all", ~0u},
					    {"no avx-512", ~F_ANY_AVX512},
					    {"x87", ~(F(sse) | F(sse2) | F(avx) | F_ANY_AVX512)},
					    {"x87 no fcomi", ~(F(sse) | F(sse2) | F(cmov))}};
	for_each_mask(masks, [&](const cg_mask &) {
		for (unsigned t = 1; t < 4; t++)
			for (unsigned k = 0; k < 6; k++)
				for (int lay = MEM_MEM; lay <= MEM_CONST; lay++) {
					SCOPED_TRACE(std::to_string(t) + " " + std::to_string(k) + " " + std::to_string(lay));
					fused u;
					u.h.types[X] = u.h.types[Y] = type_get_real(t);
					// The bit for this real type tells whether it is handled in vector registers
					// under the current mask. The slot must be put in a matching register, XMM3 or
					// the top of the x87 stack.
					unsigned reg = fp_sse_real_mask() >> t & 1 ? R_XMM(3) : R_ST(0);
					if (lay == REG_MEM)
						u.h.in_register(X, reg);
					if (lay == MEM_REG)
						u.h.in_register(Y, reg);
					const double c = 1.5;
					// The buffer is zeroed and always passed at its full 12 bytes, so a shorter
					// real is followed by zeros and not by stray stack contents.
					uint8_t cbytes[12] = {};
					if (t == 1) {
						float fc = (float)c;
						memcpy(cbytes, &fc, 4);
					} else if (t == 2) {
						memcpy(cbytes, &c, 8);
					} else {
						long double lc = c;
						memcpy(cbytes, &lc, 10);
					}
					int32_t s2 = lay == MEM_CONST ? u.h.pool_constant(cbytes, 12) : Y;
					bool fusable = fp_sse_real_mask() >> t & 1 || cpu_test_feature(CPU_FEATURE_cmov);
					// The six compares lie three opcodes apart, unlike the FIXED ones, which are
					// consecutive.
					ASSERT_EQ(u.emit(ALU_MODE_REAL, t, OPCODE_REAL_OP_equal + 3 * k, X, s2), fusable);
					if (!fusable)
						continue;
					cg_frame f(u.h);
					for (double a : vals)
						for (double b : vals) {
							if (lay == MEM_CONST)
								b = c;
							if (t == 1)
								f.set<float>(X, (float)a), f.set<float>(Y, (float)b);
							else if (t == 2)
								f.set<double>(X, a), f.set<double>(Y, b);
							else
								f.set<long double>(X, a), f.set<long double>(Y, b);
							bool holds = k == 0 ? a == b : k == 1 ? a != b : k == 2 ? a < b
								     : k == 3 ? a <= b : k == 4 ? a > b : a >= b;
							// NaN is tested first because it overrides every compare, even
							// not-equal: NaN != 1.5 is true in C++, yet the fused code must
							// escape.
							outcome want = std::isnan(a) || std::isnan(b) ? ESCAPED : holds ? FELL_THROUGH : JUMPED;
							EXPECT_EQ(u.run(f), want) << a << " " << b;
						}
				}
	});
}

// A DEREFERENCE between the compare and the jump is skipped for a value known
// to be flat; any other makes the pair unfused.
TEST(CgFused, DereferenceInBetween)
{
	{
		fused u(X);
		u.h.types[X] = u.h.types[Y] = type_get_real(2);
		// This records that X holds no pointer, which makes its DEREFERENCE a no-op that may be
		// skipped. The next block leaves the mark out and has to decline.
		flag_cache_mark_clear(&u.h.ctx, X);
		ASSERT_TRUE(u.emit(ALU_MODE_REAL, 2, OPCODE_REAL_OP_less, X, Y));
		cg_frame f(u.h);
		f.set<double>(X, 1.0), f.set<double>(Y, 2.0);
		EXPECT_EQ(u.run(f), FELL_THROUGH);
	}
	{
		fused u(X);
		u.h.types[X] = u.h.types[Y] = type_get_real(2);
		EXPECT_FALSE(u.emit(ALU_MODE_REAL, 2, OPCODE_REAL_OP_less, X, Y)) << "not known flat";
	}
	{
		fused u(REC);
		u.h.types[X] = u.h.types[Y] = type_get_fixed(2, false);
		u.h.types[REC] = type_get_unknown();
		// The mark alone is not enough: REC has an unknown type, so the pair is declined although
		// its flag is clear.
		flag_cache_mark_clear(&u.h.ctx, REC);
		EXPECT_FALSE(u.emit(ALU_MODE_FIXED, 2, OPCODE_FIXED_OP_less, X, Y)) << "not a flat type";
	}
}

// A fused compare whose code ends before a whole JMP_FALSE (or DEREFERENCE)
// follows is generated alone: the words past the end are never read.
TEST(CgFused, CodeEndsBeforeTheJump)
{
	// A complete jump would end at word 10, or 12 with the DEREFERENCE, so each size here cuts it
	// short. The words are still in the buffer, so a generator that ignored `code_size` would fuse
	// and fail the check.
	for (int32_t dereference : {-1, (int32_t)X})
		for (uint32_t size : {4u, 5u, 6u, 8u}) {
			fused u(dereference);
			u.h.types[X] = u.h.types[Y] = type_get_fixed(2, false);
			// With X known to be flat, the DEREFERENCE cannot be the cause of the decline, which
			// leaves only the code size.
			flag_cache_mark_clear(&u.h.ctx, X);
			da(u.h.fn, function)->code_size = size;
			EXPECT_FALSE(u.emit(0, 2, OPCODE_FIXED_OP_equal, X, Y)) << dereference << " " << size;
		}
}

} // namespace
