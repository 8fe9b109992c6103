// Linked into vesk-masked, the tests' build of vesk, which calls this in
// place of u_task_done (-Wl,--wrap): once the scheduler is down, the file
// VESK_TEST_TASK_COUNTS names gets its counts (exec/task.h), a
// "name value" line each, for the benchmarks and tests that count what a
// spark costs.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "exec/task.h"

// The linker's names for u_task_done itself and for this stand-in.
extern "C" void __real__Z11u_task_donev(void);
extern "C" void __wrap__Z11u_task_donev(void);

void __wrap__Z11u_task_donev(void)
{
	__real__Z11u_task_donev();
	const char *path = getenv("VESK_TEST_TASK_COUNTS");
	if (!path || !*path)
		return;
	task_counts c;
	u_task_get_counts(&c);
	if (FILE *f = fopen(path, "w")) {
		fprintf(f,
			"sparks_submitted %" PRIu64 "\nsparks_kept %" PRIu64 "\nlocks %" PRIu64 "\nqueue_ops %" PRIu64
			"\nsparks_taken_back %" PRIu64 "\nwakeups %" PRIu64 "\n",
			c.sparks_submitted, c.sparks_kept, c.locks, c.queue_ops, c.sparks_taken_back, c.wakeups);
		fclose(f);
	}
}
