// Small builders shared by the value-model tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/error.h"
#include "base/mem_al.h"
#include "data/data.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "tests/support/kept_objects.h"
#include "tests/support/capture.h"
#include "tests/support/runtime.h"

namespace data_fixture {

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);
KEPT_OBJECTS_AFTER_THE_RUNTIME;

class DataTest : public ::testing::Test {};

// Resources whose destructor counts how often it ran: a leaf whose freeing
// the tests can observe.
inline std::atomic<int> &resources_closed()
{
	// Nothing here resets the counter, so a test reads it before the action and checks the
	// difference. The static inside an inline function is a single object for the whole program.
	static std::atomic<int> n{0};
	return n;
}

inline bool count_close(struct data *)
{
	resources_closed()++;
	return true;
}

inline struct data *make_resource()
{
	return u_data_alloc_resource_mayfail(4, count_close, nullptr, file_line);
}

inline struct data *make_int32(int32_t v)
{
	return u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
}

// A record definition with the given slot types (slot 0 holds the flag bytes)
// and one field per typed slot. Lives as long as the test program.
inline struct record_definition *make_definition(const std::vector<const struct type *> &slot_types)
{
	// Element i of the vector becomes slot i; a null element takes up a slot but gets no field.
	// For { nullptr, unknown, int32, unknown } n_slots is 4, the map is { 1, 2, 3 } and n_entries
	// is 3.
	size_t n = slot_types.size();
	auto *def = (struct record_definition *)mem_calloc(sizeof(struct record_definition) + n * sizeof(struct type *), nullptr);
	def->base = type_builtin[TYPE_TAG_UNKNOWN];
	def->base.tag = TYPE_TAG_RECORD;
	def->n_slots = (uint32_t)n;
	def->alignment = 4;
	std::vector<int32_t> map;
	for (size_t i = 0; i < n; i++) {
		def->types[i] = slot_types[i];
		if (slot_types[i])
			map.push_back((int32_t)i);
	}
	def->n_entries = (uint32_t)map.size();
	// The extra 4 bytes keep the request above zero when no slot has a type.
	def->entry_to_slot = (int32_t *)mem_alloc(map.size() * 4 + 4, nullptr);
	memcpy(def->entry_to_slot, map.data(), map.size() * 4);
	// The map is freed first, because its address is read from def.
	kept().frees.push_back([def] {
		mem_free(def->entry_to_slot);
		mem_free(def);
	});
	return def;
}

inline const struct type *t_int32() { return &type_builtin[TYPE_TAG_FIXED + 4]; }
inline const struct type *t_unknown() { return &type_builtin[TYPE_TAG_UNKNOWN]; }

// Builds a chain of n objects of every kind that holds references; each link
// also holds a resource, so the number of closed resources shows what was freed.
struct chain {
	pointer_t top = 0;
	int resources = 0;
};

// Counts at creation, so the total is the number of closings to expect once the whole chain is
// freed.
inline pointer_t resource_ptr(int *count)
{
	(*count)++;
	return pointer_data(make_resource());
}

inline struct record_definition *chain_definition()
{
	static struct record_definition *def = make_definition({ nullptr, t_unknown(), t_int32(), t_unknown() });
	return def;
}

// Builds from the inside out: each new link takes over the reference in next, so the caller ends
// up with one reference, c.top, to the whole chain. Even n = 0 yields one resource. Cases 0, 2, 3
// and 6 add 1, 2, 2 and 1 more, the others none: n = 3 gives 1 + 1 + 0 + 2 = 4, and n = 8 gives 7.
inline chain build_chain(size_t n)
{
	struct record_definition *def = chain_definition();
	chain c;
	pointer_t next = resource_ptr(&c.resources);
	for (size_t i = 0; i < n; i++) {
		pointer_t cur;
		switch (i % 8) {
		case 0: {
			struct data *r = u_data_alloc_record_mayfail(def, nullptr, file_line);
			frame_s *b = da_record_frame(r);
			// The flag bytes are cleared before use: slot 2 holds a flat int32 and its flag has to
			// stay clear, while slots 1 and 3 are flagged as pointers.
			memset(b, 0, 4);
			*frame_pointer(b, 1) = resource_ptr(&c.resources);
			frame_set_flag(b, 1);
			int32_t v = 7;
			memcpy(frame_var(b, 2), &v, 4);
			*frame_pointer(b, 3) = next;
			frame_set_flag(b, 3);
			cur = pointer_data(r);
			break;
		}
		case 1: {
			struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
			da(o, option)->option = 3;
			da(o, option)->pointer = next;
			cur = pointer_data(o);
			break;
		}
		case 2: {
			// The chain continues from the middle entry, so freeing has to come back to the array
			// for the last resource.
			struct data *a = u_data_alloc_array_pointers_mayfail(3, 3, nullptr, file_line);
			da(a, array_pointers)->pointer[0] = resource_ptr(&c.resources);
			da(a, array_pointers)->pointer[1] = next;
			da(a, array_pointers)->pointer[2] = resource_ptr(&c.resources);
			cur = pointer_data(a);
			break;
		}
		case 3: {
			struct data *f = u_data_alloc_function_reference_mayfail(3, nullptr, file_line);
			da(f, function_reference)->is_indirect = 1;
			da(f, function_reference)->u.indirect = next;
			u_data_fill_function_reference(f, 0, resource_ptr(&c.resources));
			int32_t v = 5;
			u_data_fill_function_reference_flat(f, 1, t_int32(), (const unsigned char *)&v);
			u_data_fill_function_reference(f, 2, resource_ptr(&c.resources));
			cur = pointer_data(f);
			break;
		}
		case 4: {
			struct thunk *t[1];
			// The previous round was case 3, so next is a function reference, which is what the
			// thunk is to call. EXPECT is used because ASSERT returns without a value and this
			// function returns a chain.
			EXPECT_TRUE(u_thunk_alloc_function_call(next, 1, t, nullptr));
			cur = pointer_thunk(t[0]);
			break;
		}
		case 5: {
			struct thunk *t = thunk_alloc(THUNK_TAG_RESULT, 1, nullptr, file_line);
			tk_call(t)->results[0].ptr = next;
			cur = pointer_thunk(t);
			break;
		}
		case 6: {
			struct data *first = u_data_alloc_array_pointers_mayfail(1, 1, nullptr, file_line);
			da(first, array_pointers)->pointer[0] = resource_ptr(&c.resources);
			cur = pointer_data(u_data_alloc_array_incomplete(first, next, nullptr, file_line));
			break;
		}
		default: {
			struct data *s = u_data_alloc_array_same_mayfail(5, nullptr, file_line);
			// One pointer stands for all five entries, so the array holds a single reference to
			// next.
			da(s, array_same)->pointer = next;
			cur = pointer_data(s);
			break;
		}
		}
		next = cur;
	}
	c.top = next;
	return c;
}

// Lives as long as the test program.
inline struct module_designator *make_md(const char *name)
{
	size_t l = strlen(name);
	auto *md = (struct module_designator *)mem_calloc(10 + l, nullptr);
	md->name_len = (uint32_t)l;
	memcpy(md->name, name, l);
	kept().frees.push_back([md] { mem_free(md); });
	return md;
}

// A translated function as far as stacks and traces read it; lives as long
// as the test program.
inline struct data *make_function(uint32_t frame_slots, const char *name = "f", const struct module_designator *md = nullptr,
			   std::vector<line_position> lines = {}, bool exact = false)
{
	auto *d = (struct data *)mem_calign(data_function_offset, 16, nullptr);
	// With a permanent count, dereferences do not free the function; the cleanup registered below
	// does.
	refcount_set_permanent(&d->refcount_);
	d->tag = DATA_TAG_function;
	struct data_function *f = da(d, function);
	f->frame_slots = frame_slots;
	f->n_bitmap_slots = 1;
	f->code = (code_t *)mem_calloc(2 * 64, nullptr);
	f->code_size = 64;
	// The name is copied to the heap because the cleanup frees it, which it could not do with a
	// caller's literal.
	f->function_name = (char *)mem_alloc(strlen(name) + 1, nullptr);
	strcpy(f->function_name, name);
	f->module_designator = md;
	f->exact_stack = exact;
	// Without lines lp is left as allocated, and the cleanup relies on it being null then.
	if (!lines.empty()) {
		f->lp = (struct line_position *)mem_alloc(lines.size() * sizeof(line_position), nullptr);
		memcpy(f->lp, lines.data(), lines.size() * sizeof(line_position));
		f->lp_size = (uint32_t)lines.size();
	}
	kept().frees.push_back([d] {
		struct data_function *f = da(d, function);
		mem_free(f->code);
		mem_free(f->function_name);
		if (f->lp)
			mem_free(f->lp);
		if (f->slot_types) // given by the test, from the allocator
			mem_free(f->slot_types);
		mem_free_aligned(d);
	});
	return d;
}


} // namespace data_fixture
