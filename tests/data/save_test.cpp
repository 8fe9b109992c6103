// How objects describe themselves to the cache writer.
#include "tests/data/data_fixture.h"

#include "data/data-save.h"

using namespace data_fixture;

namespace {

class SaveTest : public DataTest {};

// Fields other than `ok` mean something only when `ok` is true. The `field` pointers in `subs`
// point into the described object, or into what it refers to, so they must be used before that
// object is dropped.
struct description {
	bool ok;
	size_t align, size;
	std::vector<save_descriptor> subs;
	bool writeable;
};

// Not a pure query: `u_data_save` prepares the object while describing it, dropping an exception's
// trace or moving array entries, so tests check the object again after this call.
description describe(void *obj)
{
	description d{};
	struct save_descriptor *subs = nullptr;
	size_t n = 0;
	d.ok = u_data_save(obj, 0, &d.align, &d.size, &subs, &n, &d.writeable);
	if (d.ok && subs)
		d.subs.assign(subs, subs + n);
	// The descriptor array belongs to the caller. The copy in `d.subs` outlives it, which lets a
	// test go on to call a descriptor's walker.
	if (subs)
		mem_free(subs);
	return d;
}

// It is the error class that bars the exception here: the next test saves one of class
// `ERROR_CLASS_OPERATION`.
TEST_F(SaveTest, Refusals)
{
	struct execution_control ex{};
	struct thunk *bh[1];
	ASSERT_TRUE(u_thunk_alloc_blackhole(&ex, 1, bh, nullptr));
	struct data *res = make_resource();
	struct thunk *oom = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), "x", nullptr, nullptr, file_line);
	struct {
		const char *what;
		void *obj;
	} cases[] = { { "blackhole", bh[0] }, { "resource", res }, { "transient exception", oom } };
	for (const auto &c : cases)
		EXPECT_FALSE(describe(c.obj).ok) << c.what;
	// Freed as a raw block: dropping the last reference of a blackhole would only turn it into a
	// dereferenced one, kept alive and counted until its evaluation ends.
	mem_free_aligned(bh[0]);
	data_dereference(res);
	pointer_dereference(pointer_thunk(oom));
}

// A saved exception keeps its message and loses its stack trace.
TEST_F(SaveTest, ExceptionWithoutTrace)
{
	struct data *fn = make_function(10, "f", make_md("m"), { { 0, 7 } });
	struct execution_control ex{};
	frame_s *fp = u_stack_alloc(&ex, fn, nullptr);
	struct thunk *e = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), "oops", fp, da(fn, function)->code, file_line);
	// Makes sure there is a trace to lose. Without a captured entry the zero checked after
	// `describe` would prove nothing.
	ASSERT_EQ(tk_exception(e)->tr.trace_n, 1u);
	description d = describe(e);
	ASSERT_TRUE(d.ok);
	EXPECT_FALSE(d.writeable);
	EXPECT_EQ(d.align, 4u);
	EXPECT_EQ(d.size, DATA_PAYLOAD_OFFSET + sizeof(struct thunk_exception));
	EXPECT_EQ(tk_exception(e)->tr.trace_n, 0u);
	EXPECT_EQ(tk_exception(e)->tr.trace, nullptr);
	ASSERT_EQ(d.subs.size(), 1u);
	EXPECT_EQ(d.subs[0].walker, &save_walker_raw);
	EXPECT_EQ(d.subs[0].field, &tk_exception(e)->msg);
	EXPECT_EQ(d.subs[0].align, 1u);
	// Four characters of "oops" and the terminating zero.
	EXPECT_EQ(d.subs[0].size, 5u);
	pointer_dereference(pointer_thunk(e));
	u_stack_free(ex.stack);
}

// Of three results one is no longer wanted: only the other two are described.
TEST_F(SaveTest, ResultWithUnwantedResult)
{
	struct thunk *t = thunk_alloc(THUNK_TAG_RESULT, 3, nullptr, file_line);
	for (int i = 0; i < 3; i++)
		tk_call(t)->results[i].ptr = pointer_data(make_int32(i));
	// Result 1 keeps its pointer, so only the cleared `wanted` can be why it is left out. The
	// block size still counts all three results.
	tk_call(t)->results[1].wanted = 0;
	description d = describe(t);
	ASSERT_TRUE(d.ok);
	EXPECT_TRUE(d.writeable);
	EXPECT_EQ(d.size, DATA_PAYLOAD_OFFSET + offsetof(struct thunk_call, results) + 3 * sizeof(struct thunk_result));
	ASSERT_EQ(d.subs.size(), 2u);
	EXPECT_EQ(d.subs[0].field, &tk_call(t)->results[0].ptr);
	EXPECT_EQ(d.subs[1].field, &tk_call(t)->results[2].ptr);
	EXPECT_EQ(d.subs[0].walker, &save_walker_pointer);
	// All three values are dropped by hand, the unwanted one too, because the raw free below does
	// not look inside the thunk.
	for (int i = 0; i < 3; i++)
		pointer_dereference(tk_call(t)->results[i].ptr);
	mem_free_aligned(t);
}

TEST_F(SaveTest, ArraysAreCompacted)
{
	struct data *a = u_data_alloc_array_pointers_mayfail(4, 3, nullptr, file_line);
	struct data_array_pointers *p = da(a, array_pointers);
	for (int i = 0; i < 3; i++)
		p->pointer[i] = pointer_data(make_int32(i));
	pointer_t second = p->pointer[1], third = p->pointer[2];
	// Takes the first element off the way a slice would: the start moves on by one, leaving 2
	// entries used and room for 3. Describing must move both back to the start of `pointer_array`
	// and cut the room to 2, giving 20 + 2 * 4 bytes.
	pointer_dereference(p->pointer[0]);
	p->pointer++;
	p->n_used_entries = 2;
	p->n_allocated_entries--;
	description d = describe(a);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(p->pointer, p->pointer_array);
	EXPECT_EQ(p->n_allocated_entries, 2u);
	EXPECT_EQ(p->pointer_array[0], second);
	EXPECT_EQ(p->pointer_array[1], third);
	EXPECT_EQ(d.size, 20u + 8);
	ASSERT_EQ(d.subs.size(), 2u);
	EXPECT_EQ(d.subs[1].field, &p->pointer_array[1]);
	data_dereference(a);

	// Room for 100 elements with 3 in use is cut to 3, so the block takes 20 + 3 * 2 bytes. The
	// elements lie inside it, and the type alone needs a descriptor.
	struct data *f = u_data_alloc_array_flat_mayfail(&type_builtin[TYPE_TAG_FIXED + 2], 100, 3, true, nullptr, file_line);
	d = describe(f);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(da(f, array_flat)->n_allocated_entries, 3u);
	EXPECT_EQ(d.size, 20u + 6);
	EXPECT_EQ(d.align, 4u);
	ASSERT_EQ(d.subs.size(), 1u);
	EXPECT_EQ(d.subs[0].walker, &save_walker_type);
	data_dereference(f);
}

// A direct reference is described through its module_function: the record
// itself (writeable) and both designators as raw blocks.
TEST_F(SaveTest, FunctionReferenceThroughModuleFunction)
{
	static struct module_function mf;
	mf.md = make_md("lib/x");
	// An 8-byte head, then three 4-byte words: two entries and one specialisation. The size of the
	// second raw block below comes from the same sum.
	auto *fd = (struct function_designator *)mem_calloc(8 + 3 * 4, nullptr);
	fd->n_entries = 2;
	fd->n_specialisation = 1;
	mf.fd = fd;
	struct data *f = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
	da(f, function_reference)->u.direct = &mf;
	u_data_fill_function_reference(f, 0, pointer_data(make_int32(1)));
	int32_t v = 2;
	u_data_fill_function_reference_flat(f, 1, t_int32(), (const unsigned char *)&v);
	description d = describe(f);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(d.size, 20u + 16);
	ASSERT_EQ(d.subs.size(), 2u);
	EXPECT_EQ(d.subs[0].walker, &save_walker_module_function);
	// Only argument 0 is a pointer. The flat argument 1 is stored within the 20 + 2 * 8 bytes and
	// gets no descriptor.
	EXPECT_EQ(d.subs[1].walker, &save_walker_pointer);

	size_t align, size, n;
	struct save_descriptor *subs;
	bool writeable;
	ASSERT_TRUE(d.subs[0].walker->describe(&d.subs[0], &align, &size, &subs, &n, &writeable));
	EXPECT_EQ(size, 12u);
	EXPECT_TRUE(writeable);
	ASSERT_EQ(n, 2u);
	// "lib/x" has 5 characters, on top of 10 bytes that do not depend on the path.
	EXPECT_EQ(subs[0].size, 5u + 10);
	EXPECT_EQ(subs[1].size, 3u * 4 + 8);
	mem_free(subs);
	// A record without its function designator cannot be described. The local `fd` still holds the
	// block for the free at the end.
	mf.fd = nullptr;
	EXPECT_FALSE(d.subs[0].walker->describe(&d.subs[0], &align, &size, &subs, &n, &writeable));
	data_dereference(f);
	mem_free(fd);
}

TEST_F(SaveTest, RecordsAndTypes)
{
	struct record_definition *def = make_definition({ nullptr, t_unknown(), t_int32(), t_unknown() });
	struct data *r = u_data_alloc_record_mayfail(def, nullptr, file_line);
	frame_s *b = da_record_frame(r);
	// Clears the flag bytes of the four slots, which take up slot 0; that is why the definition
	// has no type there. Slot 2 is flat and stays unflagged, so its unset value is never followed
	// as a pointer.
	memset(b, 0, 4);
	*frame_pointer(b, 1) = pointer_data(make_int32(1));
	frame_set_flag(b, 1);
	*frame_pointer(b, 3) = pointer_data(make_int32(3));
	frame_set_flag(b, 3);
	description d = describe(r);
	ASSERT_TRUE(d.ok);
	EXPECT_EQ(d.size, 12u + 16);
	ASSERT_EQ(d.subs.size(), 3u);
	EXPECT_EQ(d.subs[0].walker, &save_walker_type);
	// Pointer slots come after the type and from the highest down: slot 3, then slot 1.
	EXPECT_EQ(d.subs[1].field, frame_pointer(b, 3));
	EXPECT_EQ(d.subs[2].field, frame_pointer(b, 1));

	size_t align, size, n;
	struct save_descriptor *subs;
	bool writeable;
	ASSERT_TRUE(save_walker_type.describe(&d.subs[0], &align, &size, &subs, &n, &writeable));
	EXPECT_EQ(size, offsetof(struct record_definition, types) + 4 * sizeof(struct type *));
	// One raw block and the types at indexes 1 to 3; the null type at index 0 gets no descriptor.
	ASSERT_EQ(n, 4u);
	EXPECT_EQ(subs[0].walker, &save_walker_raw);
	EXPECT_EQ(subs[0].size, 3u * 4);
	EXPECT_EQ(subs[3].field, (void *)&def->types[3]);
	mem_free(subs);
	data_dereference(r);

	const struct type *builtin = t_int32();
	// The walker takes the address of the variable holding the type pointer, not the type itself.
	// A built-in type is described whole in 5 bytes, with nothing further to follow.
	struct save_descriptor sd = { &save_walker_type, (void *)&builtin, 0, 0 };
	ASSERT_TRUE(save_walker_type.describe(&sd, &align, &size, &subs, &n, &writeable));
	EXPECT_EQ(size, 5u);
	EXPECT_EQ(align, 1u);
	EXPECT_EQ(n, 0u);
}

TEST_F(SaveTest, Relocation)
{
	// The index holds half the offset under a set top bit. Moving by 0x200 adds 0x100 to the low
	// part, 0x800 to 0x900, and must leave the top bit alone.
	uint32_t index = 0x80000000u | (0x1000u >> 1);
	save_walker_index.relocate(&index, 0x200);
	EXPECT_EQ(index, 0x80000000u | (0x1200u >> 1));
	// An odd value shows that the lowest bit survives the move.
	pointer_t p = 0x3001;
	save_walker_pointer.relocate(&p, 0x100);
	EXPECT_EQ(p, 0x3101u);
	EXPECT_TRUE(save_walker_pointer.test(&p));

	pointer_t root = pointer_data(make_int32(1));
	struct save_descriptor *stack;
	size_t n;
	ASSERT_TRUE(u_data_save_init_stack(&root, &stack, &n));
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(stack[0].walker, &save_walker_pointer);
	EXPECT_EQ(stack[0].walker->get(&stack[0]), pointer_get_data(root));
	unsigned char copy[16];
	memcpy(copy, pointer_get_data(root), sizeof copy);
	// Only the copy becomes permanent. The original keeps its ordinary count, so the drop at the
	// end still frees it.
	stack[0].walker->on_copy(copy);
	EXPECT_TRUE(refcount_is_permanent((refcount_t *)copy));
	mem_free(stack);
	pointer_dereference(root);
}

} // namespace
