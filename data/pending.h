// Value-model services that start-up calls but that are not built yet.
#pragma once

// not built yet
void type_init(void);
// not built yet
void type_done(void);
// not built yet
void mpint_init(void);
// not built yet
void mpint_done(void);
// not built yet
void u_data_init(void);
// not built yet
void u_data_done(void);
// not built yet
void u_array_index_init(void);
// not built yet
void u_array_index_done(void);
