#include <gtest/gtest.h>

#include <ctime>

#include "base/args.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "exec/upcall.h"
#include "os/thread.h"
#include "os/tick.h"

namespace {

struct Env : ::testing::Environment {
	void SetUp() override
	{
		thread_init();
		error_init_multithreaded();
		mem_init_multithreaded();
		obj_registry_init_multithreaded();
	}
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

// Waits (at most 10 s, for a loaded machine) until the stamp is past `than`.
bool advances_past(uint32_t than, uint32_t steps)
{
	for (int i = 0; i < 1000 && stamp() - than < steps; i++)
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
	tick_resume(); // ends the long wait early: the stamp steps once and then it waits again
	sleep_ms(20);
	tick_suspend();
	tick_done();
	tick_us = 10000;
}

} // namespace
