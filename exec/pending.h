// Execution-engine services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

#include "data/data.h"
#include "exec/task.h"

// not built yet
void u_ipret_init(void);
// not built yet
void u_ipret_done(void);
