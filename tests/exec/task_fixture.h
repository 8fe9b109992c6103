// Executions for scheduler and thunk tests, without the interpreter: each
// test function is native code ("steps") that the scheduler runs through a
// stand-in for u_run. Following, parking, waking and ending go through the
// real value-model and scheduler operations.
//
// A step runs an execution at code-word position ip of its frame and returns
// STEP_GO (go on at *ip), nullptr (leave) or an execution control to switch
// to. An execution resumes at the position where it parked, so steps keep
// their state in frame slots and in ip, never across a wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/args.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "data/data.h"
#include "exec/task.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "os/tick.h"
#include "tests/support/runtime.h"

namespace task_fixture {

#define STEP_GO POINTER_FOLLOW_THUNK_GO
typedef void *(*step_fn)(frame_s *fp, uint32_t *ip);

// Variables start after the flag bytes; the last slot is the execution's
// "running" marker, which detects two threads running one execution.
constexpr uint32_t FRAME_VARS = 16;
constexpr uint32_t BITMAP_SLOTS = FRAME_VARS / 4;
constexpr uint32_t FIRST_VAR = BITMAP_SLOTS;
constexpr uint32_t BUSY_SLOT = FRAME_VARS - 1;
constexpr uint32_t CODE_WORDS = 64;

struct counters {
	std::atomic<long> parks{0};
	std::atomic<long> resumes{0};
	std::atomic<long> double_runs{0};
	std::atomic<int> threads{0};		// threads that ran a step in this run
	std::atomic<int> generation{0};
	void reset()
	{
		threads = 0;
		generation++;
		parks = 0;
		resumes = 0;
		double_runs = 0;
	}
};
inline counters &stats()
{
	static counters c;
	return c;
}

RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

inline step_fn function_step(frame_s *fp)
{
	const code_t *code = da(frame_get_function(fp), function)->code;
	return (step_fn)(uintptr_t)(code[0] | (uint32_t)code[1] << 16);
}

// Steps never park at ip 0, so ip 0 is an evaluation's first entry.
inline void mark_running(frame_s *fp, uint32_t ip)
{
	if (!ip) {
		__atomic_store_n(frame_pointer(fp, BUSY_SLOT), (pointer_t)1, __ATOMIC_RELAXED);
		return;
	}
	if (__atomic_exchange_n(frame_pointer(fp, BUSY_SLOT), (pointer_t)1, __ATOMIC_ACQ_REL))
		stats().double_runs++;
	if (ip)
		stats().resumes++;
}

inline void mark_stopped(frame_s *fp)
{
	__atomic_store_n(frame_pointer(fp, BUSY_SLOT), (pointer_t)0, __ATOMIC_RELEASE);
}

// The stand-in for u_run.
inline void fake_run(frame_s *fp, uint32_t ip)
{
	static thread_local int seen_generation = -1;
	if (seen_generation != stats().generation) {
		seen_generation = stats().generation;
		stats().threads++;
	}
	mark_running(fp, ip);
	for (;;) {
		void *r = function_step(fp)(fp, &ip);
		if (r == STEP_GO)
			continue;
		if (!r)
			return;
		auto *ex = (struct execution_control *)r;
		fp = ex->current_frame;
		ip = ex->current_ip;
		mark_running(fp, ip);
	}
}

// A function whose body is a step function.
struct native_function {
	struct data *fn;
	struct module_function mf;
	const struct type **types;
	struct local_arg *args;

	native_function(step_fn step, uint32_t n_arguments, uint32_t n_results, const char *name)
	{
		size_t size = data_function_constant_pool_offset(0);
		fn = (struct data *)mem_calign(size, 16, nullptr);
		refcount_set_permanent(&fn->refcount_);
		fn->tag = DATA_TAG_function;
		auto *code = (code_t *)mem_calloc(CODE_WORDS * sizeof(code_t), nullptr);
		code[0] = (code_t)(uintptr_t)step;
		code[1] = (code_t)((uintptr_t)step >> 16);
		types = (const struct type **)mem_alloc(FRAME_VARS * sizeof(*types), nullptr);
		for (uint32_t i = 0; i < FRAME_VARS; i++)
			types[i] = type_get_fixed(2, false);
		args = (struct local_arg *)mem_calloc((n_arguments + 1) * sizeof(*args), nullptr);
		for (uint32_t i = 0; i < n_arguments; i++)
			args[i].slot = FIRST_VAR + i;
		auto *f = da(fn, function);
		f->frame_slots = FRAME_VARS + FRAME_HEADER_SLOTS;
		f->n_bitmap_slots = BITMAP_SLOTS;
		f->n_arguments = n_arguments;
		f->n_return_values = n_results;
		f->code = code;
		f->code_size = CODE_WORDS;
		f->slot_types = types;
		f->args = args;
		f->function_name = const_cast<char *>(name);
		mf.md = nullptr;
		mf.fd = nullptr;
		mf.function = pointer_data(fn);
	}
	~native_function()
	{
		auto *f = da(fn, function);
		mem_free(f->code);
		mem_free(types);
		mem_free(args);
		mem_free_aligned(fn);
	}

	// A function reference to this function with int32 arguments.
	struct data *reference(const std::vector<int32_t> &int_args)
	{
		struct data *r = u_data_alloc_function_reference_mayfail((uint32_t)int_args.size(), nullptr, file_line);
		da(r, function_reference)->u.direct = &mf;
		da(r, function_reference)->is_indirect = 0;
		for (size_t i = 0; i < int_args.size(); i++)
			u_data_fill_function_reference_flat(r, (uint32_t)i, type_get_fixed(2, false), (const unsigned char *)&int_args[i]);
		return r;
	}

	// A lazy call: one function_call thunk (n_results 1) or its result references.
	pointer_t call(const std::vector<int32_t> &int_args)
	{
		struct thunk *t;
		EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(reference(int_args)), 1, &t, nullptr));
		return pointer_thunk(t);
	}
};

inline const code_t *code_at(frame_s *fp, uint32_t ip)
{
	return da(frame_get_function(fp), function)->code + ip;
}

inline int32_t &var(frame_s *fp, uint32_t i)
{
	return *(int32_t *)frame_pointer(fp, FIRST_VAR + i);
}

inline pointer_t *pvar(frame_s *fp, uint32_t i)
{
	return frame_pointer(fp, FIRST_VAR + i);
}

// Stores an owned pointer into variable i.
inline void set_pvar(frame_s *fp, uint32_t i, pointer_t p)
{
	*pvar(fp, i) = p;
	frame_set_flag(fp, FIRST_VAR + i);
}

// Starts the evaluation of the thunk in variable i as a spark, if it is an
// unstarted call.
inline void spark(frame_s *fp, uint32_t i, int mode = TASK_SUBMIT_SPARK)
{
	void *r = u_pointer_follow_thunk_(pvar(fp, i), POINTER_FOLLOW_START);
	if (r != POINTER_FOLLOW_THUNK_EXIT && r != POINTER_FOLLOW_THUNK_RETRY && r != POINTER_FOLLOW_THUNK_EXCEPTION)
		u_task_submit((struct execution_control *)r, mode);
}

// Waits until the word holds a value: STEP_GO when it does (or holds an
// exception: *exception is set), else the result to return from the step
// after parking at ip.
inline void *await_word(frame_s *fp, uint32_t ip, pointer_t *p, bool *exception = nullptr)
{
	if (exception)
		*exception = false;
	for (;;) {
		if (!pointer_is_thunk(__atomic_load_n(p, __ATOMIC_ACQUIRE)))
			return STEP_GO;
		struct execution_control *ex = frame_execution_control(fp);
		void *r = u_pointer_follow_thunk_(p, &ex->wait[0]);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			if (exception)
				*exception = true;
			return STEP_GO;
		}
		stats().parks++;
		mark_stopped(fp);
		u_pointer_follow_wait(fp, code_at(fp, ip));
		return r;
	}
}

inline void *await(frame_s *fp, uint32_t ip, uint32_t i, bool *exception = nullptr)
{
	return await_word(fp, ip, pvar(fp, i), exception);
}

// The int32 in a boxed flat value.
inline int32_t int_of(pointer_t p)
{
	int32_t v;
	memcpy(&v, da_flat(pointer_get_data(p)), 4);
	return v;
}

inline pointer_t box(int32_t v)
{
	return pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
}

// Ends the execution of fp with value v (owned): stores it as the thunk's
// result, or hands it to the completion callback of a main run.
inline void *finish(frame_s *fp, pointer_t v)
{
	struct execution_control *ex = frame_execution_control(fp);
	mark_stopped(fp);
	if (ex->thunk) {
		frame_release_pointers(fp);
		tk_call(ex->thunk)->results[0].ptr = v;
		return u_thunk_terminate(ex->thunk, 1);
	}
	ex->current_frame = fp;
	u_execution_control_terminate(ex, v);
	pointer_dereference(v);
	return nullptr;
}

// A main run of a native function: a started program whose callback stores
// a reference to the final value and counts the program as exited.
struct main_run {
	pointer_t value = 0;
	std::atomic<int> callbacks{0};

	static void callback(void *cookie, pointer_t v)
	{
		auto *m = static_cast<main_run *>(cookie);
		m->value = pointer_reference_owned(v);
		m->callbacks++;
		u_task_program_exited();
	}

	void submit(native_function &f)
	{
		u_task_program_started();
		struct execution_control *ex = u_execution_control_alloc(nullptr);
		frame_s *fp = u_stack_alloc(ex, f.fn, nullptr);
		frame_header *h = frame_get_header(fp);
		h->return_ip = 0;
		h->timestamp = 0;
		h->call_kind = CALL_KIND_STRICT;
		memset(fp, 0, 4 * BITMAP_SLOTS);
		*frame_pointer(fp, BUSY_SLOT) = 0;
		ex->current_frame = fp;
		ex->current_ip = 0;
		ex->callback = callback;
		ex->callback_cookie = this;
		u_task_submit(ex, TASK_SUBMIT_NORMAL);
	}
	~main_run()
	{
		if (value)
			pointer_dereference(value);
	}
};

// Runs the scheduler over `threads` workers in `nodes` nodes.
inline void run_scheduler(uint32_t threads, uint32_t nodes, const std::function<void()> &setup)
{
	thread_concurrency = threads;
	nr_nodes_override = nodes;
	auto *saved = exec_hooks.run_function;
	exec_hooks.run_function = fake_run;
	u_task_init();
	setup();
	u_task_run();
	u_task_done();
	exec_hooks.run_function = saved;
}

// Moves the tick stamp on by at least n (the tick thread may overwrite an
// increment with its own).
inline void advance_ticks(uint32_t n)
{
	uint32_t start = __atomic_load_n(tick_stamp_ptr, __ATOMIC_RELAXED);
	while (__atomic_load_n(tick_stamp_ptr, __ATOMIC_RELAXED) - start < n)
		__atomic_fetch_add(tick_stamp_ptr, 1, __ATOMIC_RELAXED);
}

// run_scheduler, but a run that has not ended after a minute stops the
// process with a message instead of hanging the test.
inline void run_scheduler_watched(uint32_t threads, uint32_t nodes, const std::function<void()> &setup)
{
	std::mutex m;
	std::condition_variable cv;
	bool ended = false;
	std::thread watchdog([&] {
		std::unique_lock<std::mutex> l(m);
		if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return ended; })) {
			fprintf(stderr, "the scheduler run did not end\n");
			_exit(1);
		}
	});
	run_scheduler(threads, nodes, setup);
	{
		std::lock_guard<std::mutex> l(m);
		ended = true;
	}
	cv.notify_all();
	watchdog.join();
}

class TaskTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		stats().reset();
	}
};

}
