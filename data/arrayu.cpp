// B+tree arrays: nodes, the descent cursor that prepares one root-to-leaf path
// for a change, edge attachment for joins, and the leaf-level conversions that
// make one element writable in another form.
#include "data/arrayu.h"

#include <cstring>

// Keeps an array as a tree whose inner nodes hold, for each child, a running end index counted
// from the node's own start. A cursor takes an index from the root slot downwards; each descend
// step first reshapes the node it stands on, then enters the child that holds the index and makes
// the index relative to that child. The leaf conversions and the join rely on the room this leaves
// in the parent when they ask btree_expand_parent for more entries. Callers unshare the cursor's
// node before each step and finish the cursor afterwards. Blocks can move on the way, so addresses
// are read again from their slots and an element's address is worked out last.
static const char *const index_out_of_range_text = "index out of range";

// ---------------------------------------------------------------- nodes

struct data *btree_alloc(unsigned n_allocated, unsigned n_used, unsigned depth, mayfail_t mayfail, const char *position)
{
	// The size covers the header plus exactly n_allocated entries, so a node cannot take more than
	// that without btree_grow or btree_split.
	size_t bytes = DATA_PAYLOAD_OFFSET + offsetof(struct data_array_btree, btree) + (size_t)n_allocated * sizeof(struct btree_entry);
	void *p = mem_align_position(bytes, 4, mayfail, file_line);
	if (!p)
		return nullptr;
	mem_set_position(p, position);
	struct data *d = (struct data *)p;
	refcount_init(&d->refcount_);
	d->tag = DATA_TAG_array_btree;
	struct data_array_btree *b = da(d, array_btree);
	b->n_allocated_btree_entries = (uint8_t)n_allocated;
	// The used count is set before the entries hold anything. The caller has to fill them, or free
	// the block with btree_free_shell, before code that walks the entries sees the node.
	b->n_used_btree_entries = (uint8_t)n_used;
	b->depth = (uint8_t)depth;
	return d;
}

// Frees a node whose entries have been moved elsewhere (ends already taken).
static void btree_free_shell(struct data *d)
{
	mem_free_aligned(d);
}

// Frees a node's ends and memory; its children have moved elsewhere.
static void btree_free_moved(struct data *d)
{
	struct data_array_btree *b = da(d, array_btree);
	for (unsigned i = 0; i < b->n_used_btree_entries; i++)
		index_free(b->btree[i].end_index);
	btree_free_shell(d);
}

// Copies the node but not what lies below it: each child gains a reference and is then shared by
// both nodes, so it must be unshared before it is changed. n_allocated must be no less than the
// used count, as the entries are copied without a check.
struct data *btree_clone(struct data *d, unsigned n_allocated, mayfail_t mayfail)
{
	struct data_array_btree *b = da(d, array_btree);
	struct data *n = btree_alloc(n_allocated, b->n_used_btree_entries, b->depth, mayfail, file_line);
	if (!n)
		return nullptr;
	struct data_array_btree *c = da(n, array_btree);
	for (unsigned i = 0; i < b->n_used_btree_entries; i++) {
		c->btree[i].end_index = index_copy(b->btree[i].end_index);
		c->btree[i].node = pointer_reference_owned(b->btree[i].node);
	}
	return n;
}

// Grows a uniquely owned node in its slot by moving its entries.
static bool btree_grow(pointer_t *slot, unsigned n_allocated, mayfail_t mayfail)
{
	struct data *d = pointer_get_data(*slot);
	struct data_array_btree *b = da(d, array_btree);
	if (b->n_allocated_btree_entries >= n_allocated)
		return true;
	struct data *n = btree_alloc(n_allocated, b->n_used_btree_entries, b->depth, mayfail, file_line);
	if (!n)
		return false;
	// End indexes and child references move bit for bit, with no copy and no count changed. That
	// is why the old block is then freed as a bare shell; freeing the ends too would destroy what
	// the new node now holds.
	memcpy(da(n, array_btree)->btree, b->btree, b->n_used_btree_entries * sizeof(struct btree_entry));
	btree_free_shell(d);
	*slot = pointer_data(n);
	return true;
}

// Binary search for the first entry whose end lies above idx. With ends 4, 9, 15, index 3 gives
// entry 0, index 4 gives entry 1, and index 15 gives 3, the used count, which means past the end.
unsigned btree_search(struct data_array_btree *b, array_index idx)
{
	unsigned lo = 0, hi = b->n_used_btree_entries;
	while (lo < hi) {
		unsigned mid = lo + (hi - lo) / 2;
		if (index_ge_index(idx, b->btree[mid].end_index))
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

// The last running end is the node's element count. The node must have at least one entry. The
// result still belongs to the node, so the caller neither frees it nor uses it after the node
// changes.
static inline array_index btree_total(struct data *d)
{
	struct data_array_btree *b = da(d, array_btree);
	return b->btree[b->n_used_btree_entries - 1].end_index;
}

// A leaf of whatever form counts as -1 and a node directly above leaves as 0, so depths of leaves
// and trees can be compared directly, as btree_attach does.
int array_depth(struct data *d)
{
	return da_tag(d) == DATA_TAG_array_btree ? da(d, array_btree)->depth : -1;
}

// After success the slot may name a different block, so a data pointer taken from it earlier must
// be read again. A block with one reference is left as it is.
bool array_unshare(pointer_t *slot, mayfail_t mayfail)
{
	struct data *d = pointer_get_data(*slot);
	if (refcount_is_one(&d->refcount_))
		return true;
	return u_array_clone(slot, mayfail) != nullptr;
}

// ---------------------------------------------------------------- cursor

void btree_cursor_start(struct btree_cursor *c, pointer_t *slot, array_index idx)
{
	// The cursor starts on the root slot itself with no parent. It owns idx from here on:
	// descending rewrites it in place and btree_cursor_finish frees it.
	c->root = slot;
	c->cur = slot;
	c->parent = nullptr;
	c->index = 0;
	c->remaining = idx;
}

void btree_cursor_finish(struct btree_cursor *c)
{
	index_free(c->remaining);
	c->remaining = 0;
}

// Turns the cursor's entry in the parent into k consecutive entries and returns the first for the
// caller to fill. The child that was there is neither released nor kept, so the caller must
// already hold it. *base receives the index at which the first entry starts, as a value the caller
// frees. c->cur is left stale until point_cursor is called.
struct btree_entry *btree_expand_parent(struct btree_cursor *c, unsigned k, array_index *base, mayfail_t mayfail)
{
	// At the root there is no parent to widen, so a new root of k entries is put above the old one
	// and the tree gains a level. This is the one path that allocates and can return null; nothing
	// has changed then. Four spare entries leave room for a later expansion.
	if (!c->parent) {
		struct data *old = pointer_get_data(*c->root);
		unsigned depth = da_tag(old) == DATA_TAG_array_btree ? da(old, array_btree)->depth + 1u : 0u;
		struct data *r = btree_alloc(k + 4, k, depth, mayfail, file_line);
		if (!r)
			return nullptr;
		*c->root = pointer_data(r);
		c->parent = r;
		c->index = 0;
		*base = 0;
		return da(r, array_btree)->btree;
	}
	struct data_array_btree *p = da(c->parent, array_btree);
	if (p->n_used_btree_entries + k - 1 > p->n_allocated_btree_entries)
		internal(file_line, "expand_parent: parent node too small: %llu, %llu, %llu", (unsigned long long)p->n_used_btree_entries,
			 (unsigned long long)k, (unsigned long long)p->n_allocated_btree_entries);
	*base = c->index ? index_copy(p->btree[c->index - 1].end_index) : 0;
	index_free(p->btree[c->index].end_index);
	// Entries behind the replaced one shift by k - 1. With 6 used entries, index 2 and k = 3,
	// entries 3 to 5 move to 5 to 7 and the count becomes 8.
	memmove(&p->btree[c->index + k], &p->btree[c->index + 1], (p->n_used_btree_entries - c->index - 1) * sizeof(struct btree_entry));
	p->n_used_btree_entries = (uint8_t)(p->n_used_btree_entries + k - 1);
	return &p->btree[c->index];
}

// Sets the index and the slot address together. It has to be called again whenever the parent
// changed or entries were shifted, because cur points into the parent's entry array.
static void point_cursor(struct btree_cursor *c, unsigned index)
{
	c->index = (uint8_t)index;
	c->cur = &da(c->parent, array_btree)->btree[index].node;
}

// Splits the cursor's node in two; the cursor moves into the half that holds the position.
static bool btree_split(struct btree_cursor *c, mayfail_t mayfail)
{
	struct data *d = pointer_get_data(*c->cur);
	struct data_array_btree *b = da(d, array_btree);
	// The left half takes the odd entry: 17 entries become 9 and 8. Both halves get full capacity,
	// so each has ample room for later expansions.
	unsigned n = b->n_used_btree_entries, nl = (n + 1) / 2, nr = n - nl;
	struct data *l = btree_alloc(BTREE_MAX_SIZE, nl, b->depth, mayfail, file_line);
	if (!l)
		return false;
	struct data *r = btree_alloc(BTREE_MAX_SIZE, nr, b->depth, mayfail, file_line);
	if (!r) {
		btree_free_shell(l);
		return false;
	}
	// Borrowed from the old node, not copied, so that node's ends must stay alive until the last
	// use of lt below.
	array_index lt = b->btree[nl - 1].end_index;
	for (unsigned i = 0; i < nl; i++) {
		da(l, array_btree)->btree[i].end_index = index_copy(b->btree[i].end_index);
		da(l, array_btree)->btree[i].node = b->btree[i].node;
	}
	for (unsigned i = 0; i < nr; i++) {
		// Ends in the right half must count from its own start, so the left half's total is taken
		// off. Ends 10, 20, 30, 40 split into 10, 20 and 10, 20.
		da(r, array_btree)->btree[i].end_index = index_sub_keep(b->btree[nl + i].end_index, lt);
		da(r, array_btree)->btree[i].node = b->btree[nl + i].node;
	}
	array_index base;
	struct btree_entry *e = btree_expand_parent(c, 2, &base, mayfail);
	if (!e) {
		// The children still belong to the old node, which stays in the tree. Just the copied ends
		// and the two blocks are given back.
		for (unsigned i = 0; i < nl; i++)
			index_free(da(l, array_btree)->btree[i].end_index);
		for (unsigned i = 0; i < nr; i++)
			index_free(da(r, array_btree)->btree[i].end_index);
		btree_free_shell(l);
		btree_free_shell(r);
		return false;
	}
	e[0].end_index = index_add_keep(base, lt);
	e[0].node = pointer_data(l);
	e[1].end_index = index_add_keep(base, b->btree[n - 1].end_index);
	e[1].node = pointer_data(r);
	index_free(base);
	unsigned at = c->index;
	// A position at or past the left half's total is in the right half, whose indexes start again
	// from 0.
	if (index_ge_index(c->remaining, lt)) {
		index_sub(&c->remaining, lt);
		at++;
	}
	// Comes after the last use of lt and b, as both live in this block. The children have moved to
	// the halves, so their references are not dropped.
	btree_free_moved(d);
	point_cursor(c, at);
	return true;
}

// The cursor's node has a parent and at most 6 entries: redistribute with or merge into a sibling.
static bool btree_rebalance(struct btree_cursor *c, mayfail_t mayfail)
{
	struct data_array_btree *p = da(c->parent, array_btree);
	if (p->n_used_btree_entries < 2)
		return true;
	// Pairs the node with its left sibling where there is one, else with the right one. cur_right
	// records which of the two the cursor stands on.
	unsigned li = c->index ? c->index - 1u : 0u, ri = li + 1;
	bool cur_right = c->index == ri;
	pointer_t *ls = &p->btree[li].node, *rs = &p->btree[ri].node;
	// Both nodes are changed below, so neither may be shared. The counts are read afterwards from
	// the slots, since unsharing can replace the blocks.
	if (!array_unshare(ls, mayfail) || !array_unshare(rs, mayfail))
		return false;
	unsigned nl = da(pointer_get_data(*ls), array_btree)->n_used_btree_entries;
	unsigned nr = da(pointer_get_data(*rs), array_btree)->n_used_btree_entries;
	// More than 14 entries would leave a merged node with fewer than 4 free places out of 18, so
	// the two are evened out instead. With 5 and 12 entries, e is 9: four entries move left,
	// giving 9 and 8.
	if (nl + nr > 14) {
		unsigned e = (nl + nr + 1) / 2;
		if (da(pointer_get_data(*ls), array_btree)->n_allocated_btree_entries < e + 4 && !btree_grow(ls, BTREE_MAX_SIZE, mayfail))
			return false;
		if (da(pointer_get_data(*rs), array_btree)->n_allocated_btree_entries < e + 4 && !btree_grow(rs, BTREE_MAX_SIZE, mayfail))
			return false;
		struct data_array_btree *l = da(pointer_get_data(*ls), array_btree);
		struct data_array_btree *r = da(pointer_get_data(*rs), array_btree);
		// A copy, since it is freed at the end of this branch while the left node keeps its own
		// end.
		array_index lt = index_copy(l->btree[nl - 1].end_index);
		array_index new_lt;
		if (nl < e) {
			unsigned m = e - nl;
			// The element count of the m entries that leave the right node. It is copied before
			// the loop below frees the entry it comes from.
			array_index mt = index_copy(r->btree[m - 1].end_index);
			for (unsigned i = 0; i < m; i++) {
				l->btree[nl + i].end_index = index_add_keep(r->btree[i].end_index, lt);
				index_free(r->btree[i].end_index);
				l->btree[nl + i].node = r->btree[i].node;
			}
			for (unsigned i = m; i < nr; i++) {
				array_index x = r->btree[i].end_index;
				r->btree[i - m].end_index = index_sub_keep(x, mt);
				index_free(x);
				r->btree[i - m].node = r->btree[i].node;
			}
			l->n_used_btree_entries = (uint8_t)e;
			r->n_used_btree_entries = (uint8_t)(nr - m);
			// If the cursor was on the right node, its entry either stayed there, with mt fewer
			// elements before it, or moved left, behind the lt elements already there. A cursor on
			// the left needs no change, as that node grows at its end.
			if (cur_right) {
				if (index_ge_index(c->remaining, mt)) {
					index_sub(&c->remaining, mt);
				} else {
					index_add(&c->remaining, lt);
					point_cursor(c, li);
				}
			}
			index_free(mt);
		} else if (nl > e) {
			unsigned m = nl - e;
			// The left node's total after the move. Entry e - 1 stays there, so the value can be
			// borrowed; mt is the number of elements that go to the right.
			array_index nlt = l->btree[e - 1].end_index;
			array_index mt = index_sub_keep(lt, nlt);
			struct btree_entry tmp[BTREE_MAX_SIZE];
			for (unsigned i = 0; i < m; i++) {
				tmp[i].end_index = index_sub_keep(l->btree[e + i].end_index, nlt);
				index_free(l->btree[e + i].end_index);
				tmp[i].node = l->btree[e + i].node;
			}
			// Runs from the last entry down, so that no entry is overwritten before it has been
			// moved m places up.
			for (unsigned i = nr; i-- > 0;) {
				array_index x = r->btree[i].end_index;
				r->btree[i + m].end_index = index_add_keep(x, mt);
				index_free(x);
				r->btree[i + m].node = r->btree[i].node;
			}
			memcpy(r->btree, tmp, m * sizeof(struct btree_entry));
			l->n_used_btree_entries = (uint8_t)e;
			r->n_used_btree_entries = (uint8_t)(nr + m);
			// The right node gained mt elements at its front, so a position in it moves up by mt.
			// A position on the left at or past nlt went to the right, where it counts from nlt.
			if (cur_right) {
				index_add(&c->remaining, mt);
			} else if (index_ge_index(c->remaining, nlt)) {
				index_sub(&c->remaining, nlt);
				point_cursor(c, ri);
			}
			index_free(mt);
		}
		new_lt = l->btree[l->n_used_btree_entries - 1].end_index;
		// The right sibling's end in the parent stays as it is, because the pair's total is
		// unchanged; the boundary between the two is what moves.
		array_index base = li ? p->btree[li - 1].end_index : 0;
		index_free(p->btree[li].end_index);
		p->btree[li].end_index = index_add_keep(base, new_lt);
		index_free(lt);
		point_cursor(c, c->index);
		return true;
	}
	if (da(pointer_get_data(*ls), array_btree)->n_allocated_btree_entries < nl + nr + 4 && !btree_grow(ls, BTREE_MAX_SIZE, mayfail))
		return false;
	struct data *rd = pointer_get_data(*rs);
	struct data_array_btree *l = da(pointer_get_data(*ls), array_btree);
	struct data_array_btree *r = da(rd, array_btree);
	array_index lt = l->btree[nl - 1].end_index;
	// The right node's elements now follow the left's lt elements. This has to happen while lt,
	// which the left node owns, is at hand.
	if (cur_right)
		index_add(&c->remaining, lt);
	for (unsigned i = 0; i < nr; i++) {
		l->btree[nl + i].end_index = index_add_keep(r->btree[i].end_index, lt);
		l->btree[nl + i].node = r->btree[i].node;
	}
	l->n_used_btree_entries = (uint8_t)(nl + nr);
	btree_free_moved(rd);
	index_free(p->btree[li].end_index);
	// The merged node ends where the right one ended. The end is moved, not copied, and the right
	// entry is then closed over without being freed.
	p->btree[li].end_index = p->btree[ri].end_index;
	memmove(&p->btree[ri], &p->btree[ri + 1], (p->n_used_btree_entries - ri - 1) * sizeof(struct btree_entry));
	p->n_used_btree_entries--;
	// A root with a single child adds nothing, so the child takes the root slot and the tree loses
	// a level. The cursor is then back at the root, without a parent, with remaining still valid
	// for that node.
	if (p->n_used_btree_entries == 1 && c->parent == pointer_get_data(*c->root)) {
		struct data *old_root = c->parent;
		*c->root = p->btree[0].node;
		btree_free_moved(old_root);
		c->parent = nullptr;
		c->index = 0;
		c->cur = c->root;
	} else {
		point_cursor(c, li);
	}
	return true;
}

// Moves the cursor one level down. The node at the cursor must be an inner node that its slot
// alone owns, as it may be changed here. A small node below the root is evened out with or merged
// into a sibling; one with three or fewer free entries is grown, or split once its capacity is
// above 14. Failure can leave a reshaped tree but keeps its elements in order.
bool btree_descend(struct btree_cursor *c, mayfail_t mayfail)
{
	struct data_array_btree *b = da(pointer_get_data(*c->cur), array_btree);
	// A step's index arithmetic cannot stop half way: the long results it may
	// make (all within the parent's total; siblings cloned to be changed
	// included) are put aside first.
	bool reshape = (c->parent && b->n_used_btree_entries <= 6) || (b->n_allocated_btree_entries - b->n_used_btree_entries <= 3 && b->n_allocated_btree_entries > 14);
	index_reserve reserve;
	if (!reserve.take(reshape ? 4 * BTREE_MAX_SIZE + 5 : 1, btree_total(c->parent ? c->parent : pointer_get_data(*c->cur)), mayfail))
		return false;
	if (c->parent && b->n_used_btree_entries <= 6) {
		if (!btree_rebalance(c, mayfail))
			return false;
	} else if (b->n_allocated_btree_entries - b->n_used_btree_entries <= 3) {
		if (b->n_allocated_btree_entries > 14) {
			if (!btree_split(c, mayfail))
				return false;
		} else {
			// Doubles the capacity, with at least 4 entries beyond those used and at most 18.
			// Capacity 3 with 3 used gives 7 rather than 6; capacity 14 with 11 used gives 18. As
			// capacity is at most 14 here, the cap cannot cut into the 4 spare entries.
			unsigned a = 2u * b->n_allocated_btree_entries;
			if (a < b->n_used_btree_entries + 4u)
				a = b->n_used_btree_entries + 4u;
			if (a > BTREE_MAX_SIZE)
				a = BTREE_MAX_SIZE;
			if (!btree_grow(c->cur, a, mayfail))
				return false;
		}
	}
	// Read again from the slot, because reshaping may have moved the cursor or replaced the block.
	struct data *node = pointer_get_data(*c->cur);
	b = da(node, array_btree);
	unsigned lo = btree_search(b, c->remaining);
	if (lo == b->n_used_btree_entries) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0), mayfail, "%s", index_out_of_range_text);
		return false;
	}
	// The child's first index is the end of the entry before it. With ends 4, 9, 15 and 11
	// remaining, entry 2 is chosen and 2 remains.
	if (lo)
		index_sub(&c->remaining, b->btree[lo - 1].end_index);
	c->parent = node;
	point_cursor(c, lo);
	return true;
}

// ---------------------------------------------------------------- leaves

// Grows a uniquely owned flat or pointer leaf in its slot to room for n
// elements: in place when the block allows, else by moving to a new block.
bool leaf_grow(pointer_t *slot, uint32_t n, mayfail_t mayfail)
{
	struct data *d = pointer_get_data(*slot), *nd;
	if (da_tag(d) == DATA_TAG_array_flat) {
		if (da(d, array_flat)->n_allocated_entries >= n || u_data_realloc_array_flat_mayfail(d, n, file_line))
			return true;
		const struct type *t = da(d, array_flat)->type;
		uint32_t used = da(d, array_flat)->n_used_entries;
		nd = u_data_alloc_array_flat_mayfail(t, n, used, false, mayfail, file_line);
		if (!nd)
			return false;
		memcpy(da_array_flat(nd), da_array_flat(d), (size_t)used * t->size);
	} else {
		// Tried silently because a failure here is not final: the move to a new block below is the
		// attempt that reports through mayfail.
		if (da(d, array_pointers)->n_allocated_entries >= n || u_data_realloc_array_pointers_mayfail(d, n, MAYFAIL_SILENT, file_line))
			return true;
		uint32_t used = da(d, array_pointers)->n_used_entries;
		nd = u_data_alloc_array_pointers_mayfail(n, used, mayfail, file_line);
		if (!nd)
			return false;
		memcpy(da(nd, array_pointers)->pointer, da(d, array_pointers)->pointer, (size_t)used * sizeof(pointer_t));
		// The references now belong to the new leaf. With the count at 0, releasing the old block
		// drops none of them.
		da(d, array_pointers)->n_used_entries = 0;
	}
	data_dereference(d);
	*slot = pointer_data(nd);
	return true;
}

// A null flat_type asks for a pointer leaf. Flat types are compared by address, and a slice or
// another leaf form does not match in either case.
static bool leaf_is_kind(struct data *d, const struct type *flat_type)
{
	if (!flat_type)
		return da_tag(d) == DATA_TAG_array_pointers;
	return da_tag(d) == DATA_TAG_array_flat && da(d, array_flat)->type == flat_type;
}

// Valid for flat and pointer leaves; any other form would be read as a pointer leaf, so callers
// check the form first.
static uint32_t leaf_count(struct data *d)
{
	return da_tag(d) == DATA_TAG_array_flat ? da(d, array_flat)->n_used_entries : da(d, array_pointers)->n_used_entries;
}

// Merges leaf i + 1 of the cursor's parent into leaf i when both are of one
// kind; the element at (*at_index, *at_pos) is followed. Failure leaves them apart.
static void merge_pair(struct btree_cursor *c, unsigned i, unsigned *at_index, uint32_t *at_pos)
{
	if (!c->parent)
		return;
	struct data_array_btree *p = da(c->parent, array_btree);
	if (i + 1 >= p->n_used_btree_entries)
		return;
	// A parent other than the root is not taken below 5 entries here, since there is no step in
	// this function that would rebalance it with its siblings.
	if (c->parent != pointer_get_data(*c->root) && p->n_used_btree_entries <= 5)
		return;
	pointer_t *fs = &p->btree[i].node, *ss = &p->btree[i + 1].node;
	struct data *f = pointer_get_data(*fs), *s = pointer_get_data(*ss);
	bool flat = da_tag(f) == DATA_TAG_array_flat;
	if (!(flat ? leaf_is_kind(s, da(f, array_flat)->type) && da_tag(f) == DATA_TAG_array_flat : da_tag(f) == DATA_TAG_array_pointers && da_tag(s) == DATA_TAG_array_pointers))
		return;
	uint32_t nf = leaf_count(f), ns = leaf_count(s);
	uint64_t total = (uint64_t)nf + ns;
	if (total > 0x7FFFFFFF)
		return;
	// A shared first leaf cannot be extended in place, so its contents go to a new block and its
	// slot gives up one reference.
	bool shared = !refcount_is_one(&f->refcount_);
	if (flat) {
		const struct type *t = da(f, array_flat)->type;
		if (!shared && da(f, array_flat)->n_allocated_entries < total && leaf_grow(fs, leaf_capacity(total), MAYFAIL_SILENT))
			f = pointer_get_data(*fs);
		if (shared || da(f, array_flat)->n_allocated_entries < total) {
			struct data *n = u_data_alloc_array_flat_mayfail(t, leaf_capacity(total), nf, false, MAYFAIL_SILENT, file_line);
			if (!n)
				return;
			memcpy(da_array_flat(n), da_array_flat(f), (size_t)nf * t->size);
			data_dereference(f);
			*fs = pointer_data(n);
			f = n;
		}
		memcpy(da_array_flat(f) + (size_t)nf * t->size, da_array_flat(s), (size_t)ns * t->size);
		da(f, array_flat)->n_used_entries = (uint32_t)total;
		data_dereference(s);
	} else {
		if (shared) {
			// Copying a shared pointer leaf takes one new reference per element, so this is done
			// for small results and larger pairs stay apart.
			if (total > BTREE_MAX_SIZE)
				return;
			struct data *n = u_data_alloc_array_pointers_mayfail(leaf_capacity(total), nf, MAYFAIL_SILENT, file_line);
			if (!n)
				return;
			for (uint32_t j = 0; j < nf; j++)
				da(n, array_pointers)->pointer[j] = pointer_reference_owned(da(f, array_pointers)->pointer[j]);
			data_dereference(f);
			*fs = pointer_data(n);
			f = n;
		} else if (da(f, array_pointers)->n_allocated_entries < total) {
			if (!leaf_grow(fs, leaf_capacity(total), MAYFAIL_SILENT))
				return;
			f = pointer_get_data(*fs);
		}
		pointer_t *dst = da(f, array_pointers)->pointer + nf, *src = da(s, array_pointers)->pointer;
		// A sole owner's references can be moved, and its count is zeroed so that the release
		// below does not drop them. If the second leaf is shared, its other holders keep theirs
		// and each element needs a new reference.
		if (refcount_is_one(&s->refcount_)) {
			memcpy(dst, src, (size_t)ns * sizeof(pointer_t));
			da(s, array_pointers)->n_used_entries = 0;
		} else {
			for (uint32_t j = 0; j < ns; j++)
				dst[j] = pointer_reference_owned(src[j]);
		}
		da(f, array_pointers)->n_used_entries = (uint32_t)total;
		data_dereference(s);
	}
	index_free(p->btree[i].end_index);
	// Ends are running totals, so the merged leaf takes over the second leaf's end unchanged.
	p->btree[i].end_index = p->btree[i + 1].end_index;
	memmove(&p->btree[i + 1], &p->btree[i + 2], (p->n_used_btree_entries - i - 2) * sizeof(struct btree_entry));
	p->n_used_btree_entries--;
	// Keeps the followed element in sight: one in the second leaf now sits nf places further on in
	// the first, and one in a later leaf has its leaf index lowered by one. The cursor itself is
	// not adjusted unless the root collapses.
	if (*at_index == i + 1) {
		*at_index = i;
		*at_pos += nf;
	} else if (*at_index > i + 1) {
		(*at_index)--;
	}
	// With one leaf left, the leaf itself becomes the array and the root node is freed. The cursor
	// loses its parent, which element_address and merge_around test for.
	if (p->n_used_btree_entries == 1 && c->parent == pointer_get_data(*c->root)) {
		*c->root = p->btree[0].node;
		btree_free_moved(c->parent);
		c->parent = nullptr;
		c->cur = c->root;
		c->index = 0;
		*at_index = 0;
	}
}

// Merges the leaf at the cursor with the next one, then the previous one with it.
static void merge_around(struct btree_cursor *c, unsigned *at_index, uint32_t *at_pos)
{
	// The next leaf goes first because that merge leaves index i on the cursor's leaf. Merging
	// with the previous one first would shift the entries and make i name another leaf.
	unsigned i = c->index;
	merge_pair(c, i, at_index, at_pos);
	if (i > 0 && c->parent)
		merge_pair(c, i - 1, at_index, at_pos);
}

// Where the element at (leaf index, position) lives after the tree settled.
static void element_address(struct btree_cursor *c, unsigned at_index, uint32_t at_pos, pointer_t **rptr, unsigned char **rflat)
{
	// Without a parent the leaf is the root itself. Exactly one of the two results is set, by the
	// leaf's form. Any merge or growth after this call could make the address stale.
	struct data *leaf = pointer_get_data(c->parent ? da(c->parent, array_btree)->btree[at_index].node : *c->root);
	if (da_tag(leaf) == DATA_TAG_array_flat) {
		*rptr = nullptr;
		*rflat = da_array_flat(leaf) + (size_t)at_pos * da(leaf, array_flat)->type->size;
	} else {
		*rflat = nullptr;
		*rptr = &da(leaf, array_pointers)->pointer[at_pos];
	}
}

// A leaf of one element of the kind being stored.
static struct data *one_element_leaf(const struct type *flat_type, mayfail_t mayfail)
{
	if (flat_type) {
		struct data *d = u_data_alloc_array_flat_mayfail(flat_type, 1, 1, true, mayfail, file_line);
		return d;
	}
	struct data *d = u_data_alloc_array_pointers_mayfail(1, 1, mayfail, file_line);
	// The entry holds 0 until the caller stores a reference, so the leaf can be released at any
	// point before that.
	if (d)
		da(d, array_pointers)->pointer[0] = 0;
	return d;
}

// Makes room for one element of the kind being stored in the neighbour before
// (prev) or after the cursor's leaf of n elements, or in a new leaf beside it.
// The element's place is returned as (leaf index, position); the cursor's
// leaf keeps its n elements (the caller removes the one that moved out).
// *existing tells whether a neighbour that was there took the element.
static bool move_to_neighbour(struct btree_cursor *c, bool prev, const struct type *flat_type, array_index n, unsigned *at_index, uint32_t *at_pos, mayfail_t mayfail,
			      bool *existing = nullptr)
{
	if (existing)
		*existing = false;
	if (c->parent) {
		struct data_array_btree *p = da(c->parent, array_btree);
		bool exists = prev ? c->index > 0 : c->index + 1u < p->n_used_btree_entries;
		unsigned ni = prev ? c->index - 1u : c->index + 1u;
		if (exists && leaf_is_kind(pointer_get_data(p->btree[ni].node), flat_type)) {
			pointer_t *ns = &p->btree[ni].node;
			// The neighbour is written to, so it must not be shared; it is read from the slot
			// again after this and after growing.
			if (!array_unshare(ns, mayfail))
				return false;
			struct data *nb = pointer_get_data(*ns);
			bool usable = true;
			uint32_t used = leaf_count(nb);
			uint32_t alloc = flat_type ? da(nb, array_flat)->n_allocated_entries : da(nb, array_pointers)->n_allocated_entries;
			if (used == alloc) {
				// A full neighbour with room for 18 or more is not enlarged; a new one-element
				// leaf is made instead. Smaller ones double up to 18: 5 becomes 10, 12 becomes 18.
				if (alloc > 17) {
					usable = false;
				} else {
					uint32_t a = 2 * alloc < BTREE_MAX_SIZE ? 2 * alloc : BTREE_MAX_SIZE;
					if (a <= used)
						a = used + 1;
					if (!leaf_grow(ns, a, mayfail))
						return false;
					nb = pointer_get_data(*ns);
				}
			}
			if (usable) {
				if (prev) {
					if (flat_type)
						memset(da_array_flat(nb) + (size_t)used * flat_type->size, 0, flat_type->size);
					else
						da(nb, array_pointers)->pointer[used] = 0;
					if (flat_type)
						da(nb, array_flat)->n_used_entries++;
					else
						da(nb, array_pointers)->n_used_entries++;
					// The boundary between the two leaves moves up by one and the cursor leaf's
					// end stays, so its range already has n - 1 elements. The caller must remove
					// the first element to match.
					index_add(&p->btree[ni].end_index, 1);
					*at_index = ni;
					*at_pos = used;
				} else {
					if (flat_type) {
						unsigned sz = flat_type->size;
						memmove(da_array_flat(nb) + sz, da_array_flat(nb), (size_t)used * sz);
						memset(da_array_flat(nb), 0, sz);
						da(nb, array_flat)->n_used_entries++;
					} else {
						struct data_array_pointers *a = da(nb, array_pointers);
						// A gap in front of the entries, such as btree_ptr_to_flat leaves when it
						// takes the first element away, lets the new entry go in without shifting
						// the others. Capacity counts from pointer, so it grows by one.
						if (a->pointer > a->pointer_array) {
							a->pointer--;
							a->n_allocated_entries++;
						} else {
							memmove(a->pointer + 1, a->pointer, (size_t)used * sizeof(pointer_t));
						}
						a->pointer[0] = 0;
						a->n_used_entries++;
					}
					// Here the cursor leaf's own end moves down by one, and the neighbour, which
					// gained an element at its front, keeps its end.
					index_sub(&p->btree[c->index].end_index, 1);
					*at_index = ni;
					*at_pos = 0;
				}
				if (existing)
					*existing = true;
				return true;
			}
		}
	}
	struct data *nl = one_element_leaf(flat_type, mayfail);
	if (!nl)
		return false;
	// Saved first because widening the parent can overwrite this entry, and nothing else would
	// then name the leaf.
	pointer_t current = *c->cur;
	array_index base;
	struct btree_entry *e = btree_expand_parent(c, 2, &base, mayfail);
	if (!e) {
		data_dereference(nl);
		return false;
	}
	// The new leaf takes over one index of the old range. With base 10 and n = 5, the ends are 11
	// and 15 when it goes before and 14 and 15 when it goes after.
	if (prev) {
		e[0].end_index = index_add_keep(base, 1);
		e[0].node = pointer_data(nl);
		e[1].end_index = index_add_keep(base, n);
		e[1].node = current;
		*at_index = c->index;
		point_cursor(c, c->index + 1u);
	} else {
		array_index t = index_add_keep(base, n);
		e[0].end_index = index_sub_keep(t, 1);
		e[0].node = current;
		e[1].end_index = t;
		e[1].node = pointer_data(nl);
		*at_index = c->index + 1u;
		point_cursor(c, c->index);
	}
	*at_pos = 0;
	index_free(base);
	return true;
}

// Up to two leaves made of `count` elements of a leaf starting at `from`.
static unsigned make_side_leaves(struct data *leaf, uint32_t from, uint32_t count, struct data **out, mayfail_t mayfail)
{
	// Returns the number of leaves made, 0 for an empty side, or ~0u on failure. Pointers are
	// copied without new references, so until the caller retires the source leaf both hold the
	// same ones; out needs room for two.
	if (!count)
		return 0;
	uint32_t parts[2];
	unsigned np = 1;
	parts[0] = count;
	// Larger runs are halved, so 25 elements become leaves of 12 and 13, and a later change in one
	// of them shifts less.
	if (count > BTREE_MAX_SIZE) {
		parts[0] = count / 2;
		parts[1] = count - parts[0];
		np = 2;
	}
	for (unsigned i = 0; i < np; i++) {
		struct data *d;
		if (da_tag(leaf) == DATA_TAG_array_flat) {
			const struct type *t = da(leaf, array_flat)->type;
			d = u_data_alloc_array_flat_mayfail(t, parts[i], parts[i], false, mayfail, file_line);
			if (d)
				memcpy(da_array_flat(d), da_array_flat(leaf) + (size_t)from * t->size, (size_t)parts[i] * t->size);
		} else {
			d = u_data_alloc_array_pointers_mayfail(parts[i], parts[i], mayfail, file_line);
			if (d)
				memcpy(da(d, array_pointers)->pointer, da(leaf, array_pointers)->pointer + from, (size_t)parts[i] * sizeof(pointer_t));
		}
		if (!d) {
			for (unsigned j = 0; j < i; j++) {
				// The source leaf still owns these references, so the count is zeroed before the
				// copy is released.
				if (da_tag(out[j]) == DATA_TAG_array_pointers)
					da(out[j], array_pointers)->n_used_entries = 0;
				data_dereference(out[j]);
			}
			return ~0u;
		}
		out[i] = d;
		from += parts[i];
	}
	return np;
}

// Replaces the cursor's leaf (n elements) by: the elements before p, a new
// one-element leaf of the kind being stored, the elements after p. The moved
// entries of a pointer leaf keep their references.
static bool split_around(struct btree_cursor *c, uint32_t p, uint32_t n, const struct type *flat_type, unsigned *at_index, mayfail_t mayfail, const char *what)
{
	struct data *leaf = pointer_get_data(*c->cur);
	// Two leaves before, the new one and two after make at most five. Replacing one entry by five
	// takes four more in the parent, which is why btree_descend acts when three or fewer are free.
	struct data *parts[5];
	unsigned k = 0, r;
	r = make_side_leaves(leaf, 0, p, parts, mayfail);
	// There is nothing to release yet, and C++ does not allow a jump to fail across the
	// initialised declarations that follow.
	if (r == ~0u)
		return false;
	k += r;
	unsigned mid = k;
	struct data *one = one_element_leaf(flat_type, mayfail);
	if (!one)
		goto fail;
	parts[k++] = one;
	r = make_side_leaves(leaf, p + 1, n - p - 1, parts + k, mayfail);
	if (r == ~0u)
		goto fail;
	k += r;
	{
		int64_t placed = 0;
		for (unsigned i = 0; i < k; i++)
			placed += leaf_count(parts[i]);
		// The parts must hold p + 1 + (n - p - 1) = n elements; any other sum would make the ends
		// disagree with the leaves.
		if (placed != (int64_t)n)
			internal(file_line, "%s: array was not fully processed: %lld != %lld", what, (long long)placed, (long long)n);
		array_index base;
		struct btree_entry *e = btree_expand_parent(c, k, &base, mayfail);
		if (!e)
			goto fail;
		array_index end = base;
		for (unsigned i = 0; i < k; i++) {
			array_index ne = index_add_keep(end, leaf_count(parts[i]));
			index_free(end);
			end = ne;
			// Each entry needs an end of its own, so the running value is copied, except for the
			// last entry, which takes it over.
			e[i].end_index = i + 1 < k ? index_copy(end) : end;
			e[i].node = pointer_data(parts[i]);
		}
		*at_index = c->index + mid;
		point_cursor(c, c->index + mid);
	}
	// The element at p has no place in the new leaves, so its reference is dropped. The others
	// were moved, and the zero count keeps the release from dropping them too.
	if (da_tag(leaf) == DATA_TAG_array_pointers) {
		pointer_dereference(da(leaf, array_pointers)->pointer[p]);
		da(leaf, array_pointers)->n_used_entries = 0;
	}
	data_dereference(leaf);
	return true;
fail:
	// The source leaf is still in the tree and owns its pointers, so the copies are emptied before
	// they are released.
	for (unsigned i = 0; i < k; i++) {
		if (da_tag(parts[i]) == DATA_TAG_array_pointers)
			da(parts[i], array_pointers)->n_used_entries = 0;
		data_dereference(parts[i]);
	}
	return false;
}

// Element 0 of the cursor's flat leaf of n elements has moved into the
// leaf before it: the other n - 1 elements go to two new leaves of about
// half each in its place, so that the next stores at the front shift half as
// much. False (nothing changed) when no first leaf can be had; the caller
// then shifts the leaf.
static bool flat_split_halves(struct btree_cursor *c, uint32_t n)
{
	struct data *leaf = pointer_get_data(*c->cur);
	const struct type *t = da(leaf, array_flat)->type;
	size_t size = t->size;
	// Of the n - 1 elements left, h go to the first leaf and the rest to the second: n = 21 gives
	// 10 and 10. If memory is short, h is halved until a leaf can be had, and the second part
	// grows accordingly.
	uint32_t h = n / 2;
	struct data *first;
	while (!(first = u_data_alloc_array_flat_mayfail(t, h, h, false, MAYFAIL_SILENT, file_line))) {
		if (h <= 1)
			return false;
		h /= 2;
	}
	uint32_t rest = n - 1 - h;
	struct data *second = u_data_alloc_array_flat_mayfail(t, rest, rest, false, MAYFAIL_SILENT, file_line);
	array_index base;
	// Done before the old leaf is touched, so that a failure can still leave it whole for the
	// caller to shift.
	struct btree_entry *e = btree_expand_parent(c, 2, &base, MAYFAIL_SILENT);
	if (!e) {
		data_dereference(first);
		if (second)
			data_dereference(second);
		return false;
	}
	unsigned char *from = da_array_flat(leaf);
	memcpy(da_array_flat(first), from + size, (size_t)h * size);
	if (second) {
		memcpy(da_array_flat(second), from + (1 + (size_t)h) * size, (size_t)rest * size);
		data_dereference(leaf);
	} else {
		// The old leaf keeps the second half.
		memmove(from, from + (1 + (size_t)h) * size, (size_t)rest * size);
		da(leaf, array_flat)->n_used_entries = rest;
		second = leaf;
	}
	// base already counts the element that moved out, because move_to_neighbour raised the
	// previous leaf's end. The last end is therefore base + n - 1, the same as before the split.
	e[0].end_index = index_add_keep(base, h);
	e[0].node = pointer_data(first);
	e[1].end_index = index_add_keep(base, n - 1);
	e[1].node = pointer_data(second);
	index_free(base);
	point_cursor(c, c->index);
	return true;
}

// Makes the flat element at c->remaining writable as a pointer, keeping its value. The leaf must
// be flat and owned by its slot alone, and remaining must lie within it. On success *rptr holds
// the boxed value; on failure the boxed value is released.
bool btree_flat_to_ptr(struct btree_cursor *c, pointer_t **rptr, mayfail_t mayfail)
{
	struct data *leaf = pointer_get_data(*c->cur);
	const struct type *t = da(leaf, array_flat)->type;
	uint32_t n = da(leaf, array_flat)->n_used_entries, p = c->remaining;
	unsigned char *el = da_array_flat(leaf) + (size_t)p * t->size;
	// Boxed before anything changes, since the steps below shift or free the memory that el points
	// to.
	pointer_t boxed = u_flat_to_data(t, el);
	unsigned at_index = c->index;
	uint32_t at_pos = 0;
	unsigned char *dummy;
	if (n == 1) {
		struct data *nl = one_element_leaf(nullptr, mayfail);
		if (!nl)
			goto fail;
		*c->cur = pointer_data(nl);
		data_dereference(leaf);
		// Stored before merging, so that a merge carries the reference along. The store at the end
		// then writes the same value to the same element again.
		da(nl, array_pointers)->pointer[0] = boxed;
		merge_around(c, &at_index, &at_pos);
	} else if (p == 0 || p == n - 1) {
		bool existing;
		if (!move_to_neighbour(c, p == 0, nullptr, n, &at_index, &at_pos, mayfail, &existing))
			goto fail;
		// A large leaf is cut in halves rather than shifted.
		if (p != 0 || !existing || n <= BTREE_MAX_SIZE || !flat_split_halves(c, n)) {
			if (p == 0)
				memmove(da_array_flat(leaf), da_array_flat(leaf) + t->size, (size_t)(n - 1) * t->size);
			da(leaf, array_flat)->n_used_entries--;
		}
	} else {
		if (!split_around(c, p, n, nullptr, &at_index, mayfail, "flat_to_ptr"))
			goto fail;
	}
	element_address(c, at_index, at_pos, rptr, &dummy);
	**rptr = boxed;
	return true;
fail:
	pointer_dereference(boxed);
	return false;
}

// Gives the pointer element at c->remaining a flat place of type t. The old value is dropped, not
// converted, so the caller has to write the element at *rflat. The pointer leaf must be owned by
// its slot alone.
bool btree_ptr_to_flat(struct btree_cursor *c, const struct type *t, unsigned char **rflat, mayfail_t mayfail)
{
	struct data *leaf = pointer_get_data(*c->cur);
	struct data_array_pointers *a = da(leaf, array_pointers);
	uint32_t n = a->n_used_entries, p = c->remaining;
	unsigned at_index = c->index;
	uint32_t at_pos = 0;
	pointer_t *dummy;
	if (n == 1) {
		struct data *nl = one_element_leaf(t, mayfail);
		if (!nl)
			return false;
		*c->cur = pointer_data(nl);
		// Releases the old leaf together with its single element, so no separate dereference is
		// needed here.
		data_dereference(leaf);
		merge_around(c, &at_index, &at_pos);
	} else if (p == 0) {
		if (!move_to_neighbour(c, true, t, n, &at_index, &at_pos, mayfail))
			return false;
		pointer_dereference(a->pointer[0]);
		// The leaf gives up its first entry by stepping forward instead of shifting. Capacity is
		// counted from pointer, so it falls too; move_to_neighbour can take the gap back later.
		a->pointer++;
		a->n_used_entries--;
		a->n_allocated_entries--;
	} else if (p == n - 1) {
		if (!move_to_neighbour(c, false, t, n, &at_index, &at_pos, mayfail))
			return false;
		pointer_dereference(a->pointer[n - 1]);
		a->n_used_entries--;
	} else {
		if (!split_around(c, p, n, t, &at_index, mayfail, "ptr_to_flat"))
			return false;
	}
	element_address(c, at_index, at_pos, &dummy, rflat);
	return true;
}

// Cuts one element out of a leaf that holds a single pointer for n_entries equal elements. A null
// t asks for a pointer place, which receives its own reference to the shared value; otherwise the
// place is flat and the caller fills it. The leaf is changed, so its slot must be the sole owner.
bool btree_same_split(struct btree_cursor *c, const struct type *t, pointer_t **rptr, unsigned char **rflat, mayfail_t mayfail)
{
	struct data *leaf = pointer_get_data(*c->cur);
	struct data_array_same *s = da(leaf, array_same);
	pointer_t el = s->pointer;
	// Both are borrowed: n is the leaf's own count and p the cursor's. The count can exceed what a
	// flat leaf holds, so index functions are used on it.
	array_index n = s->n_entries, p = c->remaining;
	unsigned at_index = c->index;
	uint32_t at_pos = 0;
	array_index last = index_sub_keep(n, 1);
	bool is_last = index_eq_index(p, last);
	index_free(last);
	if (n == 1) {
		struct data *nl = one_element_leaf(t, mayfail);
		if (!nl)
			return false;
		*c->cur = pointer_data(nl);
		if (t) {
			data_dereference(leaf);
		} else {
			da(nl, array_pointers)->pointer[0] = el;
			// The reference has moved to the new leaf; clearing it keeps the release from dropping
			// it.
			s->pointer = 0;
			data_dereference(leaf);
		}
		merge_around(c, &at_index, &at_pos);
	} else if (p == 0 || is_last) {
		if (!move_to_neighbour(c, p == 0, t, n, &at_index, &at_pos, mayfail))
			return false;
		// The new place has taken over one index, so the run gets one shorter at whichever end.
		// Since its elements are equal, nothing has to shift.
		index_sub(&s->n_entries, 1);
		if (!t) {
			element_address(c, at_index, at_pos, rptr, rflat);
			**rptr = pointer_reference_owned(el);
			return true;
		}
	} else {
		struct data *one = one_element_leaf(t, mayfail);
		if (!one)
			return false;
		// The old leaf keeps the p elements before, and the tail gets those after. With n = 10 and
		// p = 3 the parts hold 3, 1 and 6, ending at base + 3, base + 4 and base + 10.
		array_index rest = index_sub_keep(n, p);
		index_sub(&rest, 1);
		struct data *tail = u_data_alloc_array_same_mayfail(rest, mayfail, file_line);
		if (!tail) {
			data_dereference(one);
			return false;
		}
		array_index base;
		struct btree_entry *e = btree_expand_parent(c, 3, &base, mayfail);
		if (!e) {
			data_dereference(one);
			data_dereference(tail);
			return false;
		}
		// References are taken once the last step that can fail is over, so the failure paths
		// above have none to return.
		da(tail, array_same)->pointer = pointer_reference_owned(el);
		if (!t)
			da(one, array_pointers)->pointer[0] = pointer_reference_owned(el);
		e[0].end_index = index_add_keep(base, p);
		e[0].node = pointer_data(leaf);
		e[1].end_index = index_add_keep(e[0].end_index, 1);
		e[1].node = pointer_data(one);
		e[2].end_index = index_add_keep(base, n);
		e[2].node = pointer_data(tail);
		index_free(base);
		// n was the old value of this field and is needed for the last end above, so it is
		// replaced and freed just now.
		s->n_entries = index_copy(p);
		index_free(n);
		at_index = c->index + 1u;
		point_cursor(c, at_index);
	}
	element_address(c, at_index, at_pos, rptr, rflat);
	return true;
}

// ---------------------------------------------------------------- attach

struct data *btree_attach(struct data *a, struct data *b, bool append, mayfail_t mayfail)
{
	pointer_t slot = pointer_data(a);
	int db = array_depth(b);
	array_index lb = u_array_len(b);
	array_index pos = 0;
	if (append) {
		array_index la = u_array_len(a);
		pos = index_sub_keep(la, 1);
		index_free(la);
	}
	struct btree_cursor c;
	btree_cursor_start(&c, &slot, pos);
	struct btree_entry *e;
	array_index base, lc;
	unsigned bi;
	// Follows the edge of a down to b's level, unsharing each node before btree_descend may change
	// it. For a leaf b, at depth -1, this goes down to the edge leaf.
	while (array_depth(pointer_get_data(*c.cur)) > db) {
		if (!array_unshare(c.cur, mayfail) || !btree_descend(&c, mayfail))
			goto fail;
	}
	lc = u_array_len(pointer_get_data(*c.cur));
	{
		pointer_t current = *c.cur;
		e = btree_expand_parent(&c, 2, &base, mayfail);
		if (!e) {
			index_free(lc);
			goto fail;
		}
		if (append) {
			e[0].end_index = index_add_keep(base, lc);
			e[0].node = current;
			// b's entry starts out with no length; the loop below adds lb on the whole path. With
			// base 10, 5 elements here and 7 in b, the ends are 15 and 15, then 15 and 22.
			e[1].end_index = index_copy(e[0].end_index);
			e[1].node = pointer_data(b);
			bi = c.index + 1u;
		} else {
			e[0].end_index = index_copy(base);
			e[0].node = pointer_data(b);
			// On the leftmost path base is 0, so the length alone is the end, and lc is handed
			// over to the entry.
			e[1].end_index = lc;
			lc = 0;
			e[1].node = current;
			bi = c.index;
		}
		index_free(lc);
		index_free(base);
	}
	// Brings the nodes from the root to the parent of b up to date. Appending lengthens just the
	// last entry of each, while prepending pushes back all the ends, as each entry now ends lb
	// further on.
	for (struct data *n = pointer_get_data(slot);;) {
		struct data_array_btree *nb = da(n, array_btree);
		if (append) {
			index_add(&nb->btree[nb->n_used_btree_entries - 1].end_index, lb);
		} else {
			for (unsigned i = 0; i < nb->n_used_btree_entries; i++)
				index_add(&nb->btree[i].end_index, lb);
		}
		if (n == c.parent)
			break;
		n = pointer_get_data(nb->btree[append ? nb->n_used_btree_entries - 1 : 0].node);
	}
	index_free(lb);
	lb = 0;
	point_cursor(&c, bi);
	// b's top node may be too small for an inner position, so one descend step from it evens it
	// out with its neighbour or merges it. The tree is complete by now, so a failure here is
	// ignored.
	if (db >= 0) {
		index_free(c.remaining);
		c.remaining = 0;
		if (array_unshare(c.cur, MAYFAIL_SILENT))
			btree_descend(&c, MAYFAIL_SILENT);
	} else if (da_tag(b) == DATA_TAG_array_flat || da_tag(b) == DATA_TAG_array_pointers) {
		unsigned at_index = bi;
		uint32_t at_pos = 0;
		// A small leaf is joined with its neighbour in a, which is the entry before it when
		// appending and the one after it when prepending. No element is being followed here, so
		// the adjusted position goes unused.
		if (append && bi > 0)
			merge_pair(&c, bi - 1, &at_index, &at_pos);
		else if (!append)
			merge_pair(&c, bi, &at_index, &at_pos);
	}
	btree_cursor_finish(&c);
	// Read from the slot rather than from a, as the root may have been cloned, split, collapsed or
	// put under a new one.
	return pointer_get_data(slot);
fail:
	index_free(lb);
	// b is not yet in the tree on the paths that lead here, so it is released on its own and a
	// through its slot.
	data_dereference(b);
	btree_cursor_finish(&c);
	pointer_dereference(slot);
	return nullptr;
}
