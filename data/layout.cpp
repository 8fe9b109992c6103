// The layout engine: first-fit placement of items into units, behind an
// optional flag area of one flag byte per unit.
#include "data/layout.h"

#include <cstring>

#include "base/mem_al.h"

// Collects items, then gives each a free position that meets its alignment. layout_add turns sizes
// and alignments into units, and layout_compute places the items in the order they were added,
// using a temporary byte map of occupied units. A flag area takes the first units, but its size
// depends on the total, so placement repeats until the area is large enough. Positions and size
// are meaningful only after layout_compute has succeeded.
#define LAYOUT_HINT_SIZES  65u
#define LAYOUT_HINT_ALIGNS 5u
// Sizes, in units, at and above this are refused.
#define LAYOUT_LIMIT 0x80000000u

struct layout_item {
	uint32_t size;      // units
	uint8_t align_log;  // log2 of the alignment in units
	int32_t position;   // units, -1 until computed
};

struct layout {
	uint8_t unit_shift;
	int8_t flags_shift;
	uint32_t alignment;    // of the whole, in units
	uint32_t align_offset; // units
	layout_item *items;
	size_t n_items;
	size_t n_allocated;
	uint32_t size;         // units
	uint32_t max_alignment; // bytes
	// Where the search starts for an item of this size and alignment. Nothing is freed during a
	// pass, so places that failed one such item fail the next too.
	uint32_t hints[LAYOUT_HINT_SIZES][LAYOUT_HINT_ALIGNS];
};

layout *layout_start(uint8_t unit_shift, int8_t flags_shift, size_t alignment, size_t align_offset, mayfail_t mayfail)
{
	size_t unit_mask = ((size_t)1 << unit_shift) - 1;
	// Alignment must be a non-zero power of two and both values whole multiples of the unit, since
	// the shifts below would drop a remainder.
	if (!alignment || (alignment & (alignment - 1)) || (alignment & unit_mask) || (align_offset & unit_mask))
		internal(file_line, "layout_start: invalid alignment %llu, %llu", (unsigned long long)alignment, (unsigned long long)align_offset);
	layout *l = (layout *)mem_alloc_position(sizeof(layout), mayfail, file_line);
	if (!l)
		return nullptr;
	l->unit_shift = unit_shift;
	l->flags_shift = flags_shift;
	l->alignment = (uint32_t)(alignment >> unit_shift);
	l->align_offset = (uint32_t)(align_offset >> unit_shift);
	l->items = nullptr;
	l->n_items = 0;
	l->n_allocated = 0;
	l->size = 0;
	l->max_alignment = 1u << unit_shift;
	return l;
}

bool layout_add(layout *l, size_t size, size_t alignment, mayfail_t mayfail)
{
	uint32_t unit = 1u << l->unit_shift;
	if (alignment < unit)
		alignment = unit;
	// Growing comes before any other change, so a failure leaves the items and the largest
	// alignment as they were.
	if (l->n_items == l->n_allocated) {
		size_t n = l->n_allocated ? l->n_allocated * 2 : 8;
		if (!mem_check_overflow(0, n, sizeof(layout_item), mayfail))
			return false;
		layout_item *items = (layout_item *)(l->items ? mem_realloc_position(l->items, n * sizeof(layout_item), mayfail, file_line)
							     : mem_alloc_position(n * sizeof(layout_item), mayfail, file_line));
		if (!items)
			return false;
		l->items = items;
		l->n_allocated = n;
	}
	if (alignment > l->max_alignment)
		l->max_alignment = (uint32_t)alignment;
	layout_item *it = &l->items[l->n_items++];
	// Rounds up to whole units: 5 bytes with unit_shift 2 give (5 + 3) >> 2 = 2.
	it->size = (uint32_t)(((uint64_t)size + unit - 1) >> l->unit_shift);
	it->align_log = (uint8_t)__builtin_ctz((uint32_t)(alignment >> l->unit_shift));
	it->position = -1;
	return true;
}

static bool layout_overflow(mayfail_t mayfail)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "layout size overflow");
	return false;
}

// Rounds t up so that t + offset is a multiple of 2^align_log / alignment.
static inline uint64_t layout_round(uint64_t t, uint64_t offset, uint64_t alignment)
{
	return (t + offset + alignment - 1) / alignment * alignment - offset;
}

// Occupancy of units while placing.
struct layout_map {
	uint8_t *used;
	uint32_t length;
	uint32_t allocated;
};

static bool layout_map_extend(layout_map *m, uint32_t length, mayfail_t mayfail)
{
	if (length <= m->length)
		return true;
	if (length > m->allocated) {
		uint64_t n = (uint64_t)m->allocated * 2;
		if (n < length)
			n = length;
		if (n < 64)
			n = 64;
		if (n > LAYOUT_LIMIT)
			n = LAYOUT_LIMIT;
		uint8_t *u = (uint8_t *)(m->used ? mem_realloc_position(m->used, (size_t)n, mayfail, file_line)
						 : mem_alloc_position((size_t)n, mayfail, file_line));
		if (!u)
			return false;
		m->used = u;
		m->allocated = (uint32_t)n;
	}
	// layout_compute resets length to 0 for each pass, so this also wipes the marks of the pass
	// before.
	memset(m->used + m->length, 0, length - m->length);
	m->length = length;
	return true;
}

static void layout_map_free(layout_map *m)
{
	if (m->used)
		mem_free_position(m->used, file_line);
}

bool layout_compute(layout *l, bool sequential, mayfail_t mayfail)
{
	if (!l->n_items) {
		l->size = 0;
		return true;
	}
	const uint64_t offset = l->align_offset;
	const uint64_t alignment = l->alignment;
	uint64_t e = 0;
	if (l->flags_shift >= 0) {
		uint64_t per_unit = (uint64_t)1 << l->flags_shift;
		// per_unit - 1 is a divisor below, so a value of 1 must be refused first.
		if (per_unit <= 1)
			return layout_overflow(mayfail);
		uint64_t t = 0;
		for (size_t i = 0; i < l->n_items; i++)
			t += l->items[i].size;
		if (t >= LAYOUT_LIMIT)
			return layout_overflow(mayfail);
		t = layout_round(t, offset, alignment);
		// First guess: each flag unit serves itself and per_unit - 1 others. With flags_shift 3,
		// 21 item units, offset 0 and alignment 1, this adds 3 to make 24, and e becomes 3.
		t += (t + per_unit - 2) / (per_unit - 1);
		t = layout_round(t, offset, alignment);
		if (t >= LAYOUT_LIMIT)
			return layout_overflow(mayfail);
		e = (t + per_unit - 1) / per_unit;
	}
	layout_map map = { nullptr, 0, 0 };
	uint64_t b;
	for (;;) {
		for (unsigned s = 0; s < LAYOUT_HINT_SIZES; s++)
			for (unsigned a = 0; a < LAYOUT_HINT_ALIGNS; a++)
				l->hints[s][a] = (uint32_t)e;
		map.length = 0;
		for (size_t i = 0; i < l->n_items; i++) {
			layout_item *it = &l->items[i];
			uint32_t *hint = nullptr;
			// Sequential mode shares one hint among all items, so each search starts at the
			// previous item's end.
			if (sequential)
				hint = &l->hints[0][0];
			else if (it->size < LAYOUT_HINT_SIZES && it->align_log < LAYOUT_HINT_ALIGNS)
				hint = &l->hints[it->size][it->align_log];
			uint64_t p = hint ? *hint : e;
			uint64_t item_alignment = (uint64_t)1 << it->align_log;
			for (;;) {
				p = layout_round(p, offset, item_alignment);
				if (p + it->size >= LAYOUT_LIMIT) {
					layout_map_free(&map);
					return layout_overflow(mayfail);
				}
				// Units from map.length on are free, so only the part inside the map is scanned.
				// An item of size 0 fits at once.
				uint64_t end = p + it->size < map.length ? p + it->size : map.length;
				if (end <= p)
					break;
				// Finds the last occupied unit in the window; any start from p up to it would
				// still cover it, so the search jumps past. With units 0 to 3 used, an unaligned
				// item of size 2 tries 0, then 2, and settles at 4.
				uint64_t q = end;
				while (q > p && !map.used[q - 1])
					q--;
				if (q == p)
					break;
				p = q;
			}
			uint32_t end = (uint32_t)(p + it->size);
			if (!layout_map_extend(&map, end, mayfail)) {
				layout_map_free(&map);
				return false;
			}
			if (it->size)
				memset(map.used + p, 1, it->size);
			it->position = (int32_t)p;
			if (hint)
				*hint = end;
		}
		b = layout_round(map.length, offset, alignment);
		if (b >= LAYOUT_LIMIT) {
			layout_map_free(&map);
			return layout_overflow(mayfail);
		}
		if (l->flags_shift < 0)
			break;
		// Alignment gaps can push the total past the guess. The flag area then grows to what this
		// total needs and everything is placed again.
		uint64_t need = (b + ((uint64_t)1 << l->flags_shift) - 1) >> l->flags_shift;
		if (e >= need)
			break;
		e = need;
	}
	layout_map_free(&map);
	l->size = (uint32_t)b;
	return true;
}

uint32_t layout_get(const layout *l, size_t i)
{
	if (i >= l->n_items)
		internal(file_line, "layout_get: invalid index: %llu >= %llu", (unsigned long long)i, (unsigned long long)l->n_items);
	// Before layout_compute the stored -1 comes back as 0xFFFFFFFF.
	return (uint32_t)l->items[i].position;
}

uint32_t layout_size(const layout *l)
{
	return l->size;
}

uint32_t layout_alignment(const layout *l)
{
	return l->max_alignment;
}

void layout_free(layout *l)
{
	if (l->items)
		mem_free_position(l->items, file_line);
	mem_free_position(l, file_line);
}
