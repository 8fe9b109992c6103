// Hand-built functions with typed slots for the control, move and select
// instructions, run synchronously with the frame kept for inspection.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "tests/support/kept_objects.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/support/runtime.h"

namespace ctl {

RUNTIME_ENVIRONMENT(RUNTIME_VALUES, true);
KEPT_OBJECTS_AFTER_THE_RUNTIME;

class CtlTest : public ::testing::Test {};

inline const struct type *t_int32() { return &type_builtin[TYPE_TAG_FIXED + 4]; }
inline const struct type *t_int64() { return &type_builtin[TYPE_TAG_FIXED + 6]; }
inline const struct type *t_real64() { return &type_builtin[TYPE_TAG_REAL + 2]; }
inline const struct type *t_bool() { return &type_builtin[TYPE_TAG_BOOL]; }
inline const struct type *t_unknown() { return &type_builtin[TYPE_TAG_UNKNOWN]; }

// FIXED int32 operations, by base.
constexpr unsigned INT32 = OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT;
constexpr unsigned INT32_ADD_CONST = INT32 + OPCODE_FIXED_OP_C_add;
constexpr unsigned INT32_LESS = INT32 + OPCODE_FIXED_OP_less;
constexpr unsigned INT32_LDC = INT32 + OPCODE_FIXED_OP_ldc;

// A function_data with the given code and slot types. Slots below
// n_bitmap_slots hold the flag bytes and have no type. Its code-generator
// thunk is an exception, as for every function that cannot be compiled.
struct function {
	struct data *fn;
	std::vector<const struct type *> types;
	std::vector<unsigned char> vflags;

	function(const std::vector<uint16_t> &words, std::vector<const struct type *> slot_types, const char *name = "t_fn")
		: types(std::move(slot_types)), vflags(4 * types.size())
	{
		size_t size = data_function_constant_pool_offset(0);
		fn = (struct data *)mem_calign(size, 16, nullptr);
		memset(fn, 0, size);
		fn->tag = DATA_TAG_function;
		auto *f = da(fn, function);
		uint32_t slots = (uint32_t)types.size();
		f->frame_slots = slots + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = (slots + 3) / 4;
		f->n_return_values = 1;
		f->code = (code_t *)mem_alloc(words.size() * sizeof(code_t), nullptr);
		memcpy(f->code, words.data(), words.size() * sizeof(code_t));
		f->code_size = (uint32_t)words.size();
		f->slot_types = types.data();
		f->variable_flags = vflags.data();
		f->function_name = const_cast<char *>(name);
		f->codegen = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, 7, 0), nullptr, nullptr, file_line);
	}
	~function()
	{
		if (da(fn, function)->codegen)
			pointer_dereference(da(fn, function)->codegen);
		mem_free(da(fn, function)->code);
		mem_free_aligned(fn);
	}
	struct data_function *f() { return da(fn, function); }
};

// Slot types: `bitmap` untyped flag slots for n slots in all, then the given
// types from slot first_var on (the rest int32).
inline std::vector<const struct type *> slot_types(uint32_t n, std::initializer_list<std::pair<uint32_t, const struct type *>> typed)
{
	std::vector<const struct type *> t(n, t_int32());
	for (uint32_t i = 0; i < (n + 3) / 4; i++)
		t[i] = nullptr;
	for (auto &p : typed)
		t[p.first] = p.second;
	return t;
}

// One synchronous run on a stack chunk of its own; the frame stays for
// inspection until the run is destroyed.
struct run {
	frame_s *fp;

	explicit run(function &f)
	{
		fp = ipret_top_frame(f.fn);
	}
	~run()
	{
		frame_release_pointers(fp);
		u_stack_free(frame_stack_chunk(fp));
	}
	// Runs from code word ip; the value the function returned (owned).
	pointer_t go(uint32_t ip = 0)
	{
		u_run(fp, ip);
		return frame_stack_chunk(fp)->result;
	}
	uint32_t &word(uint32_t slot) { return fp[slot]; }
	uint8_t &flag(uint32_t slot) { return frame_flags(fp)[slot]; }
	void set_owned(uint32_t slot, pointer_t p)
	{
		fp[slot] = p;
		flag(slot) = 1;
	}
};

// The int32 value of a boxed result, which is dropped.
inline int32_t int32_result(pointer_t p)
{
	EXPECT_FALSE(pointer_is_thunk(p));
	struct data *d = pointer_get_data(p);
	EXPECT_EQ(d->tag, DATA_TAG_flat);
	int32_t v;
	memcpy(&v, da_flat(d), 4);
	pointer_dereference(p);
	return v;
}

inline uint32_t refcount(pointer_t p)
{
	return ((refcount_t *)pointer_get_value_strip_tag(p))->refcount;
}

inline pointer_t exception(unsigned cls, unsigned type)
{
	return u_pointer_error(error_value_make(cls, type, 0), nullptr, nullptr, file_line);
}

inline error_value exception_error(pointer_t p)
{
	EXPECT_TRUE(pointer_is_thunk(p));
	EXPECT_EQ(pointer_get_thunk(p)->tag, THUNK_TAG_EXCEPTION);
	return tk_exception(pointer_get_thunk(p))->err;
}

inline pointer_t boxed_bool(bool v)
{
	struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
	da(o, option)->option = v;
	da(o, option)->pointer = 0;
	return pointer_data(o);
}

inline pointer_t boxed_int32(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}

}
