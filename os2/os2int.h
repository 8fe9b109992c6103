// Internals shared by the files of the OS/2 interface layer.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os2/os2.h"

// The i386 futex call takes a 32-bit timespec; monotonic deadlines and our longest relative waits fit.
struct os2_timespec32 {
	int32_t tv_sec;
	int32_t tv_nsec;
};

static inline long os2_futex_wait(volatile uint32_t *word, uint32_t expected)
{
	return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Waits until an absolute CLOCK_MONOTONIC deadline given in microseconds.
long os2_futex_wait_until(volatile uint32_t *word, uint32_t expected, uint64_t deadline_us);

static inline long os2_futex_wake(volatile uint32_t *word, int count)
{
	return syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

uint64_t os2_monotonic_us(void);

// A thread created with DosCreateThread.
struct os2_bare_thread {
	os2_bare_thread *next;
	TID tid;
	uint32_t killed;		// futex word, set once by DosKillThread
	uint32_t ended;			// futex word, set when the thread function has finished
	unsigned refs;			// the thread itself and each DosWaitThread caller
	int kill_fd;			// eventfd made readable by DosKillThread
	volatile uint32_t *volatile waiting_on; // the futex word of the semaphore it waits on, if any
	PFNTHREAD fn;
	ULONG arg;
	jmp_buf exit_jmp;
};

extern __thread os2_bare_thread *os2_bare_self;
extern __thread unsigned os2_must_complete;

// Ends the calling bare thread when it has been killed and is not inside a must-complete section.
static inline void os2_kill_point(void)
{
	if (__builtin_expect(os2_bare_self != nullptr, 0))
		os2_thread_check_kill();
}

// The process-wide must-complete word: the number of threads inside a section
// (low 16 bits), a termination signal held back until the last one leaves
// (bits 16..23), and the mark of a termination under way, after which no new
// section may start: a section started then would be cut off half done.
extern uint32_t os2_must_complete_word;
constexpr uint32_t OS2_MUST_COMPLETE_DYING = 0x80000000u;

// Called when the last must-complete section of the process ends.
void os2_must_complete_released(void);

// The DOSCALLS entry point with this ordinal, or by name when the ordinal is 0.
APIRET os2_doscalls_proc_addr(ULONG ordinal, PCSZ name, PFN *address);
