#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "os2/os2.h"
#include "tests/support/helpers.h"

namespace {

struct Blocked {
	HEV sem;
	std::atomic<int> stage{ 0 };
	// 0 semaphore wait, 1 sleep, 2 timed semaphore wait in a loop, 3 sleep loop, 4 read of an
	// empty pipe, 5 write to a full pipe
	int how;
	int fd;
};

void blocked_thread(ULONG arg)
{
	Blocked *b = reinterpret_cast<Blocked *>(arg);
	b->stage = 1;
	switch (b->how) {
		case 0:
			DosWaitEventSem(b->sem, SEM_INDEFINITE_WAIT);
			break;
		case 1:
			DosSleep(SEM_INDEFINITE_WAIT);
			break;
		case 2:
			for (;;)
				DosWaitEventSem(b->sem, 1);
		case 3:
			for (;;)
				DosSleep(1);
		case 4:
		case 5: {
			char buf[4096];
			ULONG actual;
			if (b->how == 4)
				DosRead((HFILE)b->fd, buf, sizeof buf, &actual);
			else
				DosWrite((HFILE)b->fd, buf, sizeof buf, &actual);
			break;
		}
	}
	b->stage = 2; // never reached when killed
}

// A pipe whose write end is full; the descriptors stay blocking.
bool full_pipe(int p[2])
{
	if (pipe(p))
		return false;
	int flags = fcntl(p[1], F_GETFL);
	fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
	char buf[4096] = {};
	while (write(p[1], buf, sizeof buf) > 0) {
	}
	fcntl(p[1], F_SETFL, flags);
	return true;
}

TEST(BareThread, KillStopsAThreadBlockedInALayerCall)
{
	for (int how = 0; how < 6; how++) {
		Blocked b;
		b.how = how;
		int p[2] = { -1, -1 };
		if (how >= 4) {
			ASSERT_TRUE(full_pipe(p));
			// Nothing to read, no room to write: both transfers wait.
			b.fd = how == 4 ? p[0] : p[1];
			if (how == 4) {
				char drain[65536];
				fcntl(p[0], F_SETFL, O_NONBLOCK);
				while (read(p[0], drain, sizeof drain) > 0) {
				}
				fcntl(p[0], F_SETFL, 0);
			}
		}
		ASSERT_EQ(DosCreateEventSem(nullptr, &b.sem, 0, 0), 0u);
		TID tid;
		ASSERT_EQ(DosCreateThread(&tid, blocked_thread, reinterpret_cast<ULONG>(&b), STACK_COMMITTED, 65536), 0u);
		while (b.stage == 0)
			sleep_ms(1);
		sleep_ms(10);
		EXPECT_EQ(DosWaitThread(&tid, DCWW_NOWAIT), (APIRET)ERROR_THREAD_NOT_TERMINATED);
		EXPECT_EQ(DosKillThread(tid), 0u) << how;
		APIRET rc = DosWaitThread(&tid, DCWW_WAIT);
		EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_INVALID_THREADID) << how << " " << rc; // 309: already gone
		EXPECT_EQ(b.stage.load(), 1) << how;
		EXPECT_EQ(DosKillThread(tid), (APIRET)ERROR_INVALID_THREADID) << "an ended thread is gone";
		EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), (APIRET)ERROR_INVALID_THREADID);
		DosCloseEventSem(b.sem);
		if (how >= 4) {
			close(p[0]);
			close(p[1]);
		}
	}
}

struct Section {
	HEV go;
	std::atomic<int> stage{ 0 };
};

// Inside a must-complete section a kill waits: the section's blocking calls complete, and the
// thread ends when the section does.
void section_thread(ULONG arg)
{
	Section *s = reinterpret_cast<Section *>(arg);
	ULONG n;
	DosEnterMustComplete(&n);
	DosEnterMustComplete(&n);
	s->stage = 1;
	DosWaitEventSem(s->go, SEM_INDEFINITE_WAIT);
	DosSleep(20);
	s->stage = 2;
	DosExitMustComplete(&n);
	s->stage = 3; // still inside the outer section
	DosExitMustComplete(&n);
	s->stage = 4; // never reached
}

TEST(BareThread, MustCompleteDefersTheKill)
{
	Section s;
	ASSERT_EQ(DosCreateEventSem(nullptr, &s.go, 0, 0), 0u);
	TID tid;
	ASSERT_EQ(DosCreateThread(&tid, section_thread, reinterpret_cast<ULONG>(&s), STACK_COMMITTED, 65536), 0u);
	while (s.stage == 0)
		sleep_ms(1);
	sleep_ms(10);
	EXPECT_EQ(DosKillThread(tid), 0u);
	sleep_ms(20);
	EXPECT_EQ(s.stage.load(), 1) << "the wait inside the section goes on";
	EXPECT_EQ(DosPostEventSem(s.go), 0u);
	APIRET rc = DosWaitThread(&tid, DCWW_WAIT);
	EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_INVALID_THREADID) << rc;
	EXPECT_EQ(s.stage.load(), 3);
	DosCloseEventSem(s.go);
}

// Threads in the shape of I/O threads: a must-complete section around a lock shared with the
// killer, blocking calls outside it. Killing them at random moments never leaves the lock held,
// and waiting for them (without holding the lock) never hangs.
struct Shared {
	_fmutex lock;
	HEV sem;
	std::atomic<unsigned> rounds{ 0 };
};

void io_like_thread(ULONG arg)
{
	Shared *s = reinterpret_cast<Shared *>(arg);
	for (;;) {
		ULONG n;
		DosEnterMustComplete(&n);
		_fmutex_request(&s->lock, _FMR_IGNINT);
		s->rounds++;
		DosSleep(0);
		_fmutex_release(&s->lock);
		DosExitMustComplete(&n);
		DosWaitEventSem(s->sem, 1);
	}
}

TEST(BareThread, KillingNeverLeavesALockHeld)
{
	Shared s;
	_fmutex_create(&s.lock, 0);
	ASSERT_EQ(DosCreateEventSem(nullptr, &s.sem, 0, 0), 0u);
	for (int round = 0; round < 20; round++) {
		TID tids[8];
		for (TID &t : tids)
			ASSERT_EQ(DosCreateThread(&t, io_like_thread, reinterpret_cast<ULONG>(&s), STACK_COMMITTED, 65536), 0u);
		for (int i = 0; i < 8; i++) {
			_fmutex_request(&s.lock, _FMR_IGNINT);
			if (i & 1) {
				EXPECT_EQ(DosKillThread(tids[i]), 0u); // killed under the lock: waited for after it
			}
			_fmutex_release(&s.lock);
			if (!(i & 1)) {
				EXPECT_EQ(DosKillThread(tids[i]), 0u);
			}
			sleep_ms(round % 3);
		}
		for (TID &t : tids) {
			APIRET rc = DosWaitThread(&t, DCWW_WAIT);
			EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_INVALID_THREADID) << rc;
		}
		EXPECT_EQ(_fmutex_request(&s.lock, _FMR_NOWAIT), 0u) << "a killed thread left the lock held";
		_fmutex_release(&s.lock);
	}
	EXPECT_GT(s.rounds.load(), 0u);
	DosCloseEventSem(s.sem);
}

TEST(BareThread, UnknownThreads)
{
	TID tid = 0x7fffffff;
	EXPECT_EQ(DosKillThread(tid), (APIRET)ERROR_INVALID_THREADID);
	EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), (APIRET)ERROR_INVALID_THREADID);
}

} // namespace
