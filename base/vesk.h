// The process driver.
#pragma once

#include <cstdint>

// The process exit status, set by the program's completion.
extern int32_t retval;
// False: the runtime is a program, not a library.
extern const uint8_t dll;
