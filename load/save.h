// The cache of compiled programs: cache files that keep translated functions,
// their machine code and the saved results of memoised calls between runs.
// Index 1 is the compiler's file, index 0 the program's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "data/data.h"
#include "load/md.h"

// One translated function in a cache file (pointers are file offsets until
// the file is loaded and relocated).
struct function_descriptor {
	code_t *code;
	uint32_t code_size;
	unsigned char *variable_flags;
	uint32_t n_slots;			// frame size - 5
	struct data *types;			// function_types_data
	unsigned char *constant_pool;
	uint32_t constant_pool_size;
	struct line_position *lp;
	uint32_t lp_size;
	unsigned char *machine_code;		// an empty block without machine code
	uint32_t code_start;			// offset of the first instruction in machine_code
	uint32_t machine_code_size;		// 0: no machine code
	uint32_t *entries;			// offsets from machine_code, one per checkpoint entry
	uint32_t n_entries;
	unsigned char *reserved;		// an empty block
	uint32_t zero;
	const struct module_designator *md;
	const struct function_designator *fd;
};
static_assert(sizeof(function_descriptor) == 72);

// The saved results of one function's memoised calls.
struct cache_descriptor {
	struct data *saved_cache;		// saved_cache_data
	const struct module_designator *md;
	const struct function_designator *fd;
};
static_assert(sizeof(cache_descriptor) == 12);

// The last 88 bytes of every cache file.
struct cache_file_trailer {
	uint32_t function_descriptors;
	uint32_t n_function_descriptors;
	uint32_t cache_descriptors;
	uint32_t n_cache_descriptors;
	uint32_t dependencies;
	uint32_t dependencies_length;
	uint32_t executable_size;		// B: the executable area, a multiple of 512
	uint32_t bind_array;
	uint32_t n_bind;
	uint32_t base;
	uint32_t magic;				// 512
	uint32_t thread_concurrency;
	uint32_t cpu_feature_flags;
	uint8_t zero;
	uint8_t is_privileged;
	uint8_t profiling;
	uint8_t strict_calls;
	uint8_t verify;
	uint8_t noinline;
	uint8_t fast_math;
	uint8_t chicken;
	char stamp[26];
	uint16_t check_low;			// low half of the file's check value
};
static_assert(sizeof(cache_file_trailer) == 88);

#define CACHE_TRAILER_SIZE 88
#define CACHE_TRAILER_HEADER_SIZE 36
#define CACHE_EXECUTABLE_ALIGN 512

// "VESK " and the date and time of the runtime's build, with its NUL.
extern const char cache_build_stamp[26];

void u_save_init(void);
void u_save_done(void);

const struct function_descriptor *u_save_find_function_descriptor(const struct module_designator *md, const struct function_designator *fd);
const struct cache_descriptor *u_save_find_cache_descriptor(const struct module_designator *md, const struct function_designator *fd);
// both: a dependence of both files (else of the program's only).
void u_save_register_dependence(const char *name, bool both);

void u_save_start_cache(struct data *fn, bool any_saved);
void u_save_cache_entry(struct data *fn, struct cache_entry *ce);
void u_save_finish_cache(struct data *fn);
void u_save_function(struct data *fn, bool needed);

// The machine code of a compiled function as the cache keeps it.
struct save_machine_code {
	const unsigned char *code;
	uint32_t size;
	uint32_t start;				// offset of the function's start in code
	uint32_t n_entries;
	unsigned char *const *entries;		// null where a checkpoint has no entry
};
// The code generator reads it from a codegen_data object: load_hooks.save_machine_code.
void u_save_unbind_function_pointers(int cache_index);
void u_save_unmap_data(int cache_index);

// The file name of a cache index (mem_free), without the directory.
char *u_save_file_name(int cache_index, mayfail_t mayfail);
// The check value of a cache file image: the low 32 bits of SipHash-2-4 under
// the cache directory's key (os_cache_key) of the bytes, with the two halves
// of the stored value taken as zero. It guards against changes, not only
// accidents: without the key no changed file gets a matching value.
#define CACHE_KEY_SIZE 16
uint32_t u_save_check_value(const unsigned char *image, size_t size, const unsigned char key[CACHE_KEY_SIZE]);
void u_save_store_check_value(unsigned char *image, size_t size, const unsigned char key[CACHE_KEY_SIZE]);
// For tests: the loaded image of an index, or null.
const unsigned char *u_save_loaded_image(int cache_index, size_t *size);
