// The compilation context of the code generator, labels and exit records,
// and the services every stage-one builder appends through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "base/str.h"
#include "codegen/cg-insn.h"
#include "exec/opcode-name.h"

// One emitted jump to a label, patched once every label has its position.
struct code_relocation {
	uint32_t label;
	uint32_t length;      // 0 = 8-bit displacement, 1 = 32-bit displacement
	uint32_t position;    // offset of the displacement in the machine code
	uint32_t insn_offset; // offset of the jump's insn word in the insn array
};

// A machine-code offset with a value; this target records none.
struct code_trap {
	uint32_t position;
	uint32_t value;
};

// One exit of a code position: the undo of an in-place operation that
// overflowed, and the escape back to the interpreter. Two exist per code word,
// index 2 * word + kind.
#define UNDO_PARAMETERS_MAX 35
struct code_exit_record {
	uint32_t undo_label;
	uint8_t undo_opcode;
	uint8_t undo_size;
	uint8_t undo_aux;
	uint8_t undo_flags;
	uint8_t undo_parameters[UNDO_PARAMETERS_MAX];
	uint8_t undo_parameters_len;
	uint8_t no_spill; // the escape goes straight to the exit sequence
	uint32_t escape_label;
};

// One checkpoint entry of the function; the driver fills it and owns its layout.
struct cg_entry_record {
	uint32_t entry_label;
	const uint16_t *position; // the checkpoint's code word
	uint32_t *slots;          // the slots it loads; freed with the context
	size_t n_slots;
};

// label_flags bits.
#define LABEL_REFERENCED 0x01
#define LABEL_ESCAPE     0x06
#define LABEL_LANDING    0x08 // a return jumps here with its values in its registers

// A call of the function by itself whose results land in registers: the
// word it writes over the callee's call_kind (with CALL_WORD_SELF), the
// landing entry, and the label a return jumps to when the word is its own.
#define CG_SELF_SITES_MAX 8
#define CALL_WORD_SELF    0x100u // bit 0 of the landing's byte offset, always 0 otherwise
struct cg_self_site {
	uint32_t word;  // its landing entry is (word >> 10) & 0x3fff
	uint32_t label; // the landing
	uint32_t after; // past the landing's stores, when the return may store the values itself
	uint8_t placed; // bit 0 label, bit 1 after
	uint8_t n_results;
	uint32_t result_slots[8];
};

struct data;

// What the first attempt at a function learns, kept over the attempts that
// follow it (the driver compiles again when the first finds loops or
// self-calls, or when a label assumed too much).
struct cg_learned {
	uint8_t **label_mask; // per code word: the facts its label may assume
	size_t label_mask_words;
	struct cg_loop *loops; // the loops found, and the slots each caches
	size_t n_loops;
	uint8_t loops_known; // the first attempt has looked for loops
	struct cg_self_site self_sites[CG_SELF_SITES_MAX];
	uint8_t n_self_sites;
	uint8_t self_sites_known;
	void release(void);
};

// Flag facts carried over labels in one attempt (cg-flcch-jump.cpp): per
// code word the slots every jump seen so far knows flat (then those its
// label assumed), and whether its label is placed. The tables are freed by
// the length they were made with, not by the function's code size.
struct cg_label_facts {
	uint8_t **clear;
	uint8_t *placed;
	size_t words;   // entries of clear and placed
	uint8_t off;    // this attempt carries none
	uint8_t failed; // a jump back knew less than its label assumed
	void release(void);
};

// Loop slot caching in one attempt (cg-loop-cache.cpp).
struct cg_loop_attempt {
	uint8_t off;      // nothing is cached in this compilation
	uint8_t retry;    // compile again: loops were found, or a cached slot is not cached after all
	uint32_t active;  // 1 + the loop whose slots are cached now, 0 none
	uint32_t regs;    // registers caching ever used: bit r for a general register, bit 8 + i for XMMi
	size_t spill_mark;
	uint8_t *slot_cached;
	struct cg_loop_jump *jumps; // the first attempt's jumps
	size_t n_jumps;
	uint32_t *uses; // the first attempt's slot uses, in order
	size_t n_uses;
	uint32_t *uses_at; // per code word: the number of uses when its label was placed
	size_t *insns_at;  // per code word: the insn stream's length when its label was placed
	uint8_t tick;      // the active loop keeps the tick's addresses in ESI and EDI
	size_t insn_mark;  // the insn stream's length where the active loop's current instruction began
	uint8_t mentions;  // bit 0: that instruction uses the slot in ECX, bit 1: the one in EDX
	uint8_t length_updated; // that instruction wrote the append target's length into EDX
	struct cg_loop_stub *stubs;
	size_t n_stubs;
	void release(void);
};

// The insn optimizer: its state exists only during cg_optimize.
struct cg_opt_state {
	struct opt_sets *sets;
	growable<struct opt_insn> insns; // the block being optimized
	growable<struct opt_fact> facts; // what is known of values (cg-opt-value.cpp)
	growable<uint8_t *> copies;      // the block's rewritten insns
	size_t rewrite_mark;
	uint8_t *slot_live;
	struct opt_carry *carry; // per label: what its only jump knows (cg-opt-value.cpp)
	size_t carry_n;          // its entries: the labels that existed when it was made
	// Per such label: where its insn lies in the written stream (-1 not yet),
	// and the label placed past the load that starts its block (0 none).
	int64_t *label_out;
	uint32_t *past_load;
	int32_t block_label; // the label that starts the block being optimized, 0 none
	void release(void);
};

// The machine code and the position of each label in it (-1 undefined).
struct cg_machine_code {
	uint8_t *bytes;
	size_t len;
	int32_t *label_positions;
	code_relocation *relocations;
	size_t n_relocations;
	code_trap *traps;
	size_t n_traps;
	void release(void);
};

// The state of one compilation, on the compiling thread's stack. One
// attempt at the function fills everything but the function, its callees
// and what is learned; cg_context_done frees all of it.
struct cg_context {
	struct data *compiled_function; // null while a shared stub is compiled
	struct data **local_functions;  // the callee of each local-directory entry
	cg_learned learned;

	// The instruction being compiled and the read position inside it:
	// past its fixed part while it is compiled, on its variable part if it
	// has one.
	const uint16_t *instr_start;
	const uint16_t *code_cursor;
	uint8_t arg_mode;
	// Its fixed fields in layout order, read through the instruction table
	// (exec/opcode-name.h), each zero-extended; an int64 ldc value's low half.
	uint32_t op[OPCODE_MAX_FIELDS];

	// While set, every append succeeds without writing.
	uint8_t emit_nothing;

	uint8_t *label_flags;
	size_t n_labels;

	cg_entry_record *entry_records;
	size_t n_entries;

	// The insn array being written.
	uint8_t *insn_out;
	size_t insn_out_len;

	// The insn array being read and its read cursor.
	uint8_t *insn_in;
	size_t insn_in_len;
	uint8_t *insn_in_cursor;

	uint32_t *code_labels;            // one label per code word, 0 = none
	code_exit_record **exit_records;  // two per code word, allocated on first use

	uint32_t restart_label;       // escape that restarts the function at code position 0
	uint32_t helper_result_label; // return the helper_result held in EAX
	uint32_t exit_label;          // the exit sequence

	cg_machine_code mcode;

	uint8_t call_result_regs[8];
	uint8_t n_call_result_regs;

	// Pending call entry, entry extras, operand list, translation-loop state
	uint8_t call_entry_pending;           // the last call's results arrive in registers
	uint8_t after_call;                   // the next checkpoint is the one that follows a call
	uint32_t start_escape_position;       // code word after the function's first checkpoint
	uint32_t self_entry_label;            // past the start's must-be-flat test: a self-call's way in
	uint8_t self_sites_retry; // compile again: self-calls were found
	uint8_t self_tick_covered; // a self-call came before, with no way in since but its return
	uint32_t call_result_slots[8];
	struct cg_entry_extra *entry_extra;   // parallel to entry_records
	growable<struct cg_operand> operands; // the operand list of the instruction being compiled

	// Per slot: what the code so far proves (flag cache), the register that
	// holds the slot (-1 = memory), and a scratch list.
	uint8_t *flag_cache;
	int16_t *slot_regs;
	uint32_t *slot_scratch;
	// Per slot: an instruction reads or writes it as a value of another
	// register class than its type's (variables of two types share it), so
	// no loop keeps it in a register.
	uint8_t *slot_mixed;

	// Register-held slots written back around upcalls; x87-held slots from the top down.
	uint32_t *spill_slots;
	size_t n_spill_slots;
	uint32_t *x87_slots;
	size_t n_x87_slots;

	// The prepared address and immediate of the next argument.
	uint8_t addr_base;
	uint8_t addr_offset_in_reg;
	int64_t addr_offset;
	uint8_t imm_tag;
	int64_t imm_value;

	struct data *codegen_result; // owned while not null

	// The open upcall: byte offset into the vector and argument count, -1 = none.
	int32_t upcall_offset;
	int8_t upcall_args;

	// Every allocation failure of the compilation is reported here.
	error_value cg_error;

	// Register allocation of frame slots
	uint32_t first_typed_slot; // the smallest typed slot from 1 up, 0 when none

	cg_opt_state opt;
	// Set when a RETURN hands its values over in registers (the optimizer reads it).
	uint8_t returns_in_registers;
	uint8_t return_regs[8];
	uint8_t return_sizes[8];

	cg_label_facts label_facts;
	cg_loop_attempt loop;
};

// Little-endian readers at the read cursor of the insn array; each advances it.
static inline uint8_t insn_read_u8(cg_context *ctx)
{
	return *ctx->insn_in_cursor++;
}
static inline uint16_t insn_read_u16(cg_context *ctx)
{
	uint16_t v;
	memcpy(&v, ctx->insn_in_cursor, 2);
	ctx->insn_in_cursor += 2;
	return v;
}
static inline uint32_t insn_read_u32(cg_context *ctx)
{
	uint32_t v;
	memcpy(&v, ctx->insn_in_cursor, 4);
	ctx->insn_in_cursor += 4;
	return v;
}
static inline uint64_t insn_read_u64(cg_context *ctx)
{
	uint64_t v;
	memcpy(&v, ctx->insn_in_cursor, 8);
	ctx->insn_in_cursor += 8;
	return v;
}

// Every field empty, the open upcall none; function is null for a shared stub.
void cg_context_init(cg_context *ctx, struct data *function);
// Frees everything the context owns (every group, exit record, entry-record
// slot list and entry extra, and the codegen data still owned) and leaves it
// as cg_context_init does.
void cg_context_done(cg_context *ctx);
// Frees one attempt's state for the next attempt at the same function: the
// function, its callees and what was learned stay.
void cg_context_restart(cg_context *ctx);

// The next two code words at code_cursor, low word first.
uint32_t get_code_u32(cg_context *ctx);

// A new label (flags 0); 0 when the label array was never set up or cannot grow.
uint32_t alloc_label(cg_context *ctx);
// The record of (code position, kind), zeroed on first use; null when out of memory.
code_exit_record *get_exit_record(cg_context *ctx, const uint16_t *position, unsigned kind);
// The record of the current instruction with a new undo label; null when out of memory.
code_exit_record *alloc_undo_label(cg_context *ctx);
// The escape label of (position, kind), allocated on first use; 0 when out of memory.
uint32_t alloc_escape_label(cg_context *ctx, const uint16_t *position, unsigned kind);
// The escape label of the instruction being compiled.
static inline uint32_t alloc_escape_label(cg_context *ctx)
{
	return alloc_escape_label(ctx, ctx->instr_start, 0);
}
uint32_t alloc_helper_result_label(cg_context *ctx);
// Leaves for the interpreter at the start of the instruction being compiled.
bool gen_escape_instruction(cg_context *ctx);

// Appending to the insn stream; false when it cannot grow (the error is in
// cg_error). While emit_nothing is set they succeed without writing.
bool insn_out_append(cg_context *ctx, const void *bytes, size_t n);
bool gen_one(cg_context *ctx, uint8_t byte);
bool gen_four(cg_context *ctx, uint32_t word);
bool gen_eight(cg_context *ctx, int64_t value);
bool gen_insn(cg_context *ctx, unsigned opcode, unsigned op_size, unsigned aux, unsigned flags);
// INSN_LABEL, INSN_JMP and INSN_JMP_COND; the jumps mark their label referenced.
bool gen_label(cg_context *ctx, uint32_t label);
bool gen_jmp(cg_context *ctx, uint32_t label);
bool gen_jmp_cond(cg_context *ctx, unsigned op_size, unsigned cond, uint32_t label);

static inline size_t insn_stream_position(cg_context *ctx) { return ctx->insn_out_len; }
// Moves what was written since position into the record's undo parameters.
void save_undo_parameters(cg_context *ctx, code_exit_record *rec, size_t position);
// The written stream becomes the read stream; writing restarts empty.
void insn_stream_swap(cg_context *ctx);

// Immediate purposes.
#define IMM_PURPOSE_STORE_VALUE       7
#define IMM_PURPOSE_ADD               8
#define IMM_PURPOSE_SUB               9
#define IMM_PURPOSE_ADC_SBB           10
#define IMM_PURPOSE_CMP               11
#define IMM_PURPOSE_CMP_LOGICAL       12
#define IMM_PURPOSE_AND               13
#define IMM_PURPOSE_OR                14
#define IMM_PURPOSE_XOR               15
#define IMM_PURPOSE_ANDN              16
#define IMM_PURPOSE_TEST              17
#define IMM_PURPOSE_MUL               20
#define IMM_PURPOSE_ADD_TRAP          24
#define IMM_PURPOSE_SUB_TRAP          25
unsigned alu_purpose(unsigned alu);
unsigned alu_trap_purpose(unsigned alu);
// Every 64-bit value suits every purpose on this target.
static inline bool imm_is_valid(int64_t, unsigned) { return true; }
