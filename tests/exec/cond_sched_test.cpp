// On the scheduler with the real interpreter: selects and conditional jumps
// whose condition is an unevaluated lazy call park until it is evaluated,
// an exception condition propagates, and prefetching starts the loading of
// a function's callees.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/args.h"
#include "data/data.h"
#include "exec/ipfn.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "load/funct.h"
#include "os/tick.h"
#include "tests/data/types_env.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/exec/sched_fixture.h"

using namespace code_asm;

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

unsigned fixed_op(unsigned t, unsigned off) { return OPCODE_FIXED_OP + t * OPCODE_FIXED_TYPE_MULT + off; }

// Starts the evaluation of an unstarted thunk.
void start_thunk(pointer_t *p)
{
	void *r = u_pointer_follow_thunk_(p, POINTER_FOLLOW_START);
	if (r != POINTER_FOLLOW_THUNK_RETRY && r != POINTER_FOLLOW_THUNK_EXCEPTION && r != POINTER_FOLLOW_THUNK_EXIT)
		u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
}

std::string describe(pointer_t p)
{
	if (!p)
		return "empty";
	if (pointer_is_thunk(p)) {
		struct thunk *t = pointer_get_thunk(p);
		if (t->tag != THUNK_TAG_EXCEPTION)
			return "thunk " + std::to_string(t->tag);
		return "exception " + std::to_string(tk_exception(t)->err.error_type);
	}
	struct data *d = pointer_get_data(p);
	if (d->tag == DATA_TAG_array_flat)
		return std::string((const char *)da_array_flat(d), da(d, array_flat)->n_used_entries);
	if (d->tag != DATA_TAG_flat)
		return "data " + std::to_string(d->tag);
	if (da(d, flat)->data_type == TYPE_TAG_REAL + 2) {
		double x;
		memcpy(&x, da_flat(d), 8);
		return std::to_string(x);
	}
	int32_t v;
	memcpy(&v, da_flat(d), 4);
	return std::to_string(v);
}

// The condition functions: slot 4 a bool, 5 an int32, 6 an int8.
std::unique_ptr<test_function> condition(int kind)
{
	assembler a;
	if (kind < 2) {
		a.op(fixed_op(0, OPCODE_FIXED_OP_ldc), {S(4), W16((uint16_t)kind)});
		a.op(OPCODE_RETURN, {P(4, RETURN_FLAG_MOVE)});
	} else {
		// 300 does not fit an int8: the result is that exception.
		a.op(fixed_op(2, OPCODE_FIXED_OP_ldc), {S(5), W32(300)});
		a.op(fixed_op(0, OPCODE_FIXED_OP_from_int), {P(5, 6), S(0)});
		a.op(OPCODE_RETURN, {P(6, RETURN_FLAG_MOVE)});
	}
	test_function::layout l;
	l.types.assign(8, nullptr);
	l.types[4] = type_get_bool();
	l.types[6] = type_get_fixed(0, false);
	return std::make_unique<test_function>(a.finish(), 8, kind == 0 ? "t_false" : kind == 1 ? "t_true" : "t_fails", l);
}

// Slots of the users of the condition.
enum : uint32_t { COND = 4, A = 5, B = 6, D = 7, R = 8, N = 12 };

// The condition is the result of a lazy call of c, in slot COND.
void call_condition(assembler &a)
{
	a.op(OPCODE_CALL_LAZY, {P(0, 1), S(0), W16(0), W32(COND), W16(0)});
}

// Returns the value of slot, letting the condition die first.
void ret(assembler &a, uint32_t slot)
{
	a.op(OPCODE_DEREFERENCE_CLEAR, {S(COND)});
	a.op(OPCODE_RETURN, {P(slot, RETURN_FLAG_MOVE)});
}

std::unique_ptr<test_function> user(test_function &c, int form)
{
	assembler a;
	call_condition(a);
	test_function::layout l;
	l.types.assign(N, nullptr);
	l.types[COND] = type_get_bool();
	l.directory = {&c.entry};
	if (form == 0) {
		// SELECT_FLAT (cond, 10) (20, dst)
		a.op(fixed_op(2, OPCODE_FIXED_OP_ldc), {S(A), W32(10)});
		a.op(fixed_op(2, OPCODE_FIXED_OP_ldc), {S(B), W32(20)});
		a.op(OPCODE_SELECT_FLAT, {P(COND, A), P(B, D)});
		ret(a, D);
	} else if (form == 1) {
		// SELECT_PTR (cond, "f") (20, dst), both dying.
		l.types[A] = l.types[B] = l.types[D] = type_get_unknown();
		a.op(OPCODE_ARRAY_STRING, {P(A, 1), W16('f')});
		a.op(OPCODE_ARRAY_STRING, {P(B, 1), W16('t')});
		a.op(OPCODE_SELECT_PTR, {P(COND, A), P(B, D), S(4 | 8)});
		ret(a, D);
	} else {
		// JMP_FALSE: 1 true, 2 false, 3 exception.
		unsigned lf = a.new_label(), le = a.new_label();
		a.jmp_false(COND, lf, le);
		for (uint32_t v : {1u, 2u, 3u}) {
			if (v == 2)
				a.label(lf);
			if (v == 3)
				a.label(le);
			a.op(fixed_op(2, OPCODE_FIXED_OP_ldc), {S(R), W32(v)});
			ret(a, R);
		}
	}
	return std::make_unique<test_function>(a.finish(), N, "t_user", l);
}

TEST(CondSched, ConditionsWaitForThunksAndPassExceptionsOn)
{
	std::vector<std::unique_ptr<test_function>> conditions, users;
	for (int kind = 0; kind < 3; kind++)
		conditions.push_back(condition(kind));
	// Per condition (false, true, exception) and form (select, select_ptr, jump).
	const char *want[3][3] = {
		{"10", "f", "2"},
		{"20", "t", "1"},
		{"exception 5", "exception 5", "3"},
	};
	std::vector<pointer_t> results;
	for (auto &c : conditions)
		for (int form = 0; form < 3; form++) {
			users.push_back(user(*c, form));
			results.push_back(lazy_call(*users.back()));
		}
	run_scheduler(2, [&] {
		for (auto &p : results)
			start_thunk(&p);
	});
	for (int kind = 0; kind < 3; kind++)
		for (int form = 0; form < 3; form++) {
			pointer_t &p = results[3 * kind + form];
			u_pointer_resolve_result(&p);
			EXPECT_EQ(describe(p), want[kind][form]) << "condition " << kind << ", form " << form;
			pointer_dereference(p);
		}
}

// Compare-and-select whose first operand is a lazy call: it parks until
// the value is there; an exception there becomes the result.
unsigned real64_op(unsigned off) { return OPCODE_REAL_OP + 2 * OPCODE_REAL_TYPE_MULT + off; }

// Returns the real64 v (slot 4 int32, slot 6 real64), or fails.
std::unique_ptr<test_function> real_value(int v, bool fails)
{
	assembler a;
	a.op(fixed_op(2, OPCODE_FIXED_OP_ldc), {S(4), W32((uint32_t)v)});
	if (fails) {
		a.op(fixed_op(0, OPCODE_FIXED_OP_from_int), {P(4, 6), S(0)});
	} else {
		a.op(real64_op(OPCODE_REAL_OP_from_int), {P(4, 6), S(0)});
	}
	a.op(OPCODE_RETURN, {P(6, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.types.assign(12, nullptr);
	l.types[6] = fails ? type_get_fixed(0, false) : type_get_real(2);
	return std::make_unique<test_function>(a.finish(), 12, "t_real", l);
}

// dst = (lazy x < 5) ? 20 : 10, all real64.
std::unique_ptr<test_function> cmp_user(test_function &c)
{
	enum : uint32_t { X = 4, Y = 6, RA = 8, RB = 10, RD = 12, TMP = 14 };
	assembler a;
	a.op(OPCODE_CALL_LAZY, {P(0, 1), S(0), W16(0), W32(X), W16(0)});
	for (auto [slot, v] : {std::pair<uint32_t, uint32_t>{Y, 5}, {RA, 10}, {RB, 20}}) {
		a.op(fixed_op(2, OPCODE_FIXED_OP_ldc), {S(TMP), W32(v)});
		a.op(real64_op(OPCODE_REAL_OP_from_int), {P(TMP, slot), S(0)});
	}
	a.op(real64_op(OPCODE_REAL_OP_cmp_select_less), {P(X, Y), P(RA, RB), S(RD)});
	a.op(OPCODE_DEREFERENCE_CLEAR, {S(X)});
	a.op(OPCODE_RETURN, {P(RD, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.types.assign(16, nullptr);
	for (uint32_t slot : {X, Y, RA, RB, RD})
		l.types[slot] = type_get_real(2);
	l.directory = {&c.entry};
	return std::make_unique<test_function>(a.finish(), 16, "t_cmp_user", l);
}

TEST(CondSched, CompareAndSelectWaitsForAThunkOperand)
{
	std::unique_ptr<test_function> values[] = {real_value(3, false), real_value(7, false), real_value(300, true)};
	const char *want[] = {"20.000000", "10.000000", "exception 5"};
	std::vector<std::unique_ptr<test_function>> users;
	std::vector<pointer_t> results;
	for (auto &v : values) {
		users.push_back(cmp_user(*v));
		results.push_back(lazy_call(*users.back()));
	}
	run_scheduler(2, [&] {
		for (auto &p : results)
			start_thunk(&p);
	});
	for (size_t i = 0; i < results.size(); i++) {
		u_pointer_resolve_result(&results[i]);
		EXPECT_EQ(describe(results[i]), want[i]) << i;
		pointer_dereference(results[i]);
	}
}

/* ---------------------------------------------------------------- prefetch */

std::atomic<int> loads{0};

void *count_load(frame_s *fp, const code_t *, const uint32_t *words)
{
	loads++;
	int32_t v = (int32_t)words[0];
	return u_function_return(fp, pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr,
									      file_line)));
}

// The callees not loaded yet start loading when the caller has been built;
// a loaded callee and one that failed are left alone, and a callee whose
// load was started is not loaded twice.
TEST(Prefetch, UnloadedCalleesStartLoading)
{
	loads = 0;
	test_function loaded({0}, 4, "t_loaded");
	const uint32_t w7 = 7, w8 = 8;
	struct module_function unloaded1 = {nullptr, nullptr, u_function_build_internal_thunk(count_load, 1, &w7)};
	struct module_function unloaded2 = {nullptr, nullptr, u_function_build_internal_thunk(count_load, 1, &w8)};
	struct module_function failed = {nullptr, nullptr,
					 u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NOT_FOUND, 0), nullptr, nullptr,
							 file_line)};
	test_function::layout l;
	l.directory = {&unloaded1, &loaded.entry, &failed, &unloaded2, &unloaded1};
	test_function caller({0}, 4, "t_caller", l);
	pointer_t failed_before = failed.function;
	// Without the scheduler there is nothing to start: nothing happens.
	u_ipret_prefetch_functions(caller.fn);
	EXPECT_EQ(pointer_get_thunk(unloaded1.function)->tag, THUNK_TAG_FUNCTION_CALL);
	run_scheduler(1, [&] { u_ipret_prefetch_functions(caller.fn); });
	EXPECT_EQ(loads, 2);
	for (auto *mf : {&unloaded1, &unloaded2}) {
		ASSERT_TRUE(pointer_is_thunk(mf->function));
		EXPECT_EQ(pointer_get_thunk(mf->function)->tag, THUNK_TAG_RESULT);
		u_pointer_resolve_result(&mf->function);
		EXPECT_EQ(describe(mf->function), mf == &unloaded1 ? "7" : "8");
		EXPECT_EQ(((refcount_t *)pointer_get_value_strip_tag(mf->function))->refcount, 0u) << "prefetching kept a reference";
	}
	EXPECT_EQ(failed.function, failed_before);
	EXPECT_EQ(((refcount_t *)pointer_get_value_strip_tag(failed.function))->refcount, 0u);
	EXPECT_EQ(loaded.entry.function, pointer_data(loaded.fn));
	for (auto *mf : {&unloaded1, &unloaded2, &failed})
		pointer_dereference(mf->function);
}

}
