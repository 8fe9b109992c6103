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

// The NUMA node of the calling thread, or -1 when unknown: the scheduler sets this at its
// start-up (it knows which node each worker runs on) and clears it when it ends.
extern int32_t (*amalloc_numa_node)(void);

// Whether the system's TCP/IP stack takes a buffer at this (high) address:
// when not, memory is allocated low. Main sets it before amalloc_init;
// unset, the buffer counts as taken.
extern bool (*amalloc_tcpip_takes)(void *buffer);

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
