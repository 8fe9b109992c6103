// Evaluating thunks of hand-built functions on the task scheduler's workers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/args.h"
#include "data/data.h"
#include "exec/task.h"
#include "os/thread.h"
#include "tests/exec/ipret_fixture.h"

// A lazy call of f without arguments and with one result: an unevaluated thunk.
inline pointer_t lazy_call(test_function &f)
{
	struct data *ref = u_data_alloc_function_reference_mayfail(0, nullptr, file_line);
	da(ref, function_reference)->u.direct = &f.entry;
	struct thunk *t;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(ref), 1, &t, nullptr));
	return pointer_thunk(t);
}

// Runs the scheduler with `threads` workers in one node: `start` submits the
// work, and the run ends when it is done.
inline void run_scheduler(uint32_t threads, const std::function<void()> &start)
{
	thread_concurrency = threads;
	nr_nodes_override = 0;
	u_task_init();
	// Executions of no running program would be cancelled.
	u_task_program_started();
	start();
	u_task_run();
	u_task_program_exited();
	u_task_done();
}

// Evaluates the thunks (owned, in place) on `threads` workers: starts each
// unstarted one, runs the scheduler until the work is done and takes the
// finished results into the slots. A result may itself be a thunk that
// nobody evaluated (a lazy call's): start that one too.
inline void run_thunks(std::vector<pointer_t> &slots, uint32_t threads)
{
	run_scheduler(threads, [&] {
		for (auto &p : slots) {
			void *r;
			do
				r = u_pointer_follow_thunk_(&p, POINTER_FOLLOW_START);
			while (r == POINTER_FOLLOW_THUNK_RETRY && pointer_is_thunk(p));
			if (r != POINTER_FOLLOW_THUNK_RETRY && r != POINTER_FOLLOW_THUNK_EXCEPTION && r != POINTER_FOLLOW_THUNK_EXIT)
				u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
		}
	});
	for (auto &p : slots)
		u_pointer_resolve_result(&p);
}
