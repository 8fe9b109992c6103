// I/O operations on processes, system names, clocks, waits, native integers, message queues and
// signals.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/args.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "data/array.h"
#include "data/frame.h"
#include "data/type.h"
#include "exec/ipfn.h"
#include "exec/task.h"
#include "io/ipio.h"
#include "io/ipio-signature.h"
#include "os/addrlock.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/thread.h"
#include "os/timer.h"

// Links the live message queues: io_msgqueue_new_handler adds one, io_msgqueue_destructor removes
// it, and io_msgqueue_list_done walks what remains at the end.
struct list msgqueue_list;
// Guards the links of the list, not the contents of the queues, which have their own address lock.
mutex msgqueue_list_mutex;

namespace {

// The text that io_uname_handler returns for bit 0.
const char runtime_version[] = "0.4.0";

// The allocator's realloc takes no null block.
void *grow(void *block, size_t size, mayfail_t mayfail)
{
	return block ? mem_realloc(block, size, mayfail) : mem_alloc(size, mayfail);
}

const struct type *byte_type()
{
	return type_get_fixed(0, true);
}

// The resource an input holds when it is one of the given kind, else null (a thunk there is a
// broken invariant). A boxed variable whose flag is clear holds a pointer borrowed from the
// caller: as good as its own for operations that use the resource without closing it.
struct data *resource_of_kind(io_ctx *ctx, uint32_t slot, bool (*destructor)(struct data *), const char *who)
{
	pointer_t p = *frame_pointer(ctx->frame, slot);
	// An empty slot and a flat value both count as "not such a resource", which callers report as
	// an invalid handle.
	if (!p || frame_slot_is_flat(ctx->frame, slot))
		return nullptr;
	if (pointer_is_thunk(p))
		internal(file_line, "%s: pointer is thunk", who);
	struct data *d = pointer_get_data(p);
	// The destructor's address serves as the kind of a resource: two resources are of the same
	// kind when they close the same way.
	if (da_tag(d) != DATA_TAG_resource || da(d, resource)->close != destructor)
		return nullptr;
	return d;
}

// Nothing is checked here. T must match the destructor the resource was allocated with, since that
// pairing is what resource_of_kind relies on.
template <typename T>
T *payload(struct data *res)
{
	return reinterpret_cast<T *>(da(res, resource)->flexible_array);
}

// Payload of resources closed by io_process_destructor. The process is set before the resource
// reaches a slot, so the destructor finds a valid one.
struct process_resource {
	os_process *process;
};

// Payload of resources closed by io_signal_destructor; the slot number comes from os_signal_handle
// and is given back to os_signal_unhandle.
struct signal_resource {
	int slot;
};

/* ---------------------------------------------------------------------- */
/* Terminal, system names.                                                 */
/* ---------------------------------------------------------------------- */

} // namespace

void *io_tty_background_handler(io_ctx *)
{
	os_background();
	return IO_STATUS_DONE;
}

void *io_tty_foreground_handler(io_ctx *ctx)
{
	io_store_byte(ctx, io_output(ctx, 1), os_foreground());
	return IO_STATUS_DONE;
}

// Each set bit of the mask asks for one text, and the texts come back in ascending bit order. Mask
// 0x25 has bits 0, 2 and 5 set, so the array holds the runtime version, the system name and the
// machine. Mask 0 gives an empty array.
void *io_uname_handler(io_ctx *ctx)
{
	void *st;
	uint32_t mask;
	if (!io_get_uint32(ctx, io_input(ctx, 0), &mask, &st))
		return st;
	os_utsname_t un;
	// 0x3C covers bits 2 to 5, the cases that read un. For other masks un stays uninitialised and
	// is not read.
	if (mask & 0x3C)
		os_get_uname(&un);
	int n = __builtin_popcount(mask);
	struct data *a = u_data_alloc_array_pointers_mayfail(n, 0, &ctx->error, file_line);
	if (!a)
		return io_raise_ctx_error(ctx);
	while (mask) {
		unsigned bit = (unsigned)__builtin_ctz(mask);
		// Clears the lowest set bit, the one just taken, so the loop runs once per requested text.
		mask &= mask - 1;
		const char *text;
		switch (bit) {
		case 0: text = runtime_version; break;
		case 1: text = os_get_flavor(); break;
		case 2: text = un.sysname; break;
		case 3: text = un.release; break;
		case 4: text = un.version; break;
		case 5: text = un.machine; break;
		// A bit above 5 is refused. Since bits are taken upwards, texts for lower bits may already
		// be in the array and are released with it.
		default:
			data_dereference(a);
			return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
		}
		struct data *s = u_array_from_flat_mem(byte_type(), (const unsigned char *)text, strlen(text), &ctx->error);
		if (!s) {
			data_dereference(a);
			return io_raise_ctx_error(ctx);
		}
		auto *ap = da(a, array_pointers);
		// The used count grows with each stored string, so releasing the array after a later
		// failure touches no unset element.
		ap->pointer[ap->n_used_entries++] = pointer_data(s);
	}
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}

void *io_get_host_name_handler(io_ctx *ctx)
{
	char *name = os_get_host_name(&ctx->error);
	if (!name)
		return io_raise_ctx_error(ctx);
	struct data *s = u_array_from_flat_mem(byte_type(), (const unsigned char *)name, strlen(name), &ctx->error);
	// The name is copied into the array above, so it is freed whether or not that copy succeeded.
	mem_free(name);
	if (!s)
		return io_raise_ctx_error(ctx);
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(s));
	return IO_STATUS_DONE;
}

namespace {

/* ---------------------------------------------------------------------- */
/* Processes.                                                              */
/* ---------------------------------------------------------------------- */

struct spawn_walk {
	// State carried through the array iteration by io_get_spawn_handles_callback.
	io_ctx *ctx;
	// Capacity, in elements, of both spawn arrays; it is raised after both have grown.
	size_t allocated;
	// Tells a stop with an exception already raised from an iteration that ended early for no
	// known reason.
	bool failed;
};

// Entry 0 of a handle-map record in the small form: 0 .. 2^31 - 1.
bool read_small_entry(frame_s *rf, const struct record_definition *def, uint32_t s, int32_t *out, error_value *err)
{
	// The number may be boxed behind a pointer or lie flat in the record's frame. Both forms are
	// reduced to a type and a byte address, then widened to 64 bits and range-checked once.
	int64_t v;
	const struct type *t;
	const unsigned char *flat;
	if (frame_test_flag(rf, s)) {
		struct data *d = pointer_get_data(*frame_pointer(rf, s));
		// A big integer is refused without looking at its value.
		if (da_tag(d) == DATA_TAG_longint) {
			*err = IO_ERROR_TOO_LARGE;
			return false;
		}
		if (da_tag(d) != DATA_TAG_flat)
			internal(file_line, "io_get_spawn_handles_callback: invalid data tag %u", (unsigned)da_tag(d));
		t = type_get_from_tag(da(d, flat)->data_type);
		flat = da_flat(d);
	} else {
		t = def->types[s];
		flat = frame_var(rf, s);
	}
	// In a fixed type's tag the low bit marks unsigned; it decides between zero and sign extension
	// below.
	bool is_unsigned = TYPE_TAG_IS_FIXED(t->tag) && (t->tag & 1);
	switch (t->size) {
	case 1: v = is_unsigned ? (int64_t)flat[0] : (int64_t)(int8_t)flat[0]; break;
	case 2: { uint16_t x; memcpy(&x, flat, 2); v = is_unsigned ? (int64_t)x : (int64_t)(int16_t)x; break; }
	case 4: { uint32_t x; memcpy(&x, flat, 4); v = is_unsigned ? (int64_t)x : (int64_t)(int32_t)x; break; }
	// An unsigned value above INT64_MAX is clamped, so that it is reported as too large. A plain
	// cast would turn 2^63 into a negative number and give the wrong error.
	case 8: { uint64_t x; memcpy(&x, flat, 8); v = is_unsigned && x > INT64_MAX ? INT64_MAX : (int64_t)x; break; }
	default:
		internal(file_line, "io_get_spawn_handles_callback: invalid integer size %u", (unsigned)t->size);
	}
	if (v < 0) {
		*err = IO_ERROR_NEGATIVE_INDEX;
		return false;
	}
	if (v > INT32_MAX) {
		*err = IO_ERROR_TOO_LARGE;
		return false;
	}
	*out = (int32_t)v;
	return true;
}

// Handles one array element, a record of target number and handle, and appends the pair to the two
// spawn arrays. Returning 1 continues the iteration; 0 stops it, with w->failed set and the
// exception raised.
uint32_t io_get_spawn_handles_callback(unsigned char *flat, const struct type *, uint32_t, pointer_t *ptr, void *context)
{
	auto *w = static_cast<spawn_walk *>(context);
	io_ctx *ctx = w->ctx;
	if (flat || !ptr)
		internal(file_line, "io_get_spawn_handles_callback: flat type");
	if (pointer_is_thunk(*ptr))
		internal(file_line, "io_get_spawn_handles_callback: pointer is thunk");
	struct data *rec = pointer_get_data(*ptr);
	if (da_tag(rec) != DATA_TAG_record)
		internal(file_line, "io_get_spawn_handles_callback: invalid data tag %u", (unsigned)da_tag(rec));
	const struct record_definition *def = da(rec, record)->definition;
	if (def->n_entries != 2 || def->entry_to_slot[0] < 0 || def->entry_to_slot[1] < 0)
		internal(file_line, "io_get_spawn_handles_callback: record doesn't have 2 entries");
	frame_s *rf = da_record_frame(rec);
	uint32_t hs = (uint32_t)def->entry_to_slot[1];
	struct data *res = nullptr;
	// The handle entry must already be evaluated: an empty or flat slot or a thunk is reported as
	// an invalid handle instead of being waited for.
	if (frame_test_flag(rf, hs) && !pointer_is_thunk(*frame_pointer(rf, hs))) {
		res = pointer_get_data(*frame_pointer(rf, hs));
		if (da_tag(res) != DATA_TAG_resource ||
		    (da(res, resource)->close != io_handle_destructor && da(res, resource)->close != io_std_handle_destructor))
			res = nullptr;
	}
	if (!res) {
		io_raise(ctx, IO_ERROR_INVALID_HANDLE, true, nullptr);
		w->failed = true;
		return 0;
	}
	auto *h = payload<handle_resource>(res);
	// Standard handles are left out of the registry check.
	if (da(res, resource)->close != io_std_handle_destructor)
		obj_registry_verify(OBJ_TYPE_HANDLE, h->os_handle, file_line);
	int32_t number;
	error_value err;
	if (!read_small_entry(rf, def, (uint32_t)def->entry_to_slot[0], &number, &err)) {
		io_raise(ctx, err, true, nullptr);
		w->failed = true;
		return 0;
	}
	if (ctx->n_spawn == w->allocated) {
		// Capacity runs 4, 8, 16 and so on. The overflow check uses the pointer size; the targets
		// are int32_t, which is no larger, so it covers both arrays.
		size_t n = w->allocated ? 2 * w->allocated : 4;
		if (!mem_check_overflow(0, n, sizeof(os_handle *), &ctx->error)) {
			io_raise(ctx, ctx->error, true, nullptr);
			w->failed = true;
			return 0;
		}
		auto **hh = static_cast<os_handle **>(grow(ctx->spawn_handles, n * sizeof(os_handle *), &ctx->error));
		// Stored at once, because the old block may be gone after the reallocation. If growing the
		// targets then fails, free_spawn_arrays still finds a valid pointer.
		if (hh)
			ctx->spawn_handles = hh;
		auto *tt = hh ? static_cast<int32_t *>(grow(ctx->spawn_targets, n * sizeof(int32_t), &ctx->error)) : nullptr;
		if (!tt) {
			io_raise(ctx, ctx->error, true, nullptr);
			w->failed = true;
			return 0;
		}
		ctx->spawn_targets = tt;
		w->allocated = n;
	}
	ctx->spawn_handles[ctx->n_spawn] = h->os_handle;
	ctx->spawn_targets[ctx->n_spawn] = number;
	ctx->n_spawn++;
	return 1;
}

// Frees the arrays but closes none of the handles listed in them, which still belong to their
// resources. Clearing the pointers lets it be called again without harm.
void free_spawn_arrays(io_ctx *ctx)
{
	if (ctx->spawn_handles)
		mem_free(ctx->spawn_handles);
	if (ctx->spawn_targets)
		mem_free(ctx->spawn_targets);
	ctx->spawn_handles = nullptr;
	ctx->spawn_targets = nullptr;
	ctx->n_spawn = 0;
}

} // namespace

// Collects the handles and their target numbers into ctx. On false an exception has been raised
// and the arrays may be partly filled; the caller frees them in either case.
bool io_get_spawn_handles(io_ctx *ctx, uint32_t slot)
{
	// Reset before anything can fail, so that free_spawn_arrays works after every return.
	ctx->spawn_handles = nullptr;
	ctx->spawn_targets = nullptr;
	ctx->n_spawn = 0;
	spawn_walk w{ctx, 0, false};
	array_index pos = 0;
	bool complete = u_array_onstack_iterate(ctx->frame, slot, &pos, io_get_spawn_handles_callback, &w);
	index_free(pos);
	// An incomplete iteration that raised nothing means the array was not fully evaluated, which
	// breaks an invariant and is no error of the program.
	if (w.failed || !complete) {
		if (!w.failed)
			internal(file_line, "io_get_spawn_handles: array_onstack_iterate failed");
		return false;
	}
	if (ctx->n_spawn >= (size_t)1 << 30) {
		io_raise(ctx, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), true, nullptr);
		return false;
	}
	// Two handles must not share a target number. Targets 1, 0, 1 sort to 0, 1, 1, and the equal
	// neighbours are refused. A copy is sorted because the originals must stay paired by index
	// with spawn_handles.
	if (ctx->n_spawn > 1) {
		auto *copy = static_cast<int32_t *>(mem_alloc(ctx->n_spawn * sizeof(int32_t), &ctx->error));
		if (!copy) {
			io_raise(ctx, ctx->error, true, nullptr);
			return false;
		}
		memcpy(copy, ctx->spawn_targets, ctx->n_spawn * sizeof(int32_t));
		std::sort(copy, copy + ctx->n_spawn);
		bool distinct = std::adjacent_find(copy, copy + ctx->n_spawn) == copy + ctx->n_spawn;
		mem_free(copy);
		if (!distinct) {
			io_raise(ctx, IO_ERROR_INVALID_OPERATION, true, nullptr);
			return false;
		}
	}
	return true;
}

namespace {

// An environment block is a list of "name=value" texts, each ended by a
// zero byte, the list ended by an empty text. An empty text with more after
// it would end the list early and drop the rest, so it is refused.
bool environment_is_whole(const io_string &env)
{
	// The scratch string's own NUL is left out. "A=1" and "B=2", each with its zero, make 8 bytes:
	// p goes 0, 4, 8 and the block is whole. With a second zero after "A=1" the text at p = 4 is
	// empty, so everything behind it must be zero too.
	size_t n = env.len - 1;
	for (size_t p = 0; p < n;) {
		size_t k = strnlen(env.str + p, n - p);
		if (!k)
			return std::all_of(env.str + p, env.str + n, [](char c) { return !c; });
		p += k + 1;
	}
	return true;
}

} // namespace

void *io_spawn_handler(io_ctx *ctx)
{
	void *st;
	// The operands are read in turn, and each early return releases the spawn arrays once they may
	// exist. From the declaration of result onwards, failures go through the out label instead.
	io_get_dir_handle(ctx, io_input(ctx, 1));
	auto *dir = static_cast<dir_handle_resource *>(ctx->dir);
	if (!dir->os_dir)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	if (!io_get_spawn_handles(ctx, io_input(ctx, 2))) {
		free_spawn_arrays(ctx);
		return IO_STATUS_EXCEPTION;
	}
	if (!io_get_name(ctx, io_input(ctx, 3), 1, &st) || !io_get_strings(ctx, io_input(ctx, 4), &st)) {
		free_spawn_arrays(ctx);
		return st;
	}
	io_get_string_0(ctx, io_input(ctx, 5));
	if (!environment_is_whole(ctx->strings[0])) {
		free_spawn_arrays(ctx);
		return io_refuse_name(ctx);
	}
	void *result = IO_STATUS_DONE;
	// The block is a list of strings each ended by a zero byte; the scratch string adds one more,
	// which ends the list. A last string without its own zero byte gets one here, so that the
	// list still ends inside the block.
	io_string &env = ctx->strings[0];
	// For "A=1" len is 4 and str[2] is '1', so the block grows to 5 bytes and ends in two zeros:
	// one for the text, one for the list. An empty environment has len 1 and needs no change.
	if (env.len >= 2 && env.str[env.len - 2]) {
		char *e = static_cast<char *>(mem_realloc(env.str, env.len + 1, &ctx->error));
		if (!e) {
			result = io_raise_ctx_error(ctx);
			goto out;
		}
		e[env.len] = 0;
		env.str = e;
		env.len++;
	}
	{
		// Created before the process is started, so that a running child is never left without a
		// resource to hold it. The enclosing braces keep these variables out of scope at the
		// label, as C++ forbids jumping over their initialisation.
		struct data *res = u_data_alloc_resource_mayfail(sizeof(process_resource), io_process_destructor, &ctx->error, file_line);
		if (!res) {
			result = io_raise_ctx_error(ctx);
			goto out;
		}
		// One extra element holds the null that ends the argument list. With no strings there may
		// be no block yet, a case that grow covers.
		char **list = static_cast<char **>(grow(ctx->string_list, (ctx->n_strings + 1) * sizeof(char *), &ctx->error));
		if (!list) {
			mem_free_aligned(res);
			result = io_raise_ctx_error(ctx);
			goto out;
		}
		ctx->string_list = list;
		list[ctx->n_strings] = nullptr;
		os_process *p = os_proc_spawn(static_cast<dir_handle_t>(dir->os_dir), ctx->strings[1].str, ctx->n_spawn, ctx->spawn_handles,
					      ctx->spawn_targets, list, env.str, &ctx->error);
		// No process was started, so the resource is freed as a raw block and its destructor does
		// not run on an unset process.
		if (!p) {
			mem_free_aligned(res);
			result = io_raise_ctx_error(ctx);
			goto out;
		}
		payload<process_resource>(res)->process = p;
		io_store_pointer(ctx, io_output(ctx, 1), pointer_data(res));
	}
// Success and failure both end here: the spawn arrays, the argument strings and the scratch
// strings are needed no longer than the spawn call itself.
out:
	free_spawn_arrays(ctx);
	io_free_strings(ctx);
	for (io_string &s : ctx->strings) {
		if (s.str)
			mem_free(s.str);
		s.str = nullptr;
	}
	return result;
}

// The dispatcher takes the world token; the process handle is followed here.
void *io_wait_for_process_handler(io_ctx *ctx)
{
	uint32_t in = io_input(ctx, 1);
	struct execution_control *ex = frame_execution_control(ctx->frame);
	pointer_t *ptr = frame_pointer(ctx->frame, in);
	// A finished thunk gives RETRY and the slot is examined again, an exception is stored as the
	// result, and anything else means the evaluation is still going on.
	while (frame_test_flag(ctx->frame, in) && pointer_is_thunk(*ptr)) {
		void *r = u_pointer_follow_thunk_(ptr, &ex->wait[0]);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			// The slot keeps its own reference to the thunk, so the stored exception needs
			// another.
			pointer_t e = pointer_reference(ptr);
			io_store_exception(ctx, pointer_get_thunk(e));
			return IO_STATUS_EXCEPTION;
		}
		u_pointer_follow_wait(ctx->frame, ctx->ip);
		return r;
	}
	struct data *res = resource_of_kind(ctx, in, io_process_destructor, "io_wait_for_process_handler");
	if (!res)
		return io_raise_exception(ctx, IO_ERROR_INVALID_HANDLE);
	int status;
	// True means the process has ended and status is set. Otherwise the wait entry is registered,
	// and the handler asks again after being woken.
	if (os_proc_register_wait(payload<process_resource>(res)->process, &ex->wait[0].mutex_to_lock, &ex->wait[0].wait_entry, &status)) {
		io_store_int32(ctx, io_output(ctx, 1), status);
		return IO_STATUS_DONE;
	}
	u_pointer_follow_wait(ctx->frame, ctx->ip);
	return IO_STATUS_PARKED;
}

/* ---------------------------------------------------------------------- */
/* Clocks and calendars.                                                   */
/* ---------------------------------------------------------------------- */

void *io_get_time_handler(io_ctx *ctx)
{
	// The clock is chosen by a parameter of the instruction, not by an input, so an unknown code
	// is an internal error. TAI is the one clock here that can fail.
	uint32_t code = io_param(ctx, 0);
	int64_t t;
	switch (code) {
	case 1: t = os_time_real(); break;
	case 2: t = os_time_monotonic(); break;
	case 3:
		if (!os_time_tai(&t, &ctx->error))
			return io_raise_ctx_error(ctx);
		break;
	default:
		internal(file_line, "io_get_time_handler: invalid function code %u", code);
	}
	io_store_int64(ctx, io_output(ctx, 1), t);
	return IO_STATUS_DONE;
}

void *io_time_to_calendar_handler(io_ctx *ctx)
{
	int64_t t;
	if (!io_get_signed64(ctx, io_input(ctx, 0), &t))
		return IO_STATUS_EXCEPTION;
	uint32_t local;
	// The option arrives in a 32-bit variable, but its low byte alone decides between local time
	// and UTC.
	io_get_option(ctx, io_input(ctx, 1), &local, nullptr);
	int f[10];
	// All ten fields are computed before an output is written, so a time that cannot be converted
	// leaves the outputs alone.
	if (!os_time_to_calendar(t, (local & 0xff) != 0, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &ctx->error))
		return io_raise_ctx_error(ctx);
	for (unsigned i = 0; i < 10; i++)
		io_store_int32(ctx, io_output(ctx, i), f[i]);
	return IO_STATUS_DONE;
}

void *io_calendar_to_time_handler(io_ctx *ctx)
{
	int32_t f[8];
	// Takes eight fields, two fewer than the opposite conversion returns. The first field that
	// does not fit 32 bits ends the operation with its exception already raised.
	for (unsigned i = 0; i < 8; i++)
		if (!io_get_signed32(ctx, io_input(ctx, i), &f[i]))
			return IO_STATUS_EXCEPTION;
	uint32_t local;
	io_get_option(ctx, io_input(ctx, 8), &local, nullptr);
	int64_t t;
	if (!os_calendar_to_time((local & 0xff) != 0, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], &t, &ctx->error))
		return io_raise_ctx_error(ctx);
	io_store_int64(ctx, io_output(ctx, 0), t);
	return IO_STATUS_DONE;
}

namespace {

/* ---------------------------------------------------------------------- */
/* Waits.                                                                  */
/* ---------------------------------------------------------------------- */

// Parks the execution on a timer wait until the deadline.
void *park_until(io_ctx *ctx, int64_t deadline)
{
	// The deadline is absolute and on the monotonic clock, in the unit of os_time_monotonic. The
	// callers pass a time that lies ahead.
	struct execution_control *ex = frame_execution_control(ctx->frame);
	if (!timer_register_wait((uint64_t)deadline, &ex->wait[0].mutex_to_lock, &ex->wait[0].wait_entry, &ctx->error))
		return io_raise_ctx_error(ctx);
	u_pointer_follow_wait(ctx->frame, ctx->ip);
	return IO_STATUS_PARKED;
}

} // namespace

void *io_sleep_handler(io_ctx *ctx)
{
	int64_t deadline;
	if (!io_get_signed64(ctx, io_input(ctx, 1), &deadline))
		return IO_STATUS_EXCEPTION;
	// Being absolute, the deadline survives reruns: an early wake-up parks again for the remaining
	// time and does not start the sleep over. A deadline in the past, or a negative one, finishes
	// at once.
	if (os_time_monotonic() < deadline)
		return park_until(ctx, deadline);
	uint32_t out = io_output(ctx, 0);
	// Whatever the output held is released first; input 0 is then passed through as the result.
	frame_clear_slot(ctx->frame, out);
	u_ipret_copy_variable(ctx->frame, io_input(ctx, 0), ctx->frame, out, false);
	return IO_STATUS_DONE;
}

namespace {

// Answers without waiting and without starting an evaluation.
bool slot_is_ready(io_ctx *ctx, uint32_t slot)
{
	for (;;) {
		// A flat value, or a pointer borrowed from the caller (never a thunk).
		if (!frame_test_flag(ctx->frame, slot))
			return TYPE_TAG_IS_FLAT(frame_slot_type(ctx->frame, slot)->tag) ||
			       *frame_pointer(ctx->frame, slot);
		pointer_t *ptr = frame_pointer(ctx->frame, slot);
		if (!pointer_is_thunk(*ptr))
			return true;
		void *r = u_pointer_follow_thunk_(ptr, POINTER_FOLLOW_ONLY_FINISHED);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		// An exception counts as ready, since its outcome is known; an unfinished thunk does not.
		return r == POINTER_FOLLOW_THUNK_EXCEPTION;
	}
}

} // namespace

void *io_any_handler(io_ctx *ctx)
{
	// Output 0 names the ready input, 0 or 1. The first is tested first and so wins when both are
	// ready. If neither is, both are evaluated and the returned status tells the dispatcher how to
	// go on.
	uint32_t a = io_input(ctx, 0), b = io_input(ctx, 1);
	if (slot_is_ready(ctx, a)) {
		io_store_byte(ctx, io_output(ctx, 0), 0);
		return IO_STATUS_DONE;
	}
	if (slot_is_ready(ctx, b)) {
		io_store_byte(ctx, io_output(ctx, 0), 1);
		return IO_STATUS_DONE;
	}
	return u_eval_both(ctx->frame, ctx->ip, (int32_t)a, (int32_t)b, -1);
}

void *io_never_handler(io_ctx *ctx)
{
	struct execution_control *ex = frame_execution_control(ctx->frame);
	// Registers a wait that has no deadline or handle attached; no output is written before
	// parking.
	iomux_never(&ex->wait[0].mutex_to_lock, &ex->wait[0].wait_entry);
	u_pointer_follow_wait(ctx->frame, ctx->ip);
	return IO_STATUS_PARKED;
}

void *io_fork_handler(io_ctx *ctx)
{
	// Both outputs receive a copy of the same input, so the two chains that start from them each
	// have a value of their own.
	u_ipret_copy_variable(ctx->frame, io_input(ctx, 0), ctx->frame, io_output(ctx, 0), false);
	u_ipret_copy_variable(ctx->frame, io_input(ctx, 0), ctx->frame, io_output(ctx, 1), false);
	return IO_STATUS_DONE;
}

void *io_no_termination_begin_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "0", true);
	// An exception in the input still counts as evaluated and must raise the counter, so that
	// begin and end stay paired. Other statuses return before the change; otherwise a rerun would
	// count twice.
	if (st != IO_STATUS_DONE && st != IO_STATUS_EXCEPTION)
		return st;
	// A counter and not a flag, because such sections nest: after two begins, the first end leaves
	// it at 1 and termination stays held back.
	frame_execution_control(ctx->frame)->no_termination++;
	return IO_STATUS_DONE;
}

void *io_no_termination_end_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "0", true);
	if (st != IO_STATUS_DONE && st != IO_STATUS_EXCEPTION)
		return st;
	struct execution_control *ex = frame_execution_control(ctx->frame);
	// An end without a matching begin does nothing, which keeps the counter from wrapping below
	// zero.
	if (!ex->no_termination)
		return IO_STATUS_DONE;
	// Goes on when the outermost section closes and a termination was requested during it.
	if (--ex->no_termination || !ex->termination_pending)
		return IO_STATUS_DONE;
	ex->termination_pending = 0;
	// The position must be saved before the submit below, since the worker that picks the
	// execution up reads it. The instruction is kept as an offset from the start of the function's
	// code.
	ex->current_frame = ctx->frame;
	ex->current_ip = (uint32_t)(ctx->ip - da(frame_get_function(ctx->frame), function)->code);
	// Nothing of the frame or the execution may be touched after this: another worker may run it.
	u_task_submit(ex, TASK_SUBMIT_NORMAL);
	return IO_STATUS_PARKED;
}

void *io_wait_for_dereferenced_handler(io_ctx *ctx)
{
	// Polls: while there is something left to release, the execution parks for one tick, reruns
	// and looks again.
	if (!u_are_there_dereferenced())
		return IO_STATUS_DONE;
	return park_until(ctx, os_time_monotonic() + (uint32_t)tick_us);
}

namespace {

/* ---------------------------------------------------------------------- */
/* Native integers.                                                        */
/* ---------------------------------------------------------------------- */

// Width in bytes of a native type code, 0 for an invalid code; even codes are signed.
unsigned native_width(uint32_t code)
{
	static const uint8_t widths[14] = { 2, 2, 4, 4, 4, 4, 8, 8, 2, 2, 4, 4, 8, 8 };
	// Codes from 14 up give 0, which both callers turn into an invalid operation, so the table is
	// not read out of bounds.
	return code < 14 ? widths[code] : 0;
}

} // namespace

void *io_int_to_native_handler(io_ctx *ctx)
{
	uint32_t code;
	io_get_option(ctx, io_input(ctx, 0), &code, nullptr);
	int64_t small;
	const mpint *m;
	if (!io_get_int64(ctx, io_input(ctx, 1), &small, &m))
		return IO_STATUS_EXCEPTION;
	unsigned w = native_width(code);
	if (!w)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	// Even codes are signed, as in native_width.
	bool is_signed = !(code & 1);
	unsigned bits = 8 * w;
	uint64_t bytes;
	if (!m) {
		int64_t v = small;
		// With 16 bits the signed range is -32768 to 32767 and the unsigned one 0 to 65535. 64
		// bits are handled apart, because shifting a 64-bit value by 64 is undefined; there every
		// small value fits a signed type and every non-negative one an unsigned type.
		bool fits = is_signed ? (bits == 64 || (v >= -((int64_t)1 << (bits - 1)) && v < ((int64_t)1 << (bits - 1))))
				      : (v >= 0 && (bits == 64 || v < ((int64_t)1 << bits)));
		if (!fits)
			return io_raise_exception(ctx, IO_ERROR_TOO_LARGE);
		bytes = (uint64_t)v;
	} else {
		size_t n = mpz_sizeinbase(m, 2);
		int sign = mpz_sgn(m);
		// Counts the bits of the magnitude, without the sign. Passing this test bounds the
		// magnitude to 64 bits, so the two limbs read below are enough.
		if (n > bits)
			return io_raise_exception(ctx, IO_ERROR_TOO_LARGE);
		// With 32-bit limbs the second supplies the upper half. With 64-bit limbs the first
		// already holds everything and no second exists.
		uint64_t mag = mpz_getlimbn(m, 0) | (mpz_size(m) > 1 ? (uint64_t)mpz_getlimbn(m, 1) << 32 : 0);
		if (!is_signed) {
			if (sign < 0)
				return io_raise_exception(ctx, IO_ERROR_TOO_LARGE);
			bytes = mag;
		} else {
			// The negative side reaches one further: for 16 bits the limit is 32768, so -32768 is
			// accepted while 32768 is too large.
			uint64_t limit = (uint64_t)1 << (bits - 1);
			if (sign < 0 ? mag > limit : mag >= limit)
				return io_raise_exception(ctx, IO_ERROR_TOO_LARGE);
			// Subtracting from 0 gives the two's complement: a magnitude of 32768 ends in the
			// bytes of 0x8000.
			bytes = sign < 0 ? 0 - mag : mag;
		}
	}
	unsigned char out[8];
	// Writes the lowest byte first whatever the host's byte order; 258 in two bytes becomes 2, 1.
	// All eight bytes are filled, but the array takes the first w.
	for (unsigned i = 0; i < 8; i++)
		out[i] = (unsigned char)(bytes >> (8 * i));
	struct data *a = u_array_from_flat_mem(byte_type(), out, w, &ctx->error);
	if (!a)
		return io_raise_ctx_error(ctx);
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}

void *io_native_to_int_handler(io_ctx *ctx)
{
	io_get_string_0(ctx, io_input(ctx, 1));
	uint32_t code;
	io_get_option(ctx, io_input(ctx, 0), &code, nullptr);
	unsigned w = native_width(code);
	io_string &s = ctx->strings[0];
	// The input must have exactly the width of its type; len also counts the NUL.
	if (!w || s.len - 1 != w) {
		mem_free(s.str);
		s.str = nullptr;
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	}
	uint64_t bits = 0;
	for (unsigned i = 0; i < w; i++)
		bits |= (uint64_t)(unsigned char)s.str[i] << (8 * i);
	mem_free(s.str);
	s.str = nullptr;
	bool is_signed = !(code & 1);
	bool negative = false;
	// Extends the sign to 64 bits. Bytes FE FF of a signed 2-byte type give 0xFFFE; bit 15 is set,
	// so the upper 48 bits are filled with ones and the value is -2. At full width the sign is
	// already in place, and the shift by 64 would be undefined.
	if (is_signed && w < 8 && (bits >> (8 * w - 1)) & 1)
		bits |= ~(uint64_t)0 << (8 * w);
	if (is_signed)
		negative = (int64_t)bits < 0;
	uint32_t out = io_output(ctx, 0);
	frame_clear_slot(ctx->frame, out);
	// Values that fit 32 signed bits are stored flat in the slot. The unsigned comparison for the
	// other branch sends large unsigned values to the big integer below.
	if (negative ? (int64_t)bits >= INT32_MIN : bits <= INT32_MAX) {
		int32_t v = (int32_t)(int64_t)bits;
		memcpy(frame_var(ctx->frame, out), &v, 4);
		return IO_STATUS_DONE;
	}
	struct data *d = u_data_alloc_longint_mayfail(w * 8, &ctx->error, file_line);
	if (!d)
		return io_raise_ctx_error(ctx);
	// Unsigned negation also works for the lowest 64-bit value, whose magnitude of 2^63 does not
	// fit int64_t.
	uint64_t mag = negative ? 0 - bits : bits;
	// Built from two halves because unsigned long may have only 32 bits. A magnitude of
	// 0x100000002 is set to 1, shifted left by 32 and increased by 2; the sign is applied last.
	mpz_set_ui(&da(d, longint)->mp, (unsigned long)(mag >> 32));
	mpz_mul_2exp(&da(d, longint)->mp, &da(d, longint)->mp, 32);
	mpz_add_ui(&da(d, longint)->mp, &da(d, longint)->mp, (unsigned long)(mag & 0xffffffffu));
	if (negative)
		mpz_neg(&da(d, longint)->mp, &da(d, longint)->mp);
	io_store_pointer(ctx, out, pointer_data(d));
	return IO_STATUS_DONE;
}

namespace {

/* ---------------------------------------------------------------------- */
/* Message queues.                                                         */
/* ---------------------------------------------------------------------- */

#define MSGQUEUE_REPLACE 1
// Has the same value as MSGQUEUE_REPLACE without a clash: that flag belongs to send, while this
// one and the two below belong to receive.
#define MSGQUEUE_BY_TAG 1
// When nothing matches, return a "not found" exception in the outputs instead of parking.
#define MSGQUEUE_NO_WAIT 2
// Leave the entry in the queue and return further references to its tag and value.
#define MSGQUEUE_PEEK 4

// The link is embedded in the queue, so stepping back by its offset gives the queue. It must not
// be used on the list head, which lies in no queue.
msgqueue *queue_of_link(struct list *l)
{
	return reinterpret_cast<msgqueue *>(reinterpret_cast<char *>(l) - offsetof(msgqueue, link));
}

void *io_get_msgqueue(io_ctx *ctx, uint32_t slot)
{
	struct data *res = resource_of_kind(ctx, slot, io_msgqueue_destructor, "io_get_msgqueue");
	if (!res)
		return io_raise_exception(ctx, IO_ERROR_INVALID_HANDLE);
	// Borrowed from the input, with no reference taken; the pointer is good while the input slot
	// keeps the resource alive.
	ctx->msgqueue = payload<msgqueue>(res);
	return IO_STATUS_DONE;
}

// Called with the queue's address lock held, and releases it. The waiter is linked under the same
// lock that covered the caller's check of the queue, so a message sent in between cannot be
// missed.
void park_on_queue(io_ctx *ctx, msgqueue *q)
{
	struct execution_control *ex = frame_execution_control(ctx->frame);
	ex->wait[0].mutex_to_lock = address_get_mutex(q, 0);
	list_init_add(&q->waiters, &ex->wait[0].wait_entry);
	address_unlock(q, 0);
	u_pointer_follow_wait(ctx->frame, ctx->ip);
}

} // namespace

void *io_msgqueue_new_handler(io_ctx *ctx)
{
	struct data *res = u_data_alloc_resource_mayfail(sizeof(msgqueue), io_msgqueue_destructor, &ctx->error, file_line);
	if (!res)
		return io_raise_ctx_error(ctx);
	msgqueue *q = payload<msgqueue>(res);
	q->entries = static_cast<msgqueue_entry *>(mem_alloc(sizeof(msgqueue_entry), &ctx->error));
	if (!q->entries) {
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	q->count = 0;
	// The capacity starts at 1 and not 0, because send grows a full queue by doubling its count.
	q->capacity = 1;
	list_init(&q->waiters);
	// Linked last, once the queue is complete, since the list makes it reachable from
	// io_msgqueue_list_done.
	mutex_lock(&msgqueue_list_mutex);
	list_init_add(&msgqueue_list, &q->link);
	mutex_unlock(&msgqueue_list_mutex);
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(res));
	return IO_STATUS_DONE;
}

void *io_msgqueue_send_handler(io_ctx *ctx)
{
	uint32_t flags = io_param(ctx, 0) & 0xff;
	void *st = io_get_msgqueue(ctx, io_input(ctx, 1));
	if (st != IO_STATUS_DONE)
		return st;
	msgqueue *q = ctx->msgqueue;
	// These references pass to the queue when the entry is stored; each error path before that has
	// to release both.
	pointer_t tag = u_ipret_copy_variable_to_pointer(ctx->frame, io_input(ctx, 2), false);
	pointer_t value = u_ipret_copy_variable_to_pointer(ctx->frame, io_input(ctx, 3), false);
	msgqueue_entry *spare = nullptr, *removed = nullptr, *old = nullptr;
	uint32_t n = 0, n_removed = 0;
	bool allocate = false;
	// Memory is allocated with the queue unlocked, so after every allocation the loop locks again
	// and repeats its checks: other threads may have sent or received meanwhile. It is left by
	// break with the lock held and room for one entry.
	for (;;) {
		if (allocate) {
			allocate = false;
			if (spare)
				mem_free(spare);
			spare = nullptr;
			error_value e;
			bool ok = n < (uint32_t)1 << 29;
			if (!ok)
				e = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
			else if (!(spare = static_cast<msgqueue_entry *>(mem_alloc((size_t)n * sizeof(msgqueue_entry), &e))))
				ok = false;
			if (!ok) {
				pointer_dereference(tag);
				pointer_dereference(value);
				return io_raise_exception(ctx, e);
			}
		}
		address_lock(q, 0);
		if (flags & MSGQUEUE_REPLACE && q->count) {
			// The replaced entries need a block to move into. If none is at hand, or the queue has
			// outgrown it, one for the current count is allocated and the loop starts over.
			if (!spare || n < q->count) {
				address_unlock(q, 0);
				n = q->count;
				allocate = true;
				continue;
			}
			// The references move along with the entries, so no count changes; they are dropped at
			// the end, after the new entry is in place.
			memcpy(spare, q->entries, q->count * sizeof(msgqueue_entry));
			removed = spare;
			n_removed = q->count;
			spare = nullptr;
			q->count = 0;
		}
		if (q->count < q->capacity)
			break;
		// The spare block is used if it is still larger than the current one; another sender may
		// have enlarged the queue in the meantime.
		if (spare && n > q->capacity) {
			memcpy(spare, q->entries, q->count * sizeof(msgqueue_entry));
			old = q->entries;
			q->entries = spare;
			q->capacity = n;
			spare = nullptr;
			break;
		}
		uint32_t count = q->count, capacity = q->capacity;
		address_unlock(q, 0);
		// The queue is full here, so count equals capacity and it doubles: 1, 2, 4, 8. The result
		// can fail to exceed the capacity only when the doubling wraps around 32 bits.
		n = 2 * count;
		if (n <= capacity) {
			if (spare)
				mem_free(spare);
			pointer_dereference(tag);
			pointer_dereference(value);
			return io_raise_exception(ctx, error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0));
		}
		allocate = true;
	}
	q->entries[q->count].tag = tag;
	q->entries[q->count].value = value;
	q->count++;
	// No unlock follows: the mutex is handed over together with the list of waiters.
	u_wake_up_wait_list(&q->waiters, address_get_mutex(q, 0), 1);
	for (uint32_t i = 0; i < n_removed; i++) {
		pointer_dereference(removed[i].tag);
		pointer_dereference(removed[i].value);
	}
	if (removed)
		mem_free(removed);
	if (old)
		mem_free(old);
	if (spare)
		mem_free(spare);
	return IO_STATUS_DONE;
}

namespace {

bool tags_match(pointer_t a, pointer_t b)
{
	// The comparison yields 0 for equal numbers. Both pointers must refer to data and not to
	// thunks.
	return !u_data_compare_numbers(TYPE_TAG_UNKNOWN, nullptr, pointer_get_data(a), nullptr, pointer_get_data(b));
}

} // namespace

void *io_msgqueue_receive_handler(io_ctx *ctx)
{
	uint32_t flags = io_param(ctx, 0) & 0xff;
	void *st = io_get_msgqueue(ctx, io_input(ctx, 1));
	if (st != IO_STATUS_DONE)
		return st;
	msgqueue *q = ctx->msgqueue;
	// A value of 0 stands for "no tag wanted"; a real pointer has to be released on each way out.
	pointer_t search = flags & MSGQUEUE_BY_TAG ? u_ipret_copy_variable_to_pointer(ctx->frame, io_input(ctx, 2), false) : 0;
	address_lock(q, 0);
	// Without a tag the index stays 0 and the oldest entry is taken. With tags 5, 7, 7 and a
	// search for 7 it stops at 1, the oldest match; without a match it ends equal to count.
	uint32_t i = 0;
	if (search)
		while (i < q->count && !tags_match(q->entries[i].tag, search))
			i++;
	if (i < q->count) {
		msgqueue_entry e = q->entries[i];
		if (flags & MSGQUEUE_PEEK) {
			// The queue keeps its references, so the outputs need their own. Taking the entry out
			// instead moves the queue's references to the outputs.
			e.tag = pointer_reference(&q->entries[i].tag);
			e.value = pointer_reference(&q->entries[i].value);
		} else {
			// Closes the gap and keeps the order of the rest: removing index 1 of 3 entries moves
			// one entry down.
			memmove(&q->entries[i], &q->entries[i + 1], (q->count - i - 1) * sizeof(msgqueue_entry));
			q->count--;
		}
		address_unlock(q, 0);
		io_store_pointer(ctx, io_output(ctx, 1), e.tag);
		io_store_pointer(ctx, io_output(ctx, 2), e.value);
		io_check_outputs(ctx);
		if (search)
			pointer_dereference(search);
		return IO_STATUS_DONE;
	}
	if (!(flags & MSGQUEUE_NO_WAIT)) {
		// The lock is still held from the search and is released inside. The tag copy is dropped
		// afterwards, as the rerun makes a new one.
		park_on_queue(ctx, q);
		if (search)
			pointer_dereference(search);
		return IO_STATUS_PARKED;
	}
	address_unlock(q, 0);
	if (search)
		pointer_dereference(search);
	struct thunk *ex = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NOT_FOUND, 0), nullptr,
							 ctx->frame, ctx->ip, file_line);
	pointer_t p = pointer_thunk(ex);
	// One exception thunk goes into two slots, so it needs a second reference; a permanent thunk
	// is not counted. The operation itself still reports success.
	if (!thunk_is_permanent(ex))
		refcount_add(&ex->refcount_, 1);
	io_store_pointer(ctx, io_output(ctx, 1), p);
	io_store_pointer(ctx, io_output(ctx, 2), p);
	return IO_STATUS_DONE;
}

void *io_msgqueue_wait_handler(io_ctx *ctx)
{
	void *st = io_get_msgqueue(ctx, io_input(ctx, 1));
	if (st != IO_STATUS_DONE)
		return st;
	msgqueue *q = ctx->msgqueue;
	address_lock(q, 0);
	// Takes nothing from the queue, so another receiver may empty it before the program acts on
	// this result.
	if (q->count) {
		address_unlock(q, 0);
		return IO_STATUS_DONE;
	}
	park_on_queue(ctx, q);
	return IO_STATUS_PARKED;
}

void *io_msgqueue_is_nonempty_handler(io_ctx *ctx)
{
	void *st = io_get_msgqueue(ctx, io_input(ctx, 1));
	if (st != IO_STATUS_DONE)
		return st;
	msgqueue *q = ctx->msgqueue;
	address_lock(q, 0);
	// A snapshot: it may be outdated as soon as the lock is released.
	bool nonempty = q->count != 0;
	address_unlock(q, 0);
	io_store_byte(ctx, io_output(ctx, 0), nonempty);
	return IO_STATUS_DONE;
}

/* ---------------------------------------------------------------------- */
/* Signals.                                                                */
/* ---------------------------------------------------------------------- */

void *io_signal_handle_handler(io_ctx *ctx)
{
	void *st;
	if (!io_get_name(ctx, io_input(ctx, 1), 0, &st))
		return st;
	struct data *res = u_data_alloc_resource_mayfail(sizeof(signal_resource), io_signal_destructor, &ctx->error, file_line);
	uint32_t seq = 0;
	// A failed allocation skips the registration and yields -1, so both failures share the cleanup
	// below, with the error in ctx->error.
	int slot = res ? os_signal_handle(ctx->strings[0].str, &seq, &ctx->error) : -1;
	mem_free(ctx->strings[0].str);
	ctx->strings[0].str = nullptr;
	if (slot < 0) {
		if (res)
			mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	payload<signal_resource>(res)->slot = slot;
	// The starting sequence number, which the program can hand to io_signal_wait_handler as the
	// last one seen.
	io_store_int64(ctx, io_output(ctx, 2), (int64_t)seq);
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(res));
	return IO_STATUS_DONE;
}

namespace {

void *get_signal_slot(io_ctx *ctx, int *slot)
{
	struct data *res = resource_of_kind(ctx, io_input(ctx, 1), io_signal_destructor, "io_signal_handler");
	if (!res)
		return io_raise_exception(ctx, IO_ERROR_INVALID_HANDLE);
	*slot = payload<signal_resource>(res)->slot;
	return IO_STATUS_DONE;
}

} // namespace

void *io_signal_seq_handler(io_ctx *ctx)
{
	void *st;
	int slot;
	st = get_signal_slot(ctx, &slot);
	if (st != IO_STATUS_DONE)
		return st;
	io_store_int64(ctx, io_output(ctx, 1), (int64_t)os_signal_seq(slot));
	return IO_STATUS_DONE;
}

void *io_signal_wait_handler(io_ctx *ctx)
{
	void *st;
	int slot;
	st = get_signal_slot(ctx, &slot);
	if (st != IO_STATUS_DONE)
		return st;
	int64_t seen;
	const mpint *m;
	if (!io_get_int64(ctx, io_input(ctx, 2), &seen, &m))
		return IO_STATUS_EXCEPTION;
	// Sequence numbers are 32 bits wide; anything else is refused before the cast could cut it to
	// a different number.
	if (m || seen < 0 || seen > (int64_t)UINT32_MAX)
		return io_raise_exception(ctx, IO_ERROR_TOO_LARGE);
	struct execution_control *ex = frame_execution_control(ctx->frame);
	// False means there is nothing to wait for, and the operation completes at once. Otherwise the
	// wait entry is registered and the execution parks.
	if (!os_signal_wait(slot, (uint32_t)seen, &ex->wait[0].mutex_to_lock, &ex->wait[0].wait_entry))
		return IO_STATUS_DONE;
	u_pointer_follow_wait(ctx->frame, ctx->ip);
	return IO_STATUS_PARKED;
}

/* ---------------------------------------------------------------------- */
/* Destructors.                                                            */
/* ---------------------------------------------------------------------- */

bool io_process_destructor(struct data *res)
{
	os_proc_free_handle(payload<process_resource>(res)->process);
	return true;
}

bool io_msgqueue_destructor(struct data *res)
{
	msgqueue *q = payload<msgqueue>(res);
	mutex_lock(&msgqueue_list_mutex);
	// Unlinked before the entries are torn down, so that a walk of the list cannot meet a
	// half-destroyed queue.
	list_del(&q->link);
	mutex_unlock(&msgqueue_list_mutex);
	// Drops the references the queue held for messages never received.
	for (uint32_t i = 0; i < q->count; i++) {
		pointer_dereference(q->entries[i].tag);
		pointer_dereference(q->entries[i].value);
	}
	mem_free(q->entries);
	return true;
}

bool io_signal_destructor(struct data *res)
{
	os_signal_unhandle(payload<signal_resource>(res)->slot);
	return true;
}

// Has to run before the first queue is created, since creating one links it into this list.
void io_msgqueue_list_init(void)
{
	mutex_init(&msgqueue_list_mutex);
	list_init(&msgqueue_list);
}

void io_msgqueue_list_done(void)
{
	if (!list_is_empty(&msgqueue_list))
		warning("there was leaked message queue");
	// A queue can be kept alive by a message, for example one that holds the queue itself.
	// Emptying the remaining queues breaks such cycles and lets their destructors run.
	for (;;) {
		pointer_t tag = 0, value = 0;
		mutex_lock(&msgqueue_list_mutex);
		// Each pass takes one entry and starts again from the head, because releasing the previous
		// entry may have changed the list.
		for (struct list *l = msgqueue_list.next; l != &msgqueue_list; l = l->next) {
			msgqueue *q = queue_of_link(l);
			if (q->count) {
				// The last entry is taken, which needs no moving of the others.
				q->count--;
				tag = q->entries[q->count].tag;
				value = q->entries[q->count].value;
				break;
			}
		}
		mutex_unlock(&msgqueue_list_mutex);
		// Both still 0 means that no queue on the list had an entry left.
		if (!tag && !value)
			break;
		// Releasing an entry may free a queue, whose destructor takes the list mutex.
		pointer_dereference(tag);
		pointer_dereference(value);
	}
	mutex_done(&msgqueue_list_mutex);
}
