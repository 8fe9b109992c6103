// The OS/2 interface the runtime is written against, implemented on Linux.
// Only what the runtime calls is here, with the names and numeric codes it tests.
#pragma once

#include <cstdint>

typedef unsigned long ULONG;
typedef long LONG;
typedef unsigned short USHORT;
typedef short SHORT;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef unsigned char BYTE;
typedef void *PVOID;
typedef ULONG APIRET;
typedef ULONG *PULONG;
typedef char *PSZ;
typedef const char *PCSZ;
typedef char *PCHAR;
typedef ULONG HEV;
typedef ULONG HMODULE;
typedef ULONG TID;
typedef ULONG PID;
typedef ULONG HFILE;
typedef ULONG BOOL32;
typedef ULONG *PHEV;
typedef ULONG *PTID;
typedef PVOID *PPVOID;
typedef ULONG HMTX;
typedef void (*PFNTHREAD)(ULONG);
typedef int (*PFN)(void);

#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INTERRUPT 95
#define ERROR_INVALID_ADDRESS 487
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_INVALID_ORDINAL 182
#define ERROR_INVALID_PROCID 303
#define ERROR_INVALID_THREADID 309
#define ERROR_THREAD_NOT_TERMINATED 294
#define ERROR_TIMEOUT 640
#define ERROR_ALREADY_POSTED 299
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_ALREADY_RESET 300
#define ERROR_TOO_MANY_SEMAPHORES 100
#define ERROR_BUSY 287 /* the _fmutex "already owned" answer to a no-wait request */
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_NOT_LOCKED 158
#define ERROR_MAX_THRDS_REACHED 164
#define ERROR_INVALID_FUNCTION 1

#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN 0

#define DCWW_WAIT 0
#define DCWW_NOWAIT 1

#define CREATE_READY 0
#define STACK_COMMITTED 2

#define PRTYS_PROCESS 0
#define PRTYS_PROCESSTREE 1
#define PRTYS_THREAD 2
#define PRTYC_NOCHANGE 0

#define PAG_READ 0x01
#define PAG_WRITE 0x02
#define PAG_EXECUTE 0x04
#define PAG_GUARD 0x08
#define PAG_COMMIT 0x10
#define PAG_DECOMMIT 0x20
#define OBJ_TILE 0x40
#define OBJ_ANY 0x400

#define QSV_MS_COUNT 14
#define QSV_VERSION_MAJOR 11
#define QSV_VERSION_MINOR 12
#define QSV_NUMPROCESSORS 26

// C runtime extras: thread start with a given stack size, the per-thread storage word, the FPU word.
int _beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg);
extern __thread void *os2_thread_store;
static inline void **_threadstore(void)
{
	return &os2_thread_store;
}
unsigned _control87(unsigned value, unsigned mask);
// Layer extension: the C runtime's timezone (seconds west of UTC of standard local time); the
// system's time-zone data is read at the first call, by any thread.
long os2_timezone(void);

// Threads without a C runtime record ("bare" threads).  A killed bare thread ends at its next blocking
// call of this layer (or when its outermost must-complete section ends); it never unwinds C++ frames.
APIRET DosCreateThread(PTID tid, PFNTHREAD fn, ULONG arg, ULONG flags, ULONG stack_size);
APIRET DosKillThread(TID tid);
APIRET DosWaitThread(PTID tid, ULONG option);
APIRET DosSetPriority(ULONG scope, ULONG cls, LONG delta, ULONG id);
APIRET DosSleep(ULONG ms);
APIRET DosEnterMustComplete(PULONG nesting);
APIRET DosExitMustComplete(PULONG nesting);
APIRET DosEnterCritSec(void);
APIRET DosExitCritSec(void);

// For blocking calls of this layer made on bare threads: whether the calling thread was killed, an
// eventfd that becomes readable when it is (-1 on other threads), and the exit taken on a kill.
bool os2_thread_kill_pending(void);
int os2_thread_kill_fd(void);
void os2_thread_check_kill(void);

// Event semaphores: a post count with futex waiters; posting is async-signal-safe.
APIRET DosCreateEventSem(PCSZ name, PHEV hev, ULONG attr, BOOL32 posted);
APIRET DosCloseEventSem(HEV hev);
APIRET DosPostEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, PULONG count);
APIRET DosWaitEventSem(HEV hev, ULONG ms);
APIRET DosQueryEventSem(HEV hev, PULONG count);

// Memory: reservations and commits over mmap; DosFreeMem takes only the address.
APIRET DosAllocMem(PPVOID base, ULONG size, ULONG flags);
APIRET DosSetMem(PVOID base, ULONG size, ULONG flags);
APIRET DosFreeMem(PVOID base);
// A mapping aligned to alignment (a power of two, at least the page size), freed with DosFreeMem.
APIRET os2_alloc_mem_aligned(PPVOID base, ULONG size, ULONG alignment, ULONG flags);

// Makes whole pages readable, writable and executable, wherever they came from.
bool os2_set_exec(PVOID base, ULONG size);

// Dynamic modules: "DOSCALLS" is built in and resolves by ordinal; other names go to the dynamic loader.
#define OS2_DOSCALLS_MODULE 2
APIRET DosLoadModule(PSZ fail_name, ULONG fail_len, PCSZ name, HMODULE *module);
APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ name, PFN *address);
APIRET DosFreeModule(HMODULE module);

APIRET DosQuerySysInfo(ULONG first, ULONG last, PVOID buffer, ULONG size);
APIRET DosTmrQueryFreq(PULONG hz);
struct QWORD {
	ULONG ulLo;
	ULONG ulHi;
};
APIRET DosTmrQueryTime(QWORD *time);

struct TIB2 {
	ULONG tib2_ultid;
	ULONG tib2_ulpri;
	ULONG tib2_version;
	USHORT tib2_usMCCount;
	USHORT tib2_fMCForceFlag;
};
struct TIB {
	PVOID tib_pexchain;
	PVOID tib_pstack;
	PVOID tib_pstacklimit;
	TIB2 *tib_ptib2;
	ULONG tib_version;
	ULONG tib_ordinal;
};
struct PIB {
	ULONG pib_ulpid;
	ULONG pib_ulppid;
	HMODULE pib_hmte;
	PCHAR pib_pchcmd;
	PCHAR pib_pchenv;
	ULONG pib_flstatus;
	ULONG pib_ultype;
};
APIRET DosGetInfoBlocks(TIB **tib, PIB **pib);
APIRET DosQueryModuleName(HMODULE module, ULONG size, PCHAR buffer);

// Linux errno as an OS/2 return code.
APIRET os2_error_from_errno(int err);

#define HANDTYPE_FILE 0
#define HANDTYPE_DEVICE 1
#define HANDTYPE_PIPE 2
APIRET DosQueryHType(HFILE handle, PULONG type, PULONG attribute);

// Files, pipes and directories.  There is one drive, C:, which is the root directory: a leading
// "C:" or "c:" is dropped from every path and '\' becomes '/'.  Every descriptor is opened
// close-on-exec, whatever the inheritance bit says (it can be changed with DosSetFHState).
typedef long long LONGLONG;
typedef LONGLONG *PLONGLONG;
typedef ULONG HDIR;
typedef HFILE *PHFILE;

#define ERROR_INVALID_DRIVE 15
#define ERROR_NO_MORE_FILES 18
#define ERROR_FILE_EXISTS 80
#define ERROR_BROKEN_PIPE 109
#define ERROR_INVALID_TARGET_HANDLE 114
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_SEEK_ON_DEVICE 132
#define ERROR_FILENAME_EXCED_RANGE 206

#define FILE_NORMAL 0x00
#define FILE_READONLY 0x01
#define FILE_HIDDEN 0x02
#define FILE_SYSTEM 0x04
#define FILE_DIRECTORY 0x10
#define FILE_ARCHIVED 0x20
// Layer extension for DosOpen(L)'s attribute: the permission bits of a created file (else 0666,
// or 0444 with FILE_READONLY).
#define FILE_MODE(mode) (0x10000000UL | ((ULONG)(mode) & 0777) << 16)

#define OPEN_ACTION_FAIL_IF_EXISTS 0x00
#define OPEN_ACTION_OPEN_IF_EXISTS 0x01
#define OPEN_ACTION_REPLACE_IF_EXISTS 0x02
#define OPEN_ACTION_FAIL_IF_NEW 0x00
#define OPEN_ACTION_CREATE_IF_NEW 0x10
#define OPEN_ACCESS_READONLY 0x00
#define OPEN_ACCESS_WRITEONLY 0x01
#define OPEN_ACCESS_READWRITE 0x02
#define OPEN_SHARE_DENYNONE 0x40
#define OPEN_FLAGS_NOINHERIT 0x80

#define FILE_EXISTED 1
#define FILE_CREATED 2
#define FILE_TRUNCATED 3

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// "con" opens the controlling terminal.  DosRead and DosWrite block; on a bare thread they end
// when the thread is killed.  A write to a pipe without readers gives ERROR_BROKEN_PIPE.
APIRET DosOpen(PCSZ name, PHFILE handle, PULONG action, ULONG size, ULONG attribute, ULONG open_flags, ULONG open_mode, PVOID eaop);
APIRET DosOpenL(PCSZ name, PHFILE handle, PULONG action, LONGLONG size, ULONG attribute, ULONG open_flags, ULONG open_mode, PVOID eaop);
APIRET DosClose(HFILE handle);
APIRET DosRead(HFILE handle, PVOID buffer, ULONG length, PULONG actual);
APIRET DosWrite(HFILE handle, const void *buffer, ULONG length, PULONG actual);
APIRET DosSetFilePtr(HFILE handle, LONG offset, ULONG whence, PULONG position);
APIRET DosSetFilePtrL(HFILE handle, LONGLONG offset, ULONG whence, PLONGLONG position);
APIRET DosSetFileSize(HFILE handle, ULONG size);
APIRET DosSetFileSizeL(HFILE handle, LONGLONG size);
// 0xFFFFFFFF flushes every file.
APIRET DosResetBuffer(HFILE handle);
APIRET DosQueryFHState(HFILE handle, PULONG mode);
APIRET DosSetFHState(HFILE handle, ULONG mode);
APIRET DosSetMaxFH(ULONG count);
// *target 0xFFFFFFFF: the lowest free number; else that number (closed first).
APIRET DosDupHandle(HFILE handle, PHFILE target);
APIRET DosCreatePipe(PHFILE read_end, PHFILE write_end, ULONG size);

// Date and time words: day bits 0-4, month 5-8, year - 1980 9-15; seconds / 2 bits 0-4, minutes
// 5-10, hours 11-15.  File times are standard local time: UTC minus the C library's timezone,
// without daylight saving (the same clock as DosGetDateTime).
typedef USHORT FDATE;
typedef USHORT FTIME;

#define FIL_STANDARD 1
#define FIL_STANDARDL 11
#define FSIL_ALLOC 1

struct FILESTATUS3 {
	FDATE fdateCreation;
	FTIME ftimeCreation;
	FDATE fdateLastAccess;
	FTIME ftimeLastAccess;
	FDATE fdateLastWrite;
	FTIME ftimeLastWrite;
	ULONG cbFile;
	ULONG cbFileAlloc;
	ULONG attrFile;
};
// Level 11: the same with 64-bit sizes.
struct FILESTATUS3L {
	FDATE fdateCreation;
	FTIME ftimeCreation;
	FDATE fdateLastAccess;
	FTIME ftimeLastAccess;
	FDATE fdateLastWrite;
	FTIME ftimeLastWrite;
	LONGLONG cbFile;
	LONGLONG cbFileAlloc;
	ULONG attrFile;
};
// Sizes of files of 4 GiB or more read as 0xFFFFFFFF at level 1.
APIRET DosQueryFileInfo(HFILE handle, ULONG level, PVOID info, ULONG size);
APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size);
// Sets the last-access and last-write times (a zero date and time leaves one unchanged).
APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size, ULONG flags);

struct FSALLOCATE {
	ULONG idFileSystem;
	ULONG cSectorUnit;
	ULONG cUnit;
	ULONG cUnitAvail;
	USHORT cbSector;
};
// Drive 0 (current) or 3 (C:).
APIRET DosQueryFSInfo(ULONG drive, ULONG level, PVOID info, ULONG size);

#define HDIR_CREATE ((HDIR)-1)
#define CCHMAXPATHCOMP 256
// Entries are chained by oNextEntryOffset (0 ends the chain); "." and ".." are listed.  Only the
// name and the directory attribute are filled in.
struct FILEFINDBUF3 {
	ULONG oNextEntryOffset;
	FDATE fdateCreation;
	FTIME ftimeCreation;
	FDATE fdateLastAccess;
	FTIME ftimeLastAccess;
	FDATE fdateLastWrite;
	FTIME ftimeLastWrite;
	ULONG cbFile;
	ULONG cbFileAlloc;
	ULONG attrFile;
	UCHAR cchName;
	CHAR achName[CCHMAXPATHCOMP];
};
// The pattern's last component is "*", "*.*" or a shell pattern.
APIRET DosFindFirst(PCSZ pattern, HDIR *dir, ULONG attribute, PVOID buffer, ULONG length, PULONG count, ULONG level);
APIRET DosFindNext(HDIR dir, PVOID buffer, ULONG length, PULONG count);
APIRET DosFindClose(HDIR dir);

APIRET DosCreateDir(PCSZ path, PVOID eaop);
// Layer extension: DosCreateDir with the permission bits of the new directory.
APIRET os2_create_dir(PCSZ path, ULONG mode);
APIRET DosDeleteDir(PCSZ path);
APIRET DosDelete(PCSZ path);
// Replaces an existing destination atomically.
APIRET DosMove(PCSZ from, PCSZ to);
// Disk 3 (C:), drive map 4.
APIRET DosQueryCurrentDisk(PULONG disk, PULONG map);
// The working directory without drive and leading '\'; ERROR_BUFFER_OVERFLOW sets *length to the
// size needed.
APIRET DosQueryCurrentDir(ULONG disk, PCHAR buffer, PULONG length);
APIRET DosSetDefaultDisk(ULONG disk);
APIRET DosSetCurrentDir(PCSZ path);

// Standard local time: UTC minus the C library's timezone (seconds west), all year round, so that
// this time plus the timezone is UTC.  timezone holds the offset in minutes.
struct DATETIME {
	UCHAR hours;
	UCHAR minutes;
	UCHAR seconds;
	UCHAR hundredths;
	UCHAR day;
	UCHAR month;
	USHORT year;
	SHORT timezone;
	UCHAR weekday;
};
APIRET DosGetDateTime(DATETIME *date_time);

// C runtime fast mutex: a semaphore handle and a state byte (1 free, 2 owned, 3 owned with waiters).
// The state byte is the low byte of a 32-bit word, which is the futex word; flags never change after
// creation, so the word is only ever exchanged whole.
struct _fmutex {
	volatile ULONG hev;
	union {
		struct {
			volatile signed char fs;
			unsigned char flags;
			unsigned char pad[2];
		};
		uint32_t word;
	};
};
static_assert(sizeof(_fmutex) == 8);
// A free fast mutex as a constant, the state _fmutex_create leaves.
#define _FMUTEX_INITIALIZER { 0, { { 1, 0, { 0, 0 } } } }

#define _FMR_IGNINT 0x01
#define _FMR_NOWAIT 0x02
#define _FMC_SHARED 0x01

unsigned _fmutex_create(_fmutex *sem, unsigned flags);
unsigned _fmutex_close(_fmutex *sem);
unsigned _fmutex_request(_fmutex *sem, unsigned flags);
unsigned _fmutex_release(_fmutex *sem);

// The uncontended request and release, for callers that take them inline:
// the state byte (1 free, 2 owned, 3 owned with waiters) moves from `from` to
// `to` by one compare-and-swap of the word; false when it was not `from`
// (the caller then goes through _fmutex_request / _fmutex_release).
static inline bool os2_fmutex_swap_state(_fmutex *sem, uint32_t from, uint32_t to, int order)
{
	uint32_t high = __atomic_load_n(&sem->word, __ATOMIC_RELAXED) & ~0xffu;
	uint32_t expected = high | from;
	return __builtin_expect(__atomic_compare_exchange_n(&sem->word, &expected, high | to, false, order, __ATOMIC_RELAXED), 1);
}

static inline bool os2_fmutex_request_free(_fmutex *sem)
{
	return os2_fmutex_swap_state(sem, 1, 2, __ATOMIC_ACQUIRE);
}

static inline bool os2_fmutex_release_unwaited(_fmutex *sem)
{
	return os2_fmutex_swap_state(sem, 2, 1, __ATOMIC_RELEASE);
}

// Exception handling: signals reach the handler registered on the main thread.
#define XCPT_SIGNAL 0xC0010003UL
#define XCPT_CONTINUE_EXECUTION 0xFFFFFFFFUL
#define XCPT_CONTINUE_SEARCH 0UL

struct EXCEPTIONREPORTRECORD {
	ULONG ExceptionNum;
	ULONG fHandlerFlags;
	EXCEPTIONREPORTRECORD *NestedExceptionReportRecord;
	PVOID ExceptionAddress;
	ULONG cParameters;
	ULONG ExceptionInfo[4];
};
struct EXCEPTIONREGISTRATIONRECORD;
typedef ULONG (*ERR)(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *registration, void *context, void *dispatcher);
struct EXCEPTIONREGISTRATIONRECORD {
	EXCEPTIONREGISTRATIONRECORD *prev_structure;
	ERR ExceptionHandler;
};

#define XCPT_SIGNAL_INTR 1
#define XCPT_SIGNAL_KILLPROC 3
#define XCPT_SIGNAL_BREAK 4

// Registered handlers see SIGINT, SIGTERM and SIGQUIT (as the break signal) as XCPT_SIGNAL; they run in
// signal context and must be async-signal-safe.  SIGPIPE is ignored once a handler is set.  Unless a
// handler continues execution the signal terminates the process; inside a must-complete section the
// termination waits until the section ends.
APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *registration);
// Layer extension: the calling thread, and every thread it creates afterwards, blocks SIGINT,
// SIGTERM, SIGQUIT and the other signals sent from outside that end a process; one thread of the
// layer takes them instead (started on the first call, which also makes every signal that ends
// the process restore the console before it does).
void os2_route_signals(void);
APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *registration);

// Child processes.
#define ERROR_WAIT_NO_CHILDREN 128
#define ERROR_CHILD_NOT_COMPLETE 129
#define DCWA_PROCESS 0
#define TC_EXIT 0
#define TC_TRAP 2
#define TC_KILLPROCESS 3
struct RESULTCODES {
	ULONG codeTerminate;
	ULONG codeResult;
};
// Layer extension in place of DosExecPgm: starts program (a layer path, relative to directory)
// in directory with the argument vector argv and the environment block environment (strings
// ended by an empty one).  The child sees handles[i] as number targets[i] and inherits nothing
// else.  A missing program gives ERROR_FILE_NOT_FOUND, one that cannot be run ERROR_ACCESS_DENIED.
APIRET os2_spawn(PCSZ directory, PCSZ program, ULONG count, const HFILE *handles, const ULONG *targets, char *const *argv, PCSZ environment, PID *pid);
// Waits for any child started by os2_spawn (pid 0).  A child ended by a signal reports TC_TRAP
// (a core dump) or TC_KILLPROCESS with minus the signal number as its result code.  On a bare
// thread a kill ends the wait.
APIRET DosWaitChild(ULONG action, ULONG option, RESULTCODES *result, PID *pid_out, PID pid);

// The console: keyboard, video and mouse over the controlling terminal ("/dev/tty").  While the
// keyboard is read key by key or the mouse is open, the terminal is in raw mode; a DosRead from
// the terminal returns it to line mode.  Escape sequences become PC scan codes, xterm SGR mouse
// reports become mouse events, and the Vio calls draw through a shadow screen, code page 437
// shown as UTF-8.  Without a controlling terminal the calls fail with ERROR_INVALID_HANDLE; after
// a hang-up reads fail with ERROR_GEN_FAILURE.
typedef USHORT HKBD;
typedef USHORT HVIO;
typedef USHORT HMOU;
typedef USHORT *PUSHORT;

#define ERROR_GEN_FAILURE 31

#define IO_WAIT 0
#define IO_NOWAIT 1

// fsState: 0x0001 right shift, 0x0002 left shift, 0x0004 either ctrl, 0x0008 either alt, 0x0100
// left ctrl, 0x0200 left alt.  No key: chChar 0 and chScan 0.  Grey cursor keys give chChar 0xE0.
struct KBDKEYINFO {
	UCHAR chChar;
	UCHAR chScan;
	UCHAR fbStatus;
	UCHAR bNlsShift;
	USHORT fsState;
	ULONG time;
};
APIRET KbdCharIn(KBDKEYINFO *key, USHORT wait, HKBD kbd);
APIRET KbdGetCp(ULONG reserved, PUSHORT code_page, HKBD kbd);

#define KEYBOARD_ECHO_ON 0x0001
#define KEYBOARD_ECHO_OFF 0x0002
#define KEYBOARD_BINARY_MODE 0x0004
#define KEYBOARD_ASCII_MODE 0x0008
struct KBDINFO {
	USHORT cb;
	USHORT fsMask;
	USHORT chTurnAround;
	USHORT fsInterim;
	USHORT fsState;
};
// The echo bits of fsMask set the terminal's echo outside raw mode; the other bits are ignored.
APIRET KbdGetStatus(KBDINFO *info, HKBD kbd);
APIRET KbdSetStatus(KBDINFO *info, HKBD kbd);

// Cells are written along the row and on into the next rows, up to the end of the screen.
APIRET VioWrtCharStr(PCSZ text, USHORT length, USHORT row, USHORT column, HVIO vio);
APIRET VioWrtNAttr(const BYTE *attribute, USHORT count, USHORT row, USHORT column, HVIO vio);
APIRET VioSetCurPos(USHORT row, USHORT column, HVIO vio);
struct VIOCURSORINFO {
	USHORT yStart;
	USHORT cEnd;
	USHORT cx;
	USHORT attr; // 0xFFFF: hidden
};
APIRET VioGetCurType(VIOCURSORINFO *info, HVIO vio);
APIRET VioSetCurType(VIOCURSORINFO *info, HVIO vio);
struct __attribute__((packed)) VIOMODEINFO {
	USHORT cb;
	UCHAR fbType;
	UCHAR color;
	USHORT col;
	USHORT row;
	USHORT hres;
	USHORT vres;
	UCHAR fmt_ID;
	UCHAR attrib;
	ULONG buf_addr;
	ULONG buf_length;
	ULONG full_length;
	ULONG partial_length;
	ULONG ext_data_addr;
};
static_assert(sizeof(VIOMODEINFO) == 34);
// The size comes from the terminal each time (80 x 25 when it reports none).
APIRET VioGetMode(VIOMODEINFO *info, HVIO vio);
APIRET VioGetCp(ULONG reserved, PUSHORT code_page, HVIO vio);

#define MOU_NOWAIT 0
#define MOU_WAIT 1
// fs: 0x01 motion, 0x02 motion with button 1 down, 0x04 button 1 down, 0x08/0x10 button 2 (the
// right one), 0x20/0x40 button 3 (the middle one).
struct __attribute__((packed)) MOUEVENTINFO {
	USHORT fs;
	ULONG time;
	SHORT row;
	SHORT col;
};
APIRET MouOpen(PCSZ driver, HMOU *mouse);
APIRET MouClose(HMOU mouse);
APIRET MouSetEventMask(PUSHORT mask, HMOU mouse);
// Blocks with MOU_WAIT; on a bare thread it ends when the thread is killed.
APIRET MouReadEventQue(MOUEVENTINFO *event, PUSHORT wait, HMOU mouse);

// Puts back the terminal modes, mouse reporting and cursor as they were before the console calls
// changed them.  Async-signal-safe: called on the way out of the process, also from a signal.
void os2_console_restore(void);
// Around a stop of the process, on the signal thread: the suspend takes the console's lock, so
// that no thread changes the terminal until the resume, and with `restore` puts the terminal back
// as os2_console_restore does while keeping the program's modes; the resume applies them again
// and releases the lock.
void os2_console_suspend(bool restore);
void os2_console_resume(void);
