// The value model's interface for the runtime: its objects (data/object.h),
// thunk evaluation (data/thunk.h), stacks (data/stack.h), flat values and
// comparison (data/flat.h) and arrays (data/array.h), and here the method
// table, the constructors, references and the value model's hooks. Save
// descriptors (data/data-save.h) and the reuse cache (data/reuse.h) are
// included only where they are used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/list.h"
#include "base/refcount.h"
#include "base/tree.h"
#include "data/arindex.h"
#include "data/flat.h"
#include "data/mpint.h"
#include "data/object.h"
#include "data/stack.h"
#include "data/thunk.h"
#include "data/type.h"

// ---------------------------------------------------------------- method table

struct data_compare_entry;
struct save_descriptor;

struct data_method {
	pointer_t *(*get_sub)(void *obj);
	void (*free_object)(void *obj);
	bool (*deep_eval)(struct data *d, pointer_t ***stack, size_t *stack_len, mayfail_t mayfail);
	int (*compare)(struct data_compare_entry *e, pointer_t *out, bool first);
	bool (*save)(void *obj, uintptr_t base, size_t *align, size_t *size, struct save_descriptor **sd, size_t *sd_len);
};
extern struct data_method data_methods[TAG_N];

// ---------------------------------------------------------------- globals

extern struct module_function u_out_of_memory_ptr;
extern struct data *u_top_frame_marker;
extern uint32_t n_dereferenced;

// ---------------------------------------------------------------- constructors

struct data *u_data_alloc_flat_mayfail(uint8_t type, const unsigned char *flat, size_t size, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_longint_mayfail(unsigned bits, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_record_mayfail(const struct record_definition *def, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_option_mayfail(mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_flat_mayfail(const struct type *type, int_fast32_t n_allocated, int_fast32_t n_used, bool clear, mayfail_t mayfail, const char *position);
bool u_data_realloc_array_flat_mayfail(struct data *d, int_fast32_t n_allocated, const char *position);
struct data *u_data_alloc_array_slice_mayfail(struct data *base, unsigned char *data, int_fast32_t start, int_fast32_t len, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_pointers_mayfail(int_fast32_t n_allocated, int_fast32_t n_used, mayfail_t mayfail, const char *position);
bool u_data_realloc_array_pointers_mayfail(struct data *d, int_fast32_t n_allocated, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_same_mayfail(array_index n_entries, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_incomplete(struct data *first, pointer_t next, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_function_reference_mayfail(uint32_t n_curried_arguments, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_resource_mayfail(size_t size, bool (*close)(struct data *), mayfail_t mayfail, const char *position);

struct thunk *thunk_alloc(uint8_t tag, uint32_t n_results, mayfail_t mayfail, const char *position);
bool thunk_alloc_results(struct thunk *t, uint32_t n_results, struct thunk **results, mayfail_t mayfail);
bool u_thunk_alloc_function_call(pointer_t function_reference, uint32_t n_results, struct thunk **results, mayfail_t mayfail);
bool u_thunk_alloc_blackhole(struct execution_control *ex, uint32_t n_results, struct thunk **results, mayfail_t mayfail);
struct thunk *u_thunk_alloc_exception_error(error_value err, const char *msg, frame_s *fp, const code_t *ip, const char *position);
pointer_t u_pointer_error(error_value err, frame_s *fp, const code_t *ip, const char *position);

void u_data_fill_function_reference(struct data *function_reference, uint32_t a, pointer_t ptr);
void u_data_fill_function_reference_flat(struct data *function_reference, uint32_t a, const struct type *type, const unsigned char *data);
attr_noreturn void u_function_arity_mismatch(const struct data *callee, uint32_t n_args, uint32_t n_results);
void u_copy_from_function_reference_to_frame(frame_s *new_fp, const struct data *ref, uint32_t n_arguments, bool may_move);
// A call passes exactly the arguments the callee takes and receives exactly
// the values it returns; anything else comes from damaged pcode (an argument
// or result dropped on one side): stops with "pcode is damaged".
static inline void u_function_check_arity(const struct data *callee, uint32_t n_args, uint32_t n_results)
{
	const struct data_function *c = da(callee, function);
	if (__builtin_expect(c->n_arguments != n_args || c->n_return_values != n_results, 0))
		u_function_arity_mismatch(callee, n_args, n_results);
}

char *u_thunk_exception_string(struct thunk *thunk, mayfail_t mayfail);
char *u_thunk_exception_payload(struct thunk *thunk, mayfail_t mayfail);
void u_thunk_exception_print(struct thunk *thunk);

void u_data_init(void);
void u_data_done(void);
bool u_are_there_dereferenced(void);

// ---------------------------------------------------------------- references

pointer_t u_pointer_reference_(pointer_t *ptr, const char *position);
void u_pointer_reference_maybe_(frame_s *fp, uint32_t result, pointer_t *ptr, unsigned char flags, const char *position);
void u_pointer_dereference_(pointer_t ptr, const char *position);
void thunk_release(struct thunk *t);
// One memoised call of a function, in its cache_tree.
struct cache_entry_return {
	struct cache_entry *ce;
	pointer_t ptr;
	struct execution_control *ex;
};
struct cache_entry {
	struct tree_entry entry;
	uint32_t n_pending;
	uint8_t save;
	struct list wait_list;
	struct cache_entry_return *returns;
	pointer_t arguments[];
};
void u_free_cache_entry(struct data *d, struct cache_entry *ce);

#define pointer_reference(ptr) u_pointer_reference_(ptr, file_line)
#define pointer_dereference(ptr) u_pointer_dereference_(ptr, file_line)
#define data_dereference(d) u_pointer_dereference_(pointer_data(d), file_line)

// A new reference to an object the caller already holds (no finished-thunk resolution).
static inline pointer_t pointer_reference_owned(pointer_t p)
{
	refcount_inc((refcount_t *)pointer_get_value_strip_tag(p));
	return p;
}
static inline void data_reference(struct data *d) { refcount_inc(&d->refcount_); }
static inline void thunk_reference(struct thunk *t) { refcount_inc(&t->refcount_); }

// ---------------------------------------------------------------- hooks

// What data calls in the layers above it, filled once at start-up
// (base/vesk_hooks.h).
struct data_hooks {
	// Releases the machine code of a codegen_data object.
	void (*codegen_free)(struct data *codegen);
	// Takes the block of a new stack chunk when set (null: the allocation
	// layer, alignment 4); tests put a stand-in here.
	void *(*stack_chunk_block_alloc)(size_t size, mayfail_t mayfail, const char *position);
	struct thunk_scheduler scheduler;
};
extern struct data_hooks data_hooks;

// ---------------------------------------------------------------- inside the value model

void data_fill_eval_methods(void);
void data_free_cache_tree(struct data *function);

#include "data/array.h"
