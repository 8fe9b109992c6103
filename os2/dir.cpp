// Paths and directories: file status and times, listing, making and removing, the current
// directory, free space and the date and time.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "os2/fileint.h"
#include "os2/os2int.h"

// Serves the path, directory, free-space and clock calls on top of POSIX. Calls that take a path
// first pass it through os2_host_path and then turn a failed system call's errno into a return
// code. File times and the clock share one offset from UTC, read once from the C library, so
// daylight saving is not applied and the two time conversions undo each other. Directory searches
// live in a growing table under search_mutex: DosFindFirst enters one, DosFindNext continues it,
// and DosFindClose must end it to release its stream.
long os2_timezone(void)
{
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	pthread_once(&once, tzset);
	return timezone;
}

// The date holds years since 1980 from bit 9, the month in bits 5 to 8 and the day below: 22639 is
// 44, 3, 15, so 2024-03-15.
int64_t os2_fdate_to_time(FDATE date, FTIME time)
{
	struct tm tm = {};
	tm.tm_year = 80 + (date >> 9);
	tm.tm_mon = (date >> 5 & 15) - 1;
	tm.tm_mday = date & 31;
	tm.tm_hour = time >> 11;
	tm.tm_min = time >> 5 & 63;
	tm.tm_sec = (time & 31) * 2;
	// timegm reads the local fields as UTC, so the seconds west of UTC are added: at UTC-5, 12:00
	// becomes 17:00 UTC.
	return (int64_t)timegm(&tm) + os2_timezone();
}

// Times outside 1980 to 2107 are clamped, since the year has seven bits. Seconds are stored
// halved, so an odd second rounds down.
void os2_time_to_fdate(int64_t seconds, FDATE *date, FTIME *time)
{
	time_t t = (time_t)(seconds - os2_timezone());
	struct tm tm;
	if (!gmtime_r(&t, &tm) || tm.tm_year < 80) {
		*date = 1 << 5 | 1; // 1980-01-01 00:00:00
		*time = 0;
		return;
	}
	if (tm.tm_year > 80 + 127) {
		*date = (FDATE)(127 << 9 | 12 << 5 | 31);
		*time = (FTIME)(23 << 11 | 59 << 5 | 29);
		return;
	}
	*date = (FDATE)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
	*time = (FTIME)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// Writes six consecutive 16-bit fields starting at the creation date, so both status records must
// keep the three date and time pairs adjacent and in this order.
static void fill_times(const struct stat &st, FDATE *dates)
{
	// Creation (the status change stands for it), last access, last write.
	os2_time_to_fdate(st.st_ctim.tv_sec, &dates[0], &dates[1]);
	os2_time_to_fdate(st.st_atim.tv_sec, &dates[2], &dates[3]);
	os2_time_to_fdate(st.st_mtim.tv_sec, &dates[4], &dates[5]);
}

// Read-only reflects the owner's write bit alone, not whether this process may write.
static ULONG attributes(mode_t mode)
{
	return (S_ISDIR(mode) ? FILE_DIRECTORY : 0) | (mode & S_IWUSR ? 0 : FILE_READONLY);
}

static APIRET fill_status(const struct stat &st, ULONG level, PVOID info, ULONG size)
{
	if (level == FIL_STANDARD) {
		if (size < sizeof(FILESTATUS3))
			return ERROR_BUFFER_OVERFLOW;
		FILESTATUS3 *f = static_cast<FILESTATUS3 *>(info);
		fill_times(st, &f->fdateCreation);
		// The 32-bit record saturates instead of wrapping: a 5 GiB file reports 0xFFFFFFFF.
		// FIL_STANDARDL carries the full value.
		f->cbFile = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFUL : (ULONG)st.st_size;
		// Linux counts st_blocks in 512-byte units whatever the file system's block size, so a
		// sparse file can show less allocation than its size.
		int64_t alloc = (int64_t)st.st_blocks * 512;
		f->cbFileAlloc = alloc > 0xFFFFFFFFLL ? 0xFFFFFFFFUL : (ULONG)alloc;
		f->attrFile = attributes(st.st_mode);
		return NO_ERROR;
	}
	if (level == FIL_STANDARDL) {
		if (size < sizeof(FILESTATUS3L))
			return ERROR_BUFFER_OVERFLOW;
		FILESTATUS3L *f = static_cast<FILESTATUS3L *>(info);
		fill_times(st, &f->fdateCreation);
		f->cbFile = st.st_size;
		f->cbFileAlloc = (LONGLONG)st.st_blocks * 512;
		f->attrFile = attributes(st.st_mode);
		return NO_ERROR;
	}
	return 124; // ERROR_INVALID_LEVEL
}

APIRET DosQueryFileInfo(HFILE handle, ULONG level, PVOID info, ULONG size)
{
	struct stat st;
	if (fstat((int)handle, &st))
		return os2_error_from_errno(errno);
	return fill_status(st, level, info, size);
}

APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size)
{
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host))
		return rc;
	struct stat st;
	if (stat(host, &st))
		return os2_error_from_errno(errno);
	return fill_status(st, level, info, size);
}

// Of the record only the last access and last write times are used.
APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size, ULONG flags)
{
	(void)flags;
	if (level != FIL_STANDARD)
		return 124; // ERROR_INVALID_LEVEL
	if (size < sizeof(FILESTATUS3))
		return ERROR_BUFFER_OVERFLOW;
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host))
		return rc;
	const FILESTATUS3 *f = static_cast<const FILESTATUS3 *>(info);
	struct timespec ts[2] = {};
	const FDATE *pairs[2] = { &f->fdateLastAccess, &f->fdateLastWrite };
	for (int i = 0; i < 2; i++) {
		// A pair with both date and time zero means leave that time as it is. The array order,
		// access and then write, is the one utimensat expects.
		if (!pairs[i][0] && !pairs[i][1])
			ts[i].tv_nsec = UTIME_OMIT;
		else
			ts[i].tv_sec = (time_t)os2_fdate_to_time(pairs[i][0], pairs[i][1]);
	}
	if (utimensat(AT_FDCWD, host, ts, 0))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosQueryFSInfo(ULONG drive, ULONG level, PVOID info, ULONG size)
{
	if (drive != 0 && drive != 3)
		return ERROR_INVALID_DRIVE;
	if (level != FSIL_ALLOC)
		return 124; // ERROR_INVALID_LEVEL
	if (size < sizeof(FSALLOCATE))
		return ERROR_BUFFER_OVERFLOW;
	struct statvfs sv;
	if (statvfs("/", &sv))
		return os2_error_from_errno(errno);
	FSALLOCATE *a = static_cast<FSALLOCATE *>(info);
	uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
	uint64_t sector = unit < 512 ? unit : 512;
	uint64_t per_unit = unit / sector;
	uint64_t units = sv.f_blocks, avail = sv.f_bavail;
	// Halves the counts and doubles the sectors per unit until the total fits 32 bits, which keeps
	// the capacity nearly the same: 6,000,000,000 units of 8 sectors become 3,000,000,000 of 16.
	while (units > 0xFFFFFFFFULL) {
		per_unit *= 2;
		units /= 2;
		avail /= 2;
	}
	a->idFileSystem = 0;
	a->cSectorUnit = (ULONG)per_unit;
	a->cUnit = (ULONG)units;
	a->cUnitAvail = (ULONG)avail;
	a->cbSector = (USHORT)sector;
	return NO_ERROR;
}

// Directory searches: each open search keeps its stream, its pattern and an entry that did not fit.
namespace {

struct search {
	DIR *dir;
	// Belongs to the stream in dir, so closedir closes it too.
	int fd;
	ULONG attribute;
	char *pattern; // null: every name
	bool held;
	// Also the working copy of the current name; it counts as pending only while held is set. It
	// has room for 255 bytes and the terminator.
	char held_name[256];
	bool held_is_dir;
};

pthread_mutex_t search_mutex = PTHREAD_MUTEX_INITIALIZER;
// A null slot is free. The table grows but never shrinks, and a handle is the slot's index plus 2.
search **searches;
unsigned n_searches;

// The slot of a handle; handles start at 2 (1 is the system's own).
search *search_get(HDIR h)
{
	// The look-up needs the lock because search_add may move the table when it grows.
	pthread_mutex_lock(&search_mutex);
	search *s = h >= 2 && h - 2 < n_searches ? searches[h - 2] : nullptr;
	pthread_mutex_unlock(&search_mutex);
	return s;
}

bool search_add(search *s, HDIR *h)
{
	pthread_mutex_lock(&search_mutex);
	unsigned i = 0;
	while (i < n_searches && searches[i])
		i++;
	if (i == n_searches) {
		unsigned n = n_searches ? n_searches * 2 : 16;
		search **p = static_cast<search **>(realloc(searches, n * sizeof(search *)));
		if (!p) {
			pthread_mutex_unlock(&search_mutex);
			return false;
		}
		// The new slots must be null, since that is how the scan above recognises a free one.
		memset(p + n_searches, 0, (n - n_searches) * sizeof(search *));
		searches = p;
		n_searches = n;
	}
	searches[i] = s;
	pthread_mutex_unlock(&search_mutex);
	*h = i + 2;
	return true;
}

// Fills the buffer with entries; ERROR_NO_MORE_FILES when none was found.
APIRET search_fill(search *s, PVOID buffer, ULONG length, PULONG count)
{
	char *out = static_cast<char *>(buffer);
	// A requested count of 0 is treated as 1.
	ULONG used = 0, n = 0, limit = *count ? *count : 1;
	FILEFINDBUF3 *last = nullptr;
	while (n < limit) {
		const char *name;
		bool is_dir;
		if (s->held) {
			name = s->held_name;
			is_dir = s->held_is_dir;
		} else {
			// readdir returns null both at the end and on an error; only errno, cleared
			// beforehand, tells them apart. Entries already gathered are returned before an error
			// is considered.
			errno = 0;
			struct dirent *d = readdir(s->dir);
			if (!d) {
				if (errno && !n)
					return os2_error_from_errno(errno);
				break;
			}
			// With a pattern, a leading dot must be matched explicitly. Without one, dot names
			// pass too, "." and ".." among them if directories are wanted.
			if (s->pattern && fnmatch(s->pattern, d->d_name, FNM_PERIOD))
				continue;
			is_dir = d->d_type == DT_DIR;
			// Some file systems give no type, and a link counts as what it points to. A dangling
			// link fails the fstatat and is listed as a non-directory.
			if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
				struct stat st;
				is_dir = !fstatat(s->fd, d->d_name, &st, 0) && S_ISDIR(st.st_mode);
			}
			if (is_dir && !(s->attribute & FILE_DIRECTORY))
				continue;
			size_t len = strlen(d->d_name);
			if (len > 255)
				continue;
			memcpy(s->held_name, d->d_name, len + 1);
			s->held_is_dir = is_dir;
			name = s->held_name;
		}
		size_t len = strlen(name);
		// Rounds header, name and terminator up to a multiple of 4 so that the next record is
		// aligned: 37 bytes take 40.
		ULONG size = (ULONG)((offsetof(FILEFINDBUF3, achName) + len + 1 + 3) & ~(size_t)3);
		// readdir has already moved past this entry, so it is held for the next call. If not even
		// one fits, the caller can retry with a larger buffer and lose nothing.
		if (used + size > length) {
			s->held = true;
			if (!n)
				return ERROR_BUFFER_OVERFLOW;
			break;
		}
		s->held = false;
		FILEFINDBUF3 *e = reinterpret_cast<FILEFINDBUF3 *>(out + used);
		// Clearing the header leaves oNextEntryOffset at 0, which marks the end of the list unless
		// a later entry patches it below.
		memset(e, 0, offsetof(FILEFINDBUF3, achName));
		e->attrFile = is_dir ? FILE_DIRECTORY : 0;
		e->cchName = (UCHAR)len;
		memcpy(e->achName, name, len + 1);
		if (last)
			last->oNextEntryOffset = (ULONG)(reinterpret_cast<char *>(e) - reinterpret_cast<char *>(last));
		last = e;
		used += size;
		n++;
	}
	*count = n;
	return n ? NO_ERROR : ERROR_NO_MORE_FILES;
}

} // namespace

APIRET DosFindFirst(PCSZ pattern, HDIR *dir, ULONG attribute, PVOID buffer, ULONG length, PULONG count, ULONG level)
{
	if (level != FIL_STANDARD || *dir != HDIR_CREATE)
		return ERROR_INVALID_PARAMETER;
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(pattern, host))
		return rc;
	char *slash = strrchr(host, '/');
	const char *last = slash ? slash + 1 : host;
	const char *dir_name = slash ? (slash == host ? "/" : host) : ".";
	// "*.*" means every name here, whereas fnmatch would demand a dot in it.
	bool all = !strcmp(last, "*") || !strcmp(last, "*.*");
	search *s = static_cast<search *>(calloc(1, sizeof(search)));
	if (!s)
		return ERROR_NOT_ENOUGH_MEMORY;
	if (!all && !(s->pattern = strdup(last))) {
		free(s);
		return ERROR_NOT_ENOUGH_MEMORY;
	}
	if (slash && slash != host)
		*slash = 0;
	s->attribute = attribute;
	int fd = open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 || !(s->dir = fdopendir(fd))) {
		// What is missing here is the directory, hence the path error rather than the file error.
		// The code is taken before close can change errno.
		APIRET rc = errno == ENOENT ? ERROR_PATH_NOT_FOUND : os2_error_from_errno(errno);
		if (fd >= 0)
			close(fd);
		free(s->pattern);
		free(s);
		return rc;
	}
	s->fd = fd;
	if (!search_add(s, dir)) {
		closedir(s->dir);
		free(s->pattern);
		free(s);
		return ERROR_NOT_ENOUGH_MEMORY;
	}
	return search_fill(s, buffer, length, count);
}

APIRET DosFindNext(HDIR dir, PVOID buffer, ULONG length, PULONG count)
{
	search *s = search_get(dir);
	if (!s)
		return ERROR_INVALID_HANDLE;
	return search_fill(s, buffer, length, count);
}

APIRET DosFindClose(HDIR dir)
{
	// Look-up and clearing share one locked section, so of two closes of the same handle only one
	// frees the search. search_get would take the non-recursive mutex a second time.
	pthread_mutex_lock(&search_mutex);
	search *s = dir >= 2 && dir - 2 < n_searches ? searches[dir - 2] : nullptr;
	if (s)
		searches[dir - 2] = nullptr;
	pthread_mutex_unlock(&search_mutex);
	if (!s)
		return ERROR_INVALID_HANDLE;
	closedir(s->dir);
	free(s->pattern);
	free(s);
	return NO_ERROR;
}

APIRET os2_create_dir(PCSZ path, ULONG mode)
{
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host))
		return rc;
	// The process's umask still removes bits from the mode.
	if (mkdir(host, (mode_t)(mode & 07777)))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosCreateDir(PCSZ path, PVOID eaop)
{
	(void)eaop;
	return os2_create_dir(path, 0777);
}

APIRET DosDeleteDir(PCSZ path)
{
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host))
		return rc;
	if (rmdir(host))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosDelete(PCSZ path)
{
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host))
		return rc;
	if (unlink(host))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosMove(PCSZ from, PCSZ to)
{
	char host_from[PATH_MAX], host_to[PATH_MAX];
	if (APIRET rc = os2_host_path(from, host_from))
		return rc;
	if (APIRET rc = os2_host_path(to, host_to))
		return rc;
	// A move between file systems is not turned into a copy; it fails with EXDEV, reported as code
	// 17.
	if (rename(host_from, host_to))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

// Only C: exists: drives count from 1, so it is 3, while the map's bits count from 0, so it is bit
// 2.
APIRET DosQueryCurrentDisk(PULONG disk, PULONG map)
{
	*disk = 3;
	*map = 1u << 2;
	return NO_ERROR;
}

APIRET DosQueryCurrentDir(ULONG disk, PCHAR buffer, PULONG length)
{
	if (disk != 0 && disk != 3)
		return ERROR_INVALID_DRIVE;
	char cwd[PATH_MAX];
	if (!getcwd(cwd, sizeof cwd))
		return os2_error_from_errno(errno);
	const char *p = cwd;
	// The result has no leading separator: "/home/x" gives "home\x" with length 7, terminator
	// included, and the root gives an empty string with length 1.
	while (*p == '/')
		p++;
	size_t n = strlen(p);
	if (*length < n + 1) {
		*length = (ULONG)(n + 1);
		return ERROR_BUFFER_OVERFLOW;
	}
	// A backslash within a host name gets a substitute so that it is not read as a separator. The
	// loop runs to n inclusive to copy the terminator.
	for (size_t i = 0; i <= n; i++)
		buffer[i] = p[i] == '/' ? '\\' : p[i] == '\\' ? OS2_HOST_BACKSLASH : p[i];
	*length = (ULONG)(n + 1);
	return NO_ERROR;
}

APIRET DosSetDefaultDisk(ULONG disk)
{
	return disk == 3 ? NO_ERROR : ERROR_INVALID_DRIVE;
}

// chdir acts on the whole process, so relative paths in other threads change as well.
APIRET DosSetCurrentDir(PCSZ path)
{
	char host[PATH_MAX];
	if (APIRET rc = os2_host_path(path, host))
		return rc;
	if (chdir(host))
		return os2_error_from_errno(errno);
	return NO_ERROR;
}

APIRET DosGetDateTime(DATETIME *date_time)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_REALTIME, &ts))
		return os2_error_from_errno(errno);
	long offset = os2_timezone();
	time_t t = ts.tv_sec - offset;
	struct tm tm;
	if (!gmtime_r(&t, &tm))
		return os2_error_from_errno(errno);
	date_time->hours = (UCHAR)tm.tm_hour;
	date_time->minutes = (UCHAR)tm.tm_min;
	date_time->seconds = (UCHAR)tm.tm_sec;
	// One hundredth is 10,000,000 ns: 987,654,321 ns gives 98.
	date_time->hundredths = (UCHAR)(ts.tv_nsec / 10000000);
	date_time->day = (UCHAR)tm.tm_mday;
	date_time->month = (UCHAR)(tm.tm_mon + 1);
	date_time->year = (USHORT)(tm.tm_year + 1900);
	// Minutes west of UTC, so UTC-5 gives 300.
	date_time->timezone = (SHORT)(offset / 60);
	date_time->weekday = (UCHAR)tm.tm_wday;
	return NO_ERROR;
}
