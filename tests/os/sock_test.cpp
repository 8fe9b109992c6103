// Sockets on the loopback interface through the select thread's wakeups, the translation of the
// program's numbers and addresses, and the resolver's answer stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/iomux.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "tests/os/os_env.h"
#include "tests/os/wait_entry.h"
#include "tests/support/helpers.h"

namespace {

// The I/O multiplexer and the resolver run, as after start-up.
RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

using SockTest = WaitEntryTest;

void write_all(os_handle *h, const std::string &data)
{
	size_t done = 0;
	while (done < data.size()) {
		int r = os_write(h, data.data() + done, (int)(data.size() - done), nullptr);
		if (r == -2) {
			wait_for(h, 1);
			continue;
		}
		ASSERT_GT(r, 0);
		done += (size_t)r;
	}
}

std::string read_to_end(os_handle *h, size_t limit = SIZE_MAX)
{
	std::string r;
	char buf[65536];
	while (r.size() < limit) {
		int n = read_blocking(h, buf, (int)std::min(sizeof buf, limit - r.size()));
		if (n <= 0)
			break;
		r.append(buf, (size_t)n);
	}
	return r;
}

std::string bytes(const unsigned char *p, size_t n)
{
	return std::string(reinterpret_cast<const char *>(p), n);
}

const std::string loopback_any_port("\x02\x00\x00\x00\x7f\x00\x00\x01", 8);

// A listening socket on 127.0.0.1 and its address.
os_handle *listener(std::string *name)
{
	os_handle *l = os_socket(2, 1, 0, nullptr);
	EXPECT_TRUE(os_bind_connect(true, l, (const unsigned char *)loopback_any_port.data(), 8, nullptr));
	EXPECT_TRUE(os_listen(l, nullptr));
	unsigned char *a;
	size_t n;
	EXPECT_TRUE(os_getsockpeername(false, l, &a, &n, nullptr));
	*name = bytes(a, n);
	mem_free(a);
	return l;
}

os_handle *accept_blocking(os_handle *l)
{
	os_handle *r = nullptr;
	for (;;) {
		int k = os_accept(l, &r, nullptr);
		if (k != -2) {
			EXPECT_EQ(k, 0);
			return r;
		}
		wait_for(l, 0);
	}
}

// Connects to name; false with *e set when the connection fails, at once or later.
bool connect_to(os_handle *c, const std::string &name, error_value *e)
{
	if (!os_bind_connect(false, c, (const unsigned char *)name.data(), name.size(), e))
		return false;
	while (!iomux_test_handle(c, 1))
		wait_for(c, 1);
	return os_connect_completed(c, e);
}

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		s[i] = (char)(seed >> 16);
	}
	return s;
}

size_t open_descriptors()
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

// TCP/IP is loaded by its first user. Several first users at once load it once: one notify
// pair (two descriptors) stays open, and every socket they made works with the select thread.
// First in the file, so that a run of the whole program starts with TCP/IP not loaded.
TEST_F(SockTest, FirstUsersAtOnceLoadTcpipOnce)
{
	EXPECT_FALSE(os2_tcpip_loaded());
	size_t before = open_descriptors();
	constexpr int N = 4;
	struct shared {
		std::atomic<int> ready{ 0 };
		os_handle *made[N] = {};
		std::atomic<int> next{ 0 };
	} sh;
	thread_t t[N];
	for (auto &x : t)
		thread_spawn(
			&x,
			[](void *p) {
				shared &s = *static_cast<shared *>(p);
				int i = s.next++;
				s.ready++;
				while (s.ready < N) {
				}
				s.made[i] = os_socket(2, 1, 0, nullptr);
			},
			&sh, 0, nullptr);
	for (auto &x : t)
		thread_join(&x);
	os_handle *(&made)[N] = sh.made;
	EXPECT_TRUE(os2_tcpip_loaded());
	EXPECT_EQ(open_descriptors(), before + 2 + N);
	for (os_handle *h : made) {
		ASSERT_NE(h, nullptr);
		os_close(h);
	}
	EXPECT_EQ(open_descriptors(), before + 2);
}

// Both ends send 1 MB at once, each side's waits woken by the select thread; every byte arrives
// in order, and closing one end gives the other end of file.
TEST_F(SockTest, LoopbackStreamBothWaysThenEndOfFile)
{
	std::string name;
	os_handle *l = listener(&name);
	ASSERT_EQ(name.size(), 8u);
	EXPECT_EQ(name.substr(0, 2), std::string("\x02\x00", 2));
	EXPECT_EQ(name.substr(4), std::string("\x7f\x00\x00\x01", 4));
	EXPECT_NE(name.substr(2, 2), std::string("\x00\x00", 2)) << "no port";

	os_handle *c = os_socket(2, 1, 0, nullptr);
	error_value e;
	ASSERT_TRUE(connect_to(c, name, &e));
	os_handle *s = accept_blocking(l);
	unsigned char *peer;
	size_t peer_length;
	ASSERT_TRUE(os_getsockpeername(true, s, &peer, &peer_length, nullptr));
	unsigned char *mine;
	size_t mine_length;
	ASSERT_TRUE(os_getsockpeername(false, c, &mine, &mine_length, nullptr));
	EXPECT_EQ(bytes(peer, peer_length), bytes(mine, mine_length));
	mem_free(peer);
	mem_free(mine);

	const std::string up = pattern(1 << 20, 1), down = pattern(1 << 20, 2);
	std::string got_up, got_down;
	std::thread t1([&] { write_all(c, up); });
	std::thread t2([&] { write_all(s, down); });
	std::thread t3([&] { got_up = read_to_end(s, up.size()); });
	got_down = read_to_end(c, down.size());
	t1.join();
	t2.join();
	t3.join();
	EXPECT_TRUE(got_up == up);
	EXPECT_TRUE(got_down == down);

	// A stream socket reports no sender address.
	write_all(c, "x");
	while (!iomux_test_handle(s, 0))
		wait_for(s, 0);
	char b[4];
	unsigned char *from;
	size_t from_length = 99;
	EXPECT_EQ(os_recvfrom(s, b, sizeof b, 0, &from, &from_length, nullptr), 1);
	EXPECT_EQ(from_length, 0u);
	mem_free(from);

	os_close(c);
	EXPECT_EQ(read_blocking(s, b, sizeof b), 0);
	os_close(s);
	os_close(l);
}

// A port nobody listens on refuses, whether the stack says so at once or after the start.
TEST_F(SockTest, ConnectionToAClosedPortIsRefused)
{
	os_handle *bound = os_socket(2, 1, 0, nullptr);
	ASSERT_TRUE(os_bind_connect(true, bound, (const unsigned char *)loopback_any_port.data(), 8, nullptr));
	unsigned char *a;
	size_t n;
	ASSERT_TRUE(os_getsockpeername(false, bound, &a, &n, nullptr));
	std::string name = bytes(a, n);
	mem_free(a);
	os_handle *c = os_socket(2, 1, 0, nullptr);
	error_value e{};
	EXPECT_FALSE(connect_to(c, name, &e));
	EXPECT_EQ(e.error_class, ERROR_CLASS_SYSTEM);
	EXPECT_EQ(e.error_type, ERROR_TYPE_SYSTEM_ERROR);
	EXPECT_STREQ(error_decode(e), "Connection refused");
	os_close(c);
	os_close(bound);
}

// Datagrams carry the sender's address in the program's 8-byte form; a peek leaves the datagram.
TEST_F(SockTest, DatagramReceiveGivesTheSender)
{
	os_handle *a = os_socket(2, 2, 0, nullptr), *b = os_socket(2, 2, 0, nullptr);
	std::string names[2];
	os_handle *both[2] = { a, b };
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(os_bind_connect(true, both[i], (const unsigned char *)loopback_any_port.data(), 8, nullptr));
		unsigned char *p;
		size_t n;
		ASSERT_TRUE(os_getsockpeername(false, both[i], &p, &n, nullptr));
		names[i] = bytes(p, n);
		mem_free(p);
	}
	ASSERT_EQ(os_sendto(a, "hello", 5, 0, (const unsigned char *)names[1].data(), names[1].size(), nullptr), 5);
	for (int flags : { 2, 0 }) {
		char buf[16];
		unsigned char *from = nullptr;
		size_t from_length;
		int r;
		while ((r = os_recvfrom(b, buf, sizeof buf, flags, &from, &from_length, nullptr)) == -2)
			wait_for(b, 0);
		ASSERT_EQ(r, 5) << flags;
		EXPECT_EQ(std::string(buf, 5), "hello");
		EXPECT_EQ(bytes(from, from_length), names[0]);
		mem_free(from);
	}
	os_close(a);
	os_close(b);
}

TEST_F(SockTest, OptionsPassAsRawBytes)
{
	os_handle *s = os_socket(2, 1, 0, nullptr);
	int one = 1;
	ASSERT_TRUE(os_setsockopt(s, 1, 2, (const char *)&one, sizeof one, nullptr)); // reuse address
	struct row {
		int option, value;
	} rows[] = { { 2, 1 }, { 3, 1 }, { 4, 0 } }; // reuse address, type (stream), pending error
	for (auto &r : rows) {
		char *v;
		size_t n;
		ASSERT_TRUE(os_getsockopt(s, 1, r.option, &v, &n, nullptr)) << r.option;
		ASSERT_EQ(n, 4u) << r.option;
		int got;
		memcpy(&got, v, 4);
		EXPECT_EQ(got != 0, r.value != 0) << r.option;
		if (r.option == 3) {
			EXPECT_EQ(got, r.value);
		}
		mem_free(v);
	}
	os_close(s);
}

// The local family with a family-only address: padded, bound to a name the system picks.
TEST_F(SockTest, FamilyOnlyAddressIsPadded)
{
	os_handle *s = os_socket(1, 1, 0, nullptr);
	ASSERT_TRUE(os_bind_connect(true, s, (const unsigned char *)"\x01\x00", 2, nullptr));
	unsigned char *a;
	size_t n;
	ASSERT_TRUE(os_getsockpeername(false, s, &a, &n, nullptr));
	EXPECT_GT(n, 2u);
	EXPECT_EQ(a[0], 1);
	EXPECT_EQ(a[1], 0);
	mem_free(a);
	os_close(s);
}

TEST_F(SockTest, InvalidArgumentsAreRefused)
{
	os_handle *s = os_socket(2, 2, 0, nullptr);
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 1, nullptr));
	const std::string bad_family("\x03\x00\x00\x00\x7f\x00\x00\x01", 8), long_address(512, '\x02');
	char buf[4];
	unsigned char *a;
	size_t n;
	char *v;
	struct row {
		const char *what;
		std::function<bool(error_value *)> call;
		unsigned cls, type;
	} rows[] = {
		{ "family 3", [](error_value *e) { return os_socket(3, 1, 0, e) != nullptr; }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "type 6", [](error_value *e) { return os_socket(2, 6, 0, e) != nullptr; }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "flag 8", [&](error_value *e) { return os_recvfrom(s, buf, 4, 8, &a, &n, e) != -1; }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "flags 1|16|32", [&](error_value *e) { return os_sendto(s, buf, 1, 49, nullptr, 0, e) != -1; }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "level 2", [&](error_value *e) { return os_getsockopt(s, 2, 2, &v, &n, e); }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "option 11", [&](error_value *e) { return os_getsockopt(s, 1, 11, &v, &n, e); }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "1-byte address", [&](error_value *e) { return os_bind_connect(true, s, (const unsigned char *)"\x02", 1, e); }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "512-byte address", [&](error_value *e) { return os_bind_connect(true, s, (const unsigned char *)long_address.data(), 512, e); }, 1, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW },
		{ "address family 3", [&](error_value *e) { return os_bind_connect(false, s, (const unsigned char *)bad_family.data(), 8, e); }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "listen on a pipe", [&](error_value *e) { return os_listen(p[0], e); }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "accept on a pipe", [&](error_value *e) { os_handle *r; return os_accept(p[1], &r, e) != -1; }, 1, ERROR_TYPE_INVALID_OPERATION },
		{ "reverse lookup", [&](error_value *e) { return os_getnameinfo((const unsigned char *)loopback_any_port.data(), 8, e) != nullptr; }, 1, ERROR_TYPE_OPERATION_NOT_SUPPORTED },
	};
	for (auto &r : rows) {
		error_value e{};
		EXPECT_FALSE(r.call(&e)) << r.what;
		EXPECT_EQ(e.error_class, r.cls) << r.what;
		EXPECT_EQ(e.error_type, r.type) << r.what;
	}
	os_close(p[0]);
	os_close(p[1]);
	os_close(s);
}

// A socket handed to a child process is refused before anything is started.
TEST_F(SockTest, SocketCannotBeHandedToAChild)
{
	os_handle *s = os_socket(2, 1, 0, nullptr);
	int dest = 3;
	char arg0[] = "/bin/true";
	char *const args[] = { arg0, nullptr };
	error_value e{};
	EXPECT_EQ(os_proc_spawn(os_cwd, "C:/bin/true", 1, &s, &dest, args, "\0", &e), nullptr);
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	// The socket is still the program's.
	EXPECT_TRUE(os_listen(s, nullptr));
	os_close(s);
}

// ---------------------------------------------------------------- the resolver

// The whole answer of a lookup.
std::string lookup(const char *name, int port)
{
	os_handle *p[2];
	EXPECT_TRUE(os_pipe(p, 1, nullptr));
	EXPECT_TRUE(resolver_resolve(name, port, p[1], nullptr));
	std::string r = read_to_end(p[0]);
	os_close(p[0]);
	return r;
}

TEST_F(SockTest, ResolverAnswers)
{
	struct row {
		const char *name;
		int port;
		std::string want;
	} rows[] = {
		{ "localhost", 65535, std::string("\0\0\x08\0\x02\0\xff\xff\x7f\0\0\x01", 12) },
		{ "localhost", 80, std::string("\0\0\x08\0\x02\0\0\x50\x7f\0\0\x01", 12) },
		{ "127.0.0.1", 1, std::string("\0\0\x08\0\x02\0\0\x01\x7f\0\0\x01", 12) },
	};
	for (auto &r : rows)
		EXPECT_EQ(lookup(r.name, r.port), r.want) << r.name << " " << r.port;
	// An unknown name: the failure record, class system, type "Gethostbyname error".
	std::string bad = lookup("no-such-host.invalid", 80);
	ASSERT_EQ(bad.size(), 10u);
	EXPECT_EQ(bad.substr(0, 6), std::string("\0\x01\x03\0\x1b\0", 6));
}

TEST_F(SockTest, ResolverRefusesPortsAbove65535AndReverseLookupsFail)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 1, nullptr));
	error_value e{};
	EXPECT_FALSE(resolver_resolve("localhost", 65536, p[1], &e));
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_INVALID_OPERATION);
	// The caller kept the write end: the reverse lookup takes it now.
	ASSERT_TRUE(resolver_resolve_reverse((const unsigned char *)loopback_any_port.data(), 8, p[1], nullptr));
	EXPECT_EQ(read_to_end(p[0]), std::string("\0\x01\x01\0\x07\0\0\0\0\0", 10));
	os_close(p[0]);
}

// The descriptor count once no other thread is opening or closing one: the
// same on both sides of a lookup (the resolver's own work and whatever the
// runtime's threads do meanwhile). Zero when it never settles.
size_t settled_descriptors()
{
	for (int i = 0; i < 100; i++) {
		size_t n = open_descriptors();
		lookup("localhost", 1);
		if (open_descriptors() == n)
			return n;
	}
	return 0;
}

// A thousand lookups, each answer read to its end or dropped unread, leave no descriptor behind.
TEST_F(SockTest, ThousandLookupsLeaveNoDescriptor)
{
	lookup("localhost", 1); // the resolver thread exists from here on
	size_t before = settled_descriptors();
	ASSERT_NE(before, 0u) << "the descriptor count never settles";
	for (int i = 0; i < 1000; i++) {
		if (i % 2) {
			ASSERT_EQ(lookup("localhost", i).size(), 12u) << i;
			continue;
		}
		os_handle *p[2];
		ASSERT_TRUE(os_pipe(p, 1, nullptr));
		ASSERT_TRUE(resolver_resolve("localhost", i, p[1], nullptr));
		os_close(p[0]);
	}
	// The lookups of the count also wait for the dropped answers.
	EXPECT_EQ(settled_descriptors(), before);
}

} // namespace
