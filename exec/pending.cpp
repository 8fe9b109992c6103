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

// not built yet
void *ipret_op_build_thunk(frame_s *fp, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
	internal(file_line, "%s: ipret_op_build_thunk: not built yet", da(frame_get_function(fp), function)->function_name);
}
// not built yet
int32_t u_ipret_system_property(uint32_t) { return -1; }
// not built yet
void *u_ipret_get_index(frame_s *, const code_t *, frame_s *, uint32_t, bool *, array_index *, pointer_t *, const char *)
{
	internal(file_line, "ipret_get_index: not built yet");
}
// not built yet
void *u_function_call_internal(frame_s *, const code_t *) { internal(file_line, "function_call_internal: not built yet"); }
// not built yet
void *u_codegen_entry;

// not built yet: with no scheduler the execution simply goes on
struct execution_control *u_task_schedule(struct execution_control *ex) { return ex; }
// not built yet: no worker keeps a waiting list yet
bool u_waiting_list_break(void) { return false; }
