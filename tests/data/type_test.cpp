/*
 * Checks the type descriptors: the built-in ones, and the flat records and arrays that are built
 * from them. Descriptors are interned, so the tests compare pointers: the same key must give the
 * same address, also when several threads ask at once. A composite that is too large, too deep or,
 * for records, without storage yields TYPE_CANNOT_BE_FLAT. The size, alignment and extra_compare
 * values checked first explain the later comparisons, where padding and spare bytes must not
 * count. Records are made in a fixed order: prepare, set every field that has storage, then get.
 */
#include <cstring>
#include <string>
#include <vector>

#include "tests/data/types_env.h"
#include "tests/support/test_child.h"

TEST(Type, BuiltinTable)
{
	// The 8-byte types are expected to have an alignment of 4. Tag 15 takes 12 bytes and is the
	// only built-in type whose comparison cannot cover all of its storage.
	struct {
		uint8_t tag, size, align, extra;
	} rows[] = {
		{ 0, 1, 1, 0 }, { 1, 1, 1, 0 }, { 2, 2, 2, 0 }, { 3, 2, 2, 0 }, { 4, 4, 4, 0 }, { 5, 4, 4, 0 },
		{ 6, 8, 4, 0 }, { 7, 8, 4, 0 }, { 8, 1, 1, 0 }, { 9, 2, 2, 0 }, { 10, 4, 4, 0 }, { 11, 8, 4, 0 },
		{ 12, 2, 2, 0 }, { 13, 4, 4, 0 }, { 14, 8, 4, 0 }, { 15, 12, 4, 1 }, { 16, 1, 1, 0 }, { 17, 1, 1, 0 },
		{ 18, 0, 1, 0 },
	};
	for (auto &r : rows) {
		SCOPED_TRACE((int)r.tag);
		const type *t = type_get_from_tag(r.tag);
		EXPECT_EQ(t, &type_builtin[r.tag]);
		EXPECT_EQ(t->tag, r.tag);
		EXPECT_EQ(t->depth, 0);
		EXPECT_EQ(t->size, r.size);
		EXPECT_EQ(t->align, r.align);
		EXPECT_EQ(t->extra_compare, r.extra);
	}
	// Lookups by size class.
	EXPECT_EQ(type_get_fixed(0, false)->tag, 0);
	// The tag is twice the size class, plus one for unsigned: 2 * 3 + 1 = 7.
	EXPECT_EQ(type_get_fixed(3, true)->tag, 7);
	EXPECT_EQ(type_get_fixed(4, false), nullptr);
	EXPECT_EQ(type_get_int(2)->tag, 10);
	EXPECT_EQ(type_get_int(4)->tag, 11);
	// Too large a class falls back to the largest integer type here, whereas type_get_fixed and
	// type_get_real return null.
	EXPECT_EQ(type_get_int(100)->tag, 11);
	EXPECT_EQ(type_get_real(3)->tag, 15);
	EXPECT_EQ(type_get_real(4), nullptr);
	EXPECT_EQ(type_get_bool()->tag, 16);
	EXPECT_EQ(type_get_flat_opt()->tag, 17);
	EXPECT_EQ(type_get_unknown()->tag, 18);
	// 19 is the first number past the table, whose last tag is 18.
	EXPECT_DEATH_SPAWNED(type_get_from_tag(19), "INTERNAL ERROR.*type_get_from_tag: invalid tag 19");
}

// Builds and interns a record from its field types. A null entry is a field without storage and is
// skipped. The result can be TYPE_CANNOT_BE_FLAT, so callers check before reading it.
static const type *flat_record_of(const record_definition *def, const std::vector<const type *> &fields)
{
	flat_record *fr = type_prepare_flat_record(def, nullptr);
	for (size_t i = 0; i < fields.size(); i++)
		if (fields[i])
			type_set_flat_record_entry(fr, i, fields[i]);
	return type_get_flat_record(fr, nullptr);
}

// Entries are stored by slot, not by field number, so the definition's map has to be applied
// first. Use it only for fields that have storage.
static uint32_t field_offset(const type *t, size_t entry)
{
	const flat_record *fr = type_def_flat_record(t);
	return fr->entries[fr->definition->entry_to_slot[entry]].flat_offset;
}

TEST(Type, FlatRecords)
{
	const type *b = type_get_bool(), *i16 = type_get_fixed(1, false), *i32 = type_get_fixed(2, false);
	const type *r80 = type_get_real(3), *u8 = type_get_fixed(0, true);
	// Each field goes to the next multiple of its alignment, and the total is rounded up to the
	// record's. For real80 and int16 that is 0 and 12, and the end at 14 becomes 16. The last
	// column is 1 when there is padding or a field needs it.
	struct {
		const char *name;
		std::vector<const type *> fields;
		std::vector<uint32_t> offsets; // per field with storage
		uint8_t size, align, depth, extra;
	} cases[] = {
		{ "bool, int32", { b, i32 }, { 0, 4 }, 8, 4, 1, 1 },
		{ "int16, int16", { i16, i16 }, { 0, 2 }, 4, 2, 1, 0 },
		{ "int32, bool: tail padding", { i32, b }, { 0, 4 }, 8, 4, 1, 1 },
		{ "uint8 x3", { u8, u8, u8 }, { 0, 1, 2 }, 3, 1, 1, 0 },
		{ "real80, int16", { r80, i16 }, { 0, 12 }, 16, 4, 1, 1 },
		{ "elided field", { i16, nullptr, i16 }, { 0, 2 }, 4, 2, 1, 0 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		record_definition *def = test_record_definition(c.fields);
		const type *t = flat_record_of(def, c.fields);
		ASSERT_NE(t, nullptr);
		ASSERT_NE(t, TYPE_CANNOT_BE_FLAT);
		EXPECT_EQ(t->tag, TYPE_TAG_FLAT_RECORD);
		EXPECT_EQ(t->size, c.size);
		EXPECT_EQ(t->align, c.align);
		EXPECT_EQ(t->depth, c.depth);
		EXPECT_EQ(t->extra_compare, c.extra);
		EXPECT_EQ(type_def_flat_record(t)->definition, def);
		std::vector<uint32_t> offsets;
		for (size_t i = 0; i < c.fields.size(); i++)
			if (c.fields[i])
				offsets.push_back(field_offset(t, i));
		EXPECT_EQ(offsets, c.offsets);
		// Interning the same key again gives the same descriptor.
		EXPECT_EQ(flat_record_of(def, c.fields), t);
	}
	// Same definition, different field types: a different descriptor.
	record_definition *def = test_record_definition({ i32, i32 });
	const type *a = flat_record_of(def, { i32, i32 });
	const type *u = flat_record_of(def, { i32, type_get_fixed(2, true) });
	EXPECT_NE(a, u);
	EXPECT_EQ(flat_record_of(def, { i32, type_get_fixed(2, true) }), u);
}

TEST(Type, FlatArrays)
{
	const type *u8 = type_get_fixed(0, true), *i16 = type_get_fixed(1, false), *r80 = type_get_real(3);
	// The limit is 255 bytes: 127 elements of 2 bytes make 254 and fit, 128 make 256 and do not.
	// With 12-byte elements, 21 give 252 and 22 give 264.
	struct {
		const type *element;
		size_t count;
		int size; // -1: cannot be flat
	} cases[] = {
		{ u8, 0, 0 }, { u8, 255, 255 }, { u8, 256, -1 }, { i16, 127, 254 }, { i16, 128, -1 },
		{ r80, 21, 252 }, { r80, 22, -1 }, { u8, 100000, -1 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.element->tag) + " x " + std::to_string(c.count));
		const type *t = type_get_flat_array(c.element, c.count, nullptr);
		if (c.size < 0) {
			EXPECT_EQ(t, TYPE_CANNOT_BE_FLAT);
			continue;
		}
		ASSERT_NE(t, nullptr);
		ASSERT_NE(t, TYPE_CANNOT_BE_FLAT);
		EXPECT_EQ(t->tag, TYPE_TAG_FLAT_ARRAY);
		EXPECT_EQ(t->size, c.size);
		EXPECT_EQ(t->align, c.element->align);
		EXPECT_EQ(t->depth, 1);
		EXPECT_EQ(t->extra_compare, c.element->extra_compare);
		EXPECT_EQ(type_def_flat_array(t)->element, c.element);
		EXPECT_EQ(type_def_flat_array(t)->n_elements, c.count);
		EXPECT_EQ(type_get_flat_array(c.element, c.count, nullptr), t);
	}
	EXPECT_NE(type_get_flat_array(u8, 3, nullptr), type_get_flat_array(u8, 4, nullptr));
}

// Flat types nest at most 7 deep.
TEST(Type, DepthLimit)
{
	const type *t = type_get_fixed(0, true);
	for (int depth = 1; depth <= 7; depth++) {
		t = type_get_flat_array(t, 1, nullptr);
		ASSERT_NE(t, TYPE_CANNOT_BE_FLAT);
		EXPECT_EQ(t->depth, depth);
	}
	// t is at depth 7 by now, so wrapping it in an array or in a record would make 8.
	EXPECT_EQ(type_get_flat_array(t, 1, nullptr), TYPE_CANNOT_BE_FLAT);
	record_definition *def = test_record_definition({ t });
	EXPECT_EQ(flat_record_of(def, { t }), TYPE_CANNOT_BE_FLAT);
	// The element of t is at depth 6, so a record around it lands exactly on the limit.
	const type *six = type_def_flat_array(t)->element;
	const type *r = flat_record_of(def, { six });
	ASSERT_NE(r, TYPE_CANNOT_BE_FLAT);
	EXPECT_EQ(r->depth, 7);
}

TEST(Type, RecordsThatCannotBeFlat)
{
	// Each array is flat by itself; only the record that contains them fails.
	const type *big = type_get_flat_array(type_get_fixed(0, true), 200, nullptr);
	const type *empty = type_get_flat_array(type_get_fixed(0, true), 0, nullptr);
	std::vector<std::vector<const type *>> cases = {
		{ big, big },                 // 400 bytes
		{ empty },                    // size 0
		{ nullptr, nullptr },         // no storage at all
	};
	for (auto &fields : cases) {
		record_definition *def = test_record_definition(fields);
		EXPECT_EQ(flat_record_of(def, fields), TYPE_CANNOT_BE_FLAT);
	}
}

TEST(TypeDeathTest, FlatRecordMisuse)
{
	const type *i32 = type_get_fixed(2, false);
	// Setting an entry twice is fatal. The message names slot 2 for index 1, as slots and field
	// numbers differ.
	EXPECT_DEATH_SPAWNED({
		record_definition *def = test_record_definition({ i32, i32 });
		flat_record *fr = type_prepare_flat_record(def, nullptr);
		type_set_flat_record_entry(fr, 1, i32);
		type_set_flat_record_entry(fr, 1, i32);
	}, "INTERNAL ERROR.*type_set_flat_record_entry: entry for index 1 slot 2 defined twice");
	// Entry 1 is never set, which is noticed only when the descriptor is requested.
	EXPECT_DEATH_SPAWNED({
		record_definition *def = test_record_definition({ i32, i32 });
		flat_record *fr = type_prepare_flat_record(def, nullptr);
		type_set_flat_record_entry(fr, 0, i32);
		type_get_flat_record(fr, nullptr);
	}, "INTERNAL ERROR.*type_flat_record_allocate: subtype for entry 1 not set");
}

static int sign(int v)
{
	return (v > 0) - (v < 0);
}

TEST(Type, Memcmp)
{
	const type *i32 = type_get_fixed(2, false), *r80 = type_get_real(3), *b = type_get_bool();
	int32_t m1 = -1, p1 = 1;
	// A byte order, not a numeric one: -1 (ff ff ff ff) is above 1.
	EXPECT_EQ(type_memcmp(&m1, &p1, i32, 1), 1);
	EXPECT_EQ(type_memcmp(&p1, &m1, i32, 1), -1);
	EXPECT_EQ(type_memcmp(&p1, &p1, i32, 1), 0);

	// real80 compares its ten value bytes only.
	uint8_t x[12], y[12];
	memset(x, 0x11, sizeof x);
	memset(y, 0x11, sizeof y);
	// Bytes 10 and 11 are beyond the value and must not matter. Byte 9 is its last byte, so
	// changing that one does.
	y[10] = 0x99;
	y[11] = 0x00;
	EXPECT_EQ(type_memcmp(x, y, r80, 1), 0);
	y[9] = 0x12;
	EXPECT_EQ(type_memcmp(x, y, r80, 1), -1);

	// A record {bool, int32} ignores its three padding bytes; one with a
	// real80 field ignores that field's two spare bytes.
	record_definition *def = test_record_definition({ b, i32 });
	const type *rec = flat_record_of(def, { b, i32 });
	uint8_t r1[16], r2[16];
	memset(r1, 0xaa, sizeof r1);
	memset(r2, 0x55, sizeof r2);
	// Each buffer holds two 8-byte records, with the bool at 0 and the integer at 4. The 0xaa and
	// 0x55 fill survives in the padding, so a plain memcmp would find a difference.
	for (uint8_t *r : { r1, r2 }) {
		r[0] = 1;
		memcpy(r + 4, &p1, 4);
		memcpy(r + 8 + 0, r, 1);
		memcpy(r + 8 + 4, &p1, 4);
	}
	EXPECT_EQ(type_memcmp(r1, r2, rec, 2), 0);
	// Offset 12 is the integer of the second record. Its ff bytes rank above 01, so r1 comes
	// first, but comparing a single record does not reach it.
	memcpy(r2 + 12, &m1, 4);
	EXPECT_EQ(type_memcmp(r1, r2, rec, 2), -1);
	EXPECT_EQ(type_memcmp(r1, r2, rec, 1), 0);

	record_definition *def80 = test_record_definition({ r80, b });
	const type *rec80 = flat_record_of(def80, { r80, b });
	ASSERT_EQ(rec80->size, 16);
	uint8_t s1[16], s2[16];
	memset(s1, 0, sizeof s1);
	memset(s2, 0, sizeof s2);
	s2[10] = s2[11] = 0x77; // spare bytes of the real80
	s2[13] = 0x77;          // padding after the bool
	EXPECT_EQ(type_memcmp(s1, s2, rec80, 1), 0);
	// Byte 12 is the bool, the first byte after the real80's storage, and so it counts.
	s2[12] = 1;
	EXPECT_EQ(sign(type_memcmp(s1, s2, rec80, 1)), -1);

	// A flat array of such records compares element by element.
	const type *arr = type_get_flat_array(rec80, 2, nullptr);
	ASSERT_EQ(arr->extra_compare, 1);
	uint8_t a1[32], a2[32];
	memset(a1, 0, sizeof a1);
	memset(a2, 0, sizeof a2);
	// Byte 27 is a spare byte in the second element and is ignored; byte 28 is that element's bool
	// and decides the order.
	a2[16 + 11] = 0x40;
	EXPECT_EQ(type_memcmp(a1, a2, arr, 1), 0);
	a2[16 + 12] = 1;
	EXPECT_EQ(type_memcmp(a1, a2, arr, 1), -1);
}

// One per thread, so the workers need no lock for their results. A null record after the run means
// that some round saw a different descriptor.
struct intern_race {
	const record_definition *def;
	const type *record, *array;
};

static void intern_worker(void *arg)
{
	intern_race *r = (intern_race *)arg;
	const type *i32 = type_get_fixed(2, false);
	for (int i = 0; i < 200; i++) {
		flat_record *fr = type_prepare_flat_record(r->def, nullptr);
		type_set_flat_record_entry(fr, 0, i32);
		type_set_flat_record_entry(fr, 1, i32);
		const type *t = type_get_flat_record(fr, nullptr);
		// The counts run from 1 to 7, so several array keys are interned at once. Rounds 0, 7, 14
		// and so on ask for count 1 again and are compared with the first array.
		const type *a = type_get_flat_array(t, (size_t)(i % 7) + 1, nullptr);
		if (!i) {
			r->record = t;
			r->array = type_get_flat_array(t, 1, nullptr);
		} else if (t != r->record || (i % 7 == 0 && a != r->array)) {
			// Once null, the record stays null, because a later descriptor cannot match it either.
			r->record = nullptr;
		}
	}
}

// Threads interning the same keys at once all get one descriptor per key.
TEST(Type, ConcurrentInterning)
{
	const type *i32 = type_get_fixed(2, false);
	record_definition *def = test_record_definition({ i32, i32 });
	const int n = 4;
	intern_race races[n];
	thread_t threads[n];
	for (int i = 0; i < n; i++) {
		races[i] = { def, nullptr, nullptr };
		ASSERT_TRUE(thread_spawn(&threads[i], intern_worker, &races[i], 0, nullptr));
	}
	for (int i = 0; i < n; i++)
		thread_join(&threads[i]);
	// The results are read only after all threads have been joined. The last check asks again from
	// this thread and must get the same descriptor.
	for (int i = 0; i < n; i++) {
		ASSERT_NE(races[i].record, nullptr);
		EXPECT_EQ(races[i].record, races[0].record);
		EXPECT_EQ(races[i].array, races[0].array);
	}
	EXPECT_EQ(flat_record_of(def, { i32, i32 }), races[0].record);
}
