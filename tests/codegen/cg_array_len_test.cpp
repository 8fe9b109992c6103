// Array length and length compares, sub-arrays, appends and string literals
// run on real frames with real arrays of every form: what lands in the
// destination, what happens to the reference counts and the array slot, and
// which cases leave to the interpreter before anything changed. The
// allocation layer's leak check runs at the end.
#include <string>

#include "codegen/cg-ops.h"
#include "data/array.h"
#include "exec/upcall.h"
#include "tests/codegen/cg_fixture.h"
#include "tests/support/runtime.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);

// These are frame slot numbers, each slot one 4-byte word with a flag of its own. EL needs the
// words after it free, because the 12-byte real written there fills slots 14 to 16, and OUT at 18
// lies beyond it.
const int32_t ARR = 10, IDX = 11, END = 12, DST = 13, EL = 14, OUT = 18;
const int32_t FA = 20; // an array held in the frame, up to 8 words
const uint32_t ESCAPED = 4; // the exit record of the instruction at code position 2

const struct type *T32() { return type_get_fixed(2, false); }
const struct type *UNK() { return type_get_unknown(); }

// The stored count is one less than the number of holders, so with the 1 added here a solely owned
// object reads 1.
uint32_t refs(struct data *d) { return refcount_get_nonatomic(&d->refcount_) + 1; }

// The caller gets the one reference. A negative room allocates exactly as many entries as there
// are values; a larger room leaves spare entries that the append tests can fill, as in
// flat_i32({1}, 4) with one entry used of four.
struct data *flat_i32(const std::vector<int32_t> &v, int room = -1)
{
	int n = (int)v.size();
	struct data *d = u_data_alloc_array_flat_mayfail(T32(), room < 0 ? n : room, n, false, nullptr, file_line);
	// The data pointer of an empty vector may be null, which memcpy must not be given even for
	// zero bytes.
	if (n)
		memcpy(da_array_flat(d), v.data(), 4 * v.size());
	return d;
}

pointer_t boxed(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}

// Every element is a separate box whose one reference passes into the array. Nothing here keeps a
// second one, so a test releases the array and not its elements.
struct data *pointers_i32(const std::vector<int32_t> &v, int room = -1)
{
	int n = (int)v.size();
	struct data *d = u_data_alloc_array_pointers_mayfail(room < 0 ? n : room, n, nullptr, file_line);
	for (int i = 0; i < n; i++)
		da(d, array_pointers)->pointer[i] = boxed(v[i]);
	return d;
}

// The elements of an array of int32 values, flat or boxed.
std::vector<int32_t> contents(struct data *d)
{
	std::vector<int32_t> r;
	array_index n = u_array_len(d);
	for (array_index i = 0; i < n; i++) {
		pointer_t *p;
		unsigned char *flat;
		const struct type *t;
		// The read yields either the address of a flat element or, with flat null, the address of
		// a pointer to a box. Both end as a copy of four bytes, so this helper fits int32
		// elements; byte arrays go through byte_contents.
		EXPECT_TRUE(u_array_read(d, i, &p, &flat, &t, nullptr));
		int32_t v;
		memcpy(&v, flat ? flat : da_flat(pointer_get_data(*p)), 4);
		r.push_back(v);
	}
	return r;
}

// Objects that only carry a tag: generated code reads nothing else of them before it escapes.
struct tag_only {
	// The alignment keeps bit 0 of the address clear, the bit these tests set to turn a pointer
	// into a thunk. The storage belongs to this object, so a pointer from p() must not outlive it.
	alignas(16) uint32_t words[8] = {REFCOUNT_PERMANENT};
	explicit tag_only(unsigned tag) { ((struct data *)words)->tag = (uint8_t)tag; }
	pointer_t p() { return (pointer_t)(uintptr_t)words; }
};

// A harness with the runtime's own reference routine, so that counts are real.
struct harness : cg_harness {
	harness() { vector[UPCALL_REFERENCE] = u_cg_upcall_vector[UPCALL_REFERENCE]; }
};

// Marks the slot as owning the pointer but takes no reference, and a frame that goes away releases
// none. That is why one array can be put into many frames in turn and still be released once by
// the test.
void put(cg_frame &f, int32_t slot, struct data *d)
{
	f[slot] = (uint32_t)pointer_data(d);
	f.flag(slot) = 1;
}

// ------------------------------------------------------------------ length

TEST(CgArrayLen, LengthOfEveryForm)
{
	struct data *base = flat_i32({1, 2, 3, 4, 5, 6, 7});
	struct data *slice = u_data_alloc_array_slice_mayfail(base, da_array_flat(base), 2, 4, nullptr, file_line);
	struct data *ptrs = pointers_i32({1, 2, 3}, 8);
	struct data *empty = flat_i32({}, 4);
	tag_only same(DATA_TAG_array_same), btree(DATA_TAG_array_btree), incomplete(DATA_TAG_array_incomplete);
	struct {
		const char *name;
		pointer_t p;
		int32_t length; // -1: escapes
	} cases[] = {
		{"flat", pointer_data(base), 7},
		{"slice: its own count", pointer_data(slice), 4},
		{"pointers: used, not allocated", pointer_data(ptrs), 3},
		{"empty", pointer_data(empty), 0},
		{"same", same.p(), -1},
		{"btree", btree.p(), -1},
		{"incomplete", incomplete.p(), -1},
		{"thunk", pointer_data(base) | 1, -1},
	};
	// The cases are repeated with nothing in a register, with the array pointer in EBX and with
	// the destination in EBX. The results are read from the frame slot each time, so a value held
	// in the register has to be back there on both ways out.
	for (int32_t reg : {-1, (int32_t)ARR, (int32_t)DST}) {
		harness h;
		h.types[ARR] = UNK();
		if (reg >= 0)
			h.in_register(reg, R_BX);
		// With SLOT_NONE for the index the instruction yields the length itself; with an index
		// slot, as in the next test, it compares.
		ASSERT_TRUE(gen_array_len(&h.ctx, ARR, SLOT_NONE, DST, false, 0));
		EXPECT_TRUE(flag_cache_is_clear(&h.ctx, DST));
		h.finish();
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			cg_frame f(h);
			// The slot is filled by hand because put takes an object, while the thunk case is a
			// tagged pointer that must reach the code with its low bit set.
			f[ARR] = (uint32_t)c.p;
			f.flag(ARR) = 1;
			cg_result r = h.enter(f.fp);
			if (c.length < 0) {
				EXPECT_EQ(r.edx, ESCAPED);
				// An untouched slot still has the fixture's fill value, 0xdead0000 plus the slot
				// number, so any write made before the escape would show.
				EXPECT_EQ(f[DST], 0xdead0000u + DST);
			} else {
				EXPECT_TRUE(r.done());
				EXPECT_EQ((int32_t)f[DST], c.length);
			}
		}
	}
	for (struct data *d : {slice, base, ptrs, empty})
		data_dereference(d);
}

// length > index, signed: a negative index is below every length.
TEST(CgArrayLen, GreaterThanAndItsFusedJump)
{
	struct data *arr = flat_i32({1, 2, 3});
	const struct type *fa = type_get_flat_array(T32(), 3, nullptr);
	struct {
		int32_t index;
		bool greater;
	} cases[] = {{0, true}, {2, true}, {3, false}, {4, false}, {-1, true}, {INT32_MIN, true}, {INT32_MAX, false}};
	// The negative rows tell a signed compare from an unsigned one: taken as unsigned, -1 is
	// 0xffffffff, which is above the length 3 and would turn the expected true into false.
	for (bool in_frame : {false, true}) {
		for (bool fused : {false, true}) {
			for (bool index_in_register : {false, true}) {
				SCOPED_TRACE(std::string(in_frame ? "frame-held" : "array") + (fused ? ", fused" : "") +
					     (index_in_register ? ", index in EBX" : ""));
				harness h;
				int32_t array = in_frame ? FA : ARR;
				h.types[array] = in_frame ? fa : UNK();
				h.types[DST] = type_get_bool();
				if (index_in_register)
					h.in_register(IDX, R_BX);
				// The false target: code position 8, 8 bytes past the read cursor.
				ASSERT_TRUE(gen_array_len(&h.ctx, array, IDX, DST, fused, 8));
				EXPECT_TRUE(flag_cache_is_clear(&h.ctx, IDX));
				if (fused) {
					// The fused form falls through when the length is greater and otherwise jumps
					// to the label of code position 8. The two landing places built here store 1
					// or 0 in OUT, which makes the path taken visible. The jump to done keeps the
					// first path from running into the second store.
					uint32_t done = alloc_label(&h.ctx);
					ASSERT_TRUE(gen_frame_store_imm(&h.ctx, OP_SIZE_4, OUT, 0, 1) && gen_jmp(&h.ctx, done) &&
						    gen_label(&h.ctx, h.ctx.code_labels[8]) &&
						    gen_frame_store_imm(&h.ctx, OP_SIZE_4, OUT, 0, 0) && gen_label(&h.ctx, done));
				}
				h.finish();
				for (auto &c : cases) {
					SCOPED_TRACE(c.index);
					cg_frame f(h);
					if (in_frame)
						for (int i = 0; i < 3; i++)
							f[FA + i] = (uint32_t)i;
					else
						put(f, ARR, arr);
					f[IDX] = (uint32_t)c.index;
					// A marker for both forms: the fused one must leave it whole, while the plain
					// one replaces its low byte, which is why the check below masks with 0xff.
					f[DST] = 0x55;
					EXPECT_TRUE(h.enter(f.fp).done());
					if (fused) {
						EXPECT_EQ(f[OUT], (uint32_t)c.greater);
						EXPECT_EQ(f[DST], 0x55u) << "no boolean is made";
					} else {
						EXPECT_EQ(f[DST] & 0xff, (uint32_t)c.greater);
					}
				}
				// A long-integer index, and a frame-held array slot holding a pointer.
				cg_frame f(h);
				if (!in_frame)
					put(f, ARR, arr);
				f[IDX] = 1;
				f.flag(IDX) = 1;
				EXPECT_EQ(h.enter(f.fp).edx, ESCAPED);
				if (in_frame) {
					// A fresh frame is needed because the index flag set in f would cause the
					// escape by itself and hide whether the array slot's flag is tested.
					cg_frame g(h);
					put(g, FA, arr);
					g[IDX] = 1;
					EXPECT_EQ(h.enter(g.fp).edx, ESCAPED) << "a pointer in a frame-held array slot";
				}
			}
		}
	}
	// The length of a frame-held array is its type's count.
	harness h;
	h.types[FA] = fa;
	ASSERT_TRUE(gen_array_len(&h.ctx, FA, SLOT_NONE, DST, false, 0));
	h.finish();
	cg_frame f(h);
	EXPECT_TRUE(h.enter(f.fp).done());
	EXPECT_EQ(f[DST], 3u);
	data_dereference(arr);
}

// In these cases the code either writes true or escapes. An array_same passes here although its
// length is left to the interpreter, since being finite can be told from the tag without computing
// a length.
TEST(CgArrayLen, IsFinite)
{
	struct data *arr = flat_i32({1});
	tag_only same(DATA_TAG_array_same), incomplete(DATA_TAG_array_incomplete);
	harness h;
	h.types[ARR] = UNK();
	h.types[DST] = type_get_bool();
	ASSERT_TRUE(gen_array_is_finite(&h.ctx, ARR, DST));
	h.finish();
	struct {
		pointer_t p;
		bool escapes;
	} cases[] = {{pointer_data(arr), false}, {same.p(), false}, {incomplete.p(), true}, {pointer_data(arr) | 1, true}};
	for (auto &c : cases) {
		cg_frame f(h);
		f[ARR] = (uint32_t)c.p;
		// The nonzero second byte shows the width of the store: a boolean is one byte, so 0x5500
		// becomes 0x5501 and not 1.
		f[DST] = 0x5500;
		cg_result r = h.enter(f.fp);
		EXPECT_EQ(r.edx, c.escapes ? ESCAPED : CG_DONE);
		EXPECT_EQ(f[DST], c.escapes ? 0x5500u : 0x5501u);
	}
	data_dereference(arr);
}

// ------------------------------------------------------------ string literals

TEST(CgArrayLen, StringLiterals)
{
	struct lit {
		const char *name;
		bool unicode;
		std::vector<uint32_t> values;
	};
	std::vector<lit> cases = {{"empty", false, {}}, {"odd", false, {'a', 'b', 'c'}}, {"unicode", true, {0x41, 0x1f600}}};
	lit long_one{"long: copied by the runtime", false, {}};
	for (int i = 0; i < 300; i++)
		long_one.values.push_back((uint32_t)(i * 7 & 0xff));
	cases.push_back(long_one);
	for (const lit &c : cases) {
		SCOPED_TRACE(c.name);
		for_each_mask([&](const cg_mask &) {
			harness h;
			h.types[DST] = UNK();
			// The literal follows the instruction in the code; the word after it must not be copied.
			std::vector<uint16_t> code(cg_harness::CODE + 2 * c.values.size() + 2, 0xeeee);
			// Code is counted in 16-bit words. The instruction starts at word 2 and its literal at
			// word 4, so instr_start, the cursor and the function's code pointer set below must
			// all refer to this same buffer. Byte literals are packed two to a word: "abc" fills
			// one word and half of the next, whose other half keeps the 0xee filler.
			uint16_t *literal = code.data() + 4;
			size_t n = c.values.size();
			if (c.unicode)
				memcpy(literal, c.values.data(), 4 * n);
			else
				for (size_t i = 0; i < n; i++)
					((uint8_t *)literal)[i] = (uint8_t)c.values[i];
			da(h.fn, function)->code = code.data();
			h.ctx.instr_start = code.data() + 2;
			h.ctx.code_cursor = literal;
			unsigned tag = c.unicode ? TYPE_TAG_INT + 2 : TYPE_TAG_FIXED + 1;
			ASSERT_TRUE(gen_array_string(&h.ctx, tag, literal, (uint32_t)n, DST));
			h.finish();
			cg_frame f(h);
			EXPECT_TRUE(h.enter(f.fp).done());
			ASSERT_EQ(f.flag(DST), 1);
			struct data *d = pointer_get_data(f[DST]);
			ASSERT_EQ(da_tag(d), DATA_TAG_array_flat);
			auto *a = da(d, array_flat);
			EXPECT_EQ(a->type, type_get_from_tag((uint8_t)tag));
			EXPECT_EQ(a->n_used_entries, n);
			EXPECT_EQ(refs(d), 1u);
			// Bounding the loop by both counts keeps a wrong length, already reported above, from
			// reading past the array.
			for (size_t i = 0; i < n && i < a->n_used_entries; i++) {
				// Cleared first because a byte element overwrites just the lowest byte of v on
				// this little-endian target; the other three must be zero for the compare.
				uint32_t v = 0;
				memcpy(&v, da_array_flat(d) + i * a->type->size, a->type->size);
				ASSERT_EQ(v, c.values[i]) << i;
			}
			data_dereference(d);
		});
	}
}

// ------------------------------------------------------------ sub and skip

struct sub_case {
	const char *name;
	// Since -1 marks a skip, this table cannot express a sub whose end is -1.
	int32_t start, end; // end -1: a skip
	std::vector<int32_t> result; // empty with escapes
	bool escapes;
};

// The ranges include the start and exclude the end: from 1 to 6, start 2 and end 5 take the
// elements at 2, 3 and 4, which are 3, 4 and 5. A start equal to the length is valid and gives an
// empty array; one past it escapes.
const sub_case sub_cases[] = {
	{"middle", 2, 5, {3, 4, 5}, false},
	{"all", 0, 6, {1, 2, 3, 4, 5, 6}, false},
	{"nothing", 6, 6, {}, false},
	{"end past the length", 2, 7, {}, true},
	{"end before start", 4, 3, {}, true},
	{"negative start", -1, 3, {}, true},
	{"skip", 4, -1, {5, 6}, false},
	{"skip everything", 6, -1, {}, false},
	{"skip past the length", 7, -1, {}, true},
	{"skip negative", -2, -1, {}, true},
};

// Builds the same values as an array_flat (0), a slice (1) or an array of pointers (2). The caller
// gets one reference whichever form it asks for.
struct data *make_form(int form, const std::vector<int32_t> &v)
{
	if (form == 0)
		return flat_i32(v);
	if (form == 2)
		return pointers_i32(v);
	// The values sit between two sentinels and the slice starts at 1, so code that forgets the
	// slice's offset or runs over its end picks up -9 or -8 and fails the compare.
	std::vector<int32_t> wide = {-9};
	wide.insert(wide.end(), v.begin(), v.end());
	wide.push_back(-8);
	struct data *base = flat_i32(wide);
	struct data *s = u_data_alloc_array_slice_mayfail(base, da_array_flat(base), 1, (int)v.size(), nullptr, file_line);
	// The slice has its own reference to the base, so dropping this one leaves the slice as the
	// base's sole holder.
	data_dereference(base);
	return s;
}

TEST(CgArrayLen, SubAndSkipOfEveryForm)
{
	const std::vector<int32_t> six = {1, 2, 3, 4, 5, 6};
	for (const sub_case &c : sub_cases) {
		SCOPED_TRACE(c.name);
		bool sub = c.end != -1;
		// Bit 2 hands the array over: the instruction uses up the slot's reference and empties the
		// slot. Without it the slot keeps both pointer and reference.
		for (unsigned flags : {0u, 2u}) {
			harness h;
			h.types[ARR] = h.types[DST] = UNK();
			ASSERT_TRUE(sub ? gen_array_sub(&h.ctx, ARR, IDX, END, DST, flags)
					: gen_array_skip(&h.ctx, ARR, IDX, DST, flags));
			h.finish();
			for (int form : {0, 1, 2}) {
				SCOPED_TRACE(form);
				struct data *a = make_form(form, six);
				// With this reference the array has two holders, so even a handed-over array may
				// not be changed in place, and its contents can be compared with the original six
				// values at the end.
				data_reference(a); // ours, to look at it afterwards
				cg_frame f(h);
				put(f, ARR, a);
				f[IDX] = (uint32_t)c.start;
				f[END] = (uint32_t)c.end;
				cg_result r = h.enter(f.fp);
				if (c.escapes) {
					EXPECT_EQ(r.edx, ESCAPED);
					EXPECT_EQ(f[ARR], (uint32_t)pointer_data(a));
					EXPECT_EQ(f.flag(ARR), 1);
					EXPECT_EQ(refs(a), 2u) << "nothing taken";
					EXPECT_EQ(f.flag(DST), 0);
					// An escape leaves the slot's reference where it was, so it is dropped here;
					// the test's own goes at the end of the loop body.
					data_dereference(a);
				} else {
					EXPECT_TRUE(r.done());
					ASSERT_EQ(f.flag(DST), 1);
					struct data *res = pointer_get_data(f[DST]);
					EXPECT_EQ(contents(res), c.result);
					if (flags & 2) {
						EXPECT_EQ(f[ARR], 0u);
						EXPECT_EQ(f.flag(ARR), 0);
					} else {
						EXPECT_EQ(f[ARR], (uint32_t)pointer_data(a));
						data_dereference(a);
					}
					data_dereference(res);
				}
				EXPECT_EQ(contents(a), six);
				data_dereference(a);
			}
		}
	}
}

// The runtime's skip, counted: the skips that generated code makes inline
// never call it.
unsigned skip_calls;
pointer_t counted_skip(pointer_t array, int32_t start, uint32_t steal)
{
	skip_calls++;
	// The real routine comes from the runtime's table and not from the harness's vector, where
	// this function stands in its place; a call through that entry would recurse without end.
	auto real = (pointer_t (*)(pointer_t, int32_t, uint32_t))(uintptr_t)u_cg_upcall_vector[UPCALL_ARRAY_SKIP];
	return real(array, start, steal);
}

// The elements of a flat array or slice of bytes.
std::string byte_contents(struct data *d)
{
	if (da_tag(d) == DATA_TAG_array_flat)
		return std::string((const char *)da_array_flat(d), da(d, array_flat)->n_used_entries);
	EXPECT_EQ(da_tag(d), DATA_TAG_array_slice);
	// A slice stores its data address reduced by data_array_offset, so the offset has to be added
	// back before the bytes are read.
	return std::string((const char *)da(d, array_slice)->flat_data_minus_data_array_offset + data_array_offset,
			   da(d, array_slice)->n_entries);
}

// A skip that hands over a slice of bytes its slot alone owns narrows the
// slice in place in generated code, without the runtime; every other case
// goes to the runtime and ends as it always did, or leaves to the
// interpreter with nothing changed.
TEST(CgArrayLen, HandedOverByteSliceSkipsInPlace)
{
	enum { OWNED, SHARED, BORROWED, INT32 };
	struct row {
		const char *name;
		int how;
		int32_t start;
		// An escaping row still expects one runtime call: generated code passes the bad start on
		// and leaves once the runtime has refused it. The test stops at the escape, so same_object
		// has no effect in those rows. The int32 row shows that the runtime may also return the
		// very same object, so identity alone does not prove an inline skip; the call count does.
		bool inline_skip, same_object, escapes;
		std::string result;
	} rows[] = {
		{"within", OWNED, 3, true, true, false, "45678"},
		{"nothing skipped", OWNED, 0, true, true, false, "12345678"},
		{"to the very end", OWNED, 8, false, false, false, ""},
		{"past the end", OWNED, 9, false, true, true, ""},
		{"negative", OWNED, -1, false, true, true, ""},
		{"referenced elsewhere too", SHARED, 3, false, false, false, "45678"},
		{"borrowed by the slot", BORROWED, 3, false, false, false, "45678"},
		{"int32 elements", INT32, 2, false, true, false, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		harness h;
		h.types[ARR] = h.types[DST] = UNK();
		if (r.how == BORROWED)
			h.vflag(ARR, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
		ASSERT_TRUE(gen_array_skip(&h.ctx, ARR, IDX, DST, 2));
		h.finish();
		// Generated code fetches the routine from the vector when it runs, so replacing the entry
		// after finish still takes effect.
		h.vector[UPCALL_ARRAY_SKIP] = (uint32_t)(uintptr_t)counted_skip;
		skip_calls = 0;
		struct data *s;
		if (r.how == INT32) {
			s = make_form(1, {1, 2, 3, 4, 5, 6});
		} else {
			struct data *base = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)"0123456789", 10,
								  nullptr);
			// The slice covers "12345678" of the ten digits. Skipping 3 leaves "45678"; skipping 8
			// leaves nothing, a case that goes to the runtime and yields another object.
			s = u_data_alloc_array_slice_mayfail(base, da_array_flat(base), 1, 8, nullptr, file_line);
			data_dereference(base);
		}
		cg_frame f(h);
		f[ARR] = (uint32_t)pointer_data(s);
		f.flag(ARR) = r.how != BORROWED;
		// Another holder's reference; a borrowing slot's is the lender's, ours.
		if (r.how == SHARED)
			data_reference(s);
		f[IDX] = (uint32_t)r.start;
		cg_result res = h.enter(f.fp);
		EXPECT_EQ(skip_calls, r.inline_skip ? 0u : 1u);
		if (r.escapes) {
			EXPECT_EQ(res.edx, ESCAPED);
			EXPECT_EQ(f[ARR], (uint32_t)pointer_data(s));
			EXPECT_EQ(f.flag(ARR), 1);
			EXPECT_EQ(f.flag(DST), 0);
			EXPECT_EQ(byte_contents(s), "12345678");
			data_dereference(s);
			continue;
		}
		EXPECT_TRUE(res.done());
		EXPECT_EQ(f[ARR], 0u);
		EXPECT_EQ(f.flag(ARR), 0);
		ASSERT_EQ(f.flag(DST), 1);
		struct data *out = pointer_get_data(f[DST]);
		EXPECT_EQ(out == s, r.same_object);
		if (r.how == INT32)
			EXPECT_EQ(contents(out), (std::vector<int32_t>{3, 4, 5, 6}));
		else
			EXPECT_EQ(byte_contents(out), r.result);
		// In both cases one reference outlives the instruction: the extra one taken for SHARED, or
		// the original one for BORROWED, whose slot had none to give up.
		if (r.how == SHARED || r.how == BORROWED) {
			// The other holder's slice is as it was.
			EXPECT_EQ(byte_contents(s), "12345678");
			data_dereference(s);
		}
		data_dereference(out);
	}
}

TEST(CgArrayLen, SubEscapesAndBorrowedArrays)
{
	struct data *a = flat_i32({1, 2, 3, 4});
	tag_only incomplete(DATA_TAG_array_incomplete);
	harness h;
	h.types[ARR] = h.types[DST] = UNK();
	h.vflag(ARR, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
	ASSERT_TRUE(gen_array_sub(&h.ctx, ARR, IDX, END, DST, 2));
	h.finish();
	// A borrowed array (flag byte clear) is handed over as not owned: the
	// runtime copies, the lender keeps its reference, the slot lets go.
	{
		cg_frame f(h);
		f[ARR] = (uint32_t)pointer_data(a);
		f[IDX] = 1;
		f[END] = 3;
		EXPECT_TRUE(h.enter(f.fp).done());
		EXPECT_EQ(refs(a), 2u) << "the slice references its base";
		EXPECT_EQ(f[ARR], 0u);
		struct data *res = pointer_get_data(f[DST]);
		EXPECT_EQ(contents(res), (std::vector<int32_t>{2, 3}));
		data_dereference(res);
		EXPECT_EQ(refs(a), 1u);
	}
	struct {
		const char *name;
		pointer_t array;
		uint8_t start_flag;
	} escapes[] = {
		{"thunk", pointer_data(a) | 1, 0},
		{"incomplete", incomplete.p(), 0},
		{"long-integer start", pointer_data(a), 1},
	};
	for (auto &c : escapes) {
		SCOPED_TRACE(c.name);
		cg_frame f(h);
		f[ARR] = (uint32_t)c.array;
		// The range 0 to 1 is valid for the four-element array, so the escape has to come from the
		// array pointer or the start's flag and not from the bounds.
		f[IDX] = 0;
		f.flag(IDX) = c.start_flag;
		f[END] = 1;
		EXPECT_EQ(h.enter(f.fp).edx, ESCAPED);
		EXPECT_EQ(f[ARR], (uint32_t)c.array);
	}
	EXPECT_EQ(refs(a), 1u);
	// An array held in the frame.
	harness k;
	k.types[FA] = type_get_flat_array(T32(), 4, nullptr);
	k.types[DST] = UNK();
	ASSERT_TRUE(gen_array_skip(&k.ctx, FA, IDX, DST, 0));
	k.finish();
	cg_frame f(k);
	// Index 1 lies within the four elements, so it is the array being held in the frame that sends
	// this skip to the interpreter.
	f[IDX] = 1;
	EXPECT_EQ(k.enter(f.fp).edx, ESCAPED);
	data_dereference(a);
}

// ------------------------------------------------------------------ append

TEST(CgArrayLen, AppendJoinsWithTheRightReferences)
{
	tag_only incomplete(DATA_TAG_array_incomplete);
	// Bit 2 hands over the first operand and bit 4 the second, each without regard to the other; 6
	// hands over both.
	for (unsigned flags : {0u, 2u, 4u, 6u}) {
		SCOPED_TRACE(flags);
		harness h;
		h.types[ARR] = h.types[EL] = h.types[DST] = UNK();
		ASSERT_TRUE(gen_array_append(&h.ctx, ARR, EL, DST, flags));
		h.finish();
		for (int form : {0, 1, 2}) {
			struct data *a = make_form(form, {1, 2}), *b = make_form(form, {3});
			// The extra references keep both operands alive past a handover, so their counts can
			// be read after the result is gone. Each must then be back at 1.
			data_reference(a);
			data_reference(b);
			cg_frame f(h);
			put(f, ARR, a);
			put(f, EL, b);
			EXPECT_TRUE(h.enter(f.fp).done());
			ASSERT_EQ(f.flag(DST), 1);
			struct data *res = pointer_get_data(f[DST]);
			EXPECT_EQ(contents(res), (std::vector<int32_t>{1, 2, 3}));
			EXPECT_EQ(f.flag(ARR), flags & 2 ? 0 : 1);
			EXPECT_EQ(f.flag(EL), flags & 4 ? 0 : 1);
			data_dereference(res);
			// Each operand's reference went into the result or stayed with its slot.
			if (!(flags & 2))
				data_dereference(a);
			if (!(flags & 4))
				data_dereference(b);
			EXPECT_EQ(refs(a), 1u);
			EXPECT_EQ(refs(b), 1u);
			data_dereference(a);
			data_dereference(b);
		}
		struct data *a = flat_i32({1});
		for (int which : {0, 1}) {
			for (pointer_t bad : {pointer_data(a) | 1, incomplete.p()}) {
				cg_frame f(h);
				// One array with a single reference fills both slots, though both flags claim
				// ownership. This works because an escape must neither take nor release a
				// reference, which the count of 1 confirms. The bad pointer then replaces one of
				// the two, so each operand's check is reached with the other operand valid.
				put(f, ARR, a);
				put(f, EL, a);
				f[which ? EL : ARR] = (uint32_t)bad;
				EXPECT_EQ(h.enter(f.fp).edx, ESCAPED);
				EXPECT_EQ(refs(a), 1u);
			}
		}
		data_dereference(a);
	}
}

// An element of each size path: bytes, words, 8 bytes (two words), the
// 12-byte x87 real (compared as values are: its last two bytes are none of
// the value's), under every feature mask.
TEST(CgArrayLen, AppendOneFlatInPlace)
{
	struct elem {
		const struct type *t;
		std::vector<uint8_t> bytes;
	};
	const elem elems[] = {
		{type_get_fixed(0, true), {0xab}},
		{type_get_fixed(2, false), {1, 2, 3, 4}},
		{type_get_fixed(3, false), {1, 2, 3, 4, 5, 6, 7, 8}},
		{type_get_real(3), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
	};
	for (const elem &e : elems) {
		SCOPED_TRACE((int)e.t->size);
		for_each_mask([&](const cg_mask &) {
			// With the array's own slot as destination, emptying the handed-over slot must not
			// wipe out the result, so the slot has to end with the pointer and its flag set.
			for (int32_t dst : {DST, ARR}) {
				harness h;
				h.types[ARR] = h.types[DST] = UNK();
				h.types[EL] = e.t;
				ASSERT_TRUE(gen_array_append_one_flat(&h.ctx, ARR, EL, dst, 2));
				h.finish();
				struct data *a = u_data_alloc_array_flat_mayfail(e.t, 3, 1, true, nullptr, file_line);
				// The capacity is read back and not assumed to be 3; the append must leave it as
				// it was, since there is room for the second element.
				uint32_t room = da(a, array_flat)->n_allocated_entries;
				cg_frame f(h);
				put(f, ARR, a);
				memcpy(f.fp + EL, e.bytes.data(), e.bytes.size());
				EXPECT_TRUE(h.enter(f.fp).done());
				auto *fl = da(a, array_flat);
				EXPECT_EQ(fl->n_used_entries, 2u);
				EXPECT_EQ(fl->n_allocated_entries, room);
				EXPECT_EQ(type_memcmp(da_array_flat(a) + e.t->size, e.bytes.data(), e.t, 1), 0);
				EXPECT_EQ(refs(a), 1u);
				EXPECT_EQ(f[dst], (uint32_t)pointer_data(a));
				EXPECT_EQ(f.flag(dst), 1);
				if (dst != ARR) {
					EXPECT_EQ(f[ARR], 0u);
					EXPECT_EQ(f.flag(ARR), 0);
				}
				data_dereference(a);
			}
		});
	}
}

TEST(CgArrayLen, AppendOneFlatEscapes)
{
	harness h;
	h.types[ARR] = h.types[DST] = UNK();
	ASSERT_TRUE(gen_array_append_one_flat(&h.ctx, ARR, EL, DST, 2));
	h.finish();
	harness kept;
	kept.types[ARR] = kept.types[DST] = UNK();
	ASSERT_TRUE(gen_array_append_one_flat(&kept.ctx, ARR, EL, DST, 0));
	EXPECT_EQ(count_insns(kept.ctx, INSN_CMP), 0u) << "not handed over: only the jump to the interpreter";
	kept.finish();
	struct data *owned = flat_i32({1}, 4);
	struct data *shared = flat_i32({1}, 4);
	data_reference(shared);
	struct data *full = flat_i32({1, 2});
	// These elements are as wide as those of the int32 arrays and differ in signedness alone, so a
	// check of the element size would not be enough to reject them.
	struct data *other = u_data_alloc_array_flat_mayfail(type_get_fixed(2, true), 4, 1, true, nullptr, file_line);
	struct data *slice = make_form(1, {1, 2});
	struct data *ptrs = pointers_i32({1}, 4);
	struct {
		const char *name;
		harness *h;
		struct data *a;
		uint8_t array_flag, element_flag;
	} cases[] = {
		{"not handed over", &kept, owned, 1, 0},
		{"shared", &h, shared, 1, 0},
		{"full", &h, full, 1, 0},
		{"another element type", &h, other, 1, 0},
		{"slice", &h, slice, 1, 0},
		{"array of pointers", &h, ptrs, 1, 0},
		{"long-integer element", &h, owned, 1, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A slice has no n_used_entries of its own layout to compare, so it is left out here and
		// in the check after the run.
		uint32_t before = c.a->tag == DATA_TAG_array_slice ? 0 : da(c.a, array_flat)->n_used_entries;
		cg_frame f(*c.h);
		put(f, ARR, c.a);
		f.flag(ARR) = c.array_flag;
		f[EL] = 7;
		f.flag(EL) = c.element_flag;
		// No case may change its array: owned is used in several of them and must still have one
		// used entry at the end of the test.
		EXPECT_EQ(c.h->enter(f.fp).edx, ESCAPED);
		EXPECT_EQ(f[ARR], (uint32_t)pointer_data(c.a));
		if (c.a->tag != DATA_TAG_array_slice) {
			EXPECT_EQ(da(c.a, array_flat)->n_used_entries, before);
		}
	}
	// A borrowed array: an argument whose flag byte is clear.
	harness b;
	b.types[ARR] = b.types[DST] = UNK();
	b.vflag(ARR, VARIABLE_FLAG_POINTER_ARGUMENT, 1);
	ASSERT_TRUE(gen_array_append_one_flat(&b.ctx, ARR, EL, DST, 2));
	b.finish();
	cg_frame f(b);
	// The count of owned is 1 here, which by itself looks like sole ownership. The clear flag byte
	// is what says that the reference is the lender's, so the code must test it before it appends
	// in place.
	f[ARR] = (uint32_t)pointer_data(owned);
	f[EL] = 7;
	EXPECT_EQ(b.enter(f.fp).edx, ESCAPED);
	EXPECT_EQ(da(owned, array_flat)->n_used_entries, 1u);
	// This drops the second reference to shared; the loop below drops the first along with those
	// of the other arrays.
	data_dereference(shared);
	for (struct data *d : {owned, shared, full, other, slice, ptrs})
		data_dereference(d);
}

TEST(CgArrayLen, AppendOnePointer)
{
	for (unsigned flags : {2u, 6u}) {
		SCOPED_TRACE(flags);
		harness h;
		h.types[ARR] = h.types[EL] = h.types[DST] = UNK();
		h.in_register(ARR, R_BX);
		ASSERT_TRUE(gen_array_append_one(&h.ctx, ARR, EL, DST, flags));
		h.finish();
		// Two of three entries are used, so the first append fits exactly and the second one, on
		// the same array, finds it full.
		struct data *a = pointers_i32({1, 2}, 3);
		pointer_t e = boxed(3);
		cg_frame f(h);
		put(f, ARR, a);
		f[EL] = (uint32_t)e;
		f.flag(EL) = 1;
		EXPECT_TRUE(h.enter(f.fp).done());
		EXPECT_EQ(contents(a), (std::vector<int32_t>{1, 2, 3}));
		EXPECT_EQ(da(a, array_pointers)->n_allocated_entries, 3u);
		EXPECT_EQ(f[DST], (uint32_t)pointer_data(a));
		EXPECT_EQ(f[ARR], 0u);
		EXPECT_EQ(f.flag(ARR), 0);
		// A moved element passes its reference on, a kept one gets another.
		EXPECT_EQ(refs(pointer_get_data(e)), flags & 4 ? 1u : 2u);
		EXPECT_EQ(f.flag(EL), flags & 4 ? 0 : 1);
		// A kept element still has its slot's reference, which is released here. The array's own
		// reference keeps the box alive, so e can be used again in the next frame.
		if (!(flags & 4))
			pointer_dereference(e);
		// Now full: the interpreter grows it.
		cg_frame g(h);
		put(g, ARR, a);
		g[EL] = (uint32_t)e;
		EXPECT_EQ(h.enter(g.fp).edx, ESCAPED);
		EXPECT_EQ(da(a, array_pointers)->n_used_entries, 3u);
		data_dereference(a);
	}
	// Shared, flat, and not handed over: the interpreter's.
	struct data *shared = pointers_i32({1}, 4), *flat = flat_i32({1}, 4);
	data_reference(shared);
	for (unsigned flags : {0u, 2u}) {
		harness h;
		h.types[ARR] = h.types[EL] = h.types[DST] = UNK();
		ASSERT_TRUE(gen_array_append_one(&h.ctx, ARR, EL, DST, flags));
		h.finish();
		for (struct data *a : {shared, flat}) {
			cg_frame f(h);
			put(f, ARR, a);
			// The array's own pointer serves as the element. It is an untagged pointer to a real
			// object, so it gives no reason to escape, and it is not stored because the array is
			// refused.
			f[EL] = (uint32_t)pointer_data(a);
			EXPECT_EQ(h.enter(f.fp).edx, ESCAPED);
			EXPECT_EQ(u_array_len(a), 1u);
		}
	}
	data_dereference(shared);
	data_dereference(shared);
	data_dereference(flat);
}

} // namespace
