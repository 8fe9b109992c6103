// INT instructions: exact results on the flat fast path, and the hand-over
// to the long-integer slow path exactly when the result does not fit (or is
// not defined), in all three arg modes and in plain and `_const` forms.
#include <gtest/gtest.h>

#include <climits>

#include "tests/exec/arith_fixture.h"

namespace {

using namespace arith;

constexpr int64_t I64_MIN = INT64_MIN;
constexpr int64_t I64_MAX = INT64_MAX;
// The marker is an ordinary int64_t, 20741 in decimal, so no row can use that number as a real
// flat result.
constexpr int64_t SLOW = 0x5105;	// expect: handed to the slow path

// t is the type index: 0, 1, 2 and 3 stand for 1, 2, 4 and 8 byte integers. off is the opcode
// offset within that type's group, so one row serves the plain and the const form. x, y and a flat
// expect are written sign-extended, and the low bytes of x and y go into the slots.
struct int_case {
	unsigned t;
	unsigned off;
	int64_t x, y;
	int64_t expect;		// the flat result, or SLOW
};

// True for the instructions whose result is a single byte whatever the operand width. The range
// test relies on the six comparison opcodes being numbered in one run; bt is named on its own.
// check_binary derives both the result size and the expected slow path kind from this answer.
bool is_compare(unsigned off)
{
	return (off >= OPCODE_INT_OP_equal && off <= OPCODE_INT_OP_greater_equal) || off == OPCODE_INT_OP_bt;
}

// Maps an opcode offset to the long-integer function that the handler must pass along in
// slow_call::op. The unary offsets are in here as well, because the Unary test uses the same
// lookup. The casts give functions of differing kinds one comparable type.
const void *binary_op_of(unsigned off)
{
	switch (off) {
	case OPCODE_INT_OP_add: return (const void *)mpint_add;
	case OPCODE_INT_OP_subtract: return (const void *)mpint_subtract;
	case OPCODE_INT_OP_multiply: return (const void *)mpint_multiply;
	case OPCODE_INT_OP_divide: return (const void *)mpint_divide;
	case OPCODE_INT_OP_modulo: return (const void *)mpint_modulo;
	case OPCODE_INT_OP_power: return (const void *)mpint_power;
	case OPCODE_INT_OP_and: return (const void *)mpint_and;
	case OPCODE_INT_OP_or: return (const void *)mpint_or;
	case OPCODE_INT_OP_xor: return (const void *)mpint_xor;
	case OPCODE_INT_OP_shl: return (const void *)mpint_shl;
	case OPCODE_INT_OP_shr: return (const void *)mpint_shr;
	case OPCODE_INT_OP_bts: return (const void *)mpint_bts;
	case OPCODE_INT_OP_btr: return (const void *)mpint_btr;
	case OPCODE_INT_OP_btc: return (const void *)mpint_btc;
	case OPCODE_INT_OP_equal: return (const void *)mpint_equal;
	case OPCODE_INT_OP_not_equal: return (const void *)mpint_not_equal;
	case OPCODE_INT_OP_less: return (const void *)mpint_less;
	case OPCODE_INT_OP_less_equal: return (const void *)mpint_less_equal;
	case OPCODE_INT_OP_greater: return (const void *)mpint_greater;
	case OPCODE_INT_OP_greater_equal: return (const void *)mpint_greater_equal;
	case OPCODE_INT_OP_bt: return (const void *)mpint_bt;
	case OPCODE_INT_OP_not: return (const void *)mpint_not;
	case OPCODE_INT_OP_neg: return (const void *)mpint_neg;
	case OPCODE_INT_OP_bsf: return (const void *)mpint_bsf;
	case OPCODE_INT_OP_bsr: return (const void *)mpint_bsr;
	case OPCODE_INT_OP_popcnt: return (const void *)mpint_popcnt;
	}
	// An offset without a case gives null, which then disagrees with any real function in the op
	// comparison.
	return nullptr;
}

// Runs one row as a program of a single instruction and a stop, then checks either the recorded
// slow call or the stored result. With as_const, y travels inside the instruction, so the caller
// has to choose a mode whose field can hold it.
void check_binary(const int_case &c, unsigned mode, bool as_const)
{
	unsigned size = type_size(c.t);
	// Comparisons and bt store one byte even for 8 byte operands, so the check for untouched bytes
	// has to start right after that byte.
	unsigned rsize = is_compare(c.off) ? 1 : size;
	assembler a;
	size_t at;
	// The const opcode is the plain one moved up by OPCODE_INT_OP_C. The constant replaces the
	// second slot in the same field, and -1 is written there as 0xffffffff. The 9 is the flags
	// value, which must reach the slow path unchanged.
	if (as_const)
		at = a.op(int_base(c.t, OPCODE_INT_OP_C + c.off), {P(X, (uint32_t)c.y), P(D, 9)}, mode);
	else
		at = a.op(int_base(c.t, c.off), {P(X, Y), P(D, 9)}, mode);
	stop(a);
	fake_slow_paths fake;
	const code_t *code_start = nullptr;
	run(
		a.finish(),
		[&](frame_s *fp) {
			// The address of the code is read from the frame during setup. The assembler gave just
			// the offset of the instruction, and the ip check needs both.
			code_start = ipret_function_code(fp);
			put(fp, X, size, c.x);
			put(fp, Y, size, c.y);
		},
		[&](frame_s *fp) {
			std::string what = "type " + std::to_string(c.t) + " off " + std::to_string(c.off) + " x " +
					   std::to_string(c.x) + " y " + std::to_string(c.y) + " mode " +
					   std::to_string(mode) + (as_const ? " const" : "");
			if (c.expect == SLOW) {
				// The assertion leaves this lambda on failure, so calls[0] is not read from an
				// empty list.
				ASSERT_EQ(fake.calls.size(), 1u) << what;
				const slow_call &s = fake.calls[0];
				EXPECT_EQ(s.kind, is_compare(c.off) ? INT_LOGICAL : INT_BINARY) << what;
				EXPECT_EQ(s.ip, code_start + at) << what;
				EXPECT_EQ(s.a, (int32_t)X);
				// A slot operand arrives as its plain index, a constant as y + 0xC0000000. So 5
				// becomes 0xC0000005 and -1 becomes 0xBFFFFFFF. For y from -(1 << 30) to (1 << 30)
				// - 2 the sum stays between 0x80000000 and 0xFFFFFFFE, which is negative as an
				// int32_t and never -1, the value that marks an absent operand.
				EXPECT_EQ(s.b, as_const ? (int32_t)((uint32_t)c.y + 0xC0000000u) : (int32_t)Y) << what;
				EXPECT_EQ(s.c, (int32_t)D);
				EXPECT_EQ(s.flags, 9u);
				EXPECT_EQ(s.op, binary_op_of(c.off)) << what;
				// Nothing may be stored before the hand-over: a wrapped sum left in D would show
				// up here.
				EXPECT_TRUE(untouched_after(fp, D, 0)) << what;
			} else {
				EXPECT_TRUE(fake.calls.empty()) << what;
				EXPECT_EQ(get(fp, D, rsize), c.expect) << what;
				// Bytes after the result must keep their old content, which catches a store wider
				// than the type.
				EXPECT_TRUE(untouched_after(fp, D, rsize)) << what;
			}
		});
}

// Rows come in pairs around each limit. For int32, 46341 * 46341 is 2147488281 and goes slow,
// while -46340 * 46340 is -2147395600 and fits; 3 to the 19th fits, 3 to the 20th does not.
// Division truncates toward zero, so -7 / 2 is -3 with remainder -1. A zero divisor, a negative
// exponent and the minimum divided by -1 go slow, and so does that last pair under modulo,
// although its remainder would be 0.
TEST(IntOps, Binary)
{
	// Shift counts must lie between 0 and the width minus 1, so even 0 shifted left by 8 goes slow
	// for int8. Bit operations treat the value as sign-extended without end: bit 1000 of -3 is 1,
	// setting bit 9 of -3 changes nothing, and clearing bit 100 of 90 changes nothing. Clearing
	// bit 100 of -1 would need a longer number and goes slow, as does setting bit 7 of the int8
	// 90, which gives 218. Negative bit numbers go slow too.
	const int_case cases[] = {
		{0, OPCODE_INT_OP_add, 127, 1, SLOW},
		{0, OPCODE_INT_OP_add, 127, -1, 126},
		{0, OPCODE_INT_OP_subtract, -128, 1, SLOW},
		{0, OPCODE_INT_OP_subtract, -127, 1, -128},
		{1, OPCODE_INT_OP_add, 32767, 1, SLOW},
		{2, OPCODE_INT_OP_add, INT32_MAX, 1, SLOW},
		{2, OPCODE_INT_OP_add, INT32_MAX, -1, INT32_MAX - 1},
		{2, OPCODE_INT_OP_subtract, INT32_MIN, 1, SLOW},
		{2, OPCODE_INT_OP_add, INT32_MIN, -1, SLOW},
		{2, OPCODE_INT_OP_add, INT32_MIN, INT32_MAX, -1},
		{2, OPCODE_INT_OP_add, -1, -1, -2},
		{2, OPCODE_INT_OP_subtract, INT32_MAX, -1, SLOW},
		{2, OPCODE_INT_OP_subtract, 0, INT32_MIN, SLOW},
		{2, OPCODE_INT_OP_subtract, -1, INT32_MIN, INT32_MAX},
		{2, OPCODE_INT_OP_subtract, INT32_MIN, INT32_MIN, 0},
		{3, OPCODE_INT_OP_add, I64_MAX, I64_MAX, SLOW},
		{3, OPCODE_INT_OP_add, 0xffffffffLL, 1, 0x100000000LL},
		{3, OPCODE_INT_OP_subtract, I64_MIN, 1, SLOW},
		{3, OPCODE_INT_OP_subtract, 0, I64_MIN, SLOW},
		{0, OPCODE_INT_OP_multiply, 16, 8, SLOW},
		{0, OPCODE_INT_OP_multiply, -16, 8, -128},
		{1, OPCODE_INT_OP_multiply, 181, 181, 32761},
		{1, OPCODE_INT_OP_multiply, 256, 128, SLOW},
		{2, OPCODE_INT_OP_multiply, 46341, 46341, SLOW},
		{2, OPCODE_INT_OP_multiply, -65536, 32768, INT32_MIN},
		{2, OPCODE_INT_OP_multiply, 65536, 32768, SLOW},
		{2, OPCODE_INT_OP_multiply, INT32_MIN, -1, SLOW},
		{2, OPCODE_INT_OP_multiply, INT32_MIN, 1, INT32_MIN},
		{2, OPCODE_INT_OP_multiply, 65536, 65536, SLOW},
		{2, OPCODE_INT_OP_multiply, -46340, 46340, -2147395600},
		{3, OPCODE_INT_OP_multiply, I64_MIN, -1, SLOW},
		{3, OPCODE_INT_OP_multiply, 1LL << 32, (1LL << 31) - 1, I64_MAX - (1LL << 32) + 1},
		{3, OPCODE_INT_OP_multiply, 1LL << 32, 1LL << 31, SLOW},
		{0, OPCODE_INT_OP_divide, -128, -1, SLOW},
		{0, OPCODE_INT_OP_divide, 5, 0, SLOW},
		{0, OPCODE_INT_OP_divide, -7, 2, -3},
		{0, OPCODE_INT_OP_modulo, -128, -1, SLOW},
		{0, OPCODE_INT_OP_modulo, 5, 0, SLOW},
		{0, OPCODE_INT_OP_modulo, -7, 2, -1},
		{2, OPCODE_INT_OP_divide, INT32_MIN, -1, SLOW},
		{2, OPCODE_INT_OP_modulo, INT32_MIN, 3, -2},
		{3, OPCODE_INT_OP_divide, I64_MIN, -1, SLOW},
		{3, OPCODE_INT_OP_divide, I64_MIN, 2, I64_MIN / 2},
		{3, OPCODE_INT_OP_modulo, 7, 0, SLOW},
		{0, OPCODE_INT_OP_power, 2, 6, 64},
		{0, OPCODE_INT_OP_power, 2, 7, SLOW},
		{0, OPCODE_INT_OP_power, -2, 7, -128},
		{0, OPCODE_INT_OP_power, 2, -1, SLOW},
		{0, OPCODE_INT_OP_power, 0, 0, 1},
		{2, OPCODE_INT_OP_power, 3, 19, 1162261467},
		{2, OPCODE_INT_OP_power, 3, 20, SLOW},
		{3, OPCODE_INT_OP_power, 2, 62, 1LL << 62},
		{3, OPCODE_INT_OP_power, 2, 63, SLOW},
		{0, OPCODE_INT_OP_and, -1, 0x5a, 0x5a},
		{1, OPCODE_INT_OP_or, -32768, 1, -32767},
		{3, OPCODE_INT_OP_xor, -1, I64_MAX, I64_MIN},
		{0, OPCODE_INT_OP_shl, 1, 6, 64},
		{0, OPCODE_INT_OP_shl, 1, 7, SLOW},
		{0, OPCODE_INT_OP_shl, -1, 7, -128},
		{0, OPCODE_INT_OP_shl, 0, 8, SLOW},
		{0, OPCODE_INT_OP_shl, 1, -1, SLOW},
		{2, OPCODE_INT_OP_shl, 1, 30, 1 << 30},
		{2, OPCODE_INT_OP_shl, 1, 31, SLOW},
		{2, OPCODE_INT_OP_shl, -3, 29, -3 * (1 << 29)},
		{3, OPCODE_INT_OP_shl, 1, 62, 1LL << 62},
		{3, OPCODE_INT_OP_shl, 1, 63, SLOW},
		{3, OPCODE_INT_OP_shl, -1, 63, I64_MIN},
		{3, OPCODE_INT_OP_shl, 5, 64, SLOW},
		{0, OPCODE_INT_OP_shr, -128, 7, -1},
		{0, OPCODE_INT_OP_shr, -128, 8, SLOW},
		{0, OPCODE_INT_OP_shr, 64, -1, SLOW},
		{3, OPCODE_INT_OP_shr, I64_MIN, 63, -1},
		{3, OPCODE_INT_OP_shr, 1, 64, SLOW},
		{0, OPCODE_INT_OP_bts, -3, 9, -3},
		{0, OPCODE_INT_OP_bts, 90, 7, SLOW},
		{0, OPCODE_INT_OP_bts, 0, 6, 64},
		{0, OPCODE_INT_OP_bts, 0, -1, SLOW},
		{0, OPCODE_INT_OP_btr, 90, 100, 90},
		{0, OPCODE_INT_OP_btr, -1, 100, SLOW},
		{0, OPCODE_INT_OP_btr, -1, 0, -2},
		{0, OPCODE_INT_OP_btc, 1, 7, SLOW},
		{0, OPCODE_INT_OP_btc, 1, 6, 65},
		{3, OPCODE_INT_OP_bts, -3, 63, -3},
		{3, OPCODE_INT_OP_bts, 3, 63, SLOW},
		{3, OPCODE_INT_OP_btr, 3, 100, 3},
		{3, OPCODE_INT_OP_btr, -3, 100, SLOW},
		{3, OPCODE_INT_OP_btc, 3, 63, SLOW},
		{3, OPCODE_INT_OP_btc, 3, 40, 3 + (1LL << 40)},
		{0, OPCODE_INT_OP_bt, -3, 100, 1},
		{0, OPCODE_INT_OP_bt, 3, 100, 0},
		{0, OPCODE_INT_OP_bt, 3, 1, 1},
		{0, OPCODE_INT_OP_bt, 3, -1, SLOW},
		{3, OPCODE_INT_OP_bt, -3, 1000, 1},
		{3, OPCODE_INT_OP_bt, -3, -1, SLOW},
		{0, OPCODE_INT_OP_less, -1, 1, 1},
		{1, OPCODE_INT_OP_greater_equal, -1, 1, 0},
		{2, OPCODE_INT_OP_equal, 7, 7, 1},
		{2, OPCODE_INT_OP_not_equal, 7, 7, 0},
		{3, OPCODE_INT_OP_less_equal, -1, 0, 1},
		{3, OPCODE_INT_OP_greater, 0x100000000LL, 0xffffffffLL, 1},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			check_binary(c, mode, false);
			// The same expectation holds for both forms, but a y such as I64_MIN has no const
			// encoding, so the const run depends on the mode's field.
			if (const_fits(c.y, mode))
				check_binary(c, mode, true);
		}
}

// A constant beyond an int8 or int16 is taken whole by the slow path, never
// truncated to the type: 100 + 200 is 300, and a shift count of 257 is not 1.
TEST(IntOps, ConstantBeyondType)
{
	// Cut to int8, 200 would be -56 and the sum 44, a plausible flat result that is wrong.
	check_binary({0, OPCODE_INT_OP_add, 100, 200, SLOW}, 0, true);
	check_binary({0, OPCODE_INT_OP_shl, 1, 257, SLOW}, 1, true);
	// The exact result is 0 and would fit, yet the slow path is expected: what counts is that
	// 0x10000 is outside int16.
	check_binary({1, OPCODE_INT_OP_and, 0x7fff, 0x10000, SLOW}, 2, true);
	// As an int16, -40000 would turn into 25536 and make the comparison true instead of false.
	check_binary({1, OPCODE_INT_OP_less, 5, -40000, SLOW}, 2, true);
	// The counterpart: the largest constant that the encoding allows is still within int32, so
	// this stays on the fast path.
	check_binary({2, OPCODE_INT_OP_add, 1, (1 << 30) - 2, (1 << 30) - 1}, 2, true);
}

TEST(IntOps, Unary)
{
	struct unary_case {
		unsigned t;
		unsigned off;
		int64_t x;
		int64_t expect;
	};
	// bsf and bsr have no answer for 0. Negative numbers have endless leading ones, so bsr and
	// popcnt hand them over, while bsf of the int8 -128 is simply 7. Negating the minimum
	// overflows. The int8_t cast writes 0xa5 as -91, since results are compared sign-extended.
	const unary_case cases[] = {
		{0, OPCODE_INT_OP_not, 0x5a, (int8_t)0xa5},
		{3, OPCODE_INT_OP_not, 0, -1},
		{0, OPCODE_INT_OP_neg, -128, SLOW},
		{0, OPCODE_INT_OP_neg, 127, -127},
		{2, OPCODE_INT_OP_neg, INT32_MIN, SLOW},
		{3, OPCODE_INT_OP_neg, I64_MIN, SLOW},
		{3, OPCODE_INT_OP_neg, 0x100000000LL, -0x100000000LL},
		{0, OPCODE_INT_OP_bsf, 0, SLOW},
		{0, OPCODE_INT_OP_bsf, -128, 7},
		{2, OPCODE_INT_OP_bsf, INT32_MIN, 31},
		{3, OPCODE_INT_OP_bsf, 0, SLOW},
		{3, OPCODE_INT_OP_bsf, I64_MIN, 63},
		{0, OPCODE_INT_OP_bsr, 0, SLOW},
		{0, OPCODE_INT_OP_bsr, -1, SLOW},
		{0, OPCODE_INT_OP_bsr, 127, 6},
		{3, OPCODE_INT_OP_bsr, -1, SLOW},
		{3, OPCODE_INT_OP_bsr, 0x100000000LL, 32},
		{0, OPCODE_INT_OP_popcnt, -1, SLOW},
		{1, OPCODE_INT_OP_popcnt, 0x7fff, 15},
		{3, OPCODE_INT_OP_popcnt, -1, SLOW},
		{3, OPCODE_INT_OP_popcnt, I64_MAX, 63},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			unsigned size = type_size(c.t);
			assembler a;
			// Unary instructions pack source and destination into the first field and leave the
			// flags alone in the second.
			a.op(int_base(c.t, c.off), {P(X, D), S(1)}, mode);
			stop(a);
			fake_slow_paths fake;
			run(
				a.finish(), [&](frame_s *fp) { put(fp, X, size, c.x); },
				[&](frame_s *fp) {
					std::string what = "type " + std::to_string(c.t) + " off " + std::to_string(c.off) +
							   " x " + std::to_string(c.x) + " mode " + std::to_string(mode);
					if (c.expect == SLOW) {
						ASSERT_EQ(fake.calls.size(), 1u) << what;
						const slow_call &s = fake.calls[0];
						EXPECT_EQ(s.kind, INT_UNARY);
						EXPECT_EQ(s.a, (int32_t)X);
						EXPECT_EQ(s.c, (int32_t)D);
						EXPECT_EQ(s.flags, 1u);
						EXPECT_EQ(s.op, binary_op_of(c.off)) << what;
						EXPECT_TRUE(untouched_after(fp, D, 0)) << what;
					} else {
						EXPECT_TRUE(fake.calls.empty()) << what;
						EXPECT_EQ(get(fp, D, size), c.expect) << what;
						EXPECT_TRUE(untouched_after(fp, D, size)) << what;
					}
				});
		}
}

// OPCODE_INT_LDC_LONG hands its n field to the slow path and continues after
// the n value words.
TEST(IntOps, LdcLong)
{
	// A count of 0 is included, where the next instruction follows the n field directly.
	for (unsigned mode = 0; mode < 3; mode++)
		for (uint32_t n : {0u, 1u, 3u}) {
			assembler a;
			size_t at = a.op(OPCODE_INT_LDC_LONG, {S(D), W32(n)}, mode);
			// These words are filler that must be skipped, not executed or read as an opcode.
			for (uint32_t i = 0; i < n; i++)
				a.code.push_back(0xffff);
			a.op(fixed_base(2, OPCODE_FIXED_OP_ldc16), {S(E), W16(7)}, mode);
			stop(a);
			fake_slow_paths fake;
			const code_t *code_start = nullptr;
			run(
				a.finish(), [&](frame_s *fp) { code_start = ipret_function_code(fp); },
				[&](frame_s *fp) {
					ASSERT_EQ(fake.calls.size(), 1u);
					EXPECT_EQ(fake.calls[0].kind, LDC_LONG);
					EXPECT_EQ(fake.calls[0].a, (int32_t)D);
					// Here ip is not the start of the instruction but the n field: one unit for
					// the opcode, then one for the slot, or two in mode 2. That makes at + 2 or at
					// + 3.
					EXPECT_EQ(fake.calls[0].ip, code_start + at + 1 + (mode == 2 ? 2 : 1));
					// E receives 7 from the ldc16 placed behind the value words, so this fails if
					// execution resumes at any wrong place.
					EXPECT_EQ(get(fp, E, 4), 7) << "n " << n << " mode " << mode;
				});
		}
}

}
