// The C runtime's fast mutex over a futex: states 1 free, 2 owned, 3 owned with waiters.
#include "os2/os2int.h"

static inline uint32_t fm_word(uint32_t high, uint32_t state)
{
	return high | state;
}

unsigned _fmutex_create(_fmutex *sem, unsigned flags)
{
	sem->hev = 0;
	sem->word = 0;
	sem->fs = 1;
	sem->flags = (unsigned char)flags;
	return 0;
}

unsigned _fmutex_close(_fmutex *sem)
{
	if ((__atomic_load_n(&sem->word, __ATOMIC_RELAXED) & 0xff) != 1)
		return ERROR_BUSY;
	return 0;
}

unsigned _fmutex_request(_fmutex *sem, unsigned flags)
{
	if (os2_fmutex_request_free(sem))
		return 0;
	uint32_t high = __atomic_load_n(&sem->word, __ATOMIC_RELAXED) & ~0xffu;
	if (flags & _FMR_NOWAIT)
		return ERROR_BUSY;
	// Held locks are mostly held briefly: watch the word a little before
	// sleeping in the kernel.
	for (unsigned i = 0; i < 64; i++) {
		__builtin_ia32_pause();
		uint32_t w = __atomic_load_n(&sem->word, __ATOMIC_RELAXED);
		if ((w & 0xff) == 1 &&
		    __atomic_compare_exchange_n(&sem->word, &w, (w & ~0xffu) | 2, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return 0;
	}
	// Contended: mark the lock as having waiters; whoever finds it free through the exchange owns it.
	while ((__atomic_exchange_n(&sem->word, fm_word(high, 3), __ATOMIC_ACQUIRE) & 0xff) != 1)
		os2_futex_wait(&sem->word, fm_word(high, 3));
	return 0;
}

unsigned _fmutex_release(_fmutex *sem)
{
	uint32_t high = __atomic_load_n(&sem->word, __ATOMIC_RELAXED) & ~0xffu;
	uint32_t old = __atomic_exchange_n(&sem->word, fm_word(high, 1), __ATOMIC_RELEASE);
	switch (old & 0xff) {
		case 2:
			return 0;
		case 3:
			os2_futex_wake(&sem->word, 1);
			return 0;
		default:
			return ERROR_NOT_LOCKED;
	}
}
