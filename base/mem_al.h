// The allocation layer: every block of the runtime is taken here, with a position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/amalloc.h"
#include "base/error.h"

extern uint8_t amalloc_enabled;
extern uint32_t memory_debug;

#define MEMORY_DEBUG_MAGIC   0x01u
#define MEMORY_DEBUG_REDZONE 0x02u
#define MEMORY_DEBUG_FILL    0x04u
#define MEMORY_DEBUG_LEAK    0x08u
#define MEMORY_DEBUG_PROFILE 0x10u

void *mem_alloc_position(size_t size, mayfail_t mayfail, const char *position);
void *mem_calloc_position(size_t size, mayfail_t mayfail, const char *position);
void *mem_calign_position(size_t size, size_t alignment, mayfail_t mayfail, const char *position);
void *mem_realloc_position(void *block, size_t size, mayfail_t mayfail, const char *position);
void mem_free_position(const void *block, const char *position);
size_t mem_size_aligned_position(const void *block, size_t size, const char *position);
bool mem_realloc_aligned_position(void *block, size_t size, const char *position);

// The data blocks of the value model come and go at a high rate: their
// common case -- no debugging mode, the own allocator, an alignment its
// blocks always have (16 bytes) -- goes straight to it, everything else
// (checks, positions, failures and their reports) the full way out of line.
void *mem_align_slow_position(size_t size, size_t alignment, mayfail_t mayfail, const char *position);
void mem_free_aligned_slow_position(const void *block, const char *position);
void mem_set_position_debug(const void *block, const char *position);

static inline bool mem_fast_path(void)
{
	return __builtin_expect(!memory_debug && amalloc_active, 1);
}

static inline void *mem_align_position(size_t size, size_t alignment, mayfail_t mayfail, const char *position)
{
	if (mem_fast_path() && alignment <= 16 && size < 0x80000000U) {
		void *p = amalloc(size);
		if (__builtin_expect(p != nullptr, 1))
			return p;
	}
	return mem_align_slow_position(size, alignment, mayfail, position);
}

static inline void mem_free_aligned_position(const void *block, const char *position)
{
	if (mem_fast_path()) {
		afree(const_cast<void *>(block));
		return;
	}
	mem_free_aligned_slow_position(block, position);
}

static inline void mem_set_position(const void *block, const char *position)
{
	if (__builtin_expect(memory_debug != 0, 0))
		mem_set_position_debug(block, position);
}

const char *mem_get_position(const void *block, const char *position);
void mem_verify_position(const void *block, const char *position);
void mem_verify_aligned_position(const void *block, const char *position);
bool mem_test(const void *block);
bool mem_test_aligned(const void *block);
void mem_report_usage(int mode, const char *text);

bool mem_enable_debugging_option(const char *item, size_t length);
bool mem_al_enable_profile(const char *item, size_t length);
void mem_al_set_system_malloc(const char *unused);
void mem_al_set_ptrcomp(const char *unused);

void mem_init(void);
void mem_init_multithreaded(void);
void mem_done_multithreaded(void);
void mem_done(void);

// Fails through mayfail when base + count * size does not fit in 32 bits.
bool mem_check_overflow(size_t base, size_t count, size_t size, mayfail_t mayfail);

#define mem_alloc(size, mayfail) mem_alloc_position(size, mayfail, file_line)
#define mem_calloc(size, mayfail) mem_calloc_position(size, mayfail, file_line)
#define mem_align(size, alignment, mayfail) mem_align_position(size, alignment, mayfail, file_line)
#define mem_calign(size, alignment, mayfail) mem_calign_position(size, alignment, mayfail, file_line)
#define mem_realloc(block, size, mayfail) mem_realloc_position(block, size, mayfail, file_line)
#define mem_free(block) mem_free_position(block, file_line)
#define mem_free_aligned(block) mem_free_aligned_position(block, file_line)
