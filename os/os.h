// The portable platform layer (os_*).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/list.h"
#include "os2/os2.h"

error_value error_from_os2(unsigned cls, unsigned long rc);
error_value error_from_socket(void);
// The conversion of one socket error number of the TCP/IP stack.
error_value error_from_socket_code(unsigned long e);
int os_get_last_error(void);
int os_get_last_socket_error(void);
// The platform's own decoding of an error, asked first by error_decode; always NULL here.
const char *os_decode_error(error_value e, char *(*buffer)(void));

// Must-complete sections: asynchronous signals and the killing of the thread wait until they end.
typedef unsigned long sig_state_t;
void os_block_signals(sig_state_t *saved);
void os_unblock_signals(sig_state_t *saved);
void os_stop(void);
void os_background(void);
bool os_foreground(void);

// Dynamic modules; a failed load sets *message to NULL (when given) and reports through mayfail.
typedef unsigned long dl_handle_t;
dl_handle_t os_dlopen(const char *name, mayfail_t mayfail, char **message);
void os_dlclose(dl_handle_t module);
bool os_dlsym(dl_handle_t module, const char *name, void **address);

// Executable memory: takes ownership of code (a block of the allocation layer) in every case and
// returns a 16-byte aligned executable copy, or NULL.
void *os_code_map(void *code, size_t size, mayfail_t mayfail);
void os_code_unmap(void *block, size_t size);
// Makes the pages of a block (for example a loaded image) executable.
bool os_code_set_exec(void *block, size_t size);
void os_code_invalidate_cache(void *block, size_t size);

struct EXCEPTIONREPORTRECORD;
struct EXCEPTIONREGISTRATIONRECORD;
// The waker of wait lists until start-up fills os_hooks with the value model's: no one can
// wait before then, so it finds every list empty and only releases the mutex.
void os_wake_up_unset(struct list *list, struct mutex *m, int mode);

// What os calls in the layers above it, filled once at start-up
// (base/vesk_hooks.h).
struct os_hooks {
	// How the I/O threads and the registration wake a wait list, and how an
	// expired timer list is woken (both u_wake_up_wait_list; tests put a
	// recorder here). Called with the list's mutex held; releases it.
	// os_wake_up_unset until filled.
	void (*iomux_wake_up)(struct list *list, struct mutex *m, int mode);
	void (*timer_wake_up)(struct list *list, struct mutex *m, int mode);
	// For tests: see os_cache_dir_open. Null: nothing is called.
	void (*cache_dir_open)(void);
};
extern struct os_hooks os_hooks;

// The process exception handler that start-up installs on the main thread.
unsigned long os2_exception_handler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *registration, void *context, void *dispatcher);

void os_init(void);
void os_init_multithreaded(void);
void os_done_multithreaded(void);
void os_done(void);

// ---------------------------------------------------------------- handles (os_os2.cpp)


struct mutex;
struct os_handle;

// Open flags, with the values of the platform's C runtime (not the host's O_*).
#define OS_O_RDONLY 0
#define OS_O_WRONLY 1
#define OS_O_RDWR 2
#define OS_O_ACCMODE 3
#define OS_O_NONBLOCK 4
#define OS_O_APPEND 8
#define OS_O_CREAT 0x200
#define OS_O_TRUNC 0x400
#define OS_O_EXCL 0x800

#define OS_HANDLE_FILE 0
#define OS_HANDLE_CHAR_DEVICE 1
#define OS_HANDLE_PIPE 2
#define OS_HANDLE_SOCKET 255

#define OS2_IO_BUFFER_SIZE 4096

// One direction of a handle and the thread that serves it; every field is guarded by the
// handle's address lock (depth 0).
struct io_block {
	TID thread;
	HEV event;
	uint8_t *ring;
	uint32_t start;
	uint32_t count;
	APIRET error;	       // sticky
	uint8_t end;	       // read: end of file seen; write: stop when drained
	uint8_t close_when_drained;
	uint8_t packet_mode;
	uint8_t packet_ready;
	uint8_t mouse_buttons;
	uint8_t full_screen;
	// The thread sleeps on its event: set by the thread as it goes to wait
	// (on an empty write ring, a full read ring, a packet not yet taken),
	// cleared by the one who posts it. Only then is the event posted.
	uint8_t thread_waits;
	uint16_t mouse_handle;
	int32_t packet[8];
	struct list wait_list;
	struct list select_link; // the select thread's list (sockets); null links while on none
	os_handle *handle;
};

struct os_handle {
	HFILE h;
	uint8_t packet_mode;
	uint8_t type;
	char drive;
	uint32_t flags;
	io_block rd;
	io_block ms;
	io_block wr;
	struct list close_link; // the deferred-close lists
};

// A directory handle: the directory's absolute path ("C:\x\y"), allocated.
typedef char *dir_handle_t;
extern dir_handle_t os_cwd;

os_handle *os_open(dir_handle_t dir, const char *path, uint32_t flags, int mode, mayfail_t mayfail);
// result[0] the read end, result[1] the write end; bit 0 of nonblock: read end non-blocking, bit 1: write end.
bool os_pipe(os_handle *result[2], int nonblock, mayfail_t mayfail);
void os_close(os_handle *h);
void os_free_handle(os_handle *h, bool close);
unsigned os_n_std_handles(void);
os_handle *os_get_std_handle(unsigned i);
uint32_t os_handle_to_number(os_handle *h);
os_handle *os_number_to_handle(uintptr_t number, bool socket, mayfail_t mayfail);
os_handle *os_alloc_handle(HFILE h, uint32_t flags, char drive, mayfail_t mayfail);
// Fills in a zeroed handle (its wait lists too) and registers it.
void os_init_handle(os_handle *h, HFILE hf, unsigned type, uint32_t flags);
void os_free_closed_handles(void);
// For an ending that skips the shut-down (a fatal or internal error): waits up to about a second
// for the write threads of the standard handles to empty their rings. It takes no lock, so any
// thread may call it whatever it holds; on an I/O thread it returns at once.
void os_drain_std_output(void);

// Under the handle's address lock.
bool os2_ensure_read_thread(os_handle *h, mayfail_t mayfail);
bool os2_ensure_mouse_thread(os_handle *h, mayfail_t mayfail);
bool os2_ensure_write_thread(os_handle *h, mayfail_t mayfail);
// Called with the handle's lock held; releases it.
void os2_terminate_packet_mode(os_handle *h);

void *os2_alloc_buffer(size_t size);
void os2_free_buffer(void *p);
bool os2_raise_max_handles(void);
void os2_set_inherit(HFILE h, bool inheritable);
bool os2_handle_is_valid(HFILE h);
bool os2_dup_handle(HFILE h, HFILE *result, mayfail_t mayfail);
bool os2_dup_handle_to(HFILE h, HFILE target, mayfail_t mayfail);
bool os2_open_console_as(HFILE target, mayfail_t mayfail);
void os2_close_handle(HFILE h);
void os2_enter_crit_sec(void);
void os2_exit_crit_sec(void);
void os2_kill_thread(TID tid, bool accept_invalid);

// ---------------------------------------------------------------- reads and writes

// Bytes transferred (0 at end of file), -1 after reporting an error, -2 when it would block.
int os_read(os_handle *h, char *buffer, int size, mayfail_t mayfail);
// A write that os_write leaves to the handle's lock, ring thread or socket,
// and the refusal of a read-only handle.
int os_write_through(os_handle *h, const char *buffer, int size, mayfail_t mayfail);
// The failure of a transfer that the calling thread made: reported, -1.
int os_rw_failed(APIRET rc, bool write, mayfail_t mayfail);
// One transfer by the calling thread, inline: a standard handle makes one
// for every few hundred bytes.
[[gnu::always_inline]] static inline int os_transfer(os_handle *h, char *buffer, int size, bool write, mayfail_t mayfail)
{
	ULONG actual;
	APIRET rc = write ? DosWrite(h->h, buffer, (ULONG)size, &actual) : DosRead(h->h, buffer, (ULONG)size, &actual);
	if (rc)
		return os_rw_failed(rc, write, mayfail);
	return (int)actual;
}
// Inline: a standard handle makes one write for every few hundred bytes.
// The calling thread writes a file or device opened for writing itself
// (a file opened for appending seeks to its end under the handle's lock
// first, in os_write_through).
[[gnu::always_inline]] static inline int os_write(os_handle *h, const char *buffer, int size, mayfail_t mayfail)
{
	uint32_t f = h->flags;
	if ((f & OS_O_ACCMODE) == OS_O_RDONLY || h->type == OS_HANDLE_SOCKET ||
	    ((f & OS_O_NONBLOCK) && h->type != OS_HANDLE_CHAR_DEVICE) || (h->type == OS_HANDLE_FILE && (f & OS_O_APPEND)))
		return os_write_through(h, buffer, size, mayfail);
	return os_transfer(h, const_cast<char *>(buffer), size, true, mayfail);
}
int os_pread(os_handle *h, char *buffer, int size, int64_t offset, mayfail_t mayfail);
int os_pwrite(os_handle *h, const char *buffer, int size, int64_t offset, mayfail_t mayfail);
// Modes 0 start, 1 current, 2 end, 3 next data, 4 next hole.
bool os_lseek(os_handle *h, unsigned mode, int64_t offset, int64_t *result, mayfail_t mayfail);
bool os_ftruncate(os_handle *h, int64_t size, mayfail_t mayfail);
bool os_fallocate(os_handle *h, int64_t offset, int64_t length, mayfail_t mayfail);
bool os_clone_range(os_handle *src, int64_t src_offset, os_handle *dst, int64_t dst_offset, int64_t length, mayfail_t mayfail);
// Modes 0 and 1 flush the handle; higher modes every file (h may be null).
bool os_fsync(os_handle *h, unsigned mode, mayfail_t mayfail);

// The optional 64-bit entry points, null when the system lacks them (tests may clear them).
extern APIRET (*os2_DosOpenL)(PCSZ, PHFILE, PULONG, LONGLONG, ULONG, ULONG, ULONG, PVOID);
extern APIRET (*os2_DosSetFilePtrL)(HFILE, LONGLONG, ULONG, PLONGLONG);
extern APIRET (*os2_DosSetFileSizeL)(HFILE, LONGLONG);

// ---------------------------------------------------------------- the console (os_con.cpp)

// A packet: word 0 is 1 for a key (scan code, character, shift state, code page) or 2 for the
// mouse (column, row, buttons before, buttons now, 0, 0, full screen); unused words are 0.
// 1 a packet was stored, -2 none yet (register a read wait), -1 error.
int os_read_console_packet(os_handle *h, int32_t packet[8], mayfail_t mayfail);
// Draw records of 32-bit words: 1 end; 2 x, y, n, n pairs {character, attribute}; 3 x, y (cursor);
// 4 visible.  The records are program data: a stream that is malformed, or runs past `length`
// bytes without its end record, is refused before anything is drawn.
bool os_write_console_packet(os_handle *h, const char *records, size_t length, mayfail_t mayfail);
// The console's code page.
uint32_t os_charset(void);
// Terminal attributes: one word; flag 2 is keyboard echo off.  The handle is not examined.
typedef uint32_t os_termios_t;
bool os_tcgetattr(os_handle *h, os_termios_t *attributes, mayfail_t mayfail);
bool os_tcsetattr(os_handle *h, const os_termios_t *attributes, mayfail_t mayfail);
void os_tcflags(os_termios_t *attributes, unsigned flags);
// The screen size in character cells; the last two results are 0.
bool os_tty_size(os_handle *h, int32_t *columns, int32_t *rows, int32_t *third, int32_t *fourth, mayfail_t mayfail);

// ---------------------------------------------------------------- paths (os_com.cpp)

bool os_pread_all(os_handle *h, char *data, size_t length, int64_t offset, mayfail_t mayfail);
bool os_write_all(os_handle *h, const char *data, size_t length, mayfail_t mayfail);
bool os_path_is_absolute(const char *path);
bool os_test_absolute_path(dir_handle_t dir, bool is_absolute, mayfail_t mayfail);
char *os_join_paths(dir_handle_t base, const char *path, bool trim_separator, mayfail_t mayfail);
char *os_get_directory_cache(mayfail_t mayfail);
bool os_create_directory_parents(const char *path, mayfail_t mayfail);
bool os_write_atomic(const char *dir, const char *name, const char *data, size_t length, mayfail_t mayfail);
bool os_read_file(const char *path, char **data, size_t *length, mayfail_t mayfail);
// os_write_atomic inside a directory opened by os_cache_dir_open: the temporary file is created
// exclusively in it, never through a link, and renamed within it.
bool os_write_atomic_at(int dir, const char *name, const char *data, size_t length, mayfail_t mayfail);
// The secret key of the open cache directory, n bytes (at most 64): read from its file "key", a
// private file of ours; with create, a key of random bytes is made when there is none (or none
// that can be used). The cache files' check values are made with it.
bool os_cache_key(int dir, unsigned char *key, size_t n, bool create, mayfail_t mayfail);

// The cache directory holds machine code that is run. It is opened once, never through a link,
// and checked on the open descriptor: a directory of this user that group and others cannot
// write. Every cache file is then opened, created and renamed relative to that descriptor, so a
// name swapped after the check redirects nothing. Returns the host descriptor, or -1 after
// reporting; create: make it (mode 0700, with its parents) when missing.
int os_cache_dir_open(bool create, mayfail_t mayfail);
void os_cache_dir_close(int dir);
// A cache file of the open directory, for reading: a regular file of this user that group and
// others cannot write, not reached through a link; else null after reporting.
os_handle *os_cache_file_open(int dir, const char *name, mayfail_t mayfail);
// For tests: called by os_cache_dir_open between the path's check (and the directory's creation)
// and the open, where a swap of the name must change nothing (os_hooks.cache_dir_open).

// ---------------------------------------------------------------- directories, status, time

struct os_stat_t {
	uint32_t st_mode;
	uint32_t st_dev;
	uint8_t st_ino;
	uint8_t st_nlink;
	int64_t st_size;
	int64_t st_blocks;
	uint32_t st_blksize;
	int64_t st_atime_;
	int64_t st_ctime_;
	int64_t st_mtime_;
	uint8_t st_uid;
	uint8_t st_gid;
	uint8_t st_rdev;
};

struct os_statvfs_t {
	uint32_t f_bsize;
	uint32_t f_frsize;
	uint64_t f_blocks;
	uint64_t f_bfree;
	uint64_t f_bavail;
	uint64_t f_files;
	uint64_t f_ffree;
	uint64_t f_favail;
	uint32_t f_fsid;
	uint32_t f_flag;
	uint32_t f_namemax;
};

struct os_utsname_t {
	char sysname[65];
	char release[65];
	char version[65];
	char machine[65];
};

static inline int64_t os_time_t_to_vesk_time(int64_t seconds) { return seconds * 1000000; }
static inline uint32_t os_dev_t_major(uint32_t) { return 0; }
static inline uint32_t os_dev_t_minor(uint32_t) { return 0; }

dir_handle_t os_dir_root(mayfail_t mayfail);
dir_handle_t os_dir_cwd(mayfail_t mayfail);
dir_handle_t os_dir_open(dir_handle_t dir, const char *path, int flags, mayfail_t mayfail);
void os_dir_close(dir_handle_t dir);
char *os_dir_path(dir_handle_t dir, mayfail_t mayfail);
bool os_dir_read(dir_handle_t dir, char ***names, size_t *count, mayfail_t mayfail);
void os_dir_free(char **names, size_t count);
bool os_drives(char **drives, size_t *length, mayfail_t mayfail);
bool os2_set_current_dir(const char *path, mayfail_t mayfail);

bool os_fstat(os_handle *h, os_stat_t *st, mayfail_t mayfail);
bool os_stat(dir_handle_t dir, const char *path, int flags, os_stat_t *st, mayfail_t mayfail);
bool os_fstatvfs(os_handle *h, os_statvfs_t *st, mayfail_t mayfail);
bool os_dstatvfs(dir_handle_t dir, os_statvfs_t *st, mayfail_t mayfail);
char *os_readlink(dir_handle_t dir, const char *path, mayfail_t mayfail);
// Actions: 1 delete, 2 rmdir, 3 mkdir (with mode), 4..8 make special files (unsupported),
// 11..13 test existence, 14 and 15 set times (first value: last access, second: last write, µs).
bool os_dir_action(dir_handle_t dir, const char *path, int action, int mode, int64_t first, int64_t second, const char *text, mayfail_t mayfail);
// Actions: 9 hard link (unsupported), 10 rename source to destination.
bool os_dir2_action(dir_handle_t dest_dir, const char *dest_path, int action, dir_handle_t src_dir, const char *src_path, mayfail_t mayfail);

// Program time: signed microseconds since 1970-01-01 00:00:00 UTC.
int64_t os_time_real(void);
int64_t os_time_monotonic(void);
bool os_time_tai(int64_t *result, mayfail_t mayfail);
// Months 0..11, days of the month from 0.
bool os_time_to_calendar(int64_t t, bool local, int *year, int *month, int *day, int *hour, int *minute, int *second, int *usec, int *yday, int *wday, int *is_dst, mayfail_t mayfail);
bool os_calendar_to_time(bool local, int year, int month, int day, int hour, int minute, int second, int usec, int is_dst, int64_t *result, mayfail_t mayfail);
// Seconds since 1970 of a civil date and time (month 1..12, day 1..31), as the platform reckons it.
int64_t os_days_from_civil(int64_t year, int month, int day, int hour, int minute, int second);

const char *os_get_flavor(void);
void os_get_uname(os_utsname_t *un);
char *os_get_host_name(mayfail_t mayfail);
const char *os_get_path_to_exe(void);

// ---------------------------------------------------------------- processes and signals (os_proc.cpp)

struct os_process;
// The child sees source[i] as handle dest[i] and inherits nothing else; args ends with a null
// pointer, envc is a block of NUL-terminated "name=value" strings ended by an empty one.
os_process *os_proc_spawn(dir_handle_t dir, const char *path, size_t n_handles, os_handle **source, const int *dest, char *const args[], const char *envc, mayfail_t mayfail);
// True with the child's status (its exit code, or minus the signal that ended it) when it has
// ended; else links entry into the process's wait list and hands out the list's mutex.
bool os_proc_register_wait(os_process *proc, mutex **mutex_to_lock, struct list *entry, int *status);
void os_proc_free_handle(os_process *proc);

// Slots: "SIGINT" 1, "SIGTERM" 3, "SIGBREAK" 4, any other name 0 (never signalled); -1 when the
// signal thread cannot be started.
int os_signal_handle(const char *name, uint32_t *sequence, mayfail_t mayfail);
void os_signal_unhandle(int handle);
uint32_t os_signal_seq(int handle);
bool os_signal_wait(int handle, uint32_t seen, mutex **mutex_to_lock, struct list *entry);

// The process and signal parts of os_init_multithreaded and os_done_multithreaded.
void os2_proc_init_multithreaded(void);
void os2_signal_done_multithreaded(void);
// Ends the signal thread (started by the first os_signal_handle): at its end it
// frees its allocator cache and it wakes waiters through the iomux, so it ends
// with the iomux, while the allocator is still multithreaded.
void os2_signal_thread_stop(void);
void os2_proc_done_multithreaded(void);

// The multithreaded flag: handle locks are taken only while it is set.
extern bool os_threads_initialized;
