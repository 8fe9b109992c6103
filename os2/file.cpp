// Handles: what kind of object a handle number refers to.
#include <cerrno>
#include <sys/stat.h>

#include "os2/os2.h"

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
