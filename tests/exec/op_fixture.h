// Operator slow paths on hand-built functions with a real module registry
// (the lazy operator functions are built and translated by the runtime):
// frames for direct calls and synchronous runs, lazy calls of small
// functions, and evaluation of thunks on the scheduler.
#pragma once

#include "tests/load/pcode_fixture.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/args.h"
#include "data/data.h"
#include "exec/ipfn.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "os/tick.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

namespace op_test {

using namespace code_asm;

inline const struct type *FIX32() { return type_get_fixed(2, false); }
inline const struct type *INT8() { return type_get_int(0); }
inline const struct type *INT32() { return type_get_int(2); }
inline const struct type *INT64() { return type_get_int(3); }
inline const struct type *REAL32() { return type_get_real(1); }
inline const struct type *REAL64() { return type_get_real(2); }
inline const struct type *BOOL() { return type_get_bool(); }
inline const struct type *BOX() { return type_get_unknown(); }

// Frames have 32 slots; the flag bytes take the first 8. Operand slots are
// three apart, so that a real80 fits in each.
constexpr uint32_t N_SLOTS = 32;
enum : uint32_t { A = 8, B = 11, C = 14, D = 17, E = 20, F = 23 };

inline unsigned fixed_base(unsigned t, unsigned off) { return OPCODE_FIXED_OP + t * OPCODE_FIXED_TYPE_MULT + off; }
inline unsigned int_base(unsigned t, unsigned off) { return OPCODE_INT_OP + t * OPCODE_INT_TYPE_MULT + off; }
inline unsigned real_base(unsigned k, unsigned off) { return OPCODE_REAL_OP + k * OPCODE_REAL_TYPE_MULT + off; }
inline unsigned bool_base(unsigned op) { return OPCODE_BOOL_OP + op; }

// The constant operand word of a `_const` form as the slow paths take it.
inline uint32_t cmark(int32_t c) { return (uint32_t)c + 0xC0000000u; }

inline test_function::layout layout_of(std::initializer_list<std::pair<uint32_t, const struct type *>> types,
				       std::vector<test_function::arg> args = {})
{
	test_function::layout l;
	l.types.assign(N_SLOTS, nullptr);
	for (auto &p : types)
		l.types[p.first] = p.second;
	l.args = std::move(args);
	return l;
}

// A frame of a hand-built function for calling slow paths directly; ip(k) is
// the k-th code word. Pointers left in the frame are released at the end.
struct frame_env {
	test_function f;
	frame_s *fp;

	frame_env(const std::vector<uint16_t> &code, const test_function::layout &l) : f(code, N_SLOTS, "t_op", l)
	{
		fp = ipret_top_frame(f.fn);
		memset(fp, 0, 4 * N_SLOTS);
	}
	~frame_env()
	{
		frame_release_pointers(fp);
		u_stack_free(frame_stack_chunk(fp));
	}
	const code_t *ip(size_t k = 0) const { return f.code + k; }
	bool flag(uint32_t s) const { return frame_test_flag(fp, s); }
	pointer_t ptr(uint32_t s) const { return *frame_pointer(fp, s); }
	// Stores an owned pointer.
	void set(uint32_t s, pointer_t p)
	{
		*frame_pointer(fp, s) = p;
		frame_set_flag(fp, s);
	}
	template <class T>
	void put(uint32_t s, T v)
	{
		memcpy(frame_var(fp, s), &v, sizeof v);
	}
	template <class T>
	T get(uint32_t s) const
	{
		T v;
		memcpy(&v, frame_var(fp, s), sizeof v);
		return v;
	}
};

/* Values. */

inline pointer_t box_flat(const struct type *t, const void *v)
{
	return pointer_data(u_data_alloc_flat_mayfail(t->tag, (const unsigned char *)v, t->size, nullptr, file_line));
}
template <class T>
pointer_t box(const struct type *t, T v)
{
	return box_flat(t, &v);
}
inline pointer_t box_bool(bool v)
{
	uint8_t b = v;
	return u_flat_to_data(BOOL(), &b);
}
// A long integer from its decimal text.
inline pointer_t longint(const char *dec)
{
	struct data *d = u_data_alloc_longint_mayfail(64, nullptr, file_line);
	mpz_set_str(&da(d, longint)->mp, dec, 10);
	return pointer_data(d);
}
inline pointer_t exception(unsigned cls, unsigned type)
{
	return u_pointer_error(error_value_make(cls, type, 0), nullptr, nullptr, file_line);
}
// An evaluated thunk holding v (owned).
inline pointer_t result_thunk(pointer_t v)
{
	struct thunk *t = thunk_alloc(THUNK_TAG_RESULT, 1, nullptr, file_line);
	tk_call(t)->results[0].ptr = v;
	return pointer_thunk(t);
}

inline bool is_longint(pointer_t p)
{
	return p && !pointer_is_thunk(p) && da_tag(pointer_get_data(p)) == DATA_TAG_longint;
}
inline std::string longint_text(pointer_t p)
{
	if (!is_longint(p))
		return "<not a long integer>";
	char *s = mpz_get_str(nullptr, 10, &da(pointer_get_data(p), longint)->mp);
	std::string r(s);
	void (*free_fn)(void *, size_t);
	mp_get_memory_functions(nullptr, nullptr, &free_fn);
	free_fn(s, strlen(s) + 1);
	return r;
}
template <class T>
T flat_of(pointer_t p)
{
	T v{};
	if (p && !pointer_is_thunk(p) && da_tag(pointer_get_data(p)) == DATA_TAG_flat)
		memcpy(&v, da_flat(pointer_get_data(p)), sizeof v);
	else
		ADD_FAILURE() << "not a flat value";
	return v;
}
inline bool bool_of(pointer_t p)
{
	if (p && !pointer_is_thunk(p) && da_tag(pointer_get_data(p)) == DATA_TAG_option)
		return da(pointer_get_data(p), option)->option != 0;
	ADD_FAILURE() << "not a boolean";
	return false;
}
inline bool is_exception_thunk(pointer_t p)
{
	return p && pointer_is_thunk(p) && pointer_get_thunk(p)->tag == THUNK_TAG_EXCEPTION;
}
inline error_value error_of(pointer_t p)
{
	EXPECT_TRUE(is_exception_thunk(p));
	if (!is_exception_thunk(p))
		return error_value{};
	return tk_exception(pointer_get_thunk(p))->err;
}

// A lazy operator thunk: a function_call of a reference with the operator flag.
inline struct data_function_reference *operator_reference(pointer_t p)
{
	if (!p || !pointer_is_thunk(p) || pointer_get_thunk(p)->tag != THUNK_TAG_FUNCTION_CALL)
		return nullptr;
	pointer_t r = tk_call(pointer_get_thunk(p))->u.function_reference;
	if (pointer_is_thunk(r))
		return nullptr;
	auto *fr = da(pointer_get_data(r), function_reference);
	return fr->op_flag ? fr : nullptr;
}

/* Small functions to call lazily. */

// f(x) = x for a flat x of type t (its value comes back boxed).
inline std::unique_ptr<test_function> make_identity(const struct type *t)
{
	assembler a;
	a.op(OPCODE_RETURN, {P(A, RETURN_FLAG_MOVE)});
	return std::make_unique<test_function>(a.finish(), N_SLOTS, "t_identity", layout_of({{A, t}}, {{A, false}}));
}

// f(x) = x / 0 in INT int32: an exception.
inline std::unique_ptr<test_function> make_divide_by_zero()
{
	assembler a;
	a.op(int_base(2, OPCODE_INT_OP_C + OPCODE_INT_OP_divide), {P(A, 0), P(D, 0)});
	a.op(OPCODE_RETURN, {P(D, RETURN_FLAG_MOVE)});
	return std::make_unique<test_function>(a.finish(), N_SLOTS, "t_divz", layout_of({{A, INT32()}, {D, INT32()}}, {{A, false}}));
}

// An unevaluated call of f with one flat argument of type t.
template <class T>
pointer_t lazy_call(test_function &f, const struct type *t, T v)
{
	struct data *ref = u_data_alloc_function_reference_mayfail(1, nullptr, file_line);
	da(ref, function_reference)->u.direct = &f.entry;
	u_data_fill_function_reference_flat(ref, 0, t, (const unsigned char *)&v);
	struct thunk *th;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &th, nullptr));
	return pointer_thunk(th);
}

// An unevaluated call of f with the given owned pointer arguments.
inline pointer_t lazy_call_ptrs(test_function &f, std::vector<pointer_t> args)
{
	struct data *ref = u_data_alloc_function_reference_mayfail((uint32_t)args.size(), nullptr, file_line);
	da(ref, function_reference)->u.direct = &f.entry;
	for (size_t i = 0; i < args.size(); i++)
		u_data_fill_function_reference(ref, (uint32_t)i, args[i]);
	struct thunk *th;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &th, nullptr));
	return pointer_thunk(th);
}

// A lazy operator thunk made by hand: the runtime-built function of `opcode`
// on flat arguments of type t.
template <class T>
pointer_t operator_thunk(const struct type *t, const struct type *dst, unsigned opcode, std::vector<T> args)
{
	struct data *ref = u_data_alloc_function_reference_mayfail((uint32_t)args.size(), nullptr, file_line);
	auto *r = da(ref, function_reference);
	r->u.direct = u_pcode_find_op_function(t, dst, opcode, args.size() == 1 ? 1 : 2);
	r->op_flag = 1;
	for (size_t i = 0; i < args.size(); i++)
		u_data_fill_function_reference_flat(ref, (uint32_t)i, t, (const unsigned char *)&args[i]);
	struct thunk *th;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &th, nullptr));
	return pointer_thunk(th);
}

/* The scheduler. */

// Evaluates the thunks in place on `threads` workers. With `force`, each is
// handed to a function that evaluates its argument completely (so that a
// thunk whose function must be built first is followed through, and a result
// that is itself a thunk too); else each call runs once and its result is
// taken as it is. The scheduler runs until the work is done. It takes
// thread-local keys that are never reused, so a test evaluates all its
// thunks in one or two calls.
inline void evaluate(std::vector<pointer_t *> slots, bool force = true, uint32_t threads = 2)
{
	assembler a;
	a.op(OPCODE_EVAL, {S(A)});
	a.op(OPCODE_RETURN, {P(A, RETURN_FLAG_MOVE)});
	test_function forcing(a.finish(), N_SLOTS, "t_force", layout_of({{A, BOX()}}, {{A, true}}));
	if (force)
		for (pointer_t *p : slots)
			*p = lazy_call_ptrs(forcing, {*p});
	thread_concurrency = threads;
	nr_nodes_override = 0;
	u_task_init();
	// Executions of no running program would be cancelled.
	u_task_program_started();
	for (pointer_t *p : slots) {
		void *r = u_pointer_follow_thunk_(p, POINTER_FOLLOW_START);
		if (r != POINTER_FOLLOW_THUNK_RETRY && r != POINTER_FOLLOW_THUNK_EXCEPTION && r != POINTER_FOLLOW_THUNK_EXIT)
			u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
	}
	u_task_run();
	u_task_program_exited();
	u_task_done();
	for (pointer_t *p : slots)
		u_pointer_resolve_result(p);
}

inline void release(std::vector<pointer_t *> ps)
{
	for (pointer_t *p : ps)
		if (*p) {
			pointer_dereference(*p);
			*p = 0;
		}
}

}
