// The per-thread read-write lock: every reading thread locks its own cache line.
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "os/addrlock.h"

// The lock starts like an entry (mutex, next, prev), so it serves as the list head and as the
// mutex of threads without an entry.
struct rwlock_entry {
	mutex m;
	rwlock_entry *next, *prev;
	rwlock_per_thread *lock;
	rwlock_setter setter;
	tls_destructor destructor;
};
static_assert(sizeof(rwlock_entry) <= 128);

static inline rwlock_entry *rwlock_head(rwlock_per_thread *lock)
{
	return reinterpret_cast<rwlock_entry *>(lock);
}

void rwlock_init(rwlock_per_thread *lock, tls_key_t *key, rwlock_setter setter)
{
	mutex_init(&lock->m);
	lock->next = lock->prev = rwlock_head(lock);
	tls_init(key);
	setter(lock);
}

static void rwlock_entry_destroy(tls_destructor *d)
{
	rwlock_entry *e = reinterpret_cast<rwlock_entry *>(reinterpret_cast<char *>(d) - offsetof(rwlock_entry, destructor));
	rwlock_per_thread *lock = e->lock;
	e->setter(lock);
	obj_registry_start_recursion();
	// A writer holds the lock's own mutex until it has released every entry.
	mutex_lock(&lock->m);
	e->prev->next = e->next;
	e->next->prev = e->prev;
	mutex_unlock(&lock->m);
	obj_registry_end_recursion();
	mutex_done(&e->m);
	mem_free_aligned(e);
}

void *rwlock_per_thread_alloc(rwlock_per_thread *lock, rwlock_setter setter)
{
	setter(lock);
	rwlock_entry *e = static_cast<rwlock_entry *>(mem_align(128, 128, MAYFAIL_SILENT));
	if (!e)
		return lock;
	mutex_init(&e->m);
	e->lock = lock;
	e->setter = setter;
	mutex_lock(&lock->m);
	rwlock_entry *head = rwlock_head(lock);
	e->prev = head;
	e->next = head->next;
	head->next->prev = e;
	head->next = e;
	mutex_unlock(&lock->m);
	tls_destructor(&e->destructor, rwlock_entry_destroy);
	setter(e);
	return e;
}

void rwlock_lock_read(rwlock_per_thread *lock, tls_key_t *key, rwlock_setter setter)
{
	void *e = tls_get(key);
	if (__builtin_expect(!e, 0))
		e = rwlock_per_thread_alloc(lock, setter);
	mutex_lock(static_cast<mutex *>(e));
}

void rwlock_unlock_read(rwlock_per_thread *lock, tls_key_t *key)
{
	(void)lock;
	mutex_unlock(static_cast<mutex *>(tls_get(key)));
}

void rwlock_lock_write(rwlock_per_thread *lock)
{
	mutex_lock(&lock->m);
	rwlock_entry *head = rwlock_head(lock);
	for (rwlock_entry *e = head->next; e != head; e = e->next)
		mutex_lock(&e->m);
}

void rwlock_unlock_write(rwlock_per_thread *lock)
{
	rwlock_entry *head = rwlock_head(lock);
	for (rwlock_entry *e = head->next; e != head; e = e->next)
		mutex_unlock(&e->m);
	mutex_unlock(&lock->m);
}

void rwlock_done(rwlock_per_thread *lock, tls_key_t *key, const char *position)
{
	tls_done(key);
	if (lock->next != rwlock_head(lock))
		internal(position, "rwlock list is not empty");
	mutex_done(&lock->m);
}
