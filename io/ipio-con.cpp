// I/O operations on console packets, and pipes.
#include <cstring>

#include "base/mem_al.h"
#include "data/array.h"
#include "data/type.h"
#include "io/ipio.h"
#include "os/os.h"

// Moves packets between a console handle and flat arrays of the program, and makes pipes. A read
// fills a fresh array of eight 32-bit integers and hands it over only when a packet came;
// otherwise the array is dropped and the call either parks or raises the error. A write passes its
// bytes on with their length. A pipe needs two handle resources, allocated before the pipe itself,
// so that a failed allocation leaves no open ends to close.
void *io_read_console_packet_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), 0);
	if (st != IO_STATUS_DONE)
		return st;
	struct data *a = u_data_alloc_array_flat_mayfail(type_get_fixed(2, false), 8, 8, false, &ctx->error, file_line);
	if (!a)
		return io_raise_ctx_error(ctx);
	int r = os_read_console_packet(ctx->handle->os_handle, (int32_t *)da_array_flat(a), &ctx->error);
	if (r == -2) {
		data_dereference(a);
		io_wait_for_handle(ctx, 0);
		return IO_STATUS_PARKED;
	}
	if (r < 0) {
		data_dereference(a);
		return io_raise_ctx_error(ctx);
	}
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(a));
	return IO_STATUS_DONE;
}

void *io_write_console_packet_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), 0);
	if (st != IO_STATUS_DONE)
		return st;
	io_get_string_0(ctx, io_input(ctx, 2));
	// The length goes with the records: the stream is program data and is
	// never read past its end.
	bool ok = os_write_console_packet(ctx->handle->os_handle, ctx->strings[0].str, ctx->strings[0].len - 1, &ctx->error);
	mem_free(ctx->strings[0].str);
	ctx->strings[0].str = nullptr;
	return ok ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

void *io_pipe_handler(io_ctx *ctx)
{
	struct data *res[2];
	res[0] = u_data_alloc_resource_mayfail(sizeof(handle_resource), io_handle_destructor, &ctx->error, file_line);
	if (!res[0])
		return io_raise_ctx_error(ctx);
	res[1] = u_data_alloc_resource_mayfail(sizeof(handle_resource), io_handle_destructor, &ctx->error, file_line);
	if (!res[1]) {
		// Freed raw, not dereferenced: os_handle is still unset, and the destructor must not see
		// it.
		mem_free_aligned(res[0]);
		return io_raise_ctx_error(ctx);
	}
	struct os_handle *h[2];
	if (!os_pipe(h, 3, &ctx->error)) {
		mem_free_aligned(res[0]);
		mem_free_aligned(res[1]);
		return io_raise_ctx_error(ctx);
	}
	for (int i = 0; i < 2; i++) {
		auto *hr = (handle_resource *)da(res[i], resource)->flexible_array;
		hr->os_handle = h[i];
		hr->non_blocking = 1;
		// Index 0 is the read end, in output 1; index 1 is the write end, in output 2.
		hr->access = i ? IO_ACCESS_WRITE : IO_ACCESS_READ;
		hr->saved_tty = nullptr;
		io_store_pointer(ctx, io_output(ctx, i + 1), pointer_data(res[i]));
	}
	return IO_STATUS_DONE;
}
