// Preemption in the interpreter: on a single worker, an execution looping
// through a checkpoint forever does not keep another from running; ticks
// swap them. The run then ends once the program has exited: the loop is
// cancelled at its next tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "base/args.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "os/tick.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/support/runtime.h"

using namespace code_asm;

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

// A lazy call of f with int32 arguments.
pointer_t lazy_call(test_function &f, const std::vector<int32_t> &int_args)
{
	struct data *r = u_data_alloc_function_reference_mayfail((uint32_t)int_args.size(), nullptr, file_line);
	da(r, function_reference)->u.direct = &f.entry;
	for (size_t i = 0; i < int_args.size(); i++)
		u_data_fill_function_reference_flat(r, (uint32_t)i, type_get_fixed(2, false), (const unsigned char *)&int_args[i]);
	struct thunk *t;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(r), 1, &t, nullptr));
	return pointer_thunk(t);
}

void start(pointer_t *slot)
{
	void *r = u_pointer_follow_thunk_(slot, POINTER_FOLLOW_START);
	ASSERT_GT((uintptr_t)r, 3u);
	u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
}

pointer_t program_value;
void program_done(void *, pointer_t v)
{
	program_value = pointer_reference_owned(v);
	u_task_program_exited();
}

// Ends the process when the run does not end in time: a loop that is never
// preempted would otherwise hang the test.
struct watchdog {
	std::atomic<bool> done{false};
	std::thread t;
	explicit watchdog(int seconds)
		: t([this, seconds] {
			  for (int i = 0; i < seconds * 10 && !done; i++)
				  std::this_thread::sleep_for(std::chrono::milliseconds(100));
			  if (!done) {
				  fprintf(stderr, "the run did not end: the looping execution was never preempted\n");
				  _exit(1);
			  }
		  })
	{
	}
	~watchdog()
	{
		done = true;
		t.join();
	}
};

TEST(TaskPreempt, LoopDoesNotStarveAnotherExecutionOnOneWorker)
{
	const uint32_t S2 = 2;

	// looper: a checkpoint and a jump back to it, forever.
	assembler la;
	unsigned top = la.new_label();
	la.label(top);
	la.op(OPCODE_CHECKPOINT, {W32(CHECKPOINT_FIRST), S(0)});
	la.jmp(top);
	test_function looper(la.finish(), 8, "looper");

	// quick(x) = x
	assembler qa;
	qa.op(OPCODE_RETURN, {P(S2, 0)});
	test_function::layout ql;
	ql.args = {{S2, false}};
	test_function quick(qa.finish(), 8, "quick", ql);

	// root: ends the program with the value of the thunk in slot 2.
	assembler ra;
	ra.op(OPCODE_EXIT_THREAD, {W32(S2)}, 2);
	test_function::layout rl;
	rl.types = {nullptr, nullptr, type_get_unknown()};
	test_function root(ra.finish(), 8, "root", rl);

	pointer_t loop_slot = lazy_call(looper, {});
	pointer_t quick_slot = lazy_call(quick, {7});
	program_value = 0;

	thread_concurrency = 1;
	nr_nodes_override = 0;
	u_task_init();
	u_task_program_started();
	start(&loop_slot);
	start(&quick_slot);
	struct execution_control *ex = u_execution_control_alloc(nullptr);
	frame_s *fp = u_stack_alloc(ex, root.fn, nullptr);
	frame_get_header(fp)->call_kind = CALL_KIND_STRICT;
	memset(fp, 0, 4 * root.f()->n_bitmap_slots);
	*frame_pointer(fp, S2) = pointer_reference_owned(quick_slot);
	frame_set_flag(fp, S2);
	ex->current_frame = fp;
	ex->current_ip = 0;
	ex->callback = program_done;
	u_task_submit(ex, TASK_SUBMIT_NORMAL);
	{
		watchdog w(120);
		u_task_run();
	}
	u_task_done();

	ASSERT_NE(program_value, 0u);
	ASSERT_FALSE(pointer_is_thunk(program_value));
	int32_t v;
	memcpy(&v, da_flat(pointer_get_data(program_value)), 4);
	EXPECT_EQ(v, 7);
	pointer_dereference(program_value);

	// The loop was cancelled once the program had exited.
	u_pointer_resolve_result(&loop_slot);
	ASSERT_TRUE(pointer_is_thunk(loop_slot));
	struct thunk *e = pointer_get_thunk(loop_slot);
	ASSERT_EQ(e->tag, THUNK_TAG_EXCEPTION);
	EXPECT_EQ(tk_exception(e)->err.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(tk_exception(e)->err.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	pointer_dereference(loop_slot);
	pointer_dereference(quick_slot);
	EXPECT_FALSE(u_are_there_dereferenced());
}

}
