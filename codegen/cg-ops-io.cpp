// OPCODE_IO in generated code: the runtime's I/O dispatcher is called with
// the frame written back, and the code goes on at the next instruction only
// when the operation is done. An operation that has to wait parks the
// execution at this instruction: the helper result leaves generated code and
// the interpreter runs the instruction again once the wait ends, entering the
// machine code again at the next checkpoint.
#include <cstdlib>

#include "base/mem_al.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/codegen.h"
#include "exec/upcall.h"

int compare_slot_numbers(const void *a, const void *b)
{
	uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
	return x < y ? -1 : x > y;
}

namespace {

const int32_t io_offset = 4 * UPCALL_IO;

// The helper result that lets generated code go on.
const int32_t helper_go_on = 3;

bool listed(const uint32_t *list, size_t n, uint32_t slot)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == slot)
			return true;
	return false;
}

bool gen_io_body(cg_context *ctx, unsigned code, unsigned n_outputs, unsigned n_inputs, unsigned n_params,
		 uint32_t *outputs, uint32_t *reload)
{
	uint32_t h = alloc_helper_result_label(ctx);
	if (!h || !spill_all(ctx) || !spill_x87(ctx))
		return false;
	size_t n_reload = 0;
	for (unsigned i = 0; i < n_outputs; i++) {
		uint32_t s = (uint32_t)cg_check_slot(ctx, cg_read_u32(ctx));
		outputs[i] = s;
		if (slot_is_register(ctx, (int32_t)s) && !reg_is_x87(slot_register(ctx, (int32_t)s)) &&
		    !listed(reload, n_reload, s))
			reload[n_reload++] = s;
	}
	for (size_t i = 0; i < ctx->n_spill_slots; i++)
		if (!listed(reload, n_reload, ctx->spill_slots[i]))
			reload[n_reload++] = ctx->spill_slots[i];
	qsort(reload, n_reload, sizeof *reload, compare_slot_numbers);
	cg_skip_words(ctx, 2 * ((uint64_t)n_inputs + n_params));

	uint32_t position = (uint32_t)(ctx->instr_start - cg_function(ctx)->code);
	uint32_t packed = code << 24 | n_outputs << 16 | n_inputs << 8 | n_params;
	if (!gen_upcall_start(ctx, io_offset, 3, false) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
	    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, (int32_t)position) ||
	    !gen_upcall_argument(ctx, 1) || !gen_load_constant(ctx, R_AX, (int32_t)packed) ||
	    !gen_upcall_argument(ctx, 2) || !gen_upcall(ctx, io_offset, 3, false))
		return false;
	// Anything but "go on" (parked, or another execution to run) leaves
	// with the helper result.
	if (!gen_cmp_test_imm_jmp(ctx, INSN_CMP, OP_SIZE_4, R_AX, helper_go_on, COND_NE, h))
		return false;
	if (!unspill_slots_list(ctx, reload, n_reload, false) || !unspill_x87(ctx))
		return false;
	for (unsigned i = 0; i < n_outputs; i++)
		flag_cache_forget(ctx, (int32_t)outputs[i]);
	// The operation is done: an output that breaks its slot's requirement
	// resumes in the interpreter after this instruction.
	uint32_t next = alloc_escape_label(ctx, ctx->code_cursor, 1);
	return next && entry_check_must_be_flat(ctx, outputs, n_outputs, next) &&
	       entry_check_must_be_data(ctx, outputs, n_outputs, true, next);
}

}

bool gen_io(cg_context *ctx, unsigned code, unsigned n_outputs, unsigned n_inputs, unsigned n_params)
{
	size_t room = 2 * (size_t)n_outputs + ctx->n_spill_slots;
	uint32_t *lists = (uint32_t *)mem_alloc((room ? room : 1) * sizeof(uint32_t), &ctx->cg_error);
	if (!lists)
		return false;
	bool ok = gen_io_body(ctx, code, n_outputs, n_inputs, n_params, lists, lists + n_outputs);
	mem_free(lists);
	return ok;
}
