// Constructors, size limits, thunk results and curried arguments.
#include "tests/data/data_fixture.h"
#include "tests/support/test_child.h"

#include <functional>

using namespace data_fixture;

namespace {

class DataObjectTest : public DataTest {};

TEST_F(DataObjectTest, SizeLimits)
{
	static const struct type zero_size = { TYPE_TAG_FLAT_ARRAY, 1, 0, 0, 1 };
	error_value err;
	// The counts sit at the edge of a 32-bit size: 0x40000000 elements of 4 bytes make exactly
	// 2^32, and 20 + 0x3FFFFFFB * 4 is 2^32 as well, while one pointer fewer would still fit.
	struct {
		const char *what;
		std::function<struct data *()> alloc;
		unsigned cls, type;
	} cases[] = {
		{ "flat array", [&] { return u_data_alloc_array_flat_mayfail(t_int32(), 0x40000000, 0, false, &err, file_line); }, 2, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW },
		{ "pointer array", [&] { return u_data_alloc_array_pointers_mayfail(0x3FFFFFFB, 0, &err, file_line); }, 1, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW },
		{ "function reference", [&] { return u_data_alloc_function_reference_mayfail(0x1FFFFFFE, &err, file_line); }, 1, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW },
	};
	for (auto &c : cases) {
		// The type is preset to one that no case expects, so an allocator that returned null
		// without filling err would fail the type check.
		err = error_value_make(1, ERROR_TYPE_UNKNOWN_ERROR, 0);
		EXPECT_EQ(c.alloc(), nullptr) << c.what;
		EXPECT_EQ(err.error_class, c.cls) << c.what;
		EXPECT_EQ(err.error_type, c.type) << c.what;
	}
	// Without an error to fill, the same request ends the process with status 127, hence the
	// spawned child.
	EXPECT_EXIT_SPAWNED(u_data_alloc_array_pointers_mayfail(0x3FFFFFFB, 0, nullptr, file_line), ::testing::ExitedWithCode(127),
			    "allocation size overflow: 20 \\+ 1073741819 \\* 4");

	// Room for 4 bytes at least; the capacity is what the block holds.
	struct data *a = u_data_alloc_array_flat_mayfail(t_int32(), 0, 0, false, nullptr, file_line);
	EXPECT_GE(da(a, array_flat)->n_allocated_entries, 1u);
	EXPECT_EQ(da(a, array_flat)->n_used_entries, 0u);
	data_dereference(a);
	// Asked for exactly the used count: exactly that.
	a = u_data_alloc_array_flat_mayfail(t_int32(), 3, 3, true, nullptr, file_line);
	EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 3u);
	data_dereference(a);
	// Elements of size 0 never divide.
	a = u_data_alloc_array_flat_mayfail(&zero_size, 10, 5, false, nullptr, file_line);
	// The byte size of the block cannot tell how many empty elements fit, so the requested 10 has
	// to come back as it is.
	EXPECT_EQ(da(a, array_flat)->n_allocated_entries, 10u);
	data_dereference(a);

	struct data *p = u_data_alloc_array_pointers_mayfail(2, 0, nullptr, file_line);
	EXPECT_GE(da(p, array_pointers)->n_allocated_entries, 2u);
	EXPECT_EQ(da(p, array_pointers)->pointer, da(p, array_pointers)->pointer_array);
	data_dereference(p);
}

TEST_F(DataObjectTest, ThunkResults)
{
	struct thunk *r[3];
	struct data *f = u_data_alloc_function_reference_mayfail(0, nullptr, file_line);
	ASSERT_TRUE(u_thunk_alloc_function_call(pointer_data(f), 1, r, nullptr));
	EXPECT_EQ(r[0]->tag, THUNK_TAG_FUNCTION_CALL);
	EXPECT_EQ(tk_call(r[0])->u.function_reference, pointer_data(f));
	EXPECT_EQ(tk_call(r[0])->n_results, 1u);
	// The thunk took over the reference to f, so this one call releases both.
	pointer_dereference(pointer_thunk(r[0]));

	struct execution_control ex{};
	// The thunk and ex point at each other with plain pointers; there is no counted reference to
	// drop, so the block is freed directly below.
	ASSERT_TRUE(u_thunk_alloc_blackhole(&ex, 1, r, nullptr));
	EXPECT_EQ(ex.thunk, r[0]);
	EXPECT_EQ(tk_call(r[0])->u.execution_control, &ex);
	mem_free_aligned(r[0]);
}

TEST_F(DataObjectTest, OutOfMemoryException)
{
	EXPECT_EQ(u_out_of_memory_ptr.md, nullptr);
	EXPECT_EQ(u_out_of_memory_ptr.fd, nullptr);
	// ASSERT, because the next line treats the pointer as a thunk. The thunk belongs to the
	// runtime, so the test only reads it and drops no reference.
	ASSERT_TRUE(pointer_is_thunk(u_out_of_memory_ptr.function));
	struct thunk *t = pointer_get_thunk(u_out_of_memory_ptr.function);
	EXPECT_EQ(t->tag, THUNK_TAG_EXCEPTION);
	EXPECT_EQ(tk_exception(t)->err.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(tk_exception(t)->err.error_type, ERROR_TYPE_OUT_OF_MEMORY);
	EXPECT_TRUE(pointer_is_thunk(da(u_top_frame_marker, function)->codegen));
}

// A function whose frame has slots: 1 boxed, 2 int32, 3 boxed, 4 int32,
// and whose four arguments go to slots 1..4 in that order.
struct data *make_callee()
{
	static struct data *d;
	if (d)
		return d;
	d = (struct data *)mem_calign(data_function_offset, 16, nullptr);
	refcount_set_permanent(&d->refcount_);
	d->tag = DATA_TAG_function;
	struct data_function *f = da(d, function);
	// Five units before the frame pointer for the header, then slots 0 to 4; buf in the test below
	// has the same 5 + 5 layout.
	f->frame_slots = 5 + 5;
	f->n_arguments = 4;
	f->slot_types = (const struct type **)mem_calloc(5 * sizeof(struct type *), nullptr);
	f->slot_types[1] = t_unknown();
	f->slot_types[2] = t_int32();
	f->slot_types[3] = t_unknown();
	f->slot_types[4] = t_int32();
	f->args = (struct local_arg *)mem_calloc(4 * sizeof(struct local_arg), nullptr);
	for (uint32_t i = 0; i < 4; i++)
		f->args[i].slot = i + 1;
	f->function_name = (char *)"callee";
	kept().frees.push_back([] {
		mem_free(da(d, function)->slot_types);
		mem_free(da(d, function)->args);
		mem_free_aligned(d);
	});
	return d;
}

// The chain holds arguments 2 and 3 in its first link and 0 and 1 in the
// indirect target: the copy numbers them from the last down.
TEST_F(DataObjectTest, CurriedArgumentsIntoFrame)
{
	// When outer is shared, the copy must leave the references intact and take its own count on
	// res; when it is not, the pointer may be moved out.
	for (bool shared : { false, true }) {
		static struct module_function mf;
		struct data *inner = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
		da(inner, function_reference)->u.direct = &mf;
		struct data *res = make_resource();
		// Traced through: inner holds { res, 1 } and outer { 2, 3 }, so slots 1 to 4 receive res,
		// 1, 2 and 3. Slot 3 has the unknown type, so the 2 must arrive boxed, while 1 and 3 go
		// flat into int32 slots.
		u_data_fill_function_reference(inner, 0, pointer_data(res));
		int32_t one = 1;
		u_data_fill_function_reference_flat(inner, 1, t_int32(), (const unsigned char *)&one);
		struct data *outer = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
		da(outer, function_reference)->is_indirect = 1;
		da(outer, function_reference)->u.indirect = pointer_data(inner);
		int32_t two = 2, three = 3;
		u_data_fill_function_reference_flat(outer, 0, t_int32(), (const unsigned char *)&two);
		u_data_fill_function_reference_flat(outer, 1, t_int32(), (const unsigned char *)&three);
		if (shared)
			data_reference(outer);

		alignas(4) frame_t buf[5 + 5] = {};
		frame_s *fp = buf + 5;
		// The header has to name the callee before the copy, since the frame is what leads to the
		// slot types.
		frame_get_header(fp)->function = make_callee();
		u_copy_from_function_reference_to_frame(fp, outer, 4, true);

		EXPECT_TRUE(frame_test_flag(fp, 1));
		EXPECT_EQ(*frame_pointer(fp, 1), pointer_data(res));
		EXPECT_FALSE(frame_test_flag(fp, 2));
		EXPECT_EQ(*(int32_t *)frame_var(fp, 2), 1);
		ASSERT_TRUE(frame_test_flag(fp, 3));
		struct data *boxed = pointer_get_data(*frame_pointer(fp, 3));
		EXPECT_EQ(boxed->tag, DATA_TAG_flat);
		EXPECT_EQ(*(int32_t *)da_flat(boxed), 2);
		EXPECT_EQ(*(int32_t *)frame_var(fp, 4), 3);
		if (shared) {
			// A count of 0 means one holder and 1 means two: here both inner and the frame hold
			// res.
			EXPECT_EQ(da(inner, function_reference)->arguments[0].u.ptr, pointer_data(res));
			EXPECT_EQ(refcount_get_nonatomic(&res->refcount_), 1u);
			data_dereference(outer);
		} else {
			// The pointer was moved: inner's argument is zeroed, so freeing inner later does not
			// release res, and the frame is the sole holder.
			EXPECT_EQ(da(inner, function_reference)->arguments[0].u.ptr, 0u);
			EXPECT_EQ(refcount_get_nonatomic(&res->refcount_), 0u);
		}
		data_dereference(outer);
		// Nothing unwinds the plain array buf, so the two pointers stored in it are released by
		// hand.
		data_dereference(boxed);
		data_dereference(res);
	}
}

TEST_F(DataObjectTest, CurriedInt64IsBoxed)
{
	struct data *f = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
	static struct module_function mf;
	da(f, function_reference)->u.direct = &mf;
	// The value needs more than 32 bits. Its 8 bytes are replaced by a pointer to a flat object,
	// whereas the int8 below stays inline under its own tag.
	int64_t big = 0x123456789LL;
	u_data_fill_function_reference_flat(f, 0, &type_builtin[TYPE_TAG_FIXED + 6], (const unsigned char *)&big);
	int8_t small = -3;
	u_data_fill_function_reference_flat(f, 1, &type_builtin[TYPE_TAG_FIXED + 0], (const unsigned char *)&small);
	struct function_argument *a = da(f, function_reference)->arguments;
	ASSERT_EQ(a[0].tag, TYPE_TAG_pointer);
	EXPECT_EQ(pointer_get_data(a[0].u.ptr)->tag, DATA_TAG_flat);
	EXPECT_EQ(memcmp(da_flat(pointer_get_data(a[0].u.ptr)), &big, 8), 0);
	EXPECT_EQ(a[1].tag, TYPE_TAG_FIXED + 0);
	EXPECT_EQ((int8_t)a[1].u.slot[0], -3);
	data_dereference(f);

	// A null reference (its allocation failed) only drops the pointer.
	int before = resources_closed();
	// The call takes over the resource even though there is nowhere to store it, so it must be
	// closed and the count grows by 1.
	u_data_fill_function_reference(nullptr, 0, pointer_data(make_resource()));
	EXPECT_EQ(resources_closed() - before, 1);
}

} // namespace
