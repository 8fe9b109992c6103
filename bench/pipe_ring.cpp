// Pipe throughput through the handles' I/O threads and rings, beside plain blocking reads and
// writes of the same pipe.
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "os/addrlock.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/thread.h"

namespace {

constexpr size_t total = 32 << 20;

// Stands for the scheduler's wake-up: flags the waiter.
struct waiter {
	// These links must stay first: a waiter is cast to and from struct list.
	waiter *next, *prev;
	volatile int woken;
};

// Empties the list and flags each waiter. It unlocks m, so it must be entered with m held.
void wake(struct list *l, mutex *m, int)
{
	waiter *head = reinterpret_cast<waiter *>(l);
	while (head->next != head) {
		waiter *w = head->next;
		head->next = w->next;
		w->next->prev = head;
		w->next = w->prev = w;
		// Comes last for this waiter: once the flag is seen, wait_for may return and its stack
		// copy is gone.
		__atomic_store_n(&w->woken, 1, __ATOMIC_RELEASE);
	}
	mutex_unlock(m);
}

void wait_for(os_handle *h, int direction)
{
	waiter w;
	// Cleared before registering, since the wake-up may come at once.
	w.woken = 0;
	mutex *m;
	iomux_register_wait(h, direction, &m, reinterpret_cast<struct list *>(&w));
	while (!__atomic_load_n(&w.woken, __ATOMIC_ACQUIRE))
		std::this_thread::yield();
}

double run(int nonblock)
{
	os_handle *p[2];
	os_pipe(p, nonblock, nullptr);
	auto start = std::chrono::steady_clock::now();
	std::thread writer([&] {
		std::vector<char> buf(65536, 'x');
		size_t sent = 0;
		while (sent < total) {
			// A result of -2 means that nothing can be moved yet, so wait and retry; otherwise r
			// bytes went out, perhaps fewer than asked.
			int r = os_write(p[1], buf.data(), (int)buf.size(), nullptr);
			if (r == -2)
				wait_for(p[1], 1);
			else
				sent += (size_t)r;
		}
		// Closing this end is what lets the reader see the end of the data and leave its loop.
		os_close(p[1]);
	});
	std::vector<char> buf(65536);
	size_t got = 0;
	for (;;) {
		int r = os_read(p[0], buf.data(), (int)buf.size(), nullptr);
		if (r == -2) {
			wait_for(p[0], 0);
			continue;
		}
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	writer.join();
	os_close(p[0]);
	os_free_closed_handles();
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	if (got != total)
		fprintf(stderr, "lost bytes: %zu of %zu\n", got, total);
	return (double)total / s / (1 << 20);
}

}

int main()
{
	error_init();
	os_init();
	thread_init();
	address_lock_init();
	os_init_multithreaded();
	// Set before the runs, because a waiter spins until this hook flags it.
	os_hooks.iomux_wake_up = wake;
	double direct = run(0), rings = run(3);
	printf("pipe, 32 MiB: blocking %.1f MiB/s, through both rings %.1f MiB/s (%.2fx)\n", direct, rings, rings / direct);
	os_done_multithreaded();
	return 0;
}
