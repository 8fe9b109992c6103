// Loop slot caching: inside an innermost loop of plain arithmetic, frame
// slots that are flat on entry live in the registers that the slot allocation
// left free. The loop loads them where it is entered and stores them back on
// every way out (its exits, the escapes of its instructions); the entries of
// its checkpoints test and load them. The first attempt of a compilation
// finds the loops and picks the slots; a slot that turns out not to stay flat
// is dropped and the function compiled again. ECX and EDX hold two more
// integer slots; the code of each of the loop's instructions may write them
// only with the result of the slot they hold, or between an upcall's store
// of them to the frame and its reload, else that slot is dropped and the
// function compiled again. An EDX that holds no slot keeps the function's
// pointer, through which constant operands are read, when the loop reads
// constants and nothing in it writes EDX (else it is compiled again without).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codegen/cg-context.h"

#define LOOP_MAX_CACHED 10 // EBX, ESI, EDI, ECX, EDX and XMM3-XMM7
#define LOOP_MAX_HOIST  8

#define APPEND_REGS_ARRAY  1
#define APPEND_REGS_LENGTH 2

struct cg_loop {
	uint32_t head; // code word of the first instruction, the target of the jumps back
	uint32_t end;  // code word of the last instruction that jumps back
	uint8_t dead;  // nothing is cached
	uint8_t activated;
	uint8_t n_cached;
	uint8_t n_hoist;
	uint8_t tick_regs; // nothing in the loop uses ESI and EDI: they hold the tick's word and snapshot
	uint8_t function_in_dx; // EDX holds the function's pointer, through which constant operands are read
	uint8_t has_append; // append_array holds a solely owned array_flat of append_element's type throughout
	// APPEND_REGS_ARRAY: ECX holds that array's pointer throughout, and
	// nothing writes it; APPEND_REGS_LENGTH: EDX holds its length as well,
	// which only the appends write; 0: neither.
	uint8_t append_regs;
	uint8_t reads_function; // EDX would hold the function's pointer but for the appends
	uint32_t cached[LOOP_MAX_CACHED];
	uint8_t regs[LOOP_MAX_CACHED];
	// Slots the loop tests without writing them: tested once before it.
	uint32_t hoist[LOOP_MAX_HOIST];
	uint32_t append_array, append_element;
};

struct cg_loop_jump {
	uint32_t source, target; // code words
};

struct cg_loop_stub {
	uint32_t label, target, loop;
};

// The first attempt: a jump from the instruction at source to code word
// target (backward: its label is placed already); a slot used as an operand;
// a label placed at word w. Later attempts: the label of a loop caches its slots.
bool loop_note_jump(cg_context *ctx, size_t source, size_t target, bool backward);
// Marks the slots the instruction at instr uses as another register class
// than their types' (cg_context::slot_mixed).
void loop_note_operand_classes(struct cg_context *ctx, const uint16_t *instr);
bool loop_note_use(cg_context *ctx, int32_t slot);
bool loop_label_placed(cg_context *ctx, size_t w, uint8_t *facts);
// At the start of the instruction at word w: a loop that ends before it
// stores its slots back and stops caching.
bool loop_instruction(cg_context *ctx, size_t w);
// A jump to code word target: out of the caching loop it goes to a stub that
// stores the slots first. *label is replaced by the stub's label.
bool loop_jump_label(cg_context *ctx, size_t target, uint32_t *label);
static inline bool loop_slot_cached(cg_context *ctx, int32_t slot)
{
	return ctx->loop.active && ctx->loop.slot_cached && slot >= 0 && ctx->loop.slot_cached[slot];
}
// Constant operands address through EDX, which holds the function's pointer
// throughout the caching loop: nothing needs to load it.
static inline bool loop_function_in_dx(cg_context *ctx)
{
	return ctx->loop.active && ctx->learned.loops[ctx->loop.active - 1].function_in_dx;
}
// The element slot whose type the array in slot has, when the active loop
// keeps slot a solely owned array_flat of that type (tested where the loop is
// entered); else -1.
static inline int32_t loop_append_element(cg_context *ctx, int32_t slot)
{
	if (!ctx->loop.active)
		return -1;
	const cg_loop *l = &ctx->learned.loops[ctx->loop.active - 1];
	return l->has_append && l->append_array == (uint32_t)slot ? (int32_t)l->append_element : -1;
}
// What the active loop keeps of the array in slot in registers (the
// APPEND_REGS_* of cg_loop::append_regs). Nothing writes ECX then; with the
// length in EDX an append writes EDX once, with the new length
// (loop_note_length_update), and the array's length field with it.
static inline unsigned loop_append_regs(cg_context *ctx, int32_t slot)
{
	return loop_append_element(ctx, slot) >= 0 ? ctx->learned.loops[ctx->loop.active - 1].append_regs : 0;
}
// The instruction being generated wrote EDX once, with the array's new length.
static inline void loop_note_length_update(cg_context *ctx)
{
	ctx->loop.length_updated = 1;
}
// A cached slot gets a pointer: the next attempt does not cache it.
void loop_slot_conflict(cg_context *ctx, int32_t slot);
// The entry of a checkpoint at word w tests and loads the slots of its loop;
// an escape of code word w stores them; the stubs of the exits.
bool loop_gen_entry(cg_context *ctx, size_t w);
bool loop_entry_needed(cg_context *ctx, size_t w);
bool loop_gen_escape(cg_context *ctx, size_t w);
bool loop_gen_stubs(cg_context *ctx);
// Frees the loops found.
void loops_free(struct cg_loop *loops);
