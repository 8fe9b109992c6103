// Debugging registry of live locks, threads, TLS keys and handles ("--debug=" items).
#pragma once

#include <cstddef>
#include <cstdint>

// Each kind number serves both as the index of its tree and as its bit in obj_registry_mask, so a
// new kind needs a higher OBJ_TYPE_N and a matching debugging word.
#define OBJ_TYPE_MUTEX   0
#define OBJ_TYPE_RWMUTEX 1
#define OBJ_TYPE_COND    2
#define OBJ_TYPE_THREAD  3
#define OBJ_TYPE_TLS     4
#define OBJ_TYPE_HANDLE  5
#define OBJ_TYPE_N       6

extern uint32_t obj_registry_mask;

void obj_registry_insert(unsigned kind, const void *object, const char *position);
void obj_registry_remove(unsigned kind, const void *object, const char *position);
void obj_registry_verify(unsigned kind, const void *object, const char *position);
bool obj_registry_start_recursion(void);
void obj_registry_end_recursion(void);
void obj_registry_init_thread(void);
bool obj_registry_enable_debugging_option(const char *item, size_t length);

// Call order: init, init_multithreaded, done_multithreaded, done; the last reports an error while
// the threaded state is still up.
void obj_registry_init(void);
void obj_registry_init_multithreaded(void);
void obj_registry_done_multithreaded(void);
void obj_registry_done(void);
