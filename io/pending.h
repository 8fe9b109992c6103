// I/O services that start-up and the option reader call but that are not built yet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/data.h"

extern uint8_t profiling;
extern uint8_t profiling_escapes;

// Null enables function and escape profiling; else "function" or "escape".
bool function_enable_profile(const char *item, size_t length);

// not built yet
void profile_init(void);
// not built yet
void profile_done(void);
// not built yet
void u_bist(void);
// not built yet
void profile_collect(const char *function_name, uint64_t time, uint64_t calls);
// not built yet: milliseconds since the calling thread's last sample, which becomes now
int64_t profile_sample(void);
// not built yet
void profile_escape_collect(const char *function_name, uint64_t count, uint32_t offset, uint32_t line, uint16_t opcode);

// not built yet
void *u_ipret_offload(frame_s *fp, const code_t *ip);
