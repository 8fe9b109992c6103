// A function's call shape and the flat sizes of its slots: the block after
// its slot types that the loader fills and that the interpreter's and the
// generated code's calls and returns read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/object.h"

// Flat sizes of a function's slots, for the inline call and return paths:
// the loader allocates one byte per slot after the slot type pointers and
// fills it with the size of a flat slot's value (0: a boxed slot, or a flat
// one of no size, both left to the generic copy). Slot 0 holds flag bytes,
// never a variable, so its type pointer marks that the bytes are there:
// functions built by hand (tests, benchmarks) have no table and take the
// generic paths.
//
// After the sizes (at the next 4-byte boundary) comes the function's call
// shape: what a call reads of it as the callee and a return as the caller,
// in one block, and its cache of its callees' shapes by local-directory
// index. The interpreter loop keeps the running frame's shape at hand (in
// ipret_regs), so that a call reaches its callee's frame size, argument
// slot and code in three dependent loads (the loop's shape, the cache
// entry, the callee's shape) where the chain through the function record
// takes five (frame -> function -> directory entry -> function word -> slot
// types -> sizes). A cache entry is filled at the first call that finds
// the callee translated: a record's function word, once it holds a
// function, holds it for the rest of the run, so the entry stays true for
// the caller's life; it is one pointer to a shape that is complete before
// its function is published, so no thread sees a half-written one. The
// shape lives with the slot types (freed with them) and in memory only: a
// cache file never holds it.
struct ipret_shape {
	struct data *fn;	// the function
	const code_t *code;
	uint32_t frame_slots;
	uint32_t n_bitmap_slots;
	// Zero for the usual callee: one flat 4-byte argument, not borrowed,
	// in slot arg_slot, one result, and a frame whose flag bytes one
	// 16-byte store clears.
	uint32_t unusual_callee;
	uint32_t arg_slot;
	// Zero when the function returns one value: the usual return.
	uint32_t unusual_return;
	const uint8_t *sizes;
	// What the general inline call reads of any other callee.
	uint32_t n_arguments;
	uint32_t n_return_values;
	const struct local_arg *args;
	// By result (n_return_values of them): the type every return of the
	// function gives it, null where two returns disagree on a flat type;
	// or null altogether when unknown. A compiled caller takes the results
	// in registers chosen by its result slots' types only where they are
	// these.
	const struct type *const *return_types;
	uint32_t n_callees;
	// By local-directory index: the callee's shape once a call has found
	// it translated with one, else null.
	const struct ipret_shape *callees[];
};
struct alignas(8) ipret_flat_sizes_mark {
	struct type t;
};
static_assert(sizeof(ipret_flat_sizes_mark) == 8);
// The marker is the first of four, 8 bytes apart, any of which the test
// below accepts: one subtraction and a mask. (An exact compare in
// ipf_array_load made GCC keep u_run's frame pointer in memory, a load more
// in every fast body.)
extern const ipret_flat_sizes_mark ipret_flat_sizes_markers[4];
// Zero when the type pointer is the marker.
static inline uintptr_t ipret_not_flat_sizes_mark(const struct type *t)
{
	return ((uintptr_t)t - (uintptr_t)&ipret_flat_sizes_markers[0].t) & ~(uintptr_t)(3 * sizeof(ipret_flat_sizes_mark));
}
// The table of a function known to have one.
static inline uint8_t *ipret_flat_sizes_table(const struct data_function *f)
{
	return (uint8_t *)(f->slot_types + (f->frame_slots - FRAME_HEADER_SLOTS));
}
static inline const uint8_t *ipret_flat_sizes(const struct data_function *f)
{
	if (__builtin_expect(ipret_not_flat_sizes_mark(f->slot_types[0]) != 0, 0))
		return nullptr;
	return ipret_flat_sizes_table(f);
}
// Where the shape lies from the slot types of n slots: past a type pointer
// and a size byte each, at the next 4-byte boundary.
static inline size_t ipret_shape_offset(uint32_t n)
{
	return ((sizeof(const struct type *) + 1) * (size_t)n + 3) & ~(size_t)3;
}
// The shape of a function known to have the table.
static inline struct ipret_shape *ipret_shape_table(const struct data_function *f)
{
	return (struct ipret_shape *)((char *)f->slot_types + ipret_shape_offset(f->frame_slots - FRAME_HEADER_SLOTS));
}
static inline struct ipret_shape *ipret_shape_of(const struct data_function *f)
{
	if (__builtin_expect(ipret_not_flat_sizes_mark(f->slot_types[0]) != 0, 0))
		return nullptr;
	return ipret_shape_table(f);
}
// Bytes to allocate for the slot types of n slots with the table and the
// shape of a function with n_directory local-directory entries and
// n_results results after them.
static inline size_t ipret_slot_types_size(uint32_t n, uint32_t n_directory, uint32_t n_results)
{
	return ipret_shape_offset(n) + sizeof(struct ipret_shape) +
	       (size_t)n_directory * sizeof(const struct ipret_shape *) + (size_t)n_results * sizeof(const struct type *);
}
// Fills the table and the shape of function f (allocated with
// ipret_slot_types_size for its slots, local directory and results, at
// least one slot, every other field of f set) with its results' types
// (return_types, f->n_return_values of them; null: unknown); a function
// without slots, or whose slot 0 has a type, gets none. The shape's cache
// starts empty.
void u_ipret_fill_flat_sizes(struct data_function *f, const struct type *const *return_types);
// Enters in caller's cache the shape of callee, which its local-directory
// entry fn_index holds as its function (neither may have a shape).
void u_ipret_cache_callee(const struct data_function *caller, uint32_t fn_index, const struct data_function *callee);
