// The name of each internal-code opcode, looked up through a cache, and the
// instruction table's row of each opcode word.
#include <array>

#include "exec/opcode-name.h"

#include <cstdint>

#include "base/error.h"
#include "base/position.h"
#include "exec/opcode.h"

namespace {

struct opcode_name_row {
	uint32_t opcode;
	const char *name;
};

#define OPCODE_NAME_ROW_(opcode, name, ...) {(opcode), (name)},
const opcode_name_row opcode_name_table[] = {
	OPCODE_ALL_ROWS(OPCODE_NAME_ROW_)
};
constexpr unsigned n_rows = sizeof opcode_name_table / sizeof opcode_name_table[0];
static_assert(n_rows == OPCODE_N_DEFINED);

// Row + 1 of each opcode looked up so far, 0 when not yet known. Filled
// without a lock: racing lookups store the same value.
constexpr unsigned cache_size = 0x1800;
uint16_t opcode_cache[cache_size];

#define OPCODE_LAYOUT_ROW_(opcode, name, shape, layout, fmask, tag) t[(opcode)] = opcode_layout{(layout), (fmask), (tag)};
constinit const std::array<opcode_layout, OPCODE_TABLE_SIZE> opcode_layouts = [] {
	std::array<opcode_layout, OPCODE_TABLE_SIZE> t{};
	OPCODE_ALL_ROWS(OPCODE_LAYOUT_ROW_)
	return t;
}();
const opcode_layout opcode_layout_undefined{nullptr, 0, OPCODE_BLOCK_TAG_NONE};

}

const opcode_layout *opcode_layout_of(unsigned opcode)
{
	return opcode < OPCODE_TABLE_SIZE ? &opcode_layouts[opcode] : &opcode_layout_undefined;
}

const char *decode_opcode(unsigned opcode, bool allow_invalid)
{
	if (opcode < cache_size) {
		uint16_t c = __atomic_load_n(&opcode_cache[opcode], __ATOMIC_RELAXED);
		if (c)
			return opcode_name_table[c - 1].name;
	}
	for (unsigned i = 0; i < n_rows; i++) {
		if (opcode_name_table[i].opcode == opcode) {
			if (opcode < cache_size)
				__atomic_store_n(&opcode_cache[opcode], (uint16_t)(i + 1), __ATOMIC_RELAXED);
			return opcode_name_table[i].name;
		}
	}
	if (allow_invalid)
		return nullptr;
	internal(POS_DECODE_OPCODE, "decode_opcode: invalid opcode %04x", opcode);
}
