// Type descriptors: the built-in table, record definitions, interning of flat
// records and flat arrays, and byte comparison of flat values.
#include "data/type.h"

#include <cstring>

#include "base/mem_al.h"
#include "base/tree.h"
#include "data/layout.h"
#include "os/addrlock.h"
#include "os/thread.h"

// Hands out type descriptors: pointers into a constant table for the built-in types, and one
// shared descriptor per distinct flat record or flat array, kept in a tree. A flat record is
// prepared from a definition, filled entry by entry and then given up to type_get_flat_record,
// which looks for an equal one under the read lock, computes the layout on a miss and inserts
// under the write lock. The tree orders types by the addresses of their parts, so equal parts must
// already share one descriptor. type_init has to run before any record definition or flat type is
// made, and type_done frees them all.
#define B(tag, size, align, extra) { tag, 0, extra, size, align }
// Each row's tag equals its index, which the lookups by tag rely on. Row 15 alone sets the extra
// flag: its 12 bytes are not all value, so type_memcmp may not compare them as one run.
const type type_builtin[TYPE_TAG_BUILTIN_N] = {
	B(0, 1, 1, 0), B(1, 1, 1, 0), B(2, 2, 2, 0), B(3, 2, 2, 0),
	B(4, 4, 4, 0), B(5, 4, 4, 0), B(6, 8, 4, 0), B(7, 8, 4, 0),
	B(8, 1, 1, 0), B(9, 2, 2, 0), B(10, 4, 4, 0), B(11, 8, 4, 0),
	B(12, 2, 2, 0), B(13, 4, 4, 0), B(14, 8, 4, 0), B(15, 12, 4, 1),
	B(16, 1, 1, 0), B(17, 1, 1, 0), B(18, 0, 1, 0),
};
#undef B

// Size classes this platform has: all four of each.
#define TYPE_INT_AVAILABLE  0xFu
#define TYPE_REAL_AVAILABLE 0xFu

// Flat depths above this cannot be nested further.
#define TYPE_MAX_MEMBER_DEPTH (TYPE_MAX_DEPTH - 1)

static bool type_initialized;

// Head of a circular list that owns every record definition until type_done; record_list_mutex
// guards insertion.
static record_definition_link record_list;
static mutex record_list_mutex;

static tree type_tree;
static rwlock_per_thread type_tree_lock;
static tls_key_t type_tree_key;

// Signed and unsigned types alternate in the table, so class 2 unsigned is the entry at
// TYPE_TAG_FIXED + 5. Gives null for a class out of range.
const type *type_get_fixed(unsigned size_class, bool is_unsigned)
{
	if (size_class >= TYPE_FIXED_N)
		return nullptr;
	return &type_builtin[TYPE_TAG_FIXED + 2 * size_class + is_unsigned];
}

// Takes the first available class at or above the one asked for, and only then a smaller one. A
// class past the end skips the first loop and gets the largest available.
const type *type_get_int(unsigned size_class)
{
	for (unsigned c = size_class; c < TYPE_INT_N; c++)
		if (TYPE_INT_AVAILABLE & (1u << c))
			return &type_builtin[TYPE_TAG_INT + c];
	// The counter starts one above the first candidate and drops in the test, so class 2 tries 1,
	// then 0, and the unsigned value is not used after it wraps.
	for (unsigned c = size_class < TYPE_INT_N ? size_class : TYPE_INT_N; c-- > 0;)
		if (TYPE_INT_AVAILABLE & (1u << c))
			return &type_builtin[TYPE_TAG_INT + c];
	internal(file_line, "type_get_int: can't select integer type %u", size_class);
}

// Unlike type_get_int this never falls back to a smaller class: null tells the caller that nothing
// wide enough exists.
const type *type_get_real(unsigned size_class)
{
	for (unsigned c = size_class; c < TYPE_REAL_N; c++)
		if (TYPE_REAL_AVAILABLE & (1u << c))
			return &type_builtin[TYPE_TAG_REAL + c];
	return nullptr;
}

const type *type_get_from_tag(uint8_t tag)
{
	if (tag >= TYPE_TAG_BUILTIN_N)
		internal(file_line, "type_get_from_tag: invalid tag %u", (unsigned)tag);
	return &type_builtin[tag];
}

// The definition stays owned by record_list, so callers do not free it. Beyond the base and the
// link its fields are left zero; the slot and entry counts and entry_to_slot must be filled in
// before a flat record is prepared from it.
record_definition *type_alloc_record_definition(size_t n_slots, mayfail_t mayfail)
{
	if (!mem_check_overflow(offsetof(record_definition, types), n_slots, sizeof(const type *), mayfail))
		return nullptr;
	size_t size = offsetof(record_definition, types) + n_slots * sizeof(const type *);
	record_definition *def = (record_definition *)mem_calloc_position(size, mayfail, file_line);
	if (!def)
		return nullptr;
	def->base = type_builtin[TYPE_TAG_UNKNOWN];
	def->base.tag = TYPE_TAG_RECORD;
	mutex_lock(&record_list_mutex);
	def->link.next = record_list.next;
	def->link.prev = &record_list;
	record_list.next->prev = &def->link;
	record_list.next = &def->link;
	mutex_unlock(&record_list_mutex);
	return def;
}

// Interned flat types: the tree node lies just before the type.
#define TYPE_NODE_SPACE ((sizeof(tree_entry) + 7) & ~(size_t)7)

// Node and type share one block. The node's space is rounded up to a multiple of 8 (25 bytes would
// take 32) to keep the type behind it aligned.
static inline type *type_of_node(tree_entry *e)
{
	return reinterpret_cast<type *>(reinterpret_cast<char *>(e) + TYPE_NODE_SPACE);
}

static inline tree_entry *node_of_type(const type *t)
{
	return reinterpret_cast<tree_entry *>(const_cast<char *>(reinterpret_cast<const char *>(t)) - TYPE_NODE_SPACE);
}

// Returns the address behind the node, so the block must be freed through type_free_interned. The
// zeroed memory matters: a null subtype marks an entry not yet set, and extra_compare starts out
// clear.
static void *type_alloc_interned(size_t size, mayfail_t mayfail)
{
	if (!mem_check_overflow(TYPE_NODE_SPACE, 1, size, mayfail))
		return nullptr;
	char *p = (char *)mem_calloc_position(TYPE_NODE_SPACE + size, mayfail, file_line);
	if (!p)
		return nullptr;
	return p + TYPE_NODE_SPACE;
}

static void type_free_interned(const type *t)
{
	mem_free_position(node_of_type(t), file_line);
}

static inline int type_cmp_address(const void *a, const void *b)
{
	// Compared as integers, since the language leaves the order of pointers to unrelated objects
	// unspecified.
	uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
	return x < y ? -1 : x > y;
}

// The order of the type tree; key is a flat record or flat array.
static int type_tree_compare(const type *key, const type *t)
{
	if (key->tag != t->tag)
		return (int)key->tag - (int)t->tag;
	if (key->tag == TYPE_TAG_FLAT_RECORD) {
		const flat_record *a = type_def_flat_record(key), *b = type_def_flat_record(t);
		int c = type_cmp_address(a->definition, b->definition);
		if (c)
			return c;
		// Equal definitions mean equal slot counts, so one bound serves both. Offsets are not
		// compared: they follow from the definition and subtypes, which lets a record be looked up
		// before its layout is computed.
		for (uint32_t s = 0; s < a->definition->n_slots; s++) {
			c = type_cmp_address(a->entries[s].subtype, b->entries[s].subtype);
			if (c)
				return c;
		}
		return 0;
	}
	const flat_array *a = type_def_flat_array(key), *b = type_def_flat_array(t);
	int c = type_cmp_address(a->element, b->element);
	if (c)
		return c;
	return (int)a->n_elements - (int)b->n_elements;
}

// Searches the tree; on a miss, *link and *side tell where key belongs.
static const type *type_tree_find(const type *key, tree_entry ***link, uint8_t *side)
{
	tree_entry **l = &type_tree.root;
	// 2 is no child index; it survives only when the tree is empty and the new node has no parent.
	uint8_t s = 2;
	while (*l) {
		const type *t = type_of_node(*l);
		int c = type_tree_compare(key, t);
		if (!c)
			return t;
		s = c > 0;
		l = &(*l)->children[s];
	}
	*link = l;
	*side = s;
	return nullptr;
}

static void type_set_reader(void *p)
{
	tls_set(&type_tree_key, p);
}

static const type *type_lookup(const type *key)
{
	tree_entry **link;
	uint8_t side;
	rwlock_lock_read(&type_tree_lock, &type_tree_key, type_set_reader);
	const type *t = type_tree_find(key, &link, &side);
	rwlock_unlock_read(&type_tree_lock, &type_tree_key);
	// Still valid without the lock, because types leave the tree only in type_done.
	return t;
}

// Inserts a finished type unless another thread interned an equal one
// meanwhile; then ours is freed and theirs returned.
static const type *type_insert(type *t)
{
	tree_entry **link;
	uint8_t side;
	rwlock_lock_write(&type_tree_lock);
	// The search is repeated under the write lock: an equal type may have come in since
	// type_lookup, and link and side hold only while the tree cannot change.
	const type *found = type_tree_find(t, &link, &side);
	if (found) {
		rwlock_unlock_write(&type_tree_lock);
		type_free_interned(t);
		return found;
	}
	tree_insert_after_find_impl(node_of_type(t), side, link);
	rwlock_unlock_write(&type_tree_lock);
	return t;
}

// The caller owns the result until it passes it to type_get_flat_record or type_free_flat_record.
flat_record *type_prepare_flat_record(const record_definition *def, mayfail_t mayfail)
{
	if (!mem_check_overflow(offsetof(flat_record, entries), def->n_slots, sizeof(flat_record_definition_entry), mayfail))
		return nullptr;
	size_t size = offsetof(flat_record, entries) + def->n_slots * sizeof(flat_record_definition_entry);
	flat_record *fr = (flat_record *)type_alloc_interned(size, mayfail);
	if (!fr)
		return nullptr;
	fr->base.tag = TYPE_TAG_FLAT_RECORD;
	fr->definition = def;
	return fr;
}

void type_set_flat_record_entry(flat_record *fr, size_t entry, const type *subtype)
{
	const record_definition *def = fr->definition;
	if (entry >= def->n_entries)
		internal(file_line, "type_set_flat_record_entry: invalid index %llu >= %llu", (unsigned long long)entry, (unsigned long long)def->n_entries);
	int32_t slot = def->entry_to_slot[entry];
	// A negative slot marks an entry that takes no room in the record; its subtype is ignored.
	if (slot < 0)
		return;
	if (fr->entries[slot].subtype)
		internal(file_line, "type_set_flat_record_entry: entry for index %llu slot %llu defined twice", (unsigned long long)entry, (unsigned long long)slot);
	fr->entries[slot].subtype = subtype;
	// One field that needs the careful comparison forces it on the whole record.
	if (subtype->extra_compare)
		fr->base.extra_compare = 1;
}

void type_free_flat_record(flat_record *fr)
{
	type_free_interned(&fr->base);
}

// Lays the fields out in order; consumes fr on every path but success.
static const type *type_flat_record_allocate(flat_record *fr, mayfail_t mayfail)
{
	const record_definition *def = fr->definition;
	// The two failures differ: TYPE_CANNOT_BE_FLAT is the default for a record too deep or too
	// large, while the paths that run out of memory set null.
	const type *result = TYPE_CANNOT_BE_FLAT;
	uint8_t *map = nullptr;
	layout *l = layout_start(0, -1, 1, 0, mayfail);
	if (!l) {
		result = nullptr;
		goto fail;
	}
	fr->base.depth = 0;
	for (uint32_t i = 0; i < def->n_entries; i++) {
		int32_t slot = def->entry_to_slot[i];
		if (slot < 0)
			continue;
		const type *t = fr->entries[slot].subtype;
		if (!t)
			internal(file_line, "type_flat_record_allocate: subtype for entry %llu not set", (unsigned long long)i);
		if (!layout_add(l, t->size, t->align, mayfail)) {
			result = nullptr;
			goto fail;
		}
		if (t->depth > TYPE_MAX_MEMBER_DEPTH)
			goto fail;
		// The depth ends one above the deepest field's: fields of depth 0 and 1 give a record of
		// depth 2.
		if (t->depth + 1 > fr->base.depth)
			fr->base.depth = (uint8_t)(t->depth + 1);
	}
	if (!layout_compute(l, true, mayfail)) {
		result = nullptr;
		goto fail;
	}
	{
		// The block keeps these initialised variables out of the scope of the fail label, which a
		// goto could not otherwise enter.
		uint32_t size = layout_size(l), align = layout_alignment(l);
		if (size > 255 || align > 255)
			goto fail;
		size = (size + align - 1) / align * align;
		// Size is stored in one byte. Rounding can still reach 256 (253 with alignment 4), whose
		// low byte is 0; an empty record is refused by the same test.
		if (!(size & 0xFF))
			goto fail;
		fr->base.align = (uint8_t)align;
		fr->base.size = (uint8_t)size;
		// One mark per byte of the record. With a 1-byte field at 0 and a 4-byte field at 4, bytes
		// 1 to 3 stay 0: they are padding, may differ between equal values, and so require
		// extra_compare.
		map = (uint8_t *)mem_calloc_position(size, mayfail, file_line);
		if (!map) {
			result = nullptr;
			goto fail;
		}
		// Counts only entries that have a slot, in the order of the layout_add calls above, so
		// that it matches the layout's own numbering.
		size_t item = 0;
		for (uint32_t i = 0; i < def->n_entries; i++) {
			int32_t slot = def->entry_to_slot[i];
			if (slot < 0)
				continue;
			uint32_t offset = layout_get(l, item++);
			fr->entries[slot].flat_offset = offset;
			memset(map + offset, 1, fr->entries[slot].subtype->size);
		}
		if (memchr(map, 0, size))
			fr->base.extra_compare = 1;
		mem_free_position(map, file_line);
		layout_free(l);
		return &fr->base;
	}
fail:
	if (l)
		layout_free(l);
	type_free_flat_record(fr);
	return result;
}

// Consumes fr whatever the outcome; the caller must go on with the returned pointer, which may be
// an equal type interned earlier.
const type *type_get_flat_record(flat_record *fr, mayfail_t mayfail)
{
	const type *found = type_lookup(&fr->base);
	if (found) {
		type_free_flat_record(fr);
		return found;
	}
	const type *t = type_flat_record_allocate(fr, mayfail);
	if (!t || t == TYPE_CANNOT_BE_FLAT)
		return t;
	return type_insert(&fr->base);
}

const type *type_get_flat_array(const type *element, size_t n_elements, mayfail_t mayfail)
{
	// Tested before the narrowing below, where 256 elements would turn into 0 and match the wrong
	// type. It also keeps the size product small.
	if (n_elements > 255)
		return TYPE_CANNOT_BE_FLAT;
	// A key on the stack is enough for the search, which reads only the tag, element and count; a
	// hit allocates nothing.
	flat_array key;
	memset(&key, 0, sizeof key);
	key.base.tag = TYPE_TAG_FLAT_ARRAY;
	key.element = element;
	key.n_elements = (uint8_t)n_elements;
	const type *found = type_lookup(&key.base);
	if (found)
		return found;
	// The total size must fit one byte: 63 elements of 4 bytes make 252 and pass, 64 make 256 and
	// do not.
	if (element->depth > TYPE_MAX_MEMBER_DEPTH || n_elements * element->size > 255)
		return TYPE_CANNOT_BE_FLAT;
	flat_array *fa = (flat_array *)type_alloc_interned(sizeof(flat_array), mayfail);
	if (!fa)
		return nullptr;
	fa->base.tag = TYPE_TAG_FLAT_ARRAY;
	fa->base.depth = (uint8_t)(element->depth + 1);
	fa->base.extra_compare = element->extra_compare;
	fa->base.size = (uint8_t)(n_elements * element->size);
	fa->base.align = element->align;
	fa->element = element;
	fa->n_elements = (uint8_t)n_elements;
	return type_insert(&fa->base);
}

static int type_bytecmp(const void *a, const void *b, size_t n)
{
	int c = memcmp(a, b, n);
	return c < 0 ? -1 : c > 0;
}

// real80 keeps its value in the first 10 of its 12 bytes.
#define TYPE_REAL80_VALUE_BYTES 10

// Orders by bytes, not by numeric value: as little-endian 2-byte integers, 256 (00 01) sorts
// before 1 (01 00). The result is -1, 0 or 1, from the first difference found.
int type_memcmp(const void *a, const void *b, const type *t, size_t count)
{
	if (!t->extra_compare)
		return type_bytecmp(a, b, count * t->size);
	const char *pa = (const char *)a, *pb = (const char *)b;
	for (size_t n = 0; n < count; n++, pa += t->size, pb += t->size) {
		int c;
		switch (t->tag) {
		case TYPE_TAG_REAL + 3:
			c = type_bytecmp(pa, pb, TYPE_REAL80_VALUE_BYTES);
			break;
		case TYPE_TAG_FLAT_RECORD: {
			const flat_record *fr = type_def_flat_record(t);
			const record_definition *def = fr->definition;
			c = 0;
			// Goes field by field in entry order, which steps over the padding, and stops at the
			// first field that differs.
			for (uint32_t i = 0; i < def->n_entries && !c; i++) {
				int32_t slot = def->entry_to_slot[i];
				if (slot < 0)
					continue;
				const flat_record_definition_entry *e = &fr->entries[slot];
				c = type_memcmp(pa + e->flat_offset, pb + e->flat_offset, e->subtype, 1);
			}
			break;
		}
		case TYPE_TAG_FLAT_ARRAY: {
			const flat_array *fa = type_def_flat_array(t);
			c = type_memcmp(pa, pb, fa->element, fa->n_elements);
			break;
		}
		default:
			internal(file_line, "type_memcmp: invalid type tag %u", (unsigned)t->tag);
		}
		if (c)
			return c;
	}
	return 0;
}

void type_init(void)
{
	if (type_initialized)
		internal(file_line, "type_init: already initialized");
	// The empty list points at itself; insertion writes through next without a null check.
	record_list.next = record_list.prev = &record_list;
	mutex_init(&record_list_mutex);
	tree_init(&type_tree);
	rwlock_init(&type_tree_lock, &type_tree_key, type_set_reader);
	type_initialized = true;
}

// Takes no lock and frees every interned type and definition, so no other thread may be using them
// and pointers handed out earlier become invalid.
void type_done(void)
{
	if (!type_initialized)
		internal(file_line, "type_done: not initialized");
	while (!tree_is_empty(&type_tree)) {
		tree_entry *e = tree_first(&type_tree);
		tree_delete(e);
		// The node is the start of the block, so this frees the type along with it.
		mem_free_position(e, file_line);
	}
	rwlock_done(&type_tree_lock, &type_tree_key, file_line);
	while (record_list.next != &record_list) {
		record_definition_link *link = record_list.next;
		record_definition *def = reinterpret_cast<record_definition *>(reinterpret_cast<char *>(link) - offsetof(record_definition, link));
		link->prev->next = link->next;
		link->next->prev = link->prev;
		// The definition owns its entry_to_slot array, which must therefore come from the same
		// allocator.
		if (def->entry_to_slot)
			mem_free_position(def->entry_to_slot, file_line);
		mem_free_position(def, file_line);
	}
	mutex_done(&record_list_mutex);
	type_initialized = false;
}
