// The integer routines of the upcall vector, called through their slots as
// generated code calls them: operands and result by address, answer 1 after
// storing or 0 (INT routines) without storing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "exec/ipret-int.h"
#include "exec/upcall.h"

namespace {

constexpr int64_t I64_MIN = INT64_MIN;
// It must differ from each genuine expected result in the table, because the loop picks the
// failure checks by comparing with it.
constexpr int64_t NO = 0x7e57;	// expect: the routine fails and stores nothing

// The vector stores addresses as plain numbers, so a slot has to be cast to the type with the
// right number of pointers before the call.
typedef uint32_t (*binary_routine)(const void *, const void *, void *);
typedef uint32_t (*unary_routine)(const void *, void *);

// Where a slot is written as a base plus 0 to 3, the number usually selects the 1, 2, 4 or 8 byte
// version. After LESS_INT64 and ULESS_INT64 it selects less, less-equal, greater and greater-equal
// instead, each with a one byte result.
struct upcall_case {
	unsigned slot;
	unsigned size;		// operand bytes
	unsigned rsize;		// result bytes
	int64_t a, b;		// b unused by unary routines
	int64_t expect;		// sign-extended from rsize bytes, or NO
	bool unary;
};

int64_t sign_extend(int64_t v, unsigned size)
{
	if (size == 8)
		return v;
	// The value's top bit is moved up to bit 63 and the signed shift back copies it down. For size
	// 1 the shift is 56, so 0x80 becomes -128 and 0x7f stays 127. The left shift is done unsigned
	// so that it cannot overflow a signed type.
	unsigned shift = 64 - 8 * size;
	return (int64_t)((uint64_t)v << shift) >> shift;
}

// FIXED routines answer 1 on every row and wrap: 16 * 16 is 0 in a byte. Dividing by zero gives 0,
// modulo zero gives the dividend, the minimum divided by -1 gives the minimum, and a 64-bit shift
// count of 67 acts as 3. bsf and bsr of 0 give -1. INT routines refuse such inputs and answer 0,
// as do the two conversions when the value does not fit the target type.
TEST(IntUpcall, Routines)
{
	// Unsigned routines get the same bit patterns as signed ones: -1 as a 2 byte operand is 65535,
	// so its remainder by 10 is 5. Expected values may be written either way, since both sides are
	// sign-extended from rsize before they are compared.
	const upcall_case cases[] = {
		{UPCALL_FIXED_ADD_INT64, 8, 8, INT64_MAX, 1, I64_MIN, false},
		{UPCALL_FIXED_SUBTRACT_INT64, 8, 8, 0, 1, -1, false},
		{UPCALL_FIXED_MULTIPLY + 0, 1, 1, 16, 16, 0, false},
		{UPCALL_FIXED_MULTIPLY + 1, 2, 2, -300, 300, (int16_t)-90000, false},
		{UPCALL_FIXED_MULTIPLY + 3, 8, 8, 0x100000001LL, 0x100000001LL, 0x200000001LL, false},
		{UPCALL_FIXED_DIVIDE + 0, 1, 1, -128, -1, -128, false},
		{UPCALL_FIXED_DIVIDE + 2, 4, 4, INT32_MIN, -1, INT32_MIN, false},
		{UPCALL_FIXED_DIVIDE + 1, 2, 2, 7, 0, 0, false},
		{UPCALL_FIXED_DIVIDE + 3, 8, 8, I64_MIN, -1, I64_MIN, false},
		{UPCALL_FIXED_UDIVIDE + 0, 1, 1, 200, 3, 66, false},
		{UPCALL_FIXED_UDIVIDE + 2, 4, 4, -1, 0, 0, false},
		{UPCALL_FIXED_MODULO + 0, 1, 1, 5, 0, 5, false},
		{UPCALL_FIXED_MODULO + 2, 4, 4, INT32_MIN, -1, 0, false},
		{UPCALL_FIXED_MODULO + 1, 2, 2, -7, 2, -1, false},
		{UPCALL_FIXED_UMODULO + 0, 1, 1, -7, 0, -7, false},
		{UPCALL_FIXED_UMODULO + 1, 2, 2, -1, 10, 5, false},
		{UPCALL_FIXED_POWER + 0, 1, 1, 2, 8, 0, false},
		{UPCALL_FIXED_POWER + 3, 8, 8, -1, -1, -1, false},
		{UPCALL_FIXED_SHL_INT64, 8, 8, 1, 64 + 3, 8, false},
		{UPCALL_FIXED_SHR_INT64, 8, 8, I64_MIN, 63, -1, false},
		{UPCALL_FIXED_USHR_INT64, 8, 8, I64_MIN, 63, 1, false},
		{UPCALL_FIXED_ROL_INT64, 8, 8, 1, 65, 2, false},
		{UPCALL_FIXED_ROR_INT64, 8, 8, 1, 1, I64_MIN, false},
		{UPCALL_FIXED_BTS_INT64, 8, 8, 0, 63, I64_MIN, false},
		{UPCALL_FIXED_BTR_INT64, 8, 8, -1, 0, -2, false},
		{UPCALL_FIXED_BTC_INT64, 8, 8, 0, 32, 0x100000000LL, false},
		{UPCALL_FIXED_LESS_INT64 + 0, 8, 1, -1, 0, 1, false},
		{UPCALL_FIXED_LESS_INT64 + 1, 8, 1, 0x100000000LL, 0xffffffffLL, 0, false},
		{UPCALL_FIXED_LESS_INT64 + 2, 8, 1, 0x100000000LL, 0xffffffffLL, 1, false},
		{UPCALL_FIXED_LESS_INT64 + 3, 8, 1, 5, 5, 1, false},
		{UPCALL_FIXED_ULESS_INT64 + 0, 8, 1, -1, 0, 0, false},
		{UPCALL_FIXED_ULESS_INT64 + 1, 8, 1, 5, 5, 1, false},
		{UPCALL_FIXED_ULESS_INT64 + 2, 8, 1, -1, 0, 1, false},
		{UPCALL_FIXED_ULESS_INT64 + 3, 8, 1, 0, -1, 0, false},
		{UPCALL_FIXED_BT_INT64, 8, 1, -3, 63, 1, false},
		{UPCALL_FIXED_NEG_INT64, 8, 8, I64_MIN, 0, I64_MIN, true},
		{UPCALL_FIXED_BSWAP + 0, 1, 1, 0x12, 0, 0x12, true},
		{UPCALL_FIXED_BSWAP + 1, 2, 2, 0x1234, 0, 0x3412, true},
		{UPCALL_FIXED_BSWAP + 3, 8, 8, 1, 0, 1LL << 56, true},
		{UPCALL_FIXED_BREV + 0, 1, 1, 1, 0, -128, true},
		{UPCALL_FIXED_BREV + 1, 2, 2, 0x0f00, 0, 0x00f0, true},
		{UPCALL_FIXED_BREV + 2, 4, 4, 0x12345678, 0, 0x1e6a2c48, true},
		{UPCALL_FIXED_BREV + 3, 8, 8, 1, 0, I64_MIN, true},
		{UPCALL_FIXED_BSF + 0, 1, 1, 0, 0, -1, true},
		{UPCALL_FIXED_BSF + 1, 2, 2, -32768, 0, 15, true},
		{UPCALL_FIXED_BSF + 3, 8, 8, 0, 0, -1, true},
		{UPCALL_FIXED_BSR + 0, 1, 1, -1, 0, 7, true},
		{UPCALL_FIXED_BSR + 2, 4, 4, 0, 0, -1, true},
		{UPCALL_FIXED_POPCNT + 0, 1, 1, -1, 0, 8, true},
		{UPCALL_FIXED_POPCNT + 2, 4, 4, 0x0f0f, 0, 8, true},
		{UPCALL_FIXED_POPCNT + 3, 8, 8, -1, 0, 64, true},
		{UPCALL_UINT64_TO_INT32, 8, 4, 0x80000000LL, 0, NO, true},
		{UPCALL_UINT64_TO_INT32, 8, 4, 0x7fffffffLL, 0, 0x7fffffff, true},
		{UPCALL_INT32_TO_UINT64, 4, 8, -1, 0, NO, true},
		{UPCALL_INT32_TO_UINT64, 4, 8, INT32_MAX, 0, INT32_MAX, true},
		{UPCALL_INT_ADD_INT64, 8, 8, INT64_MAX, 1, NO, false},
		{UPCALL_INT_ADD_INT64, 8, 8, INT64_MAX, -1, INT64_MAX - 1, false},
		{UPCALL_INT_SUBTRACT_INT64, 8, 8, I64_MIN, 1, NO, false},
		{UPCALL_INT_MULTIPLY + 0, 1, 1, 16, 8, NO, false},
		{UPCALL_INT_MULTIPLY + 0, 1, 1, -16, 8, -128, false},
		{UPCALL_INT_MULTIPLY + 2, 4, 4, 65536, 32768, NO, false},
		{UPCALL_INT_MULTIPLY + 3, 8, 8, I64_MIN, -1, NO, false},
		{UPCALL_INT_DIVIDE + 0, 1, 1, -128, -1, NO, false},
		{UPCALL_INT_DIVIDE + 1, 2, 2, 5, 0, NO, false},
		{UPCALL_INT_DIVIDE + 2, 4, 4, -7, 2, -3, false},
		{UPCALL_INT_MODULO + 0, 1, 1, 5, 0, NO, false},
		{UPCALL_INT_MODULO + 2, 4, 4, INT32_MIN, -1, NO, false},
		{UPCALL_INT_MODULO + 1, 2, 2, 7, -2, 1, false},
		{UPCALL_INT_POWER + 0, 1, 1, 2, 8, NO, false},
		{UPCALL_INT_POWER + 0, 1, 1, 2, -1, NO, false},
		{UPCALL_INT_POWER + 3, 8, 8, 2, 62, 1LL << 62, false},
		{UPCALL_INT_SHL_INT64, 8, 8, 1, 63, NO, false},
		{UPCALL_INT_SHR_INT64, 8, 8, I64_MIN, 63, -1, false},
		{UPCALL_INT_BTS_INT64, 8, 8, -3, 63, -3, false},
		{UPCALL_INT_BTR_INT64, 8, 8, -3, 100, NO, false},
		{UPCALL_INT_BTC_INT64, 8, 8, 1, 63, NO, false},
		{UPCALL_INT_BT_INT64, 8, 1, -3, 1000, 1, false},
		{UPCALL_INT_NEG_INT64, 8, 8, I64_MIN, 0, NO, true},
		{UPCALL_INT_BSF + 0, 1, 1, 0, 0, NO, true},
		{UPCALL_INT_BSF + 1, 2, 2, -32768, 0, 15, true},
		{UPCALL_INT_BSF + 3, 8, 8, 0, 0, NO, true},
		{UPCALL_INT_BSR + 0, 1, 1, -1, 0, NO, true},
		{UPCALL_INT_BSR + 2, 4, 4, 0x10000, 0, 16, true},
		{UPCALL_INT_POPCNT + 1, 2, 2, -1, 0, NO, true},
		{UPCALL_INT_POPCNT + 2, 4, 4, INT32_MAX, 0, 31, true},
		{UPCALL_INT_POPCNT + 3, 8, 8, -1, 0, NO, true},
	};
	for (auto &c : cases) {
		// A failed assertion ends the test here, before an empty slot could be called as a
		// function.
		ASSERT_NE(u_cg_upcall_vector[c.slot], 0u) << c.slot;
		// Operands in 4-byte aligned words, as in a frame.
		uint32_t a[2], b[2], r[2] = {0xa5a5a5a5, 0xa5a5a5a5};
		// All 8 bytes are copied whatever the operand width. A narrower routine finds its operand
		// in the first bytes, which relies on little-endian order.
		memcpy(a, &c.a, sizeof a);
		memcpy(b, &c.b, sizeof b);
		uint32_t answer;
		if (c.unary)
			answer = ((unary_routine)u_cg_upcall_vector[c.slot])(a, r);
		else
			answer = ((binary_routine)u_cg_upcall_vector[c.slot])(a, b, r);
		// On failure the result words must still hold the 0xa5 fill. A routine that stores first
		// and then reports overflow is caught here, and generated code could otherwise pick up a
		// wrapped value.
		if (c.expect == NO) {
			// The answer is judged by its low byte alone, so the upper bits of the returned word
			// do not matter.
			EXPECT_EQ(answer & 0xff, 0u) << "slot " << c.slot;
			EXPECT_EQ(r[0], 0xa5a5a5a5u) << "slot " << c.slot;
			EXPECT_EQ(r[1], 0xa5a5a5a5u) << "slot " << c.slot;
			continue;
		}
		EXPECT_EQ(answer & 0xff, 1u) << "slot " << c.slot;
		// Starting from zero lets a copy of 1, 2 or 4 bytes leave a defined value, which
		// sign_extend then widens. A stored byte 0x80 is compared as -128.
		int64_t got = 0;
		memcpy(&got, r, c.rsize);
		EXPECT_EQ(sign_extend(got, c.rsize), sign_extend(c.expect, c.rsize)) << "slot " << c.slot;
		unsigned char *bytes = (unsigned char *)r;
		// For a comparison with rsize 1 this checks bytes 1 to 7; for an 8 byte result the loop
		// has nothing to do.
		for (unsigned i = c.rsize; i < 8; i++)
			EXPECT_EQ(bytes[i], 0xa5) << "slot " << c.slot << " byte " << i;
	}
}

// The slots that the interpreter shares with generated code hold the very
// functions it calls.
TEST(IntUpcall, SharedHelpers)
{
	// Function addresses are narrowed to 32 bits for the comparison, the form in which the vector
	// is expected to hold them. Sharing one function keeps interpreted and generated code in
	// agreement on cases such as division by zero.
	EXPECT_EQ(u_cg_upcall_vector[UPCALL_FIXED_DIVIDE + 3], (uint32_t)(uintptr_t)fixed_divide_int64);
	EXPECT_EQ(u_cg_upcall_vector[UPCALL_FIXED_POWER + 3], (uint32_t)(uintptr_t)fixed_power_int64);
	EXPECT_EQ(u_cg_upcall_vector[UPCALL_FIXED_POPCNT + 3], (uint32_t)(uintptr_t)fixed_popcnt_int64);
	EXPECT_EQ(u_cg_upcall_vector[UPCALL_INT_MULTIPLY + 3], (uint32_t)(uintptr_t)int_multiply_int64);
	EXPECT_EQ(u_cg_upcall_vector[UPCALL_INT_NEG_INT64], (uint32_t)(uintptr_t)int_neg_int64);
	EXPECT_EQ(u_cg_upcall_vector[UPCALL_INT_POPCNT + 3], (uint32_t)(uintptr_t)int_popcnt_int64);
	// The integer slots are walked as one unbroken run of numbers, both ends included, so a slot
	// added between them without a routine fails here even if no row above calls it.
	for (unsigned s = UPCALL_FIXED_ADD_INT64; s <= UPCALL_INT_POPCNT_last_; s++)
		EXPECT_NE(u_cg_upcall_vector[s], 0u) << s;
}

}
