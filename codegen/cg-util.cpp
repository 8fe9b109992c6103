// Services of the insn format shared by the parts of the code generator.
#include "codegen/cg-context.h"

#include "codegen/cg-flags.h"
#include "codegen/cg-loop-cache.h"
#include "codegen/codegen.h"

#include <array>

#include "base/mem_al.h"
#include "base/str.h"
#include "data/object.h"
#include "exec/opcode.h"

namespace {

// Describes how instruction arguments are encoded, manages the lifetime of the compilation
// context, and appends instruction words to its output buffer. The gen_ functions all end in
// insn_out_append, which discards the bytes while emit_nothing is set, and insn_stream_swap turns
// the finished output into the next input. Labels are indexes into label_flags, with 0 meaning
// none, and exit records are created on demand. A failed allocation comes back as 0, null or false
// with the error in cg_error, while inconsistent input goes to internal.
constexpr std::array<arg_kind, 256> make_arg_kinds(void)
{
	// Tags not assigned below keep size 0, which arg_size takes as the sign of an invalid
	// argument.
	std::array<arg_kind, 256> k{};
	// {size, base, index, scale, advances}
	for (unsigned t = 0; t < ARG_SHIFTED_REGISTER; t++)
		k[t] = {1, 0, 0, 0, false};
	k[ARG_SHIFTED_REGISTER] = {3, 0, 2, 0, false};
	k[ARG_ADDRESS_0] = {9, 0, 0, 0, false};
	k[ARG_ADDRESS_1] = {10, 1, 0, 0, false};
	// Starts at 1 because the unscaled form, set above, has a base; the scaled forms have an index
	// instead.
	for (unsigned s = 1; s <= 3; s++)
		k[ARG_ADDRESS_1 + s] = {10, 0, 1, (uint8_t)s, false};
	k[ARG_ADDRESS_1_POST_I] = {10, 1, 0, 0, true};
	for (unsigned s = 0; s <= 3; s++)
		k[ARG_ADDRESS_2 + s] = {11, 1, 2, (uint8_t)s, false};
	k[ARG_IMM] = {9, 0, 0, 0, false};
	return k;
}

constexpr std::array<arg_kind, 256> arg_kinds = make_arg_kinds();

}

const arg_kind &arg_kind_of(uint8_t tag)
{
	// A uint8_t cannot index past the 256 entries, but an unknown tag yields an all-zero entry
	// here, not an error.
	return arg_kinds[tag];
}

size_t arg_size(uint8_t tag)
{
	size_t size = arg_kinds[tag].size;
	if (!size)
		internal(file_line, "arg_size: invalid argument %02x", tag);
	return size;
}

bool arg_equal(const uint8_t *a, const uint8_t *b)
{
	// The size includes the tag byte, so memcmp also separates kinds of equal length:
	// ARG_ADDRESS_0 and ARG_IMM both take 9 bytes but differ in byte 0.
	size_t size = arg_size(a[0]);
	if (size != arg_size(b[0]))
		return false;
	// An advancing operand never equals another, even with identical bytes. Testing a is enough,
	// since a different tag in b fails the comparison anyway.
	if (a[0] == ARG_ADDRESS_1_POST_I)
		return false;
	return !memcmp(a, b, size);
}

// ------------------------------------------------ the context and its services

void cg_context_init(cg_context *ctx, struct data *function)
{
	*ctx = cg_context{};
	// The assignment above drops old pointers without freeing them, so a context in use must go
	// through cg_context_restart.
	ctx->compiled_function = function;
	ctx->upcall_offset = -1;
	ctx->upcall_args = -1;
}

static void free_if(const void *p)
{
	if (p)
		mem_free(p);
}

void cg_learned::release(void)
{
	if (label_mask) {
		for (size_t i = 0; i < label_mask_words; i++)
			free_if(label_mask[i]);
		mem_free(label_mask);
	}
	loops_free(loops);
	*this = cg_learned{};
}

void cg_machine_code::release(void)
{
	free_if(bytes);
	free_if(label_positions);
	free_if(relocations);
	free_if(traps);
	*this = cg_machine_code{};
}

void cg_context_restart(cg_context *ctx)
{
	// These three outlive the restart: they are saved here, not freed, and put back after
	// cg_context_init has wiped the context.
	struct data *function = ctx->compiled_function;
	struct data **local = ctx->local_functions;
	cg_learned learned = ctx->learned;
	free_if(ctx->label_flags);
	// n_entries bounds both entry arrays, because grow_entries raises it only after both have
	// grown.
	for (size_t i = 0; i < ctx->n_entries; i++)
		free_if(ctx->entry_records[i].slots);
	free_if(ctx->entry_records);
	if (ctx->entry_extra) {
		for (size_t i = 0; i < ctx->n_entries; i++)
			free_if(ctx->entry_extra[i].carried);
		mem_free(ctx->entry_extra);
	}
	ctx->operands.release();
	free_if(ctx->insn_out);
	free_if(ctx->insn_in);
	free_if(ctx->code_labels);
	if (ctx->exit_records) {
		// There are two records per code word, matching the index in get_exit_record; the function
		// must still be set to find the count.
		uint32_t n = 2 * da(ctx->compiled_function, function)->code_size;
		for (uint32_t i = 0; i < n; i++)
			free_if(ctx->exit_records[i]);
		mem_free(ctx->exit_records);
	}
	ctx->mcode.release();
	free_if(ctx->flag_cache);
	free_if(ctx->slot_regs);
	free_if(ctx->slot_scratch);
	free_if(ctx->slot_mixed);
	free_if(ctx->spill_slots);
	free_if(ctx->x87_slots);
	if (ctx->codegen_result)
		mem_free_aligned(ctx->codegen_result);
	ctx->opt.release();
	ctx->label_facts.release();
	ctx->loop.release();
	cg_context_init(ctx, function);
	ctx->local_functions = local;
	ctx->learned = learned;
}

void cg_context_done(cg_context *ctx)
{
	// The restart keeps local_functions and learned, so they are released separately afterwards;
	// the last init clears the stale pointers.
	cg_context_restart(ctx);
	free_if(ctx->local_functions);
	ctx->learned.release();
	cg_context_init(ctx, nullptr);
}

uint32_t get_code_u32(cg_context *ctx)
{
	// Nothing is checked against the end of the code here; cg_read_u32 does that before calling.
	uint32_t v = code_get_u32(ctx->code_cursor);
	ctx->code_cursor += 2;
	return v;
}

uint32_t alloc_label(cg_context *ctx)
{
	// Slot 0 must already exist, so that no real label gets number 0. With an empty array the
	// result is 0 and cg_error is untouched.
	if (!ctx->n_labels)
		return 0;
	uint32_t label = (uint32_t)ctx->n_labels;
	if (!array_push_mayfail(&ctx->label_flags, &ctx->n_labels, uint8_t(0), &ctx->cg_error))
		return 0;
	return label;
}

code_exit_record *get_exit_record(cg_context *ctx, const uint16_t *position, unsigned kind)
{
	if (!ctx->compiled_function || !ctx->exit_records)
		internal(file_line, "get_exit_record: no exit records");
	const struct data_function *f = da(ctx->compiled_function, function);
	if (position < f->code || position >= f->code + f->code_size || kind > 1)
		internal(file_line, "get_exit_record: invalid position %ld, kind %u", (long)(position - f->code), kind);
	// Word offset 7 with kind 1 gives index 15; gen_escapes recovers the word as index / 2.
	size_t index = 2 * (size_t)(position - f->code) + kind;
	code_exit_record *rec = ctx->exit_records[index];
	if (!rec) {
		// Zero-filled, so both labels start as not allocated. On failure null is stored, and a
		// later call tries again.
		rec = (code_exit_record *)mem_calloc(sizeof(code_exit_record), &ctx->cg_error);
		ctx->exit_records[index] = rec;
	}
	return rec;
}

code_exit_record *alloc_undo_label(cg_context *ctx)
{
	// Undo code shares the kind 0 record of the current instruction: gen_escapes places it just
	// before the escape label, so it falls through into the escape.
	code_exit_record *rec = get_exit_record(ctx, ctx->instr_start, 0);
	if (!rec)
		return nullptr;
	if (rec->undo_label)
		internal(file_line, "alloc_undo_label: undo label already allocated");
	rec->undo_label = alloc_label(ctx);
	return rec->undo_label ? rec : nullptr;
}

uint32_t alloc_escape_label(cg_context *ctx, const uint16_t *position, unsigned kind)
{
	code_exit_record *rec = get_exit_record(ctx, position, kind);
	if (!rec)
		return 0;
	// Repeated requests for one position and kind share a label, and so a single stub.
	if (!rec->escape_label) {
		rec->escape_label = alloc_label(ctx);
		if (rec->escape_label)
			ctx->label_flags[rec->escape_label] |= LABEL_ESCAPE;
	}
	return rec->escape_label;
}

uint32_t alloc_helper_result_label(cg_context *ctx)
{
	if (!ctx->helper_result_label)
		ctx->helper_result_label = alloc_label(ctx);
	return ctx->helper_result_label;
}

bool insn_out_append(cg_context *ctx, const void *bytes, size_t n)
{
	// Reports success so that callers carry on as usual; labels are still allocated and marked
	// referenced.
	if (ctx->emit_nothing)
		return true;
	uint8_t *room = array_extend_mayfail(&ctx->insn_out, &ctx->insn_out_len, n, &ctx->cg_error);
	if (__builtin_expect(!room, 0))
		return false;
	memcpy(room, bytes, n);
	return true;
}

bool gen_one(cg_context *ctx, uint8_t byte)
{
	return insn_out_append(ctx, &byte, 1);
}

bool gen_four(cg_context *ctx, uint32_t word)
{
	uint8_t b[4];
	// Low byte first: 0x11223344 is stored as 44 33 22 11.
	for (int i = 0; i < 4; i++)
		b[i] = (uint8_t)(word >> (8 * i));
	return insn_out_append(ctx, b, 4);
}

bool gen_eight(cg_context *ctx, int64_t value)
{
	uint8_t b[8];
	for (int i = 0; i < 8; i++)
		b[i] = (uint8_t)((uint64_t)value >> (8 * i));
	return insn_out_append(ctx, b, 8);
}

bool gen_insn(cg_context *ctx, unsigned opcode, unsigned op_size, unsigned aux, unsigned flags)
{
	// Every jump starts out short; resolve_jumps rewrites the size field to JMP_NEAR when the
	// target is out of reach.
	return gen_four(ctx, insn_make(opcode, op_size, aux, flags, JMP_SHORT));
}

bool gen_label(cg_context *ctx, uint32_t label)
{
	return gen_insn(ctx, INSN_LABEL, 0, 0, 0) && gen_four(ctx, label);
}

static void mark_referenced(cg_context *ctx, uint32_t label, const char *who)
{
	if (!label || label >= ctx->n_labels)
		internal(file_line, "%s: invalid label %lu", who, (unsigned long)label);
	ctx->label_flags[label] |= LABEL_REFERENCED;
}

bool gen_jmp(cg_context *ctx, uint32_t label)
{
	mark_referenced(ctx, label, "gen_jmp");
	return gen_insn(ctx, INSN_JMP, 0, 0, 0) && gen_four(ctx, label);
}

bool gen_jmp_cond(cg_context *ctx, unsigned op_size, unsigned cond, uint32_t label)
{
	mark_referenced(ctx, label, "gen_jmp_cond");
	return gen_insn(ctx, INSN_JMP_COND, op_size, cond, 0) && gen_four(ctx, label);
}

void save_undo_parameters(cg_context *ctx, code_exit_record *rec, size_t position)
{
	// The subtraction is unsigned: a position past the end wraps to a huge value and stops at the
	// size check.
	size_t n = ctx->insn_out_len - position;
	if (n > UNDO_PARAMETERS_MAX)
		internal(file_line, "undo_parameters is too small: %llu > %llu", (unsigned long long)n,
			 (unsigned long long)UNDO_PARAMETERS_MAX);
	if (n)
		memcpy(rec->undo_parameters, ctx->insn_out + position, n);
	rec->undo_parameters_len = (uint8_t)n;
	// Cuts the saved bytes off the main stream; gen_escapes emits them again after the undo
	// instruction.
	ctx->insn_out_len = position;
}

void insn_stream_swap(cg_context *ctx)
{
	// The old input must go before its pointer is overwritten. Clearing the output afterwards
	// leaves the block with a single owner.
	free_if(ctx->insn_in);
	ctx->insn_in = ctx->insn_out;
	ctx->insn_in_len = ctx->insn_out_len;
	ctx->insn_in_cursor = ctx->insn_in;
	ctx->insn_out = nullptr;
	ctx->insn_out_len = 0;
}

unsigned alu_purpose(unsigned alu)
{
	// Purposes are coarser than operations: ADC and SBB share one, and 24 to 29 count as OR.
	switch (alu) {
	case ALU_ADD:
		return IMM_PURPOSE_ADD;
	case ALU_OR:
		return IMM_PURPOSE_OR;
	case ALU_ADC:
	case ALU_SBB:
		return IMM_PURPOSE_ADC_SBB;
	case ALU_AND:
		return IMM_PURPOSE_AND;
	case ALU_SUB:
		return IMM_PURPOSE_SUB;
	case ALU_XOR:
		return IMM_PURPOSE_XOR;
	case 9:
	case 32:
		return IMM_PURPOSE_ANDN;
	case ALU_MUL:
	case 17:
	case 18:
		return IMM_PURPOSE_MUL;
	case 24:
	case 25:
	case 26:
	case 27:
	case 28:
	case 29:
		return IMM_PURPOSE_OR;
	case 33:
		return IMM_PURPOSE_AND;
	}
	internal(file_line, "alu_purpose: invalid alu %u", alu);
}

unsigned alu_trap_purpose(unsigned alu)
{
	if (alu == ALU_ADD)
		return IMM_PURPOSE_ADD_TRAP;
	if (alu == ALU_SUB)
		return IMM_PURPOSE_SUB_TRAP;
	internal(file_line, "alu_trap_purpose: invalid alu %u", alu);
}

bool gen_escape_instruction(cg_context *ctx)
{
	uint32_t label = alloc_escape_label(ctx);
	// A failed label stops here, because gen_jmp treats label 0 as an internal error.
	return label && gen_jmp(ctx, label);
}
