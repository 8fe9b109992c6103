// Handles: opening, reading, writing, positions, sizes, handle states, duplication and pipes.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os2/conint.h"
#include "os2/fileint.h"
#include "os2/os2int.h"

APIRET os2_host_path(PCSZ path, char (&out)[PATH_MAX])
{
	if (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':') {
		if ((path[0] | 0x20) != 'c')
			return ERROR_INVALID_DRIVE;
		path += 2;
	}
	size_t n = strlen(path);
	if (n >= PATH_MAX)
		return ERROR_FILENAME_EXCED_RANGE;
	for (size_t i = 0; i <= n; i++)
		out[i] = path[i] == '\\' ? '/' : path[i] == OS2_HOST_BACKSLASH ? '\\' : path[i];
	return NO_ERROR;
}

APIRET DosQueryHType(HFILE handle, PULONG type, PULONG attribute)
{
	struct stat st;
	if (fstat((int)handle, &st) == -1)
		return errno == EBADF ? ERROR_INVALID_HANDLE : os2_error_from_errno(errno);
	if (S_ISCHR(st.st_mode))
		*type = HANDTYPE_DEVICE;
	else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
		*type = HANDTYPE_PIPE;
	else
		*type = HANDTYPE_FILE;
	*attribute = 0;
	return NO_ERROR;
}

APIRET DosOpenL(PCSZ name, PHFILE handle, PULONG action, LONGLONG size, ULONG attribute, ULONG open_flags, ULONG open_mode, PVOID eaop)
{
	(void)eaop;
	char path[PATH_MAX];
	const char *host = path;
	if (!strcasecmp(name, "con"))
		host = "/dev/tty";
	else if (APIRET rc = os2_host_path(name, path))
		return rc;
	int flags = O_CLOEXEC | O_NOCTTY;
	switch (open_mode & 7) {
		case OPEN_ACCESS_READONLY: flags |= O_RDONLY; break;
		case OPEN_ACCESS_WRITEONLY: flags |= O_WRONLY; break;
		case OPEN_ACCESS_READWRITE: flags |= O_RDWR; break;
		default: return ERROR_INVALID_PARAMETER;
	}
	ULONG if_exists = open_flags & 0x0f, if_new = open_flags & 0xf0;
	if (if_exists > OPEN_ACTION_REPLACE_IF_EXISTS || (if_new && if_new != OPEN_ACTION_CREATE_IF_NEW))
		return ERROR_INVALID_PARAMETER;
	if (if_new == OPEN_ACTION_CREATE_IF_NEW)
		flags |= O_CREAT | (if_exists == OPEN_ACTION_FAIL_IF_EXISTS ? O_EXCL : 0);
	else if (if_exists == OPEN_ACTION_FAIL_IF_EXISTS)
		return ERROR_INVALID_PARAMETER; // fails whether the file exists or not
	if (if_exists == OPEN_ACTION_REPLACE_IF_EXISTS)
		flags |= O_TRUNC;
	mode_t mode = attribute & FILE_READONLY ? 0444 : 0666;
	if (attribute & 0x10000000UL)
		mode = (mode_t)(attribute >> 16 & 0777);
	int fd;
	do
		fd = open(host, flags, mode);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return os2_error_from_errno(errno);
	struct stat st;
	if (!fstat(fd, &st) && S_ISDIR(st.st_mode)) {
		close(fd); // a directory is no file to read or write
		return ERROR_ACCESS_DENIED;
	}
	if (size > 0 && (flags & O_CREAT) && ftruncate(fd, size)) {
		APIRET rc = os2_error_from_errno(errno);
		close(fd);
		return rc;
	}
	*handle = (HFILE)fd;
	if (action)
		*action = flags & O_EXCL ? FILE_CREATED : flags & O_TRUNC ? FILE_TRUNCATED : FILE_EXISTED;
	return NO_ERROR;
}

APIRET DosOpen(PCSZ name, PHFILE handle, PULONG action, ULONG size, ULONG attribute, ULONG open_flags, ULONG open_mode, PVOID eaop)
{
	return DosOpenL(name, handle, action, size, attribute, open_flags, open_mode, eaop);
}

APIRET DosClose(HFILE handle)
{
	// After EINTR the descriptor is gone all the same.
	if (close((int)handle) && errno != EINTR)
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

// On a bare thread, waits until the descriptor is ready or the thread is killed, so that a kill
// never waits for a transfer.  Inside a must-complete section the kill waits anyway.
static void wait_ready(int fd, short events)
{
	if (!os2_bare_self || os2_must_complete)
		return;
	pollfd p[2] = { { fd, events, 0 }, { os2_thread_kill_fd(), POLLIN, 0 } };
	for (;;) {
		os2_kill_point();
		int r = poll(p, 2, -1);
		if (r > 0 && p[0].revents)
			return;
		if (r < 0 && errno != EINTR)
			return; // let the transfer report the error
	}
}

// Where wait_ready polls (a bare thread outside a must-complete section), the transfer is
// first tried without waiting, which pipes allow: the bytes transferred, or -1 with errno
// EAGAIN when it would wait, or -1 with another errno when the descriptor takes no such
// transfer or it failed. The poll is then made only when the transfer would wait: a ring's
// thread that keeps up with its pipe makes one system call per transfer.
static ssize_t transfer_nowait(int fd, void *buffer, ULONG length, bool write)
{
	os2_kill_point();
	iovec v = { buffer, length };
	ssize_t n;
	do
		n = write ? pwritev2(fd, &v, 1, -1, RWF_NOWAIT) : preadv2(fd, &v, 1, -1, RWF_NOWAIT);
	while (n < 0 && errno == EINTR);
	return n;
}

// Whether a failed transfer_nowait leaves the transfer to the waiting path.
static bool transfer_waits(void)
{
	return errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == ESPIPE;
}

// read(2) and write(2) made directly: the C library's wrappers, in a
// process with threads, also open and close a window for thread
// cancellation, which nothing here uses, with an atomic operation at each
// end of every transfer.
static inline ssize_t sys_read(int fd, void *buffer, size_t length)
{
	return syscall(SYS_read, fd, buffer, length);
}

static inline ssize_t sys_write(int fd, const void *buffer, size_t length)
{
	return syscall(SYS_write, fd, buffer, length);
}

APIRET DosRead(HFILE handle, PVOID buffer, ULONG length, PULONG actual)
{
	ssize_t n;
	os2_con_line_read((int)handle);
	bool bare = os2_bare_self && !os2_must_complete;
	n = bare ? transfer_nowait((int)handle, buffer, length, false) : -1;
	if (!bare || (n < 0 && transfer_waits())) {
		wait_ready((int)handle, POLLIN);
		do
			n = sys_read((int)handle, buffer, length);
		while (n < 0 && errno == EINTR);
	}
	// A terminal that was hung up reads as its end.
	if (n < 0 && errno == EIO && isatty((int)handle))
		n = 0;
	if (n < 0) {
		*actual = 0;
		return os2_error_from_errno(errno);
	}
	*actual = (ULONG)n;
	return NO_ERROR;
}

APIRET DosWrite(HFILE handle, const void *buffer, ULONG length, PULONG actual)
{
	bool bare = os2_bare_self && !os2_must_complete;
	ssize_t n = bare ? transfer_nowait((int)handle, const_cast<void *>(buffer), length, true) : -1;
	if (!bare || (n < 0 && transfer_waits())) {
		wait_ready((int)handle, POLLOUT);
		do
			n = sys_write((int)handle, buffer, length);
		while (n < 0 && errno == EINTR);
	}
	if (n < 0) {
		*actual = 0;
		return os2_error_from_errno(errno);
	}
	*actual = (ULONG)n;
	return NO_ERROR;
}

APIRET DosSetFilePtrL(HFILE handle, LONGLONG offset, ULONG whence, PLONGLONG position)
{
	if (whence > FILE_END)
		return ERROR_INVALID_PARAMETER;
	off_t r = lseek((int)handle, (off_t)offset, whence == FILE_BEGIN ? SEEK_SET : whence == FILE_CURRENT ? SEEK_CUR : SEEK_END);
	if (r < 0)
		return errno == EINVAL ? ERROR_NEGATIVE_SEEK : os2_error_from_errno(errno);
	*position = r;
	return NO_ERROR;
}

APIRET DosSetFilePtr(HFILE handle, LONG offset, ULONG whence, PULONG position)
{
	// The target is found first, so that a position beyond 32 bits is never taken.
	LONGLONG base = 0;
	if (whence > FILE_END)
		return ERROR_INVALID_PARAMETER;
	if (whence != FILE_BEGIN)
		if (APIRET rc = DosSetFilePtrL(handle, 0, whence, &base))
			return rc;
	LONGLONG target = base + offset;
	if (target < 0)
		return ERROR_NEGATIVE_SEEK;
	if (target > 0xFFFFFFFFLL)
		return ERROR_INVALID_PARAMETER;
	LONGLONG p = 0;
	if (APIRET rc = DosSetFilePtrL(handle, target, FILE_BEGIN, &p))
		return rc;
	*position = (ULONG)p;
	return NO_ERROR;
}

APIRET DosSetFileSizeL(HFILE handle, LONGLONG size)
{
	if (size < 0)
		return ERROR_INVALID_PARAMETER;
	int r;
	do
		r = ftruncate((int)handle, (off_t)size);
	while (r && errno == EINTR);
	return r ? os2_error_from_errno(errno) : NO_ERROR;
}

APIRET DosSetFileSize(HFILE handle, ULONG size)
{
	return DosSetFileSizeL(handle, size);
}

APIRET DosResetBuffer(HFILE handle)
{
	if (handle == 0xFFFFFFFFUL) {
		sync();
		return NO_ERROR;
	}
	if (fsync((int)handle) && errno != EINVAL && errno != EROFS)
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosQueryFHState(HFILE handle, PULONG mode)
{
	int fl = fcntl((int)handle, F_GETFL);
	int fd = fl < 0 ? -1 : fcntl((int)handle, F_GETFD);
	if (fl < 0 || fd < 0)
		return os2_error_from_errno(errno);
	*mode = (ULONG)(fl & O_ACCMODE) | OPEN_SHARE_DENYNONE | (fd & FD_CLOEXEC ? OPEN_FLAGS_NOINHERIT : 0);
	return NO_ERROR;
}

APIRET DosSetFHState(HFILE handle, ULONG mode)
{
	int fd = fcntl((int)handle, F_GETFD);
	if (fd < 0)
		return os2_error_from_errno(errno);
	fd = mode & OPEN_FLAGS_NOINHERIT ? fd | FD_CLOEXEC : fd & ~FD_CLOEXEC;
	if (fcntl((int)handle, F_SETFD, fd) < 0)
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosSetMaxFH(ULONG count)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl))
		return os2_error_from_errno(errno);
	rlim_t want = count;
	if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max)
		want = rl.rlim_max;
	if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want)
		return NO_ERROR;
	rl.rlim_cur = want;
	if (setrlimit(RLIMIT_NOFILE, &rl))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosDupHandle(HFILE handle, PHFILE target)
{
	int r;
	if (*target == 0xFFFFFFFFUL) {
		r = fcntl((int)handle, F_DUPFD_CLOEXEC, 0);
		if (r < 0)
			return os2_error_from_errno(errno);
		*target = (HFILE)r;
		return NO_ERROR;
	}
	if (*target == handle)
		return fcntl((int)handle, F_GETFD) < 0 ? ERROR_INVALID_HANDLE : NO_ERROR;
	do
		r = dup3((int)handle, (int)*target, O_CLOEXEC);
	while (r < 0 && (errno == EINTR || errno == EBUSY));
	if (r < 0) {
		if (errno == EBADF && fcntl((int)handle, F_GETFD) >= 0)
			return ERROR_INVALID_TARGET_HANDLE; // the target is beyond the handle limit
		return os2_error_from_errno(errno);
	}
	return NO_ERROR;
}

APIRET DosCreatePipe(PHFILE read_end, PHFILE write_end, ULONG size)
{
	(void)size; // the system's pipe size is larger, which only helps
	int fds[2];
	if (pipe2(fds, O_CLOEXEC))
		return os2_error_from_errno(errno);
	*read_end = (HFILE)fds[0];
	*write_end = (HFILE)fds[1];
	return NO_ERROR;
}
