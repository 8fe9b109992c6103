#include "data/pending.h"

#include "os/thread.h"

// not built yet
void *u_pointer_follow_thunk_(pointer_t *, void *) { internal(file_line, "pointer_follow_thunk_: not built yet"); }
// not built yet
void u_pointer_resolve_result(pointer_t *) {}
// not built yet
void u_pointer_follow_wait(frame_s *, const code_t *) {}
// not built yet
void u_execution_control_terminate(struct execution_control *, pointer_t) { internal(file_line, "execution_control_terminate: not built yet"); }
// not built yet
struct execution_control *execution_control_acquire_from_thunk(struct thunk *) { return nullptr; }
// not built yet
struct execution_control *u_thunk_terminate(struct thunk *, uint32_t) { internal(file_line, "thunk_terminate: not built yet"); }
// not built yet
void u_execution_control_unlink_and_submit(struct execution_control *, int) {}

// not built yet
void u_wake_up_wait_list(struct list *, struct mutex *m, int) { mutex_unlock(m); }
