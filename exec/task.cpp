// The task scheduler.
//
// Locks, in the order they are taken: a thread's waiting_mutex, a node's
// lock (the mutex of its condition variable), task_mutex. idle_state and
// queue_nonempty are also read without the node lock, as hints.
//
// While every worker is started and busy, or a queued spark waits for each
// one that is not (task_spark_takers is not positive), a spark is not split at
// all: its callee runs as a call in the caller's execution, since nobody
// could run it sooner, and the next tick or waiting-list walk splits its
// frame off (one that delivers a real value is split all the same: see
// ipret_spark_splits_now). Sparks split meanwhile (by ticks and walks) stay
// on the making thread's own list (newest first, no lock): the thread
// mostly takes such a spark back itself when it waits for it. They move to
// the node's run queue when a worker is free and no queued spark waits for
// it (at the thread's next spark, or as it takes back a queued entry), at
// every tick, and when the thread leaves the interpreter, so idle workers
// find them within a tick.
// Such an execution's queued_on holds its thread record with bit 0 set.
#include "exec/task.h"

#include <cstdlib>

#include "base/amalloc.h"
#include "base/args.h"
#include "base/obj_reg.h"
#include "base/race.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "os/addrlock.h"
#include "os/thread.h"
#include "os/tick.h"

// task_spark_takers is F - S: F the free workers, S the sparks in the run
// queues, both summed over the nodes. A worker is free while it is not
// started yet, while it waits on its node (idle, or with parked work only),
// and from its wake-up until it takes an entry: it stops being free only as
// it takes one, so that a spark taken lowers F and S together and the word
// does not change. Every change is one atomic add to the word, so its every
// value is F - S at one moment: never a partial update, never a stale store.
// Hence a spark kept on its maker's list (the word read <= 0) was made
// while every free worker had a queued spark to take. Other queued work
// does not count: it may wait for a worker that is started only after some
// ticks, and a spark split meanwhile is what starts one. Sparks taken by a
// busy thread (a maker taking its own back, a worker between runs, which
// counts as free only once it waits) and workers that become free later
// make the word positive again; the maker's kept sparks then go out,
// oldest first: one at its next spark and one when it takes back a queued
// entry of its own, all at its next tick and when it leaves the interpreter.
// One word: every spark reads it, and a free worker that takes a spark (most
// changes) leaves it alone.
alignas(64) int32_t task_spark_takers;

namespace {

struct task_node {
	uint8_t idle_state;		// 0 none idle, 1 some idle, 2 all started threads idle
	cond c;
	struct list run_queue;		// linked through execution_control::queue_link
	uint32_t queue_nonempty;
	uint32_t index;
	uint32_t n_idle;		// threads waiting on c without a timeout
	uint32_t n_hungry;		// threads waiting on c with a timeout (they have parked work only); a hint
	uint32_t n_started;
	uint32_t first_thread;
	uint32_t thread_limit;
	uint32_t enqueue_stamp;
	uint32_t start_failed_stamp;	// the tick of the last failed start, while start_failed
	uint8_t start_failed;
	uint8_t starter_busy;		// a new worker is starting the ones after it
	uint32_t n_pending;		// reserved workers not yet running (counted in n_started)
	uint32_t n_queued;		// entries of run_queue
	int32_t n_live;			// execution controls allocated minus freed by this node's threads (atomic, no lock)
};

}

// Parked executions of a thread not yet linked in its waiting list.
#define TASK_PARKED_RING	16

struct task_thread {
	mutex waiting_mutex;
	struct list waiting_list;	// linked through execution_control::waiting_list_entry
	uint32_t n_waiting;		// entries of waiting_list; changed under waiting_mutex, read by the owner without it
	// The newest entries, not yet linked: a ring, oldest at parked_head
	// (counters run freely; see u_waiting_list_add).
	struct execution_control *parked[TASK_PARKED_RING];	// atomic
	uint32_t parked_head;		// only the owner reads and writes it
	uint32_t parked_tail;		// written by the owner only; wakers read it as a hint
	struct list sparks;		// own sparks not yet in a run queue, newest first; only this thread touches it
	uint32_t n_sparks;
	task_node *node;
	uint32_t index;			// in task_threads
	uint32_t rr_counter;
	int32_t numa_node;
	struct task_counts counts;	// only this thread writes them
};

namespace {

struct task_thread_entry {
	thread_t thread;
	task_thread *tt;
};

task_node **task_nodes;
uint32_t n_task_nodes;
uint32_t n_numa_nodes;
uint32_t idle_nodes;
uint8_t task_finished;
int32_t n_programs;
pointer_t forced_termination;
mutex task_mutex;
tls_key_t task_tls;
uint8_t task_tls_made;
uint8_t task_initialized;
task_thread_entry *task_threads;
uint32_t n_task_threads;	// entries of task_threads

template <typename T>
inline T load(const T *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

template <typename T>
inline void store(T *p, T v)
{
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// One free worker more (d = 1) or less (-1); or a spark less in a run
// queue (1) or more (-1).
inline void takers_add(int32_t d)
{
	__atomic_fetch_add(&task_spark_takers, d, __ATOMIC_RELAXED);
}

inline uint32_t tick_now(void)
{
	return __atomic_load_n(tick_stamp_ptr, __ATOMIC_RELAXED);
}

inline struct execution_control *ex_from_queue_link(struct list *l)
{
	return (struct execution_control *)((char *)l - offsetof(struct execution_control, queue_link));
}

inline struct execution_control *ex_from_waiting_link(struct list *l)
{
	return (struct execution_control *)((char *)l - offsetof(struct execution_control, waiting_list_entry));
}

// A copy of the task_tls entry that costs one load to read: every spark
// asks for it several times.
__thread task_thread *task_tls_copy;

// The calling thread's record; null outside the scheduler (bare threads have
// no thread record at all).
inline task_thread *current_task_thread(void)
{
	if (!__atomic_load_n(&task_initialized, __ATOMIC_ACQUIRE))
		return nullptr;
	return task_tls_copy;
}

// Counts of the runs that ended, and of the threads outside the scheduler
// (wakers, submitters) meanwhile.
struct task_counts counts_ended, counts_outside;

// One more of a count: in the calling worker's own record, which no other
// thread writes, so that counting shares no cache line on the spark path.
inline void count(uint64_t task_counts::*field)
{
	task_thread *tt = task_tls_copy;
	if (tt)
		tt->counts.*field += 1;
	else
		__atomic_fetch_add(&(counts_outside.*field), 1, __ATOMIC_RELAXED);
}

// A signal (all = false) or broadcast of node n's condition, the node lock
// held: counted as the wake-ups it may make. A worker signalled earlier
// counts as waiting until it has the lock again, so this is an upper bound.
inline void count_wakeups(task_node *n, bool all)
{
	uint32_t waiting = n->n_idle + n->n_hungry;
	task_thread *tt = task_tls_copy;
	uint64_t k = all ? waiting : waiting != 0;
	if (tt)
		tt->counts.wakeups += k;
	else
		__atomic_fetch_add(&counts_outside.wakeups, k, __ATOMIC_RELAXED);
}

#define counted_cond_lock(c) (cond_lock(c), count(&task_counts::locks))
#define counted_mutex_lock(m) (mutex_lock(m), count(&task_counts::locks))

inline task_node *node_pick(uint32_t counter)
{
	if (!(n_task_nodes & (n_task_nodes - 1)))
		return task_nodes[counter & (n_task_nodes - 1)];
	return task_nodes[counter % n_task_nodes];
}

inline bool several_nodes(void)
{
	return n_task_nodes > 1;
}

int32_t live_executions(void)
{
	int32_t sum = 0;
	for (uint32_t i = 0; i < n_task_nodes; i++)
		sum += __atomic_load_n(&task_nodes[i]->n_live, __ATOMIC_ACQUIRE);
	return sum;
}

// A node left the all-idle state. Node lock held.
void node_leaves_all_idle(void)
{
	if (several_nodes())
		counted_mutex_lock(&task_mutex);
	if (idle_nodes == n_task_nodes)
		tick_resume();
	idle_nodes--;
	if (several_nodes())
		mutex_unlock(&task_mutex);
}

// A node became all idle: true when that ended the run (every node idle and
// no execution alive; the caller wakes every node once it holds no node lock).
// Node lock held.
bool node_enters_all_idle(void)
{
	bool ended = false;
	if (several_nodes())
		counted_mutex_lock(&task_mutex);
	if (++idle_nodes == n_task_nodes) {
		if (!live_executions() && !load(&task_finished)) {
			store(&task_finished, (uint8_t)1);
			ended = true;
		}
		tick_suspend();
	}
	if (several_nodes())
		mutex_unlock(&task_mutex);
	return ended;
}

// Wakes every worker, to leave at the end of the run. No lock held.
void wake_all_nodes(void)
{
	for (uint32_t i = 0; i < n_task_nodes; i++) {
		counted_cond_lock(&task_nodes[i]->c);
		cond_unlock_broadcast(&task_nodes[i]->c);
	}
}

// No execution is alive any more: workers waiting with parked work wake
// now, rather than after a tick, to find their lists empty and go idle;
// the last idle worker ends the run. No lock held.
void wake_hungry_nodes(void)
{
	for (uint32_t i = 0; i < n_task_nodes; i++) {
		task_node *n = task_nodes[i];
		if (!load(&n->n_hungry))
			continue;
		counted_cond_lock(&n->c);
		cond_unlock_broadcast(&n->c);
	}
}

void task_worker(void *arg);

// Workers are started outside the node lock (a thread creation is slow,
// above all under an emulator, and nobody may wait for the node meanwhile):
// task_start_reserve counts a worker as started under the lock,
// task_start_reserved creates it after the unlock. The thread that made
// the work starts one worker at most; that worker, before it takes work,
// starts as many more as there is queued work for (task_worker), so that
// workers come up while the work's maker goes on with it.
//
// A start that failed (a process or memory limit) is not tried again for a
// while: every spark would otherwise pay for a failing thread creation.
#define TASK_START_RETRY_TICKS	10
#define TASK_NO_START		UINT32_MAX

// Reserves the node's next worker: its index, or TASK_NO_START when it has
// all it may have or a start failed lately. Node lock held.
uint32_t task_start_reserve(task_node *n, mayfail_t mayfail)
{
	if (n->n_started >= n->thread_limit)
		return TASK_NO_START;
	if (n->start_failed && mayfail == MAYFAIL_SILENT && tick_now() - n->start_failed_stamp < TASK_START_RETRY_TICKS)
		return TASK_NO_START;
	// It stays free until it takes an entry (task_worker_loop).
	n->n_pending++;
	bool was_all_idle = n->n_idle == n->n_started;
	uint32_t index = n->first_thread + n->n_started;
	store(&n->n_started, n->n_started + 1);
	// A node's first thread leaves idle_nodes alone: a node without threads never counted as idle.
	if (was_all_idle && n->n_started >= 2) {
		node_leaves_all_idle();
		store(&n->idle_state, (uint8_t)1);
	}
	return index;
}

// A worker for more work: none while one is being started, whose starter
// then sees the work. Node lock held.
uint32_t task_start_another(task_node *n)
{
	if (n->n_pending || n->starter_busy)
		return TASK_NO_START;
	return task_start_reserve(n, MAYFAIL_SILENT);
}

// Creates the worker reserved as index; false when that failed. No lock
// held. The worker records its own thread handle (see task_worker), so
// nobody joins it before it ran.
bool task_start_reserved(task_node *n, uint32_t index, mayfail_t mayfail)
{
	thread_t t;
	bool spawned = thread_spawn(&t, task_worker, task_threads[index].tt, 0, mayfail);
	if (spawned)
		return true;
	// Undo the reservation; if every other worker of the node went idle
	// meanwhile, the node becomes all idle here, as it would have when the
	// last of them went idle.
	counted_cond_lock(&n->c);
	n->start_failed = 1;
	n->start_failed_stamp = tick_now();
	n->n_pending--;
	store(&n->n_started, n->n_started - 1);
	bool ended_run = false;
	if (n->n_started && n->n_idle == n->n_started) {
		store(&n->idle_state, (uint8_t)2);
		ended_run = node_enters_all_idle();
	}
	cond_unlock(&n->c);
	if (ended_run)
		wake_all_nodes();
	return false;
}

// Node lock held. Returns the worker to start after the unlock (see
// task_start_reserve), or TASK_NO_START.
uint32_t task_enqueue(task_node *n, struct execution_control *ex, bool queue_was_nonempty, int mode)
{
	uint32_t now = tick_now();
	uint32_t start = TASK_NO_START;
	if (!queue_was_nonempty) {
		n->enqueue_stamp = now;
		// Nobody waits for work here: a spark is split only when a
		// worker could take it, mostly one yet to be started.
		if (mode == TASK_SUBMIT_SPARK && !n->n_idle && !n->n_hungry)
			start = task_start_another(n);
	} else if ((mode == TASK_SUBMIT_NORMAL && now - n->enqueue_stamp >= 2) || mode == TASK_SUBMIT_SPARK) {
		// Work has piled up: a failed start is not an error, the threads there are serve the queue.
		start = task_start_another(n);
		n->enqueue_stamp = now;
	}
	list_init_add(&n->run_queue, &ex->queue_link);
	n->n_queued++;
	count(&task_counts::queue_ops);
	ex->queued_spark = mode == TASK_SUBMIT_SPARK;
	if (ex->queued_spark)
		takers_add(-1);
	__atomic_store_n(&ex->queued_on, (void *)n, __ATOMIC_RELAXED);
	store(&n->queue_nonempty, (uint32_t)1);
	return start;
}

// Node lock held. taker is null for a busy thread, else the calling
// worker's flag of being free, which the entry taken clears.
struct execution_control *task_dequeue(task_node *n, bool *taker)
{
	if (!n->queue_nonempty)
		return nullptr;
	struct list *l = n->run_queue.prev;
	list_del(l);
	list_init(l);
	n->n_queued--;
	count(&task_counts::queue_ops);
	store(&n->queue_nonempty, (uint32_t)!list_is_empty(&n->run_queue));
	struct execution_control *ex = ex_from_queue_link(l);
	// The word's change: + 1 for a spark off the queue (S - 1), - 1 for
	// a free worker taking an entry (F - 1).
	int32_t d = ex->queued_spark;
	ex->queued_spark = 0;
	if (taker && *taker) {
		*taker = false;
		d--;
	}
	if (d)
		takers_add(d);
	__atomic_store_n(&ex->queued_on, (void *)nullptr, __ATOMIC_RELAXED);
	return ex;
}

inline void *private_mark(task_thread *tt)
{
	return (void *)((uintptr_t)tt | 1);
}

// Moves up to max of the thread's own sparks, oldest first, to its node's
// run queue and wakes a waiting worker. No lock held.
void sparks_publish(task_thread *tt, uint32_t max)
{
	if (!tt->n_sparks)
		return;
	task_node *n = tt->node;
	counted_cond_lock(&n->c);
	uint32_t moved = 0, start = TASK_NO_START;
	while (tt->n_sparks && moved < max) {
		struct list *l = tt->sparks.prev;
		list_del(l);
		tt->n_sparks--;
		struct execution_control *ex = ex_from_queue_link(l);
		RACE_POINT();
		uint32_t s = task_enqueue(n, ex, n->queue_nonempty, TASK_SUBMIT_SPARK);
		if (s != TASK_NO_START)
			start = s;
		moved++;
	}
	count_wakeups(n, moved > 1);
	if (moved > 1)
		cond_unlock_broadcast(&n->c);
	else
		cond_unlock_signal(&n->c);
	if (start != TASK_NO_START)
		task_start_reserved(n, start, MAYFAIL_SILENT);
}

struct execution_control *task_steal(task_thread *tt, bool *taker)
{
	for (uint32_t i = 0; i < n_task_nodes; i++) {
		task_node *n = node_pick(++tt->rr_counter);
		if (load(&n->idle_state) || !load(&n->queue_nonempty))
			continue;
		counted_cond_lock(&n->c);
		struct execution_control *ex = task_dequeue(n, taker);
		cond_unlock(&n->c);
		if (ex)
			return ex;
	}
	return nullptr;
}

// Whether an execution must end now; one inside a no-termination stretch
// is marked instead.
bool task_ex_control_should_terminate(struct execution_control *ex)
{
	bool due = !__atomic_load_n(&n_programs, __ATOMIC_ACQUIRE) || load(&forced_termination);
	if (!due && ex->thunk && load(&ex->thunk->tag) == THUNK_TAG_BLACKHOLE_DEREFERENCED) {
		address_lock(ex->thunk, 0);
		due = ex->thunk->tag == THUNK_TAG_BLACKHOLE_DEREFERENCED;
		address_unlock(ex->thunk, 0);
	}
	if (!due)
		return false;
	if (ex->no_termination) {
		ex->termination_pending = 1;
		return false;
	}
	return true;
}

// Ends ex if it must end; true when it did. No scheduler lock may be held.
bool task_ex_control_terminate_if_needed(struct execution_control *ex)
{
	if (!task_ex_control_should_terminate(ex))
		return false;
	counted_mutex_lock(&task_mutex);
	pointer_t forced = forced_termination;
	mutex_unlock(&task_mutex);
	if (forced) {
		u_execution_control_terminate(ex, forced);
	} else {
		pointer_t e = u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0),
					      nullptr, nullptr, file_line);
		u_execution_control_terminate(ex, e);
		pointer_dereference(e);
	}
	return true;
}

void thread_setup(task_thread *tt)
{
	tls_set(&task_tls, tt);
	task_tls_copy = tt;
	task_node *n = tt->node;
	if (!(n_task_nodes % n_numa_nodes))
		tt->numa_node = (int32_t)(n->index / (n_task_nodes / n_numa_nodes));
}

// The worker comes in free (counted in task_spark_takers since before it
// started).
void task_worker_loop(task_thread *tt)
{
	task_node *n = tt->node;
	bool ended_run = false;
	bool free = true;
	if (exec_hooks.profile_unblock)
		exec_hooks.profile_unblock();
	counted_cond_lock(&n->c);
	n->enqueue_stamp = tick_now();
	while (!load(&task_finished)) {
		struct execution_control *ex = task_dequeue(n, &free);
		if (ex) {
			cond_unlock(&n->c);
			goto run;
		}
		cond_unlock(&n->c);
		ex = task_steal(tt, &free);
		if (ex)
			goto run;
		{
			bool waiting = u_waiting_list_break();
			RACE_POINT();
			// The walk may split sparks off parked chains; while no worker
			// could take them they went to this thread's own list, which
			// nobody else sees: this thread runs them or goes idle, so they
			// go where it looks now.
			sparks_publish(tt, UINT32_MAX);
			counted_cond_lock(&n->c);
			ex = task_dequeue(n, &free);
			if (ex) {
				cond_unlock(&n->c);
				goto run;
			}
			if (load(&task_finished))
				break;
			// Parked work keeps an execution alive: with none alive, the
			// list emptied after the walk.
			if (waiting && live_executions() > 0) {
				// Not idle: the waiting list is walked again after a tick.
				store(&n->n_hungry, n->n_hungry + 1);
				if (!free) {
					free = true;
					takers_add(1);
				}
				cond_wait_us(&n->c, tick_us);
				store(&n->n_hungry, n->n_hungry - 1);
				if (exec_hooks.profile_unblock)
					exec_hooks.profile_unblock();
				continue;
			}
			n->n_idle++;
			if (!free) {
				free = true;
				takers_add(1);
			}
			uint8_t st = n->n_idle == n->n_started ? 2 : 1;
			if (n->idle_state != st)
				store(&n->idle_state, st);
			if (n->n_idle == n->n_started && node_enters_all_idle())
				ended_run = true;
			if (!load(&task_finished))
				cond_wait(&n->c);
			bool was_all_idle = n->n_idle == n->n_started;
			n->n_idle--;
			if (was_all_idle) {
				node_leaves_all_idle();
				store(&n->idle_state, (uint8_t)1);
			}
			if (!n->n_idle)
				store(&n->idle_state, (uint8_t)0);
			if (exec_hooks.profile_unblock)
				exec_hooks.profile_unblock();
			continue;
		}
run:
		RACE_POINT();
		if (!task_ex_control_terminate_if_needed(ex))
			exec_hooks.run_function(ex->current_frame, ex->current_ip);
		RACE_POINT();
		// Sparks it left behind go where every worker sees them.
		sparks_publish(tt, UINT32_MAX);
		if (live_executions() <= 0)
			wake_hungry_nodes();
		counted_cond_lock(&n->c);
	}
	cond_unlock(&n->c);
	if (ended_run)
		wake_all_nodes();
}

void task_worker(void *arg)
{
	task_thread *tt = static_cast<task_thread *>(arg);
	RACE_POINT();
	thread_setup(tt);
	// Joined by u_task_run once the run ended, which needs this worker idle.
	task_node *n = tt->node;
	counted_cond_lock(&n->c);
	task_threads[tt->index].thread = thread_self();
	n->start_failed = 0;
	n->n_pending--;
	// Queued work beyond what the workers being started will take: start
	// more before taking any, one after another (thread creations do not
	// overlap anyway).
	if (!n->starter_busy) {
		n->starter_busy = 1;
		for (;;) {
			if (n->n_queued <= n->n_pending + 1)
				break;
			uint32_t next = task_start_reserve(n, MAYFAIL_SILENT);
			if (next == TASK_NO_START)
				break;
			cond_unlock(&n->c);
			bool started = task_start_reserved(n, next, MAYFAIL_SILENT);
			counted_cond_lock(&n->c);
			if (!started)
				break;
		}
		n->starter_busy = 0;
	}
	cond_unlock(&n->c);
	task_worker_loop(tt);
	task_tls_copy = nullptr;
}

}

void u_task_init(void)
{
	if (task_initialized)
		internal(file_line, "u_task_init: already initialized");
	n_programs = 0;
	forced_termination = 0;
	mutex_init(&task_mutex);
	idle_nodes = 0;
	task_finished = 0;
	n_numa_nodes = 1;
	// thread_init has put it in 1..THREAD_CONCURRENCY_MAX.
	uint32_t conc = thread_concurrency;
	if (!conc || conc > THREAD_CONCURRENCY_MAX)
		internal(file_line, "u_task_init: invalid thread_concurrency %u", (unsigned)conc);
	n_task_threads = conc;
	n_task_nodes = nr_nodes_override ? nr_nodes_override : 1;
	if (n_task_nodes > conc)
		n_task_nodes = conc;
	task_nodes = (task_node **)mem_alloc_position(sizeof(task_node *) * (size_t)n_task_nodes, nullptr, file_line);
	uint32_t first = 0;
	for (uint32_t i = 0; i < n_task_nodes; i++) {
		task_node *n = (task_node *)calloc(1, sizeof(task_node));
		if (!n)
			fatal("malloc failed");
		n->idle_state = 0;
		cond_init(&n->c);
		list_init(&n->run_queue);
		n->index = i;
		n->thread_limit = conc / n_task_nodes + (i < conc % n_task_nodes);
		n->first_thread = first;
		first += n->thread_limit;
		task_nodes[i] = n;
	}
	// The main thread is worker 0 of node 0 from the start: work submitted
	// before u_task_run (the program's start) may start workers, and they
	// must take the entries after it.
	task_nodes[0]->n_started = 1;
	// Every worker is free, the main thread too until it takes work.
	__atomic_store_n(&task_spark_takers, (int32_t)conc, __ATOMIC_RELAXED);
	task_threads = (task_thread_entry *)mem_alloc_position(sizeof(task_thread_entry) * (size_t)conc, nullptr, file_line);
	uint32_t node = 0;
	for (uint32_t j = 0; j < conc; j++) {
		task_thread *tt = (task_thread *)calloc(1, sizeof(task_thread));
		if (!tt)
			fatal("malloc failed");
		mutex_init(&tt->waiting_mutex);
		list_init(&tt->waiting_list);
		list_init(&tt->sparks);
		while (j >= task_nodes[node]->first_thread + task_nodes[node]->thread_limit)
			node++;
		tt->node = task_nodes[node];
		tt->index = j;
		tt->rr_counter = 0;
		tt->numa_node = -1;
		task_threads[j].thread = nullptr;
		task_threads[j].tt = tt;
	}
	// Keys are never handed out twice, so the key made for the first run
	// serves every later run of the process; the debugging registry sees it
	// live from each init to its done.
	if (!task_tls_made) {
		tls_init(&task_tls);
		task_tls_made = 1;
	} else if (obj_registry_mask & (1u << OBJ_TYPE_TLS)) {
		obj_registry_insert(OBJ_TYPE_TLS, &task_tls, file_line);
	}
	__atomic_store_n(&task_initialized, (uint8_t)1, __ATOMIC_RELEASE);
}

void u_task_done(void)
{
	if (!task_initialized)
		internal(file_line, "u_task_done: not initialized");
	int32_t np = __atomic_load_n(&n_programs, __ATOMIC_ACQUIRE);
	if (np)
		internal(file_line, "task_done: programs leaked: %llu", (unsigned long long)(uint32_t)np);
	if (forced_termination) {
		pointer_dereference(forced_termination);
		forced_termination = 0;
	}
	__atomic_store_n(&task_initialized, (uint8_t)0, __ATOMIC_RELEASE);
	__atomic_store_n(&task_spark_takers, 0, __ATOMIC_RELAXED);
	tls_done(&task_tls);
	for (uint32_t j = 0; j < n_task_threads; j++) {
		const task_counts &c = task_threads[j].tt->counts;
		counts_ended.sparks_submitted += c.sparks_submitted;
		counts_ended.sparks_kept += c.sparks_kept;
		counts_ended.locks += c.locks;
		counts_ended.queue_ops += c.queue_ops;
		counts_ended.sparks_taken_back += c.sparks_taken_back;
		counts_ended.wakeups += c.wakeups;
		mutex_done(&task_threads[j].tt->waiting_mutex);
		free(task_threads[j].tt);
	}
	mem_free(task_threads);
	task_threads = nullptr;
	for (uint32_t i = 0; i < n_task_nodes; i++) {
		cond_done(&task_nodes[i]->c);
		free(task_nodes[i]);
	}
	mem_free(task_nodes);
	task_nodes = nullptr;
	mutex_done(&task_mutex);
}

void u_task_run(void)
{
	task_thread *tt = task_threads[0].tt;
	thread_setup(tt);
	for (uint32_t i = 1; i < n_task_nodes; i++) {
		counted_cond_lock(&task_nodes[i]->c);
		uint32_t index = task_start_reserve(task_nodes[i], nullptr);
		cond_unlock(&task_nodes[i]->c);
		if (index != TASK_NO_START)
			task_start_reserved(task_nodes[i], index, nullptr);
	}
	task_worker_loop(tt);
	for (uint32_t i = 0; i < n_task_nodes; i++) {
		task_node *n = task_nodes[i];
		counted_cond_lock(&n->c);
		uint32_t started = n->n_started;
		cond_unlock(&n->c);
		for (uint32_t j = n->first_thread; j < n->first_thread + started; j++)
			if (j)
				thread_join(&task_threads[j].thread);
	}
	tls_set(&task_tls, nullptr);
	task_tls_copy = nullptr;
}

void u_task_submit(struct execution_control *ex, int mode)
{
	task_thread *tt = mode != TASK_SUBMIT_OUTSIDE ? current_task_thread() : nullptr;
	if (tt && mode == TASK_SUBMIT_SPARK) {
		tt->counts.sparks_submitted++;
		// Nobody could take it sooner: it stays on the thread's own list.
		if (u_task_spark_may_stay()) {
			tt->counts.sparks_kept++;
			list_init_add(&tt->sparks, &ex->queue_link);
			tt->n_sparks++;
			__atomic_store_n(&ex->queued_on, private_mark(tt), __ATOMIC_RELAXED);
			return;
		}
		// A worker is idle or may start: the oldest own spark goes first.
		sparks_publish(tt, 1);
	}
	RACE_POINT();
	task_node *n = tt ? tt->node : task_nodes[0];
	if (tt && !load(&n->idle_state)) {
		// Our node is busy: prefer a node with an idle thread.
		task_node *found = nullptr;
		for (uint32_t i = 0; i < n_task_nodes; i++) {
			task_node *c = node_pick(++tt->rr_counter);
			if (load(&c->idle_state)) {
				found = c;
				break;
			}
		}
		n = found ? found : node_pick(++tt->rr_counter);
	}
	counted_cond_lock(&n->c);
	uint32_t start = task_enqueue(n, ex, n->queue_nonempty, mode);
	count_wakeups(n, false);
	cond_unlock_signal(&n->c);
	RACE_POINT();
	if (start != TASK_NO_START)
		task_start_reserved(n, start, MAYFAIL_SILENT);
}

bool u_task_is_initialized(void)
{
	return __atomic_load_n(&task_initialized, __ATOMIC_ACQUIRE);
}

struct execution_control *u_task_schedule(struct execution_control *ex)
{
	if (task_ex_control_terminate_if_needed(ex))
		return nullptr;
	task_thread *tt = current_task_thread();
	if (!tt)
		return ex;
	sparks_publish(tt, UINT32_MAX);
	task_node *n = tt->node;
	if (!load(&n->queue_nonempty))
		return ex;
	counted_cond_lock(&n->c);
	struct execution_control *other = task_dequeue(n, nullptr);
	if (!other) {
		cond_unlock(&n->c);
		return ex;
	}
	// Back of the queue; a queue busy across two ticks starts another worker.
	uint32_t start = task_enqueue(n, ex, true, TASK_SUBMIT_NORMAL);
	cond_unlock(&n->c);
	if (start != TASK_NO_START)
		task_start_reserved(n, start, MAYFAIL_SILENT);
	if (task_ex_control_terminate_if_needed(other))
		return nullptr;
	return other;
}

struct execution_control *u_task_keep(struct execution_control *ex)
{
	// At every spark: the usual answer without a call.
	if (__atomic_load_n(&n_programs, __ATOMIC_ACQUIRE) && !load(&forced_termination) &&
	    (!ex->thunk || load(&ex->thunk->tag) != THUNK_TAG_BLACKHOLE_DEREFERENCED))
		return ex;
	return task_ex_control_terminate_if_needed(ex) ? nullptr : ex;
}

bool u_task_take_queued(struct execution_control *ex)
{
	void *q = __atomic_load_n(&ex->queued_on, __ATOMIC_RELAXED);
	if (!q)
		return false;
	// Work that is to be ended is left to the worker that ends it.
	if (!__atomic_load_n(&n_programs, __ATOMIC_ACQUIRE) || load(&forced_termination))
		return false;
	if ((uintptr_t)q & 1) {
		// Another thread's own spark is out of reach; it runs there.
		task_thread *tt = current_task_thread();
		if (q != private_mark(tt))
			return false;
		list_del(&ex->queue_link);
		list_init(&ex->queue_link);
		tt->n_sparks--;
		tt->counts.sparks_taken_back++;
		__atomic_store_n(&ex->queued_on, (void *)nullptr, __ATOMIC_RELAXED);
		return true;
	}
	auto *n = static_cast<task_node *>(q);
	RACE_POINT();
	counted_cond_lock(&n->c);
	bool queued = __atomic_load_n(&ex->queued_on, __ATOMIC_RELAXED) == n;
	if (queued) {
		list_del(&ex->queue_link);
		list_init(&ex->queue_link);
		n->n_queued--;
		count(&task_counts::queue_ops);
		if (ex->queued_spark) {
			takers_add(1);
			count(&task_counts::sparks_taken_back);
		}
		ex->queued_spark = 0;
		__atomic_store_n(&ex->queued_on, (void *)nullptr, __ATOMIC_RELAXED);
		store(&n->queue_nonempty, (uint32_t)!list_is_empty(&n->run_queue));
	}
	cond_unlock(&n->c);
	// The spark taken may have been the one queued for a worker that could
	// take work, which kept this thread's later sparks on its own list: the
	// oldest of them takes its place, or that worker would find nothing
	// until this thread's next tick.
	task_thread *tt = queued ? current_task_thread() : nullptr;
	if (tt && tt->n_sparks && !u_task_spark_may_stay())
		sparks_publish(tt, 1);
	return queued;
}

// Only a thread adds to its own waiting list; any thread may take an entry
// out. waiting_list_thread names the list that holds the entry, and is
// cleared under the list's mutex when the owner's walk takes the entry out:
// a waker that reads it clear has nothing to unlink and no walk can still
// be looking at the execution.
//
// The newest entries are not linked at once: they wait in the ring
// `parked`, which the owner fills without the mutex, always into an empty
// slot (the slots outside head..tail are empty), and whose slots are
// emptied by atomic read-modify-writes only: by the owner under the mutex
// (which then links the entry) or by the entry's waker (which then has
// nothing more to do). Every linked entry is older than every entry of the
// ring, so the list keeps parking order. Parked executions mostly nest
// (a caller waits for its spark, run next on this thread, which waits for
// its own) and are woken newest first, so neither side takes the mutex for
// them; the ring fills only when more than its size wait at once, and then
// its oldest entry is linked.
namespace {

inline struct execution_control **parked_slot(task_thread *tt, uint32_t c)
{
	return &tt->parked[c % TASK_PARKED_RING];
}

inline struct execution_control *parked_take(task_thread *tt, uint32_t c)
{
	return __atomic_exchange_n(parked_slot(tt, c), (struct execution_control *)nullptr, __ATOMIC_ACQUIRE);
}

// Drops the empty slots at both ends of the ring. Owner only: nobody else
// stores a non-null entry, so an empty slot read here stays empty.
inline void parked_trim(task_thread *tt)
{
	uint32_t tail = tt->parked_tail;
	while (tail != tt->parked_head && !__atomic_load_n(parked_slot(tt, tail - 1), __ATOMIC_RELAXED))
		tail--;
	while (tail != tt->parked_head && !__atomic_load_n(parked_slot(tt, tt->parked_head), __ATOMIC_RELAXED))
		tt->parked_head++;
	if (tail != tt->parked_tail)
		store(&tt->parked_tail, tail);
}

// Links the oldest entry of the ring (max 1) or all of them. waiting_mutex held.
void parked_link(task_thread *tt, bool all)
{
	while (tt->parked_head != tt->parked_tail) {
		struct execution_control *d = parked_take(tt, tt->parked_head++);
		if (!d)
			continue;
		list_init_add(&tt->waiting_list, &d->waiting_list_entry);
		store(&tt->n_waiting, tt->n_waiting + 1);
		if (!all)
			break;
	}
}

}

void u_waiting_list_add(struct execution_control *ex)
{
	task_thread *tt = current_task_thread();
	if (!tt) {
		// Not a worker: the execution is found only by its wakers.
		__atomic_store_n(&ex->waiting_list_thread, (task_thread *)nullptr, __ATOMIC_RELAXED);
		list_init(&ex->waiting_list_entry);
		return;
	}
	__atomic_store_n(&ex->waiting_list_thread, tt, __ATOMIC_RELAXED);
	list_init(&ex->waiting_list_entry);
	parked_trim(tt);
	if (tt->parked_tail - tt->parked_head == TASK_PARKED_RING) {
		counted_mutex_lock(&tt->waiting_mutex);
		parked_link(tt, false);
		mutex_unlock(&tt->waiting_mutex);
	}
	RACE_POINT();
	// Its waker can claim ex only after the park that follows (whose
	// release covers these stores), so it finds ex here or linked.
	__atomic_store_n(parked_slot(tt, tt->parked_tail), ex, __ATOMIC_RELEASE);
	store(&tt->parked_tail, tt->parked_tail + 1);
}

void u_waiting_list_remove(struct execution_control *ex)
{
	task_thread *tt = __atomic_load_n(&ex->waiting_list_thread, __ATOMIC_ACQUIRE);
	if (!tt)
		return;
	RACE_POINT();
	// Mostly the newest entry: look from the tail back over the whole ring.
	uint32_t tail = load(&tt->parked_tail);
	for (uint32_t k = 1; k <= TASK_PARKED_RING; k++) {
		struct execution_control **slot = parked_slot(tt, tail - k);
		if (__atomic_load_n(slot, __ATOMIC_RELAXED) != ex)
			continue;
		struct execution_control *expected = ex;
		if (__atomic_compare_exchange_n(slot, &expected, (struct execution_control *)nullptr, false, __ATOMIC_ACQ_REL,
						__ATOMIC_RELAXED)) {
			// Never linked, and no walk can reach it any more.
			__atomic_store_n(&ex->waiting_list_thread, (task_thread *)nullptr, __ATOMIC_RELAXED);
			return;
		}
		break;
	}
	// Linked, or being linked or dropped by the owner's walk, which holds the mutex.
	counted_mutex_lock(&tt->waiting_mutex);
	if (__atomic_load_n(&ex->waiting_list_thread, __ATOMIC_RELAXED)) {
		list_del(&ex->waiting_list_entry);
		list_init(&ex->waiting_list_entry);
		store(&tt->n_waiting, tt->n_waiting - 1);
		__atomic_store_n(&ex->waiting_list_thread, (task_thread *)nullptr, __ATOMIC_RELAXED);
	}
	mutex_unlock(&tt->waiting_mutex);
}

bool u_waiting_list_break(void)
{
	task_thread *tt = current_task_thread();
	if (!tt)
		return false;
	// Entries come only from this thread: none now means none to walk.
	parked_trim(tt);
	if (!load(&tt->n_waiting) && tt->parked_head == tt->parked_tail)
		return false;
	counted_mutex_lock(&tt->waiting_mutex);
	parked_link(tt, true);
restart:
	for (struct list *l = tt->waiting_list.prev, *prev; l != &tt->waiting_list; l = prev) {
		prev = l->prev;
		struct execution_control *ex = ex_from_waiting_link(l);
		// A waker must take the waiting mutex to unlink ex, so ex stays parked and alive here.
		if (task_ex_control_should_terminate(ex) && u_execution_control_acquire(ex)) {
			mutex_unlock(&tt->waiting_mutex);
			RACE_POINT();
			// The worker that takes it ends it before running it.
			u_execution_control_unlink_and_submit(ex, TASK_SUBMIT_NORMAL);
			counted_mutex_lock(&tt->waiting_mutex);
			goto restart;
		}
		if (!u_ipret_break_waiting_chain(ex->current_frame, ex->current_ip)) {
			list_del(l);
			list_init(l);
			store(&tt->n_waiting, tt->n_waiting - 1);
			// Last touch of ex here: its waker may go on without this mutex.
			__atomic_store_n(&ex->waiting_list_thread, (task_thread *)nullptr, __ATOMIC_RELEASE);
		}
	}
	bool nonempty = !list_is_empty(&tt->waiting_list);
	mutex_unlock(&tt->waiting_mutex);
	return nonempty;
}

void u_task_ex_control_started(void)
{
	if (!__atomic_load_n(&task_initialized, __ATOMIC_ACQUIRE))
		return;
	task_thread *tt = current_task_thread();
	task_node *n = tt ? tt->node : task_nodes[0];
	__atomic_add_fetch(&n->n_live, 1, __ATOMIC_ACQ_REL);
}

void u_task_ex_control_exited(void)
{
	if (!__atomic_load_n(&task_initialized, __ATOMIC_ACQUIRE))
		return;
	task_thread *tt = current_task_thread();
	task_node *n = tt ? tt->node : task_nodes[0];
	__atomic_sub_fetch(&n->n_live, 1, __ATOMIC_ACQ_REL);
}

void u_task_program_started(void)
{
	__atomic_fetch_add(&n_programs, 1, __ATOMIC_ACQ_REL);
}

void u_task_program_exited(void)
{
	int32_t v = __atomic_load_n(&n_programs, __ATOMIC_ACQUIRE);
	do {
		if (!v)
			internal(file_line, "task_program_exited: n_programs underflow");
	} while (!__atomic_compare_exchange_n(&n_programs, &v, v - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
}

void u_task_force_termination(pointer_t exception)
{
	counted_mutex_lock(&task_mutex);
	if (!forced_termination) {
		pointer_reference_owned(exception);
		__atomic_store_n(&forced_termination, exception, __ATOMIC_RELEASE);
	}
	mutex_unlock(&task_mutex);
}

int32_t u_task_get_numa_node(void)
{
	task_thread *tt = current_task_thread();
	return tt ? tt->numa_node : -1;
}

void u_task_get_counts(struct task_counts *c)
{
	*c = counts_ended;
	c->sparks_submitted += __atomic_load_n(&counts_outside.sparks_submitted, __ATOMIC_RELAXED);
	c->sparks_kept += __atomic_load_n(&counts_outside.sparks_kept, __ATOMIC_RELAXED);
	c->locks += __atomic_load_n(&counts_outside.locks, __ATOMIC_RELAXED);
	c->queue_ops += __atomic_load_n(&counts_outside.queue_ops, __ATOMIC_RELAXED);
	c->sparks_taken_back += __atomic_load_n(&counts_outside.sparks_taken_back, __ATOMIC_RELAXED);
	c->wakeups += __atomic_load_n(&counts_outside.wakeups, __ATOMIC_RELAXED);
}
