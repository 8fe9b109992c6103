#include "exec/pending.h"

#include "base/error.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}
// not built yet
void u_task_init(void) {}
// not built yet: no program runs yet, so there is nothing to schedule
void u_task_run(void) {}
// not built yet
void u_task_done(void) {}
// not built yet: no worker threads yet, so no caller has a node
int32_t u_task_get_numa_node(void) { return -1; }
// not built yet: with no scheduler the execution simply goes on
struct execution_control *u_task_schedule(struct execution_control *ex) { return ex; }
// not built yet: no worker keeps a waiting list yet
bool u_waiting_list_break(void) { return false; }
// not built yet
void u_task_submit(struct execution_control *, int) { internal(file_line, "task_submit: not built yet"); }
