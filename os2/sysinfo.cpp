// System information, the high-resolution timer and the process information blocks.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "os2/fileint.h"
#include "os2/os2int.h"

// The version reported is OS/2 4.5 (major 20, minor 45).
static bool sysinfo_item(ULONG item, ULONG *value)
{
	switch (item) {
		case QSV_VERSION_MAJOR:
			*value = 20;
			return true;
		case QSV_VERSION_MINOR:
			*value = 45;
			return true;
		// Only the low 32 bits of the monotonic milliseconds are kept, so the count wraps after
		// about 49.7 days.
		case QSV_MS_COUNT:
			*value = (ULONG)(os2_monotonic_us() / 1000);
			return true;
		// sysconf gives -1 on failure; the caller then sees 0 and not a huge unsigned count.
		case QSV_NUMPROCESSORS: {
			long n = sysconf(_SC_NPROCESSORS_ONLN);
			*value = n > 0 ? (ULONG)n : 0;
			return true;
		}
		default:
			return false;
	}
}

APIRET DosQuerySysInfo(ULONG first, ULONG last, PVOID buffer, ULONG size)
{
	if (first > last || first == 0)
		return ERROR_INVALID_PARAMETER;
	// Both ends belong to the range: items 1 to 3 need room for three ULONGs. The 64-bit product
	// keeps a huge range from wrapping past the check.
	if ((uint64_t)(last - first + 1) * sizeof(ULONG) > size)
		return ERROR_BUFFER_OVERFLOW;
	ULONG *out = static_cast<ULONG *>(buffer);
	// An unknown item ends the query with an error after the items before it have been stored.
	for (ULONG i = first; i <= last; i++)
		if (!sysinfo_item(i, &out[i - first]))
			return ERROR_INVALID_PARAMETER;
	return NO_ERROR;
}

// The unit is the microsecond that DosTmrQueryTime counts in, so the two must change together.
APIRET DosTmrQueryFreq(PULONG hz)
{
	*hz = 1000000;
	return NO_ERROR;
}

APIRET DosTmrQueryTime(QWORD *time)
{
	uint64_t us = os2_monotonic_us();
	time->ulLo = (ULONG)us;
	time->ulHi = (ULONG)(us >> 32);
	return NO_ERROR;
}

// The executable's own module handle.
#define EXE_MODULE 1

static PIB process_info = { 0, 0, EXE_MODULE, nullptr, nullptr, 0, 2 };
static __thread TIB2 thread_info2;
static __thread TIB thread_info;

APIRET DosGetInfoBlocks(TIB **tib, PIB **pib)
{
	// The TIB belongs to the calling thread; its must-complete count is a snapshot, refreshed only
	// by another call.
	if (tib) {
		thread_info2.tib2_ultid = (ULONG)gettid();
		thread_info2.tib2_usMCCount = (USHORT)os2_must_complete;
		thread_info.tib_ptib2 = &thread_info2;
		thread_info.tib_ordinal = thread_info2.tib2_ultid;
		*tib = &thread_info;
	}
	if (pib) {
		process_info.pib_ulpid = (ULONG)getpid();
		process_info.pib_ulppid = (ULONG)getppid();
		*pib = &process_info;
	}
	return NO_ERROR;
}

// The path of the executable as "C:\dir\name" (the one drive C: is the root; a backslash of
// a host name as OS2_HOST_BACKSLASH).
APIRET DosQueryModuleName(HMODULE module, ULONG size, PCHAR buffer)
{
	if (module != EXE_MODULE)
		return 6; // ERROR_INVALID_HANDLE
	char path[4096];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n < 0)
		return os2_error_from_errno(errno);
	// readlink cuts silently, so a full buffer counts as too long. The 3 are for "C:" and the
	// final zero: "/opt/a" has 6 characters and needs 9.
	if (n == (ssize_t)sizeof path - 1 || (size_t)n + 3 > size)
		return 24; // ERROR_BAD_LENGTH
	buffer[0] = 'C';
	buffer[1] = ':';
	for (ssize_t i = 0; i < n; i++)
		buffer[2 + i] = path[i] == '/' ? '\\' : path[i] == '\\' ? OS2_HOST_BACKSLASH : path[i];
	buffer[2 + n] = 0;
	return NO_ERROR;
}
