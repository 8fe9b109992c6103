// Stack chunks, frames and stack traces.
#include "data/stack.h"
#include "data/data.h"
#include "data/frame.h"
#include "data/reuse.h"

#include <cstdio>
#include <cstring>

#include "os/thread.h"

#define CHUNK_FIXED_BYTES (STACK_CHUNK_WORDS * 4 + sizeof(struct frame_header))

// ---------------------------------------------------------------- per-thread reuse

// Every spark allocates a stack chunk of the smallest size, an execution
// control, a one-result thunk and mostly a boxed number, and frees them when
// its part ends: each thread keeps a few of them for reuse instead of going
// through the allocator each time. A thread empties its cache when it exits,
// the main thread at u_data_done, both before the allocation layer looks for
// leaks. Bare threads have no thread record to run an exit hook and do not
// cache. In the debugging modes a block is checked as a free would check it
// before it is kept.

#define CACHE_CHUNK_BYTES 1024
#define CACHE_CHUNK_SLOTS ((CACHE_CHUNK_BYTES - CHUNK_FIXED_BYTES) / 4)
#define CACHE_THUNK_BYTES (DATA_PAYLOAD_OFFSET + offsetof(struct thunk_call, results) + sizeof(struct thunk_result))

const size_t data_cache_block_bytes[DATA_CACHE_KINDS] = {
	CACHE_CHUNK_BYTES, sizeof(struct execution_control), DATA_CACHE_FLAT_BYTES, CACHE_THUNK_BYTES,
};

__thread struct data_thread_cache data_cache;
uint8_t data_cache_enabled;

namespace {

__thread tls_destructor cache_hook;

void cache_release(data_thread_cache *c)
{
	for (unsigned k = 0; k < DATA_CACHE_KINDS; k++) {
		while (c->n[k]) {
			void *b = c->blocks[k][--c->n[k]];
			DATA_CACHE_UNPOISON(b, data_cache_block_bytes[k]);
			if (k == DATA_CACHE_CONTROL)
				mem_free(b);
			else
				mem_free_aligned(b);
		}
	}
}

void cache_thread_exit(tls_destructor *)
{
	data_thread_cache *c = &data_cache;
	c->state = 2;
	cache_release(c);
}

}

bool data_cache_keep_slow(unsigned kind, void *block)
{
	data_thread_cache *c = &data_cache;
	if (c->n[kind] >= DATA_CACHE_MAX || !__atomic_load_n(&data_cache_enabled, __ATOMIC_RELAXED))
		return false;
	// The memory profile counts every allocation at its site: a reused block
	// would hide the allocations of a loop.
	if (memory_debug & MEMORY_DEBUG_PROFILE)
		return false;
	if (c->state != 1) {
		if (c->state || !thread_self())
			return false;
		tls_destructor(&cache_hook, cache_thread_exit);
		c->state = 1;
	}
	if (memory_debug) {
		if (kind == DATA_CACHE_CONTROL)
			mem_verify_position(block, file_line);
		else
			mem_verify_aligned_position(block, file_line);
	}
	DATA_CACHE_POISON(block, data_cache_block_bytes[kind]);
	c->blocks[kind][c->n[kind]++] = block;
	return true;
}

void data_cache_enable(bool on)
{
	__atomic_store_n(&data_cache_enabled, (uint8_t)on, __ATOMIC_RELAXED);
	if (!on)
		cache_release(&data_cache);
}

static void stack_overflow(mayfail_t mayfail)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "stack allocation size overflow");
}

static frame_header *chunk_sentinel(struct stack_chunk *chunk)
{
	return (frame_header *)(chunk->slots + chunk->n_slots);
}

static void chunk_set_sentinel(struct stack_chunk *chunk)
{
	frame_header *h = chunk_sentinel(chunk);
	h->function = u_top_frame_marker;
	h->return_ip = 0;
	h->timestamp = 0;
	h->available_slots = chunk->n_slots;
	h->call_kind = 0;
}

static void *chunk_block(size_t size, mayfail_t mayfail, const char *position)
{
	if (__builtin_expect(data_hooks.stack_chunk_block_alloc != nullptr, 0))
		return data_hooks.stack_chunk_block_alloc(size, mayfail, position);
	return mem_align_position(size, 4, mayfail, position);
}

struct stack_chunk *stack_chunk_alloc(size_t bytes, bool exact, mayfail_t mayfail)
{
	if (bytes > 0xFFFFFFFFu - CHUNK_FIXED_BYTES) {
		stack_overflow(mayfail);
		return nullptr;
	}
	size_t need = bytes + CHUNK_FIXED_BYTES, size = need;
	struct stack_chunk *chunk = nullptr;
	if (!exact && need <= CACHE_CHUNK_BYTES) {
		chunk = (struct stack_chunk *)data_cache_take(DATA_CACHE_CHUNK);
		if (chunk) {
			chunk->n_slots = CACHE_CHUNK_SLOTS;
			goto got;
		}
	}
	if (!exact) {
		size = CACHE_CHUNK_BYTES;
		while (size < need) {
			if (size > 0x7FFFFFFFu) {
				size = 0;
				break;
			}
			size <<= 1;
		}
		if (size)
			chunk = (struct stack_chunk *)chunk_block(size, MAYFAIL_SILENT, file_line);
		if (!chunk) {
			// The doubled block is not to be had: the stack is near the end
			// of the address space. A chunk of just the needed size would be
			// outgrown by the next call, each call then copying the whole
			// stack to a chunk one frame larger; with an eighth more room the
			// copies stay a few, and when even that cannot be had the
			// request fails.
			size = need + (bytes / 8 < 0xFFFFFFFFu - need ? bytes / 8 : 0xFFFFFFFFu - need);
			chunk = (struct stack_chunk *)chunk_block(size, mayfail, file_line);
		}
	} else {
		chunk = (struct stack_chunk *)chunk_block(need, mayfail, file_line);
	}
	if (!chunk)
		return nullptr;
	chunk->n_slots = (uint32_t)((size - CHUNK_FIXED_BYTES) / 4);
got:
	chunk->ex = nullptr;
	chunk->result = 0;
	chunk_set_sentinel(chunk);
	return chunk;
}

void u_stack_free(struct stack_chunk *chunk)
{
	// A chunk of that many slots is a block of the cached size, however it was made.
	if (chunk->n_slots == CACHE_CHUNK_SLOTS && data_cache_keep(DATA_CACHE_CHUNK, chunk))
		return;
	mem_free_aligned(chunk);
}

static frame_s *chunk_sentinel_frame(struct stack_chunk *chunk)
{
	return frame_from_header(chunk_sentinel(chunk));
}

frame_s *u_stack_alloc(struct execution_control *ex, struct data *function, mayfail_t mayfail)
{
	struct data_function *fn = da(function, function);
	struct stack_chunk *chunk = stack_chunk_alloc((size_t)fn->frame_slots * 4, fn->exact_stack, mayfail);
	if (!chunk)
		return nullptr;
	chunk->ex = ex;
	if (ex)
		ex->stack = chunk;
	frame_s *f = chunk_sentinel_frame(chunk) - fn->frame_slots;
	frame_header *h = frame_get_header(f);
	h->function = function;
	h->available_slots = chunk->n_slots - fn->frame_slots;
	// The bytes after call_kind name a compiled caller's landing, which a
	// chunk's first frame never has.
	h->pad_[0] = h->pad_[1] = h->pad_[2] = 0;
	return f;
}

// Sets available_slots of every frame from fp up to the chunk's sentinel.
static void chunk_recompute_available(struct stack_chunk *chunk, frame_s *fp, frame_s **last)
{
	frame_s *prev = nullptr;
	for (frame_s *f : frame_chain(fp)) {
		frame_header *h = frame_get_header(f);
		h->available_slots = (uint32_t)((frame_t *)h - chunk->slots);
		prev = f;
	}
	if (last)
		*last = prev;
}

frame_s *u_stack_expand(frame_s *fp, struct data *function, mayfail_t mayfail)
{
	struct stack_chunk *old = frame_stack_chunk(fp);
	if (!old->ex)
		internal(file_line, "stack_expand: the stack chunk has no execution control");
	uint32_t fs = da(function, function)->frame_slots;
	uint32_t used = old->n_slots - frame_get_header(fp)->available_slots;
	uint64_t bytes = ((uint64_t)used + fs) * 4;
	if (bytes > 0xFFFFFFFFu) {
		stack_overflow(mayfail);
		return nullptr;
	}
	struct stack_chunk *chunk = stack_chunk_alloc((size_t)bytes, false, mayfail);
	if (!chunk)
		return nullptr;
	frame_t *from = (frame_t *)frame_get_header(fp);
	frame_t *to = chunk->slots + chunk->n_slots - used;
	memcpy(to, from, (size_t)used * 4);
	chunk->ex = old->ex;
	chunk->result = old->result;
	chunk->ex->stack = chunk;
	u_stack_free(old);
	frame_s *new_fp = to + FRAME_HEADER_SLOTS;
	frame_s *g = new_fp - fs;
	frame_get_header(g)->function = function;
	chunk_recompute_available(chunk, g, nullptr);
	return g;
}

frame_s *u_stack_split(frame_s *from_fp, frame_s *to_fp, frame_s **high, mayfail_t mayfail)
{
	size_t slots = (size_t)(to_fp - from_fp);
	// Just the frames: a tick splits every frame of a long chain of calls
	// off its caller, most of them then only waiting for their callee's
	// results, and a chunk of the smallest rounded size (1 KiB) each made a
	// deep recursion cost a kilobyte a frame. A part that calls again grows
	// its chunk like any stack.
	struct stack_chunk *chunk = stack_chunk_alloc(slots * 4, true, mayfail);
	if (!chunk)
		return nullptr;
	frame_t *to = chunk->slots + chunk->n_slots - slots;
	memcpy(to, frame_get_header(from_fp), slots * 4);
	frame_s *new_fp = to + FRAME_HEADER_SLOTS;
	chunk_recompute_available(chunk, new_fp, high);
	return new_fp;
}

void frame_release_owned(frame_s *fp, const struct data_function *f, bool flat_only)
{
	uint32_t n = f->frame_slots - FRAME_HEADER_SLOTS;
	const frame_t *words = fp;
	// A word of four flag bytes at a time: most are zero.
	for (uint32_t i = 0; i < (n + 3) / 4; i++) {
		if (!words[i])
			continue;
		for (uint32_t s = 4 * i; s < 4 * i + 4 && s < n; s++) {
			// The slots of the flag bytes hold no value.
			if (!frame_test_flag(fp, s) || s < f->n_bitmap_slots)
				continue;
			if (flat_only) {
				const struct type *t = f->slot_types[s];
				if (!t || !TYPE_TAG_IS_FLAT(t->tag))
					continue;
			}
			frame_release_slot(fp, s);
		}
	}
}

void frame_release_pointers(frame_s *fp)
{
	frame_release_owned(fp, da(frame_get_function(fp), function), false);
}

// ---------------------------------------------------------------- traces

void u_stack_trace_init(struct stack_trace *st)
{
	st->trace = nullptr;
	st->trace_n = 0;
}

void u_stack_trace_free(struct stack_trace *st)
{
	if (st->trace)
		mem_free(st->trace);
	st->trace = nullptr;
	st->trace_n = 0;
}

bool u_stack_trace_get_location(struct data *function, uint32_t ip_rel, struct stack_trace_entry *result)
{
	struct data_function *fn = da(function, function);
	if (!fn->lp_size)
		return false;
	// The last entry strictly below the position; the first when there is none.
	uint32_t lo = 0, hi = fn->lp_size;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (fn->lp[mid].ip < ip_rel)
			lo = mid + 1;
		else
			hi = mid;
	}
	uint32_t idx = lo ? lo - 1 : 0;
	result->md = fn->module_designator;
	result->function_name = fn->function_name;
	result->line = fn->lp[idx].line;
	return true;
}

void u_stack_trace_capture(struct stack_trace *st, frame_s *fp, const code_t *ip, size_t max_depth)
{
	if (!fp)
		return;
	if (max_depth == (size_t)-1)
		max_depth = 0;
	st->trace_n = 0;
	st->trace = (struct stack_trace_entry *)mem_alloc_position(0, MAYFAIL_SILENT, file_line);
	if (!st->trace)
		return;
	frame_s *callee = nullptr;
	for (frame_s *f : frame_chain(fp)) {
		// A caller is at the point its callee returns to.
		if (callee)
			ip = frame_return_point(callee);
		struct data *function = frame_get_function(f);
		struct stack_trace_entry e;
		if (u_stack_trace_get_location(function, (uint32_t)(ip - da(function, function)->code), &e)) {
			void *n = mem_realloc_position(st->trace, (st->trace_n + 1) * sizeof(struct stack_trace_entry), MAYFAIL_SILENT, file_line);
			if (!n)
				break;
			st->trace = (struct stack_trace_entry *)n;
			st->trace[st->trace_n++] = e;
			if (max_depth && st->trace_n >= max_depth)
				break;
		}
		// A spark's callee reports its own frames only, whether the spark
		// was split off its caller yet or still runs in its caller's chunk.
		uint8_t kind = frame_get_header(f)->call_kind;
		if (kind == CALL_KIND_SPARK || kind == CALL_KIND_WEAKSPARK)
			break;
		callee = f;
	}
	if (!st->trace_n) {
		u_stack_trace_free(st);
		return;
	}
	void *n = mem_realloc_position(st->trace, st->trace_n * sizeof(struct stack_trace_entry), MAYFAIL_SILENT, file_line);
	if (n)
		st->trace = (struct stack_trace_entry *)n;
}

char *u_stack_trace_string(struct stack_trace *st, mayfail_t mayfail)
{
	size_t total = 1;
	char num[16];
	for (size_t i = 0; i < st->trace_n; i++) {
		const struct stack_trace_entry *e = &st->trace[i];
		total += 1 + (e->md ? e->md->name_len : 0) + 3 + strlen(e->function_name) + 1 +
			 (size_t)snprintf(num, sizeof num, "%u", (unsigned)e->line) + 1;
	}
	char *s = (char *)mem_alloc_position(total, mayfail, file_line);
	if (!s)
		return nullptr;
	char *p = s;
	for (size_t i = 0; i < st->trace_n; i++) {
		const struct stack_trace_entry *e = &st->trace[i];
		*p++ = ' ';
		if (e->md) {
			memcpy(p, e->md->name, e->md->name_len);
			p += e->md->name_len;
		}
		memcpy(p, " : ", 3);
		p += 3;
		size_t l = strlen(e->function_name);
		memcpy(p, e->function_name, l);
		p += l;
		*p++ = ':';
		p += snprintf(p, sizeof num, "%u", (unsigned)e->line);
		*p++ = '\n';
	}
	*p = 0;
	return s;
}

void u_stack_trace_print(struct stack_trace *st)
{
	char *s = u_stack_trace_string(st, MAYFAIL_SILENT);
	if (!s)
		return;
	size_t l = strlen(s);
	if (l) {
		s[l - 1] = 0;
		stderr_msg("stack trace:");
		stderr_msg("%s", s);
	}
	mem_free(s);
}
