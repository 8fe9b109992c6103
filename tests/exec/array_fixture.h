// Functions built by hand around array instructions, and the arrays,
// boxed values and exceptions they work on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "data/array.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

namespace array_fixture {

using namespace code_asm;

inline const struct type *T32() { return type_get_fixed(2, false); }
inline const struct type *U8() { return type_get_fixed(0, true); }
inline const struct type *INT() { return type_get_int(2); }
inline const struct type *UNK() { return type_get_unknown(); }

// Frame slots used below: slots 0..7 hold the flag bytes of 32 slots.
constexpr uint32_t SLOTS = 32;
constexpr uint32_t RET = 31;	// an int32 slot handed to RETURN

inline void set_i32(frame_s *fp, uint32_t s, int32_t v) { memcpy(frame_var(fp, s), &v, 4); }
inline int32_t get_i32(const unsigned char *p)
{
	int32_t v;
	memcpy(&v, p, 4);
	return v;
}
inline int32_t get_i32(frame_s *fp, uint32_t s) { return get_i32(frame_var(fp, s)); }
inline void set_ptr(frame_s *fp, uint32_t s, pointer_t p)
{
	*frame_pointer(fp, s) = p;
	frame_set_flag(fp, s);
}

inline pointer_t boxed(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}
inline int32_t unbox(pointer_t p)
{
	EXPECT_FALSE(pointer_is_thunk(p));
	struct data *d = pointer_get_data(p);
	EXPECT_EQ(da_tag(d), DATA_TAG_flat);
	return get_i32(da_flat(d));
}
inline pointer_t exception(unsigned type)
{
	return u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, type, 0), nullptr, nullptr, file_line);
}
// The error type of an exception pointer, 0 for anything else.
inline unsigned error_type_of(pointer_t p)
{
	if (!pointer_is_thunk(p) || pointer_get_thunk(p)->tag != THUNK_TAG_EXCEPTION)
		return 0;
	return tk_exception(pointer_get_thunk(p))->err.error_type;
}
inline uint32_t refs(pointer_t p) { return refcount_get_nonatomic((refcount_t *)pointer_get_value_strip_tag(p)) + 1; }

inline struct data *int_flat_array(const std::vector<int32_t> &v)
{
	struct data *d = u_data_alloc_array_flat_mayfail(T32(), (int)v.size(), (int)v.size(), false, nullptr, file_line);
	memcpy(da_array_flat(d), v.data(), v.size() * 4);
	return d;
}
inline struct data *int_pointer_array(const std::vector<int32_t> &v)
{
	struct data *d = u_data_alloc_array_pointers_mayfail((int)v.size(), (int)v.size(), nullptr, file_line);
	for (size_t i = 0; i < v.size(); i++)
		da(d, array_pointers)->pointer[i] = boxed(v[i]);
	return d;
}
// Element i of any evaluated, complete array, as an int32.
inline int32_t element(struct data *a, uint32_t i)
{
	pointer_t *rp;
	unsigned char *rf;
	const struct type *rt;
	EXPECT_TRUE(u_array_read(a, i, &rp, &rf, &rt, nullptr));
	return rf ? get_i32(rf) : unbox(*rp);
}
inline uint32_t length(struct data *a)
{
	array_index n = u_array_len(a);
	EXPECT_FALSE(index_is_mp(n));
	return n;
}

// A hand-built function with the given slot types (null: int32), run once.
struct runner {
	assembler a;
	std::vector<const struct type *> types = std::vector<const struct type *>(SLOTS, nullptr);
	const struct type *function_types[4] = {};
	uint32_t n_function_types = 0;

	// Ends the code with a RETURN and runs it: `before` fills slots,
	// `after` inspects them; every owned slot is released afterwards.
	void run(const std::function<void(frame_s *)> &before, const std::function<void(frame_s *)> &after)
	{
		a.op(OPCODE_RETURN, {P(RET, 0)});
		test_function::layout l;
		l.types = types;
		test_function t(a.finish(), SLOTS, "t_fn", l);
		struct data *ft = nullptr;
		if (n_function_types) {
			ft = (struct data *)mem_alloc(DATA_PAYLOAD_OFFSET + sizeof(struct data_function_types) +
							      n_function_types * sizeof(struct type *), nullptr);
			refcount_set_permanent(&ft->refcount_);
			ft->tag = DATA_TAG_function_types;
			da(ft, function_types)->n_types = n_function_types;
			memcpy(da(ft, function_types)->types, function_types, n_function_types * sizeof(struct type *));
			t.f()->types_ptr = pointer_data(ft);
		}
		pointer_t r = t.run_frame(before, [&](frame_s *fp) {
			after(fp);
			frame_release_pointers(fp);
		});
		if (r)
			pointer_dereference(r);
		if (ft)
			mem_free(ft);
	}
};

// Records: a field's slot, a zeroed record of a definition and its body,
// and the flat record type of a definition.
inline uint32_t field_slot(const struct record_definition *def, size_t field) { return (uint32_t)def->entry_to_slot[field]; }
inline pointer_t new_record(const struct record_definition *def)
{
	struct data *rec = u_data_alloc_record_mayfail(def, nullptr, file_line);
	memset(da_record_frame(rec), 0, (def->n_slots + 3) & ~3u);
	return pointer_data(rec);
}
inline frame_s *body_of(pointer_t p) { return da_record_frame(pointer_get_data(p)); }
inline const struct type *flat_record_type(const struct record_definition *def)
{
	struct flat_record *fr = type_prepare_flat_record(def, nullptr);
	for (size_t i = 0; i < def->n_entries; i++)
		if (def->entry_to_slot[i] >= 0)
			type_set_flat_record_entry(fr, i, def->types[def->entry_to_slot[i]]);
	return type_get_flat_record(fr, nullptr);
}

} // namespace array_fixture
