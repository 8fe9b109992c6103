// Placeholders for value-model operations that are not built yet.
#pragma once

#include <cstdint>
#include <gmp.h>

#include "base/error.h"

// ---- type descriptors (not built yet) ----
struct type {
	uint8_t tag;
	uint8_t depth;
	uint8_t extra_compare;
	uint8_t size;
	uint8_t align;
};

#define TYPE_TAG_fixed            0
#define TYPE_TAG_integer          8
#define TYPE_TAG_real             12
#define TYPE_TAG_flat_option      17
#define TYPE_TAG_unknown          18
#define TYPE_TAG_record           19
#define TYPE_TAG_flat_record      20
#define TYPE_TAG_flat_array       21
#define TYPE_TAG_bool             16

struct record_definition {
	struct type type;
	uint32_t n_slots;
	uint32_t alignment;
	uint32_t n_entries;
	struct record_definition *next, *prev;
	int32_t *idx_to_frame;
	const struct type *types[];
};

struct flat_record_definition_entry {
	uint32_t flat_offset;
	const struct type *subtype;
};

struct flat_record_definition {
	void *node_[3];
	uint8_t node_bytes_[4];
	struct type type;
	const struct record_definition *base;
	struct flat_record_definition_entry entries[];
};

struct flat_array_definition {
	void *node_[3];
	uint8_t node_bytes_[4];
	struct type type;
	const struct type *base;
	uint8_t n_elements;
};

static inline bool TYPE_IS_FLAT(const struct type *t)
{
	return t->tag <= 17 || t->tag == TYPE_TAG_flat_record || t->tag == TYPE_TAG_flat_array;
}

const struct type *type_get_from_tag(uint8_t tag); // not built yet
const struct type *type_get_unknown(void); // not built yet
int type_memcmp(const unsigned char *a, const unsigned char *b, const struct type *t, size_t count); // not built yet

static inline const struct flat_record_definition *type_def_flat_record(const struct type *t)
{
	return (const struct flat_record_definition *)((const char *)t - __builtin_offsetof(struct flat_record_definition, type));
}
static inline const struct flat_array_definition *type_def_flat_array(const struct type *t)
{
	return (const struct flat_array_definition *)((const char *)t - __builtin_offsetof(struct flat_array_definition, type));
}
static inline const struct record_definition *type_def_record(const struct type *t)
{
	return (const struct record_definition *)t;
}

// ---- long integers (not built yet) ----
typedef __mpz_struct mpint_t;

// ---- array index (not built yet) ----
typedef uint32_t array_index_t;
static inline bool index_is_mp(array_index_t i) { return (i & 0x80000000u) != 0; }
void u_index_free_mp_(array_index_t idx, const char *position); // not built yet
#define index_free(idx) do { if (index_is_mp(idx)) u_index_free_mp_(idx, file_line); } while (0)
array_index_t u_index_copy_mp_(array_index_t idx, const char *position); // not built yet
static inline array_index_t index_copy(array_index_t i) { return index_is_mp(i) ? u_index_copy_mp_(i, file_line) : i; }
bool u_index_ge_index_mp_(array_index_t a, array_index_t b, const char *position); // not built yet
static inline bool index_ge_index(array_index_t a, array_index_t b)
{
	if (!(a & b & 0x80000000u))
		return a >= b;
	return u_index_ge_index_mp_(a, b, file_line);
}
bool u_index_eq_index_mp_(array_index_t a, array_index_t b, const char *position); // not built yet
static inline bool index_eq_index(array_index_t a, array_index_t b)
{
	if (!(a & b & 0x80000000u))
		return a == b;
	return u_index_eq_index_mp_(a, b, file_line);
}
static inline mpint_t *index_get_mp(array_index_t i) { return (mpint_t *)(uintptr_t)(i << 1); }

// ---- operations of other modules (not built yet) ----
typedef uintptr_t pointer_t;
struct execution_control;
struct data;
struct thunk;

void address_lock(const void *address, unsigned depth); // not built yet
void address_unlock(const void *address, unsigned depth); // not built yet

void *u_pointer_follow_thunk_(pointer_t *ptr, void *ex_wait); // not built yet
struct execution_control *execution_control_acquire_from_thunk(struct thunk *t); // not built yet
void u_execution_control_unlink_and_submit(struct execution_control *ex, int mode); // not built yet
void u_pointer_follow_wait(uint32_t *fp, const uint16_t *ip); // not built yet

void u_codegen_free(struct data *codegen); // not built yet

array_index_t u_array_len(struct data *array); // not built yet
struct data *u_array_clone(pointer_t *ptr, mayfail_t mayfail); // not built yet
typedef uint32_t (*array_callback)(unsigned char *flat, const struct type *type, uint32_t n_elements, pointer_t *ptr, void *context);
bool u_array_btree_iterate(pointer_t *array, array_index_t *idx, array_callback callback, void *context); // not built yet
