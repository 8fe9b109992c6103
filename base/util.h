// binary16 conversion and the copy that skips a copy onto itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static inline void memcpy_fast(void *destination, const void *source, size_t size)
{
	if (destination != source)
		memcpy(destination, source, size);
}

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);
