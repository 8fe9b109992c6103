// Path and file utilities over the handle, file and directory operations, the cache
// directory, and atomic writes relative to an open directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "base/str.h"
#include "os/os.h"
#include "os2/fileint.h"

namespace {

inline bool is_separator(char c)
{
	return c == '/' || c == '\\';
}

inline bool is_letter(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char *concat(const char *a, size_t la, const char *b, size_t lb, const char *c, size_t lc, mayfail_t mayfail)
{
	char *r = static_cast<char *>(mem_alloc(la + lb + lc + 1, mayfail));
	if (!r)
		return nullptr;
	memcpy(r, a, la);
	memcpy(r + la, b, lb);
	memcpy(r + la + lb, c, lc);
	r[la + lb + lc] = 0;
	return r;
}

bool is_file_exists(const error_value &e)
{
	return e.error_type == ERROR_TYPE_SYSTEM_ERROR && e.error_aux == 17;
}

} // namespace

bool os_pread_all(os_handle *h, char *data, size_t length, int64_t offset, mayfail_t mayfail)
{
	while (length) {
		int n = os_pread(h, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, offset, mayfail);
		if (n == -1)
			return false;
		if (n == -2 || n == 0) {
			fatal_warning_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0), mayfail, n == -2 ? "the pread syscall tries to block" : "zero-sized read");
			return false;
		}
		data += n;
		offset += n;
		length -= (size_t)n;
	}
	return true;
}

bool os_write_all(os_handle *h, const char *data, size_t length, mayfail_t mayfail)
{
	obj_registry_verify(OBJ_TYPE_HANDLE, h, file_line);
	while (length) {
		int n = os_write(h, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, mayfail);
		if (n == -1)
			return false;
		if (n == -2) {
			fatal_warning_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0), mayfail, "the write syscall tries to block");
			return false;
		}
		data += n;
		length -= (size_t)n;
	}
	return true;
}

bool os_path_is_absolute(const char *path)
{
	if (is_separator(path[0]) && is_separator(path[1]))
		return true;
	return is_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

bool os_test_absolute_path(dir_handle_t dir, bool is_absolute, mayfail_t mayfail)
{
	if (!dir && !is_absolute) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NON_ABSOLUTE_PATH, 0), mayfail, "non-absolute path");
		return false;
	}
	return true;
}

char *os_join_paths(dir_handle_t base, const char *path, bool trim_separator, mayfail_t mayfail)
{
	bool absolute = os_path_is_absolute(path);
	if (!os_test_absolute_path(base, absolute, mayfail))
		return nullptr;
	char *r;
	size_t lp = strlen(path);
	if (absolute) {
		r = concat(path, lp, "", 0, "", 0, mayfail);
	} else if (is_separator(path[0])) {
		// The base's drive letter and colon; a shorter base gives what it has.
		r = concat(base, strnlen(base, 2), path, lp, "", 0, mayfail);
	} else {
		size_t lb = strlen(base);
		bool add = lb && !is_separator(base[lb - 1]);
		r = concat(base, lb, "/", add, path, lp, mayfail);
	}
	if (r && trim_separator) {
		size_t l = strlen(r);
		if (l > 3 && is_separator(r[l - 1]))
			r[l - 1] = 0;
	}
	return r;
}

namespace {

// Whether a cache directory or file may be trusted: owned by this user, not writable by others.
bool owned_and_private(const struct stat &st)
{
	return st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// A cache directory path that is visibly unusable: a link, another kind of file, or not private.
bool cache_path_is_unsafe(const char *path)
{
	char host[PATH_MAX];
	struct stat st;
	if (os2_host_path(path, host) || lstat(host, &st))
		return false;
	return !S_ISDIR(st.st_mode) || !owned_and_private(st);
}

error_value host_error(int err)
{
	return error_from_os2(ERROR_CLASS_SYSTEM, os2_error_from_errno(err));
}

int open_directory_at(int at, const char *path, int flags)
{
	int fd;
	do
		fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
	while (fd < 0 && errno == EINTR);
	return fd;
}

void close_host(int fd)
{
	// After EINTR the descriptor is gone all the same.
	close(fd);
}

// The layer path of a host path (of the environment): its backslashes belong to names
// (OS2_HOST_BACKSLASH), and a relative one that would read as naming a drive gets "./".
char *from_host_path(const char *host, mayfail_t mayfail)
{
	bool drive = is_letter(host[0]) && host[1] == ':';
	char *r = concat("./", drive ? 2 : 0, host, strlen(host), "", 0, mayfail);
	for (char *p = r; p && *p; p++)
		if (*p == '\\')
			*p = OS2_HOST_BACKSLASH;
	return r;
}

} // namespace

char *os_get_directory_cache(mayfail_t mayfail)
{
	char *base;
	const char *temp = getenv("TEMP");
	const char *home = getenv("HOME");
	// An empty value names no directory (taken as one, it would be the current one).
	if (temp && *temp) {
		base = from_host_path(temp, mayfail);
	} else if (home && *home) {
		char *h = from_host_path(home, mayfail);
		if (!h)
			return nullptr;
		base = os_join_paths(h, "cache", true, mayfail);
		mem_free(h);
	} else {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail, "no home directory");
		return nullptr;
	}
	if (!base)
		return nullptr;
	char *r = os_join_paths(base, "vesk", true, mayfail);
	mem_free(base);
	// The directory holds machine code that is run: another user's directory is never used.
	// What is visibly wrong is refused here; os_cache_dir_open decides on the open directory.
	if (r && cache_path_is_unsafe(r)) {
		fatal_mayfail(error_from_errno(ERROR_CLASS_SYSTEM, EACCES), mayfail, "unsafe cache directory '%s'", r);
		mem_free(r);
		return nullptr;
	}
	return r;
}

namespace {

// Opens the cache directory of a path ending in "/vesk" (os_get_directory_cache).
int open_cache_dir(char *path, bool create, mayfail_t mayfail)
{
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host)) {
		fatal_mayfail(error_from_os2(ERROR_CLASS_SYSTEM, rc), mayfail, "can't open directory '%s'", path);
		return -1;
	}
	// The last component is opened, and made, relative to its parent, so that both name one
	// directory whatever happens to the parent's path meanwhile.
	char *slash = strrchr(host, '/');
	const char *name = slash + 1;
	*slash = 0;
	const char *parent_path = slash == host ? "/" : host;
	int parent = open_directory_at(AT_FDCWD, parent_path, 0);
	if (parent < 0 && errno == ENOENT && create) {
		// The parents (the user's TEMP, or HOME's cache) are made as the path names them.
		path[strlen(path) - strlen(name)] = 0;
		if (!os_create_directory_parents(path, mayfail))
			return -1;
		parent = open_directory_at(AT_FDCWD, parent_path, 0);
	}
	if (parent < 0) {
		fatal_mayfail(host_error(errno), mayfail, "can't open directory '%s'", parent_path);
		return -1;
	}
	if (create && mkdirat(parent, name, 0700) && errno != EEXIST) {
		int err = errno;
		close_host(parent);
		*slash = '/';
		fatal_mayfail(host_error(err), mayfail, "unable to make directory '%s'", host);
		return -1;
	}
	if (os_hooks.cache_dir_open)
		os_hooks.cache_dir_open();
	// Never through a link: whoever may write the parent could point the name anywhere.
	int fd = open_directory_at(parent, name, O_NOFOLLOW);
	int err = errno;
	close_host(parent);
	*slash = '/';
	if (fd < 0) {
		// A link or a file in the directory's place is not used.
		bool unsafe = err == ELOOP || err == ENOTDIR;
		fatal_mayfail(unsafe ? error_from_errno(ERROR_CLASS_SYSTEM, EACCES) : host_error(err), mayfail,
			      unsafe ? "unsafe cache directory '%s'" : "can't open directory '%s'", host);
		return -1;
	}
	// Whatever the name meant before, this directory is the one used: it must be ours and private.
	struct stat st;
	if (fstat(fd, &st) || !S_ISDIR(st.st_mode) || !owned_and_private(st)) {
		close_host(fd);
		fatal_mayfail(error_from_errno(ERROR_CLASS_SYSTEM, EACCES), mayfail, "unsafe cache directory '%s'", host);
		return -1;
	}
	return fd;
}

} // namespace

int os_cache_dir_open(bool create, mayfail_t mayfail)
{
	char *dir = os_get_directory_cache(mayfail);
	if (!dir)
		return -1;
	// A relative TEMP is taken from the directory the run started in, like every path.
	char *path = os_join_paths(os_cwd, dir, true, mayfail);
	mem_free(dir);
	if (!path)
		return -1;
	int fd = open_cache_dir(path, create, mayfail);
	mem_free(path);
	return fd;
}

void os_cache_dir_close(int dir)
{
	if (dir >= 0)
		close_host(dir);
}

os_handle *os_cache_file_open(int dir, const char *name, mayfail_t mayfail)
{
	os_free_closed_handles();
	// Non-blocking so that a planted FIFO cannot hold the open; no link is followed.
	int fd;
	do
		fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	if (fd < 0) {
		fatal_mayfail(host_error(errno), mayfail, "can't open file '%s'", name);
		return nullptr;
	}
	// The file holds machine code that is run: only our own, unshared regular files are used.
	struct stat st;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode) || !owned_and_private(st)) {
		close_host(fd);
		fatal_mayfail(error_from_errno(ERROR_CLASS_SYSTEM, EACCES), mayfail, "unsafe cache file '%s'", name);
		return nullptr;
	}
	int fl = fcntl(fd, F_GETFL);
	if (fl != -1)
		fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
	return os_alloc_handle((HFILE)fd, OS_O_RDONLY, 'C', mayfail);
}

static bool make_one_directory(const char *path, size_t n, mayfail_t mayfail)
{
	char *prefix = static_cast<char *>(mem_alloc(n + 1, mayfail));
	if (!prefix)
		return false;
	memcpy(prefix, path, n);
	prefix[n] = 0;
	error_value e;
	bool ok = os_dir_action(os_cwd, prefix, 3, 0700, 0, 0, nullptr, &e);
	if (!ok && is_file_exists(e))
		ok = true;
	if (!ok)
		fatal_mayfail(e, mayfail, "unable to make directory '%s'", prefix);
	mem_free(prefix);
	return ok;
}

bool os_create_directory_parents(const char *path, mayfail_t mayfail)
{
	size_t len = strlen(path);
	if (make_one_directory(path, len, MAYFAIL_SILENT))
		return true;
	auto sep = [](char c) { return is_separator(c) || c == ':'; };
	size_t i = 0;
	while (i < len && sep(path[i]))
		i++;
	if (!i && os_path_is_absolute(path)) {
		while (i < len && !sep(path[i]))
			i++;
		while (i < len && sep(path[i]))
			i++;
	}
	while (i < len) {
		while (i < len && !sep(path[i]))
			i++;
		while (i < len && sep(path[i]))
			i++;
		if (!make_one_directory(path, i, mayfail))
			return false;
	}
	return true;
}

namespace {

// Opens a directory named relative to os_cwd; links are followed (the caller chose the path).
int open_directory(const char *dir, mayfail_t mayfail)
{
	char *full = os_join_paths(os_cwd, dir, true, mayfail);
	if (!full)
		return -1;
	char host[PATH_MAX];
	int fd = -1;
	if (APIRET rc = os2_host_path(full, host)) {
		fatal_mayfail(error_from_os2(ERROR_CLASS_SYSTEM, rc), mayfail, "can't open directory '%s'", full);
	} else {
		fd = open_directory_at(AT_FDCWD, host, 0);
		if (fd < 0) {
			error_value e = host_error(errno);
			fatal_mayfail(e, mayfail, "can't open directory '%s': %s", full, error_decode(e));
		}
	}
	mem_free(full);
	return fd;
}

bool write_host(int fd, const char *data, size_t length)
{
	while (length) {
		ssize_t n = write(fd, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (!n)
				errno = ENOSPC;
			return false;
		}
		data += n;
		length -= (size_t)n;
	}
	return true;
}

} // namespace

bool os_write_atomic(const char *dir, const char *name, const char *data, size_t length, mayfail_t mayfail)
{
	int d = open_directory(dir, MAYFAIL_SILENT);
	if (d < 0) {
		if (!os_create_directory_parents(dir, mayfail))
			return false;
		d = open_directory(dir, mayfail);
		if (d < 0)
			return false;
	}
	bool ok = os_write_atomic_at(d, name, data, length, mayfail);
	close_host(d);
	return ok;
}

namespace {

// Writes a temporary file in dir, then gives it the name: by a rename that replaces a file of
// that name, or by a link that never does.
bool write_through_temporary(int dir, const char *name, const char *data, size_t length, bool replace, mayfail_t mayfail)
{
	for (unsigned n = 0;; n++) {
		char tmp[16];
		char *p = tmp;
		str_add_unsigned(&p, nullptr, n, 10);
		strcpy(p, ".tmp");
		sig_state_t s;
		os_block_signals(&s);
		// Everything happens inside the open directory: a new file of our own (never a link's
		// target), named within the same directory.
		int fd;
		do
			fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
		while (fd < 0 && errno == EINTR);
		if (fd < 0) {
			int err = errno;
			os_unblock_signals(&s);
			if (err == EEXIST)
				continue;
			fatal_mayfail(host_error(err), mayfail, "unable to create file '%s'", tmp);
			return false;
		}
		bool ok = write_host(fd, data, length);
		int err = errno;
		if (!ok) {
			close_host(fd);
		} else if (close(fd) && errno != EINTR) {
			// A file system may report a failed write only at the close (a quota, a network disk).
			ok = false;
			err = errno;
		}
		if (!ok) {
			error_value e = host_error(err);
			fatal_mayfail(e, mayfail, "can't write file '%s': %s", tmp, error_decode(e));
		}
		if (ok && (replace ? renameat(dir, tmp, dir, name) : linkat(dir, tmp, dir, name, 0))) {
			error_value e = host_error(errno);
			fatal_mayfail(e, mayfail, replace ? "can't rename '%s' to '%s': %s" : "can't link '%s' to '%s': %s", tmp, name, error_decode(e));
			ok = false;
		}
		if (!ok || !replace)
			unlinkat(dir, tmp, 0);
		os_unblock_signals(&s);
		return ok;
	}
}

// The key as the file holds it: exactly n bytes in a private file of ours.
bool read_cache_key(int dir, unsigned char *key, size_t n)
{
	os_handle *h = os_cache_file_open(dir, "key", MAYFAIL_SILENT);
	if (!h)
		return false;
	os_stat_t st;
	bool ok = os_fstat(h, &st, MAYFAIL_SILENT) && st.st_size == (int64_t)n && os_pread_all(h, (char *)key, n, 0, MAYFAIL_SILENT);
	os_close(h);
	return ok;
}

} // namespace

bool os_write_atomic_at(int dir, const char *name, const char *data, size_t length, mayfail_t mayfail)
{
	return write_through_temporary(dir, name, data, length, true, mayfail);
}

bool os_cache_key(int dir, unsigned char *key, size_t n, bool create, mayfail_t mayfail)
{
	if (read_cache_key(dir, key, n))
		return true;
	unsigned char fresh[64];
	if (!create || n > sizeof fresh || getrandom(fresh, n, 0) != (ssize_t)n) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail, "no cache key");
		return false;
	}
	// Made only where none is, so that two runs making one at once both use the first; one
	// that can't be used (of another size, or not private) is replaced.
	if (!write_through_temporary(dir, "key", (const char *)fresh, n, false, MAYFAIL_SILENT) && !read_cache_key(dir, key, n) &&
	    !write_through_temporary(dir, "key", (const char *)fresh, n, true, mayfail))
		return false;
	if (read_cache_key(dir, key, n))
		return true;
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail, "no cache key");
	return false;
}

bool os_read_file(const char *path, char **data, size_t *length, mayfail_t mayfail)
{
	*data = nullptr;
	*length = 0;
	os_handle *h = os_open(nullptr, path, OS_O_RDONLY, 0, mayfail);
	if (!h)
		return false;
	// Doubles from 4096 bytes, always with 192 bytes free for the next read.
	growable<char> buf;
	for (;;) {
		if (buf.cap - buf.n < 192) {
			if (buf.cap > 0x3FFFFFFF) {
				fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "file '%s' is too large", path);
				break;
			}
			if (!buf.reserve(buf.cap ? buf.n + 192 : 4096, mayfail))
				break;
		}
		int n = os_read(h, buf.p + buf.n, (int)(buf.cap - buf.n), mayfail);
		if (n == -2) {
			fatal_warning_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0), mayfail, "the read syscall tries to block");
			break;
		}
		if (n < 0)
			break;
		if (!n) {
			os_close(h);
			*data = buf.p ? buf.p : static_cast<char *>(mem_alloc(0, mayfail));
			if (!*data)
				return false;
			*length = buf.n;
			return true;
		}
		buf.n += (size_t)n;
	}
	os_close(h);
	buf.release();
	return false;
}
