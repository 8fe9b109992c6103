// Loading and translation services that start-up calls but that are not built yet.
#pragma once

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
