// Threads: the C runtime's thread start and storage word, bare threads with kill and wait,
// must-complete and critical sections, sleeping.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>

#include "os2/os2int.h"

__thread os2_bare_thread *os2_bare_self;
__thread unsigned os2_must_complete;

__thread void *os2_thread_store;
static uint32_t next_tid = 2; // 1 is the main thread

static TID new_tid(void)
{
	return __atomic_fetch_add(&next_tid, 1, __ATOMIC_RELAXED);
}

namespace {

struct crt_start {
	void (*fn)(void *);
	void *arg;
};

void *crt_trampoline(void *p)
{
	crt_start s = *static_cast<crt_start *>(p);
	free(p);
	s.fn(s.arg);
	return nullptr;
}

bool create_detached(void *(*start)(void *), void *arg, size_t stack_size, int *err)
{
	pthread_attr_t attr;
	int r = pthread_attr_init(&attr);
	if (!r)
		r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	if (!r)
		r = pthread_attr_setstacksize(&attr, stack_size);
	if (!r) {
		pthread_t t;
		r = pthread_create(&t, &attr, start, arg);
	}
	pthread_attr_destroy(&attr);
	*err = r;
	return r == 0;
}

} // namespace

int _beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg)
{
	(void)stack;
	crt_start *s = static_cast<crt_start *>(malloc(sizeof(crt_start)));
	if (!s) {
		errno = ENOMEM;
		return -1;
	}
	s->fn = start;
	s->arg = arg;
	int err;
	if (!create_detached(crt_trampoline, s, stack_size ? stack_size : 0x100000, &err)) {
		free(s);
		errno = err;
		return -1;
	}
	return (int)new_tid();
}

unsigned _control87(unsigned value, unsigned mask)
{
	uint16_t cw;
	__asm__ volatile("fnstcw %0" : "=m"(cw));
	if (mask) {
		cw = (uint16_t)((cw & ~mask) | (value & mask));
		__asm__ volatile("fldcw %0" : : "m"(cw));
	}
	return cw;
}

// Bare threads: a list of live records, guarded by bare_mutex.
static pthread_mutex_t bare_mutex = PTHREAD_MUTEX_INITIALIZER;
static os2_bare_thread *bare_list;

static os2_bare_thread *bare_find(TID tid)
{
	for (os2_bare_thread *t = bare_list; t; t = t->next)
		if (t->tid == tid)
			return t;
	return nullptr;
}

static void bare_unlink(os2_bare_thread *t)
{
	for (os2_bare_thread **p = &bare_list; *p; p = &(*p)->next)
		if (*p == t) {
			*p = t->next;
			return;
		}
}

// Called with bare_mutex held.
static void bare_release(os2_bare_thread *t)
{
	if (--t->refs)
		return;
	if (t->kill_fd >= 0)
		close(t->kill_fd);
	free(t);
}

static void *bare_trampoline(void *p)
{
	os2_bare_thread *t = static_cast<os2_bare_thread *>(p);
	os2_bare_self = t;
	// A kill jumps back here from the blocking call that noticed it: no frame in between holds
	// a lock of this layer while it blocks, and must-complete sections postpone the jump.
	if (!setjmp(t->exit_jmp))
		t->fn(t->arg);
	os2_bare_self = nullptr;
	pthread_mutex_lock(&bare_mutex);
	bare_unlink(t);
	__atomic_store_n(&t->ended, 1u, __ATOMIC_SEQ_CST);
	os2_futex_wake(&t->ended, INT_MAX);
	bare_release(t);
	pthread_mutex_unlock(&bare_mutex);
	return nullptr;
}

APIRET DosCreateThread(PTID tid, PFNTHREAD fn, ULONG arg, ULONG flags, ULONG stack_size)
{
	(void)flags;
	os2_bare_thread *t = static_cast<os2_bare_thread *>(calloc(1, sizeof(os2_bare_thread)));
	if (!t)
		return ERROR_NOT_ENOUGH_MEMORY;
	t->kill_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (t->kill_fd < 0) {
		APIRET rc = os2_error_from_errno(errno);
		free(t);
		return rc;
	}
	t->tid = new_tid();
	t->refs = 2; // the thread and its creator until the record is linked
	t->fn = fn;
	t->arg = arg;
	pthread_mutex_lock(&bare_mutex);
	t->next = bare_list;
	bare_list = t;
	pthread_mutex_unlock(&bare_mutex);
	// The stack is a reservation only; leave room beyond the requested 64 KiB for the C library.
	size_t size = stack_size < 0x40000 ? 0x40000 : stack_size;
	int err;
	bool ok = create_detached(bare_trampoline, t, size, &err);
	pthread_mutex_lock(&bare_mutex);
	if (!ok) {
		bare_unlink(t);
		t->refs = 1;
		bare_release(t);
	} else {
		*tid = t->tid;
		bare_release(t);
	}
	pthread_mutex_unlock(&bare_mutex);
	return ok ? NO_ERROR : err == EAGAIN ? ERROR_MAX_THRDS_REACHED : os2_error_from_errno(err);
}

APIRET DosKillThread(TID tid)
{
	pthread_mutex_lock(&bare_mutex);
	os2_bare_thread *t = bare_find(tid);
	if (!t) {
		pthread_mutex_unlock(&bare_mutex);
		return ERROR_INVALID_THREADID;
	}
	__atomic_store_n(&t->killed, 1u, __ATOMIC_SEQ_CST);
	volatile uint32_t *w = __atomic_load_n(&t->waiting_on, __ATOMIC_SEQ_CST);
	if (w) {
		// A semaphore wait rechecks the kill flag whenever the sequence word moves.
		__atomic_add_fetch(w, 1, __ATOMIC_SEQ_CST);
		os2_futex_wake(w, INT_MAX);
	}
	os2_futex_wake(&t->killed, INT_MAX);
	uint64_t one = 1;
	ssize_t r = write(t->kill_fd, &one, sizeof one);
	(void)r;
	pthread_mutex_unlock(&bare_mutex);
	return NO_ERROR;
}

APIRET DosWaitThread(PTID tid, ULONG option)
{
	pthread_mutex_lock(&bare_mutex);
	os2_bare_thread *t = bare_find(*tid);
	if (!t) {
		pthread_mutex_unlock(&bare_mutex);
		return ERROR_INVALID_THREADID;
	}
	if (option == DCWW_NOWAIT) {
		pthread_mutex_unlock(&bare_mutex);
		return ERROR_THREAD_NOT_TERMINATED;
	}
	t->refs++;
	pthread_mutex_unlock(&bare_mutex);
	while (!__atomic_load_n(&t->ended, __ATOMIC_SEQ_CST))
		os2_futex_wait(&t->ended, 0);
	pthread_mutex_lock(&bare_mutex);
	bare_release(t);
	pthread_mutex_unlock(&bare_mutex);
	return NO_ERROR;
}

bool os2_thread_kill_pending(void)
{
	os2_bare_thread *t = os2_bare_self;
	return t && __atomic_load_n(&t->killed, __ATOMIC_SEQ_CST);
}

int os2_thread_kill_fd(void)
{
	os2_bare_thread *t = os2_bare_self;
	return t ? t->kill_fd : -1;
}

void os2_thread_check_kill(void)
{
	os2_bare_thread *t = os2_bare_self;
	if (t && !os2_must_complete && __atomic_load_n(&t->killed, __ATOMIC_SEQ_CST)) {
		t->waiting_on = nullptr;
		longjmp(t->exit_jmp, 1);
	}
}

APIRET DosSetPriority(ULONG scope, ULONG cls, LONG delta, ULONG id)
{
	// Raising a priority needs privileges here; every thread keeps the default.
	(void)scope;
	(void)cls;
	(void)delta;
	(void)id;
	return NO_ERROR;
}

APIRET DosSleep(ULONG ms)
{
	if (ms == 0) {
		os2_kill_point();
		sched_yield();
		return NO_ERROR;
	}
	os2_bare_thread *self = os2_bare_self;
	uint64_t deadline = ms == SEM_INDEFINITE_WAIT ? 0 : os2_monotonic_us() + (uint64_t)ms * 1000;
	for (;;) {
		os2_kill_point();
		if (ms != SEM_INDEFINITE_WAIT && os2_monotonic_us() >= deadline)
			return NO_ERROR;
		if (self && !os2_must_complete) {
			if (ms == SEM_INDEFINITE_WAIT)
				os2_futex_wait(&self->killed, 0);
			else
				os2_futex_wait_until(&self->killed, 0, deadline);
		} else {
			uint64_t left = ms == SEM_INDEFINITE_WAIT ? 86400000000ULL : deadline - os2_monotonic_us();
			if ((int64_t)left <= 0)
				continue;
			struct timespec ts;
			ts.tv_sec = (time_t)(left / 1000000);
			ts.tv_nsec = (long)(left % 1000000 * 1000);
			nanosleep(&ts, nullptr);
		}
	}
}

// Must-complete sections: per thread they hold back a kill; process-wide they hold back a
// termination signal (see os2int.h for the word).
uint32_t os2_must_complete_word;

APIRET DosEnterMustComplete(PULONG nesting)
{
	if (os2_must_complete++ == 0) {
		uint32_t w = __atomic_load_n(&os2_must_complete_word, __ATOMIC_SEQ_CST);
		do {
			// The process is ending: the section never starts.
			while (w & OS2_MUST_COMPLETE_DYING) {
				pause();
				w = __atomic_load_n(&os2_must_complete_word, __ATOMIC_SEQ_CST);
			}
		} while (!__atomic_compare_exchange_n(&os2_must_complete_word, &w, w + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	}
	if (nesting)
		*nesting = os2_must_complete;
	return NO_ERROR;
}

APIRET DosExitMustComplete(PULONG nesting)
{
	if (!os2_must_complete)
		return ERROR_INVALID_FUNCTION;
	if (--os2_must_complete == 0) {
		uint32_t w = __atomic_sub_fetch(&os2_must_complete_word, 1, __ATOMIC_SEQ_CST);
		if ((w & 0xffff) == 0 && (w >> 16))
			os2_must_complete_released();
	}
	if (nesting)
		*nesting = os2_must_complete;
	os2_kill_point();
	return NO_ERROR;
}

// Critical sections cannot stop other threads here: they exclude each other only.
static pthread_mutex_t crit_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

APIRET DosEnterCritSec(void)
{
	pthread_mutex_lock(&crit_mutex);
	return NO_ERROR;
}

APIRET DosExitCritSec(void)
{
	return pthread_mutex_unlock(&crit_mutex) ? ERROR_INVALID_FUNCTION : NO_ERROR;
}
