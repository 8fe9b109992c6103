// Address-hashed lock pools.
#include "os/addrlock.h"

mutex address_mutexes[ADDRESS_LOCK_DEPTHS][ADDRESS_LOCK_N];
static rwmutex address_rwmutexes[ADDRESS_LOCK_N];

// Pairs are always taken in ascending hash order; equal hashes share one mutex.
void address_lock_two(const void *first, const void *second, unsigned depth)
{
	unsigned h1 = address_hash(first), h2 = address_hash(second);
	if (h1 < h2) {
		mutex_lock(&address_mutexes[depth][h1]);
		mutex_lock(&address_mutexes[depth][h2]);
	} else if (h1 > h2) {
		mutex_lock(&address_mutexes[depth][h2]);
		mutex_lock(&address_mutexes[depth][h1]);
	} else {
		mutex_lock(&address_mutexes[depth][h1]);
	}
}

bool address_trylock_second(const void *first, const void *second, unsigned depth)
{
	unsigned h1 = address_hash(first), h2 = address_hash(second);
	if (h2 > h1) {
		mutex_lock(&address_mutexes[depth][h2]);
		return true;
	}
	if (h2 < h1)
		return mutex_trylock(&address_mutexes[depth][h2]);
	return true;
}

void address_unlock_second(const void *first, const void *second, unsigned depth)
{
	unsigned h1 = address_hash(first), h2 = address_hash(second);
	if (h1 != h2)
		mutex_unlock(&address_mutexes[depth][h2]);
}

void address_read_lock(const void *address)
{
	rwmutex_lock_read(&address_rwmutexes[address_hash(address)]);
}

void address_read_unlock(const void *address)
{
	rwmutex_unlock_read(&address_rwmutexes[address_hash(address)]);
}

void address_write_lock(const void *address)
{
	rwmutex_lock_write(&address_rwmutexes[address_hash(address)]);
}

void address_write_unlock(const void *address)
{
	rwmutex_unlock_write(&address_rwmutexes[address_hash(address)]);
}

void address_lock_init(void)
{
	for (unsigned d = 0; d < ADDRESS_LOCK_DEPTHS; d++)
		for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
			mutex_init(&address_mutexes[d][i]);
	for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
		rwmutex_init(&address_rwmutexes[i]);
}

void address_lock_done(void)
{
	for (unsigned d = 0; d < ADDRESS_LOCK_DEPTHS; d++)
		for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
			mutex_done(&address_mutexes[d][i]);
	for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
		rwmutex_done(&address_rwmutexes[i]);
}
