// Value tracking: a forward walk over one block with a table of facts (equal
// values, ranges, known conditions) that removes moves, extensions and
// conditional jumps whose effect is already known, and gives loads a cheaper
// source.
#include "codegen/cg-opt.h"

#include <initializer_list>

#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/c2-x86.h"

static bool arg_to_val(const opt_insn *rec, const uint8_t *a, opt_value *v)
{
	uint8_t n = (uint8_t)opt_size_bytes(insn_op_size(rec->word));
	if (a[0] < ARG_SHIFTED_REGISTER)
		*v = {VAL_REGISTER, n, 0, a[0], a[0]};
	else if (a[0] == ARG_ADDRESS_1 && a[1] == R_BP)
		*v = {VAL_FRAME, n, 0, arg_offset(a, 10), arg_offset(a, 10)};
	else if (a[0] == ARG_IMM)
		*v = {VAL_CONSTANT, n, 0, arg_offset(a, 9), arg_offset(a, 9)};
	else
		return false;
	return true;
}

static bool val_to_arg(cg_context *ctx, const opt_value &v)
{
	switch (v.kind) {
	case VAL_REGISTER:
		return gen_one(ctx, (uint8_t)v.low);
	case VAL_FRAME:
		return gen_one(ctx, ARG_ADDRESS_1) && gen_one(ctx, R_BP) && gen_eight(ctx, v.low);
	case VAL_CONSTANT:
		if (v.low != v.high)
			internal(file_line, "val_to_arg: invalid range");
		return gen_one(ctx, ARG_IMM) && gen_eight(ctx, v.low);
	}
	internal(file_line, "val_to_arg: invalid tag %u", v.kind);
}

static bool values_equal(const opt_value &a, const opt_value &b)
{
	return a.kind == b.kind && a.size == b.size && a.low == b.low && a.high == b.high;
}

static bool is_range(const opt_value &v)
{
	return v.kind == VAL_CONSTANT && v.low != v.high;
}

static opt_value range_of(uint8_t size, bool is_signed, int64_t low, int64_t high)
{
	return {VAL_CONSTANT, size, (uint8_t)is_signed, low, high};
}

static const opt_value flags_value = {VAL_FLAGS, 0, 0, 0, 0};

static bool fact_known(cg_context *ctx, const opt_value &a, const opt_value &b)
{
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		if ((values_equal(f.first, a) && values_equal(f.second, b)) ||
		    (values_equal(f.first, b) && values_equal(f.second, a)))
			return true;
	}
	return false;
}

static bool range_within(const opt_value &x, const opt_value &r)
{
	if (x.kind != VAL_CONSTANT || r.kind != VAL_CONSTANT)
		return false;
	auto unsigned_within = [&] {
		return (uint64_t)x.low >= (uint64_t)r.low && (uint64_t)x.high <= (uint64_t)r.high;
	};
	if (x.low >= 0 && r.low >= 0)
		return unsigned_within();
	if (x.is_signed && r.is_signed)
		return x.low >= r.low && x.high <= r.high;
	if (x.is_signed)
		return false;
	if (r.is_signed)
		return r.high >= 0 && (r.low < 0 || (uint64_t)x.low >= (uint64_t)r.low) &&
		       (uint64_t)x.high <= (uint64_t)r.high;
	return unsigned_within();
}

// v is known to lie in r, directly or through one register holding the same value.
static bool val_in_range(cg_context *ctx, const opt_value &v, const opt_value &r, int depth)
{
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		if (values_equal(f.first, v) &&
		    ((!depth && f.second.kind == VAL_REGISTER && val_in_range(ctx, f.second, r, 1)) ||
		     range_within(f.second, r)))
			return true;
		if (values_equal(f.second, v) &&
		    ((!depth && f.first.kind == VAL_REGISTER && val_in_range(ctx, f.first, r, 1)) ||
		     range_within(f.first, r)))
			return true;
	}
	return false;
}

bool check_interference(const opt_insn *rec, const opt_value &v)
{
	switch (v.kind) {
	case VAL_EMPTY:
	case VAL_CONSTANT:
		return false;
	case VAL_REGISTER:
		return res_has(rec->written, (unsigned)v.low);
	case VAL_FRAME: {
		// Frame addresses mean something only while EBP stays.
		if (res_has(rec->written, R_BP))
			return true;
		if (!res_has(rec->written, RES_MEM))
			return false;
		if (rec->mem_dest_kind != 2)
			return true;
		uint64_t d = (uint32_t)rec->mem_dest_offset, o = (uint32_t)v.low;
		return d < o + v.size && o < d + rec->mem_dest_size;
	}
	case VAL_FLAGS:
	case VAL_COMPARE:
		return res_has(rec->written, RES_FLAGS);
	}
	internal(file_line, "check_interference: invalid tag %u", v.kind);
}

static void kill_facts(cg_context *ctx, const opt_insn *rec)
{
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		opt_fact &f = ctx->opt.facts[i];
		if (f.first.kind && (check_interference(rec, f.first) || check_interference(rec, f.second)))
			f.first.kind = f.second.kind = VAL_EMPTY;
	}
}

static bool find_constant(cg_context *ctx, const opt_value &v, opt_value *out)
{
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		if (values_equal(f.first, v) && f.second.kind == VAL_CONSTANT) {
			*out = f.second;
			return true;
		}
	}
	return false;
}

static bool find_equivalent(cg_context *ctx, const opt_value &v, opt_value *out)
{
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		const opt_value *offered = nullptr;
		if (values_equal(f.first, v) && f.second.kind)
			offered = &f.second;
		else if (values_equal(f.second, v) && f.first.kind)
			offered = &f.first;
		if (offered && offered->kind <= VAL_CONSTANT && !is_range(*offered)) {
			*out = *offered;
			return true;
		}
	}
	return false;
}

static bool add_fact(cg_context *ctx, const opt_value &a, const opt_value &b, size_t *index = nullptr)
{
	if (index)
		*index = SIZE_MAX;
	if (values_equal(a, b))
		return true;
	size_t i;
	for (i = 0; i < ctx->opt.facts.n; i++)
		if (!ctx->opt.facts[i].first.kind)
			break;
	if (i < ctx->opt.facts.n)
		ctx->opt.facts[i] = {a, b};
	else if (!ctx->opt.facts.push({a, b}, &ctx->cg_error))
		return false;
	if (index)
		*index = i;
	return true;
}

// Conditions known after a compare: bit c of known, bit c of true_ones.
static bool add_flags_fact(cg_context *ctx, int64_t known, int64_t true_ones)
{
	// One set of flags at a time, whatever an unused compare left behind.
	for (size_t i = 0; i < ctx->opt.facts.n; i++)
		if (ctx->opt.facts[i].first.kind == VAL_FLAGS)
			ctx->opt.facts[i].first.kind = ctx->opt.facts[i].second.kind = VAL_EMPTY;
	return add_fact(ctx, flags_value, range_of(0, false, known, true_ones));
}

#define FLAGS_E_KNOWN  0x30, 0x10 // e true, ne false
#define FLAGS_B_KNOWN  0x0c, 0x04 // b true, ae false
#define FLAGS_NO_KNOWN 0x03, 0x02 // o false, no true

// The 32-bit value's range as signed numbers that a constant or range fact
// gives, or false.
static bool signed_bounds(const opt_value &r, int64_t *low, int64_t *high)
{
	if (r.kind != VAL_CONSTANT)
		return false;
	if (r.low == r.high) {
		*low = *high = (int32_t)(uint32_t)r.low;
		return true;
	}
	bool fits = r.is_signed ? r.low >= INT32_MIN && r.high <= INT32_MAX
				: (uint64_t)r.low <= (uint64_t)r.high && (uint64_t)r.high <= INT32_MAX;
	if (!fits)
		return false;
	*low = r.low;
	*high = r.high;
	return true;
}

// The tightest signed range known of a 4-byte value, directly or through
// one register or frame slot holding the same value.
static bool signed_range(cg_context *ctx, const opt_value &v, int64_t *low, int64_t *high, int depth = 0)
{
	bool found = false;
	int64_t lo = INT32_MIN, hi = INT32_MAX;
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		const opt_value *other = values_equal(f.first, v)    ? &f.second
					 : values_equal(f.second, v) ? &f.first
								     : nullptr;
		if (!other)
			continue;
		int64_t l, h;
		bool got = signed_bounds(*other, &l, &h);
		if (!got && !depth && (other->kind == VAL_REGISTER || other->kind == VAL_FRAME) && other->size == 4)
			got = signed_range(ctx, *other, &l, &h, 1);
		if (got) {
			found = true;
			lo = l > lo ? l : lo;
			hi = h < hi ? h : hi;
		}
	}
	*low = lo;
	*high = hi;
	return found && lo <= hi;
}

// The values that hold the same 4-byte value as v, v first; at most max.
static size_t same_values(cg_context *ctx, const opt_value &v, opt_value *out, size_t max)
{
	size_t n = 0;
	out[n++] = v;
	for (size_t i = 0; i < ctx->opt.facts.n && n < max; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		const opt_value *other = values_equal(f.first, v)    ? &f.second
					 : values_equal(f.second, v) ? &f.first
								     : nullptr;
		if (other && (other->kind == VAL_REGISTER || other->kind == VAL_FRAME) && other->size == 4)
			out[n++] = *other;
	}
	return n;
}

static bool track_move(cg_context *ctx, opt_insn *rec)
{
	const uint8_t *dst = opt_arg(rec, 0), *src = opt_arg(rec, 1);
	unsigned size_code = insn_op_size(rec->word);
	bool is_movsx = insn_opcode(rec->word) == INSN_MOVSX;
	bool vector = (dst[0] < ARG_SHIFTED_REGISTER && reg_is_xmm(dst[0])) ||
		      (src[0] < ARG_SHIFTED_REGISTER && reg_is_xmm(src[0]));
	bool extension = !vector && size_code != OP_SIZE_4;
	opt_value B, C;
	opt_fact extra;
	bool has_extra = false;
	if (!arg_to_val(rec, dst, &B)) {
		kill_facts(ctx, rec);
		return true;
	}
	bool has_c = arg_to_val(rec, src, &C);

	bool learn_only = false;
	if (extension && B.kind == VAL_REGISTER) {
		learn_only = true;
		if (size_code < OP_SIZE_4) {
			unsigned bits = 8 * opt_size_bytes(size_code);
			opt_value range = is_movsx ? range_of(4, true, -((int64_t)1 << (bits - 1)),
							      ((int64_t)1 << (bits - 1)) - 1)
						   : range_of(4, false, 0, ((int64_t)1 << bits) - 1);
			extra = {B, range};
			extra.first.size = 4;
			// A register is loaded with the whole immediate: outside the
			// range the upper bits are not zero.
			has_extra = !(has_c && C.kind == VAL_CONSTANT && (C.low < 0 || C.low > range.high));
			opt_value C4 = C;
			C4.size = 4;
			if (has_c && val_in_range(ctx, C4, range, 0)) {
				if (src[0] < ARG_SHIFTED_REGISTER && src[0] == dst[0]) {
					rec->removed = 1;
					return true;
				}
				// The extension changes nothing: a 32-bit move.
				B.size = C.size = 4;
				learn_only = false;
			}
		}
	}
	if (!learn_only) {
		if (has_c && fact_known(ctx, B, C)) {
			rec->removed = 1;
			return true;
		}
		opt_value I;
		if (!extension && has_c && find_equivalent(ctx, C, &I) && I.kind >= VAL_REGISTER &&
		    I.kind <= VAL_CONSTANT) {
			if (I.kind == VAL_CONSTANT) {
				extra = {B, I};
				has_extra = true;
			}
			opt_value J;
			if (find_equivalent(ctx, B, &J) && values_equal(J, I)) {
				rec->removed = 1;
				return true;
			}
			opt_insn scratch;
			rewrite_begin(ctx);
			if (!gen_four(ctx, rec->word & (INSN_OPCODE_MASK | INSN_OP_SIZE_MASK)) ||
			    !insn_out_append(ctx, dst, arg_size(dst[0])) || !val_to_arg(ctx, I) ||
			    !rewrite_finish(ctx, &scratch, res_set{}, res_set{}))
				return false;
			if (scratch.length <= rec->length && cgen_mov_form_ok(scratch.word, scratch.data + 4)) {
				C = I;
				if (fact_known(ctx, B, C)) {
					rec->removed = 1;
					return true;
				}
				*rec = scratch;
			}
		}
	}
	kill_facts(ctx, rec);
	if (has_c && !add_fact(ctx, B, C))
		return false;
	return !has_extra || add_fact(ctx, extra.first, extra.second);
}

static bool track_compare(cg_context *ctx, opt_insn *rec)
{
	const uint8_t *a = opt_arg(rec, 0), *b = opt_arg(rec, 1);
	opt_value B, C;
	if (!arg_to_val(rec, a, &B)) {
		kill_facts(ctx, rec);
		return true;
	}
	if (b[0] == ARG_IMM) {
		if (B.kind == VAL_REGISTER)
			B.size = 4;
		// The processor compares the operand's bytes of the immediate only.
		unsigned n = opt_size_bytes(insn_op_size(rec->word));
		uint64_t k = (uint64_t)arg_offset(b, 9);
		if (n < 8)
			k &= ((uint64_t)1 << (8 * n)) - 1;
		if (!k) {
			kill_facts(ctx, rec);
			if (val_in_range(ctx, B, range_of(B.size, false, 0, 0), 0))
				return add_flags_fact(ctx, FLAGS_E_KNOWN);
			return true;
		}
		if (val_in_range(ctx, B, range_of(4, false, 0, (int64_t)(k - 1)), 0)) {
			kill_facts(ctx, rec);
			return add_flags_fact(ctx, FLAGS_B_KNOWN);
		}
	}
	if (!arg_to_val(rec, b, &C)) {
		kill_facts(ctx, rec);
		return true;
	}
	kill_facts(ctx, rec);
	opt_value EB, EC;
	if ((find_equivalent(ctx, B, &EB) && find_equivalent(ctx, C, &EC) && EB.kind == EC.kind && EB.low == EC.low) ||
	    fact_known(ctx, B, C))
		return add_flags_fact(ctx, FLAGS_E_KNOWN);
	// A 4-byte value against a constant (or what holds one): the jumps on
	// these flags tell its range.
	opt_value K = C;
	if (K.kind != VAL_CONSTANT && !(find_equivalent(ctx, C, &K) && K.kind == VAL_CONSTANT))
		return true;
	if (insn_op_size(rec->word) == OP_SIZE_4 && B.size == 4 && B.kind != VAL_CONSTANT)
		return add_fact(ctx, {VAL_COMPARE, 4, 0, K.low, K.low}, B);
	return true;
}

// The ranges of the compared value on the two ways out of a conditional
// jump on a compare with a constant; false for a condition that gives none.
// An impossible way gets an empty range (low > high).
static bool branch_ranges(unsigned cond, int64_t k, opt_value *taken, opt_value *fall)
{
	int64_t ks = (int32_t)(uint32_t)k, ku = (uint32_t)k;
	const int64_t smin = INT32_MIN, smax = INT32_MAX, umax = UINT32_MAX;
	bool is_signed = cond >= COND_L;
	int64_t lo = is_signed ? smin : 0, hi = is_signed ? smax : umax;
	int64_t split; // taken below it for the "less" conditions
	switch (cond) {
	case COND_B:
	case COND_AE:
		split = ku;
		break;
	case COND_BE:
	case COND_A:
		split = ku + 1;
		break;
	case COND_L:
	case COND_GE:
		split = ks;
		break;
	case COND_LE:
	case COND_G:
		split = ks + 1;
		break;
	default:
		return false;
	}
	opt_value below = range_of(4, is_signed, lo, split - 1), above = range_of(4, is_signed, split, hi);
	bool less = cond == COND_B || cond == COND_BE || cond == COND_L || cond == COND_LE;
	*taken = less ? below : above;
	*fall = less ? above : below;
	return true;
}


// dst = src +- constant at 4 bytes. A new EBP a constant away from the old
// one keeps every frame fact, moved by the distance. Otherwise a source
// whose range keeps the result within the signed 32 bits cannot overflow:
// the result has the range moved, and the overflow flag is known clear.
static bool track_add_constant(cg_context *ctx, opt_insn *rec)
{
	const uint8_t *d = opt_arg(rec, 0), *s1 = opt_arg(rec, 1);
	int64_t k = (int32_t)(uint32_t)arg_offset(opt_arg(rec, 2), 9);
	int64_t delta = insn_aux(rec->word) == ALU_ADD ? k : -k;
	bool flags = insn_writes_flags(rec->word) != 0;
	if (d[0] == R_BP && s1[0] == R_BP && !flags) {
		for (size_t i = 0; i < ctx->opt.facts.n; i++) {
			opt_fact &f = ctx->opt.facts[i];
			for (opt_value *v : {&f.first, &f.second})
				if (v->kind == VAL_FRAME) {
					v->low -= delta;
					v->high -= delta;
				}
			// What was known of EBP itself is not so any more.
			for (opt_value *v : {&f.first, &f.second})
				if (v->kind == VAL_REGISTER && v->low == R_BP)
					f.first.kind = f.second.kind = VAL_EMPTY;
		}
		return true;
	}
	opt_value B, C;
	if (!arg_to_val(rec, d, &B) || !arg_to_val(rec, s1, &C) || B.kind == VAL_CONSTANT ||
	    C.kind == VAL_CONSTANT) {
		kill_facts(ctx, rec);
		return true;
	}
	B.size = C.size = 4;
	int64_t low, high;
	bool exact = signed_range(ctx, C, &low, &high) && low + delta >= INT32_MIN && high + delta <= INT32_MAX;
	// What the register held, should it be kept (see keep_sources).
	opt_value before;
	if (d[0] < ARG_SHIFTED_REGISTER && d[0] == s1[0] && find_equivalent(ctx, C, &before) &&
	    (before.kind == VAL_FRAME || before.kind == VAL_REGISTER) && before.size == 4)
		rec->before = before;
	kill_facts(ctx, rec);
	if (!exact)
		return true;
	if (flags && !add_flags_fact(ctx, FLAGS_NO_KNOWN))
		return false;
	return add_fact(ctx, B, range_of(4, true, low + delta, high + delta));
}

static bool track_one(cg_context *ctx, opt_insn *rec)
{
	unsigned op = insn_opcode(rec->word);
	unsigned size_code = insn_op_size(rec->word);
	unsigned aux = insn_aux(rec->word);
	switch (op) {
	case INSN_SKIP: {
		const uint8_t *x = opt_arg(rec, 0), *lo = opt_arg(rec, 1), *hi = opt_arg(rec, 2);
		opt_value X;
		if (!arg_to_val(rec, x, &X) || lo[0] != ARG_IMM || hi[0] != ARG_IMM)
			return true;
		int64_t low = arg_offset(lo, 9), high = arg_offset(hi, 9);
		// A range whose bounds cross zero is a signed one.
		if ((uint64_t)low <= (uint64_t)high)
			return add_fact(ctx, X, range_of(X.size, false, low, high));
		if (low <= high)
			return add_fact(ctx, X, range_of(X.size, true, low, high));
		return true;
	}
	case INSN_MOV:
	case INSN_MOVSX:
		return track_move(ctx, rec);
	case INSN_CMP:
		return track_compare(ctx, rec);
	case INSN_ALU: {
		const uint8_t *s2 = opt_arg(rec, 2);
		if ((aux == ALU_ADD || aux == ALU_SUB) && size_code == OP_SIZE_4 && s2[0] == ARG_IMM)
			return track_add_constant(ctx, rec);
		if (aux == ALU_AND && size_code == OP_SIZE_4 && s2[0] == ARG_IMM) {
			// A mask with the sign bit clear bounds the result by itself; an
			// "and" never overflows.
			int64_t k = (int32_t)(uint32_t)arg_offset(s2, 9);
			opt_value B;
			bool bounded = k >= 0 && arg_to_val(rec, opt_arg(rec, 0), &B) && B.kind != VAL_CONSTANT;
			kill_facts(ctx, rec);
			if (insn_writes_flags(rec->word) && !add_flags_fact(ctx, FLAGS_NO_KNOWN))
				return false;
			return !bounded || add_fact(ctx, B, range_of(4, false, 0, k));
		}
		if (aux != ALU_XOR || s2[0] != ARG_IMM || arg_offset(s2, 9) != 1)
			break;
		opt_value B, C, q;
		if (!arg_to_val(rec, opt_arg(rec, 0), &B) || !arg_to_val(rec, opt_arg(rec, 1), &C))
			break;
		if (B.kind == VAL_REGISTER)
			B.size = 4;
		if (C.kind == VAL_REGISTER)
			C.size = 4;
		if (find_constant(ctx, C, &q) && !(q.low & 1) && (q.high & 1)) {
			// x ^ 1 keeps a range from an even to an odd bound.
			kill_facts(ctx, rec);
			return add_fact(ctx, B, q);
		}
		break;
	}
	case INSN_CWD: {
		opt_value A, D, q;
		if (!arg_to_val(rec, opt_arg(rec, 0), &A) || !arg_to_val(rec, opt_arg(rec, 1), &D))
			break;
		bool non_negative = find_constant(ctx, D, &q) && !q.is_signed && A.size <= 8 &&
				    (uint64_t)q.high <= ((uint64_t)1 << (8 * A.size - 1)) - 1;
		kill_facts(ctx, rec);
		return !non_negative || add_fact(ctx, A, range_of(A.size, false, 0, 0));
	}
	case INSN_SET_COND: {
		// Only a byte in memory is known to hold exactly 0 or 1 afterwards; a
		// register keeps its upper bits.
		opt_value A;
		if (size_code != OP_SIZE_1 || !arg_to_val(rec, opt_arg(rec, 0), &A) || A.kind != VAL_FRAME)
			break;
		kill_facts(ctx, rec);
		return add_fact(ctx, A, range_of(A.size, false, 0, 1));
	}
	case INSN_JMP_COND: {
		opt_value q;
		if (aux < 16 && find_constant(ctx, flags_value, &q) && ((q.low >> aux) & 1) && !((q.high >> aux) & 1)) {
			rec->removed = 1;
			return true;
		}
		break;
	}
	}
	kill_facts(ctx, rec);
	return true;
}

opt_carry *carry_of(cg_context *ctx, int64_t label)
{
	if (!ctx->opt.carry || label <= 0 || (uint64_t)label >= ctx->opt.carry_n || !ctx->opt.carry[label].eligible)
		return nullptr;
	return &ctx->opt.carry[label];
}

// Keeps what is known at the jump to an eligible label, but the flags: the
// liveness of the jump's block sees only the registers.
static bool save_carried(cg_context *ctx, opt_carry *c)
{
	c->saved = 1;
	if (!ctx->opt.facts.n)
		return true;
	c->facts = (opt_fact *)mem_alloc(ctx->opt.facts.n * sizeof(opt_fact), &ctx->cg_error);
	if (!c->facts)
		return false;
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		if (!f.first.kind || f.first.kind == VAL_FLAGS || f.second.kind == VAL_FLAGS || f.first.kind == VAL_COMPARE)
			continue;
		c->facts[c->n_facts++] = f;
		for (const opt_value *v : {&f.first, &f.second})
			if (v->kind == VAL_REGISTER)
				res_add(&c->registers, (unsigned)v->low);
	}
	return true;
}

bool find_carried_labels(cg_context *ctx)
{
	size_t n = ctx->n_labels;
	opt_carry *c = (opt_carry *)mem_calloc((n ? n : 1) * sizeof(opt_carry), &ctx->cg_error);
	if (!c)
		return false;
	ctx->opt.carry = c;
	ctx->opt.carry_n = n;
	ctx->opt.label_out = (int64_t *)mem_alloc((n ? n : 1) * sizeof(int64_t), &ctx->cg_error);
	ctx->opt.past_load = (uint32_t *)mem_calloc((n ? n : 1) * sizeof(uint32_t), &ctx->cg_error);
	if (!ctx->opt.label_out || !ctx->opt.past_load)
		return false;
	for (size_t l = 0; l < n; l++)
		ctx->opt.label_out[l] = -1;
	// Ways in other than the jumps of the code: the entries and the
	// function's own exits.
	for (size_t i = 0; i < ctx->n_entries; i++)
		if (ctx->entry_records[i].entry_label < n)
			c[ctx->entry_records[i].entry_label].other_way = 1;
	for (uint32_t l : {ctx->restart_label, ctx->exit_label, ctx->helper_result_label})
		if (l < n)
			c[l].other_way = 1;
	opt_insn rec;
	unsigned previous = INSN_JMP;
	for (const uint8_t *p = ctx->insn_in, *end = ctx->insn_in + ctx->insn_in_len; p < end; p += rec.length) {
		memset(&rec, 0, sizeof rec);
		identify_insn(ctx, p, &rec);
		unsigned op = insn_opcode(rec.word);
		if (op == INSN_LABEL) {
			int32_t l;
			memcpy(&l, p + 4, 4);
			// A label nothing refers to is no way in (the optimizer drops it).
			if (!(opt_label_flags(ctx, l) & LABEL_REFERENCED))
				continue;
			if (l > 0 && (size_t)l < n) {
				c[l].placed = 1;
				c[l].other_way |= previous != INSN_JMP && previous != INSN_JMP_INDIRECT && previous != INSN_RET;
			}
		} else if ((op == INSN_JMP || op == INSN_JMP_COND) && rec.label > 0 && (size_t)rec.label < n) {
			// A jump back comes with what is known at its end of the loop.
			c[rec.label].other_way |= c[rec.label].placed;
			c[rec.label].jumps++;
		}
		previous = op;
	}
	for (size_t l = 1; l < n; l++)
		c[l].eligible = c[l].placed && c[l].jumps == 1 && !c[l].other_way &&
				(ctx->label_flags[l] & LABEL_ESCAPE) != LABEL_ESCAPE;
	return true;
}

void note_label_written(cg_context *ctx, int32_t label, size_t position)
{
	if (ctx->opt.label_out && label > 0 && (size_t)label < ctx->opt.carry_n)
		ctx->opt.label_out[label] = (int64_t)position;
}

// An unconditional jump back to a label whose code starts by loading a
// register from a frame slot, where the register holds that slot's value
// already: it goes past the load, to a label placed after it (made once).
// The code after the load knows only what the load told it.
static bool jump_past_load(cg_context *ctx, opt_insn *rec)
{
	int32_t l = rec->label;
	if (!ctx->opt.label_out || l <= 0 || (size_t)l >= ctx->opt.carry_n || ctx->opt.label_out[l] < 0 ||
	    (ctx->label_flags[l] & 4))
		return true;
	size_t at = (size_t)ctx->opt.label_out[l] + 8;
	const size_t load_length = 4 + 1 + 10;
	if (at + load_length > ctx->insn_out_len)
		return true;
	const uint8_t *p = ctx->insn_out + at;
	uint32_t w;
	memcpy(&w, p, 4);
	if ((w & (INSN_OPCODE_MASK | INSN_OP_SIZE_MASK | INSN_AUX_MASK | INSN_FLAGS_MASK)) !=
		    insn_make(INSN_MOV, OP_SIZE_4, 0, 0, 0) ||
	    p[4] >= 8 || p[4] == R_SP || p[4] == R_BP ||
	    p[5] != ARG_ADDRESS_1 || p[6] != R_BP)
		return true;
	int64_t offset = arg_offset(p + 5, 10);
	if (!fact_known(ctx, {VAL_REGISTER, 4, 0, p[4], p[4]}, {VAL_FRAME, 4, 0, offset, offset}))
		return true;
	uint32_t past = ctx->opt.past_load[l];
	if (!past) {
		past = alloc_label(ctx);
		if (!past)
			return false;
		ctx->label_flags[past] = LABEL_REFERENCED | (ctx->label_flags[l] & LABEL_LANDING);
		// The label goes in after the load; every label written later moves.
		size_t insert = at + load_length, tail = ctx->insn_out_len - insert;
		uint8_t label_insn[8];
		uint32_t lw = insn_make(INSN_LABEL, 0, 0, 0, 0);
		memcpy(label_insn, &lw, 4);
		memcpy(label_insn + 4, &past, 4);
		if (!insn_out_append(ctx, label_insn, 8))
			return false;
		memmove(ctx->insn_out + insert + 8, ctx->insn_out + insert, tail);
		memcpy(ctx->insn_out + insert, label_insn, 8);
		for (size_t k = 0; k < ctx->opt.carry_n; k++)
			if (ctx->opt.label_out[k] >= (int64_t)insert)
				ctx->opt.label_out[k] += 8;
		ctx->opt.past_load[l] = past;
	}
	rewrite_begin(ctx);
	return gen_four(ctx, rec->word) && gen_four(ctx, past) && rewrite_finish(ctx, rec, rec->live_in, rec->live_out);
}

// A conditional jump after a compare of a value with a constant: the value
// (and whatever holds the same) lies in one range where it jumps, which the
// target's block learns when it has no other way in, and in the other range
// after it. The carried facts are saved here.
static bool branch_facts(cg_context *ctx, opt_insn *rec, opt_carry *c)
{
	opt_value taken = {}, fall = {}, values[8];
	size_t n = 0;
	for (size_t i = 0; i < ctx->opt.facts.n; i++) {
		const opt_fact &f = ctx->opt.facts[i];
		if (f.first.kind == VAL_COMPARE && branch_ranges(insn_aux(rec->word), f.first.low, &taken, &fall)) {
			n = same_values(ctx, f.second, values, 8);
			break;
		}
	}
	if (c && !c->saved) {
		size_t added[8];
		for (size_t i = 0; i < n; i++)
			if (taken.low <= taken.high && !add_fact(ctx, values[i], taken, &added[i]))
				return false;
		if (!save_carried(ctx, c))
			return false;
		for (size_t i = 0; i < n; i++)
			if (taken.low <= taken.high && added[i] != SIZE_MAX)
				ctx->opt.facts[added[i]].first.kind = ctx->opt.facts[added[i]].second.kind = VAL_EMPTY;
	}
	for (size_t i = 0; i < n; i++)
		if (fall.low <= fall.high && !add_fact(ctx, values[i], fall))
			return false;
	return true;
}

bool track_values(cg_context *ctx)
{
	ctx->opt.facts.clear();
	// A block whose only way in is one jump starts with what was known there.
	if (const opt_carry *c = carry_of(ctx, ctx->opt.block_label))
		for (size_t i = 0; c->saved && i < c->n_facts; i++)
			if (!add_fact(ctx, c->facts[i].first, c->facts[i].second))
				return false;
	for (size_t i = 0; i < ctx->opt.insns.n; i++) {
		opt_insn *rec = &ctx->opt.insns[i];
		if (rec->removed)
			continue;
		if (!track_one(ctx, rec))
			return false;
		unsigned op = insn_opcode(rec->word);
		if (rec->removed)
			continue;
		if (op == INSN_JMP_COND && !branch_facts(ctx, rec, carry_of(ctx, rec->label)))
			return false;
		if (op == INSN_JMP) {
			if (opt_carry *c = carry_of(ctx, rec->label))
				if (!c->saved && !save_carried(ctx, c))
					return false;
			if (!jump_past_load(ctx, rec))
				return false;
		}
	}
	return true;
}
