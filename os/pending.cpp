#include "os/pending.h"

#include "os/os.h"
#include "os2/os2.h"

// not built yet
bool os_tcsetattr(os_handle *, const os_termios_t *, mayfail_t)
{
	return true;
}

// not built yet
uint32_t os_charset(void) { return 437; }
