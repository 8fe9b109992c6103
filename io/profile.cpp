// The profiler's per-thread sample clock, its collected items and the
// reports printed at shut-down.
#include "io/profile.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/mem_al.h"
#include "base/str.h"
#include "exec/ipret.h"
#include "exec/opcode-name.h"
#include "exec/task.h"
#include "os/os.h"
#include "os/thread.h"

namespace {

// One per thread, made on first use by clock_of_thread. The destructor is embedded so that
// profile_tls_destructor can get from it back to the block and free it.
struct profile_clock {
	int64_t last_us;
	tls_destructor destructor;
};

struct function_item {
	char *name;
	uint32_t milliseconds;
	uint32_t calls;
};

struct escape_item {
	char *name;
	uint32_t count;
	uint32_t position;
	uint32_t line;
	uint16_t opcode;
};

// Set up only when profiling is on; profile_init installs the two hooks that use it under the same
// condition.
tls_key_t profiler_time;
function_item *function_items;
size_t n_function_items;
escape_item *escape_items;
size_t n_escape_items;

void profile_tls_destructor(tls_destructor *d)
{
	mem_free(reinterpret_cast<char *>(d) - offsetof(profile_clock, destructor));
}

profile_clock *clock_of_thread(void)
{
	auto *c = static_cast<profile_clock *>(tls_get(&profiler_time));
	if (!c) {
		// last_us is not set here, so a caller must write it before reading it; profile_unblock
		// does so at once.
		c = static_cast<profile_clock *>(mem_alloc(sizeof(profile_clock), nullptr));
		tls_set(&profiler_time, c);
		tls_destructor(&c->destructor, profile_tls_destructor);
	}
	return c;
}

int compare_names(const char *a, const char *b)
{
	return strcmp(a, b);
}

}

bool function_enable_profile(const char *item, size_t length)
{
	if (!item) {
		profiling = 1;
		profiling_escapes = 1;
		return true;
	}
	// The length is compared first, so memcmp stays inside item and a prefix such as func is
	// refused.
	if (length == 8 && !memcmp(item, "function", 8)) {
		profiling = 1;
		return true;
	}
	if (length == 6 && !memcmp(item, "escape", 6)) {
		profiling_escapes = 1;
		return true;
	}
	return false;
}

void profile_init(void)
{
	if (profiling) {
		tls_init(&profiler_time);
		exec_hooks.profile_unblock = profile_unblock;
		exec_hooks.profile_sample = profile_sample;
		// An empty block for array_push_mayfail to grow; profile_done frees it.
		function_items = static_cast<function_item *>(mem_alloc(0, nullptr));
		n_function_items = 0;
	}
	if (profiling_escapes) {
		escape_items = static_cast<escape_item *>(mem_alloc(0, nullptr));
		n_escape_items = 0;
	}
}

void profile_unblock(void)
{
	clock_of_thread()->last_us = os_time_monotonic();
}

int64_t profile_sample(void)
{
	// A thread that never ran the scheduler's loop (a synchronous run) starts
	// its clock here rather than reading a missing one.
	auto *c = static_cast<profile_clock *>(tls_get(&profiler_time));
	if (__builtin_expect(!c, 0)) {
		profile_unblock();
		// The first sample has nothing to measure from, so it counts as no time.
		return 0;
	}
	int64_t now = os_time_monotonic();
	// Adding 500 rounds to the nearest millisecond: 1499 microseconds give 1, 1500 give 2.
	int64_t ms = (now - c->last_us + 500) / 1000;
	c->last_us = now;
	return ms;
}

void profile_collect(const char *function_name, uint64_t milliseconds, uint64_t calls)
{
	// The name is copied because the report is printed later, when the function's own string may
	// be gone; profile_done frees the copy.
	function_item it = {str_dup(function_name, (size_t)-1, nullptr), (uint32_t)milliseconds, (uint32_t)calls};
	array_push_mayfail(&function_items, &n_function_items, it, nullptr);
}

void profile_escape_collect(const char *function_name, uint64_t count, uint32_t position, uint32_t line, uint16_t opcode)
{
	// The remainder drops the mode from the opcode, so checkpoints are left out in whatever mode
	// they were coded.
	if ((opcode % OPCODE_MODE_MULT) == OPCODE_CHECKPOINT)
		return;
	escape_item it = {str_dup(function_name, (size_t)-1, nullptr), (uint32_t)count, position, line, opcode};
	array_push_mayfail(&escape_items, &n_escape_items, it, nullptr);
}

void profile_done(void)
{
	if (profiling) {
		// Ascending order puts the most costly functions at the end of the report; calls and then
		// name settle ties.
		std::sort(function_items, function_items + n_function_items, [](const function_item &a, const function_item &b) {
			if (a.milliseconds != b.milliseconds)
				return a.milliseconds < b.milliseconds;
			if (a.calls != b.calls)
				return a.calls < b.calls;
			return compare_names(a.name, b.name) < 0;
		});
		for (size_t i = 0; i < n_function_items; i++) {
			function_item &it = function_items[i];
			debug("%-30s %llu %llu", it.name, (unsigned long long)it.milliseconds, (unsigned long long)it.calls);
			mem_free(it.name);
		}
		mem_free(function_items);
		function_items = nullptr;
		n_function_items = 0;
		tls_done(&profiler_time);
		// The hooks go together with the key they rely on.
		exec_hooks.profile_unblock = nullptr;
		exec_hooks.profile_sample = nullptr;
	}
	if (profiling_escapes) {
		// std::sort may reorder equal items, so every field takes part in the comparison and the
		// report's order does not depend on the order of collection.
		std::sort(escape_items, escape_items + n_escape_items, [](const escape_item &a, const escape_item &b) {
			if (a.count != b.count)
				return a.count < b.count;
			if (int c = compare_names(a.name, b.name))
				return c < 0;
			if (a.line != b.line)
				return a.line < b.line;
			if (a.opcode != b.opcode)
				return a.opcode < b.opcode;
			return a.position < b.position;
		});
		for (size_t i = 0; i < n_escape_items; i++) {
			escape_item &it = escape_items[i];
			debug("%30s:%-6u %-10llu %s,%lx", it.name, it.line, (unsigned long long)it.count, decode_opcode(it.opcode, false),
			      (unsigned long)it.position);
			mem_free(it.name);
		}
		mem_free(escape_items);
		escape_items = nullptr;
		n_escape_items = 0;
	}
}
