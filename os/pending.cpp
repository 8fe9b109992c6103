#include "os/pending.h"

// not built yet
bool os2_test_for_32bit_tcpip(void *)
{
	return true;
}
