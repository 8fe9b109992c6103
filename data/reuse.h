// The per-thread reuse cache of blocks, private to the value model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mem_al.h"
#include "data/object.h"

// The calling thread's reuse cache of the blocks every spark makes and drops:
// smallest stack chunks, execution controls, boxed numbers of up to 4 bytes
// (flat blocks of 16 bytes) and one-result call thunks. take gives a block or
// null; keep takes the block or returns false (cache full, not enabled, or a
// bare thread). Enabled between u_data_init and u_data_done; disabling
// empties the calling thread's cache. The common case is inline: a spark on
// one thread goes through here several times.
#define DATA_CACHE_CHUNK	0
#define DATA_CACHE_CONTROL	1
#define DATA_CACHE_FLAT		2
#define DATA_CACHE_THUNK	3
#define DATA_CACHE_KINDS	4
#define DATA_CACHE_MAX		16
// Bytes of a block of the kind DATA_CACHE_FLAT.
#define DATA_CACHE_FLAT_BYTES	(DATA_PAYLOAD_OFFSET + offsetof(struct data_flat, flexible_array) + 4)

struct data_thread_cache {
	uint8_t state;		// 0 no exit hook yet, 1 hooked, 2 the thread is exiting
	uint8_t n[DATA_CACHE_KINDS];
	void *blocks[DATA_CACHE_KINDS][DATA_CACHE_MAX];
};
extern __thread struct data_thread_cache data_cache;
extern uint8_t data_cache_enabled;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DATA_CACHE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define DATA_CACHE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define DATA_CACHE_POISON(p, n) ((void)(p), (void)(n))
#define DATA_CACHE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
extern const size_t data_cache_block_bytes[DATA_CACHE_KINDS];
bool data_cache_keep_slow(unsigned kind, void *block);

static inline void *data_cache_take(unsigned kind)
{
	struct data_thread_cache *c = &data_cache;
	unsigned n = c->n[kind];
	if (!n)
		return nullptr;
	void *b = c->blocks[kind][--n];
	c->n[kind] = (uint8_t)n;
	DATA_CACHE_UNPOISON(b, data_cache_block_bytes[kind]);
	return b;
}

static inline bool data_cache_keep(unsigned kind, void *block)
{
	struct data_thread_cache *c = &data_cache;
	unsigned n = c->n[kind];
	if (__builtin_expect(n >= DATA_CACHE_MAX || c->state != 1 || memory_debug ||
			     !__atomic_load_n(&data_cache_enabled, __ATOMIC_RELAXED), 0))
		return data_cache_keep_slow(kind, block);
	DATA_CACHE_POISON(block, data_cache_block_bytes[kind]);
	c->blocks[kind][n] = block;
	c->n[kind] = (uint8_t)(n + 1);
	return true;
}

void data_cache_enable(bool on);
