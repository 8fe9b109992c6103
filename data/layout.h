// The layout engine: places items of given size and alignment first-fit into
// units of 2^unit_shift bytes, optionally behind a per-unit flag area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

struct layout;

// alignment and align_offset in bytes; flags_shift < 0 for no flag area
// (0 is not supported). NULL when memory runs out.
layout *layout_start(uint8_t unit_shift, int8_t flags_shift, size_t alignment, size_t align_offset, mayfail_t mayfail);
// size and alignment in bytes; false when memory runs out (nothing added).
bool layout_add(layout *l, size_t size, size_t alignment, mayfail_t mayfail);
// Places every item; sequential puts each item at or after the previous one.
bool layout_compute(layout *l, bool sequential, mayfail_t mayfail);
// Position of item i in units.
uint32_t layout_get(const layout *l, size_t i);
// Size in units, the flag area included.
uint32_t layout_size(const layout *l);
// The largest alignment in bytes.
uint32_t layout_alignment(const layout *l);
void layout_free(layout *l);
