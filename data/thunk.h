// Thunk evaluation: following a thunk in a slot (taking its result,
// starting its call or queueing on it), finishing thunks and waking their
// waiters, and the execution controls that run the calls.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/list.h"
#include "data/object.h"

struct mutex;

// What following a thunk (and deep evaluation) gives.
#define POINTER_FOLLOW_THUNK_EXIT ((void *)0)
#define POINTER_FOLLOW_THUNK_RETRY ((void *)1)
#define POINTER_FOLLOW_THUNK_EXCEPTION ((void *)2)
#define POINTER_FOLLOW_THUNK_GO ((void *)3)

// The ex_wait argument of u_pointer_follow_thunk_: only take finished
// results, or also start an unstarted call; any other value is a wait entry
// of the caller, queued on the thunk when it must wait.
#define POINTER_FOLLOW_ONLY_FINISHED ((void *)0)
#define POINTER_FOLLOW_START ((void *)1)

struct execution_control *u_execution_control_alloc(mayfail_t mayfail);
void u_execution_control_free(struct execution_control *ex);
void u_execution_control_terminate(struct execution_control *ex, pointer_t ptr);
bool u_execution_control_acquire(struct execution_control *ex);
struct execution_control *execution_control_acquire_from_thunk(struct thunk *t);
void execution_control_unlink(struct execution_control *ex);
void u_execution_control_unlink_and_submit(struct execution_control *ex, int mode);

// What thunk evaluation needs of the scheduler, which sits above this layer.
// Execution controls made before the scheduler starts (or with no scheduler
// at all) are not counted.
struct thunk_scheduler {
	void (*submit)(struct execution_control *ex, int mode);
	bool (*take_queued)(struct execution_control *ex);
	void (*ex_control_started)(void);
	void (*ex_control_exited)(void);
	void (*waiting_list_add)(struct execution_control *ex);
	void (*waiting_list_remove)(struct execution_control *ex);
};

// Returns POINTER_FOLLOW_THUNK_RETRY (look at the slot again),
// POINTER_FOLLOW_THUNK_EXCEPTION (the slot holds an exception),
// POINTER_FOLLOW_THUNK_EXIT (nothing to run now) or a new execution control
// that evaluates the thunk.
void *u_pointer_follow_thunk_(pointer_t *ptr, void *ex_wait);
void u_pointer_resolve_result(pointer_t *ptr);
// A slot that only the caller can see (a frame slot of the running
// execution) holding the only reference to a finished single-result thunk:
// the value replaces the thunk without its lock; false when it is not so.
bool u_thunk_take_sole_result(pointer_t *slot);
void u_pointer_follow_wait(frame_s *fp, const code_t *ip);
bool u_slot_is_unevaluated(frame_s *fp, uint32_t slot);

struct execution_control *u_thunk_terminate(struct thunk *t, uint32_t n_return_values);
void thunk_terminate_with_value(struct thunk *t, uint32_t n, pointer_t val);
// Both release m, which the caller holds and which guards every entry of the list.
struct execution_control *wake_up_wait_list_internal(struct list *list, struct mutex *m, int mode);
void u_wake_up_wait_list(struct list *list, struct mutex *m, int mode);
