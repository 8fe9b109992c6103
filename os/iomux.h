// Waits on handles: a read or write that returned -2 registers here and is run again when woken.
#pragma once

#include "os/os.h"

// Links entry (a wait entry's link) into the handle's wait list of the direction (0 read,
// 1 write) and wakes it at once when the handle is ready; *mutex_to_lock receives the list's mutex.
void iomux_register_wait(os_handle *h, int direction, mutex **mutex_to_lock, struct list *entry);
// A wait that nothing wakes.
void iomux_never(mutex **mutex_to_lock, struct list *entry);
bool os2_socket_test(os_handle *h, int direction);
// Whether a transfer in the direction would not wait: only a socket can say
// no; every other handle waits in its own thread, or not at all. Inline:
// a standard handle asks before each transfer.
static inline bool iomux_test_handle(os_handle *h, int direction)
{
	return h->type != OS_HANDLE_SOCKET || os2_socket_test(h, direction);
}

// Directory monitoring is not available on this platform.
struct iomux_directory_handle;
bool iomux_directory_handle_alloc(dir_handle_t dir, iomux_directory_handle **result, mayfail_t mayfail);
bool iomux_directory_handle_wait(iomux_directory_handle *h, unsigned long seq, mutex **mutex_to_lock, struct list *entry);
void iomux_directory_handle_free(iomux_directory_handle *h);

void iomux_init(void);
void iomux_done(void);

