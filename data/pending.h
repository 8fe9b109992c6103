// Placeholders for value-model operations that are not built yet.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "data/data.h"

// not built yet
void *u_pointer_follow_thunk_(pointer_t *ptr, void *ex_wait);
// not built yet
void u_pointer_resolve_result(pointer_t *ptr);
// not built yet
void u_pointer_follow_wait(frame_s *fp, const code_t *ip);
// not built yet
void u_execution_control_terminate(struct execution_control *ex, pointer_t ptr);
// not built yet
struct execution_control *execution_control_acquire_from_thunk(struct thunk *t);
// not built yet
struct execution_control *u_thunk_terminate(struct thunk *t, uint32_t n_results);
// not built yet
void u_execution_control_unlink_and_submit(struct execution_control *ex, int mode);

#include "data/array.h"

// not built yet
void u_wake_up_wait_list(struct list *list, struct mutex *m, int mode);
