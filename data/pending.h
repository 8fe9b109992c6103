// Value-model services that start-up calls but that are not built yet.
#pragma once

// not built yet
void u_data_init(void);
// not built yet
void u_data_done(void);

struct list;
struct mutex;
// not built yet
void u_wake_up_wait_list(struct list *list, struct mutex *m, int mode);
