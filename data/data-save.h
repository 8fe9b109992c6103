// Save descriptors: how the cache writer finds, describes and relocates the
// blocks behind the fields of data objects and thunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/object.h"

struct save_descriptor;
struct save_walker {
	void *(*get)(const struct save_descriptor *sd);
	bool (*describe)(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable);
	void (*on_copy)(void *copy);
	void (*relocate)(void *field, uintptr_t delta);
	bool (*test)(const void *field);
	uint8_t value_object;      // the block is a data object or thunk
	uint8_t raw_memory;        // written behind a saved_data header
	uint8_t module_function;   // the field refers to a module_function
};
struct save_descriptor {
	const struct save_walker *walker;
	void *field;
	uintptr_t align;           // raw blocks: alignment and size in bytes
	uintptr_t size;
};
extern const struct save_walker save_walker_raw, save_walker_inner, save_walker_relocation,
	save_walker_type, save_walker_index, save_walker_pointer, save_walker_module_function;

bool u_data_save(void *obj, uintptr_t base, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable);
bool u_data_save_init_stack(pointer_t *root, struct save_descriptor **stack, size_t *stack_len);

void data_fill_save_methods(void);
