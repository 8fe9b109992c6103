#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/args.h"
#include "exec/upcall.h"
#include "os/thread.h"
#include "os/tick.h"
#include "tests/support/helpers.h"
#include "tests/support/runtime.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_THREADS);

uint32_t stamp()
{
	return __atomic_load_n(&u_cg_upcall_vector[0], __ATOMIC_RELAXED);
}

// Waits (at most 2 minutes, for a loaded machine) until the stamp is past `than`.
bool advances_past(uint32_t than, uint32_t steps)
{
	for (int i = 0; i < 12000 && stamp() - than < steps; i++)
		sleep_ms(10);
	return stamp() - than >= steps;
}

TEST(Tick, AdvancesStopsOnceSuspendedAndResumes)
{
	EXPECT_EQ(tick_stamp_ptr, &u_cg_upcall_vector[0]);
	tick_us = 1000;
	tick_init();
	EXPECT_TRUE(advances_past(stamp(), 3));
	tick_suspend();
	uint32_t suspended = stamp();
	// The wait in progress ends with one more step, and then the stamp stays,
	// however long the tick thread takes to get there.
	sleep_ms(50);
	EXPECT_LE(stamp() - suspended, 1u);
	sleep_ms(50);
	EXPECT_LE(stamp() - suspended, 1u) << "a suspended tick stays";
	uint32_t before = stamp();
	tick_resume();
	EXPECT_TRUE(advances_past(before, 1));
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
	uint32_t before = stamp();
	// Ends a long wait in progress early: the stamp steps once and the thread waits again; if it
	// was back in its long wait before the suspend below, stopping ends that wait with one more step.
	tick_resume();
	tick_suspend();
	std::atomic<bool> stopped{false};
	std::thread stopper([&] {
		tick_done();
		stopped = true;
	});
	for (int i = 0; i < 12000 && !stopped; i++)
		sleep_ms(10);
	if (!stopped) {
		stopper.detach();
		FAIL() << "tick_done waits for the step in progress";
	}
	stopper.join();
	EXPECT_LE(stamp() - before, 2u);
	uint32_t after = stamp();
	sleep_ms(20);
	EXPECT_EQ(stamp(), after) << "a stopped tick stays";
	tick_us = 10000;
}

} // namespace
