// Child processes and the wait thread that reaps them; the console signals and the thread that
// hands their deliveries to waiting programs.
#include <cstring>

#include "base/mem_al.h"
#include "base/tree.h"
#include "os/addrlock.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/thread.h"
#include "os2/os2.h"

// Starts child processes, records how they end, and turns console signals into sequence numbers
// that programs can wait on. A spawned child gets a record in a tree keyed by process id; the wait
// thread takes it out when the child ends, stores the codes and wakes the waiters. Signals go from
// the exception handler, which bumps a counter and posts a semaphore, to the signal thread, which
// publishes the count and wakes its slot's list. proc_mutex guards the tree, the records and
// wait_thread_id; signal_mutex guards the published sequences, the wait lists and the running
// flag. Initialization must come before any other call.
struct os_process {
	tree_entry node; // in the process tree, by process id
	uint32_t pid;
	// Set under proc_mutex when the child has ended; from then on the record is out of the tree
	// and its handle's holder must free it.
	uint8_t done;
	// Set when the handle is given up while the child still runs, which passes ownership of the
	// record to the wait thread.
	uint8_t free_when_done;
	uint32_t termination_code;
	uint32_t result_code;
	struct list wait_list;
};

namespace {

// ---------------------------------------------------------------- processes

tree proc_tree;
mutex proc_mutex;
// Zero means that no wait thread is running and the next spawn must start one.
TID wait_thread_id;

os_process *proc_of(tree_entry *e)
{
	return reinterpret_cast<os_process *>(reinterpret_cast<char *>(e) - offsetof(os_process, node));
}

os_process *proc_find(uint32_t pid)
{
	tree_entry *e = proc_tree.root;
	while (e) {
		os_process *p = proc_of(e);
		if (p->pid == pid)
			return p;
		// The comparison is the child index: looking for 7 at a node with pid 5 gives 1, the side
		// of larger ids. proc_insert must use the same order.
		e = e->children[p->pid < pid];
	}
	return nullptr;
}

void proc_insert(os_process *proc)
{
	// Follows the address of the link rather than the node, so the loop ends on the empty link
	// where the new node belongs, with side telling which child it is.
	tree_entry **link = &proc_tree.root;
	uint8_t side = TREE_ROOT;
	while (*link) {
		os_process *p = proc_of(*link);
		if (p->pid == proc->pid)
			fatal("pid %ld is already present in the tree", (long)proc->pid);
		side = p->pid < proc->pid;
		link = &(*link)->children[side];
	}
	tree_insert_after_find_impl(&proc->node, side, link);
}

// The process mutex is held only inside must-complete sections, since shut-down kills this thread.
void process_wait_thread(ULONG)
{
	sig_state_t s;
	os_block_signals(&s);
	mutex_lock(&proc_mutex);
	for (;;) {
		// With no children left the thread ends. Clearing the id under the same mutex as the test
		// means a concurrent spawn either adds its record first or sees zero and starts a new
		// thread.
		if (tree_is_empty(&proc_tree)) {
			wait_thread_id = 0;
			mutex_unlock(&proc_mutex);
			os_unblock_signals(&s);
			return;
		}
		mutex_unlock(&proc_mutex);
		os_unblock_signals(&s);
		RESULTCODES codes;
		PID pid;
		// Waits without the mutex, so that spawning, registering and freeing can go on while
		// children run.
		APIRET rc = DosWaitChild(DCWA_PROCESS, DCWW_WAIT, &codes, &pid, 0);
		if (rc)
			internal(file_line, "DosWaitChild returned an error: %lu", rc);
		os_block_signals(&s);
		mutex_lock(&proc_mutex);
		os_process *p = proc_find(pid);
		if (!p)
			continue;
		p->done = 1;
		p->termination_code = codes.codeTerminate;
		p->result_code = codes.codeResult;
		// Leaves the tree before the waiters wake, so a later child that gets the same pid can be
		// inserted.
		tree_delete(&p->node);
		if (p->free_when_done) {
			os2_free_buffer(p);
			continue;
		}
		// The wake-up gives up the mutex, hence the relock. The record must not be touched after
		// this call, because a woken holder may already have freed it.
		os_hooks.iomux_wake_up(&p->wait_list, &proc_mutex, 0);
		mutex_lock(&proc_mutex);
	}
}

bool spawn_error(mayfail_t mayfail, unsigned type, const char *message)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, type, 0), mayfail, "%s", message);
	return false;
}

// ---------------------------------------------------------------- signals

#define N_SIGNAL_SLOTS 5

struct signal_slot {
	// Runs ahead of sequence between a signal and the signal thread's next pass; the difference is
	// what tells that thread to wake the list.
	uint32_t delivered; // written by the exception handler, atomically
	uint32_t sequence;
	// Counts the open handles for this signal. The handler reads it without the mutex, so changes
	// are atomic even where the mutex is held.
	uint32_t refcount;
	struct list wait_list;
};

// Indexed by the XCPT_SIGNAL_ number. Index 0 doubles as the handle for an unsupported signal
// name, which the handle functions treat specially.
signal_slot slots[N_SIGNAL_SLOTS];
mutex signal_mutex;
HEV signal_event;
thread_t signal_thread_record;
bool signal_thread_running;

void signal_post(void)
{
	APIRET rc = DosPostEventSem(signal_event);
	// A semaphore that is already posted is enough, since one wake-up makes the signal thread scan
	// all the slots.
	if (rc && rc != ERROR_ALREADY_POSTED && rc != ERROR_TOO_MANY_POSTS)
		internal(file_line, "DosPostEventSem returned an error: %lu", rc);
}

void signal_thread(void *)
{
	for (;;) {
		ULONG count;
		// Reset comes before the counters are read: a signal arriving during the scan posts again
		// and the wait below returns at once. Resetting after the scan could lose that signal.
		APIRET rc = DosResetEventSem(signal_event, &count);
		if (rc && rc != ERROR_ALREADY_RESET)
			internal(file_line, "DosResetEventSem returned an error: %lu", rc);
		mutex_lock(&signal_mutex);
		for (signal_slot &slot : slots) {
			uint32_t d = __atomic_load_n(&slot.delivered, __ATOMIC_SEQ_CST);
			// Deliveries between two passes merge: if delivered went from 3 to 5, sequence becomes
			// 5 with one wake-up. Testing for inequality keeps this working when the counter
			// wraps.
			if (d != slot.sequence) {
				slot.sequence = d;
				os_hooks.iomux_wake_up(&slot.wait_list, &signal_mutex, 1);
				mutex_lock(&signal_mutex);
			}
		}
		// Read after the scan, so deliveries counted before the stop request are still passed on.
		bool running = signal_thread_running;
		mutex_unlock(&signal_mutex);
		if (!running)
			return;
		do
			rc = DosWaitEventSem(signal_event, SEM_INDEFINITE_WAIT);
		while (rc == ERROR_INTERRUPT || rc == ERROR_TIMEOUT);
		if (rc)
			internal(file_line, "DosWaitEventSem returned an error: %lu", rc);
	}
}

} // namespace

// ---------------------------------------------------------------- processes

os_process *os_proc_spawn(dir_handle_t dir, const char *path, size_t n_handles, os_handle **source, const int *dest, char *const args[], const char *envc, mayfail_t mayfail)
{
	if (!args[0]) {
		spawn_error(mayfail, ERROR_TYPE_INVALID_OPERATION, "empty arguments in spawn");
		return nullptr;
	}
	HFILE *handles = nullptr;
	ULONG *targets = nullptr;
	if (n_handles) {
		if (!mem_check_overflow(0, n_handles, sizeof(HFILE), mayfail))
			return nullptr;
		handles = static_cast<HFILE *>(mem_alloc(n_handles * sizeof(HFILE), mayfail));
		targets = handles ? static_cast<ULONG *>(mem_alloc(n_handles * sizeof(ULONG), mayfail)) : nullptr;
		if (!targets) {
			if (handles)
				mem_free(handles);
			return nullptr;
		}
	}
	os_process *proc = nullptr;
	// Checks every handle before any is changed, so a rejected one leaves the parent's reading
	// threads as they were.
	for (size_t i = 0; i < n_handles; i++) {
		os_handle *h = source[i];
		if (h->type == OS_HANDLE_SOCKET) {
			spawn_error(mayfail, ERROR_TYPE_OPERATION_NOT_SUPPORTED, "socket can't be inherited by subprocesses on OS/2");
			goto out;
		}
		if (dest[i] < 0 || dest[i] > 0x7FFF) {
			spawn_error(mayfail, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "destination handle too large");
			goto out;
		}
		handles[i] = h->h;
		targets[i] = (ULONG)dest[i];
	}
	proc = static_cast<os_process *>(os2_alloc_buffer(sizeof(os_process)));
	if (!proc) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory for process handle (%llu bytes)", (unsigned long long)sizeof(os_process));
		goto out;
	}
	memset(proc, 0, sizeof *proc);
	list_init(&proc->wait_list);

	// The parent stops reading the handles it gives away, so that the child gets all their data.
	for (size_t i = 0; i < n_handles; i++) {
		os_handle *h = source[i];
		address_lock(h, 0);
		if (h->rd.thread || h->ms.thread)
			os2_terminate_packet_mode(h);
		else
			address_unlock(h, 0);
	}

	// Held from before the wait thread can look until the record is in the tree, so that a child
	// that ends at once is found.
	mutex_lock(&proc_mutex);
	// A new thread blocks on proc_mutex at its start, so it can't find the tree still empty and
	// quit before the child is recorded.
	if (!wait_thread_id) {
		mutex_lock(&thread_spawn_mutex);
		APIRET rc = DosCreateThread(&wait_thread_id, process_wait_thread, 0, STACK_COMMITTED, 65536);
		mutex_unlock(&thread_spawn_mutex);
		if (rc) {
			wait_thread_id = 0;
			mutex_unlock(&proc_mutex);
			error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
			fatal_mayfail(e, mayfail, "can't spawn wait thread: %s", error_decode(e));
			os2_free_buffer(proc);
			proc = nullptr;
			goto out;
		}
	}
	{
		PID pid;
		APIRET rc = os2_spawn(dir, path, (ULONG)n_handles, handles, targets, args, envc, &pid);
		if (rc) {
			// If no other child is recorded, the wait thread finds the tree empty once the mutex
			// is free and ends by itself.
			mutex_unlock(&proc_mutex);
			error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
			fatal_mayfail(e, mayfail, "DosExecPgm returned(%s) an error: %s", path, error_decode(e));
			os2_free_buffer(proc);
			proc = nullptr;
			goto out;
		}
		proc->pid = pid;
		proc_insert(proc);
	}
	mutex_unlock(&proc_mutex);
// Success and failure both arrive here; the arrays serve just the spawn call, and proc is null
// unless the child was started.
out:
	if (handles)
		mem_free(handles);
	if (targets)
		mem_free(targets);
	return proc;
}

// Returns true with the exit status if the child has ended, or false after queueing entry. Test
// and queueing share one hold of the mutex, so the child's end can't fall between them and leave
// the entry asleep.
bool os_proc_register_wait(os_process *proc, mutex **mutex_to_lock, struct list *entry, int *status)
{
	mutex_lock(&proc_mutex);
	if (proc->done) {
		*status = (int)proc->result_code;
		mutex_unlock(&proc_mutex);
		return true;
	}
	*mutex_to_lock = &proc_mutex;
	list_init_add(&proc->wait_list, entry);
	mutex_unlock(&proc_mutex);
	return false;
}

void os_proc_free_handle(os_process *proc)
{
	mutex_lock(&proc_mutex);
	if (!list_is_empty(&proc->wait_list))
		internal(file_line, "os_proc_free_handle: freeing handle when there are processes waiting for it");
	// The record is still in the tree and the wait thread will need it, so freeing is left to that
	// thread.
	if (!proc->done) {
		proc->free_when_done = 1;
		mutex_unlock(&proc_mutex);
		return;
	}
	mutex_unlock(&proc_mutex);
	os2_free_buffer(proc);
}

// ---------------------------------------------------------------- signals

int os_signal_handle(const char *name, uint32_t *sequence, mayfail_t mayfail)
{
	int slot = !strcmp(name, "SIGINT") ? XCPT_SIGNAL_INTR : !strcmp(name, "SIGBREAK") ? XCPT_SIGNAL_BREAK : !strcmp(name, "SIGTERM") ? XCPT_SIGNAL_KILLPROC : 0;
	if (!slot) {
		*sequence = 0;
		return 0;
	}
	mutex_lock(&signal_mutex);
	*sequence = slots[slot].sequence;
	// Counted before the thread is started, and taken back if the start fails.
	__atomic_add_fetch(&slots[slot].refcount, 1, __ATOMIC_SEQ_CST);
	// Started on first use and kept running when handles are closed; os2_signal_thread_stop ends
	// it.
	if (!signal_thread_running) {
		signal_thread_running = true;
		if (!thread_spawn(&signal_thread_record, signal_thread, nullptr, 1, mayfail)) {
			signal_thread_running = false;
			__atomic_sub_fetch(&slots[slot].refcount, 1, __ATOMIC_SEQ_CST);
			mutex_unlock(&signal_mutex);
			return -1;
		}
	}
	mutex_unlock(&signal_mutex);
	return slot;
}

void os_signal_unhandle(int handle)
{
	if (!handle)
		return;
	mutex_lock(&signal_mutex);
	if (!slots[handle].refcount)
		internal(file_line, "os_signal_unhandle: refcount underflow");
	__atomic_sub_fetch(&slots[handle].refcount, 1, __ATOMIC_SEQ_CST);
	mutex_unlock(&signal_mutex);
}

uint32_t os_signal_seq(int handle)
{
	if (!handle)
		return 0;
	mutex_lock(&signal_mutex);
	uint32_t s = slots[handle].sequence;
	mutex_unlock(&signal_mutex);
	return s;
}

// The result is the reverse of os_proc_register_wait: true means the entry was queued, false that
// the sequence has already moved past seen and the caller should not sleep.
bool os_signal_wait(int handle, uint32_t seen, mutex **mutex_to_lock, struct list *entry)
{
	if (!handle) {
		iomux_never(mutex_to_lock, entry);
		return true;
	}
	mutex_lock(&signal_mutex);
	if (slots[handle].sequence != seen) {
		mutex_unlock(&signal_mutex);
		return false;
	}
	*mutex_to_lock = &signal_mutex;
	list_init_add(&slots[handle].wait_list, entry);
	mutex_unlock(&signal_mutex);
	return true;
}

// Runs in signal context: only atomic counters and the semaphore post.
unsigned long os2_exception_handler(EXCEPTIONREPORTRECORD *report, EXCEPTIONREGISTRATIONRECORD *, void *, void *)
{
	if (report->ExceptionNum != XCPT_SIGNAL)
		return XCPT_CONTINUE_SEARCH;
	ULONG n = report->ExceptionInfo[0];
	// The bound is tested before the index is used. A signal that nobody has a handle for goes on
	// to the next exception handler.
	if (n >= N_SIGNAL_SLOTS || !__atomic_load_n(&slots[n].refcount, __ATOMIC_SEQ_CST))
		return XCPT_CONTINUE_SEARCH;
	// Counted before posting, so the thread that the post wakes finds the new value.
	__atomic_add_fetch(&slots[n].delivered, 1, __ATOMIC_SEQ_CST);
	signal_post();
	return XCPT_CONTINUE_EXECUTION;
}

// ---------------------------------------------------------------- start-up and shut-down

void os2_proc_init_multithreaded(void)
{
	// Before any other thread exists, so that all of them inherit the blocked signals.
	os2_route_signals();
	tree_init(&proc_tree);
	mutex_init(&proc_mutex);
	wait_thread_id = 0;

	APIRET rc = DosCreateEventSem(nullptr, &signal_event, 0, 0);
	if (rc)
		fatal("DosCreateEventSem failed: %lu", rc);
	mutex_init(&signal_mutex);
	for (signal_slot &slot : slots) {
		slot.delivered = 0;
		slot.sequence = 0;
		slot.refcount = 0;
		list_init(&slot.wait_list);
	}
	signal_thread_running = false;
}

void os2_signal_thread_stop(void)
{
	mutex_lock(&signal_mutex);
	bool running = signal_thread_running;
	signal_thread_running = false;
	mutex_unlock(&signal_mutex);
	if (running) {
		signal_post();
		// Joined without signal_mutex, which the thread needs to read the cleared flag. A repeated
		// call sees running as false and does nothing.
		thread_join(&signal_thread_record);
	}
}

void os2_signal_done_multithreaded(void)
{
	// The thread waits on the semaphore and locks the mutex, so it must be gone before either is
	// destroyed.
	os2_signal_thread_stop();
	APIRET rc = DosCloseEventSem(signal_event);
	if (rc)
		internal(file_line, "DosCloseEventSem returned an error: %lu", rc);
	signal_event = 0;
	mutex_done(&signal_mutex);
}

void os2_proc_done_multithreaded(void)
{
	mutex_lock(&proc_mutex);
	tree_entry *e;
	// Frees the records of children that haven't been reaped; their handles must not be used
	// afterwards. Finished children are no longer in the tree and stay with their holders.
	while ((e = tree_first(&proc_tree))) {
		tree_delete(e);
		os2_free_buffer(proc_of(e));
	}
	TID tid = wait_thread_id;
	wait_thread_id = 0;
	mutex_unlock(&proc_mutex);
	// Killed after unlocking: the thread may be waiting for the mutex.
	if (tid)
		os2_kill_thread(tid, true);
	mutex_done(&proc_mutex);
}
