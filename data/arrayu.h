// B+tree mechanics used by the array operations.
#pragma once

#include "data/array.h"

// The path of one change: the slot of the whole array, the slot being looked
// at, the node whose entry holds it and the position relative to it.
struct btree_cursor {
	pointer_t *root;
	pointer_t *cur;
	struct data *parent;
	uint8_t index;
	array_index remaining;
};

struct data *btree_alloc(unsigned n_allocated, unsigned n_used, unsigned depth, mayfail_t mayfail, const char *position);
struct data *btree_clone(struct data *d, unsigned n_allocated, mayfail_t mayfail);
unsigned btree_search(struct data_array_btree *b, array_index idx);
int array_depth(struct data *d);
bool leaf_grow(pointer_t *slot, uint32_t n, mayfail_t mayfail);
// The entries to allocate for a leaf of n: the least power of two not below
// n, at most 0x7FFFFFFF.
static inline uint32_t leaf_capacity(uint64_t n)
{
	uint64_t p = 1;
	while (p < n)
		p <<= 1;
	return p > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)p;
}
bool array_unshare(pointer_t *slot, mayfail_t mayfail);

void btree_cursor_start(struct btree_cursor *c, pointer_t *slot, array_index idx);
void btree_cursor_finish(struct btree_cursor *c);
bool btree_descend(struct btree_cursor *c, mayfail_t mayfail);
struct btree_entry *btree_expand_parent(struct btree_cursor *c, unsigned k, array_index *base, mayfail_t mayfail);

bool btree_flat_to_ptr(struct btree_cursor *c, pointer_t **rptr, mayfail_t mayfail);
bool btree_ptr_to_flat(struct btree_cursor *c, const struct type *t, unsigned char **rflat, mayfail_t mayfail);
bool btree_same_split(struct btree_cursor *c, const struct type *t, pointer_t **rptr, unsigned char **rflat, mayfail_t mayfail);

// Joins b at the right edge (append) or a at the left edge of b; the root is
// the first argument, b no deeper than it. Consumes both.
struct data *btree_attach(struct data *a, struct data *b, bool append, mayfail_t mayfail);
