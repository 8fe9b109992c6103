// Execution-engine services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

#include "data/data.h"
#include "data/mpint.h"
#include "exec/task.h"

// not built yet
void u_ipret_init(void);
// not built yet
void u_ipret_done(void);
// not built yet
void *ipret_op_build_thunk(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2, uint32_t src3, uint32_t dst, uint32_t flags);
// not built yet: the code generator's global entry stub, called as
// uint64_t (frame, &u_cg_upcall_vector, tick snapshot, entry address)
extern void *u_codegen_entry;

// Slow paths of the arithmetic families. Operand slots are -1 when absent; the
// constant operand of a `_const` form is passed as its value (REAL: its byte
// offset in the function object) + 0xC0000000, so it is negative.
// not built yet
void *u_thunk_fixed_operator(frame_s *fp, const code_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);

// More slow paths of the arithmetic families, in the same convention: a slot
// that may be absent or a constant is signed, the others are slot numbers.
// not built yet
void *u_thunk_int_binary_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_binary_op op);
// not built yet
void *u_thunk_int_binary_logical_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_logical_op op);
// not built yet
void *u_thunk_int_unary_operator(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, mpint_unary_op op);
// not built yet
void *u_thunk_bool_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags);
