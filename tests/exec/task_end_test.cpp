// How runs end: idle with nothing alive, cancellation after the program has
// exited, forced termination, deferral inside a no-termination stretch, and
// preemption at ticks on a single worker.
#include "tests/exec/task_fixture.h"
#include "tests/support/test_child.h"

#include "exec/ipret.h"

using namespace task_fixture;

namespace {

constexpr uint32_t SNAP = 10;	// variable holding a looper's tick snapshot

// A checkpoint: when the tick moved, the scheduler may switch to another
// execution or end this one. STEP_GO goes on.
void *tick_point(frame_s *fp, uint32_t ip)
{
	uint32_t now = ipret_tick_snapshot();
	if (now == (uint32_t)var(fp, SNAP))
		return STEP_GO;
	var(fp, SNAP) = (int32_t)now;
	struct execution_control *ex = frame_execution_control(fp);
	ex->current_frame = fp;
	ex->current_ip = ip;
	mark_stopped(fp);
	struct execution_control *next = u_task_schedule(ex);
	if (next == ex) {
		__atomic_store_n(frame_pointer(fp, BUSY_SLOT), (pointer_t)1, __ATOMIC_RELAXED);
		return STEP_GO;
	}
	return next;
}

std::atomic<int> leaf_runs;
std::atomic<long> looper_ticks;
std::atomic<int> looper_finished;
std::atomic<int> exiter_runs;
std::atomic<bool> other_ran;
std::atomic<bool> saw_pending;
pointer_t forced[2];

void *leaf_step(frame_s *fp, uint32_t *)
{
	leaf_runs++;
	return finish(fp, box(7));
}

// Loops until `other_ran`, or forever when told to; bounded so that a
// broken scheduler fails the test instead of hanging it.
bool loop_forever;
void *looper_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0) {
		var(fp, SNAP) = (int32_t)ipret_tick_snapshot();
		*ip = 1;
	}
	for (long i = 0; i < 2000000000L; i++) {
		if (!loop_forever && other_ran)
			break;
		uint32_t before = (uint32_t)var(fp, SNAP);
		void *r = tick_point(fp, *ip);
		if (r != STEP_GO) {
			looper_ticks++;
			return r;
		}
		if ((uint32_t)var(fp, SNAP) != before)
			looper_ticks++;
	}
	looper_finished++;
	return finish(fp, box(1));
}

void *other_step(frame_s *fp, uint32_t *)
{
	other_ran = true;
	return finish(fp, box(2));
}

// Forces termination twice; only the first exception counts.
void *exiter_step(frame_s *fp, uint32_t *)
{
	exiter_runs++;
	u_task_force_termination(forced[0]);
	u_task_force_termination(forced[1]);
	return finish(fp, box(3));
}

// Defers its own forced termination with a no-termination stretch.
void *stretch_step(frame_s *fp, uint32_t *ip)
{
	struct execution_control *ex = frame_execution_control(fp);
	if (*ip == 0) {
		var(fp, SNAP) = (int32_t)ipret_tick_snapshot();
		ex->no_termination = 1;
		u_task_force_termination(forced[0]);
		*ip = 1;
	}
	for (long i = 0; i < 2000000000L; i++) {
		if (ex->termination_pending) {
			saw_pending = true;
			ex->no_termination = 0;
		}
		void *r = tick_point(fp, *ip);
		if (r != STEP_GO)
			return r;
	}
	looper_finished++;
	return finish(fp, box(1));
}

native_function *callee[2];

// Sparks callee[0] and callee[1] (when set), waits for the first, ends with its value.
void *root_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0) {
		for (int i = 0; i < 2; i++)
			if (callee[i]) {
				set_pvar(fp, i, callee[i]->call({}));
				spark(fp, i);
			}
		*ip = 1;
	}
	void *r = await(fp, *ip, 0);
	if (r != STEP_GO)
		return r;
	return finish(fp, pointer_reference_owned(*pvar(fp, 0)));
}

// Sparks callee[0] and submits callee[1], then, without meeting the
// scheduler, waits until callee[0]'s evaluation has ended and ends with its
// value. A second spark could stay on this thread's own list (once the
// worker started for the first is busy, nobody could take it sooner), which
// only a thread that meets the scheduler publishes.
void *spinner_step(frame_s *fp, uint32_t *)
{
	for (int i = 0; i < 2; i++) {
		set_pvar(fp, i, callee[i]->call({}));
		spark(fp, i, i ? TASK_SUBMIT_NORMAL : TASK_SUBMIT_SPARK);
	}
	for (int i = 0; i < 120000 && u_pointer_follow_thunk_(pvar(fp, 0), POINTER_FOLLOW_ONLY_FINISHED) == POINTER_FOLLOW_THUNK_EXIT; i++)
		usleep(1000);
	return finish(fp, pointer_reference_owned(*pvar(fp, 0)));
}

// Sparks callee[0] and ends at once.
void *quitter_step(frame_s *fp, uint32_t *)
{
	set_pvar(fp, 0, callee[0]->call({}));
	spark(fp, 0);
	return finish(fp, box(0));
}

class TaskEndTest : public TaskTest {
protected:
	void SetUp() override
	{
		TaskTest::SetUp();
		leaf_runs = 0;
		looper_ticks = 0;
		looper_finished = 0;
		exiter_runs = 0;
		other_ran = false;
		saw_pending = false;
		loop_forever = false;
		callee[0] = callee[1] = nullptr;
		forced[0] = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_EXIT, 5), nullptr, nullptr, file_line);
		forced[1] = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_EXIT, 6), nullptr, nullptr, file_line);
	}
	void TearDown() override
	{
		pointer_dereference(forced[0]);
		pointer_dereference(forced[1]);
		EXPECT_FALSE(u_are_there_dereferenced());
	}
};

// The run ends (a watchdog fails it otherwise) without any worker running a step.
TEST_F(TaskEndTest, RunWithNothingToDoEndsAtOnce)
{
	for (auto [threads, nodes] : {std::pair<uint32_t, uint32_t>{1, 1}, {4, 4}, {5, 2}}) {
		stats().reset();
		run_scheduler_watched(threads, nodes, [] {});
		EXPECT_EQ(stats().threads, 0) << threads << " threads, " << nodes << " nodes";
		EXPECT_EQ(stats().parks, 0) << threads << " threads, " << nodes << " nodes";
	}
}

TEST_F(TaskEndTest, SparkQueuedAfterTheProgramExitedIsCancelled)
{
	native_function leaf(leaf_step, 0, 1, "leaf"), quitter(quitter_step, 0, 1, "quitter");
	callee[0] = &leaf;
	main_run m;
	run_scheduler(1, 1, [&] { m.submit(quitter); });
	EXPECT_EQ(m.callbacks, 1);
	EXPECT_EQ(leaf_runs, 0);
}

TEST_F(TaskEndTest, TicksSwapExecutionsOnOneWorker)
{
	native_function looper(looper_step, 0, 1, "looper"), other(other_step, 0, 1, "other"), root(root_step, 0, 1, "root");
	callee[0] = &looper;
	callee[1] = &other;
	main_run m;
	run_scheduler(1, 1, [&] { m.submit(root); });
	EXPECT_TRUE(other_ran);
	EXPECT_EQ(looper_finished, 1);
	EXPECT_GE(looper_ticks, 1);
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(int_of(m.value), 1);
}

TEST_F(TaskEndTest, ForcedTerminationEndsEveryExecutionWithTheFirstException)
{
	loop_forever = true;
	native_function looper(looper_step, 0, 1, "looper"), exiter(exiter_step, 0, 1, "exiter"), root(root_step, 0, 1, "root");
	callee[0] = &looper;
	callee[1] = &exiter;
	for (uint32_t threads : {1u, 3u}) {
		looper_finished = 0;
		exiter_runs = 0;
		main_run m;
		run_scheduler(threads, 1, [&] { m.submit(root); });
		EXPECT_EQ(exiter_runs, 1);
		EXPECT_EQ(looper_finished, 0);
		ASSERT_EQ(m.callbacks, 1);
		EXPECT_EQ(m.value, forced[0]);
	}
}

// An execution still running when a forced termination ends an evaluation
// whose result it reads ends with the exit exception, not a cancellation.
TEST_F(TaskEndTest, ResultOfAnEvaluationEndedByForcedTerminationIsTheExitException)
{
	loop_forever = true;
	native_function looper(looper_step, 0, 1, "looper"), exiter(exiter_step, 0, 1, "exiter"),
		spinner(spinner_step, 0, 1, "spinner");
	callee[0] = &looper;
	callee[1] = &exiter;
	main_run m;
	// The spinner holds the main thread; the second worker runs the sparks.
	run_scheduler(2, 1, [&] { m.submit(spinner); });
	EXPECT_EQ(exiter_runs, 1);
	EXPECT_EQ(looper_finished, 0);
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(m.value, forced[0]);
}

// Work submitted before the run starts (as the program's start is) may start
// workers once the queue has held work for two ticks; the main thread stays
// worker 0, so no more threads run than asked for, and every one is joined.
TEST_F(TaskEndTest, WorkSubmittedBeforeTheRunStartsOnlyTheWorkersAfterTheMainThread)
{
	native_function leaf(leaf_step, 0, 1, "leaf");
	for (uint32_t threads : {1u, 2u}) {
		stats().reset();
		main_run m[4];
		run_scheduler_watched(threads, 1, [&] {
			for (auto &r : m) {
				r.submit(leaf);
				advance_ticks(2);
			}
		});
		for (auto &r : m)
			EXPECT_EQ(r.callbacks, 1);
		EXPECT_LE(stats().threads, (int)threads) << threads;
	}
}

// Each run's thread-local key is the same one: a process may run the
// scheduler more often than there are keys.
TEST_F(TaskEndTest, OneProcessRunsTheSchedulerManyTimes)
{
	native_function leaf(leaf_step, 0, 1, "leaf");
	for (int i = 0; i < 20; i++) {
		main_run m;
		run_scheduler(1 + i % 3, 1, [&] { m.submit(leaf); });
		EXPECT_EQ(m.callbacks, 1);
	}
	EXPECT_EQ(leaf_runs, 20);
}

TEST_F(TaskEndTest, NoTerminationStretchDefersTheEnd)
{
	native_function stretch(stretch_step, 0, 1, "stretch"), root(root_step, 0, 1, "root");
	callee[0] = &stretch;
	main_run m;
	run_scheduler(1, 1, [&] { m.submit(root); });
	EXPECT_TRUE(saw_pending);
	EXPECT_EQ(looper_finished, 0);
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(m.value, forced[0]);
}

TEST_F(TaskEndTest, ProgramCountErrorsAreInternal)
{
	EXPECT_EXIT_SPAWNED(u_task_program_exited(), ::testing::ExitedWithCode(127), "task_program_exited: n_programs underflow");
	EXPECT_EXIT_SPAWNED(
		{
			thread_concurrency = 1;
			nr_nodes_override = 0;
			u_task_init();
			u_task_program_started();
			u_task_done();
		},
		::testing::ExitedWithCode(127), "task_done: programs leaked: 1");
}

}
