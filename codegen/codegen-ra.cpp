// Which register may hold a value of a type, and which frame slots live in
// registers for the whole function. Call sites, returns and the slot
// allocation use the same rule, since caller and callee pick their result
// registers independently from the types alone.
#include "codegen/cg-ra.h"

#include "base/args.h"
#include "base/str.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "data/object.h"
#include "data/type.h"
#include "os/asm.h"

#define N_SSE_REGISTERS 5 // XMM3-XMM7: XMM0-XMM2 are scratch
#define N_X87_REGISTERS 6 // ST0-ST5: two stay free for the operations

bool real_in_sse(unsigned k)
{
	switch (k) {
	case 0:
		return cpu_test_feature(CPU_FEATURE_fp16);
	case 1:
		return cpu_test_feature(CPU_FEATURE_sse);
	case 2:
		return cpu_test_feature(CPU_FEATURE_sse2);
	default:
		return false;
	}
}

int choose_register(register_counters *counters, const struct type *t)
{
	unsigned tag = t->tag;
	unsigned z = t->size;
	bool flat_word = TYPE_TAG_IS_INTEGER(tag) || tag == TYPE_TAG_BOOL ||
			 tag == TYPE_TAG_FLAT_OPTION;
	if ((flat_word && (z == 1 || z == 2 || z == 4)) || tag == TYPE_TAG_UNKNOWN || tag == TYPE_TAG_RECORD) {
		if (counters->gpr)
			return -1;
		counters->gpr++;
		return R_BX;
	}
	if (TYPE_TAG_IS_REAL(tag)) {
		unsigned k = tag - TYPE_TAG_REAL;
		if (real_in_sse(k)) {
			if (counters->sse >= N_SSE_REGISTERS)
				return -1;
			return R_XMM(3 + counters->sse++);
		}
		if (k >= 1 && k <= 3) {
			if (counters->x87 >= N_X87_REGISTERS)
				return -1;
			return R_ST(counters->x87++);
		}
	}
	return -1;
}

bool choose_registers(cg_context *ctx, const uint32_t *slots, size_t n, uint8_t *registers, uint8_t *sizes)
{
	register_counters counters = {0, 0, 0};
	for (size_t i = 0; i < n; i++) {
		const struct type *t = get_slot_type(ctx, (int32_t)slots[i]);
		int r = t ? choose_register(&counters, t) : -1;
		registers[i] = (uint8_t)r;
		if (sizes)
			sizes[i] = t ? t->size : 0;
		if (r < 0)
			return false;
	}
	// Values are never handed over in x87 registers.
	return !counters.x87;
}

// The context still owns and frees the list when this fails.
static bool append_slot(cg_context *ctx, uint32_t **list, size_t *n, uint32_t slot)
{
	if (!*list)
		*n = 0;
	return array_push_mayfail(list, n, slot, &ctx->cg_error);
}

bool allocate_slot_registers(cg_context *ctx)
{
	const struct data_function *f = da(ctx->compiled_function, function);
	if (!ctx->slot_regs)
		internal(file_line, "allocate_slot_registers: no slot register map");
	uint32_t locals = f->frame_slots > FRAME_HEADER_SLOTS ? f->frame_slots - FRAME_HEADER_SLOTS : 0;
	if (locals)
		ctx->slot_regs[0] = -1;
	register_counters counters = {0, 0, 0};
	for (uint32_t i = 1; i < locals; i++) {
		ctx->slot_regs[i] = -1;
		const struct type *t = f->slot_types[i];
		if (!t)
			continue;
		if (!ctx->first_typed_slot)
			ctx->first_typed_slot = i;
		if (chicken & CHICKEN_CG_RA)
			continue;
		if (!slot_variable_flag(ctx, (int32_t)i, VARIABLE_FLAG_MUST_BE_FLAT) &&
		    !slot_variable_flag(ctx, (int32_t)i, VARIABLE_FLAG_MUST_BE_DATA))
			continue;
		int r = choose_register(&counters, t);
		if (r < 0)
			continue;
		ctx->slot_regs[i] = (int16_t)r;
		if (reg_is_x87((unsigned)r)) {
			if (!append_slot(ctx, &ctx->x87_slots, &ctx->n_x87_slots, i))
				return false;
		} else if (r < R_BX || r > R_DI) {
			if (!append_slot(ctx, &ctx->spill_slots, &ctx->n_spill_slots, i))
				return false;
		}
	}
	return true;
}
