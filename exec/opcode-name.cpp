// The name of each internal-code opcode, looked up through a cache.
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

#define OPCODE_NAME_ROW_(opcode, name, shape) {(opcode), (name)},
const opcode_name_row opcode_name_table[] = {
	OPCODE_ALL_ROWS(OPCODE_NAME_ROW_)
};
constexpr unsigned n_rows = sizeof opcode_name_table / sizeof opcode_name_table[0];
static_assert(n_rows == OPCODE_N_DEFINED);

// Row + 1 of each opcode looked up so far, 0 when not yet known. Filled
// without a lock: racing lookups store the same value.
constexpr unsigned cache_size = 0x1800;
uint16_t opcode_cache[cache_size];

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
