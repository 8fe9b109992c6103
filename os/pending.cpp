#include "os/pending.h"

#include "os/os.h"
#include "os2/os2.h"

// not built yet
void resolver_init(void) {}
// not built yet
void resolver_done(void) {}

// not built yet
bool os2_tcpip_loaded(void) { return false; }
// not built yet
int os2_sock_errno(void) { return 0; }
// not built yet
bool os2_test_for_32bit_tcpip(void *) { return true; }

// not built yet
bool os_tcsetattr(os_handle *, const os_termios_t *, mayfail_t)
{
	return true;
}

// not built yet
uint32_t os_charset(void) { return 437; }
