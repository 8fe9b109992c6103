#include "exec/pending.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}
// not built yet: nothing is split off a parked execution, so it leaves the waiting list
bool u_ipret_break_waiting_chain(frame_s *, uint32_t) { return false; }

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
