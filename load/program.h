// Program start and exit status.
#pragma once

#include "data/object.h"

void u_program_run(void);
void program_callback(void *cookie, pointer_t value);
