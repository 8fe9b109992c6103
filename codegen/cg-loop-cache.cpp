// Loop slot caching. The first attempt of a compilation notes every jump and
// every slot operand; at a jump back it takes the loop from the target to the
// jump when the loop holds nothing but arithmetic, compares, checkpoints,
// jumps and frees (a free of a known flat slot emits nothing), is entered
// only through its label (and its checkpoints), and contains no other loop. It picks the slots most used in the loop that are
// flat at its label and have a type a free register can hold, and the slots
// whose flag bytes the loop tests without proving them at its label.
//
// A later attempt, at the loop's label: tests those flag bytes (a set one
// leaves for the interpreter at the label), loads the picked slots into their
// registers and treats them as register-held until the loop's last
// instruction. What leaves the loop stores them back first: the fall-through,
// exits through stubs, the escapes of its instructions. The interpreter
// enters only at checkpoints, whose entry tests the slots' flag bytes and
// loads them. Arithmetic never gives a slot a pointer in generated code (it
// escapes instead); a cached slot that gets one all the same is dropped and
// the function compiled again. A loop that reads constants and leaves EDX
// free keeps the function's pointer there, loaded with the slots; any write
// of EDX inside the loop (a call, a division) compiles it again without. A
// loop whose appends of one flat element all hand one array slot back to it,
// which nothing else in the loop writes, shares or frees, tests that array
// where it is entered (solely owned, array_flat, of the elements' type); its
// appends then test only for room. ECX keeps that array's pointer through
// the loop, and EDX its length unless another instruction writes EDX (the
// appends store each new length to the array as well, so that nothing else
// needs to know); a write of ECX compiles the loop again without them.
#include "codegen/cg-loop-cache.h"

#include <algorithm>

#include "base/args.h"
#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/cg-array.h"
#include "codegen/cg-flags.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-opt.h"
#include "codegen/c1-x86.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/opcode-name.h"
#include "exec/opcode.h"
#include "os/asm.h"

namespace {

const data_function *function_of(cg_context *ctx)
{
	return da(ctx->compiled_function, function);
}

bool allowed_opcode(unsigned opcode)
{
	unsigned base = opcode % OPCODE_MODE_MULT;
	return base < OPCODE_EXTRA || base == OPCODE_CHECKPOINT || base == OPCODE_JMP || base == OPCODE_JMP_BACK_16 ||
	       base == OPCODE_JMP_FALSE || base == OPCODE_LABEL || base == OPCODE_DEREFERENCE ||
	       base == OPCODE_ARRAY_LOAD || base == OPCODE_ARRAY_LEN || base == OPCODE_ARRAY_APPEND_ONE_FLAT ||
	       base == OPCODE_ARRAY_APPEND_ONE;
}

// The register class of a slot's type: 1 a general register, 2 an XMM register, 0 none.
unsigned slot_class(const struct type *t)
{
	unsigned tag = t->tag;
	if (TYPE_TAG_IS_INTEGER(tag) || tag == TYPE_TAG_BOOL || tag == TYPE_TAG_FLAT_OPTION)
		return t->size == 1 || t->size == 2 || t->size == 4 ? 1 : 0;
	if (tag == TYPE_TAG_REAL + 1)
		return cpu_test_feature(CPU_FEATURE_sse) ? 2 : 0;
	if (tag == TYPE_TAG_REAL + 2)
		return cpu_test_feature(CPU_FEATURE_sse2) ? 2 : 0;
	return 0;
}

bool translator_flat(cg_context *ctx, uint32_t s)
{
	return slot_variable_flag(ctx, (int32_t)s, VARIABLE_FLAG_MUST_BE_FLAT) ||
	       slot_variable_flag(ctx, (int32_t)s, VARIABLE_FLAG_MUST_BE_DATA);
}

// Whether the loop from head to end may cache: entered by its label only,
// holding only the instructions caching knows.
bool loop_eligible(cg_context *ctx, uint32_t head, uint32_t end)
{
	const data_function *f = function_of(ctx);
	if (!head || end >= f->code_size || f->code[head - 1] % OPCODE_MODE_MULT != OPCODE_LABEL)
		return false;
	if (!ctx->label_facts.clear || !ctx->label_facts.clear[head] || !ctx->loop.uses_at)
		return false;
	for (uint32_t w = head; w <= end; w++)
		if (ctx->code_labels[w] && !allowed_opcode(f->code[w]))
			return false;
	for (size_t i = 0; i < ctx->loop.n_jumps; i++) {
		const cg_loop_jump &j = ctx->loop.jumps[i];
		if ((j.source < head || j.source > end) && j.target >= head && j.target <= end)
			return false;
	}
	return true;
}

// Picks the slots to cache and to test before the loop. When the loop leaves
// ESI and EDI alone (si_di_spared), they hold integer slots or else the
// tick's word and snapshot.
void loop_choose(cg_context *ctx, cg_loop *l, bool si_di_spared, bool reads_function)
{
	uint32_t n = cg_frame_slots(ctx);
	l->n_cached = l->n_hoist = 0;
	uint32_t *uses = ctx->slot_scratch;
	memset(uses, 0, n * sizeof(uint32_t));
	for (size_t i = ctx->loop.uses_at[l->head]; i < ctx->loop.n_uses; i++)
		if (ctx->loop.uses[i] < n)
			uses[ctx->loop.uses[i]]++;
	bool gpr_free = true;
	bool xmm_free[8] = {false, false, false, true, true, true, true, true};
	for (uint32_t s = 1; s < n; s++) {
		if (!slot_is_register(ctx, (int32_t)s))
			continue;
		unsigned r = slot_register(ctx, (int32_t)s);
		if (r == R_BX)
			gpr_free = false;
		if (reg_is_xmm(r) && r - R_XMM0 < 8)
			xmm_free[r - R_XMM0] = false;
	}
	const uint8_t *facts = ctx->label_facts.clear[l->head];
	uint32_t order[LOOP_MAX_HOIST * 4];
	size_t n_order = 0;
	for (uint32_t s = 1; s < n; s++) {
		const struct type *t = get_slot_type(ctx, (int32_t)s);
		if (!uses[s] || !cg_type_is_flat(t) || slot_is_register(ctx, (int32_t)s) || translator_flat(ctx, s) ||
		    ctx->slot_mixed[s])
			continue;
		bool at_label = facts[s] != 0;
		// Tested in the loop and flat at the jump back, but not known at the label.
		if (!at_label && (ctx->flag_cache[s] & FLAG_CACHE_CLEAR) && l->n_hoist < LOOP_MAX_HOIST) {
			l->hoist[l->n_hoist++] = s;
			at_label = true;
		}
		if (at_label && slot_class(t) && n_order < sizeof order / sizeof order[0])
			order[n_order++] = s;
	}
	std::stable_sort(order, order + n_order, [uses](uint32_t a, uint32_t b) { return uses[a] > uses[b]; });
	// ESI and EDI have no byte forms: they take word-sized slots that the
	// loop uses at least three times (an operation on a slot that stores to
	// it counts twice, and one in the frame costs nothing more). Such slots
	// take them when EBX is left for another slot; one alone that EBX takes
	// leaves them to the tick.
	int gpr_first = -1;
	uint32_t extra_slot[2];
	unsigned n_extra = 0;
	for (size_t i = 0; i < n_order; i++) {
		const struct type *t = get_slot_type(ctx, (int32_t)order[i]);
		if (slot_class(t) != 1)
			continue;
		if (gpr_first < 0)
			gpr_first = (int)i;
		if (si_di_spared && n_extra < 2 && t->size == 4 && uses[order[i]] > 2)
			extra_slot[n_extra++] = order[i];
	}
	if (n_extra == 1 && gpr_free && extra_slot[0] == order[gpr_first])
		n_extra = 0;
	for (unsigned e = 0; e < n_extra; e++) {
		l->cached[l->n_cached] = extra_slot[e];
		l->regs[l->n_cached++] = (uint8_t)(e ? R_DI : R_SI);
	}
	for (size_t i = 0; i < n_order && l->n_cached < LOOP_MAX_CACHED; i++) {
		uint32_t s = order[i];
		if (std::find(extra_slot, extra_slot + n_extra, s) != extra_slot + n_extra)
			continue;
		int reg = -1;
		if (slot_class(get_slot_type(ctx, (int32_t)s)) == 1) {
			if (gpr_free) {
				reg = R_BX;
				gpr_free = false;
			}
		} else {
			for (unsigned x = 3; x < 8 && reg < 0; x++)
				if (xmm_free[x]) {
					reg = (int)R_XMM(x);
					xmm_free[x] = false;
				}
		}
		if (reg < 0)
			continue;
		l->cached[l->n_cached] = s;
		l->regs[l->n_cached++] = (uint8_t)reg;
	}
	l->tick_regs = si_di_spared && !n_extra;
	l->has_append = loop_append_target(ctx, l->head, l->end, &l->append_array, &l->append_element);
	// ECX and EDX take the next word-sized slots that the loop writes or
	// reads more than once. A call clobbers them: the upcalls write them
	// back and reload them. The code of each instruction is checked for
	// other writes to them. A loop that appends keeps them for the array.
	for (size_t i = 0, k = 0; i < n_order && k < 2 && l->n_cached < LOOP_MAX_CACHED && !l->has_append; i++) {
		uint32_t s = order[i];
		const struct type *t = get_slot_type(ctx, (int32_t)s);
		if (slot_class(t) == 1 && t->size == 4 && uses[s] > 1 &&
		    std::find(l->cached, l->cached + l->n_cached, s) == l->cached + l->n_cached) {
			l->cached[l->n_cached] = s;
			l->regs[l->n_cached++] = (uint8_t)(k++ ? R_DX : R_CX);
		}
	}
	// An append then reads neither the array's pointer nor its length from
	// memory: it compares the length with the capacity, stores the element
	// and the new length. A loop that reads constants keeps the function's
	// pointer in EDX when neither a slot nor the appends take it; the next
	// attempt checks that nothing else writes it.
	l->append_regs = l->has_append && element_stores_in_one_move(ctx, (int32_t)l->append_element)
				 ? APPEND_REGS_LENGTH
				 : 0;
	l->reads_function = reads_function;
	l->function_in_dx = reads_function && !l->append_regs &&
			    std::find(l->regs, l->regs + l->n_cached, R_DX) == l->regs + l->n_cached;
}

// Calls fn(insn record, insn bytes) for the insns written from position from
// on; false when out of memory.
template <typename F>
bool for_each_insn(cg_context *ctx, size_t from, F fn)
{
	auto *sets = (opt_sets *)mem_alloc(sizeof(opt_sets), &ctx->cg_error);
	if (!sets)
		return false;
	ctx->opt.sets = sets;
	init_register_sets(ctx);
	for (size_t p = from; p < ctx->insn_out_len;) {
		opt_insn rec;
		identify_insn(ctx, ctx->insn_out + p, &rec);
		fn(rec, ctx->insn_out + p);
		p += rec.length;
	}
	ctx->opt.sets = nullptr;
	mem_free(sets);
	return true;
}

// MOV EDX, [EBP + CG_FRAME_FUNCTION]: the load that addresses a constant.
bool function_load(const opt_insn &rec, const uint8_t *insn)
{
	const uint8_t *addr = insn + 5;
	return insn_opcode(rec.word) == INSN_MOV && insn_op_size(rec.word) == OP_SIZE_4 && insn[4] == R_DX &&
	       addr[0] == ARG_ADDRESS_1 && addr[1] == R_BP && arg_offset(addr, 10) == CG_FRAME_FUNCTION;
}

// Whether the insns written since the loop's label leave ESI and EDI alone,
// and whether they load the function's pointer into EDX.
bool loop_scan(cg_context *ctx, const cg_loop *l, bool *si_di_spared, bool *reads_function)
{
	*si_di_spared = false;
	*reads_function = false;
	if (!ctx->loop.insns_at || ctx->emit_nothing)
		return true;
	size_t from = ctx->loop.insns_at[l->head];
	if (from > ctx->insn_out_len)
		return true;
	*si_di_spared = true;
	return for_each_insn(ctx, from, [&](const opt_insn &rec, const uint8_t *insn) {
		// A label reads what is live there, not these registers.
		res_set both = res_or(rec.read, rec.written);
		if (insn_opcode(rec.word) != INSN_LABEL && (res_has(both, R_SI) || res_has(both, R_DI)))
			*si_di_spared = false;
		*reads_function |= function_load(rec, insn);
	});
}

// The only write of a register that holds a slot, in the insns of one
// instruction: a plain full-width write of its own register.
bool result_write(const opt_insn &rec, const uint8_t *insn, unsigned reg)
{
	unsigned op = insn_opcode(rec.word);
	bool full = insn_op_size(rec.word) == OP_SIZE_4 || op == INSN_MOVSX;
	bool plain = op == INSN_MOV || op == INSN_MOVSX || op == INSN_ALU || op == INSN_ALU1 || op == INSN_LEA3 ||
		     op == INSN_ROT || op == INSN_CMOV || op == INSN_CMOV_ALT || op == INSN_MUL_L;
	unsigned others = 0;
	for (unsigned r : {R_AX, R_CX, R_DX})
		others += r != reg && res_has(rec.written, r);
	return plain && full && !others && insn[4] == reg;
}

// A plain 4-byte move between reg and the frame word of slot: the store
// (to_frame) or the load.
bool frame_move(const opt_insn &rec, const uint8_t *insn, unsigned reg, int32_t slot, bool to_frame)
{
	if (insn_opcode(rec.word) != INSN_MOV || insn_op_size(rec.word) != OP_SIZE_4)
		return false;
	const uint8_t *addr = insn + 4, *r = insn + 4;
	if (to_frame)
		r = insn + 4 + arg_size(*addr);
	else
		addr = insn + 5;
	return r[0] == reg && addr[0] == ARG_ADDRESS_1 && addr[1] == R_BP && arg_offset(addr, 10) == 4 * (int64_t)slot;
}

// The insns of the loop's instruction that ended: ECX and EDX may be written
// only by that instruction's result when it has the slot they hold as an
// operand, once and not read after it; scratch use there drops the slot and
// the function is compiled again. An upcall's framing stores the register
// to its frame slot and loads it back after the call: in between the frame
// holds the value, and the register may be written (the call clobbers it)
// but, once written, not read, nor carried by a jump (an escape would store
// it over the value), nor left written at a label or the instruction's end.
// A load from the frame slot that no store began would read a stale word.
bool check_cx_dx(cg_context *ctx, cg_loop *l)
{
	struct watch {
		unsigned reg;
		int32_t slot;
		unsigned writes;
		bool read_after, plain;
		bool spilled, clobbered, bad;
	} w[2];
	unsigned n = 0;
	for (unsigned i = 0; i < l->n_cached; i++)
		if (l->regs[i] == R_CX || l->regs[i] == R_DX)
			w[n++] = {l->regs[i], (int32_t)l->cached[i], 0, false, false, false, false, false};
	size_t from = ctx->loop.insn_mark;
	uint8_t mentions = ctx->loop.mentions;
	unsigned length_updates = ctx->loop.length_updated;
	ctx->loop.insn_mark = ctx->insn_out_len;
	ctx->loop.mentions = 0;
	ctx->loop.length_updated = 0;
	if ((!n && !l->function_in_dx && !l->append_regs) || ctx->emit_nothing || from >= ctx->insn_out_len)
		return true;
	bool dx_written = false;
	// The append target's registers: ECX is never written, EDX only by the
	// append's plain update of the length.
	unsigned cx_writes = 0, dx_writes = 0;
	bool dx_plain = true;
	if (!for_each_insn(ctx, from, [&](const opt_insn &rec, const uint8_t *insn) {
		    unsigned op = insn_opcode(rec.word);
		    dx_written |= op != INSN_LABEL && res_has(rec.written, R_DX);
		    if (op != INSN_LABEL) {
			    cx_writes += res_has(rec.written, R_CX);
			    if (res_has(rec.written, R_DX)) {
				    dx_writes++;
				    dx_plain &= result_write(rec, insn, R_DX);
			    }
		    }
		    bool jump = op == INSN_JMP || op == INSN_JMP_COND || op == INSN_JMP_INDIRECT || op == INSN_RET;
		    for (unsigned i = 0; i < n; i++) {
			    watch &x = w[i];
			    if (op == INSN_LABEL) {
				    x.bad |= x.spilled;
				    continue;
			    }
			    if (frame_move(rec, insn, x.reg, x.slot, true)) {
				    x.bad |= x.clobbered;
				    x.spilled = true;
				    continue;
			    }
			    if (frame_move(rec, insn, x.reg, x.slot, false)) {
				    x.bad |= !x.spilled;
				    x.spilled = x.clobbered = false;
				    continue;
			    }
			    if (x.spilled) {
				    x.bad |= x.clobbered && (jump || res_has(rec.read, x.reg));
				    x.clobbered |= res_has(rec.written, x.reg);
				    continue;
			    }
			    if (x.writes && res_has(rec.read, x.reg))
				    x.read_after = true;
			    if (res_has(rec.written, x.reg)) {
				    x.writes++;
				    x.plain = result_write(rec, insn, x.reg);
			    }
		    }
	    }))
		return false;
	for (unsigned i = 0; i < n; i++) {
		bool mentioned = mentions >> (w[i].reg == R_DX) & 1;
		bool bad = w[i].bad || w[i].clobbered;
		if (bad || (w[i].writes && (w[i].writes > 1 || !w[i].plain || w[i].read_after || !mentioned)))
			loop_slot_conflict(ctx, w[i].slot);
	}
	// EDX no longer holds the function's pointer: compiled again without.
	if (l->function_in_dx && dx_written) {
		l->function_in_dx = 0;
		ctx->loop.retry = 1;
	}
	// Another writer of EDX leaves it to the appends as their scratch; of
	// ECX, compiled again with neither.
	if (l->append_regs == APPEND_REGS_LENGTH && (dx_writes > length_updates || !dx_plain)) {
		l->append_regs = APPEND_REGS_ARRAY;
		ctx->loop.retry = 1;
	}
	if (l->append_regs && cx_writes) {
		l->append_regs = 0;
		l->function_in_dx = l->reads_function;
		ctx->loop.retry = 1;
	}
	return true;
}

cg_loop *loop_at(cg_context *ctx, size_t w)
{
	for (size_t i = 0; i < ctx->learned.n_loops; i++) {
		cg_loop *l = &ctx->learned.loops[i];
		if (l->activated && w >= l->head && w <= l->end &&
		    (l->n_cached || l->tick_regs || l->function_in_dx || l->has_append))
			return l;
	}
	return nullptr;
}

bool gen_loads(cg_context *ctx, const cg_loop *l)
{
	if (l->tick_regs && (!gen_load_upcall_vector(ctx, R_SI) || !gen_load_tick_snapshot(ctx, R_DI)))
		return false;
	if (l->function_in_dx && !gen_load_raw(ctx, OP_SIZE_4, EXTEND_ZERO, R_BP, 0, CG_FRAME_FUNCTION, false, R_DX))
		return false;
	// After the append target's check: the array is fit for the appends.
	if (l->append_regs &&
	    !gen_append_target_load(ctx, (int32_t)l->append_array, R_CX, l->append_regs == APPEND_REGS_LENGTH ? R_DX : 0))
		return false;
	for (unsigned i = 0; i < l->n_cached; i++) {
		const struct type *t = get_slot_type(ctx, (int32_t)l->cached[i]);
		if (!gen_load_raw(ctx, (unsigned)slot_op_size(t), slot_reload_extension(t), R_BP, (int32_t)l->cached[i], 0,
				  false, l->regs[i]))
			return false;
	}
	return true;
}

bool gen_stores(cg_context *ctx, const cg_loop *l)
{
	for (unsigned i = 0; i < l->n_cached; i++) {
		const struct type *t = get_slot_type(ctx, (int32_t)l->cached[i]);
		if (!gen_frame_store_raw(ctx, (unsigned)slot_op_size(t), R_BP, (int32_t)l->cached[i], 0, l->regs[i]))
			return false;
	}
	return true;
}

} // namespace

bool loop_note_jump(cg_context *ctx, size_t source, size_t target, bool backward)
{
	if (ctx->learned.loops_known || ctx->loop.off)
		return true;
	cg_loop_jump jump{(uint32_t)source, (uint32_t)target};
	if (!array_push_mayfail(&ctx->loop.jumps, &ctx->loop.n_jumps, jump, &ctx->cg_error))
		return false;
	// A jump from outside into a loop: the loop caches nothing.
	for (size_t i = 0; i < ctx->learned.n_loops; i++) {
		cg_loop *l = &ctx->learned.loops[i];
		if (target >= l->head && target <= l->end && (source < l->head || source > l->end) && target != l->head)
			l->dead = 1;
	}
	if (!backward)
		return true;
	for (size_t i = 0; i < ctx->learned.n_loops; i++) {
		cg_loop *l = &ctx->learned.loops[i];
		if (l->head == target) {
			// Another jump back to the same label: the loop extends to it.
			if (source > l->end) {
				l->dead |= !loop_eligible(ctx, l->head, (uint32_t)source);
				l->end = (uint32_t)source;
				for (size_t k = 0; k < ctx->learned.n_loops; k++)
					l->dead |= k != i && ctx->learned.loops[k].head > l->head && ctx->learned.loops[k].head <= l->end;
				bool spared, reads_function;
				if (!l->dead && !loop_scan(ctx, l, &spared, &reads_function))
					return false;
				if (!l->dead)
					loop_choose(ctx, l, spared, reads_function);
			}
			return true;
		}
		if (target >= l->head && target <= l->end) {
			if (source > l->end)
				l->dead = 1;
			return true;
		}
		// An outer loop: only the inner one caches.
		if (l->head > target && l->head <= source)
			return true;
	}
	cg_loop l;
	memset(&l, 0, sizeof l);
	l.head = (uint32_t)target;
	l.end = (uint32_t)source;
	if (!loop_eligible(ctx, l.head, l.end))
		return true;
	bool spared, reads_function;
	if (!loop_scan(ctx, &l, &spared, &reads_function))
		return false;
	loop_choose(ctx, &l, spared, reads_function);
	if (!l.n_cached && !l.n_hoist && !l.function_in_dx && !l.has_append)
		return true;
	return array_push_mayfail(&ctx->learned.loops, &ctx->learned.n_loops, l, &ctx->cg_error);
}

void loop_note_operand_classes(cg_context *ctx, const uint16_t *instr)
{
	const opcode_fields *of = opcode_fields_of(*instr);
	uint32_t n = cg_frame_slots(ctx);
	for (unsigned i = 0; i < of->n_fields; i++) {
		unsigned tag = opcode_kind_type_tag(of->field[i].kind, of->block_tag);
		uint64_t s = opcode_field_value(instr, of->field[i]);
		if (tag >= TYPE_TAG_BUILTIN_N || s >= n)
			continue;
		const struct type *t = get_slot_type(ctx, (int32_t)s);
		if (t && slot_class(t) != slot_class(&type_builtin[tag]))
			ctx->slot_mixed[s] = 1;
	}
}

bool loop_note_use(cg_context *ctx, int32_t slot)
{
	if (loop_slot_cached(ctx, slot)) {
		unsigned r = slot_register(ctx, slot);
		ctx->loop.mentions |= (uint8_t)((r == R_CX) | (r == R_DX) << 1);
	}
	if (ctx->learned.loops_known || ctx->loop.off)
		return true;
	return array_push_mayfail(&ctx->loop.uses, &ctx->loop.n_uses, (uint32_t)slot, &ctx->cg_error);
}

bool loop_label_placed(cg_context *ctx, size_t w, uint8_t *facts)
{
	if (ctx->loop.off)
		return true;
	if (!ctx->learned.loops_known) {
		if (!ctx->loop.uses_at) {
			size_t n = function_of(ctx)->code_size;
			ctx->loop.uses_at = (uint32_t *)mem_calloc((n ? n : 1) * sizeof(uint32_t), &ctx->cg_error);
			if (!ctx->loop.uses_at)
				return false;
		}
		ctx->loop.uses_at[w] = (uint32_t)ctx->loop.n_uses;
		if (!ctx->loop.insns_at) {
			size_t n = function_of(ctx)->code_size;
			ctx->loop.insns_at = (size_t *)mem_calloc((n ? n : 1) * sizeof(size_t), &ctx->cg_error);
			if (!ctx->loop.insns_at)
				return false;
		}
		ctx->loop.insns_at[w] = ctx->insn_out_len;
		return true;
	}
	cg_loop *l = nullptr;
	size_t index = 0;
	for (size_t i = 0; i < ctx->learned.n_loops; i++)
		if (ctx->learned.loops[i].head == w && !ctx->learned.loops[i].dead) {
			l = &ctx->learned.loops[i];
			index = i;
		}
	if (!l || !facts || ctx->emit_nothing || ctx->loop.active)
		return true;
	uint32_t n = cg_frame_slots(ctx);
	auto may_assume = [&](uint32_t s) {
		return !ctx->learned.label_mask || !ctx->learned.label_mask[w] || ctx->learned.label_mask[w][s];
	};
	uint32_t tested[LOOP_MAX_HOIST];
	size_t n_tested = 0;
	for (unsigned i = 0; i < l->n_hoist; i++) {
		uint32_t s = l->hoist[i];
		if (s < n && !facts[s] && may_assume(s))
			tested[n_tested++] = s;
	}
	if (n_tested) {
		// Nothing of the loop has run: a set flag resumes at the label.
		uint32_t escape = alloc_escape_label(ctx);
		if (!escape || !gen_flag_test_list_jmp(ctx, tested, n_tested, escape))
			return false;
		for (size_t i = 0; i < n_tested; i++) {
			facts[tested[i]] = 1;
			ctx->flag_cache[tested[i]] |= FLAG_CACHE_CLEAR;
		}
	}
	// The array the loop appends to leaves at the label unless it is fit for
	// the appends in place.
	if (l->has_append) {
		uint32_t escape = alloc_escape_label(ctx);
		if (!escape ||
		    !gen_append_target_check(ctx, (int32_t)l->append_array, (int32_t)l->append_element, escape))
			return false;
	}
	if (!ctx->loop.slot_cached) {
		ctx->loop.slot_cached = (uint8_t *)mem_calloc(n ? n : 1, &ctx->cg_error);
		if (!ctx->loop.slot_cached)
			return false;
	}
	// Only what is flat at the label is cached.
	unsigned k = 0;
	for (unsigned i = 0; i < l->n_cached; i++)
		if (l->cached[i] < n && facts[l->cached[i]] && !slot_is_register(ctx, (int32_t)l->cached[i])) {
			l->cached[k] = l->cached[i];
			l->regs[k++] = l->regs[i];
		}
	l->n_cached = (uint8_t)k;
	if (!k)
		l->tick_regs = 0;
	// An array slot that a register holds already is not moved to ECX.
	if (l->has_append && slot_is_register(ctx, (int32_t)l->append_array))
		l->append_regs = 0;
	if (!k && !l->tick_regs && !l->function_in_dx && !l->has_append)
		return true;
	if (!gen_loads(ctx, l))
		return false;
	ctx->loop.spill_mark = ctx->n_spill_slots;
	for (unsigned i = 0; i < k; i++) {
		uint32_t s = l->cached[i];
		ctx->slot_regs[s] = l->regs[i];
		ctx->loop.slot_cached[s] = 1;
		ctx->loop.regs |= reg_is_xmm(l->regs[i]) ? 1u << (8 + l->regs[i] - R_XMM0) : 1u << l->regs[i];
		// An upcall clobbers the XMM registers, ECX and EDX: it writes them
		// back first and reloads them after.
		if ((reg_is_xmm(l->regs[i]) || l->regs[i] == R_CX || l->regs[i] == R_DX) &&
		    !array_push_mayfail(&ctx->spill_slots, &ctx->n_spill_slots, s, &ctx->cg_error))
			return false;
	}
	if (l->tick_regs)
		ctx->loop.regs |= 1u << R_SI | 1u << R_DI;
	if (l->function_in_dx)
		ctx->loop.regs |= 1u << R_DX;
	if (l->append_regs)
		ctx->loop.regs |= 1u << R_CX;
	if (l->append_regs == APPEND_REGS_LENGTH)
		ctx->loop.regs |= 1u << R_DX;
	l->activated = 1;
	ctx->loop.active = (uint32_t)index + 1;
	ctx->loop.tick = l->tick_regs;
	ctx->loop.insn_mark = ctx->insn_out_len;
	ctx->loop.mentions = 0;
	return true;
}

bool loop_instruction(cg_context *ctx, size_t w)
{
	if (!ctx->loop.active)
		return true;
	cg_loop *l = &ctx->learned.loops[ctx->loop.active - 1];
	if (!check_cx_dx(ctx, l))
		return false;
	if (w <= l->end)
		return true;
	// The way out at the end of the loop.
	if (!gen_stores(ctx, l))
		return false;
	// Also the slots dropped since the label, which this attempt held in registers.
	for (uint32_t s = 0; s < cg_frame_slots(ctx); s++)
		if (ctx->loop.slot_cached[s]) {
			ctx->slot_regs[s] = -1;
			ctx->loop.slot_cached[s] = 0;
		}
	ctx->n_spill_slots = ctx->loop.spill_mark;
	ctx->loop.active = 0;
	ctx->loop.tick = 0;
	return true;
}

bool loop_jump_label(cg_context *ctx, size_t target, uint32_t *label)
{
	if (!ctx->loop.active)
		return true;
	const cg_loop *l = &ctx->learned.loops[ctx->loop.active - 1];
	if (target >= l->head && target <= l->end)
		return true;
	uint32_t stub = alloc_label(ctx);
	if (!stub)
		return false;
	// Like an escape: the optimizer keeps the way on through the loop hot.
	ctx->label_flags[stub] |= LABEL_ESCAPE;
	cg_loop_stub entry{stub, *label, ctx->loop.active - 1};
	if (!array_push_mayfail(&ctx->loop.stubs, &ctx->loop.n_stubs, entry, &ctx->cg_error))
		return false;
	*label = stub;
	return true;
}

void loop_slot_conflict(cg_context *ctx, int32_t slot)
{
	cg_loop *l = &ctx->learned.loops[ctx->loop.active - 1];
	for (unsigned i = 0; i < l->n_cached; i++)
		if (l->cached[i] == (uint32_t)slot) {
			l->cached[i] = l->cached[l->n_cached - 1];
			l->regs[i] = l->regs[l->n_cached - 1];
			l->n_cached--;
			break;
		}
	ctx->loop.retry = 1;
}

bool loop_entry_needed(cg_context *ctx, size_t w)
{
	return loop_at(ctx, w) != nullptr;
}

bool loop_gen_entry(cg_context *ctx, size_t w)
{
	const cg_loop *l = loop_at(ctx, w);
	if (!l)
		return true;
	uint32_t list[LOOP_MAX_CACHED];
	memcpy(list, l->cached, l->n_cached * sizeof(uint32_t));
	return gen_flag_test_list_jmp(ctx, list, l->n_cached, ctx->exit_label) &&
	       (!l->has_append || gen_append_target_check(ctx, (int32_t)l->append_array, (int32_t)l->append_element,
							   ctx->exit_label)) &&
	       gen_loads(ctx, l);
}

bool loop_gen_escape(cg_context *ctx, size_t w)
{
	const cg_loop *l = loop_at(ctx, w);
	return !l || gen_stores(ctx, l);
}

bool loop_gen_stubs(cg_context *ctx)
{
	for (size_t i = 0; i < ctx->loop.n_stubs; i++) {
		const cg_loop_stub &s = ctx->loop.stubs[i];
		if (!gen_label(ctx, s.label) || !gen_stores(ctx, &ctx->learned.loops[s.loop]) || !gen_jmp(ctx, s.target))
			return false;
	}
	return true;
}

void cg_loop_attempt::release(void)
{
	for (void *p : {(void *)slot_cached, (void *)jumps, (void *)uses, (void *)uses_at, (void *)insns_at, (void *)stubs})
		if (p)
			mem_free(p);
	*this = cg_loop_attempt{};
}

void loops_free(struct cg_loop *loops)
{
	if (loops)
		mem_free(loops);
}
