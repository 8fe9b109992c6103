/*
 * Exercises the fast mutex and event semaphores, mostly from one thread, so the expected codes
 * depend on the exact order of calls. A ping-pong between two threads then looks for lost posts,
 * and the last test drives the post count to its limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "os2/os2.h"

namespace {

TEST(FastMutex, NoWaitRequestOnAnOwnedMutexIsBusy)
{
	_fmutex m;
	ASSERT_EQ(_fmutex_create(&m, 0), 0u);
	// The field reads 1 while the mutex is free and 2 while it is owned.
	EXPECT_EQ(m.fs, 1);
	EXPECT_EQ(_fmutex_request(&m, _FMR_IGNINT), 0u);
	EXPECT_EQ(m.fs, 2);
	EXPECT_EQ(_fmutex_request(&m, _FMR_NOWAIT), (unsigned)ERROR_BUSY);
	EXPECT_EQ(_fmutex_close(&m), (unsigned)ERROR_BUSY);
	EXPECT_EQ(_fmutex_release(&m), 0u);
	EXPECT_EQ(m.fs, 1);
	EXPECT_EQ(_fmutex_request(&m, _FMR_NOWAIT), 0u);
	EXPECT_EQ(_fmutex_release(&m), 0u);
	EXPECT_EQ(_fmutex_close(&m), 0u);
}

TEST(EventSem, PostResetQueryAndWaitCodes)
{
	HEV h;
	ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 0), (APIRET)NO_ERROR);
	ULONG n = 99;
	EXPECT_EQ(DosQueryEventSem(h, &n), (APIRET)NO_ERROR);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(DosWaitEventSem(h, 0), (APIRET)ERROR_TIMEOUT);
	timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	EXPECT_EQ(DosWaitEventSem(h, 20), (APIRET)ERROR_TIMEOUT);
	clock_gettime(CLOCK_MONOTONIC, &b);
	// A timed wait may run long but must not return early: 20 ms are 20000000 ns.
	EXPECT_GE((b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec), 20000000LL);
	EXPECT_EQ(DosResetEventSem(h, &n), (APIRET)ERROR_ALREADY_RESET);
	EXPECT_EQ(DosPostEventSem(h), (APIRET)NO_ERROR);
	EXPECT_EQ(DosPostEventSem(h), (APIRET)ERROR_ALREADY_POSTED);
	EXPECT_EQ(DosQueryEventSem(h, &n), (APIRET)NO_ERROR);
	// The post answered with ERROR_ALREADY_POSTED was counted too.
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(DosWaitEventSem(h, SEM_INDEFINITE_WAIT), (APIRET)NO_ERROR) << "a wait does not reset";
	EXPECT_EQ(DosWaitEventSem(h, 0), (APIRET)NO_ERROR);
	EXPECT_EQ(DosResetEventSem(h, &n), (APIRET)NO_ERROR);
	// Reset hands back the count it clears.
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(DosCloseEventSem(h), (APIRET)NO_ERROR);
	EXPECT_EQ(DosPostEventSem(h), (APIRET)ERROR_INVALID_HANDLE);
	EXPECT_EQ(DosCloseEventSem(h), (APIRET)ERROR_INVALID_HANDLE);
}

// Two threads hand a turn to each other through two semaphores, each
// resetting its own before it passes the turn on and then waiting: a post
// that missed a waiter would leave both waiting for good.
TEST(EventSem, EveryPostReachesItsWaiter)
{
	HEV sem[2];
	for (HEV &h : sem)
		ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 0), (APIRET)NO_ERROR);
	const int turns = 20000;
	std::atomic<int> done[2] = {{0}, {0}};
	auto player = [&](int me) {
		for (int i = 0; i < turns; i++) {
			// Player 0 skips its first wait because nobody has posted yet; its post starts player
			// 1.
			if (me || i) {
				EXPECT_EQ(DosWaitEventSem(sem[me], SEM_INDEFINITE_WAIT), (APIRET)NO_ERROR);
				ULONG n;
				// Resetting after the post below could erase the other player's reply and hang
				// both.
				DosResetEventSem(sem[me], &n);
			}
			done[me]++;
			DosPostEventSem(sem[1 - me]);
		}
	};
	std::thread other(player, 1);
	player(0);
	// Joining comes before the counts are read and the handles closed, since the other thread uses
	// both.
	other.join();
	EXPECT_EQ(done[0].load(), turns);
	EXPECT_EQ(done[1].load(), turns);
	for (HEV h : sem)
		EXPECT_EQ(DosCloseEventSem(h), (APIRET)NO_ERROR);
}

TEST(EventSem, PostCountIsBounded)
{
	HEV h;
	ASSERT_EQ(DosCreateEventSem(nullptr, &h, 0, 1), (APIRET)NO_ERROR);
	// Created posted, the semaphore already counts 1; 65534 more posts bring it to 65535, and the
	// next is refused.
	for (int i = 1; i < 65535; i++)
		ASSERT_EQ(DosPostEventSem(h), (APIRET)ERROR_ALREADY_POSTED);
	EXPECT_EQ(DosPostEventSem(h), (APIRET)ERROR_TOO_MANY_POSTS);
	EXPECT_EQ(DosCloseEventSem(h), (APIRET)NO_ERROR);
}

} // namespace
