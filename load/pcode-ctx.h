// The translator's build context: the state one translation of a pcode
// function shares between the build core, the instruction loop and every
// instruction generator. Private to load/pcode*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/error.h"
#include "base/mem_al.h"
#include "base/str.h"
#include "base/tree.h"
#include "data/layout.h"
#include "data/object.h"
#include "data/type.h"
#include "exec/opcode.h"
#include "load/md.h"
#include "load/pcode.h"

struct pcode_local_type {
	const type *t;
	int32_t type_index;	// in the types array, -1 until entered
	int32_t kind;
	int32_t op1;
	int32_t op2;
	pcode_t *entries;	// kind 2: the entry type codes
};

struct pcode_var {
	const type *t;		// null when elided
	local_arg *argument;
	pcode_t type_code;
	int32_t slot;		// frame slot, -1 when elided
	int32_t pcode_slot;
	int8_t non_native;	// the pcode code of a type the runtime lacks, else 0
	uint8_t call_free;
	uint8_t flags;
	uint8_t use;		// VAR_READ, VAR_WRITTEN: what its instructions do with it
};

struct pcode_slot_rec {
	uint8_t size;
	uint8_t align;
	uint8_t is_arg;
};

struct pcode_fixup {
	uint32_t position;
	uint32_t label;
};

struct pcode_ld_entry {
	tree_entry entry;
	uint32_t index;
	module_function *mf;
};

// What an instruction does that the definite-assignment check follows.
enum pcode_flow_kind : uint8_t {
	PCODE_FLOW_INSN,	// an instruction starts (value: its word in the code)
	PCODE_FLOW_READ,	// value: a variable
	PCODE_FLOW_WRITE,
	PCODE_FLOW_FREE,	// released (a slot whose flag is clear is left alone)
	PCODE_FLOW_MOVE,	// released after its read (moved away)
	PCODE_FLOW_LABEL,	// value: a label
	PCODE_FLOW_JUMP,
	PCODE_FLOW_END,		// no way on to the next instruction
	PCODE_FLOW_BORROW,	// value: a variable the instruction's destination borrows from
	PCODE_FLOW_LABEL_KIND,	// after PCODE_FLOW_LABEL: PCODE_LABEL_UNREACHABLE or PCODE_LABEL_1ENTRY
	PCODE_FLOW_RETURN,	// the function returns: the frame must hold no value of its own;
				// value: 0, or 1 + 2 x the code word of its first result's flags
				// + 1 when they are its high byte
	PCODE_FLOW_EXIT,	// the program ends here (unless the operation fails)
	PCODE_FLOW_STORE,	// value: a destination the instruction stores into without releasing what it held
	PCODE_FLOW_THUNK,	// value: a destination of a flat type that receives a call's thunk
	PCODE_FLOW_UNBOXED,	// value: a variable whose slot holds its flat value from here on
};

#define PCODE_LABEL_UNREACHABLE 1	// no path may reach it (its code is not generated)
#define PCODE_LABEL_1ENTRY 2		// only one path enters it

struct pcode_flow_event {
	uint8_t kind;
	uint32_t value;
};

// A release the translator adds before an instruction: pcode that writes a
// flat value over a slot that may still hold a value of its own (which the
// code would take for the new value) gets the release it lacks.
struct pcode_release {
	uint32_t insn;	// the instruction's word in the stream
	uint32_t var;
};

struct pcode_pool_entry {
	tree_entry entry;
	uint32_t offset;
	uint32_t size;
	uint32_t compare_size;
};

// Per-slot variable flag bytes.
#define VF_BORROWED 0
#define VF_MUST_BE_FLAT 1
#define VF_MUST_BE_DATA 2
#define VF_ARGUMENT 3

// Scratch frame slots the translator adds for constants that cannot be
// instruction operands and for the two-step compare-and-select. A slot keeps
// one type for the whole function (a lazy operation boxes its operands by
// the slot's type), so each type tag that needs them gets its own.
#define PCODE_N_SCRATCH 2
#define PCODE_SCRATCH_SIZE 16
#define PCODE_SCRATCH_ALIGN 4

struct pcode_ctx {
	const pcode_t *pc;
	const pcode_t *pcode_end;
	const pcode_t *instr_end;
	const pcode_t *instr_start;	// the instruction number word, for messages
	const pcode_t *stream_start;
	mayfail_t err;

	pcode_t function_type;
	uint32_t n_local_types;
	uint32_t n_labels;
	uint32_t n_local_variables;
	uint32_t n_arguments;
	uint32_t n_return_values;
	uint32_t n_args_desc;
	uint32_t n_real_return_values;
	uint32_t n_slots;
	char *name;

	pcode_local_type *local_types;
	pcode_var *vars;
	layout *lay;
	const type **slot_types;
	uint8_t *variable_flags;
	growable<pcode_slot_rec> pcode_slots;

	uint32_t *labels;
	growable<pcode_fixup> fixups;
	growable<module_function *> ld;
	tree ld_tree;
	growable<uint8_t> pool;
	tree pool_tree;
	local_arg *args;
	bool args_done;
	growable<const type *> types;
	growable<code_t> code;
	growable<int32_t> record_entries;
	record_definition *record_def;
	growable<line_position> lines;

	uint32_t checkpoint;
	bool no_frame;
	bool exact_stack;
	int32_t type_cache[TYPE_TAG_N];

	int32_t scratch_slot[TYPE_TAG_N][PCODE_N_SCRATCH];	// by type tag; frame slots, -1 when not made

	// The variable a compare marked for fusion with the jump that tests it
	// wrote, while only frees follow it; -1 otherwise.
	pcode_t fused_var;
	bool flow_wanted;	// module functions: check definite assignment
	bool flow_on;		// recording (the instruction loop)
	bool flow_failed;	// out of memory for the record: unchecked
	growable<pcode_flow_event> flow;
	growable<pcode_release> releases;	// found by the flow check, by instruction
	// Per return: the flat variables that may still own a value there. The
	// return releases them itself; the second translation lists them after
	// it (where nothing runs them) for generated code to test.
	growable<pcode_release> return_owners;
	bool releasing;		// the second translation, which adds them
	// Per real result: the type every Return gives it, null where two
	// disagree on a flat type; filled by the preload pass (returns_seen).
	growable<const type *> return_types;
	bool returns_seen;
};

void pcode_ctx_init(pcode_ctx *ctx);
void pcode_ctx_done(pcode_ctx *ctx);

const char *pcode_function_name(const pcode_ctx *ctx);

// Fails the translation with the error (cls, type_): stored in ctx->err, or
// the process ends with the message `what` when that is null.
static inline void pcode_report_error(pcode_ctx *ctx, unsigned cls, unsigned type_, const char *what)
{
	fatal_mayfail(error_value_make(cls, type_, 0), ctx->err, "%s", what);
}

// Reading pcode; every word read is checked against the end of the function
// (and, inside an instruction, against the instruction's end).
pcode_t pcode_get_word(pcode_ctx *ctx);
bool pcode_words_left(const pcode_ctx *ctx, size_t n);
// Reads a blob; with bytes, into a new block (mem_free; never null on success).
bool pcode_get_blob(pcode_ctx *ctx, uint8_t **bytes, size_t *length);
void pcode_skip_to(pcode_ctx *ctx, const pcode_t *where);
void pcode_read_instruction_header(pcode_ctx *ctx, pcode_t *number, pcode_t *count);

// Appending code.
bool gen_code(pcode_ctx *ctx, uint32_t word);
bool gen_u32(pcode_ctx *ctx, uint32_t value);
bool gen_am(pcode_ctx *ctx, uint8_t mode, uint32_t value);
bool gen_am_two(pcode_ctx *ctx, uint8_t mode, uint32_t a, uint32_t b);
bool gen_opcode(pcode_ctx *ctx, unsigned base, uint8_t mode);
bool am(pcode_ctx *ctx, uint8_t *mode, uint64_t value);
void code_position_restore(pcode_ctx *ctx, size_t position);

// Types and variables.
const type *pcode_to_type(pcode_ctx *ctx, pcode_t code, mayfail_t mayfail);
int32_t pcode_to_type_index(pcode_ctx *ctx, pcode_t code, bool flat_only);
int32_t pcode_type_index_of(pcode_ctx *ctx, const type *t, pcode_local_type *lt);
// A variable an instruction uses (read, unless it is the destination).
pcode_var *get_var_type(pcode_ctx *ctx, pcode_t v);
// An instruction's destination; not elided.
pcode_var *get_dst_var(pcode_ctx *ctx, pcode_t v);
// Notes a use by an instruction of a variable that is not elided.
#define VAR_READ 1
#define VAR_WRITTEN 2
void pcode_flow_note(pcode_ctx *ctx, uint8_t kind, uint32_t value);
static inline void var_use(pcode_ctx *ctx, pcode_t v, uint8_t use)
{
	ctx->vars[v].use |= use;
	if (use & VAR_READ)
		pcode_flow_note(ctx, PCODE_FLOW_READ, (uint32_t)v);
	if (use & VAR_WRITTEN)
		pcode_flow_note(ctx, PCODE_FLOW_WRITE, (uint32_t)v);
}
// Definite assignment over the recorded instructions (pcode-flow.cpp):
// stops with "pcode is damaged" when some path reads a variable that is
// unwritten or released there; false only when memory runs out. Flat
// stores over a value the slot may still own are listed in ctx->releases.
bool pcode_flow_check(pcode_ctx *ctx);
bool var_is_elided(const pcode_ctx *ctx, pcode_t v);
// Notes that an instruction consumes a variable's value (it dies there).
static inline void pcode_flow_moved(pcode_ctx *ctx, pcode_t v)
{
	if (!var_is_elided(ctx, v))
		pcode_flow_note(ctx, PCODE_FLOW_MOVE, (uint32_t)v);
}
static inline bool type_is_flat(const type *t) { return TYPE_TAG_IS_FLAT(t->tag); }
unsigned pcode_operator_opcode_ctx(pcode_ctx *ctx, unsigned row, const type *t);

// Functions of the local directory.
module_function *pcode_load_function(pcode_ctx *ctx);
int32_t pcode_module_load_function_idx(pcode_ctx *ctx, module_function *mf, bool must_exist);
int32_t pcode_load_function_by_name(pcode_ctx *ctx, const char *module, pcode_t number, bool preload);
bool pcode_generate_record(pcode_ctx *ctx);

// Generators (pcode-gen.cpp).
bool pcode_free_var(pcode_ctx *ctx, pcode_t v);
// Frees v when bit 0 of flag asks for it, unless v is elided or lives in
// dst_slot (the slot the instruction writes; -2 for none).
bool pcode_free_var_if(pcode_ctx *ctx, pcode_t flag, pcode_t v, int32_t dst_slot);
bool pcode_copy(pcode_ctx *ctx, bool box, pcode_t dst, pcode_t src, bool move);
// *boxed (when given) tells whether the slot receives a long integer, a
// value of its own that a scratch slot must release after its use.
bool pcode_generate_constant_from_blob(pcode_ctx *ctx, int32_t slot, const type *t, int8_t non_native, uint8_t *bytes, size_t n,
				       bool *boxed = nullptr);
// Releases what a scratch slot holds.
bool pcode_release_scratch(pcode_ctx *ctx, int32_t slot);
bool pcode_generate_constant_from_unsigned(pcode_ctx *ctx, pcode_t dst, uint32_t value);
int32_t constant_pool_add(pcode_ctx *ctx, const type *t, const uint8_t *value);
bool pcode_gen_copy_insn(pcode_ctx *ctx, pcode_t number);
bool pcode_gen_load_const(pcode_ctx *ctx);
bool pcode_gen_op(pcode_ctx *ctx, pcode_t number);
bool pcode_op_to_call(pcode_ctx *ctx, pcode_t op, pcode_t dst, pcode_t src1, pcode_t flag1, pcode_t src2, pcode_t flag2, pcode_t src3, pcode_t flag3, bool preload);
bool pcode_const_operand(pcode_ctx *ctx, const type *t, const uint8_t *bytes, size_t n, uint32_t *value, bool *fits);
bool pcode_call(pcode_ctx *ctx, pcode_t number);
bool pcode_call_results(pcode_ctx *ctx, pcode_var **results, size_t n, bool checkpoint_after);
bool pcode_checkpoint(pcode_ctx *ctx, bool flagged);
bool pcode_escape_nonflat(pcode_ctx *ctx, bool after_call);
bool pcode_io(pcode_ctx *ctx);
bool pcode_offload(pcode_ctx *ctx, bool preload);
bool pcode_args(pcode_ctx *ctx);
bool pcode_return(pcode_ctx *ctx);
bool pcode_structured_write(pcode_ctx *ctx);
bool pcode_record_create(pcode_ctx *ctx);
bool pcode_array_create(pcode_ctx *ctx);
bool pcode_array_string(pcode_ctx *ctx);
bool pcode_array_unicode(pcode_ctx *ctx);
bool pcode_gen_record_option_array(pcode_ctx *ctx, pcode_t number);
pcode_t pcode_get_ref(pcode_ctx *ctx, pcode_t flag);
