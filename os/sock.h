// Sockets over the TCP/IP modules, and the select thread that turns socket readiness into
// wakeups. Families, types, flags, levels and options are the program's numbers; an address is
// the program's byte string: a 16-bit little-endian family, then the family's bytes (IPv4: the
// port and the address in network byte order, 8 bytes in all).
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/tree.h"
#include "os/os.h"

bool os2_tcpip_loaded(void);
int os2_sock_errno(void);
// Loads TCP/IP when it is not loaded; when present, whether the stack sends from buffer.
bool os2_test_for_32bit_tcpip(void *buffer);

// The stack's host name in buffer (zeroed first, always NUL-terminated);
// false without TCP/IP or when the stack fails.
bool os2_tcpip_host_name(char *buffer, int length);

os_handle *os_alloc_socket_handle(int socket, mayfail_t mayfail);
os_handle *os_socket(int family, int type, int protocol, mayfail_t mayfail);
// A connect that is still in progress is a success; os_connect_completed gives its outcome.
bool os_bind_connect(bool bind, os_handle *h, const unsigned char *address, size_t address_length, mayfail_t mayfail);
bool os_connect_completed(os_handle *h, mayfail_t mayfail);
bool os_listen(os_handle *h, mayfail_t mayfail);
// 0 with *result set, -1 after reporting an error, -2 when no connection is waiting.
int os_accept(os_handle *h, os_handle **result, mayfail_t mayfail);
// The local (peer false) or the peer's address, newly allocated.
bool os_getsockpeername(bool peer, os_handle *h, unsigned char **address, size_t *address_length, mayfail_t mayfail);
// Bytes, -1 or -2; *address (newly allocated, possibly of length 0) receives the sender.
int os_recvfrom(os_handle *h, char *buffer, int length, int flags, unsigned char **address, size_t *address_length, mayfail_t mayfail);
// Bytes, -1 or -2; an address of length 0 sends on the connection.
int os_sendto(os_handle *h, const char *buffer, int length, int flags, const unsigned char *address, size_t address_length, mayfail_t mayfail);
// The option's bytes, newly allocated.
bool os_getsockopt(os_handle *h, int level, int option, char **buffer, size_t *length, mayfail_t mayfail);
bool os_setsockopt(os_handle *h, int level, int option, const char *buffer, size_t length, mayfail_t mayfail);

// One address of a forward lookup; the node is left for the resolver's duplicate search.
struct address {
	unsigned char *address;
	uint32_t address_length;
	tree_entry entry;
};
// IPv4 addresses of a host, with the port; on failure *result is NULL.
bool os_getaddrinfo(const char *host, int port, struct address **result, size_t *result_length, mayfail_t mayfail);
char *os_getnameinfo(const unsigned char *address, size_t address_length, mayfail_t mayfail);

// Used by the handle layer.
int os2_socket_read(os_handle *h, char *buffer, int size, mayfail_t mayfail);
int os2_socket_write(os_handle *h, const char *buffer, int size, mayfail_t mayfail);
// Unlinks the handle's blocks from the select lists and closes the socket.
void os2_socket_close(os_handle *h);
// Links the block of the direction into the select thread's list and wakes the thread.
void os2_socket_register_wait(os_handle *h, int direction);
bool os2_socket_test(os_handle *h, int direction);
void os2_tcpip_load(void);
void os2_tcpip_unload(void);
// The select lists and their mutex: with the multithreaded half of the layer.
void os2_select_init(void);
void os2_select_done(void);
// The select thread: with the multiplexer, once the allocator serves several threads.
void os2_select_thread_start(void);
void os2_select_thread_stop(void);
