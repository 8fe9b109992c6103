#include "data/pending.h"

#include "data/arindex.h"
#include "data/mpint.h"
#include "data/type.h"

// not built yet
void type_init(void) {}
// not built yet
void type_done(void) {}
// not built yet
void mpint_init(void) {}
// not built yet
void mpint_done(void) {}
// not built yet
void u_data_init(void) {}
// not built yet
void u_data_done(void) {}
// not built yet
void u_array_index_init(void) {}
// not built yet
void u_array_index_done(void) {}
