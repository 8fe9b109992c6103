// Frame access for generated code: slots at [EBP + 4 * slot] or in the
// register the allocator gave them, inline constants, the function object at
// [EBP - 20]; and the framing of upcalls, block copies and range claims.
// Each builder appends insns and returns false only when the stream cannot grow.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"
#include "data/type.h"
#include "exec/upcall.h"

struct type;

// Slot operands: 1 .. frame_slots - 6 a frame slot, -1 none, any other
// negative value an inline constant whose value is operand + 0x40000000.
#define SLOT_NONE (-1)
#define SLOT_CONSTANT_BIAS 0x40000000
static inline bool slot_is_constant(int32_t slot) { return slot < -1; }
static inline int32_t slot_constant(int32_t value) { return (int32_t)((uint32_t)value - SLOT_CONSTANT_BIAS); }

// Slots without the five header words.
uint32_t cg_frame_slots(cg_context *ctx);
bool slot_is_register(cg_context *ctx, int32_t slot);
// The slot's register; only for a register-held slot.
static inline unsigned slot_register(cg_context *ctx, int32_t slot) { return (unsigned)ctx->slot_regs[slot]; }
const struct type *get_slot_type(cg_context *ctx, int32_t slot);
int slot_op_size(const struct type *t);
// Whether a slot of type t holds a flat value in place; null (no type
// known) is not flat.
static inline bool cg_type_is_flat(const struct type *t) { return t && TYPE_TAG_IS_FLAT(t->tag); }
unsigned real_type_to_op_size(unsigned index);
// How the slot is reloaded after an upcall.
unsigned slot_reload_extension(const struct type *t);

int64_t get_constant(unsigned size, unsigned extension, int32_t operand, int64_t offset, bool high);
int x87_constant_index(cg_context *ctx, unsigned size, int32_t operand);
bool gen_constant_address(cg_context *ctx, unsigned size, int32_t operand, unsigned *reg, int64_t *offset);

bool gen_frame_address(cg_context *ctx, int32_t slot, int64_t offset, unsigned dest);
bool gen_load_function_field(cg_context *ctx, unsigned reg, int64_t offset);

bool gen_load_raw(cg_context *ctx, unsigned size, unsigned extension, unsigned base, int32_t slot, int64_t offset,
		  bool high, unsigned dest);
bool gen_frame_load(cg_context *ctx, unsigned size, unsigned extension, int32_t slot, int64_t offset, bool high,
		    unsigned dest);
bool gen_frame_get(cg_context *ctx, unsigned size, unsigned extension, int32_t slot, unsigned preferred,
		   unsigned *out);
bool gen_frame_load_2(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, unsigned low, unsigned high);

bool gen_frame_store_raw(cg_context *ctx, unsigned size, unsigned base, int32_t slot, int64_t offset, unsigned src);
bool gen_frame_store(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, unsigned src);
bool gen_frame_store_2(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, unsigned low, unsigned high);
bool gen_frame_store_imm_raw(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, int64_t value);
bool gen_frame_store_imm(cg_context *ctx, unsigned size, int32_t slot, int64_t offset, int64_t value);
bool gen_frame_store_imm_pair(cg_context *ctx, int32_t slot, uint32_t low, uint32_t high);
bool gen_frame_clear_raw(cg_context *ctx, unsigned size, int32_t slot);
bool gen_frame_clear(cg_context *ctx, unsigned size, int32_t slot);

bool gen_frame_load_op(cg_context *ctx, unsigned size, unsigned extension, unsigned alu, unsigned flags,
		       int32_t slot, int64_t offset, bool high, unsigned reg);
bool gen_frame_load_op1(cg_context *ctx, unsigned size, unsigned alu1, unsigned flags, int32_t slot, unsigned reg);
bool gen_frame_load_cmp(cg_context *ctx, unsigned size, bool carry, unsigned extension, bool swap, int32_t slot,
			int64_t offset, bool high, unsigned reg);
bool gen_frame_cmp_imm(cg_context *ctx, unsigned size, bool carry, int32_t slot, int64_t offset, int64_t value);
bool gen_frame_set_cond(cg_context *ctx, unsigned cond, int32_t slot);
bool gen_frame_cmp_set_cond(cg_context *ctx, unsigned size, unsigned extension, int32_t slot, unsigned reg,
			    unsigned cond, int32_t dest_slot);
bool gen_frame_cmp_imm_set_cond(cg_context *ctx, unsigned size, int32_t slot, int64_t value, unsigned cond,
				int32_t dest_slot);

bool gen_frame_fp_op(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, int32_t slot);
bool gen_frame_fp_store(cg_context *ctx, unsigned opcode, unsigned size, int32_t slot);
bool gen_frame_x87_op(cg_context *ctx, unsigned opcode, unsigned size, unsigned aux, int32_t slot, unsigned depth);
bool gen_frame_x87_store(cg_context *ctx, unsigned opcode, unsigned size, int32_t slot, unsigned depth);

unsigned gen_frame_target(cg_context *ctx, int32_t dest, int32_t src1, int32_t src2, unsigned default_reg);
bool spill_slot(cg_context *ctx, int32_t slot, bool widen);
// Writes a register-held slot (not x87) to the frame for the runtime to read.
bool flush_slot_register(cg_context *ctx, int32_t slot);
bool unspill_slot(cg_context *ctx, int32_t slot, bool widen);
// After an upcall that wrote slot in the frame: reloads its register (not
// x87) unless the upcall's framing reloads it already (the spill list).
bool reload_slot_register(cg_context *ctx, int32_t slot);

// ------------------------------------------------ upcalls, copies, claims

// Upcall vector byte offsets of the runtime's block copy and clear.
#define UPCALL_OFFSET_MEMCPY (4 * UPCALL_COPY)
#define UPCALL_OFFSET_CLEAR  (4 * UPCALL_CLEAR)

bool gen_upcall_start(cg_context *ctx, int32_t offset, int args, bool save);
bool gen_upcall_end(cg_context *ctx, int32_t offset, int args, bool restore);
bool spill_slots_list(cg_context *ctx, const uint32_t *slots, size_t n, bool widen);
bool unspill_slots_list(cg_context *ctx, const uint32_t *slots, size_t n, bool widen);
bool spill_all(cg_context *ctx);
bool unspill_all(cg_context *ctx);
bool spill_x87(cg_context *ctx);
bool unspill_x87(cg_context *ctx);
bool gen_memcpy_raw(cg_context *ctx, unsigned dest_base, int64_t dest_offset, unsigned src_base, int64_t src_offset,
		    size_t size, size_t align);
// Copies a value of type t: a real with the width of its result's store
// (through a free x87 register when it is 10 bytes, or 8 without SSE2),
// anything else as gen_memcpy_raw does, clobbering what that clobbers.
bool gen_copy_value(cg_context *ctx, const struct type *t, unsigned dest_base, int64_t dest_offset, unsigned src_base,
		    int64_t src_offset, size_t align);
bool gen_copy_to_slot(cg_context *ctx, int32_t slot, unsigned base, int64_t offset);
bool gen_copy_from_slot(cg_context *ctx, unsigned base, int64_t offset, int32_t slot);
bool gen_copy_slot(cg_context *ctx, int32_t dest, int32_t src);
bool gen_clear_words(cg_context *ctx, int64_t align_base, unsigned base, int64_t offset, size_t count);
bool gen_claim_range(cg_context *ctx, unsigned size, int32_t slot, unsigned reg, int64_t low, int64_t high);
