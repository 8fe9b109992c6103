// Debugging registry of live objects: one red-black tree per kind, ordered by address.
#include "base/obj_reg.h"

#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "base/str.h"
#include "base/tree.h"
#include "os/addrlock.h"
#include "os/thread.h"

// Insert records an object's address and source position, remove and verify report an address that
// is absent, and obj_registry_done reports whatever is left. These calls first test the kind's bit
// in obj_registry_mask, then look the address up through find. Single-threaded use needs no lock;
// between obj_registry_init_multithreaded and obj_registry_done_multithreaded one lock guards the
// trees and a per-thread counter tracks nesting. A kind's bit has to be set before its objects are
// inserted, or their later removal is reported as not found.
uint32_t obj_registry_mask;

namespace {

// The position pointer is stored as given, not copied, so the text must outlive the entry.
struct obj_entry {
	tree_entry node;
	const void *object;
	const char *position;
};

tree trees[OBJ_TYPE_N];
uint8_t registry_threads_initialized;
unsigned obj_registry_recursion_singlethreaded;
tls_key_t obj_registry_recursion;
tls_key_t obj_registry_thread_ready;
tls_key_t registry_lock_key;
rwlock_per_thread registry_lock;
// Two hex digits per byte plus the terminator, 17 bytes with 8-byte pointers. The buffer is
// shared, so a result of identity lasts only until the next call.
char id_buffer[sizeof(uintptr_t) * 2 + 1];

const char *identity(const void *object)
{
	snprintf(id_buffer, sizeof id_buffer, "%lx", (unsigned long)(uintptr_t)object);
	return id_buffer;
}

inline bool enabled(unsigned kind, const char *position)
{
	// Kinds of 32 and above skip the shift, which would be undefined, and fall to the range check
	// below.
	if (kind < 32 && !((obj_registry_mask >> kind) & 1))
		return false;
	if (kind >= OBJ_TYPE_N)
		internal(position, "obj_registry_get: invalid type %u", kind);
	return true;
}

inline obj_entry *entry_of(tree_entry *n)
{
	// Valid only while node is the first member of obj_entry.
	return reinterpret_cast<obj_entry *>(n);
}

// The entry of object, or null with (link, side) where it would go.
obj_entry *find(unsigned kind, const void *object, tree_entry ***link, uint8_t *side)
{
	*link = &trees[kind].root;
	*side = TREE_ROOT;
	// With 0x2000 alone in the tree, a search for 0x1000 ends with side 0 and link at the empty
	// left child of 0x2000; in an empty tree side stays TREE_ROOT.
	while (**link) {
		obj_entry *e = entry_of(**link);
		if (e->object == object)
			return e;
		*side = (uintptr_t)object < (uintptr_t)e->object ? 0 : 1;
		*link = &(**link)->children[*side];
	}
	return nullptr;
}

void registry_setter(void *p)
{
	tls_set__nocheck(&registry_lock_key, p);
}

void lock_write(void)
{
	if (registry_threads_initialized)
		rwlock_lock_write(&registry_lock);
}

void unlock_write(void)
{
	if (registry_threads_initialized)
		rwlock_unlock_write(&registry_lock);
}

} // namespace

// Returns true when the caller should skip its check: the thread is already inside the registry,
// or is not set up for it. The count goes up even then, so each call needs its
// obj_registry_end_recursion; a bare thread is counted in neither.
bool obj_registry_start_recursion(void)
{
	if (!registry_threads_initialized)
		return ++obj_registry_recursion_singlethreaded != 1;
	if (!thread_self())
		return true; // a bare thread has no thread-local storage and is never set up
	uintptr_t n = (uintptr_t)tls_get__nocheck(&obj_registry_recursion);
	tls_set__nocheck(&obj_registry_recursion, (void *)(n + 1));
	// n is the count before this call, so 0 means the outermost entry.
	return n != 0 || !tls_get__nocheck(&obj_registry_thread_ready);
}

void obj_registry_end_recursion(void)
{
	if (!registry_threads_initialized) {
		if (!obj_registry_recursion_singlethreaded)
			internal(file_line, "obj_registry_end_recursion: obj_registry_recursion_singlethreaded underflow");
		obj_registry_recursion_singlethreaded--;
		return;
	}
	if (!thread_self())
		return;
	uintptr_t n = (uintptr_t)tls_get__nocheck(&obj_registry_recursion);
	if (!n)
		internal(file_line, "obj_registry_end_recursion: obj_registry_recursion underflow");
	tls_set__nocheck(&obj_registry_recursion, (void *)(n - 1));
}

void obj_registry_init_thread(void)
{
	if (registry_threads_initialized && thread_self())
		tls_set__nocheck(&obj_registry_thread_ready, (void *)1);
}

// The entry comes straight from malloc, before the lock is taken. The recursion result is ignored
// because an insert must be recorded even when nested; raising the count makes a verify reached
// from in here skip its lookup.
void obj_registry_insert(unsigned kind, const void *object, const char *position)
{
	if (!enabled(kind, position))
		return;
	obj_entry *e = static_cast<obj_entry *>(malloc(sizeof(obj_entry)));
	if (!e)
		fatal("unable to allocate struct object");
	e->object = object;
	e->position = position;
	obj_registry_start_recursion();
	lock_write();
	tree_entry **link;
	uint8_t side;
	if (obj_entry *old = find(kind, object, &link, &side)) {
		unlock_write();
		internal(position, "object already present, type %u, id %s, allocated at %s", kind, identity(object), old->position);
	}
	// link and side are valid only while the write lock taken before find is still held.
	tree_insert_after_find_impl(&e->node, side, link);
	unlock_write();
	obj_registry_end_recursion();
}

void obj_registry_remove(unsigned kind, const void *object, const char *position)
{
	if (!enabled(kind, position))
		return;
	obj_registry_start_recursion();
	lock_write();
	tree_entry **link;
	uint8_t side;
	obj_entry *e = find(kind, object, &link, &side);
	if (!e) {
		unlock_write();
		internal(position, "object not found, type %u, id %s", kind, identity(object));
	}
	tree_delete(&e->node);
	unlock_write();
	obj_registry_end_recursion();
	// Once unlinked under the lock, the entry can no longer be found by another thread, so it is
	// freed outside it.
	free(e);
}

void obj_registry_verify(unsigned kind, const void *object, const char *position)
{
	if (!enabled(kind, position))
		return;
	if (!obj_registry_start_recursion()) {
		if (registry_threads_initialized)
			rwlock_lock_read(&registry_lock, &registry_lock_key, registry_setter);
		tree_entry **link;
		uint8_t side;
		// Only the yes or no leaves the locked section, since another thread may remove and free
		// the entry after the unlock.
		bool found = find(kind, object, &link, &side) != nullptr;
		if (registry_threads_initialized)
			rwlock_unlock_read(&registry_lock, &registry_lock_key);
		if (!found)
			internal(position, "object not found, type %u, id %s", kind, identity(object));
	}
	obj_registry_end_recursion();
}

// A null item turns on all kinds; a known word adds its bits to those already set, and an unknown
// one returns false. Lengths are compared first, so item needs no terminator.
bool obj_registry_enable_debugging_option(const char *item, size_t length)
{
	struct word {
		const char *text;
		uint32_t mask;
	};
	// Bit k stands for kind k: 0x03 covers both OBJ_TYPE_MUTEX and OBJ_TYPE_RWMUTEX, and 0x10 is 1
	// << 4 for OBJ_TYPE_TLS.
	static const word words[] = { { "objects", 0xFFFFFFFFu }, { "mutex", 0x03 }, { "cond", 0x04 },
				      { "thread", 0x08 },	    { "tls", 0x10 },   { "handles", 0x20 } };
	if (!item) {
		obj_registry_mask = 0xFFFFFFFFu;
		return true;
	}
	for (const word &w : words)
		if (length == __builtin_strlen(w.text) && !__builtin_memcmp(item, w.text, length)) {
			obj_registry_mask |= w.mask;
			return true;
		}
	return false;
}

void obj_registry_init(void)
{
	registry_threads_initialized = 0;
	obj_registry_recursion_singlethreaded = 0;
	for (tree &t : trees)
		tree_init(&t);
}

void obj_registry_init_multithreaded(void)
{
	if (registry_threads_initialized)
		internal(file_line, "obj_registry_init_multithreaded: registry_threads_initialized already set");
	tls_init(&obj_registry_recursion);
	tls_init(&obj_registry_thread_ready);
	// Set directly for the calling thread, because obj_registry_init_thread does nothing until the
	// flag below is set.
	tls_set__nocheck(&obj_registry_thread_ready, (void *)1);
	rwlock_init(&registry_lock, &registry_lock_key, registry_setter);
	// Set last: until the keys and the lock exist, registry calls must use the plain counter and
	// take no lock.
	registry_threads_initialized = 1;
}

void obj_registry_done_multithreaded(void)
{
	if (!registry_threads_initialized)
		internal(file_line, "obj_registry_done_multithreaded: registry_threads_initialized not set");
	// Cleared first, so that registry calls made during the teardown no longer touch the lock or
	// the keys being destroyed.
	registry_threads_initialized = 0;
	rwlock_done(&registry_lock, &registry_lock_key, file_line);
	tls_done(&obj_registry_thread_ready);
	tls_done(&obj_registry_recursion);
}

// Gathers the leftovers of all kinds into one message, with items such as "4:7f10 @ a.cpp:12" for
// kind, address and position, and reports it at the position of the first. Nothing is built when
// the trees are empty.
void obj_registry_done(void)
{
	if (registry_threads_initialized)
		internal(file_line, "obj_registry_done: registry_threads_initialized set");
	const obj_entry *first = nullptr;
	char *text = nullptr;
	size_t length = 0;
	for (unsigned kind = 0; kind < OBJ_TYPE_N; kind++)
		for (tree_entry *n = tree_first(&trees[kind]); n; n = tree_next(n)) {
			const obj_entry *e = entry_of(n);
			if (!first) {
				first = e;
				str_init(&text, &length);
				str_add_string(&text, &length, "object leak, list of objects: ");
			} else {
				str_add_string(&text, &length, ", ");
			}
			str_add_unsigned(&text, &length, kind, 10);
			str_add_char(&text, &length, ':');
			str_add_string(&text, &length, identity(e->object));
			str_add_string(&text, &length, " @ ");
			str_add_string(&text, &length, e->position);
		}
	if (first) {
		// Adds the terminator that the %s below relies on.
		str_finish(&text, &length);
		internal(first->position, "%s", text);
	}
}
