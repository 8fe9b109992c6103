// Integer helper functions shared by the interpreter and generated code.
#include "exec/ipret-int.h"

#include <cstring>

#include "base/bits.h"
#include "exec/opcode.h"

namespace {

// The one int64 with no int64 negation, so dividing it by -1 overflows too; the exact functions
// below refuse both cases.
constexpr int64_t int64_min = INT64_MIN;

// The count of a FIXED 64-bit bit operation: the low byte modulo 64, which is
// the whole count modulo 64.
inline unsigned fixed_count(const int64_t *count)
{
	// Only the byte at the lowest address is read, which is the low byte on a little-endian
	// machine. 64 divides 256, so the higher bytes cannot change the answer: 65 gives 1, and -1
	// (low byte 255) gives 63.
	uint8_t c;
	memcpy(&c, count, 1);
	return c & 63;
}

// c must be 0 to 63. Zero is handled apart because the right shift would then be by 64, which C++
// leaves undefined.
inline uint64_t rotate_left(uint64_t x, unsigned c)
{
	return c ? (x << c) | (x >> (64 - c)) : x;
}

// Square and multiply with the exponent read as unsigned; all products wrap
// (done in unsigned arithmetic of at least the type's width).
template <typename U>
inline U power_wrapped(U b, U e)
{
	U r = 1;
	// The body runs at least once, so exponent 0 leaves r at 1, also for base 0. For 3^5, r
	// becomes 3, b goes 9 then 81, and r ends as 3 * 81 = 243.
	do {
		if (e & 1)
			r = (U)(r * b);
		b = (U)(b * b);
		e >>= 1;
	} while (e);
	return r;
}

// Exact square and multiply: false when the exponent is negative or a product
// or a needed square does not fit. The last square is never formed, so 2^62
// succeeds in int64.
template <typename T>
inline bool power_exact(T x, T y, T *result)
{
	// A negative exponent is refused for every base, 1 and -1 included.
	if (y < 0)
		return false;
	T r = 1, b = x;
	auto e = y;
	for (;;) {
		// The overflow check is made against the range of T, even where T is narrower than int. In
		// int8, 2^6 forms b = 4 and 16 and r = 4 and 64, while 2^7 stops here because 128 does not
		// fit.
		if ((e & 1) && __builtin_mul_overflow(r, b, &r))
			return false;
		e >>= 1;
		if (!e)
			break;
		if (__builtin_mul_overflow(b, b, &b))
			return false;
	}
	*result = r;
	return true;
}

// The power goes into an aligned local first, since r may be only 4-byte aligned and must stay
// untouched when the answer is 0.
template <typename T>
inline uint32_t power_exact_op(const T *x, const T *y, T *r)
{
	T v;
	if (!power_exact<T>(slot_load(x), slot_load(y), &v))
		return 0;
	slot_store(r, v);
	return 1;
}

}

extern "C" {

uint32_t fixed_power_int8(const int8_t *x, const int8_t *y, int8_t *r)
{
	// The low 8 bits of a product depend only on the low 8 bits of its factors, so computing in 32
	// bits and cutting at the end gives the wrapped result. An exponent of -1 is read as 255.
	slot_store(r, (int8_t)power_wrapped<uint32_t>((uint8_t)slot_load(x), (uint8_t)slot_load(y)));
	return 1;
}

uint32_t fixed_power_int16(const int16_t *x, const int16_t *y, int16_t *r)
{
	// As for int8. A product formed in uint16_t would be promoted to signed int and could overflow
	// there, which is undefined; uint32_t wraps.
	slot_store(r, (int16_t)power_wrapped<uint32_t>((uint16_t)slot_load(x), (uint16_t)slot_load(y)));
	return 1;
}

uint32_t fixed_power_int32(const int32_t *x, const int32_t *y, int32_t *r)
{
	slot_store(r, (int32_t)power_wrapped<uint32_t>((uint32_t)slot_load(x), (uint32_t)slot_load(y)));
	return 1;
}

uint32_t fixed_power_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	slot_store(r, (int64_t)power_wrapped<uint64_t>((uint64_t)slot_load(x), (uint64_t)slot_load(y)));
	return 1;
}

uint32_t fixed_divide_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	// Both operands are loaded before anything is stored, so r may be the address of x or y. The
	// quotient truncates towards zero: -7 / 2 is -3.
	int64_t a = slot_load(x), b = slot_load(y);
	if (b == 0)
		slot_store<int64_t>(r, 0);
	else if (b == -1)
		slot_store<int64_t>(r, (int64_t)(0 - (uint64_t)a));	// MIN / -1 wraps to MIN
	else
		slot_store<int64_t>(r, a / b);
	return 1;
}

uint32_t fixed_udivide_int64(const uint64_t *x, const uint64_t *y, uint64_t *r)
{
	uint64_t a = slot_load(x), b = slot_load(y);
	slot_store<uint64_t>(r, b ? a / b : 0);
	return 1;
}

uint32_t fixed_modulo_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	int64_t a = slot_load(x), b = slot_load(y);
	// Modulo by 0 gives the dividend, which fits the quotient 0 of fixed_divide_int64: x = 0 * 0 +
	// x.
	if (b == 0)
		slot_store<int64_t>(r, a);
	else if (b == -1)
		slot_store<int64_t>(r, 0);	// avoids the trap of MIN % -1
	else
		slot_store<int64_t>(r, a % b);
	return 1;
}

uint32_t fixed_umodulo_int64(const uint64_t *x, const uint64_t *y, uint64_t *r)
{
	uint64_t a = slot_load(x), b = slot_load(y);
	slot_store<uint64_t>(r, b ? a % b : a);
	return 1;
}

uint32_t fixed_rol_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	slot_store(r, (int64_t)rotate_left((uint64_t)slot_load(x), fixed_count(count)));
	return 1;
}

uint32_t fixed_ror_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	// Rotating right by c is rotating left by 64 - c. The mask turns the 64 of c = 0 into 0,
	// keeping within the range rotate_left needs.
	slot_store(r, (int64_t)rotate_left((uint64_t)slot_load(x), (64 - fixed_count(count)) & 63));
	return 1;
}

uint32_t fixed_bts_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	slot_store(r, (int64_t)((uint64_t)slot_load(x) | (uint64_t)1 << fixed_count(count)));
	return 1;
}

uint32_t fixed_btr_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	slot_store(r, (int64_t)((uint64_t)slot_load(x) & ~((uint64_t)1 << fixed_count(count))));
	return 1;
}

uint32_t fixed_btc_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	slot_store(r, (int64_t)((uint64_t)slot_load(x) ^ (uint64_t)1 << fixed_count(count)));
	return 1;
}

uint32_t fixed_bt_int64(const int64_t *x, const int64_t *count, uint8_t *r)
{
	*r = (uint8_t)(((uint64_t)slot_load(x) >> fixed_count(count)) & 1);
	return 1;
}

uint32_t fixed_brev_int64(const int64_t *x, int64_t *r)
{
	uint64_t v = (uint64_t)slot_load(x);
	uint32_t lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
	// Each half is reversed by swapping neighbouring bits, then pairs, then nibbles, and last the
	// bytes. For x = 1, lo goes 2, 8, 0x80, and the byte swap gives 0x80000000, which lands in the
	// high half as bit 63.
	lo = ((lo >> 1) & 0x55555555) | ((lo & 0x55555555) << 1);
	hi = ((hi >> 1) & 0x55555555) | ((hi & 0x55555555) << 1);
	lo = ((lo >> 2) & 0x33333333) | ((lo & 0x33333333) << 2);
	hi = ((hi >> 2) & 0x33333333) | ((hi & 0x33333333) << 2);
	lo = ((lo >> 4) & 0x0f0f0f0f) | ((lo & 0x0f0f0f0f) << 4);
	hi = ((hi >> 4) & 0x0f0f0f0f) | ((hi & 0x0f0f0f0f) << 4);
	// The reversed low half becomes the high half.
	slot_store(r, (int64_t)((uint64_t)__builtin_bswap32(lo) << 32 | __builtin_bswap32(hi)));
	return 1;
}

uint32_t fixed_bsf_int64(const int64_t *x, int64_t *r)
{
	uint64_t v = (uint64_t)slot_load(x);
	slot_store<int64_t>(r, v ? (int64_t)lowest_bit(v) : -1);
	return 1;
}

uint32_t fixed_bsr_int64(const int64_t *x, int64_t *r)
{
	uint64_t v = (uint64_t)slot_load(x);
	slot_store<int64_t>(r, v ? (int64_t)highest_bit(v) : -1);
	return 1;
}

uint32_t fixed_popcnt_int64(const int64_t *x, int64_t *r)
{
	slot_store<int64_t>(r, popcount((uint64_t)slot_load(x)));
	return 1;
}

uint32_t int_power_int8(const int8_t *x, const int8_t *y, int8_t *r)
{
	return power_exact_op(x, y, r);
}

uint32_t int_power_int16(const int16_t *x, const int16_t *y, int16_t *r)
{
	return power_exact_op(x, y, r);
}

uint32_t int_power_int32(const int32_t *x, const int32_t *y, int32_t *r)
{
	return power_exact_op(x, y, r);
}

uint32_t int_power_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	return power_exact_op(x, y, r);
}

uint32_t int_multiply_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	int64_t p;
	if (__builtin_mul_overflow(slot_load(x), slot_load(y), &p))
		return 0;
	slot_store(r, p);
	return 1;
}

uint32_t int_divide_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	int64_t a = slot_load(x), b = slot_load(y);
	// Both cases would be undefined in C++ and trap on x86, so they must be caught before the
	// division.
	if (b == 0 || (a == int64_min && b == -1))
		return 0;
	slot_store(r, a / b);
	return 1;
}

uint32_t int_modulo_int64(const int64_t *x, const int64_t *y, int64_t *r)
{
	int64_t a = slot_load(x), b = slot_load(y);
	// The remainder of int64_min by -1 would be 0, but the processor's division overflows on it,
	// so it is refused like a zero divisor.
	if (b == 0 || (a == int64_min && b == -1))
		return 0;
	slot_store(r, a % b);
	return 1;
}

uint32_t int_shl_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	int64_t a = slot_load(x), c = slot_load(count);
	// Tested before shifting, as C++ defines no shift by these counts. Even 0 shifted by 64 is
	// refused.
	if (c < 0 || c > 63)
		return 0;
	// Shifts as unsigned, then shifts back arithmetically: a difference means that bits or the
	// sign were lost. 2^62 by 1 gives int64_min, which comes back as -2^62, so it is refused; -1
	// by 63 gives int64_min and comes back as -1.
	int64_t v = (int64_t)((uint64_t)a << c);
	if (v >> c != a)
		return 0;
	slot_store(r, v);
	return 1;
}

uint32_t int_shr_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	int64_t a = slot_load(x), c = slot_load(count);
	if (c < 0 || c > 63)
		return 0;
	// An arithmetic shift, rounding towards minus infinity: -5 >> 1 is -3.
	slot_store(r, a >> c);
	return 1;
}

uint32_t int_bts_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	int64_t a = slot_load(x), c = slot_load(count);
	if (c < 0)
		return 0;
	if (c >= 63) {
		// The bit is the sign or above it: already set in a negative value.
		if (a >= 0)
			return 0;
		slot_store(r, a);
		return 1;
	}
	slot_store(r, (int64_t)((uint64_t)a | (uint64_t)1 << c));
	return 1;
}

uint32_t int_btr_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	int64_t a = slot_load(x), c = slot_load(count);
	if (c < 0)
		return 0;
	// A non-negative value has zeros from bit 63 upwards, so there is nothing to clear. A negative
	// one has ones there without end, and clearing one would leave the int64 range.
	if (c >= 63) {
		if (a < 0)
			return 0;
		slot_store(r, a);
		return 1;
	}
	slot_store(r, (int64_t)((uint64_t)a & ~((uint64_t)1 << c)));
	return 1;
}

uint32_t int_btc_int64(const int64_t *x, const int64_t *count, int64_t *r)
{
	int64_t a = slot_load(x), c = slot_load(count);
	// Flipping bit 63 or a higher one adds 2^c to a non-negative value or takes it from a negative
	// one; either result lies outside int64.
	if (c < 0 || c > 62)
		return 0;
	slot_store(r, (int64_t)((uint64_t)a ^ (uint64_t)1 << c));
	return 1;
}

uint32_t int_bt_int64(const int64_t *x, const int64_t *count, uint8_t *r)
{
	int64_t a = slot_load(x), c = slot_load(count);
	// Beyond bit 63 the answer is the sign repeated: 1 for a negative value, 0 otherwise. So only
	// a negative count fails.
	if (c < 0)
		return 0;
	*r = c <= 63 ? (uint8_t)((a >> c) & 1) : (uint8_t)(a < 0);
	return 1;
}

uint32_t int_neg_int64(const int64_t *x, int64_t *r)
{
	int64_t a = slot_load(x);
	if (a == int64_min)
		return 0;
	slot_store(r, -a);
	return 1;
}

uint32_t int_bsf_int64(const int64_t *x, int64_t *r)
{
	int64_t a = slot_load(x);
	// Zero has no set bit; here that is a refusal, where fixed_bsf_int64 stores -1.
	if (a == 0)
		return 0;
	slot_store<int64_t>(r, lowest_bit((uint64_t)a));
	return 1;
}

uint32_t int_bsr_int64(const int64_t *x, int64_t *r)
{
	int64_t a = slot_load(x);
	// Zero has no highest set bit, and a negative value has ones without end in unbounded two's
	// complement.
	if (a <= 0)
		return 0;
	slot_store<int64_t>(r, highest_bit((uint64_t)a));
	return 1;
}

uint32_t int_popcnt_int64(const int64_t *x, int64_t *r)
{
	int64_t a = slot_load(x);
	// A negative value has infinitely many ones in unbounded two's complement.
	if (a < 0)
		return 0;
	slot_store<int64_t>(r, popcount((uint64_t)a));
	return 1;
}

}
