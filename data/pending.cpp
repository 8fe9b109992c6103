#include "data/pending.h"

// not built yet
void u_data_init(void) {}
// not built yet
void u_data_done(void) {}
