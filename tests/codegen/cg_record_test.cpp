// Records and options built, read and tested by generated code on real
// frames with real objects (allocated through the runtime's upcalls): the
// bytes that land in frames and record bodies, flag bytes, reference counts,
// and when the code leaves to the interpreter without having written
// anything.
#include <cmath>

#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "data/layout.h"
#include "tests/codegen/cg_fixture.h"
#include "tests/support/runtime.h"

// Each test makes a harness, gives its slots types, flags or registers, calls one generator, then
// enters the finished code on a frame and compares the frame, record bodies and reference counts.
// The generator calls come after the slot setup because they read it. Record tests get their types
// from definition() and flat_type(), which turn a list of field types into a boxed or flat record.
// An exit to the interpreter shows as ESCAPED in EDX, and the tests then check that the
// destination still holds its old contents. Objects are real, so each test also releases the
// references it holds.
RUNTIME_ENVIRONMENT(RUNTIME_VALUES);

namespace {

const uint32_t ESCAPED = 4; // the exit record of code position 2
// A pointer word with no object behind it. Tests that store it in a record or option put a real
// pointer back before they release the container.
const uint32_t THUNK = 0x10001;
// The ranges must not overlap: a flat record at 10 can reach slot 23, the destination takes 24 to
// 26, and sources start at 27.
const int32_t R = 10;  // a record (a flat one takes up to 14 slots) or option
const int32_t D = 24;  // the destination (up to 3 slots)
const int32_t S0 = 27; // the first source
#define UPCALL_OFFSET_RECORD_TEST (4 * UPCALL_RECORD)
#define UPCALL_OFFSET_OPTION_TEST (4 * UPCALL_OPTION)

const struct type *i8() { return type_get_fixed(0, false); }
const struct type *i16() { return type_get_fixed(1, false); }
const struct type *i32() { return type_get_fixed(2, false); }
const struct type *i64() { return type_get_fixed(3, false); }
const struct type *r32() { return type_get_real(1); }
const struct type *r64() { return type_get_real(2); }
const struct type *r80() { return type_get_real(3); }

// A record definition laid out as the loader lays it out; a null type is an
// entry without storage. Lives as long as the test program.
const record_definition *definition(const std::vector<const struct type *> &fields)
{
	layout *l = layout_start(2, 2, 4, 12, nullptr);
	// A type whose size is 0 gets one 4-byte word, enough for a pointer. Null types are not added,
	// so layout indexes can fall behind entry indexes.
	for (const struct type *t : fields)
		if (t)
			layout_add(l, t->size ? t->size : 4, t->size ? t->align : 4, nullptr);
	EXPECT_TRUE(layout_compute(l, false, nullptr));
	record_definition *def = type_alloc_record_definition(layout_size(l), nullptr);
	def->n_slots = layout_size(l);
	def->alignment = layout_alignment(l) < 4 ? 4 : layout_alignment(l);
	def->n_entries = (uint32_t)fields.size();
	// The extra byte keeps the request above zero when there are no fields.
	def->entry_to_slot = (int32_t *)mem_alloc(fields.size() * sizeof(int32_t) + 1, nullptr);
	// k counts only entries with storage. For {i32, null, i32} the last entry has i = 2 but k = 1,
	// and the middle one gets slot -1.
	size_t k = 0;
	for (size_t i = 0; i < fields.size(); i++) {
		def->entry_to_slot[i] = fields[i] ? (int32_t)layout_get(l, k++) : -1;
		// The types array is indexed by slot, not by entry, which is why readers of it go through
		// entry_to_slot.
		if (fields[i])
			def->types[def->entry_to_slot[i]] = fields[i];
	}
	layout_free(l);
	return def;
}

// Entries with slot -1 are skipped, so the flat record sets types only for entries that have
// storage.
const struct type *flat_type(const record_definition *def)
{
	flat_record *fr = type_prepare_flat_record(def, nullptr);
	for (size_t i = 0; i < def->n_entries; i++)
		if (def->entry_to_slot[i] >= 0)
			type_set_flat_record_entry(fr, i, def->types[def->entry_to_slot[i]]);
	return type_get_flat_record(fr, nullptr);
}

// The count is zero-based: a fresh object with one owner reads 0, and 1 means two references are
// held.
uint32_t refs(uint32_t p) { return refcount_get_nonatomic(&pointer_get_data(p)->refcount_); }
// The result carries one reference, which the caller must release or hand over to a record, an
// option or a moved slot.
uint32_t boxed_value(const struct type *t, const void *bytes)
{
	return u_flat_to_data(t, (const unsigned char *)bytes);
}
// Slot k of a record has its flag byte at offset k and its value at offset 4 * k. For example,
// slot 6 has flag byte 6 and its value starts at byte 24.
uint8_t *body(uint32_t rec) { return (uint8_t *)da_record_frame(pointer_get_data(rec)); }

// The harness with the runtime's own reference upcall: counts are real.
struct real_harness : cg_harness {
	// The upcall offsets are in bytes and the vector holds 4-byte entries, hence the division by
	// 4.
	real_harness() { vector[UPCALL_OFFSET_REFERENCE / 4] = u_cg_upcall_vector[UPCALL_OFFSET_REFERENCE / 4]; }
	~real_harness() { ctx.operands.release(); }
	// The allocator gives registers only to slots that stay flat or always
	// hold data, and leaves EBX (which calls keep) off the list of registers
	// written back around upcalls.
	void flat_register(int32_t slot, unsigned reg)
	{
		vflag(slot, VARIABLE_FLAG_MUST_BE_FLAT, 1);
		in_register(slot, reg);
		if (reg == R_BX)
			ctx.n_spill_slots--;
	}
	void data_register(int32_t slot)
	{
		vflag(slot, VARIABLE_FLAG_MUST_BE_DATA, 1);
		flat_register(slot, R_BX);
		// flat_register() has just set the must-be-flat flag. It is cleared here, after the call,
		// because the slot is to hold data and the two promises contradict each other.
		vflag(slot, VARIABLE_FLAG_MUST_BE_FLAT, 0);
	}
	// Each pair is a slot and its flags, where flag 2 means the source is moved. Old operands are
	// dropped first, so the list is exactly what is passed.
	void operands(const std::vector<std::pair<uint32_t, uint32_t>> &ops)
	{
		ctx.operands.clear();
		for (auto &o : ops)
			ctx.operands.push({o.first, o.second, 0}, nullptr);
	}
};

// Stands in for an allocation upcall. A zero result is how the generated code learns that the
// allocation failed.
uint32_t fail_alloc() { return 0; }

// The runtime's record allocation, with a body full of ones: what the
// generated code must clear.
struct data *dirty_record(frame_s *fp, uint32_t slot)
{
	// The definition comes from the type of the destination slot, so the test must have set that
	// slot's type to the record first.
	const struct type *t = da(frame_get_function(fp), function)->slot_types[slot];
	const record_definition *def = type_def_record(t);
	struct data *d = u_data_alloc_record_mayfail(def, nullptr, file_line);
	// The fill covers all n_slots words from the start of the body, so flag bytes are dirty as
	// well as values.
	memset(da_record_flat(d), 0xff, 4 * (size_t)def->n_slots);
	return d;
}

// One field: its type and a value pattern in its bytes.
struct field {
	const struct type *t;
	// Wide enough for a real80, whose value takes 10 bytes and may be padded to 12.
	uint8_t bytes[12];
};
std::vector<field> sample_fields()
{
	std::vector<field> f = {{i8(), {}}, {i16(), {}}, {i32(), {}}, {i64(), {}}, {r32(), {}}, {r64(), {}},
				{r80(), {}}, {type_get_bool(), {}}};
	// Neighbouring bytes and fields differ, so a wrong width or offset shows. The int16 field (i =
	// 1), for example, holds 0x22, 0x25.
	for (size_t i = 0; i < f.size(); i++)
		for (unsigned b = 0; b < f[i].t->size; b++)
			f[i].bytes[b] = (uint8_t)(0x11 * (i + 1) + 0x3 * b);
	// The reals and the bool get proper values in place of the pattern. The real64 and real80 use
	// long mantissas, so a copy that rounds to a narrower format would compare unequal.
	f[4].t = r32(), *(float *)f[4].bytes = -1.5f;
	*(double *)f[5].bytes = 0x1.23456789abcdep-7;
	long double x = -0x1.fedcba987654321p+100l;
	// Only the 10 bytes of the x87 value are copied; the rest of a long double is padding.
	memcpy(f[6].bytes, &x, 10);
	f[7].bytes[0] = 1;
	return f;
}

TEST(CgRecord, CreateFlat)
{
	std::vector<field> fs = sample_fields();
	std::vector<const struct type *> types;
	for (size_t i = 0; i < fs.size(); i++) {
		types.push_back(fs[i].t);
		if (i == 2)
			types.push_back(nullptr); // an entry without storage pairs with nothing
	}
	const record_definition *def = definition(types);
	const struct type *ft = flat_type(def);
	ASSERT_EQ(ft->tag, TYPE_TAG_FLAT_RECORD);
	const flat_record *fr = type_def_flat_record(ft);
	std::vector<int32_t> src;
	// Sources are packed one after another, each taking its size rounded up to whole slots: int8
	// at 27, int16 at 28, int32 at 29, int64 at 30 and 31, real32 at 32.
	for (int32_t i = 0, s = S0; i < (int32_t)fs.size(); s += (fs[i].t->size + 3) / 4, i++)
		src.push_back(s);
	for_each_mask([&](const cg_mask &) {
		for (int regs = 0; regs < 2; regs++) {
			real_harness h;
			h.types[R] = ft;
			std::vector<std::pair<uint32_t, uint32_t>> ops;
			for (size_t i = 0; i < fs.size(); i++) {
				h.types[src[i]] = fs[i].t;
				ops.push_back({(uint32_t)src[i], 0});
			}
			// The second pass keeps one integer and one real64 in registers. Without SSE2 the real
			// is held on top of the x87 stack instead.
			if (regs) {
				h.flat_register(src[2], R_BX); // the int32
				h.flat_register(src[5], cpu_test_feature(CPU_FEATURE_sse2) ? R_XMM(3) : R_ST(0));
			}
			h.operands(ops);
			ASSERT_TRUE(gen_record_create(&h.ctx, R));
			h.finish();
			// The same finished code is entered three times: with all sources flat, then with the
			// int8 (0) or the real80 (6) flagged as a pointer. These are the first source and a
			// late one, so an early copy before a late test would be caught.
			for (int pointer_at : {-1, 0, 6}) {
				cg_frame f(h);
				for (size_t i = 0; i < fs.size(); i++)
					memcpy(&f[src[i]], fs[i].bytes, fs[i].t->size);
				if (pointer_at >= 0)
					f.flag(src[pointer_at]) = 1;
				// Snapshot of all 14 slots a flat record may cover, to prove that the exit
				// happened before any field was written.
				std::vector<uint32_t> before(&f[R], &f[R] + 14);
				cg_result res = h.enter(f.fp);
				if (pointer_at >= 0) {
					EXPECT_EQ(res.edx, ESCAPED) << "a boxed source is the interpreter's";
					EXPECT_TRUE(std::equal(before.begin(), before.end(), &f[R]));
					continue;
				}
				ASSERT_TRUE(res.done());
				for (size_t i = 0; i < fs.size(); i++) {
					// The entry without storage sits at index 3, so fields from 3 on are shifted
					// by one: field 3 is entry 4.
					uint32_t k = (uint32_t)def->entry_to_slot[i < 3 ? i : i + 1];
					EXPECT_EQ(type_memcmp((uint8_t *)&f[R] + fr->entries[k].flat_offset, fs[i].bytes, fs[i].t, 1), 0)
						<< "field " << i;
				}
				EXPECT_EQ(f.flag(R), 0);
			}
		}
	});
	// Sources known flat: nothing is tested, the values are only copied.
	real_harness h;
	// With the flag cache marked clear for each source, the generator needs neither a compare nor
	// a conditional jump. This part checks only the instructions and never runs them.
	h.types[R] = ft;
	std::vector<std::pair<uint32_t, uint32_t>> ops;
	for (size_t i = 0; i < fs.size(); i++) {
		h.types[src[i]] = fs[i].t;
		flag_cache_mark_clear(&h.ctx, src[i]);
		ops.push_back({(uint32_t)src[i], 0});
	}
	h.operands(ops);
	ASSERT_TRUE(gen_record_create(&h.ctx, R));
	EXPECT_EQ(count_insns(h.ctx, INSN_JMP_COND), 0u);
	EXPECT_EQ(count_insns(h.ctx, INSN_CMP), 0u);
}

TEST(CgRecord, CreateBoxed)
{
	// int32, int64, real80, a boxed field, an entry without storage, int32.
	const record_definition *def = definition({i32(), i64(), r80(), type_get_unknown(), nullptr, i32()});
	const struct type *rt = &def->base;
	auto slot = [&](int e) { return (uint32_t)def->entry_to_slot[e]; };
	// Each source starts after the full width of the one before: A is slot 27, B 28 and 29, C 30
	// to 32, P 33 and E 34.
	const int32_t A = S0, B = S0 + 1, C = S0 + 3, P = S0 + 6, E = S0 + 7;
	struct row {
		const char *name;
		bool a_pointer, e_pointer; // a flat-typed source that holds a pointer
		uint32_t e_flags;          // 2: moved
		bool registers; // the value boxed for its field, and the last one
	} rows[] = {
		{"all flat", false, false, 0, false},
		{"in registers", false, false, 0, true},
		{"pointer in a flat slot, copied", true, false, 0, false},
		{"pointer in a flat slot, moved", false, true, 2, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		real_harness h;
		h.types[R] = rt;
		h.types[A] = i32(), h.types[B] = i64(), h.types[C] = r80(), h.types[P] = i32(), h.types[E] = i32();
		if (r.registers) {
			h.flat_register(P, R_BX);
			h.flat_register(E, R_XMM(3));
		}
		// P is flat while its field is boxed: boxed through the runtime, which
		// reads the slot from the frame. In a register, P was computed there
		// by an earlier instruction and the frame word is stale.
		h.operands({{A, 0}, {B, 0}, {C, 0}, {P, 0}, {E, r.e_flags}});
		if (r.registers) {
			// The frame will hold 77 for P while EBX holds 88. Finding 88 in the boxed field shows
			// that the register was written back before the runtime read the slot.
			ASSERT_TRUE(gen_load_constant(&h.ctx, R_BX, 88));
		}
		ASSERT_TRUE(gen_record_create(&h.ctx, R));
		// The new record is known to be a pointer to real data, so later instructions may rely on
		// the cache instead of testing R again.
		EXPECT_TRUE(flag_cache_is_set(&h.ctx, R) && flag_cache_is_data(&h.ctx, R));
		h.finish();
		cg_frame f(h);
		int32_t a = -5, e = 0x7abcdef0;
		int64_t b = -0x123456789abcll;
		long double c = 3.25l;
		f.set(A, a), f.set(B, b), f.set(P, 77), f.set(E, e);
		memcpy(&f[C], &c, 10);
		uint32_t pa = 0, pe = 0;
		// The pointer replaces the value in A's slot and its flag is raised, although the slot's
		// type is still int32. Such a source is stored in the record as a pointer.
		if (r.a_pointer)
			pa = boxed_value(i32(), &a), f.set(A, pa), f.flag(A) = 1;
		if (r.e_pointer)
			pe = boxed_value(i32(), &e), f.set(E, pe), f.flag(E) = 1;
		ASSERT_TRUE(h.enter(f.fp).done());
		ASSERT_EQ(f.flag(R), 1);
		uint32_t rec = f[R];
		struct data *d = pointer_get_data(rec);
		EXPECT_EQ(da_tag(d), DATA_TAG_record);
		EXPECT_EQ(da(d, record)->definition, def);
		uint8_t *bd = body(rec);
		EXPECT_EQ(bd[slot(0)], r.a_pointer ? 1 : 0);
		if (r.a_pointer) {
			EXPECT_EQ(*(uint32_t *)(bd + 4 * slot(0)), pa);
			// One reference belongs to slot A and one to the record, so the count reads 1 and both
			// must be released below.
			EXPECT_EQ(refs(pa), 1u) << "the source keeps its own reference";
			EXPECT_EQ(f.flag(A), 1);
		} else {
			EXPECT_EQ(*(int32_t *)(bd + 4 * slot(0)), a);
		}
		EXPECT_EQ(bd[slot(1)], 0);
		EXPECT_EQ(*(int64_t *)(bd + 4 * slot(1)), b);
		EXPECT_EQ(bd[slot(2)], 0);
		EXPECT_EQ(memcmp(bd + 4 * slot(2), &c, 10), 0);
		ASSERT_EQ(bd[slot(3)], 1) << "a flat value for a boxed field is boxed";
		uint32_t pp = *(uint32_t *)(bd + 4 * slot(3));
		EXPECT_EQ(da_tag(pointer_get_data(pp)), DATA_TAG_flat);
		EXPECT_EQ(*(int32_t *)da_flat(pointer_get_data(pp)), r.registers ? 88 : 77);
		if (r.e_pointer) {
			EXPECT_EQ(bd[slot(5)], 1);
			EXPECT_EQ(*(uint32_t *)(bd + 4 * slot(5)), pe);
			// The record took over the only reference, which is why E's flag must be clear:
			// otherwise the slot would claim a reference it no longer has.
			EXPECT_EQ(refs(pe), 0u) << "moved in, no reference added";
			EXPECT_EQ(f.flag(E), 0);
		} else {
			EXPECT_EQ(bd[slot(5)], 0);
			EXPECT_EQ(*(int32_t *)(bd + 4 * slot(5)), e);
		}
		// Releasing the record also releases the fields it owns, including the boxed P and a moved
		// E. Only the copied A has a second reference left to drop.
		pointer_dereference(rec);
		if (r.a_pointer)
			pointer_dereference(pa);
	}
	// A failed allocation leaves before anything is written or referenced.
	real_harness h;
	h.types[R] = rt;
	h.types[P] = type_get_unknown();
	h.vector[UPCALL_OFFSET_RECORD_TEST / 4] = (uint32_t)(uintptr_t)fail_alloc;
	h.operands({{A, 0}, {B, 0}, {C, 0}, {P, 0}, {E, 0}});
	h.types[B] = i64(), h.types[C] = r80();
	ASSERT_TRUE(gen_record_create(&h.ctx, R));
	h.finish();
	cg_frame f(h);
	int32_t v = 9;
	uint32_t p = boxed_value(i32(), &v);
	f.set(P, p), f.flag(P) = 1;
	EXPECT_EQ(h.enter(f.fp).edx, ESCAPED);
	// An untouched frame slot reads 0xdead0000 plus its slot number, so this shows that R was not
	// written.
	EXPECT_EQ(f[R], 0xdead0000u + R);
	EXPECT_EQ(f.flag(R), 0);
	EXPECT_EQ(refs(p), 0u);
	pointer_dereference(p);
}

// A record of many slots has its flag bytes cleared by the runtime's block
// clear; the record survives the call in ESI.
TEST(CgRecord, CreateBoxedLarge)
{
	// 70 fields of two slots need at least 140 slots, so at least 35 words of flag bytes, above
	// the 32 asserted below.
	std::vector<const struct type *> fields(70, i64());
	const record_definition *def = definition(fields);
	ASSERT_GT((def->n_slots + 3) / 4, 32u);
	real_harness h;
	h.types[R] = &def->base;
	h.types[S0] = i64();
	h.vector[UPCALL_OFFSET_RECORD_TEST / 4] = (uint32_t)(uintptr_t)dirty_record;
	// Only the first two of the 70 entries get a source. The values of the others are left
	// unchecked, but their flag bytes must still be cleared.
	h.operands({{S0, 0}, {S0, 0}});
	ASSERT_TRUE(gen_record_create(&h.ctx, R));
	h.finish();
	cg_frame f(h);
	f.set<int64_t>(S0, -77);
	// The counters are shared between tests, so they are reset just before the run that is
	// measured.
	cg_upcalls::reset();
	ASSERT_TRUE(h.enter(f.fp).done());
	EXPECT_EQ(cg_upcalls::clears, 1u);
	uint8_t *bd = body(f[R]);
	for (uint32_t k = 0; k < def->n_slots; k++)
		ASSERT_EQ(bd[k], 0) << k;
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(*(int64_t *)(bd + 4 * def->entry_to_slot[e]), -77);
	pointer_dereference(f[R]);
}

TEST(CgRecord, LoadFlatAndBoxedFields)
{
	std::vector<field> fs = sample_fields();
	std::vector<const struct type *> types;
	for (auto &x : fs)
		types.push_back(x.t);
	const record_definition *def = definition(types);
	const struct type *ft = flat_type(def);
	const flat_record *fr = type_def_flat_record(ft);
	for_each_mask([&](const cg_mask &) {
		for (bool flat : {true, false})
			for (size_t i = 0; i < fs.size(); i++)
				for (int regs = 0; regs < 2; regs++) {
					SCOPED_TRACE(testing::Message() << (flat ? "flat" : "boxed") << " field " << i << " regs " << regs);
					// gen_record_load() takes the slot of the field, not its entry number.
					uint32_t k = (uint32_t)def->entry_to_slot[i];
					real_harness h;
					h.types[R] = flat ? ft : &def->base;
					h.types[D] = fs[i].t;
					if (regs && !flat)
						h.data_register(R);
					if (regs && TYPE_TAG_IS_REAL(fs[i].t->tag) && fs[i].t != r80())
						h.flat_register(D, cpu_test_feature(CPU_FEATURE_sse2) ? R_XMM(3) : R_ST(0));
					ASSERT_TRUE(gen_record_load(&h.ctx, R, D, k, 0));
					EXPECT_TRUE(flag_cache_is_clear(&h.ctx, D));
					h.finish();
					cg_frame f(h);
					uint32_t rec = 0;
					if (flat) {
						memcpy((uint8_t *)&f[R] + fr->entries[k].flat_offset, fs[i].bytes, fs[i].t->size);
					} else {
						struct data *d = u_data_alloc_record_mayfail(def, nullptr, file_line);
						// A fresh body is not relied on to be zero. Flag bytes are cleared in
						// whole words, so the count is rounded up to a multiple of 4.
						memset(da_record_frame(d), 0, (def->n_slots + 3) & ~3u);
						memcpy(da_record_flat(d) + 4 * k, fs[i].bytes, fs[i].t->size);
						refcount_inc(&d->refcount_); // shared: read all the same
						rec = pointer_data(d);
						f.set(R, rec), f.flag(R) = 1;
					}
					ASSERT_TRUE(h.enter(f.fp).done());
					EXPECT_EQ(type_memcmp(&f[D], fs[i].bytes, fs[i].t, 1), 0);
					if (rec) {
						EXPECT_EQ(refs(rec), 1u);
						// The field holding a pointer, and the record a thunk: the interpreter's.
						int32_t v = 1;
						// The record takes over this reference through the raised flag byte, so p
						// is freed with the record and not by hand.
						uint32_t p = boxed_value(i32(), &v);
						memcpy(body(rec) + 4 * k, &p, 4);
						body(rec)[k] = 1;
						cg_frame g(h);
						g.set(R, rec), g.flag(R) = 1;
						EXPECT_EQ(h.enter(g.fp).edx, ESCAPED);
						EXPECT_EQ(g[D], 0xdead0000u + D);
						// In the register pass R is promised to be data and never a thunk, so a
						// thunk there would break the generator's precondition.
						if (!regs) {
							g.set(R, THUNK);
							EXPECT_EQ(h.enter(g.fp).edx, ESCAPED);
						}
						// Two releases: one for the allocation and one for the extra reference
						// taken to make the record shared.
						pointer_dereference(rec);
						pointer_dereference(rec);
					} else {
						cg_frame g(h);
						// For a flat record slot the raised flag alone forces the exit; the word
						// in R is not a valid pointer here and must not be followed.
						g.flag(R) = 1;
						EXPECT_EQ(h.enter(g.fp).edx, ESCAPED);
						EXPECT_EQ(g[D], 0xdead0000u + D);
					}
				}
	});
}

TEST(CgRecord, LoadPointerField)
{
	const record_definition *def = definition({i32(), type_get_unknown()});
	uint32_t k = (uint32_t)def->entry_to_slot[1];
	struct row {
		// Flag 8 asks for a borrowed result: D gets the pointer, but its flag stays clear and the
		// count is not raised.
		unsigned flags;
		bool must_be_flat;
		int content; // 0 data, 1 thunk, 2 no pointer (flag byte 0)
		bool escapes;
	} rows[] = {
		{0, false, 0, false}, {8, false, 0, false}, {0, false, 1, true},
		{8, false, 1, true},  {0, false, 2, true},  {0, true, 0, true},
	};
	for (const row &r : rows)
		for (int regs = 0; regs < 2; regs++) {
			SCOPED_TRACE(testing::Message() << "flags " << r.flags << " must_be_flat " << r.must_be_flat
							<< " content " << r.content << " regs " << regs);
			real_harness h;
			h.types[R] = &def->base;
			h.types[D] = type_get_unknown();
			// A slot cannot be promised both flat and data, so this combination is skipped.
			if (regs && r.must_be_flat)
				continue;
			if (regs)
				h.data_register(D);
			if (r.must_be_flat)
				h.vflag(D, VARIABLE_FLAG_MUST_BE_FLAT, 1);
			ASSERT_TRUE(gen_record_load(&h.ctx, R, D, k, r.flags));
			h.finish();
			struct data *d = u_data_alloc_record_mayfail(def, nullptr, file_line);
			memset(da_record_frame(d), 0, (def->n_slots + 3) & ~3u);
			int32_t v = 42;
			uint32_t p = boxed_value(i32(), &v);
			uint32_t word = r.content == 1 ? THUNK : p;
			memcpy(da_record_flat(d) + 4 * k, &word, 4);
			// With content 2 the word is still p but the flag byte is 0, so the record does not
			// own it and the load must exit.
			da_record_flat(d)[k] = r.content != 2;
			cg_frame f(h);
			f.set(R, pointer_data(d)), f.flag(R) = 1;
			cg_result res = h.enter(f.fp);
			if (r.escapes) {
				EXPECT_EQ(res.edx, ESCAPED);
				EXPECT_EQ(f[D], 0xdead0000u + D);
				EXPECT_EQ(refs(p), 0u);
			} else {
				ASSERT_TRUE(res.done());
				EXPECT_EQ(f[D], p);
				EXPECT_EQ(f.flag(D), r.flags & 8 ? 0 : 1);
				EXPECT_EQ(refs(p), r.flags & 8 ? 0u : 1u);
				if (!(r.flags & 8))
					pointer_dereference(p);
			}
			// The thunk word is swapped back for p, so that releasing the record frees a real
			// object. With flag byte 0 the record ignores p, and it is released separately.
			if (r.content == 1)
				memcpy(da_record_flat(d) + 4 * k, &p, 4);
			if (r.content == 2)
				pointer_dereference(p);
			pointer_dereference(pointer_data(d));
		}
	// A record whose definition is not known here is read by the interpreter.
	real_harness h;
	h.types[R] = type_get_unknown();
	// Generation still succeeds, but the code is just one unconditional jump to the exit.
	ASSERT_TRUE(gen_record_load(&h.ctx, R, D, 1, 0));
	EXPECT_EQ(count_insns(h.ctx, INSN_JMP), 1u);
}

/* ---------------------------------------------------------------- options */

uint32_t new_option(uint32_t number, uint32_t payload)
{
	struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
	da(o, option)->option = number;
	da(o, option)->pointer = payload;
	return pointer_data(o);
}
uint32_t option_number(uint32_t p) { return da(pointer_get_data(p), option)->option; }
uint32_t option_payload(uint32_t p) { return da(pointer_get_data(p), option)->pointer; }

TEST(CgOption, CreateEmpty)
{
	// The flat form keeps only the low byte, so 300 is stored as 44 and 0x80000001 as 1. The boxed
	// form must keep the whole number.
	for (uint32_t number : {0u, 5u, 300u, 0x80000001u})
		for (int regs = 0; regs < 2; regs++) {
			real_harness h;
			h.types[D] = type_get_flat_opt();
			if (regs)
				h.flat_register(D, R_BX);
			ASSERT_TRUE(gen_option_create_empty_flat(&h.ctx, number, D));
			EXPECT_TRUE(flag_cache_is_clear(&h.ctx, D));
			cg_frame f(h);
			// The whole word is compared afterwards, so it must start at zero in case only the low
			// byte is written.
			f[D] = 0;
			ASSERT_TRUE(h.run(f.fp).done());
			EXPECT_EQ(f[D], number & 0xff) << "the low byte";

			real_harness b;
			b.types[D] = type_get_unknown();
			if (regs)
				b.data_register(D);
			ASSERT_TRUE(gen_option_create_empty(&b.ctx, number, D));
			cg_frame g(b);
			ASSERT_TRUE(b.run(g.fp).done());
			ASSERT_EQ(g.flag(D), 1);
			EXPECT_EQ(da_tag(pointer_get_data(g[D])), DATA_TAG_option);
			EXPECT_EQ(option_number(g[D]), number);
			EXPECT_EQ(option_payload(g[D]), 0u);
			EXPECT_EQ(refs(g[D]), 0u);
			pointer_dereference(g[D]);
		}
	// Into a slot that must stay flat, and a failed allocation: the interpreter's.
	for (int k = 0; k < 2; k++) {
		real_harness h;
		h.types[D] = type_get_flat_opt();
		if (k == 0)
			h.vflag(D, VARIABLE_FLAG_MUST_BE_FLAT, 1);
		else
			h.vector[UPCALL_OFFSET_OPTION_TEST / 4] = (uint32_t)(uintptr_t)fail_alloc;
		ASSERT_TRUE(gen_option_create_empty(&h.ctx, 300, D));
		cg_frame f(h);
		EXPECT_EQ(h.run(f.fp).edx, ESCAPED);
		EXPECT_EQ(f[D], 0xdead0000u + D);
		EXPECT_EQ(f.flag(D), 0);
	}
}

TEST(CgOption, CreateWithPayload)
{
	struct row {
		const char *name;
		const struct type *t;
		int content; // 0 flat value, 1 pointer
		unsigned flags;
		bool register_held;
	} rows[] = {
		{"int64 value", i64(), 0, 0, false},
		{"int32 value in a register", i32(), 0, 0, true},
		{"pointer in a flat slot, copied", i32(), 1, 0, false},
		{"pointer in a flat slot, moved", i32(), 1, 2, false},
		{"boxed slot, copied", type_get_unknown(), 1, 0, true},
		{"boxed slot, moved", type_get_unknown(), 1, 2, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		const int32_t V = S0;
		real_harness h;
		h.types[D] = type_get_unknown();
		h.types[V] = r.t;
		if (r.register_held && r.content)
			h.data_register(V);
		else if (r.register_held)
			h.flat_register(V, R_BX);
		// A value computed into its register by an earlier instruction: the frame word is stale.
		int64_t x = -0x1234567890ll, want = x;
		if (r.register_held && !r.content) {
			ASSERT_TRUE(gen_load_constant(&h.ctx, R_BX, 0x5151));
			want = 0x5151;
		}
		ASSERT_TRUE(gen_option_create(&h.ctx, 7, V, D, r.flags));
		h.finish();
		cg_frame f(h);
		uint32_t p = 0;
		if (r.content) {
			// The object is an int64 even where the slot's type is int32. That does not matter, as
			// a pointer source is passed on as it is and its contents are not read.
			p = boxed_value(i64(), &x);
			f.set(V, p), f.flag(V) = 1;
		} else {
			memcpy(&f[V], &x, r.t->size);
		}
		ASSERT_TRUE(h.enter(f.fp).done());
		ASSERT_EQ(f.flag(D), 1);
		uint32_t o = f[D];
		EXPECT_EQ(option_number(o), 7u);
		uint32_t pl = option_payload(o);
		if (r.content) {
			EXPECT_EQ(pl, p);
			// A copy leaves two owners, the slot and the option, so the count reads 1. A move
			// leaves the option as the only owner, with count 0 and the slot's flag cleared.
			EXPECT_EQ(refs(p), r.flags & 2 ? 0u : 1u);
			EXPECT_EQ(f.flag(V), r.flags & 2 ? 0 : 1);
		} else {
			ASSERT_EQ(da_tag(pointer_get_data(pl)), DATA_TAG_flat);
			EXPECT_EQ(memcmp(da_flat(pointer_get_data(pl)), &want, r.t->size), 0);
		}
		pointer_dereference(o);
		if (r.content && !(r.flags & 2))
			pointer_dereference(p);
	}
}

TEST(CgOption, Load)
{
	struct row {
		const char *name;
		const struct type *opt_type, *dst_type;
		int content;       // 0 option with a flat payload, 1 with a thunk payload, 2 the flat byte, 3 a thunk
		uint32_t number;   // asked for; the option holds 3
		unsigned flags;
		bool escapes;
	} rows[] = {
		{"flat payload", type_get_flat_opt(), i64(), 0, 3, 0, false},
		{"boxed payload, owned", type_get_unknown(), type_get_unknown(), 0, 3, 0, false},
		{"boxed payload, borrowed", type_get_unknown(), type_get_unknown(), 0, 3, 8, false},
		{"another alternative", type_get_unknown(), i64(), 0, 4, 0, true},
		{"thunk payload, flat result", type_get_unknown(), i64(), 1, 3, 0, true},
		{"thunk payload, boxed result", type_get_unknown(), type_get_unknown(), 1, 3, 0, true},
		{"flat option byte", type_get_flat_opt(), i64(), 2, 3, 0, true},
		{"option is a thunk", type_get_unknown(), i64(), 3, 3, 0, true},
	};
	for (const row &r : rows)
		for (int regs = 0; regs < 2; regs++) {
			SCOPED_TRACE(testing::Message() << r.name << " regs " << regs);
			real_harness h;
			h.types[R] = r.opt_type;
			h.types[D] = r.dst_type;
			// data_register() promises that R always holds data, which is untrue for a flat option
			// slot and for a thunk.
			if (regs && (r.opt_type == type_get_flat_opt() || r.content == 3))
				continue;
			if (regs)
				h.data_register(R);
			ASSERT_TRUE(gen_option_load(&h.ctx, R, D, r.number, r.flags));
			h.finish();
			int64_t x = 0x0102030405060708ll;
			uint32_t p = boxed_value(i64(), &x);
			uint32_t o = new_option(3, r.content == 1 ? THUNK : p);
			cg_frame f(h);
			// The number matches in this row too, but a flat option byte has no payload to load,
			// so the code must exit.
			if (r.content == 2)
				f[R] = 3;
			else
				f.set(R, r.content == 3 ? THUNK : o), f.flag(R) = 1;
			cg_result res = h.enter(f.fp);
			if (r.escapes) {
				EXPECT_EQ(res.edx, ESCAPED);
				EXPECT_EQ(f[D], 0xdead0000u + D);
				EXPECT_EQ(f.flag(D), 0);
			} else {
				ASSERT_TRUE(res.done());
				if (TYPE_TAG_IS_FLAT(r.dst_type->tag)) {
					EXPECT_EQ(f.get<int64_t>(D), x);
					EXPECT_EQ(f.flag(D), 0);
				} else {
					EXPECT_EQ(f[D], p);
					EXPECT_EQ(f.flag(D), r.flags & 8 ? 0 : 1);
					EXPECT_EQ(refs(p), r.flags & 8 ? 0u : 1u);
					if (!(r.flags & 8))
						pointer_dereference(p);
				}
			}
			// As with record fields, the real payload goes back in before the option is released,
			// and p is freed through it.
			if (r.content == 1)
				da(pointer_get_data(o), option)->pointer = p;
			pointer_dereference(o);
		}
}

TEST(CgOption, TestAndOrd)
{
	// 300 & 0xff is 44, so the row that asks for 44 shows that a boxed option is compared by its
	// full number and not by its low byte.
	uint32_t o = new_option(300, 0);
	uint32_t small = new_option(4, 0);
	// The test and the ordinal differ for a flat-typed slot that holds a pointer: the test exits,
	// while the ordinal is read through the pointer, giving 4 for the small option. A thunk makes
	// both exit.
	struct row {
		bool flat_type;
		int content; // 0 the flat byte 4, 1 the option 300, 2 the option 4, 3 a thunk
		uint32_t number;
		int expect;  // -1 escapes
		int ord;     // -1 escapes
	} rows[] = {
		{true, 0, 4, 1, 4},     {true, 0, 5, 0, 4},     {true, 0, 260, 0, 4},  // 260 & 0xff == 4: still false
		{true, 2, 4, -1, 4},    {true, 3, 4, -1, -1},   {false, 1, 300, 1, 300},
		{false, 1, 44, 0, 300}, {false, 2, 4, 1, 4},    {false, 3, 4, -1, -1},
	};
	for (const row &r : rows)
		for (int regs = 0; regs < 2; regs++) {
			SCOPED_TRACE(testing::Message() << "flat " << r.flat_type << " content " << r.content << " number "
							<< r.number << " regs " << regs);
			for (bool ord : {false, true}) {
				real_harness h;
				h.types[R] = r.flat_type ? type_get_flat_opt() : type_get_unknown();
				h.types[D] = ord ? i32() : type_get_bool();
				// The ordinal passes put the result in a register; the test passes put the option
				// there, unless the row's content contradicts what the register helper promises
				// about the slot.
				if (regs && ord)
					h.flat_register(D, R_BX);
				else if (regs && (r.content == 3 || (r.content == 0) != r.flat_type))
					continue;
				else if (regs && r.flat_type)
					h.flat_register(R, R_BX);
				else if (regs)
					h.data_register(R);
				if (ord)
					ASSERT_TRUE(gen_option_ord(&h.ctx, R, D, r.flat_type));
				else if (r.flat_type)
					ASSERT_TRUE(gen_option_test_flat(&h.ctx, R, r.number, D));
				else
					ASSERT_TRUE(gen_option_test(&h.ctx, R, r.number, D));
				EXPECT_TRUE(flag_cache_is_clear(&h.ctx, D));
				h.finish();
				cg_frame f(h);
				// Only the low byte of a flat option counts. The upper three bytes are filled with
				// noise that a word-wide read would pick up.
				if (r.content == 0)
					f[R] = 0xabcdef04;
				else
					f.set(R, r.content == 1 ? o : r.content == 2 ? small : THUNK), f.flag(R) = 1;
				// A known pattern shows that an exit wrote nothing. After success the ordinal must
				// fill the whole word, while the bool result is checked in its low byte only.
				f[D] = 0x55555555;
				cg_result res = h.enter(f.fp);
				int want = ord ? r.ord : r.expect;
				if (want < 0) {
					EXPECT_EQ(res.edx, ESCAPED);
					EXPECT_EQ(f[D], 0x55555555u);
				} else {
					ASSERT_TRUE(res.done());
					if (ord)
						EXPECT_EQ(f[D], (uint32_t)want);
					else
						EXPECT_EQ(f[D] & 0xff, (uint32_t)want);
				}
			}
		}
	pointer_dereference(o);
	pointer_dereference(small);
}

} // namespace
