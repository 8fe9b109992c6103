// I/O operations on directories, file status, the library path and the terminal.
#include <cstdlib>
#include <cstring>

#include "base/mem_al.h"
#include "base/str.h"
#include "data/array.h"
#include "data/type.h"
#include "io/ipio.h"
#include "os/addrlock.h"
#include "os/os.h"
#include "os/thread.h"

namespace {

// The platform directory of a directory handle input (null for the dummy).
dir_handle_t dir_of(io_ctx *ctx, uint32_t slot)
{
	// The handle is left in ctx->dir, which the next call overwrites. A handler with two
	// directories must therefore keep the returned values and not go back to ctx->dir.
	io_get_dir_handle(ctx, slot);
	return (dir_handle_t)((dir_handle_resource *)ctx->dir)->os_dir;
}

// The resource comes back with os_dir unset. Until the caller fills it in, it has to be released
// with mem_free_aligned, since dereferencing it would run the destructor on an unset directory.
struct data *new_dir_resource(io_ctx *ctx)
{
	return u_data_alloc_resource_mayfail(sizeof(dir_handle_resource), io_dir_handle_destructor, &ctx->error, file_line);
}

// Output `out` receives a byte array holding n bytes.
void *store_bytes(io_ctx *ctx, unsigned out, const char *bytes, size_t n)
{
	// The array has to hold its own copy, because callers free their buffer right after this
	// returns, whether it worked or not.
	struct data *a = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)bytes, n, &ctx->error);
	if (!a)
		return io_raise_ctx_error(ctx);
	io_store_pointer(ctx, io_output(ctx, out), pointer_data(a));
	return IO_STATUS_DONE;
}

// A field of a record selected by one bit of a mask; false for a bit the
// record does not have, or a value that cannot be given.
typedef bool (*field_getter)(const void *record, uint32_t bit, int64_t *value, error_value *error);

// Output 1 receives one int64 per set bit of the mask, lowest bit first.
void *store_fields(io_ctx *ctx, const void *record, uint32_t mask, field_getter get)
{
	// The array gets exactly one entry per set bit: mask 0x405 gives n = 3, with bits 0x1, 0x4 and
	// 0x400 in out[0], out[1] and out[2]. A zero mask gives an empty array.
	unsigned n = (unsigned)__builtin_popcount(mask);
	struct data *a = u_data_alloc_array_flat_mayfail(type_get_fixed(3, false), n, n, false, &ctx->error, file_line);
	if (!a)
		return io_raise_ctx_error(ctx);
	int64_t *out = (int64_t *)da_array_flat(a);
	for (unsigned i = 0; mask; i++) {
		// Isolates the lowest set bit: for mask 0x14 this is 0x4, the next line leaves 0x10, and
		// the round after that ends the loop.
		uint32_t bit = mask & -mask;
		mask &= ~bit;
		// One field that cannot be given fails the whole request; the program gets no partly
		// filled array.
		if (!get(record, bit, &out[i], &ctx->error)) {
			data_dereference(a);
			return io_raise_ctx_error(ctx);
		}
	}
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(a));
	return IO_STATUS_DONE;
}

// Answers one bit of the mask from an os_stat_t. Mode bits are split over two fields: for st_mode
// 0x81a4, bit 0x8 sees 0x8000 and gives 1, while bit 0x10 gives 0x1a4, the permissions 0644.
bool stat_field(const void *record, uint32_t bit, int64_t *v, error_value *error)
{
	const os_stat_t *st = (const os_stat_t *)record;
	switch (bit) {
	case 0x1: *v = os_dev_t_major(st->st_dev); break;
	case 0x2: *v = os_dev_t_minor(st->st_dev); break;
	case 0x4: *v = st->st_ino; break;
	case 0x8:
		// The file type part of the mode becomes the program's own code: 1 for a regular file, 2
		// for a directory, 4 for a pipe, 5 for a character device, 7 for a socket. A type without
		// a code here is an error, not a made-up value.
		switch (st->st_mode & 0xf000) {
		case 0x8000: *v = 1; break;
		case 0x4000: *v = 2; break;
		case 0x1000: *v = 4; break;
		case 0x2000: *v = 5; break;
		case 0xc000: *v = 7; break;
		default:
			*error = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0);
			return false;
		}
		break;
	case 0x10: *v = st->st_mode & 07777; break;
	case 0x20: *v = st->st_nlink; break;
	case 0x40: *v = st->st_uid; break;
	case 0x80: *v = st->st_gid; break;
	case 0x100: *v = os_dev_t_major(st->st_rdev); break;
	case 0x200: *v = os_dev_t_minor(st->st_rdev); break;
	case 0x400: *v = st->st_size; break;
	case 0x800: *v = st->st_blksize; break;
	// st_blocks counts units of 512 bytes whatever st_blksize says, so 8 blocks are given as 4096
	// bytes.
	case 0x1000: *v = st->st_blocks * 512; break;
	case 0x2000: *v = os_time_t_to_vesk_time(st->st_atime_); break;
	case 0x4000: *v = os_time_t_to_vesk_time(st->st_mtime_); break;
	case 0x8000: *v = os_time_t_to_vesk_time(st->st_ctime_); break;
	default:
		*error = IO_ERROR_INVALID_OPERATION;
		return false;
	}
	return true;
}

// The counterpart of stat_field for file systems. The same bit means different things in the two,
// so the getter has to match the record that was filled.
bool statvfs_field(const void *record, uint32_t bit, int64_t *v, error_value *error)
{
	const os_statvfs_t *st = (const os_statvfs_t *)record;
	switch (bit) {
	case 0x1: *v = st->f_bsize; break;
	case 0x2: *v = st->f_frsize; break;
	case 0x4: *v = (int64_t)st->f_blocks; break;
	case 0x8: *v = (int64_t)st->f_bfree; break;
	case 0x10: *v = (int64_t)st->f_bavail; break;
	case 0x20: *v = (int64_t)st->f_files; break;
	case 0x40: *v = (int64_t)st->f_ffree; break;
	case 0x80: *v = (int64_t)st->f_favail; break;
	case 0x100: *v = st->f_fsid; break;
	// This bit is accepted but carries no information: the answer is a constant 0, where an
	// unknown bit would raise an exception.
	case 0x200: *v = 0; break;
	case 0x400: *v = st->f_namemax; break;
	default:
		*error = IO_ERROR_INVALID_OPERATION;
		return false;
	}
	return true;
}

// Appends a directory name and its NUL.
void add_entry(char **buf, size_t *len, const char *a, const char *b)
{
	str_add_string(buf, len, a);
	str_add_string(buf, len, b);
	str_add_char(buf, len, 0);
}

// Called under lib_path_mutex; running out of memory here is fatal.
void io_build_lib_path(void)
{
	char *buf;
	size_t len;
	// The result is one buffer of NUL-terminated entries laid end to end, which is why its length
	// is kept beside it. The order is fixed: the standard library first, then the framework
	// directory, the entries of VESK_LIBPATH, and the root last.
	str_init(&buf, &len);
	add_entry(&buf, &len, io_hooks.builtin_dir(), "/stdlib");
	// Asks whether a path with a leading slash is absolute under the platform's rules. Where it is
	// not, the system-wide directory cannot be named this way, and /fw beside the built-in library
	// takes its place.
	if (os_path_is_absolute("/usr/local/lib/vesk"))
		add_entry(&buf, &len, "/usr/local/lib/vesk", "");
	else
		add_entry(&buf, &len, io_hooks.builtin_dir(), "/fw");
	if (const char *e = getenv("VESK_LIBPATH")) {
		// Splits at semicolons and keeps only absolute pieces. With "lib;/opt/v;;" the relative
		// "lib" and the empty piece are skipped and only "/opt/v" is added.
		while (*e) {
			const char *end = strchrnul(e, ';');
			char *piece = str_dup(e, (size_t)(end - e), nullptr);
			if (*piece && os_path_is_absolute(piece))
				add_entry(&buf, &len, piece, "");
			mem_free(piece);
			// Steps over the separator, or stays on the final NUL so that the loop ends without
			// reading past the string.
			e = *end ? end + 1 : end;
		}
	}
	if (os_path_is_absolute("/")) {
		add_entry(&buf, &len, "/", "");
	} else {
		dir_handle_t root = os_dir_root(nullptr);
		add_entry(&buf, &len, root, "");
		os_dir_close(root);
	}
	lib_path = (char *)array_finish_realloc(buf, len);
	lib_path_len = len;
}

}

void *io_root_dir_handler(io_ctx *ctx)
{
	// Allocated before the directory is opened, so that a failure here leaves no open directory
	// behind.
	struct data *res = new_dir_resource(ctx);
	if (!res)
		return io_raise_ctx_error(ctx);
	dir_handle_t d;
	switch (io_param(ctx, 0)) {
	case 1:
		d = os_dir_root(&ctx->error);
		break;
	case 2:
		d = os_dir_cwd(&ctx->error);
		break;
	case 3:
		d = os_dir_open(os_cwd, io_hooks.builtin_dir(), 0, &ctx->error);
		break;
	case 4:
		d = os_dir_open(nullptr, os_get_path_to_exe(), 0, &ctx->error);
		break;
	case 5:
		// The dummy directory: a resource whose os_dir is null. Handlers that need a real
		// directory test for this null and raise an exception.
		d = nullptr;
		break;
	default:
		// The code is a word of the program's pcode.
		fatal("pcode is damaged: io_root_dir_handler: invalid function code %u", (unsigned)io_param(ctx, 0));
	}
	// A null directory means failure for every code but 5, where it is the wanted result.
	if (!d && io_param(ctx, 0) != 5) {
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	((dir_handle_resource *)da(res, resource)->flexible_array)->os_dir = d;
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(res));
	return IO_STATUS_DONE;
}

void *io_lib_path_handler(io_ctx *ctx)
{
	mutex_lock(lib_path_mutex_ptr);
	// Built by the first caller and kept for later ones; the mutex stops two threads from building
	// it at once. The copy below can be made after the unlock because a path already built is not
	// built again.
	if (!lib_path)
		io_build_lib_path();
	mutex_unlock(lib_path_mutex_ptr);
	return store_bytes(ctx, 0, lib_path, lib_path_len);
}

void *io_open_dir_handler(io_ctx *ctx)
{
	void *st;
	int32_t flags;
	if (!io_get_small(ctx, io_input(ctx, 3), &flags, &st))
		return st;
	// The flags are checked in two steps. Bits above 0x3f are refused before the directory is
	// taken; of the rest only 0x20 passes the second test, so flags 0x1 gets through here and is
	// refused below. os_dir_open thus sees 0 or 0x20.
	if (flags & ~0x3f)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
	struct data *res = new_dir_resource(ctx);
	if (!res)
		return io_raise_ctx_error(ctx);
	if (flags & ~0x20) {
		mem_free_aligned(res);
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	}
	if (!io_get_name(ctx, io_input(ctx, 2), 0, &st)) {
		mem_free_aligned(res);
		return st;
	}
	dir_handle_t d = os_dir_open(dir, ctx->strings[0].str, flags, &ctx->error);
	// The name is needed only for the open, so it is released here, ahead of the test, for success
	// and failure alike. Clearing the field keeps a freed pointer out of ctx.
	mem_free(ctx->strings[0].str);
	ctx->strings[0].str = nullptr;
	if (!d) {
		mem_free_aligned(res);
		return io_raise_ctx_error(ctx);
	}
	((dir_handle_resource *)da(res, resource)->flexible_array)->os_dir = d;
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(res));
	return IO_STATUS_DONE;
}

void *io_read_dir_handler(io_ctx *ctx)
{
	dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
	if (!dir)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	char **names;
	size_t n;
	if (!os_dir_read(dir, &names, &n, &ctx->error))
		return io_raise_ctx_error(ctx);
	// strcmp orders by unsigned bytes, a prefix first.
	qsort(names, n, sizeof(char *), [](const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); });
	// The allocator takes a signed count, so a larger n must not reach the cast. In that case no
	// allocation is tried, and the error has to be set by hand below.
	struct data *a = n > INT32_MAX ? nullptr : u_data_alloc_array_pointers_mayfail((int_fast32_t)n, (int_fast32_t)n, &ctx->error, file_line);
	if (!a) {
		if (n > INT32_MAX)
			ctx->error = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		os_dir_free(names, n);
		return io_raise_ctx_error(ctx);
	}
	pointer_t *el = da(a, array_pointers)->pointer;
	// Every element is cleared before the first string is made. If a later string fails, the array
	// is dereferenced half filled, and the elements not reached must then be null and not garbage.
	for (size_t i = 0; i < n; i++)
		el[i] = 0;
	for (size_t i = 0; i < n; i++) {
		struct data *s = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)names[i], strlen(names[i]), &ctx->error);
		if (!s) {
			data_dereference(a);
			os_dir_free(names, n);
			return io_raise_ctx_error(ctx);
		}
		el[i] = pointer_data(s);
	}
	os_dir_free(names, n);
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(a));
	return IO_STATUS_DONE;
}

void *io_dir_path_handler(io_ctx *ctx)
{
	void *st;
	dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
	if (!dir)
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	char *path = os_dir_path(dir, &ctx->error);
	if (!path)
		return io_raise_ctx_error(ctx);
	st = store_bytes(ctx, 1, path, strlen(path));
	// The path is released whether or not the array could be made; st already carries the outcome.
	mem_free(path);
	return st;
}

void *io_dmonitor_prepare_handler(io_ctx *ctx)
{
	// Directory monitoring always ends in an exception here, but the order of the checks decides
	// which: a dummy directory is an invalid operation, a failed allocation reports its own error,
	// and only then comes "not supported".
	if (!dir_of(ctx, io_input(ctx, 1)))
		return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
	struct data *res = u_data_alloc_resource_mayfail(sizeof(void *), io_dmonitor_destructor, &ctx->error, file_line);
	if (!res)
		return io_raise_ctx_error(ctx);
	// The resource was allocated only to see whether it could be; it is freed raw because its
	// contents were never set up.
	mem_free_aligned(res);
	return io_raise_exception(ctx, IO_ERROR_NOT_SUPPORTED);
}

void *io_dmonitor_wait_handler(io_ctx *ctx)
{
	// Both ways end in an internal error. The prepare handler hands out no monitor, so no valid
	// program state leads to a wait.
	if (pointer_is_thunk(*frame_pointer(ctx->frame, io_input(ctx, 1))))
		internal(file_line, "io_dmonitor_wait_handler: pointer is thunk");
	internal(file_line, "iomux_directory_handle_wait: the system doesn't support directory monitoring");
}

// IO_STAT, IO_FSTAT, IO_FSTATVFS and IO_DSTATVFS: the fields of the status
// of a file or of its file system that a mask selects, the mask following
// the handle (input 2) or the name in a directory (input 3).
void *io_stat_handler(io_ctx *ctx)
{
	union {
		os_stat_t file;
		os_statvfs_t fs;
	} record;
	// Decides which member of the union is filled and, at the end, which getter reads it; the two
	// uses must agree.
	bool fs = ctx->code == IO_FSTATVFS || ctx->code == IO_DSTATVFS;
	uint32_t mask;
	void *st;
	bool ok;
	switch (ctx->code) {
	case IO_STAT: {
		unsigned code = io_param(ctx, 0);
		if (code != 1 && code != 2)
			internal(file_line, "io_stat_handler: invalid function code %u", code);
		dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
		// The mask is fetched before the name: the name is an allocated string, and a mask that
		// fails after it would leave that string to be freed.
		if (!io_get_uint32(ctx, io_input(ctx, 3), &mask, &st) || !io_get_name(ctx, io_input(ctx, 2), 0, &st))
			return st;
		ok = os_stat(dir, ctx->strings[0].str, code == 2, &record.file, &ctx->error);
		mem_free(ctx->strings[0].str);
		ctx->strings[0].str = nullptr;
		break;
	}
	case IO_DSTATVFS: {
		dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
		// A file system query on a directory needs a real one, so the dummy is refused here.
		// IO_STAT has no such test and passes its directory on as it is.
		if (!dir)
			return io_raise_exception(ctx, IO_ERROR_INVALID_OPERATION);
		if (!io_get_uint32(ctx, io_input(ctx, 2), &mask, &st))
			return st;
		ok = os_dstatvfs(dir, &record.fs, &ctx->error);
		break;
	}
	default:	// IO_FSTAT, IO_FSTATVFS
		st = io_get_handle(ctx, io_input(ctx, 1), 0);
		if (st != IO_STATUS_DONE || !io_get_uint32(ctx, io_input(ctx, 2), &mask, &st))
			return st;
		ok = fs ? os_fstatvfs(ctx->handle->os_handle, &record.fs, &ctx->error)
			: os_fstat(ctx->handle->os_handle, &record.file, &ctx->error);
		break;
	}
	if (!ok)
		return io_raise_ctx_error(ctx);
	return store_fields(ctx, &record, mask, fs ? statvfs_field : stat_field);
}

void *io_readlink_handler(io_ctx *ctx)
{
	void *st;
	dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
	if (!io_get_name(ctx, io_input(ctx, 2), 0, &st))
		return st;
	char *link = os_readlink(dir, ctx->strings[0].str, &ctx->error);
	// Released before the result is looked at, so both outcomes leave ctx without the name.
	mem_free(ctx->strings[0].str);
	ctx->strings[0].str = nullptr;
	if (!link)
		return io_raise_ctx_error(ctx);
	st = store_bytes(ctx, 1, link, strlen(link));
	mem_free(link);
	return st;
}

// The dispatcher takes the directory and the name; the inputs the action
// adds are forced here.
void *io_dir_action_handler(io_ctx *ctx)
{
	void *st;
	dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
	int action = (int)io_param(ctx, 0);
	int32_t mode = 0;
	int64_t first = 0, second = 0;
	// Groups the actions by the extra inputs they take: a small integer in input 3, with two
	// non-negative numbers after it for 6 and 7; a second name for 8; two non-negative numbers for
	// 12 and 13; two signed ones for 14 and 15. An action not listed needs only the directory and
	// the name, and passes zeros.
	switch (action) {
	case 3: case 4: case 5: case 6: case 7: case 11:
		// The digits name the inputs to evaluate, so "345" forces inputs 3, 4 and 5. They must be
		// forced before the getters below read them, and a status other than done goes straight
		// back to the dispatcher.
		st = io_deep_eval(ctx, action == 6 || action == 7 ? "345" : "3", false);
		if (st != IO_STATUS_DONE)
			return st;
		if (!io_get_small(ctx, io_input(ctx, 3), &mode, &st))
			return st;
		if ((action == 6 || action == 7) && (!io_get_uint63(ctx, io_input(ctx, 4), &first, &st) || !io_get_uint63(ctx, io_input(ctx, 5), &second, &st)))
			return st;
		break;
	case 8:
		st = io_deep_eval(ctx, "3", false);
		if (st != IO_STATUS_DONE)
			return st;
		if (!io_get_name(ctx, io_input(ctx, 3), 1, &st))
			return st;
		break;
	case 12: case 13:
		st = io_deep_eval(ctx, "34", false);
		if (st != IO_STATUS_DONE)
			return st;
		if (!io_get_uint63(ctx, io_input(ctx, 3), &first, &st) || !io_get_uint63(ctx, io_input(ctx, 4), &second, &st))
			return st;
		break;
	case 14: case 15:
		st = io_deep_eval(ctx, "34", false);
		if (st != IO_STATUS_DONE)
			return st;
		// This getter hands back no status of its own, so the exception status is given here.
		if (!io_get_signed64(ctx, io_input(ctx, 3), &first) || !io_get_signed64(ctx, io_input(ctx, 4), &second))
			return IO_STATUS_EXCEPTION;
		break;
	}
	if (!io_get_name(ctx, io_input(ctx, 2), 0, &st))
		return st;
	bool ok = os_dir_action(dir, ctx->strings[0].str, action, mode, first, second, ctx->strings[1].str, &ctx->error);
	// Only action 8 fetches a second name, hence the test of each string before it is freed.
	for (int i = 0; i < 2; i++) {
		if (ctx->strings[i].str) {
			mem_free(ctx->strings[i].str);
			ctx->strings[i].str = nullptr;
		}
	}
	return ok ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

void *io_dir2_action_handler(io_ctx *ctx)
{
	void *st;
	// Held in a local because the dir_of call for input 1 replaces ctx->dir. The strings are kept
	// apart by index: 0 for the first directory's name, 1 for the second's.
	dir_handle_t dir2 = dir_of(ctx, io_input(ctx, 3));
	if (!io_get_name(ctx, io_input(ctx, 4), 1, &st))
		return st;
	dir_handle_t dir = dir_of(ctx, io_input(ctx, 1));
	if (!io_get_name(ctx, io_input(ctx, 2), 0, &st))
		return st;
	bool ok = os_dir2_action(dir, ctx->strings[0].str, (int)io_param(ctx, 0), dir2, ctx->strings[1].str, &ctx->error);
	mem_free(ctx->strings[0].str);
	mem_free(ctx->strings[1].str);
	ctx->strings[0].str = ctx->strings[1].str = nullptr;
	return ok ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

void *io_drives_handler(io_ctx *ctx)
{
	void *st;
	char *drives;
	size_t len;
	if (!os_drives(&drives, &len, &ctx->error))
		return io_raise_ctx_error(ctx);
	// Stored by the length os_drives reports, with no search for a terminator.
	st = store_bytes(ctx, 1, drives, len);
	mem_free(drives);
	return st;
}

void *io_tty_flags_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), 0);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t flags;
	if (!io_get_small(ctx, io_input(ctx, 2), &flags, &st))
		return st;
	// Allocated before the lock is taken, although it is needed only when no attributes have been
	// saved yet. This keeps the allocation and its error path out of the locked section.
	auto *record = (os_termios_t *)mem_alloc(sizeof(os_termios_t), &ctx->error);
	if (!record)
		return io_raise_ctx_error(ctx);
	handle_resource *h = ctx->handle;
	// The lock covers the test, the save and the change. Without it two threads could both find
	// saved_tty null, and the later one could save attributes the earlier had already altered.
	address_lock(h, 0);
	if (!h->saved_tty) {
		if (!os_tcgetattr(h->os_handle, record, &ctx->error)) {
			address_unlock(h, 0);
			mem_free(record);
			return io_raise_ctx_error(ctx);
		}
		h->saved_tty = record;
		// The handle now owns the record; null tells the end of the function that nothing is left
		// to free.
		record = nullptr;
	}
	// Always from the attributes before the program's first change.
	os_termios_t t = *(os_termios_t *)h->saved_tty;
	// Flags replace each other and do not add up: a call with flags A and then one with B leaves
	// the saved attributes changed by B alone.
	os_tcflags(&t, (unsigned)flags);
	bool ok = os_tcsetattr(h->os_handle, &t, &ctx->error);
	address_unlock(h, 0);
	if (record)
		mem_free(record);
	return ok ? IO_STATUS_DONE : io_raise_ctx_error(ctx);
}

void *io_tty_size_handler(io_ctx *ctx)
{
	void *st = io_get_handle(ctx, io_input(ctx, 1), 0);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t v[4];
	if (!os_tty_size(ctx->handle->os_handle, &v[0], &v[1], &v[2], &v[3], &ctx->error))
		return io_raise_ctx_error(ctx);
	// Outputs 1 to 4 are written only after the query worked, so a failure leaves none of them
	// half set.
	for (unsigned i = 0; i < 4; i++)
		io_store_int32(ctx, io_output(ctx, i + 1), v[i]);
	return IO_STATUS_DONE;
}
