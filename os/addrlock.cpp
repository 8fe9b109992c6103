// Address-hashed lock pools.
#include "os/addrlock.h"

// The pools start out free, built into the program's data: creating 4,096 mutexes one by
// one at every start (and closing them at exit) cost more than all else the start-up does
// bar the loading, and faulted in every page though a run touches only the slots its
// objects hash to. Only the debugging registry needs them made and destroyed one by one.
static_assert(ADDRESS_LOCK_N == 1024, "the initialisers below make 1024 entries");
#define X4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
#define X1024(...) X4(X4(X4(X4(X4(__VA_ARGS__)))))
#define FREE_MUTEX MUTEX_INITIALIZER
mutex address_mutexes[ADDRESS_LOCK_DEPTHS][ADDRESS_LOCK_N] = { { X1024(FREE_MUTEX) }, { X1024(FREE_MUTEX) }, { X1024(FREE_MUTEX) } };
static_assert(ADDRESS_LOCK_DEPTHS == 3, "one initialiser per depth");
static rwmutex address_rwmutexes[ADDRESS_LOCK_N] = { X1024(FREE_MUTEX) };
#undef FREE_MUTEX
#undef X1024
#undef X4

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

static bool registered(void)
{
	return obj_registry_mask & (1u << OBJ_TYPE_MUTEX | 1u << OBJ_TYPE_RWMUTEX);
}

void address_lock_init(void)
{
	if (!registered())
		return;
	for (unsigned d = 0; d < ADDRESS_LOCK_DEPTHS; d++)
		for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
			mutex_init(&address_mutexes[d][i]);
	for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
		rwmutex_init(&address_rwmutexes[i]);
}

void address_lock_done(void)
{
	if (!registered())
		return;
	for (unsigned d = 0; d < ADDRESS_LOCK_DEPTHS; d++)
		for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
			mutex_done(&address_mutexes[d][i]);
	for (unsigned i = 0; i < ADDRESS_LOCK_N; i++)
		rwmutex_done(&address_rwmutexes[i]);
}
