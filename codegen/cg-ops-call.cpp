// Calls in generated code: the callee's frame is built directly below the
// caller's and control jumps into the callee's machine code (or hands the new
// frame to the interpreter when the callee has none). The x86 stack is not
// used; the callee comes back through its RETURN to the checkpoint after the call.
#include <cstddef>

#include "codegen/c1-x86.h"
#include "codegen/cg-code.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "codegen/cg-ra.h"
#include "codegen/codegen.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/ipret.h"
#include "exec/opcode.h"
#include "exec/upcall.h"
#include "os/asm.h"

namespace {

const int64_t function_codegen = DATA_PAYLOAD_OFFSET + offsetof(data_function, codegen);
const int64_t codegen_code_start = DATA_PAYLOAD_OFFSET + offsetof(data_codegen, code_start);

bool store_imm(cg_context *ctx, unsigned size, int64_t offset, int64_t value)
{
	return gen_frame_store_imm_raw(ctx, size, 0, offset, value);
}

// The word a compiled caller writes over the callee's call_kind byte and the
// three bytes after it: the kind; then, when the caller's machine code has a
// landing entry for the call's results in registers, 4 x that entry's index
// (16 bits) and the low byte of the call's result flat mask. Every other
// frame writer leaves those three bytes 0. A return reads the landing from
// its own frame, without reading the caller's code; 0 when there is none.
// With a landing, slots receives the result slots. The callee's return
// puts its values in the registers their types choose, and the landing
// stores the registers the result slots' types choose: there is one only
// where callee c returns flat values of exactly those types (every return
// of it alike).
uint32_t call_kind_word(cg_context *ctx, const data_function *c, unsigned kind, uint32_t n_results, uint32_t *slots)
{
	const data_function *f = cg_function(ctx);
	const uint16_t *mask = ctx->code_cursor, *end = f->code + f->code_size;
	if (!n_results || n_results > 8 || mask + 1 + 3 * (size_t)n_results + 3 > end)
		return kind;
	const ipret_shape *cs = c->slot_types ? ipret_shape_of(c) : nullptr;
	if (!cs || !cs->return_types || cs->n_return_values != n_results)
		return kind;
	uint8_t regs[8];
	for (uint32_t i = 0; i < n_results; i++) {
		const uint16_t *r = mask + 1 + 3 * (size_t)i;
		slots[i] = (uint32_t)cg_check_slot(ctx, (uint32_t)r[0] | (uint32_t)r[1] << 16);
		const struct type *t = get_slot_type(ctx, (int32_t)slots[i]), *rt = cs->return_types[i];
		if (!t || !rt || ((cg_type_is_flat(t) || cg_type_is_flat(rt)) && !type_is_same(t, rt)))
			return kind;
	}
	if (!choose_registers(ctx, slots, n_results, regs, nullptr))
		return kind;
	// The checkpoint after the call (gen_call_results insists on it); the
	// landing entry is the one just before its entry.
	const uint16_t *cp = mask + 1 + 3 * (size_t)n_results;
	if (*cp % OPCODE_MODE_MULT != OPCODE_CHECKPOINT)
		return kind;
	uint32_t number = (uint32_t)cp[1] | (uint32_t)cp[2] << 16;
	if (number < CHECKPOINT_FIRST + CHECKPOINT_STEP || (number - CHECKPOINT_FIRST) % CHECKPOINT_STEP)
		return kind;
	uint32_t landing = (number - CHECKPOINT_FIRST) / CHECKPOINT_STEP - 1;
	if (!landing || 4 * (uint64_t)landing > 0xffff)
		return kind;
	return kind | landing << 10 | (uint32_t)(*mask & 0xff) << 24;
}

// A self-call's word: the first attempt notes the call; a later one marks
// the word as a self-call's when the returns know it (they jump to its
// landing directly; see gen_return).
uint32_t self_call_word(cg_context *ctx, uint32_t word, uint32_t n_results, const uint32_t *slots)
{
	uint32_t self = word | CALL_WORD_SELF;
	for (size_t i = 0; i < ctx->learned.n_self_sites; i++)
		if (ctx->learned.self_sites[i].word == self)
			return ctx->learned.self_sites_known ? self : word;
	// An attempt that stopped early may have noted it already.
	if (!ctx->learned.self_sites_known && ctx->learned.n_self_sites < CG_SELF_SITES_MAX) {
		cg_self_site *site = &ctx->learned.self_sites[ctx->learned.n_self_sites++];
		*site = {self, 0, 0, 0, (uint8_t)n_results, {}};
		memcpy(site->result_slots, slots, n_results * sizeof *slots);
	}
	return word;
}

// Jumps to label when some worker could take a spark at once (the signed
// word that UPCALL_SPARK_TAKERS points at is positive); changes only EAX.
bool gen_spark_takers_test(cg_context *ctx, uint32_t label)
{
	return gen_load_upcall_entry(ctx, 4 * UPCALL_SPARK_TAKERS, OP_SIZE_4, R_AX) &&
	       gen_address(ctx, R_AX, 0, ADDR_PURPOSE_LOAD, OP_SIZE_4) && gen_imm(ctx, 0, IMM_PURPOSE_CMP, OP_SIZE_4) &&
	       gen_insn(ctx, INSN_CMP, OP_SIZE_4, 0, INSN_FLAGS_USED) && gen_address_offset(ctx) && gen_imm_offset(ctx) &&
	       gen_jmp_cond(ctx, OP_SIZE_4, COND_G, label);
}

// EAX = the callee's function_data, EBP = the callee frame.
bool gen_enter_callee(cg_context *ctx)
{
	return gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, function_codegen) &&
	       gen_thunk_test_jmp(ctx, R_AX, SLOT_NONE, ctx->restart_label) &&
	       gen_insn(ctx, INSN_JMP_INDIRECT, OP_SIZE_4, 0, 0) && gen_address(ctx, R_AX, codegen_code_start, ADDR_PURPOSE_LOAD, OP_SIZE_4) &&
	       gen_address_offset(ctx);
}

// The value of slot s: EBX when the slot lives there, else loaded into EAX.
bool take_value(cg_context *ctx, int32_t s, unsigned *v)
{
	if (slot_is_register(ctx, s) && slot_register(ctx, s) == R_BX) {
		*v = R_BX;
		return true;
	}
	*v = R_AX;
	return gen_load_at(ctx, OP_SIZE_4, R_AX, R_BP, 4 * (int64_t)s);
}

// Whether argument d of callee c takes the bytes of a flat value of type t
// (else it takes the value boxed).
bool takes_bytes(const data_function *c, const local_arg *d, const struct type *t)
{
	return d->may_be_flat && c->slot_types && c->slot_types[d->slot] && type_takes_flat_bytes(c->slot_types[d->slot], t);
}

// Argument i of a direct call, from caller slot s into the callee frame at EBP - D.
bool pass_argument(cg_context *ctx, int32_t s, uint32_t flags, const data_function *c, const local_arg *d, int64_t D)
{
	const struct type *t = get_slot_type(ctx, s);
	if (!t)
		internal(file_line, "gen_call_direct: %s: untyped argument slot %lu", cg_function_name(ctx),
			 (unsigned long)s);
	int64_t callee_slot = -D + 4 * (int64_t)d->slot;
	uint32_t l_ptr = alloc_label(ctx), l_general = alloc_label(ctx), l_done = alloc_label(ctx);
	if (!l_ptr || !l_general || !l_done)
		return false;
	bool known_flat = flag_cache_is_clear(ctx, s);
	bool known_data = flag_cache_is_data(ctx, s);
	if (cg_type_is_flat(t)) {
		if (!known_flat && !flag_cache_test_flat(ctx, s, l_ptr))
			return false;
		if (takes_bytes(c, d, t)) {
			if (!gen_copy_value(ctx, t, R_BP, callee_slot, R_BP, 4 * (int64_t)s, t->align))
				return false;
		} else {
			// The callee's variable takes pointers only, or is of another size.
			const int32_t box = 4 * UPCALL_BOX_FLAT;
			if (!gen_upcall_start(ctx, box, 2, false) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
			    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, s) ||
			    !gen_upcall_argument(ctx, 1) || !gen_upcall(ctx, box, 2, false) ||
			    !gen_store_at(ctx, OP_SIZE_4, R_BP, callee_slot, R_AX) ||
			    !gen_flag_store(ctx, R_BP, (int32_t)d->slot, -D, 1))
				return false;
		}
		if (known_flat)
			return gen_label(ctx, l_done);
		if (!gen_jmp(ctx, l_done))
			return false;
	}
	if (!gen_label(ctx, l_ptr))
		return false;
	unsigned v;
	if (d->may_be_borrowed) {
		if (flags & ARG_FLAG_BORROW) {
			// The caller keeps ownership: its frame outlives the callee's.
			if (!take_value(ctx, s, &v) || (!known_data && !gen_thunk_test_jmp(ctx, v, SLOT_NONE, l_general)) ||
			    !gen_store_at(ctx, OP_SIZE_4, R_BP, callee_slot, v))
				return false;
			if (known_data)
				return gen_label(ctx, l_done);
			if (!gen_jmp(ctx, l_done))
				return false;
		} else if (flags & ARG_FLAG_MOVE) {
			// A lent pointer of a dying variable stays lent.
			if ((!known_flat && !gen_flag_test_jmp(ctx, R_BP, s, 0, l_general, false, FLAG_SET_NONE)) ||
			    !take_value(ctx, s, &v) || (!known_data && !gen_thunk_test_jmp(ctx, v, SLOT_NONE, l_general)) ||
			    !gen_store_at(ctx, OP_SIZE_4, R_BP, callee_slot, v) ||
			    !store_imm(ctx, OP_SIZE_4, 4 * (int64_t)s, 0))
				return false;
			if (known_flat && known_data)
				return gen_label(ctx, l_done);
			if (!gen_jmp(ctx, l_done))
				return false;
		}
	}
	if (!gen_label(ctx, l_general) || !gen_flag_store(ctx, R_BP, (int32_t)d->slot, -D, 1) ||
	    !take_value(ctx, s, &v) || !gen_store_at(ctx, OP_SIZE_4, R_BP, callee_slot, v))
		return false;
	if (flags & ARG_FLAG_FREE) {
		if (!store_imm(ctx, OP_SIZE_4, 4 * (int64_t)s, 0))
			return false;
		if (flag_cache_is_set(ctx, s)) {
			// The caller's reference passes to the callee.
			if (!gen_flag_store(ctx, R_BP, s, 0, 0))
				return false;
			flag_cache_mark_clear(ctx, s);
			return gen_label(ctx, l_done);
		}
		if (!known_flat && !gen_flag_test_jmp(ctx, R_BP, s, 0, l_done, false, FLAG_SET_CLEAR))
			return false;
		flag_cache_mark_clear(ctx, s);
	}
	const int32_t ref = UPCALL_OFFSET_REFERENCE;
	return gen_upcall_start(ctx, ref, 1, false) && (v == R_AX || gen_mov(ctx, OP_SIZE_4, R_AX, v)) &&
	       gen_upcall_argument(ctx, 0) && gen_upcall(ctx, ref, 1, false) && gen_label(ctx, l_done);
}

}

bool gen_call_direct(cg_context *ctx, unsigned opcode, uint32_t fn_index, uint32_t n_results)
{
	const data_function *f = cg_function(ctx);
	if (fn_index >= f->local_directory_size || !ctx->local_functions || !ctx->local_functions[fn_index])
		internal(file_line, "gen_call_direct: %s: invalid function index %lu", cg_function_name(ctx),
			 (unsigned long)fn_index);
	const data_function *c = da(ctx->local_functions[fn_index], function);
	u_function_check_arity(ctx->local_functions[fn_index], (uint32_t)ctx->operands.n, n_results);
	int64_t D = 4 * (int64_t)c->frame_slots;
	uint32_t return_ip = (uint32_t)(2 * (ctx->code_cursor - f->code));
	unsigned kind = opcode == OPCODE_CALL ? CALL_KIND_CALL
			: opcode == OPCODE_CALL_SPARK ? CALL_KIND_SPARK
			: opcode == OPCODE_CALL_WEAKSPARK ? CALL_KIND_WEAKSPARK : CALL_KIND_STRICT;
	uint32_t escape = alloc_escape_label(ctx);
	if (!escape || !spill_all(ctx))
		return false;
	// A spark that another worker could take is split off by the
	// interpreter; otherwise it runs as a call, as the interpreter's would.
	if ((kind == CALL_KIND_SPARK || kind == CALL_KIND_WEAKSPARK) && !gen_spark_takers_test(ctx, escape))
		return false;
	// A callee frame that does not fit in the stack chunk is the interpreter's
	// to place (it moves the stack); nothing is written before this test.
	// ECX, so that EAX may still hold an argument just computed.
	if (!gen_load_at(ctx, OP_SIZE_4, R_CX, R_BP, -8) ||
	    !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_SUB, R_CX, R_CX, c->frame_slots, INSN_FLAGS_USED | INSN_FLAGS_CARRY) ||
	    !gen_jmp_cond(ctx, OP_SIZE_4, COND_B, escape))
		return false;
	// A function calling itself is its own callee (a local directory entry,
	// once resolved, never changes) and runs this machine code.
	bool self = ctx->local_functions[fn_index] == ctx->compiled_function && ctx->code_labels[0];
	uint32_t result_slots[8];
	uint32_t word = call_kind_word(ctx, c, kind, n_results, result_slots);
	if (self && word >> 8 & 0xffff)
		word = self_call_word(ctx, word, n_results, result_slots);
	// Every header word is written alone, with the width it is read with:
	// the callee's next call and its return read them back at once, and a
	// load over several recent stores waits for them to reach the cache.
	// The timestamp is the caller's.
	if (!gen_store_at(ctx, OP_SIZE_4, R_BP, -D - 8, R_CX) || !store_imm(ctx, OP_SIZE_4, -D - 16, return_ip) ||
	    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_BP, -12) || !gen_store_at(ctx, OP_SIZE_4, R_BP, -D - 12, R_AX) ||
	    !store_imm(ctx, OP_SIZE_4, -D - 4, word))
		return false;
	// Three or four flag words are cleared by one vector store (into the
	// first slot past them with three, which holds nothing yet: the
	// arguments come after), a few others by immediate stores.
	if ((c->n_bitmap_slots == 3 || c->n_bitmap_slots == 4) && c->frame_slots >= FRAME_HEADER_SLOTS + 4 &&
	    cpu_test_feature(CPU_FEATURE_sse)) {
		if (!gen_3address_alu(ctx, OP_SIZE_16, ALU_XOR, R_XMM(0), R_XMM(0), R_XMM(0), 0) ||
		    !gen_address(ctx, R_BP, -D, ADDR_PURPOSE_STORE, OP_SIZE_16) || !gen_insn(ctx, INSN_MOV, OP_SIZE_16, 1, 0) ||
		    !gen_address_offset(ctx) || !gen_one(ctx, R_XMM(0)))
			return false;
	} else if (c->n_bitmap_slots <= 4) {
		for (uint32_t i = 0; i < c->n_bitmap_slots; i++)
			if (!store_imm(ctx, OP_SIZE_4, -D + 4 * (int64_t)i, 0))
				return false;
	} else if (!gen_clear_words(ctx, 0, R_BP, -D, c->n_bitmap_slots)) {
		return false;
	}
	if (!spill_x87(ctx))
		return false;
	// Whether every argument goes in flat, known so here: then no flag byte
	// of the callee frame is set.
	bool all_flat = true;
	for (size_t i = 0; i < ctx->operands.n; i++) {
		int32_t s = cg_check_slot(ctx, ctx->operands[i].first);
		const struct type *t = get_slot_type(ctx, s);
		all_flat = all_flat && cg_type_is_flat(t) && flag_cache_is_clear(ctx, s) && takes_bytes(c, &c->args[i], t);
	}
	// The x87 stack is empty from here on: an upcall must not store it again.
	size_t n_x87 = ctx->n_x87_slots;
	ctx->n_x87_slots = 0;
	for (size_t i = 0; i < ctx->operands.n; i++)
		if (!pass_argument(ctx, cg_check_slot(ctx, ctx->operands[i].first), ctx->operands[i].second, c, &c->args[i], D))
			return false;
	ctx->n_x87_slots = n_x87;
	// A self-call jumps to the function's start. With all flag bytes clear
	// the must-be-flat test there holds: the call tests the tick its first
	// checkpoint would have tested (a tick restarts the new frame in the
	// interpreter, as there) and goes past both.
	//
	// Only the first of the self-calls on a straight way tests: the others
	// are reached only through the returns of the calls before them (and
	// from the interpreter, which tests the tick before it enters), so
	// between two tests lie the body of a callee that makes no call, and a
	// chain of returns no longer than the calls that built it, each of which
	// made or followed a test; a callee that calls again tests at its own
	// first self-call. A label or a checkpoint of a loop ends the way.
	if (self) {
		// Its function is the caller's, copied through EDX: EAX may hold
		// the last argument, and the callee's code then takes it from there.
		if (!gen_load_at(ctx, OP_SIZE_4, R_DX, R_BP, CG_FRAME_FUNCTION) ||
		    !gen_store_at(ctx, OP_SIZE_4, R_BP, -D - 20, R_DX) ||
		    !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_BP, R_BP, -D, 0))
			return false;
		bool covered = ctx->self_tick_covered;
		ctx->self_tick_covered = 1;
		if (!all_flat || !ctx->self_entry_label)
			return gen_jmp(ctx, ctx->code_labels[0]);
		if (covered)
			return gen_jmp(ctx, ctx->self_entry_label);
		// The tick words are read from the stack, whatever a loop keeps,
		// into ECX (its value is stored) and EDX: EAX may hold the last
		// argument, which the callee's code may then take from there.
		uint8_t loop_tick = ctx->loop.tick;
		ctx->loop.tick = 0;
		bool ok = gen_tick_check(ctx, ctx->restart_label, R_CX, R_DX);
		ctx->loop.tick = loop_tick;
		return ok && gen_jmp(ctx, ctx->self_entry_label);
	}
	// The callee is read at run time through the local directory, never embedded.
	return gen_load_function_field(ctx, R_AX, (int64_t)data_function_offset + 4 * (int64_t)fn_index) &&
	       gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, offsetof(module_function, function)) &&
	       gen_store_at(ctx, OP_SIZE_4, R_BP, -D - 20, R_AX) &&
	       gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_BP, R_BP, -D, 0) &&
	       gen_enter_callee(ctx);
}

bool gen_call_indirect(cg_context *ctx, unsigned opcode, int32_t fn_ref_slot, bool ref_flag, uint32_t n_results)
{
	static_assert(sizeof(local_arg) == 8, "the callee frame's return_ip holds 8 bytes per curried argument");
	const data_function *f = cg_function(ctx);
	int32_t r = cg_check_slot(ctx, (uint32_t)fn_ref_slot);
	uint32_t return_ip = (uint32_t)(2 * (ctx->code_cursor - f->code));
	unsigned kind = opcode == OPCODE_CALL_INDIRECT ? CALL_KIND_CALL : CALL_KIND_STRICT;
	uint32_t escape = alloc_escape_label(ctx);
	uint32_t failed = alloc_label(ctx);
	if (!escape || !failed || !spill_all(ctx) || !spill_x87(ctx))
		return false;
	// The x87 stack is empty until the failure path: an upcall must not store it again.
	size_t n_x87 = ctx->n_x87_slots;
	ctx->n_x87_slots = 0;
	// The runtime follows the reference chain and builds the callee frame with
	// the curried arguments; 0 when a link is unfinished or the frame does not fit.
	const int32_t call = 4 * UPCALL_CALL_INDIRECT;
	if (!gen_upcall_start(ctx, call, 3, false) || !gen_mov(ctx, OP_SIZE_4, R_AX, R_BP) ||
	    !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, r) || !gen_upcall_argument(ctx, 1) ||
	    !gen_load_constant(ctx, R_AX, (int32_t)(kind << 1 | (ref_flag ? 1 : 0) | upcall_call_counts(ctx->operands.n, n_results))) ||
	    !gen_upcall_argument(ctx, 2) ||
	    !gen_upcall(ctx, call, 3, false) || !gen_test_jmp(ctx, OP_SIZE_4, R_AX, COND_E, failed))
		return false;
	// ESI = the callee frame, EDI = the descriptor of the first explicit argument.
	if (!gen_mov(ctx, OP_SIZE_4, R_SI, R_AX) || !gen_load_at(ctx, OP_SIZE_4, R_DI, R_SI, -16) ||
	    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_SI, CG_FRAME_FUNCTION) ||
	    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, DATA_PAYLOAD_OFFSET + offsetof(data_function, args)) ||
	    !gen_3address_alu(ctx, OP_SIZE_4, ALU_ADD, R_DI, R_DI, R_AX, 0))
		return false;
	for (size_t i = 0; i < ctx->operands.n; i++) {
		int32_t s = cg_check_slot(ctx, ctx->operands[i].first);
		uint32_t flags = ctx->operands[i].second;
		const struct type *t = get_slot_type(ctx, s);
		if (!t)
			internal(file_line, "gen_call_indirect: %s: untyped argument slot %lu", cg_function_name(ctx),
				 (unsigned long)s);
		int64_t desc = (int64_t)sizeof(local_arg) * (int64_t)i;
		uint32_t l_general = alloc_label(ctx), l_done = alloc_label(ctx);
		if (!l_general || !l_done)
			return false;
		bool flat = cg_type_is_flat(t);
		if (flat) {
			// The bytes go only into a slot of their size.
			if (!flag_cache_test_flat(ctx, s, l_general) ||
			    !gen_load_at(ctx, OP_SIZE_1, R_AX, R_DI, desc + offsetof(local_arg, may_be_flat)) ||
			    !gen_test_jmp(ctx, OP_SIZE_1, R_AX, COND_E, l_general) ||
			    !gen_load_at(ctx, OP_SIZE_4, R_DX, R_DI, desc + offsetof(local_arg, slot)) ||
			    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_SI, CG_FRAME_FUNCTION) ||
			    !gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, DATA_PAYLOAD_OFFSET + offsetof(data_function, slot_types)) ||
			    !gen_lea3(ctx, R_AX, R_AX, R_DX, 2, 0) || !gen_load_at(ctx, OP_SIZE_4, R_AX, R_AX, 0) ||
			    !gen_address(ctx, R_AX, offsetof(struct type, size), ADDR_PURPOSE_LOAD, OP_SIZE_1) ||
			    !gen_imm(ctx, t->size, IMM_PURPOSE_CMP, OP_SIZE_1) ||
			    !gen_insn(ctx, INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED) || !gen_address_offset(ctx) ||
			    !gen_imm_offset(ctx) || !gen_jmp_cond(ctx, OP_SIZE_1, COND_NE, l_general))
				return false;
			if (t->size == 1 || t->size == 2 || t->size == 4) {
				unsigned size = (unsigned)__builtin_ctz(t->size);
				if (!gen_load_raw(ctx, size, EXTEND_NONE, R_BP, s, 0, false, R_AX) ||
				    !gen_insn(ctx, INSN_MOV, size, 0, 0) || !gen_one(ctx, ARG_ADDRESS_2_4) || !gen_one(ctx, R_SI) ||
				    !gen_one(ctx, R_DX) || !gen_eight(ctx, 0) || !gen_one(ctx, R_AX))
					return false;
			} else if (!gen_lea3(ctx, R_DX, R_SI, R_DX, 2, 0) ||
				   !gen_memcpy_raw(ctx, R_DX, 0, R_BP, 4 * (int64_t)s, t->size, t->align < 4 ? 4 : t->align)) {
				return false;
			}
			if (!gen_jmp(ctx, l_done))
				return false;
		}
		const int32_t pass = 4 * UPCALL_PASS_ARGUMENT;
		if (!gen_label(ctx, l_general) || !gen_upcall_start(ctx, pass, 4, false) ||
		    !gen_mov(ctx, OP_SIZE_4, R_AX, R_SI) || !gen_upcall_argument(ctx, 0) || !gen_load_constant(ctx, R_AX, s) ||
		    !gen_upcall_argument(ctx, 1) || !gen_load_constant(ctx, R_AX, (int32_t)flags) ||
		    !gen_upcall_argument(ctx, 2) || !gen_3address_alu_imm(ctx, OP_SIZE_4, ALU_ADD, R_AX, R_DI, desc, 0) ||
		    !gen_upcall_argument(ctx, 3) || !gen_upcall(ctx, pass, 4, false) || !gen_label(ctx, l_done))
			return false;
	}
	if (!gen_load_at(ctx, OP_SIZE_4, R_AX, R_SI, CG_FRAME_FUNCTION) || !gen_mov(ctx, OP_SIZE_4, R_BP, R_SI) ||
	    !store_imm(ctx, OP_SIZE_4, -16, return_ip) || !gen_enter_callee(ctx))
		return false;
	ctx->n_x87_slots = n_x87;
	// The interpreter performs the call itself.
	return gen_label(ctx, failed) && unspill_x87(ctx) && unspill_all(ctx) && gen_jmp(ctx, escape);
}

bool gen_call_results(cg_context *ctx, unsigned n_results, bool keep_facts)
{
	// A call the interpreter makes, or one through a function reference (its
	// upcalls clear argument slots unseen), may leave any slot changed. A
	// direct call made here changes only the result slots: what is known of
	// the others holds on the landing path, and a checkpoint entry from the
	// interpreter tests the facts it carries (so only a compiled caller's
	// callee returns to the landing; see gen_return).
	if (!keep_facts)
		flag_cache_reset(ctx);
	ctx->call_entry_pending = 0;
	ctx->after_call = 1;
	cg_skip_words(ctx, 1);
	if (n_results > 8) {
		for (unsigned i = 0; i < n_results; i++) {
			cg_need_words(ctx, 3);
			flag_cache_forget(ctx, cg_check_slot(ctx, get_code_u32(ctx)));
			cg_skip_words(ctx, 1);
		}
	} else {
		for (unsigned i = 0; i < n_results; i++) {
			cg_need_words(ctx, 3);
			ctx->call_result_slots[i] = (uint32_t)cg_check_slot(ctx, get_code_u32(ctx));
			flag_cache_forget(ctx, (int32_t)ctx->call_result_slots[i]);
			cg_skip_words(ctx, 1);
		}
		ctx->n_call_result_regs = (uint8_t)n_results;
		ctx->call_entry_pending =
			choose_registers(ctx, ctx->call_result_slots, n_results, ctx->call_result_regs, nullptr);
		// The landing receives flat values where the types are flat (the
		// callee checks them) into result slots that own nothing; the
		// checkpoint's entry from the interpreter tests the slots instead.
		if (keep_facts && ctx->call_entry_pending)
			for (unsigned i = 0; i < n_results; i++) {
				const struct type *t = get_slot_type(ctx, (int32_t)ctx->call_result_slots[i]);
				if (cg_type_is_flat(t))
					flag_cache_mark_clear(ctx, (int32_t)ctx->call_result_slots[i]);
			}
	}
	// A return in machine code reads its caller's entry from the checkpoint
	// that the translator puts after every call.
	const data_function *f = cg_function(ctx);
	if (ctx->code_cursor >= f->code + f->code_size || *ctx->code_cursor % OPCODE_MODE_MULT != OPCODE_CHECKPOINT)
		internal(file_line, "gen_call_results: %s: no checkpoint after the call", cg_function_name(ctx));
	return true;
}
