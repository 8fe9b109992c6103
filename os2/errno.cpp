// Linux errno values as OS/2 return codes.
#include <cerrno>

#include "os2/os2int.h"

// Translates the errno of a failed system call into the return code callers expect. Several errno
// values can share one code, so the original cannot be recovered from the result.
APIRET os2_error_from_errno(int err)
{
	switch (err) {
		case 0: return NO_ERROR;
		case ENOENT: return ERROR_FILE_NOT_FOUND;
		case ENOTDIR: return ERROR_PATH_NOT_FOUND;
		case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
		case ENOTEMPTY: return 145; // ERROR_DIR_NOT_EMPTY
		case EBADF: return ERROR_INVALID_HANDLE;
		case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
		case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
		case EEXIST: return 80;	// ERROR_FILE_EXISTS
		case EXDEV: return 17;	// ERROR_NOT_SAME_DEVICE
		case EROFS: return 19;	// ERROR_WRITE_PROTECT
		case EIO: return 31;	// ERROR_GEN_FAILURE
		case EBUSY: case ETXTBSY: return 32; // ERROR_SHARING_VIOLATION
		case ENOSPC: case EDQUOT: return 112; // ERROR_DISK_FULL
		case EINTR: return ERROR_INTERRUPT;
		case EPIPE: return 109; // ERROR_BROKEN_PIPE
		case ESPIPE: return 132; // ERROR_SEEK_ON_DEVICE
		case ENAMETOOLONG: return 206; // ERROR_FILENAME_EXCED_RANGE
		// Raised when a non-blocking descriptor has nothing ready, so it means try again rather
		// than a broken handle.
		case EAGAIN: return 232; // ERROR_NO_DATA
		case ESRCH: return ERROR_INVALID_PROCID;
		// Values without a case of their own, EINVAL included, end here.
		default: return ERROR_INVALID_PARAMETER;
	}
}
