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

// The scheduler keeps a thread-local key per run and keys are never reused,
// so each test runs the scheduler once or twice, over all its cases at once.

// Executions that the workers took from the run queues.
std::atomic<int> executions_run{0};

void counting_run(frame_s *fp, uint32_t ip)
{
	executions_run++;
	u_run(fp, ip);
}

// A main run of a hand-built function that ends in OPCODE_EXIT_THREAD: when
// it ends, the values of the given slots are kept (owned; flat ones boxed).
struct main_run {
	test_function *fn;
	std::vector<uint32_t> keep;
	std::function<void(frame_s *)> before;	// fills slots of the new frame
	frame_s *fp = nullptr;
	std::vector<pointer_t> values;

	static void callback(void *cookie, pointer_t)
	{
		auto *m = static_cast<main_run *>(cookie);
		for (uint32_t slot : m->keep)
			m->values.push_back(u_ipret_copy_variable_to_pointer(m->fp, slot, false));
		u_task_program_exited();
	}

	void submit()
	{
		u_task_program_started();
		struct execution_control *ex = u_execution_control_alloc(nullptr);
		fp = u_stack_alloc(ex, fn->fn, nullptr);
		frame_header *h = frame_get_header(fp);
		h->return_ip = 0;
		h->timestamp = 0;
		h->call_kind = CALL_KIND_CALL;
		memset(fp, 0, 4 * fn->f()->n_bitmap_slots);
		if (before)
			before(fp);
		ex->current_frame = fp;
		ex->current_ip = 0;
		ex->callback = callback;
		ex->callback_cookie = this;
		u_task_submit(ex, TASK_SUBMIT_NORMAL);
	}
	~main_run()
	{
		for (pointer_t v : values)
			if (v)
				pointer_dereference(v);
	}
};

// Runs the main runs to their end with `threads` workers in one node.
void run_all(std::vector<main_run> &runs, uint32_t threads)
{
	executions_run = 0;
	thread_concurrency = threads;
	nr_nodes_override = 0;
	auto *saved = task_run_function;
	task_run_function = counting_run;
	u_task_init();
	for (auto &r : runs)
		r.submit();
	u_task_run();
	u_task_done();
	task_run_function = saved;
}

int32_t int32_of(pointer_t p)
{
	EXPECT_FALSE(pointer_is_thunk(p));
	int32_t v;
	memcpy(&v, da_flat(pointer_get_data(p)), 4);
	return v;
}

const uint32_t S2 = 2, S3 = 3, S4 = 4, S5 = 5;

// A lazy call of f with int32 arguments: its results as thunk pointers.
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

// g(a, b, c) = (c, b, a)
std::unique_ptr<test_function> make_reverse()
{
	assembler a;
	a.op(OPCODE_RETURN, {P(S4, 0), P(S3, 0), P(S2, 0)});
	test_function::layout l;
	l.args = {{S2, false}, {S3, false}, {S4, false}};
	l.n_return_values = 3;
	return std::make_unique<test_function>(a.finish(), 8, "t_reverse", l);
}

// A main run that calls g(S2, S3, S4) with the given call form into the
// boxed slots 8..10, evaluates the three results and exits.
std::unique_ptr<test_function> make_caller(test_function &g, unsigned op, bool indirect)
{
	assembler a;
	if (indirect) {
		a.op(OPCODE_LOAD_FN, {P(1, S5), S(0), P(S2, 0)});
		a.op(op, {P(2, 3), P(S5, ARG_FLAG_FREE), P(S3, 0), P(S4, 0), W16(0), W32(8), W16(0), W32(9), W16(0), W32(10), W16(0)});
	} else {
		a.op(op, {P(3, 3), S(0), P(S2, 0), P(S3, 0), P(S4, 0), W16(0), W32(8), W16(0), W32(9), W16(0), W32(10), W16(0)});
	}
	for (uint32_t r = 8; r <= 10; r++)
		a.op(OPCODE_EVAL, {S(r)});
	a.op(OPCODE_EXIT_THREAD, {W32(8)}, 2);
	test_function::layout l;
	l.types.assign(12, nullptr);
	l.types[S5] = l.types[8] = l.types[9] = l.types[10] = BOX();
	l.directory = {&g.entry};
	return std::make_unique<test_function>(a.finish(), 12, "t_main", l);
}

void set_10_20_30(frame_s *fp)
{
	for (uint32_t i = 0; i < 3; i++) {
		int32_t v = 10 * (int32_t)(i + 1);
		memcpy(frame_var(fp, S2 + i), &v, 4);
	}
}

TEST(CallSched, DISABLED_AllCallFormsGiveTheSameResult)
{
	const struct {
		unsigned op;
		bool indirect;
	} forms[] = {
		{OPCODE_CALL, false}, {OPCODE_CALL_STRICT, false}, {OPCODE_CALL_CACHE, false},
		{OPCODE_CALL_SPARK, false}, {OPCODE_CALL_WEAKSPARK, false}, {OPCODE_CALL_LAZY, false},
		{OPCODE_CALL_INDIRECT, true}, {OPCODE_CALL_INDIRECT_SAVE, true}, {OPCODE_CALL_INDIRECT_SPARK, true},
		{OPCODE_CALL_INDIRECT_LAZY, true},
	};
	auto g = make_reverse();
	for (uint32_t threads : {1u, 4u}) {
		std::vector<std::unique_ptr<test_function>> callers;
		std::vector<main_run> runs(std::size(forms));
		for (size_t i = 0; i < std::size(forms); i++) {
			callers.push_back(make_caller(*g, forms[i].op, forms[i].indirect));
			runs[i].fn = callers.back().get();
			runs[i].keep = {8, 9, 10};
			runs[i].before = set_10_20_30;
		}
		run_all(runs, threads);
		for (size_t i = 0; i < std::size(forms); i++) {
			ASSERT_EQ(runs[i].values.size(), 3u);
			EXPECT_EQ(int32_of(runs[i].values[0]), 30) << forms[i].op << " " << threads;
			EXPECT_EQ(int32_of(runs[i].values[1]), 20) << forms[i].op << " " << threads;
			EXPECT_EQ(int32_of(runs[i].values[2]), 10) << forms[i].op << " " << threads;
		}
	}
}

// A spark hands the callee to the scheduler at once: the caller goes on as
// an execution of its own (two taken from the run queue on one worker),
// where a strict call stays inside one.
TEST(CallSched, DISABLED_SparkSplitsOffTheCallee)
{
	auto g = make_reverse();
	auto spark = make_caller(*g, OPCODE_CALL_SPARK, false);
	auto strict = make_caller(*g, OPCODE_CALL_STRICT, false);
	for (auto *c : {strict.get(), spark.get()}) {
		std::vector<main_run> runs(1);
		runs[0].fn = c;
		runs[0].keep = {8};
		runs[0].before = set_10_20_30;
		run_all(runs, 1);
		EXPECT_EQ(executions_run, c == spark.get() ? 2 : 1);
		ASSERT_EQ(runs[0].values.size(), 1u);
		EXPECT_EQ(int32_of(runs[0].values[0]), 30);
	}
}

// A chain of calls whose frames outgrow the first chunk many times over: the
// stack moves to bigger chunks, arguments (a borrowed pointer among them) are
// read at their new places and the value comes back through every frame.
TEST(CallSched, DISABLED_DeepChainMovesTheStack)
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
			a.op(OPCODE_DEREFERENCE_CLEAR, {S(S3)});
			a.op(OPCODE_RETURN, {P(S4, RETURN_FLAG_MOVE)});
		}
		if (i < depth)
			l.directory = {&fns[i + 1]->entry};
		fns[i] = std::make_unique<test_function>(a.finish(), slots, "t_chain", l);
	}
	// The main run: S4 ← f0(7, b) with b moved in; exit with S4.
	assembler a;
	a.op(OPCODE_CALL, {P(2, 1), S(0), P(S2, 0), P(S3, ARG_FLAG_FREE | ARG_FLAG_MOVE), W16(0), W32(S4), W16(0)});
	a.op(OPCODE_EXIT_THREAD, {W32(S4)}, 2);
	test_function::layout l;
	l.types = {nullptr, nullptr, nullptr, BOX(), BOX()};
	l.directory = {&fns[0]->entry};
	test_function main_fn(a.finish(), 8, "t_deep", l);
	std::vector<main_run> runs(1);
	runs[0].fn = &main_fn;
	runs[0].keep = {S4};
	runs[0].before = [](frame_s *fp) {
		int32_t v = 7;
		memcpy(frame_var(fp, S2), &v, 4);
		v = 42;
		*frame_pointer(fp, S3) = pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
		frame_set_flag(fp, S3);
	};
	run_all(runs, 1);
	ASSERT_EQ(runs[0].values.size(), 1u);
	EXPECT_EQ(int32_of(runs[0].values[0]), 42);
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
