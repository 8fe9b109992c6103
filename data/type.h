// Type descriptors: built-in types, record definitions and interned flat types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

// Type tags.
#define TYPE_TAG_FIXED        0u  // 0..7: int8, uint8, int16, uint16, int32, uint32, int64, uint64
#define TYPE_TAG_INT          8u  // 8..11: int of size class 0..3
#define TYPE_TAG_REAL         12u // 12..15: real16, real32, real64, real80
#define TYPE_TAG_BOOL         16u
#define TYPE_TAG_FLAT_OPTION  17u
#define TYPE_TAG_UNKNOWN      18u // boxed: the slot holds a pointer
#define TYPE_TAG_BUILTIN_N    19u
#define TYPE_TAG_RECORD       19u // record_definition, boxed
#define TYPE_TAG_FLAT_RECORD  20u
#define TYPE_TAG_FLAT_ARRAY   21u
#define TYPE_TAG_N            22u

#define TYPE_FIXED_N 4u
#define TYPE_INT_N   4u
#define TYPE_REAL_N  4u

#define TYPE_TAG_IS_FIXED(t) ((unsigned)(t) < TYPE_TAG_INT)
#define TYPE_TAG_IS_INT(t)   ((unsigned)(t) - TYPE_TAG_INT < TYPE_INT_N)
#define TYPE_TAG_IS_INTEGER(t) (TYPE_TAG_IS_FIXED(t) || TYPE_TAG_IS_INT(t))
#define TYPE_TAG_IS_REAL(t)  ((unsigned)(t) - TYPE_TAG_REAL < TYPE_REAL_N)
#define TYPE_TAG_IS_BUILTIN(t) ((unsigned)(t) < TYPE_TAG_BUILTIN_N)
#define TYPE_TAG_IS_FLAT(t)  ((unsigned)(t) <= TYPE_TAG_FLAT_OPTION || (unsigned)(t) == TYPE_TAG_FLAT_RECORD || (unsigned)(t) == TYPE_TAG_FLAT_ARRAY)

// Flat types nest at most this deep and are at most 255 bytes.
#define TYPE_MAX_DEPTH 7u

// The five-byte descriptor; a type pointer always points at it.
struct type {
	uint8_t tag;
	uint8_t depth;         // 0 built-in; 1 + deepest member for flat records and arrays
	uint8_t extra_compare; // 1: values cannot be compared as raw bytes
	uint8_t size;          // bytes of a flat value
	uint8_t align;         // alignment of a flat value in bytes
};
static_assert(sizeof(type) == 5 && alignof(type) == 1);
static_assert(offsetof(type, tag) == 0 && offsetof(type, depth) == 1 && offsetof(type, extra_compare) == 2 &&
	      offsetof(type, size) == 3 && offsetof(type, align) == 4);

// The built-in rows, indexed by tag, stride 5.
extern const type type_builtin[TYPE_TAG_BUILTIN_N];

// Two types are the same when they are one descriptor or lay out their
// values alike.
static inline bool type_is_same(const type *a, const type *b)
{
	return a == b || (a->tag == b->tag && a->size == b->size && a->align == b->align);
}

// Whether a slot of type `slot` takes a flat value of type `value` as its
// bytes: a flat slot of the value's size (the code reading a flat slot takes
// a boxed flat value of its size as its bytes too). Into any other slot a
// value that crosses frames (an argument, a result) goes boxed, where the
// code reading it meets a value of another kind.
static inline bool type_takes_flat_bytes(const type *slot, const type *value)
{
	return TYPE_TAG_IS_FLAT(slot->tag) && slot->size == value->size;
}

// The value of a flat integer (a fixed or an int type) of the built-in type
// tag at p, by its size and signedness. False for a uint64 beyond int64,
// whose bits are in *v then.
static inline bool type_flat_integer(unsigned tag, const unsigned char *p, int64_t *v)
{
	bool is_signed = TYPE_TAG_IS_INT(tag) || !(tag & 1);
	switch (type_builtin[tag].size) {
	case 1:
		*v = is_signed ? (int64_t)(int8_t)*p : (int64_t)*p;
		return true;
	case 2: {
		uint16_t x;
		__builtin_memcpy(&x, p, 2);
		*v = is_signed ? (int64_t)(int16_t)x : (int64_t)x;
		return true;
	}
	case 4: {
		uint32_t x;
		__builtin_memcpy(&x, p, 4);
		*v = is_signed ? (int64_t)(int32_t)x : (int64_t)x;
		return true;
	}
	default:
		__builtin_memcpy(v, p, 8);
		return is_signed || *v >= 0;
	}
}

struct record_definition_link {
	record_definition_link *next, *prev;
};

// The type of a boxed record.
struct record_definition {
	type base;                  // {19, 0, 0, 0, 1}
	uint32_t n_slots;           // 4-byte slots of the body, flag area included
	uint32_t alignment;         // of the body in bytes, at least 4
	uint32_t n_entries;         // fields as declared
	record_definition_link link; // in record_list
	int32_t *entry_to_slot;     // per field its first slot, -1 without storage; owned
	const type *types[];        // per slot the type of the field starting there, else NULL
};
static_assert(offsetof(record_definition, base) == 0);
static_assert(offsetof(record_definition, n_slots) == 8);
static_assert(offsetof(record_definition, alignment) == 12);
static_assert(offsetof(record_definition, n_entries) == 16);
static_assert(offsetof(record_definition, link) == 20);
static_assert(offsetof(record_definition, entry_to_slot) == 28);
static_assert(offsetof(record_definition, types) == 32);

// Whether records of definitions a and b lay out their bodies alike, field
// by field: a saved record loaded from a cache file has the file's copy of
// its definition, read as the program's own.
static inline bool record_definition_same(const record_definition *a, const record_definition *b)
{
	if (a == b)
		return true;
	if (a->n_slots != b->n_slots || a->alignment != b->alignment || a->n_entries != b->n_entries)
		return false;
	for (uint32_t i = 0; i < a->n_slots; i++) {
		const type *x = a->types[i], *y = b->types[i];
		if (x != y && (!x || !y || !type_is_same(x, y)))
			return false;
	}
	return true;
}

struct flat_record_definition_entry {
	uint32_t flat_offset;  // byte offset of the field inside the flat value
	const type *subtype;   // NULL where no field starts
};
static_assert(sizeof(flat_record_definition_entry) == 8);
static_assert(offsetof(flat_record_definition_entry, flat_offset) == 0 && offsetof(flat_record_definition_entry, subtype) == 4);

// A record of flat fields stored inline. Interned: its tree node lies just
// before it, in memory private to the type module.
struct flat_record {
	type base;             // {20, depth, extra_compare, size, align}
	const record_definition *definition;
	flat_record_definition_entry entries[]; // per slot of the definition
};
static_assert(offsetof(flat_record, base) == 0 && offsetof(flat_record, definition) == 8 && offsetof(flat_record, entries) == 12);

// A fixed number of flat elements stored inline. Interned like flat_record.
struct flat_array {
	type base;             // {21, element depth + 1, element extra_compare, count * size, element align}
	const type *element;
	uint8_t n_elements;
};
static_assert(sizeof(flat_array) == 16);
static_assert(offsetof(flat_array, base) == 0 && offsetof(flat_array, element) == 8 && offsetof(flat_array, n_elements) == 12);

static inline const record_definition *type_def_record(const type *t)
{
	return reinterpret_cast<const record_definition *>(t);
}
static inline const flat_record *type_def_flat_record(const type *t)
{
	return reinterpret_cast<const flat_record *>(t);
}
static inline const flat_array *type_def_flat_array(const type *t)
{
	return reinterpret_cast<const flat_array *>(t);
}

// Returned by type_get_flat_record and type_get_flat_array when the type
// cannot be flat; the caller keeps the values boxed.
#define TYPE_CANNOT_BE_FLAT (reinterpret_cast<const type *>(1))

const type *type_get_fixed(unsigned size_class, bool is_unsigned);
const type *type_get_int(unsigned size_class);
const type *type_get_real(unsigned size_class);
static inline const type *type_get_bool(void) { return &type_builtin[TYPE_TAG_BOOL]; }
static inline const type *type_get_flat_opt(void) { return &type_builtin[TYPE_TAG_FLAT_OPTION]; }
static inline const type *type_get_unknown(void) { return &type_builtin[TYPE_TAG_UNKNOWN]; }
const type *type_get_from_tag(uint8_t tag);

record_definition *type_alloc_record_definition(size_t n_slots, mayfail_t mayfail);

flat_record *type_prepare_flat_record(const record_definition *def, mayfail_t mayfail);
void type_set_flat_record_entry(flat_record *fr, size_t entry, const type *subtype);
// Consumes fr: the interned type, TYPE_CANNOT_BE_FLAT, or NULL on failure.
const type *type_get_flat_record(flat_record *fr, mayfail_t mayfail);
void type_free_flat_record(flat_record *fr);

// The interned type, TYPE_CANNOT_BE_FLAT, or NULL on failure.
const type *type_get_flat_array(const type *element, size_t n_elements, mayfail_t mayfail);

// Byte order of count consecutive flat values: negative, 0 or positive.
int type_memcmp(const void *a, const void *b, const type *t, size_t count);

void type_init(void);
void type_done(void);
