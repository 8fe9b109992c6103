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
// not built yet
void *ipret_op_build_thunk(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2, uint32_t src3, uint32_t dst, uint32_t flags);
// not built yet
int32_t u_ipret_system_property(uint32_t n);
// not built yet
void *u_ipret_get_index(frame_s *fp, const code_t *ip, frame_s *fp_slot, uint32_t slot, bool *negative, array_index *out, pointer_t *exception, const char *position);
// not built yet
void *u_function_call_internal(frame_s *fp, const code_t *ip);
// not built yet: the code generator's global entry stub, called as
// uint64_t (frame, &u_cg_upcall_vector, tick snapshot, entry address)
extern void *u_codegen_entry;
