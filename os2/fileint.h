// Internals shared by the file and directory calls of the OS/2 interface layer.
#pragma once

#include <climits>
#include <cstdint>

#include "os2/os2.h"

// A backslash in a host path (the executable's place, the working directory, TEMP, HOME) is
// part of a name, not a separator. A layer path holds it as OS2_HOST_BACKSLASH, a character
// that no name of the system may hold, and os2_host_path turns that back into a backslash.
#define OS2_HOST_BACKSLASH '\x1c'

// The host path of a layer path: a leading "C:" dropped (another drive letter gives
// ERROR_INVALID_DRIVE), '\\' turned into '/' and OS2_HOST_BACKSLASH into '\\'.  "" stays ""
// (the kernel reports it missing).
APIRET os2_host_path(PCSZ path, char (&out)[PATH_MAX]);

// Seconds since 1970 UTC from date and time words, and back; times outside 1980..2107 are
// clamped to that range.
int64_t os2_fdate_to_time(FDATE date, FTIME time);
void os2_time_to_fdate(int64_t seconds, FDATE *date, FTIME *time);
