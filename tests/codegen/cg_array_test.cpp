// Array element access, run on real frames and real array objects: the
// element address and element copies for every kind of element, the element
// load from arrays in the frame, array_flat, array_slice and array_pointers,
// and every case that must leave to the interpreter before the destination
// is written.
#include "codegen/cg-array.h"
#include "codegen/cg-ops.h"
#include "data/array.h"
#include "tests/codegen/cg_fixture.h"
#include "tests/support/runtime.h"

RUNTIME_ENVIRONMENT(RUNTIME_VALUES);

namespace {

const int32_t A = 10, I = 11, D = 12, S = 16, FA = 24; // D and S take up to 5 slots, FA 4
const uint32_t ESCAPED = 4;                                // the exit record of code position 2
const uint32_t AFTER = 9;                                  // the exit record after the instruction

const struct type *I32() { return type_get_fixed(2, false); }

struct elem {
	const char *name;
	const struct type *(*type)();
	int reg; // a register the slot may live in: 0 none, 1 EBX, 2 XMM3 or ST0 by the mask
};
const elem elems[] = {
	{"int8", [] { return type_get_fixed(0, false); }, 1},
	{"uint16", [] { return type_get_fixed(1, true); }, 1},
	{"int32", I32, 1},
	{"int64", [] { return type_get_fixed(3, false); }, 0},
	{"bool", type_get_bool, 1},
	{"real16", [] { return type_get_real(0); }, 0},
	{"real32", [] { return type_get_real(1); }, 2},
	{"real64", [] { return type_get_real(2); }, 2},
	{"real80", [] { return type_get_real(3); }, 2},
	{"int8[3]", [] { return type_get_flat_array(type_get_fixed(0, false), 3, nullptr); }, 0},
	{"int32[5]", [] { return type_get_flat_array(I32(), 5, nullptr); }, 0},
};

// The register a value of the type lives in under the current mask.
unsigned elem_register(const struct type *t)
{
	if (!TYPE_TAG_IS_REAL(t->tag))
		return R_BX;
	unsigned k = t->tag - TYPE_TAG_REAL;
	bool sse = k == 1 ? cpu_test_feature(CPU_FEATURE_sse) : k == 2 && cpu_test_feature(CPU_FEATURE_sse2);
	return sse ? R_XMM(3) : R_ST(0);
}

TEST(CgArray, ScaledAddress)
{
	for (unsigned size : {1u, 2u, 4u, 8u, 3u, 12u, 16u, 64u, 0u, 20u})
		for (int64_t offset : {0, 20, -8}) {
			SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
			cg_harness h;
			ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, 0x10000) && gen_load_constant(&h.ctx, R_CX, 7) &&
				    gen_scaled_array_address(&h.ctx, size, R_DX, R_AX, R_CX, offset) &&
				    gen_frame_store(&h.ctx, OP_SIZE_4, D, 0, R_DX) &&
				    gen_frame_store(&h.ctx, OP_SIZE_4, D + 1, 0, R_CX));
			cg_frame f(h);
			ASSERT_TRUE(h.run(f.fp).done());
			EXPECT_EQ(f[D], (uint32_t)(0x10000 + 7 * size + offset));
			EXPECT_EQ(f[D + 1], 7u) << "the index register is kept";
		}
}

// Element copies between an array in memory and a slot, of every element
// kind, in memory and in registers, under every feature mask.
TEST(CgArray, ElementCopies)
{
	for_each_mask([](const cg_mask &) {
		for (const elem &e : elems)
			for (bool reg : {false, true}) {
				const struct type *t = e.type();
				if (reg && !e.reg)
					continue;
				SCOPED_TRACE(testing::Message() << e.name << (reg ? " in a register" : ""));
				const unsigned n = t->size, index = 5;
				const int64_t offset = 24;
				alignas(16) uint8_t buf[24 + 8 * 64];
				for (size_t i = 0; i < sizeof buf; i++)
					buf[i] = (uint8_t)(i * 7 + 1);
				// real80 goes through the x87 unit: keep its bytes a normal number.
				uint8_t *el = buf + offset + index * n;
				if (t->tag == TYPE_TAG_REAL + 3) {
					long double v = -1234.5L;
					memcpy(el, &v, 10);
				}
				{
					cg_harness h;
					h.types[D] = t;
					if (reg)
						h.in_register(D, elem_register(t));
					ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, (int32_t)(uintptr_t)buf) &&
						    gen_load_constant(&h.ctx, R_DX, index) &&
						    gen_load_scaled_element(&h.ctx, R_AX, R_DX, offset, D));
					cg_frame f(h);
					ASSERT_TRUE(h.run(f.fp).done());
					EXPECT_EQ(memcmp(f.fp + D, el, t->tag == TYPE_TAG_REAL + 3 ? 10 : n), 0);
				}
				{
					cg_harness h;
					h.types[S] = t;
					if (reg)
						h.in_register(S, elem_register(t));
					ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, (int32_t)(uintptr_t)buf) &&
						    gen_load_constant(&h.ctx, R_DX, index) &&
						    gen_store_scaled_element(&h.ctx, R_AX, R_DX, offset, S));
					cg_frame f(h);
					std::vector<uint8_t> want(buf, buf + sizeof buf);
					for (unsigned i = 0; i < n; i++)
						((uint8_t *)(f.fp + S))[i] = (uint8_t)(0xa0 + i);
					if (t->tag == TYPE_TAG_REAL + 3) {
						long double v = 0.375L;
						memcpy(f.fp + S, &v, 10);
					}
					memcpy(want.data() + offset + index * n, f.fp + S, n);
					ASSERT_TRUE(h.run(f.fp).done());
					EXPECT_EQ(memcmp(buf, want.data(), t->tag == TYPE_TAG_REAL + 3 ? offset + index * n + 10 : sizeof buf), 0);
				}
			}
	});
}

TEST(CgArray, LengthCompare)
{
	struct data *a = u_data_alloc_array_flat_mayfail(I32(), 8, 3, true, nullptr, file_line);
	const uint32_t cap = da(a, array_flat)->n_allocated_entries;
	for (bool capacity : {false, true})
		for (uint32_t v : {0u, 2u, 3u, cap - 1, cap, 0xffffffffu}) {
			cg_harness h;
			uint32_t over = alloc_escape_label(&h.ctx);
			ASSERT_TRUE(gen_load_constant(&h.ctx, R_AX, (int32_t)(uintptr_t)a) &&
				    gen_load_constant(&h.ctx, R_CX, (int32_t)v) &&
				    gen_cmp_array_length_jmp(&h.ctx, R_AX, capacity, R_CX, COND_AE, over));
			cg_frame f(h);
			EXPECT_EQ(h.run(f.fp).done(), v < (capacity ? cap : 3u)) << capacity << " " << v;
		}
	data_dereference(a);
}

// ---------------------------------------------------------------- OPCODE_ARRAY_LOAD

struct data *int_array(const std::vector<int32_t> &v)
{
	struct data *d = u_data_alloc_array_flat_mayfail(I32(), (int)v.size(), (int)v.size(), false, nullptr, file_line);
	memcpy(da_array_flat(d), v.data(), v.size() * 4);
	return d;
}
struct data *slice(struct data *base, int start, int len)
{
	return u_data_alloc_array_slice_mayfail(base, da_array_flat(base), start, len, nullptr, file_line);
}
pointer_t boxed(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}
uint32_t refs(pointer_t p) { return refcount_get_nonatomic((refcount_t *)pointer_get_value_strip_tag(p)) + 1; }

// An object that only its tag and length make an array of another form.
struct fake_array {
	alignas(8) uint32_t words[8] = {0, 0, 1000, 0, 0, 0, 0, 0};
	explicit fake_array(uint8_t tag) { words[1] = tag; }
	pointer_t p() { return (pointer_t)(uintptr_t)words; }
};

TEST(CgArray, LoadFlatElements)
{
	struct data *flat = int_array({10, 20, 30});
	struct data *whole = int_array({5, 6, 7, 8, 9});
	struct data *sl = slice(whole, 1, 3); // 6, 7, 8
	// Bytes, counted in elements of another size than the destination's.
	struct data *bytes = u_data_alloc_array_flat_mayfail(type_get_fixed(0, true), 16, 16, false, nullptr, file_line);
	memset(da_array_flat(bytes), 1, 16);
	struct data *byte_slice = slice(bytes, 1, 15);
	struct data *ptrs = u_data_alloc_array_pointers_mayfail(2, 2, nullptr, file_line);
	da(ptrs, array_pointers)->pointer[0] = boxed(1);
	da(ptrs, array_pointers)->pointer[1] = boxed(2);
	fake_array same(DATA_TAG_array_same), btree(DATA_TAG_array_btree), incomplete(DATA_TAG_array_incomplete);
	struct row {
		const char *name;
		pointer_t array;
		int32_t index;
		unsigned flags;
		bool escapes;
		int32_t value;
	} rows[] = {
		{"flat first", pointer_data(flat), 0, 0, false, 10},
		{"flat last", pointer_data(flat), 2, 0, false, 30},
		{"flat at the length", pointer_data(flat), 3, 0, true, 0},
		{"flat negative", pointer_data(flat), -1, 0, true, 0},
		{"flat most negative", pointer_data(flat), INT32_MIN, 0, true, 0},
		{"flat, known flat", pointer_data(flat), 1, 0x10, false, 20},
		{"slice first", pointer_data(sl), 0, 0, false, 6},
		{"slice last", pointer_data(sl), 2, 0, false, 8},
		{"slice at its length", pointer_data(sl), 3, 0, true, 0},
		{"slice where flat is promised", pointer_data(sl), 0, 0x10, true, 0},
		{"bytes", pointer_data(bytes), 1, 0, true, 0},
		{"bytes, known flat", pointer_data(bytes), 1, 0x10, true, 0},
		{"a slice of bytes", pointer_data(byte_slice), 1, 0, true, 0},
		{"pointers into a flat slot", pointer_data(ptrs), 0, 0, true, 0},
		{"same", same.p(), 0, 0, true, 0},
		{"b+tree", btree.p(), 0, 0, true, 0},
		{"incomplete", incomplete.p(), 0, 0, true, 0},
		{"thunk", pointer_data(flat) | 1, 0, 0, true, 0},
	};
	for_each_mask([&](const cg_mask &) {
		for (const row &r : rows)
			for (int32_t reg : {-1, A, I, D}) {
				SCOPED_TRACE(testing::Message() << r.name << " reg " << reg);
				cg_harness h;
				h.types[A] = type_get_unknown();
				if (reg >= 0)
					h.in_register(reg, R_BX);
				ASSERT_TRUE(gen_array_load(&h.ctx, A, I, D, r.flags));
				EXPECT_TRUE(flag_cache_is_clear(&h.ctx, D) && flag_cache_is_clear(&h.ctx, I));
				cg_frame f(h);
				f[A] = r.array;
				f.flag(A) = 1;
				f[I] = (uint32_t)r.index;
				cg_result res = h.run(f.fp);
				if (r.escapes) {
					EXPECT_EQ(res.edx, ESCAPED);
					EXPECT_EQ(f[D], 0xdead0000u + D) << "nothing written before the escape";
				} else {
					EXPECT_TRUE(res.done());
					EXPECT_EQ((int32_t)f[D], r.value);
					EXPECT_EQ(f.flag(D), 0);
				}
			}
	});
	// A boxed index and an empty argument slot leave it to the interpreter.
	cg_harness h;
	h.types[A] = type_get_unknown();
	h.vflag(A, VARIABLE_FLAG_ARGUMENT, 1);
	ASSERT_TRUE(gen_array_load(&h.ctx, A, I, D, 0));
	h.finish();
	cg_frame f(h);
	f[A] = pointer_data(flat);
	f[I] = 1;
	f.flag(I) = 1;
	EXPECT_EQ(h.enter(f.fp).edx, ESCAPED);
	cg_frame g(h);
	g[A] = 0;
	g[I] = 0;
	EXPECT_EQ(h.enter(g.fp).edx, ESCAPED);
	data_dereference(flat);
	data_dereference(sl);
	data_dereference(whole);
	data_dereference(byte_slice);
	data_dereference(bytes);
	data_dereference(ptrs);
}

// No tag compare when the array is known to be an array_flat. The index is
// compared with the length whatever the flags say (no flag from a file
// proves it in range), and the element size too: the pcode says nothing of
// the elements.
TEST(CgArray, LoadKnownFlat)
{
	cg_harness h;
	h.types[A] = type_get_unknown();
	h.vflag(A, VARIABLE_FLAG_MUST_BE_DATA, 2);
	flag_cache_mark_clear(&h.ctx, I);
	ASSERT_TRUE(gen_array_load(&h.ctx, A, I, D, 0x14));
	EXPECT_EQ(count_insns(h.ctx, INSN_CMP), 2u);
	struct data *flat = int_array({10, 20, 30});
	cg_frame f(h);
	f[A] = pointer_data(flat);
	f[I] = 2;
	EXPECT_TRUE(h.run(f.fp).done());
	EXPECT_EQ(f[D], 30u);
	data_dereference(flat);
}

// Elements of every kind through a slice (the element base) and through the
// array itself, under every mask: the fast path and the address path.
TEST(CgArray, LoadElementKinds)
{
	for_each_mask([](const cg_mask &) {
		for (const elem &e : elems) {
			const struct type *t = e.type();
			SCOPED_TRACE(e.name);
			struct data *a = u_data_alloc_array_flat_mayfail(t, 5, 5, false, nullptr, file_line);
			for (unsigned i = 0; i < 5 * t->size; i++)
				da_array_flat(a)[i] = (uint8_t)(i * 13 + 5);
			struct data *sl = slice(a, 1, 3);
			for (struct data *arr : {a, sl}) {
				cg_harness h;
				h.types[A] = type_get_unknown();
				h.types[D] = t;
				ASSERT_TRUE(gen_array_load(&h.ctx, A, I, D, 0));
				cg_frame f(h);
				f[A] = pointer_data(arr);
				f[I] = 2;
				ASSERT_TRUE(h.run(f.fp).done());
				unsigned at = arr == a ? 2 : 3;
				EXPECT_EQ(type_memcmp(f.fp + D, da_array_flat(a) + at * t->size, t, 1), 0);
			}
			data_dereference(sl);
			data_dereference(a);
		}
	});
}

TEST(CgArray, LoadPointers)
{
	struct data *ptrs = u_data_alloc_array_pointers_mayfail(3, 3, nullptr, file_line);
	pointer_t *p = da(ptrs, array_pointers)->pointer;
	p[0] = boxed(7);
	p[1] = boxed(8);
	p[2] = pointer_data(ptrs) | 1; // stands for a thunk; never followed
	struct data *flat = int_array({1, 2});
	struct row {
		const char *name;
		pointer_t array;
		int32_t index;
		unsigned flags;
		bool escapes;
	} rows[] = {
		{"owned", pointer_data(ptrs), 1, 0, false},
		{"borrowed", pointer_data(ptrs), 0, 8, false},
		{"at the length", pointer_data(ptrs), 3, 0, true},
		{"negative", pointer_data(ptrs), -3, 0, true},
		{"a thunk element", pointer_data(ptrs), 2, 0, true},
		{"flat elements wanted boxed", pointer_data(flat), 0, 0, true},
	};
	for (const row &r : rows)
		for (int32_t reg : {-1, A, D}) {
			SCOPED_TRACE(testing::Message() << r.name << " reg " << reg);
			cg_harness h;
			h.vector[UPCALL_OFFSET_REFERENCE / 4] = u_cg_upcall_vector[UPCALL_OFFSET_REFERENCE / 4];
			h.types[A] = h.types[D] = type_get_unknown();
			if (reg >= 0)
				h.in_register(reg, R_BX);
			ASSERT_TRUE(gen_array_load(&h.ctx, A, I, D, r.flags));
			cg_frame f(h);
			f[A] = r.array;
			f[I] = (uint32_t)r.index;
			uint32_t before = r.escapes ? 0 : refs(p[r.index]);
			cg_result res = h.run(f.fp);
			if (r.escapes) {
				EXPECT_EQ(res.edx, ESCAPED);
				EXPECT_EQ(f[D], 0xdead0000u + D);
				EXPECT_EQ(f.flag(D), 0);
				continue;
			}
			EXPECT_TRUE(res.done());
			EXPECT_EQ(f[D], p[r.index]);
			bool owned = !(r.flags & 8);
			EXPECT_EQ(f.flag(D), owned ? 1 : 0);
			EXPECT_EQ(refs(p[r.index]), before + owned);
			if (owned)
				data_dereference(pointer_get_data(p[r.index]));
		}
	// A destination that must stay flat never takes a pointer.
	cg_harness h;
	h.types[A] = h.types[D] = type_get_unknown();
	h.vflag(D, VARIABLE_FLAG_MUST_BE_FLAT, 1);
	ASSERT_TRUE(gen_array_load(&h.ctx, A, I, D, 0));
	cg_frame f(h);
	f[A] = pointer_data(ptrs);
	f[I] = 0;
	EXPECT_EQ(h.run(f.fp).edx, ESCAPED);
	// A destination that must hold an array_flat is checked after the store.
	cg_harness m;
	m.vector[UPCALL_OFFSET_REFERENCE / 4] = u_cg_upcall_vector[UPCALL_OFFSET_REFERENCE / 4];
	m.types[A] = m.types[D] = type_get_unknown();
	m.vflag(D, VARIABLE_FLAG_MUST_BE_DATA, 2);
	ASSERT_TRUE(gen_array_load(&m.ctx, A, I, D, 0));
	cg_frame g(m);
	g[A] = pointer_data(ptrs);
	g[I] = 0;
	EXPECT_EQ(m.run(g.fp).edx, AFTER);
	EXPECT_EQ(g[D], p[0]);
	EXPECT_EQ(g.flag(D), 1);
	data_dereference(pointer_get_data(p[0]));
	p[2] = 0;
	data_dereference(ptrs);
	data_dereference(flat);
}

TEST(CgArray, LoadFromFrameArray)
{
	const struct type *fa = type_get_flat_array(type_get_fixed(1, false), 5, nullptr); // int16[5]
	struct row {
		int32_t index;
		uint8_t array_flag, index_flag;
		unsigned flags;
		bool escapes;
	} rows[] = {
		{0, 0, 0, 0, false}, {4, 0, 0, 0, false}, {5, 0, 0, 0, true}, {-1, 0, 0, 0, true},
		{1, 1, 0, 0, true},  {1, 0, 1, 0, true},  {3, 0, 0, 4, false}, {5, 0, 0, 4, true},
	};
	for_each_mask([&](const cg_mask &) {
		for (const row &r : rows)
			for (int32_t reg : {-1, I, D}) {
				SCOPED_TRACE(testing::Message() << "index " << r.index << " reg " << reg);
				cg_harness h;
				h.types[FA] = fa;
				h.types[D] = type_get_fixed(1, false);
				if (reg >= 0)
					h.in_register(reg, R_BX);
				// Flag 4 (an index claimed in range) checks the index all the same.
				ASSERT_TRUE(gen_array_load(&h.ctx, FA, I, D, r.flags));
				cg_frame f(h);
				int16_t v[5] = {-100, 200, -300, 400, -500};
				memcpy(f.fp + FA, v, sizeof v);
				f.flag(FA) = r.array_flag;
				f.flag(I) = r.index_flag;
				f[I] = (uint32_t)r.index;
				cg_result res = h.run(f.fp);
				if (r.escapes) {
					EXPECT_EQ(res.edx, ESCAPED);
					EXPECT_EQ(f[D], 0xdead0000u + D);
				} else {
					EXPECT_TRUE(res.done());
					EXPECT_EQ((int16_t)f[D], v[r.index]);
				}
			}
	});
	// An element wanted in a slot of another type is boxed by the interpreter.
	cg_harness h;
	h.types[FA] = fa;
	h.types[D] = type_get_unknown();
	ASSERT_TRUE(gen_array_load(&h.ctx, FA, I, D, 0));
	cg_frame f(h);
	f[I] = 0;
	EXPECT_EQ(h.run(f.fp).edx, ESCAPED);
}

// ---------------------------------------------------------------- OPCODE_STRUCTURED

const int32_t SS = 16, V = 30, J = 13; // structure (up to 6 slots), value and a second index

// The types the steps name: a record {x int32, p unknown, arr unknown}, a
// flat record {a int32, b int32} and the element types.
struct struct_types {
	record_definition *rec, *pair_def;
	const struct type *pair;
	struct data *types;
	enum { INT32, REC, PAIR, UNKNOWN, N };
	static constexpr uint32_t X = 1, P = 2, ARR = 3; // record slots; slot 0 holds the flag bytes

	static record_definition *definition(std::vector<const struct type *> fields)
	{
		record_definition *d = type_alloc_record_definition(fields.size() + 1, nullptr);
		d->n_slots = (uint32_t)fields.size() + 1;
		d->alignment = 4;
		d->n_entries = (uint32_t)fields.size();
		d->entry_to_slot = (int32_t *)mem_alloc(fields.size() * 4, nullptr);
		for (size_t i = 0; i < fields.size(); i++) {
			d->entry_to_slot[i] = (int32_t)i + 1;
			d->types[i + 1] = fields[i];
		}
		return d;
	}
	struct_types()
	{
		rec = definition({I32(), type_get_unknown(), type_get_unknown()});
		pair_def = definition({I32(), I32()});
		flat_record *fr = type_prepare_flat_record(pair_def, nullptr);
		type_set_flat_record_entry(fr, 0, I32());
		type_set_flat_record_entry(fr, 1, I32());
		pair = type_get_flat_record(fr, nullptr);
		types = (struct data *)mem_calloc(DATA_PAYLOAD_OFFSET + 4 + 4 * N, nullptr);
		types->tag = DATA_TAG_function_types;
		da(types, function_types)->n_types = N;
		const struct type *t[N] = {I32(), &rec->base, pair, type_get_unknown()};
		memcpy(da(types, function_types)->types, t, sizeof t);
	}
	~struct_types() { mem_free(types); }
	void attach(cg_harness &h) { da(h.fn, function)->types_ptr = pointer_data(types); }

	struct data *record() const
	{
		struct data *r = u_data_alloc_record_mayfail(rec, nullptr, file_line);
		memset(da_record_flat(r), 0, 16);
		return r;
	}
};

// The steps of one instruction, as the translation loop hands them over.
struct steps {
	std::vector<cg_operand> ops;
	steps(std::initializer_list<cg_operand> l) : ops(l) { ops.back().second |= STRUCTURED_FLAG_LAST; }
	void attach(cg_harness &h)
	{
		h.ctx.operands.p = ops.data();
		h.ctx.operands.n = ops.size();
	}
};
cg_operand rec_step(uint32_t slot) { return {slot, STRUCTURED_RECORD, struct_types::REC}; }
cg_operand pair_step(uint32_t slot) { return {slot, STRUCTURED_RECORD, struct_types::PAIR}; }
cg_operand array_step(int32_t index, uint32_t elem) { return {(uint32_t)index, STRUCTURED_ARRAY, elem}; }
cg_operand option_step(uint32_t n) { return {n, STRUCTURED_OPTION, 0}; }

// Builds OPCODE_STRUCTURED (SS, V) over the steps and returns the harness, finished.
std::unique_ptr<cg_harness> structured(struct_types &ty, steps st, const struct type *s_type,
				       const struct type *v_type, int32_t reg = -1)
{
	auto h = std::make_unique<cg_harness>();
	h->vector[UPCALL_OFFSET_REFERENCE / 4] = u_cg_upcall_vector[UPCALL_OFFSET_REFERENCE / 4];
	ty.attach(*h);
	h->types[SS] = s_type;
	h->types[V] = v_type;
	if (reg >= 0)
		h->in_register(reg, R_BX);
	st.attach(*h);
	EXPECT_TRUE(gen_structured(&h->ctx, SS, V));
	h->ctx.operands = {};
	h->finish();
	return h;
}

// One store into an element of an array_flat: in place only when the array
// is solely owned, its form array_flat and the index below the length.
TEST(CgStructured, ArrayElementInPlace)
{
	struct_types ty;
	struct row {
		const char *name;
		int form; // 0 array_flat, 1 slice, 2 pointers, 3 array_flat of int16
		int32_t index;
		uint8_t value_flag;
		bool shared;
		bool escapes;
	} rows[] = {
		{"owned", 0, 2, 0, false, false},	{"first", 0, 0, 0, false, false},
		{"shared", 0, 1, 0, true, true},	{"at the length", 0, 3, 0, false, true},
		{"negative", 0, -1, 0, false, true},	{"a boxed value", 0, 1, 1, false, true},
		{"a slice", 1, 0, 0, false, true},	{"pointers", 2, 0, 0, false, true},
		{"int16 elements", 3, 1, 0, false, true},
	};
	for_each_mask([&](const cg_mask &) {
		for (const row &r : rows)
			for (int32_t reg : {-1, SS, I, V}) {
				SCOPED_TRACE(testing::Message() << r.name << " reg " << reg);
				auto h = structured(ty, {array_step(I, struct_types::INT32)}, type_get_unknown(), I32(), reg);
				EXPECT_EQ(count_insns(h->ctx, INSN_CALL_INDIRECT), 0u);
				struct data *whole = int_array({1, 2, 3, 4});
				struct data *a = r.form == 1 ? slice(whole, 0, 3) : whole;
				if (r.form == 0 || r.form == 3)
					da(a, array_flat)->n_used_entries = 3;
				if (r.form == 3)
					da(a, array_flat)->type = type_get_fixed(1, false); // its bytes as int16 elements
				struct data *ptrs = u_data_alloc_array_pointers_mayfail(1, 1, nullptr, file_line);
				da(ptrs, array_pointers)->pointer[0] = boxed(5);
				if (r.form == 2)
					a = ptrs;
				if (r.shared)
					data_reference(a);
				cg_frame f(*h);
				f[SS] = pointer_data(a);
				f.flag(SS) = 1;
				f[I] = (uint32_t)r.index;
				f[V] = 77;
				f.flag(V) = r.value_flag;
				cg_result res = h->enter(f.fp);
				int32_t want[4] = {1, 2, 3, 4};
				if (r.escapes) {
					EXPECT_EQ(res.edx, ESCAPED);
				} else {
					EXPECT_TRUE(res.done());
					want[r.index] = 77;
				}
				EXPECT_EQ(memcmp(da_array_flat(whole), want, 16), 0);
				EXPECT_EQ(refs(pointer_data(a)), r.shared ? 2u : 1u);
				if (r.shared)
					data_dereference(a);
				if (a != whole && a != ptrs)
					data_dereference(a);
				data_dereference(whole);
				data_dereference(ptrs);
			}
	});
}

// One store into a flat record slot, and a store into a flat record held in
// the frame, which needs no object at all.
TEST(CgStructured, RecordSlot)
{
	struct_types ty;
	struct row {
		const char *name;
		bool shared, slot_holds_pointer;
		bool escapes;
	} rows[] = {
		{"owned", false, false, false},
		{"shared", true, false, true},
		{"slot holding a pointer", false, true, true},
	};
	for (const row &r : rows)
		for (int32_t reg : {-1, SS, V}) {
			SCOPED_TRACE(testing::Message() << r.name << " reg " << reg);
			auto h = structured(ty, {rec_step(struct_types::X)}, &ty.rec->base, I32(), reg);
			struct data *rd = ty.record();
			uint32_t *body = (uint32_t *)da_record_flat(rd);
			body[struct_types::X] = 5;
			if (r.slot_holds_pointer)
				((uint8_t *)body)[struct_types::X] = 1;
			if (r.shared)
				data_reference(rd);
			cg_frame f(*h);
			f[SS] = pointer_data(rd);
			f.flag(SS) = 1;
			f[V] = 66;
			cg_result res = h->enter(f.fp);
			EXPECT_EQ(res.done(), !r.escapes);
			EXPECT_EQ(res.edx, r.escapes ? ESCAPED : CG_DONE);
			EXPECT_EQ(body[struct_types::X], r.escapes ? 5u : 66u);
			((uint8_t *)body)[struct_types::X] = 0;
			if (r.shared)
				data_dereference(rd);
			data_dereference(rd);
		}
	// S.b := v with S a flat record in the frame, then S[i].a := v with S a flat array of them.
	const struct type *arr = type_get_flat_array(ty.pair, 3, nullptr);
	for (int32_t index : {0, 2, 3, -1}) {
		SCOPED_TRACE(index);
		auto h = structured(ty, {array_step(I, struct_types::PAIR), pair_step(1)}, arr, I32());
		EXPECT_EQ(count_insns(h->ctx, INSN_CALL_INDIRECT), 0u);
		cg_frame f(*h);
		for (uint32_t k = 0; k < 6; k++)
			f[SS + k] = k;
		f[I] = (uint32_t)index;
		f[V] = 99;
		cg_result res = h->enter(f.fp);
		bool in = index >= 0 && index < 3;
		EXPECT_EQ(res.edx, in ? CG_DONE : ESCAPED);
		for (uint32_t k = 0; k < 6; k++)
			EXPECT_EQ(f[SS + k], in && k == 2 * (uint32_t)index ? 99u : k);
	}
	auto h = structured(ty, {pair_step(2)}, ty.pair, I32());
	cg_frame f(*h);
	f[SS] = 1, f[SS + 1] = 2, f[V] = 42;
	EXPECT_TRUE(h->enter(f.fp).done());
	EXPECT_EQ(f[SS], 1u);
	EXPECT_EQ(f[SS + 1], 42u);
}

// record -> array -> flat record: after the array step the walk is flat, and
// the field is reached by an offset; a shared object anywhere, or an array
// of another element type than the step's, escapes before anything is
// written.
TEST(CgStructured, PathThroughRecordArrayRecord)
{
	struct_types ty;
	struct row {
		const char *name;
		int shared; // 0 none, 1 the record, 2 the array
		int32_t index;
		bool escapes;
		const struct type *elements; // the array's, when not the step's
	} rows[] = {
		{"owned", 0, 1, false, nullptr},
		{"shared record", 1, 1, true, nullptr},
		{"shared array", 2, 1, true, nullptr},
		{"index at the length", 0, 2, true, nullptr},
		{"int64 elements", 0, 1, true, type_get_fixed(3, false)},
	};
	for_each_mask([&](const cg_mask &) {
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			auto h = structured(ty, {rec_step(struct_types::ARR), array_step(J, struct_types::PAIR), pair_step(2)},
					    &ty.rec->base, I32());
			struct data *rd = ty.record();
			struct data *a = u_data_alloc_array_flat_mayfail(r.elements ? r.elements : ty.pair, 2, 2, true, nullptr,
									 file_line);
			uint32_t *body = (uint32_t *)da_record_flat(rd);
			body[struct_types::ARR] = pointer_data(a);
			((uint8_t *)body)[struct_types::ARR] = 1;
			if (r.shared)
				data_reference(r.shared == 1 ? rd : a);
			cg_frame f(*h);
			f[SS] = pointer_data(rd);
			f.flag(SS) = 1;
			f[J] = (uint32_t)r.index;
			f[V] = 1234;
			cg_result res = h->enter(f.fp);
			EXPECT_EQ(res.edx, r.escapes ? ESCAPED : CG_DONE);
			uint32_t want[4] = {0, 0, 0, r.escapes ? 0u : 1234u};
			EXPECT_EQ(memcmp(da_array_flat(a), want, 16), 0);
			if (r.shared)
				data_dereference(r.shared == 1 ? rd : a);
			data_dereference(rd);
		}
	});
}

// A pointer stored into a boxed field, an option payload and an element of
// an array of pointers: the old pointer is released (not when there is
// none), the new one referenced, or handed over when the value is moved.
TEST(CgStructured, PointerPlaces)
{
	struct_types ty;
	for (int place : {0, 1, 2})
		for (bool moved : {false, true})
			for (bool old : {false, true})
				for (int32_t reg : {-1, SS, V}) {
					SCOPED_TRACE(testing::Message() << "place " << place << " moved " << moved << " old " << old
									<< " reg " << reg);
					steps st = place == 0   ? steps{rec_step(struct_types::P)}
						   : place == 1 ? steps{option_step(3)}
								: steps{array_step(I, struct_types::UNKNOWN)};
					if (moved)
						st.ops.back().second |= STRUCTURED_FLAG_MOVED;
					auto h = structured(ty, st, place == 0 ? &ty.rec->base : type_get_unknown(),
							    type_get_unknown(), reg);
					pointer_t old_value = boxed(1), value = boxed(2);
					data_reference(pointer_get_data(old_value)); // kept to watch its count
					struct data *obj;
					pointer_t *at;
					if (place == 0) {
						obj = ty.record();
						at = (pointer_t *)da_record_flat(obj) + struct_types::P;
						((uint8_t *)da_record_flat(obj))[struct_types::P] = 1;
					} else if (place == 1) {
						obj = u_data_alloc_option_mayfail(nullptr, file_line);
						da(obj, option)->option = 3;
						at = &da(obj, option)->pointer;
					} else {
						obj = u_data_alloc_array_pointers_mayfail(2, 2, nullptr, file_line);
						at = &da(obj, array_pointers)->pointer[1];
						da(obj, array_pointers)->pointer[0] = boxed(0);
					}
					*at = old ? old_value : 0;
					cg_frame f(*h);
					f[SS] = pointer_data(obj);
					f.flag(SS) = 1;
					f[I] = 1;
					f[V] = value;
					f.flag(V) = 1;
					ASSERT_TRUE(h->enter(f.fp).done());
					EXPECT_EQ(*at, value);
					EXPECT_EQ(refs(old_value), old ? 1u : 2u);
					EXPECT_EQ(refs(value), moved ? 1u : 2u);
					EXPECT_EQ(f.flag(V), moved ? 0 : 1);
					if (!moved)
						data_dereference(pointer_get_data(value));
					if (!old)
						data_dereference(pointer_get_data(old_value));
					data_dereference(pointer_get_data(old_value));
					data_dereference(obj);
				}
	// Another alternative of the option, and a flat value where a pointer belongs, escape.
	auto h = structured(ty, {option_step(2)}, type_get_unknown(), I32());
	struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
	da(o, option)->option = 3;
	da(o, option)->pointer = 0;
	cg_frame f(*h);
	f[SS] = pointer_data(o);
	f.flag(SS) = 1;
	f.flag(V) = 1;
	EXPECT_EQ(h->enter(f.fp).edx, ESCAPED);
	auto g = structured(ty, {option_step(3)}, type_get_unknown(), I32());
	cg_frame e(*g);
	e[SS] = pointer_data(o);
	e.flag(SS) = 1;
	e[V] = 5;
	EXPECT_EQ(g->enter(e.fp).edx, ESCAPED);
	EXPECT_EQ(da(o, option)->pointer, 0u);
	data_dereference(o);
}

} // namespace
