#include "io/bist.h"

// No self-test is compiled in.
void u_bist(void)
{
}
