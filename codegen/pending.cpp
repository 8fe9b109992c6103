#include "codegen/pending.h"

// not built yet
void u_codegen_init(void) {}
// not built yet
void u_codegen_done(void) {}
// not built yet
void u_codegen_free(struct data *) {}

// not built yet
bool u_codegen_is_saved(struct data *)
{
	return false;
}

// not built yet
uint32_t u_codegen_fma(void) { return 0; }
// not built yet
uint32_t u_codegen_cmp_select(void) { return 0; }
