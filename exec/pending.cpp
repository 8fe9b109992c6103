#include "exec/pending.h"

#include <cstring>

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
// not built yet: no scheduler yet; the position is saved and u_run is left
struct execution_control *u_ipret_tick(frame_s *fp, const code_t *ip)
{
	struct execution_control *ex = frame_execution_control(fp);
	ex->current_frame = fp;
	ex->current_ip = (uint32_t)(ip - da(frame_get_function(fp), function)->code);
	return nullptr;
}
// not built yet
void *u_function_call_internal(frame_s *, const code_t *) { internal(file_line, "function_call_internal: not built yet"); }
// not built yet
void *u_codegen_entry;

// not built yet
void u_ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move)
{
	const struct type *st = da(frame_get_function(src_fp), function)->slot_types[src_slot];
	if (!frame_test_flag(src_fp, src_slot) && TYPE_TAG_IS_FLAT(st->tag)) {
		const struct type *dt = da(frame_get_function(dst_fp), function)->slot_types[dst_slot];
		if (TYPE_TAG_IS_FLAT(dt->tag)) {
			memcpy(frame_var(dst_fp, dst_slot), frame_var(src_fp, src_slot), dt->size);
			return;
		}
	}
	pointer_t p = u_ipret_copy_variable_to_pointer(src_fp, src_slot, move);
	*frame_pointer(dst_fp, dst_slot) = p;
	if (p)
		frame_set_flag(dst_fp, dst_slot);
}
// not built yet
pointer_t u_ipret_copy_variable_to_pointer(frame_s *fp, uint32_t slot, bool move)
{
	const struct type *t = da(frame_get_function(fp), function)->slot_types[slot];
	bool owned = frame_test_flag(fp, slot);
	if (!owned && TYPE_TAG_IS_FLAT(t->tag))
		return u_flat_to_data(t, frame_var(fp, slot));
	pointer_t p = *frame_pointer(fp, slot);
	if (move) {
		*frame_pointer(fp, slot) = 0;
		frame_clear_flag(fp, slot);
	}
	if (p && !(move && owned))
		pointer_reference_owned(p);
	return p;
}
