// Execution-engine services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

// not built yet
void u_ipret_init(void);
// not built yet
void u_ipret_done(void);
// not built yet
void u_task_init(void);
// not built yet
void u_task_run(void);
// not built yet
void u_task_done(void);
// not built yet
int32_t u_task_get_numa_node(void);
// not built yet
struct execution_control *u_task_schedule(struct execution_control *ex);
// not built yet
bool u_waiting_list_break(void);

// Slow paths of the arithmetic families. Operand slots are -1 when absent; the
// constant operand of a `_const` form is passed as its value (REAL: its byte
// offset in the function object) + 0xC0000000, so it is negative.
// not built yet
void *u_thunk_fixed_operator(uint32_t *fp, const uint16_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);
// not built yet
void *u_thunk_convert(uint32_t *fp, const uint16_t *ip, uint32_t src, uint32_t dst, uint32_t flags);
// not built yet
void *u_thunk_cmp_select_flat(uint32_t *fp, const uint16_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst);

// Test seam while the slow paths above are not built: a fake installed here
// receives the call.
extern void *(*u_thunk_fixed_operator_fake)(uint32_t *fp, const uint16_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags);
extern void *(*u_thunk_convert_fake)(uint32_t *fp, const uint16_t *ip, uint32_t src, uint32_t dst, uint32_t flags);
extern void *(*u_thunk_cmp_select_flat_fake)(uint32_t *fp, const uint16_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst);
