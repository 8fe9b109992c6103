// Threads, mutexes, condition variables and thread-local storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/obj_reg.h"
#include "os2/os2.h"

struct mutex {
	_fmutex m;
};
// Read and write locks are both exclusive on this platform.
typedef mutex rwmutex;
// A free mutex as a constant, for pools that must cost nothing to make. Outside the
// debugging registry, which knows only the mutexes made by mutex_init.
#define MUTEX_INITIALIZER { _FMUTEX_INITIALIZER }

struct thread_record;

struct cond {
	mutex m;
	thread_record *next, *prev; // waiters, most recently queued first
};

typedef thread_record *thread_t;
typedef unsigned char tls_key_t;

struct tls_destructor {
	tls_destructor *next;
	void (*fn)(tls_destructor *);
};

#define TLS_KEYS 16

struct thread_record {
	thread_record *next, *prev;
	HEV wakeup;
	HEV terminate;
	void *tls[TLS_KEYS];
	void (*function)(void *);
	void *argument;
	int priority;
};

extern uint32_t thread_concurrency;
// The most worker threads: thread_init caps --threads= and the processor count to it.
#define THREAD_CONCURRENCY_MAX 512
extern mutex thread_spawn_mutex;

bool thread_spawn_position(thread_t *thread, void (*function)(void *), void *argument, int priority, mayfail_t mayfail, const char *position);
void thread_join_position(thread_t *thread, const char *position);

void mutex_init_position(mutex *m, const char *position);
void mutex_done_position(mutex *m, const char *position);
bool mutex_trylock_position(mutex *m, const char *position);

void rwmutex_init_position(rwmutex *m, const char *position);
void rwmutex_done_position(rwmutex *m, const char *position);

void cond_init_position(cond *c, const char *position);
void cond_done_position(cond *c, const char *position);

// Locking and unlocking take the common case inline: when the debugging
// registry does not check locks of the kind, a free fast mutex is taken and
// one owned without waiters is released by the platform layer's inline
// compare-and-swap. Anything else -- a held lock, waiters to wake, a lock that
// is not held, the registry's checks -- goes the full way out of line.
void mutex_lock_slow_position(mutex *m, const char *position);
void mutex_unlock_slow_position(mutex *m, const char *position);
void rwmutex_lock_slow_position(rwmutex *m, const char *position);
void rwmutex_unlock_slow_position(rwmutex *m, const char *position);
void cond_lock_slow_position(cond *c, const char *position);
void cond_unlock_slow_position(cond *c, const char *position);

static inline bool lock_unchecked(unsigned kind)
{
	return __builtin_expect(!((obj_registry_mask >> kind) & 1), 1);
}

static inline void mutex_lock_position(mutex *m, const char *position)
{
	if (lock_unchecked(OBJ_TYPE_MUTEX) && os2_fmutex_request_free(&m->m))
		return;
	mutex_lock_slow_position(m, position);
}

static inline void mutex_unlock_position(mutex *m, const char *position)
{
	if (lock_unchecked(OBJ_TYPE_MUTEX) && os2_fmutex_release_unwaited(&m->m))
		return;
	mutex_unlock_slow_position(m, position);
}

static inline void rwmutex_lock_read_position(rwmutex *m, const char *position)
{
	if (lock_unchecked(OBJ_TYPE_RWMUTEX) && os2_fmutex_request_free(&m->m))
		return;
	rwmutex_lock_slow_position(m, position);
}

static inline void rwmutex_unlock_read_position(rwmutex *m, const char *position)
{
	if (lock_unchecked(OBJ_TYPE_RWMUTEX) && os2_fmutex_release_unwaited(&m->m))
		return;
	rwmutex_unlock_slow_position(m, position);
}

static inline void rwmutex_lock_write_position(rwmutex *m, const char *position)
{
	rwmutex_lock_read_position(m, position);
}

static inline void rwmutex_unlock_write_position(rwmutex *m, const char *position)
{
	rwmutex_unlock_read_position(m, position);
}

static inline void cond_lock_position(cond *c, const char *position)
{
	if (lock_unchecked(OBJ_TYPE_COND) && os2_fmutex_request_free(&c->m.m))
		return;
	cond_lock_slow_position(c, position);
}

static inline void cond_unlock_position(cond *c, const char *position)
{
	if (lock_unchecked(OBJ_TYPE_COND) && os2_fmutex_release_unwaited(&c->m.m))
		return;
	cond_unlock_slow_position(c, position);
}

void cond_unlock_signal_position(cond *c, const char *position);
void cond_unlock_broadcast_position(cond *c, const char *position);
void cond_wait_position(cond *c, const char *position);
bool cond_wait_us_position(cond *c, uint32_t us, const char *position);

void tls_init__position(tls_key_t *key, const char *position);
void tls_done__position(tls_key_t *key, const char *position);
void *tls_get__position(const tls_key_t *key, const char *position);
void tls_set__position(const tls_key_t *key, void *value, const char *position);
void *tls_get__nocheck(const tls_key_t *key);
void tls_set__nocheck(const tls_key_t *key, void *value);
void tls_destructor_position(tls_destructor *record, void (*fn)(tls_destructor *), const char *position);
void tls_destructor_call(void);

bool thread_enable_debugging_option(const char *word, size_t length);
void thread_init(void);
void thread_done(void);

#define thread_spawn(t, f, a, p, mf) thread_spawn_position(t, f, a, p, mf, file_line)
#define thread_join(t) thread_join_position(t, file_line)
#define mutex_init(m) mutex_init_position(m, file_line)
#define mutex_done(m) mutex_done_position(m, file_line)
#define mutex_lock(m) mutex_lock_position(m, file_line)
#define mutex_unlock(m) mutex_unlock_position(m, file_line)
#define mutex_trylock(m) mutex_trylock_position(m, file_line)
#define rwmutex_init(m) rwmutex_init_position(m, file_line)
#define rwmutex_done(m) rwmutex_done_position(m, file_line)
#define rwmutex_lock_read(m) rwmutex_lock_read_position(m, file_line)
#define rwmutex_unlock_read(m) rwmutex_unlock_read_position(m, file_line)
#define rwmutex_lock_write(m) rwmutex_lock_write_position(m, file_line)
#define rwmutex_unlock_write(m) rwmutex_unlock_write_position(m, file_line)
#define cond_init(c) cond_init_position(c, file_line)
#define cond_done(c) cond_done_position(c, file_line)
#define cond_lock(c) cond_lock_position(c, file_line)
#define cond_unlock(c) cond_unlock_position(c, file_line)
#define cond_unlock_signal(c) cond_unlock_signal_position(c, file_line)
#define cond_unlock_broadcast(c) cond_unlock_broadcast_position(c, file_line)
#define cond_wait(c) cond_wait_position(c, file_line)
#define cond_wait_us(c, us) cond_wait_us_position(c, us, file_line)
#define tls_init(k) tls_init__position(k, file_line)
#define tls_done(k) tls_done__position(k, file_line)
#define tls_get(k) tls_get__position(k, file_line)
#define tls_set(k, v) tls_set__position(k, v, file_line)
#define tls_destructor(r, f) tls_destructor_position(r, f, file_line)

// The calling thread's record (null on bare threads).
static inline thread_record *thread_self(void)
{
	return static_cast<thread_record *>(*_threadstore());
}
