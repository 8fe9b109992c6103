#include "os/pending.h"

#include <cstring>

#include "os/addrlock.h"
#include "os/asm.h"
#include "os/os.h"
#include "os/thread.h"
#include "os2/os2.h"

// not built yet
const char *os_decode_error(error_value, char *(*)(void)) { return nullptr; }

// not built yet
void iomux_init(void) {}
// not built yet
void iomux_done(void) {}
// not built yet
void resolver_init(void) {}
// not built yet
void resolver_done(void) {}
// not built yet
void tick_init(void) {}
// not built yet
void tick_done(void) {}
// not built yet
void timer_init(void) {}
// not built yet
void timer_done(void) {}

// not built yet
bool obj_registry_enable_debugging_option(const char *item, size_t length)
{
	static const char *const words[] = { "objects", "mutex", "cond", "thread", "tls", "handles" };
	if (!item)
		return true;
	for (const char *w : words)
		if (strlen(w) == length && !memcmp(w, item, length))
			return true;
	return false;
}
// not built yet
void obj_registry_init(void) {}
// not built yet
void obj_registry_init_multithreaded(void) {}
// not built yet
void obj_registry_done_multithreaded(void) {}
// not built yet
void obj_registry_done(void) {}

// not built yet
void os_init(void) {}
// not built yet
void os_init_multithreaded(void) {}
// not built yet
void os_done_multithreaded(void) {}
// not built yet
void os_done(void) {}
// not built yet
unsigned long os2_exception_handler(EXCEPTIONREPORTRECORD *, EXCEPTIONREGISTRATIONRECORD *, void *, void *) { return XCPT_CONTINUE_SEARCH; }
// not built yet
APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *) { return NO_ERROR; }
// not built yet
APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *) { return NO_ERROR; }

// not built yet
void asm_init(void) {}
// not built yet
void asm_done(void) {}

// not built yet
void address_lock_init(void) {}
// not built yet
void address_lock_done(void) {}

// not built yet
void thread_init(void) {}
// not built yet
void thread_done(void) { tls_destructor_call(); }
// not built yet
bool thread_enable_debugging_option(const char *item, size_t length)
{
	static const char *const words[] = { "mutex", "mutex-errorcheck", "cond", "tls", "thread", "objects" };
	if (!item)
		return true;
	for (const char *w : words)
		if (strlen(w) == length && !memcmp(w, item, length))
			return true;
	return false;
}
// not built yet
void mutex_init_position(mutex *, const char *) {}
// not built yet
void mutex_done_position(mutex *, const char *) {}
// not built yet
void mutex_lock_position(mutex *, const char *) {}
// not built yet
void mutex_unlock_position(mutex *, const char *) {}

static thread_local void *pending_tls[TLS_KEYS + 1];
static tls_key_t pending_tls_count;
// not built yet
void tls_init__position(tls_key_t *key, const char *) { *key = pending_tls_count++; }
// not built yet
void tls_done__position(tls_key_t *, const char *) {}
// not built yet
void *tls_get__position(const tls_key_t *key, const char *) { return pending_tls[*key]; }
// not built yet
void tls_set__position(const tls_key_t *key, void *value, const char *) { pending_tls[*key] = value; }
// not built yet
void tls_destructor_position(tls_destructor *record, void (*fn)(tls_destructor *), const char *)
{
	record->fn = fn;
	record->next = static_cast<tls_destructor *>(pending_tls[TLS_KEYS]);
	pending_tls[TLS_KEYS] = record;
}
// not built yet
void tls_destructor_call(void)
{
	while (tls_destructor *d = static_cast<tls_destructor *>(pending_tls[TLS_KEYS])) {
		pending_tls[TLS_KEYS] = d->next;
		d->fn(d);
	}
}
