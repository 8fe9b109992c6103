// The runtime's own allocator.
//
// Address space comes in 2 MiB-aligned mappings. An arena is one such mapping
// cut into 4096 pages of 512 bytes; a 16-bit page map and a best-fit tree of
// free page runs manage it. Blocks of up to 512 bytes live in runs of one of
// 32 size classes (32 slots each, slot 0 holding the run header), blocks up
// to 0xfef00 bytes are page runs, larger ones get a mapping of their own.
// Every thread has a cache holding one arena and one run per class, so the
// common allocation and the owner's free take no lock and no atomic. A run
// the thread has used up stays with it for a while (a few per class), its
// owner still freeing into it with a plain OR, so that once its blocks come
// back the same thread refills from it without a lock, and runs do not
// wander between threads: a run taken over by another thread brings all its
// cache lines across, and the two then write the same run header, one
// allocating from it and the other freeing into it.
#include "base/amalloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "base/error.h"
#include "base/mem_al.h"
#include "base/position.h"
#include "base/tree.h"
#include "base/util.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "os2/os2.h"

#define PAGE_BITS 9
#define PAGE_SIZE (1u << PAGE_BITS)
#define ARENA_BITS 21
#define ARENA_SIZE (1u << ARENA_BITS)
#define ARENA_PAGES (ARENA_SIZE >> PAGE_BITS)
#define HEADER_PAGES 17
#define USABLE_PAGES (ARENA_PAGES - HEADER_PAGES)
#define MAP_FREE 0x8000u

#define SYSTEM_PAGE 4096u
#define N_CLASSES 32
#define SMALL_MAX 512u
#define LARGE_MAX 0xfef00u
#define POOL_INITIAL 256u
#define POOL_MAX 0x3fffffffu
#define REFILL_SCAN 16
#define KEPT_RUNS 4

bool amalloc_threads_initialized;
// Until start-up has prepared the allocator, requests go to the platform's
// malloc family, so that code which never starts it still allocates safely.
// The allocation layer uses this allocator while this is set.
uint8_t amalloc_active;

/*
 * Arenas, small runs and pools.
 */
struct arena {
	tree free_runs;         // free page runs by (length, first page)
	tree_entry arena_node;  // in the arena tree while no cache owns the arena
	uint16_t largest;  // largest free run, as recorded for the arena tree
	uint8_t owned;
	int32_t numa_node;
	uint16_t map[ARENA_PAGES];
};
static_assert(sizeof(arena) <= HEADER_PAGES * PAGE_SIZE);

struct small_run {
	uint32_t local;   // free slots; only the owning cache's thread touches it
	uint32_t remote;  // slots freed by other threads (atomic)
	uint8_t header_slots;
	uint8_t cls;
	uint16_t slot_size;
	uint16_t reciprocal;  // slot = (offset * reciprocal) >> 15
};
static_assert(sizeof(small_run) <= 16);

struct class_pool {
	small_run **runs;
	uint32_t count;
	uint32_t capacity;
	uint32_t rotor;
	mutex m;
};

// Runs indexed by ceil(size / 16): entries 0 and 1 are both class 0.
struct thread_cache {
	arena *current_arena;
	small_run *runs[N_CLASSES + 1];
	// Used-up runs still owned by this thread, oldest first; unused
	// entries are null, so that a free can compare all of them.
	small_run *kept[N_CLASSES][KEPT_RUNS];
	uint8_t kept_count[N_CLASSES];
	tls_destructor destructor;
};

struct huge_record {
	uintptr_t address;
	size_t size;
	tree_entry node;
};

static small_run empty_run;
static thread_cache main_cache;
static class_pool pools[N_CLASSES];
static tree arena_tree;
static mutex arena_tree_mutex;
static tree huge_tree;
static mutex mapping_mutex;  // also guards the huge tree
static ULONG alloc_flags = PAG_READ | PAG_WRITE | OBJ_ANY;
static size_t system_page_size = SYSTEM_PAGE;
static tls_key_t cache_key;
// The calling thread's TLS value of cache_key, kept beside it so that the
// common path needs no call into the thread layer; both change together.
static thread_local thread_cache *cache_mirror;

static inline arena *arena_of(const void *p)
{
	return reinterpret_cast<arena *>((uintptr_t)p & ~(uintptr_t)(ARENA_SIZE - 1));
}

static inline unsigned page_of(const arena *a, const void *p)
{
	return (unsigned)(((uintptr_t)p - (uintptr_t)a) >> PAGE_BITS);
}

static inline char *page_address(arena *a, unsigned page)
{
	return reinterpret_cast<char *>(a) + ((size_t)page << PAGE_BITS);
}

static inline void arena_lock(arena *a)
{
	if (amalloc_threads_initialized)
		address_lock(a, 1);
}

static inline void arena_unlock(arena *a)
{
	if (amalloc_threads_initialized)
		address_unlock(a, 1);
}

static inline void lock_if_threads(mutex *m)
{
	if (amalloc_threads_initialized)
		mutex_lock(m);
}

static inline void unlock_if_threads(mutex *m)
{
	if (amalloc_threads_initialized)
		mutex_unlock(m);
}

static int32_t caller_numa_node(void)
{
	int32_t (*node)(void) = __atomic_load_n(&base_hooks.numa_node, __ATOMIC_ACQUIRE);
	return node ? node() : -1;
}

/*
 * Mappings.
 */
static void *os_reserve(size_t size, bool commit)
{
	PVOID p;
	APIRET r;
	do {
		r = DosAllocMem(&p, size, alloc_flags | (commit ? PAG_COMMIT : 0));
	} while (r == ERROR_INTERRUPT);
	return r ? nullptr : p;
}

static bool os_commit(void *p, size_t size)
{
	APIRET r;
	do {
		r = DosSetMem(p, size, PAG_COMMIT | PAG_WRITE | PAG_READ);
	} while (r == ERROR_INTERRUPT);
	return !r;
}

static void amalloc_do_unmap(void *p)
{
	APIRET r;
	do {
		r = DosFreeMem(p);
	} while (r == ERROR_INTERRUPT);
	if (r)
		internal(POS_AMALLOC_UNMAP, "amalloc_do_unmap: DosFreeMem(%p) returned error: %lu", p, (unsigned long)r);
}

// A mapping of `size` bytes on a 2 MiB boundary, committed. The layer
// reserves 2 MiB more than asked and gives the misaligned ends back, so no
// address space is left behind to reach a boundary.
static void *map_aligned(size_t size)
{
	size_t rounded = (size + ARENA_SIZE - 1) & ~(size_t)(ARENA_SIZE - 1);
	if (!rounded)
		return nullptr;
	bool commit_all = rounded == size;
	PVOID p;
	APIRET r;
	lock_if_threads(&mapping_mutex);
	do {
		r = os2_alloc_mem_aligned(&p, rounded, ARENA_SIZE, alloc_flags | (commit_all ? PAG_COMMIT : 0));
	} while (r == ERROR_INTERRUPT);
	if (r) {
		p = nullptr;
	} else if (!commit_all && !os_commit(p, size)) {
		amalloc_do_unmap(p);
		p = nullptr;
	}
	unlock_if_threads(&mapping_mutex);
	return p;
}

void *amalloc_run_alloc(size_t alignment, size_t size)
{
	if (alignment < system_page_size)
		alignment = system_page_size;
	size = (size + system_page_size - 1) & ~(system_page_size - 1);
	if (!size || alignment > ARENA_SIZE)
		return nullptr;
	return map_aligned(size);
}

void amalloc_run_free(void *address, size_t size)
{
	if (size)
		amalloc_do_unmap(address);
}

static void mapping_init(void)
{
	alloc_flags = PAG_READ | PAG_WRITE | OBJ_ANY;
	void *probe = os_reserve(SYSTEM_PAGE, true);
	if (!probe || (uintptr_t)probe < 0x20000000u || (base_hooks.tcpip_takes && !base_hooks.tcpip_takes(probe)))
		alloc_flags &= ~(ULONG)OBJ_ANY;
	if (probe)
		amalloc_do_unmap(probe);
	system_page_size = SYSTEM_PAGE;
}

/*
 * Page runs inside an arena; the caller holds the arena's lock.
 */
static inline unsigned free_run_length(arena *a, tree_entry *n)
{
	unsigned s = page_of(a, n);
	return (a->map[s] & ~MAP_FREE) - s + 1;
}

static void free_run_insert(arena *a, unsigned s, unsigned e)
{
	a->map[s] = (uint16_t)(e | MAP_FREE);
	a->map[e] = (uint16_t)(s | MAP_FREE);
	tree_entry *n = reinterpret_cast<tree_entry *>(page_address(a, s));
	unsigned len = e - s + 1;
	tree_entry **link = &a->free_runs.root;
	uint8_t side = TREE_ROOT;
	while (tree_entry *p = *link) {
		unsigned pl = free_run_length(a, p);
		side = len > pl || (len == pl && s > page_of(a, p));
		link = &p->children[side];
	}
	tree_insert_after_find_impl(n, side, link);
}

static inline void free_run_remove(arena *a, unsigned s)
{
	tree_delete(reinterpret_cast<tree_entry *>(page_address(a, s)));
}

// Allocates n pages aligned to `align` pages; returns the first page or -1.
static int arena_alloc_pages(arena *a, unsigned n, unsigned align)
{
	unsigned needed = n + align - 1;
	tree_entry *best = nullptr, *p = a->free_runs.root;
	while (p) {
		unsigned len = free_run_length(a, p);
		if (len < needed) {
			p = p->children[1];
		} else {
			best = p;
			if (len == needed)
				break;
			p = p->children[0];
		}
	}
	if (!best)
		return -1;
	unsigned s = page_of(a, best);
	unsigned e = a->map[s] & ~MAP_FREE;
	tree_delete(best);
	unsigned start = (s + align - 1) / align * align;
	unsigned end = start + n - 1;
	if (start > s)
		free_run_insert(a, s, start - 1);
	if (end < e)
		free_run_insert(a, end + 1, e);
	a->map[start] = (uint16_t)end;
	a->map[end] = (uint16_t)start;
	return (int)start;
}

// Owned is written under the arena-tree mutex and first read under the arena's lock.
static inline bool arena_owned(arena *a)
{
	return __atomic_load_n(&a->owned, __ATOMIC_RELAXED);
}

static inline void arena_set_owned(arena *a, uint8_t owned)
{
	__atomic_store_n(&a->owned, owned, __ATOMIC_RELAXED);
}

static void arena_unmap(arena *a)
{
	amalloc_run_free(a, ARENA_SIZE);
}

// Key of the arena tree: (NUMA node, largest free run), equal keys going left.
static inline bool arena_key_below(const arena *a, int node, unsigned largest)
{
	return a->numa_node < node || (a->numa_node == node && a->largest < largest);
}

static void arena_tree_insert(arena *a)
{
	tree_entry **link = &arena_tree.root;
	uint8_t side = TREE_ROOT;
	while (tree_entry *p = *link) {
		side = arena_key_below(container_of(p, arena, arena_node), a->numa_node, a->largest);
		link = &p->children[side];
	}
	tree_insert_after_find_impl(&a->arena_node, side, link);
}

// Frees pages start..end with coalescing. The arena may be unmapped on return.
static void arena_free_pages(arena *a, unsigned start, unsigned end)
{
	if (a->map[start - 1] & MAP_FREE) {
		unsigned s = a->map[start - 1] & ~MAP_FREE;
		free_run_remove(a, s);
		start = s;
	}
	if (end + 1 < ARENA_PAGES && (a->map[end + 1] & MAP_FREE)) {
		unsigned e = a->map[end + 1] & ~MAP_FREE;
		free_run_remove(a, end + 1);
		end = e;
	}
	free_run_insert(a, start, end);
	unsigned len = end - start + 1;
	if (!arena_owned(a) && (len >= 2u * a->largest || len == USABLE_PAGES)) {
		lock_if_threads(&arena_tree_mutex);
		if (!arena_owned(a)) {
			tree_delete(&a->arena_node);
			if (len == USABLE_PAGES) {
				arena_unmap(a);
			} else {
				a->largest = (uint16_t)len;
				arena_tree_insert(a);
			}
		}
		unlock_if_threads(&arena_tree_mutex);
	}
}

// Resizes the used run that starts at page s from `old` to `n` pages.
static bool arena_resize_pages(arena *a, unsigned s, unsigned old, unsigned n)
{
	if (n > old) {
		if (s + n > ARENA_PAGES)
			return false;
		unsigned next = s + old;
		if (next >= ARENA_PAGES || !(a->map[next] & MAP_FREE))
			return false;
		unsigned fe = a->map[next] & ~MAP_FREE;
		if (fe - next + 1 < n - old)
			return false;
		free_run_remove(a, next);
		if (fe > s + n - 1)
			free_run_insert(a, s + n, fe);
		a->map[s] = (uint16_t)(s + n - 1);
		a->map[s + n - 1] = (uint16_t)s;
	} else if (n < old) {
		a->map[s] = (uint16_t)(s + n - 1);
		a->map[s + n - 1] = (uint16_t)s;
		arena_free_pages(a, s + n, s + old - 1);
	}
	return true;
}

// A cache gives up its arena; the caller holds the arena's lock.
static void arena_release(arena *a)
{
	tree_entry *last = tree_last(&a->free_runs);
	unsigned largest = last ? free_run_length(a, last) : 0;
	lock_if_threads(&arena_tree_mutex);
	arena_set_owned(a, 0);
	if (largest == USABLE_PAGES) {
		arena_unmap(a);
	} else {
		a->largest = (uint16_t)largest;
		arena_tree_insert(a);
	}
	unlock_if_threads(&arena_tree_mutex);
}

static arena *arena_new(void)
{
	arena *a = static_cast<arena *>(amalloc_run_alloc(ARENA_SIZE, ARENA_SIZE));
	if (!a)
		return nullptr;
	tree_init(&a->free_runs);
	a->largest = 0;
	a->owned = 1;
	int node = caller_numa_node();
	a->numa_node = node < 0 ? 0 : node;
	a->map[0] = HEADER_PAGES - 1;
	a->map[HEADER_PAGES - 1] = 0;
	free_run_insert(a, HEADER_PAGES, ARENA_PAGES - 1);
	return a;
}

// An arena from the tree with a free run of `needed` pages, else a new one.
static arena *arena_take(unsigned needed)
{
	int node = caller_numa_node();
	if (node < 0)
		node = 0;
	lock_if_threads(&arena_tree_mutex);
	tree_entry *found = nullptr, *p = arena_tree.root;
	while (p) {
		if (arena_key_below(container_of(p, arena, arena_node), node, needed)) {
			p = p->children[1];
		} else {
			found = p;
			p = p->children[0];
		}
	}
	if (found) {
		arena *a = container_of(found, arena, arena_node);
		arena_set_owned(a, 1);
		tree_delete(found);
		unlock_if_threads(&arena_tree_mutex);
		return a;
	}
	unlock_if_threads(&arena_tree_mutex);
	return arena_new();
}

static void small_run_set_map(arena *a, unsigned s, unsigned n)
{
	for (unsigned i = s; i < s + n; i++)
		a->map[i] = (uint16_t)s;
}

// n pages aligned to `align` pages from the cache's arena; a small run of n
// pages gets its page map written under the same lock.
static void *cache_pages(thread_cache *c, unsigned n, unsigned align, bool small)
{
	unsigned needed = n + align - 1;
	if (needed > USABLE_PAGES)
		return nullptr;
	for (int attempt = 0;; attempt++) {
		arena *a = c->current_arena;
		if (a) {
			arena_lock(a);
			int s = arena_alloc_pages(a, n, align);
			if (s >= 0) {
				if (small)
					small_run_set_map(a, (unsigned)s, n);
				arena_unlock(a);
				return page_address(a, (unsigned)s);
			}
			arena_release(a);
			arena_unlock(a);
			c->current_arena = nullptr;
		}
		if (attempt >= 2)
			return nullptr;
		a = attempt == 0 ? arena_take(needed) : arena_new();
		if (!a)
			return nullptr;
		c->current_arena = a;
	}
}

static inline uint32_t run_full_mask(const small_run *r)
{
	return 0xffffffffu << r->header_slots;
}

static small_run *small_run_new(thread_cache *c, unsigned cls)
{
	small_run *r = static_cast<small_run *>(cache_pages(c, cls + 1, 1, true));
	if (!r)
		return nullptr;
	unsigned slot = 16 * (cls + 1);
	r->header_slots = (uint8_t)((slot + 15) / slot);
	r->local = 0xffffffffu << r->header_slots;
	__atomic_store_n(&r->remote, 0, __ATOMIC_RELAXED);
	r->cls = (uint8_t)cls;
	r->slot_size = (uint16_t)slot;
	r->reciprocal = (uint16_t)((0x7fff + slot) / slot);
	return r;
}

static void small_run_give_back(small_run *r)
{
	arena *a = arena_of(r);
	unsigned s = page_of(a, r);
	unsigned pages = (32u * r->slot_size + PAGE_SIZE - 1) / PAGE_SIZE;
	arena_lock(a);
	arena_free_pages(a, s, s + pages - 1);
	arena_unlock(a);
}

static bool pool_append(class_pool *pl, small_run *r)
{
	if (pl->count == pl->capacity) {
		if (pl->capacity > POOL_MAX / 2)
			return false;
		uint32_t cap = pl->capacity * 2;
		void *n = arealloc(pl->runs, (size_t)cap * sizeof(small_run *));
		if (!n)
			return false;
		pl->runs = static_cast<small_run **>(n);
		pl->capacity = cap;
	}
	pl->runs[pl->count++] = r;
	return true;
}

static inline void pool_remove_at(class_pool *pl, uint32_t i)
{
	pl->runs[i] = pl->runs[--pl->count];
}

static inline void cache_set_run(thread_cache *c, unsigned cls, small_run *r)
{
	c->runs[cls + 1] = r;
	if (!cls)
		c->runs[0] = r;
}

static inline void *take_slot(small_run *r, uint32_t bits)
{
	unsigned k = (unsigned)__builtin_ctz(bits);
	r->local = bits & (bits - 1);
	return reinterpret_cast<char *>(r) + k * r->slot_size;
}

// The kept run with the most free slots, or -1 when none has any.
static int kept_choice(thread_cache *c, unsigned cls)
{
	int choice = -1;
	unsigned best = 0;
	for (unsigned i = 0; i < c->kept_count[cls]; i++) {
		small_run *r = c->kept[cls][i];
		uint32_t bits = r->local | __atomic_load_n(&r->remote, __ATOMIC_RELAXED);
		if (!bits)
			continue;
		if (bits == run_full_mask(r))
			return (int)i;
		unsigned free_slots = (unsigned)__builtin_popcount(bits);
		if (free_slots > best) {
			best = free_slots;
			choice = (int)i;
		}
	}
	return choice;
}

// The current run of class cls has no free slot left.
static void *__attribute__((noinline)) small_refill(thread_cache *c, unsigned cls)
{
	small_run *current = c->runs[cls + 1];
	small_run **kept = c->kept[cls];
	int k = kept_choice(c, cls);
	if (k >= 0) {
		small_run *r = kept[k];
		if (current != &empty_run) {
			kept[k] = current;
		} else {
			unsigned last = --c->kept_count[cls];
			kept[k] = kept[last];
			kept[last] = nullptr;
		}
		uint32_t bits = r->local | __atomic_exchange_n(&r->remote, 0, __ATOMIC_ACQUIRE);
		cache_set_run(c, cls, r);
		return take_slot(r, bits);
	}
	class_pool *pl = &pools[cls];
	int node = caller_numa_node();
	lock_if_threads(&pl->m);
	if (current != &empty_run) {
		// The oldest kept run goes to the pool to make room. When the pool
		// cannot grow, the cache keeps its runs, so that their blocks
		// still have an owner.
		unsigned n = c->kept_count[cls];
		if (n == KEPT_RUNS) {
			// No kept run has a free slot (kept_choice found none), so
			// the oldest has no local bits to hand over.
			if (!pool_append(pl, kept[0])) {
				unlock_if_threads(&pl->m);
				return nullptr;
			}
			memmove(kept, kept + 1, (KEPT_RUNS - 1) * sizeof(small_run *));
			n--;
		}
		kept[n] = current;
		c->kept_count[cls] = (uint8_t)(n + 1);
		cache_set_run(c, cls, &empty_run);
	}
	small_run *choice = nullptr;
	uint32_t choice_index = 0;
	unsigned best = 0;
	bool choice_full = false;
	for (unsigned looked = 0; looked < REFILL_SCAN && looked < pl->count; looked++) {
		if (++pl->rotor >= pl->count)
			pl->rotor = 0;
		small_run *r = pl->runs[pl->rotor];
		uint32_t remote = __atomic_load_n(&r->remote, __ATOMIC_RELAXED);
		if (!remote)
			continue;
		bool full = remote == run_full_mask(r);
		if (!choice_full) {
			unsigned free_slots = (unsigned)__builtin_popcount(remote);
			if (free_slots > best && (node < 0 || arena_of(r)->numa_node == node)) {
				choice = r;
				choice_index = pl->rotor;
				best = free_slots;
				choice_full = full;
			}
		} else if (full && r != choice && pl->runs[pl->count - 1] != choice) {
			// A surplus empty run: its pages go back to the arena.
			pool_remove_at(pl, pl->rotor);
			small_run_give_back(r);
			if (!pl->count)
				break;
		}
	}
	if (choice) {
		pool_remove_at(pl, choice_index);
		unlock_if_threads(&pl->m);
		uint32_t bits = __atomic_exchange_n(&choice->remote, 0, __ATOMIC_ACQUIRE);
		cache_set_run(c, cls, choice);
		return take_slot(choice, bits);
	}
	unlock_if_threads(&pl->m);
	small_run *r = small_run_new(c, cls);
	if (!r)
		return nullptr;
	cache_set_run(c, cls, r);
	return take_slot(r, r->local);
}

/*
 * Thread caches.
 */
static void cache_clear(thread_cache *c)
{
	c->current_arena = nullptr;
	for (unsigned i = 0; i <= N_CLASSES; i++)
		c->runs[i] = &empty_run;
	memset(c->kept, 0, sizeof c->kept);
	memset(c->kept_count, 0, sizeof c->kept_count);
}

// A run leaves its cache for the pool, its free slots all counted as remote.
static void pool_put(class_pool *pl, small_run *r)
{
	__atomic_fetch_or(&r->remote, r->local, __ATOMIC_RELEASE);
	r->local = 0;
	if (!pool_append(pl, r)) {
		int e = errno;
		fatal("arealloc failed: %d, %s", e, error_decode(error_from_errno(ERROR_CLASS_SYSTEM, e)));
	}
}

static void cache_destroy(thread_cache *c)
{
	for (unsigned cls = 0; cls < N_CLASSES; cls++) {
		small_run *r = c->runs[cls + 1];
		cache_set_run(c, cls, &empty_run);
		unsigned kept = c->kept_count[cls];
		c->kept_count[cls] = 0;
		if (r == &empty_run && !kept)
			continue;
		class_pool *pl = &pools[cls];
		lock_if_threads(&pl->m);
		if (r != &empty_run)
			pool_put(pl, r);
		for (unsigned i = 0; i < kept; i++) {
			pool_put(pl, c->kept[cls][i]);
			c->kept[cls][i] = nullptr;
		}
		unlock_if_threads(&pl->m);
	}
	if (arena *a = c->current_arena) {
		arena_lock(a);
		arena_release(a);
		arena_unlock(a);
		c->current_arena = nullptr;
	}
}

static void cache_destructor(tls_destructor *d)
{
	thread_cache *c = container_of(d, thread_cache, destructor);
	cache_destroy(c);
	tls_set(&cache_key, nullptr);
	cache_mirror = nullptr;
	free(c);
}

static thread_cache *__attribute__((noinline)) cache_create(void)
{
	thread_cache *c = static_cast<thread_cache *>(malloc(sizeof(thread_cache)));
	if (!c)
		return nullptr;
	cache_clear(c);
	tls_destructor(&c->destructor, cache_destructor);
	tls_set(&cache_key, c);
	return c;
}

// The calling thread's cache, created when missing (null when that fails).
static inline thread_cache *cache_get(void)
{
	if (!amalloc_threads_initialized)
		return &main_cache;
	thread_cache *c = cache_mirror;
	if (likely(c != nullptr))
		return c;
	c = static_cast<thread_cache *>(tls_get(&cache_key));
	if (!c)
		c = cache_create();
	cache_mirror = c;
	return c;
}

// The calling thread's cache if it has one; freeing never creates one, and
// works on threads without a thread record too.
static inline thread_cache *cache_peek(void)
{
	if (!amalloc_threads_initialized)
		return &main_cache;
	return cache_mirror;
}

/*
 * Huge blocks.
 */
static huge_record *huge_find_locked(uintptr_t address)
{
	tree_entry *p = huge_tree.root;
	while (p) {
		huge_record *h = container_of(p, huge_record, node);
		if (h->address == address)
			return h;
		p = p->children[address > h->address];
	}
	return nullptr;
}

static void *huge_alloc(size_t alignment, size_t size)
{
	size_t rounded = (size + SYSTEM_PAGE - 1) & ~(size_t)(SYSTEM_PAGE - 1);
	if (rounded < size)
		return nullptr;
	void *p = amalloc_run_alloc(alignment, rounded);
	if (!p)
		return nullptr;
	huge_record *h = static_cast<huge_record *>(malloc(sizeof(huge_record)));
	if (!h) {
		amalloc_run_free(p, rounded);
		return nullptr;
	}
	h->address = (uintptr_t)p;
	h->size = rounded;
	lock_if_threads(&mapping_mutex);
	tree_entry **link = &huge_tree.root;
	uint8_t side = TREE_ROOT;
	while (tree_entry *q = *link) {
		huge_record *o = container_of(q, huge_record, node);
		if (o->address == h->address)
			internal(POS_HUGE_TREE_INSERT, "huge_tree_insert: entry for address %p is already present", p);
		side = h->address > o->address;
		link = &q->children[side];
	}
	tree_insert_after_find_impl(&h->node, side, link);
	unlock_if_threads(&mapping_mutex);
	return p;
}

static void huge_free(void *p)
{
	lock_if_threads(&mapping_mutex);
	huge_record *h = huge_find_locked((uintptr_t)p);
	if (!h)
		internal(POS_HUGE_TREE_DELETE, "huge_tree_delete: entry for address %p not found", p);
	tree_delete(&h->node);
	unlock_if_threads(&mapping_mutex);
	amalloc_run_free(p, h->size);
	free(h);
}

static size_t huge_size(void *p, const char *position, const char *what)
{
	lock_if_threads(&mapping_mutex);
	huge_record *h = huge_find_locked((uintptr_t)p);
	if (!h)
		internal(position, "%s: entry for address %p not found", what, p);
	size_t s = h->size;
	unlock_if_threads(&mapping_mutex);
	return s;
}

/*
 * Public operations.
 */
static inline void *small_alloc(thread_cache *c, size_t size)
{
	unsigned idx = (unsigned)((size + 15) >> 4);
	small_run *r = c->runs[idx];
	uint32_t bits = r->local;
	if (unlikely(!bits)) {
		if (!__atomic_load_n(&r->remote, __ATOMIC_RELAXED))
			return small_refill(c, idx ? idx - 1 : 0);
		bits = __atomic_exchange_n(&r->remote, 0, __ATOMIC_ACQUIRE);
	}
	return take_slot(r, bits);
}

// Whether the run is the cache's current or a kept run of its class.
static inline bool cache_owns(thread_cache *c, small_run *r)
{
	unsigned cls = r->cls;
	if (c->runs[cls + 1] == r)
		return true;
	small_run **k = c->kept[cls];
	static_assert(KEPT_RUNS == 4);
	return k[0] == r || k[1] == r || k[2] == r || k[3] == r;
}

static inline size_t pages_for(size_t size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_BITS;
}

// Everything but a small block from a free slot the owner knows of; out of
// line, so that the common path needs no stack frame.
static void *__attribute__((noinline)) amalloc_slow(size_t size)
{
	if (size <= SMALL_MAX) {
		thread_cache *c = cache_get();
		if (unlikely(!c))
			return nullptr;
		return small_alloc(c, size);
	}
	if (size <= LARGE_MAX) {
		thread_cache *c = cache_get();
		if (unlikely(!c))
			return nullptr;
		return cache_pages(c, (unsigned)pages_for(size), 1, false);
	}
	return huge_alloc(ARENA_SIZE, size);
}

void *amalloc(size_t size)
{
	if (likely(size <= SMALL_MAX)) {
		thread_cache *c = cache_peek();
		if (likely(c != nullptr)) {
			small_run *r = c->runs[(size + 15) >> 4];
			uint32_t bits = r->local;
			if (likely(bits != 0))
				return take_slot(r, bits);
		}
	}
	return amalloc_slow(size);
}

void *acalloc(size_t size)
{
	void *p = amalloc(size);
	if (p && !aptr_is_huge(p))
		memset(p, 0, size);
	return p;
}

void *amemalign(size_t alignment, size_t size)
{
	if (!alignment)
		alignment = 1;
	if (alignment <= SMALL_MAX) {
		size_t s = (size + alignment - 1) & ~(alignment - 1);
		if (s < size)
			return nullptr;
		if (s < alignment)
			s = alignment;
		return amalloc(s);
	}
	// A block of 0 bytes still takes one page, so that it has a run of its own.
	if (!size)
		size = 1;
	if (alignment + size > LARGE_MAX || alignment + size < size) {
		if (alignment > ARENA_SIZE)
			return nullptr;
		return huge_alloc(alignment < ARENA_SIZE ? ARENA_SIZE : alignment, size);
	}
	thread_cache *c = cache_get();
	if (!c)
		return nullptr;
	return cache_pages(c, (unsigned)pages_for(size), (unsigned)(alignment >> PAGE_BITS), false);
}

void *acmemalign(size_t alignment, size_t size)
{
	void *p = amemalign(alignment, size);
	if (p && !aptr_is_huge(p))
		memset(p, 0, size);
	return p;
}

bool aptr_is_huge(void *block)
{
	return !((uintptr_t)block & (ARENA_SIZE - 1));
}

// A huge or large block; out of line like amalloc_slow.
static void __attribute__((noinline)) afree_pages(void *p)
{
	if (aptr_is_huge(p)) {
		huge_free(p);
		return;
	}
	arena *a = arena_of(p);
	unsigned page = page_of(a, p);
	arena_lock(a);
	arena_free_pages(a, page, a->map[page]);
	arena_unlock(a);
}

void afree(void *p)
{
	if (likely(!aptr_is_huge(p))) {
		arena *a = arena_of(p);
		char *r = page_address(a, a->map[page_of(a, p)]);
		if (likely(r < static_cast<char *>(p))) {
			small_run *run = reinterpret_cast<small_run *>(r);
			uint32_t bit = 1u << (((uint32_t)(static_cast<char *>(p) - r) * run->reciprocal) >> 15);
			thread_cache *c = cache_peek();
			if (likely(c != nullptr) && cache_owns(c, run))
				run->local |= bit;
			else
				__atomic_fetch_or(&run->remote, bit, __ATOMIC_RELEASE);
			return;
		}
	}
	afree_pages(p);
}

// The usable size of a block that is not huge.
static size_t arena_block_size(void *p, small_run **run)
{
	arena *a = arena_of(p);
	unsigned page = page_of(a, p);
	char *r = page_address(a, a->map[page]);
	if (r < static_cast<char *>(p)) {
		*run = reinterpret_cast<small_run *>(r);
		return (*run)->slot_size;
	}
	*run = nullptr;
	return ((size_t)a->map[page] - page + 1) << PAGE_BITS;
}

static bool large_resize_inplace(void *p, size_t size)
{
	if (size <= SMALL_MAX || size > ARENA_SIZE)
		return false;
	arena *a = arena_of(p);
	unsigned page = page_of(a, p);
	arena_lock(a);
	bool ok = arena_resize_pages(a, page, a->map[page] - page + 1u, (unsigned)pages_for(size));
	arena_unlock(a);
	return ok;
}

static inline bool small_keeps_class(small_run *run, size_t size)
{
	return size < SMALL_MAX && (size ? (size + 15) / 16 - 1 : 0) == run->cls;
}

void *arealloc(void *p, size_t size)
{
	size_t old;
	if (aptr_is_huge(p)) {
		if (size + SYSTEM_PAGE < size)
			return nullptr;
		old = huge_size(p, POS_HUGE_TREE_DELETE, "huge_tree_delete");
		if (size >= SYSTEM_PAGE && ((size + SYSTEM_PAGE - 1) & ~(size_t)(SYSTEM_PAGE - 1)) == old)
			return p;
	} else {
		small_run *run;
		old = arena_block_size(p, &run);
		if (run) {
			if (small_keeps_class(run, size))
				return p;
		} else if (large_resize_inplace(p, size)) {
			return p;
		}
	}
	if (size == old)
		return p;
	void *n = amalloc(size);
	if (!n)
		return nullptr;
	memcpy(n, p, size < old ? size : old);
	afree(p);
	return n;
}

bool arealloc_inplace(void *p, size_t size)
{
	if (aptr_is_huge(p)) {
		size_t rounded = (size + SYSTEM_PAGE - 1) & ~(size_t)(SYSTEM_PAGE - 1);
		lock_if_threads(&mapping_mutex);
		huge_record *h = huge_find_locked((uintptr_t)p);
		if (!h)
			internal(POS_HUGE_TREE_FIND, "huge_tree_find: entry for address %p not found", p);
		bool ok = rounded && rounded == h->size;
		unlock_if_threads(&mapping_mutex);
		return ok;
	}
	small_run *run;
	arena_block_size(p, &run);
	if (run)
		return small_keeps_class(run, size);
	return large_resize_inplace(p, size);
}

size_t asize(void *p)
{
	if (aptr_is_huge(p))
		return huge_size(p, POS_HUGE_TREE_FIND, "huge_tree_find");
	small_run *run;
	return arena_block_size(p, &run);
}

/*
 * Start-up and shut-down.
 */
void amalloc_init(void)
{
	mapping_init();
	if (!amalloc_enabled)
		return;
	amalloc_active = true;
	amalloc_threads_initialized = false;
	cache_clear(&main_cache);
	tree_init(&huge_tree);
	tree_init(&arena_tree);
	for (unsigned cls = 0; cls < N_CLASSES; cls++) {
		class_pool *pl = &pools[cls];
		pl->runs = static_cast<small_run **>(amalloc(POOL_INITIAL * sizeof(small_run *)));
		if (!pl->runs)
			fatal("amalloc failed");
		pl->count = 0;
		pl->capacity = POOL_INITIAL;
		pl->rotor = 0;
	}
}

void amalloc_init_multithreaded(void)
{
	if (!amalloc_enabled)
		return;
	if (amalloc_threads_initialized)
		internal(POS_AMALLOC_INIT_MULTITHREADED, "amalloc_init_multithreaded: amalloc_threads_initialized already set");
	mutex_init(&mapping_mutex);
	mutex_init(&arena_tree_mutex);
	tls_init(&cache_key);
	tls_set(&cache_key, &main_cache);
	cache_mirror = &main_cache;
	for (unsigned cls = 0; cls < N_CLASSES; cls++)
		mutex_init(&pools[cls].m);
	amalloc_threads_initialized = true;
}

void amalloc_done_multithreaded(void)
{
	if (!amalloc_enabled)
		return;
	if (!amalloc_threads_initialized)
		internal(POS_AMALLOC_DONE_MULTITHREADED, "amalloc_done_multithreaded: amalloc_threads_initialized not set");
	amalloc_threads_initialized = false;
	for (unsigned cls = 0; cls < N_CLASSES; cls++)
		mutex_done(&pools[cls].m);
	tls_set(&cache_key, nullptr);
	cache_mirror = nullptr;
	tls_done(&cache_key);
	mutex_done(&arena_tree_mutex);
	mutex_done(&mapping_mutex);
}

// Names the blocks still in use in the runs of class cls and of the classes
// after it (at most LEAK_REPORT_MAX), each with its first bytes: a runtime
// object starts with its reference count and tag, which tells what leaked
// where no memory debugging was on.
#define LEAK_REPORT_MAX 16
#define LEAK_REPORT_BYTES 16
static void report_small_leaks(unsigned first_cls)
{
	unsigned reported = 0, total = 0;
	for (unsigned cls = first_cls; cls < N_CLASSES; cls++) {
		class_pool *pl = &pools[cls];
		for (uint32_t i = 0; i < pl->count; i++) {
			small_run *r = pl->runs[i];
			uint32_t used = run_full_mask(r) & ~__atomic_load_n(&r->remote, __ATOMIC_RELAXED);
			for (; used; used &= used - 1) {
				total++;
				if (reported == LEAK_REPORT_MAX)
					continue;
				reported++;
				const unsigned char *b =
					reinterpret_cast<const unsigned char *>(r) + (unsigned)__builtin_ctz(used) * r->slot_size;
				char hex[LEAK_REPORT_BYTES * 3 + 1];
				for (unsigned k = 0; k < LEAK_REPORT_BYTES; k++)
					snprintf(hex + 3 * k, 4, " %02x", b[k]);
				stderr_msg("leaked block of %u bytes at %p:%s", (unsigned)r->slot_size, (const void *)b, hex);
			}
		}
	}
	stderr_msg("%u small blocks leaked", total);
}

void amalloc_done(void)
{
	if (amalloc_enabled) {
		if (amalloc_threads_initialized)
			internal(POS_AMALLOC_DONE_THREADS, "amalloc_done: amalloc_threads_initialized set");
		cache_destroy(&main_cache);
		for (unsigned cls = 0; cls < N_CLASSES; cls++) {
			class_pool *pl = &pools[cls];
			for (uint32_t i = 0; i < pl->count; i++)
				if (__atomic_load_n(&pl->runs[i]->remote, __ATOMIC_RELAXED) != run_full_mask(pl->runs[i])) {
					report_small_leaks(cls);
					internal(POS_AMALLOC_DONE_SMALL_LEAK, "amalloc_done: small block memory leak, class %u", cls);
				}
			for (uint32_t i = 0; i < pl->count; i++)
				small_run_give_back(pl->runs[i]);
			pl->count = 0;
			afree(pl->runs);
			pl->runs = nullptr;
		}
		if (!tree_is_empty(&huge_tree))
			internal(POS_AMALLOC_DONE_HUGE_TREE, "amalloc_done: huge tree is not empty");
		if (!tree_is_empty(&arena_tree))
			internal(POS_AMALLOC_DONE_ARENA_TREE, "amalloc_done: arena tree is not empty");
		amalloc_active = false;
	}
}
