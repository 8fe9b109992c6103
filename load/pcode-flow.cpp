// The translator's definite-assignment check: along every path through a
// module function, each variable an instruction reads was written before
// and not freed or moved away since. A damaged word (an elided destination,
// an argument dropped from Args, a variable's slot turned into -1) leaves
// some path reading a frame slot that holds nothing or a released value; the
// function is rejected before any of its code runs.
//
// A borrowing load's destination holds no reference: it lives only as long
// as the value it was loaded from, so releasing that value ends its life
// too. The labels' marks are checked against the paths: the code generator
// emits nothing after a label marked unreachable and keeps what it knows
// about the slots across a label marked as entered one way. A value of the
// function's own must be released before a return leaves the frame and
// before a copy or a call's result is stored over its slot. Other stores
// do not release what the slot held either (a flat store even leaves the
// slot's flag set under its bytes): where the pcode lacks that release, the
// check lists it and the function is translated again with it. A flat
// variable left holding a boxed value at a return is released by the
// return. An instruction consumes a value at most once.
#include "load/pcode-ctx.h"

#include <algorithm>

#include "exec/ipret.h"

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

// The most words the states of one function's labels may take together
// with the borrowed values followed (16 MiB).
constexpr double flow_max_words = 1 << 22;

inline bool bit(const uint32_t *b, uint32_t i) { return b[i / 32] >> (i % 32) & 1; }
inline void set_bit(uint32_t *b, uint32_t i) { b[i / 32] |= 1u << (i % 32); }
inline void clear_bit(uint32_t *b, uint32_t i) { b[i / 32] &= ~(1u << (i % 32)); }

// The state at a point of the function, one block of `words` per set:
// - readable: written and not released on every path to the point;
// - owning: on some path the variable holds a value that is not borrowed
//   (freeing it releases what others may borrow);
// - thunk: on some path a variable of a flat type holds the thunk of a
//   spark or lazy call (a box whatever its type, to be released);
// - exit_left: on some path the variable held a value of its own at an
//   exit of the program, and holds it still;
// - one set per borrowing variable: the variables whose release ends the
//   life of what it borrowed on some path.
// Labels join the states of their entries: readable by intersection, the
// others by union.
constexpr size_t flow_fixed_sets = 4;

struct flow_state {
	pcode_ctx *ctx;
	size_t words;		// per set
	size_t set_words;	// per state
	uint32_t n_borrowers;
	uint32_t *entry;	// the arguments
	uint32_t *state;
	uint32_t *deps;		// scratch: a borrowing destination's new dependencies
	uint32_t *labels;	// n_labels states
	uint8_t *reached;	// per label: some path leads to it
	uint8_t *kind;		// per label: PCODE_LABEL_UNREACHABLE, PCODE_LABEL_1ENTRY or 0
	uint32_t *entries;	// per label: the live jumps and fall-throughs into it in the last walk
	int32_t *ring;		// per variable: the next variable in its frame slot, or itself
	int32_t *borrower;	// per variable: its index among the borrowing variables, or -1
	uint32_t *borrower_var;	// per borrowing variable: the variable
	bool live_at_end;
	bool release_failed;	// out of memory for the list of releases
	growable<uint32_t> flat_returns;	// the returns that leave every flat variable flat
};

uint32_t *readable(uint32_t *st) { return st; }
uint32_t *owning(const flow_state &f, uint32_t *st) { return st + f.words; }
uint32_t *thunk(const flow_state &f, uint32_t *st) { return st + 2 * f.words; }
uint32_t *exit_left(const flow_state &f, uint32_t *st) { return st + 3 * f.words; }
uint32_t *deps_of(const flow_state &f, uint32_t *st, int32_t k) { return st + (flow_fixed_sets + (size_t)k) * f.words; }
uint32_t *label_state(const flow_state &f, uint32_t l) { return f.labels + (size_t)l * f.set_words; }

// Merges the current state into label l's.
bool merge_into(flow_state &f, uint32_t l)
{
	if (l >= f.ctx->n_labels)
		pcode_damaged("flow_check(%s): invalid label %lu", pcode_function_name(f.ctx), (unsigned long)l);
	f.entries[l]++;
	uint32_t *s = label_state(f, l);
	if (!f.reached[l]) {
		f.reached[l] = 1;
		memcpy(s, f.state, f.set_words * 4);
		return true;
	}
	bool changed = false;
	for (size_t i = 0; i < f.set_words; i++) {
		uint32_t n = i < f.words ? s[i] & f.state[i] : s[i] | f.state[i];
		changed |= n != s[i];
		s[i] = n;
	}
	return changed;
}

[[noreturn]] void unwritten(flow_state &f, uint32_t v, uint32_t insn)
{
	pcode_damaged("flow_check(%s): the instruction at word %lu reads variable %lu, which may be unwritten or released there",
		      pcode_function_name(f.ctx), (unsigned long)insn, (unsigned long)v);
}

// A value written into a slot leaves the variables of the same type that
// share it readable and those of other types not.
void write_var(flow_state &f, uint32_t v, bool borrowed)
{
	const pcode_var *vars = f.ctx->vars;
	uint32_t *r = readable(f.state), *o = owning(f, f.state);
	set_bit(r, v);
	clear_bit(thunk(f, f.state), v);
	clear_bit(exit_left(f, f.state), v);
	if (borrowed)
		clear_bit(o, v);
	else
		set_bit(o, v);
	int32_t k = f.borrower[v];
	if (k >= 0) {
		if (borrowed)
			memcpy(deps_of(f, f.state, k), f.deps, f.words * 4);
		else
			memset(deps_of(f, f.state, k), 0, f.words * 4);
	}
	for (int32_t u = f.ring[v]; (uint32_t)u != v; u = f.ring[u]) {
		if (vars[u].t == vars[v].t)
			set_bit(r, (uint32_t)u);
		else
			clear_bit(r, (uint32_t)u);
	}
}

// Releasing a variable's value ends every borrowing variable's life that
// may depend on it (whatever the variable's type: a flat-typed slot can
// hold a boxed value too).
// A freed or moved variable is unreadable until written again, whatever its
// type: a flat slot that held a box holds nothing after its release, and
// after a move only the pointer's stale bits.
void release_var(flow_state &f, uint32_t v)
{
	uint32_t *r = readable(f.state);
	for (uint32_t k = 0; k < f.n_borrowers; k++) {
		const uint32_t *d = deps_of(f, f.state, (int32_t)k);
		bool hit = bit(d, v);
		for (int32_t u = f.ring[v]; !hit && (uint32_t)u != v; u = f.ring[u])
			hit = bit(d, (uint32_t)u);
		if (hit)
			clear_bit(r, f.borrower_var[k]);
	}
	uint32_t *o = owning(f, f.state), *th = thunk(f, f.state), *l = exit_left(f, f.state);
	clear_bit(o, v);
	clear_bit(th, v);
	clear_bit(l, v);
	for (int32_t u = f.ring[v]; (uint32_t)u != v; u = f.ring[u]) {
		clear_bit(o, (uint32_t)u);
		clear_bit(th, (uint32_t)u);
		clear_bit(l, (uint32_t)u);
	}
	clear_bit(r, v);
	for (int32_t u = f.ring[v]; (uint32_t)u != v; u = f.ring[u])
		clear_bit(r, (uint32_t)u);
}

// Whether the variable may hold a value of its own that must be released:
// an owned value of a boxed type, or a call's thunk. Other values of flat
// types are not counted, as a flat slot mostly holds its bytes, nor are
// borrowed ones.
bool holds_own(flow_state &f, uint32_t v)
{
	if (bit(thunk(f, f.state), v))
		return true;
	return bit(owning(f, f.state), v) && f.ctx->vars[v].t && !type_is_flat(f.ctx->vars[v].t);
}

// Below: the release of a value an exit left behind (true when listed).
bool release_left(flow_state &f, const pcode_flow_event *b, const pcode_flow_event *e, uint32_t v, uint32_t insn);

// The return leaves the frame behind without looking at its boxed
// variables: a value of its own still there (one that is not returned,
// freed or moved on every path) is never released. A variable of a flat
// type that an operation wrote may hold a boxed value too (an exception,
// a long integer), as in pcode that never frees its flat variables: the
// return releases those itself, after copying its results (the
// interpreter's return and generated code test the flat slots' flag
// bytes), so that valid code pays no instruction per variable for it.
// A return where no flat variable may own a value gets RETURN_FLAG_LEFT_FLAT
// on its first result (flags_at, see PCODE_FLOW_RETURN): generated code
// tests no flag byte there. Elsewhere the variables that may are listed
// (ctx->return_owners), and the second translation puts their releases
// after the return for generated code to test only those.
void check_return(flow_state &f, const pcode_flow_event *b, const pcode_flow_event *e, uint32_t insn, uint32_t flags_at)
{
	bool left = false;
	for (uint32_t v = 0; v < f.ctx->n_local_variables; v++) {
		if (holds_own(f, v) && !release_left(f, b, e, v, insn))
			pcode_damaged("flow_check(%s): the return at word %lu leaves variable %lu holding a value that is never released",
				      pcode_function_name(f.ctx), (unsigned long)insn, (unsigned long)v);
		if (!f.ctx->vars[v].t || !type_is_flat(f.ctx->vars[v].t) || !bit(owning(f, f.state), v))
			continue;
		left = true;
		if (!f.ctx->releasing && !f.ctx->return_owners.push(pcode_release{ insn, v }, MAYFAIL_SILENT))
			f.release_failed = true;
	}
	if (!left && flags_at && !f.flat_returns.push(flags_at, MAYFAIL_SILENT))
		f.release_failed = true;
}

// A store that releases nothing (a copy into a boxed variable, a call's
// result) over a slot whose variables may hold a value of their own loses
// that value.
void check_store(flow_state &f, const pcode_flow_event *b, const pcode_flow_event *e, uint32_t v, uint32_t insn)
{
	uint32_t u = v;
	do {
		if (holds_own(f, u) && !release_left(f, b, e, u, insn))
			pcode_damaged("flow_check(%s): the instruction at word %lu writes over variable %lu, which may still hold a value of its own",
				      pcode_function_name(f.ctx), (unsigned long)insn, (unsigned long)u);
		u = (uint32_t)f.ring[u];
	} while (u != v);
}

bool same_slot(const flow_state &f, uint32_t u, uint32_t v)
{
	return u == v || (f.ctx->vars[u].t && f.ctx->vars[v].t && f.ctx->vars[u].slot == f.ctx->vars[v].slot);
}

// Lists a release of v's slot before the instruction (the second
// translation adds it, and would find nothing more to add).
void add_release(flow_state &f, uint32_t v, uint32_t insn)
{
	if (f.ctx->releasing)
		pcode_damaged("flow_check(%s): the instruction at word %lu leaves variable %lu holding a value of its own",
			      pcode_function_name(f.ctx), (unsigned long)insn, (unsigned long)v);
	if (!f.ctx->releases.push(pcode_release{ insn, v }, MAYFAIL_SILENT))
		f.release_failed = true;
}

bool read_by(const flow_state &f, const pcode_flow_event *b, const pcode_flow_event *e, uint32_t v)
{
	for (const pcode_flow_event *x = b; x < e; x++)
		if (x->kind == PCODE_FLOW_READ && same_slot(f, x->value, v))
			return true;
	return false;
}

// An exit that fails (its value out of range) goes on with what the frame
// holds, which its pcode took for the end: a value of the function's own
// that an exit left there and the instruction does not read is released
// before it, where it would otherwise be lost.
bool release_left(flow_state &f, const pcode_flow_event *b, const pcode_flow_event *e, uint32_t v, uint32_t insn)
{
	if (!bit(exit_left(f, f.state), v) || read_by(f, b, e, v))
		return false;
	add_release(f, v, insn);
	return true;
}

// Code that writes a flat value stores its bytes and leaves the slot's flag
// alone: a pointer the slot still holds would be taken for the new value.
// Most code that stores a pointer does not release the one it replaces. So
// a destination's slot must hold no value of its own unless the
// instruction also reads it (an operation on a boxed operand releases it
// when it stores); pcode that lacks the release gets it.
void check_overwrite(flow_state &f, const pcode_flow_event *b, const pcode_flow_event *e, uint32_t v, uint32_t insn)
{
	if (read_by(f, b, e, v))
		return;
	uint32_t u = v;
	do {
		if (bit(owning(f, f.state), u) || bit(thunk(f, f.state), u)) {
			add_release(f, v, insn);
			return;
		}
		u = (uint32_t)f.ring[u];
	} while (u != v);
}

// A conditional jump leaves its condition unboxed on the paths that go on
// normally: the slot holds the flag and nothing of its own.
void unboxed(flow_state &f, uint32_t v)
{
	uint32_t u = v;
	do {
		clear_bit(owning(f, f.state), u);
		clear_bit(thunk(f, f.state), u);
		u = (uint32_t)f.ring[u];
	} while (u != v);
}

// An instruction consumes a value once: a variable it moves away (or one
// in the same slot) is none of its other operands. A return may name a
// variable several times; it moves the value out once.
void check_consumed_once(const flow_state &f)
{
	const pcode_flow_event *e = f.ctx->flow.p, *end = e + f.ctx->flow.n;
	while (e < end) {
		uint32_t insn = e->value;
		const pcode_flow_event *b = ++e;
		bool returns = false;
		while (e < end && e->kind != PCODE_FLOW_INSN)
			returns |= (e++)->kind == PCODE_FLOW_RETURN;
		if (returns)
			continue;
		for (const pcode_flow_event *m = b; m < e; m++) {
			if (m->kind != PCODE_FLOW_MOVE)
				continue;
			unsigned uses = 0;
			for (const pcode_flow_event *x = b; x < e; x++)
				if ((x->kind == PCODE_FLOW_READ || (x->kind == PCODE_FLOW_MOVE && x != m)) && same_slot(f, x->value, m->value))
					uses += x->kind == PCODE_FLOW_READ ? 1 : 2;
			if (uses > 1)
				pcode_damaged("flow_check(%s): the instruction at word %lu consumes variable %lu and uses its value again",
					      pcode_function_name(f.ctx), (unsigned long)insn, (unsigned long)m->value);
		}
	}
}

// One walk over the recorded instructions; whether a label's state changed.
bool flow_pass(flow_state &f)
{
	const pcode_flow_event *e = f.ctx->flow.p, *end = e + f.ctx->flow.n;
	bool changed = false, live = true;
	// The last walk, which changes nothing, lists the releases.
	f.ctx->releases.n = 0;
	f.flat_returns.n = 0;
	if (!f.ctx->releasing)
		f.ctx->return_owners.n = 0;
	memcpy(f.state, f.entry, f.set_words * 4);
	memset(f.entries, 0, (size_t)f.ctx->n_labels * sizeof(uint32_t));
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
				memcpy(f.state, label_state(f, b->value), f.set_words * 4);
			continue;
		}
		if (!live)
			continue;
		// Everything the instruction reads is read before what it
		// releases or writes takes effect.
		bool borrowing = false;
		memset(f.deps, 0, f.words * 4);
		for (const pcode_flow_event *x = b; x < e; x++) {
			if (x->kind == PCODE_FLOW_READ && !bit(readable(f.state), x->value))
				unwritten(f, x->value, insn);
			if (x->kind == PCODE_FLOW_BORROW) {
				// What the source borrows from, and the source
				// itself where it may own its value.
				borrowing = true;
				int32_t k = f.borrower[x->value];
				if (k >= 0)
					for (size_t i = 0; i < f.words; i++)
						f.deps[i] |= deps_of(f, f.state, k)[i];
				if (bit(owning(f, f.state), x->value))
					set_bit(f.deps, x->value);
			}
		}
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_FREE || x->kind == PCODE_FLOW_MOVE)
				release_var(f, x->value);
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_STORE)
				check_store(f, b, e, x->value, insn);
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_WRITE)
				check_overwrite(f, b, e, x->value, insn);
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_WRITE)
				write_var(f, x->value, borrowing);
		for (const pcode_flow_event *x = b; x < e; x++)
			if (x->kind == PCODE_FLOW_THUNK)
				set_bit(thunk(f, f.state), x->value);
		for (const pcode_flow_event *x = b; x < e; x++) {
			if (x->kind == PCODE_FLOW_JUMP)
				changed |= merge_into(f, x->value);
			else if (x->kind == PCODE_FLOW_UNBOXED)
				unboxed(f, x->value);
			else if (x->kind == PCODE_FLOW_END)
				live = false;
			else if (x->kind == PCODE_FLOW_RETURN)
				check_return(f, b, e, insn, x->value);
			else if (x->kind == PCODE_FLOW_EXIT) {
				// The program ends with what the frames hold,
				// unless the exit fails.
				for (uint32_t v = 0; v < f.ctx->n_local_variables; v++)
					if (holds_own(f, v))
						set_bit(exit_left(f, f.state), v);
			}
		}
	}
	f.live_at_end = live;
	return changed;
}

// The labels' marks, checked where code is generated whatever the paths:
// the code generator emits nothing after a label marked unreachable up to
// the next label, so a jump there from code it does emit has no target.
void check_label_marks(flow_state &f)
{
	const pcode_flow_event *e = f.ctx->flow.p, *end = e + f.ctx->flow.n;
	for (; e < end; e++)
		if (e->kind == PCODE_FLOW_LABEL_KIND && e > f.ctx->flow.p && e[-1].kind == PCODE_FLOW_LABEL)
			f.kind[e[-1].value] = (uint8_t)e->value;
	bool emitted = true;
	for (e = f.ctx->flow.p; e < end; e++) {
		if (e->kind == PCODE_FLOW_LABEL)
			emitted = f.kind[e->value] != PCODE_LABEL_UNREACHABLE;
		else if (e->kind == PCODE_FLOW_JUMP && emitted && e->value < f.ctx->n_labels &&
			 f.kind[e->value] == PCODE_LABEL_UNREACHABLE)
			pcode_damaged("flow_check(%s): a jump leads to label %lu, which is marked unreachable", pcode_function_name(f.ctx),
				      (unsigned long)e->value);
	}
}

// After the last walk: every label entered as its mark allows, and no
// path running off the end of the code.
void check_entries(flow_state &f)
{
	for (uint32_t l = 0; l < f.ctx->n_labels; l++) {
		if (f.kind[l] == PCODE_LABEL_UNREACHABLE && f.entries[l])
			pcode_damaged("flow_check(%s): label %lu is marked unreachable but is reached", pcode_function_name(f.ctx),
				      (unsigned long)l);
		if (f.kind[l] == PCODE_LABEL_1ENTRY && f.entries[l] > 1)
			pcode_damaged("flow_check(%s): label %lu is marked as entered one way but is entered %lu ways",
				      pcode_function_name(f.ctx), (unsigned long)l, (unsigned long)f.entries[l]);
	}
	if (f.live_at_end)
		pcode_damaged("flow_check(%s): control runs off the end of the function", pcode_function_name(f.ctx));
}

} // namespace

bool pcode_flow_check(pcode_ctx *ctx)
{
	if (ctx->flow_failed)
		return true;
	uint32_t nv = ctx->n_local_variables;
	flow_state f;
	f.ctx = ctx;
	f.words = (nv + 31) / 32 ? (nv + 31) / 32 : 1;
	f.live_at_end = false;
	f.release_failed = false;
	// Per-variable tables: the slot rings (with the slot's last seen
	// variable past their end) and the borrowing index.
	size_t nl = ctx->n_labels ? ctx->n_labels : 1;
	int32_t *ints = static_cast<int32_t *>(mem_alloc(((size_t)3 * nv + ctx->n_slots + 1) * sizeof(int32_t), ctx->err));
	if (!ints)
		return false;
	f.ring = ints;
	f.borrower = ints + nv + ctx->n_slots + 1;
	f.borrower_var = reinterpret_cast<uint32_t *>(f.borrower + nv);
	f.n_borrowers = 0;
	for (uint32_t v = 0; v < nv; v++)
		f.borrower[v] = -1;
	// A variable some borrowing load writes.
	for (const pcode_flow_event *e = ctx->flow.p, *end = e + ctx->flow.n; e < end;) {
		const pcode_flow_event *b = ++e;
		bool borrowing = false;
		while (e < end && e->kind != PCODE_FLOW_INSN)
			borrowing |= (e++)->kind == PCODE_FLOW_BORROW;
		for (const pcode_flow_event *x = b; borrowing && x < e; x++)
			if (x->kind == PCODE_FLOW_WRITE && x->value < nv && f.borrower[x->value] < 0) {
				f.borrower_var[f.n_borrowers] = x->value;
				f.borrower[x->value] = (int32_t)f.n_borrowers++;
			}
	}
	size_t sets = 3 + (size_t)ctx->n_labels;
	// A huge function with many borrowing variables would need a state
	// per label too large to keep: its borrowed values go unfollowed.
	if (f.n_borrowers && (double)(flow_fixed_sets + f.n_borrowers) * (double)f.words * (double)sets > flow_max_words) {
		for (uint32_t k = 0; k < f.n_borrowers; k++)
			f.borrower[f.borrower_var[k]] = -1;
		f.n_borrowers = 0;
	}
	f.set_words = (flow_fixed_sets + (size_t)f.n_borrowers) * f.words;
	void *space = nullptr, *per_label = nullptr;
	if (mem_check_overflow(0, sets, f.set_words * 4, ctx->err) &&
	    mem_check_overflow(0, nl, sizeof(uint32_t) + 2, ctx->err)) {
		space = mem_alloc(sets * f.set_words * 4, ctx->err);
		per_label = space ? mem_calloc(nl * (sizeof(uint32_t) + 2), ctx->err) : nullptr;
	}
	if (!per_label) {
		if (space)
			mem_free(space);
		mem_free(ints);
		return false;
	}
	f.entry = static_cast<uint32_t *>(space);
	f.state = f.entry + f.set_words;
	f.deps = f.state + f.set_words;
	f.labels = f.deps + f.set_words;
	f.entries = static_cast<uint32_t *>(per_label);
	f.reached = reinterpret_cast<uint8_t *>(f.entries + nl);
	f.kind = f.reached + nl;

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
	memset(f.entry, 0, f.set_words * 4);
	for (uint32_t v = 0; v < nv; v++)
		if (ctx->vars[v].t && ctx->vars[v].argument) {
			set_bit(readable(f.entry), v);
			set_bit(owning(f, f.entry), v);
		}
	check_label_marks(f);
	check_consumed_once(f);
	// Until a path reaches a label its state is empty of meaning; every
	// pass shrinks or grows some label's state (each set only one way) or
	// reaches a new label, so the walks end.
	while (flow_pass(f))
		;
	check_entries(f);
	mem_free(per_label);
	mem_free(space);
	mem_free(ints);
	for (size_t i = 0; i < f.flat_returns.n; i++) {
		uint32_t at = f.flat_returns.p[i] - 1;
		if (at / 2 < ctx->code.n)
			ctx->code.p[at / 2] |= (code_t)(at & 1 ? RETURN_FLAG_LEFT_FLAT << 8 : RETURN_FLAG_LEFT_FLAT);
	}
	f.flat_returns.release();
	if (f.release_failed) {
		pcode_report_error(ctx, ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, "out of memory");
		return false;
	}
	// One instruction may be listed for several variables of one slot.
	std::sort(ctx->releases.p, ctx->releases.p + ctx->releases.n,
		  [](const pcode_release &a, const pcode_release &b) { return a.insn < b.insn || (a.insn == b.insn && a.var < b.var); });
	return true;
}
