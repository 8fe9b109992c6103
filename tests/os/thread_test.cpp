/*
 * Runs the runtime's threads, thread-local keys, mutexes and conditions on real threads and checks
 * what they leave behind. Most tests spawn a small worker with a pointer to a struct, let it fill
 * the struct in, and read the result after the join, which makes plain fields enough. Tests that
 * depend on who waits first poll the condition's queue before going on. Misuse that ends the
 * process is tried in a spawned child, whose exit status 127 and message are compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <vector>

#include "os/thread.h"
#include "os2/os2.h"
#include "tests/support/helpers.h"
#include "tests/support/runtime.h"
#include "tests/support/test_child.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_THREADS);

uint64_t now_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Number of threads queued on a condition.
int waiters(cond *c)
{
	cond_lock(c);
	int n = 0;
	// The queue is circular and ends at the condition itself: the address of c->next, seen as a
	// record, is the end mark, so an empty queue counts 0. The lock keeps waiters from linking or
	// unlinking during the walk.
	for (thread_record *t = c->next; t != reinterpret_cast<thread_record *>(&c->next); t = t->next)
		n++;
	cond_unlock(c);
	return n;
}

// A spawned thread may not have reached its wait yet, so a test calls this before it signals. It
// returns only on an exact match and has no time limit.
void wait_for_waiters(cond *c, int n)
{
	while (waiters(c) != n)
		sleep_ms(1);
}

struct StartInfo {
	size_t stack_size;
	void *store;
	thread_record *self;
	uint16_t fpu_cw;
};

void record_start(void *p)
{
	StartInfo *info = static_cast<StartInfo *>(p);
	pthread_attr_t attr;
	pthread_getattr_np(pthread_self(), &attr);
	pthread_attr_getstacksize(&attr, &info->stack_size);
	pthread_attr_destroy(&attr);
	info->store = *_threadstore();
	info->self = thread_self();
	uint16_t cw;
	// Stores the x87 control word of the running thread, so it has to execute in the new thread
	// and not in the test.
	__asm__ volatile("fnstcw %0" : "=m"(cw));
	info->fpu_cw = cw;
}

TEST(Thread, StartsOnOneMebibyteStackWithItsRecord)
{
	StartInfo info = {};
	thread_t t;
	ASSERT_TRUE(thread_spawn(&t, record_start, &info, 0, nullptr));
	// Kept before the join, which is given the address of t. The pointer is only compared
	// afterwards, never followed.
	thread_record *record = t;
	thread_join(&t);
	EXPECT_EQ(info.stack_size, 0x100000u);
	EXPECT_EQ(info.store, record);
	EXPECT_EQ(info.self, record);
	// The x87 default: exceptions masked, 64-bit mantissa, rounding to nearest.
	EXPECT_EQ(info.fpu_cw, 0x037f);
}

tls_key_t key_a, key_b;
std::vector<int> destructor_order;

// The list hands over only the tls_destructor, so the tag is read from the memory right behind it.
// Each object registered with this function must therefore be a tagged_destructor with tag
// directly after d.
void note_destructor(tls_destructor *d)
{
	destructor_order.push_back(*reinterpret_cast<int *>(d + 1));
}

struct tagged_destructor {
	tls_destructor d;
	int tag;
};
tagged_destructor late = { {}, 3 };

// Registers one more destructor while the destructors are already running, to show that such a
// late one is still called before the thread is gone.
void register_late(tls_destructor *d)
{
	note_destructor(d);
	tls_destructor(&late.d, note_destructor);
}

void tls_thread(void *p)
{
	int *seen = static_cast<int *>(p);
	seen[0] = tls_get(&key_a) != nullptr;
	tls_set(&key_a, &seen[1]);
	seen[1] = tls_get(&key_a) == &seen[1];
	// Static, because the destructors run after this function has returned, when its locals no
	// longer exist.
	static tagged_destructor a = { {}, 1 }, b = { {}, 2 };
	tls_destructor(&a.d, register_late);
	tls_destructor(&b.d, note_destructor);
}

TEST(Thread, TlsIsPerThreadAndDestructorsRunLastFirst)
{
	// The keys are not given back here, so a repeated run in the same process uses the same two
	// instead of taking more from the limited supply.
	static bool keys = false;
	if (!keys) {
		tls_init(&key_a);
		tls_init(&key_b);
		keys = true;
	}
	int marker;
	tls_set(&key_a, &marker);
	// Neither -1 is a value the thread stores, so a thread that did not run cannot pass.
	int seen[2] = { -1, -1 };
	destructor_order.clear();
	thread_t t;
	ASSERT_TRUE(thread_spawn(&t, tls_thread, seen, 1, nullptr));
	thread_join(&t);
	EXPECT_EQ(seen[0], 0) << "a new thread reads null";
	EXPECT_EQ(seen[1], 1);
	EXPECT_EQ(tls_get(&key_a), &marker);
	EXPECT_EQ(tls_get(&key_b), nullptr);
	// B then A; A registers a third destructor, which runs too.
	EXPECT_EQ(destructor_order, (std::vector<int>{ 2, 1, 3 }));
}

TEST(ThreadDeath, SeventeenthTlsKeyIsRefused)
{
	// Sixteen calls may succeed and the seventeenth must end the process. Reusing k is enough, as
	// only the number of keys handed out matters.
	EXPECT_EXIT_SPAWNED(
		{
			tls_key_t k;
			for (int i = 0; i < 17; i++)
				tls_init(&k);
		},
		::testing::ExitedWithCode(127), "INTERNAL ERROR at thread_test.cpp:[0-9]+: tls_init: too many tls keys: 16");
}

TEST(ThreadDeath, KeysAreNotReused)
{
	// Key 15 was not obtained from tls_init, and the check compares it with a count. The pattern
	// leaves that count open.
	EXPECT_EXIT_SPAWNED(
		{
			tls_key_t k = 15;
			tls_done(&k);
		},
		::testing::ExitedWithCode(127), "tls_done: invalid tls key: 15 >= [0-9]+");
}

TEST(ThreadDeath, DestroyingALockedMutex)
{
	EXPECT_EXIT_SPAWNED(
		{
			mutex m;
			mutex_init(&m);
			mutex_lock(&m);
			mutex_done(&m);
		},
		::testing::ExitedWithCode(127), "mutex_done: _fmutex is still locked");
}

struct TryArgs {
	mutex *m;
	bool got;
};

void try_lock_thread(void *p)
{
	TryArgs *a = static_cast<TryArgs *>(p);
	a->got = mutex_trylock(a->m);
	if (a->got)
		mutex_unlock(a->m);
}

TEST(Mutex, TrylockOfAHeldMutexFailsAtOnce)
{
	mutex m;
	mutex_init(&m);
	mutex_lock(&m);
	// Starts as true, so the false expected below must have been written by the thread.
	TryArgs a = { &m, true };
	thread_t t;
	ASSERT_TRUE(thread_spawn(&t, try_lock_thread, &a, 0, nullptr));
	thread_join(&t);
	EXPECT_FALSE(a.got);
	mutex_unlock(&m);
	ASSERT_TRUE(thread_spawn(&t, try_lock_thread, &a, 0, nullptr));
	thread_join(&t);
	EXPECT_TRUE(a.got);
	mutex_done(&m);
}

struct Counter {
	mutex m;
	unsigned value;
	unsigned rounds;
};

void count_thread(void *p)
{
	Counter *c = static_cast<Counter *>(p);
	for (unsigned i = 0; i < c->rounds; i++) {
		mutex_lock(&c->m);
		unsigned v = c->value;
		// Makes the compiler keep the load and the store as separate steps. If two threads got in
		// together, both could read 5 and both store 6, and the total would come out short.
		__asm__ volatile("" ::: "memory");
		c->value = v + 1;
		mutex_unlock(&c->m);
	}
}

TEST(Mutex, ExcludesUnderContention)
{
	Counter c;
	mutex_init(&c.m);
	c.value = 0;
	c.rounds = 20000;
	thread_t t[8];
	for (auto &x : t)
		ASSERT_TRUE(thread_spawn(&x, count_thread, &c, 0, nullptr));
	for (auto &x : t)
		thread_join(&x);
	EXPECT_EQ(c.value, 8 * c.rounds);
	mutex_done(&c.m);
}

// woken_as is the waiter's place in the order of waking, counted from 1; 0 means it has not woken.
struct Waiter {
	cond *c;
	std::atomic<int> *woken;
	int id;
	int woken_as;
};

void cond_waiter(void *p)
{
	Waiter *w = static_cast<Waiter *>(p);
	cond_lock(w->c);
	cond_wait(w->c);
	// Still under the condition's lock, so the places are given out one waiter at a time.
	w->woken_as = ++*w->woken;
	cond_unlock(w->c);
}

TEST(Cond, SignalWakesTheMostRecentlyQueuedWaiter)
{
	cond c;
	cond_init(&c);
	std::atomic<int> woken{ 0 };
	Waiter first = { &c, &woken, 1, 0 }, second = { &c, &woken, 2, 0 };
	thread_t t1, t2;
	ASSERT_TRUE(thread_spawn(&t1, cond_waiter, &first, 0, nullptr));
	// The second thread is spawned only once the first is queued, which fixes the queue order the
	// test relies on.
	wait_for_waiters(&c, 1);
	ASSERT_TRUE(thread_spawn(&t2, cond_waiter, &second, 0, nullptr));
	wait_for_waiters(&c, 2);
	cond_lock(&c);
	// Signals and releases the lock in one call, so no cond_unlock follows.
	cond_unlock_signal(&c);
	thread_join(&t2);
	EXPECT_EQ(second.woken_as, 1);
	EXPECT_EQ(first.woken_as, 0);
	EXPECT_EQ(waiters(&c), 1) << "the first waiter stays queued";
	cond_lock(&c);
	cond_unlock_signal(&c);
	thread_join(&t1);
	EXPECT_EQ(first.woken_as, 2);
	cond_done(&c);
}

TEST(Cond, BroadcastWakesEveryWaiterAndWithoutWaitersOnlyUnlocks)
{
	cond c;
	cond_init(&c);
	cond_lock(&c);
	// Nobody waits yet. If this call kept the lock, the waiters below could not get in.
	cond_unlock_broadcast(&c);
	std::atomic<int> woken{ 0 };
	Waiter w[4];
	thread_t t[4];
	for (int i = 0; i < 4; i++) {
		w[i] = { &c, &woken, i, 0 };
		ASSERT_TRUE(thread_spawn(&t[i], cond_waiter, &w[i], 0, nullptr));
	}
	wait_for_waiters(&c, 4);
	cond_lock(&c);
	cond_unlock_broadcast(&c);
	for (auto &x : t)
		thread_join(&x);
	EXPECT_EQ(woken.load(), 4);
	EXPECT_EQ(waiters(&c), 0);
	cond_done(&c);
}

TEST(Cond, TimedWaitRoundsUpToWholeMilliseconds)
{
	cond c;
	cond_init(&c);
	struct Case {
		uint32_t us;
		uint64_t at_least_us;
	} cases[] = { { 0, 0 }, { 1, 1000 }, { 1500, 2000 }, { 2000, 2000 } };
	// False means the time ran out. A limit of 1500 us has to last at least 2000 us. Only the
	// lower bound is checked, since a busy machine may take longer.
	for (const Case &k : cases) {
		cond_lock(&c);
		uint64_t start = now_us();
		EXPECT_FALSE(cond_wait_us(&c, k.us));
		uint64_t waited = now_us() - start;
		cond_unlock(&c);
		EXPECT_GE(waited, k.at_least_us) << k.us;
	}
	EXPECT_EQ(waiters(&c), 0);
	cond_done(&c);
}

// Waiters with tiny time limits race against signals: every signal must reach a waiter that
// returns true, and no wake-up may stay posted (the join checks that the semaphores are clear).
struct Race {
	cond c;
	unsigned tokens;	// signals given and not yet taken
	unsigned taken;
	unsigned total;
	bool done;
};

void race_waiter(void *p)
{
	Race *r = static_cast<Race *>(p);
	cond_lock(&r->c);
	while (!r->done) {
		if (r->tokens) {
			r->tokens--;
			r->taken++;
			continue;
		}
		// The result is not needed: tokens and done are read again under the lock, so a token
		// added just as the limit passes is still taken.
		cond_wait_us(&r->c, 1000);
	}
	cond_unlock(&r->c);
}

TEST(Cond, NoWakeupIsLostAgainstTimeouts)
{
	Race r;
	cond_init(&r.c);
	r.tokens = r.taken = 0;
	r.total = 3000;
	r.done = false;
	thread_t t[4];
	for (auto &x : t)
		ASSERT_TRUE(thread_spawn(&x, race_waiter, &r, 0, nullptr));
	for (unsigned i = 0; i < r.total; i++) {
		cond_lock(&r.c);
		r.tokens++;
		cond_unlock_signal(&r.c);
		// A pause after every 64th signal gives the waiters time to empty the tokens and run into
		// their 1000 us limit, so signals meet timeouts.
		if (i % 64 == 0)
			sleep_ms(1);
	}
	for (;;) {
		cond_lock(&r.c);
		bool all = r.taken == r.total;
		// Set only when all 3000 tokens are taken, because a waiter leaves on done without looking
		// at tokens. The broadcast then wakes those still waiting.
		if (all)
			r.done = true;
		cond_unlock_broadcast(&r.c);
		if (all)
			break;
		sleep_ms(1);
	}
	for (auto &x : t)
		thread_join(&x);
	EXPECT_EQ(r.taken, r.total);
	cond_done(&r.c);
}

TEST(Thread, DebuggingWords)
{
	// "threads" is one letter too long and "mute" a mere prefix, so the whole word must match
	// within the given length.
	struct Case {
		const char *word;
		bool accepted;
	} cases[] = { { "mutex", true }, { "mutex-errorcheck", true }, { "cond", true }, { "tls", true },
		      { "thread", true }, { "objects", true }, { "threads", false }, { "mute", false }, { "", false } };
	for (const Case &k : cases)
		EXPECT_EQ(thread_enable_debugging_option(k.word, strlen(k.word)), k.accepted) << k.word;
}

TEST(Thread, ConcurrencyIsSet)
{
	EXPECT_GE(thread_concurrency, 1u);
}

} // namespace
