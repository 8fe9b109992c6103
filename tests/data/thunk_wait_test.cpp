// Two workers follow one thunk: one evaluates it, the other parks on it and
// is woken with its value (or its exception).
#include "tests/exec/task_fixture.h"

using namespace task_fixture;

namespace {

std::atomic<int> slow_runs;
std::atomic<bool> slow_saw_two_waiters;
// Need not be atomic: it is set before the scheduler starts and only read while the workers run.
bool slow_throws;
std::atomic<int> follower_values[2];
std::atomic<int> follower_exceptions;
std::atomic<int> follower_index;

// Counts the entries of a circular list without its head; an empty list gives 0. The caller must
// hold the lock that guards the list.
size_t list_length(struct list *l)
{
	size_t n = 0;
	for (struct list *e = l->next; e != l; e = e->next)
		n++;
	return n;
}

// Waits until both followers are queued on its evaluation, then returns.
void *slow_step(frame_s *fp, uint32_t *)
{
	struct execution_control *ex = frame_execution_control(fp);
	slow_runs++;
	// Gives up after 20000 sleeps of 500 microseconds, about ten seconds. The flag then stays
	// false and the test fails instead of hanging.
	for (int i = 0; i < 20000; i++) {
		// The lock belongs to the thunk's address and guards the wait list. It is released before
		// the sleep so that followers can queue.
		address_lock(ex->thunk, 0);
		size_t n = list_length(&ex->wait_list);
		address_unlock(ex->thunk, 0);
		if (n >= 2) {
			slow_saw_two_waiters = true;
			break;
		}
		usleep(500);
	}
	if (slow_throws)
		return finish(fp, u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0),
						  nullptr, nullptr, file_line));
	return finish(fp, box(42));
}

// Follows its argument, the shared thunk.
void *follower_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0)
		*ip = 1;
	bool exception;
	void *r = await(fp, *ip, 0, &exception);
	if (r != STEP_GO)
		return r;
	// Each follower draws its own index, 0 or 1, so the two never write the same element.
	int me = follower_index++;
	if (exception)
		follower_exceptions++;
	else
		follower_values[me] = int_of(*pvar(fp, 0));
	return finish(fp, box(0));
}

native_function *slow_fn, *follower_fn;

// Builds a follower call with the shared thunk as its argument, adding a reference so that each
// call holds its own.
pointer_t follower_call(pointer_t shared)
{
	struct data *r = u_data_alloc_function_reference_mayfail(1, nullptr, file_line);
	da(r, function_reference)->u.direct = &follower_fn->mf;
	u_data_fill_function_reference(r, 0, pointer_reference_owned(shared));
	struct thunk *t;
	EXPECT_TRUE(u_thunk_alloc_function_call(pointer_data(r), 1, &t, nullptr));
	return pointer_thunk(t);
}

// Sparks both followers, then awaits variable 1 at position 1 and variable 2 at position 2. The
// slow call is not sparked, so a follower has to start it.
void *root_step(frame_s *fp, uint32_t *ip)
{
	void *r;
	switch (*ip) {
	case 0:
		set_pvar(fp, 0, slow_fn->call({}));
		set_pvar(fp, 1, follower_call(*pvar(fp, 0)));
		set_pvar(fp, 2, follower_call(*pvar(fp, 0)));
		spark(fp, 1);
		spark(fp, 2);
		*ip = 1;
		return STEP_GO;
	case 1:
	case 2:
		r = await(fp, *ip, *ip);
		if (r != STEP_GO)
			return r;
		++*ip;
		return STEP_GO;
	default:
		return finish(fp, box(1));
	}
}

class ThunkWaitTest : public TaskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThunkWaitTest, OneEvaluatesTheOtherParksAndIsWoken)
{
	slow_throws = GetParam();
	slow_runs = 0;
	slow_saw_two_waiters = false;
	follower_values[0] = follower_values[1] = -1;
	follower_exceptions = 0;
	follower_index = 0;
	native_function slow(slow_step, 0, 1, "slow"), follower(follower_step, 1, 1, "follower"), root(root_step, 0, 1, "root");
	slow_fn = &slow;
	follower_fn = &follower;
	main_run m;
	run_scheduler(2, 1, [&] { m.submit(root); });

	EXPECT_EQ(slow_runs, 1);
	EXPECT_TRUE(slow_saw_two_waiters);
	EXPECT_EQ(follower_index, 2);
	if (slow_throws) {
		EXPECT_EQ(follower_exceptions, 2);
	} else {
		EXPECT_EQ(follower_exceptions, 0);
		EXPECT_EQ(follower_values[0], 42);
		EXPECT_EQ(follower_values[1], 42);
	}
	EXPECT_EQ(m.callbacks, 1);
	EXPECT_EQ(int_of(m.value), 1);
	// Both followers wait for the slow call, and the root may park too, so 2 is a lower bound.
	EXPECT_GE(stats().parks, 2);
	EXPECT_EQ(stats().parks, stats().resumes);
	EXPECT_EQ(stats().double_runs, 0);
	EXPECT_FALSE(u_are_there_dereferenced());
}

INSTANTIATE_TEST_SUITE_P(ValueOrException, ThunkWaitTest, ::testing::Values(false, true));

}
