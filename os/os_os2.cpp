// The platform layer over the OS/2 interface: handles and their I/O threads, reads and writes,
// waits on handles, directories, file status, clocks, and start-up and shut-down.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "base/str.h"
#include "os/addrlock.h"
#include "os/iomux.h"
#include "os/os.h"
#include "base/args.h"
#include "base/error.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"
#include "os2/os2.h"

struct os_hooks os_hooks = { os_wake_up_unset, os_wake_up_unset, nullptr };

bool os_threads_initialized;
dir_handle_t os_cwd;

// These three are null when DOSCALLS has no such entry; os_open, os2_seek and os2_set_file_size
// then use the 32-bit calls. os_init sets them.
APIRET (*os2_DosOpenL)(PCSZ, PHFILE, PULONG, LONGLONG, ULONG, ULONG, ULONG, PVOID);
APIRET (*os2_DosSetFilePtrL)(HFILE, LONGLONG, ULONG, PLONGLONG);
APIRET (*os2_DosSetFileSizeL)(HFILE, LONGLONG);

namespace {

uint32_t n_std_handles;
os_handle **std_handles;

dl_handle_t doscalls;
APIRET (*tmr_query_freq)(PULONG);
APIRET (*tmr_query_time)(QWORD *);
// Valid only while tmr_query_time is not null; os_init sets both together.
long double us_per_tick;

// The millisecond counter widened to 64 bits (when there is no high-resolution timer).
mutex monotonic_mutex;
// The last counter value seen and the number of times it has wrapped. Once threads run, both
// change only under monotonic_mutex.
uint32_t monotonic_last, monotonic_wraps;

// The deferred closes: handles whose write thread still empties its ring, and handles whose
// write thread has finished.
mutex close_mutex;
// Both lists are guarded by close_mutex and linked through close_link. os_free_handle puts a
// handle on the first, its write thread moves it to the second, and os_free_closed_handles takes
// it off there and frees it.
struct list draining_list, drained_list;

// Despite the name, os_init leaves only the directory here, with its trailing separator.
char path_to_exe[PATH_MAX + 3];

// Set on the I/O threads: one that ends the process must not wait for itself, nor sleep where a
// kill that frees its handle could end the thread instead of the process.
__thread bool on_io_thread;

inline mutex *handle_mutex(os_handle *h)
{
	// The lock is found from the handle's address and is not a field of the handle. It guards the
	// three I/O blocks and their wait lists.
	return address_get_mutex(h, 0);
}

inline void handle_lock(os_handle *h)
{
	mutex_lock(handle_mutex(h));
}

inline void handle_unlock(os_handle *h)
{
	mutex_unlock(handle_mutex(h));
}

inline os_handle *handle_of_close_link(struct list *l)
{
	// Steps back from the embedded link to the start of its handle, so l must be a close_link and
	// not a list head.
	return reinterpret_cast<os_handle *>(reinterpret_cast<char *>(l) - offsetof(os_handle, close_link));
}

bool report_os2(APIRET rc, mayfail_t mayfail, const char *format)
{
	error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
	fatal_mayfail(e, mayfail, format, error_decode(e));
	return false;
}

void post_event(HEV ev)
{
	// The two tolerated codes mean that the event has been posted already, which is all a caller
	// needs.
	APIRET rc = DosPostEventSem(ev);
	if (rc && rc != ERROR_ALREADY_POSTED && rc != ERROR_TOO_MANY_POSTS)
		internal(file_line, "DosPostEventSem returned an error: %lu", rc);
}

void close_event(HEV ev)
{
	APIRET rc = DosCloseEventSem(ev);
	if (rc)
		internal(file_line, "DosCloseEventSem returned an error: %lu", rc);
}

} // namespace

// ---------------------------------------------------------------- OS handle utilities

void *os2_alloc_buffer(size_t size)
{
	PVOID p;
	APIRET rc;
	do
		rc = DosAllocMem(&p, (ULONG)size, PAG_READ | PAG_WRITE | PAG_COMMIT);
	while (rc == ERROR_INTERRUPT);
	// Failure gives null without a report; each caller words its own message.
	return rc ? nullptr : p;
}

void os2_free_buffer(void *p)
{
	APIRET rc;
	do
		rc = DosFreeMem(p);
	while (rc == ERROR_INTERRUPT);
	if (rc)
		internal(file_line, "os2_free_buffer: DosFreeMem(%p) returned error: %lu", p, rc);
}

bool os2_raise_max_handles(void)
{
	// Raises the limit to 32768 handles. Callers that met ERROR_TOO_MANY_OPEN_FILES use the result
	// to decide whether one more attempt is worth making.
	return DosSetMaxFH(0x8000) == NO_ERROR;
}

void os2_set_inherit(HFILE h, bool inheritable)
{
	ULONG state;
	APIRET rc = DosQueryFHState(h, &state);
	if (rc)
		internal(file_line, "DosQueryFHState returned an error: %lu", rc);
	// The state must be reduced to the bits that may be set again. The mask also drops
	// OPEN_FLAGS_NOINHERIT, so an inheritable handle needs no further step and the other case adds
	// the flag back.
	state &= 0x7008;
	if (!inheritable)
		state |= OPEN_FLAGS_NOINHERIT;
	rc = DosSetFHState(h, state);
	if (rc)
		internal(file_line, "DosSetFHState (%lu) returned an error: %lu", state, rc);
}

bool os2_handle_is_valid(HFILE h)
{
	ULONG state;
	return DosQueryFHState(h, &state) == NO_ERROR;
}

bool os2_dup_handle(HFILE h, HFILE *result, mayfail_t mayfail)
{
	// All ones asks DosDupHandle to choose a free handle number; any other value would name the
	// target. It is set again before the second attempt because n is also the output.
	HFILE n = 0xFFFFFFFFUL;
	APIRET rc = DosDupHandle(h, &n);
	if (rc == ERROR_TOO_MANY_OPEN_FILES && os2_raise_max_handles()) {
		n = 0xFFFFFFFFUL;
		rc = DosDupHandle(h, &n);
	}
	if (rc)
		return report_os2(rc, mayfail, "can't duplicate handle: %s");
	*result = n;
	return true;
}

bool os2_dup_handle_to(HFILE h, HFILE target, mayfail_t mayfail)
{
	HFILE n = target;
	APIRET rc = DosDupHandle(h, &n);
	// A target number above the current limit is reported as invalid, not as too many files, so
	// both codes lead to one retry with a higher limit.
	if ((rc == ERROR_TOO_MANY_OPEN_FILES || rc == ERROR_INVALID_TARGET_HANDLE) && os2_raise_max_handles()) {
		n = target;
		rc = DosDupHandle(h, &n);
	}
	if (rc)
		return report_os2(rc, mayfail, "can't duplicate handle: %s");
	return true;
}

bool os2_open_console_as(HFILE target, mayfail_t mayfail)
{
	HFILE h;
	ULONG action;
	APIRET rc = DosOpen("con", &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS, 0xc2, nullptr);
	if (rc == ERROR_TOO_MANY_OPEN_FILES && os2_raise_max_handles())
		rc = DosOpen("con", &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS, 0xc2, nullptr);
	if (rc)
		return report_os2(rc, mayfail, "can't open device 'con': %s");
	// The system may have given out the wanted number by itself; duplicating and then closing h
	// would close the target.
	if (h == target)
		return true;
	bool ok = os2_dup_handle_to(h, target, mayfail);
	os2_close_handle(h);
	return ok;
}

void os2_close_handle(HFILE h)
{
	APIRET rc = DosClose(h);
	if (rc)
		internal(file_line, "DosClose(%lu) returned an error: %lu", h, rc);
}

void os2_enter_crit_sec(void)
{
	APIRET rc = DosEnterCritSec();
	if (rc)
		internal(file_line, "DosEnterCritSec returned an error: %lu", rc);
}

void os2_exit_crit_sec(void)
{
	APIRET rc = DosExitCritSec();
	if (rc)
		internal(file_line, "DosExitCritSec returned an error: %lu", rc);
}

// Kills a thread and returns once it has ended, so that the caller may free what the thread used.
// The caller must not hold a lock which that thread could need before it can die.
void os2_kill_thread(TID tid, bool accept_invalid)
{
	// Thread creation takes the same mutex, so no kill overlaps with the start of an I/O thread.
	mutex_lock(&thread_spawn_mutex);
	os2_enter_crit_sec();
	APIRET rc = DosKillThread(tid);
	os2_exit_crit_sec();
	if (rc) {
		// The thread may have ended by itself; a caller that allows for this passes accept_invalid
		// and there is nothing left to wait for.
		if (rc == ERROR_INVALID_THREADID && accept_invalid) {
			mutex_unlock(&thread_spawn_mutex);
			return;
		}
		internal(file_line, "DosKillThread (%lu) returned an error: %lu", tid, rc);
	}
	// Waited for after unlocking: the thread may first need a handle lock whose holder is about
	// to start a thread.
	mutex_unlock(&thread_spawn_mutex);
	// An invalid id here means that the thread was gone before the wait began, which is the wanted
	// state.
	rc = DosWaitThread(&tid, DCWW_WAIT);
	if (rc && rc != ERROR_INVALID_THREADID)
		internal(file_line, "DosWaitThread returned an error: %lu", rc);
}

// ---------------------------------------------------------------- handle objects

void os_init_handle(os_handle *h, HFILE hf, unsigned type, uint32_t flags)
{
	// Only these fields are set; the rest must be zero already, as mem_calloc leaves them in
	// os_alloc_handle. A zero thread id means that a block has no thread yet.
	h->h = hf;
	h->type = (uint8_t)type;
	h->flags = flags;
	list_init(&h->rd.wait_list);
	list_init(&h->ms.wait_list);
	list_init(&h->wr.wait_list);
	// The back pointers let an I/O thread, which is given only its block, find the handle.
	h->rd.handle = h->ms.handle = h->wr.handle = h;
	obj_registry_insert(OBJ_TYPE_HANDLE, h, file_line);
}

// Takes ownership of hf: when the object cannot be allocated, hf is closed before null is
// returned, so a caller must not close it again.
os_handle *os_alloc_handle(HFILE hf, uint32_t flags, char drive, mayfail_t mayfail)
{
	ULONG type, attribute;
	APIRET rc = DosQueryHType(hf, &type, &attribute);
	if (rc)
		internal(file_line, "DosQueryHType returned an error: %lu", rc);
	os_handle *h = static_cast<os_handle *>(mem_calloc(sizeof(os_handle), mayfail));
	if (!h) {
		os2_close_handle(hf);
		return nullptr;
	}
	h->drive = drive;
	// Disk files lose the nonblocking flag, so os_read and os_write_through transfer them directly
	// and start no I/O thread for them.
	if ((uint8_t)type == OS_HANDLE_FILE)
		flags &= ~(uint32_t)OS_O_NONBLOCK;
	os_init_handle(h, hf, type, flags);
	return h;
}

os_handle *os_open(dir_handle_t dir, const char *path, uint32_t flags, int mode, mayfail_t mayfail)
{
	// Each open first frees the handles whose deferred output has finished, so that they do not
	// pile up.
	os_free_closed_handles();
	char *full = os_join_paths(dir, path, false, mayfail);
	if (!full)
		return nullptr;
	ULONG action;
	if (flags & OS_O_CREAT)
		action = OPEN_ACTION_CREATE_IF_NEW | (flags & OS_O_EXCL ? OPEN_ACTION_FAIL_IF_EXISTS : flags & OS_O_TRUNC ? OPEN_ACTION_REPLACE_IF_EXISTS : OPEN_ACTION_OPEN_IF_EXISTS);
	else
		action = flags & OS_O_EXCL ? 0 : flags & OS_O_TRUNC ? OPEN_ACTION_REPLACE_IF_EXISTS : OPEN_ACTION_OPEN_IF_EXISTS;
	// The permission bits of a new file are kept as given (cache files are private).
	ULONG attribute = (mode & 0222 ? FILE_NORMAL : FILE_READONLY) | FILE_MODE(mode);
	ULONG open_mode = (flags & OS_O_ACCMODE) | OPEN_SHARE_DENYNONE | OPEN_FLAGS_NOINHERIT;
	HFILE hf;
	ULONG result_action;
	APIRET rc;
	// At most two rounds: the second comes only after running out of handles and raising the
	// limit.
	for (int attempt = 0;; attempt++) {
		if (os2_DosOpenL) {
			size_t len = strlen(full) + 1;
			char stack_copy[512];
			char *name = len <= sizeof stack_copy ? stack_copy : static_cast<char *>(os2_alloc_buffer(len));
			if (!name) {
				fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory for file name buffer (%llu bytes)", (unsigned long long)len);
				mem_free(full);
				return nullptr;
			}
			memcpy(name, full, len);
			rc = os2_DosOpenL(name, &hf, &result_action, 0, attribute, action, open_mode, nullptr);
			if (name != stack_copy)
				os2_free_buffer(name);
		} else {
			rc = DosOpen(full, &hf, &result_action, 0, attribute, action, open_mode, nullptr);
		}
		if (rc != ERROR_TOO_MANY_OPEN_FILES || attempt || !os2_raise_max_handles())
			break;
	}
	if (rc) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't open file '%s': %s", full, error_decode(e));
		mem_free(full);
		return nullptr;
	}
	// The first letter of the joined path is kept as the drive for os_fstatvfs. From here on
	// os_alloc_handle is responsible for hf.
	os_handle *h = os_alloc_handle(hf, flags, full[0], mayfail);
	mem_free(full);
	return h;
}

bool os_pipe(os_handle *result[2], int nonblock, mayfail_t mayfail)
{
	os_free_closed_handles();
	HFILE r, w;
	APIRET rc;
	for (int attempt = 0;; attempt++) {
		// The critical section stops the other threads of the process between creating the pipe
		// and marking its ends, so none of them can start a child that inherits an end. An
		// inherited write end would keep the reader from seeing the end of the data.
		os2_enter_crit_sec();
		rc = DosCreatePipe(&r, &w, OS2_IO_BUFFER_SIZE);
		if (!rc) {
			os2_set_inherit(r, false);
			os2_set_inherit(w, false);
		}
		os2_exit_crit_sec();
		if (rc != ERROR_TOO_MANY_OPEN_FILES || attempt || !os2_raise_max_handles())
			break;
	}
	if (rc)
		return report_os2(rc, mayfail, "can't create pipe: %s");
	// Bit 0 of nonblock is for the read end and bit 1 for the write end, so 3 makes both
	// nonblocking.
	result[0] = os_alloc_handle(r, OS_O_RDONLY | (nonblock & 1 ? OS_O_NONBLOCK : 0), 0, mayfail);
	// os_alloc_handle has already closed r, which leaves only w to close.
	if (!result[0]) {
		os2_close_handle(w);
		return false;
	}
	result[1] = os_alloc_handle(w, OS_O_WRONLY | (nonblock & 2 ? OS_O_NONBLOCK : 0), 0, mayfail);
	// Here w is closed already, and r belongs to result[0], so closing that object is enough.
	if (!result[1]) {
		os_close(result[0]);
		return false;
	}
	return true;
}

unsigned os_n_std_handles(void)
{
	return n_std_handles;
}

os_handle *os_get_std_handle(unsigned i)
{
	if (i >= n_std_handles || !std_handles)
		internal(file_line, "os_get_std_handle: invalid handle %u", i);
	return std_handles[i];
}

uint32_t os_handle_to_number(os_handle *h)
{
	return h->h;
}

os_handle *os_number_to_handle(uintptr_t number, bool socket, mayfail_t mayfail)
{
	// A socket number means something only to the TCP/IP stack, so it is refused when the stack is
	// not loaded and never taken for a file handle.
	if (socket && os2_tcpip_loaded())
		return os_alloc_socket_handle((int)number, mayfail);
	if (socket) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail, "TCP/IP is not installed");
		return nullptr;
	}
	return os_alloc_handle((HFILE)number, OS_O_RDWR, 0, mayfail);
}

// ---------------------------------------------------------------- I/O threads

namespace {

// Called with the lock held and signals blocked; returns with both undone. It says nothing about
// why the event was posted, so the calling loop locks again and tests the state anew.
void event_wait(os_handle *h, io_block *b, sig_state_t *s)
{
	ULONG count;
	APIRET rc = DosResetEventSem(b->event, &count);
	if (rc && rc != ERROR_ALREADY_RESET)
		internal(file_line, "DosResetEventSem returned an error: %lu", rc);
	// Under the lock, with the state that makes the thread wait: whoever
	// changes that state next takes the lock after this, sees the flag and
	// posts, so the post comes after the reset and ends the wait below.
	b->thread_waits = 1;
	handle_unlock(h);
	os_unblock_signals(s);
	do
		rc = DosWaitEventSem(b->event, SEM_INDEFINITE_WAIT);
	while (rc == ERROR_INTERRUPT || rc == ERROR_TIMEOUT);
	if (rc)
		internal(file_line, "DosWaitEventSem returned an error: %lu", rc);
}

// Wakes the executions waiting on a block's list, if any, and releases the
// handle's lock: a ring's thread does this after every transfer, and mostly
// no one waits.
void wake_waiters(os_handle *h, struct list *wait_list)
{
	// The wake-up takes over the held lock and releases it, so the lock is free on return in both
	// cases and the caller must not unlock it.
	if (list_is_empty(wait_list))
		handle_unlock(h);
	else
		os_hooks.iomux_wake_up(wait_list, handle_mutex(h), 0);
}

// A finished thread stays here until os2_stop_io_thread kills it, so the id in its block remains
// valid until then. It must give up the lock first, since whoever frees the handle needs it.
[[noreturn]] void park(os_handle *h, sig_state_t *s)
{
	handle_unlock(h);
	os_unblock_signals(s);
	for (;;)
		DosSleep(SEM_INDEFINITE_WAIT);
}

// One key press: the keyboard is polled every 5 ms (a waiting read could not be killed).
APIRET read_keyboard_packet(int32_t packet[8])
{
	KBDKEYINFO key;
	sig_state_t s;
	APIRET rc;
	for (;;) {
		memset(&key, 0, sizeof key);
		os_block_signals(&s);
		rc = KbdCharIn(&key, IO_NOWAIT, 0);
		os_unblock_signals(&s);
		if (rc)
			return rc;
		// Character and scan code both zero means that no key was waiting; an extended key may
		// have a zero character but still has a scan code.
		if (key.chChar || key.chScan)
			break;
		DosSleep(5);
	}
	// A keyboard packet is marked 1 in its first word, followed by scan code, character, shift
	// state and code page; unused words are zero. A failed code page query makes the whole read
	// fail.
	memset(packet, 0, 8 * sizeof(int32_t));
	packet[0] = 1;
	packet[1] = key.chScan;
	packet[2] = key.chChar;
	packet[3] = key.fsState;
	USHORT cp;
	os_block_signals(&s);
	rc = KbdGetCp(0, &cp, 0);
	os_unblock_signals(&s);
	if (!rc)
		packet[4] = cp;
	return rc;
}

// A button counts as down with or without motion.
uint8_t mouse_buttons(USHORT fs)
{
	// Each pair of bits stands for one button, and either bit counts. For example, fs = 0x0A has a
	// bit in the first pair and one in the second, which gives 1 | 2 = 3.
	return (uint8_t)((fs & 0x06 ? 1 : 0) | (fs & 0x18 ? 2 : 0) | (fs & 0x60 ? 4 : 0));
}

// Serves the keyboard or stream block and the mouse block alike. Each round looks at the state
// under the lock, releases it for the blocking transfer and takes it again to store the result, so
// that readers are never held up by a slow device.
void os2_read_thread(ULONG arg)
{
	on_io_thread = true;
	io_block *b = reinterpret_cast<io_block *>(arg);
	os_handle *h = b->handle;
	if (b != &h->rd && b != &h->ms)
		internal(file_line, "os2_read_thread: invalid pointer %p, %p", static_cast<void *>(b), static_cast<void *>(h));
	sig_state_t s;
	for (;;) {
		os_block_signals(&s);
		handle_lock(h);
		// Cleared on every round, since the thread is running again whichever way the wait ended;
		// a flag left set would cause needless posts.
		b->thread_waits = 0;
		if (b->error || b->end)
			park(h, &s);
		if (b->packet_mode) {
			// A block holds a single packet, so nothing more is read until take_packet has emptied
			// it.
			if (b->packet_ready) {
				event_wait(h, b, &s);
				continue;
			}
			handle_unlock(h);
			os_unblock_signals(&s);
			int32_t packet[8];
			MOUEVENTINFO event;
			APIRET rc;
			if (b == &h->rd) {
				rc = read_keyboard_packet(packet);
			} else {
				USHORT wait = MOU_WAIT;
				rc = MouReadEventQue(&event, &wait, b->mouse_handle);
			}
			os_block_signals(&s);
			handle_lock(h);
			if (rc) {
				b->error = rc;
			} else {
				if (b == &h->ms) {
					memset(packet, 0, sizeof packet);
					packet[0] = 2;
					packet[1] = event.col;
					packet[2] = event.row;
					// Word 3 holds the buttons before this event and word 4 those after it, so the
					// old state must be stored before it is replaced. With the first button held
					// and then released, the words are 1 and 0.
					packet[3] = b->mouse_buttons;
					b->mouse_buttons = mouse_buttons(event.fs);
					packet[4] = b->mouse_buttons;
					packet[7] = b->full_screen;
				}
				memcpy(b->packet, packet, sizeof packet);
				b->packet_ready = 1;
			}
			// Mouse packets wake the read list too, because iomux_register_wait puts every reader
			// there. The call releases the lock.
			os_hooks.iomux_wake_up(&h->rd.wait_list, handle_mutex(h), 0);
			os_unblock_signals(&s);
			continue;
		}
		// A full ring must be handled before the sizes are computed: its start equals its end,
		// which below would look like an empty ring.
		if (b->count == OS2_IO_BUFFER_SIZE) {
			event_wait(h, b, &s);
			continue;
		}
		// Finds the first free stretch that does not cross the end of the ring. In a ring of 100
		// bytes, start 90 and count 20 give end 10 and room for 80; start 10 and count 20 give end
		// 30 and room for 70, and the 10 bytes before start are left for a later round.
		uint32_t end = (b->start + b->count) % OS2_IO_BUFFER_SIZE;
		uint32_t len = b->start > end ? b->start - end : OS2_IO_BUFFER_SIZE - end;
		handle_unlock(h);
		os_unblock_signals(&s);
		ULONG actual;
		// Reading without the lock works because only this thread fills the ring: a reader moves
		// start forward and lowers count by the same amount, so end stays where it is.
		APIRET rc = DosRead(h->h, b->ring + end, len, &actual);
		os_block_signals(&s);
		handle_lock(h);
		// A read of zero bytes is the end of the stream. Error and end are final for this thread,
		// which parks on the next round.
		if (rc)
			b->error = rc;
		else if (!actual)
			b->end = 1;
		else
			b->count += actual;
		wake_waiters(h, &h->rd.wait_list);
		os_unblock_signals(&s);
	}
}

// Empties the ring that threaded_write fills. It runs until an error or until os_free_handle sets
// end, and then parks; it never frees the handle itself.
void os2_write_thread(ULONG arg)
{
	on_io_thread = true;
	io_block *b = reinterpret_cast<io_block *>(arg);
	os_handle *h = b->handle;
	sig_state_t s;
	for (;;) {
		os_block_signals(&s);
		handle_lock(h);
		b->thread_waits = 0;
		// With end set and no error, bytes still in the ring are written first. An error makes
		// them undeliverable, so they are dropped.
		if ((b->error || !b->count) && b->end) {
			// Stop: the ring is drained (or can never be); hand the handle to the reaper.
			b->count = 0;
			if (b->close_when_drained)
				os2_close_handle(h->h);
			// Taken while the handle's lock is held, the same order as in os_free_handle. From the
			// moment the handle is on drained_list another thread may start to free it, but
			// os2_kill_thread waits until this one has parked.
			mutex_lock(&close_mutex);
			list_del(&h->close_link);
			list_init_add(&drained_list, &h->close_link);
			mutex_unlock(&close_mutex);
			park(h, &s);
		}
		if (b->error)
			park(h, &s);
		if (!b->count) {
			event_wait(h, b, &s);
			continue;
		}
		// One write covers at most the bytes up to the end of the ring. In a ring of 100 bytes,
		// start 90 and count 20 give a write of 10, and the other 10 follow from offset 0 in the
		// next round.
		uint32_t len = b->count < OS2_IO_BUFFER_SIZE - b->start ? b->count : OS2_IO_BUFFER_SIZE - b->start;
		handle_unlock(h);
		os_unblock_signals(&s);
		ULONG actual;
		// The bytes being written still count as used, so threaded_write cannot overwrite them
		// while the lock is free.
		APIRET rc = DosWrite(h->h, b->ring + b->start, len, &actual);
		os_block_signals(&s);
		handle_lock(h);
		if (rc) {
			b->error = rc;
		} else {
			// A write may take fewer bytes than asked; only the accepted ones leave the ring.
			b->start = (b->start + actual) % OS2_IO_BUFFER_SIZE;
			b->count -= actual;
			// An empty ring fills from its start again, so that the next
			// transfer takes it whole rather than in two parts.
			if (!b->count)
				b->start = 0;
		}
		// Waiters registered on a full ring: woken once it has drained to
		// half, so that a writer refills it in one go while the rest is
		// written, instead of every transfer waking it for a few bytes.
		if (rc || b->count <= OS2_IO_BUFFER_SIZE / 2)
			wake_waiters(h, &h->wr.wait_list);
		else
			handle_unlock(h);
		os_unblock_signals(&s);
	}
}

// Leaves ring, event, thread and mouse_handle alone: those are resources, and release_block has to
// give them back.
void reset_block(io_block *b)
{
	b->end = 0;
	b->error = 0;
	b->count = 0;
	b->start = 0;
	b->packet_ready = 0;
	b->mouse_buttons = 0;
	b->thread_waits = 0;
}

// Called with the handle's lock held, so the new thread stops at its first handle_lock until the
// block is complete. On failure everything acquired here is given back and the block can be
// started again later.
bool os2_start_io_thread(os_handle *h, io_block *b, PFNTHREAD fn, mayfail_t mayfail)
{
	reset_block(b);
	// The mode is copied into the block, so a running thread keeps the one it was started with;
	// switching modes means stopping the threads. In packet mode the ring is not allocated.
	b->packet_mode = h->packet_mode;
	if (!b->packet_mode) {
		b->ring = static_cast<uint8_t *>(os2_alloc_buffer(OS2_IO_BUFFER_SIZE));
		if (!b->ring) {
			fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory for i/o buffer (%llu bytes)", (unsigned long long)OS2_IO_BUFFER_SIZE);
			return false;
		}
	}
	APIRET rc = DosCreateEventSem(nullptr, &b->event, 0, 0);
	if (rc) {
		report_os2(rc, mayfail, "DosCreateEventSem failed: %s");
	} else {
		if (b == &h->ms) {
			TIB *tib;
			PIB *pib;
			rc = DosGetInfoBlocks(&tib, &pib);
			if (rc)
				fatal("DosGetInfoBlocks returned an error: %s", error_decode(error_from_os2(ERROR_CLASS_SYSTEM, rc)));
			// Stored once at the start and sent along in the last word of each mouse packet.
			b->full_screen = pib->pib_ultype == 0;
			HMOU mouse;
			USHORT mask = 0x7f;
			if ((rc = MouOpen(nullptr, &mouse))) {
				report_os2(rc, mayfail, "MouOpen returned an error: %s");
			} else {
				// Recorded before the event mask is set, so that the cleanup below closes the
				// mouse also when setting the mask fails.
				b->mouse_handle = mouse;
				if ((rc = MouSetEventMask(&mask, mouse)))
					report_os2(rc, mayfail, "MouSetEventMask returned an error: %s");
			}
		}
		if (!rc) {
			mutex_lock(&thread_spawn_mutex);
			rc = DosCreateThread(&b->thread, fn, reinterpret_cast<ULONG>(b), STACK_COMMITTED, 65536);
			mutex_unlock(&thread_spawn_mutex);
			if (!rc)
				return true;
			// Restored to zero, since a nonzero id is what the os2_ensure functions take for a
			// running thread.
			b->thread = 0;
			report_os2(rc, mayfail, "can't spawn i/o thread: %s");
		}
		if (b->mouse_handle) {
			MouClose(b->mouse_handle);
			b->mouse_handle = 0;
		}
		close_event(b->event);
		b->event = 0;
	}
	if (b->ring) {
		os2_free_buffer(b->ring);
		b->ring = nullptr;
	}
	return false;
}

// The resources of a block whose thread has been stopped.
void release_block(io_block *b)
{
	// The thread must have ended, since it may otherwise still use the ring or the event freed
	// here. Each field is cleared so that the block can be started again.
	b->thread = 0;
	if (b->ring) {
		os2_free_buffer(b->ring);
		b->ring = nullptr;
	}
	close_event(b->event);
	b->event = 0;
	if (b->mouse_handle) {
		MouClose(b->mouse_handle);
		b->mouse_handle = 0;
	}
}

void os2_stop_io_thread(io_block *b)
{
	os2_kill_thread(b->thread, false);
	release_block(b);
}

} // namespace

bool os2_ensure_read_thread(os_handle *h, mayfail_t mayfail)
{
	// The caller holds the handle's lock, which keeps two callers from both finding no thread and
	// starting one each.
	return h->rd.thread || os2_start_io_thread(h, &h->rd, os2_read_thread, mayfail);
}

bool os2_ensure_mouse_thread(os_handle *h, mayfail_t mayfail)
{
	return h->ms.thread || os2_start_io_thread(h, &h->ms, os2_read_thread, mayfail);
}

bool os2_ensure_write_thread(os_handle *h, mayfail_t mayfail)
{
	return h->wr.thread || os2_start_io_thread(h, &h->wr, os2_write_thread, mayfail);
}

// Called with the handle's lock held and returns with it released; callers lock again and test
// packet_mode once more. Despite its name it serves both directions: it stops the reading threads,
// so that the next os2_ensure call starts them in the mode now set in the handle. The write thread
// is not touched.
void os2_terminate_packet_mode(os_handle *h)
{
	// The threads are killed here but waited for with the lock released: a thread that has just
	// finished a transfer needs the lock before its kill can take effect.
	TID threads[2] = { h->rd.thread, h->ms.thread };
	handle_unlock(h);
	for (TID t : threads)
		if (t)
			os2_kill_thread(t, false);
	handle_lock(h);
	// Unread stream bytes, a packet not yet taken and any earlier error or end are all discarded
	// here.
	for (io_block *b : { &h->rd, &h->ms }) {
		if (b->thread)
			release_block(b);
		reset_block(b);
	}
	// Waiters may be waiting for data of the old mode, so they are woken to look again. This call
	// also releases the lock.
	os_hooks.iomux_wake_up(&h->rd.wait_list, handle_mutex(h), 1);
}

// Stops the handle's threads and frees the object, except when the write thread still has bytes to
// deliver: then the handle goes to draining_list and is freed later by os_free_closed_handles. The
// caller must not use h afterwards in either case, and no one may still be waiting on it.
void os_free_handle(os_handle *h, bool close)
{
	if (!list_is_empty(&h->rd.wait_list))
		internal(file_line, "os_free_handle: freeing handle when there are processes waiting for read");
	if (!list_is_empty(&h->wr.wait_list))
		internal(file_line, "os_free_handle: freeing handle when there are processes waiting for write");
	// Also done for a handle whose freeing is deferred; os_free_closed_handles registers it again
	// so that this removal is matched the second time.
	obj_registry_remove(OBJ_TYPE_HANDLE, h, file_line);
	if (h->rd.thread)
		os2_stop_io_thread(&h->rd);
	if (h->ms.thread)
		os2_stop_io_thread(&h->ms);
	if (h->wr.thread) {
		handle_lock(h);
		// No post is needed here: the thread waits only on an empty ring, so with bytes left it is
		// writing or about to look again and will then see end.
		if (h->wr.count && !h->wr.error) {
			h->wr.end = 1;
			// The thread closes the system handle itself, since it must stay open until the last
			// byte is written. The later os_free_handle call is therefore made with close false.
			h->wr.close_when_drained = close;
			mutex_lock(&close_mutex);
			list_init_add(&draining_list, &h->close_link);
			mutex_unlock(&close_mutex);
			handle_unlock(h);
			return;
		}
		// Unlocked before the kill, because os2_stop_io_thread waits for a thread that may need
		// this lock before it can die.
		handle_unlock(h);
		os2_stop_io_thread(&h->wr);
	}
	if (close && h->type == OS_HANDLE_SOCKET)
		os2_socket_close(h);
	else if (close)
		os2_close_handle(h->h);
	mem_free(h);
}

void os_close(os_handle *h)
{
	os_free_handle(h, true);
}

void os_free_closed_handles(void)
{
	// Before the multithreaded start, close_mutex and the lists are not initialized yet.
	if (!os_threads_initialized)
		return;
	for (;;) {
		mutex_lock(&close_mutex);
		if (list_is_empty(&drained_list)) {
			mutex_unlock(&close_mutex);
			return;
		}
		struct list *l = drained_list.prev;
		list_del(l);
		// Released before the handle is freed, since os_free_handle kills and waits for a thread,
		// and may itself take close_mutex.
		mutex_unlock(&close_mutex);
		os_handle *h = handle_of_close_link(l);
		obj_registry_insert(OBJ_TYPE_HANDLE, h, file_line);
		// The ring is empty now, so this second pass takes the path that stops the parked thread
		// and frees the memory. The system handle is not closed again.
		os_free_handle(h, false);
	}
}

void os_drain_std_output(void)
{
	// Pairs with the release stores that publish and withdraw the array; null means that there are
	// no standard handles to wait for.
	os_handle **handles = __atomic_load_n(&std_handles, __ATOMIC_ACQUIRE);
	if (!handles || on_io_thread)
		return;
	ULONG start = 0, now;
	DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &start, sizeof start);
	for (;;) {
		// Read without the handles' locks: the failing thread may hold one. A ring with an error
		// never empties; one whose thread waits for a lock held here empties no further, and the
		// wait ends with the time.
		bool pending = false;
		// Starts at 1 because handle 0 is the input and has nothing to deliver.
		for (uint32_t i = 1; i < n_std_handles; i++) {
			const io_block *b = &handles[i]->wr;
			if (__atomic_load_n(&b->count, __ATOMIC_ACQUIRE) && !__atomic_load_n(&b->error, __ATOMIC_ACQUIRE))
				pending = true;
		}
		// Gives up after 1000 ms, so a reader that has stopped cannot hold up the exit for good.
		// The unsigned difference stays right when the counter wraps: from 0xFFFFFF00 to 0xF0 it
		// is 496 ms.
		if (!pending || DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &now, sizeof now) || now - start >= 1000)
			return;
		DosSleep(1);
	}
}

// ---------------------------------------------------------------- reads and writes

[[gnu::noinline, gnu::cold]] int os_rw_failed(APIRET rc, bool write, mayfail_t mayfail)
{
	// Returns -1, the failure value of the transfer functions, so that a caller can return the
	// result directly.
	error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
	fatal_mayfail(e, mayfail, "can't %s handle: %s", write ? "write to" : "read from", error_decode(e));
	return -1;
}

namespace {

bool invalid(mayfail_t mayfail, const char *message)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), mayfail, "%s", message);
	return false;
}

bool not_supported(mayfail_t mayfail, const char *message)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), mayfail, "%s", message);
	return false;
}

bool size_overflow(mayfail_t mayfail)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail, "file size overflow");
	return false;
}

// Moves the handle's position and reports the new one; position is written only on success. The
// handle has a single position, so a caller that needs it for a later transfer must hold the lock
// across both.
bool os2_seek(os_handle *h, int64_t offset, ULONG whence, int64_t *position, mayfail_t mayfail)
{
	if (h->type == OS_HANDLE_SOCKET)
		return invalid(mayfail, "seek on socket is not supported");
	APIRET rc;
	if (os2_DosSetFilePtrL) {
		LONGLONG p;
		rc = os2_DosSetFilePtrL(h->h, offset, whence, &p);
		if (!rc)
			*position = p;
	} else {
		// The 32-bit call cannot express the offset: 2147483648 becomes negative when cast,
		// compares unequal and is refused before it could be cut short.
		if (offset != (int32_t)offset)
			return size_overflow(mayfail);
		ULONG p;
		rc = DosSetFilePtr(h->h, (LONG)offset, whence, &p);
		if (!rc)
			*position = p;
	}
	if (rc)
		return report_os2(rc, mayfail, "can't set handle position: %s");
	return true;
}

bool os2_set_file_size(os_handle *h, int64_t size, mayfail_t mayfail)
{
	if (h->type == OS_HANDLE_SOCKET)
		return invalid(mayfail, "set file size on socket is not supported");
	APIRET rc;
	if (os2_DosSetFileSizeL) {
		rc = os2_DosSetFileSizeL(h->h, size);
	} else {
		// The same 32-bit limit as in os2_seek, for systems without the long call.
		if (size != (int32_t)size)
			return size_overflow(mayfail);
		rc = DosSetFileSize(h->h, (ULONG)size);
	}
	if (rc)
		return report_os2(rc, mayfail, "can't set handle position: %s");
	return true;
}

// Under the handle's lock when multithreaded.
struct locked {
	os_handle *h;
	// The flag is read once, and the destructor goes by h, so the unlock always matches what was
	// done here. Before the multithreaded start no lock is taken.
	explicit locked(os_handle *handle) : h(os_threads_initialized ? handle : nullptr)
	{
		if (h)
			handle_lock(h);
	}
	~locked()
	{
		if (h)
			handle_unlock(h);
	}
};

// Takes bytes from the ring and does not wait for more. Returns the number of bytes, 0 at the end
// of the stream, -2 when nothing has arrived yet and -1 on an error.
int threaded_read(os_handle *h, char *buffer, int size, mayfail_t mayfail)
{
	handle_lock(h);
	// The handle was last used for console packets. Its threads are stopped and the mode is tested
	// again, because the lock was free in between.
	while (h->packet_mode) {
		h->packet_mode = 0;
		os2_terminate_packet_mode(h);
		handle_lock(h);
	}
	if (!os2_ensure_read_thread(h, mayfail)) {
		handle_unlock(h);
		return -1;
	}
	io_block *b = &h->rd;
	if (b->count) {
		// One call returns at most the stretch up to the end of the ring, which may be less than
		// is buffered: in a ring of 100 bytes with start 90 and count 20, two calls return 10
		// bytes each.
		uint32_t n = b->count < OS2_IO_BUFFER_SIZE - b->start ? b->count : OS2_IO_BUFFER_SIZE - b->start;
		if ((uint32_t)size < n)
			n = (uint32_t)size;
		memcpy(buffer, b->ring + b->start, n);
		// Start and count must change by the same amount, and start must not go back to 0 on an
		// empty ring as the write thread does: the read thread may be reading into the place
		// computed from their sum.
		b->start = (b->start + n) % OS2_IO_BUFFER_SIZE;
		b->count -= n;
		// The thread waits only on a full ring, and says so: a ring with
		// room that it has not waited for it sees when it looks again.
		if (b->thread_waits) {
			b->thread_waits = 0;
			post_event(b->event);
		}
		handle_unlock(h);
		return (int)n;
	}
	// Reached only with an empty ring, so bytes that came in before an error or the end are
	// delivered first. The error stays in the block and later reads report it again.
	if (b->error) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, b->error);
		handle_unlock(h);
		fatal_mayfail(e, mayfail, "can't read handle: %s", error_decode(e));
		return -1;
	}
	bool end = b->end;
	handle_unlock(h);
	return end ? 0 : -2;
}

// Queues bytes for the write thread and returns how many fitted, or -2 when the ring is full.
// Success means queued, not written: a failure of the device is reported by a later call.
int threaded_write(os_handle *h, const char *buffer, int size, mayfail_t mayfail)
{
	handle_lock(h);
	error_value e;
	// The failure is caught in e and not passed on, since the direct write below takes its place.
	if (!os2_ensure_write_thread(h, &e)) {
		// No thread (at the descriptor or thread limit, say): the caller
		// writes, at most an atomic pipe write, which waits only until the
		// pipe has room. Nothing is queued, since queued bytes mean a
		// running thread.
		handle_unlock(h);
		return os_transfer(h, const_cast<char *>(buffer), size < 4096 ? size : 4096, true, mayfail);
	}
	io_block *b = &h->wr;
	if (b->error) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, b->error);
		handle_unlock(h);
		fatal_mayfail(e, mayfail, "can't write handle: %s", error_decode(e));
		return -1;
	}
	if (b->count == OS2_IO_BUFFER_SIZE) {
		handle_unlock(h);
		return -2;
	}
	// The free stretch is computed as in os2_read_thread, so a write that reaches the end of the
	// ring is cut there and the caller sends the rest with another call.
	uint32_t end = (b->start + b->count) % OS2_IO_BUFFER_SIZE;
	uint32_t n = b->start > end ? b->start - end : OS2_IO_BUFFER_SIZE - end;
	if ((uint32_t)size < n)
		n = (uint32_t)size;
	memcpy(b->ring + end, buffer, n);
	b->count += n;
	// Only a thread that waits on the empty ring is posted: one that is
	// still writing finds these bytes when it looks again. Posted once the
	// lock is free, so that the woken thread does not wait again for it at
	// once; the thread set its flag and reset its event under the lock
	// before it waits, so the post is never lost. The thread stops only
	// when the handle is freed, never during a write to it.
	bool wake = b->thread_waits;
	b->thread_waits = 0;
	// Copied while the lock is held, because the block is not to be read after unlocking.
	HEV ev = b->event;
	handle_unlock(h);
	if (wake)
		post_event(ev);
	return (int)n;
}

} // namespace

// Sockets go to the stack, nonblocking handles to the ring of their read thread, and everything
// else is read directly in the calling thread. Only the second way returns -2 here without
// touching the device.
int os_read(os_handle *h, char *buffer, int size, mayfail_t mayfail)
{
	if ((h->flags & OS_O_ACCMODE) == OS_O_WRONLY) {
		invalid(mayfail, "attempting to read from write-only handle");
		return -1;
	}
	if (h->type == OS_HANDLE_SOCKET)
		return os2_socket_read(h, buffer, size, mayfail);
	if (h->flags & OS_O_NONBLOCK)
		return threaded_read(h, buffer, size, mayfail);
	// Holding the lock keeps a seek and its transfer, made elsewhere under the same lock, from
	// being split by this read.
	locked l(h);
	return os_transfer(h, buffer, size, false, mayfail);
}

int os_write_through(os_handle *h, const char *buffer, int size, mayfail_t mayfail)
{
	if ((h->flags & OS_O_ACCMODE) == OS_O_RDONLY) {
		invalid(mayfail, "attempting to write to read-only handle");
		return -1;
	}
	if (h->type == OS_HANDLE_SOCKET)
		return os2_socket_write(h, buffer, size, mayfail);
	// Character devices are written directly even when they are nonblocking, so console output
	// does not pass through a ring.
	if ((h->flags & OS_O_NONBLOCK) && h->type != OS_HANDLE_CHAR_DEVICE)
		return threaded_write(h, buffer, size, mayfail);
	if (h->type == OS_HANDLE_FILE && (h->flags & OS_O_APPEND)) {
		locked l(h);
		// Appending is a seek to the end followed by a write. Without the lock around both, two
		// threads could find the same end and one would overwrite the other.
		int64_t p;
		if (!os2_seek(h, 0, FILE_END, &p, mayfail))
			return -1;
		return os_transfer(h, const_cast<char *>(buffer), size, true, mayfail);
	}
	return os_transfer(h, const_cast<char *>(buffer), size, true, mayfail);
}

// A read or write at offset: a seek and the transfer under the handle's lock.
static int positioned_rw(os_handle *h, char *buffer, int size, int64_t offset, bool write, mayfail_t mayfail)
{
	if (h->type == OS_HANDLE_SOCKET) {
		not_supported(mayfail, "seek operation on socket");
		return -1;
	}
	// The lock spans both steps, so that no other locked seek or read can move the position
	// between them.
	locked l(h);
	int64_t p;
	if (!os2_seek(h, offset, FILE_BEGIN, &p, mayfail))
		return -1;
	return os_transfer(h, buffer, size, write, mayfail);
}

int os_pread(os_handle *h, char *buffer, int size, int64_t offset, mayfail_t mayfail)
{
	return positioned_rw(h, buffer, size, offset, false, mayfail);
}

int os_pwrite(os_handle *h, const char *buffer, int size, int64_t offset, mayfail_t mayfail)
{
	return positioned_rw(h, const_cast<char *>(buffer), size, offset, true, mayfail);
}

bool os_lseek(os_handle *h, unsigned mode, int64_t offset, int64_t *result, mayfail_t mayfail)
{
	if (h->type == OS_HANDLE_SOCKET)
		return not_supported(mayfail, "seek operation on socket");
	locked l(h);
	// Modes 0 to 2 are passed on unchanged as the system's own origin values for start, current
	// position and end.
	switch (mode) {
		case 0:
		case 1:
		case 2:
			return os2_seek(h, offset, mode, result, mayfail);
		case 3: {
			// The whole file is data; the position stays where it was.
			int64_t here, size;
			// Finds the size by seeking to the end, and then goes back to the remembered position.
			// For a size of 100, offset 40 gives 40 and offset 250 gives 100.
			if (!os2_seek(h, 0, FILE_CURRENT, &here, mayfail) || !os2_seek(h, 0, FILE_END, &size, mayfail) || !os2_seek(h, here, FILE_BEGIN, &here, mayfail))
				return false;
			*result = offset < size ? offset : size;
			return true;
		}
		case 4:
			// With the whole file taken as data, the only hole is at its end, whatever offset was
			// given.
			return os2_seek(h, 0, FILE_END, result, mayfail);
		default:
			internal(file_line, "os_lseek: unsupported mode %u", mode);
	}
}

bool os_ftruncate(os_handle *h, int64_t size, mayfail_t mayfail)
{
	if (h->type == OS_HANDLE_SOCKET)
		return not_supported(mayfail, "ftruncate operation on socket");
	locked l(h);
	int64_t current, p;
	if (!os2_seek(h, 0, FILE_END, &current, mayfail))
		return false;
	// Shrinking sets the size directly; growing takes the other way below, and an equal size
	// changes nothing.
	if (current > size)
		return os2_set_file_size(h, size, mayfail);
	if (current < size) {
		// Grows the file by writing one zero as its last byte: from 100 to 4096 bytes, the write
		// goes to offset 4095. The size is then at least 1, so size - 1 is not negative.
		if (!os2_seek(h, size - 1, FILE_BEGIN, &p, mayfail))
			return false;
		char zero = 0;
		ULONG actual;
		APIRET rc = DosWrite(h->h, &zero, 1, &actual);
		// A write that succeeds but stores nothing means that the disk is full, so it is turned
		// into that error.
		if (!rc && actual != 1)
			rc = 112; // ERROR_DISK_FULL
		if (rc)
			return report_os2(rc, mayfail, "extern file: %s");
	}
	return true;
}

bool os_fallocate(os_handle *h, int64_t offset, int64_t length, mayfail_t mayfail)
{
	if (h->type == OS_HANDLE_SOCKET)
		return not_supported(mayfail, "fallocate operation on socket");
	// Written as a subtraction because offset + length could itself overflow; after this test the
	// sums below are in range. The function never shrinks a file: offset 100 and length 50 grow
	// one of 120 bytes to 150 and leave one of 200 alone.
	if (offset < 0 || length < 0 || offset > INT64_MAX - length)
		return size_overflow(mayfail);
	locked l(h);
	int64_t size;
	if (!os2_seek(h, 0, FILE_END, &size, mayfail))
		return false;
	// The file becomes at least offset + length long, also when it is shorter than offset.
	if (size < offset + length)
		return os2_set_file_size(h, offset + length, mayfail);
	return true;
}

bool os_clone_range(os_handle *, int64_t, os_handle *, int64_t, int64_t, mayfail_t mayfail)
{
	return not_supported(mayfail, "clone not supported");
}

bool os_fsync(os_handle *h, unsigned mode, mayfail_t mayfail)
{
	// The handle may be null for modes above 1, since only modes 0 and 1 use it further down.
	if (h && h->type == OS_HANDLE_SOCKET)
		return not_supported(mayfail, "fsync operation on socket");
	ULONG version[2];
	// On a system that reports major version 20 with a minor version up to 39 no flush is
	// requested, and the call succeeds at once.
	if (!DosQuerySysInfo(QSV_VERSION_MAJOR, QSV_VERSION_MINOR, version, sizeof version) && version[0] == 20 && version[1] <= 39)
		return true;
	// Modes 0 and 1 flush this one handle; higher modes pass all ones, which flushes the buffers
	// of every file of the process.
	APIRET rc = DosResetBuffer(mode <= 1 ? h->h : 0xFFFFFFFFUL);
	if (rc)
		return report_os2(rc, mayfail, "can't flush buffers: %s");
	return true;
}

// ---------------------------------------------------------------- waits on handles

void iomux_register_wait(os_handle *h, int direction, mutex **mutex_to_lock, struct list *entry)
{
	io_block *b = direction ? &h->wr : &h->rd;
	mutex *m = handle_mutex(h);
	mutex_lock(m);
	*mutex_to_lock = m;
	// The entry is linked before the state is tested, both under the lock. A transfer that
	// finishes in between has to wait for the lock and then finds the entry, so no wake-up is
	// lost.
	list_init_add(&b->wait_list, entry);
	if (h->type == OS_HANDLE_SOCKET) {
		mutex_unlock(m);
		// Called after unlocking; readiness of a socket is tracked by the socket layer and not by
		// the ring fields below.
		os2_socket_register_wait(h, direction);
		return;
	}
	bool ready;
	// Errors and the end count as ready, so that the waiter wakes and its next read reports them.
	// The mouse block is tested too, since both kinds of packet use the read list.
	if (!direction)
		ready = h->rd.count || h->rd.packet_ready || h->rd.error || h->rd.end || h->ms.count || h->ms.packet_ready || h->ms.error || h->ms.end;
	else
		ready = h->wr.count < OS2_IO_BUFFER_SIZE || h->wr.error;
	// The wake-up releases the lock; the other branch has to do it itself.
	if (ready)
		os_hooks.iomux_wake_up(&b->wait_list, m, 1);
	else
		mutex_unlock(m);
}

void iomux_never(mutex **mutex_to_lock, struct list *entry)
{
	*mutex_to_lock = address_get_mutex(nullptr, 0);
	// The entry is linked only to itself and stands on no list, so no wake-up ever reaches it.
	entry->next = entry->prev = entry;
}

bool iomux_directory_handle_alloc(dir_handle_t, iomux_directory_handle **, mayfail_t mayfail)
{
	return not_supported(mayfail, "directory monitoring not supported");
}

bool iomux_directory_handle_wait(iomux_directory_handle *, unsigned long, mutex **, struct list *)
{
	// Cannot be reached in a correct program, since iomux_directory_handle_alloc never hands out a
	// handle; the same holds for the free function.
	internal(file_line, "iomux_directory_handle_wait: the system doesn't support directory monitoring");
}

void iomux_directory_handle_free(iomux_directory_handle *)
{
	internal(file_line, "iomux_directory_handle_free: the system doesn't support directory monitoring");
}

// The select thread runs from here: it needs the allocator in its multithreaded state.
// So does the signal thread, which the first signal registration starts.
void iomux_init(void)
{
	os2_select_thread_start();
}

void iomux_done(void)
{
	// Stops the two service threads, the select thread before the signal thread.
	os2_select_thread_stop();
	os2_signal_thread_stop();
}

// ---------------------------------------------------------------- directories

namespace {

char *copy_text(const char *text, mayfail_t mayfail)
{
	// The copy is allocated with mem_alloc and belongs to the caller, who frees it with mem_free.
	size_t n = strlen(text) + 1;
	char *r = static_cast<char *>(mem_alloc(n, mayfail));
	if (r)
		memcpy(r, text, n);
	return r;
}

// Gives the current disk, counted from 1 for A, and a map in which bit 0 stands for drive A. The
// message must hold one %s for the decoded error.
bool query_disk(ULONG *disk, ULONG *map, mayfail_t mayfail, const char *message)
{
	APIRET rc;
	do
		rc = DosQueryCurrentDisk(disk, map);
	while (rc == ERROR_INTERRUPT);
	if (rc)
		return report_os2(rc, mayfail, message);
	return true;
}

// The result code is written on success too, which callers rely on: os_dir2_action and
// os_dir_action go on with it as their own status.
bool path_info(const char *path, FILESTATUS3L *fs, APIRET *rc)
{
	*rc = DosQueryPathInfo(path, FIL_STANDARDL, fs, sizeof *fs);
	return *rc == NO_ERROR;
}

} // namespace

dir_handle_t os_dir_root(mayfail_t mayfail)
{
	ULONG disk, map;
	if (!query_disk(&disk, &map, mayfail, "DosQueryCurrentDisk failed: %s"))
		return nullptr;
	// An empty map is treated as drive C alone, because __builtin_ctz is undefined for zero.
	if (!map)
		map = 1u << 2;
	// The floppy letters A and B are passed over when there is any other drive: map 0x0D becomes
	// 0x0C and gives C, while map 0x01 stays and gives A.
	if (map & ~3u)
		map &= ~3u;
	unsigned letter = (unsigned)__builtin_ctz(map);
	char root[4] = { (char)('A' + letter), ':', '\\', 0 };
	return copy_text(root, mayfail);
}

dir_handle_t os_dir_cwd(mayfail_t mayfail)
{
	ULONG disk, map;
	if (!query_disk(&disk, &map, mayfail, "DosQueryCurrentDisk failed: %s"))
		return nullptr;
	// Starts with a length of 1 and lets the system say how much it needs. The three extra bytes
	// hold the drive prefix, which DosQueryCurrentDir does not supply.
	ULONG len = 1;
	char *r = nullptr;
	for (;;) {
		char *n = static_cast<char *>(r ? mem_realloc(r, len + 3, mayfail) : mem_alloc(len + 3, mayfail));
		if (!n) {
			if (r)
				mem_free(r);
			return nullptr;
		}
		r = n;
		ULONG asked = len;
		APIRET rc = DosQueryCurrentDir(0, r + 3, &len);
		// Tries again only when the length asked for has grown; otherwise the same request would
		// fail in the same way for ever.
		if (rc == ERROR_BUFFER_OVERFLOW && len > asked)
			continue;
		if (rc) {
			mem_free(r);
			report_os2(rc, mayfail, "DosQueryCurrentDir failed: %s");
			return nullptr;
		}
		break;
	}
	// Disk 3 gives 64 + 3 = 'C'. The prefix is written last, in front of the path that was stored
	// from offset 3.
	r[0] = (char)(64 + disk);
	r[1] = ':';
	r[2] = '\\';
	return r;
}

dir_handle_t os_dir_open(dir_handle_t dir, const char *path, int flags, mayfail_t mayfail)
{
	(void)flags;
	// A directory handle is just its full path as an allocated string; no system handle is held.
	// The directory can therefore vanish while the handle exists, and later calls then fail.
	char *full = os_join_paths(dir, path, true, mayfail);
	if (!full)
		return nullptr;
	FILESTATUS3L fs;
	APIRET rc;
	// An existing path that is not a directory is reported as path not found.
	if (path_info(full, &fs, &rc) && !(fs.attrFile & FILE_DIRECTORY))
		rc = ERROR_PATH_NOT_FOUND;
	if (rc) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't open directory '%s': %s", full, error_decode(e));
		mem_free(full);
		return nullptr;
	}
	return full;
}

void os_dir_close(dir_handle_t dir)
{
	mem_free(dir);
}

char *os_dir_path(dir_handle_t dir, mayfail_t mayfail)
{
	return copy_text(dir, mayfail);
}

void os_dir_free(char **names, size_t count)
{
	// Accepts a null list with a count of 0, which is what os_dir_read passes when it fails before
	// the first name.
	for (size_t i = 0; i < count; i++)
		mem_free(names[i]);
	if (names)
		mem_free(names);
}

bool os_dir_read(dir_handle_t dir, char ***names, size_t *count, mayfail_t mayfail)
{
	char **list = nullptr;
	size_t n = 0;
	char *pattern = os_join_paths(dir, "*", false, mayfail);
	if (!pattern)
		return false;
	constexpr ULONG buffer_size = 65535;
	char *buffer = static_cast<char *>(mem_alloc(buffer_size, mayfail));
	if (!buffer) {
		mem_free(pattern);
		return false;
	}
	// The system replaces this value with a real search handle. If it is still unchanged after the
	// search, none was opened and there is nothing to close.
	HDIR h = HDIR_CREATE;
	ULONG found = 65535;
	APIRET rc = DosFindFirst(pattern, &h, 0x37, buffer, buffer_size, &found, FIL_STANDARD);
	mem_free(pattern);
	bool ok = true;
	// Each round handles one buffer full of entries. An entry gives the distance to the next one,
	// and a distance of 0 marks the last of the buffer.
	while (!rc && ok) {
		FILEFINDBUF3 *e = reinterpret_cast<FILEFINDBUF3 *>(buffer);
		for (;;) {
			if (strcmp(e->achName, ".") && strcmp(e->achName, "..")) {
				char *name = copy_text(e->achName, mayfail);
				// The array grows by one slot per name. A null list means n is still 0, so the
				// first allocation holds a single pointer.
				char **grown = !name ? nullptr : static_cast<char **>(list ? mem_realloc(list, (n + 1) * sizeof(char *), mayfail) : mem_alloc(sizeof(char *), mayfail));
				if (!grown) {
					if (name)
						mem_free(name);
					ok = false;
					break;
				}
				// The old array may have moved, so list is replaced at once; on a failed growth it
				// keeps its old value and is freed below with the n names in it.
				list = grown;
				list[n++] = name;
			}
			if (!e->oNextEntryOffset)
				break;
			e = reinterpret_cast<FILEFINDBUF3 *>(reinterpret_cast<char *>(e) + e->oNextEntryOffset);
		}
		if (ok) {
			// The count is also an output of the call before, so it must be set again or the next
			// batch would be limited to what the last one held.
			found = 65535;
			rc = DosFindNext(h, buffer, buffer_size, &found);
		}
	}
	if (h != HDIR_CREATE) {
		APIRET c = DosFindClose(h);
		if (c)
			internal(file_line, "DosFindClose returned an error: %lu", c);
	}
	mem_free(buffer);
	// Running out of files is the normal end of the search; any other code means that the list is
	// incomplete, so it is discarded.
	if (ok && rc != ERROR_NO_MORE_FILES) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "error reading directory '%s': %s", dir, error_decode(e));
		ok = false;
	}
	if (!ok) {
		os_dir_free(list, n);
		return false;
	}
	*names = list ? list : static_cast<char **>(mem_alloc(0, mayfail));
	// An empty directory still gets an allocated array, so that a null pointer means failure
	// alone.
	if (!*names)
		return false;
	*count = n;
	return true;
}

bool os_drives(char **drives, size_t *length, mayfail_t mayfail)
{
	ULONG disk, map;
	if (!query_disk(&disk, &map, mayfail, "can't query current disk: %s"))
		return false;
	// Room for 26 drives of 4 bytes each: letter, colon, backslash and a terminating zero.
	char *r = static_cast<char *>(mem_alloc(26 * 4, mayfail));
	if (!r)
		return false;
	size_t n = 0;
	// The strings stand one after another, and length counts their zeros: with only C and D in the
	// map the result is 8 bytes long.
	for (unsigned i = 0; i < 26; i++)
		if (map & (1u << i)) {
			r[n++] = (char)('A' + i);
			r[n++] = ':';
			r[n++] = '\\';
			r[n++] = 0;
		}
	*drives = r;
	*length = n;
	return true;
}

bool os2_set_current_dir(const char *path, mayfail_t mayfail)
{
	// DosSetCurrentDir works on the default disk, so a drive prefix is first made the default and
	// then skipped. Clearing bit 0x20 turns a lower-case letter into upper case, and 'C' gives
	// disk 3.
	if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
		char letter = (char)(path[0] & ~0x20);
		APIRET rc = DosSetDefaultDisk((ULONG)(letter - 'A' + 1));
		if (rc) {
			error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
			fatal_mayfail(e, mayfail, "can't set current disk '%c:': %s", letter, error_decode(e));
			return false;
		}
		path += 2;
	}
	APIRET rc = DosSetCurrentDir(path);
	if (rc) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't set current directory '%s': %s", path, error_decode(e));
		return false;
	}
	return true;
}

// ---------------------------------------------------------------- file status

namespace {

int64_t file_time(FDATE date, FTIME time)
{
	// Unpacks the packed local date and time and adds the zone offset. Date 23143 is 45 << 9 | 3
	// << 5 | 7, the 7th of March 2025; time 27594 is 13 << 11 | 30 << 5 | 10, which is 13:30:20,
	// since seconds are stored halved.
	return os_days_from_civil(1980 + (date >> 9), date >> 5 & 15, date & 31, time >> 11, time >> 5 & 63, (time & 31) * 2) + os2_timezone();
}

void fill_file_status(os_stat_t *st, const FILESTATUS3L &fs)
{
	st->st_atime_ = file_time(fs.fdateLastAccess, fs.ftimeLastAccess);
	st->st_ctime_ = file_time(fs.fdateCreation, fs.ftimeCreation);
	st->st_mtime_ = file_time(fs.fdateLastWrite, fs.ftimeLastWrite);
	st->st_size = fs.cbFile;
	// Rounds up to whole blocks: 512 bytes take 1 block, 513 take 2 and an empty file none.
	st->st_blocks = (fs.cbFile + 511) / 512;
	st->st_blksize = 512;
}

} // namespace

bool os_fstat(os_handle *h, os_stat_t *st, mayfail_t mayfail)
{
	// Everything is cleared first, so sizes and times stay zero for sockets, pipes and devices,
	// which have no file status to query.
	memset(st, 0, sizeof *st);
	st->st_nlink = 1;
	if (h->type == OS_HANDLE_SOCKET) {
		st->st_mode = 0xC180;
		return true;
	}
	if (h->type == OS_HANDLE_CHAR_DEVICE || h->type == OS_HANDLE_PIPE) {
		ULONG state;
		APIRET rc = DosQueryFHState(h->h, &state);
		if (rc)
			internal(file_line, "DosQueryFHState returned an error: %lu", rc);
		// The permission bits come from how the handle was opened, since pipes and devices have no
		// file attribute to go by.
		st->st_mode = (h->type == OS_HANDLE_PIPE ? 0x1000 : 0x2000) | ((state & 7) == OPEN_ACCESS_READONLY ? 0444 : 0666);
		return true;
	}
	FILESTATUS3L fs;
	APIRET rc = DosQueryFileInfo(h->h, FIL_STANDARDL, &fs, sizeof fs);
	if (rc)
		return report_os2(rc, mayfail, "DosQueryFileInfo returned an error: %s");
	st->st_mode = 0x8000 | (fs.attrFile & FILE_READONLY ? 0444 : 0666);
	fill_file_status(st, fs);
	return true;
}

bool os_stat(dir_handle_t dir, const char *path, int flags, os_stat_t *st, mayfail_t mayfail)
{
	(void)flags;
	memset(st, 0, sizeof *st);
	st->st_nlink = 1;
	// Tried as a directory first, silently, since failing only means that it is something else. On
	// success the returned string is the joined path, so it serves the query below and is freed at
	// the end like the other one.
	char *full = os_dir_open(dir, path, 0, MAYFAIL_SILENT);
	if (full) {
		st->st_mode = 0x41FF;
	} else {
		st->st_mode = 0x81B6;
		// Joined again with the flag for a non-directory; errors are reported from here on.
		full = os_join_paths(dir, path, false, mayfail);
		if (!full)
			return false;
	}
	FILESTATUS3L fs;
	APIRET rc;
	if (!path_info(full, &fs, &rc)) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't access path '%s': %s", full, error_decode(e));
		mem_free(full);
		return false;
	}
	// The read-only attribute takes the write permission from everyone, for directories as well as
	// files.
	if (fs.attrFile & FILE_READONLY)
		st->st_mode &= ~0222u;
	fill_file_status(st, fs);
	mem_free(full);
	return true;
}

namespace {

bool drive_statvfs(char letter, os_statvfs_t *st, mayfail_t mayfail)
{
	if (letter >= 'a' && letter <= 'z')
		letter = (char)(letter - 'a' + 'A');
	// Handles without a drive, such as pipes and standard handles, carry 0 here, and a directory
	// path may start with a backslash; both end in this error.
	if (letter < 'A' || letter > 'Z')
		return not_supported(mayfail, "statvfs not supported");
	FSALLOCATE fa;
	APIRET rc = DosQueryFSInfo((ULONG)(letter - 'A' + 1), FSIL_ALLOC, &fa, sizeof fa);
	if (rc) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't get disk '%c' free space: %s", letter, error_decode(e));
		return false;
	}
	memset(st, 0, sizeof *st);
	// A cluster is the unit of all the counts below: 512 bytes per sector and 8 sectors per unit
	// give blocks of 4096 bytes.
	st->f_bsize = st->f_frsize = (uint32_t)fa.cbSector * fa.cSectorUnit;
	st->f_blocks = fa.cUnit;
	st->f_bfree = st->f_bavail = fa.cUnitAvail;
	st->f_fsid = (uint32_t)(unsigned char)letter;
	st->f_namemax = 255;
	return true;
}

} // namespace

bool os_fstatvfs(os_handle *h, os_statvfs_t *st, mayfail_t mayfail)
{
	return drive_statvfs(h->drive, st, mayfail);
}

bool os_dstatvfs(dir_handle_t dir, os_statvfs_t *st, mayfail_t mayfail)
{
	return drive_statvfs(dir[0], st, mayfail);
}

char *os_readlink(dir_handle_t, const char *, mayfail_t mayfail)
{
	not_supported(mayfail, "readlink not supported");
	return nullptr;
}

bool os_dir_action(dir_handle_t dir, const char *path, int action, int mode, int64_t first, int64_t second, const char *text, mayfail_t mayfail)
{
	(void)text;
	static const char *const unsupported[] = { "mkpipe not supported", "mksocket not supported", "mkchardev not supported", "mkblockdev not supported", "mksymlink not supported" };
	// These actions have no counterpart here. The table starts with action 4, hence the
	// subtraction.
	if (action >= 4 && action <= 8)
		return not_supported(mayfail, unsupported[action - 4]);
	// Actions 9 and 10 take two paths and are handled by os_dir2_action.
	if (action < 1 || action > 15 || action == 9 || action == 10)
		internal(file_line, "os_dir_action: invalid action %d", action);
	// Actions 2 and 3 remove and create directories, so their path is joined as one for a
	// directory.
	char *full = os_join_paths(dir, path, action == 2 || action == 3, mayfail);
	if (!full)
		return false;
	APIRET rc = NO_ERROR;
	FILESTATUS3L fsl;
	switch (action) {
		case 1:
			rc = DosDelete(full);
			break;
		case 2:
			rc = DosDeleteDir(full);
			break;
		case 3:
			// The mode is honoured: the cache directory must be private.
			rc = os2_create_dir(full, (ULONG)mode & 07777);
			// An existing directory is reported as access denied, so the path is looked up to tell
			// the cases apart. The lookup overwrites rc: when it fails, its own code is the one
			// reported.
			if (rc == ERROR_ACCESS_DENIED && path_info(full, &fsl, &rc))
				rc = ERROR_FILE_EXISTS;
			break;
		case 11:
		case 12:
		case 13:
			// These actions change nothing; they succeed when the path exists and report the error
			// of the lookup otherwise.
			path_info(full, &fsl, &rc);
			break;
		case 14:
		case 15: {
			FILESTATUS3 fs;
			// The present status is read first because DosSetPathInfo writes the whole record
			// back; creation time and attributes then stay as they were.
			rc = DosQueryPathInfo(full, FIL_STANDARD, &fs, sizeof fs);
			if (rc)
				break;
			// Microseconds to whole seconds toward zero, then to standard local time.
			FDATE *targets[2] = { &fs.fdateLastAccess, &fs.fdateLastWrite };
			// Each pointer in targets addresses a date, with its time in the next element, so
			// index 0 takes the packed date and index 1 the packed time.
			int64_t values[2] = { first, second };
			for (int i = 0; i < 2; i++) {
				// Subtracting the zone offset undoes what file_time adds, and gmtime_r then only
				// splits the local value into its fields.
				time_t t = (time_t)(values[i] / 1000000 - os2_timezone());
				struct tm tm;
				// The packed year has 7 bits counted from 1980, so 1980 to 2107 can be stored. A
				// value outside stops the loop with an error and nothing is written.
				if (!gmtime_r(&t, &tm) || tm.tm_year < 80 || tm.tm_year > 80 + 127) {
					rc = ERROR_INVALID_PARAMETER;
					break;
				}
				// The reverse of the unpacking in file_time: tm_year 125 gives 45 << 9, and tm_mon
				// counts from 0 where the packed month counts from 1.
				targets[i][0] = (FDATE)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
				// Seconds are halved, so an odd second is rounded down: 21 is stored as 10 and
				// read back as 20.
				targets[i][1] = (FTIME)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
			}
			if (!rc)
				rc = DosSetPathInfo(full, FIL_STANDARD, &fs, sizeof fs, 0);
			break;
		}
	}
	if (rc) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't perform action %d on '%s': %s", action, full, error_decode(e));
	}
	mem_free(full);
	return rc == NO_ERROR;
}

bool os_dir2_action(dir_handle_t dest_dir, const char *dest_path, int action, dir_handle_t src_dir, const char *src_path, mayfail_t mayfail)
{
	if (action == 9)
		return not_supported(mayfail, "mklink not supported");
	if (action != 10)
		internal(file_line, "os_dir2_action: invalid action %d", action);
	char *dest = os_join_paths(dest_dir, dest_path, false, mayfail);
	if (!dest)
		return false;
	char *src = os_join_paths(src_dir, src_path, false, mayfail);
	if (!src) {
		mem_free(dest);
		return false;
	}
	// rename replaces the destination atomically: readers see the old or the new file, and a
	// failed move leaves the destination as it was.
	FILESTATUS3L fs;
	APIRET rc;
	// A missing source is reported by the query, and the move is then not tried.
	if (path_info(src, &fs, &rc))
		rc = DosMove(src, dest);
	if (rc) {
		error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
		fatal_mayfail(e, mayfail, "can't perform action %d on '%s' and '%s': %s", action, src, dest, error_decode(e));
	}
	mem_free(dest);
	mem_free(src);
	return rc == NO_ERROR;
}

// ---------------------------------------------------------------- clocks and system information

int64_t os_time_real(void)
{
	DATETIME dt;
	APIRET rc = DosGetDateTime(&dt);
	if (rc)
		fatal("DosGetDateTime returned an error: %s", error_decode(error_from_os2(ERROR_CLASS_SYSTEM, rc)));
	int64_t seconds = os_days_from_civil(dt.year, dt.month, dt.day, dt.hours, dt.minutes, dt.seconds) + os2_timezone();
	// The clock counts hundredths of a second: 37 of them add 370000 microseconds.
	return seconds * 1000000 + (int64_t)dt.hundredths * 10000;
}

int64_t os_time_monotonic(void)
{
	// This way needs no lock, since it only reads values that os_init has set.
	if (tmr_query_time) {
		QWORD q;
		APIRET rc = tmr_query_time(&q);
		if (rc)
			fatal("DosTmrQueryTime returned an error: %s", error_decode(error_from_os2(ERROR_CLASS_SYSTEM, rc)));
		// The two halves are joined into one 64-bit count, and long double keeps its precision in
		// the multiplication.
		uint64_t ticks = (uint64_t)q.ulHi << 32 | q.ulLo;
		return (int64_t)((long double)ticks * us_per_tick);
	}
	// Remembered for the unlock below. The mutex exists only in the multithreaded state, but the
	// function may be called before that.
	bool locked_here = os_threads_initialized;
	if (locked_here)
		mutex_lock(&monotonic_mutex);
	ULONG ms;
	APIRET rc = DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
	if (rc)
		fatal("DosQuerySysInfo(%u) returned an error: %s", QSV_MS_COUNT, error_decode(error_from_os2(ERROR_CLASS_SYSTEM, rc)));
	// A value below the last one means that the 32-bit counter has wrapped, which takes about 49.7
	// days. A period in which the function is not called at all must be shorter than that, or a
	// wrap goes unnoticed.
	if (ms < monotonic_last)
		monotonic_wraps++;
	monotonic_last = ms;
	// The wraps form the upper half: one wrap and ms = 5 give 4294967301 ms, or 4294967301000
	// microseconds.
	int64_t r = ((int64_t)monotonic_wraps << 32 | ms) * 1000;
	if (locked_here)
		mutex_unlock(&monotonic_mutex);
	return r;
}

bool os_time_tai(int64_t *, mayfail_t mayfail)
{
	return not_supported(mayfail, "the system doesn't provide TAI time");
}

const char *os_get_flavor(void)
{
	return "OS/2";
}

void os_get_uname(os_utsname_t *un)
{
	memset(un, 0, sizeof *un);
	strcpy(un->sysname, "OS/2");
	ULONG v[2];
	if (!DosQuerySysInfo(QSV_VERSION_MAJOR, QSV_VERSION_MINOR, v, sizeof v)) {
		ULONG major = v[0], minor = v[1];
		// Turns the reported numbers into the familiar ones: 20.10 becomes 2.1, 20.30 becomes 3.0
		// and 20.45 becomes 4.5, while 20.11 becomes 2.11. Any other major version is printed as
		// reported.
		if (major == 20) {
			major = 2;
			if (minor == 10) {
				minor = 1;
			} else if (minor >= 30) {
				major = minor / 10;
				minor %= 10;
			}
		}
		char *p = un->release;
		str_add_unsigned(&p, nullptr, major, 10);
		*p++ = '.';
		str_add_unsigned(&p, nullptr, minor, 10);
	}
	strcpy(un->machine, "i386");
}

char *os_get_host_name(mayfail_t mayfail)
{
	// The stack knows the name; shells seldom export HOSTNAME.
	char name[256];
	if (os2_tcpip_host_name(name, sizeof name) && *name)
		return copy_text(name, mayfail);
	const char *e = getenv("HOSTNAME");
	// With neither source the name is an empty string; null is returned only when the allocation
	// fails.
	return copy_text(e ? e : "", mayfail);
}

const char *os_get_path_to_exe(void)
{
	return path_to_exe;
}

// ---------------------------------------------------------------- start-up and shut-down

void os_init(void)
{
	// Set before anything else, so that the helpers used during start-up take no locks and leave
	// the unprepared lists alone.
	os_threads_initialized = false;
	TIB *tib;
	PIB *pib;
	APIRET rc = DosGetInfoBlocks(&tib, &pib);
	if (rc)
		fatal("DosGetInfoBlocks returned an error: %s", error_decode(error_from_os2(ERROR_CLASS_SYSTEM, rc)));
	// Room for any path the system allows, not just the 260 characters of the name limit.
	rc = DosQueryModuleName(pib->pib_hmte, sizeof path_to_exe, path_to_exe);
	if (rc)
		fatal("DosQueryModuleName returned an error: %s", error_decode(error_from_os2(ERROR_CLASS_SYSTEM, rc)));
	// Ends up just behind the last separator, and the text is cut there: "C:\apps\prog.exe"
	// becomes "C:\apps\".
	char *cut = path_to_exe;
	for (char *p = path_to_exe; *p; p++)
		if (*p == '\\' || *p == ':' || *p == '/')
			cut = p + 1;
	*cut = 0;

	ULONG type, attribute;
	n_std_handles = 0;
	// Counts the handles that are open without a gap from 0 upwards; the first invalid number ends
	// the count, so a later open one is not included.
	while (DosQueryHType(n_std_handles, &type, &attribute) == NO_ERROR)
		n_std_handles++;
	// Standard error may be missing, so nothing can be reported.
	if (n_std_handles <= 2)
		exit(127);

	monotonic_last = 0;
	monotonic_wraps = 0;
	// The time zone is read by the first conversion that needs it (os2_timezone): reading the
	// zone file costs a short run a good part of its start-up.

	doscalls = os_dlopen("DOSCALLS", nullptr, nullptr);
	void *p;
	tmr_query_freq = os_dlsym(doscalls, "DosTmrQueryFreq", &p) ? reinterpret_cast<APIRET (*)(PULONG)>(p) : nullptr;
	tmr_query_time = os_dlsym(doscalls, "DosTmrQueryTime", &p) ? reinterpret_cast<APIRET (*)(QWORD *)>(p) : nullptr;
	ULONG freq;
	QWORD q;
	// The timer is used only when both entries exist and both calls succeed once; a zero frequency
	// is refused because it is divided by. Otherwise both pointers are cleared, and
	// os_time_monotonic falls back to the millisecond counter.
	if (tmr_query_freq && tmr_query_time && !tmr_query_freq(&freq) && freq && !tmr_query_time(&q)) {
		// A frequency of 2000000 ticks per second gives 0.5 microseconds per tick.
		us_per_tick = 1000000.0L / freq;
	} else {
		tmr_query_freq = nullptr;
		tmr_query_time = nullptr;
	}
	// Each entry is looked up by itself, so every user tests its own pointer and falls back alone.
	os2_DosOpenL = os_dlsym(doscalls, "DosOpenL", &p) ? reinterpret_cast<decltype(os2_DosOpenL)>(p) : nullptr;
	os2_DosSetFilePtrL = os_dlsym(doscalls, "DosSetFilePtrL", &p) ? reinterpret_cast<decltype(os2_DosSetFilePtrL)>(p) : nullptr;
	os2_DosSetFileSizeL = os_dlsym(doscalls, "DosSetFileSizeL", &p) ? reinterpret_cast<decltype(os2_DosSetFileSizeL)>(p) : nullptr;
	os_cwd = os_dir_cwd(nullptr);
}

void os_done(void)
{
	// The terminal goes back to the modes the program found.
	os2_console_restore();
	os_dir_close(os_cwd);
	// Cleared so that no dangling path stays behind.
	os_cwd = nullptr;
	os2_tcpip_unload();
}

void os_init_multithreaded(void)
{
	// The mutexes and lists must be ready before the flag below is set, since from then on
	// os_free_closed_handles and os_time_monotonic use them.
	mutex_init(&monotonic_mutex);
	list_init(&draining_list);
	list_init(&drained_list);
	mutex_init(&close_mutex);
	os_threads_initialized = true;
	os2_proc_init_multithreaded();

	mem_check_overflow(0, n_std_handles, sizeof(os_handle *), nullptr);
	os_handle **handles = static_cast<os_handle **>(mem_alloc(n_std_handles * sizeof(os_handle *), nullptr));
	for (uint32_t i = 0; i < n_std_handles; i++) {
		// The standard handles are kept from child processes while the program runs in this state;
		// os_done_multithreaded makes them inheritable again.
		os2_set_inherit(i, false);
		// Handle 0 is for reading and all others are for writing. Nonblocking is asked for
		// everywhere, but os_alloc_handle drops it for a handle that is redirected to a file.
		handles[i] = os_alloc_handle(i, i ? OS_O_WRONLY | OS_O_NONBLOCK : OS_O_RDONLY | OS_O_NONBLOCK, 0, nullptr);
	}
	// Published complete: a fatal error's drain reads the array without a lock.
	__atomic_store_n(&std_handles, handles, __ATOMIC_RELEASE);
	os2_select_init();
}

void os_done_multithreaded(void)
{
	os2_signal_done_multithreaded();
	os2_select_done();
	os_handle **handles = std_handles;
	// Withdrawn before the objects are freed, so that os_drain_std_output finds null and does not
	// start on freed handles.
	__atomic_store_n(&std_handles, nullptr, __ATOMIC_RELEASE);
	for (uint32_t i = 0; i < n_std_handles; i++) {
		// The system handles stay open, because the process still owns them after its threads are
		// gone. Output left in a ring moves the handle to draining_list.
		os_free_handle(handles[i], false);
		os2_set_inherit(i, true);
	}
	mem_free(handles);

	// Output still in the rings of non-blocking handles is delivered before the process ends.
	mutex_lock(&close_mutex);
	// The mutex is released for each pause, since the write threads need it to move their handles
	// to drained_list. There is no time limit: the loop ends when each ring is empty or has
	// failed.
	while (!list_is_empty(&draining_list)) {
		mutex_unlock(&close_mutex);
		DosSleep(1);
		mutex_lock(&close_mutex);
	}
	mutex_unlock(&close_mutex);
	// Frees the handles that the loop above has waited for. It must run while the flag is still
	// set, or it would return at once.
	os_free_closed_handles();
	os2_proc_done_multithreaded();

	mutex_done(&close_mutex);
	mutex_done(&monotonic_mutex);
	// Cleared last; from here on the code that tests the flag works without the locks just
	// destroyed.
	os_threads_initialized = false;
}
