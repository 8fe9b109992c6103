#include <gtest/gtest.h>

#include <ctime>

#include "base/args.h"
#include "exec/upcall.h"
#include "os/thread.h"
#include "os/tick.h"

namespace {

struct Env : ::testing::Environment {
	void SetUp() override { thread_init(); }
};
auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

void sleep_ms(unsigned ms)
{
	timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000 };
	nanosleep(&ts, nullptr);
}

uint32_t stamp()
{
	return __atomic_load_n(&u_cg_upcall_vector[0], __ATOMIC_RELAXED);
}

TEST(Tick, AdvancesStopsOnceSuspendedAndResumes)
{
	EXPECT_EQ(tick_stamp_ptr, &u_cg_upcall_vector[0]);
	tick_us = 1000;
	tick_init();
	uint32_t start = stamp();
	sleep_ms(100);
	EXPECT_GE(stamp() - start, 3u) << "about 100 steps in 100 ms, loosely";
	uint32_t before = stamp();
	tick_suspend();
	sleep_ms(50);
	uint32_t suspended = stamp();
	// The wait in progress ends with one more step (two if one completed just before the call).
	EXPECT_GE(suspended - before, 1u);
	EXPECT_LE(suspended - before, 2u);
	sleep_ms(50);
	EXPECT_EQ(stamp(), suspended) << "a suspended tick stays";
	tick_resume();
	sleep_ms(50);
	EXPECT_GT(stamp(), suspended);
	tick_done();
	uint32_t stopped = stamp();
	sleep_ms(20);
	EXPECT_EQ(stamp(), stopped);
	tick_us = 10000;
}

TEST(Tick, DoneWhileSuspended)
{
	tick_us = 0xFFFFFFFFu; // one step would take 49 days: suspend and stop must not wait for it
	tick_init();
	tick_suspend();
	tick_resume(); // ends the long wait early: the stamp steps once and then it waits again
	sleep_ms(20);
	tick_suspend();
	tick_done();
	tick_us = 10000;
}

} // namespace
