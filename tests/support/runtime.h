// The runtime brought up to a named level in the start-up order of main
// (base/vesk.cpp) and taken down in the reverse order, for test programs.
// The options are those a test sets itself: no command line is read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/amalloc.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "base/vesk_hooks.h"
#include "codegen/codegen.h"
#include "data/arindex.h"
#include "data/data.h"
#include "data/mpint.h"
#include "data/type.h"
#include "exec/task.h"
#include "io/ipio.h"
#include "io/profile.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/module.h"
#include "load/pcode.h"
#include "load/save.h"
#include "os/addrlock.h"
#include "os/asm.h"
#include "os/iomux.h"
#include "os/os.h"
#include "base/args.h"
#include "os/sock.h"
#include "os/resolver.h"
#include "os/thread.h"
#include "os/tick.h"
#include "os/timer.h"
#include "tests/support/helpers.h"

enum runtime_level {
	RUNTIME_NONE,
	RUNTIME_ERRORS,   // error reporting
	RUNTIME_MEMORY,   // the allocators and the object registry
	RUNTIME_PLATFORM, // the platform layer, CPU features, long integers
	RUNTIME_THREADS,  // threads, and every layer so far in its multithreaded mode
	RUNTIME_VALUES,   // types, values and the array index
	RUNTIME_LOADER,   // functions, translation, I/O, builtin.pcd, modules, the interpreter
	RUNTIME_SERVICES, // the tick, timer, I/O and resolver threads
};

// The directory whose builtin.pcd the loader level reads; the one beside vesk by default.
inline std::string runtime_builtin_directory;

namespace runtime_support {

inline void builtin_up(void)
{
	std::string dir = runtime_builtin_directory;
	if (dir.empty()) {
		dir = VESK_BINARY;
		dir.erase(dir.rfind('/'));
	}
	builtin_init_directory(dir.c_str());
}

struct step {
	runtime_level level;
	void (*up)(void);
	void (*down)(void);
};

// The order of main.
inline const step steps[] = {
	{ RUNTIME_ERRORS, error_init, error_done },
	{ RUNTIME_MEMORY, amalloc_init, amalloc_done },
	{ RUNTIME_MEMORY, mem_init, mem_done },
	{ RUNTIME_MEMORY, obj_registry_init, obj_registry_done },
	{ RUNTIME_PLATFORM, os_init, os_done },
	{ RUNTIME_PLATFORM, asm_init, asm_done },
	{ RUNTIME_PLATFORM, mpint_init, mpint_done },
	{ RUNTIME_THREADS, thread_init, thread_done },
	{ RUNTIME_THREADS, error_init_multithreaded, error_done_multithreaded },
	{ RUNTIME_THREADS, mem_init_multithreaded, mem_done_multithreaded },
	{ RUNTIME_THREADS, obj_registry_init_multithreaded, obj_registry_done_multithreaded },
	{ RUNTIME_THREADS, u_codegen_init, u_codegen_done },
	{ RUNTIME_THREADS, address_lock_init, address_lock_done },
	{ RUNTIME_THREADS, os_init_multithreaded, os_done_multithreaded },
	{ RUNTIME_THREADS, amalloc_init_multithreaded, amalloc_done_multithreaded },
	{ RUNTIME_VALUES, type_init, type_done },
	{ RUNTIME_VALUES, u_data_init, u_data_done },
	{ RUNTIME_VALUES, u_array_index_init, u_array_index_done },
	{ RUNTIME_LOADER, u_function_init, u_function_done },
	{ RUNTIME_LOADER, u_pcode_init, u_pcode_done },
	{ RUNTIME_LOADER, profile_init, profile_done },
	{ RUNTIME_LOADER, u_ipio_init, u_ipio_done },
	{ RUNTIME_LOADER, builtin_up, builtin_done },
	{ RUNTIME_LOADER, u_module_init, u_module_done },
	{ RUNTIME_LOADER, u_save_init, u_save_done },
	{ RUNTIME_LOADER, u_ipret_init, u_ipret_done },
	{ RUNTIME_SERVICES, tick_init, tick_done },
	{ RUNTIME_SERVICES, timer_init, timer_done },
	{ RUNTIME_SERVICES, iomux_init, iomux_done },
	{ RUNTIME_SERVICES, resolver_init, resolver_done },
};
constexpr size_t n_steps = sizeof steps / sizeof steps[0];

inline size_t steps_up;

} // namespace runtime_support

// Brings the runtime up from where it is to `level` (never down); the
// layers' hooks are filled first, as main does.
inline void runtime_up(runtime_level level)
{
	using namespace runtime_support;
	if (!steps_up)
		vesk_hooks_fill();
	while (steps_up < n_steps && steps[steps_up].level <= level)
		steps[steps_up++].up();
}

// Takes down everything runtime_up brought up, in reverse order; the
// allocation layer then reports any block a test left behind.
inline void runtime_down(void)
{
	using namespace runtime_support;
	while (steps_up)
		steps[--steps_up].down();
}

// The runtime for the whole test program, up to the highest level that
// any header or file of the program asks for; with leak_check the
// allocation layer reports every block still allocated at the end. It
// allocates as vesk would (test_system_malloc).
struct runtime_environment : ::testing::Environment {
	runtime_level level = RUNTIME_NONE;
	bool leak_check = false;
	void SetUp() override
	{
		if (test_system_malloc())
			mem_al_set_system_malloc(nullptr);
		if (leak_check)
			mem_enable_debugging_option("leak", 4);
		runtime_up(level);
	}
	void TearDown() override
	{
		runtime_down();
	}
};

inline runtime_environment *runtime_environment_instance;

inline bool runtime_request(runtime_level level, bool leak_check = false)
{
	if (!runtime_environment_instance) {
		runtime_environment_instance = new runtime_environment;
		::testing::AddGlobalTestEnvironment(runtime_environment_instance);
	}
	if (level > runtime_environment_instance->level)
		runtime_environment_instance->level = level;
	runtime_environment_instance->leak_check |= leak_check;
	return true;
}

#define RUNTIME_CONCAT_(a, b) a##b
#define RUNTIME_CONCAT(a, b) RUNTIME_CONCAT_(a, b)
// At namespace scope: RUNTIME_ENVIRONMENT(RUNTIME_VALUES) or (RUNTIME_VALUES, true) for the leak check.
#define RUNTIME_ENVIRONMENT(...) \
	[[maybe_unused]] static const bool RUNTIME_CONCAT(runtime_requested_, __COUNTER__) = runtime_request(__VA_ARGS__)
