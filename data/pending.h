// Placeholders for value-model operations that are not built yet.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "data/arindex.h"
#include "data/mpint.h"
#include "data/type.h"

// ---- operations of other modules (not built yet) ----
typedef uintptr_t pointer_t;
struct execution_control;
struct data;
struct thunk;

void address_lock(const void *address, unsigned depth); // not built yet
void address_unlock(const void *address, unsigned depth); // not built yet

void *u_pointer_follow_thunk_(pointer_t *ptr, void *ex_wait); // not built yet
struct execution_control *execution_control_acquire_from_thunk(struct thunk *t); // not built yet
void u_execution_control_unlink_and_submit(struct execution_control *ex, int mode); // not built yet
void u_pointer_resolve_result(pointer_t *ptr); // not built yet
void u_pointer_follow_wait(uint32_t *fp, const uint16_t *ip); // not built yet

void u_codegen_free(struct data *codegen); // not built yet

array_index u_array_len(struct data *array); // not built yet
struct data *u_array_clone(pointer_t *ptr, mayfail_t mayfail); // not built yet
typedef uint32_t (*array_callback)(unsigned char *flat, const struct type *type, uint32_t n_elements, pointer_t *ptr, void *context);
bool u_array_btree_iterate(pointer_t *array, array_index *idx, array_callback callback, void *context); // not built yet
