// How workers come up: work queued while its maker keeps running gets a
// worker of its own, although the maker never meets the scheduler again,
// and no more work is split off than there are workers to take it.
#include "tests/exec/task_fixture.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>
#include <sched.h>

using namespace task_fixture;

namespace {

native_function *gatherer_fn;
uint32_t n_gatherers;
std::atomic<uint32_t> arrived, met, ended;

// Waits (bounded) until every gatherer runs at once; counts those that saw it.
void *gatherer_step(frame_s *fp, uint32_t *)
{
	arrived++;
	for (int i = 0; i < 20000 && arrived.load() < n_gatherers; i++)
		usleep(1000);
	if (arrived.load() == n_gatherers)
		met++;
	ended++;
	return finish(fp, box(1));
}

// Sparks the gatherers, then waits (bounded) for them to end without
// meeting the scheduler: only workers started for the queued sparks can
// run them.
void *maker_step(frame_s *fp, uint32_t *)
{
	for (uint32_t i = 0; i < n_gatherers; i++) {
		set_pvar(fp, i, gatherer_fn->call({}));
		spark(fp, i);
	}
	for (int i = 0; i < 30000 && ended.load() < n_gatherers; i++)
		usleep(1000);
	return finish(fp, box((int32_t)ended.load()));
}

class TaskStartTest : public TaskTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TaskStartTest, EverySparkGetsAWorkerWhileItsMakerRuns)
{
	const uint32_t threads = GetParam();
	n_gatherers = threads - 1;
	arrived = met = ended = 0;
	native_function gatherer(gatherer_step, 0, 1, "gatherer"), maker(maker_step, 0, 1, "maker");
	gatherer_fn = &gatherer;
	main_run m;
	run_scheduler_watched(threads, 1, [&] { m.submit(maker); });
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(int_of(m.value), (int32_t)n_gatherers);
	EXPECT_EQ(met, n_gatherers);
	EXPECT_EQ(stats().threads, (int)threads);
}

// Fewer sparks than free workers: the maker watches the count of workers
// free to take work while workers come up for its sparks. A worker stays
// free until it takes its entry, so the count holds still; it must never
// dip, or a spark made in the dip would stay with its maker.
constexpr uint32_t COMERS = 3;
native_function *comer_fn;
std::atomic<uint32_t> comers_running;
std::atomic<bool> comers_released;
std::atomic<int32_t> takers_seen_low, takers_seen_high;

void *comer_step(frame_s *fp, uint32_t *)
{
	comers_running++;
	for (int i = 0; i < 20000 && !comers_released.load(); i++)
		usleep(1000);
	return finish(fp, box(1));
}

void *watching_maker_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0) {
		for (uint32_t i = 0; i < COMERS; i++) {
			set_pvar(fp, i, comer_fn->call({}));
			spark(fp, i);
		}
		int32_t low = INT32_MAX, high = INT32_MIN;
		for (long i = 0; i < 2000000 && comers_running.load() < COMERS; i++) {
			int32_t t = __atomic_load_n(&task_spark_takers, __ATOMIC_RELAXED);
			low = std::min(low, t);
			high = std::max(high, t);
			sched_yield();
		}
		takers_seen_low = low;
		takers_seen_high = high;
		comers_released = true;
		*ip = 1;
	}
	for (; *ip <= COMERS; ++*ip) {
		void *r = await(fp, *ip, *ip - 1);
		if (r != STEP_GO)
			return r;
	}
	return finish(fp, box((int32_t)comers_running.load()));
}

TEST_P(TaskStartTest, WorkersComingUpForSparksStayFreeUntilTheyTakeThem)
{
	const uint32_t threads = GetParam();
	if (threads <= COMERS + 1)
		GTEST_SKIP() << "needs more free workers than sparks";
	comers_running = 0;
	comers_released = false;
	native_function comer(comer_step, 0, 1, "comer"), maker(watching_maker_step, 0, 1, "watching maker");
	comer_fn = &comer;
	main_run m;
	run_scheduler_watched(threads, 1, [&] { m.submit(maker); });
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(int_of(m.value), (int32_t)COMERS);
	// Every worker but the maker's, less the sparks queued or taken.
	EXPECT_EQ(takers_seen_low, (int32_t)(threads - 1 - COMERS));
	EXPECT_EQ(takers_seen_high, (int32_t)(threads - 1 - COMERS));
}

// Other queued work waits for workers that come up only after some ticks;
// it must not keep a spark with its maker meanwhile, or no worker would
// come up for the spark before the maker is done.
native_function *quick_fn;

void *quick_step(frame_s *fp, uint32_t *)
{
	return finish(fp, box(1));
}

void *one_spark_maker_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0) {
		set_pvar(fp, 0, quick_fn->call({}));
		spark(fp, 0);
		*ip = 1;
	}
	void *r = await(fp, 1, 0);
	if (r != STEP_GO)
		return r;
	return finish(fp, box(int_of(*pvar(fp, 0)) + 1));
}

TEST_P(TaskStartTest, QueuedWorkThatIsNoSparkLeavesRoomForOne)
{
	const uint32_t threads = GetParam();
	native_function quick(quick_step, 0, 1, "quick"), maker(one_spark_maker_step, 0, 1, "one spark maker");
	quick_fn = &quick;
	task_counts before, after;
	u_task_get_counts(&before);
	main_run m;
	std::vector<std::unique_ptr<main_run>> others;
	run_scheduler_watched(threads, 1, [&] {
		// The maker first: it runs while the others wait in the queue,
		// one for each worker.
		m.submit(maker);
		for (uint32_t i = 0; i < threads; i++) {
			others.push_back(std::make_unique<main_run>());
			others.back()->submit(quick);
		}
	});
	u_task_get_counts(&after);
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(int_of(m.value), 2);
	for (auto &o : others)
		EXPECT_EQ(o->callbacks, 1);
	EXPECT_EQ(after.sparks_submitted - before.sparks_submitted, 1u);
	EXPECT_EQ(after.sparks_kept - before.sparks_kept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, TaskStartTest, ::testing::Values(2u, 3u, 8u));

// Holders keep their workers busy until the maker has made every spark.
constexpr uint32_t HOLDERS = 10;	// within a frame's variables
native_function *holder_fn;
std::atomic<bool> sparking;

void *holder_step(frame_s *fp, uint32_t *)
{
	for (int i = 0; i < 20000 && sparking.load(); i++)
		usleep(1000);
	return finish(fp, box(1));
}

// Sparks the holders in one step, then waits for each in turn.
void *holder_maker_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0) {
		for (uint32_t i = 0; i < HOLDERS; i++) {
			set_pvar(fp, i, holder_fn->call({}));
			spark(fp, i);
		}
		sparking = false;
		*ip = 1;
	}
	for (; *ip <= HOLDERS; ++*ip) {
		void *r = await(fp, *ip, *ip - 1);
		if (r != STEP_GO)
			return r;
	}
	int32_t sum = 0;
	for (uint32_t i = 0; i < HOLDERS; i++)
		sum += int_of(*pvar(fp, i));
	return finish(fp, box(sum));
}

// A worker that is still coming up (or waiting for a processor) counts as
// one that could take work, but once a queued entry waits for it, the
// maker's further sparks stay with the maker: each split-off spark costs
// the scheduler's lock twice (queued, taken back), and the maker would
// mostly take them back itself.
TEST_P(TaskStartTest, OnlyAsManySparksAreSplitOffAsWorkersCouldTake)
{
	const uint32_t threads = GetParam();
	sparking = true;
	native_function holder(holder_step, 0, 1, "holder"), maker(holder_maker_step, 0, 1, "holder maker");
	holder_fn = &holder;
	task_counts before, after;
	u_task_get_counts(&before);
	main_run m;
	run_scheduler_watched(threads, 1, [&] { m.submit(maker); });
	u_task_get_counts(&after);
	ASSERT_EQ(m.callbacks, 1);
	EXPECT_EQ(int_of(m.value), (int32_t)HOLDERS);
	EXPECT_EQ(after.sparks_submitted - before.sparks_submitted, HOLDERS);
	EXPECT_EQ((after.sparks_submitted - after.sparks_kept) - (before.sparks_submitted - before.sparks_kept), threads - 1);
}

}
