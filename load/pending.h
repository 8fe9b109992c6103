// Loading and translation services that start-up calls but that are not built yet.
#pragma once

#include "base/error.h"
#include "data/data.h"

// not built yet
void u_function_init(void);
// not built yet
void u_function_done(void);
// not built yet
void u_pcode_init(void);
// not built yet
void u_pcode_done(void);
// not built yet
void u_module_init(void);
// not built yet
void u_module_done(void);
// not built yet
void u_save_init(void);
// not built yet
void u_save_done(void);
// not built yet
void u_program_run(void);
// not built yet: a record per designator pair, created on first request; its
// function stays empty until someone stores the translated function there.
module_function *u_module_load_function(const module_designator *md, const function_designator *fd, mayfail_t mayfail);
// not built yet
void *u_function_return(frame_s *fp, pointer_t value);
