#include "exec/pending.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}
// not built yet: nothing is split off a parked execution, so it leaves the waiting list
bool u_ipret_break_waiting_chain(frame_s *, uint32_t) { return false; }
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
