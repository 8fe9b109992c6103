// Race widening for stress runs: RACE_POINT() marks a place where work passes
// between threads (a queue, a waiting list, an evaluation's end). A build
// configured with -DVESK_RACE_WIDEN=ON gives way there now and then (a yield,
// rarely a short sleep), so that a stress run meets interleavings an
// unloaded machine sees seldom; every other build compiles it to nothing.
#pragma once

#ifdef VESK_RACE_WIDEN

#include <cstdint>
#include <sched.h>
#include <time.h>

inline void race_point(void)
{
	static thread_local uint32_t state;
	if (!state) {
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		state = ((uint32_t)(uintptr_t)&state ^ (uint32_t)now.tv_nsec) | 1;
	}
	state ^= state << 13;
	state ^= state >> 17;
	state ^= state << 5;
	uint32_t r = state & 0xff;
	if (r < 64) {
		sched_yield();
	} else if (r < 68) {
		struct timespec ts = {0, (long)(state >> 8 & 0x3ffff)};	// up to 262 us
		nanosleep(&ts, nullptr);
	}
}
#define RACE_POINT() race_point()

#else

#define RACE_POINT() ((void)0)

#endif
