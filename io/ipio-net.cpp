// I/O operations on sockets and name resolution. Sockets are non-blocking: an operation that
// would block parks the execution on the socket's readiness and runs again from its start.
// A lookup hands the write end of a pipe to the resolver and gives the program the read end.
#include <algorithm>
#include <cstring>

#include "base/mem_al.h"
#include "data/array.h"
#include "data/type.h"
#include "io/ipio.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/resolver.h"
#include "os/sock.h"

namespace {

const struct type *byte_type()
{
	return type_get_fixed(0, true);
}

// The bytes of a scratch string, without its terminating NUL.
size_t scratch_length(const io_string &s)
{
	// The stored length counts the NUL. The test for 0 keeps the unsigned subtraction from
	// wrapping to a huge size.
	return s.len ? s.len - 1 : 0;
}

// Clearing the pointer makes a second call for the same string do nothing.
void free_scratch(io_ctx *ctx, unsigned i)
{
	if (ctx->strings[i].str) {
		mem_free(ctx->strings[i].str);
		ctx->strings[i].str = nullptr;
	}
}

// The socket of input 1.
void *get_socket(io_ctx *ctx)
{
	// On IO_STATUS_DONE the handlers find the handle in ctx->handle; any other status is returned
	// to their caller before the handle is used.
	return io_get_handle(ctx, io_input(ctx, 1), IO_ACCESS_READ | IO_ACCESS_WRITE);
}

// Allocated before the system call that creates the handle, so running out of memory cannot strand
// an open handle. Until publish_handle fills it, a failing caller frees the raw block with
// mem_free_aligned, as the destructor would meet an unset handle.
struct data *new_handle_resource(io_ctx *ctx)
{
	return u_data_alloc_resource_mayfail(sizeof(handle_resource), io_handle_destructor, &ctx->error, file_line);
}

// Fills the payload before the slot receives the pointer. From then on the slot owns the resource,
// and with it the handle.
void publish_handle(io_ctx *ctx, uint32_t slot, struct data *res, struct os_handle *h, uint8_t access)
{
	auto *hr = (handle_resource *)da(res, resource)->flexible_array;
	hr->os_handle = h;
	hr->non_blocking = 1;
	hr->access = access;
	hr->saved_tty = nullptr;
	io_store_pointer(ctx, slot, pointer_data(res));
}

// A flat array of unsigned bytes holding a copy of bytes; null with ctx->error set.
struct data *new_bytes(io_ctx *ctx, const void *bytes, size_t n)
{
	struct data *a = u_data_alloc_array_flat_mayfail(byte_type(), (int_fast32_t)n, (int_fast32_t)n, false, &ctx->error, file_line);
	// An empty array is valid; with n equal to 0 the source is not read.
	if (a && n)
		memcpy(da_array_flat(a), bytes, n);
	return a;
}

// Stores a copy of an allocated address into the slot and frees the address.
void *store_address(io_ctx *ctx, uint32_t slot, unsigned char *address, size_t length)
{
	struct data *a = new_bytes(ctx, address, length);
	// Freed before the result is tested, so the address is gone on both paths and callers must not
	// touch it again.
	mem_free(address);
	if (!a)
		return io_raise_ctx_error(ctx);
	io_store_pointer(ctx, slot, pointer_data(a));
	return IO_STATUS_DONE;
}

} // namespace

void *io_socket_handler(io_ctx *ctx)
{
	void *st;
	int32_t family, type, protocol;
	// The chain stops at the first operand that fails, and st then carries the status to return.
	if (!io_get_small(ctx, io_input(ctx, 1), &family, &st) || !io_get_small(ctx, io_input(ctx, 2), &type, &st) ||
	    !io_get_small(ctx, io_input(ctx, 3), &protocol, &st))
		return st;
	struct data *res = new_handle_resource(ctx);
	if (!res)
		return io_raise_ctx_error(ctx);
	struct os_handle *h = os_socket(family, type, protocol, &ctx->error);
	if (!h) {
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	publish_handle(ctx, io_output(ctx, 1), res, h, IO_ACCESS_READ | IO_ACCESS_WRITE);
	return IO_STATUS_DONE;
}

// A local (family 1) address names a file, which the system reads up to
// its first zero byte: zero padding may follow the name, nothing else may.
// (A name that starts with a zero byte is one the system made up itself.)
bool address_name_is_cut(const io_string &a)
{
	// The family is read low byte first. Bytes 1 0 'a' 0 'b' are refused: the first zero in the
	// name is at index 3 and 'b' follows it. Bytes 1 0 'a' 0 0 pass, as only padding follows.
	// Fewer than 3 bytes hold no name at all.
	size_t n = scratch_length(a);
	const char *s = a.str;
	if (n < 3 || ((unsigned char)s[0] | (unsigned char)s[1] << 8) != 1 || !s[2])
		return false;
	// The search starts behind the two family bytes, since the second of them is itself zero.
	// Without a zero in the name, nothing is cut.
	const char *nul = static_cast<const char *>(memchr(s + 2, 0, n - 2));
	return nul && std::any_of(nul, s + n, [](char c) { return c != 0; });
}

// IO_CONNECT and IO_BIND.
void *io_bind_connect_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	io_get_string_0(ctx, io_input(ctx, 2));
	if (address_name_is_cut(ctx->strings[0]))
		return io_refuse_name(ctx);
	bool ok = os_bind_connect(ctx->code == IO_BIND, ctx->handle->os_handle, (const unsigned char *)ctx->strings[0].str,
				  scratch_length(ctx->strings[0]), &ctx->error);
	// The string is released before the outcome is looked at; a failure is kept in ctx->error and
	// survives this.
	free_scratch(ctx, 0);
	return ok ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

void *io_connect_wait_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	// Direction 1 is writability, which is how a non-blocking connect reports that it has
	// finished, whether it worked or not. The call below therefore still has to ask for the
	// outcome.
	if (!iomux_test_handle(ctx->handle->os_handle, 1)) {
		io_wait_for_handle(ctx, 1);
		return IO_STATUS_PARKED;
	}
	if (!os_connect_completed(ctx->handle->os_handle, &ctx->error))
		return io_raise_ctx_error(ctx);
	return IO_STATUS_DONE;
}

void *io_listen_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	return os_listen(ctx->handle->os_handle, &ctx->error) ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

void *io_accept_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	// Allocated before accepting, so that a connection already taken from the system cannot be
	// lost for want of memory.
	struct data *res = new_handle_resource(ctx);
	if (!res)
		return io_raise_ctx_error(ctx);
	struct os_handle *accepted;
	int r = os_accept(ctx->handle->os_handle, &accepted, &ctx->error);
	// A result of -1 is an error and other negative values mean no connection is pending. The
	// resource is freed in both cases, because the rerun after parking allocates a new one.
	if (r < 0) {
		mem_free_aligned(res);
		if (r == -1)
			return io_raise_ctx_error(ctx);
		io_wait_for_handle(ctx, 0);
		return IO_STATUS_PARKED;
	}
	publish_handle(ctx, io_output(ctx, 1), res, accepted, IO_ACCESS_READ | IO_ACCESS_WRITE);
	return IO_STATUS_DONE;
}

// IO_GETSOCKNAME and IO_GETPEERNAME.
void *io_getsockpeername_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	unsigned char *address;
	size_t length;
	// On success the address is an allocated block, which store_address copies and frees.
	if (!os_getsockpeername(ctx->code == IO_GETPEERNAME, ctx->handle->os_handle, &address, &length, &ctx->error))
		return io_raise_ctx_error(ctx);
	return store_address(ctx, io_output(ctx, 1), address, length);
}

void *io_recvfrom_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t max, flags;
	if (!io_get_small(ctx, io_input(ctx, 2), &max, &st) || !io_get_small(ctx, io_input(ctx, 3), &flags, &st))
		return st;
	// Room for max bytes with none in use yet; the used count is set once the received length is
	// known.
	struct data *a = u_data_alloc_array_flat_mayfail(byte_type(), max, 0, false, &ctx->error, file_line);
	if (!a)
		return io_raise_ctx_error(ctx);
	unsigned char *address;
	size_t length;
	int r = os_recvfrom(ctx->handle->os_handle, (char *)da_array_flat(a), max, flags, &address, &length, &ctx->error);
	// The buffer is dropped even when the operation merely parks, since the handler starts over
	// and allocates it again.
	if (r < 0) {
		data_dereference(a);
		if (r == -1)
			return io_raise_ctx_error(ctx);
		io_wait_for_handle(ctx, 0);
		return IO_STATUS_PARKED;
	}
	da(a, array_flat)->n_used_entries = r;
	struct data *sender = new_bytes(ctx, address, length);
	mem_free(address);
	// Both arrays exist before either output is written, so a failure here leaves no half-stored
	// result.
	if (!sender) {
		data_dereference(a);
		return io_raise_ctx_error(ctx);
	}
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(a));
	io_store_pointer(ctx, io_output(ctx, 2), pointer_data(sender));
	return IO_STATUS_DONE;
}

void *io_sendto_handler(io_ctx *ctx)
{
	void *st;
	int32_t flags;
	if (!io_get_small(ctx, io_input(ctx, 3), &flags, &st))
		return st;
	st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	io_get_string_0(ctx, io_input(ctx, 2));
	io_get_string_1(ctx, io_input(ctx, 4));
	if (address_name_is_cut(ctx->strings[1]))
		return io_refuse_name(ctx);
	size_t n = scratch_length(ctx->strings[0]);
	// The length is passed as an int, so larger data is capped: of 3000000000 bytes at most
	// 2147483647 are offered. The count stored in output 1 tells the program how much went out.
	int r = os_sendto(ctx->handle->os_handle, ctx->strings[0].str, n > 0x7fffffff ? 0x7fffffff : (int)n, flags,
			  (const unsigned char *)ctx->strings[1].str, scratch_length(ctx->strings[1]), &ctx->error);
	// Released before the would-block test below, because a parked send reads its operands again
	// when it reruns.
	free_scratch(ctx, 0);
	free_scratch(ctx, 1);
	if (r == -2) {
		io_wait_for_handle(ctx, 1);
		return IO_STATUS_PARKED;
	}
	if (r == -1)
		return io_raise_ctx_error(ctx);
	io_store_int32(ctx, io_output(ctx, 1), r);
	return IO_STATUS_DONE;
}

void *io_getsockopt_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t level, option;
	if (!io_get_small(ctx, io_input(ctx, 2), &level, &st) || !io_get_small(ctx, io_input(ctx, 3), &option, &st))
		return st;
	char *value;
	size_t length;
	if (!os_getsockopt(ctx->handle->os_handle, level, option, &value, &length, &ctx->error))
		return io_raise_ctx_error(ctx);
	// The option value is an allocated block like a socket address, so store_address can copy and
	// free it.
	return store_address(ctx, io_output(ctx, 1), (unsigned char *)value, length);
}

void *io_setsockopt_handler(io_ctx *ctx)
{
	void *st = get_socket(ctx);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t level, option;
	if (!io_get_small(ctx, io_input(ctx, 2), &level, &st) || !io_get_small(ctx, io_input(ctx, 3), &option, &st))
		return st;
	io_get_string_0(ctx, io_input(ctx, 4));
	bool ok = os_setsockopt(ctx->handle->os_handle, level, option, ctx->strings[0].str, scratch_length(ctx->strings[0]), &ctx->error);
	free_scratch(ctx, 0);
	return ok ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

// IO_GETADDRINFO and IO_GETNAMEINFO: the answer arrives in a pipe that the program reads.
void *io_resolve_handler(io_ctx *ctx)
{
	bool forward = ctx->code == IO_GETADDRINFO;
	void *st;
	struct data *res = new_handle_resource(ctx);
	if (!res)
		return io_raise_ctx_error(ctx);
	// A reverse lookup takes raw address bytes, which may contain zeros and so travel with a
	// length. A forward lookup takes a name, whose reading can fail.
	if (!forward)
		io_get_string_0(ctx, io_input(ctx, 1));
	else if (!io_get_name(ctx, io_input(ctx, 1), 0, &st)) {
		mem_free_aligned(res);
		return st;
	}
	int32_t port = 0;
	// Just the forward lookup has a port operand; for the reverse one port stays 0 and is not
	// used.
	if (forward && !io_get_small(ctx, io_input(ctx, 2), &port, &st)) {
		free_scratch(ctx, 0);
		mem_free_aligned(res);
		return st;
	}
	struct os_handle *pipe[2];
	if (!os_pipe(pipe, 1, &ctx->error)) {
		free_scratch(ctx, 0);
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	bool ok = forward ? resolver_resolve(ctx->strings[0].str, port, pipe[1], &ctx->error)
			  : resolver_resolve_reverse((const unsigned char *)ctx->strings[0].str, scratch_length(ctx->strings[0]), pipe[1], &ctx->error);
	free_scratch(ctx, 0);
	// A resolver that refused the request has not taken the write end, so both ends are closed
	// here.
	if (!ok) {
		os_close(pipe[0]);
		os_close(pipe[1]);
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	// The program gets the read end with read access alone. The write end is left open, as it now
	// belongs to the resolver; closing it here would cut off the answer.
	publish_handle(ctx, io_output(ctx, 1), res, pipe[0], IO_ACCESS_READ);
	return IO_STATUS_DONE;
}
