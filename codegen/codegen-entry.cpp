// Where generated code and the interpreter hand over to each other: the
// checkpoints (with their tick test), the entry code through which the
// interpreter enters at a checkpoint, and the escape stubs that store the
// register-held slots back and return the position to resume interpreting at.
#include "codegen/codegen.h"

#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"

namespace {

// Entry records up to index, zero-filled; false when out of memory.
bool grow_entries(cg_context *ctx, size_t index)
{
	size_t n = ctx->n_entries;
	if (index < n)
		return true;
	// Each array counts its growth apart: when the second fails, the first
	// has grown but n_entries has not, and the two stay consistent.
	size_t k = index + 1 - n, n_records = n, n_extra = n;
	cg_entry_record *r = array_extend_mayfail(&ctx->entry_records, &n_records, k, &ctx->cg_error);
	if (!r)
		return false;
	cg_entry_extra *x = array_extend_mayfail(&ctx->entry_extra, &n_extra, k, &ctx->cg_error);
	if (!x)
		return false;
	memset(r, 0, k * sizeof *r);
	memset(x, 0, k * sizeof *x);
	ctx->n_entries = index + 1;
	return true;
}

// Result register j goes to its slot; a slot of a boxed type now owns a pointer.
bool store_results(cg_context *ctx, uint32_t n, const uint32_t *slots, const uint8_t *regs)
{
	for (uint32_t j = 0; j < n; j++) {
		int32_t slot = (int32_t)slots[j];
		const struct type *t = get_slot_type(ctx, slot);
		if (!t)
			internal(file_line, "gen_function: %s: untyped result slot %lu", cg_function_name(ctx),
				 (unsigned long)slot);
		if (!gen_frame_store_raw(ctx, (unsigned)slot_op_size(t), R_BP, slot, 0, regs[j]))
			return false;
		if (!cg_type_is_flat(t) && !gen_flag_store(ctx, R_BP, slot, 0, 1))
			return false;
	}
	return true;
}

// The self-call whose landing is entry, when the returns know its labels.
cg_self_site *landing_site(cg_context *ctx, uint32_t entry)
{
	for (size_t i = 0; i < ctx->learned.n_self_sites; i++) {
		cg_self_site *site = &ctx->learned.self_sites[i];
		if (site->label && (site->word >> 10 & 0x3fff) == entry)
			return site;
	}
	return nullptr;
}

// The label of the landing entry of a call: the one a self-call's returns
// jump to (cg-ops-return.cpp), or a new one.
uint32_t landing_label(cg_context *ctx, uint32_t entry)
{
	cg_self_site *site = landing_site(ctx, entry);
	if (!site)
		return alloc_label(ctx);
	site->placed |= 1;
	return site->label;
}

// Past the landing's stores: where a self-call's return that stored the
// values itself comes in.
bool landing_stored(cg_context *ctx, uint32_t entry)
{
	cg_self_site *site = landing_site(ctx, entry);
	if (!site || !site->after)
		return true;
	site->placed |= 2;
	return gen_label(ctx, site->after);
}

// Whether an ESCAPE_NONFLAT follows the checkpoint. Its code loads the
// x87-held slots, so an entry that jumps to the checkpoint's body must not:
// a second load would push them twice and leave the stack deeper than the
// code assumes, until it overflows.
bool escape_follows(const data_function *f, const cg_entry_extra *x)
{
	size_t w = x->resume_position / 2;
	return w < f->code_size && f->code[w] % OPCODE_MODE_MULT == OPCODE_ESCAPE_NONFLAT;
}

}

bool gen_checkpoint(cg_context *ctx)
{
	const data_function *f = cg_function(ctx);
	uint32_t *carried;
	uint32_t n_carried;
	if (!label_facts_checkpoint(ctx, (size_t)(ctx->instr_start - f->code), &carried, &n_carried))
		return false;
	uint32_t number = ctx->op[0];
	uint32_t index = (number - CHECKPOINT_FIRST) / CHECKPOINT_STEP;
	// Every checkpoint and every call consumes one number, and each takes
	// several code words: a larger index comes only from damaged code.
	if (number < CHECKPOINT_FIRST || (number - CHECKPOINT_FIRST) % CHECKPOINT_STEP || index >= f->code_size)
		internal(file_line, "gen_function: %s: invalid checkpoint number %lu", cg_function_name(ctx),
			 (unsigned long)number);
	if (!grow_entries(ctx, index)) {
		if (carried)
			mem_free(carried);
		return false;
	}
	if (ctx->entry_extra[index].carried)
		internal(file_line, "gen_function: %s: checkpoint %lu appears twice", cg_function_name(ctx),
			 (unsigned long)number);
	ctx->entry_extra[index].carried = carried;
	ctx->entry_extra[index].n_carried = n_carried;
	uint32_t n = ctx->op[1];
	if (n > cg_frame_slots(ctx))
		internal(file_line, "gen_function: %s: invalid slot count %lu", cg_function_name(ctx), (unsigned long)n);
	if (index && !alloc_escape_label(ctx))
		return false;
	cg_entry_record *rec = &ctx->entry_records[index];
	cg_entry_extra *x = &ctx->entry_extra[index];
	if (x->body_label || rec->slots)
		internal(file_line, "gen_function: %s: checkpoint %lu appears twice", cg_function_name(ctx),
			 (unsigned long)number);
	rec->position = ctx->instr_start;
	rec->slots = (uint32_t *)mem_alloc((size_t)(n ? n : 1) * sizeof(uint32_t), &ctx->cg_error);
	if (!rec->slots)
		return false;
	for (uint32_t i = 0; i < n; i++)
		rec->slots[i] = (uint32_t)cg_check_slot(ctx, cg_read_single(ctx));
	rec->n_slots = n;
	x->resume_position = (uint32_t)(2 * (ctx->code_cursor - f->code));

	// The call that precedes this checkpoint returns here with its results in registers.
	if (ctx->call_entry_pending) {
		if (!index || ctx->entry_extra[index - 1].body_label)
			internal(file_line, "gen_function: entry label for call not allocated (%s)", cg_function_name(ctx));
		cg_entry_extra *prev = &ctx->entry_extra[index - 1];
		uint32_t count = ctx->n_call_result_regs;
		if (count > 8)
			internal(file_line, "gen_function: %s: %lu call results in registers", cg_function_name(ctx),
				 (unsigned long)count);
		if (n || ctx->emit_nothing) {
			prev->n_result_registers = count;
			memcpy(prev->result_slots, ctx->call_result_slots, sizeof prev->result_slots);
			memcpy(prev->result_registers, ctx->call_result_regs, sizeof prev->result_registers);
		} else {
			uint32_t l = landing_label(ctx, index - 1);
			if (!l || !gen_label(ctx, l))
				return false;
			prev->body_label = l;
			if (!store_results(ctx, count, ctx->call_result_slots, ctx->call_result_regs) ||
			    !landing_stored(ctx, index - 1))
				return false;
		}
		ctx->call_entry_pending = 0;
	}

	uint32_t l2 = alloc_label(ctx);
	if (!l2 || !gen_label(ctx, l2))
		return false;
	x->body_label = l2;
	if (n || ctx->emit_nothing) {
		const uint16_t *next = ctx->code_cursor;
		if (next >= f->code + f->code_size)
			internal(file_line, "gen_function: %s: checkpoint at the end of the code", cg_function_name(ctx));
		x->check_escape_label = alloc_escape_label(ctx, next, 1);
		if (!x->check_escape_label)
			return false;
		x->unreachable = ctx->emit_nothing;
	}
	// The checkpoint after a call tests no tick: only a return reaches it in
	// machine code (nothing jumps to it: its landing code would run), and
	// the interpreter tests the tick itself before it enters here. A chain
	// of returns is as long as the calls that built it, each of which went
	// through its callee's first checkpoint or the interpreter; every other
	// way round keeps a tick test: function starts and the checkpoints of
	// loops.
	bool after_call = ctx->after_call;
	ctx->after_call = 0;
	if (after_call && index)
		return true;
	ctx->self_tick_covered = 0;
	uint32_t target;
	if (!index) {
		// Where a call of the function by itself may come in (codegen-loop.cpp).
		if (ctx->instr_start == f->code)
			ctx->start_escape_position = (uint32_t)(ctx->code_cursor - f->code);
		target = ctx->restart_label;
	} else {
		target = alloc_escape_label(ctx);
		if (!n)
			get_exit_record(ctx, ctx->instr_start, 0)->no_spill = 1;
	}
	return gen_tick_check(ctx, target);
}

bool gen_entries(cg_context *ctx)
{
	const data_function *f = cg_function(ctx);
	for (size_t i = 0; i < ctx->n_entries; i++) {
		cg_entry_record *rec = &ctx->entry_records[i];
		cg_entry_extra *x = &ctx->entry_extra[i];
		if (x->n_result_registers) {
			rec->entry_label = landing_label(ctx, (uint32_t)i);
			if (!rec->entry_label || !gen_label(ctx, rec->entry_label) ||
			    !store_results(ctx, x->n_result_registers, x->result_slots, x->result_registers) ||
			    !landing_stored(ctx, (uint32_t)i))
				return false;
			// Falls into the entry code of the checkpoint after the call.
		} else if (x->unreachable) {
			rec->entry_label = alloc_label(ctx);
			if (!rec->entry_label || !gen_label(ctx, rec->entry_label) ||
			    !gen_load_constant(ctx, R_DX, (int32_t)(x->resume_position | 1)) || !gen_jmp(ctx, ctx->exit_label))
				return false;
		} else if (x->body_label) {
			size_t w = (size_t)(rec->position - f->code);
			if (rec->n_slots || x->n_carried || loop_entry_needed(ctx, w)) {
				rec->entry_label = alloc_label(ctx);
				if (!rec->entry_label || !gen_label(ctx, rec->entry_label) ||
				    !gen_load_constant(ctx, R_DX, (int32_t)(x->resume_position | 1)) ||
				    !entry_check_must_be_flat(ctx, rec->slots, rec->n_slots, ctx->exit_label) ||
				    !gen_flag_test_list_jmp(ctx, x->carried, x->n_carried, ctx->exit_label) ||
				    !loop_gen_entry(ctx, w) || (!escape_follows(f, x) && !unspill_x87(ctx)) ||
				    !entry_reload_register_slots(ctx, rec->slots, rec->n_slots) ||
				    !entry_check_must_be_data(ctx, rec->slots, rec->n_slots, false, x->check_escape_label) ||
				    !gen_jmp(ctx, x->body_label))
					return false;
			} else {
				rec->entry_label = x->body_label;
			}
		}
		if (rec->entry_label)
			ctx->label_flags[rec->entry_label] |= LABEL_REFERENCED;
	}
	return true;
}

bool gen_escapes(cg_context *ctx)
{
	uint32_t spill = alloc_label(ctx);
	if (!spill)
		return false;
	if (ctx->helper_result_label) {
		if (!gen_label(ctx, ctx->helper_result_label) || !gen_mov(ctx, OP_SIZE_4, R_BP, R_AX) ||
		    !gen_load_constant(ctx, R_DX, -1) || !gen_jmp(ctx, ctx->exit_label))
			return false;
	}
	if (!gen_label(ctx, ctx->restart_label) || !gen_load_constant(ctx, R_DX, 0) || !gen_jmp(ctx, ctx->exit_label))
		return false;
	size_t n = 2 * (size_t)cg_function(ctx)->code_size;
	for (size_t i = 0; i < n; i++) {
		code_exit_record *r = ctx->exit_records[i];
		if (!r || (!r->undo_label && !r->escape_label))
			continue;
		if (r->undo_label) {
			if (!gen_label(ctx, r->undo_label) ||
			    !gen_four(ctx, insn_make(r->undo_opcode, r->undo_size, r->undo_aux, r->undo_flags, 0)) ||
			    !insn_out_append(ctx, r->undo_parameters, r->undo_parameters_len))
				return false;
		}
		if (r->escape_label && !gen_label(ctx, r->escape_label))
			return false;
		// A loop's slots go back to the frame first.
		if (!loop_gen_escape(ctx, i / 2))
			return false;
		if (!gen_load_constant(ctx, R_DX, (int32_t)i) || !gen_jmp(ctx, r->no_spill ? ctx->exit_label : spill))
			return false;
	}
	return loop_gen_stubs(ctx) && gen_label(ctx, spill) && spill_all(ctx) && spill_x87(ctx) && gen_label(ctx, ctx->exit_label) &&
	       gen_escape_exit(ctx);
}
