// Event semaphores: a post count and a sequence word that waiters sleep on.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include "os2/os2int.h"

namespace {

struct event_sem {
	uint32_t count; // posts since the last reset
	uint32_t seq;	// futex word: changes on every post (and when a waiting bare thread is killed)
	uint32_t waiters; // threads inside DosWaitEventSem: a post with none makes no system call
	uint32_t used;
	uint32_t next_free;
};

constexpr unsigned chunk_bits = 10;
constexpr unsigned chunk_size = 1u << chunk_bits;
constexpr unsigned max_chunks = 64;
constexpr uint32_t max_posts = 65535;

// Chunks are never freed, so a stale handle or a late wake-up only ever touches valid memory.
event_sem *chunks[max_chunks];
unsigned n_chunks;
uint32_t free_head; // index + 1, 0 when empty
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;

event_sem *sem_get(HEV h)
{
	if (h == 0)
		return nullptr;
	uint32_t index = h - 1;
	unsigned c = index >> chunk_bits;
	if (c >= max_chunks)
		return nullptr;
	event_sem *chunk = __atomic_load_n(&chunks[c], __ATOMIC_ACQUIRE);
	if (!chunk)
		return nullptr;
	event_sem *s = &chunk[index & (chunk_size - 1)];
	if (!__atomic_load_n(&s->used, __ATOMIC_ACQUIRE))
		return nullptr;
	return s;
}

} // namespace

uint64_t os2_monotonic_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

long os2_futex_wait_until(volatile uint32_t *word, uint32_t expected, uint64_t deadline_us)
{
	os2_timespec32 ts;
	ts.tv_sec = (int32_t)(deadline_us / 1000000);
	ts.tv_nsec = (int32_t)(deadline_us % 1000000 * 1000);
	return syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

APIRET DosCreateEventSem(PCSZ name, PHEV hev, ULONG attr, BOOL32 posted)
{
	(void)attr;
	if (name)
		return ERROR_INVALID_PARAMETER;
	pthread_mutex_lock(&table_mutex);
	if (!free_head) {
		if (n_chunks == max_chunks) {
			pthread_mutex_unlock(&table_mutex);
			return ERROR_TOO_MANY_SEMAPHORES;
		}
		event_sem *chunk = static_cast<event_sem *>(calloc(chunk_size, sizeof(event_sem)));
		if (!chunk) {
			pthread_mutex_unlock(&table_mutex);
			return ERROR_NOT_ENOUGH_MEMORY;
		}
		uint32_t base = n_chunks << chunk_bits;
		for (unsigned i = chunk_size; i-- > 0;) {
			if (base + i == 0xFFFFFFFFu)
				continue;
			chunk[i].next_free = free_head;
			free_head = base + i + 1;
		}
		__atomic_store_n(&chunks[n_chunks], chunk, __ATOMIC_RELEASE);
		n_chunks++;
	}
	uint32_t index = free_head - 1;
	event_sem *s = &chunks[index >> chunk_bits][index & (chunk_size - 1)];
	free_head = s->next_free;
	__atomic_store_n(&s->count, posted ? 1u : 0u, __ATOMIC_RELAXED);
	__atomic_store_n(&s->used, 1u, __ATOMIC_RELEASE);
	pthread_mutex_unlock(&table_mutex);
	*hev = index + 1;
	return NO_ERROR;
}

APIRET DosCloseEventSem(HEV hev)
{
	pthread_mutex_lock(&table_mutex);
	event_sem *s = sem_get(hev);
	if (!s) {
		pthread_mutex_unlock(&table_mutex);
		return ERROR_INVALID_HANDLE;
	}
	__atomic_store_n(&s->used, 0u, __ATOMIC_RELEASE);
	__atomic_store_n(&s->count, 0u, __ATOMIC_RELAXED);
	s->next_free = free_head;
	free_head = hev;
	pthread_mutex_unlock(&table_mutex);
	return NO_ERROR;
}

// Async-signal-safe: atomics and one system call.
APIRET DosPostEventSem(HEV hev)
{
	event_sem *s = sem_get(hev);
	if (!s)
		return ERROR_INVALID_HANDLE;
	uint32_t old = __atomic_load_n(&s->count, __ATOMIC_RELAXED);
	do {
		if (old >= max_posts)
			return ERROR_TOO_MANY_POSTS;
	} while (!__atomic_compare_exchange_n(&s->count, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	__atomic_add_fetch(&s->seq, 1, __ATOMIC_SEQ_CST);
	// A waiter counts itself before it reads the count: either it sees this
	// post or this load sees it.
	if (__atomic_load_n(&s->waiters, __ATOMIC_SEQ_CST))
		os2_futex_wake(&s->seq, INT_MAX);
	return old ? ERROR_ALREADY_POSTED : NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG count)
{
	event_sem *s = sem_get(hev);
	if (!s)
		return ERROR_INVALID_HANDLE;
	uint32_t old = __atomic_exchange_n(&s->count, 0u, __ATOMIC_SEQ_CST);
	if (count)
		*count = old;
	return old ? NO_ERROR : ERROR_ALREADY_RESET;
}

APIRET DosQueryEventSem(HEV hev, PULONG count)
{
	event_sem *s = sem_get(hev);
	if (!s)
		return ERROR_INVALID_HANDLE;
	*count = __atomic_load_n(&s->count, __ATOMIC_SEQ_CST);
	return NO_ERROR;
}

// Returns 0 once the semaphore is posted (the count stays), 640 when ms ran out.  A killed bare
// thread ends here.
APIRET DosWaitEventSem(HEV hev, ULONG ms)
{
	event_sem *s = sem_get(hev);
	if (!s)
		return ERROR_INVALID_HANDLE;
	uint64_t deadline = ms == SEM_INDEFINITE_WAIT ? 0 : os2_monotonic_us() + (uint64_t)ms * 1000;
	os2_bare_thread *self = os2_bare_self;
	if (self)
		__atomic_store_n(&self->waiting_on, &s->seq, __ATOMIC_SEQ_CST);
	__atomic_add_fetch(&s->waiters, 1, __ATOMIC_SEQ_CST);
	APIRET rc;
	for (;;) {
		uint32_t seq = __atomic_load_n(&s->seq, __ATOMIC_SEQ_CST);
		if (__atomic_load_n(&s->count, __ATOMIC_SEQ_CST)) {
			rc = NO_ERROR;
			break;
		}
		if (self && __atomic_load_n(&self->killed, __ATOMIC_SEQ_CST) && !os2_must_complete) {
			__atomic_store_n(&self->waiting_on, nullptr, __ATOMIC_SEQ_CST);
			__atomic_sub_fetch(&s->waiters, 1, __ATOMIC_SEQ_CST);
			os2_thread_check_kill();
		}
		if (ms == SEM_INDEFINITE_WAIT) {
			os2_futex_wait(&s->seq, seq);
			continue;
		}
		if (ms == 0 || os2_monotonic_us() >= deadline) {
			rc = ERROR_TIMEOUT;
			break;
		}
		os2_futex_wait_until(&s->seq, seq, deadline);
	}
	__atomic_sub_fetch(&s->waiters, 1, __ATOMIC_SEQ_CST);
	if (self)
		__atomic_store_n(&self->waiting_on, nullptr, __ATOMIC_SEQ_CST);
	return rc;
}
