// Costs of the threading layer: uncontended lock/unlock, TLS reads, condition hand-offs.
#include <cstdio>
#include <ctime>

#include "os/addrlock.h"
#include "os/thread.h"

static double now(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Shared by main and ponger: turn is 1 when ponger may go and 0 when main may, and is touched only
// under the lock of c once the thread runs.
struct PingPong {
	cond c;
	unsigned turn;
	unsigned rounds;
};

static void ponger(void *p)
{
	PingPong *pp = static_cast<PingPong *>(p);
	cond_lock(&pp->c);
	for (unsigned i = 0; i < pp->rounds; i++) {
		// Tested in a loop, because a wake-up alone does not prove that the turn has changed.
		while (pp->turn != 1)
			cond_wait(&pp->c);
		pp->turn = 0;
		// Signals and gives up the lock, then takes it again, so the next test of turn and the
		// final unlock both happen with it held.
		cond_unlock_signal(&pp->c);
		cond_lock(&pp->c);
	}
	cond_unlock(&pp->c);
}

int main()
{
	thread_init();
	address_lock_init();
	const unsigned n = 2000000;

	mutex m;
	mutex_init(&m);
	double t = now();
	for (unsigned i = 0; i < n; i++) {
		mutex_lock(&m);
		mutex_unlock(&m);
	}
	printf("mutex lock+unlock, uncontended: %.1f ns\n", (now() - t) / n * 1e9);
	mutex_done(&m);

	// Only the address matters, as the lock's key and as the stored TLS value.
	int x;
	t = now();
	for (unsigned i = 0; i < n; i++) {
		address_lock(&x, 0);
		address_unlock(&x, 0);
	}
	printf("address lock+unlock: %.1f ns\n", (now() - t) / n * 1e9);

	tls_key_t k;
	tls_init(&k);
	tls_set(&k, &x);
	// Volatile, so that the compiler keeps every read's store.
	void *volatile sink;
	t = now();
	for (unsigned i = 0; i < n; i++)
		sink = tls_get(&k);
	(void)sink;
	printf("tls_get: %.1f ns\n", (now() - t) / n * 1e9);

	PingPong pp;
	cond_init(&pp.c);
	pp.turn = 0;
	pp.rounds = 20000;
	thread_t th;
	thread_spawn(&th, ponger, &pp, 0, nullptr);
	t = now();
	cond_lock(&pp.c);
	for (unsigned i = 0; i < pp.rounds; i++) {
		pp.turn = 1;
		cond_unlock_signal(&pp.c);
		cond_lock(&pp.c);
		while (pp.turn != 0)
			cond_wait(&pp.c);
	}
	cond_unlock(&pp.c);
	printf("cond hand-off round trip: %.1f us\n", (now() - t) / pp.rounds * 1e6);
	// pp lives on this stack, so ponger must have ended before it is torn down.
	thread_join(&th);
	cond_done(&pp.c);
	address_lock_done();
	thread_done();
	return 0;
}
