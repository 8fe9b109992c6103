// The check of the processor's rules (cg-rules.h) over a compiled
// function's insn stream: a forward walk over every path that joins the
// states of the paths where they meet, repeated until the states at the
// meeting points no longer change, then once more to report.
#include "codegen/cg-rules.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/c2-x86.h"
#include "codegen/cg-opt.h"
#include "codegen/codegen.h"
#include "os/asm.h"

namespace {

// ------------------------------------------------------------ decoding

// How an insn uses one argument: read, written, kept only in part (the
// old value of a register written narrow, not a read), not executed at all.
enum use_t : uint8_t { USE_READ, USE_WRITE, USE_KEPT, USE_NONE };

struct arg_use {
	const uint8_t *arg;
	use_t use;
	uint8_t width; // bytes
};

struct insn_info {
	const uint8_t *p; // the insn word in the stream
	uint32_t word;
	uint32_t label;   // of LABEL, JMP, JMP_COND
	uint32_t address; // machine-code offset
	uint32_t length;  // machine-code bytes
	uint8_t n;
	bool unknown_memory; // string operations: memory the check cannot follow
	arg_use a[5];
};

const char *insn_name_of(unsigned op)
{
	const insn_form *f = insn_form_of(op);
	return f ? f->name : "?";
}

uint32_t read_u32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// The argument uses of the insn at p, by the roles of its form's operands.
void decode(const uint8_t *p, insn_info *in)
{
	memset(in, 0, sizeof *in);
	in->p = p;
	in->word = read_u32(p);
	const insn_form *form = insn_form_of(insn_opcode(in->word));
	if (!form)
		internal(file_line, "cg_rules_check: invalid insn %08lx", (unsigned long)in->word);
	const insn_form &f = *form;
	unsigned n = opt_size_bytes(insn_op_size(in->word));
	const uint8_t *a = p + 4;
	if (f.effects & FORM_LABEL) {
		in->label = read_u32(a);
		a += 4;
	}
	in->unknown_memory = (f.effects & FORM_STRING) != 0;
	for (unsigned k = 0; k < f.n; k++) {
		arg_use u = {a, USE_READ, (uint8_t)insn_form_width(f, k, n)};
		switch (f.role[k]) {
		case FORM_ROLE_WRITE:
			u.use = USE_WRITE;
			break;
		case FORM_ROLE_KEPT:
			u.use = USE_KEPT;
			break;
		case FORM_ROLE_NONE:
			u.use = USE_NONE;
			break;
		}
		in->a[in->n++] = u;
		a += arg_size(*a);
	}
}

bool is_gpr(uint8_t r) { return r < 8; }
bool is_xmm_reg(uint8_t r) { return r >= R_XMM0 && r < R_XMM0 + 8; }

// --------------------------------------------------------------- text

void add_text(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void add_text(char *buf, size_t cap, const char *fmt, ...)
{
	size_t len = strlen(buf);
	if (len + 1 >= cap)
		return;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf + len, cap - len, fmt, ap);
	va_end(ap);
}

void reg_text(char *buf, size_t cap, uint8_t r)
{
	static const char *const gpr[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
	if (is_gpr(r))
		add_text(buf, cap, "%s", gpr[r]);
	else if (reg_is_xmm(r))
		add_text(buf, cap, "xmm%u", r - R_XMM0);
	else if (reg_is_x87(r))
		add_text(buf, cap, "st%u", r - R_ST0);
	else if (reg_is_mask(r))
		add_text(buf, cap, "k%u", r - R_K0);
	else
		add_text(buf, cap, "r%02x", r);
}

void arg_text(char *buf, size_t cap, const uint8_t *a)
{
	uint8_t t = a[0];
	if (t < ARG_SHIFTED_REGISTER) {
		reg_text(buf, cap, t);
		return;
	}
	int64_t off = arg_offset(a, arg_size(t));
	const arg_kind &k = arg_kind_of(t);
	if (t == ARG_IMM) {
		add_text(buf, cap, "%lld", (long long)off);
		return;
	}
	if (!arg_is_address(a)) {
		add_text(buf, cap, "?%02x", t);
		return;
	}
	if (!k.base && !k.index) {
		add_text(buf, cap, "[0x%llx]", (unsigned long long)off);
		return;
	}
	add_text(buf, cap, "[");
	if (k.base)
		reg_text(buf, cap, a[k.base]);
	if (k.base && k.index)
		add_text(buf, cap, "+");
	if (k.index) {
		reg_text(buf, cap, a[k.index]);
		if (k.scale)
			add_text(buf, cap, "*%u", 1u << k.scale);
	}
	if (off)
		add_text(buf, cap, "%+lld", (long long)off);
	add_text(buf, cap, "]");
}

void insn_text(char *buf, size_t cap, const insn_info &in, const uint8_t *mcode)
{
	add_text(buf, cap, "+0x%x", in.address);
	for (uint32_t i = 0; i < in.length && i < 12; i++)
		add_text(buf, cap, "%s%02x", i ? "" : " ", mcode[in.address + i]);
	unsigned op = insn_opcode(in.word);
	add_text(buf, cap, " (%s.%u", insn_name_of(op), opt_size_bytes(insn_op_size(in.word)));
	for (unsigned i = 0; i < in.n; i++) {
		add_text(buf, cap, i ? ", " : " ");
		arg_text(buf, cap, in.a[i].arg);
	}
	add_text(buf, cap, ")");
}

// -------------------------------------------------------------- state

// What an access's address is relative to: the frame (EBP, followed as the
// code moves it), an absolute address, or register values that hold since
// the last point where paths meet.
#define BASE_FRAME    1u
#define BASE_ABSOLUTE 2u
#define BASE_SEGMENT  3u // + segment register: 3-8
#define BASE_FIRST_ID 16u

struct mem_key {
	uint32_t base, index;
	uint8_t scale;
	bool operator==(const mem_key &o) const { return base == o.base && index == o.index && scale == o.scale; }
};

struct pending_store {
	mem_key key;
	int64_t offset;
	uint16_t width;
	int32_t stamp; // the state's clock when it was made
	uint32_t origin;
};

#define MAX_STORES 48

// A general register's partial-write state.
#define PART_FULL   0
#define PART_NARROW 1 // low bytes written, the rest kept
#define PART_ZERO   2 // a zero idiom wrote it: narrow writes after it are harmless

struct state {
	bool reached;
	uint8_t n_stores;
	int32_t clock; // insns executed; 0 at the label a state was taken from
	uint32_t reg_id[8];
	int64_t reg_delta[8];
	uint8_t part[8];
	uint8_t part_width[8];
	uint32_t part_origin[8];
	uint16_t written; // registers written in this straight run: bit r (general), 8 + i (XMMi)
	bool upper_dirty;
	uint32_t upper_origin;
	uint8_t self_tested; // self-call words whose test sent the code here
	bool cmp_word_valid;
	uint32_t cmp_word; // the last insn compared the frame's call word with this
	bool flag_test_valid;
	int64_t flag_tested; // the processor's flags compare this frame flag byte with 0
	pending_store stores[MAX_STORES]; // last: copies take the first n_stores
};

// The insns executed since the store; the store counts while this is at
// most CG_RULES_WINDOW.
int32_t age_of(const state *s, const pending_store &e)
{
	return s->clock - e.stamp;
}

bool recent(const state *s, const pending_store &e)
{
	return age_of(s, e) <= CG_RULES_WINDOW;
}

void copy_state(state *to, const state *from)
{
	memcpy((void *)to, (const void *)from, offsetof(state, stores) + from->n_stores * sizeof(pending_store));
}

struct checker {
	cg_context *ctx;
	insn_info *insns;
	size_t n_insns;
	uint8_t *mcode;
	// States only for the labels a path can join at (merge labels, jump
	// targets, entries): a state is 2 KiB and most labels are none of these.
	uint32_t *state_index; // per label
	state *label_states;
	uint32_t next_id;
	bool changed;
	bool out_of_memory;
	growable<uint64_t> seen;           // rule, insn, other insn
	growable<cg_rule_violation> found; // in this pass
	bool avx;
	int64_t flag_bytes; // the frame's flag bytes: offsets 0 to this
};

void fresh_registers(checker *c, state *s, uint32_t salt)
{
	for (unsigned r = 0; r < 8; r++) {
		s->reg_id[r] = r == R_BP ? BASE_FRAME : BASE_FIRST_ID + salt * 8 + r;
		s->reg_delta[r] = 0;
	}
	(void)c;
}

// Notes a violation of the pass, once per pair of instructions.
void violation(checker *c, cg_rule rule, uint32_t at, uint32_t other, const char *why)
{
	uint64_t tag = (uint64_t)rule << 58 | (uint64_t)at << 29 | other;
	for (size_t i = 0; i < c->seen.n; i++)
		if (c->seen.p[i] == tag)
			return;
	static const char *const names[] = {"", "store forwarding", "partial register", "upper vector state",
					    "false dependence", "indirect jump"};
	cg_rule_violation v;
	v.rule = rule;
	v.address = c->insns[at].address;
	v.other_address = c->insns[other].address;
	v.text[0] = 0;
	add_text(v.text, sizeof v.text, "%s: ", names[rule]);
	insn_text(v.text, sizeof v.text, c->insns[at], c->mcode);
	if (other != at) {
		add_text(v.text, sizeof v.text, " <- ");
		insn_text(v.text, sizeof v.text, c->insns[other], c->mcode);
	}
	add_text(v.text, sizeof v.text, ": %s", why);
	if (!c->seen.push(tag, &c->ctx->cg_error) || !c->found.push(v, &c->ctx->cg_error))
		c->out_of_memory = true;
}

// The key and offset of a memory argument; false for a register, an
// immediate, or an address the check cannot follow.
bool mem_of(const state *s, const uint8_t *a, mem_key *k, int64_t *off)
{
	const arg_kind &kind = arg_kind_of(a[0]);
	if (!arg_is_address(a) || kind.advances)
		return false;
	*k = {0, 0, 0};
	*off = arg_offset(a, arg_size(a[0]));
	if (!kind.base && !kind.index) {
		k->base = BASE_ABSOLUTE;
		return true;
	}
	auto id_of = [&](uint8_t r, int64_t scale) {
		if (reg_is_segment(r))
			return BASE_SEGMENT + (uint32_t)(r - R_ES);
		*off += s->reg_delta[r & 7] * scale;
		return s->reg_id[r & 7];
	};
	if (kind.base)
		k->base = id_of(a[kind.base], 1);
	if (kind.index) {
		k->scale = kind.scale;
		k->index = id_of(a[kind.index], 1 << k->scale);
	}
	return true;
}

// A load forwards from the store when it lies inside it: at its start, or
// inside one aligned 8-byte half of a wider store.
bool forwards(const pending_store &st, int64_t off, unsigned width)
{
	if (off < st.offset || off + width > st.offset + st.width)
		return false;
	return off == st.offset || st.width <= 8 || (off - st.offset) / 8 == (off + width - 1 - st.offset) / 8;
}

void check_load(checker *c, state *s, uint32_t at, const uint8_t *a, unsigned width)
{
	mem_key k;
	int64_t off;
	if (!mem_of(s, a, &k, &off))
		return;
	for (unsigned i = 0; i < s->n_stores; i++) {
		const pending_store &e = s->stores[i];
		if (!(e.key == k) || e.offset >= off + width || off >= e.offset + e.width || !recent(s, e))
			continue;
		// e matters where no younger store covers the bytes it shares with the load.
		int64_t lo = e.offset > off ? e.offset : off;
		int64_t hi = e.offset + e.width < off + width ? e.offset + e.width : off + width;
		bool youngest = false;
		for (int64_t b = lo; b < hi && !youngest; b++) {
			bool covered = false;
			for (unsigned j = 0; j < s->n_stores && !covered; j++) {
				const pending_store &y = s->stores[j];
				covered = j != i && y.stamp > e.stamp && y.key == k && y.offset <= b && b < y.offset + y.width;
			}
			youngest = !covered;
		}
		if (!youngest || forwards(e, off, width))
			continue;
		char why[160];
		snprintf(why, sizeof why, "a %u-byte load at %+lld over a %u-byte store at %+lld, %d insns before",
			 width, (long long)off, e.width, (long long)e.offset, age_of(s, e));
		violation(c, CG_RULE_STORE_FORWARD, at, e.origin, why);
	}
}

void add_store(state *s, uint32_t at, const uint8_t *a, unsigned width)
{
	mem_key k;
	int64_t off;
	if (!mem_of(s, a, &k, &off))
		return;
	unsigned j = 0;
	for (unsigned i = 0; i < s->n_stores; i++) {
		const pending_store &e = s->stores[i];
		if (!(e.key == k && e.offset >= off && e.offset + e.width <= off + width) && recent(s, e))
			s->stores[j++] = e;
	}
	s->n_stores = (uint8_t)j;
	if (s->n_stores == MAX_STORES) {
		unsigned oldest = 0;
		for (unsigned i = 1; i < s->n_stores; i++)
			if (s->stores[i].stamp < s->stores[oldest].stamp)
				oldest = i;
		s->stores[oldest] = s->stores[--s->n_stores];
	}
	s->stores[s->n_stores++] = {k, off, (uint16_t)width, s->clock, at};
}

// Drops the stores whose address no longer means what it meant.
void drop_stores(state *s, bool (*gone)(const pending_store &, uint32_t), uint32_t arg)
{
	unsigned j = 0;
	for (unsigned i = 0; i < s->n_stores; i++)
		if (!gone(s->stores[i], arg))
			s->stores[j++] = s->stores[i];
	s->n_stores = (uint8_t)j;
}

// Whether the store wrote a byte of the frame slot at slot_offset.
bool overlaps_slot(const pending_store &e, int64_t slot_offset)
{
	return e.key == mem_key{BASE_FRAME, 0, 0} && e.offset < slot_offset + 4 && slot_offset < e.offset + e.width;
}

bool uses_id(const pending_store &e, uint32_t id) { return e.key.base == id || e.key.index == id; }
bool not_lasting(const pending_store &e, uint32_t) { return e.key.base >= BASE_FIRST_ID || e.key.index >= BASE_FIRST_ID; }

void read_register(checker *c, state *s, uint32_t at, uint8_t r, unsigned width)
{
	if (!is_gpr(r) || s->part[r] != PART_NARROW || width <= s->part_width[r])
		return;
	char why[80];
	snprintf(why, sizeof why, "reads %u bytes of a register whose low %u were written alone", width,
		 s->part_width[r]);
	violation(c, CG_RULE_PARTIAL_REGISTER, at, s->part_origin[r], why);
}

void read_address_registers(checker *c, state *s, uint32_t at, const uint8_t *a)
{
	if (!arg_is_address(a))
		return;
	const arg_kind &k = arg_kind_of(a[0]);
	if (k.base)
		read_register(c, s, at, a[k.base], 4);
	if (k.index)
		read_register(c, s, at, a[k.index], 4);
}

// Whether the insn writes a general register whole when it writes width bytes of it.
bool writes_whole(const insn_info &in, unsigned width)
{
	unsigned effects = insn_form_of_word(in.word).effects;
	if (effects & FORM_EXTENDS)
		return true;
	if (effects & FORM_MERGES)
		return false;
	return width >= 4;
}

void write_register(checker *c, state *s, uint32_t at, const insn_info &in, uint8_t r, unsigned width, bool zero)
{
	if (is_xmm_reg(r)) {
		s->written |= (uint16_t)(1u << (8 + r - R_XMM0));
		return;
	}
	if (!is_gpr(r))
		return;
	s->written |= (uint16_t)(1u << r);
	if (zero) {
		s->part[r] = PART_ZERO;
	} else if (writes_whole(in, width)) {
		s->part[r] = PART_FULL;
	} else if (s->part[r] != PART_ZERO) {
		s->part[r] = PART_NARROW;
		s->part_width[r] = (uint8_t)(width < 4 ? width : 1);
		s->part_origin[r] = at;
	}
	if (r == R_BP) {
		unsigned op = insn_opcode(in.word), aux = insn_aux(in.word);
		const uint8_t *src1 = in.n >= 2 ? in.a[1].arg : nullptr, *src2 = in.n >= 3 ? in.a[2].arg : nullptr;
		if (op == INSN_ALU && (aux == ALU_ADD || aux == ALU_SUB) && src1 && src1[0] == R_BP && arg_is_imm(src2)) {
			// The frame base moves: the frame's stores stay, at offsets from the new base.
			int64_t d = arg_offset(src2, 9) * (aux == ALU_SUB ? -1 : 1);
			for (unsigned i = 0; i < s->n_stores; i++)
				if (s->stores[i].key.base == BASE_FRAME)
					s->stores[i].offset -= d;
		} else {
			drop_stores(s, uses_id, BASE_FRAME);
		}
		return;
	}
	drop_stores(s, uses_id, s->reg_id[r]);
	const uint8_t *src = in.n >= 2 ? in.a[1].arg : nullptr;
	if (insn_opcode(in.word) == INSN_MOV && width == 4 && src && is_gpr(src[0]) && src[0] != R_BP) {
		s->reg_id[r] = s->reg_id[src[0]];
		s->reg_delta[r] = s->reg_delta[src[0]];
		return;
	}
	s->reg_id[r] = c->next_id++;
	s->reg_delta[r] = 0;
}

bool is_merge_label(checker *c, uint32_t label)
{
	return label < c->ctx->n_labels && (c->ctx->label_flags[label] & LABEL_REFERENCED);
}

// Joins what a path brings into a label's state (whose clock is 0 there),
// but for the stores of the slot at dropped (pointer_written) when it is
// not -1, and with the self-call tests in extra_tested.
state *label_state(checker *c, uint32_t label)
{
	return &c->label_states[c->state_index[label]];
}

void join(checker *c, uint32_t label, const state &in, int64_t dropped, uint8_t extra_tested)
{
	state *s = label_state(c, label);
	if (!in.reached)
		return;
	if (!s->reached) {
		copy_state(s, &in);
		s->self_tested |= extra_tested;
		unsigned j = 0;
		for (unsigned i = 0; i < s->n_stores; i++) {
			pending_store e = s->stores[i];
			if (not_lasting(e, 0) || !recent(&in, e) || (dropped != -1 && overlaps_slot(e, dropped)))
				continue;
			e.stamp -= in.clock;
			s->stores[j++] = e;
		}
		s->n_stores = (uint8_t)j;
		s->clock = 0;
		s->written = 0;
		s->cmp_word_valid = false;
		s->flag_test_valid = false;
		fresh_registers(c, s, label);
		c->changed = true;
		return;
	}
	for (unsigned i = 0; i < in.n_stores; i++) {
		pending_store e = in.stores[i];
		if (not_lasting(e, 0) || !recent(&in, e) || (dropped != -1 && overlaps_slot(e, dropped)))
			continue;
		e.stamp -= in.clock;
		bool merged = false;
		for (unsigned j = 0; j < s->n_stores && !merged; j++) {
			pending_store &f = s->stores[j];
			if (f.origin == e.origin && f.key == e.key && f.offset == e.offset) {
				merged = true;
				if (e.stamp > f.stamp) {
					f.stamp = e.stamp;
					c->changed = true;
				}
			}
		}
		if (!merged && s->n_stores < MAX_STORES) {
			s->stores[s->n_stores++] = e;
			c->changed = true;
		}
	}
	for (unsigned r = 0; r < 8; r++)
		if (in.part[r] == PART_NARROW && s->part[r] != PART_NARROW) {
			s->part[r] = PART_NARROW;
			s->part_width[r] = in.part_width[r];
			s->part_origin[r] = in.part_origin[r];
			c->changed = true;
		} else if (in.part[r] == PART_FULL && s->part[r] == PART_ZERO) {
			s->part[r] = PART_FULL;
			c->changed = true;
		}
	if (in.upper_dirty && !s->upper_dirty) {
		s->upper_dirty = true;
		s->upper_origin = in.upper_origin;
		c->changed = true;
	}
	uint8_t tested = in.self_tested | extra_tested;
	if ((s->self_tested & tested) != s->self_tested) {
		s->self_tested &= tested;
		c->changed = true;
	}
}

bool touches_xmm(const insn_info &in)
{
	for (unsigned i = 0; i < in.n; i++)
		if (is_xmm_reg(in.a[i].arg[0]))
			return true;
	return false;
}

unsigned self_site_of(checker *c, uint32_t word)
{
	for (unsigned k = 0; k < c->ctx->learned.n_self_sites; k++)
		if (c->ctx->learned.self_sites[k].word == word)
			return k;
	return 8;
}

// One insn: its reads are checked against the state, its writes change it.
void step(checker *c, state *s, uint32_t at)
{
	const insn_info &in = c->insns[at];
	unsigned op = insn_opcode(in.word), aux = insn_aux(in.word), size = insn_op_size(in.word);
	bool cmp_word = false;
	bool flag_test = false;
	if (op == INSN_SKIP)
		return;
	// A zero idiom reads nothing.
	bool zero = (op == INSN_ALU || op == INSN_ALU_NARROW) && (aux == ALU_XOR || aux == ALU_SUB) && in.n == 3 &&
		    in.a[0].arg[0] < ARG_SHIFTED_REGISTER && in.a[1].arg[0] == in.a[0].arg[0] &&
		    in.a[2].arg[0] == in.a[0].arg[0];
	for (unsigned i = 0; i < in.n && !zero; i++) {
		const arg_use &u = in.a[i];
		if (u.use == USE_NONE)
			continue;
		read_address_registers(c, s, at, u.arg);
		if (u.use != USE_READ)
			continue;
		if (u.arg[0] < ARG_SHIFTED_REGISTER)
			read_register(c, s, at, u.arg[0], u.width);
		else if (!in.unknown_memory)
			check_load(c, s, at, u.arg, u.width);
	}
	switch (op) {
	case INSN_RET:
		read_register(c, s, at, R_AX, 4);
		read_register(c, s, at, R_DX, 4);
		break;
	case INSN_JMP_INDIRECT:
		if (aux == 1)
			for (unsigned i = 0; i < 8 && c->ctx->return_sizes[i]; i++)
				read_register(c, s, at, c->ctx->return_regs[i], c->ctx->return_sizes[i]);
		if (aux == 1 && c->ctx->learned.n_self_sites &&
		    s->self_tested != (uint8_t)((1u << c->ctx->learned.n_self_sites) - 1))
			violation(c, CG_RULE_INDIRECT_JUMP, at, at,
				  "a return jumps indirectly before testing every call of the function by itself");
		break;
	case INSN_CMP:
		if (size == OP_SIZE_4 && in.a[0].arg[0] == ARG_ADDRESS_1 && in.a[0].arg[1] == R_BP &&
		    arg_offset(in.a[0].arg, 10) == -4 && arg_is_imm(in.a[1].arg)) {
			cmp_word = true;
			s->cmp_word = (uint32_t)arg_offset(in.a[1].arg, 9);
		}
		if (size == OP_SIZE_1 && arg_is_imm(in.a[1].arg) && !arg_offset(in.a[1].arg, 9)) {
			mem_key k;
			int64_t off;
			if (mem_of(s, in.a[0].arg, &k, &off) && k == mem_key{BASE_FRAME, 0, 0} && off >= 0 &&
			    off < c->flag_bytes) {
				flag_test = true;
				s->flag_tested = off;
			}
		}
		break;
	}
	// Rule 4.
	unsigned m = insn_merged_register(in.word, in.p + 4);
	if (m != NO_MERGED_REGISTER) {
		bool source = false;
		for (unsigned i = 1; i < in.n; i++)
			source |= in.a[i].use == USE_READ && in.a[i].arg[0] == m;
		unsigned bit = is_xmm_reg(m) ? 8 + m - R_XMM0 : m;
		if (!source && !(s->written >> bit & 1))
			violation(c, CG_RULE_FALSE_DEPENDENCE, at, at,
				  "keeps part of a register not written since the code's way in");
	}
	// Rule 3.
	bool leaves = op == INSN_RET || op == INSN_CALL_INDIRECT || op == INSN_JMP_INDIRECT;
	if (s->upper_dirty && (leaves || (touches_xmm(in) && !c->avx)))
		violation(c, CG_RULE_UPPER_STATE, at, s->upper_origin,
			  "leaves, or runs legacy SSE, with the upper vector halves dirty");
	if (op == INSN_VZEROUPPER)
		s->upper_dirty = false;
	else if (c->avx && size >= OP_SIZE_32 && size <= OP_SIZE_64 && touches_xmm(in) && !s->upper_dirty) {
		s->upper_dirty = true;
		s->upper_origin = at;
	}
	// The writes.
	if (in.unknown_memory || op == INSN_CALL_INDIRECT) {
		s->n_stores = 0;
	}
	for (unsigned i = 0; i < in.n; i++) {
		const arg_use &u = in.a[i];
		if (u.use != USE_WRITE)
			continue;
		if (u.arg[0] < ARG_SHIFTED_REGISTER) {
			// A byte multiply or divide writes AX whole.
			unsigned w = (op == INSN_MUL_L || op == INSN_DIV_L) && u.width == 1 ? 2 : u.width;
			write_register(c, s, at, in, u.arg[0], w, zero);
		} else if (!in.unknown_memory) {
			add_store(s, at, u.arg, u.width);
			mem_key k;
			int64_t off;
			if (mem_of(s, u.arg, &k, &off) && k.base == BASE_FRAME && !k.index && off < 0 && off + u.width > -4)
				s->self_tested = 0;
		}
	}
	auto clobber = [&](uint8_t r) {
		s->part[r] = PART_FULL;
		drop_stores(s, uses_id, s->reg_id[r]);
		s->reg_id[r] = c->next_id++;
		s->reg_delta[r] = 0;
	};
	unsigned effects = insn_form_of_word(in.word).effects;
	if (effects & (FORM_PUSH | FORM_POP))
		clobber(R_SP);
	if (effects & FORM_STRING) {
		clobber(R_CX);
		clobber(R_SI);
		clobber(R_DI);
	}
	switch (op) {
	case INSN_CALL_INDIRECT:
		// The runtime's code ran: a straight run of ours starts again.
		clobber(R_AX);
		clobber(R_CX);
		clobber(R_DX);
		s->written = 1u << R_AX;
		break;
	}
	s->cmp_word_valid = cmp_word;
	// A store of the tested flag byte (a move: the processor's flags stay)
	// may come between the test and its jump.
	if (!flag_test && s->flag_test_valid && op == INSN_MOV && size == OP_SIZE_1) {
		mem_key k;
		int64_t off;
		flag_test = mem_of(s, in.a[0].arg, &k, &off) && k == mem_key{BASE_FRAME, 0, 0} && off == s->flag_tested;
	}
	s->flag_test_valid = flag_test;
	s->clock++;
}

// On the way where a frame flag byte was found set, its slot holds a
// pointer, whose store (a word) was the slot's last write: the slot's older
// stores are out of the way.
void pointer_written(state *s, int64_t slot_offset)
{
	unsigned j = 0;
	for (unsigned i = 0; i < s->n_stores; i++)
		if (!overlaps_slot(s->stores[i], slot_offset))
			s->stores[j++] = s->stores[i];
	s->n_stores = (uint8_t)j;
}

// One pass over the stream; true when a label's state changed.
bool pass(checker *c)
{
	c->changed = false;
	c->seen.clear();
	c->found.clear();
	state cur;
	memset(&cur, 0, sizeof cur);
	cur.reached = true;
	fresh_registers(c, &cur, 0);
	for (uint32_t i = 0; i < c->n_insns; i++) {
		const insn_info &in = c->insns[i];
		unsigned op = insn_opcode(in.word);
		if (op == INSN_LABEL) {
			if (!is_merge_label(c, in.label))
				continue;
			join(c, in.label, cur, -1, 0);
			copy_state(&cur, label_state(c, in.label));
			continue;
		}
		if (!cur.reached)
			continue;
		bool tested = cur.cmp_word_valid;
		uint32_t word = cur.cmp_word;
		bool flag_tested = cur.flag_test_valid;
		int64_t flag = cur.flag_tested;
		step(c, &cur, i);
		if (op == INSN_JMP || op == INSN_JMP_COND) {
			unsigned k = self_site_of(c, word);
			unsigned cond = insn_aux(in.word) & 15;
			uint8_t extra_tested = 0;
			int64_t dropped = -1;
			if (op == INSN_JMP_COND && tested && cond == COND_NE && k < 8)
				extra_tested = (uint8_t)(1u << k);
			if (op == INSN_JMP_COND && flag_tested && cond == COND_NE)
				dropped = 4 * flag;
			join(c, in.label, cur, dropped, extra_tested);
			if (op == INSN_JMP_COND && flag_tested && cond == COND_E)
				pointer_written(&cur, 4 * flag);
			if (op == INSN_JMP)
				cur.reached = false;
		} else if (op == INSN_RET || op == INSN_JMP_INDIRECT) {
			cur.reached = false;
		}
	}
	return c->changed;
}

// Encodes the stream again (it encodes as it did: every jump has its
// final size) to learn where each insn lies in the machine code.
bool encode(checker *c)
{
	cg_context *ctx = c->ctx;
	// The label positions are written again; the rest is set aside.
	cg_machine_code keep = ctx->mcode;
	ctx->mcode = cg_machine_code{};
	ctx->mcode.label_positions = keep.label_positions;
	ctx->mcode.bytes = (uint8_t *)mem_alloc(0, &ctx->cg_error);
	bool ok = ctx->mcode.bytes != nullptr;
	for (size_t i = 0; i < ctx->n_labels; i++)
		ctx->mcode.label_positions[i] = -1;
	ctx->insn_in_cursor = ctx->insn_in;
	growable<insn_info> list;
	while (ok && ctx->insn_in_cursor < ctx->insn_in + ctx->insn_in_len) {
		insn_info in;
		decode(ctx->insn_in_cursor, &in);
		in.address = (uint32_t)ctx->mcode.len;
		ok = cgen_insn(ctx, insn_read_u32(ctx));
		in.length = (uint32_t)ctx->mcode.len - in.address;
		ok = ok && list.push(in, &ctx->cg_error);
	}
	if (ok) {
		for (size_t i = 0; i < ctx->mcode.n_relocations; i++)
			resolve_relocation(ctx, &ctx->mcode.relocations[i]);
		c->insns = list.p;
		c->n_insns = list.n;
		c->mcode = ctx->mcode.bytes;
	} else {
		list.release();
		if (ctx->mcode.bytes)
			mem_free(ctx->mcode.bytes);
	}
	if (ctx->mcode.relocations)
		mem_free(ctx->mcode.relocations);
	if (ctx->mcode.traps)
		mem_free(ctx->mcode.traps);
	ctx->mcode = keep;
	return ok;
}

}

long cg_rules_check(cg_context *ctx, void (*report)(void *cookie, const cg_rule_violation *v), void *cookie)
{
	checker c{};
	c.ctx = ctx;
	c.next_id = BASE_FIRST_ID + 8 * (uint32_t)ctx->n_labels + 8;
	c.avx = cpu_test_feature(CPU_FEATURE_avx);
	if (ctx->compiled_function)
		c.flag_bytes = 4 * (int64_t)cg_function(ctx)->n_bitmap_slots;
	if (!ctx->mcode.label_positions || !encode(&c))
		return -1;
	c.state_index = (uint32_t *)mem_calloc(ctx->n_labels * sizeof(uint32_t), &ctx->cg_error);
	if (!c.state_index) {
		mem_free(c.insns);
		mem_free(c.mcode);
		return -1;
	}
	// Index 0 is a state no label uses.
	uint32_t n_states = 1;
	auto needs_state = [&](uint32_t l) {
		if (l < ctx->n_labels && !c.state_index[l])
			c.state_index[l] = n_states++;
	};
	for (size_t i = 0; i < c.n_insns; i++) {
		unsigned op = insn_opcode(c.insns[i].word);
		if ((op == INSN_LABEL && is_merge_label(&c, c.insns[i].label)) || op == INSN_JMP || op == INSN_JMP_COND)
			needs_state(c.insns[i].label);
	}
	for (size_t i = 0; i < ctx->n_entries; i++)
		if (ctx->entry_records[i].entry_label)
			needs_state(ctx->entry_records[i].entry_label);
	c.label_states = (state *)mem_calloc(n_states * sizeof(state), &ctx->cg_error);
	if (!c.label_states) {
		mem_free(c.state_index);
		mem_free(c.insns);
		mem_free(c.mcode);
		return -1;
	}
	// The entries are ways in from the interpreter and from the runtime,
	// with nothing known.
	for (size_t i = 0; i < ctx->n_entries; i++) {
		uint32_t l = ctx->entry_records[i].entry_label;
		if (l && l < ctx->n_labels) {
			label_state(&c, l)->reached = true;
			fresh_registers(&c, label_state(&c, l), l);
		}
	}
	// A pass that changes no label's state found what a further one would.
	uint32_t first_id = c.next_id;
	for (unsigned n = 0; n < 64 && pass(&c); n++)
		c.next_id = first_id;
	long n_found = c.out_of_memory ? -1 : (long)c.found.n;
	for (size_t i = 0; i < c.found.n && !c.out_of_memory; i++)
		report(cookie, &c.found.p[i]);
	c.seen.release();
	c.found.release();
	mem_free(c.label_states);
	mem_free(c.state_index);
	mem_free(c.insns);
	mem_free(c.mcode);
	return n_found;
}
