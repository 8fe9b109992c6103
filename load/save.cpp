// The cache of compiled programs: the loader and its lookups, the dependency
// records, the serialisation of object graphs and the writer.
//
// A cache file is an image of memory in which every pointer is a file offset.
// It is written at shut-down through a temporary file and a rename, and read
// whole at start-up into one block that is then used in place. Everything read
// from a file is checked before it is used: a file that is damaged, stale or
// not ours is ignored and rewritten at the end of the run. The check value is
// keyed by a secret of the cache directory: a file that anything but a run of
// ours changed is never trusted, its internal and machine code included, which
// no check of the structure could judge.
#include "load/save.h"

#include <cstring>

#include "base/args.h"
#include "base/str.h"
#include "data/data-save.h"
#include "io/profile.h"
#include "load/builtin.h"
#include "load/module.h"
#include "os/asm.h"
#include "os/os.h"
#include "os/thread.h"

__attribute__((weak)) extern const char cache_build_stamp[26] = "VESK " __DATE__ " " __TIME__;

namespace {

// ---------------------------------------------------------------- check value

// CRC-32 four bytes at a step: crc_table[k] advances a byte followed by k zero bytes.
uint32_t crc_table[4][256];

void crc_init(void)
{
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		crc_table[0][i] = c;
	}
	for (int k = 1; k < 4; k++)
		for (uint32_t i = 0; i < 256; i++)
			crc_table[k][i] = crc_table[0][crc_table[k - 1][i] & 0xff] ^ (crc_table[k - 1][i] >> 8);
}

uint32_t crc_update(uint32_t c, const unsigned char *p, size_t n)
{
	for (; n >= 4; n -= 4, p += 4) {
		c ^= (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
		c = crc_table[3][c & 0xff] ^ crc_table[2][c >> 8 & 0xff] ^ crc_table[1][c >> 16 & 0xff] ^ crc_table[0][c >> 24];
	}
	for (; n; n--, p++)
		c = crc_table[0][(c ^ *p) & 0xff] ^ (c >> 8);
	return c;
}

// SipHash-2-4 over bytes given in pieces: the check value of a cache file, keyed by the cache
// directory's key, so that no changed file can be given a matching one without the key.
struct sip_state {
	uint64_t v0, v1, v2, v3;
	uint64_t tail;		// the bytes of a word not yet complete
	uint64_t n;		// bytes so far
};

inline uint64_t rotl(uint64_t x, int b)
{
	return x << b | x >> (64 - b);
}

void sip_rounds(sip_state *s, int rounds)
{
	for (int i = 0; i < rounds; i++) {
		s->v0 += s->v1;
		s->v1 = rotl(s->v1, 13) ^ s->v0;
		s->v0 = rotl(s->v0, 32);
		s->v2 += s->v3;
		s->v3 = rotl(s->v3, 16) ^ s->v2;
		s->v0 += s->v3;
		s->v3 = rotl(s->v3, 21) ^ s->v0;
		s->v2 += s->v1;
		s->v1 = rotl(s->v1, 17) ^ s->v2;
		s->v2 = rotl(s->v2, 32);
	}
}

void sip_word(sip_state *s, uint64_t m)
{
	s->v3 ^= m;
	sip_rounds(s, 2);
	s->v0 ^= m;
}

void sip_init(sip_state *s, const unsigned char key[CACHE_KEY_SIZE])
{
	uint64_t k0, k1;
	memcpy(&k0, key, 8);
	memcpy(&k1, key + 8, 8);
	s->v0 = k0 ^ 0x736f6d6570736575ull;
	s->v1 = k1 ^ 0x646f72616e646f6dull;
	s->v2 = k0 ^ 0x6c7967656e657261ull;
	s->v3 = k1 ^ 0x7465646279746573ull;
	s->tail = 0;
	s->n = 0;
}

void sip_update(sip_state *s, const unsigned char *p, size_t n)
{
	for (; n && s->n % 8; n--, p++, s->n++) {
		s->tail |= (uint64_t)*p << (8 * (s->n % 8));
		if (s->n % 8 == 7) {
			sip_word(s, s->tail);
			s->tail = 0;
		}
	}
	for (; n >= 8; n -= 8, p += 8, s->n += 8) {
		uint64_t m;
		memcpy(&m, p, 8);
		sip_word(s, m);
	}
	for (; n; n--, p++, s->n++)
		s->tail |= (uint64_t)*p << (8 * (s->n % 8));
}

uint64_t sip_final(sip_state *s)
{
	sip_word(s, s->tail | s->n << 56);
	s->v2 ^= 0xff;
	sip_rounds(s, 4);
	return s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
}

// The pointer fields of a function descriptor and of a cache descriptor, in the order the
// writer lists them.
const uint32_t fd_fields[10] = { 0, 8, 16, 20, 28, 64, 68, 36, 48, 56 };
const uint32_t cd_fields[3] = { 0, 4, 8 };

// ---------------------------------------------------------------- loaded images

struct loaded_image {
	unsigned char *image;
	size_t size;		// bytes of the file
	bool code_memory;	// it holds machine code: mapped by os_code_map
	struct cache_file_trailer *trailer;
};
loaded_image loaded[2];

// ---------------------------------------------------------------- dependencies

struct dependency {
	struct tree_entry entry;
	unsigned char *snapshot;
	uint8_t snapshot_length;
	uint8_t both;
	char name[];
};
struct tree dependencies;
mutex dependency_mutex;
bool dependency_error;

struct dependency *dependency_find(const char *name, struct tree_entry ***link, uint8_t *side)
{
	*link = &dependencies.root;
	*side = TREE_ROOT;
	while (**link) {
		struct dependency *d = (struct dependency *)**link;
		int c = strcmp(name, d->name);
		if (!c)
			return d;
		*side = c > 0;
		*link = &(**link)->children[*side];
	}
	return nullptr;
}

void put_u32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
void put_u64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }

#define SNAPSHOT_STAT 33
#define SNAPSHOT_ERROR 8
// builtin.pcd's snapshot: its status and the CRC-32 of the contents the run uses.
#define SNAPSHOT_KEYED (SNAPSHOT_STAT + 4)

// The key of the builtin.pcd this run was started with; empty when it has none.
unsigned char builtin_key[SNAPSHOT_KEYED];
uint8_t builtin_key_length;

// The status of a file (or the error of asking for it) as snapshot bytes; for builtin.pcd its key.
unsigned char *make_stat_snapshot(const char *name, uint8_t *length)
{
	os_stat_t st;
	error_value err;
	unsigned char *s = (unsigned char *)mem_alloc(SNAPSHOT_KEYED, MAYFAIL_SILENT);
	if (!s)
		return nullptr;
	if (builtin_key_length && !strcmp(name, builtin_path)) {
		memcpy(s, builtin_key, builtin_key_length);
		*length = builtin_key_length;
		return s;
	}
	if (os_stat(os_cwd, name, 0, &st, &err)) {
		put_u32(s, st.st_mode);
		put_u32(s + 4, st.st_dev);
		s[8] = st.st_ino;
		put_u64(s + 9, (uint64_t)st.st_size);
		put_u64(s + 17, (uint64_t)st.st_ctime_);
		put_u64(s + 25, (uint64_t)st.st_mtime_);
		*length = SNAPSHOT_STAT;
	} else {
		memcpy(s, &err.error_class, 2);
		memcpy(s + 2, &err.error_type, 2);
		memcpy(s + 4, &err.error_aux, 4);
		*length = SNAPSHOT_ERROR;
	}
	return s;
}

bool dependency_add(const char *name, unsigned char *snapshot, uint8_t length, bool both)
{
	struct tree_entry **link;
	uint8_t side;
	if (dependency_find(name, &link, &side)) {
		mem_free(snapshot);
		return true;
	}
	size_t l = strlen(name);
	struct dependency *d = (struct dependency *)mem_alloc(sizeof(struct dependency) + l + 1, MAYFAIL_SILENT);
	if (!d) {
		mem_free(snapshot);
		return false;
	}
	d->snapshot = snapshot;
	d->snapshot_length = length;
	d->both = both;
	memcpy(d->name, name, l + 1);
	tree_insert_after_find_impl(&d->entry, side, link);
	return true;
}

// Keys builtin.pcd by its status and the contents the run uses: a file of the same size and
// times but other contents, or one at another path, never matches a cache made from this one.
void make_builtin_key(void)
{
	builtin_key_length = 0;
	if (save_disable || !builtin_path)
		return;
	uint8_t l;
	unsigned char *s = make_stat_snapshot(builtin_path, &l);
	if (!s || l != SNAPSHOT_STAT) {
		// Gone since it was read: nothing made in this run could be keyed to it.
		dependency_error = true;
		if (s)
			mem_free(s);
		return;
	}
	size_t size;
	const unsigned char *contents = (const unsigned char *)builtin_contents(&size);
	memcpy(builtin_key, s, SNAPSHOT_STAT);
	put_u32(builtin_key + SNAPSHOT_STAT, ~crc_update(0xFFFFFFFFu, contents, size));
	builtin_key_length = SNAPSHOT_KEYED;
	mem_free(s);
}

// ---------------------------------------------------------------- checking a loaded file

uint32_t get_u32(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// What the check of an image learnt: where images start and what they are.
struct image_check {
	const unsigned char *image;
	size_t limit;			// images lie below the trailer's header
	growable<uint8_t> kind;		// per 4-byte word: 0 none, 1 value object, 2 thunk, 3 saved block, 4 checked type
	growable<uint32_t> block_start, block_end;	// data ranges of saved blocks (after the header), ascending
	growable<uint32_t> block_image;		// where each saved block's image starts
	growable<uint32_t> value_fields;	// offsets of pointer fields that must name an object
	growable<uint32_t> types;		// types still to check
	growable<uint32_t> slots;		// the slots of a record definition's fields, field by field
	growable<uint8_t> slot_used;		// per slot of a record definition: a field starts there
};

enum { KIND_NONE = 0, KIND_VALUE = 1, KIND_THUNK = 2, KIND_BLOCK = 3, KIND_TYPE = 4 };

// The saved block whose data range holds [off, off + len), or -1.
int64_t block_holding(image_check *c, uint64_t off, uint64_t len)
{
	size_t low = 0, high = c->block_start.n;
	while (low < high) {
		size_t mid = low + (high - low) / 2;
		if (c->block_start.p[mid] <= off)
			low = mid + 1;
		else
			high = mid;
	}
	if (!low || off + len > c->block_end.p[low - 1])
		return -1;
	return (int64_t)low - 1;
}

bool in_block(image_check *c, uint64_t off, uint64_t len)
{
	return block_holding(c, off, len) >= 0;
}

// The saved block whose data, at its alignment after the header, starts at off and holds len
// bytes, or -1: where a reference to a block must point.
int64_t block_at(image_check *c, uint64_t off, uint64_t len, uint32_t align)
{
	int64_t i = block_holding(c, off, len);
	if (i < 0 || off != ((c->block_start.p[i] + (uint64_t)align - 1) & ~(uint64_t)(align - 1)))
		return -1;
	return i;
}

// The saved block whose data starts at off (at an alignment of 4) and holds len bytes, listing
// n pointer fields, the k-th at field(k) bytes into the data, in the writer's order: the fields
// the relocation adjusts are exactly the pointers that are read.
template <typename F>
bool listed_block_ok(image_check *c, uint64_t off, uint64_t len, uint64_t n, F field)
{
	int64_t i = block_at(c, off, len, 4);
	if (i < 0)
		return false;
	const unsigned char *h = c->image + c->block_image.p[i];
	if (get_u32(h + 12) != n)
		return false;
	uint64_t rel = off - c->block_image.p[i];
	for (uint64_t k = 0; k < n; k++)
		if (get_u32(h + 16 + 4 * k) != rel + field(k))
			return false;
	return true;
}

// A block of count records of size bytes with pointer fields at the offsets fields, listed
// record by record. Every block of bytes (code, tables, designators) has none.
bool records_block_ok(image_check *c, uint64_t off, uint64_t count, uint32_t size, const uint32_t *fields, unsigned n_fields)
{
	return listed_block_ok(c, off, count * size, count * n_fields,
			       [&](uint64_t k) { return k / n_fields * size + fields[k % n_fields]; });
}

bool plain_block_ok(image_check *c, uint64_t off, uint64_t len, uint32_t align)
{
	int64_t i = block_at(c, off, len, align);
	return i >= 0 && !get_u32(c->image + c->block_image.p[i] + 12);
}

// A type that the type at off names: written before it (the writer saves what a type names
// first, so that the check of types ends), and checked in its turn.
bool type_named(image_check *c, uint32_t off, const struct type *named)
{
	uint32_t t = (uint32_t)(uintptr_t)named;
	return t < off && c->types.push(t, MAYFAIL_SILENT);
}

// A record definition lists its field table, then the type of each field that has a slot,
// field by field; every such field has a slot of its own, with a type, and no other slot has
// one (record_definition_same reads them all).
bool record_definition_ok(image_check *c, uint32_t off)
{
	if (!in_block(c, off, offsetof(struct record_definition, types)))
		return false;
	const struct record_definition *d = (const struct record_definition *)(c->image + off);
	uint64_t size = offsetof(struct record_definition, types) + 4 * (uint64_t)d->n_slots;
	uint32_t map = (uint32_t)(uintptr_t)d->entry_to_slot;
	if (d->n_slots == 0xFFFFFFFFu || !in_block(c, off, size) || !plain_block_ok(c, map, 4 * (uint64_t)d->n_entries, 4))
		return false;
	if (d->alignment < 4 || d->alignment > 16 || (d->alignment & (d->alignment - 1)))
		return false;
	c->slots.clear();
	if (!c->slot_used.reserve((size_t)d->n_slots + 1, MAYFAIL_SILENT))
		return false;
	memset(c->slot_used.p, 0, d->n_slots);
	for (uint32_t e = 0; e < d->n_entries; e++) {
		int32_t s = (int32_t)get_u32(c->image + map + 4 * (uint64_t)e);
		if (s < 0)
			continue;
		if ((uint32_t)s >= d->n_slots || c->slot_used.p[s] || !d->types[s] || !c->slots.push((uint32_t)s, MAYFAIL_SILENT))
			return false;
		c->slot_used.p[s] = 1;
	}
	for (uint32_t s = 0; s < d->n_slots; s++)
		if (!c->slot_used.p[s] && d->types[s])
			return false;
	if (!listed_block_ok(c, off, size, 1 + (uint64_t)c->slots.n, [&](uint64_t k) {
		    return k ? offsetof(struct record_definition, types) + 4 * (uint64_t)c->slots.p[k - 1]
			     : (uint64_t)offsetof(struct record_definition, entry_to_slot);
	    }))
		return false;
	for (size_t k = 0; k < c->slots.n; k++)
		if (!type_named(c, off, d->types[c->slots.p[k]]))
			return false;
	return true;
}

bool type_checked_now(image_check *c, uint32_t off);

// A flat record lists its definition, then the type of each field of the definition that has a
// slot, field by field; no other slot has a type.
bool flat_record_ok(image_check *c, uint32_t off)
{
	if (!in_block(c, off, offsetof(struct flat_record, entries)))
		return false;
	const struct flat_record *fr = (const struct flat_record *)(c->image + off);
	uint32_t def = (uint32_t)(uintptr_t)fr->definition;
	// The definition's field table says where the types lie: it is checked first (which leaves
	// the types it names on c->types, so this goes no deeper).
	if (def >= off || c->image[def] != TYPE_TAG_RECORD || !type_checked_now(c, def))
		return false;
	const struct record_definition *d = (const struct record_definition *)(c->image + def);
	uint64_t size = offsetof(struct flat_record, entries) + sizeof(struct flat_record_definition_entry) * (uint64_t)d->n_slots;
	if (!in_block(c, off, size))
		return false;
	const uint32_t *map = (const uint32_t *)(c->image + (uintptr_t)d->entry_to_slot);
	uint64_t n = 0;
	for (uint32_t s = 0; s < d->n_slots; s++) {
		if (!d->types[s] != !fr->entries[s].subtype)
			return false;
		if (d->types[s]) {
			n++;
			if (!type_named(c, off, fr->entries[s].subtype))
				return false;
		}
	}
	// The definition gives each field with a slot a slot of its own: n fields.
	uint32_t e = 0;
	return listed_block_ok(c, off, size, 1 + n, [&](uint64_t k) {
		if (!k)
			return (uint64_t)offsetof(struct flat_record, definition);
		while ((int32_t)map[e] < 0)
			e++;
		return offsetof(struct flat_record, entries) + sizeof(struct flat_record_definition_entry) * (uint64_t)map[e++] +
		       offsetof(struct flat_record_definition_entry, subtype);
	});
}

// One type, in a block of its own that lists exactly its type fields; the types it names are
// left on c->types.
bool one_type_ok(image_check *c, uint32_t off)
{
	if (!in_block(c, off, sizeof(struct type)))
		return false;
	const struct type *t = (const struct type *)(c->image + off);
	if (t->tag >= TYPE_TAG_N || !t->align || t->align > 16 || (t->align & (t->align - 1)))
		return false;
	switch (t->tag) {
	case TYPE_TAG_RECORD:
		return record_definition_ok(c, off);
	case TYPE_TAG_FLAT_RECORD:
		return flat_record_ok(c, off);
	case TYPE_TAG_FLAT_ARRAY: {
		const struct flat_array *a = (const struct flat_array *)t;
		return listed_block_ok(c, off, sizeof(struct flat_array), 1, [](uint64_t) { return (uint64_t)offsetof(struct flat_array, element); }) &&
		       type_named(c, off, a->element);
	}
	default:
		return plain_block_ok(c, off, sizeof(struct type), 4);
	}
}

// Checks the type at off unless it has been; marks it checked.
bool type_checked_now(image_check *c, uint32_t off)
{
	if (off % 4 || off / 4 >= c->kind.n)
		return false;
	if (c->kind.p[off / 4] == KIND_TYPE)
		return true;
	if (!one_type_ok(c, off))
		return false;
	c->kind.p[off / 4] = KIND_TYPE;
	return true;
}

// The type at off and every type it names, however deep, each once.
bool type_ok(image_check *c, uint32_t off)
{
	c->types.clear();
	if (!c->types.push(off, MAYFAIL_SILENT))
		return false;
	while (c->types.n)
		if (!type_checked_now(c, c->types.p[--c->types.n]))
			return false;
	return true;
}

// A long integer as GMP takes it: at least one limb, at most as many as it has room for, the
// top one not zero, in a block of their own at _mp_d (a file offset). One of no limbs would keep
// the writer's address there (no block is written for it), which GMP may read.
bool mpint_ok(image_check *c, const mpint *m)
{
	uint32_t n = m->_mp_size < 0 ? 0u - (uint32_t)m->_mp_size : (uint32_t)m->_mp_size;
	uint32_t limbs = (uint32_t)(uintptr_t)m->_mp_d;
	return n && m->_mp_alloc >= 1 && n <= (uint32_t)m->_mp_alloc && plain_block_ok(c, limbs, 4 * (uint64_t)n, 4) &&
	       get_u32(c->image + limbs + 4 * (uint64_t)(n - 1));
}

// A long array index: an mpz in a block of its own that lists its limb pointer.
bool index_mpint_ok(image_check *c, uint64_t off)
{
	return listed_block_ok(c, off, sizeof(mpint), 1, [](uint64_t) { return (uint64_t)offsetof(mpint, _mp_d); }) &&
	       mpint_ok(c, (const mpint *)(c->image + off));
}

// Checks what u_data_save will read of the object at pos (file offsets not
// yet relocated) and the size it will describe; the size must fit avail.
bool object_ok(image_check *c, uint32_t pos, uint64_t avail, uint8_t tag)
{
	const unsigned char *o = c->image + pos;
	const unsigned char *pl = o + DATA_PAYLOAD_OFFSET;
	auto need = [&](uint64_t n) { return n <= avail; };
	switch (tag) {
	case DATA_TAG_array_flat: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_flat)))
			return false;
		auto *a = (const struct data_array_flat *)pl;
		if ((int32_t)a->n_used_entries < 0 || (int32_t)a->n_allocated_entries < 0 || !type_ok(c, (uint32_t)(uintptr_t)a->type))
			return false;
		const struct type *t = (const struct type *)(c->image + (uintptr_t)a->type);
		return need(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_flat, flat_data_minimum) + (uint64_t)a->n_used_entries * t->size);
	}
	case DATA_TAG_array_slice: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_slice)))
			return false;
		auto *a = (const struct data_array_slice *)pl;
		return (int32_t)a->n_entries >= 0 && type_ok(c, (uint32_t)(uintptr_t)a->type);
	}
	case DATA_TAG_array_pointers: {
		if (!need(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_pointers, pointer_array)))
			return false;
		auto *a = (const struct data_array_pointers *)pl;
		return (int32_t)a->n_used_entries >= 0 && (int32_t)a->n_allocated_entries >= 0 &&
		       need(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_pointers, pointer_array) + 4 * (uint64_t)a->n_used_entries);
	}
	case DATA_TAG_array_same:
		return need(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_same));
	case DATA_TAG_array_btree: {
		if (!need(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_btree, btree)))
			return false;
		auto *b = (const struct data_array_btree *)pl;
		return need(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_btree, btree) + sizeof(struct btree_entry) * (uint64_t)b->n_used_btree_entries);
	}
	case DATA_TAG_array_incomplete:
		return need(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_incomplete));
	case DATA_TAG_flat: {
		if (!need(DATA_PAYLOAD_OFFSET + offsetof(struct data_flat, flexible_array)))
			return false;
		uint8_t t = ((const struct data_flat *)pl)->data_type;
		return t < TYPE_TAG_BUILTIN_N && need(DATA_PAYLOAD_OFFSET + offsetof(struct data_flat, flexible_array) + type_get_from_tag(t)->size);
	}
	case DATA_TAG_longint: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_longint)))
			return false;
		return mpint_ok(c, &((const struct data_longint *)pl)->mp);
	}
	case DATA_TAG_record: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_record)))
			return false;
		uint32_t d = (uint32_t)(uintptr_t)((const struct data_record *)pl)->definition;
		if (!type_ok(c, d) || ((const struct type *)(c->image + d))->tag != TYPE_TAG_RECORD)
			return false;
		const struct record_definition *def = (const struct record_definition *)(c->image + d);
		return need(data_record_offset + 4 * (uint64_t)def->n_slots);
	}
	case DATA_TAG_option:
		return need(DATA_PAYLOAD_OFFSET + sizeof(struct data_option));
	case DATA_TAG_function_reference: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_function_reference)))
			return false;
		auto *f = (const struct data_function_reference *)pl;
		return f->is_indirect <= 1 &&
		       need(DATA_PAYLOAD_OFFSET + sizeof(struct data_function_reference) + sizeof(struct function_argument) * (uint64_t)f->n_curried_arguments);
	}
	case DATA_TAG_function_types: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_function_types)))
			return false;
		auto *f = (const struct data_function_types *)pl;
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_function_types) + 4 * (uint64_t)f->n_types))
			return false;
		for (uint32_t i = 0; i < f->n_types; i++)
			if (!type_ok(c, (uint32_t)(uintptr_t)f->types[i]))
				return false;
		return true;
	}
	case DATA_TAG_saved: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_saved)))
			return false;
		auto *s = (const struct data_saved *)pl;
		uint64_t hdr = DATA_PAYLOAD_OFFSET + sizeof(struct data_saved) + 4 * (uint64_t)s->n_offsets;
		if (s->total_size < hdr || !need(s->total_size))
			return false;
		for (uint32_t i = 0; i < s->n_offsets; i++)
			if (s->offsets[i] < hdr || (uint64_t)s->offsets[i] + 4 > s->total_size || s->offsets[i] % 4)
				return false;
		return true;
	}
	case DATA_TAG_saved_cache: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct data_saved_cache)))
			return false;
		auto *s = (const struct data_saved_cache *)pl;
		return need(DATA_PAYLOAD_OFFSET + sizeof(struct data_saved_cache) +
			    4 * (uint64_t)s->n_entries * ((uint64_t)s->n_arguments + s->n_return_values));
	}
	case THUNK_TAG_FUNCTION_CALL:
	case THUNK_TAG_RESULT:
	case THUNK_TAG_MULTI_RET_REFERENCE: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct thunk_call)))
			return false;
		auto *t = (const struct thunk_call *)pl;
		return need(DATA_PAYLOAD_OFFSET + sizeof(struct thunk_call) + sizeof(struct thunk_result) * (uint64_t)t->n_results);
	}
	case THUNK_TAG_EXCEPTION: {
		if (!need(DATA_PAYLOAD_OFFSET + sizeof(struct thunk_exception)))
			return false;
		auto *e = (const struct thunk_exception *)pl;
		if (e->tr.trace || e->tr.trace_n)
			return false;
		if (!e->msg)
			return true;
		uint32_t m = (uint32_t)(uintptr_t)e->msg;
		if (m >= c->limit)
			return false;
		return memchr(c->image + m, 0, c->limit - m) != nullptr;
	}
	default:
		return false;
	}
}

// The relocation walk over [from, to): checks every image and, when apply is
// set, relocates it by amount. Without apply it records the images and
// fields for the checks that follow. Either way the pointer fields still hold
// file offsets, which the descriptions read relative to amount: the image's
// address (a description with 0 would take them for addresses).
bool walk_images(image_check *c, size_t from, size_t to, uintptr_t amount, bool apply, bool check)
{
	size_t pos = (from + 3) & ~(size_t)3;
	while (pos < to) {
		if (to - pos < 4)
			return !get_u32(c->image + pos) || !check;
		uint32_t w = get_u32(c->image + pos);
		if (!w) {
			pos += 4;
			continue;
		}
		if (w != 0xFFFFFFFFu || to - pos < DATA_PAYLOAD_OFFSET)
			return false;
		uint8_t tag = c->image[pos + 4];
		if (check && !object_ok(c, (uint32_t)pos, to - pos, tag))
			return false;
		size_t align, size;
		struct save_descriptor *subs;
		size_t n;
		bool writeable;
		if (!u_data_save(const_cast<unsigned char *>(c->image) + pos, amount, &align, &size, &subs, &n, &writeable))
			return false;
		bool good = size >= DATA_PAYLOAD_OFFSET && size <= to - pos;
		if (check && good) {
			if (tag == DATA_TAG_saved) {
				auto *s = (const struct data_saved *)(c->image + pos + DATA_PAYLOAD_OFFSET);
				// The data follows the header at its alignment (at most 16).
				size_t hdr = DATA_PAYLOAD_OFFSET + sizeof(struct data_saved) + 4 * (size_t)s->n_offsets;
				good = c->block_start.push((uint32_t)pos + (uint32_t)hdr, MAYFAIL_SILENT) &&
				       c->block_end.push((uint32_t)(pos + size), MAYFAIL_SILENT) && c->block_image.push((uint32_t)pos, MAYFAIL_SILENT);
			}
			if (pos / 4 < c->kind.n)
				c->kind.p[pos / 4] = tag == DATA_TAG_saved ? KIND_BLOCK : tag >= THUNK_TAG_START ? KIND_THUNK : KIND_VALUE;
		}
		for (size_t j = 0; good && j < n; j++) {
			uintptr_t field = (uintptr_t)subs[j].field - (uintptr_t)c->image;
			if (field < pos || field + 4 > pos + size) {
				good = false;
				break;
			}
			uint32_t v = get_u32(c->image + field);
			const struct save_walker *wk = subs[j].walker;
			uint64_t target = wk == &save_walker_index ? (uint64_t)(v << 1) : (uint64_t)(v & ~1u);
			if (check) {
				if (wk == &save_walker_pointer) {
					if (target >= c->limit || !c->value_fields.push((uint32_t)field, MAYFAIL_SILENT))
						good = false;
				} else if (wk == &save_walker_index) {
					if (!(v & 0x80000000u) || !index_mpint_ok(c, target))
						good = false;
				} else if (target >= c->limit && !(wk == &save_walker_inner && target == c->limit)) {
					good = false;
				}
			}
			if (good && apply)
				wk->relocate(subs[j].field, amount);
		}
		if (subs)
			mem_free(subs);
		if (!good)
			return false;
		if (apply && tag == DATA_TAG_array_pointers) {
			// The first-used address is a live one in the file: it is the inline start.
			auto *a = (struct data_array_pointers *)(const_cast<unsigned char *>(c->image) + pos + DATA_PAYLOAD_OFFSET);
			a->pointer = a->pointer_array;
		}
		pos = (pos + size + 3) & ~(size_t)3;
	}
	return true;
}

bool md_ok(image_check *c, uint32_t off)
{
	return plain_block_ok(c, off, 10, 4) && plain_block_ok(c, off, 10 + (uint64_t)get_u32(c->image + off), 4);
}

// A function designator names at least one function.
bool fd_ok(image_check *c, uint32_t off)
{
	return plain_block_ok(c, off, 8, 4) && get_u32(c->image + off) &&
	       plain_block_ok(c, off, 8 + 4 * ((uint64_t)get_u32(c->image + off) + get_u32(c->image + off + 4)), 4);
}

bool object_at(image_check *c, uint32_t off, uint8_t tag)
{
	return off % 4 == 0 && off / 4 < c->kind.n && (c->kind.p[off / 4] == KIND_VALUE || c->kind.p[off / 4] == KIND_THUNK) &&
	       c->image[off + 4] == tag;
}

// Checks a whole file image before anything of it is used.
bool check_image(unsigned char *image, size_t size, image_check *c)
{
	if (size < CACHE_TRAILER_SIZE + CACHE_TRAILER_HEADER_SIZE || size % 4)
		return false;
	auto *tr = (const struct cache_file_trailer *)(image + size - CACHE_TRAILER_SIZE);
	size_t header = size - CACHE_TRAILER_SIZE - CACHE_TRAILER_HEADER_SIZE;
	static const uint32_t expect[9] = { 0xFFFFFFFFu, 16, CACHE_TRAILER_SIZE + CACHE_TRAILER_HEADER_SIZE, 5, 36, 44, 52, 64, 72 };
	for (unsigned i = 0; i < 9; i++) {
		uint32_t w = get_u32(image + header + 4 * i);
		if (i == 1)
			w &= 0xff;	// the check value's high half lies in the padding
		if (w != expect[i])
			return false;
	}
	if (tr->base || tr->executable_size % CACHE_EXECUTABLE_ALIGN || tr->executable_size > header)
		return false;
	c->image = image;
	c->limit = header;
	if (!c->kind.reserve(header / 4 + 1, MAYFAIL_SILENT))
		return false;
	memset(c->kind.p, 0, (header / 4 + 1));
	c->kind.n = header / 4 + 1;
	if (!walk_images(c, 0, header, (uintptr_t)image, false, true))
		return false;
	for (size_t i = 0; i < c->value_fields.n; i++) {
		uint32_t v = get_u32(image + c->value_fields.p[i]);
		uint32_t t = v & ~1u;
		if (t % 4 || t / 4 >= c->kind.n)
			return false;
		uint8_t k = c->kind.p[t / 4];
		if (k != ((v & 1) ? KIND_THUNK : KIND_VALUE))
			return false;
	}
	// The descriptor blocks, the dependencies and the bind array.
	if (!records_block_ok(c, tr->function_descriptors, tr->n_function_descriptors, sizeof(struct function_descriptor), fd_fields, 10) ||
	    !records_block_ok(c, tr->cache_descriptors, tr->n_cache_descriptors, sizeof(struct cache_descriptor), cd_fields, 3) ||
	    !plain_block_ok(c, tr->dependencies, tr->dependencies_length, 1) || !plain_block_ok(c, tr->bind_array, 4 * (uint64_t)tr->n_bind, 4))
		return false;
	for (uint32_t i = 0; i < tr->n_function_descriptors; i++) {
		auto *d = (const struct function_descriptor *)(image + tr->function_descriptors) + i;
		uint32_t mc = (uint32_t)(uintptr_t)d->machine_code;
		if (!plain_block_ok(c, (uint32_t)(uintptr_t)d->code, 2 * (uint64_t)d->code_size, 2) || !d->code_size ||
		    !plain_block_ok(c, (uint32_t)(uintptr_t)d->variable_flags, 4 * (uint64_t)d->n_slots, 1) ||
		    !object_at(c, (uint32_t)(uintptr_t)d->types, DATA_TAG_function_types) ||
		    !plain_block_ok(c, (uint32_t)(uintptr_t)d->constant_pool, d->constant_pool_size, 16) || d->constant_pool_size % 16 ||
		    !plain_block_ok(c, (uint32_t)(uintptr_t)d->lp, 8 * (uint64_t)d->lp_size, 4) ||
		    !plain_block_ok(c, mc, d->machine_code_size, 16) ||
		    !plain_block_ok(c, (uint32_t)(uintptr_t)d->entries, 4 * (uint64_t)d->n_entries, 4) ||
		    !plain_block_ok(c, (uint32_t)(uintptr_t)d->reserved, 0, 1) || d->zero ||
		    !md_ok(c, (uint32_t)(uintptr_t)d->md) || !fd_ok(c, (uint32_t)(uintptr_t)d->fd))
			return false;
		// Machine code lies in the executable area, its start and entries inside it.
		if (d->machine_code_size) {
			if ((uint64_t)mc + d->machine_code_size > tr->executable_size || d->code_start >= d->machine_code_size)
				return false;
			for (uint32_t k = 0; k < d->n_entries; k++)
				if (get_u32(image + (uintptr_t)d->entries + 4 * k) >= d->machine_code_size)
					return false;
		} else if (d->n_entries || d->code_start) {
			return false;
		}
	}
	for (uint32_t i = 0; i < tr->n_cache_descriptors; i++) {
		auto *d = (const struct cache_descriptor *)(image + tr->cache_descriptors) + i;
		if (!object_at(c, (uint32_t)(uintptr_t)d->saved_cache, DATA_TAG_saved_cache) || !md_ok(c, (uint32_t)(uintptr_t)d->md) ||
		    !fd_ok(c, (uint32_t)(uintptr_t)d->fd))
			return false;
	}
	// A bound record: its two designators, and the function word the binding fills.
	static const uint32_t bound_fields[2] = { 0, 4 };
	for (uint32_t i = 0; i < tr->n_bind; i++) {
		uint32_t r = get_u32(image + tr->bind_array + 4 * i);
		if (r < tr->executable_size || !records_block_ok(c, r, 1, sizeof(struct module_function), bound_fields, 2) ||
		    !md_ok(c, get_u32(image + r)) || !fd_ok(c, get_u32(image + r + 4)))
			return false;
	}
	const unsigned char *p = image + tr->dependencies, *e = p + tr->dependencies_length;
	while (p < e) {
		const unsigned char *z = (const unsigned char *)memchr(p, 0, (size_t)(e - p));
		if (!z || z == p || e - z < 2)
			return false;
		uint8_t l = z[1];
		if ((l != SNAPSHOT_STAT && l != SNAPSHOT_ERROR && l != SNAPSHOT_KEYED) || (size_t)(e - z - 2) < l)
			return false;
		p = z + 2 + l;
	}
	return true;
}

void image_check_free(image_check *c)
{
	c->kind.release();
	c->block_start.release();
	c->block_end.release();
	c->block_image.release();
	c->value_fields.release();
	c->types.release();
	c->slots.release();
	c->slot_used.release();
}

// ---------------------------------------------------------------- loading

// Whether every file a checked image depended on is as it was, builtin.pcd among them: code
// made from another builtin.pcd, or from other contents of this one, is never used. Runs
// before the image is relocated or bound (the trailer's fields are still file offsets).
bool dep_current(const unsigned char *image, const struct cache_file_trailer *tr)
{
	const char *p = (const char *)image + tr->dependencies, *e = p + tr->dependencies_length;
	bool builtin_seen = false;
	for (const char *q = p; q < e;) {
		size_t l = strlen(q);
		uint8_t n = (uint8_t)q[l + 1];
		uint8_t sl;
		unsigned char *s = make_stat_snapshot(q, &sl);
		if (!s)
			return false;
		bool same = sl == n && !memcmp(s, q + l + 2, n);
		mem_free(s);
		if (!same)
			return false;
		if (!strcmp(q, builtin_path))
			builtin_seen = true;
		q += l + 2 + n;
	}
	return builtin_seen;
}

// Records the dependencies of a loaded file (dep_current passed): those of the compiler's file
// become dependencies of both new files, those of the program's file of the program's only.
bool dep_verify(int index)
{
	struct cache_file_trailer *tr = loaded[index].trailer;
	const char *p = (const char *)(uintptr_t)tr->dependencies, *e = p + tr->dependencies_length;
	mutex_lock(&dependency_mutex);
	bool ok = true;
	for (const char *q = p; ok && q < e;) {
		size_t l = strlen(q);
		uint8_t n = (uint8_t)q[l + 1];
		unsigned char *s = (unsigned char *)mem_alloc(n ? n : 1, MAYFAIL_SILENT);
		if (!s) {
			ok = false;
			break;
		}
		memcpy(s, q + l + 2, n);
		ok = dependency_add(q, s, n, index == 1);
		q += l + 2 + n;
	}
	mutex_unlock(&dependency_mutex);
	return ok;
}

void free_image(int index)
{
	loaded_image *li = &loaded[index];
	if (!li->image)
		return;
	if (li->code_memory)
		os_code_unmap(li->image, li->size);
	else
		mem_free_aligned(li->image);
	li->image = nullptr;
	li->trailer = nullptr;
}

// Whether a checked file holds machine code of any function.
bool has_machine_code(const unsigned char *image, size_t size)
{
	auto *tr = (const struct cache_file_trailer *)(image + size - CACHE_TRAILER_SIZE);
	auto *d = (const struct function_descriptor *)(image + tr->function_descriptors);
	for (uint32_t i = 0; i < tr->n_function_descriptors; i++)
		if (d[i].machine_code_size)
			return true;
	return false;
}

bool trailer_matches(const struct cache_file_trailer *tr)
{
	return tr->magic == CACHE_EXECUTABLE_ALIGN && tr->thread_concurrency == thread_concurrency && tr->cpu_feature_flags == cpu_feature_flags &&
	       tr->zero == 0 && tr->is_privileged == ipret_is_privileged && tr->profiling == profiling &&
	       tr->strict_calls == ipret_strict_calls && tr->verify == (verify != nullptr) && tr->noinline == ipret_noinline &&
	       tr->fast_math == fast_math && tr->chicken == chicken && !memcmp(tr->stamp, cache_build_stamp, sizeof tr->stamp);
}

void load_cache(int index)
{
	// Without a key of builtin.pcd nothing can show that a file was made from it.
	if (save_disable || !builtin_key_length)
		return;
	int dir = os_cache_dir_open(false, MAYFAIL_SILENT);
	if (dir < 0)
		return;
	// Without the directory's key no file can be shown to be one we wrote.
	unsigned char key[CACHE_KEY_SIZE];
	if (!os_cache_key(dir, key, sizeof key, false, MAYFAIL_SILENT)) {
		os_cache_dir_close(dir);
		return;
	}
	char *name = u_save_file_name(index, MAYFAIL_SILENT);
	// The file holds machine code that is run: only our own, unshared files are used.
	os_handle *h = name ? os_cache_file_open(dir, name, MAYFAIL_SILENT) : nullptr;
	os_cache_dir_close(dir);
	unsigned char *image = nullptr;
	size_t size = 0;
	image_check c;
	bool ok = false;
	os_stat_t st;
	struct cache_file_trailer tr;
	if (!h || !os_fstat(h, &st, MAYFAIL_SILENT))
		goto out;
	if ((st.st_mode & 0170000) != 0100000 || st.st_size < 0 || (uint64_t)st.st_size >= ((uint64_t)1 << 32) ||
	    (uint64_t)st.st_size > 0x7fff0000u)
		goto out;
	size = (size_t)st.st_size;
	if (size <= 87) {
		warning("too short cache file");
		goto out;
	}
	// The check value's high half lies in the trailer's header, before the trailer. The writer
	// writes whole words: the trailer of a file of another size is not read in place.
	if (size < CACHE_TRAILER_SIZE + CACHE_TRAILER_HEADER_SIZE || size % 4)
		goto out;
	if (!os_pread_all(h, (char *)&tr, sizeof tr, (int64_t)(size - sizeof tr), MAYFAIL_SILENT) || !trailer_matches(&tr))
		goto out;
	image = (unsigned char *)mem_align(size, 16, MAYFAIL_SILENT);
	if (!image)
		goto out;
	if (!os_pread_all(h, (char *)image, size, 0, MAYFAIL_SILENT))
		goto out;
	// The file may have changed since its trailer was read.
	memcpy(&tr, image + size - sizeof tr, sizeof tr);
	if (u_save_check_value(image, size, key) != (uint32_t)(tr.check_low | get_u32(image + size - sizeof tr - CACHE_TRAILER_HEADER_SIZE + 4) >> 8 << 16) ||
	    !trailer_matches(&tr))
		goto out;
	if (!check_image(image, size, &c)) {
		image_check_free(&c);
		goto out;
	}
	image_check_free(&c);
	if (!dep_current(image, (const struct cache_file_trailer *)(image + size - sizeof tr)))
		goto out;
	ok = true;
out:
	if (h)
		os_close(h);
	if (name)
		mem_free(name);
	if (!ok) {
		if (image)
			mem_free_aligned(image);
		return;
	}
	bool code = has_machine_code(image, size);
	if (code) {
		// Machine code is run in place: the image goes to code memory.
		unsigned char *block = (unsigned char *)mem_alloc(size, MAYFAIL_SILENT);
		if (!block) {
			mem_free_aligned(image);
			return;
		}
		memcpy(block, image, size);
		mem_free_aligned(image);
		image = (unsigned char *)os_code_map(block, size, MAYFAIL_SILENT);
		if (!image)
			return;
	}
	loaded_image *li = &loaded[index];
	li->code_memory = code;
	li->image = image;
	li->size = size;
	li->trailer = (struct cache_file_trailer *)(image + size - sizeof tr);
	// Relocate: every pointer becomes an address in the image.
	image_check r;
	r.image = image;
	r.limit = size;
	uintptr_t amount = (uintptr_t)image - li->trailer->base;
	if (!walk_images(&r, 0, size, amount, true, false))
		internal(file_line, "adjust_pointers: a checked image does not relocate");
	image_check_free(&r);
	struct cache_file_trailer *t = li->trailer;
	// Bind the registry records the image refers to.
	for (uint32_t i = 0; i < t->n_bind; i++) {
		struct module_function *rec = (struct module_function *)(image + get_u32((unsigned char *)(uintptr_t)t->bind_array + 4 * i));
		struct module_function *handle = u_module_load_function(rec->md, rec->fd, nullptr);
		rec->function = u_pointer_reference_(&handle->function, file_line);
		rec->md = handle->md;
		rec->fd = handle->fd;
	}
	if (code) {
		os_code_invalidate_cache(image, size);
		if (!os_code_set_exec(image, t->executable_size)) {
			u_save_unbind_function_pointers(index);
			u_save_unmap_data(index);
			return;
		}
	}
	if (!dep_verify(index)) {
		u_save_unbind_function_pointers(index);
		u_save_unmap_data(index);
	}
}

template <typename D>
const D *find_descriptor(const struct cache_file_trailer *t, uintptr_t block, uint32_t n, const struct module_designator *md,
			 const struct function_designator *fd)
{
	(void)t;
	const D *a = (const D *)block;
	uint32_t low = 0, high = n;
	while (low < high) {
		uint32_t mid = low + (high - low) / 2;
		int c = module_designator_compare(md, a[mid].md);
		if (!c)
			c = function_designator_compare(fd, a[mid].fd);
		if (!c)
			return &a[mid];
		if (c < 0)
			high = mid;
		else
			low = mid + 1;
	}
	return nullptr;
}

// ---------------------------------------------------------------- serialisation

struct position_node {
	struct tree_entry entry;
	uintptr_t key;
	uint32_t data_pos;
	uint32_t image_pos;
	uint32_t size;
	uint8_t bind;
	uint8_t writeable;
	uint32_t copy_pos;
	uint32_t copy_size;
};

struct modification {
	uintptr_t key;
	uint32_t field_pos;
	struct position_node *target;
};

bool ok;
growable<unsigned char> out;
struct tree positions;
growable<modification> modifications;
growable<pointer_t> values;
growable<function_descriptor> fdescs;
growable<cache_descriptor> cdescs;
growable<uint32_t> binds;
int64_t last_md_pos;
const struct module_designator *last_md;
size_t merge_fd, merge_cd;
int64_t merge_entry;
int cache_index;

bool append(const void *p, size_t n)
{
	if (!out.reserve(out.n + n + 1, MAYFAIL_SILENT))
		return false;
	if (n)
		memcpy(out.p + out.n, p, n);
	out.n += n;
	return true;
}

bool append_u32(uint32_t v)
{
	return append(&v, 4);
}

bool zero_fill(size_t align)
{
	static const unsigned char zeros[512] = {};
	while (out.n % align)
		if (!append(zeros, align - out.n % align < sizeof zeros ? align - out.n % align : sizeof zeros))
			return false;
	return true;
}

// Finds the node covering key in tree t; *link/*side: where a node for key goes.
struct position_node *find_node(struct tree *t, uintptr_t key, struct tree_entry ***link, uint8_t *side)
{
	struct tree_entry **l = &t->root;
	uint8_t s = TREE_ROOT;
	struct position_node *below = nullptr;
	while (*l) {
		struct position_node *n = (struct position_node *)*l;
		if (n->key <= key) {
			below = n;
			if (key < n->key + n->size)
				return n;
			s = 1;
		} else {
			s = 0;
		}
		l = &(*l)->children[s];
	}
	(void)below;
	if (link) {
		*link = l;
		*side = s;
	}
	return nullptr;
}

void free_nodes(struct tree *t)
{
	while (t->root) {
		struct tree_entry *e = t->root;
		tree_delete(e);
		mem_free(e);
	}
}

// A block of plain memory behind a saved_data header; returns the data
// position or -1.
int64_t write_block_offsets(const void *data, size_t align, size_t size, const uint32_t *offsets, size_t n, uint32_t *image_pos)
{
	if (!zero_fill(4))
		return -1;
	size_t ip = out.n;
	size_t hdr = DATA_PAYLOAD_OFFSET + sizeof(struct data_saved) + 4 * n;
	size_t dp = (ip + hdr + align - 1) & ~(align - 1);
	if (!append_u32(0xFFFFFFFFu) || !append_u32(DATA_TAG_saved) || !append_u32(0) || !append_u32((uint32_t)n))
		return -1;
	for (size_t i = 0; i < n; i++)
		if (!append_u32(offsets[i] + (uint32_t)(dp - ip)))
			return -1;
	if (!zero_fill(align) || out.n != dp || !append(data, size))
		return -1;
	put_u32(out.p + ip + 8, (uint32_t)(out.n - ip));
	if (image_pos)
		*image_pos = (uint32_t)ip;
	return (int64_t)dp;
}

int64_t write_block(const void *data, size_t align, size_t size, const struct save_descriptor *subs, size_t n, uint32_t *image_pos)
{
	growable<uint32_t> offs;
	for (size_t i = 0; i < n; i++)
		if (!offs.push((uint32_t)((uintptr_t)subs[i].field - (uintptr_t)data), MAYFAIL_SILENT)) {
			offs.release();
			return -1;
		}
	int64_t r = write_block_offsets(data, align, size, offs.p, offs.n, image_pos);
	offs.release();
	return r;
}

// The pointer value of a data position: +1 for a thunk.
pointer_t pointer_of_position(int64_t pos)
{
	return (pointer_t)pos + (out.p[pos + 4] >= THUNK_TAG_START ? 1 : 0);
}

struct target_info {
	uintptr_t amount;
	struct position_node *node;
	bool writeable;
};

// Serialises the graph behind *slot; returns its data position or -1.
int64_t save_pointer(pointer_t *slot, bool dry)
{
	struct save_descriptor *s0;
	size_t s0n;
	if (!u_data_save_init_stack(slot, &s0, &s0n)) {
		ok = false;
		return -1;
	}
	growable<struct save_descriptor> stack;
	growable<target_info> targets;
	struct tree local;
	tree_init(&local);
	int64_t result = -1;
	bool good = stack.push(s0[0], MAYFAIL_SILENT);
	mem_free(s0);
	auto lookup = [&](uintptr_t key, struct tree_entry ***link, uint8_t *side, bool *in_local) -> struct position_node * {
		struct position_node *n = find_node(&positions, key, link, side);
		*in_local = false;
		if (!n && dry) {
			n = find_node(&local, key, link, side);
			*in_local = true;
		}
		return n;
	};
	while (good && stack.n) {
		struct save_descriptor d = stack.p[stack.n - 1];
		uintptr_t key = (uintptr_t)d.walker->get(&d);
		struct tree_entry **link;
		uint8_t side;
		bool in_local;
		struct position_node *found = lookup(key, &link, &side, &in_local);
		if (found) {
			result = found->data_pos + (int64_t)(key - found->key);
			stack.n--;
			continue;
		}
		size_t align, size, n;
		struct save_descriptor *subs;
		bool writeable;
		if (!d.walker->describe(&d, &align, &size, &subs, &n, &writeable)) {
			good = false;
			result = -1;
			break;
		}
		if (!size)
			internal(file_line, "save_pointer: size == 0");
		targets.clear();
		bool pushed = false;
		for (size_t j = 0; j < n && good; j++) {
			target_info ti = { 0, nullptr, false };
			if (!subs[j].walker->get) {
				if (j)
					ti = targets.p[j - 1];
			} else {
				struct tree_entry **l2;
				uint8_t s2;
				bool loc;
				struct position_node *t = lookup((uintptr_t)subs[j].walker->get(&subs[j]), &l2, &s2, &loc);
				if (t) {
					ti.amount = t->data_pos - t->key;
					ti.node = t;
					ti.writeable = t->writeable;
				} else {
					good = stack.push(subs[j], MAYFAIL_SILENT);
					pushed = true;
				}
			}
			good = good && targets.push(ti, MAYFAIL_SILENT);
		}
		if (!good || pushed) {
			if (subs)
				mem_free(subs);
			if (!good) {
				ok = false;
				result = -1;
			}
			continue;
		}
		int64_t dp = 0;
		uint32_t ip = 0;
		if (!dry) {
			if (d.walker->raw_memory) {
				dp = write_block((const void *)key, align < 4 && d.walker != &save_walker_raw ? 4 : align, size, subs, n, &ip);
			} else if (zero_fill(align < 4 ? 4 : align)) {
				dp = ip = (uint32_t)out.n;
				if (!append((const void *)key, size))
					dp = -1;
			} else {
				dp = -1;
			}
			if (dp < 0) {
				if (subs)
					mem_free(subs);
				ok = false;
				good = false;
				result = -1;
				break;
			}
			d.walker->on_copy(out.p + dp);
			for (size_t j = 0; j < n; j++) {
				unsigned char *f = out.p + dp + ((uintptr_t)subs[j].field - key);
				if (subs[j].walker->test && subs[j].walker->test(f))
					writeable = true;
				subs[j].walker->relocate(f, targets.p[j].amount);
				if (targets.p[j].writeable && targets.p[j].node)
					if (!modifications.push({ key, (uint32_t)(dp + ((uintptr_t)subs[j].field - key)), targets.p[j].node }, MAYFAIL_SILENT))
						good = false;
			}
		}
		if (subs)
			mem_free(subs);
		struct position_node *node = (struct position_node *)mem_alloc(sizeof(struct position_node), MAYFAIL_SILENT);
		if (!node || !good) {
			if (node)
				mem_free(node);
			ok = false;
			result = -1;
			good = false;
			break;
		}
		memset(node, 0, sizeof *node);
		node->key = key;
		node->data_pos = (uint32_t)dp;
		node->image_pos = ip;
		node->size = (uint32_t)size;
		node->bind = d.walker->module_function;
		node->writeable = writeable;
		// A dry run leaves the hash as it was.
		if (dry)
			find_node(&local, key, &link, &side);
		tree_insert_after_find_impl(&node->entry, side, link);
		stack.n--;
		result = dp;
	}
	stack.release();
	targets.release();
	free_nodes(&local);
	if (!good)
		return -1;
	return result;
}

// ---------------------------------------------------------------- the writer

void write_module_designator(const struct module_designator *md, uint32_t *pos)
{
	if (last_md && last_md_pos >= 0 && !module_designator_compare(md, last_md)) {
		*pos = (uint32_t)last_md_pos;
		return;
	}
	int64_t p = write_block_offsets(md, 4, module_designator_length(md), nullptr, 0, nullptr);
	if (p < 0) {
		ok = false;
		return;
	}
	last_md = md;
	last_md_pos = p;
	*pos = (uint32_t)p;
}

uint32_t write_plain(const void *data, size_t align, size_t size)
{
	int64_t p = write_block_offsets(data, align, size, nullptr, 0, nullptr);
	if (p < 0)
		ok = false;
	return p < 0 ? 0 : (uint32_t)p;
}

// Writes one function descriptor from its parts.
void write_function(const struct function_descriptor *src, pointer_t *types)
{
	if (!ok)
		return;
	struct function_descriptor d;
	memset(&d, 0, sizeof d);
	if (!zero_fill(4)) {
		ok = false;
		return;
	}
	d.code = (code_t *)(uintptr_t)write_plain(src->code, 2, 2 * (size_t)src->code_size);
	d.code_size = src->code_size;
	d.variable_flags = (unsigned char *)(uintptr_t)write_plain(src->variable_flags, 1, 4 * (size_t)src->n_slots);
	d.n_slots = src->n_slots;
	int64_t t = save_pointer(types, false);
	if (t < 0)
		ok = false;
	d.types = (struct data *)(uintptr_t)(t < 0 ? 0 : t);
	d.constant_pool = (unsigned char *)(uintptr_t)write_plain(src->constant_pool, 16, src->constant_pool_size);
	d.constant_pool_size = src->constant_pool_size;
	d.lp = (struct line_position *)(uintptr_t)write_plain(src->lp, 4, 8 * (size_t)src->lp_size);
	d.lp_size = src->lp_size;
	d.machine_code = (unsigned char *)(uintptr_t)write_plain(src->machine_code, 16, src->machine_code_size);
	d.code_start = src->code_start;
	d.machine_code_size = src->machine_code_size;
	d.entries = (uint32_t *)(uintptr_t)write_plain(src->entries, 4, 4 * (size_t)src->n_entries);
	d.n_entries = src->n_entries;
	d.reserved = (unsigned char *)(uintptr_t)write_plain(nullptr, 1, 0);
	uint32_t p;
	write_module_designator(src->md, &p);
	d.md = (const struct module_designator *)(uintptr_t)p;
	d.fd = (const struct function_designator *)(uintptr_t)write_plain(src->fd, 4, function_designator_length(src->fd));
	if (ok && !fdescs.push(d, MAYFAIL_SILENT))
		ok = false;
}

void write_loaded_function(const struct function_descriptor *l)
{
	pointer_t types = pointer_data(l->types);
	write_function(l, &types);
}

int compare_designators(const struct module_designator *md1, const struct function_designator *fd1, const struct module_designator *md2,
			const struct function_designator *fd2)
{
	int c = module_designator_compare(md1, md2);
	return c ? c : function_designator_compare(fd1, fd2);
}

// Carries the loaded function descriptors that sort before (md, fd) (all
// without md) into the new file, stepping over an equal one.
void carry_functions(const struct module_designator *md, const struct function_designator *fd)
{
	struct cache_file_trailer *t = loaded[cache_index].trailer;
	if (!t)
		return;
	auto *a = (const struct function_descriptor *)(uintptr_t)t->function_descriptors;
	while (ok && merge_fd < t->n_function_descriptors) {
		const struct function_descriptor *l = &a[merge_fd];
		int c = md ? compare_designators(md, fd, l->md, l->fd) : 1;
		if (c < 0)
			return;
		merge_fd++;
		if (!c)
			return;
		write_loaded_function(l);
	}
}

// Writes the arguments and results of entry k of a loaded saved_cache_data.
void write_loaded_entry(struct data *sc, size_t k)
{
	struct data_saved_cache *s = da(sc, saved_cache);
	size_t w = (size_t)s->n_arguments + s->n_return_values;
	for (size_t i = 0; ok && i < w; i++) {
		int64_t p = save_pointer(&s->pointers[k * w + i], false);
		if (p < 0 || !values.push(pointer_of_position(p), MAYFAIL_SILENT))
			ok = false;
	}
}

void finish_values(uint32_t na, uint32_t nr, const struct module_designator *md, const struct function_designator *fd)
{
	if (!ok || !values.n)
		return;
	size_t w = (size_t)na + nr;
	if (!w || !zero_fill(4)) {
		values.clear();
		return;
	}
	uint32_t pos = (uint32_t)out.n;
	if (!append_u32(0xFFFFFFFFu) || !append_u32(DATA_TAG_saved_cache) || !append_u32((uint32_t)(values.n / w)) || !append_u32(na) ||
	    !append_u32(nr) || !append(values.p, values.n * sizeof(pointer_t))) {
		ok = false;
		return;
	}
	struct cache_descriptor d;
	d.saved_cache = (struct data *)(uintptr_t)pos;
	uint32_t p;
	write_module_designator(md, &p);
	d.md = (const struct module_designator *)(uintptr_t)p;
	d.fd = (const struct function_designator *)(uintptr_t)write_plain(fd, 4, function_designator_length(fd));
	if (ok && !cdescs.push(d, MAYFAIL_SILENT))
		ok = false;
	values.clear();
}

void write_loaded_cache(const struct cache_descriptor *l)
{
	struct data_saved_cache *s = da(l->saved_cache, saved_cache);
	values.clear();
	for (size_t k = 0; ok && k < s->n_entries; k++)
		write_loaded_entry(l->saved_cache, k);
	finish_values(s->n_arguments, s->n_return_values, l->md, l->fd);
}

// Carries the loaded cache descriptors that sort before (md, fd); an equal
// one starts the merge of its entries when they have the function's na
// arguments and nr results (else they are another function's, and dropped).
void carry_caches(const struct module_designator *md, const struct function_designator *fd, uint32_t na, uint32_t nr)
{
	struct cache_file_trailer *t = loaded[cache_index].trailer;
	if (!t)
		return;
	auto *a = (const struct cache_descriptor *)(uintptr_t)t->cache_descriptors;
	while (ok && merge_cd < t->n_cache_descriptors) {
		const struct cache_descriptor *l = &a[merge_cd];
		int c = md ? compare_designators(md, fd, l->md, l->fd) : 1;
		if (c < 0)
			return;
		if (!c) {
			struct data_saved_cache *s = da(l->saved_cache, saved_cache);
			if (s->n_arguments == na && s->n_return_values == nr)
				merge_entry = 0;
			else
				merge_cd++;
			return;
		}
		merge_cd++;
		write_loaded_cache(l);
	}
}

const struct cache_descriptor *merging_descriptor(void)
{
	if (merge_entry < 0)
		return nullptr;
	auto *a = (const struct cache_descriptor *)(uintptr_t)loaded[cache_index].trailer->cache_descriptors;
	return &a[merge_cd];
}

// Writes the loaded entries that sort before args (all without args).
void save_cache_entries_until(const pointer_t *args, uint32_t na)
{
	const struct cache_descriptor *l = merging_descriptor();
	if (!l)
		return;
	struct data_saved_cache *s = da(l->saved_cache, saved_cache);
	size_t w = (size_t)s->n_arguments + s->n_return_values;
	while (ok && (uint64_t)merge_entry < s->n_entries) {
		if (args) {
			int c = 0;
			for (uint32_t i = 0; i < na && !c; i++) {
				c = u_data_compare(pointer_get_data(args[i]), pointer_get_data(s->pointers[merge_entry * w + i]), MAYFAIL_SILENT);
				if (c == -2) {
					ok = false;
					return;
				}
			}
			if (!c)
				internal(file_line, "save_cache_entries_until: data already present in loaded cache");
			if (c < 0)
				return;
		}
		write_loaded_entry(l->saved_cache, (size_t)merge_entry);
		merge_entry++;
	}
}

void reset_state(int index)
{
	ok = !save_disable && !dependency_error;
	out.clear();
	free_nodes(&positions);
	modifications.clear();
	values.clear();
	fdescs.clear();
	cdescs.clear();
	binds.clear();
	last_md_pos = -1;
	last_md = nullptr;
	merge_fd = merge_cd = 0;
	merge_entry = -1;
	cache_index = index;
}

struct position_node *covering(uintptr_t key)
{
	return find_node(&positions, key, nullptr, nullptr);
}

// Describes the image of a node inside the buffer.
bool describe_image(struct position_node *n, size_t *align, size_t *size, struct save_descriptor **subs, size_t *count)
{
	bool w;
	return u_data_save(out.p + n->image_pos, (uintptr_t)out.p, align, size, subs, count, &w);
}

// Copies of every writeable image go into the writable area, and fields
// that refer to writeable images are pointed at the copies.
uint32_t duplicate_writeable_entries(void)
{
	if (!zero_fill(CACHE_EXECUTABLE_ALIGN)) {
		ok = false;
		return 0;
	}
	uint32_t b = (uint32_t)out.n;
	for (struct tree_entry *e = tree_first(&positions); ok && e; e = tree_next(e)) {
		struct position_node *n = (struct position_node *)e;
		if (!n->writeable)
			continue;
		size_t align, size, cnt;
		struct save_descriptor *subs;
		if (!describe_image(n, &align, &size, &subs, &cnt)) {
			ok = false;
			break;
		}
		if (subs)
			mem_free(subs);
		if (!zero_fill(align < 4 ? 4 : align)) {
			ok = false;
			break;
		}
		n->copy_pos = (uint32_t)out.n;
		n->copy_size = (uint32_t)size;
		if (!out.reserve(out.n + size + 1, MAYFAIL_SILENT)) {
			ok = false;
			break;
		}
		memcpy(out.p + out.n, out.p + n->image_pos, size);
		out.n += size;
	}
	for (size_t i = 0; ok && i < modifications.n; i++) {
		const modification *m = &modifications.p[i];
		struct position_node *n = covering(m->key);
		if (!n)
			internal(file_line, "duplicate_writeable_entries: entry not found in position tree");
		size_t align, size, cnt;
		struct save_descriptor *subs;
		if (!describe_image(n, &align, &size, &subs, &cnt)) {
			ok = false;
			break;
		}
		size_t j;
		for (j = 0; j < cnt; j++)
			if ((uintptr_t)subs[j].field - (uintptr_t)out.p == m->field_pos)
				break;
		if (j == cnt)
			internal(file_line, "duplicate_writeable_entries: modification offset not found");
		subs[j].walker->relocate(subs[j].field, m->target->copy_pos - m->target->image_pos);
		mem_free(subs);
	}
	for (struct tree_entry *e = tree_first(&positions); ok && e; e = tree_next(e)) {
		struct position_node *n = (struct position_node *)e;
		if (n->writeable)
			memcpy(out.p + n->copy_pos, out.p + n->image_pos, n->copy_size);
		if (n->bind && !binds.push(n->copy_pos + (n->data_pos - n->image_pos), MAYFAIL_SILENT))
			ok = false;
	}
	return b;
}

bool write_dependencies(uint32_t *pos, uint32_t *length)
{
	growable<unsigned char> d;
	bool good = true;
	mutex_lock(&dependency_mutex);
	for (struct tree_entry *e = tree_first(&dependencies); good && e; e = tree_next(e)) {
		struct dependency *r = (struct dependency *)e;
		if (cache_index == 1 && !r->both)
			continue;
		size_t l = strlen(r->name);
		good = d.reserve(d.n + l + 2 + r->snapshot_length, MAYFAIL_SILENT);
		if (good) {
			memcpy(d.p + d.n, r->name, l + 1);
			d.p[d.n + l + 1] = r->snapshot_length;
			memcpy(d.p + d.n + l + 2, r->snapshot, r->snapshot_length);
			d.n += l + 2 + r->snapshot_length;
		}
	}
	mutex_unlock(&dependency_mutex);
	int64_t p = good ? write_block_offsets(d.p, 1, d.n, nullptr, 0, nullptr) : -1;
	*pos = (uint32_t)p;
	*length = (uint32_t)d.n;
	d.release();
	return p >= 0;
}

void finish_file(int index)
{
	reset_state(index);
	u_module_finish_functions(index);
	if (ok && !fdescs.n && !cdescs.n)
		ok = false;
	if (ok) {
		carry_functions(nullptr, nullptr);
		carry_caches(nullptr, nullptr, 0, 0);
	}
	uint32_t b = 0;
	if (ok)
		b = duplicate_writeable_entries();
	if (ok) {
		struct cache_file_trailer t;
		memset(&t, 0, sizeof t);
		growable<uint32_t> offs;
		for (size_t i = 0; i < fdescs.n && ok; i++)
			for (uint32_t f : fd_fields)
				ok = offs.push((uint32_t)(i * sizeof(struct function_descriptor) + f), MAYFAIL_SILENT);
		int64_t p = ok ? write_block_offsets(fdescs.p, 4, fdescs.n * sizeof(struct function_descriptor), offs.p, offs.n, nullptr) : -1;
		t.function_descriptors = (uint32_t)p;
		t.n_function_descriptors = (uint32_t)fdescs.n;
		offs.clear();
		for (size_t i = 0; i < cdescs.n && ok; i++)
			for (uint32_t f : cd_fields)
				ok = offs.push((uint32_t)(i * sizeof(struct cache_descriptor) + f), MAYFAIL_SILENT);
		int64_t q = ok && p >= 0 ? write_block_offsets(cdescs.p, 4, cdescs.n * sizeof(struct cache_descriptor), offs.p, offs.n, nullptr) : -1;
		offs.release();
		t.cache_descriptors = (uint32_t)q;
		t.n_cache_descriptors = (uint32_t)cdescs.n;
		if (p < 0 || q < 0 || !write_dependencies(&t.dependencies, &t.dependencies_length))
			ok = false;
		int64_t r = ok ? write_block_offsets(binds.p, 4, binds.n * 4, nullptr, 0, nullptr) : -1;
		if (r < 0)
			ok = false;
		t.bind_array = (uint32_t)r;
		t.n_bind = (uint32_t)binds.n;
		t.executable_size = b;
		t.base = 0;
		t.magic = CACHE_EXECUTABLE_ALIGN;
		t.thread_concurrency = thread_concurrency;
		t.cpu_feature_flags = cpu_feature_flags;
		t.is_privileged = ipret_is_privileged;
		t.profiling = profiling;
		t.strict_calls = ipret_strict_calls;
		t.verify = verify != nullptr;
		t.noinline = ipret_noinline;
		t.fast_math = fast_math;
		t.chicken = chicken;
		memcpy(t.stamp, cache_build_stamp, sizeof t.stamp);
		static const uint32_t trailer_fields[5] = { 0, 8, 16, 28, 36 };
		if (ok && write_block_offsets(&t, 4, sizeof t, trailer_fields, 5, nullptr) < 0)
			ok = false;
	}
	free_nodes(&positions);
	if (ok) {
		char *name = u_save_file_name(index, MAYFAIL_SILENT);
		int dir = name ? os_cache_dir_open(true, MAYFAIL_SILENT) : -1;
		unsigned char key[CACHE_KEY_SIZE];
		if (dir >= 0 && os_cache_key(dir, key, sizeof key, true, MAYFAIL_SILENT)) {
			u_save_store_check_value(out.p, out.n, key);
			os_write_atomic_at(dir, name, (const char *)out.p, out.n, MAYFAIL_SILENT);
		}
		os_cache_dir_close(dir);
		if (name)
			mem_free(name);
	}
	out.release();
	modifications.release();
	values.release();
	fdescs.release();
	cdescs.release();
	binds.release();
}

} // namespace

// ---------------------------------------------------------------- interface

uint32_t u_save_check_value(const unsigned char *image, size_t size, const unsigned char key[CACHE_KEY_SIZE])
{
	if (size < CACHE_TRAILER_SIZE + CACHE_TRAILER_HEADER_SIZE)
		return 0;
	size_t low = size - 2, high = size - CACHE_TRAILER_SIZE - CACHE_TRAILER_HEADER_SIZE + 5;
	static const unsigned char zeros[2] = {};
	sip_state s;
	sip_init(&s, key);
	sip_update(&s, image, high);
	sip_update(&s, zeros, 2);
	sip_update(&s, image + high + 2, low - high - 2);
	sip_update(&s, zeros, 2);
	return (uint32_t)sip_final(&s);
}

void u_save_store_check_value(unsigned char *image, size_t size, const unsigned char key[CACHE_KEY_SIZE])
{
	uint32_t v = u_save_check_value(image, size, key);
	size_t high = size - CACHE_TRAILER_SIZE - CACHE_TRAILER_HEADER_SIZE + 5;
	image[high] = (unsigned char)(v >> 16);
	image[high + 1] = (unsigned char)(v >> 24);
	image[size - 2] = (unsigned char)v;
	image[size - 1] = (unsigned char)(v >> 8);
}

char *u_save_file_name(int index, mayfail_t mayfail)
{
	const char *base = "compiler";
	size_t len = 8;
	if (!index) {
		base = program_name && *program_name ? program_name : "vesk";
		// The program's own name, without its directory.
		for (const char *p = base; *p; p++)
			if (*p == '/' || *p == '\\' || *p == ':')
				base = p + 1;
		len = strlen(base);
		if (len > 5 && !strcasecmp(base + len - 5, ".vesk"))
			len -= 5;
	}
	// Interpreted runs (--chicken=cg) save no machine code and would find
	// none: they keep a file of their own, so that runs alternating between
	// the modes each load theirs instead of replacing the other's.
	unsigned flags = (chicken & 1 ? 1 : 0) + (ipret_strict_calls ? 4 : 0) + (verify ? 8 : 0) + (ipret_noinline ? 0x10 : 0) +
			 (profiling ? 0x20 : 0);
	char *s = (char *)mem_alloc(len + 5, mayfail);
	if (!s)
		return nullptr;
	memcpy(s, base, len);
	static const char hex[] = "0123456789abcdef";
	s[len] = '.';
	s[len + 1] = index ? 'c' : 's';
	s[len + 2] = hex[flags >> 4 & 15];
	s[len + 3] = hex[flags & 15];
	s[len + 4] = 0;
	return s;
}

void u_save_init(void)
{
	crc_init();
	if (verify && *verify)
		save_disable = 1;
	loaded[0] = loaded[1] = {};
	tree_init(&dependencies);
	tree_init(&positions);
	dependency_error = false;
	mutex_init(&dependency_mutex);
	make_builtin_key();
	load_cache(1);
	load_cache(0);
	u_save_register_dependence(builtin_path, true);
}

void u_save_done(void)
{
	finish_file(1);
	finish_file(0);
	while (dependencies.root) {
		struct dependency *d = (struct dependency *)dependencies.root;
		tree_delete(&d->entry);
		mem_free(d->snapshot);
		mem_free(d);
	}
	mutex_done(&dependency_mutex);
}

const struct function_descriptor *u_save_find_function_descriptor(const struct module_designator *md, const struct function_designator *fd)
{
	for (int i = 0; i < 2; i++) {
		struct cache_file_trailer *t = loaded[i].trailer;
		if (!t)
			continue;
		const struct function_descriptor *d = find_descriptor<function_descriptor>(t, t->function_descriptors, t->n_function_descriptors, md, fd);
		if (d)
			return d;
	}
	return nullptr;
}

const struct cache_descriptor *u_save_find_cache_descriptor(const struct module_designator *md, const struct function_designator *fd)
{
	for (int i = 0; i < 2; i++) {
		struct cache_file_trailer *t = loaded[i].trailer;
		if (!t)
			continue;
		const struct cache_descriptor *d = find_descriptor<cache_descriptor>(t, t->cache_descriptors, t->n_cache_descriptors, md, fd);
		if (d)
			return d;
	}
	return nullptr;
}

void u_save_register_dependence(const char *name, bool both)
{
	// Dependencies decide only whether a cache file may be written; with saving off no stat is
	// needed (its times would read the time-zone data at every start).
	if (save_disable)
		return;
	mutex_lock(&dependency_mutex);
	struct tree_entry **link;
	uint8_t side;
	if (struct dependency *d = dependency_find(name, &link, &side)) {
		// Taken from a loaded program's file alone, builtin.pcd is still a dependence of both:
		// the compiler's new file, without it, could never be used.
		if (both)
			d->both = 1;
	} else {
		uint8_t l;
		unsigned char *s = make_stat_snapshot(name, &l);
		if (!s || !dependency_add(name, s, l, both))
			dependency_error = true;
	}
	mutex_unlock(&dependency_mutex);
}

void u_save_unbind_function_pointers(int index)
{
	loaded_image *li = &loaded[index];
	if (!li->image)
		return;
	struct cache_file_trailer *t = li->trailer;
	for (uint32_t i = 0; i < t->n_bind; i++) {
		struct module_function *rec = (struct module_function *)(li->image + get_u32((unsigned char *)(uintptr_t)t->bind_array + 4 * i));
		if (rec->function)
			pointer_dereference(rec->function);
		rec->function = 0;
	}
	// References the run stored into the writable area point out of the image.
	size_t pos = (t->executable_size + 3) & ~(size_t)3;
	size_t end = li->size;
	uintptr_t lo = (uintptr_t)li->image, hi = lo + li->size;
	while (pos < end) {
		uint32_t w = get_u32(li->image + pos);
		if (!w) {
			pos += 4;
			continue;
		}
		if (w != 0xFFFFFFFFu)
			internal(file_line, "unbind_function_pointers: invalid refcount at position %llx", (unsigned long long)pos);
		size_t align, size, n;
		struct save_descriptor *subs;
		bool writeable;
		if (!u_data_save(li->image + pos, 0, &align, &size, &subs, &n, &writeable))
			fatal("unable to allocate memory during shutdown");
		for (size_t j = 0; j < n; j++) {
			if (!subs[j].walker->value_object)
				continue;
			pointer_t v = *(pointer_t *)subs[j].field;
			uintptr_t a = v & ~(pointer_t)1;
			if (v && (a < lo || a >= hi)) {
				pointer_dereference(v);
				*(pointer_t *)subs[j].field = 0;
			}
		}
		if (subs)
			mem_free(subs);
		pos = (pos + size + 3) & ~(size_t)3;
	}
}

void u_save_unmap_data(int index)
{
	free_image(index);
}

const unsigned char *u_save_loaded_image(int index, size_t *size)
{
	*size = loaded[index].size;
	return loaded[index].image;
}

void u_save_start_cache(struct data *fn, bool any_saved)
{
	struct data_function *f = da(fn, function);
	if (!f->n_return_values || !any_saved || !f->module_designator)
		return;
	carry_caches(f->module_designator, f->function_designator, f->n_arguments, f->n_return_values);
	values.clear();
}

void u_save_cache_entry(struct data *fn, struct cache_entry *ce)
{
	struct data_function *f = da(fn, function);
	if (ce->n_pending)
		internal(file_line, "save_cache_entry: evaluation is in progress: %lu", (unsigned long)ce->n_pending);
	if (!ok || !f->module_designator)
		return;
	for (uint32_t i = 0; i < f->n_arguments; i++)
		if (save_pointer(&ce->arguments[i], true) < 0)
			return;
	for (uint32_t i = 0; i < f->n_return_values; i++)
		if (save_pointer(&ce->returns[i].ptr, true) < 0)
			return;
	save_cache_entries_until(ce->arguments, f->n_arguments);
	for (uint32_t i = 0; ok && i < f->n_arguments; i++) {
		int64_t p = save_pointer(&ce->arguments[i], false);
		if (p < 0 || !values.push(pointer_of_position(p), MAYFAIL_SILENT))
			ok = false;
	}
	for (uint32_t i = 0; ok && i < f->n_return_values; i++) {
		int64_t p = save_pointer(&ce->returns[i].ptr, false);
		if (p < 0 || !values.push(pointer_of_position(p), MAYFAIL_SILENT))
			ok = false;
	}
}

void u_save_finish_cache(struct data *fn)
{
	struct data_function *f = da(fn, function);
	if (merge_entry >= 0) {
		save_cache_entries_until(nullptr, 0);
		if (ok)
			merge_cd++;
		merge_entry = -1;
	}
	if (f->n_return_values && values.n && f->module_designator)
		finish_values(f->n_arguments, f->n_return_values, f->module_designator, f->function_designator);
	values.clear();
}

void u_save_function(struct data *fn, bool needed)
{
	struct data_function *f = da(fn, function);
	if (!f->n_return_values || !needed || !ok || !f->module_designator)
		return;
	carry_functions(f->module_designator, f->function_designator);
	struct function_descriptor d;
	memset(&d, 0, sizeof d);
	d.code = f->code;
	d.code_size = f->code_size;
	d.variable_flags = f->variable_flags;
	d.n_slots = f->frame_slots - FRAME_HEADER_SLOTS;
	d.constant_pool = (unsigned char *)fn + data_function_constant_pool_offset(f->local_directory_size);
	d.constant_pool_size = f->constant_pool_size;
	d.lp = f->lp;
	d.lp_size = f->lp_size;
	// The machine code, when the code generator has compiled the function;
	// otherwise the machine-code and entry blocks are empty. An entry that
	// does not exist is stored as offset 0: no checkpoint ever enters there.
	uint32_t *offsets = nullptr;
	pointer_t cg = __atomic_load_n(&f->codegen, __ATOMIC_ACQUIRE);
	struct save_machine_code mc;
	if (cg && !pointer_is_thunk(cg) && pointer_get_data(cg)->tag == DATA_TAG_codegen && load_hooks.save_machine_code &&
	    load_hooks.save_machine_code(pointer_get_data(cg), &mc) && mc.size && mc.start < mc.size) {
		error_value err;
		offsets = (uint32_t *)mem_alloc((size_t)(mc.n_entries ? mc.n_entries : 1) * sizeof(uint32_t), &err);
		if (offsets) {
			for (uint32_t i = 0; i < mc.n_entries; i++) {
				size_t off = mc.entries[i] ? (size_t)(mc.entries[i] - mc.code) : 0;
				offsets[i] = off < mc.size ? (uint32_t)off : 0;
			}
			d.machine_code = (unsigned char *)mc.code;
			d.code_start = mc.start;
			d.machine_code_size = mc.size;
			d.entries = offsets;
			d.n_entries = mc.n_entries;
		}
	}
	d.md = f->module_designator;
	d.fd = f->function_designator;
	write_function(&d, &f->types_ptr);
	if (offsets)
		mem_free(offsets);
}
