// Bit scans and counts of an integer of up to 64 bits, read as unsigned.
// A 64-bit value is scanned as two 32-bit halves and bits are counted by
// shifts and masks: for a 64-bit scan, or any count on this target (no
// popcnt), GCC would call a library routine.
#pragma once

#include <cstdint>
#include <type_traits>

// Index of the lowest set bit of x, which must not be 0.
template <typename T>
static inline unsigned lowest_bit(T x)
{
	static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
	auto u = (std::make_unsigned_t<T>)x;
	if constexpr (sizeof(T) <= 4) {
		return (unsigned)__builtin_ctz((uint32_t)u);
	} else {
		uint32_t lo = (uint32_t)u;
		return lo ? (unsigned)__builtin_ctz(lo) : 32 + (unsigned)__builtin_ctz((uint32_t)(u >> 32));
	}
}

// Index of the highest set bit of x, which must not be 0.
template <typename T>
static inline unsigned highest_bit(T x)
{
	static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
	auto u = (std::make_unsigned_t<T>)x;
	if constexpr (sizeof(T) <= 4) {
		return 31 - (unsigned)__builtin_clz((uint32_t)u);
	} else {
		uint32_t hi = (uint32_t)(u >> 32);
		return hi ? 63 - (unsigned)__builtin_clz(hi) : 31 - (unsigned)__builtin_clz((uint32_t)u);
	}
}

static inline unsigned popcount32(uint32_t v)
{
	v = v - ((v >> 1) & 0x55555555);
	v = (v & 0x33333333) + ((v >> 2) & 0x33333333);
	v = (v + (v >> 4)) & 0x0f0f0f0f;
	return (v * 0x01010101) >> 24;
}

// The number of set bits of x.
template <typename T>
static inline unsigned popcount(T x)
{
	static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
	auto u = (std::make_unsigned_t<T>)x;
	if constexpr (sizeof(T) <= 4)
		return popcount32((uint32_t)u);
	else
		return popcount32((uint32_t)u) + popcount32((uint32_t)(u >> 32));
}
