// Generators that are not built yet: each leaves the instruction to the
// interpreter. Remove a function from here when its generator is built.
#include "codegen/cg-flags.h"
#include "codegen/cg-ops.h"

// not built yet
bool gen_array_create(cg_context *ctx, int32_t)
{
	return gen_escape_instruction(ctx);
}

// not built yet
bool gen_array_create_empty_flat(cg_context *ctx, int32_t, uint32_t)
{
	return gen_escape_instruction(ctx);
}

// not built yet
bool gen_array_create_empty(cg_context *ctx, int32_t)
{
	return gen_escape_instruction(ctx);
}

// not built yet
bool gen_array_fill(cg_context *ctx, int32_t, int32_t, int32_t, int32_t)
{
	return gen_escape_instruction(ctx);
}

// not built yet
bool gen_io(cg_context *ctx, unsigned, unsigned, unsigned, unsigned)
{
	return gen_escape_instruction(ctx);
}

