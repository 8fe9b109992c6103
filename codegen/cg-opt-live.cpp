// Liveness over one block (dead insns and overwritten frame stores go) and
// the peephole rewrites of short insn sequences.
#include "codegen/cg-opt.h"

#include <initializer_list>

#include "codegen/c2-x86.h"
#include "codegen/cg-frame.h"

#define INSN_IGNORED_BIT 0x40000000u // carries no meaning for the encoder
#define INSN_KEEP_LOW    (INSN_OPCODE_MASK | INSN_OP_SIZE_MASK)

bool compute_liveness(cg_context *ctx, res_set live_at_end)
{
	opt_sets *sets = ctx->opt.sets;
	uint32_t n_slots = cg_frame_slots(ctx);
	uint8_t *marks = ctx->opt.slot_live;
	memset(marks, 1, n_slots);
	res_set live = live_at_end;
	res_set mem = {};
	res_add(&mem, RES_MEM);
	for (size_t i = ctx->opt.insns.n; i--;) {
		opt_insn *r = &ctx->opt.insns[i];
		if (r->removed)
			continue;
		r->live_out = live;
		if (r->label) {
			// A jump is never removed: what its target needs is live, and
			// a return's jump to a landing carries the values.
			uint8_t lf = opt_label_flags(ctx, r->label);
			live = res_or(live, (lf & 2) ? sets->slot_registers : sets->labels);
			if (lf & LABEL_LANDING)
				live = res_or(live, sets->returns);
			const opt_carry *carry = carry_of(ctx, r->label);
			if (carry && carry->saved)
				live = res_or(live, carry->registers);
			memset(marks, 1, n_slots);
		} else {
			if (res_empty(res_and(r->written, live))) {
				r->removed = 1;
				continue;
			}
			if (r->slot_written != -1 && !res_has(r->written, RES_MEM_UNTRACKED)) {
				if (!marks[r->slot_written] && res_empty(res_and(res_minus(r->written, mem), live))) {
					r->removed = 1;
					continue;
				}
				marks[r->slot_written] = 0;
			}
		}
		if (r->slot_read != -1 && !res_has(r->read, RES_MEM_UNTRACKED))
			marks[r->slot_read] = 1;
		live = res_or(res_minus(live, r->written), r->read);
		// Untracked reads may read any slot; a new EBP is another frame.
		if (res_has(r->read, RES_MEM_UNTRACKED) || res_has(r->written, R_BP))
			memset(marks, 1, n_slots);
		r->live_in = live;
	}
	return true;
}

// ------------------------------------------------------------ kept sources

// Where an argument names registers: the offsets of those bytes in it (at
// most two); their count.
static unsigned arg_register_bytes(const uint8_t *a, unsigned at[2])
{
	at[0] = 0;
	if (arg_is_register(a))
		return 1;
	const arg_kind &k = arg_kind_of(a[0]);
	unsigned n = 0;
	if (k.base)
		at[n++] = k.base;
	if (k.index)
		at[n++] = k.index;
	return n;
}

// A copy of the insn with register from replaced by to wherever an argument
// names it; *usable false when the copy still reads or writes from. False
// when out of memory.
static bool rename_register(cg_context *ctx, const opt_insn *r, unsigned from, unsigned to, opt_insn *out,
			    bool *usable)
{
	*usable = false;
	switch (insn_opcode(r->word)) {
	case INSN_LABEL:
	case INSN_JMP:
	case INSN_JMP_COND:
	case INSN_X87_FXCH:
		return true;
	}
	rewrite_begin(ctx);
	if (!gen_four(ctx, r->word))
		return false;
	for (const uint8_t *p = r->data + 4, *end = r->data + r->length; p < end;) {
		size_t n = arg_size(*p);
		uint8_t a[32];
		if (n > sizeof a)
			return false;
		memcpy(a, p, n);
		unsigned at[2];
		for (unsigned i = 0, k = arg_register_bytes(a, at); i < k; i++)
			if (a[at[i]] == from)
				a[at[i]] = (uint8_t)to;
		if (!insn_out_append(ctx, a, n))
			return false;
		p += n;
	}
	if (!rewrite_finish(ctx, out, r->live_in, r->live_out))
		return false;
	*usable = !res_has(out->read, from) && !res_has(out->written, from);
	return true;
}

#define KEEP_SPAN 32 // insns between the operation and the load, at most

bool keep_sources(cg_context *ctx, res_set live_at_end)
{
	bool changed = false;
	for (size_t i = 0; i < ctx->opt.insns.n; i++) {
		opt_insn *r = &ctx->opt.insns[i];
		const opt_value old = r->before;
		if (r->removed || old.kind == VAL_EMPTY || insn_opcode(r->word) != INSN_ALU ||
		    insn_op_size(r->word) != OP_SIZE_4 || res_has(r->live_out, RES_FLAGS))
			continue;
		unsigned aux = insn_aux(r->word);
		const uint8_t *d = opt_arg(r, 0), *s1 = opt_arg(r, 1), *s2 = opt_arg(r, 2);
		if ((aux != ALU_ADD && aux != ALU_SUB) || d[0] >= 8 || d[0] == R_SP || d[0] == R_BP || d[0] != s1[0] ||
		    s2[0] != ARG_IMM)
			continue;
		unsigned reg = d[0];
		int64_t k = (int32_t)(uint32_t)arg_offset(s2, 9);
		int64_t delta = aux == ALU_ADD ? k : -k;
		if (delta < INT32_MIN || delta > INT32_MAX)
			continue;
		// The first insn after it that writes the register: a load of the
		// old value, which nothing changed in between; no jump between.
		size_t j = i + 1;
		bool ok = true;
		for (; j < ctx->opt.insns.n && j - i <= KEEP_SPAN; j++) {
			const opt_insn *m = &ctx->opt.insns[j];
			if (m->removed)
				continue;
			if (res_has(m->written, reg))
				break;
			unsigned op = insn_opcode(m->word);
			if (op == INSN_JMP || op == INSN_JMP_COND || check_interference(m, old)) {
				ok = false;
				break;
			}
		}
		if (!ok || j >= ctx->opt.insns.n || j - i > KEEP_SPAN)
			continue;
		opt_insn *load = &ctx->opt.insns[j];
		const uint8_t *ld = opt_arg(load, 0), *ls = opt_arg(load, 1);
		bool reloads = (load->word & (INSN_OPCODE_MASK | INSN_OP_SIZE_MASK | INSN_AUX_MASK | INSN_FLAGS_MASK)) ==
				       insn_make(INSN_MOV, OP_SIZE_4, 0, 0, 0) &&
			       ld[0] == reg &&
			       (old.kind == VAL_REGISTER ? ls[0] == old.low
							 : ls[0] == ARG_ADDRESS_1 && ls[1] == R_BP && arg_offset(ls, 10) == old.low);
		if (!reloads)
			continue;
		// A register free from the operation to the load.
		unsigned to = RES_NONE;
		for (unsigned t : {R_AX, R_CX, R_DX}) {
			if (t == reg || res_has(r->live_out, t))
				continue;
			bool free = true;
			for (size_t m = i + 1; m <= j && free; m++)
				free = ctx->opt.insns[m].removed ||
				       (!res_has(ctx->opt.insns[m].read, t) && !res_has(ctx->opt.insns[m].written, t));
			if (free) {
				to = t;
				break;
			}
		}
		if (to == RES_NONE)
			continue;
		opt_insn copies[KEEP_SPAN];
		for (size_t m = i + 1; m < j && ok; m++) {
			const opt_insn *x = &ctx->opt.insns[m];
			copies[m - i - 1] = *x;
			if (!x->removed && res_has(x->read, reg) &&
			    !rename_register(ctx, x, reg, to, &copies[m - i - 1], &ok))
				return false;
		}
		if (!ok)
			continue;
		opt_insn lea;
		rewrite_begin(ctx);
		if (!gen_insn(ctx, INSN_ALU, OP_SIZE_4, ALU_ADD, 0) || !gen_one(ctx, (uint8_t)to) || !gen_one(ctx, (uint8_t)reg) ||
		    !gen_one(ctx, ARG_IMM) || !gen_eight(ctx, delta) || !rewrite_finish(ctx, &lea, r->live_in, r->live_out))
			return false;
		*r = lea;
		for (size_t m = i + 1; m < j; m++)
			ctx->opt.insns[m] = copies[m - i - 1];
		load->removed = 1;
		changed = true;
	}
	return !changed || compute_liveness(ctx, live_at_end);
}

// ------------------------------------------------------------ peephole

static bool arg_uses_register(const uint8_t *a, unsigned reg)
{
	unsigned at[2];
	for (unsigned i = 0, k = arg_register_bytes(a, at); i < k; i++)
		if (a[at[i]] == reg)
			return true;
	return false;
}

static bool imm_is(const uint8_t *a, int64_t v)
{
	return a[0] == ARG_IMM && arg_offset(a, 9) == v;
}

static size_t next_live(cg_context *ctx, size_t i)
{
	size_t j = i + 1;
	while (j < ctx->opt.insns.n && ctx->opt.insns[j].removed)
		j++;
	return j;
}

static bool rebuild_jump(cg_context *ctx, opt_insn *out, uint32_t word, int32_t label, res_set live_in,
			 res_set live_out)
{
	rewrite_begin(ctx);
	return gen_four(ctx, word) && gen_four(ctx, (uint32_t)label) && rewrite_finish(ctx, out, live_in, live_out);
}

static uint32_t with_aux(uint32_t word, unsigned aux)
{
	return (word & ~INSN_AUX_MASK) | ((uint32_t)aux << INSN_AUX_SHIFT & INSN_AUX_MASK);
}

// Rule 6: next computes again what record k computed, from inputs nobody changed.
static bool repeats_earlier(cg_context *ctx, size_t ni)
{
	opt_insn *nx = &ctx->opt.insns[ni];
	unsigned r = nx->written_resource;
	if (r >= RES_N)
		return false;
	res_set w = nx->written;
	if (r != RES_FLAGS)
		w.w[RES_FLAGS / 32] &= ~(1u << (RES_FLAGS % 32));
	res_set only = {};
	res_add(&only, r);
	if (!res_equal(w, only))
		return false;
	size_t k = ctx->opt.sets->last_writer[r];
	if (k > 254 || k >= ni)
		return false;
	opt_insn *rk = &ctx->opt.insns[k];
	if (rk->removed || rk->length != nx->length || memcmp(rk->data, nx->data, nx->length))
		return false;
	for (size_t m = k; m < ni; m++) {
		opt_insn *rm = &ctx->opt.insns[m];
		if (rm->removed)
			continue;
		if (!res_empty(res_and(rm->written, rk->read)))
			return false;
		if (m > k && !res_empty(res_and(res_and(rm->written, rk->written), nx->live_out)))
			return false;
	}
	return true;
}

bool peephole_pass(cg_context *ctx)
{
	ctx->opt.facts.clear();
	uint8_t *last_writer = ctx->opt.sets->last_writer;
	size_t i = 0;
	while (i < ctx->opt.insns.n) {
		opt_insn *cur = &ctx->opt.insns[i];
		if (cur->removed) {
			i++;
			continue;
		}
		unsigned op = insn_opcode(cur->word);
		unsigned size_code = insn_op_size(cur->word);

		// 1. Nothing after an unconditional jump is reached before the next label.
		if (op == INSN_JMP) {
			for (size_t j = i + 1; j < ctx->opt.insns.n; j++)
				ctx->opt.insns[j].removed = 1;
			return true;
		}
		// 2. A conditional jump that repeats one whose flags still hold falls through as well.
		if (op == INSN_JMP_COND) {
			bool repeated = false;
			for (size_t j = i; j--;) {
				opt_insn *p = &ctx->opt.insns[j];
				if (p->removed)
					continue;
				if (res_has(p->written, RES_FLAGS))
					break;
				if (((p->word ^ cur->word) & ~INSN_IGNORED_BIT) == 0 && p->length == cur->length &&
				    !memcmp(p->data + 4, cur->data + 4, cur->length - 8)) {
					repeated = true;
					break;
				}
			}
			if (repeated) {
				cur->removed = 1;
				while (i && ctx->opt.insns[i].removed)
					i--;
				continue;
			}
		}
		// 3. Exchanging ST(0) with itself.
		if (op == INSN_X87_FXCH && cur->data[4] == R_ST0) {
			cur->removed = 1;
			i++;
			continue;
		}
		size_t ni = next_live(ctx, i);
		if (ni >= ctx->opt.insns.n) {
			i++;
			continue;
		}
		opt_insn *nx = &ctx->opt.insns[ni];
		unsigned nop = insn_opcode(nx->word);
		// 5.
		if (cur->written_resource < RES_N)
			last_writer[cur->written_resource] = i <= 254 ? (uint8_t)i : 255;
		// 6.
		if (repeats_earlier(ctx, ni)) {
			nx->removed = 1;
			continue;
		}
		// 7. A move into a register that only feeds the next move.
		if (op == INSN_MOV && nop == INSN_MOV && insn_op_size(nx->word) == size_code) {
			const uint8_t *cd = opt_arg(cur, 0), *cs = opt_arg(cur, 1);
			const uint8_t *nd = opt_arg(nx, 0), *ns = opt_arg(nx, 1);
			unsigned bits = 8 * opt_size_bytes(size_code);
			bool imm_ok = cs[0] == ARG_IMM &&
				      (size_code >= OP_SIZE_4 ||
				       (arg_offset(cs, 9) >= 0 && arg_offset(cs, 9) < (int64_t)1 << bits));
			if (cd[0] < ARG_SHIFTED_REGISTER && ns[0] == cd[0] && !res_has(nx->live_out, cd[0]) &&
			    (nd[0] < ARG_SHIFTED_REGISTER || !arg_uses_register(nd, cd[0])) &&
			    (nd[0] < ARG_SHIFTED_REGISTER || cs[0] < ARG_SHIFTED_REGISTER || imm_ok) &&
			    (cs[0] != ARG_IMM || imm_ok)) {
				opt_insn scratch;
				rewrite_begin(ctx);
				if (!gen_insn(ctx, INSN_MOV, size_code, 0, 0) || !insn_out_append(ctx, nd, arg_size(nd[0])) ||
				    !insn_out_append(ctx, cs, arg_size(cs[0])) ||
				    !rewrite_finish(ctx, &scratch, cur->live_in, nx->live_out))
					return false;
				if (cgen_mov_form_ok(scratch.word, scratch.data + 4)) {
					*cur = scratch;
					nx->removed = 1;
					continue;
				}
			}
		}
		// 8. A test of what a logical operation has just computed: the
		// operation has set the flags exactly as the test would.
		if (nop == INSN_TEST && insn_op_size(nx->word) == size_code && insn_writes_flags(cur->word) &&
		    (op == INSN_ALU || op == INSN_ALU_NARROW)) {
			unsigned aux = insn_aux(cur->word);
			const uint8_t *t0 = opt_arg(nx, 0), *t1 = opt_arg(nx, 1);
			if ((aux == ALU_AND || aux == ALU_OR || aux == ALU_XOR) && arg_equal(t0, t1) &&
			    arg_equal(t0, opt_arg(cur, 0))) {
				nx->removed = 1;
				continue;
			}
		}
		// 9. A conditional jump to an escape over a jump: the hot path falls through.
		if (op == INSN_JMP_COND && nop == INSN_JMP && (opt_label_flags(ctx, cur->label) & 4) &&
		    !(opt_label_flags(ctx, nx->label) & 4)) {
			int32_t escape = cur->label;
			uint32_t w = with_aux(cur->word & (INSN_KEEP_LOW | INSN_AUX_MASK), insn_aux(cur->word) ^ 1);
			if (!rebuild_jump(ctx, cur, w, nx->label, cur->live_in, nx->live_in) ||
			    !rebuild_jump(ctx, nx, insn_make(INSN_JMP, 0, 0, 0, 0), escape, nx->live_in, nx->live_out))
				return false;
			i++;
			continue;
		}
		// 10. Set on a condition, then invert: set on the opposite condition.
		if ((op == INSN_SET_COND || op == INSN_SET_COND_NARROW) &&
		    (nop == INSN_ALU || nop == INSN_ALU_NARROW) && insn_aux(nx->word) == ALU_XOR &&
		    imm_is(opt_arg(nx, 2), 1) && (!res_has(nx->live_out, RES_FLAGS) || !insn_writes_flags(nx->word)) &&
		    arg_equal(opt_arg(cur, 0), opt_arg(nx, 0)) && arg_equal(opt_arg(nx, 0), opt_arg(nx, 1))) {
			uint32_t w = with_aux(cur->word & (INSN_KEEP_LOW | INSN_AUX_MASK | INSN_FLAGS_MASK),
					      insn_aux(cur->word) ^ 1);
			const uint8_t *args = cur->data + 4;
			opt_insn scratch;
			rewrite_begin(ctx);
			if (!gen_four(ctx, w) || !insn_out_append(ctx, args, cur->length - 4) ||
			    !rewrite_finish(ctx, &scratch, cur->live_in, nx->live_out))
				return false;
			*cur = scratch;
			nx->removed = 1;
			continue;
		}
		// 11. Store and reload of an extended real: keep it on the stack.
		if (op == INSN_X87_FSTP && nop == INSN_X87_FLD && size_code == OP_SIZE_10 &&
		    insn_op_size(nx->word) == OP_SIZE_10 && cur->data[4] >= ARG_SHIFTED_REGISTER &&
		    cur->length == nx->length && !memcmp(cur->data + 4, nx->data + 4, cur->length - 4)) {
			*nx = *cur;
			rewrite_begin(ctx);
			if (!gen_insn(ctx, INSN_X87_FLD, OP_SIZE_10, 0, 0) || !gen_one(ctx, R_ST0) ||
			    !rewrite_finish(ctx, cur, cur->live_in, cur->live_out))
				return false;
			i++;
			continue;
		}
		// 12. A load that overwrites ST(1) at once: pop first, then load.
		if (((op == INSN_X87_FLD && cur->data[4] >= ARG_SHIFTED_REGISTER) || op == INSN_X87_FILD ||
		     op == INSN_X87_FLD_CONST) &&
		    nop == INSN_X87_FSTP && nx->data[4] == R_ST(1)) {
			*nx = *cur;
			rewrite_begin(ctx);
			if (!gen_insn(ctx, INSN_X87_FSTP, OP_SIZE_10, 0, 0) || !gen_one(ctx, R_ST0) ||
			    !rewrite_finish(ctx, cur, cur->live_in, cur->live_out))
				return false;
			i++;
			continue;
		}
		// 13. Two equal exchanges cancel.
		if (op == INSN_X87_FXCH && nop == INSN_X87_FXCH && cur->data[4] == nx->data[4]) {
			cur->removed = nx->removed = 1;
			i++;
			continue;
		}
		// 14. Set on a condition, test the result, jump on it: jump on the condition.
		size_t n2i = next_live(ctx, ni);
		if (n2i >= ctx->opt.insns.n) {
			i++;
			continue;
		}
		opt_insn *n2 = &ctx->opt.insns[n2i];
		if ((op == INSN_SET_COND || op == INSN_SET_COND_NARROW) && !insn_writes_flags(cur->word) &&
		    (nop == INSN_CMP || nop == INSN_TEST) && insn_opcode(n2->word) == INSN_JMP_COND &&
		    (insn_aux(n2->word) == COND_E || insn_aux(n2->word) == COND_NE) &&
		    insn_op_size(nx->word) == size_code && insn_op_size(n2->word) == size_code &&
		    !res_has(n2->live_out, RES_FLAGS) &&
		    (nop == INSN_CMP ? imm_is(opt_arg(nx, 1), 0) : arg_equal(opt_arg(nx, 0), opt_arg(nx, 1))) &&
		    arg_equal(opt_arg(nx, 0), opt_arg(cur, 0))) {
			nx->removed = 1;
			unsigned cond = insn_aux(cur->word) ^ (insn_aux(n2->word) == COND_E);
			uint32_t w = with_aux(n2->word & (INSN_KEEP_LOW | INSN_FLAGS_MASK), cond);
			if (!rebuild_jump(ctx, n2, w, n2->label, n2->live_in, n2->live_out))
				return false;
		}
		i++;
	}
	return true;
}

bool fold_jump_over_jump(cg_context *ctx, int32_t next_label)
{
	size_t n = ctx->opt.insns.n, j = n, c;
	while (j && ctx->opt.insns[j - 1].removed)
		j--;
	if (!j || insn_opcode(ctx->opt.insns[j - 1].word) != INSN_JMP)
		return true;
	c = j - 1;
	while (c && ctx->opt.insns[c - 1].removed)
		c--;
	if (!c)
		return true;
	opt_insn *cond = &ctx->opt.insns[c - 1], *jmp = &ctx->opt.insns[j - 1];
	// The floating conditions (aux 16 and up) have no single opposite.
	if (insn_opcode(cond->word) != INSN_JMP_COND || cond->label != next_label || insn_aux(cond->word) >= 16)
		return true;
	uint32_t w = with_aux(cond->word & (INSN_KEEP_LOW | INSN_AUX_MASK), insn_aux(cond->word) ^ 1);
	if (!rebuild_jump(ctx, cond, w, jmp->label, cond->live_in, jmp->live_out))
		return false;
	jmp->removed = 1;
	return true;
}

