#include "exec/pending.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}
// not built yet
void u_task_init(void) {}
// not built yet: no program runs yet, so there is nothing to schedule
void u_task_run(void) {}
// not built yet
void u_task_done(void) {}
// not built yet: no worker threads yet, so no caller has a node
int32_t u_task_get_numa_node(void) { return -1; }
// not built yet: with no scheduler the execution simply goes on
struct execution_control *u_task_schedule(struct execution_control *ex) { return ex; }
// not built yet: no worker keeps a waiting list yet
bool u_waiting_list_break(void) { return false; }

#include "base/error.h"

void *(*u_thunk_fixed_operator_fake)(uint32_t *, const uint16_t *, int32_t, int32_t, int32_t, uint32_t, uint32_t);
void *(*u_thunk_convert_fake)(uint32_t *, const uint16_t *, uint32_t, uint32_t, uint32_t);
void *(*u_thunk_cmp_select_flat_fake)(uint32_t *, const uint16_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// not built yet
void *u_thunk_fixed_operator(uint32_t *fp, const uint16_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags)
{
	if (u_thunk_fixed_operator_fake)
		return u_thunk_fixed_operator_fake(fp, ip, src1, src2, src3, dst, flags);
	internal(file_line, "u_thunk_fixed_operator: not built yet");
}
// not built yet
void *u_thunk_convert(uint32_t *fp, const uint16_t *ip, uint32_t src, uint32_t dst, uint32_t flags)
{
	if (u_thunk_convert_fake)
		return u_thunk_convert_fake(fp, ip, src, dst, flags);
	internal(file_line, "u_thunk_convert: not built yet");
}
// not built yet
void *u_thunk_cmp_select_flat(uint32_t *fp, const uint16_t *ip, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t dst)
{
	if (u_thunk_cmp_select_flat_fake)
		return u_thunk_cmp_select_flat_fake(fp, ip, a, b, c, d, dst);
	internal(file_line, "u_thunk_cmp_select_flat: not built yet");
}
