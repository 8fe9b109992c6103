// binary16 conversion and the copy that skips a copy onto itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Branch hints for the paths that matter.
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// The structure of type `type` whose member `field` is at p.
#define container_of(p, type, field) (reinterpret_cast<type *>(reinterpret_cast<char *>(p) - offsetof(type, field)))

static inline void memcpy_fast(void *destination, const void *source, size_t size)
{
	if (destination != source)
		memcpy(destination, source, size);
}

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);
