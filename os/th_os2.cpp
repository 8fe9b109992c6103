// Threads, mutexes and condition variables over the C runtime's fast mutexes and event semaphores.
#include <cerrno>
#include <cstring>

#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "os/asm.h"
#include "os/thread.h"
#include "os2/os2.h"

// Each thread is a heap record whose address is its handle, kept in the thread store so that
// thread_self() finds it; the main thread uses the static record here. A spawned thread posts its
// terminate semaphore as its last step, and the joiner waits for that post before closing the
// semaphores and freeing the record. Mutexes wrap the fast mutex and add optional registry checks.
// A cond is a mutex plus a list of waiting records: a waiter links its record under the lock and
// sleeps on its own wakeup semaphore, and a waker unlinks it under the lock and posts after
// unlocking.
static thread_record thread_1;
// Must keep its value between a thread's spawn and its join, or the registry's insert and remove
// no longer pair up.
bool thread_tracking;


static void os2_thread_init(thread_record *t, bool main_thread, const char *position)
{
	// Zeroing also gives the thread null in its TLS slots.
	memset(t, 0, sizeof(thread_record));
	APIRET rc = DosCreateEventSem(nullptr, &t->wakeup, 0, 0);
	if (rc)
		fatal("DosCreateEventSem 1 failed at %s: %lu", position, rc);
	// The main thread is never joined, so its terminate handle stays zero.
	if (!main_thread) {
		rc = DosCreateEventSem(nullptr, &t->terminate, 0, 0);
		if (rc)
			fatal("DosCreateEventSem 2 failed at %s: %lu", position, rc);
	}
}

static void os2_thread_done(thread_record *t, bool main_thread)
{
	ULONG count;
	APIRET rc = DosQueryEventSem(t->wakeup, &count);
	if (rc)
		internal(file_line, "os2_thread_done: DosQueryEventSem 1 failed: %lu", rc);
	// A count left here means a waker's post was not consumed by the reset in the cond waits.
	if (count)
		internal(file_line, "os2_thread_done: wakeup semaphore set: %lu", count);
	rc = DosCloseEventSem(t->wakeup);
	if (rc)
		internal(file_line, "os2_thread_done: DosCloseEventSem 1 failed: %lu", rc);
	if (!main_thread) {
		rc = DosQueryEventSem(t->terminate, &count);
		if (rc)
			internal(file_line, "os2_thread_done: DosQueryEventSem 2 failed: %lu", rc);
		// Exactly one post is expected: from the ending thread, or from the failure path of the
		// spawn.
		if (count != 1)
			internal(file_line, "os2_thread_done: terminate semaphore not set: %lu", count);
		rc = DosCloseEventSem(t->terminate);
		if (rc)
			internal(file_line, "os2_thread_done: DosCloseEventSem 2 failed: %lu", rc);
	}
}

static void os2_thread_function(void *arg)
{
	thread_record *t = static_cast<thread_record *>(arg);
	*_threadstore() = t;
	// Priority 2 raises the thread by 31 within its unchanged class; other values leave it at
	// delta 0. A refusal is only a warning, since the thread can run without it.
	LONG delta = t->priority == 2 ? 31 : 0;
	APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, delta, 0);
	if (rc)
		warning("DosSetPriority(%lu,%ld) failed: %lu", (ULONG)PRTYC_NOCHANGE, delta, rc);
	asm_setup_thread();
	obj_registry_init_thread();
	t->function(t->argument);
	// Runs before the terminate post, while the record that thread_self() returns is still
	// allocated.
	tls_destructor_call();
	HEV terminate = t->terminate;
	// The joiner may free the record as soon as this is posted.
	rc = DosPostEventSem(terminate);
	if (rc)
		internal(file_line, "os2_thread_function: DosPostEventSem failed: %lu", rc);
}

// Returns false with nothing left allocated when memory or the thread cannot be had and mayfail
// lets the call return. *thread is written on success only, and the new thread may already be
// running by then, so its function must not depend on it.
bool thread_spawn_position(thread_t *thread, void (*function)(void *), void *argument, int priority, mayfail_t mayfail, const char *position)
{
	thread_record *t = static_cast<thread_record *>(mem_alloc_position(sizeof(thread_record), mayfail, position));
	if (!t)
		return false;
	os2_thread_init(t, false, position);
	t->function = function;
	t->argument = argument;
	t->priority = priority;
	if (thread_tracking)
		obj_registry_insert(OBJ_TYPE_THREAD, t, position);
	mutex_lock(&thread_spawn_mutex);
	int r = _beginthread(os2_thread_function, nullptr, 0x100000, t);
	// Saved before the unlock, which could overwrite errno.
	int err = errno;
	mutex_unlock(&thread_spawn_mutex);
	if (r == -1) {
		error_value e = error_from_errno(ERROR_CLASS_SYSTEM, err);
		fatal_mayfail(e, mayfail, "_beginthread failed at %s: %d, %s", position, err, error_decode(e));
		if (thread_tracking)
			obj_registry_remove(OBJ_TYPE_THREAD, t, position);
		// The thread never ran, so its post is made here; os2_thread_done insists on a terminate
		// count of 1.
		APIRET rc = DosPostEventSem(t->terminate);
		if (rc)
			internal(file_line, "do_thread_spawn: DosPostEventSem failed: %lu", rc);
		os2_thread_done(t, false);
		mem_free_position(t, position);
		return false;
	}
	*thread = t;
	return true;
}

// Frees the record, so a handle can be joined once. If the thread has already ended, its post is
// still standing and the wait returns at once.
void thread_join_position(thread_t *thread, const char *position)
{
	thread_record *t = *thread;
	APIRET rc;
	do
		rc = DosWaitEventSem(t->terminate, SEM_INDEFINITE_WAIT);
	while (rc == ERROR_INTERRUPT || rc == ERROR_TIMEOUT);
	if (rc)
		internal(position, "thread_join: DosWaitEventSem failed: %lu", rc);
	if (thread_tracking)
		obj_registry_remove(OBJ_TYPE_THREAD, t, position);
	os2_thread_done(t, false);
	mem_free_position(t, position);
}

// The fast mutex operations with their failure messages; the public operations add the
// debugging registry's checks for their kind (only when "--debug=" asked for that kind).
static void fm_init(mutex *m, const char *position)
{
	unsigned rc = _fmutex_create(&m->m, 0);
	if (rc)
		fatal("_fmutex_create failed at %s: %u", position, rc);
}

static void fm_done(mutex *m, const char *position)
{
	if (m->m.fs != 1)
		internal(position, "mutex_done: _fmutex is still locked");
	unsigned rc = _fmutex_close(&m->m);
	if (rc)
		internal(position, "mutex_done: _fmutex_close failed: %u", rc);
}

static inline void fm_lock(mutex *m, const char *position)
{
	// _FMR_IGNINT keeps an interrupted wait from coming back as an error.
	unsigned rc = _fmutex_request(&m->m, _FMR_IGNINT);
	if (__builtin_expect(rc != 0, 0))
		internal(position, "mutex_lock: _fmutex_request failed: %u", rc);
}

static inline void fm_unlock(mutex *m, const char *position)
{
	unsigned rc = _fmutex_release(&m->m);
	if (__builtin_expect(rc != 0, 0))
		internal(position, "mutex_unlock: _fmutex_release failed: %u", rc);
}

static inline bool fm_trylock(mutex *m, const char *position)
{
	unsigned rc = _fmutex_request(&m->m, _FMR_IGNINT | _FMR_NOWAIT);
	// Busy is the ordinary answer for a held mutex; other nonzero codes are internal errors.
	if (rc == ERROR_BUSY)
		return false;
	if (__builtin_expect(rc != 0, 0))
		internal(position, "mutex_trylock: _fmutex_request failed: %u", rc);
	return true;
}

// Tests one bit of the mask: with a mask of 8, kind 3 gives (8 >> 3) & 1 = 1 and is checked, while
// kind 2 gives 0.
static inline bool checked(unsigned kind)
{
	return __builtin_expect((obj_registry_mask >> kind) & 1, 0);
}

void mutex_init_position(mutex *m, const char *position)
{
	fm_init(m, position);
	if (checked(OBJ_TYPE_MUTEX))
		obj_registry_insert(OBJ_TYPE_MUTEX, m, position);
}

void mutex_done_position(mutex *m, const char *position)
{
	if (checked(OBJ_TYPE_MUTEX))
		obj_registry_remove(OBJ_TYPE_MUTEX, m, position);
	fm_done(m, position);
}

void mutex_lock_slow_position(mutex *m, const char *position)
{
	if (checked(OBJ_TYPE_MUTEX))
		obj_registry_verify(OBJ_TYPE_MUTEX, m, position);
	fm_lock(m, position);
}

void mutex_unlock_slow_position(mutex *m, const char *position)
{
	// Verified while the caller still holds the mutex: once it is released, another thread may
	// take and destroy it.
	if (checked(OBJ_TYPE_MUTEX))
		obj_registry_verify(OBJ_TYPE_MUTEX, m, position);
	fm_unlock(m, position);
}

bool mutex_trylock_position(mutex *m, const char *position)
{
	if (checked(OBJ_TYPE_MUTEX))
		obj_registry_verify(OBJ_TYPE_MUTEX, m, position);
	return fm_trylock(m, position);
}

void rwmutex_init_position(rwmutex *m, const char *position)
{
	fm_init(m, position);
	if (checked(OBJ_TYPE_RWMUTEX))
		obj_registry_insert(OBJ_TYPE_RWMUTEX, m, position);
}

void rwmutex_done_position(rwmutex *m, const char *position)
{
	if (checked(OBJ_TYPE_RWMUTEX))
		obj_registry_remove(OBJ_TYPE_RWMUTEX, m, position);
	fm_done(m, position);
}

// Read and write requests both end here, so a second reader waits for the first.
void rwmutex_lock_slow_position(rwmutex *m, const char *position)
{
	if (checked(OBJ_TYPE_RWMUTEX))
		obj_registry_verify(OBJ_TYPE_RWMUTEX, m, position);
	fm_lock(m, position);
}

void rwmutex_unlock_slow_position(rwmutex *m, const char *position)
{
	if (checked(OBJ_TYPE_RWMUTEX))
		obj_registry_verify(OBJ_TYPE_RWMUTEX, m, position);
	fm_unlock(m, position);
}

// The waiter list's head is the pair of links in the cond, laid out like a record's first two fields.
static inline thread_record *cond_head(cond *c)
{
	// Use the result for next and prev only; the later record fields would lie beyond the end of
	// the cond.
	return reinterpret_cast<thread_record *>(&c->next);
}

void cond_init_position(cond *c, const char *position)
{
	fm_init(&c->m, position);
	// An empty list points at itself, so linking and unlinking need no null checks.
	c->next = c->prev = cond_head(c);
	if (checked(OBJ_TYPE_COND))
		obj_registry_insert(OBJ_TYPE_COND, c, position);
}

void cond_done_position(cond *c, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_remove(OBJ_TYPE_COND, c, position);
	fm_done(&c->m, position);
	if (c->next != cond_head(c))
		internal(position, "cond_done: wait list is not empty");
}

void cond_lock_slow_position(cond *c, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_verify(OBJ_TYPE_COND, c, position);
	fm_lock(&c->m, position);
}

void cond_unlock_slow_position(cond *c, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_verify(OBJ_TYPE_COND, c, position);
	fm_unlock(&c->m, position);
}

// The caller holds the cond's lock, which is released on both paths. The newest waiter is woken:
// if A and then B wait, the list is B, A and the signal takes B.
void cond_unlock_signal_position(cond *c, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_verify(OBJ_TYPE_COND, c, position);
	thread_record *head = cond_head(c);
	thread_record *t = head->next;
	// A signal without waiters is not remembered, so callers must test their condition under the
	// lock before waiting.
	if (t == head) {
		fm_unlock(&c->m, position);
		return;
	}
	head->next = t->next;
	t->next->prev = head;
	// A null prev tells a timed waiter that it was unlinked by a waker and that a post is coming.
	t->prev = nullptr;
	HEV wakeup = t->wakeup;
	fm_unlock(&c->m, position);
	APIRET rc = DosPostEventSem(wakeup);
	if (rc)
		internal(position, "cond_unlock_signal: DosPostEventSem failed: %lu", rc);
}

void cond_unlock_broadcast_position(cond *c, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_verify(OBJ_TYPE_COND, c, position);
	thread_record *head = cond_head(c);
	thread_record *first = head->next;
	if (first == head) {
		fm_unlock(&c->m, position);
		return;
	}
	// All marks are set before the unlock: a waiter whose time runs out before its post must not
	// unlink itself from the detached chain.
	for (thread_record *t = first; t != head; t = t->next)
		t->prev = nullptr;
	head->next = head->prev = head;
	fm_unlock(&c->m, position);
	// The list ends at the head's address; a record is read only before its thread is posted.
	for (thread_record *t = first; t != head;) {
		// Once posted, the thread may queue itself again and overwrite next.
		thread_record *next = t->next;
		APIRET rc = DosPostEventSem(t->wakeup);
		if (rc)
			internal(position, "cond_broadcast: DosPostEventSem failed: %lu", rc);
		t = next;
	}
}

// Needs the cond's lock and a thread with a record. The record has one pair of links, so a thread
// can be queued on one cond at a time.
static thread_record *cond_enqueue(cond *c)
{
	thread_record *t = thread_self();
	thread_record *head = cond_head(c);
	t->prev = head;
	t->next = head->next;
	head->next->prev = t;
	head->next = t;
	return t;
}

void cond_wait_position(cond *c, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_verify(OBJ_TYPE_COND, c, position);
	thread_record *t = cond_enqueue(c);
	// Being queued before the unlock closes the gap: a signal sent before the wait starts leaves
	// the semaphore posted, and the wait returns at once.
	fm_unlock(&c->m, position);
	APIRET rc;
	do
		rc = DosWaitEventSem(t->wakeup, SEM_INDEFINITE_WAIT);
	while (rc == ERROR_INTERRUPT || rc == ERROR_TIMEOUT);
	if (rc)
		internal(position, "cond_wait: DosWaitEventSem failed: %lu", rc);
	ULONG count;
	// The semaphore stays posted until reset; otherwise the next wait would end immediately.
	rc = DosResetEventSem(t->wakeup, &count);
	if (rc)
		internal(position, "cond_wait: DosResetEventSem failed: %lu", rc);
	fm_lock(&c->m, position);
}

// Returns true when a waker chose this thread and false otherwise, with the lock held again either
// way. An interrupted wait counts as a timeout, so false can come early.
bool cond_wait_us_position(cond *c, uint32_t us, const char *position)
{
	if (checked(OBJ_TYPE_COND))
		obj_registry_verify(OBJ_TYPE_COND, c, position);
	thread_record *t = cond_enqueue(c);
	fm_unlock(&c->m, position);
	// Rounds up, so 1 us waits 1 ms and 1500 us waits 2 ms, while 0 just polls. The sum is 64-bit
	// because us near its maximum would wrap.
	ULONG ms = (ULONG)(((uint64_t)us + 999) / 1000);
	APIRET rc = DosWaitEventSem(t->wakeup, ms);
	ULONG count;
	if (rc == NO_ERROR) {
		rc = DosResetEventSem(t->wakeup, &count);
		if (rc)
			internal(position, "cond_wait_us: DosResetEventSem 1 failed: %lu", rc);
		fm_lock(&c->m, position);
		return true;
	}
	if (rc != ERROR_TIMEOUT && rc != ERROR_INTERRUPT)
		internal(position, "cond_wait_us: DosWaitEventSem 1 failed: %lu", rc);
	fm_lock(&c->m, position);
	// Still linked, and the lock is held, so no waker has picked this record and no post is due.
	if (t->prev) {
		t->prev->next = t->next;
		t->next->prev = t->prev;
		return false;
	}
	// A waker unlinked us after the time ran out; its post is on the way and must be consumed.
	do
		rc = DosWaitEventSem(t->wakeup, SEM_INDEFINITE_WAIT);
	while (rc == ERROR_INTERRUPT || rc == ERROR_TIMEOUT);
	if (rc)
		internal(position, "cond_wait_us: DosWaitEventSem 2 failed: %lu", rc);
	// The wait above keeps the cond's lock, which cannot deadlock because wakers release it before
	// they post.
	rc = DosResetEventSem(t->wakeup, &count);
	if (rc)
		internal(position, "cond_wait_us: DosResetEventSem 2 failed: %lu", rc);
	return true;
}

// Must run on the main thread, before anything there relies on thread_self().
void thread_main_record_init(void)
{
	os2_thread_init(&thread_1, true, file_line);
	*_threadstore() = &thread_1;
}

void thread_main_record_done(void)
{
	if (thread_self() != &thread_1)
		internal(file_line, "thread_done: mismatching thread 1: %p != %p", (void *)thread_self(), (void *)&thread_1);
}

void thread_main_record_free(void)
{
	*_threadstore() = nullptr;
	// From here thread_self() is null on this thread, so it can no longer wait on a cond.
	os2_thread_done(&thread_1, true);
}
