// Sockets over the TCP/IP modules loaded at run time, the translation between the program's
// numbers and the stack's, and the select thread that wakes the executions waiting on sockets.
#include <cstdlib>
#include <cstring>

#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "os/addrlock.h"
#include "os/iomux.h"
#include "os/sock.h"
#include "os/thread.h"
#include "os2/tcpip.h"

namespace {

// Set last by tcpip_load_locked, after the entry points and the notify pair are in place, so a
// thread that sees it true with an acquire load may use all of them without a lock.
bool tcpip_present;
dl_handle_t so32dll, tcp32dll;

os2_accept_fn so_accept;
os2_bind_fn so_bind;
os2_bind_fn so_connect;
os2_accept_fn so_getpeername;
os2_accept_fn so_getsockname;
os2_getsockopt_fn so_getsockopt;
os2_ioctl_fn so_ioctl;
os2_listen_fn so_listen;
os2_recv_fn so_recv;
os2_recvfrom_fn so_recvfrom;
os2_select_fn so_select;
os2_send_fn so_send;
os2_sendto_fn so_sendto;
os2_setsockopt_fn so_setsockopt;
os2_shutdown_fn so_shutdown;
os2_socket_fn so_socket;
os2_sock_errno_fn so_sock_errno;
os2_sock_init_fn so_sock_init;
os2_soclose_fn so_soclose;
os2_gethostbyname_fn tcp_gethostbyname;
os2_gethostname_fn tcp_gethostname;
int *tcp_h_errno;

// The notify pair: a byte written to the write end wakes the select thread.
int notify_read = -1, notify_write = -1;

// Guards both select lists and the select_link of the blocks on them. Where a handle's mutex is
// needed too, the select thread takes this one first.
mutex select_mutex;
struct list select_lists[2]; // read, write: the io_blocks' select links
thread_t select_thread;
bool select_thread_running;
// Set once the multithreaded start-up wants the thread. Loading TCP/IP and wanting the thread can
// happen in either order, and whichever comes second starts it.
bool select_thread_wanted;
// True while load_mutex and select_mutex exist. os2_tcpip_load looks at it to know whether there
// is a mutex to lock.
bool select_initialized;
mutex load_mutex;

constexpr uint16_t SOL_SOCKET_STACK = 0xFFFF;
constexpr int SO_ERROR_STACK = 0x1007;

// Returns false when fatal_mayfail comes back, so that a caller can raise the error and fail in a
// single return statement.
bool report(mayfail_t mayfail, unsigned cls, unsigned type, int32_t aux, const char *message)
{
	fatal_mayfail(error_value_make(cls, type, aux), mayfail, "%s", message);
	return false;
}

bool not_installed(mayfail_t mayfail)
{
	return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0, "TCP/IP is not installed");
}

bool invalid_value(mayfail_t mayfail)
{
	return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0, "invalid value");
}

// A failed stack call: the calling thread's socket error, with the code in the message.
bool stack_error(mayfail_t mayfail, const char *format, const char *what = nullptr)
{
	// The code is fetched before anything else is done, since another socket call could replace
	// it. It is always the last format argument, after the optional text.
	int code = so_sock_errno();
	error_value e = error_from_socket_code((unsigned long)code);
	if (what)
		fatal_mayfail(e, mayfail, format, what, code);
	else
		fatal_mayfail(e, mayfail, format, code);
	return false;
}

// Makes a socket call again while it is interrupted: its result (>= 0), or
// -2 when it would block, or -1 with the socket error left for stack_error.
template <typename Call>
int call_uninterrupted(Call call)
{
	for (;;) {
		int r = call();
		if (r >= 0)
			return r;
		int code = so_sock_errno();
		if (code != SOCEINTR)
			return code == SOCEWOULDBLOCK ? -2 : -1;
	}
}

bool verify_socket(os_handle *h, mayfail_t mayfail)
{
	obj_registry_verify(OBJ_TYPE_HANDLE, h, file_line);
	if (h->type != OS_HANDLE_SOCKET)
		return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0, "socket operation on non-socket");
	return true;
}

struct pair {
	int program, stack;
};

// Each pair holds the program's number, then the stack's. Program family 5 becomes 16 for the
// stack, and address_from_stack reads the same table backwards, so a stack number must not appear
// twice here.
const pair families[] = { { 1, 1 }, { 2, 2 }, { 5, 16 }, { 12, 12 }, { 22, 11 } };
const pair types[] = { { 1, 1 }, { 2, 2 }, { 3, 5 }, { 4, 3 }, { 5, 4 } };
const pair flag_bits[] = { { 1, 1 }, { 2, 2 }, { 4, 4 }, { 16, 8 } };
// Options are accepted at program level 1 only, and one missing from this table is refused as an
// invalid value before the stack is called.
const pair socket_options[] = {
	{ 1, 0x0001 }, { 2, 0x0004 }, { 3, 0x1008 }, { 4, 0x1007 }, { 5, 0x0010 }, { 6, 0x0020 },
	{ 7, 0x1001 }, { 8, 0x1002 }, { 9, 0x0008 }, { 10, 0x0100 }, { 13, 0x0080 }, { 18, 0x1004 },
	{ 19, 0x1003 }, { 20, 0x1006 }, { 21, 0x1005 }, { 30, 0x0002 },
};

template <size_t n>
bool translate(const pair (&table)[n], int program, int *stack, mayfail_t mayfail)
{
	for (const pair &p : table)
		if (p.program == program) {
			*stack = p.stack;
			return true;
		}
	return invalid_value(mayfail);
}

// Each set bit is looked up by itself, so a single unknown bit refuses the whole set. Flags 18 are
// bits 2 and 16, which become 2 and 8, so the stack gets 10; flag 8 has no entry and fails.
bool translate_flags(int program, int *stack, mayfail_t mayfail)
{
	int r = 0;
	for (unsigned bit = 0; bit < 32; bit++) {
		if (!(program & (1u << bit)))
			continue;
		int s;
		if (!translate(flag_bits, (int)(1u << bit), &s, mayfail))
			return false;
		r |= s;
	}
	*stack = r;
	return true;
}

bool translate_option(int level, int option, int *stack_level, int *stack_option, mayfail_t mayfail)
{
	if (level != 1)
		return invalid_value(mayfail);
	*stack_level = SOL_SOCKET_STACK;
	return translate(socket_options, option, stack_option, mayfail);
}

constexpr size_t MAX_ADDRESS = 512;

// A program address in the stack's form, in out (at least 16 bytes, zero padded).
bool address_to_stack(const unsigned char *address, size_t length, unsigned char (&out)[MAX_ADDRESS], int *out_length, mayfail_t mayfail)
{
	if (length < 2)
		return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0, "too short address");
	// The longest address accepted is 511 bytes, which keeps the copy below inside out.
	if (length >= MAX_ADDRESS)
		return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0, "too long address");
	int family;
	// The program's family is two bytes, low byte first, whatever follows it. Bytes 5, 0 give
	// family 5, which is stored as the stack's 16.
	if (!translate(families, address[0] | address[1] << 8, &family, mayfail))
		return false;
	memset(out, 0, sizeof out);
	uint16_t f = (uint16_t)family;
	memcpy(out, &f, 2);
	// The bytes after the family are copied unchanged. An 8-byte IPv4 address thus fills 8 bytes
	// of out and is passed with length 16, the rest being the zeros set above.
	memcpy(out + 2, address + 2, length - 2);
	*out_length = (int)(length < 16 ? 16 : length);
	return true;
}

// A stack address as a new program address.
bool address_from_stack(const unsigned char *address, size_t length, unsigned char **result, size_t *result_length, mayfail_t mayfail)
{
	if (length < 2)
		return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0, "too short address");
	uint16_t f;
	memcpy(&f, address, 2);
	// An IPv4 address is cut to family, port and the four address bytes, dropping the padding that
	// address_to_stack adds in the other direction.
	if (f == 2 && length > 8)
		length = 8;
	int program = -1;
	for (const pair &p : families)
		if (p.stack == f)
			program = p.program;
	if (program < 0)
		return report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_SYSTEM_RETURNED_INVALID_DATA, 0, "invalid value");
	unsigned char *r = static_cast<unsigned char *>(mem_alloc(length, mayfail));
	if (!r)
		return false;
	r[0] = (unsigned char)program;
	r[1] = (unsigned char)(program >> 8);
	memcpy(r + 2, address + 2, length - 2);
	*result = r;
	*result_length = length;
	return true;
}

inline mutex *handle_mutex(os_handle *h)
{
	return address_get_mutex(h, 0);
}

inline io_block *block_of_select_link(struct list *l)
{
	// Steps back from the embedded link to the block that contains it, so it is valid only for a
	// link that really sits in an io_block, not for a list head.
	return reinterpret_cast<io_block *>(reinterpret_cast<char *>(l) - offsetof(io_block, select_link));
}

void select_unlink(io_block *b)
{
	// A null next means the block is on no list. Clearing both pointers after the removal makes a
	// second unlink harmless and lets os2_socket_register_wait add the block again.
	if (b->select_link.next) {
		list_del(&b->select_link);
		b->select_link.next = b->select_link.prev = nullptr;
	}
}

void notify_wake(void)
{
	char zero = 0;
	// The byte's value doesn't matter, only that the read end becomes readable. When the send
	// would block, unread bytes are already queued there and will wake the thread just as well, so
	// that case is ignored.
	if (so_send(notify_write, &zero, 1, 0) == 1)
		return;
	int code = so_sock_errno();
	if (code != SOCEWOULDBLOCK)
		fatal("error writing to the notify socket: %d", code);
}

// False once the read end has been shut down.
bool notify_drain(void)
{
	// Only the select thread calls this, so one static buffer is enough; its contents are thrown
	// away.
	static char buffer[1024];
	for (;;) {
		int r = so_recv(notify_read, buffer, sizeof buffer, 0);
		// One read per pass will do: bytes left over keep the read end readable, so the next
		// select returns at once and they are read then.
		if (r > 0)
			return true;
		if (!r)
			return false;
		int code = so_sock_errno();
		if (code == SOCEINTR)
			continue;
		if (code == SOCEWOULDBLOCK)
			return true;
		fatal("error reading the notify socket: %d", code);
	}
}

// A connected pair over family: a listener on address, a connecting socket, and the accepted
// end, checked to be that connection (a stranger that connects first is dropped). Both ends are
// made non-blocking; false when any step fails.
bool make_notify_pair(const unsigned char *address, int length, bool bind_client)
{
	uint16_t family;
	memcpy(&family, address, 2);
	int listener = so_socket(family, 1, 0);
	if (listener < 0)
		return false;
	// -1 marks a socket that isn't open, which the clean-up at the end relies on.
	int client = -1, accepted = -1;
	unsigned char name[512], mine[512], peer[512];
	int name_length = sizeof name;
	bool ok = !so_bind(listener, address, length) && !so_getsockname(listener, name, &name_length) &&
		  name_length <= (int)sizeof name && !so_listen(listener, 1);
	if (ok) {
		client = so_socket(family, 1, 0);
		// With bind_client the client is bound to the two family bytes alone, so that it gets a
		// name the accepted end can be compared with. An IPv4 client gets its address and port
		// from the connect itself.
		ok = client >= 0 && (!bind_client || !so_bind(client, address, 2)) && !so_connect(client, name, name_length);
	}
	int mine_length = sizeof mine;
	ok = ok && !so_getsockname(client, mine, &mine_length) && mine_length <= (int)sizeof mine;
	for (int attempt = 0; ok; attempt++) {
		// The connection already waits in the listener's queue, so one thread can do both sides.
		// The sockets are still blocking here, and are switched only once the pair is known to be
		// right.
		accepted = so_accept(listener, nullptr, nullptr);
		int peer_length = sizeof peer;
		if (accepted < 0 || so_getpeername(accepted, peer, &peer_length)) {
			ok = false;
			break;
		}
		if (peer_length == mine_length && !memcmp(peer, mine, (size_t)mine_length))
			break;
		so_soclose(accepted);
		accepted = -1;
		// Gives up after 17 strangers: attempts 0 to 15 go round again, and attempt 16 clears ok.
		ok = attempt < 16;
	}
	int on = 1;
	ok = ok && !so_ioctl(client, OS2_FIONBIO, &on, sizeof on) && !so_ioctl(accepted, OS2_FIONBIO, &on, sizeof on);
	so_soclose(listener);
	if (!ok) {
		if (client >= 0)
			so_soclose(client);
		if (accepted >= 0)
			so_soclose(accepted);
		return false;
	}
	// The globals are written only when every step has succeeded, so after a failure the caller
	// can try another family from a clean start.
	notify_read = accepted;
	notify_write = client;
	return true;
}

template <typename T>
bool lookup(dl_handle_t module, const char *name, T *p)
{
	void *a;
	if (!os_dlsym(module, name, &a))
		return false;
	*p = reinterpret_cast<T>(a);
	return true;
}

bool lookup_entries(void)
{
	// The chain stops at the first missing entry, which can leave some pointers set. That does no
	// harm, as tcpip_present then stays false.
	return lookup(so32dll, "ACCEPT", &so_accept) && lookup(so32dll, "BIND", &so_bind) &&
	       lookup(so32dll, "CONNECT", &so_connect) && lookup(so32dll, "GETPEERNAME", &so_getpeername) &&
	       lookup(so32dll, "GETSOCKNAME", &so_getsockname) && lookup(so32dll, "GETSOCKOPT", &so_getsockopt) &&
	       lookup(so32dll, "IOCTL", &so_ioctl) && lookup(so32dll, "LISTEN", &so_listen) &&
	       lookup(so32dll, "RECV", &so_recv) && lookup(so32dll, "RECVFROM", &so_recvfrom) &&
	       lookup(so32dll, "SELECT", &so_select) && lookup(so32dll, "SEND", &so_send) &&
	       lookup(so32dll, "SENDTO", &so_sendto) && lookup(so32dll, "SETSOCKOPT", &so_setsockopt) &&
	       lookup(so32dll, "SHUTDOWN", &so_shutdown) && lookup(so32dll, "SOCKET", &so_socket) &&
	       lookup(so32dll, "SOCK_ERRNO", &so_sock_errno) && lookup(so32dll, "SOCK_INIT", &so_sock_init) &&
	       lookup(so32dll, "SOCLOSE", &so_soclose) && lookup(tcp32dll, "GETHOSTBYNAME", &tcp_gethostbyname) &&
	       lookup(tcp32dll, "GETHOSTNAME", &tcp_gethostname) && lookup(tcp32dll, "H_ERRNO", &tcp_h_errno);
}

// Sockets are matched by number in the sorted ready parts.
int compare_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	// Compares rather than subtracts, because a difference of two ints can overflow.
	return x < y ? -1 : x > y;
}

// The sockets of one pass: an array of its own, grown when more sockets are waited on.
void select_thread_function(void *)
{
	int own[64];
	int *sockets = own;
	size_t allocated = sizeof own / sizeof own[0];
	for (;;) {
		// The bytes are drained before the lists are read. A block registered after this point
		// leaves a new byte behind, so the select below returns at once instead of missing it.
		if (!notify_drain())
			break;
		mutex_lock(&select_mutex);
		size_t n = 1, n_part[2] = { 0, 0 };
		for (int d = 0; d < 2; d++)
			for (struct list *l = select_lists[d].next; l != &select_lists[d]; l = l->next)
				n_part[d]++;
		// Counts every linked block plus the notify socket, an upper limit for the filling below
		// because select_mutex stays locked in between. With 40 readers and 30 writers, 71 exceeds
		// 64 and the new array has room for 142.
		if (1 + n_part[0] + n_part[1] > allocated) {
			allocated = 2 * (1 + n_part[0] + n_part[1]);
			if (sockets != own)
				mem_free(sockets);
			sockets = static_cast<int *>(mem_alloc(allocated * sizeof(int), nullptr));
		}
		sockets[0] = notify_read;
		for (int d = 0; d < 2; d++) {
			// The read part starts at 1 because sockets[0] is the notify socket; the write part
			// starts at 0. The counts now cover only blocks that still have waiters.
			n_part[d] = d ? 0 : 1;
			for (struct list *l = select_lists[d].next, *next; l != &select_lists[d]; l = next) {
				// Taken before the body, since select_unlink clears the link's pointers.
				next = l->next;
				io_block *b = block_of_select_link(l);
				mutex *m = handle_mutex(b->handle);
				mutex_lock(m);
				if (!list_is_empty(&b->wait_list)) {
					sockets[n++] = (int)b->handle->h;
					n_part[d]++;
				} else {
					// Blocks leave the lists here, a pass after their last waiter has gone, rather
					// than at the wake-up itself.
					select_unlink(b);
				}
				mutex_unlock(m);
			}
		}
		mutex_unlock(&select_mutex);
		// No exception sockets and no time limit: the thread sleeps until a socket is ready or a
		// byte or shutdown reaches the notify socket.
		int r = so_select(sockets, (int)n_part[0], (int)n_part[1], 0, -1);
		if (r < 0) {
			int code = so_sock_errno();
			if (code == SOCEINTR)
				continue;
			internal(file_line, "select returned an error: %d", code);
		}
		// Read sockets come first and write sockets follow directly: with 3 and 2, the parts are
		// entries 0 to 2 and 3 to 4. select marks the entries that aren't ready in place, so a
		// number still found in its part is ready.
		int *part[2] = { sockets, sockets + n_part[0] };
		for (int d = 0; d < 2; d++)
			qsort(part[d], n_part[d], sizeof(int), compare_int);
		// The lists were unlocked during the select and may have changed, so they are walked
		// again. A block closed meanwhile is gone, and one whose number isn't in the array is
		// passed over until the next pass.
		mutex_lock(&select_mutex);
		for (int d = 0; d < 2; d++)
			for (struct list *l = select_lists[d].next; l != &select_lists[d]; l = l->next) {
				io_block *b = block_of_select_link(l);
				int s = (int)b->handle->h;
				if (!bsearch(&s, part[d], n_part[d], sizeof(int), compare_int))
					continue;
				mutex *m = handle_mutex(b->handle);
				mutex_lock(m);
				// The handle's mutex is passed on locked and not unlocked here, so the hook has to
				// release it. The block stays linked, and the next pass drops it if nobody waits
				// any more.
				os_hooks.iomux_wake_up(&b->wait_list, m, 1);
			}
		mutex_unlock(&select_mutex);
	}
	if (sockets != own)
		mem_free(sockets);
}

// Under the load mutex, or before threads exist.
void start_select_thread(void)
{
	if (select_thread_running)
		return;
	thread_spawn_position(&select_thread, select_thread_function, nullptr, 1, nullptr, file_line);
	select_thread_running = true;
}

} // namespace

// ---------------------------------------------------------------- loading and the select thread

bool os2_tcpip_loaded(void)
{
	// Pairs with the release store in tcpip_load_locked.
	return __atomic_load_n(&tcpip_present, __ATOMIC_ACQUIRE);
}

int os2_sock_errno(void)
{
	return so_sock_errno();
}

// TCP/IP is loaded by the first operation that needs it rather than at every start: most
// programs never touch a socket, and the loading (its notify pair above all) and the select
// thread it brings were a good part of the start-up. Once threads exist the loading is under
// the load mutex, so that two first users load it once; before, there is one thread only.
static void tcpip_load_locked(void)
{
	// Checked again under the mutex: another thread may have finished the loading while this one
	// waited for the lock.
	if (__atomic_load_n(&tcpip_present, __ATOMIC_ACQUIRE))
		return;
	so32dll = os_dlopen("SO32DLL", MAYFAIL_SILENT, nullptr);
	tcp32dll = so32dll ? os_dlopen("TCP32DLL", MAYFAIL_SILENT, nullptr) : 0;
	// The order matters: so_sock_init is itself one of the looked-up entries, and it has to
	// succeed before the notify pair makes its sockets.
	bool ok = tcp32dll && lookup_entries() && !so_sock_init();
	if (ok) {
		// The local family first, with names the system chooses (a fixed name would be shared
		// by every process); then IPv4 on the loopback address only.
		const unsigned char local[2] = { 1, 0 };
		// Family 2, port 0, address 127.0.0.1. Port 0 lets the system choose a free port, which
		// make_notify_pair reads back with so_getsockname before connecting.
		const unsigned char loopback[16] = { 2, 0, 0, 0, 127, 0, 0, 1 };
		ok = make_notify_pair(local, sizeof local, true) || make_notify_pair(loopback, sizeof loopback, false);
	}
	if (!ok) {
		if (tcp32dll)
			os_dlclose(tcp32dll);
		if (so32dll)
			os_dlclose(so32dll);
		// A failed load isn't remembered: tcpip_present stays false, and the next operation that
		// needs TCP/IP tries again from the beginning.
		so32dll = tcp32dll = 0;
		return;
	}
	__atomic_store_n(&tcpip_present, true, __ATOMIC_RELEASE);
	if (select_thread_wanted)
		start_select_thread();
}

void os2_tcpip_load(void)
{
	if (__atomic_load_n(&tcpip_present, __ATOMIC_ACQUIRE))
		return;
	// Kept in a local so that the unlock matches the lock, whatever the flag says afterwards.
	bool locked = select_initialized;
	if (locked)
		mutex_lock(&load_mutex);
	tcpip_load_locked();
	if (locked)
		mutex_unlock(&load_mutex);
}

static bool tcpip_ready(void)
{
	os2_tcpip_load();
	return __atomic_load_n(&tcpip_present, __ATOMIC_ACQUIRE);
}

// The select thread has to be stopped first, since it reads and selects on notify_read.
void os2_tcpip_unload(void)
{
	if (!tcpip_present)
		return;
	so_soclose(notify_read);
	so_soclose(notify_write);
	notify_read = notify_write = -1;
	tcpip_present = false;
}

bool os2_tcpip_host_name(char *buffer, int length)
{
	if (length <= 0 || !tcpip_ready())
		return false;
	// Zeroing the buffer and offering one byte less keeps the name terminated even when it fills
	// all the space given to the stack.
	memset(buffer, 0, (size_t)length);
	return !tcp_gethostname(buffer, length - 1);
}

// Tries whether the stack can send one byte straight from the caller's memory, and answers true
// when there is no TCP/IP. To the select thread the byte is an ordinary wake-up, whose value it
// discards.
bool os2_test_for_32bit_tcpip(void *buffer)
{
	os2_tcpip_load();
	if (!tcpip_present)
		return true;
	return so_send(notify_write, buffer, 1, 0) == 1;
}

void os2_select_init(void)
{
	mutex_init(&load_mutex);
	mutex_init(&select_mutex);
	list_init(&select_lists[0]);
	list_init(&select_lists[1]);
	// Set after the mutexes are made, because from then on os2_tcpip_load locks load_mutex.
	select_initialized = true;
}

void os2_select_done(void)
{
	// Cleared before load_mutex goes away, so that a later load runs without it, as it did before
	// the threads. Both lists must be empty by now, since a leftover link would point into a
	// handle still waited on.
	select_initialized = false;
	mutex_done(&load_mutex);
	if (!list_is_empty(&select_lists[0]))
		internal(file_line, "os_done_multithreaded: read socket list is not empty");
	if (!list_is_empty(&select_lists[1]))
		internal(file_line, "os_done_multithreaded: write socket list is not empty");
	mutex_done(&select_mutex);
}

// From the multithreaded start-up on, the select thread runs whenever TCP/IP is loaded.
void os2_select_thread_start(void)
{
	mutex_lock(&load_mutex);
	// Set under the same mutex as the loading, so a load running at the same time either sees the
	// wish or has already made tcpip_present true for the test below.
	select_thread_wanted = true;
	if (tcpip_present)
		start_select_thread();
	mutex_unlock(&load_mutex);
}

void os2_select_thread_stop(void)
{
	// The threads that could load TCP/IP have ended.
	select_thread_wanted = false;
	if (!select_thread_running)
		return;
	// Shutting down the read end makes its receive return 0 once any queued bytes are read.
	// notify_drain then returns false and the thread leaves its loop, which the join waits for.
	if (so_shutdown(notify_read, 2))
		fatal("error shutting down the notify socket: %d", so_sock_errno());
	thread_join(&select_thread);
	select_thread_running = false;
}

// The waiter should already be on the block's wait_list, because a pass that finds that list empty
// unlinks the block again. The direction is 0 for reading and 1 for writing.
void os2_socket_register_wait(os_handle *h, int direction)
{
	io_block *b = direction ? &h->wr : &h->rd;
	mutex_lock(&select_mutex);
	if (!b->select_link.next)
		list_init_add(&select_lists[direction], &b->select_link);
	mutex_unlock(&select_mutex);
	// Comes after the linking, so that the pass it starts finds the block. A select already under
	// way uses an array built earlier and would not notice this socket.
	notify_wake();
}

bool os2_socket_test(os_handle *h, int direction)
{
	for (;;) {
		int s = (int)h->h;
		// Polls one socket with a zero timeout. Direction 0 gives counts 1 and 0, so s is tested
		// for reading; direction 1 gives 0 and 1, for writing.
		int r = so_select(&s, !direction, direction, 0, 0);
		if (r >= 0)
			return r != 0;
		int code = so_sock_errno();
		if (code != SOCEINTR)
			internal(file_line, "select returned an error: %d", code);
	}
}

void os2_socket_close(os_handle *h)
{
	// The links live inside the handle, so they must be off the lists before it goes away. Without
	// threads there is no select_mutex to lock and nothing is linked.
	if (os_threads_initialized) {
		mutex_lock(&select_mutex);
		select_unlink(&h->rd);
		select_unlink(&h->wr);
		mutex_unlock(&select_mutex);
	}
	so_soclose((int)h->h);
}

// ---------------------------------------------------------------- handles, reads and writes

os_handle *os_alloc_socket_handle(int socket, mayfail_t mayfail)
{
	int on = 1;
	if (so_ioctl(socket, OS2_FIONBIO, &on, sizeof on)) {
		// The error is raised before the close, which could replace the socket error being
		// reported.
		fatal_mayfail(error_from_socket(), mayfail, "could not set socket non-blocking");
		so_soclose(socket);
		return nullptr;
	}
	os_handle *h = static_cast<os_handle *>(mem_calloc(sizeof(os_handle), mayfail));
	if (!h) {
		so_soclose(socket);
		return nullptr;
	}
	os_init_handle(h, (HFILE)socket, OS_HANDLE_SOCKET, OS_O_RDWR | OS_O_NONBLOCK);
	return h;
}

// Returns the bytes read, 0 at the end of the stream, -2 when nothing can be read yet and -1 after
// an error. Only -1 is reported; -2 leaves it to the caller to wait and try again.
int os2_socket_read(os_handle *h, char *buffer, int size, mayfail_t mayfail)
{
	int r = call_uninterrupted([&] { return so_recv((int)h->h, buffer, size, 0); });
	if (r == -1)
		stack_error(mayfail, "error reading socket");
	return r;
}

// The count returned can be less than size, since a non-blocking send may take only part of the
// data; the caller has to send the rest.
int os2_socket_write(os_handle *h, const char *buffer, int size, mayfail_t mayfail)
{
	int r = call_uninterrupted([&] { return so_send((int)h->h, buffer, size, 0); });
	if (r == -1)
		stack_error(mayfail, "error writing socket");
	return r;
}

// ---------------------------------------------------------------- socket operations

os_handle *os_socket(int family, int type, int protocol, mayfail_t mayfail)
{
	// Creating a socket is what brings the stack in. The operations on a handle don't check for
	// it, as a socket handle presupposes a loaded stack.
	if (!tcpip_ready()) {
		not_installed(mayfail);
		return nullptr;
	}
	int f, t;
	// Only family and type are translated, while the protocol goes through unchanged: family 5
	// with type 4 asks the stack for family 16 and type 3.
	if (!translate(families, family, &f, mayfail) || !translate(types, type, &t, mayfail))
		return nullptr;
	int s = so_socket(f, t, protocol);
	if (s < 0) {
		stack_error(mayfail, "socket failed");
		return nullptr;
	}
	return os_alloc_socket_handle(s, mayfail);
}

// For a connect, true may mean only that it has started. os_connect_completed later tells how it
// ended.
bool os_bind_connect(bool bind, os_handle *h, const unsigned char *address, size_t address_length, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return false;
	alignas(16) unsigned char a[MAX_ADDRESS];
	int n;
	if (!address_to_stack(address, address_length, a, &n, mayfail))
		return false;
	for (;;) {
		if (!(bind ? so_bind : so_connect)((int)h->h, a, n))
			return true;
		int code = so_sock_errno();
		// An interrupted bind is simply made again. A connect isn't, because the first one is
		// still going on and a second call would be refused.
		if (code == SOCEINTR && bind)
			continue;
		// An interrupted connect goes on in the background, as one in progress does.
		if (!bind && (code == SOCEINPROGRESS || code == SOCEINTR))
			return true;
		fatal_mayfail(error_from_socket_code((unsigned long)code), mayfail, "can't %s socket: %d", bind ? "bind" : "connect", code);
		return false;
	}
}

bool os_connect_completed(os_handle *h, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return false;
	int value = 0, length = sizeof value;
	// Reads the socket's pending error, which also clears it, so a failure is seen once. It is 0
	// while the connect is still under way too, so the caller should wait until the socket is
	// writable before asking.
	if (so_getsockopt((int)h->h, SOL_SOCKET_STACK, SO_ERROR_STACK, &value, &length))
		return stack_error(mayfail, "getsockopt returned an error: %d");
	if (!value)
		return true;
	// The stack reports its own error numbers here: they convert like every other socket error
	// (a refused connection is "Connection refused"); an unknown one stays a raw socket error.
	fatal_mayfail(error_from_socket_code((unsigned long)value), mayfail, "can't connect socket: %d", value);
	return false;
}

bool os_listen(os_handle *h, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return false;
	// Asks for the longest possible queue and leaves the real limit to the stack.
	if (so_listen((int)h->h, 0x7FFFFFFF))
		return stack_error(mayfail, "listen returned an error: %d");
	return true;
}

// Returns 0 with a new handle in result, -2 when no connection is waiting, or -1 after an error.
// The result is untouched when no connection was accepted.
int os_accept(os_handle *h, os_handle **result, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return -1;
	int s = call_uninterrupted([&] { return so_accept((int)h->h, nullptr, nullptr); });
	if (s == -1)
		stack_error(mayfail, "accept returned an error: %d");
	if (s < 0)
		return s;
	*result = os_alloc_socket_handle(s, mayfail);
	return *result ? 0 : -1;
}

bool os_getsockpeername(bool peer, os_handle *h, unsigned char **address, size_t *address_length, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return false;
	alignas(16) unsigned char a[MAX_ADDRESS];
	int n = sizeof a;
	if ((peer ? so_getpeername : so_getsockname)((int)h->h, a, &n))
		return stack_error(mayfail, "%s returned an error: %d", peer ? "getpeername" : "getsockname");
	// The stack may report the full length of an address it had to cut, so a length of 600 is
	// taken as the 512 bytes really in a.
	return address_from_stack(a, (size_t)(n > (int)sizeof a ? (int)sizeof a : n), address, address_length, mayfail);
}

int os_recvfrom(os_handle *h, char *buffer, int length, int flags, unsigned char **address, size_t *address_length, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return -1;
	int f;
	if (!translate_flags(flags, &f, mayfail))
		return -1;
	alignas(16) unsigned char a[MAX_ADDRESS];
	int n;
	int r = call_uninterrupted([&] {
		// Set again on each attempt, because the call uses n both for the room available and for
		// the length it returns.
		n = sizeof a;
		return so_recvfrom((int)h->h, buffer, length, f, a, &n);
	});
	if (r == -1)
		stack_error(mayfail, "recvfrom returned an error: %d");
	if (r < 0)
		return r;
	if (n > (int)sizeof a) {
		report(mayfail, ERROR_CLASS_SYSTEM, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0, "the system returned too long address");
		return -1;
	}
	// A connected stream may supply no sender address. The caller then still gets an allocation to
	// free, with length 0, and the byte count as usual.
	if (n <= 0) {
		*address = static_cast<unsigned char *>(mem_alloc(0, mayfail));
		*address_length = 0;
		return *address ? r : -1;
	}
	return address_from_stack(a, (size_t)n, address, address_length, mayfail) ? r : -1;
}

int os_sendto(os_handle *h, const char *buffer, int length, int flags, const unsigned char *address, size_t address_length, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return -1;
	int f;
	if (!translate_flags(flags, &f, mayfail))
		return -1;
	alignas(16) unsigned char a[MAX_ADDRESS];
	int n = 0;
	if (address_length && !address_to_stack(address, address_length, a, &n, mayfail))
		return -1;
	// An empty address means a plain send to the connected peer; a and n are then unused.
	int r = call_uninterrupted([&] { return address_length ? so_sendto((int)h->h, buffer, length, f, a, n) : so_send((int)h->h, buffer, length, f); });
	if (r == -1)
		stack_error(mayfail, "send%s returned an error: %d", address_length ? "to" : "");
	return r;
}

bool os_getsockopt(os_handle *h, int level, int option, char **buffer, size_t *length, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return false;
	int l, o;
	if (!translate_option(level, option, &l, &o, mayfail))
		return false;
	char *b = static_cast<char *>(mem_alloc(4096, mayfail));
	if (!b)
		return false;
	// Goes in as the room available and comes back as the option's size, which is held between 0
	// and 4096 before it is handed out with the buffer. The caller then owns the buffer.
	int n = 4096;
	if (so_getsockopt((int)h->h, l, o, b, &n)) {
		mem_free(b);
		return stack_error(mayfail, "getsockopt returned an error: %d");
	}
	*buffer = b;
	*length = (size_t)(n < 0 ? 0 : n > 4096 ? 4096 : n);
	return true;
}

bool os_setsockopt(os_handle *h, int level, int option, const char *buffer, size_t length, mayfail_t mayfail)
{
	if (!verify_socket(h, mayfail))
		return false;
	int l, o;
	if (!translate_option(level, option, &l, &o, mayfail))
		return false;
	// The stack takes an int, so the length is capped first; 0x80000000 would otherwise turn
	// negative.
	if (so_setsockopt((int)h->h, l, o, buffer, (int)(length > 0x7fffffff ? 0x7fffffff : length)))
		return stack_error(mayfail, "setsockopt returned an error: %d");
	return true;
}

// ---------------------------------------------------------------- name lookups

bool os_getaddrinfo(const char *host, int port, struct address **result, size_t *result_length, mayfail_t mayfail)
{
	*result = nullptr;
	*result_length = 0;
	if (!tcpip_ready())
		return not_installed(mayfail);
	os2_hostent *he = tcp_gethostbyname(host);
	if (!he)
		return report(mayfail, ERROR_CLASS_SYSTEM, ERROR_TYPE_GETHOSTBYNAME_ERROR, *tcp_h_errno, "host not found");
	// Only IPv4 answers with four-byte addresses are used, which is what makes the fixed copy of 4
	// bytes below valid.
	if (he->h_addrtype != 2 || he->h_length != 4 || !he->h_addr_list || !he->h_addr_list[0])
		return report(mayfail, ERROR_CLASS_SYSTEM, ERROR_TYPE_GETHOSTBYNAME_ERROR, 4, "host not found");
	struct address *list = nullptr;
	size_t n = 0;
	for (char **a = he->h_addr_list; *a; a++) {
		// The port is stored high byte first, as the network has it: port 8080 gives bytes 31 and
		// 144. After conversion the program gets 8 bytes: 2, 0, 31, 144 and the four of the
		// address.
		unsigned char stack[16] = { 2, 0, (unsigned char)(port >> 8), (unsigned char)port };
		memcpy(stack + 4, *a, 4);
		unsigned char *program;
		size_t program_length;
		// An address that can't be converted is skipped silently, so the others can still be
		// returned.
		if (!address_from_stack(stack, sizeof stack, &program, &program_length, MAYFAIL_SILENT))
			continue;
		struct address *grown = static_cast<struct address *>(list ? mem_realloc(list, (n + 1) * sizeof *list, mayfail) : mem_alloc(sizeof *list, mayfail));
		// A failed mem_realloc leaves the old list in place, so the addresses gathered so far are
		// freed one by one, then the list. On success the caller owns both.
		if (!grown) {
			mem_free(program);
			for (size_t i = 0; i < n; i++)
				mem_free(list[i].address);
			if (list)
				mem_free(list);
			return false;
		}
		list = grown;
		list[n].address = program;
		list[n].address_length = (uint32_t)program_length;
		n++;
	}
	if (!n) {
		if (list)
			mem_free(list);
		return report(mayfail, ERROR_CLASS_SYSTEM, ERROR_TYPE_GETHOSTBYNAME_ERROR, 4, "host not found");
	}
	*result = list;
	*result_length = n;
	return true;
}

char *os_getnameinfo(const unsigned char *, size_t, mayfail_t mayfail)
{
	report(mayfail, ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0, "getnameinfo not supported");
	return nullptr;
}
