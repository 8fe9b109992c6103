// The name of each internal-code opcode, looked up through a cache, the
// instruction table's row of each opcode word, and that row's layout decoded
// into fields for the opcode's arg mode.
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

// Not constexpr: reached while the table is built, it stops the build.
void fields_disagree_with_shape() {}

constexpr opcode_field field_at(unsigned offset, opcode_read read, char kind)
{
	return opcode_field{(uint8_t)(offset << 3 | read), kind};
}

// A layout decoded for arg mode m. The layouts are well formed (exec/opcode.h
// checks each against its shape); a field past OPCODE_MAX_FIELDS, fields
// that end elsewhere than the shape's fixed part, or a jump before a
// variable part stop the build.
constexpr opcode_fields decode_layout(opcode_shape shape, const char *l, unsigned m, unsigned fmask, unsigned tag)
{
	opcode_fields d{};
	d.flags_mask = (uint16_t)fmask;
	d.block_tag = (uint8_t)tag;
	unsigned p = 1;
	auto add = [&](unsigned words, opcode_read read, char kind) {
		d.field[d.n_fields++] = field_at(p, read, kind);
		p += words;
	};
	for (; *l; l++) {
		switch (*l) {
		case '(':
			if (m == 0) {
				add(0, OPCODE_READ_LOW, l[1]);
				add(1, OPCODE_READ_HIGH, l[2]);
			} else if (m == 1) {
				add(1, OPCODE_READ_U16, l[1]);
				add(1, OPCODE_READ_U16, l[2]);
			} else {
				add(2, OPCODE_READ_U32, l[1]);
				add(2, OPCODE_READ_U32, l[2]);
			}
			l += 3;
			break;
		case '[':
			add(m == 2 ? 2 : 1, m == 2 ? OPCODE_READ_U32 : OPCODE_READ_U16, l[1]);
			l += 2;
			break;
		case 'v': {
			unsigned words = opcode_ldc_words[tag < 8 ? tag / 2 : tag - 8];
			add(words, words == 1 ? OPCODE_READ_U16 : words == 2 ? OPCODE_READ_U32 : OPCODE_READ_U64, 'v');
			break;
		}
		case 'h':
		case 'u':
			add(1, OPCODE_READ_U16, *l);
			break;
		case '*':
			d.variable = l[1];
			l++;
			break;
		default:	// j w S X N
			add(2, OPCODE_READ_U32, *l);
			break;
		}
	}
	d.fixed_words = (uint8_t)p;
	bool counted = false;
	for (unsigned i = 0; i < d.n_fields; i++) {
		char k = d.field[i].kind;
		if (k == 'c' || k == 'N') {
			if (!counted)
				d.first_count = (uint8_t)i;
			d.last_count = (uint8_t)i;
			counted = true;
		} else if (k == 'w' && !counted) {
			d.last_count = (uint8_t)i;
		}
	}
	if (p * 2 != opcode_shape_bytes(shape, m) || p >= 32)
		fields_disagree_with_shape();
	// A jump offset counts from the instruction's end, which the verifier
	// takes as the end of the fixed part.
	for (unsigned i = 0; i < d.n_fields; i++)
		if (d.field[i].kind == 'j' && d.variable)
			fields_disagree_with_shape();
	return d;
}

}

#define OPCODE_FIELDS_ROW_(opcode, name, shape, layout, fmask, tag) \
	t[(opcode)] = decode_layout(shape, (layout), opcode_arg_mode(opcode), (fmask), (tag));
constinit const std::array<opcode_fields, OPCODE_TABLE_SIZE> opcode_fields_table = [] {
	std::array<opcode_fields, OPCODE_TABLE_SIZE> t{};
	OPCODE_ALL_ROWS(OPCODE_FIELDS_ROW_)
	return t;
}();
constinit const opcode_fields opcode_fields_undefined{};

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
