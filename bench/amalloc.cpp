// Small-block throughput of the own allocator against the platform malloc,
// on one thread and on eight, with the same work for both in the same run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "base/amalloc.h"
#include "base/mem_al.h"
#include "os/addrlock.h"
#include "os/thread.h"

namespace {

struct allocator {
	const char *name;
	void *(*alloc)(size_t);
	void (*release)(void *);
};

void *sys_alloc(size_t n)
{
	return malloc(n);
}

void sys_free(void *p)
{
	free(p);
}

const allocator own = {"amalloc", amalloc, afree};
const allocator sys = {"malloc", sys_alloc, sys_free};

inline void touch(void *p)
{
	*static_cast<volatile char *>(p) = 1;
	asm volatile("" : : "r"(p) : "memory");
}

inline uint32_t next_random(uint32_t *s)
{
	uint32_t x = *s;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return *s = x;
}

const unsigned PAIRS = 2000000;
const unsigned BATCH = 1000;
const unsigned BATCHES = 1000;

// Allocate and free at once, sizes 16..256.
void pairs(const allocator *a)
{
	uint32_t rng = 12345;
	for (unsigned i = 0; i < PAIRS; i++) {
		void *p = a->alloc(16 + next_random(&rng) % 241);
		touch(p);
		a->release(p);
	}
}

// Allocate a batch of blocks of 16..256 bytes, then free them all.
void batches(const allocator *a)
{
	static thread_local void *held[BATCH];
	uint32_t rng = 54321;
	for (unsigned b = 0; b < BATCHES; b++) {
		for (unsigned i = 0; i < BATCH; i++) {
			held[i] = a->alloc(16 + next_random(&rng) % 241);
			touch(held[i]);
		}
		for (unsigned i = 0; i < BATCH; i++)
			a->release(held[(i * 7) % BATCH]);
	}
}

struct job {
	void (*work)(const allocator *);
	const allocator *a;
};

void run_job(void *arg)
{
	job *j = static_cast<job *>(arg);
	j->work(j->a);
}

double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double measure(void (*work)(const allocator *), const allocator *a, int threads)
{
	job j = {work, a};
	thread_t t[8];
	double start = now();
	for (int i = 0; i < threads; i++)
		if (!thread_spawn(&t[i], run_job, &j, 0, nullptr))
			abort();
	for (int i = 0; i < threads; i++)
		thread_join(&t[i]);
	return now() - start;
}

}  // namespace

int main()
{
	amalloc_enabled = 1;
	amalloc_init();
	thread_init();
	address_lock_init();
	amalloc_init_multithreaded();

	struct {
		const char *name;
		void (*work)(const allocator *);
		double ops;
	} works[] = {{"alloc/free pairs", pairs, PAIRS}, {"batches of 1000", batches, (double)BATCH * BATCHES}};
	// Ratio of the best times, then the lowest and highest ratio of one
	// run each, which shows how much a shared machine disturbed the runs.
	printf("%-18s %7s %14s %14s %8s %13s\n", "work", "threads", "amalloc Mop/s", "malloc Mop/s", "ratio", "runs");
	for (auto &w : works)
		for (int threads : {1, 8}) {
			// Warm both up once, then take the best of three runs.
			measure(w.work, &own, threads);
			measure(w.work, &sys, threads);
			double best_own = 1e30, best_sys = 1e30, low = 1e30, high = 0;
			for (int r = 0; r < 3; r++) {
				double o = measure(w.work, &own, threads);
				double s = measure(w.work, &sys, threads);
				best_own = o < best_own ? o : best_own;
				best_sys = s < best_sys ? s : best_sys;
				low = s / o < low ? s / o : low;
				high = s / o > high ? s / o : high;
			}
			double ops = w.ops * threads / 1e6;
			printf("%-18s %7d %14.1f %14.1f %8.2f %6.2f..%-5.2f\n", w.name, threads, ops / best_own, ops / best_sys,
			       best_sys / best_own, low, high);
		}

	amalloc_done_multithreaded();
	address_lock_done();
	thread_done();
	amalloc_done();
	return 0;
}
