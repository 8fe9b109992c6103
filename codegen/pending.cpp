#include "codegen/pending.h"

// not built yet
void u_codegen_init(void) {}
// not built yet
void u_codegen_done(void) {}
// not built yet
void u_codegen_free(struct data *) {}
