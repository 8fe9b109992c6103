// Internals shared by the file and directory calls of the OS/2 interface layer.
#pragma once

#include <climits>
#include <cstdint>

#include "os2/os2.h"

// The host path of a layer path: a leading "C:" dropped (another drive letter gives
// ERROR_INVALID_DRIVE), '\\' turned into '/'.  "" stays "" (the kernel reports it missing).
APIRET os2_host_path(PCSZ path, char (&out)[PATH_MAX]);

// Seconds since 1970 UTC from date and time words, and back; times outside 1980..2107 are
// clamped to that range.
int64_t os2_fdate_to_time(FDATE date, FTIME time);
void os2_time_to_fdate(int64_t seconds, FDATE *date, FTIME *time);
