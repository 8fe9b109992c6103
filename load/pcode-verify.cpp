// The verifier of translated code: every instruction of a function, reachable
// or not, checked once against its row of the instruction table
// (exec/opcode.h) and the function's frame, before either mode runs it. What
// it checks, the interpreter and the code generator take as given: a defined
// opcode in its arg mode, an instruction that ends inside the code, frame
// slots inside the frame whose declared types fit the operand's kind, flags
// words without bits the translator never writes, jumps onto instruction
// starts, indexes inside the local directory, the types and the constant
// pool, and variable parts that end where the instruction does.
//
// It runs on every function translated, so it walks the fields each opcode's
// layout was decoded into once (exec/opcode-name.h), tests the fixed part's
// end once per instruction, and reports a refusal by returning false.
#include <cstdio>
#include <cstring>

#include "base/mem_al.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/opcode-name.h"
#include "exec/opcode.h"
#include "load/pcode.h"

namespace {

// Marks per code word (and one for the end of the code).
enum : uint8_t {
	MARK_START = 1,		// an instruction starts here
	MARK_CHECKPOINT = 2,	// the checkpoint of this entry index was seen
};

// Marks and jump targets of functions up to these sizes stay on the stack.
constexpr uint32_t LOCAL_MARKS = 1024;
constexpr size_t LOCAL_TARGETS = 64;

struct verifier {
	const data_function *f;
	const code_t *code;
	uint32_t size;		// code words
	uint32_t n_slots;	// frame slots below the header
	uint32_t n_types;
	uint64_t pool_start, pool_end;	// the constant pool, in bytes of the function
	uint8_t *marks;
	uint32_t *targets;	// jump targets, in bytes
	size_t n_targets, cap_targets;
	// The instruction being checked: its word and its opcode (an undefined
	// one when the refusal concerns no instruction).
	uint32_t at;
	unsigned opcode;
	char *why;
	size_t why_size;
	uint8_t local_marks[LOCAL_MARKS];
	uint32_t local_targets[LOCAL_TARGETS];
};

// Writes the refusal's text; false, for the checks to return.
[[gnu::cold, gnu::noinline]] bool refuse(verifier &v, const char *what, unsigned long a = 0, unsigned long b = 0)
{
	const char *name = decode_opcode(v.opcode, true);
	char msg[120];
	snprintf(msg, sizeof msg, what, a, b);
	snprintf(v.why, v.why_size, "verify(%s): the instruction at word %lu (%s): %s",
		 v.f->function_name ? v.f->function_name : "?", (unsigned long)v.at, name ? name : "no opcode", msg);
	return false;
}

// A field of `words` code words at p (an index), inside the code.
inline bool need(verifier &v, uint32_t p, uint64_t words)
{
	if ((uint64_t)p + words > v.size) [[unlikely]]
		return refuse(v, "it runs past the end of the code");
	return true;
}

// Slots a value of the slot's declared type spans.
inline uint32_t slot_span(const type *t)
{
	return TYPE_TAG_IS_FLAT(t->tag) ? (t->size + 3u) / 4u : 1u;
}

inline bool flat_of_size(const type *t, unsigned size)
{
	return TYPE_TAG_IS_FLAT(t->tag) && t->size == size;
}

// The slot of an operand, when it holds a variable whose value lies inside
// the frame; null otherwise.
inline const type *slot_at(const verifier &v, uint32_t slot)
{
	if (slot >= v.n_slots) [[unlikely]]
		return nullptr;
	const type *t = v.f->slot_types[slot];
	// A boxed value spans one slot; a flat one, size / 4 rounded up.
	if (!t || ((t->size + 3u) / 4u > v.n_slots - slot && TYPE_TAG_IS_FLAT(t->tag))) [[unlikely]]
		return nullptr;
	return t;
}

// Whether the variable in a slot fits the operand kind k, of an instruction
// of row d (null for the operands of a variable part, which are of kind A).
inline bool slot_fits(const type *t, char k, const opcode_fields *d)
{
	switch (k) {
	case 'A':
	case 'a':
		return true;
	case 'Q':
	case 'q':
		return TYPE_TAG_IS_FLAT(t->tag);
	default:
		return flat_of_size(t, type_builtin[opcode_kind_type_tag(k, d->block_tag)].size);
	}
}

// Whether an index operand (k: o x y) lies inside what it indexes.
inline bool index_fits(const verifier &v, char k, uint32_t x, const opcode_fields *d)
{
	switch (k) {
	case 'o':
		return x >= v.pool_start && (uint64_t)x + type_builtin[d->block_tag].size <= v.pool_end;
	case 'x':
		return x < v.f->local_directory_size;
	default:	// 'y'
		return x < v.n_types;
	}
}

// The refusal of operand x of kind k, which failed its check.
[[gnu::cold, gnu::noinline]] bool refuse_operand(verifier &v, const opcode_fields *d, char k, uint32_t x)
{
	switch (k) {
	case 'f':
		return refuse(v, "flags %#lx outside %#lx", x, d->flags_mask);
	case 'o':
		return refuse(v, "constant offset %lu is outside the constant pool", x);
	case 'x':
		return refuse(v, "function %lu is outside the local directory of %lu", x, v.f->local_directory_size);
	case 'y':
		return refuse(v, "type %lu is outside the function's %lu types", x, v.n_types);
	default:
		break;
	}
	if (x >= v.n_slots)
		return refuse(v, "slot %lu is outside the frame of %lu slots", x, v.n_slots);
	const type *t = v.f->slot_types[x];
	if (!t)
		return refuse(v, "slot %lu holds no variable", x);
	if (slot_span(t) > v.n_slots - x)
		return refuse(v, "the value in slot %lu runs past the frame", x);
	return refuse(v, "slot %lu has a variable of type %lu, not of the operand's kind", x, t->tag);
}

// Operand x of kind k (a slot or an index) of a variable part.
inline bool operand(verifier &v, char k, uint32_t x)
{
	bool ok;
	if (k == 'x' || k == 'y') {
		ok = index_fits(v, k, x, nullptr);
	} else {
		const type *t = slot_at(v, x);
		ok = t && slot_fits(t, k, nullptr);
	}
	return ok || refuse_operand(v, nullptr, k, x);
}

// Checkpoint numbers index the machine-code entry points: each a step from
// the first, at most one per code word, and none twice.
bool checkpoint(verifier &v, uint32_t number)
{
	uint32_t index = (number - CHECKPOINT_FIRST) / CHECKPOINT_STEP;
	if (number < CHECKPOINT_FIRST || (number - CHECKPOINT_FIRST) % CHECKPOINT_STEP || index >= v.size)
		return refuse(v, "invalid checkpoint number %lu", number);
	if (v.marks[index] & MARK_CHECKPOINT)
		return refuse(v, "checkpoint %lu appears twice", number);
	v.marks[index] |= MARK_CHECKPOINT;
	return true;
}

bool add_target(verifier &v, int64_t byte)
{
	// The end of the code is a target too: a label may close the code
	// (the flow check refuses a module function whose paths run off it).
	if (byte < 0 || byte > 2 * (int64_t)v.size || (byte & 1)) [[unlikely]]
		return refuse(v, "a jump leads to byte %ld, outside the code", (unsigned long)byte);
	if (v.n_targets == v.cap_targets) [[unlikely]] {
		size_t cap = 2 * v.cap_targets;
		auto *t = static_cast<uint32_t *>(mem_alloc(cap * sizeof(uint32_t), nullptr));
		memcpy(t, v.targets, v.n_targets * sizeof(uint32_t));
		if (v.targets != v.local_targets)
			mem_free(v.targets);
		v.targets = t;
		v.cap_targets = cap;
	}
	v.targets[v.n_targets++] = (uint32_t)byte;
	return true;
}

// An element of an array held in the frame goes into a flat variable only
// of the element's size (a boxed one takes it boxed).
bool frame_array_load(verifier &v, uint32_t array, uint32_t dst)
{
	const type *at = v.f->slot_types[array], *dt = v.f->slot_types[dst];
	if (at->tag == TYPE_TAG_FLAT_ARRAY && TYPE_TAG_IS_FLAT(dt->tag) && type_def_flat_array(at)->element->size != dt->size)
		return refuse(v, "an element of %lu bytes loaded into a variable of %lu", type_def_flat_array(at)->element->size, dt->size);
	return true;
}

// Operands of arg mode m: a single, and the halves of a pair, at p.
inline uint32_t single_at(const code_t *p, unsigned m)
{
	return m == 2 ? code_get_u32(p) : p[0];
}

inline uint32_t pair_x_at(const code_t *p, unsigned m)
{
	return m == 0 ? p[0] & 0xff : m == 1 ? p[0] : code_get_u32(p);
}

inline uint32_t pair_y_at(const code_t *p, unsigned m)
{
	return m == 0 ? p[0] >> 8 : m == 1 ? p[1] : code_get_u32(p + 2);
}

// The variable part of the instruction at v.at (row d), which starts at word
// *pp; moves *pp past it. Its operands are checked only when `check` is set
// (the call walk takes them as checked).
template <bool check>
bool tail(verifier &v, const opcode_fields *d, uint32_t *pp)
{
	const code_t *ins = v.code + v.at;
	// The first count and the last (or the u32 the length follows from).
	const uint32_t first = (uint32_t)opcode_field_value(ins, d->field[d->first_count]);
	const uint32_t last = (uint32_t)opcode_field_value(ins, d->field[d->last_count]);
	const unsigned m = opcode_arg_mode(v.opcode);
	uint32_t p = *pp;
	const unsigned sw = opcode_single_bytes(m) / 2, pw = opcode_pair_bytes(m) / 2;
	auto pairs = [&](uint64_t n, uint32_t mask) {
		if (!need(v, p, n * pw))
			return false;
		for (uint64_t i = 0; i < n; i++, p += pw) {
			if constexpr (check) {
				uint32_t y = pair_y_at(v.code + p, m);
				if (!operand(v, 'A', pair_x_at(v.code + p, m)))
					return false;
				if (y & ~mask)
					return refuse(v, "entry flags %#lx outside %#lx", y, mask);
			}
		}
		return true;
	};
	bool ok = true;
	switch (d->variable) {
	case 'L':	// n words of a long integer
		ok = need(v, p, last);
		p += last;
		break;
	case 'S':	// [n] slots
		ok = need(v, p, (uint64_t)last * sw);
		for (uint32_t i = 0; ok && i < last; i++, p += sw)
			if constexpr (check)
				ok = operand(v, 'A', single_at(v.code + p, m));
		break;
	case 'A':	// argument pairs
		ok = pairs(first, ARG_FLAG_FREE | ARG_FLAG_BORROW | ARG_FLAG_MOVE);
		break;
	case 'E':	// n entries (slot, flags), flagged as call arguments
		ok = pairs(last, ARG_FLAG_FREE | ARG_FLAG_BORROW | ARG_FLAG_MOVE);
		break;
	case 'C':	// argument pairs, the flat mask, the results
		ok = pairs(first, ARG_FLAG_FREE | ARG_FLAG_BORROW | ARG_FLAG_MOVE) &&
		     need(v, p, 1 + (uint64_t)last * CALL_RESULT_ENTRY_WORDS);
		if (!ok)
			break;
		p++;
		for (uint32_t i = 0; i < last; i++, p += CALL_RESULT_ENTRY_WORDS) {
			if constexpr (check) {
				if (!operand(v, 'a', code_get_u32(v.code + p)))
					return false;
				if (v.code[p + 2] > 1)
					return refuse(v, "result %lu has flat flag %lu", i, v.code[p + 2]);
			}
		}
		break;
	case 'R':	// one pair per return value
		ok = pairs(v.f->n_return_values, RETURN_FLAG_MOVE | RETURN_FLAG_LEFT_FLAT);
		break;
	case 'B':	// n bytes, two a word
		ok = need(v, p, ((uint64_t)last + 1) / 2);
		p += (last + 1) / 2;
		break;
	case 'U':	// n u32 values
	case 'O':
		ok = need(v, p, 2 * (uint64_t)last);
		p += 2 * last;
		break;
	case 'I': {	// output and input slots, then parameters: counted in the bytes of the u32 before
		unsigned n_out = (last >> 8) & 0xff, n_in = (last >> 16) & 0xff, n_params = last >> 24;
		ok = need(v, p, 2 * ((uint64_t)n_out + n_in + n_params));
		for (unsigned i = 0; ok && i < n_out + n_in; i++, p += 2)
			if constexpr (check)
				ok = operand(v, i < n_out ? 'a' : 'A', code_get_u32(v.code + p));
		p += 2 * n_params;
		break;
	}
	case 'T':	// steps (kind | flags, index) [aux], up to the one marked last
		for (;;) {
			if (!need(v, p, pw + sw))
				return false;
			uint32_t x = pair_x_at(v.code + p, m), y = pair_y_at(v.code + p, m);
			uint32_t aux = single_at(v.code + p + pw, m);
			p += pw + sw;
			unsigned k = x & STRUCTURED_KIND_MASK;
			if (k < STRUCTURED_RECORD || k > STRUCTURED_ARRAY ||
			    (x & ~(uint32_t)(STRUCTURED_KIND_MASK | STRUCTURED_FLAG_MOVED | STRUCTURED_FLAG_LAST)))
				return refuse(v, "a structured step of kind and flags %#lx", x);
			if constexpr (check) {
				if (k == STRUCTURED_RECORD && !operand(v, 'y', aux))
					return false;
				if (k == STRUCTURED_ARRAY && !operand(v, 'A', y))
					return false;
			}
			if (x & STRUCTURED_FLAG_LAST)
				break;
		}
		break;
	default:
		return refuse(v, "no rule for its variable part");
	}
	*pp = p;
	return ok;
}

// The refusal of the instruction at v.at whose row d is no defined
// opcode's, or whose fixed part runs past the code.
[[gnu::cold, gnu::noinline]] bool refuse_row(verifier &v, const opcode_fields *d)
{
	if (!d->fixed_words)
		return refuse(v, "opcode %#lx is not defined", v.opcode);
	return refuse(v, "it runs past the end of the code");
}

// Checks every instruction, in one walk: the fields of its fixed part in
// layout order, then its variable part.
bool check_code(verifier &v)
{
	const code_t *const code = v.code;
	const uint32_t size = v.size;
	uint8_t *const marks = v.marks;
	for (uint32_t at = 0; at < size;) {
		const unsigned opcode = code[at];
		const opcode_fields *d = opcode_fields_of(opcode);
		const uint32_t fw = d->fixed_words;
		v.at = at;
		v.opcode = opcode;
		if (!fw || fw > size - at) [[unlikely]]
			return refuse_row(v, d);
		marks[at] |= MARK_START;
		const code_t *ins = code + at;
		for (unsigned i = 0, n = d->n_fields; i < n; i++) {
			const opcode_field f = d->field[i];
			const uint32_t x = (uint32_t)opcode_field_value(ins, f);
			char k = f.kind;
			switch (k) {
			case 'S':	// a u32 slot written
				k = 'a';
				[[fallthrough]];
			case 'T':
			case 't':
			case 'B':
			case 'b':
			case 'I':
			case 'i':
			case '1':
			case '2':
			case '3':
			case '4':
			case 'Q':
			case 'q':
			case 'A':
			case 'a': {
				const type *t = slot_at(v, x);
				if (t && slot_fits(t, k, d)) [[likely]]
					continue;
				break;
			}
			case 'f':
				if (!(x & ~(uint32_t)d->flags_mask)) [[likely]]
					continue;
				break;
			case 'X':	// a u32 local-directory index
				k = 'x';
				[[fallthrough]];
			case 'o':
			case 'x':
			case 'y':
				if (index_fits(v, k, x, d)) [[likely]]
					continue;
				break;
			case 'u':	// a u16 distance back from the instruction's start
				if (!add_target(v, 2 * (int64_t)at - x))
					return false;
				continue;
			case 'j':	// an s32 offset from the end of the fixed part (no
					// layout with a jump has a variable part)
				if (!add_target(v, 2 * (int64_t)(at + fw) + (int32_t)x))
					return false;
				continue;
			case 'w':
			case 'N':
				if (opcode % OPCODE_MODE_MULT == OPCODE_CHECKPOINT && !checkpoint(v, x))
					return false;
				continue;
			default:	// k c z v h
				continue;
			}
			return refuse_operand(v, d, k, x);
		}
		uint32_t next = at + fw;
		if (d->variable && !tail<true>(v, d, &next))
			return false;
		if (opcode % OPCODE_MODE_MULT == OPCODE_ARRAY_LOAD &&
		    !frame_array_load(v, (uint32_t)opcode_field_value(ins, d->field[0]), (uint32_t)opcode_field_value(ins, d->field[2])))
			return false;
		at = next;
	}
	// Jumps onto instruction starts (or the end).
	v.marks[v.size] |= MARK_START;
	v.opcode = ~0u;
	for (size_t i = 0; i < v.n_targets; i++)
		if (!(v.marks[v.targets[i] / 2] & MARK_START)) {
			v.at = v.targets[i] / 2;
			return refuse(v, "a jump leads here, into the middle of an instruction");
		}
	// Each argument in a slot of its own.
	v.at = 0;
	for (uint32_t i = 0; i < v.f->n_arguments; i++) {
		uint32_t s = v.f->args[i].slot;
		if (s >= v.n_slots)
			return refuse(v, "argument %lu is outside the frame", i);
		for (uint32_t j = 0; j < i; j++)
			if (v.f->args[j].slot == s)
				return refuse(v, "arguments %lu and %lu share their slot", j, i);
	}
	return true;
}

// Every call site (and function reference) against its callee: only the
// instructions with a variable part can be one, the rest are stepped over.
bool check_calls(verifier &v, struct data *const *callees)
{
	const code_t *const code = v.code;
	const uint32_t size = v.size;
	for (uint32_t at = 0; at < size;) {
		const unsigned opcode = code[at];
		const opcode_fields *d = opcode_fields_of(opcode);
		const uint32_t fw = d->fixed_words;
		if (!fw || fw > size - at || d->variable) [[unlikely]] {
			v.at = at;
			v.opcode = opcode;
			if (!fw || fw > size - at)
				return refuse_row(v, d);
			uint32_t next = at + fw;
			if (!tail<false>(v, d, &next))
				return false;
			// (n_args, n_results) [x]: a call; (n_args, result) [x]: a
			// function reference.
			if (d->field[0].kind == 'c' && d->n_fields == 3 && d->field[2].kind == 'x') {
				const code_t *ins = code + at;
				uint32_t n_args = (uint32_t)opcode_field_value(ins, d->field[0]);
				uint32_t fn_index = (uint32_t)opcode_field_value(ins, d->field[2]);
				if (fn_index >= v.f->local_directory_size)
					return refuse(v, "function %lu is outside the local directory of %lu", fn_index, v.f->local_directory_size);
				if (d->field[1].kind == 'c') {
					u_function_check_arity(callees[fn_index], n_args, (uint32_t)opcode_field_value(ins, d->field[1]));
				} else {
					const data_function *callee = da(callees[fn_index], function);
					if (n_args > callee->n_arguments)
						return refuse(v, "it curries %lu arguments of a function that takes %lu", n_args, callee->n_arguments);
				}
			}
			at = next;
			continue;
		}
		at += fw;
	}
	return true;
}

// marks: whether the walk marks instruction starts and checkpoints.
void verifier_init(verifier &v, const data *fn, bool marks, char *why, size_t why_size)
{
	v.f = da(fn, function);
	v.code = v.f->code;
	v.size = v.f->code_size;
	v.n_slots = v.f->frame_slots - FRAME_HEADER_SLOTS;
	v.n_types = v.f->types_ptr ? da(pointer_get_data(v.f->types_ptr), function_types)->n_types : 0;
	v.pool_start = data_function_constant_pool_offset(v.f->local_directory_size);
	v.pool_end = v.pool_start + (uint64_t)v.f->constant_pool_size;
	v.marks = v.local_marks;
	if (marks) {
		if (v.size >= LOCAL_MARKS)
			v.marks = static_cast<uint8_t *>(mem_alloc(v.size + 1, nullptr));
		memset(v.marks, 0, v.size + 1);
	}
	v.targets = v.local_targets;
	v.n_targets = 0;
	v.cap_targets = LOCAL_TARGETS;
	v.at = 0;
	v.opcode = ~0u;
	v.why = why;
	v.why_size = why_size;
}

void verifier_done(verifier &v)
{
	if (v.marks != v.local_marks)
		mem_free(v.marks);
	if (v.targets != v.local_targets)
		mem_free(v.targets);
}

} // namespace

bool pcode_verify_check(const struct data *fn, char *why, size_t why_size)
{
	verifier v;
	verifier_init(v, fn, true, why, why_size);
	bool ok = check_code(v);
	verifier_done(v);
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
	char why[200];
	verifier v;
	verifier_init(v, fn, false, why, sizeof why);
	bool ok = check_calls(v, callees);
	verifier_done(v);
	if (!ok)
		pcode_damaged("%s", why);
}
