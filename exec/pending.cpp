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
void *u_ipret_array_len(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_len: not built yet"); }
// not built yet
void *u_ipret_array_len_greater_than(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_len_greater_than: not built yet"); }
// not built yet
void *u_ipret_array_sub(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_sub: not built yet"); }
// not built yet
void *u_ipret_array_skip(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_skip: not built yet"); }
// not built yet
void *u_ipret_array_append(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_append: not built yet"); }
// not built yet
void *u_ipret_array_append_one_flat(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_append_one_flat: not built yet"); }
// not built yet
void *u_ipret_array_append_one(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_append_one: not built yet"); }
// not built yet
void *u_ipret_array_flatten(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_flatten: not built yet"); }
// not built yet
void u_ipret_array_load_create_thunk(frame_s *, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_array_load_create_thunk: not built yet"); }
// not built yet
void u_ipret_record_load_create_thunk(frame_s *, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_record_load_create_thunk: not built yet"); }
// not built yet
void u_ipret_option_load_create_thunk(frame_s *, uint32_t, uint32_t, uint32_t) { internal(file_line, "ipret_option_load_create_thunk: not built yet"); }
// not built yet
void *u_thunk_option_test(frame_s *, uint32_t, uint32_t, uint32_t) { internal(file_line, "thunk_option_test: not built yet"); }
// not built yet
void *u_thunk_option_ord(frame_s *, uint32_t, uint32_t) { internal(file_line, "thunk_option_ord: not built yet"); }
// not built yet: with no scheduler the execution simply goes on
struct execution_control *u_task_schedule(struct execution_control *ex) { return ex; }
// not built yet: no worker keeps a waiting list yet
bool u_waiting_list_break(void) { return false; }
