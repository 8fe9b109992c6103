// A wait entry for the handle and socket tests: the value model's wake-up
// stood in for by one that records it, and the blocking read a worker does
// by retrying after a wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "os/iomux.h"
#include "os/os.h"
#include "tests/support/helpers.h"

// A wait entry's link, whether it has been woken and in which mode.
struct Entry {
	Entry *next, *prev;
	std::atomic<int> woken{ 0 };
	std::atomic<int> mode{ -1 };
	list *link() { return reinterpret_cast<list *>(this); }
};

// Takes every entry off the list as woken, then releases the mutex.
static inline void record_wake_up(struct list *l, mutex *m, int mode)
{
	Entry *head = reinterpret_cast<Entry *>(l);
	while (head->next != head) {
		Entry *e = head->next;
		head->next = e->next;
		e->next->prev = head;
		e->next = e->prev = e;
		e->mode = mode;
		e->woken = 1;
	}
	mutex_unlock(m);
}

// Installs record_wake_up for each test.
struct WaitEntryTest : ::testing::Test {
	void SetUp() override { os_hooks.iomux_wake_up = record_wake_up; }
};

// Registers a wait and blocks (at most 2 minutes, for a loaded machine)
// until the I/O or select thread wakes it; the way a worker retries a -2.
static inline void wait_for(os_handle *h, int direction)
{
	Entry e;
	mutex *m;
	iomux_register_wait(h, direction, &m, e.link());
	for (int i = 0; i < 120000 && !e.woken; i++)
		sleep_ms(1);
	ASSERT_TRUE(e.woken) << "never woken";
}

static inline int read_blocking(os_handle *h, char *buf, int n)
{
	for (;;) {
		int r = os_read(h, buf, n, nullptr);
		if (r != -2)
			return r;
		wait_for(h, 0);
	}
}
