// Thread-local storage, per-thread destructors, the worker count and the threading switches.
#include <cstring>

#include "base/obj_reg.h"
#include "base/args.h"
#include "os/thread.h"
#include "os2/os2.h"

// Hands out thread-local storage keys, runs per-thread destructors and settles the number of
// workers. A key is an index into the tls array of the current thread's record, and destructors
// form a linked list whose head is kept under a key of its own. thread_init therefore has to
// create that key before a destructor is registered, and thread_done runs the calling thread's
// destructors before giving the key up.
uint32_t thread_concurrency;
mutex thread_spawn_mutex;
extern bool thread_tracking;

static uint8_t tls_keys_n;
static tls_key_t tls_destructor_key;

void thread_main_record_init(void);
void thread_main_record_done(void);
void thread_main_record_free(void);

// Claims the next index with a compare-and-swap. When another thread wins, n is reloaded with the
// current count and the limit is tested again. Relaxed order is enough, as only the uniqueness of
// the number matters.
void tls_init__position(tls_key_t *key, const char *position)
{
	uint8_t n = __atomic_load_n(&tls_keys_n, __ATOMIC_RELAXED);
	do {
		if (n >= TLS_KEYS)
			internal(position, "tls_init: too many tls keys: %d", (int)n);
	} while (!__atomic_compare_exchange_n(&tls_keys_n, &n, (uint8_t)(n + 1), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	*key = n;
	if (obj_registry_mask & (1u << OBJ_TYPE_TLS))
		obj_registry_insert(OBJ_TYPE_TLS, key, position);
}

// Only checks the key and drops its registry entry. The count doesn't go down, so indexes aren't
// reused until thread_init resets it.
void tls_done__position(tls_key_t *key, const char *position)
{
	uint8_t n = __atomic_load_n(&tls_keys_n, __ATOMIC_RELAXED);
	if (*key >= n)
		internal(position, "tls_done: invalid tls key: %d >= %d", (int)*key, (int)n);
	if (obj_registry_mask & (1u << OBJ_TYPE_TLS))
		obj_registry_remove(OBJ_TYPE_TLS, key, position);
}

void *tls_get__position(const tls_key_t *key, const char *position)
{
	if (__builtin_expect(obj_registry_mask & (1u << OBJ_TYPE_TLS), 0))
		obj_registry_verify(OBJ_TYPE_TLS, key, position);
	return thread_self()->tls[*key];
}

void tls_set__position(const tls_key_t *key, void *value, const char *position)
{
	if (__builtin_expect(obj_registry_mask & (1u << OBJ_TYPE_TLS), 0))
		obj_registry_verify(OBJ_TYPE_TLS, key, position);
	thread_self()->tls[*key] = value;
}

void *tls_get__nocheck(const tls_key_t *key)
{
	return thread_self()->tls[*key];
}

void tls_set__nocheck(const tls_key_t *key, void *value)
{
	thread_self()->tls[*key] = value;
}

// The caller supplies the record, which must stay valid until fn has been called with it. New
// records go to the front, so the last one registered runs first.
void tls_destructor_position(tls_destructor *record, void (*fn)(tls_destructor *), const char *position)
{
	record->fn = fn;
	record->next = static_cast<tls_destructor *>(tls_get__position(&tls_destructor_key, position));
	tls_set__position(&tls_destructor_key, record, position);
}

void tls_destructor_call(void)
{
	tls_destructor *d;
	while ((d = static_cast<tls_destructor *>(tls_get__nocheck(&tls_destructor_key)))) {
		// Unlinked before the call because fn may free the record, as rwlock_entry_destroy does.
		// Destructors registered by fn are picked up by the same loop.
		tls_set__nocheck(&tls_destructor_key, d->next);
		d->fn(d);
	}
}

bool thread_enable_debugging_option(const char *word, size_t length)
{
	auto is = [&](const char *w) { return length == strlen(w) && !memcmp(word, w, length); };
	// A null word turns tracking on and must be tested first, since the comparisons would read
	// through it.
	if (!word || is("thread") || is("objects")) {
		thread_tracking = true;
		return true;
	}
	// Lock checking is not offered: these words are accepted without effect.
	return is("mutex") || is("mutex-errorcheck") || is("cond") || is("tls");
}

void thread_init(void)
{
	if (nr_cpus_override) {
		thread_concurrency = nr_cpus_override;
	} else {
		ULONG n;
		APIRET rc = DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_NUMPROCESSORS, &n, sizeof n);
		if (rc) {
			n = 1;
		} else if (!n) {
			warning("DosQuerySysInfo(26) returned zero");
			n = 1;
		}
		thread_concurrency = n;
	}
	// Each worker has a 1 MiB stack: more than this would fill a 32-bit
	// address space with stacks and leave the program no memory.
	if (thread_concurrency > THREAD_CONCURRENCY_MAX) {
		// Warns only about a number the user asked for; a detected processor count is lowered
		// silently.
		if (nr_cpus_override)
			warning("--threads=%u is too many; using %u", (unsigned)thread_concurrency, (unsigned)THREAD_CONCURRENCY_MAX);
		thread_concurrency = THREAD_CONCURRENCY_MAX;
	}
	tls_keys_n = 0;
	thread_main_record_init();
	tls_init(&tls_destructor_key);
	mutex_init(&thread_spawn_mutex);
}

void thread_done(void)
{
	thread_main_record_done();
	mutex_done(&thread_spawn_mutex);
	// Has to come before the key is given up and the main record freed, as it reads the list
	// through both.
	tls_destructor_call();
	tls_done(&tls_destructor_key);
	thread_main_record_free();
}
