// Address-hashed lock pools and the per-thread read-write lock.
#pragma once

#include <cstdint>

#include "os/thread.h"

// address_hash masks with this value minus one, so it must be a power of two. The pool
// initialisers make exactly 1024 entries, and a static assertion beside them rejects another size.
#define ADDRESS_LOCK_N 1024

static inline unsigned address_hash(const void *address)
{
	uint32_t a = (uint32_t)(uintptr_t)address;
	// Folds the higher bits onto the low ten, so that objects at equal offsets in different blocks
	// tend to spread. For 0x12340 it is 0x340 ^ 0x48 ^ 0 = 0x308, slot 776.
	return (a ^ (a >> 10) ^ (a >> 20)) & (ADDRESS_LOCK_N - 1);
}

// Each depth is a separate pool: two addresses with the same hash still get different mutexes at
// different depths.
#define ADDRESS_LOCK_DEPTHS 3

// Inline, so that taking an object's lock costs its callers no call.
extern mutex address_mutexes[ADDRESS_LOCK_DEPTHS][ADDRESS_LOCK_N];

static inline mutex *address_get_mutex(const void *address, unsigned depth)
{
	return &address_mutexes[depth][address_hash(address)];
}

static inline void address_lock(const void *address, unsigned depth)
{
	mutex_lock(address_get_mutex(address, depth));
}

static inline void address_unlock(const void *address, unsigned depth)
{
	mutex_unlock(address_get_mutex(address, depth));
}

void address_lock_two(const void *first, const void *second, unsigned depth);
// Call with first's mutex held at this depth. A higher slot is waited for, a lower one only tried;
// false means second was not locked.
bool address_trylock_second(const void *first, const void *second, unsigned depth);
void address_unlock_second(const void *first, const void *second, unsigned depth);
void address_read_lock(const void *address);
void address_read_unlock(const void *address);
void address_write_lock(const void *address);
void address_write_unlock(const void *address);
void address_lock_init(void);
void address_lock_done(void);

// A lock for read-mostly registries: every reading thread has its own mutex.
struct rwlock_per_thread {
	mutex m;
	struct rwlock_entry *next, *prev;
};
typedef void (*rwlock_setter)(void *);

void rwlock_init(rwlock_per_thread *lock, tls_key_t *key, rwlock_setter setter);
void rwlock_lock_read(rwlock_per_thread *lock, tls_key_t *key, rwlock_setter setter);
void rwlock_unlock_read(rwlock_per_thread *lock, tls_key_t *key);
void rwlock_lock_write(rwlock_per_thread *lock);
void rwlock_unlock_write(rwlock_per_thread *lock);
void *rwlock_per_thread_alloc(rwlock_per_thread *lock, rwlock_setter setter);
void rwlock_done(rwlock_per_thread *lock, tls_key_t *key, const char *position);
