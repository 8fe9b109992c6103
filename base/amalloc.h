// The runtime's own memory allocator.
#pragma once

#include <cstddef>
#include <cstdint>

void *amalloc(size_t size);
void *acalloc(size_t size);
void *amemalign(size_t alignment, size_t size);
void *acmemalign(size_t alignment, size_t size);
void afree(void *block);
void *arealloc(void *block, size_t size);
bool arealloc_inplace(void *block, size_t size);
size_t asize(void *block);
bool aptr_is_huge(void *block);

// Set once the allocator's locks and thread caches are in use.
extern bool amalloc_threads_initialized;

// Mappings on a 2 MiB boundary (alignment up to 2 MiB), committed.
void *amalloc_run_alloc(size_t alignment, size_t size);
void amalloc_run_free(void *address, size_t size);

// Set between amalloc_init and amalloc_done when the own allocator is in use;
// the allocation layer goes to the platform allocator otherwise.
extern uint8_t amalloc_active;

void amalloc_init(void);
void amalloc_init_multithreaded(void);
void amalloc_done_multithreaded(void);
void amalloc_done(void);
