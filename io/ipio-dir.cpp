// I/O operations on directories.
#include "base/mem_al.h"
#include "load/builtin.h"
#include "io/ipio.h"
#include "os/os.h"

void *io_root_dir_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "0", false);
	if (st != IO_STATUS_DONE)
		return st;
	struct data *res = u_data_alloc_resource_mayfail(sizeof(dir_handle_resource), io_dir_handle_destructor, &ctx->error, file_line);
	if (!res) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	dir_handle_t d;
	switch (io_param(ctx, 0)) {
	case 1:
		d = os_dir_root(&ctx->error);
		break;
	case 2:
		d = os_dir_cwd(&ctx->error);
		break;
	case 3:
		d = os_dir_open(os_cwd, builtin_lib_path, 0, &ctx->error);
		break;
	case 4:
		d = os_dir_open(nullptr, os_get_path_to_exe(), 0, &ctx->error);
		break;
	case 5:
		d = nullptr;
		break;
	default:
		internal(file_line, "io_root_dir_handler: invalid function code %u", (unsigned)io_param(ctx, 0));
	}
	if (!d && io_param(ctx, 0) != 5) {
		mem_free_aligned(res);
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	((dir_handle_resource *)da(res, resource)->flexible_array)->os_dir = d;
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(res));
	return IO_STATUS_DONE;
}
