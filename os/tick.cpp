// The tick thread.
#include "os/tick.h"

#include "base/args.h"
#include "os/thread.h"

// The upcall vector points this at its word 0 before main runs; until then the stamp is our own.
static uint32_t tick_stamp_own;
uint32_t *tick_stamp_ptr = &tick_stamp_own;

static cond tick_cond;
static uint8_t tick_stop;
static uint8_t tick_suspended;
// The thread waits for a resume, not for its next tick: only then does a
// resume wake it. A resume during a tick's wait just lets the ticks go on.
static uint8_t tick_sleeping;
static thread_t tick_thread;

static void tick_thread_function(void *)
{
	cond_lock(&tick_cond);
	while (!tick_stop) {
		if (tick_suspended) {
			tick_sleeping = 1;
			cond_wait(&tick_cond);
			tick_sleeping = 0;
			continue;
		}
		cond_wait_us(&tick_cond, tick_us);
		// One writer; readers only compare for inequality, so a plain increment does.
		__atomic_store_n(tick_stamp_ptr, __atomic_load_n(tick_stamp_ptr, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
	}
	cond_unlock(&tick_cond);
}

void tick_init(void)
{
	cond_init(&tick_cond);
	tick_stop = 0;
	tick_suspended = 0;
	tick_sleeping = 0;
	thread_spawn(&tick_thread, tick_thread_function, nullptr, 2, nullptr);
}

void tick_done(void)
{
	cond_lock(&tick_cond);
	tick_stop = 1;
	cond_unlock_broadcast(&tick_cond);
	thread_join(&tick_thread);
	cond_done(&tick_cond);
}

void tick_suspend(void)
{
	cond_lock(&tick_cond);
	tick_suspended = 1;
	cond_unlock(&tick_cond);
}

void tick_resume(void)
{
	cond_lock(&tick_cond);
	tick_suspended = 0;
	if (tick_sleeping)
		cond_unlock_signal(&tick_cond);
	else
		cond_unlock(&tick_cond);
}
