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
// not built yet
int32_t u_ipret_system_property(uint32_t n);
// not built yet: the code generator's global entry stub, called as
// uint64_t (frame, &u_cg_upcall_vector, tick snapshot, entry address)
extern void *u_codegen_entry;

// Slow paths of the arithmetic families. Operand slots are -1 when absent; the
// constant operand of a `_const` form is passed as its value (REAL: its byte
// offset in the function object) + 0xC0000000, so it is negative.
// not built yet
void *u_thunk_fixed_operator(frame_s *fp, const code_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);
// not built yet
void *u_thunk_convert(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags);
// not built yet
void *u_thunk_cmp_select_flat(frame_s *fp, const code_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst);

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
// not built yet: the code words of OPCODE_INT_LDC_LONG consumed after its destination operand (n + 2)
uint32_t u_ipret_int_ldc_long(frame_s *fp, uint32_t dst, const code_t *n_field);
// not built yet: a longint holding v (read unsigned when is_unsigned), or an exception
pointer_t u_convert_fixed_to_mpint(int64_t v, bool is_unsigned);

struct data;
// not built yet
void u_ipret_prefetch_functions(struct data *fn);
