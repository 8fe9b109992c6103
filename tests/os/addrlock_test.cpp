/*
 * Exercises two kinds of lock: mutexes chosen by hashing an object's address, with a separate pool
 * for each depth, and a read-write lock in which reading threads have entries of their own. A
 * mutex's state is probed from a second thread, which tries to take it and reports back. The pair
 * locks are checked step by step for colliding and ordered hashes, then under load by threads that
 * lock pairs in both orders. The read-write lock is driven through flags that hold the readers at
 * known points while the test thread writes and walks the entry list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "os/addrlock.h"
#include "tests/support/helpers.h"
#include "tests/support/runtime.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_THREADS);

// Makes a pointer out of a bare number; no object stands behind it, so it serves only to select a
// mutex.
const void *at(uint32_t a)
{
	return reinterpret_cast<const void *>(static_cast<uintptr_t>(a));
}

TEST(AddressLock, HashValues)
{
	// The expected values fit an XOR of the address with itself shifted right by 10 and by 20, cut
	// to ten bits: 0x12345678 gives 0x278 ^ 0x115 ^ 0x123 = 0x24E, which is 590.
	struct Case {
		uint32_t address;
		unsigned hash;
	} cases[] = { { 0x00000000, 0 }, { 0x00000400, 1 }, { 0x00100000, 1 }, { 0x00100400, 0 },
		      { 0x12345678, 590 }, { 0xFFFFFFFF, 1023 }, { 0x000003FF, 1023 } };
	for (const Case &c : cases)
		EXPECT_EQ(address_hash(at(c.address)), c.hash) << std::hex << c.address;
}

struct TryArgs {
	mutex *m;
	bool got;
};

void try_thread(void *p)
{
	TryArgs *a = static_cast<TryArgs *>(p);
	a->got = mutex_trylock(a->m);
	// A successful try is undone at once, so the probe leaves the mutex as it found it.
	if (a->got)
		mutex_unlock(a->m);
}

// Whether another thread finds the mutex free.
bool is_free(mutex *m)
{
	TryArgs a = { m, false };
	thread_t t;
	EXPECT_TRUE(thread_spawn(&t, try_thread, &a, 0, nullptr));
	// The join must come before the result is read and before a, which lives on this stack, goes
	// away.
	thread_join(&t);
	return a.got;
}

TEST(AddressLock, CollidingAddressesShareOneMutexTakenOnce)
{
	// Bit 10 and bit 20 both fold onto bit 0, so the two addresses hash to 1.
	const void *a = at(0x00000400), *b = at(0x00100000);
	ASSERT_EQ(address_hash(a), address_hash(b));
	mutex *m = address_get_mutex(a, 0);
	EXPECT_EQ(m, address_get_mutex(b, 0));
	EXPECT_NE(m, address_get_mutex(a, 1)) << "each depth has its own pool";
	address_lock_two(a, b, 0);
	EXPECT_FALSE(is_free(m));
	// True although the mutex is already held: the second address needs nothing beyond what the
	// first one took.
	EXPECT_TRUE(address_trylock_second(a, b, 0));
	address_unlock_second(a, b, 0);
	EXPECT_FALSE(is_free(m)) << "releasing the second released nothing";
	address_unlock(a, 0);
	EXPECT_TRUE(is_free(m));
}

TEST(AddressLock, TrylockSecondWaitsOnlyUpwards)
{
	const void *low = at(0x10), *high = at(0x20);
	ASSERT_LT(address_hash(low), address_hash(high));
	mutex *mh = address_get_mutex(high, 2), *ml = address_get_mutex(low, 2);
	// Holding the lower hash, the higher one is simply locked.
	address_lock(low, 2);
	EXPECT_TRUE(address_trylock_second(low, high, 2));
	EXPECT_FALSE(is_free(mh));
	address_unlock_second(low, high, 2);
	address_unlock(low, 2);
	// Holding the higher hash, the lower one is only tried.
	mutex_lock(ml);
	address_lock(high, 2);
	// Waiting here would hang, since this same thread holds ml; the call has to give up and return
	// false.
	EXPECT_FALSE(address_trylock_second(high, low, 2));
	mutex_unlock(ml);
	EXPECT_TRUE(address_trylock_second(high, low, 2));
	address_unlock_second(high, low, 2);
	address_unlock(high, 2);
	EXPECT_TRUE(is_free(ml));
	EXPECT_TRUE(is_free(mh));
}

// Eight threads lock pairs of objects in both orders, by lock_two and by the try-then-fall-back
// protocol, and update both objects under the pair; a deadlock hangs the test, a broken
// exclusion breaks the sums.
struct Obj {
	// Unsigned, so that decrements below zero wrap and still cancel against the increments modulo
	// 2^32.
	unsigned value;
	char pad[60];
};
Obj objs[16];
std::atomic<unsigned> stress_seed{ 1 };

void pair_thread(void *)
{
	// Gives each thread its own starting seed: 1, 7920, 15839 and so on.
	unsigned s = stress_seed.fetch_add(7919);
	for (int i = 0; i < 4000; i++) {
		// Bits 8 to 11 and 16 to 19 of the new value pick the two objects, and the top bit picks
		// the locking method.
		s = s * 1103515245 + 12345;
		Obj *x = &objs[(s >> 8) % 16], *y = &objs[(s >> 16) % 16];
		if (x == y)
			continue;
		if (s & 0x80000000) {
			address_lock_two(x, y, 0);
		} else {
			address_lock(x, 0);
			if (!address_trylock_second(x, y, 0)) {
				// The first lock has to go before the fallback, because address_lock_two takes
				// both locks itself and would otherwise wait for one this thread holds.
				address_unlock(x, 0);
				address_lock_two(x, y, 0);
			}
		}
		x->value++;
		y->value--;
		// The second goes first: if both objects share a mutex this releases nothing, and the next
		// call releases it.
		address_unlock_second(x, y, 0);
		address_unlock(x, 0);
	}
}

TEST(AddressLock, PairsInEitherOrderNeverDeadlock)
{
	thread_t t[8];
	for (auto &x : t)
		ASSERT_TRUE(thread_spawn(&x, pair_thread, nullptr, 0, nullptr));
	for (auto &x : t)
		thread_join(&x);
	unsigned sum = 0;
	for (Obj &o : objs)
		sum += o.value;
	EXPECT_EQ(sum, 0u);
}

// The per-thread read-write lock.
rwlock_per_thread lock;
tls_key_t lock_key;
// Callback through which the lock code stores the calling thread's pointer in its slot.
void lock_setter(void *p)
{
	tls_set(&lock_key, p);
}

// Counts the list under the write lock, so the caller must not hold that lock. The list is
// circular and ends at the lock itself; an entry's link lies directly behind its mutex, hence the
// offset of sizeof(mutex).
int entries()
{
	int n = 0;
	rwlock_lock_write(&lock);
	for (rwlock_entry *e = lock.next; e != reinterpret_cast<rwlock_entry *>(&lock); e = *reinterpret_cast<rwlock_entry **>(reinterpret_cast<char *>(e) + sizeof(mutex)))
		n++;
	rwlock_unlock_write(&lock);
	return n;
}

struct Reader {
	std::atomic<int> state{ 0 }; // 1 reading, 2 read done
	std::atomic<bool> go{ false };
	std::atomic<bool> end{ false };
	// A plain field: the reader writes it before it stores state, and the test reads it after
	// seeing that state.
	unsigned seen;
	unsigned *shared;
};

void reader_thread(void *p)
{
	Reader *r = static_cast<Reader *>(p);
	rwlock_lock_read(&lock, &lock_key, lock_setter);
	r->seen = *r->shared;
	rwlock_unlock_read(&lock, &lock_key);
	r->state = 1;
	while (!r->go)
		sleep_ms(1);
	rwlock_lock_read(&lock, &lock_key, lock_setter);
	r->seen = *r->shared;
	rwlock_unlock_read(&lock, &lock_key);
	r->state = 2;
	// Staying alive keeps the thread's entry in the list until the test allows it to end.
	while (!r->end)
		sleep_ms(1);
}

TEST(PerThreadRwlock, WriterExcludesReadersAndEntriesLeaveAfterTheWriter)
{
	rwlock_init(&lock, &lock_key, lock_setter);
	EXPECT_EQ(tls_get(&lock_key), &lock) << "the initialising thread reads through the lock's own mutex";
	unsigned shared = 1;
	Reader r[3];
	thread_t t[3];
	for (int i = 0; i < 3; i++) {
		r[i].shared = &shared;
		ASSERT_TRUE(thread_spawn(&t[i], reader_thread, &r[i], 0, nullptr));
	}
	for (auto &x : r)
		while (x.state != 1)
			sleep_ms(1);
	// Three and not four, because the initialising thread uses the lock's own mutex and adds no
	// entry.
	EXPECT_EQ(entries(), 3);
	rwlock_lock_write(&lock);
	for (auto &x : r)
		x.go = true;
	// Readers poll every millisecond, so 30 ms gives them time to reach the lock and block there.
	sleep_ms(30);
	for (auto &x : r)
		EXPECT_EQ(x.state.load(), 1) << "a reader got past the writer";
	shared = 2;
	rwlock_unlock_write(&lock);
	for (auto &x : r)
		while (x.state != 2)
			sleep_ms(1);
	for (auto &x : r)
		EXPECT_EQ(x.seen, 2u);
	// A thread that ends while the write lock is held keeps its entry until the writer is done.
	rwlock_lock_write(&lock);
	for (auto &x : r)
		x.end = true;
	sleep_ms(30);
	int held = 0;
	// Walked in place because entries() would take the write lock that this thread already holds.
	for (rwlock_entry *e = lock.next; e != reinterpret_cast<rwlock_entry *>(&lock); e = *reinterpret_cast<rwlock_entry **>(reinterpret_cast<char *>(e) + sizeof(mutex)))
		held++;
	EXPECT_EQ(held, 3);
	// Released before the joins, as the ending threads may need the lock to take their entries
	// out.
	rwlock_unlock_write(&lock);
	for (auto &x : t)
		thread_join(&x);
	EXPECT_EQ(entries(), 0);
	rwlock_lock_read(&lock, &lock_key, lock_setter);
	rwlock_unlock_read(&lock, &lock_key);
	rwlock_done(&lock, &lock_key, file_line);
}

} // namespace
