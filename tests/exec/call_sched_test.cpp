// Calls evaluated on the scheduler: strict, lazy and spark calls of one
// function agree, sparks split off the callee when a worker could take it,
// and a synchronous run that would wait stops.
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
#include "load/funct.h"
#include "os/tick.h"
#include "tests/data/types_env.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/exec/sched_fixture.h"
#include "tests/support/test_child.h"

using namespace code_asm;

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

const struct type *I32() { return type_get_fixed(2, false); }
const struct type *BOX() { return type_get_unknown(); }

// Executions that the workers took from the run queues.
std::atomic<int> executions_run{0};

void counting_run(frame_s *fp, uint32_t ip)
{
	executions_run++;
	u_run(fp, ip);
}

// run_thunks, counting the executions that the workers take from the run
// queues.
void run_thunks_counted(std::vector<pointer_t> &slots, uint32_t threads)
{
	executions_run = 0;
	auto *saved = exec_hooks.run_function;
	exec_hooks.run_function = counting_run;
	run_thunks(slots, threads);
	exec_hooks.run_function = saved;
}

int32_t int32_of(pointer_t p)
{
	EXPECT_FALSE(pointer_is_thunk(p));
	if (pointer_is_thunk(p))
		return -1;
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

// h(a, b, c) = (c, b, a); the values move out, so that boxed arguments (the
// call cache passes boxes) leave nothing behind.
std::unique_ptr<test_function> make_reverse()
{
	assembler a;
	a.op(OPCODE_RETURN, {P(S4, RETURN_FLAG_MOVE), P(S3, RETURN_FLAG_MOVE), P(S2, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.args = {{S2, false}, {S3, false}, {S4, false}};
	l.n_return_values = 3;
	return std::make_unique<test_function>(a.finish(), 8, "t_reverse", l);
}

// g(a, b, c): calls h(a, b, c) with the given call form into its boxed slots
// 8..10 and returns the three results.
std::unique_ptr<test_function> make_caller(test_function &h, unsigned op, bool indirect)
{
	assembler a;
	if (indirect) {
		a.op(OPCODE_LOAD_FN, {P(1, S5), S(0), P(S2, 0)});
		a.op(op, {P(2, 3), P(S5, ARG_FLAG_FREE), P(S3, 0), P(S4, 0), W16(0), W32(8), W16(0), W32(9), W16(0), W32(10), W16(0)});
	} else {
		a.op(op, {P(3, 3), S(0), P(S2, 0), P(S3, 0), P(S4, 0), W16(0), W32(8), W16(0), W32(9), W16(0), W32(10), W16(0)});
	}
	a.op(OPCODE_RETURN, {P(8, RETURN_FLAG_MOVE), P(9, RETURN_FLAG_MOVE), P(10, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.types.assign(12, nullptr);
	l.types[S5] = l.types[8] = l.types[9] = l.types[10] = BOX();
	l.args = {{S2, false}, {S3, false}, {S4, false}};
	l.n_return_values = 3;
	l.directory = {&h.entry};
	return std::make_unique<test_function>(a.finish(), 12, "t_caller", l);
}

TEST(CallSched, AllCallFormsGiveTheSameResult)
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
	auto h = make_reverse();
	std::vector<std::unique_ptr<test_function>> callers;
	for (auto &f : forms)
		callers.push_back(make_caller(*h, f.op, f.indirect));
	for (uint32_t threads : {1u, 4u}) {
		std::vector<pointer_t> slots;
		for (auto &g : callers)
			for (pointer_t p : lazy_call(*g, {10, 20, 30}))
				slots.push_back(p);
		// The lazy forms leave h's lazy results: a second round evaluates them.
		run_thunks_counted(slots, threads);
		run_thunks_counted(slots, threads);
		for (size_t i = 0; i < std::size(forms); i++) {
			EXPECT_EQ(int32_of(slots[3 * i]), 30) << forms[i].op << " " << threads;
			EXPECT_EQ(int32_of(slots[3 * i + 1]), 20) << forms[i].op << " " << threads;
			EXPECT_EQ(int32_of(slots[3 * i + 2]), 10) << forms[i].op << " " << threads;
		}
		for (pointer_t p : slots)
			pointer_dereference(p);
	}
}

// A spark made while another worker could take work hands the callee to the
// scheduler at once: the caller goes on as an execution of its own (two
// taken from the run queue on one worker). While no worker could take it,
// the callee runs inside the caller's execution, as a strict call's does.
// The workers' hint is set before each run, as if a worker were idle.
int32_t pretended_takers;

void pretending_run(frame_s *fp, uint32_t ip)
{
	__atomic_store_n(&task_spark_takers, pretended_takers, __ATOMIC_RELAXED);
	counting_run(fp, ip);
}

// Gives f the per-slot flat sizes that loaded functions have (its slot types
// copied into storage, which must outlive f's runs), so that calls between
// such functions take the interpreter's inline path.
void give_flat_sizes(test_function &f, std::vector<unsigned char> &storage)
{
	uint32_t n = f.f()->frame_slots - FRAME_HEADER_SLOTS;
	storage.assign(ipret_slot_types_size(n, f.f()->local_directory_size, 0), 0);
	auto *types = reinterpret_cast<const struct type **>(storage.data());
	memcpy(types, f.f()->slot_types, n * sizeof *types);
	types[0] = nullptr;
	f.f()->slot_types = types;
	u_ipret_fill_flat_sizes(f.f(), nullptr);
	ASSERT_NE(ipret_flat_sizes(f.f()), nullptr);
}

TEST(CallSched, SparkSplitsOffTheCalleeOnlyWhenAWorkerCouldTakeIt)
{
	// Without and with the flat sizes: the handler's call and the inline one.
	for (bool inline_call : {false, true}) {
		auto h = make_reverse();
		auto spark = make_caller(*h, OPCODE_CALL_SPARK, false);
		auto weak = make_caller(*h, OPCODE_CALL_WEAKSPARK, false);
		auto strict = make_caller(*h, OPCODE_CALL_STRICT, false);
		std::vector<unsigned char> storage[4];
		if (inline_call) {
			give_flat_sizes(*h, storage[0]);
			give_flat_sizes(*spark, storage[1]);
			give_flat_sizes(*weak, storage[2]);
			give_flat_sizes(*strict, storage[3]);
		}
		// Fewer free workers than queued entries (negative): no taker.
		for (int32_t takers : {-1, 0, 1}) {
			for (auto *g : {strict.get(), spark.get(), weak.get()}) {
				std::vector<pointer_t> slots = lazy_call(*g, {10, 20, 30});
				pretended_takers = takers;
				executions_run = 0;
				auto *saved = exec_hooks.run_function;
				exec_hooks.run_function = pretending_run;
				run_thunks(slots, 1);
				exec_hooks.run_function = saved;
				EXPECT_EQ(executions_run, g != strict.get() && takers > 0 ? 2 : 1) << takers << " " << inline_call;
				EXPECT_EQ(int32_of(slots[0]), 30);
				EXPECT_EQ(int32_of(slots[1]), 20);
				EXPECT_EQ(int32_of(slots[2]), 10);
				for (pointer_t p : slots)
					pointer_dereference(p);
			}
		}
	}
}

// inc(a) = a + k, the usual callee (one int32 argument, not borrowed, one
// result), with `slots` frame slots and its argument in slot `arg`.
std::unique_ptr<test_function> make_inc(int8_t k, uint32_t slots, uint32_t arg)
{
	assembler a;
	a.op(OPCODE_FIXED_OP + 2 * OPCODE_FIXED_TYPE_MULT + OPCODE_FIXED_OP_C_add, {P(arg, (uint8_t)k), P(arg, 0)});
	a.op(OPCODE_RETURN, {P(arg, 0)});
	test_function::layout l;
	l.args = {{arg, false}};
	return std::make_unique<test_function>(a.finish(), slots, "t_inc", l);
}

// g(x) = f0(f1(f0(x))), strict calls of its local-directory entries 0 and 1.
std::unique_ptr<test_function> make_twice_caller(test_function &f0, test_function &f1)
{
	assembler a;
	for (uint32_t fn : {0u, 1u, 0u})
		a.op(OPCODE_CALL_STRICT, {P(1, 1), S(fn), P(S2, ARG_FLAG_FREE), W16(1), W32(S2), W16(1)});
	a.op(OPCODE_RETURN, {P(S2, 0)});
	test_function::layout l;
	l.args = {{S2, false}};
	l.directory = {&f0.entry, &f1.entry};
	return std::make_unique<test_function>(a.finish(), 8, "t_twice", l);
}

// The interpreter's callee cache: a caller's entry holds its callee's shape
// once a call has found the callee, the two entries of one caller stay
// apart (callees of other frame sizes and argument slots), and many
// executions on four workers calling through the same entries at once get
// the right results. A callee without the table (built by hand) has no
// shape: its entry stays empty and its calls take the general path.
TEST(CallSched, CallerCacheHoldsEachCalleesShape)
{
	for (bool second_has_table : {true, false}) {
		auto inc1 = make_inc(1, 8, S2);
		auto inc100 = make_inc(100, 12, S5);
		auto g = make_twice_caller(*inc1, *inc100);
		std::vector<unsigned char> storage[3];
		give_flat_sizes(*inc1, storage[0]);
		if (second_has_table)
			give_flat_sizes(*inc100, storage[1]);
		give_flat_sizes(*g, storage[2]);
		const ipret_shape *gs = ipret_shape_of(g->f());
		ASSERT_NE(gs, nullptr);
		ASSERT_EQ(gs->n_callees, 2u);
		EXPECT_EQ(gs->callees[0], nullptr);
		EXPECT_EQ(gs->callees[1], nullptr);
		for (int round = 0; round < 2; round++) {
			std::vector<pointer_t> slots;
			for (int32_t x = 0; x < 64; x++)
				for (pointer_t p : lazy_call(*g, {1000 * x}))
					slots.push_back(p);
			run_thunks_counted(slots, 4);
			for (int32_t x = 0; x < 64; x++)
				EXPECT_EQ(int32_of(slots[x]), 1000 * x + 102) << x << " " << second_has_table << " " << round;
			for (pointer_t p : slots)
				pointer_dereference(p);
			EXPECT_EQ(gs->callees[0], ipret_shape_of(inc1->f()));
			EXPECT_EQ(gs->callees[1], second_has_table ? ipret_shape_of(inc100->f()) : nullptr);
		}
		const ipret_shape *s1 = ipret_shape_of(inc1->f());
		ASSERT_NE(s1, nullptr);
		EXPECT_EQ(s1->fn, inc1->fn);
		EXPECT_EQ(s1->code, inc1->f()->code);
		EXPECT_EQ(s1->arg_slot, S2);
		EXPECT_EQ(s1->unusual_callee, 0u);
	}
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
	EXPECT_EXIT_SPAWNED(caller.run(), ::testing::ExitedWithCode(127), "t_sync: a synchronous run cannot wait");
	pointer_dereference(pending[0]);
}

}
