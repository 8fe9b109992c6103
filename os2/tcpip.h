// The TCP/IP modules SO32DLL and TCP32DLL, answered by this layer with the host's BSD sockets.
// Callers load them with DosLoadModule and find the entry points by name with DosQueryProcAddr.
// Every number is the stack's own: families (AF_UNIX 1, AF_INET 2, DECnet 12, SNA 11, AppleTalk
// 16), socket types, SOL_SOCKET 0xFFFF and its option names, message flags (8 is end of record);
// an address is a 16-bit family followed by the family's bytes. A failing call returns -1 and
// SOCK_ERRNO gives 10000 + the BSD errno of the calling thread.
#pragma once

#include "os2/os2.h"

#define OS2_SO32DLL_MODULE 3
#define OS2_TCP32DLL_MODULE 4

#define SOCBASEERR 10000
#define SOCEINTR (SOCBASEERR + 4)
#define SOCEWOULDBLOCK (SOCBASEERR + 35)
#define SOCEINPROGRESS (SOCBASEERR + 36)
#define SOCENOTSOCK (SOCBASEERR + 38)
#define SOCECONNREFUSED (SOCBASEERR + 61)

#define OS2_FIONBIO 0x667E

// The host-lookup result, as the stack's GETHOSTBYNAME gives it.
struct os2_hostent {
	char *h_name;
	char **h_aliases;
	int h_addrtype;
	int h_length;
	char **h_addr_list;
};

// The host-lookup error values H_ERRNO points at.
#define OS2_HOST_NOT_FOUND 1
#define OS2_TRY_AGAIN 2
#define OS2_NO_RECOVERY 3
#define OS2_NO_DATA 4

// The entry points' types, for the pointers callers keep.
typedef int (*os2_accept_fn)(int s, void *address, int *length);
typedef int (*os2_bind_fn)(int s, const void *address, int length);
typedef int (*os2_getsockopt_fn)(int s, int level, int option, void *value, int *length);
typedef int (*os2_setsockopt_fn)(int s, int level, int option, const void *value, int length);
typedef int (*os2_ioctl_fn)(int s, int request, void *value, int length);
typedef int (*os2_listen_fn)(int s, int backlog);
typedef int (*os2_recv_fn)(int s, void *buffer, int length, int flags);
typedef int (*os2_recvfrom_fn)(int s, void *buffer, int length, int flags, void *address, int *address_length);
typedef int (*os2_select_fn)(int *sockets, int n_read, int n_write, int n_except, long timeout_ms);
typedef int (*os2_send_fn)(int s, const void *buffer, int length, int flags);
typedef int (*os2_sendto_fn)(int s, const void *buffer, int length, int flags, const void *address, int address_length);
typedef int (*os2_shutdown_fn)(int s, int how);
typedef int (*os2_socket_fn)(int family, int type, int protocol);
typedef int (*os2_sock_errno_fn)(void);
typedef int (*os2_sock_init_fn)(void);
typedef int (*os2_soclose_fn)(int s);
typedef os2_hostent *(*os2_gethostbyname_fn)(const char *name);
typedef int (*os2_gethostname_fn)(char *buffer, int length);

// DosLoadModule and DosQueryProcAddr for the two modules; false for any other module or name.
bool os2_tcpip_module(PCSZ name, HMODULE *module);
bool os2_tcpip_proc(HMODULE module, PCSZ name, PFN *address, APIRET *rc);

// Tests: make the modules look absent (DosLoadModule fails) while set.
extern bool os2_tcpip_hidden;
