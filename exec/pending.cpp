#include "exec/pending.h"

// not built yet
void *u_codegen_entry;
