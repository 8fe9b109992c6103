// OPCODE_IS_EXCEPTION answers false where the code can prove that the value
// is no exception and leaves the rest to the interpreter; OPCODE_SYSTEM_PROPERTY
// of a flat operand asks the runtime through the upcall vector.
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/upcall.h"

// The slot now holds a flat value: its flag byte is known to be 0.
static void known_flat(cg_context *ctx, int32_t slot)
{
	ctx->flag_cache[slot] = (uint8_t)((ctx->flag_cache[slot] & 0xfc) | FLAG_CACHE_CLEAR);
}

bool gen_is_exception(cg_context *ctx, int32_t src, int32_t dst)
{
	const struct type *t = get_slot_type(ctx, src);
	bool flat = cg_type_is_flat(t);
	uint32_t not_exception = alloc_label(ctx);
	uint32_t escape = alloc_escape_label(ctx);
	if (!not_exception || !escape)
		return false;
	if (!(flat && flag_cache_is_data(ctx, src))) {
		if (flat && !flag_cache_test_pointer(ctx, src, not_exception))
			return false;
		if (!gen_frame_load(ctx, OP_SIZE_4, EXTEND_ZERO, src, 0, false, R_AX) ||
		    !gen_thunk_test_jmp(ctx, R_AX, src, escape))
			return false;
		// A boxed value (a NaN among them) is the interpreter's to judge;
		// an empty slot is no exception and has no tag to read.
		if (!flat && !(gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, not_exception) &&
			       gen_cmp_tag_jmp(ctx, R_AX, DATA_TAG_flat, COND_E, escape, false)))
			return false;
	}
	if (!gen_label(ctx, not_exception) || !gen_frame_clear(ctx, OP_SIZE_1, dst))
		return false;
	known_flat(ctx, dst);
	return true;
}

bool gen_system_property(cg_context *ctx, int32_t src, int32_t dst)
{
	const int32_t offset = 4 * UPCALL_SYSTEM_PROPERTY;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape)
		return false;
	// Boxed operands (damaged pcode asks a boxed variable) are the interpreter's.
	const struct type *ts = get_slot_type(ctx, src), *td = get_slot_type(ctx, dst);
	if (!cg_type_is_flat(ts) || !cg_type_is_flat(td))
		return gen_jmp(ctx, escape);
	if (!flag_cache_test_flat(ctx, src, escape))
		return false;
	if (!gen_upcall_start(ctx, offset, 1, true) ||
	    !gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, src, 0, false, R_AX) || !gen_upcall_argument(ctx, 0) ||
	    !gen_upcall(ctx, offset, 1, true) || !gen_frame_store(ctx, OP_SIZE_4, dst, 0, R_AX))
		return false;
	known_flat(ctx, src);
	known_flat(ctx, dst);
	return true;
}
