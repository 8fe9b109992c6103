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
void u_ipio_init(void);
// not built yet
void u_ipio_done(void);
// not built yet
void u_bist(void);

// not built yet
void *u_ipret_io(frame_s *fp, const code_t *ip, uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params);
// not built yet
void *u_ipret_offload(frame_s *fp, const code_t *ip);
