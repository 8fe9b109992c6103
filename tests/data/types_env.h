// Start-up and shut-down of the parts that long integers, array indices and
// types need, with the allocation layer's leak check at the end.
#pragma once

#include <gtest/gtest.h>

#include "base/amalloc.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "data/arindex.h"
#include "data/data.h"
#include "data/mpint.h"
#include "data/type.h"
#include "os/addrlock.h"
#include "os/thread.h"

static inline void types_env_up(void)
{
	error_init();
	mem_enable_debugging_option("leak", 4);
	amalloc_init();
	mem_init();
	obj_registry_init();
	mpint_init();
	thread_init();
	error_init_multithreaded();
	mem_init_multithreaded();
	// Tests start threads of their own: the registry must count recursion
	// per thread, as in the program.
	obj_registry_init_multithreaded();
	address_lock_init();
	amalloc_init_multithreaded();
	type_init();
	u_data_init();
	u_array_index_init();
}

static inline void types_env_down(void)
{
	u_array_index_done();
	u_data_done();
	type_done();
	amalloc_done_multithreaded();
	address_lock_done();
	obj_registry_done_multithreaded();
	mem_done_multithreaded();
	error_done_multithreaded();
	thread_done();
	mpint_done();
	obj_registry_done();
	mem_done();
	amalloc_done();
	error_done();
}

struct types_environment : ::testing::Environment {
	void SetUp() override { types_env_up(); }
	void TearDown() override { types_env_down(); }
};

static ::testing::Environment *const types_env_registered = ::testing::AddGlobalTestEnvironment(new types_environment);
