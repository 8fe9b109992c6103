// Following thunks in one thread: finished results, exceptions, starting
// calls, calls whose function reference or function is not ready, results
// of multi-result calls, and the order in which waiters are woken.
#include "tests/exec/task_fixture.h"

#include "tests/data/data_fixture.h"
#include "tests/support/test_child.h"

using namespace task_fixture;

namespace {

using data_fixture::make_resource;
using data_fixture::resources_closed;

// SetUp zeroes the shared counter of closed resources, so the counts in each test start from zero.
// TearDown expects u_are_there_dereferenced() to be false, so a test must not end with anything
// left for that call to report.
struct ThunkFollowTest : TaskTest {
	void SetUp() override
	{
		TaskTest::SetUp();
		resources_closed() = 0;
	}
	void TearDown() override { EXPECT_FALSE(u_are_there_dereferenced()); }
};

// Builds a thunk that is already finished, with one result. The value is stored without taking
// another reference, so the thunk takes over the one the caller had.
struct thunk *make_result(pointer_t v)
{
	struct thunk *t = thunk_alloc(THUNK_TAG_RESULT, 1, nullptr, file_line);
	tk_call(t)->results[0].ptr = v;
	return t;
}

// Gives the sum of variables 0 and 1 in a single step. The tests use it to have a callable
// function; they write the results and end the calls by hand.
void *leaf_step(frame_s *fp, uint32_t *)
{
	return finish(fp, box(var(fp, 0) + var(fp, 1)));
}

TEST_F(ThunkFollowTest, FinishedResultIsTakenIntoTheSlot)
{
	// Sole reference: the value moves and the thunk goes.
	pointer_t slot = pointer_thunk(make_result(pointer_data(make_resource())));
	// RETRY tells the caller that the slot has changed and must be looked at again. Here it now
	// holds the data itself.
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_ONLY_FINISHED), POINTER_FOLLOW_THUNK_RETRY);
	ASSERT_FALSE(pointer_is_thunk(slot));
	EXPECT_EQ(pointer_get_data(slot)->tag, DATA_TAG_resource);
	// One dereference closes the resource, which shows that the move added no second reference.
	pointer_dereference(slot);
	EXPECT_EQ(resources_closed(), 1);

	// Shared: the slot gets its own reference, the thunk keeps the value.
	struct thunk *t = make_result(pointer_data(make_resource()));
	// Makes two references, one for the slot and one for t. The follow uses up the slot's, so t
	// can still be read afterwards.
	thunk_reference(t);
	slot = pointer_thunk(t);
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_EQ(slot, tk_call(t)->results[0].ptr);
	EXPECT_EQ(t->tag, THUNK_TAG_RESULT);
	// Freeing the thunk closes nothing, since the slot has its own reference to the resource. The
	// count goes from 1 to 2 only when the slot is released.
	pointer_dereference(pointer_thunk(t));
	EXPECT_EQ(resources_closed(), 1);
	pointer_dereference(slot);
	EXPECT_EQ(resources_closed(), 2);

	// u_pointer_resolve_result does the same; a data pointer stays.
	slot = pointer_thunk(make_result(box(3)));
	u_pointer_resolve_result(&slot);
	EXPECT_EQ(int_of(slot), 3);
	u_pointer_resolve_result(&slot);
	EXPECT_EQ(int_of(slot), 3);
	pointer_dereference(slot);
}

TEST_F(ThunkFollowTest, OnlyASoleFinishedResultIsTakenWithoutTheLock)
{
	// Sole reference: taken.
	pointer_t slot = pointer_thunk(make_result(box(4)));
	EXPECT_TRUE(u_thunk_take_sole_result(&slot));
	EXPECT_EQ(int_of(slot), 4);
	pointer_dereference(slot);

	// Shared, or not finished: left alone for the locked follow.
	struct thunk *shared = make_result(box(5));
	thunk_reference(shared);
	native_function leaf(leaf_step, 2, 1, "leaf");
	// One case fails for being shared although it is finished, the other for being an unstarted
	// call although it has a single reference.
	pointer_t cases[] = { pointer_thunk(shared), leaf.call({2, 3}) };
	for (pointer_t &c : cases) {
		pointer_t before = c;
		EXPECT_FALSE(u_thunk_take_sole_result(&c));
		EXPECT_EQ(c, before);
	}
	EXPECT_EQ(int_of(tk_call(shared)->results[0].ptr), 5);
	for (pointer_t c : cases)
		pointer_dereference(c);
	// The loop above released the reference held in cases; this one releases the extra reference
	// taken for the shared thunk.
	pointer_dereference(pointer_thunk(shared));
}

TEST_F(ThunkFollowTest, ExceptionStaysAndUnstartedCallIsLeftWithoutWait)
{
	pointer_t e = u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), nullptr, nullptr, file_line);
	pointer_t slot = e;
	// Unlike a value, an exception is reported but not unpacked: the slot keeps pointing at the
	// thunk. Slot and e share one reference, hence the single dereference.
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, &e), POINTER_FOLLOW_THUNK_EXCEPTION);
	EXPECT_EQ(slot, e);
	pointer_dereference(slot);

	native_function leaf(leaf_step, 2, 1, "leaf");
	slot = leaf.call({2, 3});
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_ONLY_FINISHED), POINTER_FOLLOW_THUNK_EXIT);
	// The tag is still that of an unstarted call, so ONLY_FINISHED has not begun the evaluation.
	EXPECT_EQ(pointer_get_thunk(slot)->tag, THUNK_TAG_FUNCTION_CALL);
	pointer_dereference(slot);
}

TEST_F(ThunkFollowTest, StartingACallBuildsItsFrameAndEndingItLeavesTheResult)
{
	native_function leaf(leaf_step, 2, 1, "leaf");
	pointer_t slot = leaf.call({20, 22});
	struct thunk *t = pointer_get_thunk(slot);
	void *r = u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START);
	// Status codes are small numbers, so a result above 3 is taken as the address of an execution
	// control that the caller has to run. The cast below depends on this check.
	ASSERT_GT((uintptr_t)r, 3u);
	auto *ex = (struct execution_control *)r;
	EXPECT_EQ(t->tag, THUNK_TAG_BLACKHOLE);
	// The started thunk and its execution control point at each other, which is how a later
	// follower finds the evaluation and how the evaluation finds where to leave its result.
	EXPECT_EQ(tk_call(t)->u.execution_control, ex);
	EXPECT_EQ(ex->thunk, t);
	EXPECT_EQ(ex->current_ip, 0u);
	frame_s *fp = ex->current_frame;
	EXPECT_EQ(frame_execution_control(fp), ex);
	EXPECT_EQ(frame_get_function(fp), leaf.fn);
	EXPECT_EQ(frame_get_header(fp)->call_kind, CALL_KIND_CALL);
	EXPECT_EQ(frame_get_header(fp)->timestamp, 0u);
	EXPECT_EQ(var(fp, 0), 20);
	EXPECT_EQ(var(fp, 1), 22);
	for (uint32_t i = 0; i < FRAME_VARS; i++)
		EXPECT_FALSE(frame_test_flag(fp, i)) << i;

	// Already started: a second follow neither starts nor waits.
	pointer_t again = pointer_reference_owned(slot);
	// The second pointer has its own reference, so both can be resolved separately once the call
	// ends.
	EXPECT_EQ(u_pointer_follow_thunk_(&again, POINTER_FOLLOW_START), POINTER_FOLLOW_THUNK_EXIT);
	set_pvar(fp, 2, pointer_reference_owned(again));
	// Variable 2 holds the thunk being evaluated and counts as unevaluated; variable 0 holds the
	// plain integer 20 and does not.
	EXPECT_TRUE(u_slot_is_unevaluated(fp, FIRST_VAR + 2));
	EXPECT_FALSE(u_slot_is_unevaluated(fp, FIRST_VAR + 0));
	// Nobody waits on this call, so ending it gives back null rather than a waiter to run.
	EXPECT_EQ(finish(fp, box(42)), nullptr);
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_ONLY_FINISHED), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_EQ(int_of(slot), 42);
	EXPECT_EQ(u_pointer_follow_thunk_(&again, POINTER_FOLLOW_ONLY_FINISHED), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_EQ(int_of(again), 42);
	pointer_dereference(slot);
	pointer_dereference(again);
}

TEST_F(ThunkFollowTest, ExceptionInsteadOfAFunctionReplacesTheCall)
{
	native_function leaf(leaf_step, 0, 1, "leaf");
	error_value err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NOT_FOUND, 0);

	// The call's function reference is an exception.
	pointer_t e = u_pointer_error(err, nullptr, nullptr, file_line);
	struct thunk *t;
	// The exception goes in where a function reference belongs, and the call thunk takes over its
	// reference. After the follow the slot holds e itself, so one dereference releases it.
	ASSERT_TRUE(u_thunk_alloc_function_call(e, 1, &t, nullptr));
	pointer_t slot = pointer_thunk(t);
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START), POINTER_FOLLOW_THUNK_EXCEPTION);
	EXPECT_EQ(slot, e);
	pointer_dereference(slot);

	// The function failed to load: its registry word holds an exception,
	// which stays there for every later caller.
	e = u_pointer_error(err, nullptr, nullptr, file_line);
	leaf.mf.function = e;
	slot = leaf.call({});
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START), POINTER_FOLLOW_THUNK_EXCEPTION);
	EXPECT_EQ(slot, e);
	EXPECT_EQ(leaf.mf.function, e);
	// Two references are released here: the slot received its own, and the registry word kept the
	// one it had.
	pointer_dereference(slot);
	pointer_dereference(e);
}

// Exists so that the loader call has a function. The test stores the loaded function as the result
// and ends the call itself.
void *loader_step(frame_s *fp, uint32_t *)
{
	return finish(fp, 0);
}

TEST_F(ThunkFollowTest, FunctionNotLoadedYetIsEvaluatedFirst)
{
	native_function leaf(leaf_step, 2, 1, "leaf"), loader(loader_step, 0, 1, "loader");
	pointer_t loading = loader.call({});
	// The registry word holds a call that has yet to produce the function, so leaf cannot start
	// before that call is finished.
	leaf.mf.function = loading;
	pointer_t slot = leaf.call({1, 2});
	struct thunk *call = pointer_get_thunk(slot);

	void *r = u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START);
	ASSERT_GT((uintptr_t)r, 3u);
	auto *ex = (struct execution_control *)r;
	// Following the leaf call hands back the loader's evaluation instead, and the leaf call
	// remains unstarted.
	EXPECT_EQ(ex->thunk, pointer_get_thunk(loading));
	EXPECT_EQ(call->tag, THUNK_TAG_FUNCTION_CALL);

	// Loading ends with the function: the registry word then resolves to it.
	tk_call(ex->thunk)->results[0].ptr = pointer_data(leaf.fn);
	EXPECT_EQ(u_thunk_terminate(ex->thunk, 1), nullptr);
	// This follow only replaces the registry word with the function. It takes another one to start
	// the call itself: three follows give the loader, RETRY, then the call.
	EXPECT_EQ(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START), POINTER_FOLLOW_THUNK_RETRY);
	EXPECT_EQ(leaf.mf.function, pointer_data(leaf.fn));
	r = u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START);
	ASSERT_GT((uintptr_t)r, 3u);
	ex = (struct execution_control *)r;
	EXPECT_EQ(ex->thunk, call);
	EXPECT_EQ(var(ex->current_frame, 1), 2);
	// The result has to be in place before u_thunk_terminate, which turns the thunk into a
	// finished one.
	tk_call(call)->results[0].ptr = box(3);
	EXPECT_EQ(u_thunk_terminate(call, 1), nullptr);
	u_pointer_resolve_result(&slot);
	EXPECT_EQ(int_of(slot), 3);
	pointer_dereference(slot);
}

TEST_F(ThunkFollowTest, MultiResultCallKeepsOnlyWantedResults)
{
	native_function three(leaf_step, 0, 3, "three");
	struct thunk *r[3];
	ASSERT_TRUE(u_thunk_alloc_function_call(pointer_data(three.reference({})), 3, r, nullptr));
	// Each of the three results has a thunk of its own, and all of them lead to one master thunk
	// that carries the evaluation.
	struct thunk *m = pointer_get_thunk(tk_call(r[0])->u.multi_ret_master);
	pointer_t slot[3] = {pointer_thunk(r[0]), pointer_thunk(r[1]), pointer_thunk(r[2])};
	// Drops the middle result before the call starts. The start then marks the master as having
	// some results that nobody wants.
	pointer_dereference(slot[1]);
	slot[1] = 0;

	void *x = u_pointer_follow_thunk_(&slot[2], POINTER_FOLLOW_START);
	ASSERT_GT((uintptr_t)x, 3u);
	auto *ex = (struct execution_control *)x;
	EXPECT_EQ(m->tag, THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED);
	for (int i = 0; i < 3; i++)
		tk_call(m)->results[i].ptr = pointer_data(make_resource());
	// Three resources were stored but only two are wanted, so ending the call closes the middle
	// one at once and the count becomes 1.
	EXPECT_EQ(u_thunk_terminate(m, 3), nullptr);
	(void)ex;
	EXPECT_EQ(resources_closed(), 1);
	EXPECT_EQ(m->tag, THUNK_TAG_RESULT);

	for (int i : {0, 2}) {
		// A result may need more than one follow before the slot holds data, so the loop goes on
		// as long as it still sees a thunk.
		while (pointer_is_thunk(slot[i]))
			ASSERT_EQ(u_pointer_follow_thunk_(&slot[i], POINTER_FOLLOW_ONLY_FINISHED), POINTER_FOLLOW_THUNK_RETRY);
		EXPECT_EQ(pointer_get_data(slot[i])->tag, DATA_TAG_resource);
	}
	EXPECT_NE(slot[0], slot[2]);
	EXPECT_EQ(resources_closed(), 1);
	pointer_dereference(slot[0]);
	pointer_dereference(slot[2]);
	EXPECT_EQ(resources_closed(), 3);
}

// Waiters record the order in which they resume.
std::vector<int> resumed;
std::atomic<int> waiters_done;
// Records which waiter resumed and what it saw: index times 100 plus the value, so waiter 2 with
// value 5 gives 205. The await result is passed on unless the value is ready.
void *waiter_step(frame_s *fp, uint32_t *ip)
{
	void *r = await(fp, *ip, 0);
	if (r != STEP_GO)
		return r;
	resumed.push_back(var(fp, 1) * 100 + int_of(*pvar(fp, 0)));
	return finish(fp, box(0));
}

// Counts finished waiters and ends the program at the fourth. The 4 must match the number of
// waiters the test builds, or the scheduler would stop early or not be told to stop.
void waiter_done(void *, pointer_t)
{
	if (++waiters_done == 4)
		u_task_program_exited();
}

TEST_F(ThunkFollowTest, EarliestParkedWaiterGoesFirstAndAWakeBeforeParkResubmits)
{
	native_function leaf(leaf_step, 2, 1, "leaf"), waiter(waiter_step, 0, 1, "waiter");
	resumed.clear();
	waiters_done = 0;
	run_scheduler(1, 1, [&] {
		u_task_program_started();
		pointer_t shared = leaf.call({2, 3});
		struct execution_control *w[4];
		for (int i = 0; i < 4; i++) {
			w[i] = u_execution_control_alloc(nullptr);
			frame_s *fp = u_stack_alloc(w[i], waiter.fn, nullptr);
			memset(fp, 0, 4 * BITMAP_SLOTS);
			*frame_pointer(fp, BUSY_SLOT) = 0;
			set_pvar(fp, 0, pointer_reference_owned(shared));
			var(fp, 1) = i;
			w[i]->current_frame = fp;
			w[i]->current_ip = 1;
			w[i]->callback = waiter_done;
		}
		// The four frames hold their own references, so the shared call lives on without this one.
		pointer_dereference(shared);
		struct execution_control *evaluating = nullptr;
		for (int i = 0; i < 4; i++) {
			// Only the first follow starts the call. The others find it running and get EXIT, with
			// their wait entries queued on it.
			void *r = u_pointer_follow_thunk_(pvar(w[i]->current_frame, 0), &w[i]->wait[0]);
			if (i == 0) {
				ASSERT_GT((uintptr_t)r, 3u);
				evaluating = (struct execution_control *)r;
			} else {
				EXPECT_EQ(r, POINTER_FOLLOW_THUNK_EXIT);
			}
		}
		// Waiters 1..3 park; waiter 0 is woken before it parks.
		for (int i = 1; i < 4; i++) {
			u_pointer_follow_wait(w[i]->current_frame, code_at(w[i]->current_frame, 1));
			EXPECT_EQ(w[i]->state, (uint32_t)EXECUTION_CONTROL_ARMED);
		}
		tk_call(evaluating->thunk)->results[0].ptr = box(5);
		// Returns the earliest waiter that has parked, which is waiter 1. Waiter 0 was queued
		// earlier but had not parked, so it is only marked FIRED.
		struct execution_control *first = u_thunk_terminate(evaluating->thunk, 1);
		EXPECT_EQ(first, w[1]);
		EXPECT_EQ(w[0]->state, (uint32_t)EXECUTION_CONTROL_FIRED);
		// Parking after the wake finds FIRED, so waiter 0 goes back to NORMAL and is submitted
		// again instead of sleeping forever.
		u_pointer_follow_wait(w[0]->current_frame, code_at(w[0]->current_frame, 1));
		EXPECT_EQ(w[0]->state, (uint32_t)EXECUTION_CONTROL_NORMAL);
		u_task_submit(first, TASK_SUBMIT_NORMAL);
	});
	// Waiters 2 and 3 are submitted when the thunk ends, 0 by its late attempt to park, and 1
	// last, by the test itself.
	EXPECT_EQ(resumed, (std::vector<int>{205, 305, 5, 105}));
}

TEST_F(ThunkFollowTest, BrokenInvariantsAreInternalErrors)
{
	native_function two(leaf_step, 2, 1, "two");
	// Passes one argument to a function that takes two.
	pointer_t slot = two.call({1});
	// A call thunk whose argument count the callee does not take comes from
	// damaged pcode: fatal before anything reads past the arguments.
	EXPECT_EXIT_SPAWNED(u_pointer_follow_thunk_(&slot, POINTER_FOLLOW_START), ::testing::ExitedWithCode(127),
			    "pcode is damaged: a call of two passes 1 arguments and takes 1 results; the function has 2 and 1");
	pointer_dereference(slot);

	struct list l, other;
	list_init(&l);
	struct execution_control *ex = u_execution_control_alloc(nullptr);
	mutex *m1 = address_get_mutex(&l, 0), *m2 = address_get_mutex(&other, 0);
	// Mutexes are looked up by address, and two addresses could share one. The mismatch below
	// needs two different mutexes.
	ASSERT_NE(m1, m2);
	list_init_add(&l, &ex->wait[0].wait_entry);
	// The entry is on the list guarded by m1 but names m2, which is what the wake-up must refuse.
	ex->wait[0].mutex_to_lock = m2;
	EXPECT_EXIT_SPAWNED(
		{
			mutex_lock(m1);
			wake_up_wait_list_internal(&l, m1, 1);
		},
		::testing::ExitedWithCode(127), "wake_up_wait_list_internal: mutex_to_lock pointer does not match");
	// The fatal exit happens in a child process, so here the entry is still linked and must leave
	// the list before its execution control is freed.
	list_del(&ex->wait[0].wait_entry);
	u_execution_control_free(ex);
}

}
