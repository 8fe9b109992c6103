// Save descriptions: how each object describes itself to the cache writer.
#include "data/data-save.h"
#include "data/data.h"

#include <cstring>

// ---------------------------------------------------------------- walkers

static void *get_field(const struct save_descriptor *sd)
{
	// The field holds a plain pointer to the block. Fields whose pointer carries a tag or is
	// packed into an index have getters of their own, get_pointer and get_index.
	return *(void **)sd->field;
}

// Adding also works on tagged pointers: the tag is the lowest bit, so an even delta leaves it
// alone. A field holding 0x1001 moved by 0x200 becomes 0x1201.
static void relocate_add(void *field, uintptr_t delta)
{
	*(uintptr_t *)field += delta;
}

static void on_copy_nothing(void *)
{
}

// A raw block's extent comes from the descriptor itself, so whoever calls sub_add must pass align
// and size for it. Nothing inside the block is followed.
static bool describe_raw(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable)
{
	*align = sd->align;
	*size = sd->size;
	*subs = nullptr;
	*subs_len = 0;
	*writeable = false;
	return true;
}

// Descriptor arrays are one allocation each, sized before they are filled.
static struct save_descriptor *subs_alloc(size_t n)
{
	// With 4-byte pointers a descriptor takes 16 bytes, and 0xFFFFFFF of them plus the extra byte
	// need 0xFFFFFFF1, which still fits 32 bits. One more would wrap the size to a single byte.
	if (n > 0xFFFFFFFu) {
		error_value e = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		fatal_mayfail(e, MAYFAIL_SILENT, "allocation size overflow: %llu + %llu * %llu", 0ULL,
			      (unsigned long long)n, (unsigned long long)sizeof(struct save_descriptor));
		return nullptr;
	}
	// The extra byte keeps the request above zero when n is 0, as for an empty pointer array, so
	// that null can only mean failure.
	return (struct save_descriptor *)mem_alloc_position(n * sizeof(struct save_descriptor) + 1, MAYFAIL_SILENT, file_line);
}

// Appends without a bounds check, so the count given to subs_alloc must cover each later call.
// Describers either count first with the same test they fill with, or allocate for the fullest
// case.
static void sub_add(struct save_descriptor *subs, size_t *n, const struct save_walker *w, void *field, uintptr_t align = 0, uintptr_t size = 0)
{
	struct save_descriptor *d = &subs[(*n)++];
	d->walker = w;
	d->field = field;
	d->align = align;
	d->size = size;
}

static bool describe_type(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable)
{
	// The outputs are preset to a block without inner fields, so a refusal leaves no array behind
	// and the default case has to set only the extent.
	const struct type *t = *(const struct type **)sd->field;
	*writeable = false;
	*subs = nullptr;
	*subs_len = 0;
	switch (t->tag) {
	case TYPE_TAG_RECORD: {
		struct record_definition *def = (struct record_definition *)type_def_record(t);
		if (def->n_entries == 0xFFFFFFFFu)
			return false;
		// One place is for the entry_to_slot array and one for each entry that has a slot. With
		// entry_to_slot {0, -1, 3} n is 3: the array, types[0] and types[3].
		size_t n = 1;
		for (uint32_t i = 0; i < def->n_entries; i++)
			n += def->entry_to_slot[i] >= 0;
		struct save_descriptor *s = subs_alloc(n);
		if (!s)
			return false;
		size_t k = 0;
		// The address of the pointer is passed, not the array, because the walker reads the
		// pointer through it and relocate patches it in place.
		sub_add(s, &k, &save_walker_raw, &def->entry_to_slot, 4, 4 * (uintptr_t)def->n_entries);
		for (uint32_t i = 0; i < def->n_entries; i++)
			if (def->entry_to_slot[i] >= 0)
				sub_add(s, &k, &save_walker_type, (void *)&def->types[def->entry_to_slot[i]]);
		*align = 4;
		*size = offsetof(struct record_definition, types) + sizeof(struct type *) * (size_t)def->n_slots;
		*subs = s;
		*subs_len = k;
		return true;
	}
	case TYPE_TAG_FLAT_RECORD: {
		struct flat_record *fr = (struct flat_record *)type_def_flat_record(t);
		const struct record_definition *def = fr->definition;
		if (def->n_entries == 0xFFFFFFFFu)
			return false;
		// Here the extra place is for the link to the record definition. The subtypes are found
		// through that definition's entry_to_slot, so a negative slot must be skipped before it is
		// used as an index.
		size_t n = 1;
		for (uint32_t i = 0; i < def->n_entries; i++)
			n += def->entry_to_slot[i] >= 0;
		struct save_descriptor *s = subs_alloc(n);
		if (!s)
			return false;
		size_t k = 0;
		sub_add(s, &k, &save_walker_type, (void *)&fr->definition);
		for (uint32_t i = 0; i < def->n_entries; i++)
			if (def->entry_to_slot[i] >= 0)
				sub_add(s, &k, &save_walker_type, (void *)&fr->entries[def->entry_to_slot[i]].subtype);
		*align = 4;
		*size = offsetof(struct flat_record, entries) + sizeof(struct flat_record_definition_entry) * (size_t)def->n_slots;
		*subs = s;
		*subs_len = k;
		return true;
	}
	case TYPE_TAG_FLAT_ARRAY: {
		struct flat_array *fa = (struct flat_array *)type_def_flat_array(t);
		struct save_descriptor *s = subs_alloc(1);
		if (!s)
			return false;
		size_t k = 0;
		// The element type is followed as a type of its own, so nested flat arrays are reached
		// level by level.
		sub_add(s, &k, &save_walker_type, (void *)&fa->element);
		*align = 4;
		*size = sizeof(struct flat_array);
		*subs = s;
		*subs_len = k;
		return true;
	}
	default:
		*align = 1;
		*size = sizeof(struct type);
		return true;
	}
}

static void *get_index(const struct save_descriptor *sd)
{
	return index_get_mp(*(array_index *)sd->field);
}

static bool describe_index(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable)
{
	mpint *m = index_get_mp(*(array_index *)sd->field);
	*align = 4;
	*size = sizeof(mpint);
	*writeable = false;
	*subs = nullptr;
	*subs_len = 0;
	size_t limbs = mpz_size(m);
	// A zero value has no limbs in use, so the header has no inner block to follow. Three limbs
	// give one raw block of 12 bytes.
	if (limbs) {
		struct save_descriptor *s = subs_alloc(1);
		if (!s)
			return false;
		size_t k = 0;
		sub_add(s, &k, &save_walker_raw, &m->_mp_d, 4, 4 * limbs);
		*subs = s;
		*subs_len = k;
	}
	return true;
}

// An index that refers to an mpint keeps the address shifted right by one, with the top bit set as
// a mark. Shifting left pushes the mark out of a 32-bit uintptr_t and restores the address. From
// 0x80000800 comes 0x1000, a delta of 0x200 makes it 0x1200, and 0x80000900 is stored.
static void relocate_index(void *field, uintptr_t delta)
{
	uint32_t *f = (uint32_t *)field;
	*f = (uint32_t)((((uintptr_t)*f << 1) + delta) >> 1) | 0x80000000u;
}

static void *get_pointer(const struct save_descriptor *sd)
{
	pointer_t *p = (pointer_t *)sd->field;
	// The field is resolved in place before its address is taken, because describe_pointer and
	// test_pointer read the field as it stands and have to see the same target.
	u_pointer_resolve_result(p);
	return pointer_get_value_strip_tag(*p);
}

static bool describe_pointer(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable)
{
	// Base 0 says that the object is live, with real addresses in its fields.
	return u_data_save(pointer_get_value_strip_tag(*(pointer_t *)sd->field), 0, align, size, subs, subs_len, writeable);
}

static void on_copy_pointer(void *copy)
{
	// The count sits at the start of data objects and thunks alike, so one cast serves both. A
	// permanent count keeps the copy from being freed like a block of its own.
	refcount_set_permanent((refcount_t *)copy);
}

static bool test_pointer(const void *field)
{
	return pointer_is_thunk(*(const pointer_t *)field);
}

static bool describe_module_function(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable)
{
	struct module_function *mf = *(struct module_function **)sd->field;
	// An entry without a function designator cannot be written; u_out_of_memory_ptr is one. The
	// outputs are not set on this path, so they must not be read after false.
	if (!mf->fd)
		return false;
	struct save_descriptor *s = subs_alloc(2);
	if (!s)
		return false;
	size_t k = 0;
	sub_add(s, &k, &save_walker_raw, (void *)&mf->md, 4, module_designator_length(mf->md));
	sub_add(s, &k, &save_walker_raw, (void *)&mf->fd, 4, function_designator_length(mf->fd));
	*align = 4;
	*size = sizeof(struct module_function);
	*writeable = true;
	*subs = s;
	*subs_len = k;
	return true;
}

// The initialisers are positional: get, describe, on_copy, relocate, test, value_object,
// raw_memory, module_function. A member inserted into save_walker shifts the values in these rows.
const struct save_walker save_walker_raw = { get_field, describe_raw, on_copy_nothing, relocate_add, nullptr, 0, 1, 0 };
// There is no getter because the field points into another block rather than at its start;
// save_array_slice uses it for the element pointer.
const struct save_walker save_walker_inner = { nullptr, describe_raw, on_copy_nothing, relocate_add, nullptr, 0, 1, 0 };
// Nothing is found or described for these fields. save_saved lists them so that relocate can
// adjust them.
const struct save_walker save_walker_relocation = { nullptr, nullptr, on_copy_nothing, relocate_add, nullptr, 0, 0, 0 };
const struct save_walker save_walker_type = { get_field, describe_type, on_copy_nothing, relocate_add, nullptr, 0, 1, 0 };
const struct save_walker save_walker_index = { get_index, describe_index, on_copy_nothing, relocate_index, nullptr, 0, 1, 0 };
const struct save_walker save_walker_pointer = { get_pointer, describe_pointer, on_copy_pointer, relocate_add, test_pointer, 1, 0, 0 };
const struct save_walker save_walker_module_function = { get_field, describe_module_function, on_copy_nothing, relocate_add, nullptr, 0, 1, 1 };

// ---------------------------------------------------------------- per tag

// In a copy inside the image, type fields hold offsets from the image's start.
static const struct type *saved_type(const struct type *t, uintptr_t base)
{
	// With base 0x5000, a stored type of 0x40 is found at 0x5040.
	return base ? (const struct type *)((uintptr_t)t + base) : t;
}

// Base is zero for a live object and the image's start for a copy. u_data_save presets align, subs
// and subs_len, so a handler with nothing to follow may leave them; size is not preset and must be
// set before returning true.
#define SAVE_ARGS void *obj, [[maybe_unused]] uintptr_t base, [[maybe_unused]] size_t *align, [[maybe_unused]] size_t *size, \
		  [[maybe_unused]] struct save_descriptor **subs, [[maybe_unused]] size_t *subs_len

static bool save_refuse(SAVE_ARGS)
{
	(void)obj, (void)base, (void)align, (void)size, (void)subs, (void)subs_len;
	return false;
}

static bool save_finish(struct save_descriptor *s, size_t k, struct save_descriptor **subs, size_t *subs_len)
{
	*subs = s;
	*subs_len = k;
	return true;
}

// Describes an object with exactly one field to follow.
static bool save_one(struct save_descriptor **subs, size_t *subs_len, const struct save_walker *w, void *field, uintptr_t align = 0, uintptr_t size = 0)
{
	struct save_descriptor *s = subs_alloc(1);
	if (!s)
		return false;
	size_t k = 0;
	sub_add(s, &k, w, field, align, size);
	return save_finish(s, k, subs, subs_len);
}

static bool save_array_flat(SAVE_ARGS)
{
	struct data_array_flat *a = da((struct data *)obj, array_flat);
	if ((int32_t)a->n_used_entries < 0 || (int32_t)a->n_allocated_entries < 0)
		internal(file_line, "save_array_flat: negative size %lld, %lld", (long long)(int32_t)a->n_used_entries, (long long)(int32_t)a->n_allocated_entries);
	// Spare capacity is given up, because the size below covers only the used entries and the
	// saved header must not claim more. With 8 allocated and 5 used, both counts become 5. The
	// object itself is changed, not a copy of it.
	a->n_allocated_entries = a->n_used_entries;
	// Align and size are read through the type, so an offset has to become an address first. The
	// field is handed on unchanged.
	const struct type *t = saved_type(a->type, base);
	*align = t->align;
	*size = data_array_offset + (size_t)a->n_used_entries * t->size;
	return save_one(subs, subs_len, &save_walker_type, (void *)&a->type);
}

static bool save_array_slice(SAVE_ARGS)
{
	struct data_array_slice *a = da((struct data *)obj, array_slice);
	(void)base;
	if ((int32_t)a->n_entries < 0)
		internal(file_line, "save_array_slice: negative size %lld", (long long)(int32_t)a->n_entries);
	*size = DATA_PAYLOAD_OFFSET + sizeof(struct data_array_slice);
	// Three places cover the fullest case. With no entries the element pointer is left out, k ends
	// at 2 and one place stays unused.
	struct save_descriptor *s = subs_alloc(3);
	if (!s)
		return false;
	size_t k = 0;
	sub_add(s, &k, &save_walker_pointer, &a->reference);
	if (a->n_entries)
		sub_add(s, &k, &save_walker_inner, &a->flat_data_minus_data_array_offset, 1, 0);
	sub_add(s, &k, &save_walker_type, (void *)&a->type);
	return save_finish(s, k, subs, subs_len);
}

static bool save_array_pointers(SAVE_ARGS)
{
	struct data_array_pointers *a = da((struct data *)obj, array_pointers);
	if ((int32_t)a->n_used_entries < 0 || (int32_t)a->n_allocated_entries < 0)
		internal(file_line, "save_array_pointers: negative size %lld, %lld", (long long)(int32_t)a->n_used_entries, (long long)(int32_t)a->n_allocated_entries);
	// The entries of a live array may start past pointer_array. They are moved down, since the
	// size and the descriptors below count from pointer_array; the ranges may overlap, hence
	// memmove. With 2 places skipped and 3 used, places 2 to 4 move to 0 to 2.
	if (!base) {
		if (a->pointer != a->pointer_array)
			memmove(a->pointer_array, a->pointer, (size_t)a->n_used_entries * sizeof(pointer_t));
		a->pointer = a->pointer_array;
		a->n_allocated_entries = a->n_used_entries;
	}
	*size = DATA_PAYLOAD_OFFSET + offsetof(struct data_array_pointers, pointer_array) + (size_t)a->n_used_entries * sizeof(pointer_t);
	struct save_descriptor *s = subs_alloc(a->n_used_entries);
	if (!s)
		return false;
	size_t k = 0;
	for (uint32_t i = 0; i < a->n_used_entries; i++)
		sub_add(s, &k, &save_walker_pointer, &a->pointer_array[i]);
	return save_finish(s, k, subs, subs_len);
}

static bool save_array_same(SAVE_ARGS)
{
	(void)base;
	struct data_array_same *a = da((struct data *)obj, array_same);
	*size = DATA_PAYLOAD_OFFSET + sizeof(struct data_array_same);
	// The second place is needed only when the count refers to an mpint; otherwise the count lives
	// in the field itself.
	struct save_descriptor *s = subs_alloc(2);
	if (!s)
		return false;
	size_t k = 0;
	sub_add(s, &k, &save_walker_pointer, &a->pointer);
	if (index_is_mp(a->n_entries))
		sub_add(s, &k, &save_walker_index, &a->n_entries);
	return save_finish(s, k, subs, subs_len);
}

static bool save_array_btree(SAVE_ARGS)
{
	(void)base;
	struct data_array_btree *b = da((struct data *)obj, array_btree);
	b->n_allocated_btree_entries = b->n_used_btree_entries;
	*size = DATA_PAYLOAD_OFFSET + offsetof(struct data_array_btree, btree) + (size_t)b->n_used_btree_entries * sizeof(struct btree_entry);
	// Room for two fields per entry: the child node, and the end index when it refers to an mpint.
	struct save_descriptor *s = subs_alloc(2 * (size_t)b->n_used_btree_entries);
	if (!s)
		return false;
	size_t k = 0;
	for (unsigned i = 0; i < b->n_used_btree_entries; i++) {
		sub_add(s, &k, &save_walker_pointer, &b->btree[i].node);
		if (index_is_mp(b->btree[i].end_index))
			sub_add(s, &k, &save_walker_index, &b->btree[i].end_index);
	}
	return save_finish(s, k, subs, subs_len);
}

static bool save_array_incomplete(SAVE_ARGS)
{
	(void)base;
	struct data_array_incomplete *a = da((struct data *)obj, array_incomplete);
	*size = DATA_PAYLOAD_OFFSET + sizeof(struct data_array_incomplete);
	struct save_descriptor *s = subs_alloc(2);
	if (!s)
		return false;
	size_t k = 0;
	sub_add(s, &k, &save_walker_pointer, &a->first);
	sub_add(s, &k, &save_walker_pointer, &a->next);
	return save_finish(s, k, subs, subs_len);
}

static bool save_flat(SAVE_ARGS)
{
	(void)base, (void)subs, (void)subs_len;
	// The type is recovered from its tag, so there is no type pointer to follow and subs stays
	// empty.
	const struct type *t = type_get_from_tag(da((struct data *)obj, flat)->data_type);
	*align = t->align;
	*size = DATA_PAYLOAD_OFFSET + offsetof(struct data_flat, flexible_array) + t->size;
	return true;
}

static bool save_longint(SAVE_ARGS)
{
	(void)base;
	mpint *m = &da((struct data *)obj, longint)->mp;
	*size = DATA_PAYLOAD_OFFSET + sizeof(struct data_longint);
	size_t limbs = mpz_size(m);
	if (!limbs)
		return true;
	return save_one(subs, subs_len, &save_walker_raw, &m->_mp_d, 4, 4 * limbs);
}

static bool save_record(SAVE_ARGS)
{
	struct data *d = (struct data *)obj;
	// The stored definition may still be an offset. Only the address of its base member is
	// computed here; nothing may be read through it before saved_type has added the image's start.
	const struct record_definition *def = type_def_record(saved_type(&da(d, record)->definition->base, base));
	if (def->n_slots == 0xFFFFFFFFu)
		return false;
	*align = def->alignment;
	*size = data_record_offset + 4 * (size_t)def->n_slots;
	frame_s *body = da_record_frame(d);
	// One place for the definition plus one per flagged slot. Filling runs from the top slot down
	// but tests the same flags: with slots 0 and 2 flagged, the order is definition, slot 2, slot
	// 0.
	size_t n = 1;
	for (uint32_t i = 0; i < def->n_slots; i++)
		n += frame_test_flag(body, i) != 0;
	struct save_descriptor *s = subs_alloc(n);
	if (!s)
		return false;
	size_t k = 0;
	sub_add(s, &k, &save_walker_type, (void *)&da(d, record)->definition);
	for (uint32_t i = def->n_slots; i; i--)
		if (frame_test_flag(body, i - 1))
			sub_add(s, &k, &save_walker_pointer, frame_pointer(body, i - 1));
	return save_finish(s, k, subs, subs_len);
}

static bool save_option(SAVE_ARGS)
{
	(void)base;
	struct data_option *o = da((struct data *)obj, option);
	*size = DATA_PAYLOAD_OFFSET + sizeof(struct data_option);
	if (!o->pointer)
		return true;
	return save_one(subs, subs_len, &save_walker_pointer, &o->pointer);
}

static bool save_function_reference(SAVE_ARGS)
{
	(void)base;
	struct data_function_reference *fr = da((struct data *)obj, function_reference);
	*size = DATA_PAYLOAD_OFFSET + offsetof(struct data_function_reference, arguments) + sizeof(struct function_argument) * (size_t)fr->n_curried_arguments;
	struct save_descriptor *s = subs_alloc(1 + (size_t)fr->n_curried_arguments);
	if (!s)
		return false;
	size_t k = 0;
	// An indirect reference continues in another function reference. A direct one ends at a
	// module_function, which needs its own walker.
	if (fr->is_indirect)
		sub_add(s, &k, &save_walker_pointer, &fr->u.indirect);
	else
		sub_add(s, &k, &save_walker_module_function, (void *)&fr->u.direct);
	// Arguments kept as flat values travel inside the block. Only boxed ones are followed, so
	// fewer places may be used than were allocated.
	for (uint32_t i = 0; i < fr->n_curried_arguments; i++)
		if (fr->arguments[i].tag == TYPE_TAG_pointer)
			sub_add(s, &k, &save_walker_pointer, &fr->arguments[i].u.ptr);
	return save_finish(s, k, subs, subs_len);
}

static bool save_function_types(SAVE_ARGS)
{
	(void)base;
	struct data_function_types *ft = da((struct data *)obj, function_types);
	*size = DATA_PAYLOAD_OFFSET + offsetof(struct data_function_types, types) + sizeof(struct type *) * (size_t)ft->n_types;
	struct save_descriptor *s = subs_alloc(ft->n_types);
	if (!s)
		return false;
	size_t k = 0;
	for (uint32_t i = 0; i < ft->n_types; i++)
		sub_add(s, &k, &save_walker_type, (void *)&ft->types[i]);
	return save_finish(s, k, subs, subs_len);
}

static bool save_saved(SAVE_ARGS)
{
	(void)base;
	struct data_saved *sv = da((struct data *)obj, saved);
	*size = sv->total_size;
	struct save_descriptor *s = subs_alloc(sv->n_offsets);
	if (!s)
		return false;
	size_t k = 0;
	// Saved data carries the offsets of its fields to relocate, counted from obj, so its contents
	// need no walk of their own.
	for (uint32_t i = 0; i < sv->n_offsets; i++)
		sub_add(s, &k, &save_walker_relocation, (char *)obj + sv->offsets[i]);
	return save_finish(s, k, subs, subs_len);
}

static bool save_saved_cache(SAVE_ARGS)
{
	(void)base;
	struct data_saved_cache *sc = da((struct data *)obj, saved_cache);
	// The arguments and results of all entries lie in one run of pointers: 3 entries with 2
	// arguments and 1 result each give 9.
	size_t n = (size_t)sc->n_entries * (sc->n_arguments + sc->n_return_values);
	*size = DATA_PAYLOAD_OFFSET + offsetof(struct data_saved_cache, pointers) + sizeof(pointer_t) * n;
	struct save_descriptor *s = subs_alloc(n);
	if (!s)
		return false;
	size_t k = 0;
	for (size_t i = 0; i < n; i++)
		sub_add(s, &k, &save_walker_pointer, &sc->pointers[i]);
	return save_finish(s, k, subs, subs_len);
}

static size_t thunk_call_size(struct thunk *t)
{
	// The size covers each result, wanted or not, just as thunk_alloc sized the block.
	return DATA_PAYLOAD_OFFSET + offsetof(struct thunk_call, results) + sizeof(struct thunk_result) * (size_t)tk_call(t)->n_results;
}

static bool save_function_call(SAVE_ARGS)
{
	(void)base;
	struct thunk *t = (struct thunk *)obj;
	*size = thunk_call_size(t);
	return save_one(subs, subs_len, &save_walker_pointer, &tk_call(t)->u.function_reference);
}

static bool save_result(SAVE_ARGS)
{
	(void)base;
	struct thunk *t = (struct thunk *)obj;
	struct thunk_call *c = tk_call(t);
	*size = thunk_call_size(t);
	struct save_descriptor *s = subs_alloc(c->n_results);
	if (!s)
		return false;
	size_t k = 0;
	// Null results are left out, and so are unwanted ones when there are several;
	// get_sub_multi_ret_reference clears wanted as references go away. For a single result the
	// flag is not consulted.
	for (uint32_t i = 0; i < c->n_results; i++)
		if (c->results[i].ptr && (c->n_results == 1 || c->results[i].wanted))
			sub_add(s, &k, &save_walker_pointer, &c->results[i].ptr);
	return save_finish(s, k, subs, subs_len);
}

static bool save_multi_ret_reference(SAVE_ARGS)
{
	(void)base;
	struct thunk *t = (struct thunk *)obj;
	*size = thunk_call_size(t);
	return save_one(subs, subs_len, &save_walker_pointer, &tk_call(t)->u.multi_ret_master);
}

static bool save_exception(SAVE_ARGS)
{
	struct thunk_exception *e = tk_exception((struct thunk *)obj);
	// The trace is dropped from the object itself, even when the transient test below then refuses
	// it.
	u_stack_trace_free(&e->tr);
	if (e->err.error_class == ERROR_CLASS_TRANSIENT)
		return false;
	*size = DATA_PAYLOAD_OFFSET + sizeof(struct thunk_exception);
	if (!e->msg)
		return true;
	// In a copy inside an image the message is an offset from base.
	return save_one(subs, subs_len, &save_walker_raw, &e->msg, 1, strlen((const char *)((uintptr_t)e->msg + base)) + 1);
}

bool u_data_save(void *obj, uintptr_t base, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable)
{
	// Data and thunks keep the tag in the same place, so the cast serves both. The tag picks the
	// handler and the writeable flag, which is true for thunks other than exceptions.
	uint8_t tag = ((struct data *)obj)->tag;
	*align = 1;
	*subs = nullptr;
	*subs_len = 0;
	*writeable = tag >= THUNK_TAG_START && tag != THUNK_TAG_EXCEPTION;
	if (!data_methods[tag].save(obj, base, align, size, subs, subs_len))
		return false;
	// A handler that leaves the preset 1 gets 4, while one that asks for 8 keeps it.
	if (*align < 4)
		*align = 4;
	return true;
}

bool u_data_save_init_stack(pointer_t *root, struct save_descriptor **stack, size_t *stack_len)
{
	struct save_descriptor *s = (struct save_descriptor *)mem_alloc_position(sizeof(struct save_descriptor), MAYFAIL_SILENT, file_line);
	if (!s)
		return false;
	size_t k = 0;
	// The descriptor stores the address of root, not its value, so the caller's variable has to
	// stay in place while the stack is in use.
	sub_add(s, &k, &save_walker_pointer, root);
	*stack = s;
	*stack_len = k;
	return true;
}

void data_fill_save_methods(void)
{
	// Rows are matched to tags by position, so the order must agree with the tag numbers and with
	// the tables in data_fill_methods.
	static bool (*const save[TAG_N])(SAVE_ARGS) = {
		save_array_flat, save_array_slice, save_array_pointers, save_array_same,
		save_array_btree, save_array_incomplete, save_flat, save_longint,
		save_record, save_option, save_function_reference, save_refuse,
		save_refuse, save_function_types, save_refuse, save_refuse, save_saved, save_saved_cache,
		save_function_call, save_refuse, save_refuse, save_refuse,
		save_result, save_multi_ret_reference, save_exception,
	};
	for (unsigned t = 0; t < TAG_N; t++)
		data_methods[t].save = save[t];
}
