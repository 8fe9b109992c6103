// FIXED instructions: wrapping results of every operation kind, run in all
// three arg modes, in plain and `_const` forms, writing only their bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/exec/arith_fixture.h"

namespace {

using namespace arith;

// Checks the arithmetic, bit, shift and compare instructions of the FIXED block against tables of
// operands and results. check_binary runs a two-operand case in its plain form or with the second
// operand built into the code, and the Unary test does the same work for one operand. Operands go
// into slots X and Y, and the result is read from D in the width the operation writes. The bytes
// behind it must be untouched and no slow path may have been called.
constexpr int64_t I64_MIN = INT64_MIN;
constexpr int64_t I64_MAX = INT64_MAX;

struct binary_case {
	unsigned t;		// type index: 0 int8 .. 3 int64
	unsigned off;		// plain offset in the block
	// Given as signed numbers even for unsigned operations; put() stores them in the width of type
	// t, so 200 in an int8 case is the bit pattern of -56.
	int64_t x, y;
	int64_t expect;		// for compares and bt: 0 or 1
};

// Compares and bt write a one-byte truth value whatever the operand width. The range test relies
// on the compare opcodes standing together from equal to ugreater_equal, so an opcode inserted
// between them would be taken for a compare too.
bool is_bool_result(unsigned off)
{
	return (off >= OPCODE_FIXED_OP_equal && off <= OPCODE_FIXED_OP_ugreater_equal) || off == OPCODE_FIXED_OP_bt;
}

// Runs one binary case in the plain form, and in the `_const` form where the
// second operand can be a constant of that mode.
void check_binary(const binary_case &c, unsigned mode, bool as_const)
{
	unsigned size = type_size(c.t);
	assembler a;
	// The constant form has the same offset moved up by OPCODE_FIXED_OP_C and carries y itself
	// where the plain form names slot Y.
	if (as_const)
		a.op(fixed_base(c.t, OPCODE_FIXED_OP_C + c.off), {P(X, (uint32_t)c.y), P(D, 0)}, mode);
	else
		a.op(fixed_base(c.t, c.off), {P(X, Y), P(D, 0)}, mode);
	stop(a);
	fake_slow_paths fake;
	run(
		a.finish(),
		[&](frame_s *fp) {
			put(fp, X, size, c.x);
			// Filled in both forms, though the constant form takes its second operand from the
			// code.
			put(fp, Y, size, c.y);
		},
		[&](frame_s *fp) {
			unsigned rsize = is_bool_result(c.off) ? 1 : size;
			// Truth values are compared as they are. Other results are first wrapped to the type's
			// width, so a table row may give the mathematical or the wrapped number.
			EXPECT_EQ(get(fp, D, rsize), is_bool_result(c.off) ? c.expect : get_wrapped(c.expect, rsize))
				<< "type " << c.t << " off " << c.off << " x " << c.x << " y " << c.y << " mode " << mode
				<< (as_const ? " const" : "");
			EXPECT_TRUE(untouched_after(fp, D, rsize));
			EXPECT_TRUE(fake.calls.empty());
		});
}

TEST(FixedOps, Binary)
{
	// Division by zero gives 0 and modulo by zero gives back the dividend; the lowest value
	// divided by -1 wraps to itself with remainder 0. In int8, 200 is -56, so divide by 3 gives
	// -18 but udivide gives 66. Power reads the exponent -1 as 255, and 3 to the 255th modulo 256
	// is 171, which is -85. Shift counts are reduced modulo the width: 9 acts as 1 on an int8, and
	// -1 acts as 7, which pushes the set bits of 0x5a out and leaves 0.
	const binary_case cases[] = {
		// Wrapping arithmetic.
		{0, OPCODE_FIXED_OP_add, 100, 100, -56},
		{0, OPCODE_FIXED_OP_add, 127, 1, -128},
		{1, OPCODE_FIXED_OP_add, 32767, 1, -32768},
		{2, OPCODE_FIXED_OP_add, INT32_MAX, 1, INT32_MIN},
		{3, OPCODE_FIXED_OP_add, I64_MAX, 1, I64_MIN},
		{3, OPCODE_FIXED_OP_add, 0xffffffffLL, 1, 0x100000000LL},
		{0, OPCODE_FIXED_OP_subtract, -128, 1, 127},
		{3, OPCODE_FIXED_OP_subtract, 0x100000000LL, 1, 0xffffffffLL},
		{0, OPCODE_FIXED_OP_multiply, 16, 16, 0},
		{1, OPCODE_FIXED_OP_multiply, 300, 300, (int16_t)(300 * 300)},
		{2, OPCODE_FIXED_OP_multiply, 65536, 65536, 0},
		{3, OPCODE_FIXED_OP_multiply, 0x100000001LL, 3, 0x300000003LL},
		{3, OPCODE_FIXED_OP_multiply, I64_MIN, -1, I64_MIN},
		// Division never traps.
		{0, OPCODE_FIXED_OP_divide, -128, -1, -128},
		{0, OPCODE_FIXED_OP_divide, 5, 0, 0},
		{0, OPCODE_FIXED_OP_divide, -7, 2, -3},
		{0, OPCODE_FIXED_OP_divide, 200, 3, -18},
		{0, OPCODE_FIXED_OP_udivide, 200, 3, 66},
		{0, OPCODE_FIXED_OP_udivide, 5, 0, 0},
		{1, OPCODE_FIXED_OP_divide, -32768, -1, -32768},
		{2, OPCODE_FIXED_OP_divide, INT32_MIN, -1, INT32_MIN},
		{2, OPCODE_FIXED_OP_divide, 7, 0, 0},
		{2, OPCODE_FIXED_OP_udivide, -2, 2, 0x7fffffff},
		{3, OPCODE_FIXED_OP_divide, I64_MIN, -1, I64_MIN},
		{3, OPCODE_FIXED_OP_udivide, 12345, 0, 0},
		{3, OPCODE_FIXED_OP_udivide, -1, 2, I64_MAX},
		{0, OPCODE_FIXED_OP_modulo, -128, -1, 0},
		{0, OPCODE_FIXED_OP_modulo, 5, 0, 5},
		{0, OPCODE_FIXED_OP_modulo, -7, 2, -1},
		{0, OPCODE_FIXED_OP_modulo, 7, -2, 1},
		{0, OPCODE_FIXED_OP_umodulo, 200, 3, 2},
		{0, OPCODE_FIXED_OP_umodulo, -7, 0, -7},
		{2, OPCODE_FIXED_OP_modulo, INT32_MIN, -1, 0},
		{2, OPCODE_FIXED_OP_modulo, -7, 0, -7},
		{3, OPCODE_FIXED_OP_modulo, I64_MIN, -1, 0},
		{3, OPCODE_FIXED_OP_umodulo, -7, 0, -7},
		// Power: the exponent is unsigned of the type's width.
		{0, OPCODE_FIXED_OP_power, 2, 7, -128},
		{0, OPCODE_FIXED_OP_power, 2, 8, 0},
		{0, OPCODE_FIXED_OP_power, 0, 0, 1},
		{0, OPCODE_FIXED_OP_power, 3, -1, -85},
		{2, OPCODE_FIXED_OP_power, 3, 0, 1},
		{3, OPCODE_FIXED_OP_power, -1, -1, -1},
		{3, OPCODE_FIXED_OP_power, 2, 63, I64_MIN},
		// Bitwise.
		{0, OPCODE_FIXED_OP_and, 0x5a, 0x0f, 0x0a},
		{1, OPCODE_FIXED_OP_or, 0x5a00, 0x00a5, 0x5aa5},
		{3, OPCODE_FIXED_OP_xor, -1, 0x100000000LL, ~0x100000000LL},
		// Shifts and rotates count modulo the width.
		{0, OPCODE_FIXED_OP_shl, 0x5a, 8, 0x5a},
		{0, OPCODE_FIXED_OP_shl, 0x5a, 9, (int8_t)0xb4},
		{0, OPCODE_FIXED_OP_shl, 0x5a, -1, 0},
		{0, OPCODE_FIXED_OP_shr, -128, 7, -1},
		{0, OPCODE_FIXED_OP_shr, -128, 8, -128},
		{0, OPCODE_FIXED_OP_ushr, -128, 7, 1},
		{1, OPCODE_FIXED_OP_shl, 1, 31, -32768},
		{2, OPCODE_FIXED_OP_ushr, -3, 31, 1},
		{2, OPCODE_FIXED_OP_shr, -3, 33, -2},
		{2, OPCODE_FIXED_OP_shl, 1, 32, 1},
		{3, OPCODE_FIXED_OP_shl, 1, 64, 1},
		{3, OPCODE_FIXED_OP_shl, 1, 40, 1LL << 40},
		{3, OPCODE_FIXED_OP_shr, I64_MIN, 63, -1},
		{3, OPCODE_FIXED_OP_ushr, I64_MIN, 63, 1},
		{3, OPCODE_FIXED_OP_ushr, -1, 32, 0xffffffffLL},
		{0, OPCODE_FIXED_OP_rol, 0x5a, 7, 0x2d},
		{0, OPCODE_FIXED_OP_ror, 0x5a, 7, (int8_t)0xb4},
		{0, OPCODE_FIXED_OP_rol, 0x5a, 8, 0x5a},
		{1, OPCODE_FIXED_OP_rol, 0x1234, 4, 0x2341},
		{2, OPCODE_FIXED_OP_ror, 1, 1, INT32_MIN},
		{2, OPCODE_FIXED_OP_rol, INT32_MIN, 33, 1},
		{3, OPCODE_FIXED_OP_rol, 1, 65, 2},
		{3, OPCODE_FIXED_OP_ror, 1, 1, I64_MIN},
		{3, OPCODE_FIXED_OP_rol, 0x123456789LL, 64, 0x123456789LL},
		// Single bits.
		{0, OPCODE_FIXED_OP_bts, 0, 7, -128},
		{0, OPCODE_FIXED_OP_bts, 0, 9, 2},
		{0, OPCODE_FIXED_OP_btr, -1, 7, 127},
		{0, OPCODE_FIXED_OP_btc, 5, 2, 1},
		{2, OPCODE_FIXED_OP_bts, 0, 31, INT32_MIN},
		{3, OPCODE_FIXED_OP_bts, 0, 63, I64_MIN},
		{3, OPCODE_FIXED_OP_btr, -1, 63, I64_MAX},
		{3, OPCODE_FIXED_OP_btc, 0, 32, 0x100000000LL},
		{0, OPCODE_FIXED_OP_bt, -3, 1, 0},
		{0, OPCODE_FIXED_OP_bt, -3, 2, 1},
		{0, OPCODE_FIXED_OP_bt, -3, 9, 0},
		{3, OPCODE_FIXED_OP_bt, -3, 63, 1},
		{3, OPCODE_FIXED_OP_bt, 0x100000000LL, 32, 1},
		// Compares, signed and unsigned.
		{0, OPCODE_FIXED_OP_less, -1, 1, 1},
		{0, OPCODE_FIXED_OP_uless, -1, 1, 0},
		{0, OPCODE_FIXED_OP_ugreater, -1, 1, 1},
		{1, OPCODE_FIXED_OP_less_equal, 5, 5, 1},
		{1, OPCODE_FIXED_OP_greater, 5, 5, 0},
		{2, OPCODE_FIXED_OP_greater_equal, INT32_MIN, INT32_MAX, 0},
		{2, OPCODE_FIXED_OP_ugreater_equal, INT32_MIN, INT32_MAX, 1},
		{2, OPCODE_FIXED_OP_uless_equal, 7, 7, 1},
		{2, OPCODE_FIXED_OP_equal, 7, 7, 1},
		{2, OPCODE_FIXED_OP_not_equal, 7, 7, 0},
		{3, OPCODE_FIXED_OP_equal, 0x100000000LL, 0, 0},
		{3, OPCODE_FIXED_OP_not_equal, 0x100000000LL, 0, 1},
		{3, OPCODE_FIXED_OP_less, -1, 0, 1},
		{3, OPCODE_FIXED_OP_uless, -1, 0, 0},
		{3, OPCODE_FIXED_OP_greater, 0x100000000LL, 0xffffffffLL, 1},
		{3, OPCODE_FIXED_OP_uless_equal, I64_MAX, I64_MIN, 1},
	};
	// The plain form runs in each mode, and the constant form only where y can be encoded in that
	// mode.
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			check_binary(c, mode, false);
			if (const_fits(c.y, mode))
				check_binary(c, mode, true);
		}
}

// A `_const` constant is read zero-extended in arg modes 0 and 1: 255 in an
// int8 operation is -1, and 0xffff in int64 is 65535.
TEST(FixedOps, ConstantsReadByMode)
{
	// In int8, 1 + 255 wraps to 0. In int64, 0xffff has to stay 65535: the sum is then 0x10000,
	// and -1 is less than it. Read as -1, it would give 0 for both rows.
	const binary_case cases[] = {
		{0, OPCODE_FIXED_OP_add, 1, 255, 0},
		{3, OPCODE_FIXED_OP_add, 1, 0xffff, 0x10000},
		{3, OPCODE_FIXED_OP_less, -1, 0xffff, 1},
	};
	// Picks the smallest mode that can hold the constant: 255 goes into mode 0 and 0xffff needs
	// mode 1.
	for (auto &c : cases)
		check_binary(c, c.y <= 0xff ? 0 : 1, true);
	// In arg mode 2 the constant is signed: -1 added to an int64.
	check_binary({3, OPCODE_FIXED_OP_add, 1, -1, 0}, 2, true);
}

struct unary_case {
	unsigned t;
	unsigned off;
	int64_t x;
	// Also in the type's width: for bit searches it is a bit index, or -1 if no bit is set.
	int64_t expect;
};

TEST(FixedOps, Unary)
{
	// Work is done in the type's own width, not on a sign-extended value: -1 has 8 set bits in an
	// int8 and 64 in an int64. For 0x50 the lowest set bit is 4 and the highest is 6. Reversing
	// 0x12345678 gives 0x1e6a2c48 in 32 bits, and the same digits in the upper half in 64 bits.
	// The last row has bits 63, 32 and 0 set, hence 3. The alt1 forms of bswap must agree with the
	// plain ones.
	const unary_case cases[] = {
		{0, OPCODE_FIXED_OP_not, 0x5a, (int8_t)0xa5},
		{3, OPCODE_FIXED_OP_not, 0, -1},
		{0, OPCODE_FIXED_OP_neg, -128, -128},
		{2, OPCODE_FIXED_OP_neg, 5, -5},
		{3, OPCODE_FIXED_OP_neg, I64_MIN, I64_MIN},
		{3, OPCODE_FIXED_OP_neg, 1, -1},
		{0, OPCODE_FIXED_OP_bswap, 0x12, 0x12},
		{1, OPCODE_FIXED_OP_bswap, 0x1234, 0x3412},
		{2, OPCODE_FIXED_OP_bswap, 0x12345678, 0x78563412},
		{2, OPCODE_FIXED_OP_bswap_alt1, 0x12345678, 0x78563412},
		{3, OPCODE_FIXED_OP_bswap, 1, 1LL << 56},
		{3, OPCODE_FIXED_OP_bswap_alt1, 1, 1LL << 56},
		{3, OPCODE_FIXED_OP_bswap, 0x0102030405060708LL, 0x0807060504030201LL},
		{3, OPCODE_FIXED_OP_bswap_alt1, 0x0102030405060708LL, 0x0807060504030201LL},
		{0, OPCODE_FIXED_OP_brev, 1, -128},
		{0, OPCODE_FIXED_OP_brev, 0x0f, (int8_t)0xf0},
		{1, OPCODE_FIXED_OP_brev, 1, -32768},
		{2, OPCODE_FIXED_OP_brev, 1, INT32_MIN},
		{2, OPCODE_FIXED_OP_brev, 0x12345678, 0x1e6a2c48},
		{3, OPCODE_FIXED_OP_brev, 1, I64_MIN},
		{3, OPCODE_FIXED_OP_brev, 0x12345678, 0x1e6a2c4800000000LL},
		{0, OPCODE_FIXED_OP_bsf, 0, -1},
		{1, OPCODE_FIXED_OP_bsf, 0, -1},
		{2, OPCODE_FIXED_OP_bsf, 0, -1},
		{3, OPCODE_FIXED_OP_bsf, 0, -1},
		{0, OPCODE_FIXED_OP_bsf, -128, 7},
		{1, OPCODE_FIXED_OP_bsf, 0x50, 4},
		{2, OPCODE_FIXED_OP_bsf, INT32_MIN, 31},
		{3, OPCODE_FIXED_OP_bsf, I64_MIN, 63},
		{0, OPCODE_FIXED_OP_bsr, 0, -1},
		{1, OPCODE_FIXED_OP_bsr, 0, -1},
		{3, OPCODE_FIXED_OP_bsr, 0, -1},
		{0, OPCODE_FIXED_OP_bsr, -1, 7},
		{1, OPCODE_FIXED_OP_bsr, 1, 0},
		{2, OPCODE_FIXED_OP_bsr, 0x50, 6},
		{3, OPCODE_FIXED_OP_bsr, 0x100000000LL, 32},
		{0, OPCODE_FIXED_OP_popcnt, -1, 8},
		{1, OPCODE_FIXED_OP_popcnt, -1, 16},
		{2, OPCODE_FIXED_OP_popcnt, -1, 32},
		{3, OPCODE_FIXED_OP_popcnt, -1, 64},
		{2, OPCODE_FIXED_OP_popcnt, 0, 0},
		{3, OPCODE_FIXED_OP_popcnt, I64_MIN + 0x100000001LL, 3},
	};
	for (auto &c : cases)
		for (unsigned mode = 0; mode < 3; mode++) {
			unsigned size = type_size(c.t);
			assembler a;
			// Unary instructions name source and destination in one operand pair, followed by a
			// further operand that is 0 here.
			a.op(fixed_base(c.t, c.off), {P(X, D), S(0)}, mode);
			stop(a);
			fake_slow_paths fake;
			run(
				a.finish(), [&](frame_s *fp) { put(fp, X, size, c.x); },
				[&](frame_s *fp) {
					EXPECT_EQ(get(fp, D, size), get_wrapped(c.expect, size))
						<< "type " << c.t << " off " << c.off << " x " << c.x << " mode " << mode;
					EXPECT_TRUE(untouched_after(fp, D, size));
					EXPECT_TRUE(fake.calls.empty());
				});
		}
}

// Source and destination may be the same slot.
TEST(FixedOps, DestinationIsSource)
{
	assembler a;
	// Divides X by Y back into X. It has to come before the byte swap, which overwrites the
	// divisor in Y.
	a.op(fixed_base(3, OPCODE_FIXED_OP_divide), {P(X, Y), P(X, 0)});
	// Swapping in place works only if the whole source is read before the first byte is written;
	// otherwise the upper half would be built from bytes already replaced.
	a.op(fixed_base(3, OPCODE_FIXED_OP_bswap), {P(Y, Y), S(0)});
	stop(a);
	fake_slow_paths fake;
	run(
		a.finish(),
		[](frame_s *fp) {
			// The operand needs more than 32 bits, so a division that used only the low word would
			// see 0.
			put(fp, X, 8, -0x200000000LL);
			put(fp, Y, 8, 2);
		},
		[](frame_s *fp) {
			EXPECT_EQ(get(fp, X, 8), -0x100000000LL);
			// The 2 moves from the lowest byte to the highest, which is a shift by 56 bits.
			EXPECT_EQ(get(fp, Y, 8), 2LL << 56);
		});
}

}
