// The insn optimizer: the stream is cut into blocks that end at barriers
// (referenced labels, returns, indirect jumps); each block is decoded into
// records of what every insn reads and writes, improved by value tracking,
// liveness and peephole rewrites, and written out again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codegen/cg-context.h"

// Resource numbers: 0-95 the registers as the insn arguments number them,
// then four pseudo-resources.
#define RES_FLAGS         96
#define RES_X87_STATE     97
#define RES_MEM_UNTRACKED 98 // memory other than one identified frame slot
#define RES_MEM           99 // any memory
#define RES_N             100
#define RES_NONE          0xff

struct res_set {
	uint32_t w[4];
};

static inline void res_add(res_set *s, unsigned r) { s->w[r / 32] |= 1u << (r % 32); }
static inline bool res_has(const res_set &s, unsigned r) { return (s.w[r / 32] >> (r % 32)) & 1; }
static inline res_set res_or(const res_set &a, const res_set &b)
{
	return {{a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]}};
}
static inline res_set res_and(const res_set &a, const res_set &b)
{
	return {{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]}};
}
static inline res_set res_minus(const res_set &a, const res_set &b)
{
	return {{a.w[0] & ~b.w[0], a.w[1] & ~b.w[1], a.w[2] & ~b.w[2], a.w[3] & ~b.w[3]}};
}
static inline bool res_empty(const res_set &s) { return !(s.w[0] | s.w[1] | s.w[2] | s.w[3]); }
static inline bool res_equal(const res_set &a, const res_set &b)
{
	return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// A tracked value.
#define VAL_EMPTY    0
#define VAL_REGISTER 1
#define VAL_FRAME    2 // [EBP + low]
#define VAL_CONSTANT 3 // exact when low == high, else the range [low, high]
#define VAL_FLAGS    4
#define VAL_COMPARE  5 // the flags of a compare of a value with the constant low
struct opt_value {
	uint8_t kind;
	uint8_t size;
	uint8_t is_signed;
	int64_t low;
	int64_t high;
};

// The record of one insn of the current block.
struct opt_insn {
	const uint8_t *data; // the insn word, in the input stream or in a rewrite copy
	uint32_t length;     // word and arguments
	uint32_t word;
	uint8_t barrier;
	uint8_t removed;
	res_set read;
	res_set written;
	uint8_t written_resource; // the single resource written, RES_NONE for none
	int32_t label;            // the label of a jump, 0 for none
	uint8_t mem_dest_kind;    // 2: writes [EBP + offset] with a size of at most 255
	uint8_t mem_dest_size;
	int64_t mem_dest_offset;
	int32_t slot_read; // -1 none
	int32_t slot_written;
	res_set live_out;
	res_set live_in;
	// An add or subtract of a constant in place: what the register held
	// before it (kind VAL_EMPTY when unknown), for keeping that value.
	opt_value before;
};

// The fixed sets of the function and the last-writer map of the block.
struct opt_sets {
	res_set call_clobbered;
	res_set callee_saved;
	res_set frame;
	res_set slot_registers; // live at a code-position label and at a jump there
	res_set labels;         // live at any other referenced label
	res_set returns;
	uint8_t last_writer[RES_N];
};

// Both hold the same value; or first lies in the range second; or, for the
// flags, second.low has a bit per known condition and second.high a bit per
// condition known to be true; or the flags are those of a compare (first,
// VAL_COMPARE, of its operand size) of second with a constant.
struct opt_fact {
	opt_value first;
	opt_value second;
};

// A label that one jump before it reaches and nothing else (no fall-through,
// no entry, no escape): the block after it starts with what the code knew
// at that jump, and the registers those facts name are live there.
struct opt_carry {
	uint32_t jumps;    // the jumps of the code that reach it
	uint8_t placed;    // its label came already: a later jump is one back
	uint8_t other_way; // a fall-through, an entry, an exit or a jump back
	uint8_t eligible;
	uint8_t saved;
	opt_fact *facts;
	size_t n_facts;
	res_set registers;
};

// The bytes of the operand size code (7: the x87 80-bit form).
static inline unsigned opt_size_bytes(unsigned code) { return code == OP_SIZE_10 ? 10 : 1u << code; }
// The argument k (0-based) of a record.
const uint8_t *opt_arg(const opt_insn *rec, unsigned k);
// The flags of a label, 0 outside the label array.
uint8_t opt_label_flags(cg_context *ctx, int64_t label);

// cg-opt.cpp
void init_register_sets(cg_context *ctx);
// The frame slot that an argument with an access of size bytes (-1: never a
// slot) addresses, or false.
bool frame_slot_of_arg(cg_context *ctx, const uint8_t *arg, int size, uint32_t *slot);
void identify_insn(cg_context *ctx, const uint8_t *insn, opt_insn *rec);
void rewrite_begin(cg_context *ctx);
bool rewrite_finish(cg_context *ctx, opt_insn *out, res_set live_in, res_set live_out);
// next_label: the label that ends the block, 0 when another barrier does.
bool optimize_block(cg_context *ctx, res_set live_at_end, int32_t next_label = 0);

// cg-opt-value.cpp
bool track_values(cg_context *ctx);
// Whether the insn may change the value.
bool check_interference(const opt_insn *rec, const opt_value &v);
// Finds the labels whose block may start with the facts of their one jump.
bool find_carried_labels(cg_context *ctx);
// The label's entry when it is such a label, else null.
opt_carry *carry_of(cg_context *ctx, int64_t label);
// Notes where a label's insn goes in the written stream.
void note_label_written(cg_context *ctx, int32_t label, size_t position);

// cg-opt-live.cpp
bool compute_liveness(cg_context *ctx, res_set live_at_end);
bool peephole_pass(cg_context *ctx);
// An add or subtract of a constant in place whose register is loaded again
// with its old value later: the result goes to a free register (an LEA) and
// the old value stays, so the load goes. Recomputes the liveness when it
// changes anything.
bool keep_sources(cg_context *ctx, res_set live_at_end);
// A conditional jump to the label right after the block over an unconditional
// jump: the opposite condition jumps to the second target, the jump goes.
bool fold_jump_over_jump(cg_context *ctx, int32_t next_label);
