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
uint16_t opcode_cache[OPCODE_TABLE_SIZE];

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

#define OPCODE_FIELDS_ROW_(opcode, name, shape, layout, fmask, tag) \
	t[(opcode)] = decode_layout(shape, (layout), opcode_arg_mode(opcode), (fmask), (tag));
constexpr std::array<opcode_fields, OPCODE_TABLE_SIZE> fields_table = [] {
	std::array<opcode_fields, OPCODE_TABLE_SIZE> t{};
	OPCODE_ALL_ROWS(OPCODE_FIELDS_ROW_)
	return t;
}();

// What the verifier checks of a field of kind k; -1: nothing.
constexpr int check_of_kind(char k, unsigned opcode, unsigned block_tag)
{
	switch (k) {
	case 'A':
	case 'a':
	case 'S':
		return OPCODE_CHECK_SLOT;
	case 'Q':
	case 'q':
		return OPCODE_CHECK_FLAT;
	case 'f':
		return OPCODE_CHECK_FLAGS;
	case 'o':
		if (block_tag >= TYPE_TAG_BUILTIN_N)
			fields_disagree_with_shape();
		return OPCODE_CHECK_POOL + (int)block_tag;
	case 'x':
	case 'X':
		return OPCODE_CHECK_LOCAL;
	case 'y':
		return OPCODE_CHECK_TYPE;
	case 'u':
		return OPCODE_CHECK_BACK;
	case 'j':
		return OPCODE_CHECK_JUMP;
	case 'w':
	case 'N':
		return opcode % OPCODE_MODE_MULT == OPCODE_CHECKPOINT ? OPCODE_CHECK_CHECKPOINT : -1;
	default: {
		unsigned tag = opcode_kind_type_tag(k, block_tag);
		if (tag == OPCODE_BLOCK_TAG_NONE)
			return -1;	// k c z v h
		if (tag >= TYPE_TAG_BUILTIN_N)
			fields_disagree_with_shape();
		return OPCODE_CHECK_SIZED + (int)tag;
	}
	}
}

// Field f as a step of class what.
constexpr opcode_check_step check_step(opcode_field f, unsigned what)
{
	unsigned byte = 2 * f.offset(), width = OPCODE_CHECK_U32;
	switch (f.read()) {
	case OPCODE_READ_HIGH:
		byte++;
		[[fallthrough]];
	case OPCODE_READ_LOW:
		width = OPCODE_CHECK_BYTE;
		break;
	case OPCODE_READ_U16:
		width = OPCODE_CHECK_U16;
		break;
	case OPCODE_READ_U32:
		break;
	default:	// only an ldc value is read whole
		fields_disagree_with_shape();
	}
	return opcode_check_step{(uint8_t)byte, (uint8_t)(width << 6 | what)};
}

constexpr opcode_check check_row(const opcode_fields &d, unsigned opcode)
{
	opcode_check c{};
	c.fixed_words = d.fixed_words;
	c.variable = d.variable;
	c.flags_mask = d.flags_mask;
	if (d.variable && d.n_fields) {
		c.first_count = check_step(d.field[d.first_count], OPCODE_CHECK_END);
		c.last_count = check_step(d.field[d.last_count], OPCODE_CHECK_END);
	}
	unsigned n = 0;
	for (unsigned i = 0; i < d.n_fields; i++) {
		int what = check_of_kind(d.field[i].kind, opcode, d.block_tag);
		if (what >= 0)
			c.step[n++] = check_step(d.field[i], (unsigned)what);
	}
	if (d.variable == 'S') {
		// Its slots are singles, as wide as the count before them.
		if (!d.n_fields || d.field[d.last_count].kind != 'c')
			fields_disagree_with_shape();
		c.step[n] = check_step(d.field[d.last_count], OPCODE_CHECK_SLOT_LIST);
		if (c.step[n].width() == OPCODE_CHECK_BYTE)
			fields_disagree_with_shape();
	} else if (d.variable || opcode % OPCODE_MODE_MULT == OPCODE_ARRAY_LOAD) {
		c.step[n] = opcode_check_step{0, OPCODE_CHECK_MORE};
	}
	// The verifier finds an array load's array and destination as steps 0
	// and 2.
	if (opcode % OPCODE_MODE_MULT == OPCODE_ARRAY_LOAD &&
	    (d.n_fields < 3 || c.step[0].at != check_step(d.field[0], 0).at || c.step[2].at != check_step(d.field[2], 0).at))
		fields_disagree_with_shape();
	return c;
}

}

constinit const std::array<opcode_fields, OPCODE_TABLE_SIZE> opcode_fields_table = fields_table;
constinit const opcode_fields opcode_fields_undefined{};

constinit const std::array<opcode_check, OPCODE_TABLE_SIZE> opcode_checks_table = [] {
	std::array<opcode_check, OPCODE_TABLE_SIZE> t{};
	for (unsigned op = 0; op < OPCODE_TABLE_SIZE; op++)
		t[op] = check_row(fields_table[op], op);
	return t;
}();
constinit const opcode_check opcode_check_undefined{};

const opcode_layout *opcode_layout_of(unsigned opcode)
{
	return opcode < OPCODE_TABLE_SIZE ? &opcode_layouts[opcode] : &opcode_layout_undefined;
}

const char *decode_opcode(unsigned opcode, bool allow_invalid)
{
	if (opcode < OPCODE_TABLE_SIZE) {
		uint16_t c = __atomic_load_n(&opcode_cache[opcode], __ATOMIC_RELAXED);
		if (c)
			return opcode_name_table[c - 1].name;
	}
	for (unsigned i = 0; i < n_rows; i++) {
		if (opcode_name_table[i].opcode == opcode) {
			if (opcode < OPCODE_TABLE_SIZE)
				__atomic_store_n(&opcode_cache[opcode], (uint16_t)(i + 1), __ATOMIC_RELAXED);
			return opcode_name_table[i].name;
		}
	}
	if (allow_invalid)
		return nullptr;
	internal(POS_DECODE_OPCODE, "decode_opcode: invalid opcode %04x", opcode);
}
