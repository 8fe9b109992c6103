// Brings the allocator up with threads for a whole test program, and takes
// it down at the end, where any block still allocated is an internal error.
#pragma once

#include <gtest/gtest.h>

#include "base/amalloc.h"
#include "tests/support/runtime.h"

static inline void alloc_up(void)
{
	amalloc_enabled = 1;
	runtime_up(RUNTIME_VALUES);
}

static inline void alloc_down(void)
{
	runtime_down();
}

class alloc_environment : public ::testing::Environment {
public:
	void SetUp() override { alloc_up(); }
	void TearDown() override { alloc_down(); }
};

// Runs fn(arg) on a thread of the runtime's thread layer and waits for it.
static inline void alloc_run_thread(void (*fn)(void *), void *arg)
{
	thread_t t;
	ASSERT_TRUE(thread_spawn(&t, fn, arg, 0, nullptr));
	thread_join(&t);
}
