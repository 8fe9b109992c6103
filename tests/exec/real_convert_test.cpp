// REAL conversions: to_int with its flat range and long integers beyond it,
// from_int, and conversions between all four formats with their roundings.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "data/mpint.h"
#include "exec/ipret-real.h"
#include "tests/data/types_env.h"
#include "tests/exec/real_fixture.h"
#include "tests/support/test_child.h"

using namespace real_test;

namespace {

// Short programs of conversion instructions run on one source slot, and the destination slot is
// read back before the frame is freed. For to_int that slot holds either a plain int32 with its
// flag clear or a pointer with its flag set, leading to a long integer or an exception thunk.
// Conversions to a real are compared by exact bytes, except for NaNs, which a second instruction
// in the same program tests. One test calls the long-integer conversion directly with a wrong
// type.
const char *const FORMAT[] = {"real16", "real32", "real64", "real80"};

struct to_int_case {
	unsigned k;
	value x;
	bool flat;		// a flat int, else a long integer
	int64_t want;
};

TEST(RealConvert, ToInt)
{
	// The fraction is cut off towards zero, and the range is tested on the real before that:
	// -2147483647.75 lies strictly above -2^31 and gives a flat -2147483647. 2147483647.0 would
	// fit an int32 but is a bound, so it becomes a long integer. Finite real16 values reach 65504
	// at most and stay flat.
	const to_int_case cases[] = {
		{2, value::f64(2.9), true, 2},
		{2, value::f64(-2.9), true, -2},
		{2, value::f64(-0.0), true, 0},
		{2, value::f64(2147483646.75), true, 2147483646},
		{2, value::f64(-2147483647.75), true, -2147483647},
		// The bounds themselves are excluded from the flat path.
		{2, value::f64(2147483647.0), false, 2147483647},
		{2, value::f64(-2147483648.0), false, -2147483648LL},
		{2, value::f64(1e10), false, 10000000000LL},
		{2, value::f64(-1e10 - 0.5), false, -10000000000LL},
		{3, value::f80(2147483646.5L), true, 2147483646},
		{3, value::f80(2147483647.0L), false, 2147483647},
		{3, value::f80(-9.0e18L), false, -9000000000000000000LL},
		{1, value::f32(2.9f), true, 2},
		{1, value::f32(-2.9f), true, -2},
		{1, value::f32(2147483520.0f), true, 2147483520},	// the largest real32 below 2^31
		{1, value::f32(-2147483520.0f), true, -2147483520},
		{1, value::f32(2147483648.0f), false, 2147483648LL},
		{1, value::f32(-2147483648.0f), false, -2147483648LL},
		{0, value::half(0x7bff), true, 65504},
		{0, value::half(0xc170), true, -2},			// -2.71875
		{0, value::half(0x8001), true, 0},
	};
	for (auto &c : cases)
		for (int mode : ARG_MODES) {
			program p(mode);
			p.unary(c.k, OPCODE_REAL_OP_to_int, 0, 1, 1);
			bool flagged_dst = false;
			int32_t flat = 0;
			pointer_t ptr = 0;
			auto calls = p.run([&](frame_s *fp) { put(fp, 0, c.x, c.k); },
					   [&](frame_s *fp) {
						   // The slot is read both as an int and as a pointer, since the frame is
						   // gone once run returns. The flag tells which of the two copies means
						   // anything.
						   flagged_dst = flagged(fp, 1);
						   memcpy(&flat, var(fp, 1), 4);
						   ptr = *frame_pointer(fp, slot(1));
					   });
			SCOPED_TRACE(testing::Message() << FORMAT[c.k] << " " << c.want << " mode " << mode);
			// Expected for long integers too: to_int makes them without going through the hooks
			// that the fake replaces.
			EXPECT_TRUE(calls.empty());
			EXPECT_EQ(flagged_dst, !c.flat);
			if (c.flat) {
				EXPECT_EQ(flat, c.want);
				continue;
			}
			ASSERT_FALSE(pointer_is_thunk(ptr));
			struct data *d = pointer_get_data(ptr);
			ASSERT_EQ(da_tag(d), DATA_TAG_longint);
			char buf[32];
			// The wanted number goes through decimal text because GMP's setter for signed integers
			// takes a long, which has 32 bits on some platforms. An int64_t needs at most 21
			// characters with sign and terminator.
			snprintf(buf, sizeof buf, "%lld", (long long)c.want);
			mpz_t want;
			mpz_init_set_str(want, buf, 10);
			EXPECT_EQ(mpz_cmp(want, &da(d, longint)->mp), 0);
			mpz_clear(want);
			// The pointer was taken out of the frame, so the test drops its reference itself.
			pointer_dereference(ptr);
		}
}

// An infinity or NaN has no integer: the long-integer conversion's exception.
TEST(RealConvert, ToIntWithoutInteger)
{
	for (unsigned k = 0; k < 4; k++)
		for (long double x : {(long double)INFINITY, -(long double)INFINITY, (long double)NAN}) {
			program p;
			p.unary(k, OPCODE_REAL_OP_to_int, 0, 1);
			pointer_t ptr = 0;
			bool flagged_dst = false;
			p.run([&](frame_s *fp) { put(fp, 0, value::of(k, x), k); },
			      [&](frame_s *fp) {
				      flagged_dst = flagged(fp, 1);
				      ptr = *frame_pointer(fp, slot(1));
			      });
			SCOPED_TRACE(testing::Message() << FORMAT[k] << " " << (double)x);
			EXPECT_TRUE(flagged_dst);
			// The exception arrives as a thunk in the flagged destination slot. The assertions on
			// pointer kind and tag stop the test before the thunk is read as something it is not.
			ASSERT_TRUE(pointer_is_thunk(ptr));
			struct thunk *t = pointer_get_thunk(ptr);
			ASSERT_EQ(t->tag, THUNK_TAG_EXCEPTION);
			EXPECT_EQ(tk_exception(t)->err.error_class, ERROR_CLASS_OPERATION);
			pointer_dereference(ptr);
		}
}

TEST(RealConvertDeathTest, ToMpintOfAnotherType)
{
	// A zeroed array serves as the frame: no program is run, and the call is expected to end the
	// child process because of its type argument.
	frame_t slots[4] = {};
	EXPECT_EXIT_SPAWNED(u_convert_real_to_mpint(slots, 0, type_get_int(2)), testing::ExitedWithCode(127),
			    "convert_real_to_mpint: invalid type 10");
}

TEST(RealConvert, FromInt)
{
	// Real16 values from 2048 to 4096 are 2 apart, so 2049 lies halfway between 2048 and 2050.
	// 65520 is halfway between 65504 and 65536, and rounds to infinity. The lowest int32 is
	// written as -2147483647 - 1 because 2147483648 is no int literal.
	const struct {
		unsigned k;
		int32_t i;
		value want;
	} cases[] = {
		{0, 2049, value::half(0x6800)},				// a tie: to the even 2048
		{0, 2051, value::half(0x6802)},				// a tie: to the even 2052
		{0, 65504, value::half(0x7bff)},
		{0, 65520, value::half(0x7c00)},
		{0, -3, value::half(0xc200)},
		{1, 16777217, value::f32(16777216.0f)},
		{1, -2147483647 - 1, value::f32(-2147483648.0f)},
		{2, 2147483647, value::f64(2147483647.0)},
		{2, -7, value::f64(-7.0)},
		{3, -2147483647 - 1, value::f80(-2147483648.0L)},
		{3, 0, value::f80(0.0L)},
	};
	for (auto &c : cases)
		for (int mode : ARG_MODES) {
			program p(mode);
			p.unary(c.k, OPCODE_REAL_OP_from_int, 0, 1, 1);
			value got;
			// The source is a raw int32, so it is copied by hand; put would copy the width of
			// format k.
			auto calls = p.run([&](frame_s *fp) { memcpy(var(fp, 0), &c.i, 4); },
					   [&](frame_s *fp) { got = get(fp, 1, c.k); });
			EXPECT_TRUE(calls.empty());
			EXPECT_TRUE(same_bits(c.k, got.b, c.want.b)) << FORMAT[c.k] << " " << c.i << " mode " << mode << ": "
								     << hex(got.b, real_bytes(c.k));
		}
}

// Indexed by the target format, in the order of FORMAT. The source format picks the opcode block,
// so unary gets c.from as its format and one of these as the offset.
const unsigned TO_REAL[] = {OPCODE_REAL_OP_to_real16_t, OPCODE_REAL_OP_to_real32_t, OPCODE_REAL_OP_to_real64_t,
			    OPCODE_REAL_OP_to_real80_t};

TEST(RealConvert, BetweenFormats)
{
	// The double rounding, traced: 1 + 2^-11 + 2^-30 loses the 2^-30 in real32, whose spacing
	// there is 2^-23. What is left is a real16 tie that goes to the even 0x3c00, where a single
	// rounding would give 0x3c01.
	const struct {
		unsigned from, to;
		value x, want;
	} cases[] = {
		// Widening is exact.
		{0, 1, value::half(0x3c01), value::f32(1.0f + 0x1p-10f)},
		{0, 2, value::half(0x0001), value::f64(0x1p-24)},
		{0, 3, value::half(0xfbff), value::f80(-65504.0L)},
		{0, 3, value::half(0x8000), value::f80(-0.0L)},
		{1, 2, value::bits32(0x3eaaaaabU), value::bits64(0x3fd5555560000000ULL)},
		{1, 3, value::f32(-0x1p-149f), value::f80(-0x1p-149L)},
		{2, 3, value::f64(0x1.fffffffffffffp1023), value::f80(0x1.fffffffffffffp1023L)},
		{2, 3, value::f64(-INFINITY), value::f80(-(long double)INFINITY)},
		// Narrowing rounds once: 1 + 2^-24 + 2^-60 is just above a real32 tie,
		// which going through real64 would lose.
		{3, 1, value::f80(1.0L + 0x1p-24L + 0x1p-60L), value::f32(1.0f + 0x1p-23f)},
		{3, 2, value::f80(1.0L + 0x1p-53L + 0x1p-63L), value::f64(1.0 + 0x1p-52)},
		{3, 2, value::f80(1.0L + 0x1p-53L), value::f64(1.0)},
		{3, 2, value::f80(0x1p1024L), value::f64(INFINITY)},
		{2, 1, value::f64(0.1), value::bits32(0x3dcccccdU)},
		{2, 1, value::f64(0x1p-150), value::f32(0.0f)},			// a tie with 0
		{2, 1, value::f64(-0x1.8p-150), value::bits32(0x80000001U)},
		// real16 goes through real32, rounding twice from real64 and real80.
		{1, 0, value::f32(1.0f + 0x1p-11f), value::half(0x3c00)},
		{1, 0, value::f32(1.0f + 0x1p-11f + 0x1p-23f), value::half(0x3c01)},
		{2, 0, value::f64(1.0 + 0x1p-11 + 0x1p-30), value::half(0x3c00)},
		{3, 0, value::f80(1.0L + 0x1p-11L + 0x1p-40L), value::half(0x3c00)},
		{2, 0, value::f64(0.1), value::half(0x2e66)},
		{2, 0, value::f64(65520.0), value::half(0x7c00)},
		{2, 0, value::f64(-0.0), value::half(0x8000)},
		{1, 0, value::f32(0x1p-25f), value::half(0x0000)},
		{1, 0, value::f32(0x1.8p-25f), value::half(0x0001)},
		// The same format: the value itself.
		{0, 0, value::half(0x3c01), value::half(0x3c01)},
		{1, 1, value::f32(-0.0f), value::f32(-0.0f)},
		{2, 2, value::f64(0.1), value::f64(0.1)},
		{3, 3, value::f80(0.1L), value::f80(0.1L)},
	};
	for (auto &c : cases)
		for (int mode : ARG_MODES) {
			program p(mode);
			p.unary(c.from, TO_REAL[c.to], 0, 1, 1);
			value got;
			auto calls = p.run(
				[&](frame_s *fp) {
					put(fp, 0, c.x, c.from);
					memset(var(fp, 1), 0xa5, 12);
				},
				[&](frame_s *fp) { memcpy(got.b, var(fp, 1), 12); });
			SCOPED_TRACE(testing::Message() << FORMAT[c.from] << " -> " << FORMAT[c.to] << " mode " << mode);
			EXPECT_TRUE(calls.empty());
			unsigned n = c.to == 3 ? 10 : real_bytes(c.to);
			EXPECT_EQ(hex(got.b, n), hex(c.want.b, n));
			for (unsigned i = n; i < 12; i++)
				EXPECT_EQ(got.b[i], 0xa5) << "byte " << i;
		}
}

// A NaN stays a NaN in every format, and its sign goes with it.
TEST(RealConvert, NanBetweenFormats)
{
	for (unsigned from = 0; from < 4; from++)
		for (unsigned to = 0; to < 4; to++) {
			program p;
			p.unary(from, TO_REAL[to], 0, 1);
			// Reads the converted value in the target format, so a NaN that was lost or malformed
			// on the way would not give the 1 expected in slot 2.
			p.unary(to, OPCODE_REAL_OP_is_exception, 1, 2);
			bool nan = false;
			p.run([&](frame_s *fp) { put(fp, 0, value::of(from, NAN), from); },
			      [&](frame_s *fp) { nan = *var(fp, 2) == 1; });
			EXPECT_TRUE(nan) << FORMAT[from] << " -> " << FORMAT[to];
		}
}

}
