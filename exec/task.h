// The task scheduler: worker threads in nodes, each node with a FIFO run
// queue of execution controls.
#pragma once

#include <cstdint>

#include "data/object.h"

// Submission modes of u_task_submit.
#define TASK_SUBMIT_OUTSIDE	0	// from a thread outside the scheduler: node 0, never starts a thread
#define TASK_SUBMIT_NORMAL	1
#define TASK_SUBMIT_SPARK	2	// starts another worker at once when the queue holds work or no worker waits

void u_task_init(void);
void u_task_done(void);
// Runs the worker loop on the calling (main) thread until every node is idle
// and no execution is alive; joins the other workers afterwards.
void u_task_run(void);

void u_task_submit(struct execution_control *ex, int mode);
// Whether the scheduler is set up, so that executions may be submitted.
bool u_task_is_initialized(void);
// At a tick: the execution to continue with (ex or another), or null to
// leave the interpreter. ex's frame and ip are saved in it.
struct execution_control *u_task_schedule(struct execution_control *ex);
// Right after a spark: ex (the caller part) goes on without giving way to
// queued work, or null when it had to end (it was ended).
struct execution_control *u_task_keep(struct execution_control *ex);
// Workers that could take work at once, summed over the nodes (ones not
// started yet, ones waiting, idle or with only parked work, and ones woken
// that have not taken work yet), less the sparks in the run queues. Not
// positive (0 also while no scheduler is set up): every worker is busy or
// has a queued spark to take, so a spark's callee would run on the making
// thread no later than elsewhere.
extern int32_t task_spark_takers;
// Whether a spark made now may run as a plain call in its caller's
// execution, left to the next tick or waiting-list walk to split off.
inline bool u_task_spark_may_stay(void)
{
	return __atomic_load_n(&task_spark_takers, __ATOMIC_RELAXED) <= 0;
}
// Takes ex out of the run queue that holds it, for the calling thread to run
// it now; false when it is not queued (running, parked or being ended).
// The caller keeps ex alive (e.g. holds the lock of the thunk it evaluates).
bool u_task_take_queued(struct execution_control *ex);

void u_waiting_list_add(struct execution_control *ex);
void u_waiting_list_remove(struct execution_control *ex);
bool u_waiting_list_break(void);

void u_task_ex_control_started(void);
void u_task_ex_control_exited(void);
void u_task_program_started(void);
void u_task_program_exited(void);
void u_task_force_termination(pointer_t exception);
int32_t u_task_get_numa_node(void);

// What the scheduler did, summed over the runs that ended (u_task_done):
// what benchmarks and tests count the work of a spark by.
struct task_counts {
	uint64_t sparks_submitted;	// split sparks handed to u_task_submit
	uint64_t sparks_kept;		// of them, kept on the making thread's own list
	uint64_t locks;			// acquisitions of the scheduler's locks
	uint64_t queue_ops;		// entries put into or taken out of a run queue
	uint64_t sparks_taken_back;	// split sparks that a thread waiting for one took out of a list or queue to run itself
	uint64_t wakeups;		// workers waiting on a node as work was signalled there (a signal wakes one)
};
void u_task_get_counts(struct task_counts *c);
