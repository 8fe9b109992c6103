// The runtime upcalls of the upcall vector (slots 1 to 28), called by slot
// with the arguments generated code passes: memory and reference routines,
// boxing, allocations, array construction and slicing, the indirect-call
// frame and argument passing, and the constant-operand adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/array.h"
#include "data/data.h"
#include "exec/ipfn.h"
#include "exec/ipret.h"
#include "exec/upcall.h"
#include "os/tick.h"
#include "tests/data/types_env.h"
#include "tests/exec/array_fixture.h"
#include "tests/exec/ipret_fixture.h"

using namespace array_fixture;

namespace {

template <typename F>
F slot_fn(unsigned slot)
{
	// Reports an empty slot together with its number before the entry is turned into a function
	// pointer.
	EXPECT_NE(u_cg_upcall_vector[slot], 0u) << slot;
	return reinterpret_cast<F>((uintptr_t)u_cg_upcall_vector[slot]);
}

// A frame of its own stack chunk for a hand-built function; owned slots are
// released and the chunk freed on destruction.
struct test_frame {
	frame_s *fp;
	explicit test_frame(test_function &t)
	{
		fp = ipret_top_frame(t.fn);
		// A recognisable stamp, which the indirect call test later expects to find in the callee's
		// frame as well.
		frame_get_header(fp)->timestamp = 77;
	}
	~test_frame()
	{
		// The pointers have to be released first, because the frame lies inside the chunk that is
		// freed next.
		frame_release_pointers(fp);
		u_stack_free(frame_stack_chunk(fp));
	}
};

// Slot numbers in the caller's frame: an int32 value, a pointer, and an int32 array length.
constexpr uint32_t FLAT = 10, BOXED = 11, LEN = 12;

// Slots 11 and 20 to 25 get the type UNK() and hold pointers in the tests; the others keep a null
// type, and FLAT among them is expected to act as int32.
test_function::layout caller_layout()
{
	test_function::layout l;
	l.types.assign(SLOTS, nullptr);
	l.types[BOXED] = UNK();
	for (uint32_t s = 20; s < 26; s++)
		l.types[s] = UNK();
	return l;
}

TEST(RuntimeUpcall, MemoryAndReferences)
{
	unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
	// Six of eight bytes are copied, so byte 6 staying 0 shows that the routine does not round the
	// length up.
	slot_fn<void (*)(void *, const void *, size_t)>(UPCALL_COPY)(b, a, 6);
	EXPECT_EQ(memcmp(b, a, 6), 0);
	EXPECT_EQ(b[6], 0);
	// Starts at an odd offset with an odd length; the bytes on both sides must survive.
	slot_fn<void (*)(void *, size_t)>(UPCALL_CLEAR)(a + 1, 3);
	const unsigned char cleared[8] = {1, 0, 0, 0, 5, 6, 7, 8};
	EXPECT_EQ(memcmp(a, cleared, 8), 0);

	pointer_t p = boxed(5);
	slot_fn<void (*)(pointer_t)>(UPCALL_REFERENCE)(p);
	EXPECT_EQ(refs(p), 2u);
	slot_fn<void (*)(pointer_t)>(UPCALL_DEREFERENCE)(p);
	EXPECT_EQ(refs(p), 1u);
	pointer_dereference(p);
}

TEST(RuntimeUpcall, SlotsAsPointers)
{
	// The function object is declared before the frame that is built from it, so it is destroyed
	// after that frame.
	test_function t({0}, SLOTS, "t_box", caller_layout());
	test_frame f(t);
	set_i32(f.fp, FLAT, 42);
	pointer_t p = boxed(9);
	// The slot takes over the reference from boxed(), so the count is 1 when the calls below
	// begin.
	set_ptr(f.fp, BOXED, p);
	typedef pointer_t (*slot_routine)(frame_s *, uint32_t);

	// A flat value is boxed; its slot stays.
	for (unsigned s : {UPCALL_TO_POINTER, UPCALL_BOX_FLAT}) {
		// Both routines make a new box for a flat slot, and the caller has to release it.
		pointer_t r = slot_fn<slot_routine>(s)(f.fp, FLAT);
		EXPECT_EQ(unbox(r), 42) << s;
		EXPECT_EQ(get_i32(f.fp, FLAT), 42) << s;
		pointer_dereference(r);
	}
	// Not moved: a new reference; moved: the slot is emptied.
	pointer_t r = slot_fn<slot_routine>(UPCALL_TO_POINTER)(f.fp, BOXED);
	// A slot that already holds a pointer is not boxed again: the same pointer comes back with a
	// second reference for the caller.
	EXPECT_EQ(r, p);
	EXPECT_EQ(refs(p), 2u);
	pointer_dereference(r);
	r = slot_fn<slot_routine>(UPCALL_TO_POINTER_MOVE)(f.fp, BOXED);
	EXPECT_EQ(r, p);
	// The count stays 1 because the slot's own reference was handed out. Slot and flag must be
	// cleared with it, or the frame's destructor would release the same reference again.
	EXPECT_EQ(refs(p), 1u);
	EXPECT_EQ(*frame_pointer(f.fp, BOXED), 0u);
	EXPECT_FALSE(frame_test_flag(f.fp, BOXED));
	pointer_dereference(r);
}

TEST(RuntimeUpcall, Allocations)
{
	test_function t({0}, SLOTS, "t_alloc", caller_layout());
	const struct type *types[1] = {U8()};
	// A hand-built type table with one entry, U8 at index 0, which UPCALL_ARRAY_FLAT_TYPES looks
	// up through the function's types_ptr.
	struct data *ft = (struct data *)mem_alloc(DATA_PAYLOAD_OFFSET + sizeof(struct data_function_types) + sizeof types, nullptr);
	// The record is not managed by its reference count; the test frees it directly at the end.
	refcount_set_permanent(&ft->refcount_);
	ft->tag = DATA_TAG_function_types;
	da(ft, function_types)->n_types = 1;
	da(ft, function_types)->types[0] = types[0];
	t.f()->types_ptr = pointer_data(ft);
	test_frame f(t);

	struct data *d = slot_fn<struct data *(*)(uint32_t)>(UPCALL_FUNCTION_REFERENCE)(3);
	ASSERT_TRUE(d);
	EXPECT_EQ(da_tag(d), DATA_TAG_function_reference);
	EXPECT_EQ(da(d, function_reference)->n_curried_arguments, 3u);
	data_dereference(d);

	d = slot_fn<struct data *(*)()>(UPCALL_OPTION)();
	ASSERT_TRUE(d);
	EXPECT_EQ(da_tag(d), DATA_TAG_option);
	EXPECT_EQ((uintptr_t)d & 1, 0u);
	EXPECT_EQ(refs(pointer_data(d)), 1u);
	// Filled in before the release, so that freeing the option has no uninitialised pointer to
	// follow.
	da(d, option)->pointer = 0;
	data_dereference(d);

	// Three ways to name the element type: by type tag, by the type of a frame slot, and by an
	// index into the function's type table. The last argument is the length that is read back, 5
	// for the call with 8 and 5.
	struct {
		struct data *d;
		const struct type *type;
		uint32_t used;
	} arrays[] = {
		{slot_fn<struct data *(*)(uint32_t, int32_t)>(UPCALL_ARRAY_FLAT_TAG)(T32()->tag, 3), T32(), 3},
		{slot_fn<struct data *(*)(frame_s *, uint32_t, int32_t)>(UPCALL_ARRAY_FLAT_SLOT)(f.fp, FLAT, 2), T32(), 2},
		{slot_fn<struct data *(*)(frame_s *, uint32_t, int32_t, int32_t)>(UPCALL_ARRAY_FLAT_TYPES)(f.fp, 0, 8, 5), U8(), 5},
	};
	for (auto &a : arrays) {
		ASSERT_TRUE(a.d);
		EXPECT_EQ(da_tag(a.d), DATA_TAG_array_flat);
		EXPECT_EQ(da(a.d, array_flat)->type, a.type);
		EXPECT_EQ(length(a.d), a.used);
		memset(da_array_flat(a.d), 0, a.used * a.type->size);
		data_dereference(a.d);
	}
	d = slot_fn<struct data *(*)(int32_t, int32_t)>(UPCALL_ARRAY_POINTERS)(4, 2);
	ASSERT_TRUE(d);
	EXPECT_EQ(da_tag(d), DATA_TAG_array_pointers);
	EXPECT_EQ(length(d), 2u);
	// Both elements within the length must hold references, because releasing the array releases
	// them too.
	da(d, array_pointers)->pointer[0] = boxed(1);
	da(d, array_pointers)->pointer[1] = boxed(2);
	data_dereference(d);
	mem_free(ft);
}

TEST(RuntimeUpcall, ArrayCreation)
{
	test_function t({0}, SLOTS, "t_create", caller_layout());
	test_frame f(t);
	set_i32(f.fp, FLAT, 7);

	// The length is passed as a number here and the element is taken from slot FLAT, whereas the
	// pointer routine below reads its length from a slot.
	pointer_t r = slot_fn<pointer_t (*)(frame_s *, int32_t, uint32_t)>(UPCALL_ARRAY_CREATE_FLAT)(f.fp, 3, FLAT);
	ASSERT_FALSE(pointer_is_thunk(r));
	EXPECT_EQ(length(pointer_get_data(r)), 3u);
	EXPECT_EQ(element(pointer_get_data(r), 2), 7);
	pointer_dereference(r);

	auto create = slot_fn<pointer_t (*)(frame_s *, uint32_t, uint32_t, pointer_t)>(UPCALL_ARRAY_CREATE_POINTER);
	pointer_t e = boxed(4);
	// The routine consumes one reference to the element, so the test keeps another to use e again
	// in the following calls.
	pointer_reference_owned(e);
	set_i32(f.fp, LEN, 2);
	r = create(f.fp, 0, LEN, e);
	ASSERT_FALSE(pointer_is_thunk(r));
	EXPECT_EQ(length(pointer_get_data(r)), 2u);
	EXPECT_EQ(element(pointer_get_data(r), 1), 4);
	pointer_dereference(r);
	// A negative length releases the element and answers the exception.
	pointer_reference_owned(e);
	// One reference is the test's and one is for the call; the failing call must still use up its
	// own, which brings the count back to 1.
	EXPECT_EQ(refs(e), 2u);
	set_i32(f.fp, LEN, -1);
	r = create(f.fp, 0, LEN, e);
	EXPECT_EQ(error_type_of(r), (unsigned)ERROR_TYPE_NEGATIVE_INDEX);
	EXPECT_EQ(refs(e), 1u);
	pointer_dereference(r);

	// Hands over the last reference to e, which is why the test does not release e afterwards. The
	// thousand elements are represented by a DATA_TAG_array_same object.
	r = slot_fn<pointer_t (*)(int32_t, pointer_t)>(UPCALL_ARRAY_CREATE_SPARSE)(1000, e);
	ASSERT_FALSE(pointer_is_thunk(r));
	EXPECT_EQ(da_tag(pointer_get_data(r)), DATA_TAG_array_same);
	EXPECT_EQ(length(pointer_get_data(r)), 1000u);
	EXPECT_EQ(element(pointer_get_data(r), 999), 4);
	pointer_dereference(r);
}

TEST(RuntimeUpcall, SubSkipAndJoin)
{
	auto sub = slot_fn<pointer_t (*)(pointer_t, int32_t, int32_t, uint32_t)>(UPCALL_ARRAY_SUB);
	auto skip = slot_fn<pointer_t (*)(pointer_t, int32_t, uint32_t)>(UPCALL_ARRAY_SKIP);
	// end < 0 for skip cases: the rest of the array.
	struct {
		int32_t start, end;
		std::vector<int32_t> expect;
		// True where the routine must answer a null pointer instead of an array. On five elements
		// the range 5..5 is valid and empty, while 3..2 and 0..6 are refused.
		bool null;
	} cases[] = {
		{1, 3, {2, 3}, false},	{0, 5, {1, 2, 3, 4, 5}, false}, {5, 5, {}, false},
		{-1, 2, {}, true},	{3, 2, {}, true},		 {0, 6, {}, true},
		{2, -1, {3, 4, 5}, false}, {5, -1, {}, false},		 {6, -1, {}, true},
	};
	for (auto &c : cases) {
		pointer_t a = pointer_data(int_flat_array({1, 2, 3, 4, 5}));
		// The last argument 0 means that the caller keeps its reference to the array.
		pointer_t r = c.end >= 0 ? sub(a, c.start, c.end, 0) : skip(a, c.start, 0);
		if (c.null) {
			EXPECT_EQ(r, 0u) << c.start << ".." << c.end;
		} else {
			ASSERT_TRUE(r && !pointer_is_thunk(r)) << c.start << ".." << c.end;
			ASSERT_EQ(length(pointer_get_data(r)), c.expect.size());
			for (uint32_t i = 0; i < c.expect.size(); i++)
				EXPECT_EQ(element(pointer_get_data(r), i), c.expect[i]);
			// Released before the count of a is checked, since a slice may hold a reference to the
			// array it was cut from.
			pointer_dereference(r);
		}
		// Without stealing the caller's reference is left as it was.
		EXPECT_EQ(refs(a), 1u) << c.start << ".." << c.end;
		pointer_dereference(a);
	}
	// A negative start of skip and a thunk in either are the interpreter's.
	pointer_t a = pointer_data(int_flat_array({1, 2}));
	// The refusal leaves a untouched, so it can still be used for the stealing call below.
	EXPECT_EQ(skip(a, -1, 0), 0u);
	pointer_t exc = exception(ERROR_TYPE_NEGATIVE_INDEX);
	EXPECT_EQ(sub(exc, 0, 0, 0), 0u);
	EXPECT_EQ(skip(exc, 0, 0), 0u);
	// Both refused calls left the exception's reference with the test, so one release is due.
	pointer_dereference(exc);

	// Stealing consumes the caller's reference.
	pointer_t r = sub(a, 1, 2, 1);
	ASSERT_TRUE(r && !pointer_is_thunk(r));
	EXPECT_EQ(element(pointer_get_data(r), 0), 2);

	// Join consumes both arguments. It combines an array cut from a flat one with an array of
	// pointers: {2} and {8, 9} give {2, 8, 9}.
	pointer_t j = slot_fn<pointer_t (*)(pointer_t, pointer_t)>(UPCALL_ARRAY_JOIN)(r, pointer_data(int_pointer_array({8, 9})));
	ASSERT_FALSE(pointer_is_thunk(j));
	ASSERT_EQ(length(pointer_get_data(j)), 3u);
	EXPECT_EQ(element(pointer_get_data(j), 0), 2);
	EXPECT_EQ(element(pointer_get_data(j), 2), 9);
	pointer_dereference(j);
}

// A skip that takes the only reference to a slice narrows it in place; one
// whose slice another holder shares leaves that holder's view as it was.
TEST(RuntimeUpcall, SkipOfAHandedOverSlice)
{
	auto skip = slot_fn<pointer_t (*)(pointer_t, int32_t, uint32_t)>(UPCALL_ARRAY_SKIP);
	// Reads the array through its visible length, so two views of the same storage can be compared
	// element by element.
	auto elements = [](pointer_t p) {
		std::vector<int32_t> v;
		for (uint32_t i = 0; i < length(pointer_get_data(p)); i++)
			v.push_back(element(pointer_get_data(p), i));
		return v;
	};
	pointer_t whole = pointer_data(int_flat_array({1, 2, 3, 4, 5, 6}));
	// Does not steal, so whole stays with the test and s is a separate slice showing {2, 3, 4, 5,
	// 6}.
	pointer_t s = skip(whole, 1, 0);
	ASSERT_TRUE(s && !pointer_is_thunk(s));
	ASSERT_EQ(da_tag(pointer_get_data(s)), DATA_TAG_array_slice);

	// Gives s a second reference. The stealing skip then consumes one of two and has to build a
	// new slice rather than alter s.
	pointer_reference_owned(s);
	pointer_t shared = skip(s, 1, 1);
	ASSERT_TRUE(shared && !pointer_is_thunk(shared));
	EXPECT_NE(shared, s);
	EXPECT_EQ(elements(shared), (std::vector<int32_t>{3, 4, 5, 6}));
	EXPECT_EQ(elements(s), (std::vector<int32_t>{2, 3, 4, 5, 6}));
	// One of the two references went into the call, which makes the test the sole holder for the
	// next skip.
	EXPECT_EQ(refs(s), 1u);

	pointer_t sole = skip(s, 2, 1);
	// The same object is returned with its start moved: skipping 2 of {2, 3, 4, 5, 6} leaves {4,
	// 5, 6}.
	EXPECT_EQ(sole, s);
	EXPECT_EQ(elements(sole), (std::vector<int32_t>{4, 5, 6}));
	// Made from s earlier, this slice must not follow when s is narrowed.
	EXPECT_EQ(elements(shared), (std::vector<int32_t>{3, 4, 5, 6}));

	// To the very end: an empty array of its own.
	pointer_t rest = skip(sole, 3, 1);
	ASSERT_TRUE(rest && !pointer_is_thunk(rest));
	EXPECT_EQ(length(pointer_get_data(rest)), 0u);
	EXPECT_EQ(elements(whole), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
	pointer_dereference(rest);
	pointer_dereference(shared);
	pointer_dereference(whole);
}

// A function reference to mf with the given boxed curried arguments.
struct data *reference_to(struct module_function *mf, const std::vector<int32_t> &args)
{
	// The new reference belongs to the caller. The number of curried arguments is fixed here, and
	// the loop below fills each of those places with a box of its own.
	struct data *ref = u_data_alloc_function_reference_mayfail((uint32_t)args.size(), nullptr, file_line);
	// The module function is stored as a bare pointer, so it must outlive the reference.
	da(ref, function_reference)->u.direct = mf;
	da(ref, function_reference)->is_indirect = 0;
	for (uint32_t i = 0; i < args.size(); i++)
		u_data_fill_function_reference(ref, i, boxed(args[i]));
	return ref;
}

constexpr uint32_t CALLEE_SLOTS = 8;
constexpr uint32_t A0 = 2, A1 = 3, A2 = 4;	// the callee's boxed arguments

// The three arguments are listed in the order in which they are passed, so args[2] describes the
// one that lands in A2.
test_function::layout callee_layout()
{
	test_function::layout l;
	l.types.assign(CALLEE_SLOTS, nullptr);
	for (uint32_t s : {A0, A1, A2})
		l.types[s] = UNK();
	l.args = {{A0, true}, {A1, true}, {A2, true}};
	return l;
}

TEST(RuntimeUpcall, IndirectCallAndArguments)
{
	test_function caller({0}, SLOTS, "t_caller", caller_layout());
	test_function callee({0}, CALLEE_SLOTS, "t_callee", callee_layout());
	test_frame f(caller);
	auto call = slot_fn<frame_s *(*)(frame_s *, uint32_t, uint32_t)>(UPCALL_CALL_INDIRECT);
	auto pass = slot_fn<void (*)(frame_s *, uint32_t, uint32_t, const struct local_arg *)>(UPCALL_PASS_ARGUMENT);

	// Two references in a chain, one curried argument each; the slot dies.
	struct data *inner = reference_to(&callee.entry, {10});
	struct data *outer = reference_to(nullptr, {11});
	// Selects which member of the union counts; outer takes over the reference to inner through
	// u.indirect.
	da(outer, function_reference)->is_indirect = 1;
	da(outer, function_reference)->u.indirect = pointer_data(inner);
	set_ptr(f.fp, 20, pointer_data(outer));
	// Bit 0 says that the slot dies with the call, and the call kind sits directly above it. The
	// two curried arguments leave the callee's third argument to be passed separately.
	frame_s *n = call(f.fp, 20, 1 | CALL_KIND_SPARK << 1 | upcall_call_counts(1, 1));
	ASSERT_TRUE(n);
	// The callee's frame lies directly below the caller's in the same chunk, and the available
	// slots shrink by the same number.
	EXPECT_EQ(n, f.fp - callee.f()->frame_slots);
	frame_header *h = frame_get_header(n);
	EXPECT_EQ(h->function, callee.fn);
	EXPECT_EQ(h->timestamp, 77u);
	EXPECT_EQ(h->call_kind, CALL_KIND_SPARK);
	EXPECT_EQ(h->return_ip, 16u);
	EXPECT_EQ(h->available_slots, frame_get_header(f.fp)->available_slots - callee.f()->frame_slots);
	EXPECT_EQ(unbox(*frame_pointer(n, A0)), 10);
	EXPECT_EQ(unbox(*frame_pointer(n, A1)), 11);
	// The function reference was consumed, so its slot must be empty and without a flag.
	EXPECT_EQ(*frame_pointer(f.fp, 20), 0u);
	EXPECT_FALSE(frame_test_flag(f.fp, 20));

	// The last argument, by each of the call instruction's forms.
	struct {
		// Borrowing leaves ownership with the caller. FREE together with MOVE empties the caller's
		// slot but passes on its ownership state, so an unowned value stays unowned. FREE alone
		// hands the reference over, and no flags at all add a second reference.
		uint32_t flags;
		bool caller_owns;	// the caller's flag byte before the pass
		bool callee_owns, caller_keeps;
		// The number of references after the pass; 2 appears only where caller and callee both own
		// the value.
		uint32_t refs_after;
	} cases[] = {
		{ARG_FLAG_BORROW, true, false, true, 1},
		{ARG_FLAG_FREE | ARG_FLAG_MOVE, false, false, false, 1},
		{ARG_FLAG_FREE, true, true, false, 1},
		{0, true, true, true, 2},
	};
	for (auto &c : cases) {
		pointer_t v = boxed(12);
		*frame_pointer(f.fp, 21) = v;
		if (c.caller_owns)
			frame_set_flag(f.fp, 21);
		pass(n, 21, c.flags, &callee.f()->args[2]);
		EXPECT_EQ(*frame_pointer(n, A2), v) << c.flags;
		EXPECT_EQ(frame_test_flag(n, A2), c.callee_owns) << c.flags;
		EXPECT_EQ(*frame_pointer(f.fp, 21) == v, c.caller_keeps) << c.flags;
		EXPECT_EQ(refs(v), c.refs_after) << c.flags;
		// Whoever owns it releases it.
		frame_clear_flag(n, A2);
		*frame_pointer(n, A2) = 0;
		// If the caller still owns the value, clearing its slot drops one reference, and a second
		// is dropped by hand only if the callee took one too. In the other cases a single
		// reference is left, whichever frame held it.
		if (c.caller_keeps && c.caller_owns) {
			frame_clear_slot(f.fp, 21);
			if (c.callee_owns)
				pointer_dereference(v);
		} else {
			*frame_pointer(f.fp, 21) = 0;
			frame_clear_flag(f.fp, 21);
			pointer_dereference(v);
		}
	}
	// The callee's frame has no test_frame of its own, so the boxed 10 and 11 are released here.
	// Its memory goes with the caller's chunk.
	frame_release_pointers(n);

	// A callee not yet translated (its function word an unevaluated call)
	// or one whose translation failed: the interpreter makes the call.
	test_function never({0xffff}, 4, "t_never");
	struct thunk *untranslated;
	ASSERT_TRUE(u_thunk_alloc_function_call(pointer_data(reference_to(&never.entry, {})), 1, &untranslated, nullptr));
	for (pointer_t word : {pointer_thunk(untranslated), exception(ERROR_TYPE_NEGATIVE_INDEX)}) {
		// Declared inside the loop and therefore has to outlive ref, which is released by clearing
		// slot 22 before the iteration ends.
		struct module_function pending_mf = {};
		pending_mf.function = word;
		struct data *ref = reference_to(&pending_mf, {});
		set_ptr(f.fp, 22, pointer_data(ref));
		// A null answer must leave everything as it was: the slot keeps its reference although bit
		// 0 says that it dies.
		EXPECT_EQ(call(f.fp, 22, 1 | CALL_KIND_STRICT << 1), nullptr);
		EXPECT_EQ(*frame_pointer(f.fp, 22), pointer_data(ref));
		EXPECT_EQ(refs(pointer_data(ref)), 1u);
		// The call must not evaluate or replace the function word; the test still owns that word
		// and releases it below.
		EXPECT_TRUE(pointer_is_thunk(pending_mf.function));
		frame_clear_slot(f.fp, 22);
		pointer_dereference(word);
	}

	// A callee frame that does not fit the caller's chunk.
	uint32_t avail = frame_get_header(f.fp)->available_slots;
	// One slot less than the callee needs, the tightest size at which the call must be declined.
	frame_get_header(f.fp)->available_slots = callee.f()->frame_slots - 1;
	struct data *fits_not = reference_to(&callee.entry, {1, 2});
	set_ptr(f.fp, 23, pointer_data(fits_not));
	EXPECT_EQ(call(f.fp, 23, CALL_KIND_STRICT << 1 | upcall_call_counts(1, 1)), nullptr);
	// The real value is put back before the frame is used or destroyed.
	frame_get_header(f.fp)->available_slots = avail;
	// The declined call left the reference in slot 23, and the frame's destructor releases it.
	EXPECT_TRUE(frame_test_flag(f.fp, 23));
}

TEST(RuntimeUpcall, SystemProperty)
{
	auto prop = slot_fn<int32_t (*)(uint32_t)>(UPCALL_SYSTEM_PROPERTY);
	// The answers are compared with the function behind the upcall, so the test fixes no property
	// values of its own.
	for (uint32_t n : {1u, 2u, 4u, 0xffffu})
		EXPECT_EQ(prop(n), u_ipret_system_property(n)) << n;
}

// The adapters store the constant in a temporary of the operand size and
// return the helper's answer as a byte. The helper reads the operand size
// only: nothing of the temporary's neighbours.
uint64_t seen_b;
template <size_t N>
uint32_t record_b(const void *a, const void *b, void *r)
{
	// Cleared first so that bytes beyond N stay zero: with N = 1 the constant -1 is seen as 0xff,
	// not as a wider -1.
	seen_b = 0;
	memcpy(&seen_b, b, N);
	// Copying one byte from a to r shows that the adapter passes both addresses through unchanged.
	memcpy(r, a, 1);
	// Has bits above the low byte, so an adapter that returned the whole word would answer 0x301
	// instead of 1.
	return 0x301;
}

TEST(RuntimeUpcall, ConstantOperandAdapters)
{
	typedef uint32_t (*helper)(const void *, const void *, void *);
	typedef uint32_t (*adapter)(const void *, int32_t, void *, helper);
	struct {
		// Slots follow the operand size: offsets 0, 1, 2 and 3 stand for 1, 2, 4 and 8 bytes.
		unsigned slot;
		helper read;
		// A 32-bit constant for any operand size. For eight bytes it is sign-extended, so -1 fills
		// all 64 bits and 5 stays 5.
		int32_t constant;
		uint64_t expect;
	} cases[] = {
		{UPCALL_CONSTANT_OPERAND, record_b<1>, -1, 0xff},
		{UPCALL_CONSTANT_OPERAND + 1, record_b<2>, -2, 0xfffe},
		{UPCALL_CONSTANT_OPERAND + 2, record_b<4>, 0x12345678, 0x12345678},
		{UPCALL_CONSTANT_OPERAND + 3, record_b<8>, -1, ~0ull},
		{UPCALL_CONSTANT_OPERAND + 3, record_b<8>, 5, 5},
	};
	for (auto &c : cases) {
		unsigned char a = 0x5a, r = 0;
		EXPECT_EQ(slot_fn<adapter>(c.slot)(&a, c.constant, &r, c.read), 1u) << c.slot;
		EXPECT_EQ(seen_b, c.expect) << c.slot;
		EXPECT_EQ(r, 0x5a) << c.slot;
	}
	// With a real helper: int8 multiply by the constant -1.
	int8_t x = 7, product = 0;
	// The helper is itself taken from the vector, so adapter and multiply routine are tested
	// together: 7 * -1 = -7.
	EXPECT_EQ(slot_fn<adapter>(UPCALL_CONSTANT_OPERAND)(&x, -1, &product,
							   slot_fn<uint32_t (*)(const void *, const void *, void *)>(UPCALL_FIXED_MULTIPLY)),
		  1u);
	EXPECT_EQ(product, -7);
}

TEST(RuntimeUpcall, InitAndDone)
{
	// Initialisation points the tick stamp at entry 0 of the vector, so the old pointer is kept
	// and put back for the tests that follow.
	uint32_t *saved = tick_stamp_ptr;
	u_ipret_init();
	EXPECT_EQ(tick_stamp_ptr, &u_cg_upcall_vector[0]);
	tick_stamp_ptr = saved;
	EXPECT_EQ(u_hacked_upcall_map, 0u);
	u_ipret_done();
	EXPECT_EQ(u_hacked_upcall_map, 0u);
	// The vector stays filled after u_ipret_done, so upcalls can still be looked up.
	EXPECT_NE(u_cg_upcall_vector[UPCALL_COPY], 0u);
}

}
