// Slow paths of conversions, long-integer constants and the REAL
// compare-and-select, run through the interpreter on hand-built frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/util.h"
#include "data/mpint.h"
#include "exec/ipfn.h"
#include "tests/data/types_env.h"
#include "tests/exec/ctl_fixture.h"

using namespace code_asm;

namespace {

// The decimal text of a long-integer object, or what else the pointer is.
std::string describe(pointer_t p)
{
	// The text returned here is what the tests compare against. An exception gives its class and
	// type, so class 1 with type 4 reads "exception 1,4", and a wrong kind of pointer shows up by
	// name in the failure message instead of crashing the check.
	if (!p)
		return "empty";
	if (pointer_is_thunk(p)) {
		struct thunk *t = pointer_get_thunk(p);
		if (t->tag != THUNK_TAG_EXCEPTION)
			return "thunk";
		return "exception " + std::to_string(tk_exception(t)->err.error_class) + "," +
		       std::to_string(tk_exception(t)->err.error_type);
	}
	// Only a long integer may go on to the mpz code. Any other object is reported by its tag,
	// because reading its payload as an mpz would be undefined.
	struct data *d = pointer_get_data(p);
	if (d->tag != DATA_TAG_longint)
		return "data tag " + std::to_string(d->tag);
	char *s = mpz_get_str(nullptr, 10, &da(d, longint)->mp);
	std::string r = s;
	void (*free_fn)(void *, size_t);
	// Given a null buffer, mpz_get_str allocates the string with GMP's current allocator, which a
	// program can replace. It must therefore be freed by the matching GMP function, which also
	// wants the allocated size: the text plus its terminating zero.
	mp_get_memory_functions(nullptr, nullptr, &free_fn);
	free_fn(s, strlen(s) + 1);
	return r;
}

const struct type *INT32() { return type_get_int(2); }

/* ------------------------------------------------------------ long constants */

struct ldc_case {
	// The constant in 16-bit words, lowest first, in two's complement: the top bit of the last
	// word is the sign. {0x8000} is -32768, while {0, 0, 1} is 2^32. The row for 2^128 - 1 needs
	// its ninth word, 0x0000, because eight words of 0xffff alone would mean -1.
	std::vector<uint16_t> words;
	const char *want;
};

const ldc_case ldc_cases[] = {
	{{}, "0"},
	{{0x7fff}, "32767"},
	{{0x8000}, "-32768"},
	{{0xffff, 0xffff}, "-1"},
	{{0x0000, 0x8000}, "-2147483648"},
	{{0xffff, 0x7fff}, "2147483647"},
	{{0x0000, 0x0000, 0x0001}, "4294967296"},
	{{0x0000, 0x0000, 0x0000, 0x8000}, "-9223372036854775808"},
	{{0x0001, 0x0000, 0x0000, 0x0000, 0xfffe}, "-36893488147419103231"},
	{{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000}, "340282366920938463463374607431768211455"},
};

// Through the interpreter in every arg mode: the constant lands in dst and
// the next instruction starts right after its words.
TEST(LdcLong, LoadsTwosComplementWords)
{
	enum : uint32_t { DST = 4, NEXT = 5 };
	for (auto &c : ldc_cases) {
		// These operands fit the smallest mode, so forcing a mode only widens the operand fields
		// and picks another opcode. Each handler variant has to find the constant's words behind
		// fields of a different length.
		for (int mode = 0; mode < 3; mode++) {
			assembler a;
			a.op(OPCODE_INT_LDC_LONG, {S(DST), W32((uint32_t)c.words.size())}, mode);
			// The words are raw data behind the instruction, not operands, so they are appended
			// directly and no arg mode widens them. For an empty list nothing is appended, and the
			// next opcode follows the count at once.
			for (uint16_t w : c.words)
				a.code.push_back(w);
			a.op(ctl::INT32_LDC, {S(NEXT), W32(0x12345678)}, mode);
			// Without RETURN_FLAG_MOVE the slot keeps its pointer, so DST can still be inspected
			// in the frame after the run. The returned v is a reference of its own and is dropped
			// separately.
			a.op(OPCODE_RETURN, {P(DST, 0)}, mode);
			ctl::function f(a.finish(), ctl::slot_types(8, {{DST, INT32()}}));
			ctl::run r(f);
			pointer_t v = r.go();
			SCOPED_TRACE(testing::Message() << c.want << " mode " << mode);
			EXPECT_EQ(r.flag(DST), 1);
			EXPECT_EQ(describe(*frame_pointer(r.fp, DST)), c.want);
			EXPECT_EQ(r.word(NEXT), 0x12345678u);
			pointer_dereference(v);
		}
	}
}

// A count that no code can hold fails cleanly: "Integer is too large" in
// dst, nothing allocated from the count, and no word after it read.
TEST(LdcLong, HugeCountIsIntegerTooLarge)
{
	enum : uint32_t { DST = 4 };
	// The code of this function is never run. It only provides a frame with a typed DST slot,
	// since the handler is called directly below.
	ctl::function f({0}, ctl::slot_types(8, {{DST, INT32()}}));
	// The counts go from the largest 32-bit value down to 0x08000001 words, which is 2^31 + 16
	// bits. Each count gets a new run, so DST never carries over the exception of the round
	// before.
	for (uint32_t n : {0xffffffffu, 0xfffffffeu, 0x80000000u, 0x08000001u}) {
		ctl::run r(f);
		// The 32-bit count is laid out as the assembler writes it, low half first. The array ends
		// there, so there are no constant words behind it to read.
		const uint16_t field[2] = {(uint16_t)n, (uint16_t)(n >> 16)};
		// The result is the number of code words to skip: two for the count plus n for the
		// constant. The sum is taken in 32 bits and wraps, so 0xffffffff is expected to give 1 and
		// 0xfffffffe to give 0.
		EXPECT_EQ(u_ipret_int_ldc_long(r.fp, DST, field), n + 2) << n;
		EXPECT_EQ(r.flag(DST), 1);
		EXPECT_EQ(describe(*frame_pointer(r.fp, DST)), "exception 1,4") << n;
	}
}

TEST(ConvertFixedToMpint, SignedAndUnsigned)
{
	const struct {
		int64_t v;
		// Tells how the same 64 bits are read. All ones are -1 when signed and 2^64 - 1 when
		// unsigned; INT64_MIN becomes +2^63.
		bool is_unsigned;
		const char *want;
	} cases[] = {
		{0, false, "0"},
		{-1, false, "-1"},
		{INT64_MIN, false, "-9223372036854775808"},
		{INT64_MAX, false, "9223372036854775807"},
		{(int64_t)0x80000000u, false, "2147483648"},
		{-1, true, "18446744073709551615"},
		{INT64_MIN, true, "9223372036854775808"},
		{42, true, "42"},
	};
	for (auto &c : cases) {
		pointer_t p = u_convert_fixed_to_mpint(c.v, c.is_unsigned);
		EXPECT_EQ(describe(p), c.want) << c.v << " " << c.is_unsigned;
		pointer_dereference(p);
	}
}


/* ------------------------------------------------------------ conversions */

unsigned fixed_op(unsigned t, unsigned off) { return OPCODE_FIXED_OP + t * OPCODE_FIXED_TYPE_MULT + off; }
// An opcode is the group's base, plus the type index times the group's stride, plus the
// operation's offset. Index 0 stands for int8, 2 for int32 and 3 for int64.
unsigned int_op(unsigned t, unsigned off) { return OPCODE_INT_OP + t * OPCODE_INT_TYPE_MULT + off; }
// Here k runs over real16, real32, real64 and real80 as 0 to 3.
unsigned real_op(unsigned k, unsigned off) { return OPCODE_REAL_OP + k * OPCODE_REAL_TYPE_MULT + off; }

// Makes a long-integer object even for a value that would fit a flat slot, such as "100", which is
// how the narrowing cases get their input. The result of mpz_set_str is not looked at, so the text
// must be a valid decimal number.
pointer_t longint(const char *decimal)
{
	struct data *d = u_data_alloc_longint_mayfail(0, nullptr, file_line);
	mpz_set_str(&da(d, longint)->mp, decimal, 10);
	return pointer_data(d);
}

// The tag and the size both come from t, so bytes must point to at least t->size readable bytes.
pointer_t boxed(const struct type *t, const void *bytes)
{
	return pointer_data(u_data_alloc_flat_mayfail(t->tag, (const unsigned char *)bytes, t->size, nullptr, file_line));
}

// T must be exactly as wide as t, for example int64_t with a fixed int64, because the size is
// taken from t and not from T.
template <typename T>
pointer_t boxed_of(const struct type *t, T v)
{
	return boxed(t, &v);
}

// One conversion and the state expected in dst afterwards. The source is a factory and not a
// pointer, because each case runs once per arg mode and every run gives its object away to the
// frame.
struct conv_case {
	const char *what;
	unsigned op;
	const struct type *src_t, *dst_t;
	std::function<pointer_t()> src;
	// FLAT means raw bytes in dst with its pointer flag clear. SHARED means a pointer in dst: with
	// flat 0 it must be the source's own object, otherwise a long integer with the value in flat.
	// EXCEPTION means an error thunk.
	enum { FLAT, SHARED, EXCEPTION } result;
	uint64_t flat;		// FLAT: the value's bits; EXCEPTION: the error type
	bool dst_held_pointer;	// dst owned an object before, which must go
};

// The source slot holds a pointer, so the handlers go to the slow path; its
// answer is final or, after unboxing, the fast path finishes on the retry.
TEST(ThunkConvert, LongIntegersAndBoxedValues)
{
	const struct type *I8 = type_get_int(0), *I32 = type_get_int(2), *I64 = type_get_int(3);
	const struct type *F8 = type_get_fixed(0, false), *U8 = type_get_fixed(0, true);
	const struct type *F64 = type_get_fixed(3, false), *U64 = type_get_fixed(3, true);
	const struct type *R16 = type_get_real(0), *R64 = type_get_real(2), *R80 = type_get_real(3);
	const char *two40 = "1099511627776";
	// L(v) only wraps the text; the long integer is built when the case calls src().
	auto L = [](const char *v) { return [v] { return longint(v); }; };
	double r64_two40 = 1099511627776.0;
	// A real80 keeps its leading one explicitly, so the mantissa of 2^70 is just the top bit, 1 <<
	// 63. The power itself appears only in the exponent, which does not fit into the 64 bits of
	// flat.
	long double r80_big = 0x1p70L;
	uint64_t r64_bits, r80_bits;
	memcpy(&r64_bits, &r64_two40, 8);
	memcpy(&r80_bits, &r80_big, 8);	// the mantissa; the exponent is checked below
	// An int slot can fall back to a long integer, so 2^40 into int8 shares the source's object,
	// whereas a fixed slot cannot and reports ERROR_TYPE_NUMBER_DOESNT_FIT. Reals do not fail on
	// overflow: 2^40 into real16 gives infinity, 0x7c00. Converting -2.5 to an integer drops the
	// fraction and gives -2.
	const conv_case cases[] = {
		{"int from_int: 2^40 stays long", int_op(0, OPCODE_INT_OP_from_int), I32, I8, L(two40), conv_case::SHARED, 0, true},
		{"int from_int: 100 narrows", int_op(0, OPCODE_INT_OP_from_int), I32, I8, L("100"), conv_case::FLAT, 100, true},
		{"int64 from_int: 2^40 narrows", int_op(3, OPCODE_INT_OP_from_int), I32, I64, L(two40), conv_case::FLAT, 1ull << 40, false},
		{"fixed from_int: 2^40 into int8", fixed_op(0, OPCODE_FIXED_OP_from_int), I32, F8, L(two40), conv_case::EXCEPTION,
		 ERROR_TYPE_NUMBER_DOESNT_FIT, true},
		{"fixed ufrom_int: 2^40 into uint8", fixed_op(0, OPCODE_FIXED_OP_ufrom_int), I32, U8, L(two40), conv_case::EXCEPTION,
		 ERROR_TYPE_NUMBER_DOESNT_FIT, false},
		{"fixed from_int: 2^40 into int64", fixed_op(3, OPCODE_FIXED_OP_from_int), I32, F64, L(two40), conv_case::FLAT, 1ull << 40, true},
		{"fixed from_int: -2^63 into int64", fixed_op(3, OPCODE_FIXED_OP_from_int), I32, F64, L("-9223372036854775808"),
		 conv_case::FLAT, 1ull << 63, false},
		{"fixed from_int: 2^63 into int64", fixed_op(3, OPCODE_FIXED_OP_from_int), I32, F64, L("9223372036854775808"),
		 conv_case::EXCEPTION, ERROR_TYPE_NUMBER_DOESNT_FIT, false},
		{"fixed ufrom_int: 2^63 into uint64", fixed_op(3, OPCODE_FIXED_OP_ufrom_int), I32, U64, L("9223372036854775808"),
		 conv_case::FLAT, 1ull << 63, false},
		{"fixed ufrom_int: -2^40 into uint64", fixed_op(3, OPCODE_FIXED_OP_ufrom_int), I32, U64, L("-1099511627776"),
		 conv_case::EXCEPTION, ERROR_TYPE_NUMBER_DOESNT_FIT, false},
		{"real from_int: 2^40 into real64", real_op(2, OPCODE_REAL_OP_from_int), I32, R64, L(two40), conv_case::FLAT, r64_bits, true},
		{"real from_int: 2^70 into real80", real_op(3, OPCODE_REAL_OP_from_int), I32, R80, L("1180591620717411303424"),
		 conv_case::FLAT, r80_bits, false},
		{"real from_int: 2^40 into real16 overflows", real_op(0, OPCODE_REAL_OP_from_int), I32, R16, L(two40), conv_case::FLAT,
		 0x7c00, false},
		{"int64 to_int: 2^40 stays long", int_op(3, OPCODE_INT_OP_to_int), I64, I32, L(two40), conv_case::SHARED, 0, true},
		{"int64 to_int: -5 narrows", int_op(3, OPCODE_INT_OP_to_int), I64, I32, L("-5"), conv_case::FLAT, (uint32_t)-5, true},
		// Boxed flat sources are unboxed; the fast path runs on the retry.
		{"boxed int64 fixed to_int", fixed_op(3, OPCODE_FIXED_OP_to_int), F64, I32, [=] { return boxed_of<int64_t>(F64, -7); },
		 conv_case::FLAT, (uint32_t)-7, false},
		{"boxed int32 into int8", int_op(0, OPCODE_INT_OP_from_int), I32, I8, [=] { return boxed_of<int32_t>(I32, 300); },
		 conv_case::SHARED, 300, false},
		{"boxed real64 to_int", real_op(2, OPCODE_REAL_OP_to_int), R64, I32, [=] { return boxed_of<double>(R64, -2.5); },
		 conv_case::FLAT, (uint32_t)-2, false},
		{"boxed real64 to real32", real_op(2, OPCODE_REAL_OP_to_real32_t), R64, type_get_real(1),
		 [=] { return boxed_of<double>(R64, 0.5); }, conv_case::FLAT, 0x3f000000, false},
	};
	// The gaps leave room for values that take more than one slot. PROBE is only there to be
	// returned; the outcome is read from DST in the frame.
	enum : uint32_t { SRC = 4, DST = 8, PROBE = 12 };
	for (auto &c : cases) {
		for (int mode = 0; mode < 3; mode++) {
			SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
			assembler a;
			a.op(c.op, {P(SRC, DST), S(0)}, mode);
			a.op(OPCODE_RETURN, {P(PROBE, 0)}, mode);
			ctl::function f(a.finish(), ctl::slot_types(16, {{SRC, c.src_t}, {DST, c.dst_t}}));
			ctl::run r(f);
			pointer_t src = c.src();
			r.set_owned(SRC, src);
			// The frame owns the first reference to the source and may drop it during the run. A
			// second one keeps the object alive, so its address and count can be checked
			// afterwards.
			pointer_t kept = c.result == conv_case::SHARED ? pointer_reference_owned(src) : 0;
			if (c.dst_held_pointer)
				r.set_owned(DST, ctl::boxed_int32(99));
			pointer_dereference(r.go());
			switch (c.result) {
			case conv_case::FLAT: {
				EXPECT_EQ(r.flag(DST), 0);
				// Only the destination's own bytes are copied, so the rest must start as zero. An
				// int32 of -5 then compares as 0xfffffffb, which is why the table casts to
				// uint32_t. A real80 is cut at its 8 mantissa bytes.
				uint64_t v = 0;
				memcpy(&v, frame_var(r.fp, DST), std::min<size_t>(c.dst_t->size, 8));
				EXPECT_EQ(v, c.flat);
				if (c.dst_t == R80) {
					uint16_t exponent;
					memcpy(&exponent, frame_var(r.fp, DST) + 8, 2);
					// The stored exponent is biased by 0x3fff, so 2^70 has 0x3fff + 70.
					EXPECT_EQ(exponent, 0x3fff + 70);
				}
				break;
			}
			case conv_case::SHARED:
				EXPECT_EQ(r.flag(DST), 1);
				if (c.flat) {
					// A boxed value that does not fit became a long integer.
					EXPECT_EQ(describe(*frame_pointer(r.fp, DST)), std::to_string(c.flat));
				} else {
					EXPECT_EQ(*frame_pointer(r.fp, DST), kept);
					// The stored count is one less than the number of holders, so three holders
					// read as 2 and a sole owner reads as 0.
					EXPECT_EQ(ctl::refcount(kept), 2u);	// src, dst and ours
				}
				break;
			case conv_case::EXCEPTION:
				EXPECT_EQ(r.flag(DST), 1);
				EXPECT_EQ(describe(*frame_pointer(r.fp, DST)), "exception 1," + std::to_string(c.flat));
				break;
			}
			if (kept)
				pointer_dereference(kept);
		}
	}
}

// A conversion onto its own slot has nothing to do.
TEST(ThunkConvert, SourceEqualToDestinationIsLeftAlone)
{
	enum : uint32_t { SRC = 4 };
	ctl::function f({0}, ctl::slot_types(8, {{SRC, INT32()}}));
	ctl::run r(f);
	pointer_t big = longint("1099511627776");
	r.set_owned(SRC, big);
	// The handler is called directly, with the same slot as source and destination. GO tells the
	// interpreter to carry on with the next instruction, without waiting or retrying.
	EXPECT_EQ(u_thunk_convert(r.fp, f.f()->code, SRC, SRC, 0), POINTER_FOLLOW_THUNK_GO);
	EXPECT_EQ(*frame_pointer(r.fp, SRC), big);
	// Still a sole owner: the call neither took an extra reference nor released the one in the
	// slot.
	EXPECT_EQ(ctl::refcount(big), 0u);
}

// A long integer in a real slot (a callee's result of another type, from
// damaged pcode) cannot be converted: the result is "Invalid operation".
TEST(ThunkConvert, LongIntegerInARealSlotIsAnInvalidOperation)
{
	enum : uint32_t { SRC = 4, DST = 8 };
	assembler a;
	a.op(real_op(2, OPCODE_REAL_OP_to_int), {P(SRC, DST), S(0)});
	a.op(OPCODE_RETURN, {P(DST, 0)});
	ctl::function f(a.finish(), ctl::slot_types(16, {{SRC, type_get_real(2)}, {DST, INT32()}}));
	ctl::run r(f);
	// The slot's type promises a real64, but the object is a long integer, so it cannot be unboxed
	// into the slot the way a boxed real64 can.
	r.set_owned(SRC, longint("5"));
	pointer_dereference(r.go());
	EXPECT_EQ(describe(*frame_pointer(r.fp, DST)),
		  "exception " + std::to_string(ERROR_CLASS_OPERATION) + "," + std::to_string(ERROR_TYPE_INVALID_OPERATION));
}

/* ------------------------------------------------------------ compare-and-select */

// A real of format k as its slot bytes.
std::vector<unsigned char> real_bytes(unsigned k, long double v)
{
	// Zero filling gives a defined value to any bytes of a real80 beyond the ten that are written,
	// since the checks compare the full type size.
	std::vector<unsigned char> b(type_get_real(k)->size, 0);
	switch (k) {
	case 0: {
		// Going through float loses nothing here: the numbers used, from -1 to 20 with halves, are
		// exact in all four formats, so results can be compared byte by byte.
		uint16_t h = float_to_half((float)v);
		memcpy(b.data(), &h, 2);
		break;
	}
	case 1: {
		float f = (float)v;
		memcpy(b.data(), &f, 4);
		break;
	}
	case 2: {
		double d = (double)v;
		memcpy(b.data(), &d, 8);
		break;
	}
	default:
		memcpy(b.data(), &v, 10);
	}
	return b;
}

enum : uint32_t { S1 = 8, S2 = 12, A = 16, B = 20, DST = 24, PROBE = 28, N_SLOTS = 32 };

// A compare-and-select followed by a return, for one real format, one comparison and one arg mode.
// The code builder is static because it runs while f, the only member, is still being constructed.
struct cmp_program {
	ctl::function f;
	cmp_program(unsigned k, unsigned off, int mode)
		: f(code(k, off, mode), ctl::slot_types(N_SLOTS, {{S1, type_get_real(k)}, {S2, type_get_real(k)}, {A, type_get_real(k)},
							    {B, type_get_real(k)}, {DST, type_get_real(k)}}))
	{
	}
	static std::vector<uint16_t> code(unsigned k, unsigned off, int mode)
	{
		assembler a;
		// The operand order is the compared pair, then the choice for a comparison that fails,
		// then the choice for one that holds, then the destination.
		a.op(real_op(k, off), {P(S1, S2), P(A, B), S(DST)}, mode);
		a.op(OPCODE_RETURN, {P(PROBE, 0)}, mode);
		return a.finish();
	}
};

// Operands off the fast path: the comparison holding selects b. NaN makes
// the result NaN; boxed operands are unboxed and the instruction retried;
// a boxed choice is shared into dst, whose old object goes.
TEST(CmpSelect, SlowPathSelectsOrPropagates)
{
	const long double NaN = __builtin_nanl("");
	struct cmp_case {
		const char *what;
		unsigned off;
		long double x, y;
		bool box_x, box_y, box_a, box_b;
		char want;	// 'a', 'b' or 'n' (NaN)
	};
	const unsigned LESS = OPCODE_REAL_OP_cmp_select_less, EQUAL = OPCODE_REAL_OP_cmp_select_equal;
	// "less fails, boxed b" has 2 < 2, so it takes a, and the result stays flat although b is
	// boxed. Zeros of different sign count as equal and select b. With NaN neither choice is
	// taken, not even a boxed one.
	const cmp_case cases[] = {
		{"less holds, boxed b", LESS, 1, 2, false, false, false, true, 'b'},
		{"less fails, boxed b", LESS, 2, 2, false, false, false, true, 'a'},
		{"less fails, boxed a", LESS, 3, 2, false, false, true, false, 'a'},
		{"equal holds, boxed a", EQUAL, 2, 2, false, false, true, false, 'b'},
		{"equal fails, both boxed", EQUAL, -0.5, 0.5, false, false, true, true, 'a'},
		{"equal of zeros", EQUAL, 0.0, -0.0, false, false, true, true, 'b'},
		{"boxed x, less holds", LESS, -1, 1, true, false, false, false, 'b'},
		{"boxed y, equal fails", EQUAL, 1, 3, false, true, false, false, 'a'},
		{"NaN x", LESS, NaN, 1, false, false, false, false, 'n'},
		{"NaN y", EQUAL, 1, NaN, false, false, false, false, 'n'},
		{"NaN x, boxed b", EQUAL, NaN, NaN, false, false, false, true, 'n'},
		{"boxed NaN x", LESS, NaN, 1, true, false, false, false, 'n'},
	};
	for (unsigned k = 0; k < 4; k++) {
		const struct type *t = type_get_real(k);
		for (auto &c : cases) {
			for (int mode : {0, 2}) {
				SCOPED_TRACE(testing::Message() << c.what << ", real type " << k << ", mode " << mode);
				cmp_program p(k, c.off, mode);
				ctl::run r(p.f);
				// Places an operand either as flat bytes in the slot or as a boxed object owned by
				// the frame. The choices are 10 and 20 in every case, so the bytes in DST show
				// which one was taken.
				auto put = [&](uint32_t slot, long double v, bool box) {
					auto b = real_bytes(k, v);
					if (box)
						r.set_owned(slot, boxed(t, b.data()));
					else
						memcpy(frame_var(r.fp, slot), b.data(), b.size());
				};
				put(S1, c.x, c.box_x);
				put(S2, c.y, c.box_y);
				put(A, 10, c.box_a);
				put(B, 20, c.box_b);
				// The fast path, which finishes after unboxing, writes dst
				// as the translator leaves it: empty.
				if (c.want == 'n' || !(c.box_x || c.box_y))
					r.set_owned(DST, ctl::boxed_int32(99));
				pointer_dereference(r.go());
				if (c.want == 'n') {
					// DST held a boxed 99 before, so a clear flag shows that the pointer was
					// replaced by flat bytes. Only being NaN is checked, not its exact bits.
					EXPECT_EQ(r.flag(DST), 0);
					EXPECT_TRUE(u_data_is_nan(t->tag, frame_var(r.fp, DST)));
					continue;
				}
				uint32_t pick = c.want == 'a' ? A : B;
				bool boxed_pick = c.want == 'a' ? c.box_a : c.box_b;
				auto want = real_bytes(k, c.want == 'a' ? 10 : 20);
				if (boxed_pick) {
					EXPECT_EQ(r.flag(DST), 1);
					EXPECT_EQ(*frame_pointer(r.fp, DST), *frame_pointer(r.fp, pick));
					// Two holders, the operand's slot and DST: the object was shared, not copied
					// or moved out of the operand.
					EXPECT_EQ(ctl::refcount(*frame_pointer(r.fp, DST)), 1u);
					EXPECT_EQ(memcmp(da_flat(pointer_get_data(*frame_pointer(r.fp, DST))), want.data(), want.size()), 0);
				} else {
					EXPECT_EQ(r.flag(DST), 0);
					EXPECT_EQ(memcmp(frame_var(r.fp, DST), want.data(), want.size()), 0);
				}
			}
		}
	}
}

// An exception operand becomes the result, shared with the operand.
TEST(CmpSelect, ExceptionOperandIsTheResult)
{
	// The exception is tried on each side of the comparison. The other operand is never filled in,
	// since the exception alone decides the result.
	for (uint32_t which : {S1, S2}) {
		cmp_program p(2, OPCODE_REAL_OP_cmp_select_less, 0);
		ctl::run r(p.f);
		pointer_t e = ctl::exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION);
		r.set_owned(which, e);
		r.set_owned(DST, ctl::boxed_int32(99));
		pointer_dereference(r.go());
		EXPECT_EQ(r.flag(DST), 1);
		EXPECT_EQ(*frame_pointer(r.fp, DST), e);
		EXPECT_EQ(ctl::refcount(e), 1u);
	}
}

/* ------------------------------------------------------------ select */

// The flat select whose chosen value is a pointer shares it into dst and
// releases what dst held before.
TEST(SelectFlat, ChosenPointerReplacesTheOldOne)
{
	enum : uint32_t { COND = 4, F = 5, T = 6, D = 7 };
	assembler a;
	a.op(OPCODE_SELECT_FLAT, {P(COND, F), P(T, D)});
	a.op(OPCODE_RETURN, {P(COND, 0)});
	for (bool cond : {false, true}) {
		// The code can be used without finish(), which only resolves jumps, and there are none
		// here. Both rounds use the same words.
		ctl::function f(a.code, ctl::slot_types(12, {{COND, ctl::t_bool()}}));
		ctl::run r(f);
		r.word(COND) = cond;
		r.set_owned(F, ctl::boxed_int32(1));
		r.set_owned(T, ctl::boxed_int32(2));
		pointer_t old = ctl::boxed_int32(3);
		// The extra reference keeps old alive once the select releases the frame's one. Its count
		// therefore goes from 1 to 0 and can still be read, and the last line of the loop gives
		// this reference back.
		pointer_reference_owned(old);
		r.set_owned(D, old);
		pointer_dereference(r.go());
		uint32_t pick = cond ? T : F;
		EXPECT_EQ(*frame_pointer(r.fp, D), *frame_pointer(r.fp, pick));
		EXPECT_EQ(ctl::refcount(*frame_pointer(r.fp, pick)), 1u);
		EXPECT_EQ(ctl::refcount(old), 0u) << "dst's old object was not released";
		pointer_dereference(old);
	}
}
}
