// Brings the allocator up with threads for a whole test program, and takes
// it down at the end, where any block still allocated is an internal error.
#pragma once

#include <gtest/gtest.h>

#include "base/amalloc.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "os/addrlock.h"
#include "os/thread.h"

static inline void alloc_up(void)
{
	error_init();
	amalloc_enabled = 1;
	amalloc_init();
	thread_init();
	error_init_multithreaded();
	mem_init_multithreaded();
	obj_registry_init_multithreaded();
	address_lock_init();
	amalloc_init_multithreaded();
}

static inline void alloc_down(void)
{
	amalloc_done_multithreaded();
	address_lock_done();
	obj_registry_done_multithreaded();
	mem_done_multithreaded();
	error_done_multithreaded();
	thread_done();
	amalloc_done();
	error_done();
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
