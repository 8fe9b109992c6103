// The TCP/IP modules over the host's sockets: the stack's numbers are translated to the host's on
// the way in and back on the way out; every descriptor is close-on-exec and sends never raise
// SIGPIPE.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os2/tcpip.h"

// Checked only when a module is looked up by name; os2_tcpip_proc still answers for a handle
// obtained earlier.
bool os2_tcpip_hidden;

namespace {

thread_local int sock_errno_value;
// One value for the whole process, because the H_ERRNO entry hands out its address as data. A
// successful lookup leaves it unchanged.
int h_errno_value;

// Linux errno to BSD errno.
int bsd_errno(int e)
{
	// Both systems list these errors in the same order, 50 apart: ECONNREFUSED is 111 on Linux and
	// becomes 61.
	if (e >= 88 && e <= 111)	// ENOTSOCK .. ECONNREFUSED
		return e - 50;
	switch (e) {
	// EAGAIN and EDEADLK are 11 and 35 on Linux and the reverse on BSD. EAGAIN needs its own case,
	// or the default would pass 11 through as a deadlock.
	case EAGAIN: return 35;
	case EDEADLK: return 11;
	case ENAMETOOLONG: return 63;
	case ENOLCK: return 77;
	case ENOSYS: return 78;
	case ENOTEMPTY: return 66;
	case ELOOP: return 62;
	case EREMOTE: return 71;
	case EUSERS: return 68;
	case EHOSTDOWN: return 64;
	case EHOSTUNREACH: return 65;
	case EALREADY: return 37;
	case EINPROGRESS: return 36;
	case ESTALE: return 70;
	case EDQUOT: return 69;
	default: return e <= 34 ? e : 22;	// the rest has no BSD counterpart: EINVAL
	}
}

// Takes a host errno, stores the stack's number for this thread and returns the -1 that callers
// pass on: ECONNREFUSED is stored as 10061.
int fail(int e)
{
	sock_errno_value = SOCBASEERR + bsd_errno(e);
	return -1;
}

// Reads errno, so it must be given the host call's return value before anything else can change
// errno.
int result(int r)
{
	return r < 0 ? fail(errno) : r;
}

struct family_pair {
	int stack, host;
};
const family_pair families[] = { { 1, AF_UNIX }, { 2, AF_INET }, { 11, AF_SNA }, { 12, AF_DECnet }, { 16, AF_APPLETALK } };

int host_family(int stack)
{
	for (const family_pair &f : families)
		if (f.stack == stack)
			return f.host;
	return -1;
}

// A family the stack does not know stays as the host has it.
int stack_family(int host)
{
	for (const family_pair &f : families)
		if (f.host == host)
			return f.stack;
	return host;
}

// A stack address into host form; false with errno set when it cannot be.
bool to_host(const void *address, int length, sockaddr_storage *out, socklen_t *out_length)
{
	// At least the 16-bit family must be present, and the upper bound protects the copy into *out.
	if (length < 2 || (size_t)length > sizeof *out) {
		errno = EINVAL;
		return false;
	}
	memset(out, 0, sizeof *out);
	memcpy(out, address, (size_t)length);
	uint16_t f;
	// Copied bytewise because the caller's buffer need not be aligned. Only the family is
	// translated; the bytes after it, such as port and address, go to the host as they are.
	memcpy(&f, address, 2);
	int h = host_family(f);
	if (h < 0) {
		errno = EAFNOSUPPORT;
		return false;
	}
	out->ss_family = (sa_family_t)h;
	*out_length = (socklen_t)length;
	return true;
}

// A host address back into the caller's buffer, cut to its size; *length gets the full length.
void to_stack(const sockaddr_storage &a, socklen_t a_length, void *address, int *length)
{
	if (!address || !length)
		return;
	// With an 8-byte buffer and a 16-byte IPv4 address, 8 bytes are copied and *length becomes 16,
	// which tells the caller that the address was cut.
	size_t n = a_length < (socklen_t)*length ? a_length : (size_t)*length;
	if (n) {
		// The family is changed in a full-size copy first, so that the cut may fall anywhere, even
		// inside the family.
		sockaddr_storage copy = a;
		if (a_length >= 2)
			copy.ss_family = (sa_family_t)stack_family(a.ss_family);
		memcpy(address, &copy, n);
	}
	*length = (int)a_length;
}

int host_flags(int flags)
{
	// Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE; the receive calls mask it
	// out again. Flag bits not listed below are dropped.
	int r = MSG_NOSIGNAL;
	if (flags & 1)
		r |= MSG_OOB;
	if (flags & 2)
		r |= MSG_PEEK;
	if (flags & 4)
		r |= MSG_DONTROUTE;
	if (flags & 8)
		r |= MSG_EOR;
	return r;
}

struct option_pair {
	int stack, host;
};
// The receive and send time-outs take the stack's 8-byte time value: the host's old form.
const option_pair options[] = {
	{ 0x0001, SO_DEBUG }, { 0x0002, SO_ACCEPTCONN }, { 0x0004, SO_REUSEADDR }, { 0x0008, SO_KEEPALIVE },
	{ 0x0010, SO_DONTROUTE }, { 0x0020, SO_BROADCAST }, { 0x0080, SO_LINGER }, { 0x0100, SO_OOBINLINE },
	{ 0x1001, SO_SNDBUF }, { 0x1002, SO_RCVBUF }, { 0x1003, SO_SNDLOWAT }, { 0x1004, SO_RCVLOWAT },
	{ 0x1005, 21 /* SO_SNDTIMEO_OLD */ }, { 0x1006, 20 /* SO_RCVTIMEO_OLD */ }, { 0x1007, SO_ERROR },
	{ 0x1008, SO_TYPE },
};

// Options of other levels pass through with their numbers unchanged. False means a socket-level
// option missing from the table, which both callers report as ENOPROTOOPT.
bool host_option(int level, int option, int *host_level, int *host_option)
{
	if (level != 0xFFFF) {
		*host_level = level;
		*host_option = option;
		return true;
	}
	*host_level = SOL_SOCKET;
	for (const option_pair &o : options)
		if (o.stack == option) {
			*host_option = o.host;
			return true;
		}
	return false;
}

int so_accept(int s, void *address, int *length)
{
	sockaddr_storage a;
	socklen_t n = sizeof a;
	int r;
	// A connection that its peer dropped while it was still queued is skipped, so the caller waits
	// for the next one and does not see an error.
	do
		r = accept4(s, reinterpret_cast<sockaddr *>(&a), &n, SOCK_CLOEXEC);
	while (r < 0 && errno == ECONNABORTED);
	if (r < 0)
		return fail(errno);
	to_stack(a, n, address, length);
	return r;
}

int so_bind(int s, const void *address, int length)
{
	sockaddr_storage a;
	socklen_t n;
	if (!to_host(address, length, &a, &n))
		return fail(errno);
	return result(bind(s, reinterpret_cast<sockaddr *>(&a), n));
}

int so_connect(int s, const void *address, int length)
{
	sockaddr_storage a;
	socklen_t n;
	if (!to_host(address, length, &a, &n))
		return fail(errno);
	return result(connect(s, reinterpret_cast<sockaddr *>(&a), n));
}

// The shared body of getpeername and getsockname, which differ only in the host function passed as
// fn.
int so_name(int (*fn)(int, sockaddr *, socklen_t *), int s, void *address, int *length)
{
	sockaddr_storage a;
	socklen_t n = sizeof a;
	if (fn(s, reinterpret_cast<sockaddr *>(&a), &n) < 0)
		return fail(errno);
	to_stack(a, n, address, length);
	return 0;
}

int so_getpeername(int s, void *address, int *length)
{
	return so_name(getpeername, s, address, length);
}

int so_getsockname(int s, void *address, int *length)
{
	return so_name(getsockname, s, address, length);
}

int so_getsockopt(int s, int level, int option, void *value, int *length)
{
	int hl, ho;
	if (!host_option(level, option, &hl, &ho))
		return fail(ENOPROTOOPT);
	socklen_t n = *length < 0 ? 0 : (socklen_t)*length;
	if (getsockopt(s, hl, ho, value, &n) < 0)
		return fail(errno);
	*length = (int)n;
	// The value of SO_ERROR is itself a host errno, so it needs the same translation as a failing
	// call: 111 becomes 10061. Zero means no pending error and must stay zero.
	if (hl == SOL_SOCKET && ho == SO_ERROR && n >= sizeof(int)) {
		int e;
		memcpy(&e, value, sizeof e);
		if (e)
			e = SOCBASEERR + bsd_errno(e);
		memcpy(value, &e, sizeof e);
	}
	return 0;
}

int so_setsockopt(int s, int level, int option, const void *value, int length)
{
	int hl, ho;
	if (!host_option(level, option, &hl, &ho))
		return fail(ENOPROTOOPT);
	return result(setsockopt(s, hl, ho, value, length < 0 ? 0 : (socklen_t)length));
}

int so_ioctl(int s, int request, void *value, int length)
{
	if (request != OS2_FIONBIO || length < (int)sizeof(int))
		return fail(EINVAL);
	int on;
	memcpy(&on, value, sizeof on);
	// The present flags are read first so that setting or clearing O_NONBLOCK keeps the others.
	int fl = fcntl(s, F_GETFL);
	if (fl < 0)
		return fail(errno);
	return result(fcntl(s, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK));
}

int so_listen(int s, int backlog)
{
	return result(listen(s, backlog));
}

int so_recv(int s, void *buffer, int length, int flags)
{
	return result((int)recv(s, buffer, (size_t)length, host_flags(flags) & ~MSG_NOSIGNAL));
}

int so_recvfrom(int s, void *buffer, int length, int flags, void *address, int *address_length)
{
	sockaddr_storage a;
	socklen_t n = sizeof a;
	ssize_t r = recvfrom(s, buffer, (size_t)length, host_flags(flags) & ~MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a), &n);
	if (r < 0)
		return fail(errno);
	to_stack(a, n, address, address_length);
	return (int)r;
}

// The stack overwrites the sockets that are not ready with -1; a socket closed meanwhile counts
// as ready, so that its waiters run and see the closed handle.
int so_select(int *sockets, int n_read, int n_write, int n_except, long timeout_ms)
{
	// The array holds the read sockets, then the write sockets, then the exception sockets. A
	// socket wanted for two of them appears twice and is counted twice when both are ready.
	int n = n_read + n_write + n_except;
	if (n < 0)
		return fail(EINVAL);
	// Up to 16 sockets need no allocation; p is freed below only when it is not this array.
	pollfd small[16];
	pollfd *p = n <= 16 ? small : static_cast<pollfd *>(malloc((size_t)n * sizeof(pollfd)));
	if (!p)
		return fail(ENOMEM);
	for (int i = 0; i < n; i++) {
		p[i].fd = sockets[i];
		// With n_read 2, n_write 1 and n_except 1, entries 0 and 1 get POLLIN, entry 2 POLLOUT and
		// entry 3 POLLPRI.
		p[i].events = (short)(i < n_read ? POLLIN : i < n_read + n_write ? POLLOUT : POLLPRI);
		p[i].revents = 0;
	}
	// Any negative time-out waits without limit, and a long beyond the int range is clamped, since
	// a plain cast could turn it negative.
	int r = poll(p, (nfds_t)n, timeout_ms < 0 ? -1 : timeout_ms > 0x7fffffff ? 0x7fffffff : (int)timeout_ms);
	// Saved here because free may change errno before it is reported.
	int e = errno;
	if (r >= 0) {
		r = 0;
		// Any event counts, including the POLLERR, POLLHUP and POLLNVAL that poll reports unasked.
		// On a time-out every entry becomes -1 and the result is 0; when poll fails the array is
		// left alone.
		for (int i = 0; i < n; i++)
			if (p[i].revents && sockets[i] >= 0)
				r++;
			else
				sockets[i] = -1;
	}
	if (p != small)
		free(p);
	return r < 0 ? fail(e) : r;
}

int so_send(int s, const void *buffer, int length, int flags)
{
	return result((int)send(s, buffer, (size_t)length, host_flags(flags)));
}

int so_sendto(int s, const void *buffer, int length, int flags, const void *address, int address_length)
{
	sockaddr_storage a;
	socklen_t n;
	if (!to_host(address, address_length, &a, &n))
		return fail(errno);
	return result((int)sendto(s, buffer, (size_t)length, host_flags(flags), reinterpret_cast<sockaddr *>(&a), n));
}

int so_shutdown(int s, int how)
{
	return result(shutdown(s, how));
}

int so_socket(int family, int type, int protocol)
{
	int f = host_family(family);
	if (f < 0)
		return fail(EAFNOSUPPORT);
	// Types 1 to 5 have the same numbers on the host. The bound also keeps out the host's flag
	// bits, which share this argument.
	if (type < 1 || type > 5)
		return fail(ESOCKTNOSUPPORT);
	return result(socket(f, type | SOCK_CLOEXEC, protocol));
}

// A successful call does not clear the value, so it is meaningful only after a -1 on the same
// thread.
int so_sock_errno(void)
{
	return sock_errno_value;
}

int so_sock_init(void)
{
	return 0;
}

int so_soclose(int s)
{
	return result(close(s));
}

// The last answer of the calling thread, as the stack keeps one.
struct host_answer {
	os2_hostent h;
	char name[256];
	in_addr addresses[32];
	char *list[33];
	char *no_aliases[1];
};
thread_local host_answer answer;

os2_hostent *tcp_gethostbyname(const char *name)
{
	addrinfo hints;
	memset(&hints, 0, sizeof hints);
	hints.ai_family = AF_INET;
	// Naming one socket type keeps getaddrinfo from listing each address once per type.
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_CANONNAME;
	addrinfo *list;
	int r = getaddrinfo(name, nullptr, &hints, &list);
	if (r) {
		h_errno_value = r == EAI_AGAIN ? OS2_TRY_AGAIN : r == EAI_NONAME ? OS2_HOST_NOT_FOUND
			      : r == EAI_NODATA || r == EAI_ADDRFAMILY ? OS2_NO_DATA : OS2_NO_RECOVERY;
		return nullptr;
	}
	host_answer &a = answer;
	size_t n = 0;
	// Addresses after the 32nd are ignored.
	for (addrinfo *i = list; i && n < 32; i = i->ai_next)
		if (i->ai_family == AF_INET && i->ai_addrlen >= sizeof(sockaddr_in)) {
			a.addresses[n] = reinterpret_cast<sockaddr_in *>(i->ai_addr)->sin_addr;
			a.list[n] = reinterpret_cast<char *>(&a.addresses[n]);
			n++;
		}
	a.list[n] = nullptr;
	// The canonical name comes with the first entry and belongs to the list, so it is copied
	// before freeaddrinfo. A name longer than 255 characters is cut.
	const char *canonical = list->ai_canonname ? list->ai_canonname : name;
	strncpy(a.name, canonical, sizeof a.name - 1);
	a.name[sizeof a.name - 1] = 0;
	freeaddrinfo(list);
	if (!n) {
		h_errno_value = OS2_NO_DATA;
		return nullptr;
	}
	a.no_aliases[0] = nullptr;
	a.h.h_name = a.name;
	a.h.h_aliases = a.no_aliases;
	// The stack's own numbers: family 2 is its AF_INET, and an IPv4 address has 4 bytes.
	a.h.h_addrtype = 2;
	a.h.h_length = 4;
	a.h.h_addr_list = a.list;
	return &a.h;
}

int tcp_gethostname(char *buffer, int length)
{
	if (length <= 0)
		return fail(EINVAL);
	if (gethostname(buffer, (size_t)length) < 0)
		return fail(errno);
	// The host need not terminate a name that fills the buffer, so the last byte is always set to
	// zero.
	buffer[length - 1] = 0;
	return 0;
}

// address is a function for every entry but H_ERRNO, where it is the variable itself.
struct entry {
	HMODULE module;
	const char *name;
	void *address;
};

#define SO(n, f) { OS2_SO32DLL_MODULE, n, reinterpret_cast<void *>(f) }
#define TCP(n, f) { OS2_TCP32DLL_MODULE, n, reinterpret_cast<void *>(f) }
const entry entries[] = {
	SO("ACCEPT", so_accept), SO("BIND", so_bind), SO("CONNECT", so_connect), SO("GETPEERNAME", so_getpeername),
	SO("GETSOCKNAME", so_getsockname), SO("GETSOCKOPT", so_getsockopt), SO("IOCTL", so_ioctl), SO("LISTEN", so_listen),
	SO("RECV", so_recv), SO("RECVFROM", so_recvfrom), SO("SELECT", so_select), SO("SEND", so_send),
	SO("SENDTO", so_sendto), SO("SETSOCKOPT", so_setsockopt), SO("SHUTDOWN", so_shutdown), SO("SOCKET", so_socket),
	SO("SOCK_ERRNO", so_sock_errno), SO("SOCK_INIT", so_sock_init), SO("SOCLOSE", so_soclose),
	TCP("GETHOSTBYNAME", tcp_gethostbyname), TCP("GETHOSTNAME", tcp_gethostname), TCP("H_ERRNO", &h_errno_value),
};

} // namespace

// Names match in any case but must be complete: "so32dll" is found, "SO32DLL.DLL" is not. *module
// is written only on success.
bool os2_tcpip_module(PCSZ name, HMODULE *module)
{
	if (os2_tcpip_hidden)
		return false;
	if (!strcasecmp(name, "SO32DLL"))
		*module = OS2_SO32DLL_MODULE;
	else if (!strcasecmp(name, "TCP32DLL"))
		*module = OS2_TCP32DLL_MODULE;
	else
		return false;
	return true;
}

// The return value tells whether the module is one of these two, and *rc whether the name was
// found. Names are case-sensitive here, and a null name gives ERROR_PROC_NOT_FOUND.
bool os2_tcpip_proc(HMODULE module, PCSZ name, PFN *address, APIRET *rc)
{
	if (module != OS2_SO32DLL_MODULE && module != OS2_TCP32DLL_MODULE)
		return false;
	*rc = ERROR_PROC_NOT_FOUND;
	if (name)
		for (const entry &e : entries)
			if (e.module == module && !strcmp(e.name, name)) {
				*address = reinterpret_cast<PFN>(e.address);
				*rc = NO_ERROR;
			}
	return true;
}
