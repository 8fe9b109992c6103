#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "os/iomux.h"
#include "os/os.h"
#include "tests/os/os_env.h"
#include "tests/os/wait_entry.h"
#include "tests/support/helpers.h"

namespace {

using HandleTest = WaitEntryTest;

int write_blocking(os_handle *h, const char *buf, int n)
{
	for (;;) {
		int r = os_write(h, buf, n, nullptr);
		if (r != -2)
			return r;
		wait_for(h, 1);
	}
}

TEST_F(HandleTest, ReadWouldBlockThenRegisteredWaiterIsWoken)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 1, nullptr));
	char buf[16];
	EXPECT_EQ(os_read(p[0], buf, sizeof buf, nullptr), -2);
	Entry e;
	mutex *m = nullptr;
	iomux_register_wait(p[0], 0, &m, e.link());
	EXPECT_EQ(m, address_get_mutex(p[0], 0));
	sleep_ms(50);
	EXPECT_EQ(e.woken, 0);
	ASSERT_EQ(write(os_handle_to_number(p[1]), "hello", 5), 5);
	for (int i = 0; i < 120000 && !e.woken; i++)
		sleep_ms(1);
	EXPECT_EQ(e.woken, 1);
	EXPECT_EQ(e.mode, 0); // woken by the I/O thread
	EXPECT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	// Registering on a ring that holds data (or end of file) wakes at once, from the registrar.
	ASSERT_EQ(write(os_handle_to_number(p[1]), "x", 1), 1);
	os_close(p[1]);
	for (int i = 0; i < 120000; i++) {
		address_lock(p[0], 0);
		bool end = p[0]->rd.end;
		address_unlock(p[0], 0);
		if (end)
			break;
		sleep_ms(1);
	}
	Entry now;
	iomux_register_wait(p[0], 0, &m, now.link());
	EXPECT_EQ(now.woken, 1);
	EXPECT_EQ(now.mode, 1);
	// Data comes first, then end of file, repeatedly.
	EXPECT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 1);
	EXPECT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 0);
	EXPECT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 0);
	os_close(p[0]);
}

TEST_F(HandleTest, RingWrapReadsUpToTheEndThenTheRest)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 1, nullptr));
	int wfd = (int)os_handle_to_number(p[1]);
	std::vector<char> fill(OS2_IO_BUFFER_SIZE - 6, 'f');
	ASSERT_EQ(write(wfd, fill.data(), fill.size()), (ssize_t)fill.size());
	std::vector<char> got(fill.size());
	size_t n = 0;
	while (n < got.size()) {
		int r = read_blocking(p[0], got.data() + n, (int)(got.size() - n));
		ASSERT_GT(r, 0);
		n += (size_t)r;
	}
	// The ring now starts 6 bytes before its end: ten more bytes wrap.
	ASSERT_EQ(write(wfd, "0123456789", 10), 10);
	for (int i = 0; i < 120000; i++) {
		address_lock(p[0], 0);
		uint32_t count = p[0]->rd.count;
		address_unlock(p[0], 0);
		if (count == 10)
			break;
		sleep_ms(1);
	}
	char buf[100];
	ASSERT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 6);
	EXPECT_EQ(std::string(buf, 6), "012345");
	ASSERT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 4);
	EXPECT_EQ(std::string(buf, 4), "6789");
	os_close(p[1]);
	os_close(p[0]);
}

TEST_F(HandleTest, TenMegabytesThroughBothRings)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 3, nullptr));
	const size_t total = 10 << 20;
	auto byte = [](size_t i) { return (char)(i * 131 + (i >> 12) * 7 + (i >> 20)); };
	std::thread writer([&] {
		std::vector<char> chunk(7919); // odd sizes move the ring's start around
		size_t sent = 0;
		while (sent < total) {
			size_t n = std::min(chunk.size(), total - sent);
			for (size_t i = 0; i < n; i++)
				chunk[i] = byte(sent + i);
			size_t off = 0;
			while (off < n) {
				int r = write_blocking(p[1], chunk.data() + off, (int)(n - off));
				ASSERT_GT(r, 0);
				off += (size_t)r;
			}
			sent += n;
		}
		os_close(p[1]); // deferred while the ring still holds data
	});
	size_t received = 0, bad = 0;
	std::vector<char> buf(5000);
	for (;;) {
		int r = read_blocking(p[0], buf.data(), (int)buf.size());
		ASSERT_GE(r, 0);
		if (!r)
			break;
		for (int i = 0; i < r; i++)
			bad += buf[(size_t)i] != byte(received + (size_t)i);
		received += (size_t)r;
	}
	writer.join();
	EXPECT_EQ(received, total);
	EXPECT_EQ(bad, 0u);
	os_close(p[0]);
	os_free_closed_handles();
}

// Records wake-ups as record_wake_up does, then bumps a counter that a
// waiting thread sleeps on: the waiter blocks instead of polling, so that
// thousands of waits cost nothing, and a lost wake-up hangs the test.
std::atomic<unsigned> wake_seq{0};

void record_and_notify(struct list *l, mutex *m, int mode)
{
	record_wake_up(l, m, mode);
	wake_seq.fetch_add(1);
	wake_seq.notify_all();
}

void sleep_until_woken(os_handle *h, int direction)
{
	Entry e;
	mutex *m;
	unsigned seen = wake_seq.load();
	iomux_register_wait(h, direction, &m, e.link());
	while (!e.woken) {
		wake_seq.wait(seen);
		seen = wake_seq.load();
	}
}

struct RingWakeTest : WaitEntryTest {
	void SetUp() override { os_hooks.iomux_wake_up = record_and_notify; }
};

// Many small writes and reads, each side in its own thread, through the
// write ring and the read ring of one pipe: each ring keeps running empty
// and full, so that its thread and the other side wait on each other over
// and over, and only a wake-up that is never lost lets every byte through.
TEST_F(RingWakeTest, SmallTransfersThroughBothRingsFromTwoThreads)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 3, nullptr));
	const size_t total = 2 << 20;
	auto byte = [](size_t i) { return (char)(i * 7 + (i >> 9) + (i >> 17)); };
	// Mostly a few bytes; now and then a ring's worth, which fills it.
	auto size = [](uint32_t &r) {
		r = r * 1103515245u + 12345u;
		return (r >> 16) % 64 ? 1 + (size_t)(r >> 20) % 13 : (size_t)OS2_IO_BUFFER_SIZE;
	};
	std::thread writer([&] {
		uint32_t r = 1;
		std::vector<char> chunk(OS2_IO_BUFFER_SIZE);
		size_t sent = 0;
		while (sent < total) {
			size_t n = std::min(size(r), total - sent);
			for (size_t i = 0; i < n; i++)
				chunk[i] = byte(sent + i);
			for (size_t off = 0; off < n;) {
				int w = os_write(p[1], chunk.data() + off, (int)(n - off), nullptr);
				if (w == -2) {
					sleep_until_woken(p[1], 1);
					continue;
				}
				ASSERT_GT(w, 0);
				off += (size_t)w;
			}
			sent += n;
		}
		os_close(p[1]); // deferred while the ring still holds data
	});
	uint32_t r = 2;
	size_t received = 0, bad = 0;
	std::vector<char> buf(OS2_IO_BUFFER_SIZE);
	for (;;) {
		int n = os_read(p[0], buf.data(), (int)size(r), nullptr);
		if (n == -2) {
			sleep_until_woken(p[0], 0);
			continue;
		}
		ASSERT_GE(n, 0);
		if (!n)
			break;
		for (int i = 0; i < n; i++)
			bad += buf[(size_t)i] != byte(received + (size_t)i);
		received += (size_t)n;
	}
	writer.join();
	EXPECT_EQ(received, total);
	EXPECT_EQ(bad, 0u);
	os_close(p[0]);
	os_free_closed_handles();
}

TEST_F(HandleTest, WriteToClosedPipeReportsErrorWithoutSigpipe)
{
	// Direct writes.
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 0, nullptr));
	os_close(p[0]);
	error_value e;
	EXPECT_EQ(os_write(p[1], "x", 1, &e), -1);
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	EXPECT_EQ(e.error_aux, 32); // Broken pipe
	os_close(p[1]);
	// Through the write thread: the error is sticky.
	ASSERT_TRUE(os_pipe(p, 2, nullptr));
	os_close(p[0]);
	int r = os_write(p[1], "abc", 3, &e);
	EXPECT_EQ(r, 3);
	for (int i = 0; i < 120000 && r != -1; i++) {
		sleep_ms(1);
		r = os_write(p[1], "abc", 3, &e);
		if (r == -2)
			wait_for(p[1], 1);
	}
	EXPECT_EQ(r, -1);
	EXPECT_EQ(e.error_aux, 32);
	EXPECT_EQ(os_write(p[1], "abc", 3, &e), -1);
	// A waiter on a failed write side is woken at once.
	Entry w;
	mutex *m;
	iomux_register_wait(p[1], 1, &m, w.link());
	EXPECT_EQ(w.woken, 1);
	os_close(p[1]);
	os_free_closed_handles();
}

TEST_F(HandleTest, FullWriteRingWouldBlockAndDeferredCloseDeliversEverything)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 2, nullptr));
	int rfd = (int)os_handle_to_number(p[0]);
	int capacity = fcntl(rfd, F_GETPIPE_SZ);
	ASSERT_GT(capacity, 0);
	// Nobody reads: the pipe fills, then the ring. Only when both are full is
	// the write thread stuck, so that nothing frees room in the ring.
	auto pipe_full = [&] {
		int queued = 0;
		return ioctl(rfd, FIONREAD, &queued) == 0 && queued >= capacity;
	};
	std::vector<char> chunk(4096);
	size_t written = 0;
	int r;
	for (int i = 0; i < 100000; i++) {
		for (size_t k = 0; k < chunk.size(); k++)
			chunk[k] = (char)(written + k);
		r = os_write(p[1], chunk.data(), (int)chunk.size(), nullptr);
		if (r == -2) {
			address_lock(p[1], 0);
			bool full = p[1]->wr.count == OS2_IO_BUFFER_SIZE;
			address_unlock(p[1], 0);
			if (full && pipe_full())
				break;
			sleep_ms(1);
			continue;
		}
		ASSERT_GT(r, 0);
		written += (size_t)r;
	}
	ASSERT_EQ(r, -2);
	Entry w;
	mutex *m;
	iomux_register_wait(p[1], 1, &m, w.link());
	// A wake is right only if the write thread freed room in the meantime.
	address_lock(p[1], 0);
	bool room = p[1]->wr.count < OS2_IO_BUFFER_SIZE;
	address_unlock(p[1], 0);
	EXPECT_TRUE(!w.woken || room);
	// Draining wakes the waiter.
	std::vector<char> all;
	char buf[65536];
	ssize_t n = read(rfd, buf, sizeof buf);
	ASSERT_GT(n, 0);
	all.insert(all.end(), buf, buf + n);
	for (int i = 0; i < 60000 && !w.woken; i++)
		sleep_ms(1);
	EXPECT_EQ(w.woken, 1);
	// Refill the ring, then close: that returns at once, and the write thread still delivers
	// the ring before it closes the pipe.
	for (int i = 0; i < 100000; i++) {
		for (size_t k = 0; k < chunk.size(); k++)
			chunk[k] = (char)(written + k);
		r = os_write(p[1], chunk.data(), (int)chunk.size(), nullptr);
		if (r == -2)
			break;
		written += (size_t)r;
	}
	os_close(p[1]);
	while ((n = read(rfd, buf, sizeof buf)) > 0)
		all.insert(all.end(), buf, buf + n);
	EXPECT_EQ(n, 0);
	ASSERT_EQ(all.size(), written);
	size_t bad = 0;
	for (size_t i = 0; i < written; i++)
		bad += all[i] != (char)i;
	EXPECT_EQ(bad, 0u);
	os_close(p[0]);
	os_free_closed_handles();
}

TEST_F(HandleTest, BlockingPipeEndNeverStartsThread)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 0, nullptr));
	ASSERT_EQ(os_write(p[1], "abc", 3, nullptr), 3);
	char buf[8];
	EXPECT_EQ(os_read(p[0], buf, sizeof buf, nullptr), 3);
	EXPECT_EQ(p[0]->rd.thread, 0u);
	EXPECT_EQ(p[1]->wr.thread, 0u);
	error_value e;
	EXPECT_EQ(os_read(p[1], buf, 1, &e), -1);
	EXPECT_EQ(e.error_type, ERROR_TYPE_INVALID_OPERATION);
	EXPECT_EQ(os_write(p[0], buf, 1, &e), -1);
	EXPECT_EQ(e.error_type, ERROR_TYPE_INVALID_OPERATION);
	os_close(p[0]);
	os_close(p[1]);
}

std::set<int> open_fds()
{
	std::set<int> r;
	DIR *d = opendir("/proc/self/fd");
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			r.insert(atoi(e->d_name));
	r.erase(dirfd(d));
	closedir(d);
	return r;
}

TEST_F(HandleTest, StandardHandlesStayBlockingAndEveryDescriptorIsCloseOnExec)
{
	std::set<int> before = open_fds();
	std::string d = os_test_dir("cloexec");
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 3, nullptr));
	os_handle *f = os_open(nullptr, os_path(d + "/f").c_str(), OS_O_RDWR | OS_O_CREAT, 0666, nullptr);
	ASSERT_NE(f, nullptr);
	HFILE dup;
	ASSERT_TRUE(os2_dup_handle(os_handle_to_number(f), &dup, nullptr));
	char **names;
	size_t count;
	ASSERT_TRUE(os_dir_read(os_path(d).data(), &names, &count, nullptr));
	os_dir_free(names, count);
	// Use the standard handles through their non-blocking objects.
	ASSERT_EQ(os_n_std_handles() >= 3, true);
	EXPECT_EQ(os_get_std_handle(0)->flags, (uint32_t)(OS_O_RDONLY | (os_get_std_handle(0)->type ? OS_O_NONBLOCK : 0)));
	EXPECT_EQ(os_write(os_get_std_handle(2), "", 0, nullptr), 0);
	for (int fd = 0; fd < 3; fd++)
		EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
	for (int fd : open_fds()) {
		if (!before.count(fd)) {
			EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
		}
	}
	os2_close_handle(dup);
	os_close(f);
	os_close(p[0]);
	os_close(p[1]);
}

}
