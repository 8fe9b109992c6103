// Flat and boxed values, deep evaluation and the total order of values.
#include "data/flat.h"
#include "data/data.h"

#include <cmath>
#include <cstring>

#include "base/str.h"
#include "base/tree.h"
#include "data/frame.h"

// ---------------------------------------------------------------- NaN

bool u_data_is_nan(uint8_t type_tag, const unsigned char *ptr)
{
	// Each value is copied out with memcpy, so ptr needs no alignment. The result is about a
	// single real only: a composite type falls to the default and gives false, which is why
	// nan_scan walks records and arrays field by field.
	switch (type_tag) {
	case TYPE_TAG_REAL + 0: {
		uint16_t v;
		memcpy(&v, ptr, 2);
		// The mask drops the sign bit. What is left is above 0x7C00 only when the exponent is all
		// ones and the mantissa is non-zero: 0xFC00 masks to 0x7C00, an infinity, and gives false,
		// while 0x7E00 gives true.
		return (v & 0x7FFF) > 0x7C00;
	}
	case TYPE_TAG_REAL + 1: {
		float v;
		memcpy(&v, ptr, 4);
		return std::isnan(v);
	}
	case TYPE_TAG_REAL + 2: {
		double v;
		memcpy(&v, ptr, 8);
		return std::isnan(v);
	}
	case TYPE_TAG_REAL + 3: {
		long double v;
		memcpy(&v, ptr, sizeof v);
		// NaN is the one value that differs from itself.
		return v != v;
	}
	default:
		return false;
	}
}

static error_value nan_error(void)
{
	return error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_FLOATING_POINT_NAN, 0);
}

// ---------------------------------------------------------------- boxing

pointer_t u_flat_to_data(const struct type *t, const unsigned char *val)
{
	// Boxing never returns null. A failure becomes a pointer to an error thunk, so callers that
	// need a plain object must test the result with pointer_is_thunk, as compare_record and
	// compare_array do.
	error_value err;
	struct data *d;
	if (t->tag == TYPE_TAG_BOOL || t->tag == TYPE_TAG_FLAT_OPTION) {
		d = u_data_alloc_option_mayfail(&err, file_line);
		if (!d)
			goto fail;
		da(d, option)->option = *val;
		da(d, option)->pointer = 0;
		return pointer_data(d);
	}
	// This test relies on the tags of the plain numbers lying below TYPE_TAG_BOOL. A NaN is turned
	// into an error here instead of being boxed.
	if (t->tag < TYPE_TAG_BOOL) {
		if (u_data_is_nan(t->tag, val)) {
			err = nan_error();
			goto fail;
		}
		d = u_data_alloc_flat_mayfail(t->tag, val, t->size, &err, file_line);
		if (!d)
			goto fail;
		return pointer_data(d);
	}
	if (t->tag == TYPE_TAG_FLAT_RECORD) {
		const struct flat_record *fr = type_def_flat_record(t);
		const struct record_definition *def = fr->definition;
		d = u_data_alloc_record_mayfail(def, &err, file_line);
		if (!d)
			goto fail;
		frame_s *body = da_record_frame(d);
		// Clears n_slots bytes rounded up to a multiple of four, so 5 slots clear 8 bytes. This
		// must come before the loop, which sets the flags of the slots that receive pointers.
		memset(body, 0, (def->n_slots + 3) & ~3u);
		for (uint32_t i = 0; i < def->n_entries; i++) {
			// A negative slot marks an entry that takes no room in the record, so there is nothing
			// to copy for it.
			int32_t s = def->entry_to_slot[i];
			if (s < 0)
				continue;
			const struct type *st = def->types[s];
			const struct type *sub = fr->entries[s].subtype;
			const unsigned char *src = val + fr->entries[s].flat_offset;
			// The record's own slot type decides the form. A flat slot takes the bytes directly
			// and must have exactly the type the flat record holds; a slot of another type
			// receives the field boxed by a recursive call.
			if (TYPE_TAG_IS_FLAT(st->tag)) {
				if (!type_is_same(st, sub))
					internal(file_line, "flat_to_data: copying between different types (%u,%u,%u) -> (%u,%u,%u)",
						 sub->tag, sub->size, sub->align, st->tag, st->size, st->align);
				memcpy(frame_var(body, s), src, st->size);
			} else {
				*frame_pointer(body, s) = u_flat_to_data(sub, src);
				// The flag tells later readers that the slot holds a pointer. If boxing the field
				// failed, that pointer leads to an error thunk and the record itself is still
				// returned.
				frame_set_flag(body, s);
			}
		}
		return pointer_data(d);
	}
	if (t->tag == TYPE_TAG_FLAT_ARRAY) {
		const struct flat_array *fa = type_def_flat_array(t);
		d = u_data_alloc_array_flat_mayfail(fa->element, fa->n_elements, fa->n_elements, false, &err, file_line);
		if (!d)
			goto fail;
		// The elements are copied as raw bytes with no NaN check; deep_eval_array_flat finds a NaN
		// later.
		memcpy(da_array_flat(d), val, t->size);
		return pointer_data(d);
	}
	internal(file_line, "flat_to_data: unknown type %u", t->tag);
fail:
	return u_pointer_error(err, nullptr, nullptr, file_line);
}

// Tells whether a thunk has its result, without waiting for it. A thunk that ended in an exception
// does not count as finished, so u_data_to_flat leaves it in the slot.
static bool thunk_is_finished(struct thunk *t)
{
	uint8_t tag = __atomic_load_n(&t->tag, __ATOMIC_ACQUIRE);
	if (tag == THUNK_TAG_RESULT)
		return true;
	// One result of a call with several results is ready only once the master thunk they share is.
	// The acquire loads keep reads of the result from moving ahead of the tag check.
	if (tag == THUNK_TAG_MULTI_RET_REFERENCE)
		return __atomic_load_n(&tk_multi_ret_master(t)->tag, __ATOMIC_ACQUIRE) == THUNK_TAG_RESULT;
	return false;
}

// Tries to replace a boxed value in a flat-typed slot by its bytes. True means the slot is flat on
// return, including when it already was; false means it still holds a pointer, possibly a shorter
// one after finished thunks were followed. It never waits.
bool u_data_to_flat(frame_s *fp, uint32_t slot)
{
	const struct type *t = frame_slot_type(fp, slot);
	if (!TYPE_TAG_IS_FLAT(t->tag))
		return false;
	// Following a thunk updates the slot in place and may uncover another thunk, so the flag and
	// the pointer are read again on every turn.
	while (frame_test_flag(fp, slot)) {
		pointer_t *ptr = frame_pointer(fp, slot);
		pointer_t p = *ptr;
		if (pointer_is_thunk(p)) {
			if (!thunk_is_finished(pointer_get_thunk(p)))
				return false;
			u_pointer_follow_thunk_(ptr, nullptr);
			continue;
		}
		struct data *d = pointer_get_data(p);
		if (d->tag == DATA_TAG_flat) {
			if (!data_is_flat_of_size(d, t->size))
				return false;
			// The bytes land on the place where the pointer was stored, so d had to be read out
			// first. The object is released last because it is the source of the copy.
			memcpy(frame_var(fp, slot), da_flat(d), t->size);
			frame_clear_flag(fp, slot);
			data_dereference(d);
			return true;
		}
		// A boxed option goes flat only into a slot of the flat option's
		// kind; in a slot of another type (a bool passed for an int by a
		// damaged call) its byte is not the slot's value.
		if (d->tag == DATA_TAG_option && (t->tag == TYPE_TAG_BOOL || t->tag == TYPE_TAG_FLAT_OPTION) &&
		    !da(d, option)->pointer && da(d, option)->option < 256) {
			*frame_var(fp, slot) = (unsigned char)da(d, option)->option;
			frame_clear_flag(fp, slot);
			data_dereference(d);
			return true;
		}
		// Whatever has no flat form here, such as a long integer or an option with a payload,
		// stays boxed.
		return false;
	}
	return true;
}

// Replaces *ptr by a shallow copy: the outer object is new and its children gain a reference. *ptr
// must be data, not a thunk. The caller's reference to the original is consumed on both outcomes,
// and on failure *ptr becomes an error pointer.
void u_struct_clone(pointer_t *ptr)
{
	struct data *orig = pointer_get_data(*ptr);
	struct data *copy;
	error_value err;
	switch (orig->tag) {
	case DATA_TAG_array_flat:
	case DATA_TAG_array_slice:
	case DATA_TAG_array_pointers:
	case DATA_TAG_array_same:
	case DATA_TAG_array_btree:
		// On success u_array_clone has already dealt with *ptr, so the code returns without the
		// release at the end; on failure the common path drops the original and stores the error.
		if (!u_array_clone(ptr, &err))
			goto fail;
		return;
	case DATA_TAG_array_incomplete: {
		struct data_array_incomplete *a = da(orig, array_incomplete);
		// The constructor is given the original's pointers uncounted. They are overwritten with
		// counted references only after the allocation succeeded, so a failure has no references
		// to undo.
		copy = u_data_alloc_array_incomplete(pointer_get_data(a->first), a->next, &err, file_line);
		if (!copy)
			goto fail;
		da(copy, array_incomplete)->first = u_pointer_reference_(&a->first, file_line);
		da(copy, array_incomplete)->next = u_pointer_reference_(&a->next, file_line);
		break;
	}
	case DATA_TAG_record: {
		const struct record_definition *def = da(orig, record)->definition;
		copy = u_data_alloc_record_mayfail(def, &err, file_line);
		if (!copy)
			goto fail;
		frame_s *from = da_record_frame(orig), *to = da_record_frame(copy);
		// The block copy duplicates pointers without counting them. The loop then stores a counted
		// reference in each flagged slot that is not null; without it both records would release
		// the same reference.
		memcpy(to, from, (size_t)def->n_slots * 4);
		for (uint32_t i = 0; i < def->n_slots; i++)
			if (frame_test_flag(from, i) && *frame_pointer(from, i))
				*frame_pointer(to, i) = u_pointer_reference_(frame_pointer(from, i), file_line);
		break;
	}
	case DATA_TAG_option: {
		copy = u_data_alloc_option_mayfail(&err, file_line);
		if (!copy)
			goto fail;
		struct data_option *o = da(orig, option);
		da(copy, option)->option = o->option;
		da(copy, option)->pointer = o->pointer ? u_pointer_reference_(&o->pointer, file_line) : 0;
		break;
	}
	default:
		internal(file_line, "struct_clone: invalid data tag %u", orig->tag);
	}
	// The original goes only after its children have been referenced for the copy, since this may
	// free it and drop its own references to them.
	data_dereference(orig);
	*ptr = pointer_data(copy);
	return;
fail:
	data_dereference(orig);
	*ptr = u_pointer_error(err, nullptr, nullptr, file_line);
}

// ---------------------------------------------------------------- long integer export

static bool export_too_large(mayfail_t mayfail)
{
	// Always ends in false, so an export can report the error and return in a single statement.
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NUMBER_DOESNT_FIT, 0), mayfail,
		      "integer too large for the target type");
	return false;
}

// The magnitude's low 64 bits; false when it has more.
static bool mpint_low64(const mpint *m, uint64_t *out)
{
	// The size in bits ignores the sign, so callers deal with negative numbers themselves.
	if (mpz_sizeinbase(m, 2) > 64)
		return false;
	// Limbs are joined from the most significant down, 32 bits at a time: a high limb of 1 and a
	// low limb of 5 give (1 << 32) | 5, which is 4294967301.
	uint64_t v = 0;
	size_t n = mpz_size(m);
	for (size_t i = n; i; i--)
		v = (v << 32) | (uint32_t)mpz_getlimbn(m, i - 1);
	*out = v;
	return true;
}

// Writes m as a signed integer of 1 << size_class bytes, so classes 0 to 3 give 1, 2, 4 and 8.
// When the number does not fit, nothing is written to ptr and the result is false.
bool u_mpint_export(const mpint *m, unsigned char *ptr, unsigned size_class, mayfail_t mayfail)
{
	switch (size_class) {
	case 0:
	case 1:
	case 2: {
		// For class 2 this is the only range check, so it relies on long being 32 bits wide. The
		// smaller classes narrow the range further: 200 passes here and is then refused for one
		// byte.
		if (!mpz_fits_slong_p(m))
			return export_too_large(mayfail);
		long v = mpz_get_si(m);
		if (size_class == 0) {
			if (v < -128 || v > 127)
				return export_too_large(mayfail);
			int8_t x = (int8_t)v;
			memcpy(ptr, &x, 1);
		} else if (size_class == 1) {
			if (v < -32768 || v > 32767)
				return export_too_large(mayfail);
			int16_t x = (int16_t)v;
			memcpy(ptr, &x, 2);
		} else {
			int32_t x = (int32_t)v;
			memcpy(ptr, &x, 4);
		}
		return true;
	}
	case 3: {
		int64_t x;
		if (mpz_fits_slong_p(m)) {
			x = mpz_get_si(m);
		} else {
			uint64_t u;
			if (!mpint_low64(m, &u))
				return export_too_large(mayfail);
			// Negating the unsigned magnitude gives the two's complement pattern, and unsigned
			// arithmetic makes that well defined even for 2^63.
			if (mpz_sgn(m) < 0)
				u = -u;
			x = (int64_t)u;
			// A sign that changed shows that the value needs more than 63 bits. 2^63 becomes
			// negative and is refused, while -2^63 keeps its sign and is accepted.
			if ((x < 0) != (mpz_sgn(m) < 0))
				return export_too_large(mayfail);
		}
		memcpy(ptr, &x, 8);
		return true;
	}
	default:
		internal(file_line, "mpint_export: invalid type %d", (int)size_class);
	}
}

bool u_mpint_export_unsigned(const mpint *m, unsigned char *ptr, unsigned size_class, mayfail_t mayfail)
{
	switch (size_class) {
	case 0:
	case 1:
	case 2: {
		// This check also refuses negative numbers, so the narrower classes need only an upper
		// bound.
		if (!mpz_fits_ulong_p(m))
			return export_too_large(mayfail);
		unsigned long v = mpz_get_ui(m);
		if (size_class == 0) {
			if (v > 0xFF)
				return export_too_large(mayfail);
			uint8_t x = (uint8_t)v;
			memcpy(ptr, &x, 1);
		} else if (size_class == 1) {
			if (v > 0xFFFF)
				return export_too_large(mayfail);
			uint16_t x = (uint16_t)v;
			memcpy(ptr, &x, 2);
		} else {
			uint32_t x = (uint32_t)v;
			memcpy(ptr, &x, 4);
		}
		return true;
	}
	case 3: {
		uint64_t u;
		// mpint_low64 looks at the magnitude alone, so without the separate sign test -5 would be
		// exported as 5.
		if (mpz_sgn(m) < 0 || !mpint_low64(m, &u))
			return export_too_large(mayfail);
		memcpy(ptr, &u, 8);
		return true;
	}
	default:
		internal(file_line, "mpint_export_unsigned: invalid type %d", (int)size_class);
	}
}

// ---------------------------------------------------------------- deep evaluation

// The work stack is a growable array whose capacity is the next power of
// two of its length.
static bool stack_push(pointer_t ***stack, size_t *len, pointer_t *slot, mayfail_t mayfail)
{
	size_t n = *len;
	// True for 0 and the powers of two, which are the lengths at which the block may be full:
	// pushes at lengths 0, 1, 2, 4 and 8 set the capacity to 1, 2, 4, 8 and 16. After pops the
	// same lengths may reallocate again, and the new capacity still exceeds the live length.
	if (!(n & (n - 1))) {
		size_t cap = n ? n * 2 : 1;
		void *b = *stack ? mem_realloc_position(*stack, cap * sizeof(pointer_t *), mayfail, file_line)
				 : mem_alloc_position(cap * sizeof(pointer_t *), mayfail, file_line);
		// *stack keeps its old value on failure; u_pointer_deep_eval frees it.
		if (!b)
			return false;
		*stack = (pointer_t **)b;
	}
	(*stack)[n] = slot;
	*len = n + 1;
	return true;
}

static bool push_if_set(pointer_t ***stack, size_t *len, pointer_t *slot, mayfail_t mayfail)
{
	// The evaluation loop reads through a popped slot without a null check, so empty slots must be
	// kept off the stack here.
	if (!*slot)
		return true;
	return stack_push(stack, len, slot, mayfail);
}

// NaN positions of a flat type: {real tag (low byte), byte offset (high byte)}.
typedef growable<uint16_t> nan_list;

// Adds the place of every real inside t to the list, descending into flat records and arrays. Only
// 8 bits are left for the offset, so it must stay below 256: a real at offset 8 is stored as its
// tag | 0x0800.
static bool nan_list_build(nan_list *l, const struct type *t, unsigned offset, mayfail_t mayfail)
{
	if (TYPE_TAG_IS_REAL(t->tag))
		return l->push((uint16_t)(t->tag | offset << 8), mayfail);
	if (t->tag == TYPE_TAG_FLAT_RECORD) {
		const struct flat_record *fr = type_def_flat_record(t);
		const struct record_definition *def = fr->definition;
		for (uint32_t s = 0; s < def->n_slots; s++)
			if (def->types[s] && fr->entries[s].subtype)
				if (!nan_list_build(l, fr->entries[s].subtype, offset + fr->entries[s].flat_offset, mayfail))
					return false;
	} else if (t->tag == TYPE_TAG_FLAT_ARRAY) {
		const struct flat_array *fa = type_def_flat_array(t);
		// Offsets grow by the element size: three 8-byte elements starting at offset 4 lie at 4,
		// 12 and 20.
		for (unsigned k = 0; k < fa->n_elements; k++)
			if (!nan_list_build(l, fa->element, offset + k * fa->element->size, mayfail))
				return false;
	}
	return true;
}

// Checks count values of type e lying one after another and reports the first NaN. The list of
// real positions is built once and applied to each value, so the type is not walked again for
// every element.
static bool nan_scan(const struct type *e, const unsigned char *ptr, size_t count, mayfail_t mayfail)
{
	// Integers, bools and flat options cannot hold a NaN, so the common arrays of them cost no
	// scan and no allocation.
	if (e->tag < TYPE_TAG_REAL || e->tag == TYPE_TAG_BOOL || e->tag == TYPE_TAG_FLAT_OPTION)
		return true;
	nan_list l;
	if (!nan_list_build(&l, e, 0, mayfail)) {
		l.release();
		return false;
	}
	bool ok = true;
	// The low byte of a list item gives the real's tag and the high byte its offset in the value.
	// The break leaves only the inner loop; ok ends the outer one.
	for (size_t i = 0; i < count && ok; i++)
		for (size_t k = 0; k < l.n; k++)
			if (u_data_is_nan((uint8_t)l.p[k], ptr + i * e->size + (l.p[k] >> 8))) {
				fatal_mayfail(nan_error(), mayfail, "NaN");
				ok = false;
				break;
			}
	l.release();
	return ok;
}

// Besides being the default method, this function's address serves as a mark:
// u_frame_pointer_deep_eval compares against it to skip objects that have nothing to walk.
static bool deep_eval_nothing(struct data *, pointer_t ***, size_t *, mayfail_t)
{
	return true;
}

static bool deep_eval_flat(struct data *d, pointer_t ***, size_t *, mayfail_t mayfail)
{
	if (u_data_is_nan(da(d, flat)->data_type, da_flat(d))) {
		fatal_mayfail(nan_error(), mayfail, "NaN");
		return false;
	}
	return true;
}

static bool deep_eval_record(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	const struct record_definition *def = da(d, record)->definition;
	frame_s *body = da_record_frame(d);
	// Slots are pushed from the last to the first so that they are popped, and thus evaluated, in
	// ascending order.
	for (uint32_t s = def->n_slots; s; ) {
		s--;
		if (frame_test_flag(body, s)) {
			if (!push_if_set(stack, len, frame_pointer(body, s), mayfail))
				return false;
		} else if (def->types[s] && u_data_is_nan(def->types[s]->tag, frame_var(body, s))) {
			fatal_mayfail(nan_error(), mayfail, "NaN");
			return false;
		}
	}
	return true;
}

static bool deep_eval_option(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	return push_if_set(stack, len, &da(d, option)->pointer, mayfail);
}

static bool deep_eval_array_flat(struct data *d, pointer_t ***, size_t *, mayfail_t mayfail)
{
	struct data_array_flat *a = da(d, array_flat);
	return nan_scan(a->type, a->flat_data_minimum, a->n_used_entries, mayfail);
}

static bool deep_eval_array_slice(struct data *d, pointer_t ***, size_t *, mayfail_t mayfail)
{
	struct data_array_slice *a = da(d, array_slice);
	// The slice stores its data pointer reduced by data_array_offset, so the offset is added back
	// to reach the first element.
	return nan_scan(a->type, a->flat_data_minus_data_array_offset + data_array_offset, a->n_entries, mayfail);
}

static bool deep_eval_array_pointers(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	struct data_array_pointers *a = da(d, array_pointers);
	// Pushed in reverse so that the elements are evaluated in index order.
	for (uint32_t i = a->n_used_entries; i; i--)
		if (!push_if_set(stack, len, &a->pointer[i - 1], mayfail))
			return false;
	return true;
}

static bool deep_eval_array_same(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	// A single pointer is pushed, however long the array is.
	return push_if_set(stack, len, &da(d, array_same)->pointer, mayfail);
}

static bool deep_eval_array_btree(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	struct data_array_btree *b = da(d, array_btree);
	for (unsigned i = b->n_used_btree_entries; i; i--)
		if (!push_if_set(stack, len, &b->btree[i - 1].node, mayfail))
			return false;
	return true;
}

// A slot on the deep evaluation's stack with this bit set in its address
// must hold an array once evaluated: the rest of an incomplete array, which
// a boxed variable appended lazily may have made a value of another kind.
#define DEEP_EVAL_ARRAY_REST ((uintptr_t)1)

// The rest is pushed after the first part and is therefore evaluated before it. Its null check is
// made here because stack_push, unlike push_if_set, has none. The mark needs slot addresses to be
// even.
static bool deep_eval_array_incomplete(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	struct data_array_incomplete *a = da(d, array_incomplete);
	return push_if_set(stack, len, &a->first, mayfail) &&
	       (!a->next || stack_push(stack, len, (pointer_t *)((uintptr_t)&a->next | DEEP_EVAL_ARRAY_REST), mayfail));
}

static bool deep_eval_function_reference(struct data *d, pointer_t ***stack, size_t *len, mayfail_t mayfail)
{
	struct data_function_reference *fr = da(d, function_reference);
	// Only curried arguments that are pointers are pushed; flat ones stay where they are.
	for (uint32_t i = fr->n_curried_arguments; i; i--) {
		struct function_argument *a = &fr->arguments[i - 1];
		if (a->tag == TYPE_TAG_pointer && !push_if_set(stack, len, &a->u.ptr, mayfail))
			return false;
	}
	// An indirect reference leads on to the reference or value it was made over, whose own method
	// then continues; a direct one ends at the slot that holds the function.
	if (fr->is_indirect)
		return push_if_set(stack, len, &fr->u.indirect, mayfail);
	return push_if_set(stack, len, &fr->u.direct->function, mayfail);
}

// The key is the address of a slot, not of the object it points to. The entry must stay the first
// member, because tree entries are cast to nodes and freed through the entry's address.
struct visited_node {
	struct tree_entry entry;
	pointer_t *key;
};

// Searches the tree by slot address. On a miss with link given, it also hands back the empty place
// and its side, which tree_insert_after_find_impl needs; the tree must not change in between.
static struct visited_node *visited_find(struct tree *t, pointer_t *key, struct tree_entry ***link, uint8_t *side)
{
	struct tree_entry **l = &t->root;
	uint8_t s = TREE_ROOT;
	while (*l) {
		struct visited_node *n = (struct visited_node *)*l;
		if (n->key == key)
			return n;
		// Side 1 takes the larger addresses and side 0 the smaller. An empty tree leaves side at
		// TREE_ROOT.
		s = (uintptr_t)key > (uintptr_t)n->key;
		l = &(*l)->children[s];
	}
	if (link) {
		*link = l;
		*side = s;
	}
	return nullptr;
}

static void visited_free(struct tree *t)
{
	while (t->root) {
		struct tree_entry *e = t->root;
		tree_delete(e);
		mem_free(e);
	}
}

// Evaluates the value in *ptr and what it reaches, using a heap stack instead of recursion, so
// deep values do not use up the C stack. It returns GO when done, EXCEPTION with an error thunk in
// *thunk, or the wait result of an unfinished thunk. The stack and the tree are freed in each
// case, so a call after a wait walks from ptr again.
void *u_pointer_deep_eval(pointer_t *ptr, frame_s *fp, const code_t *ip, struct thunk **thunk)
{
	pointer_t **stack = nullptr;
	size_t stack_len = 0;
	struct tree visited;
	tree_init(&visited);
	error_value err;
	void *ret;
	pointer_t *cur = ptr;
	bool array_rest = false;
	for (;;) {
		// Repeats until the slot holds data, as one followed thunk may lead to another.
		while (pointer_is_thunk(*cur)) {
			// A synchronous run has no execution to park.
			struct execution_control *ex = frame_execution_control(fp);
			void *r = u_pointer_follow_thunk_(cur, ex ? &ex->wait[0] : nullptr);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			// The caller receives its own reference to the exception thunk; the one in the slot
			// stays in place.
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
				*thunk = pointer_get_thunk(u_pointer_reference_(cur, file_line));
				ret = POINTER_FOLLOW_THUNK_EXCEPTION;
				goto done;
			}
			u_pointer_follow_wait(fp, ip);
			ret = r;
			goto done;
		}
		{
			struct data *d = pointer_get_data(*cur);
			// The comparison relies on the array tags being the lowest ones, up to
			// DATA_TAG_array_incomplete.
			if (array_rest && d->tag > DATA_TAG_array_incomplete) {
				err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0);
				goto error;
			}
			size_t before = stack_len;
			if (!data_methods[d->tag].deep_eval(d, &stack, &stack_len, &err))
				goto error;
			// Only slots whose object pushed something are remembered; the others cost little to
			// look at again. An object reached through two slots is expanded twice, but its inner
			// slots have the same addresses both times, so those already expanded are skipped and
			// shared parts are not walked repeatedly.
			if (stack_len != before) {
				struct tree_entry **link;
				uint8_t side;
				// Cannot be found: the pop loop below passes on only slots missing from the tree,
				// and the tree is empty for the first one.
				if (visited_find(&visited, cur, &link, &side))
					internal(file_line, "pointer_deep_eval: pointer %p is already in the tree", (void *)cur);
				struct visited_node *n = (struct visited_node *)mem_alloc_position(sizeof(struct visited_node), &err, file_line);
				if (!n)
					goto error;
				n->key = cur;
				tree_insert_after_find_impl(&n->entry, side, link);
			}
		}
		// A slot can be pushed more than once before its first visit, so the check is made on
		// popping and not only on pushing.
		for (;;) {
			if (!stack_len) {
				ret = POINTER_FOLLOW_THUNK_GO;
				goto done;
			}
			cur = stack[--stack_len];
			// The mark has to be read and then stripped before cur is used as an address.
			array_rest = (uintptr_t)cur & DEEP_EVAL_ARRAY_REST;
			cur = (pointer_t *)((uintptr_t)cur & ~DEEP_EVAL_ARRAY_REST);
			if (!visited_find(&visited, cur, nullptr, nullptr))
				break;
		}
	}
error:
	*thunk = pointer_get_thunk(u_pointer_error(err, fp, ip, file_line));
	ret = POINTER_FOLLOW_THUNK_EXCEPTION;
done:
	if (stack)
		mem_free(stack);
	visited_free(&visited);
	return ret;
}

void *u_frame_pointer_deep_eval(frame_s *fp, const code_t *ip, uint32_t slot, struct thunk **thunk)
{
	// A clear flag on a flat-typed slot means the bytes are the value, so a NaN scan is the whole
	// evaluation. A clear flag on a pointer-typed slot means something only when the pointer is
	// null.
	if (!frame_test_flag(fp, slot)) {
		const struct type *t = frame_slot_type(fp, slot);
		if (TYPE_TAG_IS_FLAT(t->tag)) {
			error_value err;
			if (!nan_scan(t, frame_var(fp, slot), 1, &err)) {
				*thunk = pointer_get_thunk(u_pointer_error(err, fp, ip, file_line));
				return POINTER_FOLLOW_THUNK_EXCEPTION;
			}
			return POINTER_FOLLOW_THUNK_GO;
		}
		if (!*frame_pointer(fp, slot))
			return POINTER_FOLLOW_THUNK_GO;
	}
	// An object that holds no value to evaluate (a resource such as a
	// handle, a function): nothing to walk.
	pointer_t p = *frame_pointer(fp, slot);
	// A thunk must take the full path even if its result turns out to be such an object, so it is
	// tested before its data is looked at.
	if (!pointer_is_thunk(p) && data_methods[pointer_get_data(p)->tag].deep_eval == deep_eval_nothing)
		return POINTER_FOLLOW_THUNK_GO;
	return u_pointer_deep_eval(frame_pointer(fp, slot), fp, ip, thunk);
}

// ---------------------------------------------------------------- comparison

struct data_compare_entry {
	// One pair on the comparison stack. Both pointers are borrowed: whoever pushed the pair keeps
	// the objects alive until it is finished, which is why values boxed for a step are held in the
	// parent's state.
	struct data *left;
	struct data *right;
	uint8_t tag;
	// Releases what state holds. It is called when the pair turns out equal, and for the pairs
	// still open when the comparison ends early.
	void (*cleanup)(struct data_compare_entry *);
	uintptr_t state[4];
};

// Reduces a result to -1, 0 or 1. This matters because compare methods give 2 and -2 meanings of
// their own, and a raw byte difference could equal either.
static int sign_of(int c)
{
	return (c > 0) - (c < 0);
}

// Compares two numbers, each given as an object or as flat bytes of the given type. Objects are
// first brought to flat bytes of a common type where possible. An object's own type replaces the
// type passed in.
int u_data_compare_numbers(uint8_t type, unsigned char *flat1, struct data *d1, unsigned char *flat2, struct data *d2)
{
	unsigned char b1[16], b2[16];
	if (d1) {
		switch (d1->tag) {
		case DATA_TAG_flat:
			type = da(d1, flat)->data_type;
			flat1 = da_flat(d1);
			break;
		case DATA_TAG_longint:
			// The left side is converted before the right one is looked at, so a long integer on
			// the left has to fetch the type from the right object here.
			if (type == TYPE_TAG_UNKNOWN && d2 && d2->tag == DATA_TAG_flat)
				type = da(d2, flat)->data_type;
			flat1 = nullptr;
			// A failed export is no error here, hence the silent mode. It leaves flat1 null, which
			// the end of the function reads as a long integer outside the type.
			if (TYPE_TAG_IS_INT(type) && u_mpint_export(&da(d1, longint)->mp, b1, type - TYPE_TAG_INT, MAYFAIL_SILENT))
				flat1 = b1;
			break;
		case DATA_TAG_option:
			type = TYPE_TAG_FLAT_OPTION;
			// An option number above 255 has no flat form, so it orders after the other side.
			if (da(d1, option)->option > 255)
				return 1;
			b1[0] = (unsigned char)da(d1, option)->option;
			flat1 = b1;
			break;
		default:
			internal(file_line, "data_compare_numbers: invalid tag %u", d1->tag);
		}
	}
	if (d2) {
		switch (d2->tag) {
		case DATA_TAG_flat:
			type = da(d2, flat)->data_type;
			flat2 = da_flat(d2);
			break;
		case DATA_TAG_longint:
			flat2 = nullptr;
			if (TYPE_TAG_IS_INT(type) && u_mpint_export(&da(d2, longint)->mp, b2, type - TYPE_TAG_INT, MAYFAIL_SILENT))
				flat2 = b2;
			break;
		case DATA_TAG_option:
			type = TYPE_TAG_FLAT_OPTION;
			if (da(d2, option)->option > 255)
				return -1;
			b2[0] = (unsigned char)da(d2, option)->option;
			flat2 = b2;
			break;
		default:
			internal(file_line, "data_compare_numbers: invalid tag %u", d2->tag);
		}
	}
	if (flat1 && flat2)
		return sign_of(type_memcmp(flat1, flat2, type_get_from_tag(type), 1));
	// With just one flat side, that side comes first, whatever the sign of the long integer: an
	// int32 5 orders before a long integer that does not fit in 32 bits. Two unconverted long
	// integers are compared by value.
	if (flat1)
		return -1;
	if (flat2)
		return 1;
	return sign_of(mpz_cmp(&da(d1, longint)->mp, &da(d2, longint)->mp));
}

static int compare_numbers(struct data_compare_entry *e, pointer_t *, bool)
{
	return u_data_compare_numbers(TYPE_TAG_UNKNOWN, nullptr, e->left, nullptr, e->right);
}

static void cleanup_nothing(struct data_compare_entry *)
{
}

// state[0]: the next field; state[1]: a flat field boxed for the last step.
static void cleanup_record(struct data_compare_entry *e)
{
	// Zeroing the state after the release makes a second call harmless; compare_record calls this
	// on each step and u_data_compare calls it again at the end.
	if (e->state[1]) {
		pointer_dereference((pointer_t)e->state[1]);
		e->state[1] = 0;
	}
}

// Works in steps. When a field needs a comparison of objects, it stores the next field's number,
// returns 2 with the pair in out, and is called again with first false once that pair proved
// equal.
static int compare_record(struct data_compare_entry *e, pointer_t *out, bool first)
{
	if (first) {
		e->state[0] = 0;
		e->state[1] = 0;
		e->cleanup = cleanup_record;
	}
	cleanup_record(e);
	const struct record_definition *def = da(e->left, record)->definition;
	frame_s *l = da_record_frame(e->left), *r = da_record_frame(e->right);
	for (uint32_t i = (uint32_t)e->state[0]; i < def->n_entries; i++) {
		int32_t s = def->entry_to_slot[i];
		if (s < 0)
			continue;
		bool fl = frame_test_flag(l, s), fr = frame_test_flag(r, s);
		const struct type *st = def->types[s];
		// Both sides hold pointers, or the slot's type is never flat: such fields are compared as
		// objects. A null pointer orders before a non-null one, and two nulls are equal.
		if ((fl && fr) || !TYPE_TAG_IS_FLAT(st->tag)) {
			pointer_t pl = *frame_pointer(l, s), pr = *frame_pointer(r, s);
			if (!pl || !pr) {
				if (pl != pr)
					return pl ? 1 : -1;
				continue;
			}
			e->state[0] = i + 1;
			out[0] = pl;
			out[1] = pr;
			return 2;
		}
		if (st->tag == TYPE_TAG_FLAT_RECORD || st->tag == TYPE_TAG_FLAT_ARRAY) {
			// A flat composite field: compare bytes when both are flat,
			// else box the flat side and compare the objects.
			if (!fl && !fr) {
				int c = type_memcmp(frame_var(l, s), frame_var(r, s), st, 1);
				if (c)
					return sign_of(c);
				continue;
			}
			// Exactly one side is flat at this point, so the flat one is boxed in the other's
			// place. An error thunk means the box could not be made and is passed on as -2.
			pointer_t boxed = u_flat_to_data(st, fl ? frame_var(r, s) : frame_var(l, s));
			if (pointer_is_thunk(boxed)) {
				pointer_dereference(boxed);
				return -2;
			}
			// The box has to outlive the comparison of the pair, which takes no references, so it
			// stays in the state until the next step or the cleanup.
			e->state[1] = boxed;
			e->state[0] = i + 1;
			out[0] = fl ? *frame_pointer(l, s) : boxed;
			out[1] = fr ? *frame_pointer(r, s) : boxed;
			return 2;
		}
		// At least one side is flat here; the other may be a boxed number, whose object is passed
		// in place of its bytes.
		int c = u_data_compare_numbers(st->tag,
					      fl ? nullptr : frame_var(l, s), fl ? pointer_get_data(*frame_pointer(l, s)) : nullptr,
					      fr ? nullptr : frame_var(r, s), fr ? pointer_get_data(*frame_pointer(r, s)) : nullptr);
		if (c)
			return c;
	}
	return 0;
}

static int compare_option(struct data_compare_entry *e, pointer_t *out, bool first)
{
	// A second call comes only after the payloads compared equal, and the option numbers were
	// already equal then.
	if (!first)
		return 0;
	struct data_option *l = da(e->left, option), *r = da(e->right, option);
	if (l->option != r->option)
		return l->option < r->option ? -1 : 1;
	// An option without a payload orders before one with a payload.
	if (!l->pointer || !r->pointer) {
		if (l->pointer != r->pointer)
			return l->pointer ? 1 : -1;
		return 0;
	}
	out[0] = l->pointer;
	out[1] = r->pointer;
	return 2;
}

// Arrays: state[0] position, state[1] end, state[2] and state[3] elements
// boxed by the last step.
struct array_run {
	// The stretch of an array found at one position: count flat elements of the given type, or,
	// when flat is null, the slot of a pointer element.
	unsigned char *flat;
	const struct type *type;
	uint32_t count;
	pointer_t *ptr;
};

static uint32_t array_compare_callback(unsigned char *flat, const struct type *type, uint32_t n_elements, pointer_t *ptr, void *context)
{
	// Zero elements stand for a thunk inside the array. Comparison takes evaluated values only, so
	// this stops the program.
	if (!n_elements)
		internal(file_line, "array_compare_callback: unexpected thunk");
	struct array_run *run = (struct array_run *)context;
	run->flat = flat;
	run->type = type;
	run->count = n_elements;
	run->ptr = ptr;
	// Returning 0 ends the iteration after one run, which is why array_run_fetch treats a true
	// result from the iterator as impossible.
	return 0;
}

static void array_run_fetch(struct data *a, array_index pos, struct array_run *run)
{
	pointer_t slot = pointer_data(a);
	// The iterator receives the index by address, so it works on a copy and the position kept in
	// the entry's state stays valid.
	array_index idx = index_copy(pos);
	if (u_array_btree_iterate(&slot, &idx, array_compare_callback, run))
		internal(file_line, "data_compare_array: iterator unexpectedly succeeded");
	index_free(idx);
}

static void array_drop_boxed(struct data_compare_entry *e)
{
	for (int k = 2; k < 4; k++)
		if (e->state[k]) {
			pointer_dereference((pointer_t)e->state[k]);
			e->state[k] = 0;
		}
}

static void cleanup_array(struct data_compare_entry *e)
{
	index_free((array_index)e->state[0]);
	index_free((array_index)e->state[1]);
	e->state[0] = e->state[1] = 0;
	array_drop_boxed(e);
}

static int compare_array(struct data_compare_entry *e, pointer_t *out, bool first)
{
	if (first) {
		array_index l1 = u_array_len(e->left);
		array_index l2 = u_array_len(e->right);
		// Length decides before content, so [9] orders before [1, 1]. Both lengths are freed by
		// hand here because cleanup_array has not been installed yet.
		if (!index_eq_index(l1, l2)) {
			int r = index_ge_index(l1, l2) ? 1 : -1;
			index_free(l1);
			index_free(l2);
			return r;
		}
		index_free(l2);
		e->state[0] = 0;
		// The entry now owns l1 as the end position; cleanup_array frees it.
		e->state[1] = l1;
		e->state[2] = e->state[3] = 0;
		e->cleanup = cleanup_array;
	}
	array_drop_boxed(e);
	for (;;) {
		array_index pos = (array_index)e->state[0];
		if (index_ge_index(pos, (array_index)e->state[1]))
			return 0;
		struct array_run rl, rr;
		array_run_fetch(e->left, pos, &rl);
		array_run_fetch(e->right, pos, &rr);
		if (rl.flat && rr.flat) {
			// The two arrays may be split differently, so only the shared part is compared: runs
			// of 10 and 4 elements compare 4 and move the position on by 4.
			uint32_t n = rl.count < rr.count ? rl.count : rr.count;
			int c = type_memcmp(rl.flat, rr.flat, rl.type, n);
			if (c)
				return sign_of(c);
			index_add(&pos, n);
			// index_add takes pos by address, so the updated index has to be written back to the
			// state that owns it.
			e->state[0] = pos;
			continue;
		}
		pointer_t p[2];
		struct array_run *runs[2] = { &rl, &rr };
		for (int k = 0; k < 2; k++) {
			// When either side holds pointers, one element is compared at a time, and a flat
			// element is boxed to match. If the second box fails, the first is already in the
			// state and cleanup_array releases it.
			if (runs[k]->flat) {
				pointer_t b = u_flat_to_data(runs[k]->type, runs[k]->flat);
				if (pointer_is_thunk(b)) {
					pointer_dereference(b);
					return -2;
				}
				e->state[2 + k] = b;
				p[k] = b;
			} else {
				p[k] = *runs[k]->ptr;
			}
		}
		index_add(&pos, 1);
		// The position is moved past this element before the pair is handed out, so the next step
		// begins after it.
		e->state[0] = pos;
		out[0] = p[0];
		out[1] = p[1];
		return 2;
	}
}

// state[0], state[1]: argument lists; state[2]: their length; state[3]: arguments left.
static void cleanup_function_reference(struct data_compare_entry *e)
{
	if (e->state[0])
		mem_free((void *)e->state[0]);
	if (e->state[1])
		mem_free((void *)e->state[1]);
	e->state[0] = e->state[1] = 0;
}

// A link of a reference chain: a reference may have been made over a value
// of another kind (a boxed variable may hold anything), which then stands
// for the function.
static bool is_chain_link(struct data *r)
{
	return da_tag(r) == DATA_TAG_function_reference;
}

// Gathers the curried arguments along a chain of references, and the function or other value at
// its end. Links run from the outermost inwards, each from its last argument to its first: a
// reference adding c over one holding a, b gives c, b, a. The caller frees the list.
static struct function_argument **collect_arguments(struct data *d, size_t *n, pointer_t *function)
{
	size_t count = 0;
	for (struct data *r = d;;) {
		struct data_function_reference *fr = da(r, function_reference);
		count += fr->n_curried_arguments;
		if (!fr->is_indirect) {
			*function = fr->u.direct->function;
			break;
		}
		if (!is_chain_link(pointer_get_data(fr->u.indirect))) {
			*function = fr->u.indirect;
			break;
		}
		r = pointer_get_data(fr->u.indirect);
	}
	// The extra byte keeps the size above zero when there are no arguments.
	struct function_argument **list = (struct function_argument **)mem_alloc_position(count * sizeof(*list) + 1, nullptr, file_line);
	size_t k = 0;
	for (struct data *r = d;;) {
		struct data_function_reference *fr = da(r, function_reference);
		for (uint32_t i = fr->n_curried_arguments; i; i--)
			list[k++] = &fr->arguments[i - 1];
		if (!fr->is_indirect || !is_chain_link(pointer_get_data(fr->u.indirect)))
			break;
		r = pointer_get_data(fr->u.indirect);
	}
	*n = count;
	return list;
}

static int compare_function_reference(struct data_compare_entry *e, pointer_t *out, bool first)
{
	if (first) {
		size_t n1, n2;
		pointer_t f1, f2;
		struct function_argument **l1 = collect_arguments(e->left, &n1, &f1);
		struct function_argument **l2 = collect_arguments(e->right, &n2, &f2);
		// The lists go into the state, and the cleanup is set, before the early returns below, so
		// they are freed on those paths too.
		e->state[0] = (uintptr_t)l1;
		e->state[1] = (uintptr_t)l2;
		e->cleanup = cleanup_function_reference;
		// Functions order by address, then by the number of arguments, and only then by the
		// arguments themselves.
		if (f1 != f2)
			return f1 < f2 ? -1 : 1;
		if (n1 != n2)
			return n1 < n2 ? -1 : 1;
		e->state[2] = n1;
		e->state[3] = n1;
	}
	struct function_argument **l1 = (struct function_argument **)e->state[0];
	struct function_argument **l2 = (struct function_argument **)e->state[1];
	while (e->state[3]) {
		// Counting down undoes the reversed order of the list, so c, b, a is compared as a, b, c.
		// The count is stored before a pair is handed out, so the next step resumes after it.
		size_t k = --e->state[3];
		struct function_argument *a1 = l1[k], *a2 = l2[k];
		bool p1 = a1->tag == TYPE_TAG_pointer, p2 = a2->tag == TYPE_TAG_pointer;
		if (p1 && p2) {
			out[0] = a1->u.ptr;
			out[1] = a2->u.ptr;
			return 2;
		}
		// At least one argument is flat, and its tag gives the type; a boxed partner is passed as
		// an object.
		int c = u_data_compare_numbers(p1 ? a2->tag : a1->tag,
					      p1 ? nullptr : a1->u.slot, p1 ? pointer_get_data(a1->u.ptr) : nullptr,
					      p2 ? nullptr : a2->u.slot, p2 ? pointer_get_data(a2->u.ptr) : nullptr);
		if (c)
			return c;
	}
	return 0;
}

static int compare_resource(struct data_compare_entry *e, pointer_t *, bool)
{
	// Resources have no content to compare, so they order by address, and only a resource and
	// itself are equal.
	uintptr_t a = (uintptr_t)e->left, b = (uintptr_t)e->right;
	return (a > b) - (a < b);
}

static int compare_nothing(struct data_compare_entry *e, pointer_t *, bool)
{
	internal(file_line, "data_compare_nothing: comparing tags %u, %u", e->left->tag, e->right->tag);
}

static bool compare_push(struct data_compare_entry **st, size_t *n, pointer_t l, pointer_t r)
{
	size_t k = *n;
	// Grows at lengths 0, 1, 2, 4 and so on, like stack_push. Growing may move the entries, so a
	// pointer to one must not be kept across a push.
	if (!(k & (k - 1))) {
		size_t cap = k ? k * 2 : 1;
		void *b = *st ? mem_realloc_position(*st, cap * sizeof(**st), MAYFAIL_SILENT, file_line)
			      : mem_alloc_position(cap * sizeof(**st), MAYFAIL_SILENT, file_line);
		if (!b)
			return false;
		*st = (struct data_compare_entry *)b;
	}
	struct data_compare_entry *e = &(*st)[k];
	// Both pointers must lead to data, since thunks are not followed; the values have to be
	// evaluated beforehand.
	e->left = pointer_get_data(l);
	e->right = pointer_get_data(r);
	e->tag = e->left->tag;
	// A harmless default, as the pair may be decided by compare_step before its method can install
	// a cleanup of its own.
	e->cleanup = cleanup_nothing;
	e->state[0] = e->state[1] = e->state[2] = e->state[3] = 0;
	*n = k + 1;
	return true;
}

// The class of values whose compare method can take the other's: arrays,
// numbers, options, records, function references, resources.
static unsigned compare_class(const struct data *d)
{
	// All array forms share a class, so a flat array and a tree-shaped one with equal elements can
	// be equal. This needs the array tags to be the lowest.
	if (d->tag <= DATA_TAG_array_incomplete)
		return 0;
	if (d->tag == DATA_TAG_longint)
		return DATA_TAG_flat;
	return d->tag;
}

// Values of two kinds, numbers of two types or records of two definitions
// (a boxed variable may hold a value of any kind): ordered by what they are,
// never by a compare method made for the other. 0 when the method applies.
static int compare_kinds(const struct data *l, const struct data *r)
{
	unsigned cl = compare_class(l), cr = compare_class(r);
	if (cl != cr)
		return cl < cr ? -1 : 1;
	uintptr_t kl = 0, kr = 0;
	if (cl == DATA_TAG_flat) {
		// A long integer is an int of any size.
		kl = l->tag == DATA_TAG_flat ? da(l, flat)->data_type : TYPE_TAG_UNKNOWN;
		kr = r->tag == DATA_TAG_flat ? da(r, flat)->data_type : TYPE_TAG_UNKNOWN;
		// A long integer beside an int of any size is left to the compare method, while one beside
		// a real is ordered by type alone.
		if ((kl == TYPE_TAG_UNKNOWN && TYPE_TAG_IS_INT(kr)) || (kr == TYPE_TAG_UNKNOWN && TYPE_TAG_IS_INT(kl)))
			return 0;
	} else if (cl == DATA_TAG_record) {
		kl = (uintptr_t)da(l, record)->definition;
		kr = (uintptr_t)da(r, record)->definition;
	}
	// Records of different definitions order by the definitions' addresses; equal keys let the
	// method decide.
	return kl == kr ? 0 : kl < kr ? -1 : 1;
}

static int compare_step(struct data_compare_entry *e, pointer_t *pair, bool first)
{
	// The shortcuts apply only when a pair is new. An object is equal to itself without being
	// walked, which saves work on shared parts.
	if (first) {
		if (e->left == e->right)
			return 0;
		if (int c = compare_kinds(e->left, e->right))
			return c;
	}
	return data_methods[e->tag].compare(e, pair, first);
}

// Walks both values in depth with its own stack instead of recursion. A step returns 0 for equal
// so far, -1 or 1 for a decided order, 2 for a further pair to compare, and -2 for lack of memory.
// The order is returned as -1, 0 or 1; -2 is reported through mayfail and returned too.
int u_data_compare(struct data *d1, struct data *d2, mayfail_t mayfail)
{
	struct data_compare_entry *st = nullptr;
	size_t n = 0;
	pointer_t pair[2];
	int r;
	if (!compare_push(&st, &n, pointer_data(d1), pointer_data(d2))) {
		r = -2;
		goto out;
	}
	r = compare_step(&st[0], pair, true);
	for (;;) {
		if (r == 2) {
			if (!compare_push(&st, &n, pair[0], pair[1])) {
				r = -2;
				break;
			}
			r = compare_step(&st[n - 1], pair, true);
			continue;
		}
		if (r != 0)
			break;
		// The pair is equal, so its state is released and its parent resumes with first false.
		// When the last pair is popped, the values are equal.
		st[n - 1].cleanup(&st[n - 1]);
		if (!--n)
			break;
		r = compare_step(&st[n - 1], pair, false);
	}
	// After a difference or a failure the open pairs still hold boxes, indexes or lists. When the
	// values were equal, n is 0 and nothing is left to do.
	for (size_t i = 0; i < n; i++)
		st[i].cleanup(&st[i]);
out:
	if (st)
		mem_free(st);
	if (r == -2)
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory while comparing values");
	return r;
}

void data_fill_eval_methods(void)
{
	// The defaults must be set first, since the lines below replace them. A tag that gets no
	// method, such as the long integer for deep evaluation, keeps its default.
	for (unsigned t = 0; t < TAG_N; t++) {
		data_methods[t].deep_eval = deep_eval_nothing;
		data_methods[t].compare = compare_nothing;
	}
	data_methods[DATA_TAG_array_flat].deep_eval = deep_eval_array_flat;
	data_methods[DATA_TAG_array_slice].deep_eval = deep_eval_array_slice;
	data_methods[DATA_TAG_array_pointers].deep_eval = deep_eval_array_pointers;
	data_methods[DATA_TAG_array_same].deep_eval = deep_eval_array_same;
	data_methods[DATA_TAG_array_btree].deep_eval = deep_eval_array_btree;
	data_methods[DATA_TAG_array_incomplete].deep_eval = deep_eval_array_incomplete;
	data_methods[DATA_TAG_flat].deep_eval = deep_eval_flat;
	data_methods[DATA_TAG_record].deep_eval = deep_eval_record;
	data_methods[DATA_TAG_option].deep_eval = deep_eval_option;
	data_methods[DATA_TAG_function_reference].deep_eval = deep_eval_function_reference;
	// Relies on the array tags being consecutive from array_flat to array_incomplete.
	for (unsigned t = DATA_TAG_array_flat; t <= DATA_TAG_array_incomplete; t++)
		data_methods[t].compare = compare_array;
	data_methods[DATA_TAG_flat].compare = compare_numbers;
	data_methods[DATA_TAG_longint].compare = compare_numbers;
	data_methods[DATA_TAG_record].compare = compare_record;
	data_methods[DATA_TAG_option].compare = compare_option;
	data_methods[DATA_TAG_function_reference].compare = compare_function_reference;
	data_methods[DATA_TAG_resource].compare = compare_resource;
}
