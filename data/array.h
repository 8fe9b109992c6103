// Array operations on every array form: read, length, change in place by the
// sole owner, join, sub-array, creation, iteration; b+tree mechanics inside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "data/arindex.h"
#include "data/data.h"
#include "data/type.h"

// (flat element address or NULL, element type, count, pointer slot or NULL,
// context) -> number of elements consumed.
typedef uint32_t (*array_callback)(unsigned char *flat, const struct type *type, uint32_t n_elements, pointer_t *ptr, void *context);

// u_array_modify flags.
#define ARRAY_MODIFY_NEED_FLAT 1u
#define ARRAY_MODIFY_NEED_PTR  2u

// Largest entry count of one b+tree node.
#define BTREE_MAX_SIZE 18u

bool u_array_read(struct data *array, array_index idx, pointer_t **result_ptr, unsigned char **result_flat, const struct type **flat_type, int32_t *run);
// The element count of a one-part array (flat, slice or pointers).
static inline uint32_t array_leaf_count(struct data *d)
{
	switch (da_tag(d)) {
	case DATA_TAG_array_flat:
		return da(d, array_flat)->n_used_entries;
	case DATA_TAG_array_slice:
		return da(d, array_slice)->n_entries;
	default:
		return da(d, array_pointers)->n_used_entries;
	}
}
// A slice whose only reference its caller holds, narrowed in place to its
// entries start .. start + len - 1 (within it).
static inline void array_slice_narrow(struct data *d, uint32_t start, uint32_t len)
{
	struct data_array_slice *sl = da(d, array_slice);
	sl->flat_data_minus_data_array_offset += (size_t)start * sl->type->size;
	sl->n_entries = len;
}
// A skip of start entries that d takes in place: d is a slice its caller
// alone holds, and some entries stay (a skip to the very end leaves an
// empty array of its own). False, with nothing changed, otherwise.
static inline bool array_slice_skip_in_place(struct data *d, int32_t start)
{
	if (da_tag(d) != DATA_TAG_array_slice || !refcount_is_one(&d->refcount_))
		return false;
	uint32_t n = da(d, array_slice)->n_entries;
	if (start < 0 || (uint32_t)start >= n)
		return false;
	array_slice_narrow(d, (uint32_t)start, n - (uint32_t)start);
	return true;
}
array_index u_array_len(struct data *array);
bool u_array_is_empty(struct data *array);

bool u_array_modify(pointer_t *root, array_index idx, unsigned flags, pointer_t **result_ptr, unsigned char **result_flat, const struct type **flat_type, frame_s *fp, const code_t *ip);
struct data *u_array_join(struct data *a, struct data *b, mayfail_t mayfail);
struct data *u_array_sub(struct data *array, array_index start, array_index len, bool consume, mayfail_t mayfail);
struct data *u_array_clone(pointer_t *ptr, mayfail_t mayfail);

pointer_t u_array_create(array_index n, const struct type *flat_type, const unsigned char *flat, pointer_t ptr);
pointer_t u_array_create_sparse(array_index n, pointer_t ptr);
pointer_t u_array_string(int_fast32_t n, const struct type *type, const unsigned char *bytes);
struct data *u_array_from_flat_mem(const struct type *type, const unsigned char *mem, size_t n_elements, mayfail_t mayfail);

void u_array_incomplete_decompose(struct data *array, struct data **first, pointer_t *last);
bool u_array_incomplete_collapse(pointer_t *slot);

bool u_array_btree_iterate(pointer_t *array, array_index *idx, array_callback callback, void *context);
void u_array_to_bytes(pointer_t *array, char **str, size_t *str_len);
bool u_array_onstack_iterate(frame_s *fp, uint32_t slot, array_index *idx, array_callback callback, void *context);
void u_array_onstack_to_bytes(frame_s *fp, uint32_t slot, char **str, size_t *str_len);
