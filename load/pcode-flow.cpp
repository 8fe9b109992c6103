// The translator's definite-assignment check: along every path through a
// module function, each variable an instruction reads was written before
// and not freed or moved away since. A damaged word (an elided destination,
// an argument dropped from Args, a variable's slot turned into -1) leaves
// some path reading a frame slot that holds nothing or a released value; the
// function is rejected before any of its code runs.
#include "load/pcode-ctx.h"

void pcode_flow_note(pcode_ctx *ctx, uint8_t kind, uint32_t value)
{
	if (!ctx->flow_on || ctx->flow_failed)
		return;
	if (!ctx->flow.push(pcode_flow_event{ kind, value }, MAYFAIL_SILENT)) {
		// Without memory for the record the function goes unchecked
		// rather than failing its translation.
		ctx->flow_failed = true;
		ctx->flow.release();
	}
}

namespace {

struct bitset_ops {
	size_t words;
	void copy(uint32_t *d, const uint32_t *s) const { memcpy(d, s, words * 4); }
	void fill(uint32_t *d, uint32_t w) const
	{
		for (size_t i = 0; i < words; i++)
			d[i] = w;
	}
	// d &= s; whether d changed.
	bool meet(uint32_t *d, const uint32_t *s) const
	{
		bool changed = false;
		for (size_t i = 0; i < words; i++) {
			uint32_t n = d[i] & s[i];
			changed |= n != d[i];
			d[i] = n;
		}
		return changed;
	}
};

inline bool bit(const uint32_t *b, uint32_t i) { return b[i / 32] >> (i % 32) & 1; }
inline void set_bit(uint32_t *b, uint32_t i) { b[i / 32] |= 1u << (i % 32); }
inline void clear_bit(uint32_t *b, uint32_t i) { b[i / 32] &= ~(1u << (i % 32)); }

struct flow_state {
	pcode_ctx *ctx;
	bitset_ops ops;
	uint32_t *entry;	// the arguments
	uint32_t *state;
	uint32_t *labels;	// n_labels sets
	uint8_t *reached;	// per label: some path leads to it
	int32_t *ring;		// per variable: the next variable in its frame slot, or itself
};

uint32_t *label_set(flow_state &f, uint32_t l) { return f.labels + (size_t)l * f.ops.words; }

// Merges the current state into label l's.
bool merge_into(flow_state &f, uint32_t l)
{
	if (l >= f.ctx->n_labels)
		pcode_damaged("flow_check(%s): invalid label %lu", pcode_function_name(f.ctx), (unsigned long)l);
	uint32_t *s = label_set(f, l);
	if (!f.reached[l]) {
		f.reached[l] = 1;
		f.ops.copy(s, f.state);
		return true;
	}
	return f.ops.meet(s, f.state);
}

[[noreturn]] void unwritten(flow_state &f, uint32_t v, uint32_t insn)
{
	pcode_damaged("flow_check(%s): the instruction at word %lu reads variable %lu, which may be unwritten or released there",
		      pcode_function_name(f.ctx), (unsigned long)insn, (unsigned long)v);
}

// A value written into a slot leaves the variables of the same type that
// share it readable and those of other types not.
void write_var(flow_state &f, uint32_t v)
{
	const pcode_var *vars = f.ctx->vars;
	set_bit(f.state, v);
	for (int32_t u = f.ring[v]; (uint32_t)u != v; u = f.ring[u]) {
		if (vars[u].t == vars[v].t)
			set_bit(f.state, (uint32_t)u);
		else
			clear_bit(f.state, (uint32_t)u);
	}
}

void release_var(flow_state &f, uint32_t v)
{
	if (type_is_flat(f.ctx->vars[v].t))
		return;
	clear_bit(f.state, v);
	for (int32_t u = f.ring[v]; (uint32_t)u != v; u = f.ring[u])
		clear_bit(f.state, (uint32_t)u);
}

// One walk over the recorded instructions; whether a label's state changed.
bool flow_pass(flow_state &f)
{
	const pcode_flow_event *e = f.ctx->flow.p, *end = e + f.ctx->flow.n;
	bool changed = false, live = true;
	f.ops.copy(f.state, f.entry);
	while (e < end) {
		// e is an instruction's start; its events run to the next start.
		uint32_t insn = e->value;
		const pcode_flow_event *b = ++e;
		while (e < end && e->kind != PCODE_FLOW_INSN)
			e++;
		if (b < e && b->kind == PCODE_FLOW_LABEL) {
			if (live)
				changed |= merge_into(f, b->value);
			live = f.reached[b->value];
			if (live)
				f.ops.copy(f.state, label_set(f, b->value));
			continue;
		}
		if (!live)
			continue;
		// Everything the instruction reads is read before what it
		// releases or writes takes effect.
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_READ && !bit(f.state, x->value))
				unwritten(f, x->value, insn);
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_FREE || x->kind == PCODE_FLOW_MOVE)
				release_var(f, x->value);
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_WRITE)
				write_var(f, x->value);
		for (const pcode_flow_event *x = b; x < e; x++) {
			if (x->kind == PCODE_FLOW_JUMP)
				changed |= merge_into(f, x->value);
			else if (x->kind == PCODE_FLOW_END)
				live = false;
		}
	}
	return changed;
}

} // namespace

bool pcode_flow_check(pcode_ctx *ctx)
{
	if (ctx->flow_failed)
		return true;
	uint32_t nv = ctx->n_local_variables;
	flow_state f;
	f.ctx = ctx;
	f.ops.words = (nv + 31) / 32 ? (nv + 31) / 32 : 1;
	size_t sets = 2 + (size_t)ctx->n_labels;
	if (!mem_check_overflow(0, sets, f.ops.words * 4, ctx->err))
		return false;
	uint32_t *space = static_cast<uint32_t *>(mem_alloc(sets * f.ops.words * 4, ctx->err));
	if (!space)
		return false;
	f.entry = space;
	f.state = space + f.ops.words;
	f.labels = space + 2 * f.ops.words;
	f.reached = static_cast<uint8_t *>(mem_calloc(ctx->n_labels ? ctx->n_labels : 1, ctx->err));
	f.ring = f.reached ? static_cast<int32_t *>(mem_alloc(((size_t)nv + ctx->n_slots + 1) * sizeof(int32_t), ctx->err)) : nullptr;
	if (!f.ring) {
		if (f.reached)
			mem_free(f.reached);
		mem_free(space);
		return false;
	}
	// Variables sharing a frame slot form a ring; the slot's last seen
	// variable is kept past the end of the ring array.
	int32_t *last = f.ring + nv;
	for (uint32_t s = 0; s <= ctx->n_slots; s++)
		last[s] = -1;
	for (uint32_t v = 0; v < nv; v++) {
		f.ring[v] = (int32_t)v;
		int32_t s = ctx->vars[v].slot;
		if (!ctx->vars[v].t || s < 0 || (uint32_t)s >= ctx->n_slots)
			continue;
		if (last[s] >= 0) {
			f.ring[v] = f.ring[last[s]];
			f.ring[last[s]] = (int32_t)v;
		}
		last[s] = (int32_t)v;
	}
	f.ops.fill(f.entry, 0);
	for (uint32_t v = 0; v < nv; v++)
		if (ctx->vars[v].t && ctx->vars[v].argument)
			set_bit(f.entry, v);
	// Until a path reaches a label its state is empty of meaning; every
	// pass shrinks some label's state or reaches a new label, so the
	// walks end.
	while (flow_pass(f))
		;
	mem_free(f.ring);
	mem_free(f.reached);
	mem_free(space);
	return true;
}
