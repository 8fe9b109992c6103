// Floating-point generators run on real frames: every REAL operation and
// type over a table of values (zeros, infinities, NaNs, subnormals, ties,
// out-of-range integers) against the real helper routines the interpreter
// computes with, bit for bit, under the feature masks that pick the SSE, AVX,
// F16C and x87 paths, with operands in the frame, in registers and constants.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "base/util.h"
#include "codegen/cg-alu-fp.h"
#include "codegen/cg-ops.h"
#include "exec/ipret-real.h"
#include "exec/opcode.h"
#include "exec/upcall.h"
#include "tests/codegen/cg_fixture.h"

namespace {

// Slots: three words apart, room for a real80 each.
const int32_t A = 10, B = 13, C = 16, D = 19, OUT = 22, W = 25;

// These bits are cleared together in the two x87 masks of fp_masks(). If one stayed set, an x87
// run could still take an SSE, AVX or F16C path.
const uint32_t NO_SSE = F(sse) | F(sse2) | F(sse3) | F(sse41) | F(avx) | F(avx512) | F(avx512vl) | F(avx10) |
			F(fma) | F(f16c) | F(fp16);

// The order matters as well as the contents: the multiply-add test picks entries 3 ("all") and 4
// ("x87 fcomi") by index, so a mask inserted before them would change what that test runs.
std::vector<cg_mask> fp_masks()
{
	return {
		{"sse2", F(cmov) | F(sse) | F(sse2)},
		{"sse4.1", F(cmov) | F(sse) | F(sse2) | F(sse3) | F(sse41)},
		{"avx fma f16c", ~(F(avx512) | F(avx512vl) | F(avx10) | F(fp16))},
		{"all", ~0u},
		{"x87 fcomi", ~NO_SSE},
		{"x87 status word", ~(NO_SSE | F(cmov))},
	};
}

// A value of real type t as its slot bytes.
struct rv {
	// Twelve bytes are three slots. A real80 fills ten of them and smaller types fewer; the rest
	// stay zero, so pooling all twelve bytes as a constant gives the same content on each run.
	uint8_t b[12] = {};
};

// Rounds v to real type t, where 0 to 3 mean real16, real32, real64 and real80. A real16 goes
// through float first. Only ten bytes of a long double are copied because the rest is padding with
// no defined content.
rv make(unsigned t, long double v)
{
	rv r;
	if (t == 0) {
		uint16_t h = float_to_half((float)v);
		memcpy(r.b, &h, 2);
	} else if (t == 1) {
		float f = (float)v;
		memcpy(r.b, &f, 4);
	} else if (t == 2) {
		double d = (double)v;
		memcpy(r.b, &d, 8);
	} else {
		memcpy(r.b, &v, 10);
	}
	return r;
}

// Places raw bits without a floating-point conversion, which might alter a NaN payload. Low bytes
// come first: 0x7e15 gives b[0] = 0x15 and b[1] = 0x7e.
rv make_bits(uint64_t bits)
{
	rv r;
	memcpy(r.b, &bits, 8);
	return r;
}

const unsigned value_bytes[4] = {2, 4, 8, 10};

// Gives 24 values for each type: 21 shared ones rounded to the type, then three built for it.
// fma_values() picks entries by index, so new values belong at the end.
std::vector<rv> values(unsigned t)
{
	std::vector<rv> v;
	// The values around 2147483648 straddle both ends of the int32 range for to_int. They are
	// exact in real64 and real80, but 2147483647.5 becomes 2147483648 in real32.
	for (long double x : {0.0L, -0.0L, 1.0L, -1.5L, 3.0L, 0.1L, 2.5L, -2.5L, 0.5L, 1.0L / 3, 1e30L, -7e-39L,
			      2147483647.5L, 2147483648.0L, -2147483648.0L, -2147483649.0L, -2147483647.5L, 65504.0L,
			      (long double)INFINITY, -(long double)INFINITY})
		v.push_back(make(t, x));
	long double nan = NAN;
	v.push_back(make(t, nan));
	// A NaN with a payload, and a subnormal and the largest value of the type.
	switch (t) {
	case 0:
		v.push_back(make_bits(0x7e15));
		v.push_back(make_bits(0x0003));
		v.push_back(make_bits(0x7bff));
		break;
	case 1:
		v.push_back(make_bits(0x7fc12345));
		v.push_back(make_bits(0x00000007));
		v.push_back(make_bits(0x7f7fffff));
		break;
	case 2:
		v.push_back(make_bits(0x7ff8000000abcdefULL));
		v.push_back(make_bits(0x0000000000000009ULL));
		v.push_back(make_bits(0x7fefffffffffffffULL));
		break;
	default: {
		rv p = make(t, nan);
		// Only the lowest significand byte changes. The exponent and the quiet bit lie in higher
		// bytes, so the value remains a quiet NaN, now with a payload.
		p.b[0] = 0x5a;
		v.push_back(p);
		v.push_back(make(t, 1e-4940L));
		v.push_back(make(t, LDBL_MAX));
	}
	}
	return v;
}

// Real16 is tested on its bits: without the sign, 0x7c00 is infinity and anything above it is a
// NaN, so 0x7e15 is one and 0x7bff is not. The other types rely on a NaN being unequal to itself.
bool is_nan(unsigned t, const rv &x)
{
	switch (t) {
	case 0: {
		uint16_t h;
		memcpy(&h, x.b, 2);
		return (h & 0x7fff) > 0x7c00;
	}
	case 1: {
		float f;
		memcpy(&f, x.b, 4);
		return f != f;
	}
	case 2: {
		double d;
		memcpy(&d, x.b, 8);
		return d != d;
	}
	}
	// Cleared first because the copy fills only ten bytes of the long double.
	long double l = 0;
	memcpy(&l, x.b, 10);
	return l != l;
}

// Prints the highest byte first, so a little-endian value reads as a number: real32 1.0 gives
// 3f800000.
std::string hex(const uint8_t *p, unsigned n)
{
	std::string s;
	char buf[4];
	for (unsigned i = n; i--;) {
		snprintf(buf, sizeof buf, "%02x", p[i]);
		s += buf;
	}
	return s;
}

// The helpers write their result through the last pointer and return zero when they have none;
// generated code must then escape. The three types differ only in the number of operands.
typedef uint32_t (*helper1)(const void *, void *);
typedef uint32_t (*helper2)(const void *, const void *, void *);
typedef uint32_t (*helper3)(const void *, const void *, const void *, void *);

// The table holds four consecutive entries per row, one for each real type: row 2 with t = 1 is
// entry 9. The pointer comes back untyped, so the caller must cast it to the helper type with the
// row's operand count.
void *helper(unsigned row, unsigned t)
{
	return (void *)real_upcall_routines[4 * row + t];
}

// Where the slots of a case live.
enum layout { MEMORY, SRC1_REG, SRC2_REG, BOTH_REG, DST_IS_SRC1, DST_IS_SRC2, SRC2_CONST, ALL_REG };
// Indexed by enum layout, so both lists must keep the same order.
const char *const layout_names[] = {"memory", "src1 reg", "src2 reg", "both reg", "dst=src1 reg", "dst=src2 reg",
				    "src2 const", "all reg"};

// The register the allocator would give a value of real type t under the
// current mask, the n-th of its class; 0 when it has none.
unsigned real_register(unsigned t, unsigned n)
{
	// SSE is asked first, so a type with both forms gets an XMM register. The shift binds tighter
	// than the mask: bit t of the result is tested.
	if (fp_sse_real_mask() >> t & 1)
		return R_XMM(3 + n);
	if (fp_x87_real_mask() >> t & 1)
		return R_ST(n);
	return 0;
}

// Assigns types and registers to the slots of one case. It only refers to the harness, which must
// outlive it, and all of it has to happen before code is generated.
struct fp_setup {
	cg_harness &h;
	unsigned t;
	// Number of registers handed out so far. The first reg() call gets the first register of the
	// class, the next call the second, so the order of calls decides which operand lies where.
	unsigned n_regs = 0;
	bool x87_witness = false;
	fp_setup(cg_harness &h_, unsigned t_) : h(h_), t(t_) {}
	void type(int32_t slot, const struct type *ty) { h.types[slot] = ty; }
	void real(int32_t slot) { h.types[slot] = &type_builtin[TYPE_TAG_REAL + t]; }
	bool reg(int32_t slot)
	{
		// With no register for the type nothing is changed and false is returned; the check
		// functions then skip the layout without a failure.
		unsigned r = real_register(t, n_regs);
		if (!r)
			return false;
		n_regs++;
		h.in_register(slot, r);
		return true;
	}
	// An x87-held value below the others that must survive the sequence.
	void witness()
	{
		// The position comes from the current n_x87_slots, so the operands must have their
		// registers before this call. The slot is typed real80 whatever t is, which lets the value
		// come back exactly.
		h.types[W] = &type_builtin[TYPE_TAG_REAL + 3];
		h.in_register(W, R_ST(h.ctx.n_x87_slots));
		x87_witness = true;
	}
};

const long double WITNESS = 12345.678L;

// The twelve bytes are filled with junk before the value goes in, so a sequence that reads more
// than the type's width, say four bytes of a real16, picks up 0x5c bytes instead of harmless
// zeros.
void set_value(cg_frame &f, int32_t slot, unsigned t, const rv &v)
{
	memset(&f[slot], 0x5c, 12);
	memcpy(&f[slot], v.b, value_bytes[t]);
}

// `op` goes to the generator and `row` selects the helper it is checked against. With `compare`
// set, the helper writes one bool byte instead of a real.
struct binary_case {
	unsigned op, row;
	bool compare;
};

// Pastes one name into both constants, so an operation cannot be paired with another operation's
// helper.
#define BINARY_CASE_(op, compare) {OPCODE_REAL_OP_##op, UPCALL_REAL_ROW_##op, compare}
const binary_case binary_ops[] = {
	BINARY_CASE_(add, false),	BINARY_CASE_(subtract, false), BINARY_CASE_(multiply, false),
	BINARY_CASE_(divide, false),	BINARY_CASE_(modulo, false),   BINARY_CASE_(power, false),
	BINARY_CASE_(ldexp, false),	BINARY_CASE_(atan2, false),    BINARY_CASE_(equal, true),
	BINARY_CASE_(not_equal, true),	BINARY_CASE_(less, true),      BINARY_CASE_(less_equal, true),
	BINARY_CASE_(greater, true),	BINARY_CASE_(greater_equal, true),
};

// One compiled binary operation run over every pair of values.
void check_binary(unsigned t, const binary_case &bc, layout lay)
{
	cg_harness h;
	fp_setup s(h, t);
	int32_t src1 = A, src2 = B, dst = OUT;
	s.real(A), s.real(B), s.real(OUT);
	if (bc.compare)
		s.type(OUT, type_get_bool());
	if (lay == DST_IS_SRC1)
		dst = src1;
	if (lay == DST_IS_SRC2)
		dst = src2;
	// A comparison yields a bool, which cannot share a slot typed as a real.
	if (bc.compare && (lay == DST_IS_SRC1 || lay == DST_IS_SRC2))
		return;
	bool ok = true;
	if (lay == SRC1_REG || lay == BOTH_REG || lay == DST_IS_SRC1 || lay == ALL_REG)
		ok &= s.reg(A);
	if (lay == SRC2_REG || lay == BOTH_REG || lay == DST_IS_SRC2 || lay == ALL_REG)
		ok &= s.reg(B);
	// The bool result of a comparison stays in the frame even in this layout.
	if (lay == ALL_REG && !bc.compare)
		ok &= s.reg(OUT);
	if (!ok)
		return;
	// The witness is needed when an operand sits on the x87 stack or the type has no SSE form,
	// since the sequence then works on that stack.
	if (fp_x87_position(&h.ctx, A) >= 0 || fp_x87_position(&h.ctx, B) >= 0 || !(fp_sse_real_mask() >> t & 1))
		s.witness();
	// A constant operand: its bytes are rewritten in the pool before each run.
	uint8_t *constant = nullptr;
	if (lay == SRC2_CONST) {
		// 7.25 is there only while code is generated. The loop overwrites the pool bytes, so the
		// test holds only if the code reads the pool at run time and does not embed the value.
		rv seven = make(t, 7.25L);
		src2 = h.pool_constant(seven.b, 12);
		// pool_constant() returns a slot number; adding SLOT_CONSTANT_BIAS turns it into the byte
		// offset from h.fn.
		constant = (uint8_t *)h.fn + (uint32_t)src2 + SLOT_CONSTANT_BIAS;
	}
	uint32_t escape = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
	ASSERT_TRUE(gen_fp_alu(&h.ctx, t, bc.op, escape, src1, src2, dst));
	h.finish();
	cg_frame f(h);
	std::vector<rv> vs = values(t);
	for (const rv &x : vs) {
		for (const rv &y : vs) {
			set_value(f, src1, t, x);
			if (constant)
				memcpy(constant, y.b, value_bytes[t]);
			else
				set_value(f, src2, t, y);
			if (s.x87_witness)
				f.set<long double>(W, WITNESS);
			// Junk in the destination keeps a missing store from passing on the previous pair's
			// result. When the destination is also a source, this would destroy the operand.
			if (dst != src1 && dst != src2)
				memset(&f[dst], 0x77, 12);
			rv want;
			uint8_t want_bool = 0;
			// The helper reads x and y rather than the frame, so layouts that overwrite an operand
			// do not affect the expected value.
			uint32_t answer = bc.compare ? ((helper2)helper(bc.row, t))(x.b, y.b, &want_bool)
						     : ((helper2)helper(bc.row, t))(x.b, y.b, want.b);
			cg_result r = h.enter(f.fp);
			std::string what = hex(x.b, value_bytes[t]) + " op " + hex(y.b, value_bytes[t]);
			if (s.x87_witness) {
				EXPECT_EQ(f.get<long double>(W), WITNESS) << what << ": the x87 stack was disturbed";
			}
			if (!answer) {
				EXPECT_FALSE(r.done()) << what << ": no result, must escape";
				continue;
			}
			if (!r.done()) {
				// Only the operations from modulo on may leave for the
				// interpreter; so does a real16 NaN result.
				EXPECT_TRUE(bc.op >= OPCODE_REAL_OP_modulo || (t == 0 && !bc.compare && is_nan(t, want)))
					<< what << ": escaped";
				continue;
			}
			if (bc.compare) {
				// Only the low byte is the bool; the slot's upper bytes are not part of the result
				// and may still hold the 0x77 fill.
				EXPECT_EQ(f[dst] & 0xff, want_bool) << what;
				continue;
			}
			const uint8_t *got = (const uint8_t *)&f[dst];
			// Comparing bytes instead of values tells -0 from +0 and checks NaN payloads, which ==
			// could not do.
			if (memcmp(got, want.b, value_bytes[t])) {
				// Which of two NaN operands the result carries is not fixed.
				bool two_nans = is_nan(t, x) && is_nan(t, y);
				EXPECT_TRUE(two_nans && is_nan(t, *(const rv *)got))
					<< what << ": got " << hex(got, value_bytes[t]) << " want "
					<< hex(want.b, value_bytes[t]);
			}
		}
	}
}

// After a failure the remaining cases are skipped: one wrong sequence would
// fail thousands of comparisons.
TEST(CgFp, BinaryOperationsMatchTheHelpers)
{
	for_each_mask(fp_masks(), [&](const cg_mask &) {
		for (unsigned t = 0; t < 4; t++) {
			SCOPED_TRACE("real type " + std::to_string(t));
			for (const binary_case &bc : binary_ops) {
				SCOPED_TRACE("op " + std::to_string(bc.op));
				for (int lay = MEMORY; lay <= ALL_REG; lay++) {
					SCOPED_TRACE(layout_names[lay]);
					// Asked before each layout, so a failing case still finishes its pairs. The
					// return leaves only this callback, but the failure state persists, so a later
					// callback stops at its first case.
					if (HasFailure())
						return;
					check_binary(t, bc, (layout)lay);
				}
			}
		}
	});
}

// The kind decides the types of the source and result slots, how many bytes are compared and which
// escapes are accepted.
enum unary_kind { U_REAL, U_TO_INT, U_FROM_INT, U_CONVERT, U_BOOL };

struct unary_case {
	unsigned op, row;
	unary_kind kind;
};

// Every operation with a unary helper: the library functions are calls of
// their own row's helper.
#define UNARY_CASE_(op, kind) {OPCODE_REAL_OP_##op, UPCALL_REAL_ROW_##op, kind}
const unary_case unary_ops[] = {
	UNARY_CASE_(neg, U_REAL),		UNARY_CASE_(sqrt, U_REAL),	   UNARY_CASE_(cbrt, U_REAL),
	UNARY_CASE_(sin, U_REAL),		UNARY_CASE_(cos, U_REAL),	   UNARY_CASE_(tan, U_REAL),
	UNARY_CASE_(asin, U_REAL),		UNARY_CASE_(acos, U_REAL),	   UNARY_CASE_(atan, U_REAL),
	UNARY_CASE_(sinh, U_REAL),		UNARY_CASE_(cosh, U_REAL),	   UNARY_CASE_(tanh, U_REAL),
	UNARY_CASE_(asinh, U_REAL),		UNARY_CASE_(acosh, U_REAL),	   UNARY_CASE_(atanh, U_REAL),
	UNARY_CASE_(exp2, U_REAL),		UNARY_CASE_(exp, U_REAL),	   UNARY_CASE_(exp10, U_REAL),
	UNARY_CASE_(log2, U_REAL),		UNARY_CASE_(log, U_REAL),	   UNARY_CASE_(log10, U_REAL),
	UNARY_CASE_(round, U_REAL),		UNARY_CASE_(floor, U_REAL),	   UNARY_CASE_(ceil, U_REAL),
	UNARY_CASE_(trunc, U_REAL),		UNARY_CASE_(fract, U_REAL),	   UNARY_CASE_(mantissa, U_REAL),
	UNARY_CASE_(exponent, U_REAL),		UNARY_CASE_(next_number, U_REAL),  UNARY_CASE_(prev_number, U_REAL),
	UNARY_CASE_(to_int, U_TO_INT),		UNARY_CASE_(from_int, U_FROM_INT), UNARY_CASE_(to_real16_t, U_CONVERT),
	UNARY_CASE_(to_real32_t, U_CONVERT),	UNARY_CASE_(to_real64_t, U_CONVERT), UNARY_CASE_(to_real80_t, U_CONVERT),
	UNARY_CASE_(is_exception, U_BOOL),
};

enum unary_layout { U_MEMORY, U_SRC_REG, U_DST_REG, U_IN_PLACE_REG, U_IN_PLACE_MEM };
const char *const unary_layout_names[] = {"memory", "src reg", "dst reg", "in place reg", "in place memory"};

// Besides the int32 limits, these probe rounding: 16777217 is 2^24 + 1, one bit too long for
// real32; 2049 is 2^11 + 1, the same for real16; 65520 is halfway past the largest real16, 65504,
// and rounds to infinity.
const int32_t int_values[] = {0, 1, -1, 7, 2147483647, INT32_MIN, 16777217, 2049, 65520, -123456789};

void check_unary(unsigned t, const unary_case &uc, unary_layout lay)
{
	cg_harness h;
	fp_setup s(h, t);
	// k is the result's real type, t the source's. The subtraction needs the four conversion
	// opcodes to be consecutive in type order: to_real64_t gives 2.
	unsigned k = uc.kind == U_CONVERT ? uc.op - OPCODE_REAL_OP_to_real16_t : t;
	bool same_type = uc.kind == U_REAL || (uc.kind == U_CONVERT && k == t);
	if ((lay == U_IN_PLACE_REG || lay == U_IN_PLACE_MEM) && !same_type)
		return;
	int32_t src = A, dst = lay == U_IN_PLACE_REG || lay == U_IN_PLACE_MEM ? A : OUT;
	if (uc.kind == U_FROM_INT)
		s.type(A, type_get_fixed(2, false));
	else
		s.real(A);
	if (dst == OUT) {
		if (uc.kind == U_TO_INT)
			s.type(OUT, type_get_fixed(2, false));
		else if (uc.kind == U_BOOL)
			s.type(OUT, type_get_bool());
		else
			h.types[OUT] = &type_builtin[TYPE_TAG_REAL + k];
	}
	if (lay == U_SRC_REG || lay == U_IN_PLACE_REG) {
		if (uc.kind == U_FROM_INT)
			h.in_register(A, R_BX);
		else if (!s.reg(A))
			return;
	}
	if (lay == U_DST_REG) {
		if (uc.kind == U_TO_INT || uc.kind == U_BOOL) {
			h.in_register(OUT, R_BX);
		} else {
			// real_register() is called directly because reg() would use the source type t, while
			// the result has type k. Index 0 is free, as this layout leaves the source in the
			// frame.
			unsigned r = real_register(k, 0);
			if (!r)
				return;
			h.in_register(OUT, r);
		}
	}
	// Unlike in check_binary(), the witness is present in each case, so SSE sequences and helper
	// calls must also leave the x87 stack intact.
	s.witness();
	uint32_t escape = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
	ASSERT_TRUE(gen_fp_alu1(&h.ctx, t, uc.op, escape, src, dst));
	h.finish();
	cg_frame f(h);
	std::vector<rv> inputs;
	if (uc.kind == U_FROM_INT) {
		for (int32_t i : int_values) {
			rv v;
			memcpy(v.b, &i, 4);
			inputs.push_back(v);
		}
	} else {
		inputs = values(t);
	}
	unsigned in_bytes = uc.kind == U_FROM_INT ? 4 : value_bytes[t];
	// An integer result is four bytes and a bool one; a real has the width of k, not of t.
	unsigned out_bytes = uc.kind == U_TO_INT ? 4 : uc.kind == U_BOOL ? 1 : value_bytes[k];
	for (const rv &x : inputs) {
		memset(&f[src], 0x5c, 12);
		memcpy(&f[src], x.b, in_bytes);
		if (dst != src)
			memset(&f[dst], 0x77, 12);
		f.set<long double>(W, WITNESS);
		rv want;
		uint32_t answer = ((helper1)helper(uc.row, t))(x.b, want.b);
		cg_result r = h.enter(f.fp);
		std::string what = hex(x.b, in_bytes);
		EXPECT_EQ(f.get<long double>(W), WITNESS) << what << ": the x87 stack was disturbed";
		if (!answer) {
			EXPECT_FALSE(r.done()) << what << ": no result, must escape";
			continue;
		}
		if (!r.done()) {
			int32_t wi;
			memcpy(&wi, want.b, 4);
			// Three escapes are accepted. SSE and x87 conversions return INT32_MIN for a NaN or
			// out-of-range input, so that result is ambiguous even when correct. The other two
			// concern real16 NaNs, as the result or as the input of a conversion.
			bool may = (uc.kind == U_TO_INT && wi == INT32_MIN) ||
				   (k == 0 && (uc.kind == U_REAL || uc.kind == U_CONVERT) && is_nan(0, want)) ||
				   (t == 0 && uc.kind == U_CONVERT && is_nan(0, x));
			EXPECT_TRUE(may) << what << ": escaped";
			continue;
		}
		const uint8_t *got = (const uint8_t *)&f[dst];
		// With a single operand there is no choice between NaNs, so even their payloads must
		// match.
		EXPECT_EQ(hex(got, out_bytes), hex(want.b, out_bytes)) << what;
	}
}

TEST(CgFp, UnaryOperationsMatchTheHelpers)
{
	for_each_mask(fp_masks(), [&](const cg_mask &) {
		for (unsigned t = 0; t < 4; t++) {
			SCOPED_TRACE("real type " + std::to_string(t));
			for (const unary_case &uc : unary_ops) {
				SCOPED_TRACE("op " + std::to_string(uc.op));
				for (int lay = U_MEMORY; lay <= U_IN_PLACE_MEM; lay++) {
					SCOPED_TRACE(unary_layout_names[lay]);
					if (HasFailure())
						return;
					check_unary(t, uc, (unary_layout)lay);
				}
			}
		}
	});
}

// A few values for the three-operand operations, with products whose exact
// sum needs more than the type's precision.
std::vector<rv> fma_values(unsigned t)
{
	// The indices select both zeros, 1, -1.5, 0.1, 1/3, 1e30, infinity, a NaN and the type's
	// subnormal. With the two values below that makes 12, or 1728 triples, where the full table
	// would give over 13000.
	std::vector<rv> all = values(t), v;
	for (unsigned i : {0u, 1u, 2u, 3u, 5u, 9u, 10u, 18u, 20u, 22u})
		v.push_back(all[i]);
	// The exact square of 1 + 2^-12 is 1 + 2^-11 + 2^-24, 25 bits against real32's 24. The next
	// value does the same for real64: its square ends at 2^-60, beyond 53 bits.
	v.push_back(make(t, 1.0L + 0x1p-12L));
	v.push_back(make(t, -(1.0L + 0x1p-30L)));
	return v;
}

// Shared by the multiply-add and the compare-and-select tests. The last two apply to select only,
// so the multiply-add loop stops at L_DST_IS_A and new layouts for both must go before it.
enum abc_layout { L_MEMORY, L_A_REG, L_C_REG, L_ALL_REG, L_DST_IS_A, L_MAX, L_MIN };
const char *const abc_layout_names[] = {"memory", "a reg", "c reg", "all reg", "dst=a reg", "c=a d=b", "c=b d=a"};

// The three-operand operations and their helper rows.
struct fma_case {
	unsigned op, row;
};
#define FMA_CASE_(op) {OPCODE_REAL_OP_##op, UPCALL_REAL_ROW_##op}
const fma_case fma_ops[] = {FMA_CASE_(fma), FMA_CASE_(fms), FMA_CASE_(fnma), FMA_CASE_(fnms)};

void check_fma(unsigned t, const fma_case &fc, abc_layout lay)
{
	cg_harness h;
	fp_setup s(h, t);
	s.real(A), s.real(B), s.real(C), s.real(OUT);
	int32_t dst = lay == L_DST_IS_A ? A : OUT;
	bool ok = true;
	if (lay == L_A_REG || lay == L_ALL_REG || lay == L_DST_IS_A)
		ok &= s.reg(A);
	if (lay == L_ALL_REG)
		ok &= s.reg(B);
	if (lay == L_C_REG || lay == L_ALL_REG)
		ok &= s.reg(C);
	if (!ok)
		return;
	s.witness();
	// No escape label is passed, so each run has to finish in generated code; the loop asserts
	// that the helper has an answer and that the run is done.
	ASSERT_TRUE(gen_fp_alu3(&h.ctx, t, fc.op, A, B, C, dst));
	h.finish();
	cg_frame f(h);
	std::vector<rv> vs = fma_values(t);
	for (const rv &x : vs)
		for (const rv &y : vs)
			for (const rv &z : vs) {
				set_value(f, A, t, x), set_value(f, B, t, y), set_value(f, C, t, z);
				if (dst != A)
					memset(&f[dst], 0x77, 12);
				f.set<long double>(W, WITNESS);
				rv want;
				ASSERT_EQ(((helper3)helper(fc.row, t))(x.b, y.b, z.b, want.b), 1u);
				cg_result r = h.enter(f.fp);
				std::string what = hex(x.b, value_bytes[t]) + " " + hex(y.b, value_bytes[t]) + " " +
						   hex(z.b, value_bytes[t]);
				EXPECT_EQ(f.get<long double>(W), WITNESS) << what;
				ASSERT_TRUE(r.done()) << what;
				const uint8_t *got = (const uint8_t *)&f[dst];
				// With two or more NaN operands the one that is propagated is not fixed. With
				// exactly one, the result must match bit for bit.
				int nans = is_nan(t, x) + is_nan(t, y) + is_nan(t, z);
				if (nans > 1 && is_nan(t, *(const rv *)got))
					continue;
				EXPECT_EQ(hex(got, value_bytes[t]), hex(want.b, value_bytes[t])) << what;
			}
}

TEST(CgFp, MultiplyAddIsTheInterpretersUnfusedSum)
{
	// The sequence is the same x87 code under every mask but the registers.
	for_each_mask({fp_masks()[3], fp_masks()[4]}, [&](const cg_mask &) {
		for (unsigned t = 0; t < 4; t++)
			for (const fma_case &fc : fma_ops)
				for (int lay = L_MEMORY; lay <= L_DST_IS_A; lay++) {
					SCOPED_TRACE(std::to_string(t) + " " + std::to_string(fc.op) + " " + abc_layout_names[lay]);
					if (HasFailure())
						return;
					check_fma(t, fc, (abc_layout)lay);
				}
	});
}

// The result is d when the comparison of A and B holds, otherwise c. With "less", c = A and d = B
// give the maximum, and the swapped pair the minimum: for 1 and 3, L_MAX yields 3 and L_MIN yields
// 1.
void check_cmp_select(unsigned t, unsigned op, abc_layout lay)
{
	cg_harness h;
	fp_setup s(h, t);
	s.real(A), s.real(B), s.real(C), s.real(D), s.real(OUT);
	int32_t c = C, d = D, dst = OUT;
	if (lay == L_MAX)
		c = A, d = B;
	if (lay == L_MIN)
		c = B, d = A;
	bool ok = true;
	if (lay == L_A_REG || lay == L_ALL_REG || lay == L_MAX || lay == L_MIN)
		ok &= s.reg(A);
	if (lay == L_ALL_REG || lay == L_MAX)
		ok &= s.reg(B);
	if (lay == L_C_REG || lay == L_ALL_REG) {
		ok &= s.reg(C);
		ok &= s.reg(D);
	}
	if (lay == L_ALL_REG || lay == L_MIN)
		ok &= s.reg(OUT);
	// Despite its name, here this layout puts the result over the third operand, C, not over A.
	if (lay == L_DST_IS_A) {
		ok &= s.reg(C);
		dst = C;
	}
	if (!ok)
		return;
	uint32_t escape = alloc_escape_label(&h.ctx, h.ctx.instr_start, 0);
	ASSERT_TRUE(gen_fp_cmp_select(&h.ctx, t, op, escape, A, B, c, d, dst));
	h.finish();
	cg_frame f(h);
	std::vector<rv> vs = fma_values(t);
	// Both are exact in each real type and differ from the compared values, so picking the wrong
	// side shows.
	const rv pick_c = make(t, 11.0L), pick_d = make(t, -22.0L);
	for (const rv &x : vs)
		for (const rv &y : vs) {
			set_value(f, A, t, x), set_value(f, B, t, y);
			if (c == C)
				set_value(f, C, t, pick_c), set_value(f, D, t, pick_d);
			uint8_t holds = 0;
			// The plain comparison helper decides which operand is expected. It returns zero when
			// an operand is a NaN, and then neither may be selected.
			uint32_t ordered =
				((helper2)helper(op == OPCODE_REAL_OP_cmp_select_equal ? UPCALL_REAL_ROW_equal : UPCALL_REAL_ROW_less, t))(
					x.b, y.b, &holds);
			rv want = holds ? (d == D ? pick_d : d == A ? x : y) : (c == C ? pick_c : c == A ? x : y);
			cg_result r = h.enter(f.fp);
			std::string what = hex(x.b, value_bytes[t]) + " " + hex(y.b, value_bytes[t]);
			if (!ordered) {
				EXPECT_FALSE(r.done()) << what << ": an unordered compare must escape";
				continue;
			}
			ASSERT_TRUE(r.done()) << what;
			EXPECT_EQ(hex((const uint8_t *)&f[dst], value_bytes[t]), hex(want.b, value_bytes[t])) << what;
		}
}

// Types without an SSE form leave the instruction to the interpreter.
TEST(CgFp, CompareAndSelectOfOtherTypesEscapes)
{
	for_each_mask(fp_masks(), [&](const cg_mask &) {
		for (unsigned t = 0; t < 4; t++) {
			// Real32 and real64 are left out only under masks that give them an SSE form; under
			// the x87 masks they must escape like real16 and real80. No operand is set, as the
			// escape must not depend on values.
			if ((t == 1 || t == 2) && fp_sse_real_mask() >> t & 1)
				continue;
			cg_harness h;
			fp_setup s(h, t);
			s.real(A), s.real(B), s.real(C), s.real(D), s.real(OUT);
			ASSERT_TRUE(gen_fp_cmp_select(&h.ctx, t, OPCODE_REAL_OP_cmp_select_less,
						      alloc_escape_label(&h.ctx, h.ctx.instr_start, 0), A, B, C, D, OUT));
			h.finish();
			cg_frame f(h);
			EXPECT_FALSE(h.enter(f.fp).done()) << "type " << t;
		}
	});
}

TEST(CgFp, CompareAndSelect)
{
	for_each_mask(fp_masks(), [&](const cg_mask &) {
		for (unsigned t = 1; t < 3; t++) {
			// The complement of the skip in the test above, so each mask and type is covered by
			// one of the two.
			if (!(fp_sse_real_mask() >> t & 1))
				continue;
			for (unsigned op : {OPCODE_REAL_OP_cmp_select_equal, OPCODE_REAL_OP_cmp_select_less})
				for (int lay = L_MEMORY; lay <= L_MIN; lay++) {
					SCOPED_TRACE(std::to_string(t) + " " + std::to_string(op) + " " + abc_layout_names[lay]);
					if (HasFailure())
						return;
					check_cmp_select(t, op, (abc_layout)lay);
				}
		}
	});
}

// A real constant reaches its slot unchanged: zero, the x87's own constants
// (loaded by FLD1, FLDZ, FLDPI) and any other bytes, into memory or a register.
TEST(CgFp, RealConstants)
{
	for_each_mask(fp_masks(), [&](const cg_mask &) {
		for (unsigned t = 0; t < 4; t++)
			for (bool in_reg : {false, true}) {
				std::vector<rv> cs = values(t);
				long double pi;
				// Takes pi from the x87 itself, so the real80 bytes are exactly those FLDPI loads.
				// The store pops the value and leaves the stack as it was.
				asm("fldpi; fstpt %0" : "=m"(pi));
				cs.push_back(make(t, pi));
				for (const rv &c : cs) {
					cg_harness h;
					fp_setup s(h, t);
					s.real(OUT);
					if (in_reg && !s.reg(OUT))
						continue;
					int32_t k = h.pool_constant(c.b, 12);
					// The generator takes the constant's byte offset, not the slot number that
					// pool_constant() returned, so the bias is added here.
					ASSERT_TRUE(gen_real_constant(&h.ctx, TYPE_TAG_REAL + t, OUT,
								      (uint32_t)k + SLOT_CONSTANT_BIAS));
					h.finish();
					cg_frame f(h);
					memset(&f[OUT], 0x77, 12);
					ASSERT_TRUE(h.enter(f.fp).done());
					// The byte comparison also covers -0 and NaN payloads, which a load through a
					// wider format could change.
					EXPECT_EQ(hex((const uint8_t *)&f[OUT], value_bytes[t]), hex(c.b, value_bytes[t]))
						<< "type " << t << (in_reg ? " in a register" : "");
				}
			}
	});
}

} // namespace
