// The verifier of translated code: every instruction of a function, reachable
// or not, checked once against its row of the instruction table
// (exec/opcode.h) and the function's frame, before either mode runs it. What
// it checks, the interpreter and the code generator take as given: a defined
// opcode in its arg mode, an instruction that ends inside the code, frame
// slots inside the frame whose declared types fit the operand's kind, flags
// words without bits the translator never writes, jumps onto instruction
// starts, indexes inside the local directory, the types and the constant
// pool, and variable parts that end where the instruction does.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "base/mem_al.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/opcode-name.h"
#include "exec/opcode.h"
#include "load/pcode.h"

namespace {

struct verifier {
	const data_function *f;
	const code_t *code;
	uint32_t size;		// code words
	uint32_t n_slots;	// frame slots below the header
	uint32_t n_types;
	uint8_t *starts;	// per code word: an instruction starts there
	uint32_t *targets;	// jump targets, in bytes
	size_t n_targets, cap_targets;
	// The instruction being checked.
	uint32_t at;
	unsigned opcode;
	const opcode_layout *row;
	// A refusal: its text, and where the check resumes to report it.
	char why[200];
	jmp_buf refused;
	bool calls_only;	// the call walk: the rest was checked at translation
};

[[noreturn]] void refuse(verifier &v, const char *what, unsigned long a = 0, unsigned long b = 0)
{
	const char *name = v.row && v.row->layout ? decode_opcode(v.opcode, true) : nullptr;
	char msg[120];
	snprintf(msg, sizeof msg, what, a, b);
	snprintf(v.why, sizeof v.why, "verify(%s): the instruction at word %lu (%s): %s",
		 v.f->function_name ? v.f->function_name : "?", (unsigned long)v.at, name ? name : "no opcode", msg);
	longjmp(v.refused, 1);
}

// A field of `words` code words at p (an index), inside the code.
void need(verifier &v, uint32_t p, uint64_t words)
{
	if ((uint64_t)p + words > v.size)
		refuse(v, "it runs past the end of the code");
}

uint32_t u32_at(verifier &v, uint32_t p)
{
	need(v, p, 2);
	return code_get_u32(v.code + p);
}

// Slots a value of the slot's declared type spans.
uint32_t slot_span(const type *t)
{
	return TYPE_TAG_IS_FLAT(t->tag) ? (t->size + 3u) / 4u : 1u;
}

const type *slot_of(verifier &v, uint32_t slot)
{
	if (slot >= v.n_slots)
		refuse(v, "slot %lu is outside the frame of %lu slots", slot, v.n_slots);
	const type *t = v.f->slot_types[slot];
	if (!t)
		refuse(v, "slot %lu holds no variable", slot);
	if (slot_span(t) > v.n_slots - slot)
		refuse(v, "the value in slot %lu runs past the frame", slot);
	return t;
}

bool flat_of_size(const type *t, unsigned size)
{
	return TYPE_TAG_IS_FLAT(t->tag) && t->size == size;
}

// One operand of kind k with value x.
void operand(verifier &v, char k, uint32_t x)
{
	if (v.calls_only)
		return;
	switch (k) {
	case 'f':
		if (x & ~(uint32_t)v.row->flags_mask)
			refuse(v, "flags %#lx outside %#lx", x, v.row->flags_mask);
		return;
	case 'k':
	case 'c':
	case 'z':
		return;
	case 'o': {
		size_t pool = data_function_constant_pool_offset(v.f->local_directory_size);
		unsigned size = type_builtin[v.row->block_tag].size;
		if (x < pool || (uint64_t)x + size > pool + (uint64_t)v.f->constant_pool_size)
			refuse(v, "constant offset %lu is outside the constant pool", x);
		return;
	}
	case 'x':
		if (x >= v.f->local_directory_size)
			refuse(v, "function %lu is outside the local directory of %lu", x, v.f->local_directory_size);
		return;
	case 'y':
		if (x >= v.n_types)
			refuse(v, "type %lu is outside the function's %lu types", x, v.n_types);
		return;
	default:
		break;
	}
	const type *t = slot_of(v, x);
	bool ok;
	switch (k) {
	case 'T':
	case 't':
		ok = flat_of_size(t, type_builtin[v.row->block_tag].size);
		break;
	case 'B':
	case 'b':
		ok = flat_of_size(t, type_builtin[TYPE_TAG_BOOL].size);
		break;
	case 'I':
	case 'i':
		ok = flat_of_size(t, 4);
		break;
	case '1':
	case '2':
	case '3':
	case '4':
		ok = flat_of_size(t, type_builtin[TYPE_TAG_REAL + (unsigned)(k - '1')].size);
		break;
	case 'Q':
	case 'q':
		ok = TYPE_TAG_IS_FLAT(t->tag);
		break;
	default:	// 'A', 'a'
		ok = true;
		break;
	}
	if (!ok)
		refuse(v, "slot %lu has a variable of type %lu, not of the operand's kind", x, t->tag);
}

// Checkpoint numbers index the machine-code entry points: each a step from
// the first, at most one per code word, and none twice.
void checkpoint(verifier &v, uint32_t number)
{
	uint32_t index = (number - CHECKPOINT_FIRST) / CHECKPOINT_STEP;
	if (number < CHECKPOINT_FIRST || (number - CHECKPOINT_FIRST) % CHECKPOINT_STEP || index >= v.size)
		refuse(v, "invalid checkpoint number %lu", number);
	if (v.starts[index] & 2)
		refuse(v, "checkpoint %lu appears twice", number);
	v.starts[index] |= 2;
}

void add_target(verifier &v, int64_t byte)
{
	// The end of the code is a target too: a label may close the code
	// (the flow check refuses a module function whose paths run off it).
	if (byte < 0 || byte > 2 * (int64_t)v.size || (byte & 1))
		refuse(v, "a jump leads to byte %ld, outside the code", (unsigned long)byte);
	if (v.n_targets == v.cap_targets) {
		size_t cap = v.cap_targets ? 2 * v.cap_targets : v.size / 4 + 16;
		auto *t = static_cast<uint32_t *>(mem_realloc(v.targets, cap * sizeof(uint32_t), nullptr));
		v.targets = t;
		v.cap_targets = cap;
	}
	v.targets[v.n_targets++] = (uint32_t)byte;
}

// Reads an operand of arg mode m at word p: a single or one half of a pair.
uint32_t single_at(verifier &v, uint32_t p, unsigned m)
{
	need(v, p, opcode_single_bytes(m) / 2);
	return m == 2 ? code_get_u32(v.code + p) : v.code[p];
}

void pair_at(verifier &v, uint32_t p, unsigned m, uint32_t *x, uint32_t *y)
{
	need(v, p, opcode_pair_bytes(m) / 2);
	if (m == 0) {
		*x = v.code[p] & 0xff;
		*y = v.code[p] >> 8;
	} else if (m == 1) {
		*x = v.code[p];
		*y = v.code[p + 1];
	} else {
		*x = code_get_u32(v.code + p);
		*y = code_get_u32(v.code + p + 2);
	}
}

// An element of an array held in the frame goes into a flat variable only
// of the element's size (a boxed one takes it boxed).
void frame_array_load(verifier &v, uint32_t array, uint32_t dst)
{
	const type *at = v.f->slot_types[array], *dt = v.f->slot_types[dst];
	if (at->tag == TYPE_TAG_FLAT_ARRAY && TYPE_TAG_IS_FLAT(dt->tag) && type_def_flat_array(at)->element->size != dt->size)
		refuse(v, "an element of %lu bytes loaded into a variable of %lu", type_def_flat_array(at)->element->size, dt->size);
}

// What a call's variable part holds, for the check against the callee.
struct call_site {
	bool is_call;		// a call (else a function reference built by LOAD_FN)
	uint32_t fn_index;	// local directory index, or -1 for an indirect call
	uint32_t n_args, n_results;
};

// The variable part of an instruction starting at word p; returns the word
// after the instruction.
uint32_t tail(verifier &v, char kind, uint32_t p, unsigned m, const uint32_t *counts, unsigned n_counts, uint32_t last_u32)
{
	uint32_t x, y;
	auto slots = [&](uint64_t n, char k) {
		for (uint64_t i = 0; i < n; i++) {
			operand(v, k, single_at(v, p, m));
			p += opcode_single_bytes(m) / 2;
		}
	};
	auto pairs = [&](uint64_t n, uint32_t mask) {
		need(v, p, n * (opcode_pair_bytes(m) / 2));
		for (uint64_t i = 0; i < n; i++) {
			pair_at(v, p, m, &x, &y);
			operand(v, 'A', x);
			if (y & ~mask)
				refuse(v, "entry flags %#lx outside %#lx", y, mask);
			p += opcode_pair_bytes(m) / 2;
		}
	};
	switch (kind) {
	case 'L':	// n words of a long integer
		need(v, p, last_u32);
		return p + last_u32;
	case 'S':	// [n] slots
		slots(counts[n_counts - 1], 'A');
		return p;
	case 'A':	// argument pairs
		pairs(counts[0], ARG_FLAG_FREE | ARG_FLAG_BORROW | ARG_FLAG_MOVE);
		return p;
	case 'C': {	// argument pairs, the flat mask, the results
		pairs(counts[0], ARG_FLAG_FREE | ARG_FLAG_BORROW | ARG_FLAG_MOVE);
		need(v, p, 1 + (uint64_t)counts[1] * CALL_RESULT_ENTRY_WORDS);
		p++;
		for (uint32_t i = 0; i < counts[1]; i++, p += CALL_RESULT_ENTRY_WORDS) {
			operand(v, 'a', code_get_u32(v.code + p));
			if (v.code[p + 2] > 1)
				refuse(v, "result %lu has flat flag %lu", i, v.code[p + 2]);
		}
		return p;
	}
	case 'R':	// one pair per return value
		pairs(v.f->n_return_values, RETURN_FLAG_MOVE | RETURN_FLAG_LEFT_FLAT);
		return p;
	case 'E':	// n entries (slot, flags), flagged as call arguments
		pairs(counts[n_counts - 1], ARG_FLAG_FREE | ARG_FLAG_BORROW | ARG_FLAG_MOVE);
		return p;
	case 'B':	// n bytes, two a word
		need(v, p, ((uint64_t)counts[n_counts - 1] + 1) / 2);
		return p + (counts[n_counts - 1] + 1) / 2;
	case 'U':	// n u32 values
	case 'O':
		need(v, p, 2 * (uint64_t)counts[n_counts - 1]);
		return p + 2 * counts[n_counts - 1];
	case 'I': {	// output and input slots, then parameters
		unsigned n_out = v.code[p - 2] >> 8, n_in = v.code[p - 1] & 0xff, n_params = v.code[p - 1] >> 8;
		need(v, p, 2 * ((uint64_t)n_out + n_in + n_params));
		for (unsigned i = 0; i < n_out + n_in; i++, p += 2)
			operand(v, i < n_out ? 'a' : 'A', code_get_u32(v.code + p));
		return p + 2 * n_params;
	}
	case 'T':	// steps (kind | flags, index) [aux], up to the one marked last
		for (;;) {
			pair_at(v, p, m, &x, &y);
			p += opcode_pair_bytes(m) / 2;
			uint32_t aux = single_at(v, p, m);
			p += opcode_single_bytes(m) / 2;
			unsigned k = x & STRUCTURED_KIND_MASK;
			if (k < STRUCTURED_RECORD || k > STRUCTURED_ARRAY ||
			    (x & ~(uint32_t)(STRUCTURED_KIND_MASK | STRUCTURED_FLAG_MOVED | STRUCTURED_FLAG_LAST)))
				refuse(v, "a structured step of kind and flags %#lx", x);
			if (k == STRUCTURED_RECORD)
				operand(v, 'y', aux);
			if (k == STRUCTURED_ARRAY)
				operand(v, 'A', y);
			if (x & STRUCTURED_FLAG_LAST)
				return p;
		}
	default:
		refuse(v, "no rule for its variable part");
	}
}

// Checks the instruction at v.at; returns the word after it. A call site is
// reported through *site (fn_index -1 and no call when it is none).
uint32_t instruction(verifier &v, call_site *site)
{
	site->is_call = false;
	site->fn_index = (uint32_t)-1;
	v.opcode = v.code[v.at];
	v.row = opcode_layout_of(v.opcode);
	if (!v.row->layout)
		refuse(v, "opcode %#lx is not defined", v.opcode);
	unsigned m = opcode_arg_mode(v.opcode);
	uint32_t p = v.at + 1;
	uint32_t counts[4];
	unsigned n_counts = 0;
	uint32_t last_u32 = 0;
	int64_t start_byte = 2 * (int64_t)v.at;
	const char *l = v.row->layout;
	uint32_t ops[8];	// the operands of the fixed part, in order
	unsigned n_ops = 0;
	int64_t jumps[2];
	unsigned n_jumps = 0;
	bool backward = false;
	uint32_t back = 0;
	for (; *l; l++) {
		uint32_t x, y;
		switch (*l) {
		case '(':
			pair_at(v, p, m, &x, &y);
			p += opcode_pair_bytes(m) / 2;
			if (l[1] == 'c')
				counts[n_counts++] = x;
			if (l[2] == 'c')
				counts[n_counts++] = y;
			if (l[1] == 'x')
				site->fn_index = x;
			if (l[2] == 'x')
				site->fn_index = y;
			operand(v, l[1], x);
			operand(v, l[2], y);
			ops[n_ops++] = x;
			ops[n_ops++] = y;
			l += 3;
			break;
		case '[':
			x = single_at(v, p, m);
			p += opcode_single_bytes(m) / 2;
			if (l[1] == 'c')
				counts[n_counts++] = x;
			if (l[1] == 'x')
				site->fn_index = x;
			operand(v, l[1], x);
			ops[n_ops++] = x;
			l += 2;
			break;
		case 'v':
			need(v, p, opcode_ldc_words[v.row->block_tag < 8 ? v.row->block_tag / 2 : v.row->block_tag - 8]);
			p += opcode_ldc_words[v.row->block_tag < 8 ? v.row->block_tag / 2 : v.row->block_tag - 8];
			break;
		case 'h':
			need(v, p, 1);
			p++;
			break;
		case 'u':
			need(v, p, 1);
			back = v.code[p++];
			backward = true;
			break;
		case 'j':
			jumps[n_jumps++] = (int32_t)u32_at(v, p);
			p += 2;
			break;
		case 'w':
		case 'N':
			last_u32 = u32_at(v, p);
			if (v.opcode % OPCODE_MODE_MULT == OPCODE_CHECKPOINT && !v.calls_only)
				checkpoint(v, last_u32);
			if (*l == 'N')
				counts[n_counts++] = last_u32;
			p += 2;
			break;
		case 'S':
			operand(v, 'a', u32_at(v, p));
			p += 2;
			break;
		case 'X':
			operand(v, 'x', u32_at(v, p));
			p += 2;
			break;
		case '*':
			p = tail(v, l[1], p, m, counts, n_counts, last_u32);
			l++;
			break;
		}
	}
	if (!v.calls_only) {
		if (v.opcode % OPCODE_MODE_MULT == OPCODE_ARRAY_LOAD)
			frame_array_load(v, ops[0], ops[2]);
		for (unsigned i = 0; i < n_jumps; i++)
			add_target(v, 2 * (int64_t)p + jumps[i]);
		if (backward)
			add_target(v, start_byte - back);
	}
	// (n_args, n_results): a call; (n_args, result): a function reference.
	const char *lay = v.row->layout;
	if (lay[0] == '(' && lay[1] == 'c') {
		site->is_call = lay[2] == 'c';
		site->n_args = counts[0];
		site->n_results = site->is_call ? counts[1] : 1;
	}
	return p;
}

template <typename F>
void walk(verifier &v, F &&each)
{
	for (v.at = 0; v.at < v.size;) {
		v.starts[v.at] |= 1;
		call_site site;
		uint32_t next = instruction(v, &site);
		each(site);
		v.at = next;
	}
}

void verifier_init(verifier &v, const data *fn)
{
	memset(&v, 0, sizeof v);
	v.f = da(fn, function);
	v.code = v.f->code;
	v.size = v.f->code_size;
	v.n_slots = v.f->frame_slots - FRAME_HEADER_SLOTS;
	v.n_types = v.f->types_ptr ? da(pointer_get_data(v.f->types_ptr), function_types)->n_types : 0;
}

} // namespace

bool pcode_verify_check(const struct data *fn, char *why, size_t why_size)
{
	verifier v;
	verifier_init(v, fn);
	v.starts = static_cast<uint8_t *>(mem_calloc(v.size + 1, nullptr));
	bool ok = !setjmp(v.refused);
	if (ok) {
		walk(v, [](const call_site &) {});
		v.starts[v.size] |= 1;
		for (size_t i = 0; i < v.n_targets; i++)
			if (!(v.starts[v.targets[i] / 2] & 1)) {
				v.at = v.targets[i] / 2;
				v.row = nullptr;
				refuse(v, "a jump leads here, into the middle of an instruction");
			}
		// Each argument in a slot of its own.
		v.at = 0;
		v.row = nullptr;
		for (uint32_t i = 0; i < v.f->n_arguments; i++) {
			uint32_t s = v.f->args[i].slot;
			if (s >= v.n_slots)
				refuse(v, "argument %lu is outside the frame", i);
			for (uint32_t j = 0; j < i; j++)
				if (v.f->args[j].slot == s)
					refuse(v, "arguments %lu and %lu share their slot", j, i);
		}
	} else {
		snprintf(why, why_size, "%s", v.why);
	}
	mem_free(v.starts);
	if (v.targets)
		mem_free(v.targets);
	return ok;
}

void pcode_verify_function(const struct data *fn)
{
	char why[200];
	if (!pcode_verify_check(fn, why, sizeof why))
		pcode_damaged("%s", why);
}

void pcode_verify_calls(const struct data *fn, struct data *const *callees)
{
	verifier v;
	verifier_init(v, fn);
	v.calls_only = true;
	v.starts = static_cast<uint8_t *>(mem_calloc(v.size + 1, nullptr));
	if (setjmp(v.refused))
		pcode_damaged("%s", v.why);
	walk(v, [&](const call_site &s) {
		if (s.fn_index == (uint32_t)-1)
			return;
		if (s.fn_index >= v.f->local_directory_size)
			refuse(v, "function %lu is outside the local directory of %lu", s.fn_index, v.f->local_directory_size);
		const data_function *c = da(callees[s.fn_index], function);
		if (s.is_call)
			u_function_check_arity(callees[s.fn_index], s.n_args, s.n_results);
		else if (s.n_args > c->n_arguments)
			refuse(v, "it curries %lu arguments of a function that takes %lu", s.n_args, c->n_arguments);
	});
	mem_free(v.starts);
	if (v.targets)
		mem_free(v.targets);
}
