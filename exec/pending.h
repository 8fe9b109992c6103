// Execution-engine services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

#include "data/data.h"
#include "exec/task.h"

// not built yet
void u_ipret_init(void);
// not built yet
void u_ipret_done(void);
// not built yet
bool u_ipret_break_waiting_chain(frame_s *fp, uint32_t ip);

// Slow paths of the array, record and option instructions.
#include "data/data.h"

// not built yet
void *u_ipret_array_len(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t flags);
// not built yet
void *u_ipret_array_len_greater_than(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t length, uint32_t flags);
// not built yet
void *u_ipret_array_sub(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start, uint32_t end, uint32_t flags);
// not built yet
void *u_ipret_array_skip(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t start, uint32_t flags);
// not built yet
void *u_ipret_array_append(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array1, uint32_t array2, uint32_t flags);
// not built yet
void *u_ipret_array_append_one_flat(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t element, uint32_t flags);
// not built yet
void *u_ipret_array_append_one(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t element, uint32_t flags);
// not built yet
void *u_ipret_array_flatten(frame_s *fp, const code_t *ip, uint32_t dst, uint32_t array, uint32_t flags);
// not built yet
void u_ipret_array_load_create_thunk(frame_s *fp, uint32_t array, uint32_t index, uint32_t dst);
// not built yet
void u_ipret_record_load_create_thunk(frame_s *fp, uint32_t record, uint32_t field_slot, uint32_t dst);
// not built yet
void u_ipret_option_load_create_thunk(frame_s *fp, uint32_t option, uint32_t index, uint32_t dst);
// not built yet
void *u_thunk_option_test(frame_s *fp, uint32_t option, uint32_t index, uint32_t dst);
// not built yet
void *u_thunk_option_ord(frame_s *fp, uint32_t option, uint32_t dst);
