// The name resolution worker: lookups block in the TCP/IP stack, so one thread of its own does
// them and writes each answer into a pipe that the program reads without blocking.
//
// The answer stream (numbers little-endian): a lone 0x00 written before the lookup; then either
// 0x00 and the entries (forward: per distinct address a 16-bit length and the program address;
// reverse: the host name's bytes), or a 9-byte failure record 0x01, error class (16 bits), error
// type (16 bits), aux (32 bits); then end of file.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "os/os.h"

// On success the resolver owns write_end; on failure the caller keeps it.
bool resolver_resolve(const char *name, int port, os_handle *write_end, mayfail_t mayfail);
bool resolver_resolve_reverse(const unsigned char *address, size_t address_length, os_handle *write_end, mayfail_t mayfail);

void resolver_init(void);
void resolver_done(void);
