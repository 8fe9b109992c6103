// Array operations that work on every form of array.
#include "data/array.h"

#include <cstring>

#include "base/args.h"
#include "data/arrayu.h"
#include "data/frame.h"

// Reads, changes, joins, cuts, creates and walks arrays, which are leaves (flat elements, slices
// of them, pointers, or one repeated pointer), trees of nodes, or incomplete chains whose rest may
// still be a thunk. The operations switch on the object's tag. A tree holds cumulative end
// indices, so an index is made relative to a child before going down into it. Creation, cutting
// and collapsing assemble their pieces through the join, which merges two leaves of one kind where
// it can and otherwise builds on a tree. Objects and long indices have owners, and functions
// differ in what they consume.
static inline unsigned char *flat_element(struct data *d, uint32_t i)
{
	if (da_tag(d) == DATA_TAG_array_flat)
		return da_array_flat(d) + (size_t)i * da(d, array_flat)->type->size;
	return da(d, array_slice)->flat_data_minus_data_array_offset + data_array_offset + (size_t)i * da(d, array_slice)->type->size;
}

static inline const struct type *flat_leaf_type(struct data *d)
{
	return da_tag(d) == DATA_TAG_array_flat ? da(d, array_flat)->type : da(d, array_slice)->type;
}

static error_value out_of_memory(void)
{
	return error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0);
}

// ---------------------------------------------------------------- reading

bool u_array_read(struct data *array, array_index idx, pointer_t **result_ptr, unsigned char **result_flat, const struct type **flat_type, int32_t *run)
{
	// Takes over idx and frees it on every path that can still hold a long one. The result points
	// into the array itself and carries no reference of its own, so it is good only while the
	// array is held and unchanged. Exactly one of *result_ptr and *result_flat is set on success;
	// on false neither is written.
	for (;;) {
		switch (da_tag(array)) {
		case DATA_TAG_array_flat:
		case DATA_TAG_array_slice: {
			uint32_t n = array_leaf_count(array);
			// A raw comparison is enough: a leaf count is a plain value and a long index has its
			// top bit set, so it compares as larger and goes to the exit that frees it. Past this
			// test idx is plain and owns no block.
			if (idx >= n)
				goto out;
			*result_ptr = nullptr;
			*result_flat = flat_element(array, idx);
			*flat_type = flat_leaf_type(array);
			if (run)
				*run = (int32_t)(n - idx);
			return true;
		}
		case DATA_TAG_array_pointers: {
			uint32_t n = da(array, array_pointers)->n_used_entries;
			if (idx >= n)
				goto out;
			*result_ptr = &da(array, array_pointers)->pointer[idx];
			*result_flat = nullptr;
			if (run)
				*run = (int32_t)(n - idx);
			return true;
		}
		case DATA_TAG_array_same: {
			array_index n = da(array, array_same)->n_entries;
			if (index_ge_index(idx, n))
				goto out;
			*result_ptr = &da(array, array_same)->pointer;
			*result_flat = nullptr;
			if (run) {
				// A negative run means that the same pointer repeats, where a positive one counts
				// distinct neighbouring elements. With 1000 entries and idx 10 the run is -990; a
				// remainder too long for a plain index is reported as the most negative value.
				array_index r = index_sub_keep(n, idx);
				*run = index_is_mp(r) ? (int32_t)0x80000000 : -(int32_t)r;
				index_free(r);
			}
			index_free(idx);
			return true;
		}
		case DATA_TAG_array_btree: {
			struct data_array_btree *b = da(array, array_btree);
			unsigned lo = btree_search(b, idx);
			if (lo == b->n_used_btree_entries)
				goto out;
			// Entry lo covers the positions from the end of its left neighbour up to its own end.
			// With ends 10 and 25, idx 12 selects entry 1 and becomes 2 inside that child.
			if (lo)
				index_sub(&idx, b->btree[lo - 1].end_index);
			array = pointer_get_data(b->btree[lo].node);
			continue;
		}
		default:
			internal(file_line, "array_read: invalid array tag %u", (unsigned)da_tag(array));
		}
	}
out:
	index_free(idx);
	return false;
}

// Returns an index that the caller owns and must free. Follows an incomplete chain in a loop,
// adding up the first parts, until it reaches an ordinary array; a rest that is still a thunk is
// an internal error, so callers must have it evaluated before.
array_index u_array_len(struct data *array)
{
	array_index sum = 0;
	for (;;) {
		array_index l;
		switch (da_tag(array)) {
		case DATA_TAG_array_flat:
		case DATA_TAG_array_slice:
		case DATA_TAG_array_pointers:
			l = array_leaf_count(array);
			break;
		case DATA_TAG_array_same:
			l = index_copy(da(array, array_same)->n_entries);
			break;
		case DATA_TAG_array_btree: {
			struct data_array_btree *b = da(array, array_btree);
			l = index_copy(b->btree[b->n_used_btree_entries - 1].end_index);
			break;
		}
		case DATA_TAG_array_incomplete: {
			struct data *first = pointer_get_data(da(array, array_incomplete)->first);
			if (u_array_is_empty(first))
				internal(file_line, "array_len: the first part is empty");
			array_index f = u_array_len(first);
			index_add(&sum, f);
			index_free(f);
			pointer_t next = da(array, array_incomplete)->next;
			if (pointer_is_thunk(next))
				internal(file_line, "array_len: incomplete thunk is not evaluated");
			array = pointer_get_data(next);
			continue;
		}
		default:
			internal(file_line, "array_len: invalid array tag %u", (unsigned)da_tag(array));
		}
		// Since first parts are not empty, a zero sum means that no incomplete part was passed,
		// and l can be handed over as it is. For parts of 3, 4 and 5 elements the sum is 3, then
		// 7, and the last l makes it 12.
		if (!sum)
			return l;
		index_add(&sum, l);
		index_free(l);
		return sum;
	}
}

// Only leaves with a count of their own can be empty. The other forms are taken to have elements,
// so code that builds them must not do so for length zero; u_array_create_sparse and u_array_sub
// turn that case away first.
bool u_array_is_empty(struct data *array)
{
	switch (da_tag(array)) {
	case DATA_TAG_array_flat:
	case DATA_TAG_array_slice:
	case DATA_TAG_array_pointers:
		return array_leaf_count(array) == 0;
	default:
		return false;
	}
}

// ---------------------------------------------------------------- cloning

struct data *u_array_clone(pointer_t *ptr, mayfail_t mayfail)
{
	// Replaces the reference in *ptr by one to a fresh copy and gives up the old one. On failure
	// it returns null and leaves *ptr as it was, so the caller still owns the original.
	struct data *d = pointer_get_data(*ptr), *n;
	switch (da_tag(d)) {
	case DATA_TAG_array_flat: {
		struct data_array_flat *f = da(d, array_flat);
		n = u_data_alloc_array_flat_mayfail(f->type, f->n_allocated_entries, f->n_used_entries, false, mayfail, file_line);
		if (!n)
			return nullptr;
		memcpy(da_array_flat(n), da_array_flat(d), (size_t)f->n_used_entries * f->type->size);
		break;
	}
	case DATA_TAG_array_slice: {
		struct data_array_slice *s = da(d, array_slice);
		// A slice is copied into a flat array of just its own elements, which is how
		// u_array_modify gets something it can write to.
		n = u_data_alloc_array_flat_mayfail(s->type, s->n_entries, s->n_entries, false, mayfail, file_line);
		if (!n)
			return nullptr;
		memcpy(da_array_flat(n), flat_element(d, 0), (size_t)s->n_entries * s->type->size);
		break;
	}
	case DATA_TAG_array_pointers: {
		struct data_array_pointers *p = da(d, array_pointers);
		n = u_data_alloc_array_pointers_mayfail(p->n_allocated_entries, p->n_used_entries, mayfail, file_line);
		if (!n)
			return nullptr;
		// Both arrays hold the elements from here on, so each one needs a further reference before
		// the old array is let go.
		for (uint32_t i = 0; i < p->n_used_entries; i++)
			da(n, array_pointers)->pointer[i] = pointer_reference_owned(p->pointer[i]);
		break;
	}
	case DATA_TAG_array_same: {
		n = u_data_alloc_array_same_mayfail(index_copy(da(d, array_same)->n_entries), mayfail, file_line);
		if (!n)
			return nullptr;
		da(n, array_same)->pointer = pointer_reference_owned(da(d, array_same)->pointer);
		break;
	}
	case DATA_TAG_array_btree:
		n = btree_clone(d, da(d, array_btree)->n_allocated_btree_entries, mayfail);
		if (!n)
			return nullptr;
		break;
	default:
		internal(file_line, "array_clone: invalid array tag %u", (unsigned)da_tag(d));
	}
	*ptr = pointer_data(n);
	data_dereference(d);
	return n;
}

// ---------------------------------------------------------------- changing

bool u_array_modify(pointer_t *root, array_index idx, unsigned flags, pointer_t **result_ptr, unsigned char **result_flat, const struct type **flat_type, frame_s *fp, const code_t *ip)
{
	// Walks from the root to the element, making each object on the way unshared before going
	// below it, so that a write is not seen by other holders. With ARRAY_MODIFY_NEED_FLAT,
	// *flat_type is an input that names the wanted element type; when a flat leaf is found it is
	// overwritten with that leaf's type, which the caller has to respect.
	struct btree_cursor c;
	error_value err;
	btree_cursor_start(&c, root, idx);
	for (;;) {
		if (!array_unshare(c.cur, &err))
			goto fail;
		struct data *d = pointer_get_data(*c.cur);
		switch (da_tag(d)) {
		case DATA_TAG_array_btree:
			if (!btree_descend(&c, &err))
				goto fail;
			continue;
		case DATA_TAG_array_slice:
			// The clone puts a flat array into the same slot, so the next turn of the loop handles
			// it as a flat leaf with the index unchanged.
			if (!u_array_clone(c.cur, &err))
				goto fail;
			continue;
		case DATA_TAG_array_flat:
			if (index_ge_index(c.remaining, da(d, array_flat)->n_used_entries))
				goto out_of_range;
			if (flags & ARRAY_MODIFY_NEED_PTR) {
				*result_flat = nullptr;
				if (!btree_flat_to_ptr(&c, result_ptr, &err))
					goto fail;
			} else {
				*result_ptr = nullptr;
				*result_flat = flat_element(d, c.remaining);
				*flat_type = da(d, array_flat)->type;
			}
			goto done;
		case DATA_TAG_array_pointers:
			if (index_ge_index(c.remaining, da(d, array_pointers)->n_used_entries))
				goto out_of_range;
			if (flags & ARRAY_MODIFY_NEED_FLAT) {
				*result_ptr = nullptr;
				if (!btree_ptr_to_flat(&c, *flat_type, result_flat, &err))
					goto fail;
			} else {
				*result_flat = nullptr;
				*result_ptr = &da(d, array_pointers)->pointer[c.remaining];
			}
			goto done;
		case DATA_TAG_array_same:
			if (index_ge_index(c.remaining, da(d, array_same)->n_entries))
				goto out_of_range;
			// One element of a run of equal pointers cannot be changed in place, since all
			// positions share a single slot. The split gives the position a slot of its own, flat
			// or pointer according to the type passed.
			if (!btree_same_split(&c, flags & ARRAY_MODIFY_NEED_FLAT ? *flat_type : nullptr, result_ptr, result_flat, &err))
				goto fail;
			goto done;
		default:
			internal(file_line, "array_modify: invalid array tag %u", (unsigned)da_tag(d));
		}
	}
done:
	btree_cursor_finish(&c);
	return true;
out_of_range:
	err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0);
fail:
	// The cursor is finished before the root is released, because it points into that tree. The
	// root then holds an error pointer, and *result_ptr refers to it so that the caller has
	// something to look at even on false.
	btree_cursor_finish(&c);
	pointer_dereference(*root);
	*root = u_pointer_error(err, fp, ip, file_line);
	*result_ptr = root;
	*result_flat = nullptr;
	return false;
}

// ---------------------------------------------------------------- joining

// Appends b's elements to a when both are flat arrays of one element type or
// both pointer arrays; NULL (both untouched) when it cannot be done this way.
static struct data *join_same_kind(struct data *a, struct data *b)
{
	// On success both references are consumed and the result may be a different object from a.
	// Allocations are silent because a failure here is not final: null sends u_array_join on to
	// its tree path.
	bool flat = da_tag(a) == DATA_TAG_array_flat;
	uint32_t na = array_leaf_count(a), nb = array_leaf_count(b);
	// Added in 64 bits so that the sum cannot wrap before it is compared with the largest plain
	// index.
	uint64_t total = (uint64_t)na + nb;
	if (total > 0x7FFFFFFF)
		return nullptr;
	bool sole = refcount_is_one(&a->refcount_);
	if (flat) {
		const struct type *t = da(a, array_flat)->type;
		if (sole && da(a, array_flat)->n_allocated_entries < total) {
			pointer_t slot = pointer_data(a);
			if (!leaf_grow(&slot, leaf_capacity(total), MAYFAIL_SILENT))
				return nullptr;
			// Growing may move the object, so a is read back from the slot.
			a = pointer_get_data(slot);
		}
		if (!sole) {
			struct data *n = u_data_alloc_array_flat_mayfail(t, leaf_capacity(total), na, false, MAYFAIL_SILENT, file_line);
			if (!n)
				return nullptr;
			memcpy(da_array_flat(n), da_array_flat(a), (size_t)na * t->size);
			// When an array is joined with itself, a and b are one object with at least two
			// references. It is therefore not solely held, a copy is made, and dropping a's
			// reference leaves b's, so the elements copied next are still there.
			data_dereference(a);
			a = n;
		}
		memcpy(da_array_flat(a) + (size_t)na * t->size, da_array_flat(b), (size_t)nb * t->size);
		da(a, array_flat)->n_used_entries = (uint32_t)total;
		data_dereference(b);
		return a;
	}
	if (!sole) {
		// Copying a shared pointer array costs a reference per element, so it is done only up to
		// this size; beyond it the shared leaf is left alone and the caller uses a tree.
		if (total > BTREE_MAX_SIZE)
			return nullptr;
		struct data *n = u_data_alloc_array_pointers_mayfail(leaf_capacity(total), na, MAYFAIL_SILENT, file_line);
		if (!n)
			return nullptr;
		for (uint32_t i = 0; i < na; i++)
			da(n, array_pointers)->pointer[i] = pointer_reference_owned(da(a, array_pointers)->pointer[i]);
		data_dereference(a);
		a = n;
	} else if (da(a, array_pointers)->n_allocated_entries < total) {
		pointer_t slot = pointer_data(a);
		if (!leaf_grow(&slot, leaf_capacity(total), MAYFAIL_SILENT))
			return nullptr;
		a = pointer_get_data(slot);
	}
	pointer_t *dst = da(a, array_pointers)->pointer + na, *src = da(b, array_pointers)->pointer;
	// A solely held b gives its references away: the pointers are moved as raw words and its count
	// is set to zero, so that freeing b does not release elements that a now owns. A shared b
	// keeps its own references and the copies get new ones.
	if (refcount_is_one(&b->refcount_)) {
		memcpy(dst, src, (size_t)nb * sizeof(pointer_t));
		da(b, array_pointers)->n_used_entries = 0;
	} else {
		for (uint32_t i = 0; i < nb; i++)
			dst[i] = pointer_reference_owned(src[i]);
	}
	da(a, array_pointers)->n_used_entries = (uint32_t)total;
	data_dereference(b);
	return a;
}

// Consumes a and b, also when it fails with null, so callers must not release either afterwards.
// The order of the result is a's elements, then b's.
struct data *u_array_join(struct data *a, struct data *b, mayfail_t mayfail)
{
	// Flat elements of another type than a's stay in a leaf of their own.
	if ((da_tag(a) == DATA_TAG_array_flat && da_tag(b) == DATA_TAG_array_flat &&
	     type_is_same(da(a, array_flat)->type, da(b, array_flat)->type)) ||
	    (da_tag(a) == DATA_TAG_array_pointers && da_tag(b) == DATA_TAG_array_pointers)) {
		struct data *r = join_same_kind(a, b);
		if (r)
			return r;
	}
	if (u_array_is_empty(a)) {
		data_dereference(a);
		return b;
	}
	if (u_array_is_empty(b)) {
		data_dereference(b);
		return a;
	}
	{
		// Only tests that the total length can be represented, before anything is attached; the
		// sum itself is thrown away. Two plain lengths such as 0x7FFFFFFF and 1 add up to
		// 0x80000000, whose top bit shows that a long index is needed.
		array_index la = u_array_len(a), lb = u_array_len(b);
		array_index s = la + lb;
		bool failed = false;
		if (index_is_mp(la | lb | s)) {
			s = u_index_op_mp_(la, lb, INDEX_OP_KEEP, mayfail, file_line);
			failed = s == INDEX_FAILED;
		}
		// INDEX_FAILED has the long-index bit set but owns no block, so freeing it would treat
		// address 0 as one.
		if (!failed)
			index_free(s);
		index_free(la);
		index_free(lb);
		if (failed) {
			data_dereference(a);
			data_dereference(b);
			return nullptr;
		}
	}
	int da_ = array_depth(a), db_ = array_depth(b);
	// The deeper array becomes the root and takes the other in; between trees of equal depth it is
	// the one with more entries. The test for a depth of at least 0 keeps leaves from being read
	// as trees. The flag passed to btree_attach tells whether the other array goes after the
	// root's elements or before them.
	bool b_root = db_ > da_ || (da_ >= 0 && da_ == db_ && da(b, array_btree)->n_used_btree_entries > da(a, array_btree)->n_used_btree_entries);
	if (b_root)
		return btree_attach(b, a, false, mayfail);
	return btree_attach(a, b, true, mayfail);
}

// ---------------------------------------------------------------- sub-arrays

static struct data *empty_like(struct data *array, mayfail_t mayfail)
{
	// Keeps the element type where the array itself has one. Any other form, a tree of flat leaves
	// included, gives an empty pointer array, to which u_array_join does not give any weight.
	if (da_tag(array) == DATA_TAG_array_flat || da_tag(array) == DATA_TAG_array_slice)
		return u_data_alloc_array_flat_mayfail(flat_leaf_type(array), 0, 0, false, mayfail, file_line);
	return u_data_alloc_array_pointers_mayfail(0, 0, mayfail, file_line);
}

// Takes over start and len, and the reference to array when consume is set, also on failure. The
// range must lie within the array: the tree case steps from child to child with no bound but len.
// When len equals the whole length, start can only be 0 and the array itself is the answer.
struct data *u_array_sub(struct data *array, array_index start, array_index len, bool consume, mayfail_t mayfail)
{
	struct data *result = nullptr;
	array_index whole = u_array_len(array);
	bool all = index_eq_index(len, whole);
	index_free(whole);
	if (all) {
		if (!consume)
			data_reference(array);
		index_free(start);
		index_free(len);
		return array;
	}
	if (!len) {
		result = empty_like(array, mayfail);
		goto ret;
	}
	switch (da_tag(array)) {
	case DATA_TAG_array_flat:
		result = u_data_alloc_array_slice_mayfail(array, da_array_flat(array), (int_fast32_t)start, (int_fast32_t)len, mayfail, file_line);
		break;
	case DATA_TAG_array_slice: {
		if (consume && refcount_is_one(&array->refcount_)) {
			// Its only holder gives it up: the slice narrows in place.
			array_slice_narrow(array, (uint32_t)start, (uint32_t)len);
			index_free(start);
			index_free(len);
			return array;
		}
		// The new slice refers to the flat array underneath, not to this slice, so slices do not
		// stack up and keep one another alive.
		struct data *base = pointer_get_data(da(array, array_slice)->reference);
		result = u_data_alloc_array_slice_mayfail(base, flat_element(array, 0), (int_fast32_t)start, (int_fast32_t)len, mayfail, file_line);
		break;
	}
	case DATA_TAG_array_pointers: {
		struct data_array_pointers *p = da(array, array_pointers);
		// The whole block in entries, counting those that earlier cuts removed from the front.
		// Cutting in place is allowed only while at least half of it is used. With 100 entries all
		// used, keeping 10 from position 20 works in place and leaves 80 allocated; the area is
		// still 100, so the next cut finds 2 x 10 below 100 and copies, which lets the large block
		// go.
		uint32_t area = p->n_allocated_entries + (uint32_t)(p->pointer - p->pointer_array);
		if (consume && refcount_is_one(&array->refcount_) && (uint64_t)p->n_used_entries * 2 >= area) {
			for (uint32_t i = 0; i < start; i++)
				pointer_dereference(p->pointer[i]);
			for (uint32_t i = start + len; i < p->n_used_entries; i++)
				pointer_dereference(p->pointer[i]);
			p->pointer += start;
			p->n_used_entries = len;
			p->n_allocated_entries -= start;
			return array;
		}
		result = u_data_alloc_array_pointers_mayfail(len, len, mayfail, file_line);
		if (result)
			for (uint32_t i = 0; i < len; i++)
				da(result, array_pointers)->pointer[i] = pointer_reference_owned(p->pointer[start + i]);
		break;
	}
	case DATA_TAG_array_same:
		result = u_data_alloc_array_same_mayfail(len, mayfail, file_line);
		// The new object took len over, so the common exit must not free it again.
		len = 0;
		if (result)
			da(result, array_same)->pointer = pointer_reference_owned(da(array, array_same)->pointer);
		break;
	case DATA_TAG_array_btree: {
		struct data_array_btree *b = da(array, array_btree);
		unsigned i = btree_search(b, start);
		if (i)
			index_sub(&start, b->btree[i - 1].end_index);
		struct data *child = pointer_get_data(b->btree[i].node);
		array_index clen = u_array_len(child);
		array_index avail = index_sub_keep(clen, start);
		index_free(clen);
		if (index_ge_index(avail, len)) {
			index_free(avail);
			// The child is referenced before the tree is released, since the tree may be its only
			// holder. The call then consumes this reference along with start and len, which is why
			// nothing is freed here.
			data_reference(child);
			if (consume)
				data_dereference(array);
			return u_array_sub(child, start, len, true, mayfail);
		}
		// The range runs over several children. With ends 10, 25 and 40, start 8 and len 20, the
		// first child gives 2 elements, the second all of its 15 and the third the remaining 3.
		result = u_array_sub(child, start, index_copy(avail), false, mayfail);
		// The call above consumed start; zero keeps the common exit from freeing it twice.
		start = 0;
		index_sub(&len, avail);
		index_free(avail);
		while (result && len) {
			child = pointer_get_data(b->btree[++i].node);
			array_index cl = u_array_len(child);
			array_index take = index_ge_index(cl, len) ? index_copy(len) : index_copy(cl);
			index_free(cl);
			// Must come before the call below, which consumes take.
			index_sub(&len, take);
			struct data *piece = u_array_sub(child, 0, take, false, mayfail);
			if (!piece) {
				data_dereference(result);
				result = nullptr;
				break;
			}
			result = u_array_join(result, piece, mayfail);
		}
		break;
	}
	default:
		internal(file_line, "array_sub: invalid array tag %u", (unsigned)da_tag(array));
	}
ret:
	index_free(start);
	index_free(len);
	if (consume)
		data_dereference(array);
	return result;
}

// ---------------------------------------------------------------- creation

static void fill_flat(unsigned char *dst, uint32_t chunk, const struct type *t, const unsigned char *el)
{
	// Repeats one element chunk times. A zero total returns early, which also keeps a type of size
	// 0 away from the division further down.
	size_t size = t->size;
	size_t total = (size_t)chunk * size;
	if (!total)
		return;
	bool same_bytes = true;
	for (size_t i = 1; i < size; i++)
		if (el[i] != el[0])
			same_bytes = false;
	if (same_bytes) {
		memset(dst, el[0], total);
		return;
	}
	// Writes up to about 4096 bytes element by element, then copies that block over the rest. For
	// 1000 elements of 12 bytes the block is 341 elements or 4092 bytes, followed by copies of
	// 4092 and 3816. Its size is a multiple of the element size, so each copy starts on an element
	// boundary, and source and target do not overlap.
	size_t prefix = 4096 / size;
	if (!prefix)
		prefix = 1;
	if (prefix > chunk)
		prefix = chunk;
	for (size_t i = 0; i < prefix; i++)
		memcpy(dst + i * size, el, size);
	size_t done = prefix * size, step = done;
	while (done < total) {
		size_t m = total - done < step ? total - done : step;
		memcpy(dst + done, dst, m);
		done += m;
	}
}

// Consumes n and the reference ptr; a null flat_type selects a pointer array filled with ptr.
// Failures come back as an error pointer, not as null. The loop body runs once even for n = 0,
// which gives an empty array.
pointer_t u_array_create(array_index n, const struct type *flat_type, const unsigned char *flat, pointer_t ptr)
{
	error_value err = out_of_memory();
	struct data *result = nullptr;
	uint64_t first_failed = 0;
	bool zero = true;
	pointer_t ret;
	if (flat_type)
		for (unsigned i = 0; i < flat_type->size; i++)
			if (flat[i])
				zero = false;
	do {
		// Each turn first tries everything that is left, limited to the largest plain index: 2^31
		// elements become a piece of 2^31 - 1 and one of 1. When the allocation fails the size is
		// halved, and only an attempt for fewer than two elements reports into err, as nothing
		// smaller could follow.
		uint32_t chunk = index_is_mp(n) ? 0x7FFFFFFFu : n;
		struct data *piece;
		for (;;) {
			mayfail_t mf = chunk >= 2 ? MAYFAIL_SILENT : &err;
			if (flat_type) {
				piece = u_data_alloc_array_flat_mayfail(flat_type, chunk, chunk, zero, mf, file_line);
				if (piece && !zero)
					fill_flat(da_array_flat(piece), chunk, flat_type, flat);
			} else {
				piece = u_data_alloc_array_pointers_mayfail(chunk, chunk, mf, file_line);
				if (piece) {
					// The references for the whole piece are added at once. The caller's own
					// reference is not among them and is dropped at the end, so 5 elements raise
					// the count by 5 and then lower it by 1.
					if (chunk)
						refcount_add((refcount_t *)pointer_get_value_strip_tag(ptr), chunk);
					for (uint32_t i = 0; i < chunk; i++)
						da(piece, array_pointers)->pointer[i] = ptr;
				}
			}
			if (piece)
				break;
			if (!first_failed)
				first_failed = chunk;
			chunk /= 2;
			if (!chunk) {
				if (result)
					data_dereference(result);
				ret = u_pointer_error(err, nullptr, nullptr, file_line);
				goto end;
			}
		}
		if (!result) {
			result = piece;
		} else {
			// A failed join has already released both arrays, so there is no result left to free.
			result = u_array_join(result, piece, &err);
			if (!result) {
				ret = u_pointer_error(err, nullptr, nullptr, file_line);
				goto end;
			}
		}
		index_sub(&n, chunk);
	} while (n);
	ret = pointer_data(result);
	if (first_failed && ipret_warnings) {
		const char *kind = flat_type ? "flat" : "pointer";
		unsigned size = flat_type ? flat_type->size : 4u;
		// Computed in 64 bits, so that a request which exceeds 32 bits gets the overflow message
		// instead of a wrapped byte count.
		uint64_t bytes = data_array_offset + first_failed * size;
		if (bytes > 0xFFFFFFFFu)
			warning("overflow when attempting to allocate %s array with %llu elements (element size %u), falling back to b+tree", kind,
				(unsigned long long)first_failed, size);
		else
			warning("couldn't allocate %s array with %llu bytes (element size %u), falling back to b+tree", kind, (unsigned long long)bytes, size);
	}
end:
	if (!flat_type && ptr)
		pointer_dereference(ptr);
	index_free(n);
	return ret;
}

pointer_t u_array_create_sparse(array_index n, pointer_t ptr)
{
	// A repeated-pointer array counts as not empty, so length zero gets an ordinary empty array,
	// and u_array_create releases ptr.
	if (!n)
		return u_array_create(0, nullptr, nullptr, ptr);
	error_value err;
	struct data *d = u_data_alloc_array_same_mayfail(n, &err, file_line);
	if (!d) {
		pointer_dereference(ptr);
		return u_pointer_error(err, nullptr, nullptr, file_line);
	}
	da(d, array_same)->pointer = ptr;
	return pointer_data(d);
}

pointer_t u_array_string(int_fast32_t n, const struct type *type, const unsigned char *bytes)
{
	error_value err;
	struct data *d = u_data_alloc_array_flat_mayfail(type, n, n, false, &err, file_line);
	if (!d)
		return u_pointer_error(err, nullptr, nullptr, file_line);
	if (n)	// an empty array may come with no bytes at all
		memcpy(da_array_flat(d), bytes, (size_t)n * type->size);
	return pointer_data(d);
}

struct data *u_array_from_flat_mem(const struct type *type, const unsigned char *mem, size_t n_elements, mayfail_t mayfail)
{
	struct data *result = nullptr;
	do {
		// A leaf holds at most 2^31 - 1 elements, so longer input is cut into pieces and joined.
		// Zero elements still pass through once and give an empty flat array that keeps its type.
		size_t k = n_elements < 0x7FFFFFFF ? n_elements : 0x7FFFFFFF;
		struct data *piece = u_data_alloc_array_flat_mayfail(type, (int_fast32_t)k, (int_fast32_t)k, false, mayfail, file_line);
		if (!piece) {
			if (result)
				data_dereference(result);
			return nullptr;
		}
		memcpy(da_array_flat(piece), mem, k * type->size);
		mem += k * type->size;
		n_elements -= k;
		if (!result) {
			result = piece;
		} else {
			result = u_array_join(result, piece, mayfail);
			if (!result)
				return nullptr;
		}
	} while (n_elements);
	return result;
}

// ---------------------------------------------------------------- incomplete arrays

void u_array_incomplete_decompose(struct data *array, struct data **first, pointer_t *last)
{
	// Consumes the reference to array and hands out one reference each for the first part and the
	// rest. If others still hold the array, new references are taken; otherwise the two fields are
	// moved out and cleared, so that freeing the object does not release them.
	struct data_array_incomplete *a = da(array, array_incomplete);
	*first = pointer_get_data(a->first);
	if (u_array_is_empty(*first))
		internal(file_line, "array_incomplete_decompose: the first part is empty");
	*last = a->next;
	if (!refcount_is_one(&array->refcount_)) {
		pointer_reference_owned(a->first);
		pointer_reference_owned(a->next);
		data_dereference(array);
		return;
	}
	a->first = 0;
	a->next = 0;
	data_dereference(array);
}

bool u_array_incomplete_collapse(pointer_t *slot)
{
	// Merges the leading parts in the slot and tells whether the slot was replaced. With A, then
	// B, then a finished C, the first turn leaves A+B followed by C, and the second joins them
	// into one ordinary array and returns. An allocation failure also counts as a change: the slot
	// then holds an error.
	bool changed = false;
	for (;;) {
		struct data *d = pointer_get_data(*slot);
		if (da_tag(d) != DATA_TAG_array_incomplete)
			return changed;
		// Only finished values are taken: a collapse never starts or waits
		// for an evaluation.
		pointer_t *rest = &da(d, array_incomplete)->next;
		while (pointer_is_thunk(*rest)) {
			// An exception stays what it is; nothing to follow.
			if (thunk_is_exception(*rest))
				return changed;
			if (u_pointer_follow_thunk_(rest, nullptr) != POINTER_FOLLOW_THUNK_RETRY)
				return changed;
		}
		// Nor is a rest that is no array (a boxed variable may hold a value
		// of any kind): the walks that reach it raise the exception.
		unsigned tag = da_tag(pointer_get_data(*rest));
		// This relies on the tag numbering: a tag above that of the incomplete array is taken to
		// be no array.
		if (tag > DATA_TAG_array_incomplete)
			return changed;
		error_value err;
		struct data *first;
		pointer_t last;
		// From here the slot's old reference is used up, so each path below must store a new value
		// in it.
		u_array_incomplete_decompose(d, &first, &last);
		if (tag != DATA_TAG_array_incomplete) {
			struct data *joined = u_array_join(first, pointer_get_data(last), &err);
			*slot = joined ? pointer_data(joined) : u_pointer_error(err, nullptr, nullptr, file_line);
			return true;
		}
		struct data *first2;
		pointer_t last2;
		u_array_incomplete_decompose(pointer_get_data(last), &first2, &last2);
		struct data *joined = u_array_join(first, first2, &err);
		struct data *n = joined ? u_data_alloc_array_incomplete(joined, last2, &err, file_line) : nullptr;
		if (!n) {
			// If the join failed, it has consumed both first parts; if only the allocation failed,
			// the joined array is still owned here. The rest is owned in both cases.
			if (joined)
				data_dereference(joined);
			pointer_dereference(last2);
			*slot = u_pointer_error(err, nullptr, nullptr, file_line);
			return true;
		}
		*slot = pointer_data(n);
		changed = true;
	}
}

// ---------------------------------------------------------------- iteration

bool u_array_btree_iterate(pointer_t *array, array_index *idx, array_callback callback, void *context)
{
	// The callback returns how many elements it took, and fewer than offered stops the walk with
	// false. *idx moves on by that number, so a later call with the same idx resumes there. A
	// count of 0 with a pointer announces a thunk in place of an array, and then a nonzero return
	// means to go on.
	const struct type *unknown = &type_builtin[TYPE_TAG_UNKNOWN];
	if (pointer_is_thunk(*array))
		return callback(nullptr, unknown, 0, array, context) != 0;
	struct data *d = pointer_get_data(*array);
	switch (da_tag(d)) {
	case DATA_TAG_array_flat:
	case DATA_TAG_array_slice: {
		uint32_t n = array_leaf_count(d);
		if (!index_ge_index(*idx, n)) {
			uint32_t run = n - *idx;
			uint32_t k = callback(flat_element(d, *idx), flat_leaf_type(d), run, nullptr, context);
			*idx += k;
			if (k < run)
				return false;
		}
		return true;
	}
	case DATA_TAG_array_pointers:
	case DATA_TAG_array_same:
		for (;;) {
			pointer_t *slot;
			if (da_tag(d) == DATA_TAG_array_pointers) {
				if (index_ge_index(*idx, da(d, array_pointers)->n_used_entries))
					return true;
				slot = &da(d, array_pointers)->pointer[*idx];
			} else {
				if (index_ge_index(*idx, da(d, array_same)->n_entries))
					return true;
				slot = &da(d, array_same)->pointer;
			}
			uint32_t k;
			// A boxed flat value is offered as a flat run of one, so callbacks need not tell it
			// from an element of a flat leaf. Other values, thunks among them, are passed by their
			// slot with a count of 1.
			if (!pointer_is_thunk(*slot) && da_tag(pointer_get_data(*slot)) == DATA_TAG_flat) {
				struct data *f = pointer_get_data(*slot);
				k = callback(da_flat(f), &type_builtin[da(f, flat)->data_type], 1, nullptr, context);
			} else {
				k = callback(nullptr, unknown, 1, slot, context);
			}
			if (!k)
				return false;
			index_add(idx, 1);
		}
	case DATA_TAG_array_btree: {
		struct data_array_btree *b = da(d, array_btree);
		unsigned i = btree_search(b, *idx);
		for (; i < b->n_used_btree_entries; i++) {
			// The base is borrowed from the tree and not freed. With ends 10 and 25 and *idx 12,
			// the second child starts at 2, finishes at 15, and adding 10 back gives 25. The base
			// is added back before the result is tested, so *idx is a position in the whole array
			// also after a stop.
			array_index base = i ? b->btree[i - 1].end_index : 0;
			index_sub(idx, base);
			bool ok = u_array_btree_iterate(&b->btree[i].node, idx, callback, context);
			index_add(idx, base);
			if (!ok)
				return false;
		}
		return true;
	}
	case DATA_TAG_array_incomplete: {
		array_index base = 0;
		for (;;) {
			struct data_array_incomplete *a = da(d, array_incomplete);
			struct data *first = pointer_get_data(a->first);
			array_index fl = u_array_len(first);
			// Here base is owned and moves along the chain, and a part that ends at or before *idx
			// is skipped. For parts of 4 and 6 elements and *idx 5, the first is passed over and
			// the rest starts at 1.
			array_index end = index_add_keep(base, fl);
			index_free(fl);
			if (!index_ge_index(*idx, end)) {
				index_sub(idx, base);
				bool ok = u_array_btree_iterate(&a->first, idx, callback, context);
				index_add(idx, base);
				if (!ok) {
					index_free(end);
					index_free(base);
					return false;
				}
			}
			index_free(base);
			base = end;
			pointer_t *rest = &a->next;
			if (!pointer_is_thunk(*rest) && da_tag(pointer_get_data(*rest)) == DATA_TAG_array_incomplete) {
				d = pointer_get_data(*rest);
				continue;
			}
			bool ok;
			if (pointer_is_thunk(*rest)) {
				ok = callback(nullptr, unknown, 0, rest, context) != 0;
			} else {
				index_sub(idx, base);
				ok = u_array_btree_iterate(rest, idx, callback, context);
				index_add(idx, base);
			}
			index_free(base);
			return ok;
		}
	}
	default:
		internal(file_line, "array_btree_iterate: invalid array tag %u", (unsigned)da_tag(d));
	}
}

struct bytes_builder {
	char *str;
	size_t len, alloc;
};

static void bytes_append(struct bytes_builder *b, const void *p, size_t n)
{
	// Keeps one byte spare beyond the data and doubles from 16: with 10 bytes held, adding 30
	// needs 41 and gives 64. The spare byte also makes the first append allocate even when it adds
	// nothing.
	if (b->len + n + 1 > b->alloc) {
		size_t a = b->alloc ? b->alloc : 16;
		while (a < b->len + n + 1)
			a *= 2;
		b->str = (char *)(b->str ? mem_realloc(b->str, a, nullptr) : mem_alloc(a, nullptr));
		b->alloc = a;
	}
	memcpy(b->str + b->len, p, n);
	b->len += n;
}

static uint32_t to_bytes_callback(unsigned char *flat, const struct type *type, uint32_t n, pointer_t *ptr, void *context)
{
	// Accepts flat data only: a thunk or a pointer element is an internal error, so the array must
	// be fully evaluated before it is turned into bytes. Taking each run whole keeps the walk from
	// stopping early.
	if (!n)
		internal(file_line, "array_to_bytes_callback: thunk encountered, tag %d", (int)pointer_get_thunk(*ptr)->tag);
	if (!flat)
		internal(file_line, "array_to_bytes_callback: pointer encountered, tag: %d", (int)da_tag(pointer_get_data(*ptr)));
	bytes_append((struct bytes_builder *)context, flat, (size_t)n * type->size);
	return n;
}

void u_array_to_bytes(pointer_t *array, char **str, size_t *str_len)
{
	struct bytes_builder b = { nullptr, 0, 0 };
	array_index idx = 0;
	if (!u_array_btree_iterate(array, &idx, to_bytes_callback, &b))
		internal(file_line, "array_to_bytes: array_btree_iterate failed");
	index_free(idx);
	char zero = 0;
	// The closing zero byte is counted in *str_len, so three one-byte elements give 4 and an empty
	// array gives 1. The buffer is trimmed to that length and handed to the caller.
	bytes_append(&b, &zero, 1);
	*str = (char *)mem_realloc(b.str, b.len, nullptr);
	*str_len = b.len;
}

// A slot of a flat type whose flag byte is clear holds a flat array inline.
static const struct flat_array *onstack_flat_array(frame_s *fp, uint32_t slot)
{
	// Null tells the callers that the slot holds a pointer, and they pass it on to the general
	// functions.
	if (frame_test_flag(fp, slot))
		return nullptr;
	const struct type *t = frame_slot_type(fp, slot);
	if (!TYPE_TAG_IS_FLAT(t->tag))
		return nullptr;
	if (t->tag != TYPE_TAG_FLAT_ARRAY)
		internal(file_line, "array_onstack: slot %lu holds no array, type tag %u", (unsigned long)slot, (unsigned)t->tag);
	return type_def_flat_array(t);
}

bool u_array_onstack_iterate(frame_s *fp, uint32_t slot, array_index *idx, array_callback callback, void *context)
{
	const struct flat_array *fa = onstack_flat_array(fp, slot);
	if (!fa)
		return u_array_btree_iterate(frame_pointer(fp, slot), idx, callback, context);
	// The same rules for *idx and the callback's return value hold as in u_array_btree_iterate,
	// but the elements lie in the frame itself and form a single run.
	if (index_ge_index(*idx, fa->n_elements))
		return true;
	uint32_t run = fa->n_elements - *idx;
	uint32_t k = callback(frame_var(fp, slot) + (size_t)*idx * fa->element->size, fa->element, run, nullptr, context);
	*idx += k;
	return k >= run;
}

void u_array_onstack_to_bytes(frame_s *fp, uint32_t slot, char **str, size_t *str_len)
{
	const struct flat_array *fa = onstack_flat_array(fp, slot);
	if (!fa) {
		u_array_to_bytes(frame_pointer(fp, slot), str, str_len);
		return;
	}
	// Gives the same form of result as u_array_to_bytes, with the closing zero counted, but the
	// size is known beforehand and one copy is enough.
	size_t n = (size_t)fa->n_elements * fa->element->size;
	*str = (char *)mem_alloc(n + 1, nullptr);
	memcpy(*str, frame_var(fp, slot), n);
	(*str)[n] = 0;
	*str_len = n + 1;
}
