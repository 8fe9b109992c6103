// Path and file utilities over the handle, file and directory operations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool os_cache_path_is_safe(const char *path)
{
	char host[PATH_MAX];
	struct stat st;
	if (os2_host_path(path, host) || lstat(host, &st))
		return false;
	if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
		return false;
	return st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

char *os_get_directory_cache(mayfail_t mayfail)
{
	char *base;
	const char *temp = getenv("TEMP");
	const char *home = getenv("HOME");
	if (temp && *temp) {
		base = concat(temp, strlen(temp), "", 0, "", 0, mayfail);
	} else if (home) {
		base = os_join_paths(const_cast<char *>(home), "cache", true, mayfail);
	} else {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail, "no home directory");
		return nullptr;
	}
	if (!base)
		return nullptr;
	char *r = os_join_paths(base, "vesk", true, mayfail);
	mem_free(base);
	// The directory holds machine code that is run: another user's directory is never used.
	char host[PATH_MAX];
	struct stat st;
	if (r && !os2_host_path(r, host) && !lstat(host, &st) && !os_cache_path_is_safe(r)) {
		fatal_mayfail(error_from_errno(ERROR_CLASS_SYSTEM, EACCES), mayfail, "unsafe cache directory '%s'", r);
		mem_free(r);
		return nullptr;
	}
	return r;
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

bool os_write_atomic(const char *dir, const char *name, const char *data, size_t length, mayfail_t mayfail)
{
	dir_handle_t d = os_dir_open(os_cwd, dir, 0, MAYFAIL_SILENT);
	if (!d) {
		if (!os_create_directory_parents(dir, mayfail))
			return false;
		d = os_dir_open(os_cwd, dir, 0, mayfail);
		if (!d)
			return false;
	}
	for (unsigned n = 0;; n++) {
		char tmp[16];
		char *p = tmp;
		str_add_unsigned(&p, nullptr, n, 10);
		strcpy(p, ".tmp");
		sig_state_t s;
		os_block_signals(&s);
		error_value e;
		os_handle *h = os_open(d, tmp, OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL | OS_O_TRUNC, 0600, &e);
		if (!h) {
			os_unblock_signals(&s);
			if (is_file_exists(e))
				continue;
			fatal_mayfail(e, mayfail, "unable to create file '%s'", tmp);
			os_dir_close(d);
			return false;
		}
		bool ok = os_write_all(h, data, length, mayfail);
		os_close(h);
		if (ok)
			ok = os_dir2_action(d, name, 10, d, tmp, mayfail);
		if (!ok)
			os_dir_action(d, tmp, 1, 0, 0, 0, nullptr, MAYFAIL_SILENT);
		os_unblock_signals(&s);
		os_dir_close(d);
		return ok;
	}
}

bool os_read_file(const char *path, char **data, size_t *length, mayfail_t mayfail)
{
	*data = nullptr;
	*length = 0;
	os_handle *h = os_open(nullptr, path, OS_O_RDONLY, 0, mayfail);
	if (!h)
		return false;
	size_t capacity = 0, used = 0;
	char *buf = nullptr;
	for (;;) {
		if (capacity - used < 192) {
			size_t c = capacity ? capacity * 2 : 4096;
			if (c > 0x7FFFFFFF || c < capacity) {
				fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "file '%s' is too large", path);
				break;
			}
			char *b = static_cast<char *>(buf ? mem_realloc(buf, c, mayfail) : mem_alloc(c, mayfail));
			if (!b)
				break;
			buf = b;
			capacity = c;
		}
		int n = os_read(h, buf + used, (int)(capacity - used), mayfail);
		if (n == -2) {
			fatal_warning_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0), mayfail, "the read syscall tries to block");
			break;
		}
		if (n < 0)
			break;
		if (!n) {
			os_close(h);
			*data = buf ? buf : static_cast<char *>(mem_alloc(0, mayfail));
			if (!*data)
				return false;
			*length = used;
			return true;
		}
		used += (size_t)n;
	}
	os_close(h);
	if (buf)
		mem_free(buf);
	return false;
}
