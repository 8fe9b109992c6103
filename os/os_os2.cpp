// Platform start-up and shut-down.
#include <cstdlib>
#include <ctime>

#include "os/os.h"
#include "os2/os2.h"

uint32_t n_std_handles;

void os_init(void)
{
	ULONG type, attribute;
	n_std_handles = 0;
	while (DosQueryHType(n_std_handles, &type, &attribute) == NO_ERROR)
		n_std_handles++;
	// Standard error may be missing, so nothing can be reported.
	if (n_std_handles <= 2)
		exit(127);
	tzset();
	// the rest of the platform start-up is not built yet
}
