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
typedef ULONG HEV;
typedef ULONG HMODULE;
typedef ULONG TID;
typedef ULONG PID;
typedef ULONG HFILE;
typedef ULONG BOOL32;

#define NO_ERROR 0
#define ERROR_INTERRUPT 95
#define ERROR_TIMEOUT 640
#define ERROR_ALREADY_POSTED 299
#define ERROR_TOO_MANY_POSTS 298
#define ERROR_BUSY 287 /* the _fmutex "already owned" answer to a no-wait request */

#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN 0

// C runtime fast mutex: a semaphore handle and a state byte (1 free, 2 owned, 3 owned with waiters).
struct _fmutex {
	volatile ULONG hev;
	volatile signed char fs;
	unsigned char flags;
	unsigned char pad[2];
};
static_assert(sizeof(_fmutex) == 8);

#define _FMR_IGNINT 0x01
#define _FMR_NOWAIT 0x02
#define _FMC_SHARED 0x01

unsigned _fmutex_create(_fmutex *sem, unsigned flags);
unsigned _fmutex_close(_fmutex *sem);
unsigned _fmutex_request(_fmutex *sem, unsigned flags);
unsigned _fmutex_release(_fmutex *sem);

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

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *registration);
APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *registration);
