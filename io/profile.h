// The profiler: per-function time and calls, and the positions where
// generated code fell back to the interpreter, reported at shut-down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/args.h"

// An item of --profile: null sets both `profiling` and `profiling_escapes`
// (base/args.h), "function" or "escape" one of them; any other is refused.
bool function_enable_profile(const char *item, size_t length);

void profile_init(void);
// Prints the reports through debug and frees them.
void profile_done(void);

// Makes now the calling thread's last sample time.
void profile_unblock(void);
// Milliseconds, rounded, since the calling thread's last sample, which
// becomes now.
int64_t profile_sample(void);

// Called while the module registry is released, before profile_done.
void profile_collect(const char *function_name, uint64_t milliseconds, uint64_t calls);
// position: byte offset of the code word in the function's internal code.
void profile_escape_collect(const char *function_name, uint64_t count, uint32_t position, uint32_t line, uint16_t opcode);
