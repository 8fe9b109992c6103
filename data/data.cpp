// Data objects and thunks: constructors, exceptions, references and freeing.
#include "data/data.h"
#include "base/race.h"
#include "data/data-save.h"
#include "data/frame.h"
#include "data/reuse.h"

#include <cstring>

#include "os/addrlock.h"
#include "os/iomux.h"
#include "os/timer.h"

// Dispatches work on reference-counted blocks by their tag, so that data and thunks can be handled
// alike. Constructors return a block whose reference belongs to the caller. u_pointer_dereference_
// gives references back and, at the last one, asks get_sub for the children one by one before it
// calls free_object, while u_data_save goes through save. u_data_init must fill the rows before
// objects are dropped or saved, and u_data_done comes after their last use.
struct data_method data_methods[TAG_N];
struct module_function u_out_of_memory_ptr;
// Counts blackholes whose last reference went away. blackhole_dereference_locked raises it, and
// u_data_done insists on zero.
uint32_t n_dereferenced;

// Allocated ahead in u_data_init, so that an exception can still be returned when there is no
// memory for a new one.
static struct thunk *out_of_memory_thunk;
static bool data_initialized;

// The sentinel's function word: a function_data-shaped object whose
// code-generator word holds a thunk pointer, so generated code sees no
// machine code above the first frame of a chunk.
alignas(16) static unsigned char top_frame_marker_storage[data_function_offset];
struct data *u_top_frame_marker = (struct data *)top_frame_marker_storage;

// ---------------------------------------------------------------- allocation

static void *data_alloc_block(size_t size, size_t align, bool clear, mayfail_t mayfail, const char *position)
{
	void *p = clear ? mem_calign_position(size, align, mayfail, file_line)
			: mem_align_position(size, align, mayfail, file_line);
	if (__builtin_expect(!p, 0))
		return nullptr;
	// The lowest bit of a pointer_t is its tag, so a block at an odd address could not be told
	// from a tagged one.
	if (__builtin_expect((uintptr_t)p & 1, 0))
		fatal("the allocator returned pointer %p that is not compatible with tag %llu", p, 1ULL);
	mem_set_position(p, position);
	return p;
}

static struct data *data_init_header(void *p, uint8_t tag)
{
	struct data *d = (struct data *)p;
	refcount_init(&d->refcount_);
	d->tag = tag;
	return d;
}

static void data_free_block(void *p)
{
	mem_free_aligned(p);
}

// A call, result or result-reference thunk: a block of one result goes to the
// thread's cache (its size depends only on the number of results, which no
// thunk changes after thunk_alloc).
static void free_thunk_call(void *obj)
{
	if (tk_call((struct thunk *)obj)->n_results == 1 && data_cache_keep(DATA_CACHE_THUNK, obj))
		return;
	data_free_block(obj);
}

// Whether a flat block freed with this type goes to the thread's cache: every
// flat of up to 4 bytes is allocated as a block of DATA_CACHE_FLAT_BYTES.
static inline bool flat_cacheable(uint8_t type)
{
	// The tag test comes first because it bounds the index into type_builtin.
	return type < TYPE_TAG_BUILTIN_N && type_builtin[type].size <= 4;
}

struct data *u_data_alloc_flat_mayfail(uint8_t type, const unsigned char *flat, size_t size, mayfail_t mayfail, const char *position)
{
	void *p;
	// Sizes up to 4 share one block size, so a cached block fits whatever it held before: the
	// block of a 1-byte flat can serve a 4-byte one.
	if (size <= 4) {
		p = data_cache_take(DATA_CACHE_FLAT);
		if (p)
			mem_set_position(p, position);
		else
			p = data_alloc_block(DATA_CACHE_FLAT_BYTES, 4, false, mayfail, position);
	} else {
		p = data_alloc_block(DATA_PAYLOAD_OFFSET + offsetof(struct data_flat, flexible_array) + size, 4, false, mayfail, position);
	}
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_flat);
	da(d, flat)->data_type = type;
	memcpy(da_flat(d), flat, size);
	return d;
}

struct data *u_data_alloc_longint_mayfail(unsigned bits, mayfail_t mayfail, const char *position)
{
	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct data_longint), 2, false, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_longint);
	// free_longint is the counterpart that releases the limbs reserved here.
	mpz_init2(&da(d, longint)->mp, bits);
	return d;
}

struct data *u_data_alloc_record_mayfail(const struct record_definition *def, mayfail_t mayfail, const char *position)
{
	// At least 2, to keep the tag bit clear even for a record that would be content with 1.
	size_t align = def->alignment > 2 ? def->alignment : 2;
	// Computed in 64 bits, so that a huge slot count is caught by the test instead of wrapping to
	// a small block.
	uint64_t bytes = (uint64_t)data_record_offset + 4 * (uint64_t)def->n_slots;
	if (bytes > 0xFFFFFFFFu) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "record allocation size overflow");
		return nullptr;
	}
	void *p = data_alloc_block((size_t)bytes, align, false, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_record);
	// The slots and their flags are not set here. They must be before the record is dropped or
	// saved, because get_sub_record and save_record go by the flags.
	da(d, record)->definition = def;
	return d;
}

struct data *u_data_alloc_option_mayfail(mayfail_t mayfail, const char *position)
{
	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct data_option), 2, false, mayfail, position);
	if (!p)
		return nullptr;
	// The pointer is left unset. The caller must store one, or 0 for an empty option, before the
	// object is dropped.
	return data_init_header(p, DATA_TAG_option);
}

// The capacity that a block of `usable` bytes gives to elements of `el` bytes
// after `before` bytes of header; -1 when it cannot be used.
static int_fast32_t capacity_from_usable(size_t usable, size_t before, size_t el)
{
	// Callers take the result only when it exceeds the count they asked for, so -1 leaves their
	// count as it is. The test also keeps a zero element size away from the division.
	if (!el || usable < before)
		return -1;
	size_t n = usable - before;
	// Powers of two are shifted instead of divided. 40 usable bytes after a 16-byte header leave
	// 24, which is 24 >> 2 = 6 elements of 4 bytes or 24 / 3 = 8 of 3 bytes.
	if (!(el & (el - 1)))
		n >>= __builtin_ctz(el);
	else
		n /= el;
	if ((int32_t)n < 0)
		return -1;
	return (int_fast32_t)n;
}

static bool array_flat_bytes(const struct type *t, int_fast32_t n_allocated, size_t *bytes)
{
	uint64_t b = (uint64_t)(uint32_t)n_allocated * t->size;
	if ((uint32_t)n_allocated > 0x7FFFFF) {
		if (b + data_array_offset > 0xFFFFFFFFu)
			return false;
	}
	// Even an empty array gets 4 bytes of element space; one 1-byte element asks for 4 as well.
	if (b < 4)
		b = 4;
	*bytes = (size_t)b + data_array_offset;
	return true;
}

struct data *u_data_alloc_array_flat_mayfail(const struct type *type, int_fast32_t n_allocated, int_fast32_t n_used, bool clear, mayfail_t mayfail, const char *position)
{
	size_t bytes;
	if (!array_flat_bytes(type, n_allocated, &bytes)) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "flat array allocation size overflow");
		return nullptr;
	}
	void *p = data_alloc_block(bytes, 4, clear, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_array_flat);
	// A non-empty array created full keeps its exact capacity. Otherwise the room that the
	// allocator rounded up to is added, also when both counts are 0.
	if (!(n_allocated == n_used && n_used != 0)) {
		int_fast32_t cap = capacity_from_usable(mem_size_aligned_position(p, bytes, file_line), data_array_offset, type->size);
		if (cap > n_allocated)
			n_allocated = cap;
	}
	da(d, array_flat)->n_allocated_entries = (uint32_t)n_allocated;
	da(d, array_flat)->n_used_entries = (uint32_t)n_used;
	da(d, array_flat)->type = type;
	return d;
}

bool u_data_realloc_array_flat_mayfail(struct data *d, int_fast32_t n_allocated, const char *position)
{
	const struct type *t = da(d, array_flat)->type;
	size_t bytes;
	if (!array_flat_bytes(t, n_allocated, &bytes))
		return false;
	// The resize reports success but no new address, so d stays valid either way. On false the
	// header is untouched.
	if (!mem_realloc_aligned_position(d, bytes, position))
		return false;
	// Shrinking to exactly the used count claims no spare room.
	if ((uint32_t)n_allocated != da(d, array_flat)->n_used_entries) {
		int_fast32_t cap = capacity_from_usable(mem_size_aligned_position(d, bytes, file_line), data_array_offset, t->size);
		if (cap > n_allocated)
			n_allocated = cap;
	}
	da(d, array_flat)->n_allocated_entries = (uint32_t)n_allocated;
	return true;
}

struct data *u_data_alloc_array_slice_mayfail(struct data *base, unsigned char *data, int_fast32_t start, int_fast32_t len, mayfail_t mayfail, const char *position)
{
	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_slice), 2, false, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_array_slice);
	// Base has to be an array_flat, as its header is read here. The slice takes a reference of its
	// own, which keeps the elements alive, and the caller's reference is not consumed.
	const struct type *t = da(base, array_flat)->type;
	data_reference(base);
	da(d, array_slice)->n_entries = (uint32_t)len;
	da(d, array_slice)->reference = pointer_data(base);
	da(d, array_slice)->type = t;
	// Stored lower by data_array_offset, so that adding this offset gives the first element, just
	// as it does from the start of an array_flat. Start 3 with 4-byte elements gives data + 12 -
	// data_array_offset.
	da(d, array_slice)->flat_data_minus_data_array_offset = data + (size_t)start * t->size - data_array_offset;
	return d;
}

static void pointers_overflow(uint64_t n, mayfail_t mayfail)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
		      "allocation size overflow: %llu + %llu * %llu",
		      (unsigned long long)(DATA_PAYLOAD_OFFSET + offsetof(struct data_array_pointers, pointer_array)),
		      (unsigned long long)n, 4ULL);
}

struct data *u_data_alloc_array_pointers_mayfail(int_fast32_t n_allocated, int_fast32_t n_used, mayfail_t mayfail, const char *position)
{
	const size_t before = DATA_PAYLOAD_OFFSET + offsetof(struct data_array_pointers, pointer_array);
	// The largest accepted count, 0x3FFFFFFA, takes 0xFFFFFFE8 bytes and leaves 23 for the header
	// before 32 bits overflow, so a longer header would need a lower limit. A negative count
	// becomes large by the cast and is caught too.
	if ((uint32_t)n_allocated >= 0x3FFFFFFBu) {
		pointers_overflow((uint32_t)n_allocated, mayfail);
		return nullptr;
	}
	size_t bytes = before + 4 * (size_t)n_allocated;
	void *p = data_alloc_block(bytes, 2, false, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_array_pointers);
	// Entries may later start further in, so they are reached through pointer. The used entries
	// are not initialised here; the caller must fill them before the array is dropped.
	da(d, array_pointers)->pointer = da(d, array_pointers)->pointer_array;
	if (!(n_allocated == n_used && n_used != 0)) {
		int_fast32_t cap = capacity_from_usable(mem_size_aligned_position(p, bytes, file_line), before, 4);
		if (cap > n_allocated)
			n_allocated = cap;
	}
	da(d, array_pointers)->n_allocated_entries = (uint32_t)n_allocated;
	da(d, array_pointers)->n_used_entries = (uint32_t)n_used;
	return d;
}

bool u_data_realloc_array_pointers_mayfail(struct data *d, int_fast32_t n_allocated, mayfail_t mayfail, const char *position)
{
	// Measured from pointer rather than from the fixed header, because entries may start further
	// in. With 2 places skipped, before is 8 bytes larger and n_allocated still counts from
	// pointer on.
	size_t before = (size_t)((char *)da(d, array_pointers)->pointer - (char *)d);
	uint64_t bytes = before + 4 * (uint64_t)(uint32_t)n_allocated;
	if (bytes > 0xFFFFFFFFu) {
		pointers_overflow((uint32_t)n_allocated, mayfail);
		return false;
	}
	if (!mem_realloc_aligned_position(d, (size_t)bytes, position))
		return false;
	if ((uint32_t)n_allocated != da(d, array_pointers)->n_used_entries) {
		int_fast32_t cap = capacity_from_usable(mem_size_aligned_position(d, (size_t)bytes, file_line), before, 4);
		if (cap > n_allocated)
			n_allocated = cap;
	}
	da(d, array_pointers)->n_allocated_entries = (uint32_t)n_allocated;
	return true;
}

struct data *u_data_alloc_array_same_mayfail(array_index n_entries, mayfail_t mayfail, const char *position)
{
	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_same), 2, false, mayfail, position);
	if (!p) {
		// The index is consumed on failure too, so the caller must not free it again.
		index_free(n_entries);
		return nullptr;
	}
	struct data *d = data_init_header(p, DATA_TAG_array_same);
	da(d, array_same)->n_entries = n_entries;
	// 0 marks the element as not yet set; get_sub_array_same then finds nothing to drop.
	da(d, array_same)->pointer = 0;
	return d;
}

// On failure both parts stay with the caller.
struct data *u_data_alloc_array_incomplete(struct data *first, pointer_t next, mayfail_t mayfail, const char *position)
{
	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct data_array_incomplete), 2, false, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_array_incomplete);
	// The caller's references to both parts are taken over without being counted again.
	da(d, array_incomplete)->first = pointer_data(first);
	da(d, array_incomplete)->next = next;
	return d;
}

struct data *u_data_alloc_function_reference_mayfail(uint32_t n_curried_arguments, mayfail_t mayfail, const char *position)
{
	const size_t before = DATA_PAYLOAD_OFFSET + offsetof(struct data_function_reference, arguments);
	if (n_curried_arguments >= 0x1FFFFFFEu) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
			      "allocation size overflow: %llu + %llu * %llu",
			      (unsigned long long)before, (unsigned long long)n_curried_arguments,
			      (unsigned long long)sizeof(struct function_argument));
		return nullptr;
	}
	// Zeroed: empty argument places hold no pointer, so freeing a partly
	// filled reference is safe.
	void *p = data_alloc_block(before + sizeof(struct function_argument) * n_curried_arguments, 2, true, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_function_reference);
	da(d, function_reference)->n_curried_arguments = n_curried_arguments;
	return d;
}

struct data *u_data_alloc_resource_mayfail(size_t size, bool (*close)(struct data *), mayfail_t mayfail, const char *position)
{
	size_t before = DATA_PAYLOAD_OFFSET + offsetof(struct data_resource, flexible_array);
	// Comparing with the difference avoids the wrap that before + size could have.
	if (size > 0xFFFFFFFFu - before) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "resource allocation size overflow");
		return nullptr;
	}
	void *p = data_alloc_block(before + size, 4, true, mayfail, position);
	if (!p)
		return nullptr;
	struct data *d = data_init_header(p, DATA_TAG_resource);
	// The block is zeroed apart from the header. close later decides whether it is freed, see
	// free_resource.
	da(d, resource)->close = close;
	return d;
}

// ---------------------------------------------------------------- thunks

static struct thunk *thunk_init_header(void *p, uint8_t tag)
{
	struct thunk *t = (struct thunk *)p;
	refcount_init(&t->refcount_);
	t->tag = tag;
	return t;
}

struct thunk *thunk_alloc(uint8_t tag, uint32_t n_results, mayfail_t mayfail, const char *position)
{
	size_t bytes = DATA_PAYLOAD_OFFSET + offsetof(struct thunk_call, results) + sizeof(struct thunk_result) * (size_t)n_results;
	// Single-result thunks have one size, so a cached block fits whatever tag is asked for. Such a
	// block holds old contents, which is why the fields are written again below.
	void *p = n_results == 1 ? data_cache_take(DATA_CACHE_THUNK) : nullptr;
	if (p)
		mem_set_position(p, position);
	else
		p = data_alloc_block(bytes, 2, false, mayfail, position);
	if (!p)
		return nullptr;
	struct thunk *t = thunk_init_header(p, tag);
	struct thunk_call *c = tk_call(t);
	// Until the caller stores a callee, 0 means that there is nothing to follow.
	c->u.function_reference = 0;
	// Each result counts as referenced from the start; the references made by thunk_alloc_results
	// give them back one by one.
	c->n_referenced_results = n_results;
	c->n_results = n_results;
	for (uint32_t i = 0; i < n_results; i++) {
		c->results[i].ptr = 0;
		c->results[i].wanted = 1;
	}
	return t;
}

bool thunk_alloc_results(struct thunk *t, uint32_t n_results, struct thunk **results, mayfail_t mayfail)
{
	// With a single result the thunk stands for its own value, so no reference objects are needed.
	if (n_results == 1) {
		results[0] = t;
		return true;
	}
	for (uint32_t i = 0; i < n_results; i++) {
		tk_call(t)->results[i].wanted = 1;
		struct thunk *r = thunk_alloc(THUNK_TAG_MULTI_RET_REFERENCE, 1, mayfail, file_line);
		if (!r) {
			// The blocks are released directly, because dropping them as references would act on
			// the master's counts. t is freed as well, but what it points to stays with the
			// caller.
			while (i)
				data_free_block(results[--i]);
			data_free_block(t);
			return false;
		}
		// This link does not raise the master's refcount; n_referenced_results keeps track
		// instead. For 3 results, three references carry the indexes 0, 1 and 2 to the same
		// master.
		tk_call(r)->u.multi_ret_master = pointer_thunk(t);
		*tk_multi_ret_index(r) = i;
		results[i] = r;
	}
	return true;
}

bool u_thunk_alloc_function_call(pointer_t function_reference, uint32_t n_results, struct thunk **results, mayfail_t mayfail)
{
	struct thunk *t = thunk_alloc(THUNK_TAG_FUNCTION_CALL, n_results, mayfail, file_line);
	if (!t)
		return false;
	tk_call(t)->u.function_reference = function_reference;
	// On failure t has already been freed, while the function reference still belongs to the
	// caller.
	if (!thunk_alloc_results(t, n_results, results, mayfail))
		return false;
	return true;
}

bool u_thunk_alloc_blackhole(struct execution_control *ex, uint32_t n_results, struct thunk **results, mayfail_t mayfail)
{
	struct thunk *t = thunk_alloc(THUNK_TAG_BLACKHOLE, n_results, mayfail, file_line);
	if (!t)
		return false;
	tk_call(t)->u.execution_control = ex;
	if (!thunk_alloc_results(t, n_results, results, mayfail))
		return false;
	// Set last, so that a failed allocation leaves ex unchanged.
	ex->thunk = t;
	return true;
}

static char *str_dup_mayfail(const char *s, mayfail_t mayfail, const char *position)
{
	size_t l = strlen(s);
	char *c = (char *)mem_alloc_position(l + 1, mayfail, position);
	if (c)
		memcpy(c, s, l + 1);
	return c;
}

struct thunk *u_thunk_alloc_exception_error(error_value err, const char *msg, frame_s *fp, const code_t *ip, const char *position)
{
	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct thunk_exception), 2, false, MAYFAIL_SILENT, position);
	if (!p) {
		// The shared exception gets another reference, so the caller can drop it like a new one.
		// The error, message and trace asked for are lost.
		thunk_reference(out_of_memory_thunk);
		return out_of_memory_thunk;
	}
	struct thunk *t = thunk_init_header(p, THUNK_TAG_EXCEPTION);
	struct thunk_exception *e = tk_exception(t);
	e->err = err;
	// A failed copy leaves msg null: the error is still reported, only without its text.
	e->msg = msg ? str_dup_mayfail(msg, MAYFAIL_SILENT, position) : nullptr;
	// Initialised even without a frame, because printing and freeing use the trace in either case.
	u_stack_trace_init(&e->tr);
	if (fp)
		u_stack_trace_capture(&e->tr, fp, ip, 0);
	return t;
}

pointer_t u_pointer_error(error_value err, frame_s *fp, const code_t *ip, const char *position)
{
	return pointer_thunk(u_thunk_alloc_exception_error(err, nullptr, fp, ip, position));
}

char *u_thunk_exception_string(struct thunk *thunk, mayfail_t mayfail)
{
	if (thunk->tag != THUNK_TAG_EXCEPTION)
		internal(file_line, "thunk_exception_string: invalid thunk tag %u", thunk->tag);
	struct thunk_exception *e = tk_exception(thunk);
	const char *text = error_decode(e->err);
	size_t tl = strlen(text);
	size_t ml = e->msg ? strlen(e->msg) : 0;
	// The 3 stands for the space and two brackets, the last 1 for the terminator. A text of 5 and
	// a message of 3 give 12: the message starts at 7, the bracket is at 10 and the terminator at
	// 11.
	size_t total = tl + (ml ? ml + 3 : 0) + 1;
	char *s = (char *)mem_alloc_position(total, mayfail, file_line);
	if (!s)
		return nullptr;
	memcpy(s, text, tl);
	if (ml) {
		memcpy(s + tl, " (", 2);
		memcpy(s + tl + 2, e->msg, ml);
		s[tl + 2 + ml] = ')';
	}
	s[total - 1] = 0;
	return s;
}

char *u_thunk_exception_payload(struct thunk *thunk, mayfail_t mayfail)
{
	if (thunk->tag != THUNK_TAG_EXCEPTION)
		internal(file_line, "thunk_exception_payload: invalid thunk tag %u", thunk->tag);
	struct thunk_exception *e = tk_exception(thunk);
	// An exception without a message yields an empty string, so null means that the copy failed.
	return str_dup_mayfail(e->msg ? e->msg : "", mayfail, file_line);
}

void u_thunk_exception_print(struct thunk *thunk)
{
	// Often printed when memory has run out: the parts are printed as they
	// are when the whole text cannot be made.
	char *s = u_thunk_exception_string(thunk, MAYFAIL_SILENT);
	if (s) {
		stderr_msg("exception: %s", s);
		mem_free(s);
	} else {
		const struct thunk_exception *e = tk_exception(thunk);
		if (e->msg && *e->msg)
			stderr_msg("exception: %s (%s)", error_decode(e->err), e->msg);
		else
			stderr_msg("exception: %s", error_decode(e->err));
	}
	u_stack_trace_print(&tk_exception(thunk)->tr);
}

// ---------------------------------------------------------------- function references

void u_data_fill_function_reference(struct data *function_reference, uint32_t a, pointer_t ptr)
{
	// Null means that the reference could not be allocated. The argument is consumed all the same,
	// so a caller can fill the places without checking.
	if (!function_reference) {
		if (ptr)
			pointer_dereference(ptr);
		return;
	}
	struct function_argument *arg = &da(function_reference, function_reference)->arguments[a];
	arg->tag = TYPE_TAG_pointer;
	arg->u.ptr = ptr;
}

void u_data_fill_function_reference_flat(struct data *function_reference, uint32_t a, const struct type *type, const unsigned char *data)
{
	if (!function_reference)
		return;
	struct function_argument *arg = &da(function_reference, function_reference)->arguments[a];
	// Small flat values are kept in the slot itself with the unused bytes zeroed: a 2-byte value
	// fills bytes 0 and 1. Others are boxed and then owned by the reference.
	if (type->tag <= TYPE_TAG_FLAT_OPTION && type->size <= 4) {
		arg->tag = type->tag;
		memset(arg->u.slot, 0, sizeof arg->u.slot);
		memcpy(arg->u.slot, data, type->size);
	} else {
		arg->tag = TYPE_TAG_pointer;
		arg->u.ptr = u_flat_to_data(type, data);
	}
}

void u_function_arity_mismatch(const struct data *callee, uint32_t n_args, uint32_t n_results)
{
	const struct data_function *c = da(callee, function);
	fatal("pcode is damaged: a call of %s passes %lu arguments and takes %lu results; the function has %lu and %lu", c->function_name,
	      (unsigned long)n_args, (unsigned long)n_results, (unsigned long)c->n_arguments, (unsigned long)c->n_return_values);
}

// Walks the chain of references from the outermost inwards and fills the arguments from the last
// to the first, since each link holds arguments that come after those of the link it refers to.
// With n_arguments 3, an outer link of one argument and an inner one of two, the outer fills
// args[2] and the inner args[1] and args[0]. Both counts must run out together.
void u_copy_from_function_reference_to_frame(frame_s *new_fp, const struct data *ref, uint32_t n_arguments, bool may_move)
{
	struct data *function = frame_get_function(new_fp);
	struct data_function *fn = da(function, function);
	struct data *r = (struct data *)ref;
	for (;;) {
		// Moving takes the pointer away from the reference, which is allowed only while nobody
		// else can see it. Links behind a shared one are reachable by others too, so may_move does
		// not become true again.
		if (!refcount_is_one(&r->refcount_))
			may_move = false;
		struct data_function_reference *fr = da(r, function_reference);
		for (uint32_t k = fr->n_curried_arguments; k; ) {
			k--;
			// Tested before the decrement, which would wrap 0 to a huge index.
			if (!n_arguments)
				internal(file_line, "copy_from_function_reference_to_frame: the number of arguments doesn't match: %s, %llu",
					 fn->function_name, 0ULL);
			n_arguments--;
			uint32_t slot = fn->args[n_arguments].slot;
			struct function_argument *arg = &fr->arguments[k];
			if (arg->tag == TYPE_TAG_pointer) {
				pointer_t p;
				if (may_move) {
					p = arg->u.ptr;
					// An emptied place is passed over by get_sub_function_reference, so the
					// pointer is not released twice.
					arg->u.ptr = 0;
				} else {
					p = u_pointer_reference_(&arg->u.ptr, file_line);
				}
				frame_store_pointer_into_empty(new_fp, slot, p);
				continue;
			}
			frame_store_flat_into_empty(new_fp, slot, type_get_from_tag(arg->tag), arg->u.slot);
		}
		if (!fr->is_indirect)
			break;
		r = pointer_get_data(fr->u.indirect);
	}
	if (n_arguments)
		internal(file_line, "copy_from_function_reference_to_frame: the number of arguments doesn't match: %s, %llu",
			 fn->function_name, (unsigned long long)n_arguments);
}

// ---------------------------------------------------------------- taking and dropping references

pointer_t u_pointer_reference_(pointer_t *ptr, const char *position)
{
	(void)position;
	// Repeats until ptr yields something that can be handed out: a data object, a permanent thunk
	// or a thunk without its result yet. ptr is loaded anew on each pass, because it may have been
	// replaced meanwhile.
	for (;;) {
		pointer_t p = __atomic_load_n(ptr, __ATOMIC_ACQUIRE);
		if (!pointer_is_thunk(p)) {
			refcount_inc(&pointer_get_data(p)->refcount_);
			return p;
		}
		struct thunk *t = pointer_get_thunk(p);
		if (thunk_is_permanent(t))
			return p;
		address_lock(t, 0);
		// ptr may have changed between the load and the lock. Counting p then could touch a block
		// that ptr no longer keeps alive.
		if (__atomic_load_n(ptr, __ATOMIC_ACQUIRE) != p) {
			address_unlock(t, 0);
			continue;
		}
		// A finished thunk is not handed out. It is followed through ptr after the lock is given
		// up, and the next pass looks at what ptr holds then.
		if (t->tag == THUNK_TAG_RESULT ||
		    (t->tag == THUNK_TAG_MULTI_RET_REFERENCE && tk_multi_ret_master(t)->tag == THUNK_TAG_RESULT)) {
			address_unlock(t, 0);
			u_pointer_follow_thunk_(ptr, nullptr);
			continue;
		}
		refcount_inc(&t->refcount_);
		address_unlock(t, 0);
		return p;
	}
}

void u_pointer_reference_maybe_(frame_s *fp, uint32_t result, pointer_t *ptr, unsigned char flags, const char *position)
{
	pointer_t p = *ptr;
	// With this bit set the frame only borrows a data pointer: no reference is taken and nothing
	// but the slot is written. A thunk takes the counted path below in either case.
	if ((flags & 8) && !pointer_is_thunk(p)) {
		*frame_pointer(fp, result) = p;
		return;
	}
	frame_store_pointer_into_empty(fp, result, u_pointer_reference_(ptr, position));
}

void thunk_release(struct thunk *t)
{
	if (thunk_is_permanent(t))
		return;
	uint32_t r = refcount_get_nonatomic(&t->refcount_);
	// The stored count is one lower than the number of references, as the message shows, so 0 is a
	// sole owner. With more, others would be left with a freed block.
	if (r != 0)
		internal(file_line, "thunk_release: releasing referenced thunk: %llu", (unsigned long long)r + 1);
	// Only call thunks have the size that the thunk cache expects, so exceptions bypass it.
	if (t->tag == THUNK_TAG_EXCEPTION)
		data_free_block(t);
	else
		free_thunk_call(t);
}

// Frees the graph below the dropped object by pointer reversal: the walk's
// state lives in the objects being freed, so neither the machine stack nor
// the heap grows with the depth of the graph.
void u_pointer_dereference_(pointer_t top, const char *position)
{
	(void)position;
	// Marks the end of the path. It cannot be 0, because get_sub passes over empty slots and would
	// not return the top object's reversed slot again. No pointer to a block equals it, since
	// blocks are even and not null.
	pointer_t back = 1;
	// For A holding B, 1 is stored in A's slot, back becomes A and the walk goes to B. B has no
	// children and is freed. Now cur is A again and get_sub returns the same slot: back takes the
	// 1 out of it and the slot is zeroed. The next get_sub finds nothing, A is freed, and back
	// equal to 1 ends the walk.
	pointer_t cur = top;
descend:
	// Other references remain, so the object stays and the walk returns to its parent.
	if (!refcount_dec((refcount_t *)pointer_get_value_strip_tag(cur)))
		goto climb;
process:
	{
		void *obj = pointer_get_value_strip_tag(cur);
		// The row is chosen before get_sub: a blackhole's get_sub changes
		// its tag, and the freeing must follow the tag it had. A thunk's
		// tag is read under its lock: an evaluation ending meanwhile turns
		// a blackhole into a result and frees its execution control.
		const struct data_method *m = nullptr;
		for (;;) {
			// The lock is released by get_sub, not here: a thunk handler must unlock on each path
			// by which it returns.
			if (pointer_is_thunk(cur))
				address_lock(obj, 0);
			if (!m)
				m = &data_methods[((struct data *)obj)->tag];
			pointer_t *s = m->get_sub(obj);
			if (!s) {
				m->free_object(obj);
				goto climb;
			}
			// Equal only on the way up, when the child in this slot has been dealt with. Clearing
			// the slot makes the next get_sub move on.
			if (back == cur) {
				back = *s;
				*s = 0;
				continue;
			}
			// From here until the child is done the slot holds the parent link. get_sub must
			// return this same slot on the next visit, so handlers pick slots in a fixed order and
			// pass one only when it is empty.
			pointer_t next = *s;
			*s = back;
			back = cur;
			cur = next;
			goto descend;
		}
	}
climb:
	if (back == 1)
		return;
	cur = back;
	goto process;
}

// ---------------------------------------------------------------- get_sub

static pointer_t *get_sub_none(void *)
{
	return nullptr;
}

static pointer_t *get_sub_array_slice(void *obj)
{
	struct data *d = (struct data *)obj;
	pointer_t *p = &da(d, array_slice)->reference;
	return *p ? p : nullptr;
}

static pointer_t *get_sub_array_pointers(void *obj)
{
	struct data_array_pointers *a = da((struct data *)obj, array_pointers);
	while (a->n_used_entries) {
		// The used count itself marks the progress, shrinking from the end past null entries: {a,
		// 0, b} yields b, then a.
		pointer_t *p = &a->pointer[a->n_used_entries - 1];
		if (*p)
			return p;
		a->n_used_entries--;
	}
	return nullptr;
}

static pointer_t *get_sub_array_same(void *obj)
{
	pointer_t *p = &da((struct data *)obj, array_same)->pointer;
	return *p ? p : nullptr;
}

static pointer_t *get_sub_array_btree(void *obj)
{
	struct data_array_btree *b = da((struct data *)obj, array_btree);
	while (b->n_used_btree_entries) {
		struct btree_entry *e = &b->btree[b->n_used_btree_entries - 1];
		if (e->node)
			return &e->node;
		// Freed as soon as the node is gone, because the lowered count hides this entry from later
		// calls.
		index_free(e->end_index);
		b->n_used_btree_entries--;
	}
	return nullptr;
}

static pointer_t *get_sub_array_incomplete(void *obj)
{
	struct data_array_incomplete *a = da((struct data *)obj, array_incomplete);
	// next is offered only after the walk has zeroed first.
	if (a->first)
		return &a->first;
	if (a->next)
		return &a->next;
	return nullptr;
}

static pointer_t *get_sub_record(void *obj)
{
	struct data *d = (struct data *)obj;
	frame_s *f = da_record_frame(d);
	uint32_t n = da(d, record)->definition->n_slots;
	for (uint32_t i = 0; i < n; i++) {
		if (!frame_test_flag(f, i))
			continue;
		pointer_t *p = frame_pointer(f, i);
		if (*p)
			return p;
		// Clearing the flag of an emptied slot lets later calls pass it without looking at its
		// pointer.
		frame_clear_flag(f, i);
	}
	return nullptr;
}

static pointer_t *get_sub_option(void *obj)
{
	pointer_t *p = &da((struct data *)obj, option)->pointer;
	return *p ? p : nullptr;
}

static pointer_t *get_sub_function_reference(void *obj)
{
	struct data_function_reference *fr = da((struct data *)obj, function_reference);
	while (fr->n_curried_arguments) {
		struct function_argument *a = &fr->arguments[fr->n_curried_arguments - 1];
		if (a->tag == TYPE_TAG_pointer && a->u.ptr)
			return &a->u.ptr;
		// Flat arguments and emptied places are passed by lowering the count. An indirect target
		// is offered after the arguments; a direct one is not returned, as it is no counted
		// pointer.
		fr->n_curried_arguments--;
	}
	if (fr->is_indirect && fr->u.indirect)
		return &fr->u.indirect;
	return nullptr;
}

static pointer_t *get_sub_function_call(void *obj)
{
	struct thunk *t = (struct thunk *)obj;
	// Gives back the lock that u_pointer_dereference_ took.
	address_unlock(t, 0);
	pointer_t *p = &tk_call(t)->u.function_reference;
	return *p ? p : nullptr;
}

// The caller holds the thunk's lock, so that the tag change and an evaluation ending at the same
// moment cannot mix.
static void blackhole_dereference_locked(struct thunk *t)
{
	__atomic_fetch_add(&n_dereferenced, 1, __ATOMIC_RELAXED);
	t->tag = THUNK_TAG_BLACKHOLE_DEREFERENCED;
}

static pointer_t *get_sub_blackhole(void *obj)
{
	struct thunk *t = (struct thunk *)obj;
	blackhole_dereference_locked(t);
	// Acquired under the lock but submitted after it is released. A null result leaves nothing to
	// submit. The walk then calls free_nothing, because the block is not the dropping thread's to
	// free.
	struct execution_control *ex = execution_control_acquire_from_thunk(t);
	address_unlock(t, 0);
	RACE_POINT();
	if (ex)
		u_execution_control_unlink_and_submit(ex, 1);
	return nullptr;
}

static pointer_t *get_sub_blackhole_dereferenced(void *)
{
	// A thunk gets this tag when its last reference goes, so no drop can arrive here.
	internal(file_line, "get_sub_blackhole_dereferenced called");
}

static pointer_t *get_sub_result(void *obj)
{
	struct thunk *t = (struct thunk *)obj;
	address_unlock(t, 0);
	// Looking at results[0] is enough: a thunk with several results is reached through its
	// THUNK_TAG_MULTI_RET_REFERENCE thunks.
	pointer_t *p = &tk_call(t)->results[0].ptr;
	return *p ? p : nullptr;
}

static pointer_t *get_sub_multi_ret_reference(void *obj)
{
	struct thunk *t = (struct thunk *)obj;
	address_unlock(t, 0);
	struct thunk *m = tk_multi_ret_master(t);
	uint32_t i = *tk_multi_ret_index(t);
	struct thunk_call *mc = tk_call(m);
	struct execution_control *ex = nullptr;
	// Other references to this master may be dropped at the same time, so its tag and counts are
	// read under its own lock, taken after the one on t is released.
	address_lock(m, 0);
	switch (m->tag) {
	case THUNK_TAG_FUNCTION_CALL:
		// The last reference takes the callee with it. The first visit returns it for the walk to
		// drop; the second finds 0 and releases the master.
		if (mc->n_referenced_results == 1) {
			if (mc->u.function_reference) {
				address_unlock(m, 0);
				return &mc->u.function_reference;
			}
			address_unlock(m, 0);
			thunk_release(m);
			return nullptr;
		}
		mc->n_referenced_results--;
		mc->results[i].wanted = 0;
		break;
	case THUNK_TAG_BLACKHOLE:
		m->tag = THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED;
		[[fallthrough]];
	case THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED:
		mc->results[i].wanted = 0;
		// With 3 results the drops take the count to 2, 1 and 0, and only at 0 is the master
		// itself marked as dereferenced and its execution control acquired.
		if (!--mc->n_referenced_results) {
			blackhole_dereference_locked(m);
			ex = execution_control_acquire_from_thunk(m);
		}
		break;
	case THUNK_TAG_RESULT:
		// The first visit hands the value to the walk, which zeroes it, and the second goes on to
		// the count below. So a reference lowers the count once, though it is visited twice.
		if (mc->results[i].ptr) {
			address_unlock(m, 0);
			return &mc->results[i].ptr;
		}
		if (!--mc->n_referenced_results) {
			address_unlock(m, 0);
			thunk_release(m);
			return nullptr;
		}
		break;
	default:
		internal(file_line, "get_sub_multi_ret_reference: invalid thunk tag %u", m->tag);
	}
	address_unlock(m, 0);
	if (ex)
		u_execution_control_unlink_and_submit(ex, 1);
	return nullptr;
}

static pointer_t *get_sub_exception(void *obj)
{
	address_unlock(obj, 0);
	return nullptr;
}

// ---------------------------------------------------------------- free

static void free_default(void *obj)
{
	data_free_block(obj);
}

static void free_flat(void *obj)
{
	// data_type is read before the block is handed over, and it decides whether the block has the
	// size that the cache keeps.
	if (flat_cacheable(da((struct data *)obj, flat)->data_type) && data_cache_keep(DATA_CACHE_FLAT, obj))
		return;
	data_free_block(obj);
}

// Serves the two blackhole rows that can still be dropped: losing the last reference must not free
// a thunk under evaluation.
static void free_nothing(void *)
{
}

static void free_array_same(void *obj)
{
	// The count may own an mpint, which get_sub does not report because it is no pointer_t.
	index_free(da((struct data *)obj, array_same)->n_entries);
	data_free_block(obj);
}

static void free_longint(void *obj)
{
	mpz_clear(&da((struct data *)obj, longint)->mp);
	data_free_block(obj);
}

static void free_resource(void *obj)
{
	struct data *d = (struct data *)obj;
	// close tells whether the block may go now; on false it stays allocated.
	if (da(d, resource)->close(d))
		data_free_block(obj);
}

static void free_function(void *obj)
{
	struct data *d = (struct data *)obj;
	struct data_function *f = da(d, function);
	if (f->types_ptr)
		pointer_dereference(f->types_ptr);
	if (f->codegen)
		pointer_dereference(f->codegen);
	// With is_saved set, code, variable_flags and lp are not freed on their own. The other arrays
	// are freed in both cases.
	if (!f->is_saved && f->code)
		mem_free(f->code);
	if (f->slot_types)
		mem_free(f->slot_types);
	if (!f->is_saved && f->variable_flags)
		mem_free(f->variable_flags);
	if (f->args)
		mem_free(f->args);
	if (f->function_name)
		mem_free(f->function_name);
	if (!f->is_saved && f->lp)
		mem_free(f->lp);
	// Must come while the function's header is intact, since u_free_cache_entry takes the numbers
	// of arguments and results from it.
	data_free_cache_tree(d);
	if (f->escape_data)
		mem_free(f->escape_data);
	data_free_block(obj);
}

struct data_hooks data_hooks;

static void free_codegen(void *obj)
{
	if (data_hooks.codegen_free)
		data_hooks.codegen_free((struct data *)obj);
	data_free_block(obj);
}

static void free_blackhole_dereferenced(void *)
{
	internal(file_line, "free_blackhole_dereferenced called");
}

static void free_exception(void *obj)
{
	struct thunk_exception *e = tk_exception((struct thunk *)obj);
	u_stack_trace_free(&e->tr);
	if (e->msg)
		mem_free(e->msg);
	data_free_block(obj);
}

void u_free_cache_entry(struct data *d, struct cache_entry *ce)
{
	struct data_function *f = da(d, function);
	// Null places are passed over, so a partly filled entry can be freed too. The entry must
	// already be out of the tree, as data_free_cache_tree arranges.
	for (uint32_t i = 0; i < f->n_arguments; i++)
		if (ce->arguments[i])
			pointer_dereference(ce->arguments[i]);
	for (uint32_t i = 0; i < f->n_return_values; i++)
		if (ce->returns[i].ptr)
			pointer_dereference(ce->returns[i].ptr);
	mem_free(ce->returns);
	mem_free(ce);
}

void data_free_cache_tree(struct data *d)
{
	struct tree *t = &da(d, function)->cache_tree;
	while (t->root) {
		// The cast needs entry to be the first member of cache_entry. Deleting the root each time
		// avoids stepping through a tree that is changing.
		struct cache_entry *ce = (struct cache_entry *)t->root;
		tree_delete(&ce->entry);
		u_free_cache_entry(d, ce);
	}
}

// ---------------------------------------------------------------- module

bool u_are_there_dereferenced(void)
{
	// A relaxed read gives a momentary answer and orders no other memory access.
	return __atomic_load_n(&n_dereferenced, __ATOMIC_RELAXED) != 0;
}

static void data_fill_methods(void)
{
	// Both tables are indexed by tag, and their rows belong together: what get_sub does not
	// report, such as the limbs of a longint, is left for free_object to release.
	static pointer_t *(*const get_sub[TAG_N])(void *) = {
		get_sub_none, get_sub_array_slice, get_sub_array_pointers, get_sub_array_same,
		get_sub_array_btree, get_sub_array_incomplete, get_sub_none, get_sub_none,
		get_sub_record, get_sub_option, get_sub_function_reference, get_sub_none,
		get_sub_none, get_sub_none, get_sub_none, get_sub_none, get_sub_none, get_sub_none,
		get_sub_function_call, get_sub_blackhole, get_sub_blackhole, get_sub_blackhole_dereferenced,
		get_sub_result, get_sub_multi_ret_reference, get_sub_exception,
	};
	static void (*const free_object[TAG_N])(void *) = {
		free_default, free_default, free_default, free_array_same,
		free_default, free_default, free_flat, free_longint,
		free_default, free_default, free_default, free_resource,
		free_function, free_default, free_codegen, free_default, free_default, free_default,
		free_thunk_call, free_nothing, free_nothing, free_blackhole_dereferenced,
		free_thunk_call, free_thunk_call, free_exception,
	};
	for (unsigned t = 0; t < TAG_N; t++) {
		data_methods[t].get_sub = get_sub[t];
		data_methods[t].free_object = free_object[t];
	}
	data_fill_eval_methods();
	data_fill_save_methods();
}

void u_data_init(void)
{
	if (data_initialized)
		internal(file_line, "u_data_init: already initialized");
	n_dereferenced = 0;
	data_fill_methods();

	void *p = data_alloc_block(DATA_PAYLOAD_OFFSET + sizeof(struct thunk_exception), 2, false, nullptr, file_line);
	struct thunk *t = thunk_init_header(p, THUNK_TAG_EXCEPTION);
	tk_exception(t)->err = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0);
	tk_exception(t)->msg = nullptr;
	u_stack_trace_init(&tk_exception(t)->tr);
	out_of_memory_thunk = t;
	u_out_of_memory_ptr.md = nullptr;
	u_out_of_memory_ptr.fd = nullptr;
	// Stored without taking a reference, here and in the marker's codegen below, which is why
	// u_data_done clears both.
	u_out_of_memory_ptr.function = pointer_thunk(t);

	memset(top_frame_marker_storage, 0, sizeof top_frame_marker_storage);
	// The marker is static storage and not an allocated block, so its count must never run out and
	// lead to free_function.
	refcount_set_permanent(&u_top_frame_marker->refcount_);
	u_top_frame_marker->tag = DATA_TAG_function;
	da(u_top_frame_marker, function)->codegen = pointer_thunk(t);
	da(u_top_frame_marker, function)->codegen_failed = 1;
	data_cache_enable(true);
	data_initialized = true;
}

void u_data_done(void)
{
	if (!data_initialized)
		internal(file_line, "u_data_done: not initialized");
	uint32_t n = __atomic_load_n(&n_dereferenced, __ATOMIC_RELAXED);
	if (n)
		internal(file_line, "data_done: n_dereferenced_leaked: %llx", (unsigned long long)n);
	// Switched off first, the reverse of u_data_init, which enables it last.
	data_cache_enable(false);
	// Gives back the reference held since u_data_init. The thunk is freed here only if the
	// references given out by u_thunk_alloc_exception_error have been dropped.
	pointer_dereference(pointer_thunk(out_of_memory_thunk));
	out_of_memory_thunk = nullptr;
	u_out_of_memory_ptr.function = 0;
	da(u_top_frame_marker, function)->codegen = 0;
	data_initialized = false;
}
