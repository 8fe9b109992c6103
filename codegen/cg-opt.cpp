// The optimizer's driver: decoding insns into records of the resources they
// read and write, the fixed resource sets of the function, cutting the stream
// into blocks and writing the surviving insns out.
#include "codegen/cg-opt.h"

#include <initializer_list>

#include "base/args.h"
#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/c2-x86.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-ops.h"
#include "data/object.h"
#include "data/type.h"
#include "os/asm.h"

// Steps over the 4-byte insn word and then k arguments, each as long as arg_size says for its
// first byte. It skips no label, so it fits insns whose arguments follow the word directly, and k
// isn't checked against the number of arguments.
const uint8_t *opt_arg(const opt_insn *rec, unsigned k)
{
	const uint8_t *p = rec->data + 4;
	while (k--)
		p += arg_size(*p);
	return p;
}

uint8_t opt_label_flags(cg_context *ctx, int64_t label)
{
	// Zero and negative numbers are refused first, so the cast to unsigned can't turn them into a
	// large index.
	if (label <= 0 || (uint64_t)label >= ctx->n_labels)
		return 0;
	return ctx->label_flags[label];
}

static void res_add_gprs(res_set *s, std::initializer_list<unsigned> regs)
{
	for (unsigned r : regs)
		res_add(s, r);
}

// ------------------------------------------------------------ fixed sets

void init_register_sets(cg_context *ctx)
{
	opt_sets *s = ctx->opt.sets;
	// XMM registers enter the scratch, call and label sets only when one of these features is
	// present.
	bool sse_reals = cpu_test_feature(CPU_FEATURE_fp16) || cpu_test_feature(CPU_FEATURE_sse) ||
			 cpu_test_feature(CPU_FEATURE_sse2);

	res_set scratch = {};
	res_add_gprs(&scratch, {R_AX, R_CX, R_DX, R_SI, R_DI, R_K(1)});
	if (sse_reals)
		res_add_gprs(&scratch, {R_XMM(0), R_XMM(1), R_XMM(2)});
	res_set all = scratch;
	res_add_gprs(&all, {R_SP, R_BP, R_BX});
	if (sse_reals)
		for (unsigned i = 3; i < 8; i++)
			res_add(&all, R_XMM(i));

	res_set preserved = {};
	res_add_gprs(&preserved, {R_BX, R_SP, R_BP, R_SI, R_DI});
	// SI and DI are scratch for generated code yet kept by calls, so the subtraction leaves AX,
	// CX, DX, K1 and any XMM registers. Flags and x87 state are lost as well.
	s->call_clobbered = res_minus(all, preserved);
	res_add_gprs(&s->call_clobbered, {RES_FLAGS, RES_X87_STATE});
	s->callee_saved = res_and(all, preserved);

	s->frame = {};
	res_add_gprs(&s->frame, {R_SP, R_BP, RES_X87_STATE, RES_MEM_UNTRACKED, RES_MEM});

	// Starts from the frame's own resources and adds every register that holds a slot. In the loop
	// mask, bits 0 to 7 are general registers and 8 to 15 are XMM: bit 9 adds XMM1.
	s->slot_registers = s->frame;
	uint32_t n_slots = cg_frame_slots(ctx);
	for (uint32_t i = 1; i < n_slots; i++)
		if (slot_is_register(ctx, (int32_t)i))
			res_add(&s->slot_registers, slot_register(ctx, (int32_t)i));
	// Registers that hold slots inside loops (cg-loop-cache.cpp).
	for (unsigned r = 0; r < 16; r++)
		if (ctx->loop.regs >> r & 1)
			res_add(&s->slot_registers, r < 8 ? r : R_XMM(r - 8));
	// At an ordinary referenced label the scratch registers count as live too, because code
	// jumping there may pass values in them.
	s->labels = res_or(s->slot_registers, scratch);

	s->returns = s->frame;
	if (ctx->returns_in_registers) {
		uint32_t n = da(ctx->compiled_function, function)->n_return_values;
		// The bound of 8 limits how many entries of return_regs are taken, however many values the
		// function returns.
		for (uint32_t i = 0; i < n && i < 8; i++)
			res_add(&s->returns, ctx->return_regs[i]);
	}
}

// ------------------------------------------------------------ decoding

bool frame_slot_of_arg(cg_context *ctx, const uint8_t *arg, int size, uint32_t *slot)
{
	// Accepts nothing but [EBP + offset] with a size of 0 to 4. A caller passing SIZE_UNTRACKED is
	// turned away here.
	if (arg[0] != ARG_ADDRESS_1 || arg[1] != R_BP || size < 0 || size > 4)
		return false;
	int64_t offset = arg_offset(arg, 10);
	if (offset & 3)
		return false;
	// A negative offset becomes a huge unsigned number and fails the slot bound: offset 12 gives
	// slot 3, while -4 gives a number near 2^62.
	uint64_t q = (uint64_t)offset / 4;
	if (q >= cg_frame_slots(ctx))
		return false;
	// The access must cover the slot's type exactly. A 1-byte access to a 4-byte slot isn't
	// tracked as that slot, since it would stand for only part of the value.
	const struct type *t = get_slot_type(ctx, (int32_t)q);
	if (!t || t->size != size)
		return false;
	*slot = (uint32_t)q;
	return true;
}

#define SIZE_UNTRACKED (-1)

// The address registers of a memory or shifted-register argument; its length.
static unsigned arg_common(opt_insn *rec, const uint8_t *a)
{
	// Registers are handled by the callers, so one that arrives here, or a kind without a size,
	// means the stream was decoded out of step.
	const arg_kind &k = arg_kind_of(a[0]);
	if (!k.size || arg_is_register(a))
		internal(file_line, "arg_common: invalid argument %02x", a[0]);
	// base and index are positions of the register byte within the argument. Position 0 holds the
	// kind itself, so 0 can mean that there is none.
	if (k.base)
		res_add(&rec->read, a[k.base]);
	// The instruction advances the register itself.
	if (k.advances)
		res_add(&rec->written, a[k.base]);
	if (k.index)
		res_add(&rec->read, a[k.index]);
	return k.size;
}

// Records one source operand and returns its length in bytes, by which identify_insn moves to the
// next one.
static unsigned arg_read(cg_context *ctx, opt_insn *rec, const uint8_t *a, int size)
{
	if (a[0] < ARG_SHIFTED_REGISTER) {
		res_add(&rec->read, a[0]);
		return 1;
	}
	if (a[0] == ARG_IMM)
		return 9;
	uint32_t q;
	// A record has room for one slot read, so a second memory source falls back to untracked
	// memory. Slot 0 gets neither mark and shows up just as RES_MEM.
	if (!frame_slot_of_arg(ctx, a, size, &q) || rec->slot_read != -1)
		res_add(&rec->read, RES_MEM_UNTRACKED);
	else if (q)
		rec->slot_read = (int32_t)q;
	res_add(&rec->read, RES_MEM);
	return arg_common(rec, a);
}

static unsigned arg_write(cg_context *ctx, opt_insn *rec, const uint8_t *a, int size)
{
	if (a[0] < ARG_SHIFTED_REGISTER) {
		res_add(&rec->written, a[0]);
		// A register destination replaces RES_FLAGS, which identify_insn may have put here before.
		// With several register destinations the last one stays.
		rec->written_resource = a[0];
		return 1;
	}
	bool untracked = true;
	// The destination range is noted for any EBP store whose size fits the byte field, even when
	// it matches no slot and is also counted as untracked.
	if (a[0] == ARG_ADDRESS_1 && a[1] == R_BP && size >= 0 && size <= 255) {
		rec->mem_dest_kind = 2;
		rec->mem_dest_size = (uint8_t)size;
		rec->mem_dest_offset = arg_offset(a, 10);
		uint32_t q;
		if (frame_slot_of_arg(ctx, a, size, &q) && rec->slot_written == -1) {
			untracked = false;
			if (q)
				rec->slot_written = (int32_t)q;
		}
	}
	if (untracked) {
		// Such a write replaces only some of the memory behind this resource. Listing it as read
		// too keeps the earlier contents live above the insn.
		res_add(&rec->read, RES_MEM_UNTRACKED);
		res_add(&rec->written, RES_MEM_UNTRACKED);
	}
	// A memory write counts as a read of memory as well.
	res_add(&rec->read, RES_MEM);
	res_add(&rec->written, RES_MEM);
	return arg_common(rec, a);
}

static void res_add_set(res_set *s, const res_set &t)
{
	*s = res_or(*s, t);
}

static void res_add_both(opt_insn *rec, unsigned r)
{
	res_add(&rec->read, r);
	res_add(&rec->written, r);
}

// What an opcode reads and writes beyond its operands and its form's
// effects, and whether it ends a block.
static void add_opcode_effects(cg_context *ctx, unsigned op, unsigned aux, opt_insn *rec)
{
	opt_sets *sets = ctx->opt.sets;
	switch (op) {
	case INSN_LABEL: {
		// The label number has to be used before the next line clears it. An unreferenced label is
		// no barrier, so its record stays inside the block.
		uint8_t lf = opt_label_flags(ctx, (uint32_t)rec->label);
		rec->label = 0; // only a jump's
		rec->barrier = (lf & LABEL_REFERENCED) != 0;
		// This replaces the read set. At a barrier, cg_optimize passes it on as what is live at
		// the end of the block before.
		rec->read = (lf & 2) ? sets->slot_registers : sets->labels;
		break;
	}
	case INSN_NOP:
		// Reading and writing both memory resources makes the insn a point that memory accesses
		// conflict with, though it has no operands.
		res_add_both(rec, RES_MEM_UNTRACKED);
		res_add_both(rec, RES_MEM);
		break;
	case INSN_RET:
		rec->barrier = 1;
		rec->read = sets->callee_saved;
		// The exit hands EDX to the interpreter beside EAX.
		res_add_gprs(&rec->read, {R_AX, R_DX, RES_MEM_UNTRACKED, RES_MEM});
		break;
	case INSN_CALL_INDIRECT:
		if (aux)
			res_add_gprs(&rec->read, {R_AX, R_CX, R_DX});
		res_add(&rec->read, R_SP);
		// SP is among the preserved registers and so missing from call_clobbered; it has to be
		// named separately.
		res_add_gprs(&rec->written, {R_SP, R_AX});
		res_add_both(rec, RES_MEM_UNTRACKED);
		res_add_both(rec, RES_MEM);
		res_add_set(&rec->written, sets->call_clobbered);
		break;
	case INSN_JMP_INDIRECT:
		rec->barrier = 1;
		// aux tells where the jump goes on: 0 needs the frame, 1 also the return registers, 2 the
		// frame and EDX.
		switch (aux) {
		case 0:
			res_add_set(&rec->read, sets->frame);
			break;
		case 1:
			res_add_set(&rec->read, sets->returns);
			break;
		case 2:
			res_add_set(&rec->read, sets->frame);
			res_add(&rec->read, R_DX);
			break;
		default:
			internal(file_line, "identify_insn: invalid jmp_indirect aux: %u", aux);
		}
		break;
	// The low 128 bits of each register survive, so the insn reads as well as writes them. As a
	// plain write it would make earlier values look dead.
	case INSN_VZEROUPPER:
		for (unsigned i = 0; i < 16; i++)
			res_add_both(rec, R_XMM(i));
		break;
	}
}

// The resources an insn reads and writes: its operands by their roles in
// its form, and the registers, memory and state the form and the opcode
// name beyond them.
void identify_insn(cg_context *ctx, const uint8_t *insn, opt_insn *rec)
{
	memset(rec, 0, sizeof *rec);
	// Slot numbers start at 0, so the zeroed record needs -1 to say that no slot is accessed.
	rec->slot_read = rec->slot_written = -1;
	// The record points at the bytes and doesn't copy them, so they must outlive it.
	rec->data = insn;
	memcpy(&rec->word, insn, 4);
	uint32_t w = rec->word;
	unsigned op = insn_opcode(w), aux = insn_aux(w);
	const insn_form *form = insn_form_of(op);
	if (!form)
		internal(file_line, "identify_insn: invalid insn %08lx", (unsigned long)w);
	const insn_form &f = *form;
	int n = (int)opt_size_bytes(insn_op_size(w));
	const uint8_t *p = insn + 4;

	rec->written_resource = RES_NONE;
	if (insn_writes_flags(w)) {
		rec->written_resource = RES_FLAGS;
		res_add(&rec->written, RES_FLAGS);
	}
	// The label lies between the insn word and the first argument.
	if (f.effects & FORM_LABEL) {
		memcpy(&rec->label, p, 4);
		p += 4;
	}
	if (insn_form_reads_flags(f, aux))
		res_add(&rec->read, RES_FLAGS);
	if (f.effects & FORM_SETS_FLAGS)
		res_add(&rec->written, RES_FLAGS);
	for (unsigned k = 0; k < f.n; k++) {
		int size = f.width[k] == FORM_WIDTH_SPAN ? SIZE_UNTRACKED : (int)insn_form_width(f, k, (unsigned)n);
		switch (f.role[k]) {
		// An operand kept in part counts as a read, because the old value shows through in the
		// result.
		case FORM_ROLE_READ:
		case FORM_ROLE_KEPT:
			p += arg_read(ctx, rec, p, size);
			break;
		case FORM_ROLE_WRITE:
			p += arg_write(ctx, rec, p, size);
			break;
		default:
			// An operand that is neither read nor written must still be stepped over, or the
			// following arguments and the length would be wrong.
			p += arg_size(*p);
			break;
		}
		// After the destination, p stands at the first source. A register argument is one byte, so
		// p[1] is the second source: in XOR EAX, EAX both are equal, and EAX is left out of the
		// read set.
		if (k == 0 && op == INSN_ALU && (aux == ALU_SBB || aux == ALU_SUB || aux == ALU_XOR) &&
		    p[0] < ARG_SHIFTED_REGISTER && p[1] == p[0]) {
			// Both sources are one register: the result does not depend on it.
			p += 2;
			break;
		}
	}
	if (f.effects & (FORM_PUSH | FORM_POP)) {
		res_add_both(rec, R_SP);
		res_add(&rec->read, RES_MEM_UNTRACKED);
		if (f.effects & FORM_PUSH)
			res_add(&rec->written, RES_MEM_UNTRACKED);
	}
	if (f.effects & FORM_X87)
		res_add_both(rec, RES_X87_STATE);
	if (f.effects & FORM_X87_READ)
		res_add(&rec->read, RES_X87_STATE);
	if (f.effects & FORM_STRING) {
		res_add(&rec->written, R_CX);
		res_add_both(rec, RES_MEM_UNTRACKED);
		res_add_both(rec, RES_MEM);
	}

	// Comes after the operands and form effects because the label case overwrites the read set and
	// clears the label.
	add_opcode_effects(ctx, op, aux, rec);
	// What the insn keeps of a register is a read: the zero idiom that
	// breaks the wait for its last writer stays.
	unsigned merged = insn_merged_register(w, insn + 4);
	if (merged != NO_MERGED_REGISTER)
		res_add(&rec->read, merged);
	rec->length = (uint32_t)(p - insn);
}

// ------------------------------------------------------------ rewriting

void rewrite_begin(cg_context *ctx)
{
	// Marks the end of the written stream. A replacement insn is then emitted there as usual, and
	// rewrite_finish takes it off again.
	ctx->opt.rewrite_mark = ctx->insn_out_len;
}

bool rewrite_finish(cg_context *ctx, opt_insn *out, res_set live_in, res_set live_out)
{
	// Moves the emitted bytes to a block of their own and cuts the output back to the mark, since
	// the surviving insns before this one are written later. One insn is decoded from the copy, so
	// a rewrite must emit exactly one.
	size_t n = ctx->insn_out_len - ctx->opt.rewrite_mark;
	auto *copy = (uint8_t *)mem_alloc(n, &ctx->cg_error);
	if (!copy)
		return false;
	memcpy(copy, ctx->insn_out + ctx->opt.rewrite_mark, n);
	ctx->insn_out_len = ctx->opt.rewrite_mark;
	// Once pushed, the copy belongs to the list. If the push fails nothing else knows of it, so it
	// is freed here.
	if (!ctx->opt.copies.push(copy, &ctx->cg_error)) {
		mem_free(copy);
		return false;
	}
	identify_insn(ctx, copy, out);
	// Decoding zeroes the whole record, so the liveness goes in afterwards. The sets are passed by
	// value and may come from the same record.
	out->live_in = live_in;
	out->live_out = live_out;
	return true;
}

// ------------------------------------------------------------ blocks

static void free_copies(cg_context *ctx)
{
	for (size_t i = 0; i < ctx->opt.copies.n; i++)
		mem_free(ctx->opt.copies[i]);
	ctx->opt.copies.clear();
}

bool optimize_block(cg_context *ctx, res_set live_at_end, int32_t next_label)
{
	// Forgets the writers of the previous block, whose records are gone.
	memset(ctx->opt.sets->last_writer, 0xff, sizeof ctx->opt.sets->last_writer);
	// The order matters: liveness is computed before keep_sources, which may change insns and
	// recompute it, and the peephole pass then works on the result.
	if (!track_values(ctx) || !compute_liveness(ctx, live_at_end) || !keep_sources(ctx, live_at_end) ||
	    !peephole_pass(ctx))
		return false;
	if (next_label && !fold_jump_over_jump(ctx, next_label))
		return false;
	for (size_t i = 0; i < ctx->opt.insns.n; i++) {
		opt_insn *r = &ctx->opt.insns[i];
		// Removal is just a mark until here, so record positions stay stable during the passes.
		if (!r->removed && !insn_out_append(ctx, r->data, r->length))
			return false;
	}
	ctx->opt.insns.clear();
	// Rewritten records point into these copies, so they can go only after the bytes have been
	// appended.
	free_copies(ctx);
	return true;
}

// Frees what the elements own before the arrays that hold them, then resets the state to empty, so
// a second call finds nothing left to free.
void cg_opt_state::release(void)
{
	for (size_t i = 0; i < copies.n; i++)
		mem_free(copies[i]);
	copies.release();
	insns.release();
	facts.release();
	if (carry) {
		for (size_t l = 0; l < carry_n; l++)
			if (carry[l].facts)
				mem_free(carry[l].facts);
		mem_free(carry);
	}
	for (void *p : {(void *)sets, (void *)slot_live, (void *)label_out, (void *)past_load})
		if (p)
			mem_free(p);
	*this = cg_opt_state{};
}

// Nothing of the optimizer outlives cg_optimize, on failure as well.
static bool opt_fail(cg_context *ctx)
{
	ctx->opt.release();
	return false;
}

bool cg_optimize(cg_context *ctx)
{
	// With this bit set the input stream is left as it is, and that counts as success.
	if (chicken & CHICKEN_CG_OPTIMIZE)
		return true;
	if (ctx->insn_out) {
		mem_free(ctx->insn_out);
		ctx->insn_out = nullptr;
	}
	ctx->insn_out_len = 0;
	uint32_t n_slots = cg_frame_slots(ctx);
	ctx->opt.sets = (opt_sets *)mem_alloc(sizeof(opt_sets), &ctx->cg_error);
	ctx->opt.slot_live = (uint8_t *)mem_alloc(n_slots ? n_slots : 1, &ctx->cg_error);
	if (!ctx->opt.sets || !ctx->opt.slot_live)
		return opt_fail(ctx);
	ctx->opt.insns.clear();
	ctx->opt.facts.clear();
	ctx->opt.copies.clear();
	ctx->opt.block_label = 0;
	// Must run before the first identify_insn, which takes the read sets of labels, calls and
	// returns from here.
	init_register_sets(ctx);
	if (!find_carried_labels(ctx))
		return opt_fail(ctx);

	const uint8_t *cursor = ctx->insn_in;
	const uint8_t *end = ctx->insn_in + ctx->insn_in_len;
	while (cursor != end) {
		if (cursor > end)
			internal(file_line, "cg_optimize: ran out of code");
		// The record past the block's insns; it joins them unless it is a barrier.
		if (!ctx->opt.insns.reserve(ctx->opt.insns.n + 1, &ctx->cg_error))
			return opt_fail(ctx);
		// The record is decoded in the reserved place past the end. It becomes part of the block
		// only when n is raised.
		opt_insn *rec = &ctx->opt.insns[ctx->opt.insns.n];
		identify_insn(ctx, cursor, rec);
		if (cursor + rec->length > end)
			internal(file_line, "cg_optimize: ran out of code");
		if (rec->barrier) {
			const uint8_t *bytes = rec->data;
			uint32_t length = rec->length;
			int32_t label = 0;
			// Read from the bytes because identify_insn cleared the record's label. It stays 0 for
			// returns and indirect jumps.
			if (insn_opcode(rec->word) == INSN_LABEL)
				memcpy(&label, bytes + 4, 4);
			if (!optimize_block(ctx, rec->read, label))
				return opt_fail(ctx);
			// The position is taken after the block is written and before the label is appended,
			// so it is where the label's insn starts.
			note_label_written(ctx, label, ctx->insn_out_len);
			if (!insn_out_append(ctx, bytes, length))
				return opt_fail(ctx);
			ctx->opt.block_label = label;
		} else if (insn_opcode(rec->word)) {
			// An insn with opcode 0 doesn't get here and so is dropped from the output.
			ctx->opt.insns.n++;
		}
		cursor += rec->length;
	}
	if (ctx->opt.insns.n)
		internal(file_line, "cg_optimize: the code doesn't end with barrier");
	ctx->opt.release();
	// Every failure path returns before this, so the streams change places only after a complete
	// rewrite.
	insn_stream_swap(ctx);
	return true;
}
