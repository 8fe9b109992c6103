// Code-generator services that start-up calls but that are not built yet.
#pragma once

#include <cstdint>

// not built yet
void u_codegen_init(void);
// not built yet
void u_codegen_done(void);
struct data;
// not built yet
void u_codegen_free(struct data *codegen);
// not built yet: whether generated code lives in a loaded cache image.
bool u_codegen_is_saved(struct data *codegen);
// not built yet: the real types (bit k for type k) with fused multiply-add in generated code
uint32_t u_codegen_fma(void);
// not built yet: the real types (bit k for type k) with compare-and-select in generated code
uint32_t u_codegen_cmp_select(void);
