// Names of internal-code opcodes, for diagnostics and dumps, and the fields
// of each opcode's instruction, decoded once from the instruction table.
#pragma once

#include <array>
#include <cstdint>

#include "data/type.h"
#include "exec/opcode.h"

// The name of an opcode ("FIXED_binary_add_int8_t_0", "OPCODE_CALL2", ...).
// An opcode that is not defined gives nullptr when allow_invalid is set, and
// an internal error otherwise.
const char *decode_opcode(unsigned opcode, bool allow_invalid);

// How a field is read from the code.
enum opcode_read : uint8_t {
	OPCODE_READ_LOW,	// the low byte of a word: x of a pair in arg mode 0
	OPCODE_READ_HIGH,	// the high byte: y of a pair in arg mode 0
	OPCODE_READ_U16,	// one word
	OPCODE_READ_U32,	// two words, low half first
	OPCODE_READ_U64,	// four words, low quarter first: an int64 ldc value
};

// One field of the fixed part of an instruction, in layout order.
struct opcode_field {
	uint8_t at;		// offset << 3 | read: offset in code words from the opcode word
	char kind;		// its letter in the layout: the operand kind of a pair half or a
				// single, or the fixed field's own letter (v h u j w S X N)
	constexpr unsigned offset() const { return at >> 3; }
	constexpr opcode_read read() const { return (opcode_read)(at & 7); }
};

// The most fields a layout spells ("(TT)(Tt)[f]").
constexpr unsigned OPCODE_MAX_FIELDS = 5;

// An opcode word's instruction: its row of the instruction table decoded for
// the opcode's arg mode.
struct opcode_fields {
	uint16_t flags_mask;	// the bits an `f` operand may have
	uint8_t block_tag;	// as in the table's row
	uint8_t fixed_words;	// the opcode word and the fixed part; 0: not a defined opcode
	uint8_t n_fields;
	char variable;		// the variable part's letter (after `*`), 0 when there is none
	// The fields a variable part's length follows from: the first count
	// (`c` or `N`), and the last count or, without one, the last `w`.
	uint8_t first_count, last_count;
	opcode_field field[OPCODE_MAX_FIELDS];
};

extern const std::array<opcode_fields, OPCODE_TABLE_SIZE> opcode_fields_table;
extern const opcode_fields opcode_fields_undefined;

// The fields of any word of code (fixed_words 0 when it is no defined opcode).
static inline const opcode_fields *opcode_fields_of(unsigned opcode)
{
	return opcode < OPCODE_TABLE_SIZE ? &opcode_fields_table[opcode] : &opcode_fields_undefined;
}

// The verifier's view of a row: the fields whose values it checks, each as a
// step that says where the field lies, how wide it is and what it must hold,
// then a step that says what follows them; so an instruction is checked
// without looking at its layout letters.
enum opcode_check_class : uint8_t {
	OPCODE_CHECK_END,		// the instruction ends with its fixed part
	OPCODE_CHECK_MORE,		// a variable part (but S), or an array load into the frame
	OPCODE_CHECK_SLOT_LIST,		// an S variable part: the count of its slots
	OPCODE_CHECK_SLOT,		// A a S: a variable whose value lies inside the frame
	OPCODE_CHECK_FLAT,		// Q q: a flat variable
	OPCODE_CHECK_FLAGS,		// f: no bits outside the row's flags mask
	OPCODE_CHECK_LOCAL,		// x X: a local-directory index
	OPCODE_CHECK_TYPE,		// y: a function type index
	OPCODE_CHECK_BACK,		// u: a jump back by that many bytes from the instruction
	OPCODE_CHECK_JUMP,		// j: a jump from the end of the fixed part
	OPCODE_CHECK_CHECKPOINT,	// w N of a checkpoint: its number
	// T t B b I i 1-4: a flat variable of the size of the built-in type
	// OPCODE_CHECK_SIZED + tag (opcode_kind_type_tag).
	OPCODE_CHECK_SIZED,
	// o: a value of the built-in type OPCODE_CHECK_POOL + tag (the block's)
	// inside the constant pool.
	OPCODE_CHECK_POOL = OPCODE_CHECK_SIZED + TYPE_TAG_BUILTIN_N,
	OPCODE_CHECK_N_CLASSES = OPCODE_CHECK_POOL + TYPE_TAG_BUILTIN_N,
};
static_assert(OPCODE_CHECK_N_CLASSES <= 64);

// How a step's value is read: a byte, a word, two words low half first.
enum opcode_check_width : uint8_t {
	OPCODE_CHECK_BYTE,
	OPCODE_CHECK_U16,
	OPCODE_CHECK_U32,
};

struct opcode_check_step {
	uint8_t at;	// byte offset from the opcode word
	uint8_t op;	// width << 6 | class
	constexpr unsigned what() const { return op & 63; }
	constexpr opcode_check_width width() const { return (opcode_check_width)(op >> 6); }
};

// The value of a step's field of the instruction at instr.
static inline uint32_t opcode_check_value(const uint16_t *instr, opcode_check_step s)
{
	const uint8_t *p = (const uint8_t *)instr + s.at;
	switch (s.width()) {
	case OPCODE_CHECK_BYTE:
		return *p;
	case OPCODE_CHECK_U16:
		return *(const uint16_t *)p;
	default:
		return code_get_u32((const uint16_t *)p);
	}
}

struct opcode_check {
	uint8_t fixed_words;	// as in opcode_fields; 0: not a defined opcode
	char variable;		// as in opcode_fields
	uint16_t flags_mask;
	// Where the fields the variable part's length follows from lie
	// (opcode_fields' first_count and last_count; class OPCODE_CHECK_END).
	opcode_check_step first_count, last_count;
	// The checked fields in layout order, then END, MORE or SLOT_LIST.
	opcode_check_step step[OPCODE_MAX_FIELDS + 1];
};
static_assert(sizeof(opcode_check) == 20);

extern const std::array<opcode_check, OPCODE_TABLE_SIZE> opcode_checks_table;
extern const opcode_check opcode_check_undefined;

static inline const opcode_check *opcode_check_of(unsigned opcode)
{
	return opcode < OPCODE_TABLE_SIZE ? &opcode_checks_table[opcode] : &opcode_check_undefined;
}

// The built-in type an operand of kind k (of a row with block tag block_tag)
// holds as a flat value: the block's type (T t), bool (B b), int32 (I i) or
// a real size class (1-4); OPCODE_BLOCK_TAG_NONE for the other kinds.
static constexpr unsigned opcode_kind_type_tag(char k, unsigned block_tag)
{
	switch (k) {
	case 'T':
	case 't':
		return block_tag;
	case 'B':
	case 'b':
		return TYPE_TAG_BOOL;
	case 'I':
	case 'i':
		return TYPE_TAG_FIXED + 4;
	case '1':
	case '2':
	case '3':
	case '4':
		return TYPE_TAG_REAL + (unsigned)(k - '1');
	default:
		return OPCODE_BLOCK_TAG_NONE;
	}
}

// The value of field f of the instruction at instr (an int64 ldc value
// whole, every other field zero-extended).
static inline uint64_t opcode_field_value(const uint16_t *instr, opcode_field f)
{
	const uint16_t *p = instr + f.offset();
	switch (f.read()) {
	case OPCODE_READ_LOW:
		return ((const uint8_t *)p)[0];
	case OPCODE_READ_HIGH:
		return ((const uint8_t *)p)[1];
	case OPCODE_READ_U16:
		return p[0];
	case OPCODE_READ_U32:
		return code_get_u32(p);
	default:
		return code_get_u32(p) | (uint64_t)code_get_u32(p + 2) << 32;
	}
}

// The fixed fields of the instruction at instr, in layout order, each as
// its low 32 bits; returns their number (row describes *instr).
static inline unsigned opcode_read_fields(const uint16_t *instr, const opcode_fields *row, uint32_t v[OPCODE_MAX_FIELDS])
{
	for (unsigned i = 0; i < row->n_fields; i++)
		v[i] = (uint32_t)opcode_field_value(instr, row->field[i]);
	return row->n_fields;
}
