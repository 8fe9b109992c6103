// The upcall vector and the integer routines that generated code calls
// through it for the operations it does not compile inline.
//
// Every routine takes the addresses of its operands and of its result (frame
// slots, only 4-byte aligned: see slot_load) and returns 1 after storing, or,
// for the INT routines, 0 without storing when the exact result does not fit
// the type; generated code then leaves to the interpreter.
#include "exec/upcall.h"

#include <limits>
#include <type_traits>

#include "base/bits.h"
#include "exec/ipret-int.h"
#include "exec/ipret-real.h"
#include "exec/opcode.h"
#include "os/tick.h"

// Generated code finds each routine at a fixed word index of this table, so the indexes are a
// contract with that code. The integer templates below load their operands from slots, compute in
// T or its unsigned twin, store the result and answer 1 or 0. fill_helper_slots puts their
// addresses here, beside those of helpers shared through headers, during static initialisation;
// fill_runtime_slots does the same for the runtime upcalls. The array is zeroed before either
// filler runs, so its own initialisation cannot wipe what they wrote. Entries are 32 bits wide, so
// an address stored here must fit in that.
uint32_t u_cg_upcall_vector[UPCALL_VECTOR_WORDS];
void *u_codegen_entry;

// Generated code reads the tick stamp at word 0: the tick thread advances it there.
[[maybe_unused]] static const bool tick_stamp_placed = (tick_stamp_ptr = &u_cg_upcall_vector[UPCALL_TICK_STAMP], true);

namespace {

// The same-width unsigned type: widening from it fills with zeros, and converting back to it keeps
// just the low bits, which is the wrapping the FIXED routines need.
template <typename T>
using unsigned_t = std::make_unsigned_t<T>;

// Arithmetic in an unsigned type of at least 32 bits, so nothing overflows.
template <typename T>
using wide_t = std::conditional_t<sizeof(T) <= 4, uint32_t, uint64_t>;

// The one dividend whose quotient by -1 does not fit T; int_divide and int_modulo test for it.
template <typename T>
constexpr T min_of = std::numeric_limits<T>::min();

/* FIXED: wrapping; they always store and answer 1. */

template <typename T>
uint32_t fixed_add(const void *a, const void *b, void *r)
{
	// Casting one operand to wide_t is enough: the other is converted to match. The largest int64
	// plus 1 wraps to the smallest, with no signed overflow on the way.
	slot_store<T>(r, (T)(unsigned_t<T>)((wide_t<T>)(unsigned_t<T>)slot_load<T>(a) + (unsigned_t<T>)slot_load<T>(b)));
	return 1;
}

template <typename T>
uint32_t fixed_subtract(const void *a, const void *b, void *r)
{
	slot_store<T>(r, (T)(unsigned_t<T>)((wide_t<T>)(unsigned_t<T>)slot_load<T>(a) - (unsigned_t<T>)slot_load<T>(b)));
	return 1;
}

template <typename T>
uint32_t fixed_multiply(const void *a, const void *b, void *r)
{
	// The wide type matters most here: plain int16 operands taken as unsigned would promote to
	// int, and 65535 * 65535 overflows that. In uint32_t the product is 0xfffe0001, whose low 16
	// bits give 1, the right answer for -1 * -1.
	slot_store<T>(r, (T)(unsigned_t<T>)((wide_t<T>)(unsigned_t<T>)slot_load<T>(a) * (unsigned_t<T>)slot_load<T>(b)));
	return 1;
}

template <typename T>
uint32_t fixed_divide(const void *a, const void *b, void *r)
{
	T x = slot_load<T>(a), y = slot_load<T>(b);
	// A zero divisor gives 0 instead of a trap. Division by -1 is done as an unsigned negation,
	// because the smallest value divided by -1 overflows; here int8 -128 gives 0 - 128, whose low
	// byte is -128 again.
	slot_store<T>(r, y == 0 ? 0 : y == -1 ? (T)(unsigned_t<T>)(0 - (wide_t<T>)(unsigned_t<T>)x) : (T)(x / y));
	return 1;
}

template <typename T>
uint32_t fixed_udivide(const void *a, const void *b, void *r)
{
	unsigned_t<T> x = slot_load<unsigned_t<T>>(a), y = slot_load<unsigned_t<T>>(b);
	// No case for -1 is needed, since an unsigned quotient cannot overflow; only zero has to be
	// kept from the division.
	slot_store<unsigned_t<T>>(r, y == 0 ? 0 : (unsigned_t<T>)(x / y));
	return 1;
}

template <typename T>
uint32_t fixed_modulo(const void *a, const void *b, void *r)
{
	T x = slot_load<T>(a), y = slot_load<T>(b);
	// These cases match fixed_divide, so that quotient * y + remainder is still x: for y = 0 that
	// is 0 * 0 + x. For y = -1 the remainder is 0, and x % y is not evaluated because it is
	// undefined for the smallest x.
	slot_store<T>(r, y == 0 ? x : y == -1 ? 0 : (T)(x % y));
	return 1;
}

template <typename T>
uint32_t fixed_umodulo(const void *a, const void *b, void *r)
{
	unsigned_t<T> x = slot_load<unsigned_t<T>>(a), y = slot_load<unsigned_t<T>>(b);
	// A zero divisor leaves x as the remainder, as in the signed form.
	slot_store<unsigned_t<T>>(r, y == 0 ? x : (unsigned_t<T>)(x % y));
	return 1;
}

// 64-bit shifts: the count is the low 6 bits of the count's first byte.
uint32_t fixed_shl64(const void *a, const void *b, void *r)
{
	// The mask keeps the count below 64, as a larger shift is undefined in C++: a count of 65
	// shifts by 1.
	slot_store<uint64_t>(r, slot_load<uint64_t>(a) << (slot_load<uint8_t>(b) & 63));
	return 1;
}

uint32_t fixed_shr64(const void *a, const void *b, void *r)
{
	// The signed load makes the shift copy the sign bit: -8 shifted by 1 gives -4.
	slot_store<int64_t>(r, slot_load<int64_t>(a) >> (slot_load<uint8_t>(b) & 63));
	return 1;
}

uint32_t fixed_ushr64(const void *a, const void *b, void *r)
{
	// The unsigned load shifts zeros in: all ones shifted by 63 gives 1, where fixed_shr64 gives
	// -1.
	slot_store<uint64_t>(r, slot_load<uint64_t>(a) >> (slot_load<uint8_t>(b) & 63));
	return 1;
}

// 64-bit compares: a boolean byte.
template <typename T, int OP>
uint32_t compare64(const void *a, const void *b, void *r)
{
	T x = slot_load<T>(a), y = slot_load<T>(b);
	// OP is a template constant, numbered in the order in which fill_helper_slots lays out the
	// four compares. T decides the signedness: -1 < 1 holds for int64_t but not for uint64_t,
	// where -1 reads as the largest value.
	bool v = OP == 0 ? x < y : OP == 1 ? x <= y : OP == 2 ? x > y : x >= y;
	slot_store<uint8_t>(r, v);
	return 1;
}

uint32_t fixed_neg64(const void *a, void *r)
{
	// Unsigned subtraction lets the smallest int64 wrap to itself.
	slot_store<uint64_t>(r, 0 - slot_load<uint64_t>(a));
	return 1;
}

template <typename T>
uint32_t fixed_bswap(const void *a, void *r)
{
	// The one-byte form matches no branch below and is stored unchanged.
	unsigned_t<T> x = slot_load<unsigned_t<T>>(a);
	if constexpr (sizeof(T) == 2)
		x = __builtin_bswap16(x);
	else if constexpr (sizeof(T) == 4)
		x = __builtin_bswap32(x);
	else if constexpr (sizeof(T) == 8)
		x = __builtin_bswap64(x);
	slot_store<unsigned_t<T>>(r, x);
	return 1;
}

template <typename T>
uint32_t fixed_brev(const void *a, void *r)
{
	// Reverses by swapping neighbouring bits, then pairs, then nibbles, then bytes. The value
	// passes through 32 bits, so this works up to int32; the int64 slot takes a shared helper.
	uint32_t v = slot_load<unsigned_t<T>>(a);
	v = (v & 0x55555555u) << 1 | (v >> 1 & 0x55555555u);
	v = (v & 0x33333333u) << 2 | (v >> 2 & 0x33333333u);
	v = (v & 0x0f0f0f0fu) << 4 | (v >> 4 & 0x0f0f0f0fu);
	// The byte swap leaves a narrow value at the top of the word, and the shift brings it down.
	// For int8 0x01 the steps give 0x02, 0x08, 0x80, then 0x80000000, and a shift by 24 leaves
	// 0x80.
	v = __builtin_bswap32(v) >> (32 - 8 * sizeof(T));
	slot_store<unsigned_t<T>>(r, (unsigned_t<T>)v);
	return 1;
}

template <typename T>
uint32_t fixed_bsf(const void *a, void *r)
{
	T x = slot_load<T>(a);
	// Zero has no set bit and answers -1, which cannot be a bit position; int_bsf refuses zero
	// instead.
	slot_store<T>(r, x ? (T)lowest_bit(x) : (T)-1);
	return 1;
}

template <typename T>
uint32_t fixed_bsr(const void *a, void *r)
{
	T x = slot_load<T>(a);
	// Only zero is special here: negative values are taken as bit patterns, unlike in int_bsr.
	slot_store<T>(r, x ? (T)highest_bit(x) : (T)-1);
	return 1;
}

template <typename T>
uint32_t fixed_popcnt(const void *a, void *r)
{
	slot_store<T>(r, (T)popcount(slot_load<T>(a)));
	return 1;
}

/* Conversions between int32 and uint64. */

uint32_t uint64_to_int32(const void *a, void *r)
{
	uint64_t x = slot_load<uint64_t>(a);
	// Tested before narrowing: 2147483647 passes, 2147483648 is refused.
	if (x > 0x7fffffff)
		return 0;
	slot_store<int32_t>(r, (int32_t)x);
	return 1;
}

uint32_t int32_to_uint64(const void *a, void *r)
{
	int32_t x = slot_load<int32_t>(a);
	// Without this test -1 would be stored as 18446744073709551615.
	if (x < 0)
		return 0;
	slot_store<uint64_t>(r, (uint64_t)x);
	return 1;
}

/* INT: exact; 0 when the result does not fit. */

template <typename T>
uint32_t int_add(const void *a, const void *b, void *r)
{
	T v;
	// The builtin checks the exact sum against the type of v, so nothing wraps unnoticed: the
	// largest int64 plus 1 answers 0 and leaves r untouched.
	if (__builtin_add_overflow(slot_load<T>(a), slot_load<T>(b), &v))
		return 0;
	slot_store<T>(r, v);
	return 1;
}

template <typename T>
uint32_t int_subtract(const void *a, const void *b, void *r)
{
	T v;
	if (__builtin_sub_overflow(slot_load<T>(a), slot_load<T>(b), &v))
		return 0;
	slot_store<T>(r, v);
	return 1;
}

template <typename T>
uint32_t int_multiply(const void *a, const void *b, void *r)
{
	T v;
	// The check is against T, not the promoted int: for int8, 16 * 8 = 128 is refused while -16 *
	// 8 = -128 is stored.
	if (__builtin_mul_overflow(slot_load<T>(a), slot_load<T>(b), &v))
		return 0;
	slot_store<T>(r, v);
	return 1;
}

template <typename T>
uint32_t int_divide(const void *a, const void *b, void *r)
{
	T x = slot_load<T>(a), y = slot_load<T>(b);
	// Both cases must be caught before the division, which is undefined for them. For int8, -128 /
	// -1 would be 128, one more than fits.
	if (y == 0 || (x == min_of<T> && y == -1))
		return 0;
	slot_store<T>(r, (T)(x / y));
	return 1;
}

template <typename T>
uint32_t int_modulo(const void *a, const void *b, void *r)
{
	T x = slot_load<T>(a), y = slot_load<T>(b);
	// The smallest value modulo -1 is refused although its remainder, 0, would fit, because C++
	// leaves x % y undefined when x / y overflows.
	if (y == 0 || (x == min_of<T> && y == -1))
		return 0;
	slot_store<T>(r, (T)(x % y));
	return 1;
}

template <typename T>
uint32_t int_bsf(const void *a, void *r)
{
	T x = slot_load<T>(a);
	if (x == 0)
		return 0;
	slot_store<T>(r, (T)lowest_bit(x));
	return 1;
}

template <typename T>
uint32_t int_bsr(const void *a, void *r)
{
	T x = slot_load<T>(a);
	// Negative values are refused as well as zero: as an exact integer, a negative number has sign
	// bits without end and so no highest one.
	if (x <= 0)
		return 0;
	slot_store<T>(r, (T)highest_bit(x));
	return 1;
}

template <typename T>
uint32_t int_popcnt(const void *a, void *r)
{
	T x = slot_load<T>(a);
	// A negative number, seen as an exact integer, has endless one bits to count. Zero is fine.
	if (x < 0)
		return 0;
	slot_store<T>(r, (T)popcount(x));
	return 1;
}

// Four slots from first: the int8, int16, int32 and int64 forms.
#define UPCALL_FOUR(v, first, name) \
	(v[(first)] = upcall_word(name<int8_t>), v[(first) + 1] = upcall_word(name<int16_t>), \
	 v[(first) + 2] = upcall_word(name<int32_t>), v[(first) + 3] = upcall_word(name<int64_t>))
// Three slots from first (int8 .. int32); the int64 form is a shared helper.
#define UPCALL_THREE(v, first, name, shared64) \
	(v[(first)] = upcall_word(name<int8_t>), v[(first) + 1] = upcall_word(name<int16_t>), \
	 v[(first) + 2] = upcall_word(name<int32_t>), v[(first) + 3] = upcall_word(shared64))

// Returns a value only so that initialising a constant can run it. In each group of four the slots
// go int8, int16, int32, int64, and that order must be kept.
bool fill_helper_slots(uint32_t *v)
{
	v[UPCALL_FIXED_ADD_INT64] = upcall_word(fixed_add<int64_t>);
	v[UPCALL_FIXED_SUBTRACT_INT64] = upcall_word(fixed_subtract<int64_t>);
	UPCALL_FOUR(v, UPCALL_FIXED_MULTIPLY, fixed_multiply);
	UPCALL_THREE(v, UPCALL_FIXED_DIVIDE, fixed_divide, fixed_divide_int64);
	UPCALL_THREE(v, UPCALL_FIXED_UDIVIDE, fixed_udivide, fixed_udivide_int64);
	UPCALL_THREE(v, UPCALL_FIXED_MODULO, fixed_modulo, fixed_modulo_int64);
	UPCALL_THREE(v, UPCALL_FIXED_UMODULO, fixed_umodulo, fixed_umodulo_int64);
	v[UPCALL_FIXED_POWER] = upcall_word(fixed_power_int8);
	v[UPCALL_FIXED_POWER + 1] = upcall_word(fixed_power_int16);
	v[UPCALL_FIXED_POWER + 2] = upcall_word(fixed_power_int32);
	v[UPCALL_FIXED_POWER + 3] = upcall_word(fixed_power_int64);
	v[UPCALL_FIXED_SHL_INT64] = upcall_word(fixed_shl64);
	v[UPCALL_FIXED_SHR_INT64] = upcall_word(fixed_shr64);
	v[UPCALL_FIXED_USHR_INT64] = upcall_word(fixed_ushr64);
	v[UPCALL_FIXED_ROL_INT64] = upcall_word(fixed_rol_int64);
	v[UPCALL_FIXED_ROR_INT64] = upcall_word(fixed_ror_int64);
	v[UPCALL_FIXED_BTS_INT64] = upcall_word(fixed_bts_int64);
	v[UPCALL_FIXED_BTR_INT64] = upcall_word(fixed_btr_int64);
	v[UPCALL_FIXED_BTC_INT64] = upcall_word(fixed_btc_int64);
	v[UPCALL_FIXED_LESS_INT64] = upcall_word(compare64<int64_t, 0>);
	v[UPCALL_FIXED_LESS_INT64 + 1] = upcall_word(compare64<int64_t, 1>);
	v[UPCALL_FIXED_LESS_INT64 + 2] = upcall_word(compare64<int64_t, 2>);
	v[UPCALL_FIXED_LESS_INT64 + 3] = upcall_word(compare64<int64_t, 3>);
	// The same OP order as the signed group above, so both are indexed alike.
	v[UPCALL_FIXED_ULESS_INT64] = upcall_word(compare64<uint64_t, 0>);
	v[UPCALL_FIXED_ULESS_INT64 + 1] = upcall_word(compare64<uint64_t, 1>);
	v[UPCALL_FIXED_ULESS_INT64 + 2] = upcall_word(compare64<uint64_t, 2>);
	v[UPCALL_FIXED_ULESS_INT64 + 3] = upcall_word(compare64<uint64_t, 3>);
	v[UPCALL_FIXED_BT_INT64] = upcall_word(fixed_bt_int64);
	v[UPCALL_FIXED_NEG_INT64] = upcall_word(fixed_neg64);
	UPCALL_FOUR(v, UPCALL_FIXED_BSWAP, fixed_bswap);
	// Only three sizes of the template are instantiated, which fixed_brev relies on, being limited
	// to 32 bits.
	UPCALL_THREE(v, UPCALL_FIXED_BREV, fixed_brev, fixed_brev_int64);
	UPCALL_THREE(v, UPCALL_FIXED_BSF, fixed_bsf, fixed_bsf_int64);
	UPCALL_THREE(v, UPCALL_FIXED_BSR, fixed_bsr, fixed_bsr_int64);
	UPCALL_THREE(v, UPCALL_FIXED_POPCNT, fixed_popcnt, fixed_popcnt_int64);
	v[UPCALL_UINT64_TO_INT32] = upcall_word(uint64_to_int32);
	v[UPCALL_INT32_TO_UINT64] = upcall_word(int32_to_uint64);
	v[UPCALL_INT_ADD_INT64] = upcall_word(int_add<int64_t>);
	v[UPCALL_INT_SUBTRACT_INT64] = upcall_word(int_subtract<int64_t>);
	UPCALL_THREE(v, UPCALL_INT_MULTIPLY, int_multiply, int_multiply_int64);
	UPCALL_THREE(v, UPCALL_INT_DIVIDE, int_divide, int_divide_int64);
	UPCALL_THREE(v, UPCALL_INT_MODULO, int_modulo, int_modulo_int64);
	v[UPCALL_INT_POWER] = upcall_word(int_power_int8);
	v[UPCALL_INT_POWER + 1] = upcall_word(int_power_int16);
	v[UPCALL_INT_POWER + 2] = upcall_word(int_power_int32);
	v[UPCALL_INT_POWER + 3] = upcall_word(int_power_int64);
	v[UPCALL_INT_SHL_INT64] = upcall_word(int_shl_int64);
	v[UPCALL_INT_SHR_INT64] = upcall_word(int_shr_int64);
	v[UPCALL_INT_BTS_INT64] = upcall_word(int_bts_int64);
	v[UPCALL_INT_BTR_INT64] = upcall_word(int_btr_int64);
	v[UPCALL_INT_BTC_INT64] = upcall_word(int_btc_int64);
	v[UPCALL_INT_BT_INT64] = upcall_word(int_bt_int64);
	v[UPCALL_INT_NEG_INT64] = upcall_word(int_neg_int64);
	UPCALL_THREE(v, UPCALL_INT_BSF, int_bsf, int_bsf_int64);
	UPCALL_THREE(v, UPCALL_INT_BSR, int_bsr, int_bsr_int64);
	UPCALL_THREE(v, UPCALL_INT_POPCNT, int_popcnt, int_popcnt_int64);
	// The real routines: row r, size k at UPCALL_REAL_FIRST + 4 * r + k. The
	// table is constant-initialised, so it is complete before this runs.
	for (unsigned i = 0; i < 4 * UPCALL_REAL_ROWS; i++)
		v[UPCALL_REAL_FIRST + i] = upcall_word(real_upcall_routines[i]);
	return true;
}

// The routine addresses are written before main runs; afterwards the vector
// is read-only except the tick stamp.
const bool helper_slots_filled = fill_helper_slots(u_cg_upcall_vector);

}
