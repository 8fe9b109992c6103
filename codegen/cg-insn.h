// The intermediate instruction (insn) stream of the code generator, the
// compilation context, labels and exit records, and the services every
// stage-one builder appends through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "base/str.h"
#include "codegen/cg-forms.h"
#include "exec/opcode-name.h"

// Register numbers: one byte, used as the tag of a register argument.
#define R_AX   0x00
#define R_CX   0x01
#define R_DX   0x02
#define R_BX   0x03
#define R_SP   0x04
#define R_BP   0x05
#define R_SI   0x06
#define R_DI   0x07
// 0x08-0x1f: extended integer registers of 64-bit code; never encodable here.
#define R_ST0  0x20 // ST(0)-ST(7): 0x20-0x27
#define R_ES   0x28 // segment registers, only as the base of a base+offset address
#define R_CS   0x29
#define R_SS   0x2a
#define R_DS   0x2b
#define R_FS   0x2c
#define R_GS   0x2d
#define R_K0   0x30 // mask registers k0-k7: 0x30-0x37
#define R_PC   0x38 // pc-relative address base; rejected on this target
#define R_XMM0 0x40 // XMM0-XMM31: 0x40-0x5f; only XMM0-XMM7 exist here

#define R_ST(i)  (R_ST0 + (i))
#define R_K(i)   (R_K0 + (i))
#define R_XMM(i) (R_XMM0 + (i))

static inline bool reg_is_x87(unsigned r) { return r >= R_ST0 && r < R_ST0 + 8; }
static inline bool reg_is_segment(unsigned r) { return r >= R_ES && r <= R_GS; }
static inline bool reg_is_mask(unsigned r) { return r >= R_K0 && r < R_K0 + 8; }
static inline bool reg_is_xmm(unsigned r) { return r >= R_XMM0 && r < R_XMM0 + 32; }

// Operand size codes (bits 16-18 of the insn word).
#define OP_SIZE_1      0
#define OP_SIZE_2      1
#define OP_SIZE_4      2
#define OP_SIZE_8      3
#define OP_SIZE_16     4
#define OP_SIZE_32     5
#define OP_SIZE_64     6
#define OP_SIZE_10     7 // the x87 80-bit format
#define OP_SIZE_NATIVE OP_SIZE_4

// The insn word.
typedef uint32_t insn_word;

#define INSN_OPCODE_MASK     0x0000ffffu
#define INSN_OP_SIZE_SHIFT   16
#define INSN_OP_SIZE_MASK    0x00070000u
#define INSN_AUX_SHIFT       19
#define INSN_AUX_MASK        0x03f80000u
#define INSN_FLAGS_SHIFT     26
#define INSN_FLAGS_MASK      0x0c000000u
#define INSN_JUMP_SIZE_SHIFT 28
#define INSN_JUMP_SIZE_MASK  0x30000000u

// Flag class: bit 0 = the flags are read afterwards, bit 1 = the carry too.
#define INSN_FLAGS_NONE  0
#define INSN_FLAGS_USED  1
#define INSN_FLAGS_CARRY 2

#define JMP_SHORT 0
#define JMP_NEAR  1

static inline insn_word insn_make(unsigned opcode, unsigned op_size, unsigned aux, unsigned flags,
				  unsigned jump_size)
{
	return (insn_word)opcode | (insn_word)op_size << INSN_OP_SIZE_SHIFT | (insn_word)aux << INSN_AUX_SHIFT |
	       (insn_word)flags << INSN_FLAGS_SHIFT | (insn_word)jump_size << INSN_JUMP_SIZE_SHIFT;
}
static inline unsigned insn_opcode(insn_word w) { return w & INSN_OPCODE_MASK; }
static inline unsigned insn_op_size(insn_word w) { return (w & INSN_OP_SIZE_MASK) >> INSN_OP_SIZE_SHIFT; }
static inline unsigned insn_aux(insn_word w) { return (w & INSN_AUX_MASK) >> INSN_AUX_SHIFT; }
static inline unsigned insn_writes_flags(insn_word w) { return (w & INSN_FLAGS_MASK) >> INSN_FLAGS_SHIFT; }
static inline unsigned insn_jump_size(insn_word w) { return (w & INSN_JUMP_SIZE_MASK) >> INSN_JUMP_SIZE_SHIFT; }

// Argument tags; tags 0x00-0xbf are registers.
#define ARG_SHIFTED_REGISTER  0xc0 // shift byte (bits 6-7 kind, 0 = left; bits 0-5 amount), register
#define ARG_ADDRESS_0         0xd0 // absolute address
#define ARG_ADDRESS_1         0xd1 // [base + offset]
#define ARG_ADDRESS_1_2       0xd2 // [index * 2 + offset]
#define ARG_ADDRESS_1_4       0xd3 // [index * 4 + offset]
#define ARG_ADDRESS_1_8       0xd4 // [index * 8 + offset]
#define ARG_ADDRESS_1_POST_I  0xd6 // register advanced after the access (string operands)
#define ARG_ADDRESS_2         0xd7 // [base + index + offset]
#define ARG_ADDRESS_2_2       0xd8 // [base + index * 2 + offset]
#define ARG_ADDRESS_2_4       0xd9 // [base + index * 4 + offset]
#define ARG_ADDRESS_2_8       0xda // [base + index * 8 + offset]
#define ARG_IMM               0xe0 // signed 64-bit immediate

static inline bool arg_is_register(const uint8_t *arg) { return arg[0] < ARG_SHIFTED_REGISTER; }
static inline bool arg_is_imm(const uint8_t *arg) { return arg[0] == ARG_IMM; }
static inline bool arg_is_address(const uint8_t *arg) { return arg[0] >= ARG_ADDRESS_0 && arg[0] <= ARG_ADDRESS_2_8; }

static inline int64_t get_unaligned_64(const void *p)
{
	int64_t v;
	memcpy(&v, p, 8);
	return v;
}
// The 64-bit offset, address or immediate that ends every address and immediate argument.
static inline int64_t arg_offset(const uint8_t *arg, size_t size) { return get_unaligned_64(arg + size - 8); }

// What a tag tells of its argument: the length in bytes (0: no such tag),
// where the base and index register bytes lie in it (0: none; a shifted
// register's register counts as its index), the index's factor as a shift,
// and whether the access advances the base register. A register's own tag
// names it: length 1, no register bytes.
struct arg_kind {
	uint8_t size;
	uint8_t base;
	uint8_t index;
	uint8_t scale;
	bool advances;
};
const arg_kind &arg_kind_of(uint8_t tag);
// Length of an argument in bytes, from its tag.
size_t arg_size(uint8_t tag);
// Same length and bytes, and not a self-advancing address.
bool arg_equal(const uint8_t *a, const uint8_t *b);

// The opcodes (INSN_*) and the operands of each kind: codegen/cg-forms.h.

// The form of the insn word's opcode; an opcode of no kind is an internal error.
static inline const insn_form &insn_form_of_word(insn_word w)
{
	const insn_form *f = insn_form_of(insn_opcode(w));
	if (!f)
		internal(file_line, "insn_form_of_word: invalid insn %08lx", (unsigned long)w);
	return *f;
}

// The bytes of the insn at p: its word, its label number and its operands.
static inline size_t insn_length(const uint8_t *p)
{
	insn_word w;
	memcpy(&w, p, 4);
	const insn_form &f = insn_form_of_word(w);
	size_t n = (f.effects & FORM_LABEL) ? 8 : 4;
	for (unsigned k = 0; k < f.n; k++)
		n += arg_size(p[n]);
	return n;
}

// ALU codes (aux of INSN_ALU, INSN_ALU_NARROW; INSN_CMP is ALU_CMP).
#define ALU_ADD  0
#define ALU_OR   1
#define ALU_ADC  2
#define ALU_SBB  3
#define ALU_AND  4
#define ALU_SUB  5
#define ALU_XOR  6
#define ALU_CMP  7
#define ALU_ANDN 11 // vector registers only
#define ALU_MUL  16

// Whether the insn reads the flags, given its aux.
static inline bool insn_form_reads_flags(const insn_form &f, unsigned aux)
{
	return (f.effects & FORM_READS_FLAGS) || ((f.effects & FORM_CARRY_IN) && (aux == ALU_ADC || aux == ALU_SBB));
}

// Unary codes (aux of INSN_ALU1, INSN_ALU1_NARROW).
#define ALU1_NOT    0
#define ALU1_NEG    1
#define ALU1_BSWAP  3
#define ALU1_BSF    6
#define ALU1_BSR    7
#define ALU1_LZCNT  8
#define ALU1_POPCNT 9

// Shift codes (aux of INSN_ROT, INSN_ROT_NARROW): the x86 group-2 digits.
#define ROT_ROL 0
#define ROT_ROR 1
#define ROT_RCL 2
#define ROT_RCR 3
#define ROT_SHL 4
#define ROT_SHR 5
#define ROT_SAR 7

// Bit codes (aux of INSN_BTX; INSN_BT is BTX_BT).
#define BTX_BT  0
#define BTX_BTS 1
#define BTX_BTR 2
#define BTX_BTC 3

// x86 condition numbers; a floating condition is COND_FP | the number.
#define COND_O  0
#define COND_NO 1
#define COND_B  2
#define COND_AE 3
#define COND_E  4
#define COND_NE 5
#define COND_BE 6
#define COND_A  7
#define COND_S  8
#define COND_NS 9
#define COND_P  10
#define COND_NP 11
#define COND_L  12
#define COND_GE 13
#define COND_LE 14
#define COND_G  15
#define COND_FP 0x20

// Floating ALU codes (aux of INSN_SSE_ALU).
#define FP_ALU_ADD 0
#define FP_ALU_SUB 1
#define FP_ALU_MUL 2
#define FP_ALU_DIV 3
#define FP_ALU_MIN 6
#define FP_ALU_MAX 7

// aux of INSN_SSE_ALU1: square root, or rounding (to nearest, down, up, toward zero).
#define FP_ALU1_SQRT     1
#define FP_ALU1_ROUND    2
#define FP_ALU1_FLOOR    3
#define FP_ALU1_CEIL     4
#define FP_ALU1_TRUNC    5

// aux of INSN_AVX_ALU3.
#define FP_ALU3_FMADD  0
#define FP_ALU3_FMSUB  1
#define FP_ALU3_FNMADD 2
#define FP_ALU3_FNMSUB 3

// x87 arithmetic codes (aux of INSN_X87_ALU, INSN_X87_ALU_REVERSED, INSN_X87_ALUP).
#define X87_ALU_ADD  0
#define X87_ALU_SUB  1
#define X87_ALU_MUL  2
#define X87_ALU_DIV  3
#define X87_ALU_SUBR 4
#define X87_ALU_DIVR 5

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

// ------------------------------------------------ the context and its services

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

// ------------------------------------------------ assembly, mapping, dump and slot registers

// The compiled code of one function (data tag 14).
struct data_codegen {
	uint8_t *code_base;   // the executable block
	uint32_t code_size;
	uint8_t *code_start;  // the function's start; code_base for code compiled in this run
	struct data *function; // not a counted reference
	uint8_t is_saved;     // the code lies in a loaded cache image: never unmapped
	uint32_t n_entries;
	void *owned_block;    // freed with the object when not null
	uint8_t *entries[];   // checkpoint k at (checkpoint number - 32) / 4; null where none
};

// Encodes the whole insn array being read into the machine code.
bool gen_mcode(cg_context *ctx);
// Patches every jump: 1 all done, -1 short jumps were widened (encode again), 0 failure.
int resolve_jumps(cg_context *ctx);
// Hands the machine code to executable memory and fills the codegen data's
// code fields and entries; the context forgets the machine code either way.
bool map_code(cg_context *ctx);
// Appends the machine code, labelled with a sequence number and the
// function's name, to "dump.s" in the current directory.
void dump_code_bytes(cg_context *ctx);
// The dump mutex (around the counter and the file) and the sequence counter.
void dump_mutex_init(void);
void dump_mutex_done(void);
extern uint64_t dump_counter;

// Register choice: how many registers of each class one run has handed out.
struct register_counters {
	unsigned gpr, sse, x87;
};
struct type;
// Whether generated code keeps real type k (0 real16 .. 3 real80) in XMM registers.
bool real_in_sse(unsigned k);
// The register that may hold a value of the type, or -1; advances its class's counter.
int choose_register(register_counters *counters, const struct type *t);
// Registers (and sizes in bytes, when sizes is given) for a list of values;
// false when one gets none, or when any is held in an x87 register.
bool choose_registers(cg_context *ctx, const uint32_t *slots, size_t n, uint8_t *registers, uint8_t *sizes);
// The slot register map, the first typed slot and the lists of register-held
// slots that upcalls and escapes write back; false when a list cannot grow.
bool allocate_slot_registers(cg_context *ctx);
