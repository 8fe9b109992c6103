#include "exec/pending.h"

// not built yet
int32_t u_task_get_numa_node(void)
{
	return -1;
}
