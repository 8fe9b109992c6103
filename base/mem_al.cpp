// The allocation layer: forwards to the own allocator or the platform's, and
// in debug mode wraps every block in a header for checking and accounting.

#include "base/mem_al.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/amalloc.h"
#include "base/util.h"
#include "os/thread.h"

// The own allocator unless --system-malloc; it serves requests once its
// start-up has run (amalloc_active).
uint8_t amalloc_enabled = 1;
// Any non-zero value makes the allocation functions put a debug_header before each block, so the
// flags must be settled before the first allocation. A block obtained while this was zero has no
// header, and a later check would read whatever lies in front of it.
uint32_t memory_debug;
// Set only between mem_init_multithreaded and mem_done_multithreaded, and only when leak or
// profile mode is on. While it is zero the list mutexes are not taken and the thread-local keys
// are not read.
uint8_t memory_threads_initialized;

// Holds the thread's last fill byte itself, cast to a pointer, not the address of anything. An
// unset key reads as zero, so the first byte handed out is 1.
static tls_key_t memory_fill;
static tls_key_t memory_list_key;
// Held for a whole usage report, printing included, so that reports from two threads do not mix
// their lines. It is taken before global_list.m.
static mutex report_mutex;
// The fill counter used before the threads of list mode exist.
static std::atomic<uint8_t> memory_fill_global;

#define MAGIC_PLAIN   0xa110cU
#define MAGIC_ALIGNED 0xa11167U
// Stands in the header while the underlying realloc runs. The old copy of a moved block thus keeps
// a magic that debug_check rejects, until its memory is reused.
#define MAGIC_REALLOC 0x4ea110cU
#define MAGIC_FREED   0xf4eeU
#define RED_ZONE      0x52

#define MAGIC_KIND_PLAIN   1
#define MAGIC_KIND_ALIGNED 2

struct mem_link {
	mem_link *next, *prev;
};

struct memory_list;

// Lies directly before the user's bytes. With 8-byte pointers it takes 48 bytes, already a
// multiple of 16, so the user address keeps the 16-byte alignment of the start when no larger
// alignment is asked for.
struct debug_header {
	// The list that was charged for the block. A block may be freed by another thread than the one
	// that allocated it, so freeing and resizing go by this field and not by the current thread's
	// list.
	memory_list *owner;
	// Linked only when MEMORY_DEBUG_LEAK is set; in the other modes its content is meaningless and
	// must not be followed.
	mem_link link;
	const char *position;
	// The size the caller asked for, without header, red zone or alignment slack. It also locates
	// the red zone byte.
	uint32_t size;
	// Distance from the start of the underlying block to this header, non-zero only when alignment
	// forced a shift. start_of needs it to give the allocator back its own pointer.
	uint32_t offset;
	uint32_t unused;
	// The last field, so a write running backwards out of the user's bytes reaches it before the
	// rest of the header.
	uint32_t magic;
};

// A multiple of the underlying allocators' alignment.
#define HEADER_SIZE ((sizeof(debug_header) + 15) & ~(size_t)15)

// One histogram slot; its index in the array is the block size in bytes.
struct hist_entry {
	// Saturates at 0xffffffff instead of wrapping.
	uint64_t count;
	const char *position;
};

// The accounting of one thread, or of the whole process in the case of global_list. The mutex m
// guards the blocks, counters and histogram, while the links retired and used are guarded by
// global_list.m. A list sits on exactly one of those two chains once it has been attached.
struct memory_list {
	mem_link blocks_anchor;
	// Sum of the user sizes of the linked blocks, headers not counted. It is 32 bits wide, and
	// account_add stops the program rather than let it wrap.
	uint32_t bytes;
	uint32_t blocks;
	hist_entry *histogram;
	size_t hist_capacity;
	mutex m;
	mem_link retired;	// in the global list: the anchor of the retired lists
	mem_link used;		// in the global list: the anchor of used_list
	// Embedded so that mem_per_thread_destructor can get from the destructor record back to its
	// list with container_of.
	tls_destructor destructor;
};
// The lists are allocated with MEMORY_LIST_SIZE bytes, not sizeof, so a field that pushes the
// struct past 128 would be written outside the block.
static_assert(sizeof(memory_list) <= 128);

#define MEMORY_LIST_SIZE 128

static memory_list global_list;

// True when blocks must be charged to a list. The magic, red zone and fill options alone need only
// the header, so they take no list mutex.
static inline bool list_mode(void)
{
	return memory_debug & (MEMORY_DEBUG_LEAK | MEMORY_DEBUG_PROFILE);
}

static inline void link_init(mem_link *anchor)
{
	anchor->next = anchor->prev = anchor;
}

static inline void link_insert_after(mem_link *anchor, mem_link *l)
{
	l->next = anchor->next;
	l->prev = anchor;
	anchor->next->prev = l;
	anchor->next = l;
}

static inline void link_remove(mem_link *l)
{
	l->prev->next = l->next;
	l->next->prev = l->prev;
}

static inline bool link_empty(const mem_link *anchor)
{
	return anchor->next == anchor;
}

/* The underlying allocators */

static void *under_alloc(size_t size, bool zero)
{
	// The choice follows amalloc_active at the moment of the call and is not recorded in the
	// block; the realloc and free counterparts make the same test again.
	if (amalloc_active)
		return zero ? acalloc(size) : amalloc(size);
	return zero ? calloc(1, size) : malloc(size);
}

static void *under_realloc(void *block, size_t size)
{
	if (amalloc_active)
		return arealloc(block, size);
	return realloc(block, size);
}

static void under_free(void *block)
{
	if (amalloc_active)
		afree(block);
	else
		free(block);
}

// With the platform allocator an aligned block keeps the distance to the
// real start in the word before it.
static void *sys_align(size_t size, size_t alignment, bool zero)
{
	size_t a = alignment < 8 ? 8 : alignment;
	// The extra a + 3 bytes leave room for the 4-byte distance word at any start address. For size
	// 100, alignment 64 and a start at 0x1010, total is 167, the block lands at (0x1010 + 67)
	// rounded down to 0x1040, and the stored distance is 48. The block then ends 148 bytes in,
	// inside the 167.
	size_t total = size + a + 3;
	// The sum wrapped; the caller reports this like an ordinary failed allocation.
	if (total < size)
		return nullptr;
	char *start = static_cast<char *>(malloc(total));
	if (!start)
		return nullptr;
	uintptr_t block = ((uintptr_t)start + a + 3) & ~(uintptr_t)(a - 1);
	reinterpret_cast<uint32_t *>(block)[-1] = (uint32_t)(block - (uintptr_t)start);
	if (zero)
		memset(reinterpret_cast<void *>(block), 0, size);
	return reinterpret_cast<void *>(block);
}

static void sys_free_aligned(const void *block)
{
	// Reads the distance word left by sys_align, so it accepts only pointers that came from there.
	const char *b = static_cast<const char *>(block);
	free(const_cast<char *>(b - reinterpret_cast<const uint32_t *>(b)[-1]));
}

/* Errors */

static bool size_overflows(size_t size, mayfail_t mayfail)
{
	// Requests of 2 GiB and more are refused up front, which also keeps the size within the 32-bit
	// field of the debug header. The return below is reached only when mayfail is not null, as a
	// null one makes the failure fatal.
	if (__builtin_expect(size >= 0x80000000U, 0)) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
			"allocation size overflow: %llu bytes", (unsigned long long)size);
		return true;
	}
	return false;
}

static void out_of_memory(const char *what, size_t size, mayfail_t mayfail, const char *position)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail,
		"out of memory for %s, %llu bytes at %s", what, (unsigned long long)size, position);
}

static void out_of_memory_align(size_t size, size_t alignment, mayfail_t mayfail, const char *position)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail,
		"out of memory for memalign, %llu bytes, alignment %llu at %s",
		(unsigned long long)size, (unsigned long long)alignment, position);
}

// Tells whether base + count * size fits in 32 bits, for callers sizing an array with a fixed
// head. With base 16, count 0x10000 and size 0x10000 the total is 0x100000010, above 0xffffffff,
// so the error is raised and false comes back.
bool mem_check_overflow(size_t base, size_t count, size_t size, mayfail_t mayfail)
{
	uint64_t total = (uint64_t)base + (uint64_t)count * size;
	if (__builtin_expect(total > 0xffffffffULL, 0)) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
			"allocation size overflow: %llu + %llu * %llu",
			(unsigned long long)base, (unsigned long long)count, (unsigned long long)size);
		return false;
	}
	return true;
}

/* Debug mode */

static uint8_t next_fill_byte(void)
{
	// A thread with thread-local storage counts on its own, so its sequence of fill bytes does not
	// depend on other threads. The byte goes up by one per fill and wraps from 255 to 0.
	if (memory_threads_initialized && thread_self()) {
		uint8_t f = (uint8_t)((uintptr_t)tls_get(&memory_fill) + 1);
		tls_set(&memory_fill, reinterpret_cast<void *>((uintptr_t)f));
		return f;
	}
	// A separate load and store, not an atomic increment: two threads may draw the same byte,
	// which does no harm because the value only has to be a recognisable pattern.
	uint8_t f = (uint8_t)(memory_fill_global.load(std::memory_order_relaxed) + 1);
	memory_fill_global.store(f, std::memory_order_relaxed);
	return f;
}

static inline debug_header *header_of(const void *block)
{
	return reinterpret_cast<debug_header *>(const_cast<char *>(static_cast<const char *>(block)) - HEADER_SIZE);
}

static inline char *user_of(debug_header *h)
{
	return reinterpret_cast<char *>(h) + HEADER_SIZE;
}

static inline void *start_of(debug_header *h)
{
	return reinterpret_cast<char *>(h) - h->offset;
}

static inline size_t red_zone_size(void)
{
	return (memory_debug & MEMORY_DEBUG_REDZONE) ? 1 : 0;
}

static inline void owner_lock(memory_list *l)
{
	if (memory_threads_initialized)
		mutex_lock(&l->m);
}

static inline void owner_unlock(memory_list *l)
{
	if (memory_threads_initialized)
		mutex_unlock(&l->m);
}

// The caller holds the owner's mutex, or no threads exist. The array is
// taken from the platform allocator, so no lock of this layer is involved.
static void histogram_add(memory_list *l, size_t index, uint64_t amount, const char *position)
{
	// The array is indexed by block size and grows by cap = 2 * cap - 1. From the initial 2, a
	// block of 6 bytes takes it through 3 and 5 to 9. Past 0x15555555 entries, or when calloc
	// fails, the sample is dropped and the old array stays in use.
	if (index >= l->hist_capacity) {
		size_t cap = l->hist_capacity;
		while (cap <= index) {
			cap = 2 * cap - 1;
			if (cap > 0x15555555)
				return;
		}
		hist_entry *n = static_cast<hist_entry *>(calloc(cap, sizeof(hist_entry)));
		if (!n)
			return;
		for (size_t i = 0; i < l->hist_capacity; i++)
			if (l->histogram[i].count)
				n[i] = l->histogram[i];
		free(l->histogram);
		l->histogram = n;
		l->hist_capacity = cap;
	}
	hist_entry *e = &l->histogram[index];
	uint64_t old = e->count;
	uint64_t nw = old + amount;
	if (nw > 0xffffffffULL)
		nw = 0xffffffffULL;
	e->count = nw;
	// True when the count is new or its highest bit has moved, that is at 1, 2, 4, 8 and so on for
	// single steps. Going from 2 to 3 gives 1 >= 2, false; going from 3 to 4 gives 7 >= 3, true.
	// The kept position is thus replaced ever more rarely as a size becomes common.
	if ((nw ^ old) >= old)
		e->position = position;
}

static hist_entry *histogram_new(void)
{
	// Two entries are the smallest useful start: the growth rule 2 * cap - 1 would stay at 1 for
	// ever if it began there.
	hist_entry *h = static_cast<hist_entry *>(calloc(2, sizeof(hist_entry)));
	if (!h)
		fatal("histogram allocation failed");
	return h;
}

// Runs when a thread with its own list ends. The list is not freed, because blocks charged to it
// may still be live and point to it as their owner; it waits on the retired chain for another
// thread or for shut-down.
static void mem_per_thread_destructor(tls_destructor *d)
{
	memory_list *l = container_of(d, memory_list, destructor);
	// What the thread still allocates from here on is charged to the global list, since its own
	// may be handed to a new thread as soon as the mutex below is released.
	tls_set(&memory_list_key, &global_list);
	if (!memory_threads_initialized)
		internal(file_line, "mem_per_thread_destructor called when threads are not initialized");
	mutex_lock(&global_list.m);
	link_remove(&l->used);
	// Inserted at the front, so the anchor's prev is the list that has waited longest; attach_list
	// takes that one.
	link_insert_after(&global_list.retired, &l->retired);
	mutex_unlock(&global_list.m);
}

// Gives the thread a list: the one retired earliest, else a new one. The
// layer's own allocations meanwhile go to the global list, and no mutex of
// the layer is held while it allocates.
static memory_list *attach_list(void)
{
	// Without this the allocation of the new list would come back through current_list, find no
	// list and enter attach_list again without end.
	tls_set(&memory_list_key, &global_list);
	mutex_lock(&global_list.m);
	memory_list *l = nullptr;
	if (!link_empty(&global_list.retired)) {
		mem_link *oldest = global_list.retired.prev;
		link_remove(oldest);
		l = container_of(oldest, memory_list, retired);
		// A reused list keeps its mutex, counters, histogram and any blocks left by the earlier
		// thread; only its chain changes.
		link_insert_after(&global_list.used, &l->used);
	}
	mutex_unlock(&global_list.m);
	if (!l) {
		// Zeroed, so that the thread's first fill byte is its own block's.
		l = static_cast<memory_list *>(mem_calign_position(MEMORY_LIST_SIZE, MEMORY_LIST_SIZE, MAYFAIL_SILENT, file_line));
		if (!l) {
			// Clearing the key makes the thread's next allocation try again for a list of its own.
			// The present one is charged to the global list.
			tls_set(&memory_list_key, nullptr);
			return &global_list;
		}
		// Done before the list is put on the used chain, because mem_report_usage may walk and
		// lock it as soon as it is there.
		link_init(&l->blocks_anchor);
		mutex_init(&l->m);
		if (memory_debug & MEMORY_DEBUG_PROFILE) {
			l->histogram = histogram_new();
			l->hist_capacity = 2;
		}
		mutex_lock(&global_list.m);
		link_insert_after(&global_list.used, &l->used);
		mutex_unlock(&global_list.m);
	}
	tls_set(&memory_list_key, l);
	tls_destructor(&l->destructor, mem_per_thread_destructor);
	return l;
}

static memory_list *current_list(void)
{
	// Bare threads have no thread-local storage and no destructors.
	if (!memory_threads_initialized || !thread_self())
		return &global_list;
	memory_list *l = static_cast<memory_list *>(tls_get(&memory_list_key));
	if (l)
		return l;
	return attach_list();
}

// Adds a block to its owner's accounting; the caller holds the owner's mutex.
static void account_add(memory_list *l, debug_header *h, const char *overflow_position, const char *what)
{
	// Overflow is checked before anything is linked. The additions are done in 32 bits, so a sum
	// smaller than one of its terms shows a wrap.
	if (memory_debug & MEMORY_DEBUG_LEAK) {
		if (l->bytes + h->size < l->bytes || l->blocks + 1 == 0)
			internal(overflow_position, "%s: memory counters overflow: %llu, %llu, %llu", what,
				(unsigned long long)l->bytes, (unsigned long long)l->blocks, (unsigned long long)h->size);
		link_insert_after(&l->blocks_anchor, &h->link);
		l->bytes += h->size;
		l->blocks++;
	}
	if (memory_debug & MEMORY_DEBUG_PROFILE)
		histogram_add(l, h->size, 1, h->position);
}

// Lays out a block as slack, header, user bytes and optional red zone byte, then charges it to the
// current list. The user address is returned; the underlying start is recovered later from the
// header's offset.
static void *debug_mem_alloc(size_t size, size_t alignment, bool aligned, bool zero, mayfail_t mayfail, const char *position)
{
	if (!alignment || (alignment & (alignment - 1)))
		internal(position, "debug_mem_alloc: invalid alignment %llu, size %llu", (unsigned long long)alignment, (unsigned long long)size);
	// Up to alignment - 1 bytes may be lost to the shift. Size 100 with alignment 64, a 48-byte
	// header and a red zone gives 100 + 48 + 1 + 63 = 212.
	size_t extra = HEADER_SIZE + red_zone_size() + (alignment - 1);
	size_t total = size + extra;
	if (total < size || total == 0xffffffffU) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
			"allocation size overflow: %llu bytes", (unsigned long long)size);
		return nullptr;
	}
	char *start = static_cast<char *>(under_alloc(total, zero));
	if (!start) {
		out_of_memory("malloc", total, mayfail, position);
		return nullptr;
	}
	// The smallest shift that aligns the user address, not the header. With start 0x1000, a
	// 48-byte header and alignment 64, start + 48 is 0x1030, the offset is 0x10 and the user
	// address 0x1040. Alignment 1 gives a mask of 0 and no shift.
	size_t offset = (alignment - 1) & -((uintptr_t)start + HEADER_SIZE);
	debug_header *h = reinterpret_cast<debug_header *>(start + offset);
	h->position = position;
	h->size = (uint32_t)size;
	h->offset = (uint32_t)offset;
	h->unused = 0;
	char *user = user_of(h);
	if ((memory_debug & MEMORY_DEBUG_FILL) && !zero)
		memset(user, next_fill_byte(), size);
	h->magic = aligned ? MAGIC_ALIGNED : MAGIC_PLAIN;
	if (memory_debug & MEMORY_DEBUG_REDZONE)
		user[size] = RED_ZONE;
	// The list is picked without holding any mutex, as this may run attach_list, which allocates
	// and locks by itself.
	memory_list *owner = current_list();
	h->owner = owner;
	if (list_mode()) {
		owner_lock(owner);
		account_add(owner, h, file_line, "debug_mem_alloc");
		owner_unlock(owner);
	}
	return user;
}

// Finds the header and stops the program if the magic is not one of the permitted kinds, which
// catches freeing a plain block as an aligned one and the reverse. The magic is tested first,
// because the size used to find the red zone means something only in a real header.
static debug_header *debug_check(const void *block, unsigned kinds, const char *name, const char *position)
{
	debug_header *h = header_of(block);
	bool ok = ((kinds & MAGIC_KIND_PLAIN) && h->magic == MAGIC_PLAIN) ||
		  ((kinds & MAGIC_KIND_ALIGNED) && h->magic == MAGIC_ALIGNED);
	if (!ok)
		internal(position, "%s: magic doesn't match: %08lx", name, (unsigned long)h->magic);
	if (memory_debug & MEMORY_DEBUG_REDZONE) {
		uint8_t z = (uint8_t)user_of(h)[h->size];
		if (z != RED_ZONE)
			internal(position, "%s: red zone damaged: %02x (block allocated at %s)", name, z, h->position);
	}
	return h;
}

static void debug_mem_free(const void *block, unsigned kinds, const char *position)
{
	if (!block)
		internal(position, "debug_mem_free(NULL)");
	debug_header *h = debug_check(block, kinds, "debug_mem_free", position);
	if (memory_debug & MEMORY_DEBUG_FILL) {
		void *start = start_of(h);
		// Huge blocks of the own allocator are not filled when freed.
		if (!(amalloc_active && aptr_is_huge(start))) {
			uint8_t f = next_fill_byte();
			char *user = user_of(h);
			// For fill bytes 0x00 to 0x7f and 0x90 to 0xff, a block larger than 4 bytes gets its
			// first four bytes zeroed and the rest filled. For 0x80 to 0x8f, which are below -112
			// as signed bytes, or for a block of 4 bytes or less, the pattern covers the whole
			// block.
			if (h->size > 4 && (int8_t)f >= -112) {
				memset(user, 0, 4);
				memset(user + 4, f, h->size - 4);
			} else {
				memset(user, f, h->size);
			}
		}
	}
	if (list_mode()) {
		// The owner, not the current thread's list: the mutex that matters is the one guarding the
		// chain this block is linked in.
		memory_list *l = h->owner;
		owner_lock(l);
		if (memory_debug & MEMORY_DEBUG_LEAK) {
			if (h->size > l->bytes || !l->blocks)
				internal(file_line, "debug_mem_free: memory counters underflow: %llu, %llu, %llu",
					(unsigned long long)l->bytes, (unsigned long long)l->blocks, (unsigned long long)h->size);
			link_remove(&h->link);
			l->bytes -= h->size;
			l->blocks--;
		}
		owner_unlock(l);
	}
	// A second free of the same pointer then fails the magic check, as long as the memory has not
	// been reused in between.
	h->magic = MAGIC_FREED;
	under_free(start_of(h));
}

// Moves a block's accounting from its old size to the new one; the caller
// holds the owner's mutex. The header may have moved: its neighbours are
// pointed at it again.
static void account_resize(memory_list *l, debug_header *h, size_t old_size, size_t new_size, bool moved,
	const char *underflow_position, const char *overflow_position, const char *name, const char *position)
{
	// With leak tracking on, the old size is taken off before the new one is added, so the counter
	// does not pass through the sum of both.
	if (memory_debug & MEMORY_DEBUG_LEAK) {
		if (moved) {
			// The header's contents were copied by the realloc, so its own next and prev are
			// right, but both neighbours still hold the old address.
			h->link.next->prev = &h->link;
			h->link.prev->next = &h->link;
		}
		if (old_size > l->bytes)
			internal(underflow_position, "%s: memory counters underflow: %llu, %llu, %llu", name,
				(unsigned long long)l->bytes, (unsigned long long)l->blocks, (unsigned long long)old_size);
		l->bytes -= (uint32_t)old_size;
		if (l->bytes + new_size < l->bytes)
			internal(overflow_position, "%s: memory counters overflow: %llu, %llu, %llu", name,
				(unsigned long long)l->bytes, (unsigned long long)l->blocks, (unsigned long long)new_size);
		l->bytes += (uint32_t)new_size;
	}
	if (memory_debug & MEMORY_DEBUG_PROFILE)
		histogram_add(l, new_size, 1, position);
}

// Accepts only plain blocks, since the underlying realloc may move the data and would not keep an
// alignment above its own. The block stays charged to its original owner whichever thread resizes
// it.
static void *debug_mem_realloc(void *block, size_t size, mayfail_t mayfail, const char *position)
{
	if (!block)
		internal(position, "debug_mem_realloc(NULL, %llu)", (unsigned long long)size);
	debug_header *h = debug_check(block, MAGIC_KIND_PLAIN, "debug_mem_realloc", position);
	size_t old_size = h->size;
	size_t total = size + HEADER_SIZE + red_zone_size();
	if (total < size || total == 0xffffffffU) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
			"allocation size overflow: %llu bytes", (unsigned long long)size);
		return nullptr;
	}
	if ((memory_debug & MEMORY_DEBUG_FILL) && size < old_size)
		memset(user_of(h) + size, next_fill_byte(), old_size - size);
	memory_list *l = h->owner;
	bool locked = list_mode();
	// The lock has to be held across the underlying realloc. If the block moves, its neighbours
	// point into released memory until account_resize mends them, and another thread freeing a
	// neighbour in that time would write there.
	if (locked)
		owner_lock(l);
	// Saved before the call, because the old header may be gone afterwards. The data keeps the
	// same distance from the start, so the new header is found with the same offset.
	uint32_t offset = h->offset;
	h->magic = MAGIC_REALLOC;
	char *start = static_cast<char *>(under_realloc(start_of(h), total + offset));
	if (!start) {
		// The old block survives a failed realloc and is still the caller's, so its header must
		// pass checks again.
		h->magic = MAGIC_PLAIN;
		if (locked)
			owner_unlock(l);
		out_of_memory("malloc", total + offset, mayfail, position);
		return nullptr;
	}
	debug_header *nh = reinterpret_cast<debug_header *>(start + offset);
	nh->magic = MAGIC_PLAIN;
	if (locked)
		account_resize(l, nh, old_size, size, nh != h, file_line, file_line, "debug_mem_realloc", position);
	// Set only after the accounting, which got the old size as an argument, and before the lock is
	// released, so that a usage report reads a size that matches the counters.
	nh->size = (uint32_t)size;
	char *user = user_of(nh);
	if (memory_debug & MEMORY_DEBUG_REDZONE)
		user[size] = RED_ZONE;
	if (locked)
		owner_unlock(l);
	// Only the newly gained tail is filled; the old contents must survive. Growing from 40 to 100
	// fills bytes 40 to 99, and the red zone byte is at 100.
	if ((memory_debug & MEMORY_DEBUG_FILL) && size > old_size)
		memset(user + old_size, next_fill_byte(), size - old_size);
	return user;
}

// Resizes an aligned block without moving it, so pointers to it stay valid. On false the header
// still holds the old size and the caller has to find another way, such as a new block and a copy.
static bool debug_mem_realloc_inplace(void *block, size_t size, const char *position)
{
	if (!block)
		internal(position, "debug_mem_realloc_inplace(NULL)");
	debug_header *h = debug_check(block, MAGIC_KIND_ALIGNED, "debug_mem_realloc_inplace", position);
	size_t old_size = h->size;
	// The offset counts too, as the underlying block begins before the header by that much.
	size_t total = size + HEADER_SIZE + red_zone_size() + h->offset;
	if (total < size || total == 0xffffffffU)
		return false;
	if ((memory_debug & MEMORY_DEBUG_FILL) && size < old_size)
		memset(user_of(h) + size, next_fill_byte(), old_size - size);
	// The platform allocator has no call for resizing in place.
	if (!amalloc_active)
		return false;
	memory_list *l = h->owner;
	bool locked = list_mode();
	if (locked)
		owner_lock(l);
	if (!arealloc_inplace(start_of(h), total)) {
		if (locked)
			owner_unlock(l);
		return false;
	}
	// The header has not moved, hence false for moved: the neighbours' links are still right.
	if (locked)
		account_resize(l, h, old_size, size, false, file_line, file_line, "debug_mem_realloc_inplace", position);
	h->size = (uint32_t)size;
	char *user = user_of(h);
	if (memory_debug & MEMORY_DEBUG_REDZONE)
		user[size] = RED_ZONE;
	if (locked)
		owner_unlock(l);
	if ((memory_debug & MEMORY_DEBUG_FILL) && size > old_size)
		memset(user + old_size, next_fill_byte(), size - old_size);
	return true;
}

/* The public operations */

void *mem_alloc_position(size_t size, mayfail_t mayfail, const char *position)
{
	// Returns null only when mayfail is not null; otherwise the error functions do not come back
	// and the caller need not test the result.
	if (size_overflows(size, mayfail))
		return nullptr;
	if (__builtin_expect(memory_debug != 0, 0))
		return debug_mem_alloc(size, 1, false, false, mayfail, position);
	void *p = amalloc_active ? amalloc(size) : malloc(size);
	if (__builtin_expect(!p, 0))
		out_of_memory("malloc", size, mayfail, position);
	return p;
}

void *mem_calloc_position(size_t size, mayfail_t mayfail, const char *position)
{
	if (size_overflows(size, mayfail))
		return nullptr;
	if (__builtin_expect(memory_debug != 0, 0))
		return debug_mem_alloc(size, 1, false, true, mayfail, position);
	void *p = amalloc_active ? acalloc(size) : calloc(1, size);
	if (__builtin_expect(!p, 0))
		out_of_memory("malloc", size, mayfail, position);
	return p;
}

// Shared by the plain and the zeroed aligned allocation. Blocks from here must be released with
// the aligned free: in debug mode they carry another magic, and with the platform allocator the
// pointer is not the one malloc returned.
static void *align_common(size_t size, size_t alignment, bool zero, mayfail_t mayfail, const char *position)
{
	if (size_overflows(size, mayfail))
		return nullptr;
	if (__builtin_expect(memory_debug != 0, 0))
		return debug_mem_alloc(size, alignment, true, zero, mayfail, position);
	void *p;
	if (amalloc_active)
		p = zero ? acmemalign(alignment, size) : amemalign(alignment, size);
	else
		p = sys_align(size, alignment, zero);
	if (__builtin_expect(!p, 0))
		out_of_memory_align(size, alignment, mayfail, position);
	return p;
}

void *mem_align_slow_position(size_t size, size_t alignment, mayfail_t mayfail, const char *position)
{
	return align_common(size, alignment, false, mayfail, position);
}

void *mem_calign_position(size_t size, size_t alignment, mayfail_t mayfail, const char *position)
{
	return align_common(size, alignment, true, mayfail, position);
}

void *mem_realloc_position(void *block, size_t size, mayfail_t mayfail, const char *position)
{
	// Growable arrays start from no block at all.
	if (!block)
		return mem_alloc_position(size, mayfail, position);
	if (size_overflows(size, mayfail))
		return nullptr;
	if (__builtin_expect(memory_debug != 0, 0))
		return debug_mem_realloc(block, size, mayfail, position);
	void *p;
	// With size 0, realloc may free the block and return null, which would look like a failure.
	// Taking a fresh empty block first and freeing the old one only on success keeps the rule that
	// a failed call leaves the old block alone.
	if (!size) {
		p = amalloc_active ? amalloc(0) : malloc(0);
		if (p)
			under_free(block);
	} else {
		p = under_realloc(block, size);
	}
	if (__builtin_expect(!p, 0))
		out_of_memory("realloc", size, mayfail, position);
	return p;
}

void mem_free_position(const void *block, const char *position)
{
	if (__builtin_expect(memory_debug != 0, 0)) {
		debug_mem_free(block, MAGIC_KIND_PLAIN, position);
		return;
	}
	// Without debug mode the position goes unused and null is passed on to the allocator; in debug
	// mode null stops the program.
	under_free(const_cast<void *>(block));
}

void mem_free_aligned_slow_position(const void *block, const char *position)
{
	if (__builtin_expect(memory_debug != 0, 0)) {
		debug_mem_free(block, MAGIC_KIND_ALIGNED, position);
		return;
	}
	if (amalloc_active)
		afree(const_cast<void *>(block));
	else
		sys_free_aligned(block);
}

// Gives the number of bytes the caller may use, which with the own allocator can exceed the size
// asked for. In debug mode it has to be the caller's own size, because the red zone byte follows
// directly after it.
size_t mem_size_aligned_position(const void *block, size_t size, const char *position)
{
	if (__builtin_expect(memory_debug != 0, 0)) {
		if (!block)
			internal(position, "debug_mem_size(NULL)");
		debug_check(block, MAGIC_KIND_ALIGNED, "debug_mem_size", position);
		return size;
	}
	if (amalloc_active)
		return asize(const_cast<void *>(block));
	return size;
}

// False means the block was left at its old size, which is the only answer available with the
// platform allocator outside debug mode.
bool mem_realloc_aligned_position(void *block, size_t size, const char *position)
{
	if (__builtin_expect(memory_debug != 0, 0))
		return debug_mem_realloc_inplace(block, size, position);
	if (amalloc_active)
		return arealloc_inplace(block, size);
	return false;
}

// Charges the block to another call site in later reports, for instance when a helper allocates on
// behalf of its caller. The histogram is not corrected, as it was updated at allocation.
void mem_set_position_debug(const void *block, const char *position)
{
	if (!memory_debug)
		return;
	if (!block)
		internal(position, "debug_mem_set_position(NULL)");
	debug_header *h = debug_check(block, MAGIC_KIND_PLAIN | MAGIC_KIND_ALIGNED, "debug_mem_set_position", position);
	h->position = position;
}

const char *mem_get_position(const void *block, const char *position)
{
	if (!memory_debug)
		return "unknown position";
	if (!block)
		internal(position, "debug_mem_get_position(NULL)");
	return debug_check(block, MAGIC_KIND_PLAIN | MAGIC_KIND_ALIGNED, "debug_mem_get_position", position)->position;
}

void mem_verify_position(const void *block, const char *position)
{
	if (!memory_debug)
		return;
	if (!block)
		internal(position, "debug_mem_verify(NULL)");
	debug_check(block, MAGIC_KIND_PLAIN, "debug_mem_verify", position);
}

void mem_verify_aligned_position(const void *block, const char *position)
{
	if (!memory_debug)
		return;
	if (!block)
		internal(position, "debug_mem_verify_aligned(NULL)");
	debug_check(block, MAGIC_KIND_ALIGNED, "debug_mem_verify_aligned", position);
}

// Unlike the verify functions this only answers and does not stop the program, and it looks at the
// magic alone, not at the red zone. Without debug mode there is no header to look at, so the
// answer is true.
bool mem_test(const void *block)
{
	if (!memory_debug)
		return true;
	return header_of(block)->magic == MAGIC_PLAIN;
}

bool mem_test_aligned(const void *block)
{
	if (!memory_debug)
		return true;
	return header_of(block)->magic == MAGIC_ALIGNED;
}

/* Usage report */

struct usage_record {
	// Copied out of the headers, so that sorting and printing need no list mutex and the blocks
	// may be freed in the meantime.
	const char *position;
	uint32_t size;
	uint64_t total;
	uint64_t count;
};

// Gathers the blocks of one list; false when the record array cannot grow.
static bool gather_list(memory_list *l, usage_record **records, size_t *n)
{
	for (mem_link *k = l->blocks_anchor.next; k != &l->blocks_anchor; k = k->next) {
		debug_header *h = container_of(k, debug_header, link);
		// The capacity is not stored but follows from the count: the array is full when *n is a
		// power of two. It grows at 1 to 2, at 2 to 4 and at 4 to 8, while at 3 a slot is still
		// free.
		if (*n && !(*n & (*n - 1))) {
			if (*n >= 0xfffffff)
				return false;
			// On failure *records still points to the old array, which the caller has to free.
			usage_record *r = static_cast<usage_record *>(realloc(*records, *n * 2 * sizeof(usage_record)));
			if (!r)
				return false;
			*records = r;
		} else if (!*n) {
			usage_record *r = static_cast<usage_record *>(malloc(sizeof(usage_record)));
			if (!r)
				return false;
			*records = r;
		}
		usage_record *r = &(*records)[(*n)++];
		r->position = h->position;
		r->size = h->size;
		r->total = h->size;
		r->count = 1;
	}
	return true;
}

static int compare_position(const void *a, const void *b)
{
	return strcmp(static_cast<const usage_record *>(a)->position, static_cast<const usage_record *>(b)->position);
}

// Largest total first, then the higher count, then the position. In mode 2 this places blocks of
// equal size and position next to each other, which the run counting relies on.
static int compare_usage(const void *a, const void *b)
{
	const usage_record *x = static_cast<const usage_record *>(a);
	const usage_record *y = static_cast<const usage_record *>(b);
	if (x->total != y->total)
		return x->total > y->total ? -1 : 1;
	if (x->count != y->count)
		return x->count > y->count ? -1 : 1;
	return strcmp(x->position, y->position);
}

static unsigned decimal_digits(uint64_t v)
{
	unsigned d = 1;
	while (v >= 10) {
		v /= 10;
		d++;
	}
	return d;
}

// Mode 0 prints only the total line, mode 1 one line per position with its count and average, and
// mode 2 the single blocks with identical ones folded together. Another mode stops the program.
void mem_report_usage(int mode, const char *text)
{
	if (!(memory_debug & MEMORY_DEBUG_LEAK)) {
		warning("memory list not available, use --debug=leak");
		return;
	}
	bool threads = memory_threads_initialized;
	if (threads) {
		mutex_lock(&report_mutex);
		// Held while the chains are walked, so no list is attached or retired meanwhile. The order
		// is global_list.m first and a thread list's mutex second; code that holds a list's own
		// mutex must not ask for the global one.
		mutex_lock(&global_list.m);
	}
	// The records come from the platform allocator: this layer's mutexes are held.
	usage_record *records = nullptr;
	size_t n = 0;
	bool ok = gather_list(&global_list, &records, &n);
	for (mem_link *k = global_list.used.next; ok && k != &global_list.used; k = k->next) {
		memory_list *l = container_of(k, memory_list, used);
		mutex_lock(&l->m);
		ok = gather_list(l, &records, &n);
		mutex_unlock(&l->m);
	}
	// Lists of ended threads count too, since blocks they allocated may still be in use. Their
	// mutexes are needed because other threads can free those blocks at any time.
	for (mem_link *k = global_list.retired.next; ok && k != &global_list.retired; k = k->next) {
		memory_list *l = container_of(k, memory_list, retired);
		mutex_lock(&l->m);
		ok = gather_list(l, &records, &n);
		mutex_unlock(&l->m);
	}
	// Released before sorting and printing, so that other threads can allocate while the report is
	// written.
	if (threads)
		mutex_unlock(&global_list.m);
	if (!ok) {
		free(records);
		if (threads)
			mutex_unlock(&report_mutex);
		warning("out of memory for memory list, allocated size %llu", (unsigned long long)n);
		return;
	}
	uint64_t total = 0;
	for (size_t i = 0; i < n; i++)
		total += records[i].size;
	bool has_text = text && *text;
	debug("allocated memory%s%s: %llu / %llu = %llu", has_text ? " at " : "", has_text ? text : "",
		(unsigned long long)total, (unsigned long long)n, (unsigned long long)(n ? total / n : 0));
	if (mode == 0)
		goto done;
	if (mode == 1) {
		qsort(records, n, sizeof(usage_record), compare_position);
		size_t m = 0;
		for (size_t i = 0; i < n; i++) {
			// After the sort equal positions are neighbours, so comparing with the last merged
			// record is enough. The merge writes in place, which works because m does not run
			// ahead of i.
			if (m && !strcmp(records[m - 1].position, records[i].position)) {
				records[m - 1].total += records[i].total;
				records[m - 1].count++;
			} else {
				records[m++] = records[i];
			}
		}
		n = m;
	} else if (mode != 2) {
		internal(file_line, "mem_report_usage: invalid mode %d", mode);
	}
	if (n) {
		qsort(records, n, sizeof(usage_record), compare_usage);
		size_t longest = 0;
		for (size_t i = 0; i < n; i++)
			if (strlen(records[i].position) > longest)
				longest = strlen(records[i].position);
		// Right-aligns the totals; records[0] has the largest and so the most digits. With a
		// longest position of 10 characters and a largest total of 1200, width is 15: that total
		// starts at column 11, and a total of 96 is padded to column 13.
		size_t width = longest + 1 + decimal_digits(records[0].total);
		for (size_t i = 0; i < n;) {
			const usage_record *r = &records[i];
			size_t run = 1;
			// The loop steps on by the run length, so five equal blocks give one line ending in x
			// 5.
			if (mode == 2)
				while (i + run < n && records[i + run].size == r->size && !strcmp(records[i + run].position, r->position))
					run++;
			char line[1024];
			size_t pad = width - decimal_digits(r->total);
			int len = snprintf(line, sizeof line, "%s", r->position);
			while ((size_t)len < pad && (size_t)len < sizeof line - 1)
				line[len++] = ' ';
			line[len] = 0;
			size_t used = (size_t)len;
			if (used < sizeof line)
				used += snprintf(line + used, sizeof line - used, "%llu", (unsigned long long)r->total);
			if (mode == 1 && used < sizeof line)
				snprintf(line + used, sizeof line - used, " / %llu = %llu",
					(unsigned long long)r->count, (unsigned long long)(r->total / r->count));
			if (mode == 2 && run > 1 && used < sizeof line)
				snprintf(line + used, sizeof line - used, " x %llu", (unsigned long long)run);
			debug("%s", line);
			i += run;
		}
	}
done:
	free(records);
	if (threads)
		mutex_unlock(&report_mutex);
}

/* Leak report */

static int compare_header_address(const void *a, const void *b)
{
	uintptr_t x = (uintptr_t) * static_cast<debug_header *const *>(a);
	uintptr_t y = (uintptr_t) * static_cast<debug_header *const *>(b);
	return x < y ? -1 : x > y;
}

static void leak_line_flush(char *line, size_t *len)
{
	if (*len) {
		debug("memory leak: %s", line);
		*len = 0;
		line[0] = 0;
	}
}

// Lists the blocks still linked at shut-down and then ends the process. Called by mem_done with at
// least one block left and no other thread's list in existence, so it locks nothing.
static void leak_report(void)
{
	uint64_t count = 0, bytes = 0;
	for (mem_link *k = global_list.blocks_anchor.next; k != &global_list.blocks_anchor; k = k->next) {
		count++;
		bytes += container_of(k, debug_header, link)->size;
	}
	if (count > 0xffffffffULL)
		internal(file_line, "too many memory leaks");
	// From the platform allocator, because a block of this layer would add itself to the chain
	// being reported.
	debug_header **headers = static_cast<debug_header **>(malloc(count * sizeof(debug_header *)));
	uint8_t *reachable = static_cast<uint8_t *>(calloc(count, 1));
	if (!headers || !reachable)
		fatal("out of memory for the leak report");
	size_t n = 0;
	for (mem_link *k = global_list.blocks_anchor.next; k != &global_list.blocks_anchor; k = k->next)
		headers[n++] = container_of(k, debug_header, link);
	link_init(&global_list.blocks_anchor);
	// Sorted by address for the binary search below.
	qsort(headers, n, sizeof(debug_header *), compare_header_address);

	for (size_t i = 0; i < n; i++) {
		debug_header *h = headers[i];
		// Too small to hold one 4-byte word.
		if (h->size <= 3)
			continue;
		const char *user = user_of(h);
		for (size_t w = 0; w + 4 <= h->size; w += 4) {
			uint32_t v;
			memcpy(&v, user + w, 4);
			// Clears the lowest bit, so a pointer stored with that bit set as a tag still matches;
			// block addresses are even. The comparison uses the low 32 bits of the address.
			v &= ~1U;
			size_t lo = 0, hi = n;
			while (lo < hi) {
				size_t mid = (lo + hi) / 2;
				uint32_t a = (uint32_t)(uintptr_t)user_of(headers[mid]);
				if (a == v) {
					// Reachable means that some leaked block holds this address, possibly the
					// block itself. Two blocks pointing at each other are both marked.
					reachable[mid] = 1;
					break;
				}
				if (a < v)
					lo = mid + 1;
				else
					hi = mid;
			}
		}
	}

	static const size_t prefix_len = 13; // "memory leak: "
	char line[4096];
	// The first pass prints blocks whose address was found in no leaked block, the second pass the
	// rest. The former are usually the place to start, as the others often leaked only because
	// their holder did.
	for (int pass = 0; pass < 2; pass++) {
		debug("%sreachable blocks:", pass ? "" : "un");
		size_t len = 0;
		line[0] = 0;
		for (size_t i = 0; i < n; i++) {
			if (reachable[i] != pass)
				continue;
			char entry[1024];
			int el = snprintf(entry, sizeof entry, "%lx:%lu @ %s", (unsigned long)(uintptr_t)user_of(headers[i]),
				(unsigned long)headers[i]->size, headers[i]->position);
			if (el < 0)
				continue;
			size_t elen = (size_t)el < sizeof entry ? (size_t)el : sizeof entry - 1;
			// Keeps a line within 159 characters, prefix included. With 100 collected and an entry
			// of 50, 13 + 100 + 50 + 2 is 165, so the collected part goes out first. An entry that
			// is too long by itself still gets its own line.
			if (len && prefix_len + len + elen + 2 > 159)
				leak_line_flush(line, &len);
			if (len + 2 + elen + 1 > sizeof line)
				leak_line_flush(line, &len);
			if (len) {
				memcpy(line + len, ", ", 2);
				len += 2;
			}
			memcpy(line + len, entry, elen);
			len += elen;
			line[len] = 0;
		}
		leak_line_flush(line, &len);
	}
	free(headers);
	free(reachable);
	internal(file_line, "memory leak (%llu blocks, %llu bytes)", (unsigned long long)count, (unsigned long long)bytes);
}

/* Per-thread lists at shut-down */

static void mem_per_thread_free(memory_list *l)
{
	// Merges a retired list into the global one. It runs with memory_threads_initialized already
	// cleared, so the global list is changed without its mutex.
	if (global_list.bytes + l->bytes < global_list.bytes || global_list.blocks + l->blocks < global_list.blocks)
		internal(file_line, "mem_per_thread_free: memory counters underflow: %llu, %llu < %llu, %llu",
			(unsigned long long)global_list.bytes, (unsigned long long)global_list.blocks,
			(unsigned long long)l->bytes, (unsigned long long)l->blocks);
	global_list.bytes += l->bytes;
	global_list.blocks += l->blocks;
	if (memory_debug & MEMORY_DEBUG_PROFILE) {
		// Adds the whole count of each size at once, so the histogram printed by mem_done covers
		// the ended threads too.
		for (size_t i = 0; i < l->hist_capacity; i++)
			if (l->histogram[i].count)
				histogram_add(&global_list, i, l->histogram[i].count, l->histogram[i].position);
		free(l->histogram);
		l->histogram = nullptr;
	}
	while (!link_empty(&l->blocks_anchor)) {
		mem_link *k = l->blocks_anchor.next;
		debug_header *h = container_of(k, debug_header, link);
		if (h->owner != l)
			internal(file_line, "mem_per_thread_free: block is on wrong list: %p != %p (block allocated at %s)",
				static_cast<void *>(h->owner), static_cast<void *>(l), h->position);
		link_remove(k);
		link_insert_after(&global_list.blocks_anchor, k);
		// The old list is about to be freed, and a later free of this block must take its size off
		// the global counters, to which it has just been added.
		h->owner = &global_list;
	}
	mutex_done(&l->m);
	// The list was allocated while the thread's key pointed to the global list, so it is itself a
	// block on the global chain and has to be freed to leave the counters at zero.
	mem_free_aligned_position(l, file_line);
}

/* Options */

static bool word_is(const char *item, size_t length, const char *word)
{
	// The item is a piece of a longer option string and need not end in a zero byte. Testing the
	// length first keeps memcmp within both texts.
	return strlen(word) == length && !memcmp(item, word, length);
}

// Adds to the flags already set, so options can be combined; a null item turns on the four
// checking modes but not profiling. False means the word is not one of this layer's.
bool mem_enable_debugging_option(const char *item, size_t length)
{
	if (!item)
		memory_debug |= MEMORY_DEBUG_MAGIC | MEMORY_DEBUG_REDZONE | MEMORY_DEBUG_FILL | MEMORY_DEBUG_LEAK;
	else if (word_is(item, length, "magic"))
		memory_debug |= MEMORY_DEBUG_MAGIC;
	else if (word_is(item, length, "redzone"))
		memory_debug |= MEMORY_DEBUG_REDZONE;
	else if (word_is(item, length, "fill"))
		memory_debug |= MEMORY_DEBUG_FILL;
	else if (word_is(item, length, "leak"))
		memory_debug |= MEMORY_DEBUG_LEAK;
	else if (word_is(item, length, "memory"))
		memory_debug |= MEMORY_DEBUG_MAGIC | MEMORY_DEBUG_REDZONE | MEMORY_DEBUG_FILL | MEMORY_DEBUG_LEAK;
	else
		return false;
	return true;
}

bool mem_al_enable_profile(const char *item, size_t length)
{
	if (!item || word_is(item, length, "memory")) {
		memory_debug |= MEMORY_DEBUG_PROFILE;
		return true;
	}
	return false;
}

void mem_al_set_system_malloc(const char *)
{
	amalloc_enabled = 0;
}

void mem_al_set_ptrcomp(const char *)
{
}

/* Lifecycle */

void mem_init(void)
{
	// Must run before the first allocation in list mode, since inserting into a chain whose anchor
	// still holds null pointers would crash.
	if (list_mode()) {
		link_init(&global_list.blocks_anchor);
		global_list.bytes = 0;
		global_list.blocks = 0;
	}
	if (memory_debug & MEMORY_DEBUG_PROFILE) {
		global_list.histogram = histogram_new();
		global_list.hist_capacity = 2;
	}
	memory_threads_initialized = 0;
	link_init(&global_list.used);
	link_init(&global_list.retired);
}

void mem_init_multithreaded(void)
{
	if (memory_threads_initialized)
		internal(file_line, "mem_init_multithreaded: memory_threads_initialized already set");
	// Without list mode the flag stays zero, so fill bytes come from the global counter and no
	// thread gets a list.
	if (!list_mode())
		return;
	mutex_init(&global_list.m);
	mutex_init(&report_mutex);
	tls_init(&memory_fill);
	tls_init(&memory_list_key);
	link_init(&global_list.retired);
	// The calling thread stays on the global list, where its earlier blocks already are.
	tls_set(&memory_list_key, &global_list);
	// Set last: from here on the mutexes and keys prepared above are used.
	memory_threads_initialized = 1;
}

void mem_done_multithreaded(void)
{
	if ((bool)memory_threads_initialized != list_mode())
		internal(file_line, "mem_done_multithreaded: memory_threads_initialized %sset", memory_threads_initialized ? "" : "not ");
	if (!list_mode())
		return;
	// Cleared before the keys and mutexes go away, so that the allocations and frees below use the
	// global list and the global fill counter without touching them.
	memory_threads_initialized = 0;
	tls_done(&memory_list_key);
	while (!link_empty(&global_list.retired)) {
		mem_link *k = global_list.retired.prev;
		link_remove(k);
		mem_per_thread_free(container_of(k, memory_list, retired));
	}
	// A list still on this chain belongs to a thread whose destructor has not run, so threads have
	// to be finished before this call.
	if (!link_empty(&global_list.used))
		internal(file_line, "mem_done_multithreaded: used_list is not empty");
	tls_done(&memory_fill);
	mutex_done(&report_mutex);
	mutex_done(&global_list.m);
}

void mem_done(void)
{
	if (memory_threads_initialized)
		internal(file_line, "mem_done: memory_threads_initialized set");
	if (memory_debug & MEMORY_DEBUG_LEAK) {
		// leak_report does not return; the counter check below is reached only with an empty
		// chain, where both counters must be zero.
		if (!link_empty(&global_list.blocks_anchor))
			leak_report();
		if (global_list.bytes || global_list.blocks)
			internal(file_line, "mem_done: memory counters leaked: %llu, %llu",
				(unsigned long long)global_list.bytes, (unsigned long long)global_list.blocks);
	}
	if (memory_debug & MEMORY_DEBUG_PROFILE) {
		// One line per size that occurred, in decimal and hexadecimal, with its number of
		// allocations and resizes and one sampled position.
		for (size_t i = 0; i < global_list.hist_capacity; i++)
			if (global_list.histogram[i].count)
				debug("%llu(%llx) : %llu\t\t%s", (unsigned long long)i, (unsigned long long)i,
					(unsigned long long)global_list.histogram[i].count, global_list.histogram[i].position);
		free(global_list.histogram);
		global_list.histogram = nullptr;
		global_list.hist_capacity = 0;
	}
}
