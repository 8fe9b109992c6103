// How workers come up: work queued while its maker keeps running gets a
// worker of its own, although the maker never meets the scheduler again.
#include "tests/exec/task_fixture.h"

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

INSTANTIATE_TEST_SUITE_P(Threads, TaskStartTest, ::testing::Values(2u, 3u, 8u));

}
