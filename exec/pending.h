// Execution-engine services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

// not built yet
void u_ipret_init(void);
// not built yet
void u_ipret_done(void);
// not built yet
void u_task_init(void);
// not built yet
void u_task_run(void);
// not built yet
void u_task_done(void);
// not built yet
int32_t u_task_get_numa_node(void);
// not built yet
struct execution_control *u_task_schedule(struct execution_control *ex);
// not built yet
bool u_waiting_list_break(void);
// not built yet
void u_task_submit(struct execution_control *ex, int mode);
