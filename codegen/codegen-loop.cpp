// The translation loop: one pass over a function's internal code that decodes
// every instruction, runs the checks its family needs (sources that must hold
// flat values, the flag cache) and hands it to its generator; what generated
// code does not implement leaves for the interpreter through the instruction's
// escape label.
#include "codegen/codegen.h"

#include <optional>

#include "base/args.h"
#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-alu.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "exec/opcode-name.h"
#include "io/profile.h"

const data_function *cg_function(cg_context *ctx)
{
	return da(ctx->compiled_function, function);
}

const char *cg_function_name(cg_context *ctx)
{
	const char *n = cg_function(ctx)->function_name;
	return n ? n : "";
}

// Every read is checked against the end of the code first: damaged code is an
// internal error, never a read past the code.
void cg_need_words(cg_context *ctx, size_t n)
{
	const data_function *f = cg_function(ctx);
	const uint16_t *end = f->code + f->code_size;
	if (ctx->code_cursor > end || (size_t)(end - ctx->code_cursor) < n)
		internal(file_line, "gen_function: ran out of code in %s", cg_function_name(ctx));
}

uint32_t cg_read_u32(cg_context *ctx)
{
	cg_need_words(ctx, 2);
	return get_code_u32(ctx);
}

void cg_skip_words(cg_context *ctx, uint64_t n)
{
	cg_need_words(ctx, 0);
	const data_function *f = cg_function(ctx);
	if ((uint64_t)(f->code + f->code_size - ctx->code_cursor) < n)
		internal(file_line, "gen_function: ran out of code in %s", cg_function_name(ctx));
	ctx->code_cursor += n;
}

namespace {

// The entries of a variable part are read with the interpreter's decoder, so
// that both read the same slots from the same words.
template <unsigned M>
uint32_t read_single(cg_context *ctx)
{
	cg_need_words(ctx, code_arg<M>::single_words);
	uint32_t v = code_arg<M>::single(ctx->code_cursor);
	ctx->code_cursor += code_arg<M>::single_words;
	return v;
}

template <unsigned M>
void read_pair(cg_context *ctx, uint32_t *a, uint32_t *b)
{
	cg_need_words(ctx, code_arg<M>::pair_words);
	*a = code_arg<M>::pair_x(ctx->code_cursor);
	*b = code_arg<M>::pair_y(ctx->code_cursor);
	ctx->code_cursor += code_arg<M>::pair_words;
}

}

uint32_t cg_read_single(cg_context *ctx)
{
	switch (ctx->arg_mode) {
	case 0:
		return read_single<0>(ctx);
	case 1:
		return read_single<1>(ctx);
	case 2:
		return read_single<2>(ctx);
	}
	internal(file_line, "cg_read_single: invalid arg mode %u", (unsigned)ctx->arg_mode);
}

void cg_read_pair(cg_context *ctx, uint32_t *a, uint32_t *b)
{
	switch (ctx->arg_mode) {
	case 0:
		return read_pair<0>(ctx, a, b);
	case 1:
		return read_pair<1>(ctx, a, b);
	case 2:
		return read_pair<2>(ctx, a, b);
	}
	internal(file_line, "cg_read_pair: invalid arg mode %u", (unsigned)ctx->arg_mode);
}

// A slot operand that the loop itself uses (flag cache, slot lists) must lie
// inside the frame's local slots.
int32_t cg_check_slot(cg_context *ctx, uint32_t slot)
{
	if (slot >= cg_frame_slots(ctx))
		internal(file_line, "gen_function: %s: invalid slot %lu", cg_function_name(ctx), (unsigned long)slot);
	return (int32_t)slot;
}

namespace {

const char *opcode_text(unsigned opcode)
{
	const char *n = decode_opcode(opcode, true);
	return n ? n : "(invalid)";
}

bool escape(cg_context *ctx)
{
	return gen_escape_instruction(ctx);
}

void mark_flat(cg_context *ctx, int32_t slot)
{
	flag_cache_mark_clear(ctx, slot);
}

// The flat checks of a family instruction: the sources must hold flat values,
// else the instruction escapes.
bool flat1(cg_context *ctx, int32_t a)
{
	uint32_t e = alloc_escape_label(ctx);
	return e && flag_cache_test_flat(ctx, a, e);
}

bool flat2(cg_context *ctx, int32_t a, int32_t b)
{
	uint32_t e = alloc_escape_label(ctx);
	return e && flag_cache_test_flat_2(ctx, a, b, e);
}

bool flat3(cg_context *ctx, int32_t a, int32_t b, int32_t c)
{
	uint32_t e = alloc_escape_label(ctx);
	return e && flag_cache_test_flat_3(ctx, a, b, c, e);
}

bool flat4(cg_context *ctx, int32_t a, int32_t b, int32_t c, int32_t d)
{
	uint32_t e = alloc_escape_label(ctx);
	return e && flag_cache_test_flat_4(ctx, a, b, c, d, e);
}

// The operand list, rebuilt in its block by every instruction that carries one.
bool operand_add(cg_context *ctx, uint32_t first, uint32_t second, uint32_t third)
{
	return ctx->operands.push(cg_operand{first, second, third}, &ctx->cg_error);
}

bool read_operand_pairs(cg_context *ctx, uint32_t n)
{
	ctx->operands.clear();
	for (uint32_t i = 0; i < n; i++) {
		uint32_t slot, flags;
		cg_read_pair(ctx, &slot, &flags);
		if (!operand_add(ctx, slot, flags, 0))
			return false;
	}
	return true;
}

// A binary operation of a family: (src1, src2) (dst, flags), or with a constant
// in place of src2.
bool binary(cg_context *ctx, unsigned mode, unsigned size, unsigned op, bool with_const)
{
	uint32_t a = ctx->op[0], b = ctx->op[1], d = ctx->op[2], flags = ctx->op[3];
	int32_t s1 = cg_check_slot(ctx, a), dst = cg_check_slot(ctx, d);
	int32_t s2 = with_const ? slot_constant((int32_t)b) : cg_check_slot(ctx, b);
	if (!(with_const ? flat1(ctx, s1) : flat2(ctx, s1, s2)))
		return false;
	uint32_t e = alloc_escape_label(ctx);
	bool fallback = true;
	if ((flags & OP_INSN_FLAG_FUSED) && !gen_fused_binary(ctx, mode, size, op, e, s1, s2, dst, &fallback))
		return false;
	if (fallback) {
		bool ok = mode == ALU_MODE_REAL ? gen_fp_alu(ctx, size, op, e, s1, s2, dst) : gen_alu(ctx, mode, size, op, e, s1, s2, dst);
		if (!ok)
			return false;
	}
	mark_flat(ctx, s1);
	if (!with_const)
		mark_flat(ctx, s2);
	mark_flat(ctx, dst);
	return true;
}

bool unary(cg_context *ctx, unsigned mode, unsigned size, unsigned op)
{
	int32_t src = cg_check_slot(ctx, ctx->op[0]), dst = cg_check_slot(ctx, ctx->op[1]);
	if (!flat1(ctx, src))
		return false;
	uint32_t e = alloc_escape_label(ctx);
	bool ok = mode == ALU_MODE_REAL ? gen_fp_alu1(ctx, size, op, e, src, dst) : gen_alu1(ctx, mode, size, op, e, src, dst);
	if (!ok)
		return false;
	mark_flat(ctx, src);
	mark_flat(ctx, dst);
	return true;
}

bool fixed_move(cg_context *ctx, unsigned size)
{
	int32_t src = cg_check_slot(ctx, ctx->op[0]), dst = cg_check_slot(ctx, ctx->op[1]);
	if (!flat1(ctx, src) || !gen_fixed_move(ctx, size, src, dst))
		return false;
	mark_flat(ctx, src);
	mark_flat(ctx, dst);
	return true;
}

// [t]v or [t]h: the literal whole, an int64 one's upper half too.
bool ldc(cg_context *ctx, unsigned size, bool ldc16)
{
	int32_t dst = cg_check_slot(ctx, ctx->op[0]);
	uint64_t literal = opcode_field_value(ctx->instr_start, opcode_fields_of(*ctx->instr_start)->field[1]);
	if (!gen_constant(ctx, size, ldc16, literal, dst))
		return false;
	mark_flat(ctx, dst);
	return true;
}

bool select_const(cg_context *ctx, unsigned size)
{
	uint32_t c = ctx->op[0], c1 = ctx->op[1], c2 = ctx->op[2], d = ctx->op[3];
	int32_t cond = cg_check_slot(ctx, c), dst = cg_check_slot(ctx, d);
	if (!flat1(ctx, cond))
		return false;
	mark_flat(ctx, cond);
	mark_flat(ctx, dst);
	return gen_select_const(ctx, size, cond, c1, c2, dst);
}

// FIXED and INT share their layout: the binary operations, their `_const`
// forms, the unary ones up to move, then copy, ldc, ldc16 and select_const.
struct int_family {
	unsigned mode;
	unsigned n_binary, move, copy, ldc, ldc16, select_const;
};
const int_family fixed_family = {
	.mode = ALU_MODE_FIXED,
	.n_binary = OPCODE_FIXED_OP_C,
	.move = OPCODE_FIXED_OP_move,
	.copy = OPCODE_FIXED_OP_copy,
	.ldc = OPCODE_FIXED_OP_ldc,
	.ldc16 = OPCODE_FIXED_OP_ldc16,
	.select_const = OPCODE_FIXED_OP_select_const,
};
const int_family int_family_ = {
	.mode = ALU_MODE_INT,
	.n_binary = OPCODE_INT_OP_C,
	.move = OPCODE_INT_OP_move,
	.copy = OPCODE_INT_OP_copy,
	.ldc = OPCODE_INT_OP_ldc,
	.ldc16 = OPCODE_INT_OP_ldc16,
	.select_const = OPCODE_INT_OP_select_const,
};
// The unary operations follow the `_const` forms directly.
static_assert(OPCODE_FIXED_OP_not == 2 * OPCODE_FIXED_OP_C && OPCODE_INT_OP_not == 2 * OPCODE_INT_OP_C);

bool integer_op(cg_context *ctx, const int_family &fam, unsigned size, unsigned op)
{
	if (op < fam.n_binary)
		return binary(ctx, fam.mode, size, op, false);
	if (op < 2 * fam.n_binary)
		return binary(ctx, fam.mode, size, op - fam.n_binary, true);
	if (op < fam.move)
		return unary(ctx, fam.mode, size, op);
	if (op == fam.move || op == fam.copy)
		return fixed_move(ctx, size);
	if (op == fam.ldc)
		return ldc(ctx, size, false);
	if (op == fam.ldc16)
		return ldc(ctx, size, true);
	if (op == fam.select_const)
		return select_const(ctx, size);
	internal(file_line, "gen_function: %s: unknown opcode %04x, %s", cg_function_name(ctx), (unsigned)ctx->instr_start[0],
		 opcode_text(ctx->instr_start[0]));
}

bool real_op(cg_context *ctx, unsigned t, unsigned op)
{
	if (op < OPCODE_REAL_OP_C)
		return binary(ctx, ALU_MODE_REAL, t, op, false);
	if (op < OPCODE_REAL_OP_neg)
		return binary(ctx, ALU_MODE_REAL, t, op - OPCODE_REAL_OP_C, true);
	if (op < OPCODE_REAL_OP_fma)
		return unary(ctx, ALU_MODE_REAL, t, op);
	if (op < OPCODE_REAL_OP_move) {
		int32_t s1 = cg_check_slot(ctx, ctx->op[0]), s2 = cg_check_slot(ctx, ctx->op[1]);
		int32_t s3 = cg_check_slot(ctx, ctx->op[2]), dst = cg_check_slot(ctx, ctx->op[3]);
		if (!flat3(ctx, s1, s2, s3))
			return false;
		mark_flat(ctx, s1);
		mark_flat(ctx, s2);
		mark_flat(ctx, s3);
		mark_flat(ctx, dst);
		return gen_fp_alu3(ctx, t, op, s1, s2, s3, dst);
	}
	if (op == OPCODE_REAL_OP_move || op == OPCODE_REAL_OP_copy) {
		int32_t src = cg_check_slot(ctx, ctx->op[0]), dst = cg_check_slot(ctx, ctx->op[1]);
		if (!flat1(ctx, src) || !gen_copy_slot(ctx, dst, src))
			return false;
		mark_flat(ctx, src);
		mark_flat(ctx, dst);
		return true;
	}
	if (op == OPCODE_REAL_OP_ldc) {
		int32_t dst = cg_check_slot(ctx, ctx->op[0]);
		if (!gen_real_constant(ctx, TYPE_TAG_REAL + t, dst, ctx->op[1]))
			return false;
		mark_flat(ctx, dst);
		return true;
	}
	if (op == OPCODE_REAL_OP_cmp_select_equal || op == OPCODE_REAL_OP_cmp_select_less) {
		int32_t sa = cg_check_slot(ctx, ctx->op[0]), sb = cg_check_slot(ctx, ctx->op[1]);
		int32_t sc = cg_check_slot(ctx, ctx->op[2]), sd = cg_check_slot(ctx, ctx->op[3]);
		int32_t dst = cg_check_slot(ctx, ctx->op[4]);
		if (!flat4(ctx, sa, sb, sc, sd))
			return false;
		mark_flat(ctx, sa);
		mark_flat(ctx, sb);
		mark_flat(ctx, sc);
		mark_flat(ctx, sd);
		mark_flat(ctx, dst);
		return gen_fp_cmp_select(ctx, t, op, alloc_escape_label(ctx), sa, sb, sc, sd, dst);
	}
	internal(file_line, "gen_function: %s: unknown opcode %04x, %s", cg_function_name(ctx), (unsigned)ctx->instr_start[0],
		 opcode_text(ctx->instr_start[0]));
}

bool bool_op(cg_context *ctx, unsigned op)
{
	if (op < OPCODE_BOOL_OP_not)
		return binary(ctx, ALU_MODE_BOOL, 0, op, false);
	if (op == OPCODE_BOOL_OP_not)
		return unary(ctx, ALU_MODE_BOOL, 0, op);
	return fixed_move(ctx, 0);
}

// OPCODE_TAKE_BORROWED: a borrowed pointer argument becomes owned.
bool take_borrowed(cg_context *ctx)
{
	int32_t slot = cg_check_slot(ctx, ctx->op[0]);
	if (!slot_variable_flag(ctx, slot, VARIABLE_FLAG_POINTER_ARGUMENT))
		return true;
	uint32_t l = alloc_label(ctx);
	if (!l)
		return false;
	if (flag_cache_is_set(ctx, slot))
		return gen_label(ctx, l);
	if (flag_cache_is_clear(ctx, slot)) {
		if (!gen_flag_store(ctx, R_BP, slot, 0, 1))
			return false;
	} else if (!gen_flag_test_jmp(ctx, R_BP, slot, 0, l, false, FLAG_SET_SET)) {
		return false;
	}
	if (!gen_upcall_start(ctx, UPCALL_OFFSET_REFERENCE, 1, true) ||
	    !gen_frame_load(ctx, OP_SIZE_4, EXTEND_NONE, slot, 0, false, R_AX) || !gen_upcall_argument(ctx, 0) ||
	    !gen_upcall(ctx, UPCALL_OFFSET_REFERENCE, 1, true))
		return false;
	uint8_t data = ctx->flag_cache[slot] & FLAG_CACHE_DATA;
	flag_set(ctx, slot, false);
	ctx->flag_cache[slot] |= data;
	return gen_label(ctx, l);
}

// Whether a call of the local directory may reach this very function.
bool calls_itself(cg_context *ctx)
{
	const data_function *f = cg_function(ctx);
	for (uint32_t i = 0; ctx->local_functions && i < f->local_directory_size; i++)
		if (ctx->local_functions[i] == ctx->compiled_function)
			return true;
	return false;
}

// OPCODE_ESCAPE_NONFLAT: where generated code starts keeping slots in
// registers, the listed slots must satisfy what it assumes of them.
bool escape_nonflat(cg_context *ctx)
{
	uint32_t n = ctx->op[0];
	if (n > cg_frame_slots(ctx))
		internal(file_line, "gen_function: %s: invalid slot count %lu", cg_function_name(ctx), (unsigned long)n);
	uint32_t *list = nullptr;
	if (n) {
		list = (uint32_t *)mem_alloc((size_t)n * sizeof(uint32_t), &ctx->cg_error);
		if (!list)
			return false;
	}
	for (uint32_t i = 0; i < n; i++)
		list[i] = (uint32_t)cg_check_slot(ctx, cg_read_single(ctx));
	const data_function *f = cg_function(ctx);
	// The one right after the function's first checkpoint, in a function
	// that may call itself: it tests the flag bytes of its flat arguments
	// too (a pointer there leaves for the interpreter, as a must-be-flat
	// slot does), and the code after it knows them clear. A call of the
	// function by itself that passes every argument flat, leaving every flag
	// byte of the new frame clear (see gen_call_direct), comes in past both
	// tests.
	uint32_t self_entry = 0, n_flat_args = 0;
	uint32_t *flat_args = nullptr;
	if (ctx->start_escape_position && ctx->instr_start == f->code + ctx->start_escape_position &&
	    !ctx->self_entry_label && calls_itself(ctx)) {
		self_entry = alloc_label(ctx);
		flat_args = (uint32_t *)mem_alloc(((size_t)f->n_arguments + 1) * sizeof(uint32_t), &ctx->cg_error);
		if (!self_entry || !flat_args) {
			if (list)
				mem_free(list);
			return false;
		}
		for (uint32_t i = 0; i < f->n_arguments; i++) {
			int32_t s = cg_check_slot(ctx, f->args[i].slot);
			const struct type *t = get_slot_type(ctx, s);
			if (cg_type_is_flat(t) && f->args[i].may_be_flat)
				flat_args[n_flat_args++] = (uint32_t)s;
		}
	}
	bool ok = true;
	if ((n || n_flat_args) && ctx->code_cursor < f->code + f->code_size) {
		// Nothing is in registers yet: the way out stores none back. It
		// asks for the repair of the listed slots.
		code_exit_record *r = get_exit_record(ctx, ctx->code_cursor, 1);
		uint32_t out = alloc_escape_label(ctx, ctx->code_cursor, 1);
		ok = r && out && entry_check_must_be_flat(ctx, list, n, out) &&
		     gen_flag_test_list_jmp(ctx, flat_args, n_flat_args, out);
		if (r)
			r->no_spill = 1;
	} else if (n || n_flat_args) {
		uint32_t next = (uint32_t)(2 * (ctx->code_cursor - f->code)) | 1;
		ok = gen_load_constant(ctx, R_DX, (int32_t)next) && entry_check_must_be_flat(ctx, list, n, ctx->exit_label) &&
		     gen_flag_test_list_jmp(ctx, flat_args, n_flat_args, ctx->exit_label);
	}
	ok = ok && (!self_entry || gen_label(ctx, self_entry)) && unspill_x87(ctx);
	if (ok && n) {
		uint32_t e = alloc_escape_label(ctx);
		ok = e && entry_reload_register_slots(ctx, list, n) && entry_check_must_be_data(ctx, list, n, true, e);
	}
	for (uint32_t i = 0; i < n_flat_args; i++)
		flag_cache_mark_clear(ctx, (int32_t)flat_args[i]);
	if (flat_args)
		mem_free(flat_args);
	if (ok && self_entry)
		ctx->self_entry_label = self_entry;
	if (list)
		mem_free(list);
	return ok;
}

// Whether a call delivers a real value: one of its result entries (u32
// slot, u16 flag, after the flat mask at `results`) names a real slot.
bool call_delivers_real(cg_context *ctx, const uint16_t *results, uint32_t n_results)
{
	for (uint32_t i = 0; i < n_results; i++) {
		const uint16_t *r = results + 1 + 3 * (size_t)i;
		const struct type *t = get_slot_type(ctx, cg_check_slot(ctx, (uint32_t)r[0] | (uint32_t)r[1] << 16));
		if (t && TYPE_TAG_IS_REAL(t->tag))
			return true;
	}
	return false;
}

// (n_args, n_results) [fn_index] or (n_args, n_results) (fn_ref_slot, ref_flag).
bool calls(cg_context *ctx, unsigned base)
{
	uint32_t n_args = ctx->op[0], n_results = ctx->op[1];
	bool indirect = base >= OPCODE_CALL_INDIRECT;
	uint32_t fn_index = indirect ? 0 : ctx->op[2];
	uint32_t fn_ref_slot = indirect ? ctx->op[2] : 0, ref_flag = indirect ? ctx->op[3] : 0;
	if (!read_operand_pairs(ctx, n_args))
		return false;
	// The result flat mask word, then three words per result.
	const uint16_t *results = ctx->code_cursor;
	cg_skip_words(ctx, 1 + 3 * (uint64_t)n_results);
	const uint16_t *end = ctx->code_cursor;
	ctx->code_cursor = results;
	// A spark that no worker could take at once is a call (its callee's
	// frame marked as a spark's); generated code makes it so and leaves
	// the splitting kind to the interpreter. One that delivers a real value
	// is split at once all the same (its NaN becomes an exception on the
	// way through the spark's thunk): the interpreter makes it.
	bool spark = base == OPCODE_CALL_SPARK || base == OPCODE_CALL_WEAKSPARK;
	bool compiled = !profiling && (base == OPCODE_CALL || base == OPCODE_CALL_STRICT || base == OPCODE_CALL_INDIRECT ||
				       base == OPCODE_CALL_INDIRECT_STRICT || (spark && !call_delivers_real(ctx, results, n_results)));
	bool ok;
	if (compiled) {
		ok = indirect ? gen_call_indirect(ctx, base, (int32_t)fn_ref_slot, ref_flag != 0, n_results)
			      : gen_call_direct(ctx, base, fn_index, n_results);
		ok = ok && gen_call_results(ctx, n_results, !indirect);
	} else {
		ok = gen_call_results(ctx, n_results) && escape(ctx);
	}
	// Whatever the result step consumed, the next instruction starts here.
	ctx->code_cursor = end;
	return ok;
}

bool structured(cg_context *ctx)
{
	ctx->operands.clear();
	for (;;) {
		uint32_t type_flags, index;
		cg_read_pair(ctx, &type_flags, &index);
		uint32_t aux = cg_read_single(ctx);
		if (!operand_add(ctx, index, type_flags, aux))
			return false;
		if (type_flags & STRUCTURED_FLAG_LAST)
			break;
	}
	return gen_structured(ctx, (int32_t)ctx->op[0], (int32_t)ctx->op[1]);
}

// Its u32 field packs the code and the three counts, a byte each from the low one.
bool io(cg_context *ctx)
{
	uint32_t w = ctx->op[0];
	uint32_t code = w & 0xff, n_outputs = w >> 8 & 0xff, n_inputs = w >> 16 & 0xff, n_params = w >> 24;
	const uint16_t *slots = ctx->code_cursor;
	cg_skip_words(ctx, 2 * (uint64_t)(n_outputs + n_inputs + n_params));
	const uint16_t *end = ctx->code_cursor;
	ctx->code_cursor = slots;
	bool ok = gen_io(ctx, code, n_outputs, n_inputs, n_params);
	ctx->code_cursor = end;
	return ok;
}

// The families of the remaining opcodes: each compiles its own opcodes (true,
// or false on failure) and gives nothing for any other.
typedef std::optional<bool> family_result;

// Exceptions, system properties, the clock and what only the interpreter does.
family_result runtime_op(cg_context *ctx, unsigned base)
{
	const uint32_t *op = ctx->op;
	switch (base) {
	case OPCODE_INT_LDC_LONG:
		cg_skip_words(ctx, op[1]);
		return escape(ctx);
	case OPCODE_IS_EXCEPTION:
		return gen_is_exception(ctx, (int32_t)op[0], (int32_t)op[1]);
	case OPCODE_EXCEPTION_CLASS:
	case OPCODE_EXCEPTION_TYPE:
	case OPCODE_EXCEPTION_AUX:
		return escape(ctx);
	case OPCODE_SYSTEM_PROPERTY:
		return gen_system_property(ctx, (int32_t)op[0], (int32_t)op[1]);
	case OPCODE_READ_CLOCK:
		return gen_read_clock(ctx, (int32_t)op[0]);
	case OPCODE_IO:
		return io(ctx);
	case OPCODE_OFFLOAD_PREPARE:
		cg_skip_words(ctx, 2 * (uint64_t)op[2]);
		return escape(ctx);
	case OPCODE_EXIT_THREAD:
	case OPCODE_INTERNAL_FUNCTION:
	case OPCODE_UNREACHABLE:
		return escape(ctx);
	}
	return std::nullopt;
}

// Moves, copies, boxes, dereferences, evaluation and the selects.
family_result move_op(cg_context *ctx, unsigned base)
{
	const uint32_t *op = ctx->op;
	switch (base) {
	case OPCODE_FLAT_MOVE:
	case OPCODE_FLAT_COPY:
		return gen_flat_move(ctx, (int32_t)op[0], (int32_t)op[1]);
	case OPCODE_REF_MOVE:
	case OPCODE_REF_MOVE_CLEAR:
	case OPCODE_REF_COPY:
		return gen_ref_move(ctx, base, (int32_t)op[0], (int32_t)op[1]);
	case OPCODE_BOX_MOVE_CLEAR:
	case OPCODE_BOX_COPY:
		return gen_box(ctx, base, (int32_t)op[0], (int32_t)op[1]);
	case OPCODE_TAKE_BORROWED:
		return take_borrowed(ctx);
	case OPCODE_DEREFERENCE:
	case OPCODE_DEREFERENCE_CLEAR:
		return gen_dereference(ctx, (int32_t)op[0], base == OPCODE_DEREFERENCE_CLEAR);
	case OPCODE_EVAL:
		return gen_eval(ctx, (int32_t)op[0]);
	case OPCODE_ESCAPE_NONFLAT:
		return escape_nonflat(ctx);
	case OPCODE_SELECT_FLAT: {
		int32_t cond = cg_check_slot(ctx, op[0]), x = cg_check_slot(ctx, op[1]), y = cg_check_slot(ctx, op[2]);
		int32_t dst = cg_check_slot(ctx, op[3]);
		if (!flat3(ctx, cond, x, y))
			return false;
		mark_flat(ctx, cond);
		mark_flat(ctx, x);
		mark_flat(ctx, y);
		mark_flat(ctx, dst);
		return gen_select_flat(ctx, cond, x, y, dst);
	}
	case OPCODE_SELECT_PTR: {
		int32_t cond = cg_check_slot(ctx, op[0]);
		if (!flat1(ctx, cond))
			return false;
		mark_flat(ctx, cond);
		return gen_select_ptr(ctx, cond, (int32_t)op[1], (int32_t)op[2], (int32_t)op[3], op[4]);
	}
	}
	return std::nullopt;
}

// Jumps, labels, checkpoints, function references, calls and the return.
family_result control_op(cg_context *ctx, unsigned base)
{
	const uint32_t *op = ctx->op;
	switch (base) {
	case OPCODE_CHECKPOINT:
		return gen_checkpoint(ctx);
	// Jump offsets count from the end of the instruction, where the read
	// position is.
	case OPCODE_JMP:
		return gen_jump_to_code(ctx, (int32_t)op[0], OP_SIZE_4, 18, -1, -1, 0, 0);
	case OPCODE_JMP_BACK_16:
		return gen_jump_to_code(ctx, -(int32_t)op[0] - 4, OP_SIZE_4, 18, -1, -1, 0, 0);
	case OPCODE_JMP_FALSE: {
		// The second offset is the exception's.
		int32_t slot = cg_check_slot(ctx, op[0]);
		if (!flat1(ctx, slot))
			return false;
		mark_flat(ctx, slot);
		return gen_jmp_false(ctx, slot, (int32_t)op[1]);
	}
	// Jumps go to the instruction after the label.
	case OPCODE_LABEL:
		ctx->emit_nothing = 0;
		ctx->self_tick_covered = 0;
		return label_facts_place(ctx, (size_t)(ctx->code_cursor - cg_function(ctx)->code));
	case OPCODE_LABEL_UNREACHABLE:
		ctx->emit_nothing = 1;
		ctx->self_tick_covered = 0;
		return label_facts_place(ctx, (size_t)(ctx->code_cursor - cg_function(ctx)->code));
	case OPCODE_LABEL_1ENTRY:
		ctx->emit_nothing = 0;
		ctx->self_tick_covered = 0;
		return true;
	case OPCODE_LOAD_FN:
		return read_operand_pairs(ctx, op[0]) && gen_function_reference(ctx, (int32_t)op[2], -1, (int32_t)op[1], false);
	case OPCODE_CURRY:
		return read_operand_pairs(ctx, op[0]) &&
		       gen_function_reference(ctx, -1, (int32_t)op[2], (int32_t)op[1], op[3] != 0);
	case OPCODE_RETURN:
		if (!read_operand_pairs(ctx, cg_function(ctx)->n_return_values))
			return false;
		return profiling ? escape(ctx) : gen_return(ctx);
	}
	if (base >= OPCODE_CALL && base <= OPCODE_CALL_INDIRECT_SAVE)
		return calls(ctx, base);
	return std::nullopt;
}

// Records, options and structured values.
family_result record_op(cg_context *ctx, unsigned base)
{
	const uint32_t *op = ctx->op;
	switch (base) {
	case OPCODE_STRUCTURED:
		return structured(ctx);
	case OPCODE_RECORD_CREATE:
		return read_operand_pairs(ctx, op[1]) && gen_record_create(ctx, (int32_t)op[0]);
	case OPCODE_RECORD_LOAD:
		return gen_record_load(ctx, (int32_t)op[0], (int32_t)op[2], op[1], op[3]);
	case OPCODE_OPTION_CREATE_EMPTY_FLAT:
		return gen_option_create_empty_flat(ctx, op[1], (int32_t)op[0]);
	case OPCODE_OPTION_CREATE_EMPTY:
		return gen_option_create_empty(ctx, op[1], (int32_t)op[0]);
	case OPCODE_OPTION_CREATE:
		return gen_option_create(ctx, op[1], (int32_t)op[2], (int32_t)op[0], op[3]);
	case OPCODE_OPTION_LOAD:
		return gen_option_load(ctx, (int32_t)op[0], (int32_t)op[2], op[1], op[3]);
	case OPCODE_OPTION_TEST_FLAT:
		return gen_option_test_flat(ctx, (int32_t)op[0], op[1], (int32_t)op[2]);
	case OPCODE_OPTION_TEST:
		return gen_option_test(ctx, (int32_t)op[0], op[1], (int32_t)op[2]);
	case OPCODE_OPTION_ORD_FLAT:
	case OPCODE_OPTION_ORD:
		return gen_option_ord(ctx, (int32_t)op[0], (int32_t)op[1], base == OPCODE_OPTION_ORD_FLAT);
	}
	return std::nullopt;
}

// Arrays and their literals.
family_result array_op(cg_context *ctx, unsigned base)
{
	const uint32_t *op = ctx->op;
	switch (base) {
	case OPCODE_ARRAY_CREATE:
		return read_operand_pairs(ctx, op[1]) && gen_array_create(ctx, (int32_t)op[0]);
	case OPCODE_ARRAY_CREATE_EMPTY_FLAT:
		return gen_array_create_empty_flat(ctx, (int32_t)op[0], op[1]);
	case OPCODE_ARRAY_CREATE_EMPTY:
		return gen_array_create_empty(ctx, (int32_t)op[0]);
	case OPCODE_ARRAY_FILL:
		return gen_array_fill(ctx, (int32_t)op[0], (int32_t)op[1], (int32_t)op[2], (int32_t)op[3]);
	case OPCODE_ARRAY_STRING:
	case OPCODE_ARRAY_UNICODE: {
		const uint16_t *literal = ctx->code_cursor;
		bool unicode = base == OPCODE_ARRAY_UNICODE;
		cg_skip_words(ctx, unicode ? 2 * (uint64_t)op[1] : ((uint64_t)op[1] + 1) / 2);
		return gen_array_string(ctx, unicode ? TYPE_TAG_INT + 2 : TYPE_TAG_FIXED + 1, literal, op[1], (int32_t)op[0]);
	}
	case OPCODE_ARRAY_LOAD:
		return gen_array_load(ctx, (int32_t)op[0], (int32_t)op[1], (int32_t)op[2], op[3]);
	case OPCODE_ARRAY_LEN:
		return gen_array_len(ctx, (int32_t)op[0], -1, (int32_t)op[1], false, 0);
	case OPCODE_ARRAY_LEN_GREATER_THAN: {
		int32_t a = (int32_t)op[0], b = (int32_t)op[1], c = (int32_t)op[2];
		bool fallback = true;
		if ((op[3] & OP_INSN_FLAG_FUSED) && !gen_fused_binary(ctx, ALU_MODE_ARRAY_LEN, 0, 0, alloc_escape_label(ctx), a, b, c, &fallback))
			return false;
		return !fallback || gen_array_len(ctx, a, b, c, false, 0);
	}
	case OPCODE_ARRAY_SUB:
		return gen_array_sub(ctx, (int32_t)op[0], (int32_t)op[1], (int32_t)op[2], (int32_t)op[3], op[4]);
	case OPCODE_ARRAY_SKIP:
		return gen_array_skip(ctx, (int32_t)op[0], (int32_t)op[1], (int32_t)op[2], op[3]);
	case OPCODE_ARRAY_APPEND:
		return gen_array_append(ctx, (int32_t)op[2], (int32_t)op[3], (int32_t)op[0], op[1]);
	case OPCODE_ARRAY_APPEND_ONE_FLAT:
		return gen_array_append_one_flat(ctx, (int32_t)op[2], (int32_t)op[3], (int32_t)op[0], op[1]);
	case OPCODE_ARRAY_APPEND_ONE:
		return gen_array_append_one(ctx, (int32_t)op[2], (int32_t)op[3], (int32_t)op[0], op[1]);
	case OPCODE_ARRAY_FLATTEN:
		return escape(ctx);
	case OPCODE_ARRAY_IS_FINITE:
		return gen_array_is_finite(ctx, (int32_t)op[1], (int32_t)op[0]);
	}
	return std::nullopt;
}

bool extra_op(cg_context *ctx, unsigned base)
{
	for (auto family : {runtime_op, move_op, control_op, record_op, array_op})
		if (family_result r = family(ctx, base))
			return *r;
	internal(file_line, "gen_function: %s: unknown opcode %04x, %s", cg_function_name(ctx), (unsigned)ctx->instr_start[0],
		 opcode_text(ctx->instr_start[0]));
}

bool instruction(cg_context *ctx)
{
	const data_function *f = cg_function(ctx);
	ctx->instr_start = ctx->code_cursor;
	size_t w = (size_t)(ctx->code_cursor - f->code);
	if (!ctx->code_labels[w]) {
		uint32_t l = alloc_label(ctx);
		if (!l)
			return false;
		ctx->code_labels[w] = l;
		ctx->label_flags[l] |= 2;
	}
	// The instruction's fixed fields are all there before anything reads them.
	uint16_t opcode = *ctx->code_cursor;
	const opcode_fields *row = opcode_fields_of(opcode);
	if (!row->fixed_words)
		internal(file_line, "gen_function: invalid opcode %04x", (unsigned)opcode);
	cg_need_words(ctx, row->fixed_words);
	loop_note_operand_classes(ctx, ctx->instr_start);
	if (!loop_instruction(ctx, w) || !gen_label(ctx, ctx->code_labels[w]))
		return false;
	// The fixed fields, in layout order; the read position moves past them.
	opcode_read_fields(ctx->instr_start, row, ctx->op);
	ctx->code_cursor += row->fixed_words;
	ctx->arg_mode = (uint8_t)opcode_arg_mode(opcode);
	unsigned base = opcode % OPCODE_MODE_MULT;
	if (base < OPCODE_INT_OP)
		return integer_op(ctx, fixed_family, base / OPCODE_FIXED_TYPE_MULT, base % OPCODE_FIXED_TYPE_MULT);
	if (base < OPCODE_REAL_OP) {
		unsigned b = base - OPCODE_INT_OP;
		return integer_op(ctx, int_family_, b / OPCODE_INT_TYPE_MULT, b % OPCODE_INT_TYPE_MULT);
	}
	if (base < OPCODE_BOOL_OP) {
		unsigned b = base - OPCODE_REAL_OP;
		return real_op(ctx, b / OPCODE_REAL_TYPE_MULT, b % OPCODE_REAL_TYPE_MULT);
	}
	if (base < OPCODE_EXTRA)
		return bool_op(ctx, base - OPCODE_BOOL_OP);
	return extra_op(ctx, base);
}

}

bool gen_function(cg_context *ctx)
{
	const data_function *f = cg_function(ctx);
	ctx->code_cursor = f->code;
	ctx->restart_label = alloc_label(ctx);
	ctx->exit_label = alloc_label(ctx);
	if (!ctx->restart_label || !ctx->exit_label)
		return false;
	const uint16_t *end = f->code + f->code_size;
	for (;;) {
		if (ctx->code_cursor == end) {
			ctx->emit_nothing = 0;
			return true;
		}
		if (ctx->code_cursor > end)
			internal(file_line, "gen_function: ran out of code in %s", cg_function_name(ctx));
		if (!instruction(ctx))
			return false;
	}
}
