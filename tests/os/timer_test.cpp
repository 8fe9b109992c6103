#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/args.h"
#include "base/error.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"
#include "os/timer.h"
#include "tests/support/helpers.h"
#include "tests/support/runtime.h"

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_THREADS);

// A wait entry's link, and when (in which wake-up call) it was woken.
struct Entry {
	Entry *next, *prev;
	std::atomic<int> woken_in{ 0 };
};

std::atomic<int> wake_calls{ 0 };

// Stands for the value model's wake-up: takes every entry off the list, then releases the mutex.
void record_wake_up(struct list *l, mutex *m, int mode)
{
	EXPECT_EQ(mode, 1);
	int call = ++wake_calls;
	Entry *head = reinterpret_cast<Entry *>(l);
	while (head->next != head) {
		Entry *e = head->next;
		head->next = e->next;
		e->next->prev = head;
		e->next = e->prev = e;
		e->woken_in = call;
	}
	mutex_unlock(m);
}

uint64_t now_plus_ms(int ms)
{
	return (uint64_t)(os_time_monotonic() + (int64_t)ms * 1000);
}

void wait_woken(Entry &e)
{
	for (int i = 0; i < 120000 && !e.woken_in; i++)
		sleep_ms(1);
}

// The ids of the process's threads. A thread that ends leaves the set,
// possibly after it was joined; only a thread that starts can enter it.
std::set<long> thread_ids()
{
	std::set<long> ids;
	DIR *d = opendir("/proc/self/task");
	EXPECT_NE(d, nullptr);
	if (!d)
		return ids;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			ids.insert(atol(e->d_name));
	closedir(d);
	return ids;
}

// The ids in `now` that were not in `before`, less those in `known`.
std::set<long> started(const std::set<long> &before, const std::set<long> &now, const std::set<long> &known = {})
{
	std::set<long> r;
	for (long id : now)
		if (!before.count(id) && !known.count(id))
			r.insert(id);
	return r;
}

struct TimerTest : ::testing::Test {
	void SetUp() override
	{
		os_hooks.timer_wake_up = record_wake_up;
		timer_init();
	}
	void TearDown() override { timer_done(); }
	mutex *reg(Entry &e, uint64_t deadline)
	{
		mutex *m = nullptr;
		EXPECT_TRUE(timer_register_wait(deadline, &m, reinterpret_cast<struct list *>(&e), nullptr));
		return m;
	}
};

TEST_F(TimerTest, FireInDeadlineOrderSharingEqualDeadlines)
{
	// The registrations must all be in before the first deadline; a round
	// in which they were not (a busy machine) shows nothing, and the next
	// one leaves them twice the time.
	for (int gap_ms = 500;; gap_ms *= 2) {
		Entry a, b, c, d;
		uint64_t db = now_plus_ms(gap_ms);
		mutex *m = reg(a, db + 2000 * (uint64_t)gap_ms);
		EXPECT_EQ(reg(b, db), m);
		reg(c, db + 1000 * (uint64_t)gap_ms);
		reg(d, db);
		bool in_time = os_time_monotonic() < (int64_t)db;
		wait_woken(a);
		ASSERT_NE(a.woken_in.load(), 0);
		if (!in_time)
			continue;
		EXPECT_EQ(b.woken_in.load(), d.woken_in.load()) << "one node, woken together";
		EXPECT_LT(b.woken_in.load(), c.woken_in.load());
		EXPECT_LT(c.woken_in.load(), a.woken_in.load());
		break;
	}
}

TEST_F(TimerTest, PassedDeadlineIsWokenAtOnce)
{
	Entry late, past;
	reg(late, now_plus_ms(100000));
	reg(past, (uint64_t)(os_time_monotonic() - 5000));
	wait_woken(past);
	EXPECT_NE(past.woken_in.load(), 0);
	EXPECT_EQ(late.woken_in.load(), 0);
}

TEST_F(TimerTest, CancelledWaitIsNotWokenAndItsNodeIsCleanedUp)
{
	Entry cancelled, other, after;
	// Far off: the waiter goes away before its deadline however slowly it runs.
	mutex *m = reg(cancelled, now_plus_ms(100000));
	// The waiter goes away: it unlinks itself under the list's mutex.
	mutex_lock(m);
	cancelled.prev->next = cancelled.next;
	cancelled.next->prev = cancelled.prev;
	cancelled.next = cancelled.prev = nullptr;
	mutex_unlock(m);
	reg(other, now_plus_ms(60));
	wait_woken(other);
	EXPECT_NE(other.woken_in.load(), 0);
	EXPECT_EQ(cancelled.woken_in.load(), 0);
	EXPECT_EQ(cancelled.next, nullptr);
	// A later registration reuses the tree after the empty node was dropped.
	reg(after, now_plus_ms(10));
	wait_woken(after);
	EXPECT_GT(after.woken_in.load(), other.woken_in.load());
}

TEST_F(TimerTest, FarDeadlinesWaitAndAreFreedAtTheEnd)
{
	Entry far;
	reg(far, now_plus_ms(0x7fffffff)); // beyond the longest single sleep
	sleep_ms(30);
	EXPECT_EQ(far.woken_in.load(), 0);
}

} // namespace

namespace {

// The thread starts with the first deadline: several first registrations at once start one,
// and a timer that has none starts none.
TEST_F(TimerTest, FirstDeadlinesFromSeveralThreadsAtOnce)
{
	constexpr int N = 4;
	Entry entries[N];
	static Entry *first;
	static std::atomic<int> ready{ 0 };
	static TimerTest *self;
	static std::atomic<long> registrars[N];
	first = entries;
	self = this;
	ready = 0;
	std::set<long> before = thread_ids();
	thread_t t[N];
	for (int i = 0; i < N; i++)
		thread_spawn(
			&t[i],
			[](void *p) {
				Entry &e = *static_cast<Entry *>(p);
				registrars[&e - first] = syscall(SYS_gettid);
				ready++;
				while (ready < N) {
				}
				self->reg(e, now_plus_ms((int)(&e - first) * 10));
			},
			&entries[i], 0, nullptr);
	for (auto &x : t)
		thread_join(&x);
	std::set<long> known(registrars, registrars + N);
	EXPECT_EQ(started(before, thread_ids(), known).size(), 1u);
	for (auto &e : entries) {
		wait_woken(e);
		EXPECT_NE(e.woken_in.load(), 0);
	}
}

TEST_F(TimerTest, NoDeadlineNoThread)
{
	// The fixture's timer, begun again with the threads it may have left known.
	timer_done();
	std::set<long> before = thread_ids();
	timer_init();
	EXPECT_TRUE(started(before, thread_ids()).empty());
	Entry e;
	reg(e, now_plus_ms(100000));
	EXPECT_EQ(started(before, thread_ids()).size(), 1u) << "the first deadline starts the thread";
}

} // namespace
