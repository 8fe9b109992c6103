// Calls evaluated on the scheduler: strict, lazy and spark calls of one
// function agree, sparks split off the callee, a deep chain of calls moves the
// stack to bigger chunks, and a synchronous run that would wait stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/args.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "os/tick.h"
#include "tests/data/types_env.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

using namespace code_asm;

namespace {

struct tick_environment : ::testing::Environment {
	void SetUp() override { tick_init(); }
	void TearDown() override { tick_done(); }
};
// Registered after the types environment, so it starts after and ends before it.
::testing::Environment *const tick_env_registered = ::testing::AddGlobalTestEnvironment(new tick_environment);

const struct type *I32() { return type_get_fixed(2, false); }
const struct type *BOX() { return type_get_unknown(); }

std::atomic<int> executions_run{0};

void counting_run(frame_s *fp, uint32_t ip)
{
	executions_run++;
	u_run(fp, ip);
}

// Runs the scheduler with `threads` workers in one node; setup submits work.
void run_scheduler(uint32_t threads, const std::function<void()> &setup)
{
	thread_concurrency = threads;
	nr_nodes_override = 0;
	auto *saved = task_run_function;
	task_run_function = counting_run;
	u_task_init();
	// Executions of no running program would be cancelled.
	u_task_program_started();
	setup();
	u_task_run();
	u_task_program_exited();
	u_task_done();
	task_run_function = saved;
}

// Evaluates the thunk in *slot (owned) until the slot holds data or an
// exception; returns the slot's word.
pointer_t evaluate(pointer_t *slot, uint32_t threads)
{
	while (pointer_is_thunk(*slot)) {
		void *r = nullptr;
		run_scheduler(threads, [&] {
			do
				r = u_pointer_follow_thunk_(slot, POINTER_FOLLOW_START);
			while (r == POINTER_FOLLOW_THUNK_RETRY && pointer_is_thunk(*slot));
			if (r != POINTER_FOLLOW_THUNK_RETRY && r != POINTER_FOLLOW_THUNK_EXCEPTION && r != POINTER_FOLLOW_THUNK_EXIT)
				u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
		});
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
			break;
		EXPECT_NE(r, POINTER_FOLLOW_THUNK_EXIT);
		if (r == POINTER_FOLLOW_THUNK_EXIT)
			break;
	}
	return *slot;
}

int32_t int32_of(pointer_t p)
{
	EXPECT_FALSE(pointer_is_thunk(p));
	int32_t v;
	memcpy(&v, da_flat(pointer_get_data(p)), 4);
	return v;
}

// A lazy call of f with int32 arguments: its n results as thunk pointers.
std::vector<pointer_t> lazy_call(test_function &f, const std::vector<int32_t> &int_args)
{
	struct data *ref = u_data_alloc_function_reference_mayfail((uint32_t)int_args.size(), nullptr, file_line);
	da(ref, function_reference)->u.direct = &f.entry;
	for (size_t i = 0; i < int_args.size(); i++)
		u_data_fill_function_reference_flat(ref, (uint32_t)i, I32(), (const unsigned char *)&int_args[i]);
	uint32_t n = f.f()->n_return_values;
	std::vector<struct thunk *> t(n);
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), n, t.data(), nullptr));
	std::vector<pointer_t> r;
	for (auto *x : t)
		r.push_back(pointer_thunk(x));
	return r;
}

const uint32_t S2 = 2, S3 = 3, S4 = 4, S5 = 5, S6 = 6;

// h(a, b, c) = (c, b, a); g(a, b, c) calls h with the given call form and
// returns h's three results.
struct reverse_pair {
	std::unique_ptr<test_function> h, g;

	reverse_pair(unsigned op, bool indirect)
	{
		assembler ha;
		ha.op(OPCODE_RETURN, {P(S4, 0), P(S3, 0), P(S2, 0)});
		test_function::layout hl;
		hl.args = {{S2, false}, {S3, false}, {S4, false}};
		hl.n_return_values = 3;
		h = std::make_unique<test_function>(ha.finish(), 8, "t_reverse", hl);

		// g: a b c in S2..S4; results in 8..10 (boxed, to take thunks too).
		assembler ga;
		if (indirect) {
			ga.op(OPCODE_LOAD_FN, {P(1, S5), S(0), P(S2, 0)});
			ga.op(op, {P(2, 3), P(S5, ARG_FLAG_FREE), P(S3, 0), P(S4, 0), W16(0), W32(8), W16(0), W32(9), W16(0), W32(10), W16(0)});
		} else {
			ga.op(op, {P(3, 3), S(0), P(S2, 0), P(S3, 0), P(S4, 0), W16(0), W32(8), W16(0), W32(9), W16(0), W32(10), W16(0)});
		}
		ga.op(OPCODE_RETURN, {P(8, RETURN_FLAG_MOVE), P(9, RETURN_FLAG_MOVE), P(10, RETURN_FLAG_MOVE)});
		test_function::layout gl;
		gl.types.assign(12, nullptr);
		gl.types[S5] = gl.types[8] = gl.types[9] = gl.types[10] = BOX();
		gl.args = {{S2, false}, {S3, false}, {S4, false}};
		gl.n_return_values = 3;
		gl.directory = {&h->entry};
		g = std::make_unique<test_function>(ga.finish(), 12, "t_outer", gl);
	}
};

TEST(CallSched, AllCallFormsGiveTheSameResult)
{
	const struct {
		unsigned op;
		bool indirect;
		int executions;	// evaluations run by workers: g's, and a split-off spark's
	} forms[] = {
		{OPCODE_CALL, false, 1},
		{OPCODE_CALL_STRICT, false, 1},
		{OPCODE_CALL_CACHE, false, 1},
		{OPCODE_CALL_SPARK, false, 2},
		{OPCODE_CALL_WEAKSPARK, false, 2},
		{OPCODE_CALL_LAZY, false, -1},
		{OPCODE_CALL_INDIRECT, true, 1},
		{OPCODE_CALL_INDIRECT_SPARK, true, 2},
		{OPCODE_CALL_INDIRECT_LAZY, true, -1},
	};
	for (auto &f : forms) {
		for (uint32_t threads : {1u, 4u}) {
			reverse_pair rp(f.op, f.indirect);
			std::vector<pointer_t> r = lazy_call(*rp.g, {10, 20, 30});
			executions_run = 0;
			// The first result needs g's evaluation and, for a lazy call, h's.
			int32_t v0 = int32_of(evaluate(&r[0], threads));
			if (f.executions > 0) {
				EXPECT_EQ(executions_run, f.executions) << f.op << " " << threads;
			}
			EXPECT_EQ(v0, 30) << f.op;
			EXPECT_EQ(int32_of(evaluate(&r[1], threads)), 20) << f.op;
			EXPECT_EQ(int32_of(evaluate(&r[2], threads)), 10) << f.op;
			for (pointer_t p : r)
				pointer_dereference(p);
		}
	}
}

// A chain of calls whose frames outgrow the first chunk many times over: the
// stack moves to bigger chunks, arguments (a borrowed pointer among them) are
// read at their new places and the value comes back through every frame.
TEST(CallSched, DeepChainMovesTheStack)
{
	const unsigned depth = 64, slots = 200;
	std::vector<std::unique_ptr<test_function>> fns(depth + 1);
	for (unsigned i = depth + 1; i-- > 0;) {
		assembler a;
		test_function::layout l;
		l.types.assign(slots, nullptr);
		l.types[S3] = l.types[S4] = BOX();
		l.args = {{S2, false}, {S3, true}};
		if (i == depth) {
			a.op(OPCODE_RETURN, {P(S3, 0)});
		} else {
			a.op(OPCODE_CALL, {P(2, 1), S(0), P(S2, 0), P(S3, ARG_FLAG_BORROW), W16(0), W32(S4), W16(0)});
			a.op(OPCODE_RETURN, {P(S4, RETURN_FLAG_MOVE)});
			l.directory = {&fns[i + 1]->entry};
		}
		fns[i] = std::make_unique<test_function>(a.finish(), slots, "t_chain", l);
	}
	// The outermost call: a function reference with (7, b). The frames keep
	// their slots (nothing releases them), so b is permanent.
	alignas(16) static unsigned char b_storage[16];
	struct data *b = (struct data *)b_storage;
	refcount_set_permanent(&b->refcount_);
	b->tag = DATA_TAG_flat;
	da(b, flat)->data_type = TYPE_TAG_FIXED + 4;
	struct data *ref = u_data_alloc_function_reference_mayfail(2, nullptr, file_line);
	da(ref, function_reference)->u.direct = &fns[0]->entry;
	int32_t seven = 7;
	u_data_fill_function_reference_flat(ref, 0, I32(), (const unsigned char *)&seven);
	u_data_fill_function_reference(ref, 1, pointer_data(b));
	struct thunk *t;
	ASSERT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &t, nullptr));
	pointer_t slot = pointer_thunk(t);
	EXPECT_EQ(evaluate(&slot, 1), pointer_data(b));
	pointer_dereference(slot);
}

// A synchronous run has no execution to park: needing an unfinished thunk
// stops the process with an internal error.
TEST(CallSched, SynchronousRunCannotWait)
{
	test_function::layout hl;
	test_function h({0xffff}, 4, "t_unloaded", hl);
	std::vector<pointer_t> pending = lazy_call(h, {});
	struct module_function unloaded = {nullptr, nullptr, pending[0]};
	assembler a;
	a.op(OPCODE_CALL, {P(0, 1), S(0), W16(0), W32(S2), W16(0)});
	a.op(OPCODE_RETURN, {P(S2, 0)});
	test_function::layout l;
	l.directory = {&unloaded};
	test_function caller(a.finish(), 4, "t_sync", l);
	EXPECT_EXIT(caller.run(), ::testing::ExitedWithCode(127), "t_sync: a synchronous run cannot wait");
	pointer_dereference(pending[0]);
}

}
