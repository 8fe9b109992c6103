// I/O operations on files and streams: open, read, write, seek, size, sync.
#include <cstring>

#include "base/mem_al.h"
#include "data/array.h"
#include "data/type.h"
#include "io/ipio.h"
#include "os/iomux.h"
#include "os/os.h"

// Opens, reads, writes, resizes and syncs files, in two families that share handlers: streams,
// which go on from where the handle stands, and block files, where each transfer names its
// position. The operation code in ctx picks the family and with it the access the handle must
// have. Reads and writes may do less than asked and report how much was done. A transfer that
// would block before any progress parks the execution. A write also stops at elements not yet
// evaluated, and its callback and handler share their state through ctx: status, offset, tick
// snapshot and pending slot.
#define OPEN_FLAG_READ 1
#define OPEN_FLAG_WRITE 2
#define OPEN_FLAG_APPEND 4
#define OPEN_FLAG_CREATE 8
#define OPEN_FLAG_EXCL 0x10
// Accepted from the program but masked off before the flags are checked against what each kind of
// open allows.
#define OPEN_FLAG_IGNORED 0x20

// Platform open flags.
#define OS_O_RDONLY 0
#define OS_O_WRONLY 1
#define OS_O_RDWR 2
#define OS_O_NONBLOCK 4
#define OS_O_APPEND 8
#define OS_O_CREAT 0x200
#define OS_O_TRUNC 0x400
#define OS_O_EXCL 0x800

// Stream-write status.
enum {
	// Each write attempt starts at WRITE_NOTHING and moves to WRITE_SOME with the first successful
	// write. Failing and parking are recorded only from WRITE_NOTHING, so progress already made is
	// not hidden by what stops the write later.
	WRITE_NOTHING = 0,
	WRITE_SOME = 1,
	WRITE_TICK = 2,
	WRITE_FAILED = 3,
	WRITE_THUNK = 4,
	WRITE_PARKED = 5,
};

namespace {

const struct type *byte_type()
{
	return type_get_fixed(0, true);
}

// A non-negative 64-bit input: positions, lengths and sizes.
bool get_position(io_ctx *ctx, uint32_t slot, int64_t *out, void **status)
{
	// On false, *status is what the handler has to return; the exception has been raised by then.
	// Zero is accepted.
	if (!io_get_signed64(ctx, slot, out)) {
		*status = IO_STATUS_EXCEPTION;
		return false;
	}
	if (*out < 0) {
		*status = io_raise_exception(ctx, IO_ERROR_NEGATIVE_INDEX);
		return false;
	}
	return true;
}

}

void *io_open_handler(io_ctx *ctx)
{
	void *st;
	int32_t flags, mode;
	if (!io_get_small(ctx, io_input(ctx, 3), &flags, &st) || !io_get_small(ctx, io_input(ctx, 4), &mode, &st))
		return st;
	if (flags & ~0x3f)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	io_get_dir_handle(ctx, io_input(ctx, 1));
	// Has to come before the test against `allowed`, which lists this bit for no kind of open and
	// would refuse it.
	flags &= ~OPEN_FLAG_IGNORED;
	unsigned os_flags;
	uint8_t access;
	int32_t allowed;
	switch (ctx->code) {
	case IO_STREAM_OPEN_READ:
		allowed = 0;
		os_flags = OS_O_RDONLY;
		access = IO_ACCESS_READ;
		break;
	case IO_STREAM_OPEN_WRITE:
		allowed = OPEN_FLAG_APPEND | OPEN_FLAG_CREATE | OPEN_FLAG_EXCL;
		// Both forms append; without the append flag the old contents are cut off first. Flags 0
		// give 0x409. Append with create, 0xc, gives 0x9, which becomes 0x20d once create and
		// non-blocking are added below.
		os_flags = flags & OPEN_FLAG_APPEND ? OS_O_WRONLY | OS_O_APPEND : OS_O_WRONLY | OS_O_APPEND | OS_O_TRUNC;
		access = IO_ACCESS_WRITE;
		break;
	case IO_STREAM_OPEN_READ_WRITE:
		allowed = 0;
		os_flags = OS_O_RDWR;
		access = IO_ACCESS_READ | IO_ACCESS_WRITE;
		break;
	default:	// IO_BLOCK_OPEN
		allowed = OPEN_FLAG_READ | OPEN_FLAG_WRITE | OPEN_FLAG_APPEND | OPEN_FLAG_CREATE | OPEN_FLAG_EXCL;
		// A block open must say what it wants. Of the low two bits, 1 opens for reading, 2 for
		// writing and 3 for both, while 0 is refused here.
		if (!(flags & (OPEN_FLAG_READ | OPEN_FLAG_WRITE)))
			return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
		os_flags = (flags & 3) == OPEN_FLAG_READ ? OS_O_RDONLY : (flags & 3) == OPEN_FLAG_WRITE ? OS_O_WRONLY : OS_O_RDWR;
		access = IO_ACCESS_RANDOM;
		break;
	}
	if (flags & ~allowed)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	if (flags & OPEN_FLAG_CREATE)
		os_flags |= OS_O_CREAT;
	if (flags & OPEN_FLAG_EXCL) {
		// Exclusive opening means failing when the file exists, which makes sense only together
		// with creating it.
		if (!(flags & OPEN_FLAG_CREATE))
			return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
		os_flags |= OS_O_EXCL;
	}
	os_flags |= OS_O_NONBLOCK;

	// Resource and name are ready before the file is opened, so neither can fail with an open
	// handle to clean up.
	struct data *res = u_data_alloc_resource_mayfail(sizeof(handle_resource), io_handle_destructor, &ctx->error, file_line);
	if (!res)
		return io_raise_ctx_error(ctx);
	if (!io_get_name(ctx, io_input(ctx, 2), 0, &st)) {
		mem_free_aligned(res);
		return st;
	}
	auto *dir = (dir_handle_resource *)ctx->dir;
	struct os_handle *h = os_open((dir_handle_t)dir->os_dir, ctx->strings[0].str, os_flags, mode, &ctx->error);
	mem_free(ctx->strings[0].str);
	ctx->strings[0].str = nullptr;
	if (!h) {
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	// These two kinds accept only certain file types: read-write streams a character device or a
	// pipe, block files a regular file or a character device. The check runs on the open handle
	// and not on the name, so it judges the very file that was opened.
	if (ctx->code == IO_STREAM_OPEN_READ_WRITE || ctx->code == IO_BLOCK_OPEN) {
		os_stat_t s;
		bool ok = os_fstat(h, &s, &ctx->error);
		if (ok) {
			unsigned type = s.st_mode & 0xf000;
			bool accepted = ctx->code == IO_STREAM_OPEN_READ_WRITE ? type == 0x2000 || type == 0x1000
									     : type == 0x8000 || type == 0x2000;
			if (!accepted) {
				ctx->error = IO_ERROR_INVALID_OPERATION;
				ok = false;
			}
		}
		if (!ok) {
			// The handle is not in the resource yet, so it has to be closed here; freeing the
			// resource raw closes nothing.
			os_close(h);
			mem_free_aligned(res);
			return io_raise_ctx_error(ctx);
		}
	}
	auto *hr = (handle_resource *)da(res, resource)->flexible_array;
	hr->os_handle = h;
	hr->non_blocking = 1;
	hr->access = access;
	hr->saved_tty = nullptr;
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(res));
	return IO_STATUS_DONE;
}

void *io_read_handler(io_ctx *ctx)
{
	bool block = ctx->code == IO_BLOCK_READ;
	void *st = io_get_handle(ctx, io_input(ctx, 1), block ? IO_ACCESS_RANDOM : IO_ACCESS_READ);
	if (st != IO_STATUS_DONE)
		return st;
	array_index remaining;
	st = io_get_index(ctx, ctx->frame, io_input(ctx, 2), &remaining, file_line);
	if (st != IO_STATUS_DONE)
		return st;
	if (block && !get_position(ctx, io_input(ctx, 3), &ctx->offset, &st)) {
		index_free(remaining);
		return st;
	}
	struct os_handle *h = ctx->handle->os_handle;
	struct data *result = nullptr;
	void *ret = IO_STATUS_DONE;
	for (;;) {
		// One round asks for at most 0x7fffffff bytes, also when the count is too big for a plain
		// index. Larger block reads go on in further rounds.
		int32_t n = index_is_mp(remaining) ? 0x7fffffff : (int32_t)remaining;
		struct data *a = nullptr;
		while (n > 0) {
			a = u_data_alloc_array_flat_mayfail(byte_type(), n, 0, false, &ctx->error, file_line);
			if (a)
				break;
			// Too large a buffer is not fatal: the request is halved until one fits, so 1000
			// becomes 500, then 250. Only when n reaches 0 with bytes still wanted is it an error.
			n /= 2;
		}
		if (!a && n == 0 && (index_is_mp(remaining) || remaining > 0)) {
			if (result)
				data_dereference(result);
			index_free(remaining);
			return io_raise_ctx_error(ctx);
		}
		int r;
		if (!a) {
			// Nothing asked for: an empty array.
			a = u_data_alloc_array_flat_mayfail(byte_type(), 0, 0, false, &ctx->error, file_line);
			if (!a) {
				if (result)
					data_dereference(result);
				return io_raise_ctx_error(ctx);
			}
			r = 0;
		} else if (block) {
			r = os_pread(h, (char *)da_array_flat(a), n, ctx->offset, &ctx->error);
		} else if (!ctx->handle->non_blocking && !iomux_test_handle(h, 0)) {
			// A handle that may block is tested first, since a read with no data ready would hold
			// up the whole thread. Not ready is then treated like a read that would block.
			r = -2;
		} else {
			r = os_read(h, (char *)da_array_flat(a), n, &ctx->error);
		}
		if (r == -2 || r == -1) {
			data_dereference(a);
			// With nothing read yet, the error is raised or the execution parks. Otherwise the
			// loop ends and the bytes so far are the result. That happens only for block reads, as
			// a stream leaves the loop after its first successful read.
			if (!result) {
				index_free(remaining);
				if (r == -1)
					return io_raise_ctx_error(ctx);
				io_wait_for_handle(ctx, 0);
				return IO_STATUS_PARKED;
			}
			break;
		}
		if (block)
			ctx->offset += r;
		// The array was made with room for n bytes and none in use; this sets its length to what
		// really arrived.
		da(a, array_flat)->n_used_entries = r;
		index_sub(&remaining, index_from_int(r));
		if (!result) {
			result = a;
		} else {
			struct data *j = u_array_join(result, a, &ctx->error);
			if (!j) {
				index_free(remaining);
				return io_raise_ctx_error(ctx);
			}
			result = j;
		}
		// Zero bytes mean the end of the file. A stream stops after one read even if it was short,
		// so the program gets what is there without waiting for more.
		if (r == 0 || (!index_is_mp(remaining) && remaining == 0) || !block)
			break;
	}
	index_free(remaining);
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(result));
	return ret;
}

namespace {

// Takes one run of elements and returns how many were written whole; fewer than `count` ends the
// walk. A null `flat` means the walk met a pointer instead of flat data. Why the walk stopped is
// left in ctx->status.
array_index io_write_callback(unsigned char *flat, const struct type *type, array_index count, pointer_t *ptr, void *context)
{
	auto *ctx = (io_ctx *)context;
	// Gives way to the scheduler when the tick has moved on, but only after something was written,
	// so each call makes progress however short the ticks are.
	if (ctx->status == WRITE_SOME && ipret_tick_snapshot() != ctx->tick_snapshot) {
		ctx->status = WRITE_TICK;
		return 0;
	}
	if (!flat) {
		if (!pointer_is_thunk(*ptr))
			internal(file_line, "io_write_callback: pointer is not thunk (tag %u)", pointer_get_data(*ptr)->tag);
		ctx->status = WRITE_THUNK;
		// Kept for the handler, which evaluates this thunk if nothing before it could be written.
		ctx->pending_slot = ptr;
		return 0;
	}
	// Multiplied in 64 bits, because count times size can pass the int range; the system call then
	// gets at most 0x7fffffff bytes.
	int64_t bytes = (int64_t)count * type->size;
	int32_t n = bytes > 0x7fffffff ? 0x7fffffff : (int32_t)bytes;
	int r = ctx->code == IO_BLOCK_WRITE ? os_pwrite(ctx->handle->os_handle, (const char *)flat, n, ctx->offset, &ctx->error)
					    : io_write_stream(ctx->handle, flat, n, &ctx->error);
	if (r == -1) {
		// After an earlier successful write the status stays WRITE_SOME, and the program sees a
		// short count, not this error.
		if (ctx->status == WRITE_NOTHING)
			ctx->status = WRITE_FAILED;
		return 0;
	}
	if (r == -2) {
		if (ctx->status == WRITE_NOTHING) {
			io_wait_for_handle(ctx, 1);
			ctx->status = WRITE_PARKED;
		}
		return 0;
	}
	if (ctx->code == IO_BLOCK_WRITE)
		ctx->offset += r;
	ctx->status = WRITE_SOME;
	// Elements written whole; a partial element ends the walk.
	return r / type->size;
}

// The bytes operand of the slot when it is one evaluated flat array or
// slice, written as the array walk would write it but without the walk:
// *written elements, *finished when all of them went. False for any other
// form, which the walk takes.
bool write_flat_leaf(io_ctx *ctx, uint32_t slot, array_index *written, bool *finished)
{
	if (frame_slot_is_flat(ctx->frame, slot))
		return false;
	pointer_t p = *frame_pointer(ctx->frame, slot);
	const struct type *t;
	unsigned char *at;
	uint32_t n;
	if (!p || pointer_is_thunk(p) || !io_flat_leaf(pointer_get_data(p), &t, &at, &n))
		return false;
	// The callback looks at its pointer argument only when `flat` is null, so nullptr is enough
	// here. An empty leaf skips the call and counts as finished, since 0 >= 0.
	uint32_t k = n ? (uint32_t)io_write_callback(at, t, n, nullptr, ctx) : 0;
	*written = k;
	*finished = k >= n;
	return true;
}

// The outputs of a stream write that did not stop at a thunk: w elements
// written, all of them when finished.
void *write_end(io_ctx *ctx, array_index w, bool finished)
{
	// Takes over w: each way out frees it after its last use. A short write is not an error;
	// output 1 tells the caller how far it got.
	if (finished) {
		io_store_index(ctx, io_output(ctx, 1), w);
		index_free(w);
		return IO_STATUS_DONE;
	}
	switch (ctx->status) {
	case WRITE_SOME:
	case WRITE_TICK:
		io_store_index(ctx, io_output(ctx, 1), w);
		index_free(w);
		return IO_STATUS_DONE;
	case WRITE_PARKED:
		index_free(w);
		return IO_STATUS_PARKED;
	case WRITE_FAILED:
		// Output 1 still receives its count beside the exception, so the operation ends as done
		// and not with the exception status.
		io_raise(ctx, ctx->error, true, nullptr);
		io_store_index(ctx, io_output(ctx, 1), w);
		index_free(w);
		return IO_STATUS_DONE;
	default:
		internal(file_line, "io_stream_write_handler: invalid status %u", ctx->status);
	}
}
}

void *io_stream_write_handler(io_ctx *ctx)
{
	bool block = ctx->code == IO_BLOCK_WRITE;
	void *st = io_get_handle(ctx, io_input(ctx, 1), block ? IO_ACCESS_RANDOM : IO_ACCESS_WRITE);
	if (st != IO_STATUS_DONE)
		return st;
// The jumps back here come only when no element was written, so starting over with a fresh count,
// status and position writes nothing twice.
again:
	if (block) {
		int64_t pos;
		if (!io_get_signed64(ctx, io_input(ctx, 3), &pos))
			return IO_STATUS_EXCEPTION;
		if (pos < 0) {
			io_raise(ctx, IO_ERROR_NEGATIVE_INDEX, true, nullptr);
			io_store_index(ctx, io_output(ctx, 1), 0);
			return IO_STATUS_DONE;
		}
		ctx->offset = pos;
	}
	array_index w = 0;
	ctx->status = WRITE_NOTHING;
	ctx->tick_snapshot = ipret_tick_snapshot();
	bool finished;
	if (!write_flat_leaf(ctx, io_input(ctx, 2), &w, &finished))
		finished = u_array_onstack_iterate(ctx->frame, io_input(ctx, 2), &w, io_write_callback, ctx);
	if (finished || ctx->status != WRITE_THUNK)
		return write_end(ctx, w, finished);
	// Elements before the thunk went out, so they are reported now and the thunk is left alone; a
	// later write that begins with it will evaluate it.
	if (index_is_mp(w) || w > 0) {
		io_store_index(ctx, io_output(ctx, 1), w);
		index_free(w);
		return IO_STATUS_DONE;
	}
	struct execution_control *ex = frame_execution_control(ctx->frame);
	for (;;) {
		// Read anew in each round, since the slot may have received its value in the meantime.
		pointer_t p = *ctx->pending_slot;
		if (!pointer_is_thunk(p))
			goto again;
		void *r = u_pointer_follow_thunk_(ctx->pending_slot, ex ? &ex->wait[0] : nullptr);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			struct thunk *e = pointer_get_thunk(*ctx->pending_slot);
			// The slot keeps its own reference to the exception, so the output needs one more.
			thunk_reference(e);
			io_store_exception(ctx, e);
			io_store_index(ctx, io_output(ctx, 1), 0);
			return IO_STATUS_DONE;
		}
		if (r == POINTER_FOLLOW_THUNK_GO)
			goto again;
		u_pointer_follow_wait(ctx->frame, ctx->ip);
		return r;
	}
}

void *io_fallocate_handler(io_ctx *ctx)
{
	bool block = ctx->code == IO_BLOCK_FALLOCATE;
	void *st = io_get_handle(ctx, io_input(ctx, 1), block ? IO_ACCESS_RANDOM : IO_ACCESS_WRITE);
	if (st != IO_STATUS_DONE)
		return st;
	int64_t pos, len;
	if (block) {
		// A block request names its start in input 3. A stream has no such input, and its start
		// comes from os_lseek.
		if (!get_position(ctx, io_input(ctx, 3), &pos, &st))
			return st;
	} else if (!os_lseek(ctx->handle->os_handle, 2, 0, &pos, &ctx->error)) {
		return io_raise_ctx_error(ctx);
	}
	if (!get_position(ctx, io_input(ctx, 2), &len, &st))
		return st;
	if (!os_fallocate(ctx->handle->os_handle, pos, len, &ctx->error))
		return io_raise_ctx_error(ctx);
	return IO_STATUS_DONE;
}

void *io_lseek_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), IO_ACCESS_RANDOM);
	if (st != IO_STATUS_DONE)
		return st;
	int64_t off, pos;
	// Negative offsets are let through, unlike the positions of the other handlers; whether the
	// result is valid is left to os_lseek.
	if (!io_get_signed64(ctx, io_input(ctx, 2), &off))
		return IO_STATUS_EXCEPTION;
	if (!os_lseek(ctx->handle->os_handle, io_param(ctx, 0), off, &pos, &ctx->error))
		return io_raise_ctx_error(ctx);
	io_store_int64(ctx, io_output(ctx, 1), pos);
	return IO_STATUS_DONE;
}

void *io_ftruncate_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), IO_ACCESS_RANDOM);
	if (st != IO_STATUS_DONE)
		return st;
	int64_t size;
	if (!get_position(ctx, io_input(ctx, 2), &size, &st))
		return st;
	if (!os_ftruncate(ctx->handle->os_handle, size, &ctx->error))
		return io_raise_ctx_error(ctx);
	return IO_STATUS_DONE;
}

void *io_clone_range_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), IO_ACCESS_RANDOM);
	if (st != IO_STATUS_DONE)
		return st;
	// The next io_get_handle replaces ctx->handle, so the source is moved aside first. From there
	// on handle2 is the source and handle the destination.
	ctx->handle2 = ctx->handle;
	int64_t src_pos, dst_pos, len;
	if (!get_position(ctx, io_input(ctx, 2), &src_pos, &st))
		return st;
	st = io_get_handle(ctx, io_input(ctx, 3), IO_ACCESS_RANDOM);
	if (st != IO_STATUS_DONE)
		return st;
	if (!get_position(ctx, io_input(ctx, 4), &dst_pos, &st) || !get_position(ctx, io_input(ctx, 5), &len, &st))
		return st;
	if (!os_clone_range(ctx->handle2->os_handle, src_pos, ctx->handle->os_handle, dst_pos, len, &ctx->error))
		return io_raise_ctx_error(ctx);
	return IO_STATUS_DONE;
}

void *io_fsync_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), 0);
	if (st != IO_STATUS_DONE)
		return st;
	if (!os_fsync(ctx->handle->os_handle, io_param(ctx, 0), &ctx->error))
		return io_raise_ctx_error(ctx);
	return IO_STATUS_DONE;
}

void *io_sync_handler(io_ctx *ctx)
{
	// With no handle among the inputs, null is passed and the mode is fixed here, where
	// io_fsync_handler takes it from a parameter.
	if (!os_fsync(nullptr, 3, &ctx->error))
		return io_raise_ctx_error(ctx);
	return IO_STATUS_DONE;
}
