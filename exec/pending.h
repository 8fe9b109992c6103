// Functions of the execution engine that other parts call before it exists.
#pragma once

#include <cstdint>

int32_t u_task_get_numa_node(void);
