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
// It runs on every function translated, so it reads an instruction through
// its row's steps (exec/opcode-name.h: where each checked field lies and what
// it must hold), checks slots against facts worked out once per function from
// their declared types, tests the fixed part's end once per instruction, and
// reports a refusal by returning false.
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

// What a slot holds, worked out once per function from its declared type:
// 0 when it holds no variable whose value lies inside the frame, else
// FACT_VARIABLE, with FACT_FLAT and the value's size (FACT_SIZE at most) for
// a flat one. A built-in type is never FACT_SIZE bytes long.
constexpr unsigned FACT_VARIABLE = 0x80, FACT_FLAT = 0x40, FACT_SIZE = 0x3f;

// Marks, slot facts and jump targets of functions up to these sizes stay on
// the stack.
constexpr uint32_t LOCAL_MARKS = 1024;
constexpr uint32_t LOCAL_FACTS = 256;
constexpr size_t LOCAL_TARGETS = 64;

struct verifier {
	const data_function *f;
	const code_t *code;
	uint32_t size;		// code words
	uint32_t n_slots;	// frame slots below the header
	uint8_t *marks;
	uint8_t *facts;		// per slot
	uint32_t *targets;	// jump targets, in bytes
	size_t n_targets, cap_targets;
	// The instruction a refusal names: its word and its opcode (an
	// undefined one when the refusal concerns no instruction).
	uint32_t at;
	unsigned opcode;
	char *why;
	size_t why_size;
	uint8_t local_marks[LOCAL_MARKS];
	uint8_t local_facts[LOCAL_FACTS];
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

// The same, naming the instruction at `at`.
[[gnu::cold, gnu::noinline]] bool refuse_at(verifier &v, uint32_t at, const char *what, unsigned long a = 0, unsigned long b = 0)
{
	v.at = at;
	v.opcode = v.code[at];
	return refuse(v, what, a, b);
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

void slot_facts(verifier &v)
{
	const type *const *types = v.f->slot_types;
	uint8_t *facts = v.facts;
	const uint32_t n = v.n_slots;
	for (uint32_t s = 0; s < n; s++) {
		const type *t = types[s];
		uint8_t fact = 0;
		if (t) {
			unsigned size = t->size;
			if (!TYPE_TAG_IS_FLAT(t->tag))
				fact = (uint8_t)FACT_VARIABLE;
			else if ((size + 3u) / 4u <= n - s)
				fact = (uint8_t)(FACT_VARIABLE | FACT_FLAT | (size < FACT_SIZE ? size : FACT_SIZE));
		}
		facts[s] = fact;
	}
}

// The fact of a flat variable of the built-in type `tag`.
inline unsigned sized_fact(unsigned tag)
{
	return FACT_VARIABLE | FACT_FLAT | type_builtin[tag].size;
}

// Whether slot x holds a variable whose value lies inside the frame.
inline bool slot_holds_variable(const verifier &v, uint32_t x)
{
	return x < v.n_slots && v.facts[x];
}

// The refusal of slot x as an operand.
[[gnu::cold, gnu::noinline]] bool refuse_slot(verifier &v, uint32_t x)
{
	if (x >= v.n_slots)
		return refuse(v, "slot %lu is outside the frame of %lu slots", x, v.n_slots);
	const type *t = v.f->slot_types[x];
	if (!t)
		return refuse(v, "slot %lu holds no variable", x);
	if (slot_span(t) > v.n_slots - x)
		return refuse(v, "the value in slot %lu runs past the frame", x);
	return refuse(v, "slot %lu has a variable of type %lu, not of the operand's kind", x, t->tag);
}

// The refusal of value x of a step of class `what` (a slot, a flat slot,
// flags or a sized slot) of the instruction at `at` (row c).
[[gnu::cold, gnu::noinline]] bool refuse_step(verifier &v, uint32_t at, const opcode_check *c, unsigned what, uint32_t x)
{
	v.at = at;
	v.opcode = v.code[at];
	if (what == OPCODE_CHECK_FLAGS)
		return refuse(v, "flags %#lx outside %#lx", x, c->flags_mask);
	return refuse_slot(v, x);
}

// A slot operand of a variable part.
inline bool tail_slot(verifier &v, uint32_t x)
{
	return slot_holds_variable(v, x) || refuse_slot(v, x);
}

uint32_t n_types(const verifier &v)
{
	return v.f->types_ptr ? da(pointer_get_data(v.f->types_ptr), function_types)->n_types : 0;
}

// A type index operand of a variable part.
bool tail_type(verifier &v, uint32_t x)
{
	return x < n_types(v) || refuse(v, "type %lu is outside the function's %lu types", x, n_types(v));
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

// A jump of the instruction at `at` to byte `byte` of the code, which the
// walk's end checks to be an instruction start.
[[gnu::noinline]] bool jump(verifier &v, uint32_t at, int64_t byte)
{
	v.at = at;
	v.opcode = v.code[at];
	return add_target(v, byte);
}

// The steps checked out of line, and the refusals of those checked inline:
// value x of class `what` of the instruction at `at` (row c).
[[gnu::noinline]] bool check_rare(verifier &v, uint32_t at, const opcode_check *c, unsigned what, uint32_t x)
{
	v.at = at;
	v.opcode = v.code[at];
	switch (what) {
	case OPCODE_CHECK_LOCAL:
		return x < v.f->local_directory_size ||
		       refuse(v, "function %lu is outside the local directory of %lu", x, v.f->local_directory_size);
	case OPCODE_CHECK_TYPE:
		return x < n_types(v) || refuse(v, "type %lu is outside the function's %lu types", x, n_types(v));
	case OPCODE_CHECK_BACK:	// a u16 distance back from the instruction's start
		return add_target(v, 2 * (int64_t)at - x);
	case OPCODE_CHECK_JUMP:	// an s32 offset from the end of the fixed part
		return add_target(v, 2 * (int64_t)(at + c->fixed_words) + (int32_t)x);
	case OPCODE_CHECK_CHECKPOINT:
		return checkpoint(v, x);
	default: {	// a constant of the built-in type what - OPCODE_CHECK_POOL
		uint64_t pool_start = data_function_constant_pool_offset(v.f->local_directory_size);
		uint64_t pool_end = pool_start + v.f->constant_pool_size;
		return (x >= pool_start && (uint64_t)x + type_builtin[what - OPCODE_CHECK_POOL].size <= pool_end) ||
		       refuse(v, "constant offset %lu is outside the constant pool", x);
	}
	}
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

// The variable part of the instruction at `at` (row c), which starts where
// its fixed part ends; the word past it, 0 on a refusal. Its operands are
// checked only when `check` is set (the call walk takes them as checked).
template <bool check, unsigned m>
uint32_t tail_of_mode(verifier &v, uint32_t at, const opcode_check *c)
{
	const code_t *ins = v.code + at;
	v.at = at;
	v.opcode = ins[0];
	// The first count and the last (or the u32 the length follows from).
	const uint32_t first = opcode_check_value(ins, c->first_count);
	const uint32_t last = opcode_check_value(ins, c->last_count);
	uint32_t p = at + c->fixed_words;
	constexpr unsigned sw = m == 2 ? 2 : 1, pw = m == 0 ? 1 : m == 1 ? 2 : 4;
	auto pairs = [&](uint64_t n, uint32_t mask) __attribute__((always_inline)) {
		if (!need(v, p, n * pw))
			return false;
		if constexpr (check) {
			for (const uint32_t end = p + (uint32_t)n * pw; p < end; p += pw) {
				uint32_t y = pair_y_at(v.code + p, m);
				if (!tail_slot(v, pair_x_at(v.code + p, m)))
					return false;
				if (y & ~mask)
					return refuse(v, "entry flags %#lx outside %#lx", y, mask);
			}
		} else {
			p += (uint32_t)n * pw;
		}
		return true;
	};
	bool ok = true;
	switch (c->variable) {
	case 'L':	// n words of a long integer
		ok = need(v, p, last);
		p += last;
		break;
	case 'S':	// [n] slots
		ok = need(v, p, (uint64_t)last * sw);
		if constexpr (check) {
			for (const uint32_t end = p + last * sw; ok && p < end; p += sw)
				ok = tail_slot(v, single_at(v.code + p, m));
		} else {
			p += last * sw;
		}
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
		if constexpr (check) {
			for (uint32_t i = 0; i < last; i++, p += CALL_RESULT_ENTRY_WORDS) {
				if (!tail_slot(v, code_get_u32(v.code + p)))
					return 0;
				if (v.code[p + 2] > 1)
					return refuse(v, "result %lu has flat flag %lu", i, v.code[p + 2]);
			}
		} else {
			p += last * CALL_RESULT_ENTRY_WORDS;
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
		if constexpr (check) {
			for (unsigned i = 0; ok && i < n_out + n_in; i++, p += 2)
				ok = tail_slot(v, code_get_u32(v.code + p));
		} else {
			p += 2 * (n_out + n_in);
		}
		p += 2 * n_params;
		break;
	}
	case 'T':	// steps (kind | flags, index) [aux], up to the one marked last
		for (;;) {
			if (!need(v, p, pw + sw))
				return 0;
			uint32_t x = pair_x_at(v.code + p, m), y = pair_y_at(v.code + p, m);
			uint32_t aux = single_at(v.code + p + pw, m);
			p += pw + sw;
			unsigned k = x & STRUCTURED_KIND_MASK;
			if (k < STRUCTURED_RECORD || k > STRUCTURED_ARRAY ||
			    (x & ~(uint32_t)(STRUCTURED_KIND_MASK | STRUCTURED_FLAG_MOVED | STRUCTURED_FLAG_LAST)))
				return refuse(v, "a structured step of kind and flags %#lx", x);
			if constexpr (check) {
				if (k == STRUCTURED_RECORD && !tail_type(v, aux))
					return 0;
				if (k == STRUCTURED_ARRAY && !tail_slot(v, y))
					return 0;
			}
			if (x & STRUCTURED_FLAG_LAST)
				break;
		}
		break;
	default:
		return refuse(v, "no rule for its variable part");
	}
	return ok ? p : 0;
}

template <bool check>
uint32_t tail(verifier &v, uint32_t at, const opcode_check *c)
{
	switch (opcode_arg_mode(v.code[at])) {
	case 0:
		return tail_of_mode<check, 0>(v, at, c);
	case 1:
		return tail_of_mode<check, 1>(v, at, c);
	default:
		return tail_of_mode<check, 2>(v, at, c);
	}
}

// What follows the steps of the instruction at `at` (row c): a variable
// part but S, or an array load's element size. The word past the
// instruction, 0 on a refusal.
[[gnu::noinline]] uint32_t check_more(verifier &v, uint32_t at, const opcode_check *c)
{
	if (c->variable)
		return tail<true>(v, at, c);
	// An array load, (A?)(a?): its steps 0 and 2 are the array and the
	// destination.
	const code_t *ins = v.code + at;
	v.at = at;
	v.opcode = ins[0];
	if (!frame_array_load(v, opcode_check_value(ins, c->step[0]), opcode_check_value(ins, c->step[2])))
		return 0;
	return at + c->fixed_words;
}

// A step's value, of width W, at byte `at` of the instruction ins.
template <unsigned W>
inline uint32_t step_value(const code_t *ins, unsigned at)
{
	const uint8_t *p = (const uint8_t *)ins + at;
	if constexpr (W == OPCODE_CHECK_BYTE)
		return *p;
	else if constexpr (W == OPCODE_CHECK_U16)
		return *(const code_t *)p;
	else
		return code_get_u32((const code_t *)p);
}

// The n slots, singles of width W, of the S variable part of the
// instruction at `at` (row c); the word past it, 0 on a refusal.
template <unsigned W>
uint32_t slot_list(verifier &v, uint32_t at, const opcode_check *c, uint32_t n)
{
	constexpr unsigned words = W == OPCODE_CHECK_U32 ? 2 : 1;
	const uint32_t p = at + c->fixed_words;
	if ((uint64_t)n * words > v.size - p) [[unlikely]]
		return refuse_at(v, at, "it runs past the end of the code");
	const code_t *s = v.code + p;
	for (uint32_t i = 0; i < n; i++, s += words) {
		uint32_t x = words == 2 ? code_get_u32(s) : s[0];
		if (!slot_holds_variable(v, x)) [[unlikely]] {
			v.at = at;
			v.opcode = v.code[at];
			return refuse_slot(v, x);
		}
	}
	return p + n * words;
}

// The steps of width W: slots and flags are checked here, the rest out of
// line.
#define VERIFY_STEPS_(W)									\
	case W << 6 | OPCODE_CHECK_SLOT:							\
		x = step_value<W>(ins, s->at);							\
		ok = x < v.n_slots && v.facts[x];						\
		break;										\
	case W << 6 | OPCODE_CHECK_FLAT:							\
		x = step_value<W>(ins, s->at);							\
		ok = x < v.n_slots && (v.facts[x] & FACT_FLAT);					\
		break;										\
	case W << 6 | OPCODE_CHECK_FLAGS:							\
		x = step_value<W>(ins, s->at);							\
		ok = !(x & ~(uint32_t)c->flags_mask);						\
		break;										\
	case (W << 6 | OPCODE_CHECK_SIZED) ... (W << 6 | (OPCODE_CHECK_POOL - 1)):		\
		x = step_value<W>(ins, s->at);							\
		ok = x < v.n_slots && v.facts[x] == sized_fact(s->what() - OPCODE_CHECK_SIZED);	\
		break;										\
	case W << 6 | OPCODE_CHECK_LOCAL:							\
		x = step_value<W>(ins, s->at);							\
		if (x < v.f->local_directory_size) [[likely]]					\
			continue;								\
		[[fallthrough]];								\
	case W << 6 | OPCODE_CHECK_TYPE:							\
	case (W << 6 | OPCODE_CHECK_POOL) ... (W << 6 | (OPCODE_CHECK_N_CLASSES - 1)):		\
		if (!check_rare(v, at, c, s->what(), step_value<W>(ins, s->at)))		\
			return 0;								\
		continue;

// Checks the instruction at `at` (row c), whose fixed part lies inside the
// code: its steps in order, then what follows them. The word past it, 0 on
// a refusal.
inline uint32_t check_instruction(verifier &v, uint32_t at, const opcode_check *c)
{
	const code_t *const ins = v.code + at;
	for (const opcode_check_step *s = c->step;; s++) {
		uint32_t x;
		bool ok;
		switch (s->op) {
		case OPCODE_CHECK_END:
			return at + c->fixed_words;
		case OPCODE_CHECK_MORE:
			return check_more(v, at, c);
		case OPCODE_CHECK_U16 << 6 | OPCODE_CHECK_SLOT_LIST:
			return slot_list<OPCODE_CHECK_U16>(v, at, c, step_value<OPCODE_CHECK_U16>(ins, s->at));
		case OPCODE_CHECK_U32 << 6 | OPCODE_CHECK_SLOT_LIST:
			return slot_list<OPCODE_CHECK_U32>(v, at, c, step_value<OPCODE_CHECK_U32>(ins, s->at));
		case OPCODE_CHECK_U16 << 6 | OPCODE_CHECK_BACK:	// a u16 distance back from the instruction's start
			x = step_value<OPCODE_CHECK_U16>(ins, s->at);
			if (x <= 2 * at && !(x & 1) && v.n_targets < v.cap_targets) [[likely]] {
				v.targets[v.n_targets++] = 2 * at - x;
				continue;
			}
			if (!jump(v, at, 2 * (int64_t)at - x))
				return 0;
			continue;
		case OPCODE_CHECK_U32 << 6 | OPCODE_CHECK_JUMP: {	// an s32 offset from the end of the fixed part
			const int64_t to = 2 * (int64_t)(at + c->fixed_words) + (int32_t)step_value<OPCODE_CHECK_U32>(ins, s->at);
			if (to >= 0 && to <= 2 * (int64_t)v.size && !(to & 1) && v.n_targets < v.cap_targets) [[likely]] {
				v.targets[v.n_targets++] = (uint32_t)to;
				continue;
			}
			if (!jump(v, at, to))
				return 0;
			continue;
		}
		case OPCODE_CHECK_U32 << 6 | OPCODE_CHECK_CHECKPOINT: {
			x = step_value<OPCODE_CHECK_U32>(ins, s->at);
			const uint32_t index = (x - CHECKPOINT_FIRST) / CHECKPOINT_STEP;
			if (x >= CHECKPOINT_FIRST && !((x - CHECKPOINT_FIRST) % CHECKPOINT_STEP) && index < v.size &&
			    !(v.marks[index] & MARK_CHECKPOINT)) [[likely]] {
				v.marks[index] |= MARK_CHECKPOINT;
				continue;
			}
			if (!check_rare(v, at, c, OPCODE_CHECK_CHECKPOINT, x))
				return 0;
			continue;
		}
		VERIFY_STEPS_(OPCODE_CHECK_BYTE)
		VERIFY_STEPS_(OPCODE_CHECK_U16)
		VERIFY_STEPS_(OPCODE_CHECK_U32)
		default:
			return refuse_at(v, at, "no rule for its step %#lx", s->op);
		}
		if (!ok) [[unlikely]]
			return refuse_step(v, at, c, s->what(), x);
	}
}
#undef VERIFY_STEPS_

// Checks every instruction, in one walk, then the jumps and the arguments.
bool check_code(verifier &v)
{
	const code_t *const code = v.code;
	const uint32_t size = v.size;
	for (uint32_t at = 0; at < size;) {
		const opcode_check *c = opcode_check_of(code[at]);
		// Also a row of no defined opcode, of no fixed part.
		if (c->fixed_words - 1u >= size - at) [[unlikely]] {
			if (!c->fixed_words)
				return refuse_at(v, at, "opcode %#lx is not defined", code[at]);
			return refuse_at(v, at, "it runs past the end of the code");
		}
		v.marks[at] |= MARK_START;
		at = check_instruction(v, at, c);
		if (!at) [[unlikely]]
			return false;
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

// A call site (or function reference) at `at` (row c, with a variable
// part) against its callee; the word past it, 0 on a refusal.
[[gnu::noinline]] uint32_t check_call(verifier &v, struct data *const *callees, uint32_t at, const opcode_check *c)
{
	uint32_t next = tail<false>(v, at, c);
	if (!next)
		return 0;
	// (n_args, n_results) [x]: a call; (n_args, result) [x]: a function
	// reference.
	const code_t *ins = v.code + at;
	const opcode_fields *d = opcode_fields_of(ins[0]);
	if (d->field[0].kind == 'c' && d->n_fields == 3 && d->field[2].kind == 'x') {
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
	return next;
}

// Every call site (and function reference) against its callee: only the
// instructions with a variable part can be one; the rest, and the lists of
// slots, are stepped over.
bool check_calls(verifier &v, struct data *const *callees)
{
	const code_t *const code = v.code;
	const uint32_t size = v.size;
	for (uint32_t at = 0; at < size;) {
		const opcode_check *c = opcode_check_of(code[at]);
		const uint32_t fw = c->fixed_words;
		if (fw - 1u >= size - at) [[unlikely]] {
			if (!fw)
				return refuse_at(v, at, "opcode %#lx is not defined", code[at]);
			return refuse_at(v, at, "it runs past the end of the code");
		}
		if (!c->variable) {
			at += fw;
		} else {
			if (c->variable == 'S') {
				const code_t *ins = code + at;
				const bool wide = c->last_count.width() == OPCODE_CHECK_U32;
				uint64_t words = wide ? 2 * (uint64_t)code_get_u32(ins + c->last_count.at / 2) : ins[c->last_count.at / 2];
				if (words > size - at - fw) [[unlikely]]
					return refuse_at(v, at, "it runs past the end of the code");
				at += fw + (uint32_t)words;
				continue;
			}
			at = check_call(v, callees, at, c);
			if (!at)
				return false;
		}
	}
	return true;
}

// marks: whether the walk checks operands (and so needs the slot facts) and
// marks instruction starts and checkpoints.
void verifier_init(verifier &v, const data *fn, bool marks, char *why, size_t why_size)
{
	v.f = da(fn, function);
	v.code = v.f->code;
	v.size = v.f->code_size;
	v.n_slots = v.f->frame_slots - FRAME_HEADER_SLOTS;
	v.marks = v.local_marks;
	v.facts = v.local_facts;
	if (marks) {
		if (v.size >= LOCAL_MARKS)
			v.marks = static_cast<uint8_t *>(mem_alloc(v.size + 1, nullptr));
		memset(v.marks, 0, v.size + 1);
		if (v.n_slots > LOCAL_FACTS)
			v.facts = static_cast<uint8_t *>(mem_alloc(v.n_slots, nullptr));
		slot_facts(v);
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
	if (v.facts != v.local_facts)
		mem_free(v.facts);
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
