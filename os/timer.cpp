// The timer thread and its tree of deadlines.
#include "os/timer.h"

#include "base/mem_al.h"
#include "base/tree.h"
#include "base/args.h"
#include "base/error.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/resolver.h"
#include "os/sock.h"

namespace {

struct timer_node {
	tree_entry node;
	int64_t deadline;
	struct list wait_list; // wait entries' links
};

tree timer_tree;
mutex timer_mutex;
cond timer_cond;
uint8_t timer_stop;
// The thread starts with the first deadline: most runs never wait for one, and a thread
// costs its start and its stop on every run. Set under the timer mutex.
bool timer_started;
thread_t timer_thread;

inline timer_node *node_of(tree_entry *e)
{
	return reinterpret_cast<timer_node *>(e);
}

inline bool node_empty(const timer_node *n)
{
	return list_is_empty(&n->wait_list);
}

void node_free(timer_node *n)
{
	tree_delete(&n->node);
	mem_free(n);
}

// Under the timer mutex: microseconds until the earliest deadline, 0xFFFFFFFF for none.
uint32_t time_to_sleep(void)
{
	tree_entry *e;
	while ((e = tree_first(&timer_tree)) && node_empty(node_of(e)))
		node_free(node_of(e));
	if (!e)
		return 0xFFFFFFFFu;
	int64_t now = os_time_monotonic();
	int64_t deadline = node_of(e)->deadline;
	if (deadline <= now)
		return 0;
	uint64_t left = (uint64_t)(deadline - now);
	return left > 0xFFFFFFFEu ? 0xFFFFFFFEu : (uint32_t)left;
}

void expire(void)
{
	for (;;) {
		mutex_lock(&timer_mutex);
		tree_entry *e = tree_first(&timer_tree);
		if (!e || os_time_monotonic() < node_of(e)->deadline) {
			mutex_unlock(&timer_mutex);
			return;
		}
		timer_node *n = node_of(e);
		tree_delete(&n->node);
		// The waiters' entries stay linked to the list head in the node until this returns.
		os_hooks.timer_wake_up(&n->wait_list, &timer_mutex, 1);
		mem_free(n);
	}
}

void timer_thread_function(void *)
{
	cond_lock(&timer_cond);
	while (!timer_stop) {
		mutex_lock(&timer_mutex);
		uint32_t us = time_to_sleep();
		mutex_unlock(&timer_mutex);
		if (us == 0xFFFFFFFFu)
			cond_wait(&timer_cond);
		else
			cond_wait_us(&timer_cond, us);
		expire();
	}
	cond_unlock(&timer_cond);
}

} // namespace

bool timer_register_wait(uint64_t deadline, mutex **mutex_to_lock, struct list *entry, mayfail_t mayfail)
{
	int64_t d = (int64_t)deadline;
	mutex_lock(&timer_mutex);
	timer_node *found;
	tree_entry **link_slot;
	uint8_t side;
again:
	found = nullptr;
	link_slot = &timer_tree.root;
	side = TREE_ROOT;
	while (*link_slot) {
		timer_node *n = node_of(*link_slot);
		if (node_empty(n) || n->deadline == d) {
			found = n;
			break;
		}
		side = n->deadline < d ? 1 : 0;
		link_slot = &(*link_slot)->children[side];
	}
	if (found && found->deadline != d) {
		// An empty node left behind by waiters that went away.
		node_free(found);
		goto again;
	}
	if (!found) {
		found = static_cast<timer_node *>(mem_alloc(sizeof(timer_node), mayfail));
		if (!found) {
			mutex_unlock(&timer_mutex);
			return false;
		}
		found->deadline = d;
		list_init(&found->wait_list);
		tree_insert_after_find_impl(&found->node, side, link_slot);
	}
	*mutex_to_lock = &timer_mutex;
	list_init_add(&found->wait_list, entry);
	bool earliest = tree_first(&timer_tree) == &found->node;
	bool start = !timer_started;
	timer_started = true;
	mutex_unlock(&timer_mutex);
	// The new thread reads the tree before it first sleeps, so it needs no signal.
	if (start)
		thread_spawn(&timer_thread, timer_thread_function, nullptr, 2, nullptr);
	else if (earliest) {
		cond_lock(&timer_cond);
		cond_unlock_signal(&timer_cond);
	}
	return true;
}

void timer_init(void)
{
	tree_init(&timer_tree);
	mutex_init(&timer_mutex);
	cond_init(&timer_cond);
	timer_stop = 0;
	timer_started = false;
}

void timer_done(void)
{
	// No registration runs any more: the threads that make them have ended.
	if (timer_started) {
		cond_lock(&timer_cond);
		timer_stop = 1;
		cond_unlock_signal(&timer_cond);
		thread_join(&timer_thread);
		timer_started = false;
	}
	cond_done(&timer_cond);
	tree_entry *e;
	while ((e = tree_first(&timer_tree)))
		node_free(node_of(e));
	mutex_done(&timer_mutex);
}
