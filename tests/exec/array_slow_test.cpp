// The slow paths of the array instructions and the lazy forms of record,
// option and array access, run on functions built by hand: lengths, sub-arrays,
// appends and flattening over every array form and over lazily produced
// arrays, with their errors; lazy thunks are evaluated on the scheduler
// through the runtime-built functions. The allocation layer's leak check
// runs at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/args.h"
#include "data/array.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "load/module.h"
#include "os/tick.h"
#include "tests/exec/array_fixture.h"
#include "tests/exec/sched_fixture.h"
#include "tests/load/pcode_fixture.h"

using namespace array_fixture;

namespace {

// Each test writes a short instruction sequence by hand, declares a type per frame slot in
// r.types, and gives r.run two callbacks: one fills the slots and the other checks what the
// instructions left. Slots own their references, so a pointer stored with set_ptr is handed over,
// and an extra holder needs its own reference. Raw pointers are kept in locals of the test to
// compare object identity and reference counts afterwards, which shows whether an instruction
// copied, shared or reused its operand. The scheduler test takes lazy results out of the frame
// with references of its own, runs them with run_thunks and releases them at the end.
RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

// A function that is never run: calls of it stay unevaluated thunks.
test_function *never_fn;
// The function is built in SetUp and not by a static initializer, so nothing is constructed before
// the tests start. googletest tears environments down in the reverse of their registration order,
// and the function has to stay alive as long as a thunk refers to it.
struct never_environment : ::testing::Environment {
	void SetUp() override { never_fn = new test_function({0xffff}, 4, "t_never"); }
	void TearDown() override { delete never_fn; }
};
::testing::Environment *const never_env_registered = ::testing::AddGlobalTestEnvironment(new never_environment);
test_function &never() { return *never_fn; }

// Gives an owned reference to a new thunk. Tests compare its identity and count its references, so
// a test that needs the same thunk twice has to keep the pointer instead of calling this again.
pointer_t pending() { return lazy_call(never()); }

// Takes over the references to both first and rest. A test that wants to look at either one later
// keeps the raw pointer but must not release it.
struct data *incomplete(struct data *first, pointer_t rest)
{
	return u_data_alloc_array_incomplete(first, rest, nullptr, file_line);
}

// The function reference of a lazy operator thunk.
struct data_function_reference *lazy_ref(pointer_t p)
{
	// Returned after a failed check so that the caller has a readable object and the test can go
	// on to report. Its argument count is zero, so a caller that asserts the count stops there.
	static struct data_function_reference none{};
	EXPECT_TRUE(pointer_is_thunk(p));
	// EXPECT_TRUE records a failure but does not leave the function, so the pointer is tested
	// again here. The thunk test must come first, because the tag can be read only from a thunk.
	if (!pointer_is_thunk(p) || pointer_get_thunk(p)->tag != THUNK_TAG_FUNCTION_CALL) {
		ADD_FAILURE() << "not a function call";
		return &none;
	}
	struct data_function_reference *r = da(pointer_get_data(tk_call(pointer_get_thunk(p))->u.function_reference), function_reference);
	// The callers compare u.direct, which is meaningful only when the reference is not an indirect
	// one.
	EXPECT_EQ(r->op_flag, 1);
	EXPECT_EQ(r->is_indirect, 0);
	return r;
}

// The value is given as decimal text because GMP then reads any size exactly. The caller owns the
// result.
struct data *long_int(const char *decimal)
{
	struct data *d = u_data_alloc_longint_mayfail(64, nullptr, file_line);
	mpz_set_str(&da(d, longint)->mp, decimal, 10);
	return d;
}

// An array of n copies of v (n may be long) followed by the flat tail: a
// b+tree whose length does not fit 32 bits.
struct data *huge(const char *n, int32_t v, const std::vector<int32_t> &tail)
{
	// The long integer is only a means to build the index, and it is released as soon as i has
	// been derived. For example, huge("5000000000", 1, {2, 3}) has 5000000000 + 2 = 5000000002
	// elements.
	struct data *l = long_int(n);
	array_index i = index_from_mp(&da(l, longint)->mp);
	data_dereference(l);
	pointer_t same = u_array_create_sparse(i, boxed(v));
	return u_array_join(pointer_get_data(same), int_flat_array(tail), nullptr);
}

// Works on an array of any form through length and element, and leaves the caller's reference
// alone. The count is 32 bits and all elements are copied out, so it is meant for short arrays and
// not for those made by huge.
std::vector<int32_t> elements(pointer_t p)
{
	std::vector<int32_t> v;
	EXPECT_FALSE(pointer_is_thunk(p));
	// A fatal googletest assertion cannot be used in a function that returns a value, so the thunk
	// case is left by hand with an empty vector.
	if (pointer_is_thunk(p))
		return v;
	struct data *a = pointer_get_data(p);
	for (uint32_t i = 0, n = length(a); i < n; i++)
		v.push_back(element(a, i));
	return v;
}
using ints = std::vector<int32_t>;

/* ---------------------------------------------------------------------- */

TEST(ArraySlow, Length)
{
	// The flags in S choose how a length may be answered: 1 is strict, 2 accepts a partial length,
	// 3 is both, and 0 builds a thunk when the end of the array is not yet known.
	runner r;
	for (uint32_t s : {8u, 15u, 17u, 18u, 19u, 21u, 22u, 23u})
		r.types[s] = UNK();
	// An inline flat array takes one slot per element here, so slots 10 to 13 are used up and the
	// result goes to 14. The elements are not filled in, since the length of 4 follows from the
	// type.
	r.types[10] = type_get_flat_array(T32(), 4, nullptr); // 10..13
	// Slot 16 is declared as int although its result will not fit. The instruction must then store
	// a pointer to a long integer and set the slot's flag.
	r.types[9] = r.types[14] = r.types[16] = r.types[20] = r.types[24] = INT();
	r.a.op(OPCODE_ARRAY_LEN, {P(8, 9), S(0)});
	r.a.op(OPCODE_ARRAY_LEN, {P(10, 14), S(0)});
	r.a.op(OPCODE_ARRAY_LEN, {P(15, 16), S(1)});	// a b+tree longer than 32 bits
	r.a.op(OPCODE_ARRAY_LEN, {P(17, 18), S(0)});	// an exception after the first part
	r.a.op(OPCODE_ARRAY_LEN, {P(19, 20), S(2)});	// a partial length will do
	r.a.op(OPCODE_ARRAY_LEN, {P(21, 22), S(0)});	// pending: a lazy length
	r.a.op(OPCODE_ARRAY_LEN, {P(23, 24), S(3)});	// strict, partial: not strict once some are known
	pointer_t lazy_array = 0;
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, pointer_data(int_pointer_array({1, 2, 3})));
		      set_ptr(fp, 15, pointer_data(huge("5000000000", 1, {2, 3})));
		      set_ptr(fp, 17, pointer_data(incomplete(int_flat_array({1}), exception(ERROR_TYPE_ABORT))));
		      lazy_array = pointer_data(incomplete(int_flat_array({1, 2}), pending()));
		      set_ptr(fp, 19, lazy_array);
		      // The same array sits in slots 19 and 21, so the second slot needs a reference of
		      // its own. The thunk built from slot 21 adds the third one counted below.
		      set_ptr(fp, 21, pointer_reference_owned(lazy_array));
		      set_ptr(fp, 23, pointer_data(incomplete(int_flat_array({1, 2, 3}), pending())));
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ(get_i32(fp, 9), 3);
		      EXPECT_EQ(get_i32(fp, 14), 4);
		      // A set flag means that the slot holds a pointer and not a plain value, so it must
		      // be checked before the slot is read as a pointer.
		      ASSERT_TRUE(frame_test_flag(fp, 16));
		      struct data *l = pointer_get_data(*frame_pointer(fp, 16));
		      ASSERT_EQ(da_tag(l), DATA_TAG_longint);
		      // 5000000002 is far below 2^53, so the double holds it exactly and the comparison
		      // does not round.
		      EXPECT_EQ(mpz_cmp_d(&da(l, longint)->mp, 5000000002.0), 0);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 18)), ERROR_TYPE_ABORT);
		      // A clear flag shows that the partial length 2 was stored as a plain integer,
		      // without a thunk or a box.
		      EXPECT_FALSE(frame_test_flag(fp, 20));
		      EXPECT_EQ(get_i32(fp, 20), 2);
		      struct data_function_reference *ref = lazy_ref(*frame_pointer(fp, 22));
		      EXPECT_EQ(ref->u.direct, u_pcode_find_array_len_function(0));
		      ASSERT_EQ(ref->n_curried_arguments, 1u);
		      EXPECT_EQ(ref->arguments[0].u.ptr, lazy_array);
		      EXPECT_EQ(refs(lazy_array), 3u);	// slots 19, 21 and the thunk
		      EXPECT_EQ(get_i32(fp, 24), 3);
	      });
}

// The comparison needs only as many elements as settle it. With {1, 2} known and the rest pending,
// n = 1 is answered at once because 2 > 1, while n = 2 depends on whether the rest holds anything.
TEST(ArraySlow, LengthGreaterThan)
{
	runner r;
	for (uint32_t s : {8u, 9u, 11u, 12u, 16u, 17u, 22u})
		r.types[s] = UNK();
	// Slots 16, 17 and 22 pass n as a pointer, either a long integer or a boxed int, while 10, 14
	// and 15 pass it as a plain int. The instruction has to accept both kinds.
	r.types[13] = UNK();
	for (uint32_t s : {18u, 19u, 20u, 21u, 23u, 24u, 25u, 26u, 27u, 30u})
		r.types[s] = type_get_bool();
	r.types[28] = type_get_flat_array(T32(), 2, nullptr); // 28..29
	for (uint32_t s : {10u, 14u, 15u})
		r.types[s] = INT();
	// 8: pending; 9: {1, 2, 3}; 11: a long b+tree (5·10^9 + 1 elements);
	// 12: incomplete {1, 2} then pending; 13: incomplete {1} then an exception.
	// n: 10 = -5, 14 = 3, 15 = 2, 16 = 5·10^9 (long), 17 = 5·10^9 + 1 (long).
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(8, 10), P(18, 0)});	// -5: true, nothing evaluated
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(9, 15), P(19, 0)});	// 3 > 2
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(9, 14), P(20, 0)});	// 3 > 3: false
	// The array has 5000000001 elements, so it is longer than 5000000000 but not longer than
	// 5000000001. The two cases sit on either side of the limit and would go wrong if the length
	// were cut to 32 bits.
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(11, 16), P(21, 0)});	// true
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(11, 17), P(23, 0)});	// false
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(12, 10), P(24, 0)});
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(12, 15), P(25, 0)});	// pending: lazy
	// One element is known and n is 2, so the answer depends on the next part. That part is an
	// exception, which therefore becomes the result.
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(13, 15), P(26, 0)});	// the exception
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(12, 22), P(27, 0)});	// 1 from a boxed value: true
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(28, 14), P(30, 0)});	// inline, 2 > 3: false
	pointer_t lazy_array = 0;
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, pending());
		      set_ptr(fp, 9, pointer_data(int_flat_array({1, 2, 3})));
		      set_ptr(fp, 11, pointer_data(huge("5000000000", 1, {2})));
		      lazy_array = pointer_data(incomplete(int_flat_array({1, 2}), pending()));
		      set_ptr(fp, 12, lazy_array);
		      set_ptr(fp, 13, pointer_data(incomplete(int_flat_array({1}), exception(ERROR_TYPE_ABORT))));
		      set_i32(fp, 10, -5);
		      set_i32(fp, 14, 3);
		      set_i32(fp, 15, 2);
		      set_ptr(fp, 16, pointer_data(long_int("5000000000")));
		      set_ptr(fp, 17, pointer_data(long_int("5000000001")));
		      set_ptr(fp, 22, boxed(1));
		      set_i32(fp, 28, 1);
		      set_i32(fp, 29, 2);
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ(*frame_var(fp, 18), 1);
		      // The array slot must still hold its thunk: a negative n is answered without looking
		      // at the array.
		      EXPECT_TRUE(pointer_is_thunk(*frame_pointer(fp, 8)));
		      EXPECT_EQ(*frame_var(fp, 19), 1);
		      EXPECT_EQ(*frame_var(fp, 20), 0);
		      EXPECT_EQ(*frame_var(fp, 21), 1);
		      EXPECT_EQ(*frame_var(fp, 23), 0);
		      EXPECT_EQ(*frame_var(fp, 24), 1);
		      struct data_function_reference *ref = lazy_ref(*frame_pointer(fp, 25));
		      EXPECT_EQ(ref->u.direct, u_pcode_find_array_len_greater_than_function());
		      ASSERT_EQ(ref->n_curried_arguments, 2u);
		      EXPECT_EQ(ref->arguments[0].u.ptr, lazy_array);
		      // The limit travels in the thunk as a plain int beside its type tag, so it is read
		      // through u.slot, whereas the array is read through u.ptr.
		      EXPECT_EQ(ref->arguments[1].tag, INT()->tag);
		      EXPECT_EQ(get_i32(ref->arguments[1].u.slot), 2);
		      EXPECT_EQ(error_type_of(*frame_pointer(fp, 26)), ERROR_TYPE_ABORT);
		      EXPECT_EQ(*frame_var(fp, 27), 1);
		      EXPECT_EQ(*frame_var(fp, 30), 0);
	      });
}

// Errors of sub-arrays and skips land in dst exactly where they belong; a
// dying array slot is released on every path.
TEST(ArraySlow, SubAndSkipErrors)
{
	// The arrays have five elements, so 6 is the first bad position after the end. The pair 3, 2
	// is within range and fails only by its order, and 1, -2 shows that a negative index is
	// reported ahead of a wrong order. Skips have no end, so their 0 there is not used.
	struct {
		bool skip;
		int32_t start, end;
		unsigned error;
	} cases[] = {
		{false, 3, 2, ERROR_TYPE_INVALID_OPERATION},
		{false, 0, 6, ERROR_TYPE_INDEX_OUT_OF_RANGE},
		{false, -1, 2, ERROR_TYPE_NEGATIVE_INDEX},
		{false, 1, -2, ERROR_TYPE_NEGATIVE_INDEX},
		{true, 6, 0, ERROR_TYPE_INDEX_OUT_OF_RANGE},
		{true, -1, 0, ERROR_TYPE_NEGATIVE_INDEX},
	};
	for (auto &c : cases) {
		// Both forms hold the same five elements, so they must give the same errors. The
		// incomplete one has no pending part, and ends in an empty array, so its length can be
		// found without building a thunk.
		for (bool incomplete_array : {false, true}) {
			runner r;
			r.types[8] = r.types[9] = r.types[12] = UNK();
			r.types[10] = r.types[11] = INT();
			// The second instruction repeats the case on an inline array of five elements in slots
			// 13 to 17, with its own result slot 18.
			r.types[13] = type_get_flat_array(T32(), 5, nullptr); // 13..17
			r.types[18] = UNK();
			if (c.skip) {
				// Flag 2 marks the array slot as dying: the instruction takes over its reference,
				// even when the result is an error.
				r.a.op(OPCODE_ARRAY_SKIP, {P(8, 10), P(9, 2)});
				r.a.op(OPCODE_ARRAY_SKIP, {P(13, 10), P(18, 0)});
			} else {
				r.a.op(OPCODE_ARRAY_SUB, {P(8, 10), P(11, 9), S(2)});
				r.a.op(OPCODE_ARRAY_SUB, {P(13, 10), P(11, 18), S(0)});
			}
			r.run([&](frame_s *fp) {
				      struct data *a;
				      if (!incomplete_array)
					      a = int_flat_array({1, 2, 3, 4, 5});
				      else
					      a = incomplete(int_flat_array({1, 2}), pointer_data(incomplete(int_flat_array({3, 4, 5}), pointer_data(int_pointer_array({})))));
				      set_ptr(fp, 8, pointer_data(a));
				      set_i32(fp, 10, c.start);
				      set_i32(fp, 11, c.end);
				      // Any values will do, as the errors depend only on the bounds.
				      for (uint32_t k = 13; k < 18; k++)
					      set_i32(fp, k, (int32_t)k);
			      },
			      [&](frame_s *fp) {
				      EXPECT_EQ(error_type_of(*frame_pointer(fp, 9)), c.error) << c.start << " " << c.end;
				      EXPECT_EQ(error_type_of(*frame_pointer(fp, 18)), c.error) << c.start << " " << c.end;
				      // A released slot has both its flag and its pointer cleared. A stale pointer
				      // here could lead to a second release.
				      EXPECT_FALSE(frame_test_flag(fp, 8));
				      EXPECT_EQ(*frame_pointer(fp, 8), 0u);
			      });
		}
	}
	EXPECT_STREQ(error_type_text(ERROR_TYPE_INVALID_OPERATION), "Invalid operation");
	EXPECT_STREQ(error_type_text(ERROR_TYPE_INDEX_OUT_OF_RANGE), "Index out of range");
	EXPECT_STREQ(error_type_text(ERROR_TYPE_NEGATIVE_INDEX), "Negative index");
}

// The end is exclusive: start 1 and end 3 on {1, 2, 3, 4} give {2, 3}. The cases differ in array
// form and in whether the slot is dying, which decides between a slice, a copy and a change in
// place.
TEST(ArraySlow, SubForms)
{
	runner r;
	// Everything starts as an unknown type so that a slot can hold any pointer. The integer bounds
	// and the inline array in 24 to 26 are then set over it.
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	r.types[10] = r.types[11] = r.types[12] = r.types[13] = INT();
	r.types[24] = type_get_flat_array(T32(), 3, nullptr); // 24..26
	// start/end slots: 10 = 0, 11 = 1, 12 = 3, 13 = 4
	r.a.op(OPCODE_ARRAY_SUB, {P(8, 11), P(12, 9), S(0)});		// flat: a slice
	r.a.op(OPCODE_ARRAY_SUB, {P(14, 11), P(12, 15), S(2)});	// sole pointers, dying: in place
	r.a.op(OPCODE_ARRAY_SUB, {P(16, 11), P(12, 17), S(0)});	// pointers kept: a copy
	// The range 1 to 4 begins in {1, 2}, covers {3} and ends in {4, 5}, so the result {2, 3, 4}
	// has to be gathered from all three parts.
	r.a.op(OPCODE_ARRAY_SUB, {P(18, 11), P(13, 19), S(0)});	// across incomplete parts
	r.a.op(OPCODE_ARRAY_SUB, {P(20, 10), P(13, 21), S(2)});	// the whole array, dying: itself
	// Start and end are both 3, which is a valid empty range and not an error. Slot 18 is not
	// dying here because it is used again below.
	r.a.op(OPCODE_ARRAY_SUB, {P(18, 12), P(12, 22), S(0)});	// empty
	r.a.op(OPCODE_ARRAY_SUB, {P(24, 11), P(12, 23), S(0)});	// inline
	r.a.op(OPCODE_ARRAY_SUB, {P(27, 11), P(13, 28), S(0)});	// pending: lazy
	// Positions 3 to 4 lie deep inside the 5000000000 copies of 1, so the result is the single
	// element {1}.
	r.a.op(OPCODE_ARRAY_SUB, {P(29, 12), P(13, 30), S(2)});	// a long b+tree, dying
	// This must remain the last use of slot 18, since it consumes the chain that two earlier
	// instructions read. The result goes into the slot being released, so the release must not
	// wipe it out.
	r.a.op(OPCODE_ARRAY_SUB, {P(18, 10), P(13, 18), S(2)});	// a dying chain into its own slot
	pointer_t flat = 0, sole = 0, kept = 0, whole = 0, lazy_array = 0;
	r.run([&](frame_s *fp) {
		      flat = pointer_data(int_flat_array({1, 2, 3, 4}));
		      set_ptr(fp, 8, flat);
		      sole = pointer_data(int_pointer_array({1, 2, 3, 4}));
		      set_ptr(fp, 14, sole);
		      kept = pointer_data(int_pointer_array({1, 2, 3, 4}));
		      set_ptr(fp, 16, kept);
		      set_ptr(fp, 18, pointer_data(incomplete(int_flat_array({1, 2}), pointer_data(incomplete(int_pointer_array({3}), pointer_data(int_flat_array({4, 5})))))));
		      whole = pointer_data(int_flat_array({1, 2, 3, 4}));
		      set_ptr(fp, 20, whole);
		      set_i32(fp, 10, 0);
		      set_i32(fp, 11, 1);
		      set_i32(fp, 12, 3);
		      set_i32(fp, 13, 4);
		      set_i32(fp, 24, 7);
		      set_i32(fp, 25, 8);
		      set_i32(fp, 26, 9);
		      lazy_array = pointer_data(incomplete(int_flat_array({1, 2}), pending()));
		      set_ptr(fp, 27, lazy_array);
		      set_ptr(fp, 29, pointer_data(huge("5000000000", 1, {2})));
	      },
	      [&](frame_s *fp) {
		      struct data *s = pointer_get_data(*frame_pointer(fp, 9));
		      EXPECT_EQ(da_tag(s), DATA_TAG_array_slice);
		      EXPECT_EQ(elements(pointer_data(s)), (ints{2, 3}));
		      // One reference is slot 8's and the other belongs to the slice, which points into
		      // the flat array instead of copying it.
		      EXPECT_EQ(refs(flat), 2u);
		      EXPECT_EQ(*frame_pointer(fp, 15), sole);	// the same object
		      // The slot was the only holder of the pointer array, so nobody else can see that it
		      // was cut down to two elements.
		      EXPECT_EQ(elements(sole), (ints{2, 3}));
		      EXPECT_FALSE(frame_test_flag(fp, 14));
		      ASSERT_NE(*frame_pointer(fp, 17), kept);
		      EXPECT_EQ(elements(*frame_pointer(fp, 17)), (ints{2, 3}));
		      // The copy refers to the elements and not to the array, so slot 16 remains its only
		      // holder.
		      EXPECT_EQ(refs(kept), 1u);
		      EXPECT_EQ(elements(kept), (ints{1, 2, 3, 4}));
		      EXPECT_EQ(elements(*frame_pointer(fp, 19)), (ints{2, 3, 4}));
		      EXPECT_EQ(*frame_pointer(fp, 21), whole);
		      // The array moved from slot 20 to slot 21 without gaining a reference.
		      EXPECT_EQ(refs(whole), 1u);
		      EXPECT_EQ(elements(*frame_pointer(fp, 22)), ints{});
		      EXPECT_EQ(elements(*frame_pointer(fp, 23)), (ints{8, 9}));
		      struct data_function_reference *ref = lazy_ref(*frame_pointer(fp, 28));
		      EXPECT_EQ(ref->u.direct, u_pcode_find_array_sub_function());
		      ASSERT_EQ(ref->n_curried_arguments, 3u);
		      EXPECT_EQ(ref->arguments[0].u.ptr, lazy_array);
		      // The thunk carries the array first, then start and end, in the order in which the
		      // lazily called function takes them.
		      EXPECT_EQ(get_i32(ref->arguments[1].u.slot), 1);
		      EXPECT_EQ(get_i32(ref->arguments[2].u.slot), 4);
		      EXPECT_EQ(elements(*frame_pointer(fp, 30)), (ints{1}));
		      EXPECT_EQ(elements(*frame_pointer(fp, 18)), (ints{1, 2, 3, 4}));
	      });
}

// Skipping drops elements from the front and does not have to evaluate what follows, so a pending
// rest is carried over as the same thunk. The checks compare pointers to tell a reused part from a
// rebuilt one.
TEST(ArraySlow, Skip)
{
	runner r;
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	r.types[10] = r.types[11] = r.types[12] = INT();
	// start slots: 10 = 0, 11 = 1, 12 = 2
	r.a.op(OPCODE_ARRAY_SKIP, {P(8, 11), P(9, 0)});	// into the first part: a new incomplete array
	// Skipping 2 uses up the first part {1, 2} completely, so the result is the rest thunk itself,
	// still unevaluated and with no incomplete array around it.
	r.a.op(OPCODE_ARRAY_SKIP, {P(8, 12), P(13, 0)});	// exactly past the first part: the rest
	r.a.op(OPCODE_ARRAY_SKIP, {P(8, 10), P(14, 0)});	// nothing: the array itself
	// The slot is the only holder of the chain, so the first part is narrowed from {1, 2, 3} to
	// {2, 3} inside the same node.
	r.a.op(OPCODE_ARRAY_SKIP, {P(15, 11), P(16, 2)});	// a dying chain: its node is reused
	// Skipping 2 removes {3, 4}, and the node goes with it. The second array is handed on as it
	// is, with the result slot as its only holder.
	r.a.op(OPCODE_ARRAY_SKIP, {P(17, 12), P(18, 2)});	// a dying chain whose rest is evaluated
	r.a.op(OPCODE_ARRAY_SKIP, {P(19, 11), P(20, 0)});	// a plain array
	pointer_t lazy_array = 0, rest = 0, node = 0, second = 0;
	r.run([&](frame_s *fp) {
		      rest = pending();
		      lazy_array = pointer_data(incomplete(int_flat_array({1, 2}), rest));
		      set_ptr(fp, 8, lazy_array);
		      node = pointer_data(incomplete(int_pointer_array({1, 2, 3}), pending()));
		      set_ptr(fp, 15, node);
		      second = pointer_data(int_flat_array({5, 6}));
		      set_ptr(fp, 17, pointer_data(incomplete(int_flat_array({3, 4}), second)));
		      set_ptr(fp, 19, pointer_data(int_pointer_array({1, 2})));
		      set_i32(fp, 10, 0);
		      set_i32(fp, 11, 1);
		      set_i32(fp, 12, 2);
	      },
	      [&](frame_s *fp) {
		      struct data *a = pointer_get_data(*frame_pointer(fp, 9));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      EXPECT_EQ(elements(da(a, array_incomplete)->first), (ints{2}));
		      EXPECT_EQ(da(a, array_incomplete)->next, rest);
		      EXPECT_EQ(*frame_pointer(fp, 13), rest);
		      EXPECT_EQ(refs(rest), 3u);	// the array, slot 9's array, slot 13
		      EXPECT_EQ(*frame_pointer(fp, 14), lazy_array);
		      // The references are those of slots 8 and 14: a skip of nothing shares the array.
		      EXPECT_EQ(refs(lazy_array), 2u);
		      EXPECT_EQ(*frame_pointer(fp, 16), node);
		      EXPECT_EQ(elements(da(pointer_get_data(node), array_incomplete)->first), (ints{2, 3}));
		      EXPECT_FALSE(frame_test_flag(fp, 15));
		      EXPECT_EQ(*frame_pointer(fp, 18), second);
		      EXPECT_EQ(refs(second), 1u);
		      EXPECT_EQ(elements(*frame_pointer(fp, 20)), (ints{2}));
	      });
}

// A skip of a slice: a dying slot that alone holds it narrows it in place
// and hands it on; any other holder keeps its view, and a skip to the end
// gives an empty array of its own.
TEST(ArraySlow, SkipOfASlice)
{
	// The slices all start as {2, 3, 4}, so a skip of 1 leaves {3, 4}, and a skip of 3 leaves
	// nothing.
	runner r;
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	r.types[10] = r.types[11] = INT();
	// start slots: 10 = 1, 11 = 3
	r.a.op(OPCODE_ARRAY_SKIP, {P(8, 10), P(9, 2)});	// dying, held by the slot alone
	r.a.op(OPCODE_ARRAY_SKIP, {P(12, 10), P(13, 2)});	// dying, held elsewhere too
	r.a.op(OPCODE_ARRAY_SKIP, {P(14, 10), P(15, 0)});	// held alone, not dying
	r.a.op(OPCODE_ARRAY_SKIP, {P(16, 11), P(17, 2)});	// dying, to the end
	// Source and result are the same slot, so the narrowed slice has to survive the clearing of
	// the dying operand.
	r.a.op(OPCODE_ARRAY_SKIP, {P(18, 10), P(18, 2)});	// dying into its own slot
	// The numbers passed to u_array_sub are a start and a count, unlike the start and end of the
	// instruction: from position 1, three elements of {1, 2, 3, 4} give {2, 3, 4}.
	auto slice = [] { return pointer_data(u_array_sub(int_flat_array({1, 2, 3, 4}), 1, 3, true, nullptr)); };
	pointer_t alone = 0, shared = 0, kept = 0, to_end = 0, own = 0;
	r.run([&](frame_s *fp) {
		      alone = slice();
		      set_ptr(fp, 8, alone);
		      shared = slice();
		      // The test keeps a reference besides the slot's, so narrowing in place would be
		      // visible through shared. The instruction has to build another view.
		      set_ptr(fp, 12, pointer_reference_owned(shared));
		      kept = slice();
		      set_ptr(fp, 14, kept);
		      to_end = slice();
		      set_ptr(fp, 16, to_end);
		      own = slice();
		      set_ptr(fp, 18, own);
		      set_i32(fp, 10, 1);
		      set_i32(fp, 11, 3);
	      },
	      [&](frame_s *fp) {
		      // Makes sure that the operand really was a slice; with any other form the checks
		      // below would say nothing about slices.
		      ASSERT_EQ(da_tag(pointer_get_data(alone)), DATA_TAG_array_slice);
		      EXPECT_EQ(*frame_pointer(fp, 9), alone);
		      EXPECT_EQ(elements(alone), (ints{3, 4}));
		      EXPECT_FALSE(frame_test_flag(fp, 8));
		      EXPECT_EQ(refs(alone), 1u);
		      EXPECT_NE(*frame_pointer(fp, 13), shared);
		      EXPECT_EQ(elements(*frame_pointer(fp, 13)), (ints{3, 4}));
		      EXPECT_EQ(elements(shared), (ints{2, 3, 4}));
		      // Slot 12 gave up its reference, so only the test's own remains.
		      EXPECT_EQ(refs(shared), 1u);
		      EXPECT_EQ(elements(*frame_pointer(fp, 15)), (ints{3, 4}));
		      EXPECT_EQ(*frame_pointer(fp, 14), kept);
		      EXPECT_EQ(elements(kept), (ints{2, 3, 4}));
		      EXPECT_EQ(elements(*frame_pointer(fp, 17)), (ints{}));
		      EXPECT_FALSE(frame_test_flag(fp, 16));
		      EXPECT_EQ(*frame_pointer(fp, 18), own);
		      EXPECT_EQ(elements(own), (ints{3, 4}));
	      });
	// Gives back the reference that the test kept for itself, which no slot owns.
	pointer_dereference(shared);
}

// Lazy skips and appends keep the array's first part and put off the rest.
TEST(ArraySlow, Appends)
{
	// In the flags beside the result, 2 marks the first operand as dying and 4 the second. Slot 9
	// is the second operand three times, and only the last of these uses has flag 4, so that order
	// must be kept.
	runner r;
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	r.a.op(OPCODE_ARRAY_APPEND, {P(10, 0), P(8, 9)});	// flat + flat
	r.a.op(OPCODE_ARRAY_APPEND, {P(13, 6), P(11, 12)});	// empty + x, both dying: x itself
	r.a.op(OPCODE_ARRAY_APPEND, {P(16, 0), P(14, 9)});	// incomplete + x: a lazy rest
	r.a.op(OPCODE_ARRAY_APPEND, {P(18, 4), P(17, 9)});	// an exception + x: the exception
	r.a.op(OPCODE_ARRAY_APPEND, {P(21, 0), P(19, 20)});	// x + pending: incomplete
	// The known parts {1} and {2} are joined at once into {1, 2}, and p3 stays as the rest without
	// being evaluated.
	r.a.op(OPCODE_ARRAY_APPEND, {P(24, 0), P(22, 23)});	// x + incomplete: joined at once
	r.a.op(OPCODE_ARRAY_APPEND, {P(26, 0), P(25, 27)});	// pending + x: lazy
	pointer_t first = 0, second = 0, lazy_rest = 0, exc = 0, p2 = 0, p3 = 0, p4 = 0;
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, pointer_data(int_flat_array({1, 2})));
		      second = pointer_data(int_flat_array({3}));
		      set_ptr(fp, 9, second);
		      // Room for one entry with none used makes an empty array of pointers.
		      set_ptr(fp, 11, pointer_data(u_data_alloc_array_pointers_mayfail(1, 0, nullptr, file_line)));
		      set_ptr(fp, 12, pointer_data(int_flat_array({5})));
		      first = pointer_data(int_flat_array({1}));
		      lazy_rest = pending();
		      // The incomplete array takes over the reference to the array, and first remains only
		      // as a pointer to compare with below.
		      set_ptr(fp, 14, pointer_data(incomplete(pointer_get_data(first), lazy_rest)));
		      exc = exception(ERROR_TYPE_ABORT);
		      set_ptr(fp, 17, exc);
		      set_ptr(fp, 19, pointer_data(int_flat_array({1})));
		      p2 = pending();
		      set_ptr(fp, 20, p2);
		      set_ptr(fp, 22, pointer_data(int_flat_array({1})));
		      p3 = pending();
		      set_ptr(fp, 23, pointer_data(incomplete(int_flat_array({2}), p3)));
		      p4 = pending();
		      set_ptr(fp, 25, p4);
		      set_ptr(fp, 27, pointer_data(int_flat_array({9})));
	      },
	      [&](frame_s *fp) {
		      EXPECT_EQ(elements(*frame_pointer(fp, 10)), (ints{1, 2, 3}));
		      EXPECT_EQ(elements(*frame_pointer(fp, 8)), (ints{1, 2}));
		      struct data *x = pointer_get_data(*frame_pointer(fp, 13));
		      EXPECT_EQ(elements(pointer_data(x)), (ints{5}));
		      EXPECT_FALSE(frame_test_flag(fp, 11));
		      EXPECT_FALSE(frame_test_flag(fp, 12));
		      struct data *a = pointer_get_data(*frame_pointer(fp, 16));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      // The first part is the same object as before, so appending to an incomplete array
		      // leaves its known elements uncopied.
		      EXPECT_EQ(da(a, array_incomplete)->first, first);
		      struct data_function_reference *ref = lazy_ref(da(a, array_incomplete)->next);
		      EXPECT_EQ(ref->u.direct, u_pcode_find_array_append_function());
		      ASSERT_EQ(ref->n_curried_arguments, 2u);
		      // The lazy call appends slot 9's array to the old rest and not to the whole array,
		      // which is why its first argument is the rest thunk.
		      EXPECT_EQ(ref->arguments[0].u.ptr, lazy_rest);
		      EXPECT_EQ(ref->arguments[1].u.ptr, second);
		      EXPECT_EQ(*frame_pointer(fp, 18), exc);
		      EXPECT_FALSE(frame_test_flag(fp, 9));
		      EXPECT_EQ(refs(second), 1u);	// only 16's lazy rest holds it
		      a = pointer_get_data(*frame_pointer(fp, 21));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      EXPECT_EQ(elements(da(a, array_incomplete)->first), (ints{1}));
		      EXPECT_EQ(da(a, array_incomplete)->next, p2);
		      a = pointer_get_data(*frame_pointer(fp, 24));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      EXPECT_EQ(elements(da(a, array_incomplete)->first), (ints{1, 2}));
		      EXPECT_EQ(da(a, array_incomplete)->next, p3);
		      ref = lazy_ref(*frame_pointer(fp, 26));
		      EXPECT_EQ(ref->u.direct, u_pcode_find_array_append_function());
		      EXPECT_EQ(ref->arguments[0].u.ptr, p4);
	      });
}

// An array held only by a dying slot may grow in place, and any other must be copied first. The
// flat form takes an unboxed element, the other a pointer. Growing leaves spare room, so repeated
// appends need not allocate each time.
TEST(ArraySlow, AppendOne)
{
	runner r;
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	r.types[9] = T32();
	// All 16 entries are in use, so adding one makes the room double to 32 with 17 used.
	r.a.op(OPCODE_ARRAY_APPEND_ONE_FLAT, {P(10, 2), P(8, 9)});	// sole and full: grown in place to 32
	// An empty array has no elements that fix its form, so the result can be a flat array of the
	// element's type.
	r.a.op(OPCODE_ARRAY_APPEND_ONE_FLAT, {P(12, 2), P(11, 9)});	// empty pointers: flat, room 16
	r.a.op(OPCODE_ARRAY_APPEND_ONE_FLAT, {P(15, 2), P(13, 9)});	// shared: a copy
	r.a.op(OPCODE_ARRAY_APPEND_ONE, {P(18, 6), P(16, 17)});	// sole pointers: grown in place to 16
	r.a.op(OPCODE_ARRAY_APPEND_ONE, {P(21, 0), P(19, 22)});	// kept pointers: a copy
	r.a.op(OPCODE_ARRAY_APPEND_ONE_FLAT, {P(24, 2), P(23, 9)});	// incomplete: a lazy rest
	pointer_t shared = 0, kept = 0, e17 = 0, e22 = 0, first = 0;
	r.run([&](frame_s *fp) {
		      // The arguments after the type are the allocated and the used entries, both 16 here,
		      // so the array has no spare room.
		      struct data *f = u_data_alloc_array_flat_mayfail(T32(), 16, 16, false, nullptr, file_line);
		      for (int32_t i = 0; i < 16; i++)
			      memcpy(da_array_flat(f) + 4 * i, &i, 4);
		      set_ptr(fp, 8, pointer_data(f));
		      set_i32(fp, 9, 99);
		      set_ptr(fp, 11, pointer_data(u_data_alloc_array_pointers_mayfail(1, 0, nullptr, file_line)));
		      shared = pointer_data(int_flat_array({1, 2}));
		      set_ptr(fp, 13, shared);
		      // The second holder makes the array shared: slot 13 may be dying, but slot 14 must
		      // still see {1, 2}.
		      set_ptr(fp, 14, pointer_reference_owned(shared));
		      set_ptr(fp, 16, pointer_data(int_pointer_array({1, 2, 3})));
		      e17 = boxed(7);
		      set_ptr(fp, 17, e17);
		      kept = pointer_data(int_pointer_array({1}));
		      set_ptr(fp, 19, kept);
		      e22 = boxed(8);
		      set_ptr(fp, 22, e22);
		      first = pointer_data(int_flat_array({1}));
		      set_ptr(fp, 23, pointer_data(incomplete(pointer_get_data(first), pending())));
	      },
	      [&](frame_s *fp) {
		      struct data *a = pointer_get_data(*frame_pointer(fp, 10));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_flat);
		      EXPECT_EQ(da(a, array_flat)->n_used_entries, 17u);
		      EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 32u);
		      EXPECT_EQ(element(a, 15), 15);
		      EXPECT_EQ(element(a, 16), 99);
		      EXPECT_FALSE(frame_test_flag(fp, 8));
		      EXPECT_EQ(*frame_pointer(fp, 8), 0u);
		      a = pointer_get_data(*frame_pointer(fp, 12));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_flat);
		      EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 16u);
		      EXPECT_EQ(da(a, array_flat)->type, T32());
		      EXPECT_EQ(elements(pointer_data(a)), (ints{99}));
		      EXPECT_EQ(elements(*frame_pointer(fp, 15)), (ints{1, 2, 99}));
		      EXPECT_EQ(elements(shared), (ints{1, 2}));
		      // Slot 13 released its reference and slot 14 keeps the remaining one.
		      EXPECT_EQ(refs(shared), 1u);
		      a = pointer_get_data(*frame_pointer(fp, 18));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_pointers);
		      EXPECT_EQ(da(a, array_pointers)->n_allocated_entries, 16u);
		      EXPECT_EQ(elements(pointer_data(a)), (ints{1, 2, 3, 7}));
		      // Flag 4 moved the element out of slot 17 into the array, so its count did not
		      // change.
		      EXPECT_EQ(refs(e17), 1u);
		      EXPECT_FALSE(frame_test_flag(fp, 16));
		      EXPECT_FALSE(frame_test_flag(fp, 17));
		      EXPECT_EQ(elements(*frame_pointer(fp, 21)), (ints{1, 8}));
		      EXPECT_EQ(elements(kept), (ints{1}));
		      // Slot 22 was not dying, so the element is now held by that slot and by the new
		      // array.
		      EXPECT_EQ(refs(e22), 2u);
		      a = pointer_get_data(*frame_pointer(fp, 24));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      EXPECT_EQ(da(a, array_incomplete)->first, first);
		      struct data_function_reference *ref = lazy_ref(da(a, array_incomplete)->next);
		      EXPECT_EQ(ref->u.direct, u_pcode_find_array_append_function());
		      // The lazy append joins two arrays, so the single value 99 is wrapped in an array of
		      // one element to serve as the second argument.
		      EXPECT_EQ(elements(ref->arguments[1].u.ptr), (ints{99}));
	      });
}

// Flattening makes one contiguous array with no spare room. An array that is already like that is
// shared instead of copied.
TEST(ArraySlow, Flatten)
{
	runner r;
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	// The five slots match the five elements of the array in slot 10, so the result can be written
	// straight into the frame.
	r.types[11] = type_get_flat_array(T32(), 5, nullptr); // 11..15
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(9, 0), S(8)});	// a b+tree of int32: one flat array
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(11, 2), S(10)});	// into an inline flat array of the same count
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(17, 2), S(16)});	// room to spare, sole and dying: shrunk
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(20, 0), S(18)});	// already contiguous: shared
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(22, 0), S(21)});	// an exception
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(24, 2), S(23)});	// an evaluated incomplete array
	r.a.op(OPCODE_ARRAY_FLATTEN, {P(26, 0), S(25)});	// pointers and flat parts
	pointer_t shared = 0, exc = 0, sole = 0, rec = 0;
	r.run([&](frame_s *fp) {
		      // Joining a flat part with a pointer part gives an array of mixed leaves, whose
		      // boxed 4 and 5 must be unboxed to fit into one flat array.
		      set_ptr(fp, 8, pointer_data(u_array_join(int_flat_array({1, 2, 3}), int_pointer_array({4, 5}), nullptr)));
		      set_ptr(fp, 10, pointer_data(u_array_join(int_flat_array({1, 2}), int_pointer_array({3, 4, 5}), nullptr)));
		      // Eight entries are allocated and three used, so there is spare room for the
		      // flattening to remove.
		      struct data *f = u_data_alloc_array_flat_mayfail(T32(), 8, 3, false, nullptr, file_line);
		      for (int32_t i = 0; i < 3; i++)
			      memcpy(da_array_flat(f) + 4 * i, &i, 4);
		      sole = pointer_data(f);
		      set_ptr(fp, 16, sole);
		      shared = pointer_data(int_flat_array({1, 2}));
		      set_ptr(fp, 18, shared);
		      set_ptr(fp, 19, pointer_reference_owned(shared));
		      exc = exception(ERROR_TYPE_ABORT);
		      set_ptr(fp, 21, exc);
		      set_ptr(fp, 23, pointer_data(incomplete(int_flat_array({1}), pointer_data(int_pointer_array({2})))));
		      // Two leaves of 10 options each: a shared first leaf is not
		      // extended beyond 18 entries.
		      rec = pointer_data(u_data_alloc_option_mayfail(nullptr, file_line));
		      // An option without a payload is not an integer, so these elements must remain
		      // pointers in the flattened result.
		      da(pointer_get_data(rec), option)->option = 1;
		      da(pointer_get_data(rec), option)->pointer = 0;
		      struct data *l[2];
		      for (auto &x : l) {
			      x = u_data_alloc_array_pointers_mayfail(10, 10, nullptr, file_line);
			      for (uint32_t i = 0; i < 10; i++)
				      da(x, array_pointers)->pointer[i] = pointer_reference_owned(rec);
		      }
		      // The extra reference makes the first leaf shared during the join. Without it the
		      // join might extend that leaf in place, and no tree would come out.
		      data_reference(l[0]);
		      struct data *tree = u_array_join(l[0], l[1], nullptr);
		      // Drops the extra reference again, now that the tree holds the leaf.
		      data_dereference(l[0]);
		      ASSERT_EQ(da_tag(tree), DATA_TAG_array_btree);
		      set_ptr(fp, 25, pointer_data(tree));
	      },
	      [&](frame_s *fp) {
		      // The test's own reference must go before the count below, which expects only the 20
		      // of the tree and the 20 of the flattened array. The option stays alive through
		      // these.
		      pointer_dereference(rec);
		      struct data *a = pointer_get_data(*frame_pointer(fp, 9));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_flat);
		      EXPECT_EQ(elements(pointer_data(a)), (ints{1, 2, 3, 4, 5}));
		      EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 5u);
		      // A clear flag means that the elements lie in slots 11 to 15 themselves and not
		      // behind a pointer in slot 11.
		      EXPECT_FALSE(frame_test_flag(fp, 11));
		      for (uint32_t k = 0; k < 5; k++)
			      EXPECT_EQ(get_i32(fp, 11 + k), (int32_t)k + 1);
		      EXPECT_FALSE(frame_test_flag(fp, 10));
		      a = pointer_get_data(*frame_pointer(fp, 17));
		      EXPECT_EQ(elements(pointer_data(a)), (ints{0, 1, 2}));
		      EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 3u);
		      EXPECT_FALSE(frame_test_flag(fp, 16));
		      EXPECT_EQ(*frame_pointer(fp, 20), shared);
		      // Slots 18, 19 and 20 each hold one reference to the same array.
		      EXPECT_EQ(refs(shared), 3u);
		      EXPECT_EQ(*frame_pointer(fp, 22), exc);
		      a = pointer_get_data(*frame_pointer(fp, 24));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_flat);
		      EXPECT_EQ(elements(pointer_data(a)), (ints{1, 2}));
		      a = pointer_get_data(*frame_pointer(fp, 26));
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_pointers);
		      EXPECT_EQ(length(a), 20u);
		      EXPECT_EQ(da(a, array_pointers)->n_allocated_entries, 20u);
		      EXPECT_EQ(da(a, array_pointers)->pointer[19], rec);
		      EXPECT_EQ(refs(rec), 40u);	// the tree's 20 and the new array's 20
	      });
}

// Record, option and array access on an unevaluated value build lazy thunks;
// option queries on an exception pass it on.
TEST(ArraySlow, LazyLoadsAndOptionQueries)
{
	// Slot 8 is read by five instructions, none of which marks it as dying, so each thunk takes a
	// reference of its own to the pending value.
	runner r;
	for (uint32_t s : {8u, 9u, 10u, 12u, 15u})
		r.types[s] = UNK();
	r.types[11] = INT();
	r.types[13] = r.types[16] = type_get_bool();
	r.types[14] = r.types[17] = INT();
	r.a.op(OPCODE_RECORD_LOAD, {P(8, 3), P(9, 0)});
	r.a.op(OPCODE_OPTION_LOAD, {P(8, 2), P(10, 0)});
	r.a.op(OPCODE_ARRAY_LOAD, {P(8, 11), P(12, 0)});
	r.a.op(OPCODE_OPTION_TEST, {P(8, 4), S(13)});
	r.a.op(OPCODE_OPTION_ORD, {P(8, 14)});
	// An exception is already a final value, so there is nothing to put off: both queries return
	// it directly, even into slots typed as bool and int.
	r.a.op(OPCODE_OPTION_TEST, {P(15, 1), S(16)});
	r.a.op(OPCODE_OPTION_ORD, {P(15, 17)});
	pointer_t p = 0, exc = 0;
	r.run([&](frame_s *fp) {
		      p = pending();
		      set_ptr(fp, 8, p);
		      set_i32(fp, 11, 5);
		      exc = exception(ERROR_TYPE_ABORT);
		      set_ptr(fp, 15, exc);
	      },
	      [&](frame_s *fp) {
		      // In the first lookup, 0 stands for a record load, 1 for an option load and 2 for an
		      // option test, followed by the field or option number. That number is part of the
		      // function, so only the value is an argument. An array load needs two, the array and
		      // the index.
		      struct {
			      uint32_t slot;
			      struct module_function *fn;
			      uint32_t n_args;
		      } cases[] = {
			      {9, u_pcode_find_record_option_load_function(0, 3), 1},
			      {10, u_pcode_find_record_option_load_function(1, 2), 1},
			      {12, u_pcode_find_array_load_function(), 2},
			      {13, u_pcode_find_record_option_load_function(2, 4), 1},
			      {14, u_pcode_find_option_ord_function(), 1},
		      };
		      for (auto &c : cases) {
			      // The bool and int slots too must have their flag set, because they now hold a
			      // thunk pointer in place of a plain value.
			      EXPECT_TRUE(frame_test_flag(fp, c.slot)) << c.slot;
			      struct data_function_reference *ref = lazy_ref(*frame_pointer(fp, c.slot));
			      EXPECT_EQ(ref->u.direct, c.fn) << c.slot;
			      ASSERT_EQ(ref->n_curried_arguments, c.n_args) << c.slot;
			      EXPECT_EQ(ref->arguments[0].u.ptr, p) << c.slot;
		      }
		      // One reference belongs to slot 8 and one to each of the five thunks.
		      EXPECT_EQ(refs(p), 6u);
		      EXPECT_EQ(*frame_pointer(fp, 16), exc);
		      EXPECT_EQ(*frame_pointer(fp, 17), exc);
		      EXPECT_EQ(refs(exc), 3u);
	      });
}

/* ---------------------------------------------------------------------- */
/* Lazy results evaluated on the scheduler.                                */
/* ---------------------------------------------------------------------- */

// A function that returns the array {7, 8} of int.
std::unique_ptr<test_function> make_tail()
{
	assembler a;
	a.op(OPCODE_ARRAY_UNICODE, {P(2, 2)});
	for (uint32_t v : {7u, 8u}) {
		// The elements follow the instruction as 32-bit values in two 16-bit code words, the low
		// half first, so 7 is written as 7, 0.
		a.code.push_back((uint16_t)v);
		a.code.push_back((uint16_t)(v >> 16));
	}
	// The move flag passes the slot's reference on to the caller, so the slot needs no release of
	// its own.
	a.op(OPCODE_RETURN, {P(2, RETURN_FLAG_MOVE)});
	test_function::layout l;
	// The layout has one type for each of the four slots. Slots 0 and 1 are left without a type,
	// and the function's own values begin at slot 2.
	l.types.assign(4, nullptr);
	l.types[2] = UNK();
	return std::make_unique<test_function>(a.finish(), 4, "t_tail", l);
}

// A function that returns option 3 without a payload.
std::unique_ptr<test_function> make_option()
{
	assembler a;
	a.op(OPCODE_OPTION_CREATE_EMPTY, {P(2, 3)});
	a.op(OPCODE_RETURN, {P(2, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.types.assign(4, nullptr);
	l.types[2] = UNK();
	return std::make_unique<test_function>(a.finish(), 4, "t_option", l);
}

// A function of one array argument that runs one strict instruction on it
// into slot 3, releases the argument and returns slot 3.
std::unique_ptr<test_function> make_strict(unsigned op, uint32_t flags, const struct type *result_type)
{
	assembler a;
	// The operand order differs: the length instruction names its source and then its result, with
	// the flags last, while flattening names its result and flags first and its source last.
	if (op == OPCODE_ARRAY_LEN)
		a.op(op, {P(2, 3), S(flags)});
	else
		a.op(op, {P(3, flags), S(2)});
	// The instruction above does not consume the argument, so it has to be released here, before
	// the return, or its reference would leak.
	a.op(OPCODE_DEREFERENCE_CLEAR, {S(2)});
	a.op(OPCODE_RETURN, {P(3, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.types.assign(4, nullptr);
	l.types[2] = UNK();
	l.types[3] = result_type;
	l.args = {{2, true}};
	return std::make_unique<test_function>(a.finish(), 4, "t_strict", l);
}

pointer_t call_with(test_function &f, pointer_t arg)
{
	// The array is bound as the single curried argument of a direct reference, and the thunk takes
	// over both. The thunk points to f.entry, so f must outlive it.
	struct data *ref = u_data_alloc_function_reference_mayfail(1, nullptr, file_line);
	da(ref, function_reference)->u.direct = &f.entry;
	u_data_fill_function_reference(ref, 0, arg);
	struct thunk *t;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &t, nullptr));
	return pointer_thunk(t);
}

// {1, 2, 3} followed lazily by {7, 8}.
pointer_t lazy_array(test_function &tail)
{
	return pointer_data(incomplete(int_flat_array({1, 2, 3}), lazy_call(tail)));
}

// Every lazy operation here is chosen so that the first part {1, 2, 3} alone cannot answer it. The
// rest {7, 8} has to be evaluated, which makes five elements in all.
TEST(ArraySlowSched, LazyResultsAndStrictWaits)
{
	// These functions are declared ahead of the results so that they live until the thunks that
	// refer to them have been released.
	auto tail = make_tail();
	auto strict_len = make_strict(OPCODE_ARRAY_LEN, 1, INT());
	auto strict_flatten = make_strict(OPCODE_ARRAY_FLATTEN, 0, UNK());
	auto option = make_option();
	std::vector<pointer_t> results;
	runner r;
	for (uint32_t s = 8; s < 31; s++)
		r.types[s] = UNK();
	for (uint32_t s : {13u, 14u, 16u, 18u, 20u})
		r.types[s] = INT();
	r.types[19] = r.types[23] = type_get_bool();
	r.types[24] = INT();
	r.a.op(OPCODE_ARRAY_LEN, {P(8, 9), S(0)});
	r.a.op(OPCODE_ARRAY_APPEND, {P(10, 0), P(8, 12)});
	// The range 2 to 5 takes the 3 from the first part and both elements of the rest, giving {3,
	// 7, 8}.
	r.a.op(OPCODE_ARRAY_SUB, {P(8, 13), P(14, 11), S(0)});
	// Index 4 lies past the first part, at position 1 of the rest, so the result is 8.
	r.a.op(OPCODE_ARRAY_LOAD, {P(8, 16), P(17, 0)});
	r.a.op(OPCODE_ARRAY_LEN_GREATER_THAN, {P(8, 18), P(19, 0)});
	r.a.op(OPCODE_ARRAY_SKIP, {P(8, 20), P(21, 0)});
	r.a.op(OPCODE_OPTION_TEST, {P(22, 3), S(23)});
	r.a.op(OPCODE_OPTION_ORD, {P(22, 24)});
	// The value is option 3, so loading option 1 must end in an error once the function has run.
	r.a.op(OPCODE_OPTION_LOAD, {P(22, 1), P(25, 0)});
	r.run([&](frame_s *fp) {
		      set_ptr(fp, 8, lazy_array(*tail));
		      set_ptr(fp, 22, lazy_call(*option));
		      set_ptr(fp, 12, pointer_data(int_flat_array({9})));
		      set_i32(fp, 13, 2);
		      set_i32(fp, 14, 5);
		      set_i32(fp, 16, 4);
		      set_i32(fp, 18, 4);
		      set_i32(fp, 20, 4);
	      },
	      [&](frame_s *fp) {
		      // The slots are taken in this order, so results 0 to 7 are the length, the
		      // sub-array, the loaded element, the comparison, the skip, the option test, the
		      // option number and the option load. The extra references keep them alive after the
		      // frame has gone.
		      for (uint32_t s : {9u, 11u, 17u, 19u, 21u, 23u, 24u, 25u})
			      results.push_back(pointer_reference_owned(*frame_pointer(fp, s)));
		      // The appended array's rest.
		      struct data *a = pointer_get_data(*frame_pointer(fp, 10));
		      // A failed ASSERT inside the lambda leaves only the lambda. The size check after the
		      // run then stops the test, since the ninth result would be missing.
		      ASSERT_EQ(da_tag(a), DATA_TAG_array_incomplete);
		      EXPECT_EQ(elements(da(a, array_incomplete)->first), (ints{1, 2, 3}));
		      results.push_back(pointer_reference_owned(da(a, array_incomplete)->next));
	      });
	ASSERT_EQ(results.size(), 9u);
	// Results 9 and 10 are calls whose functions wait for the whole array inside a strict
	// instruction, each with a lazy array of its own.
	results.push_back(call_with(*strict_len, lazy_array(*tail)));
	results.push_back(call_with(*strict_flatten, lazy_array(*tail)));
	for (pointer_t p : results)
		EXPECT_TRUE(pointer_is_thunk(p));
	// The first round may only build the runtime's functions: nothing waits
	// for the calls that need them, so they are started again.
	for (int round = 0; round < 3; round++) {
		// A result that is still a function call thunk has not been started. The loop ends early
		// once none is left, and gives up after three rounds, so a call that stays unstarted fails
		// the checks below instead of hanging the test.
		bool unstarted = false;
		for (pointer_t p : results)
			unstarted |= pointer_is_thunk(p) && pointer_get_thunk(p)->tag == THUNK_TAG_FUNCTION_CALL;
		if (!unstarted)
			break;
		run_thunks(results, 2);
	}
	EXPECT_EQ(unbox(results[0]), 5);
	EXPECT_EQ(elements(results[1]), (ints{3, 7, 8}));
	EXPECT_EQ(unbox(results[2]), 8);
	// A thunk must not be read as data, so the test stops here if the comparison was not
	// evaluated.
	ASSERT_FALSE(pointer_is_thunk(results[3]));
	EXPECT_EQ(da(pointer_get_data(results[3]), option)->option, 1u);	// a boxed true
	EXPECT_EQ(elements(results[4]), (ints{8}));
	ASSERT_FALSE(pointer_is_thunk(results[5]));
	EXPECT_EQ(da(pointer_get_data(results[5]), option)->option, 1u);	// option 3 is option 3
	EXPECT_EQ(unbox(results[6]), 3);
	EXPECT_EQ(error_type_of(results[7]), ERROR_TYPE_OPTION_DOESNT_MATCH);
	// The rest of the append is itself the lazy append of {9} to {7, 8}, and does not include the
	// first part.
	EXPECT_EQ(elements(results[8]), (ints{7, 8, 9}));
	EXPECT_EQ(unbox(results[9]), 5);
	ASSERT_FALSE(pointer_is_thunk(results[10]));
	EXPECT_EQ(da_tag(pointer_get_data(results[10])), DATA_TAG_array_flat);
	EXPECT_EQ(elements(results[10]), (ints{1, 2, 3, 7, 8}));
	// Releases both the references taken from the frame and the two strict calls while the
	// functions are still alive.
	for (pointer_t p : results)
		pointer_dereference(p);
}

}
