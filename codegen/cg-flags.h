// Frame flag bytes (byte s of the frame is non-zero while slot s holds an
// owned pointer), the flag cache that leaves out tests the code emitted so far
// already proves, and the pointer and tag tests built on them. Each builder
// appends insns and returns false only when the stream cannot grow.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"
#include "exec/upcall.h"

// Set modes of gen_flag_test_jmp: what the flag byte holds on both paths afterwards.
#define FLAG_SET_NONE  0
#define FLAG_SET_CLEAR 1
#define FLAG_SET_SET   2

bool gen_flag_store(cg_context *ctx, unsigned base, int32_t slot, int64_t offset, int8_t value);
bool gen_flag_store_indexed(cg_context *ctx, unsigned index, int64_t offset, int8_t value);
bool gen_flag_test_jmp(cg_context *ctx, unsigned base, int32_t slot, int64_t offset, uint32_t label,
		       bool jump_if_zero, unsigned set_mode);
// Jumps when either frame flag byte is non-zero.
bool gen_flag_test_pair_jmp(cg_context *ctx, int32_t a, int32_t b, uint32_t label);
// Jumps when any listed frame flag byte is non-zero; sorts the list in place.
bool gen_flag_test_list_jmp(cg_context *ctx, uint32_t *slots, size_t count, uint32_t label);
int slot_number_compare(const void *a, const void *b);

// The flag cache: per slot what the code emitted so far proves.
#define FLAG_CACHE_CLEAR 0x01 // the flag byte is 0: a flat value
#define FLAG_CACHE_SET   0x02 // the flag byte is non-zero: an owned pointer
#define FLAG_CACHE_DATA  0x04 // a pointer in the slot is a data object, not a thunk

// The translator's per-slot facts (variable_flags, four bytes per slot).
#define VARIABLE_FLAG_POINTER_ARGUMENT 0
#define VARIABLE_FLAG_MUST_BE_FLAT     1
#define VARIABLE_FLAG_MUST_BE_DATA     2
#define VARIABLE_FLAG_ARGUMENT         3
uint8_t slot_variable_flag(cg_context *ctx, int32_t slot, unsigned which);

// Flag facts carried over labels (cg-flcch-jump.cpp). A jump to code word
// target; the label at word w placed (the flag cache starts with the shared
// facts); a checkpoint at word w keeping them, with the list of slots the
// entry from the interpreter must test (owned by the caller, null when none).
// False when out of memory, or when a jump back knows less than its label
// assumed (label_facts.failed: compile again with label_facts.off).
bool label_facts_jump(cg_context *ctx, size_t target);
bool label_facts_place(cg_context *ctx, size_t w);
bool label_facts_checkpoint(cg_context *ctx, size_t w, uint32_t **carried, uint32_t *n_carried);

bool flag_cache_is_clear(cg_context *ctx, int32_t slot);
bool flag_cache_is_set(cg_context *ctx, int32_t slot);
bool flag_cache_is_data(cg_context *ctx, int32_t slot);
void flag_cache_reset(cg_context *ctx);
void flag_cache_mark_clear(cg_context *ctx, int32_t slot);
void flag_set(cg_context *ctx, int32_t slot, bool is_data);
void flag_cache_forget(cg_context *ctx, int32_t slot);

bool flag_cache_test_flat(cg_context *ctx, int32_t slot, uint32_t label);
bool flag_cache_test_flat_2(cg_context *ctx, int32_t a, int32_t b, uint32_t label);
bool flag_cache_test_flat_3(cg_context *ctx, int32_t a, int32_t b, int32_t c, uint32_t label);
bool flag_cache_test_flat_4(cg_context *ctx, int32_t a, int32_t b, int32_t c, int32_t d, uint32_t label);
bool flag_cache_test_pointer(cg_context *ctx, int32_t slot, uint32_t label);
bool gen_thunk_test_jmp(cg_context *ctx, unsigned reg, int32_t slot, uint32_t label);
bool gen_thunk_test_list_jmp(cg_context *ctx, const uint32_t *slots, size_t count, uint32_t label);

bool entry_check_must_be_flat(cg_context *ctx, const uint32_t *slots, size_t count, uint32_t label);
bool entry_reload_register_slots(cg_context *ctx, const uint32_t *slots, size_t count);
bool entry_check_must_be_data(cg_context *ctx, const uint32_t *slots, size_t count, bool per_slot_flag_test,
			      uint32_t label);

// ---------------------------------------------------------------- pointers

// Upcall vector byte offset of the routine that adds a reference.
#define UPCALL_OFFSET_REFERENCE (4 * UPCALL_REFERENCE)
// gen_pointer_store_checked: the slot borrows the pointer.
#define POINTER_STORE_BORROWED 0x08

bool gen_cmp_refcount_jmp(cg_context *ctx, unsigned reg, int32_t imm, unsigned cond, uint32_t label);
// Compares the tag of the object in reg with tag, for a jump or a CMOV.
bool gen_cmp_tag(cg_context *ctx, unsigned reg, unsigned tag);
bool gen_cmp_tag_jmp(cg_context *ctx, unsigned reg, unsigned tag, unsigned cond, uint32_t label, bool is_signed);
bool gen_cmp_tag_jmp_unsigned(cg_context *ctx, unsigned reg, unsigned tag, unsigned cond, uint32_t label);
bool gen_test_tag_exclusive(cg_context *ctx, unsigned reg, unsigned tag, uint32_t label);
bool gen_pointer_add(cg_context *ctx, unsigned dest, unsigned src, int64_t offset);
bool gen_pointer_move(cg_context *ctx, unsigned dest, unsigned src);
bool gen_take_pointer(cg_context *ctx, int32_t slot, bool source_dies, unsigned dest);
bool gen_test_tag(cg_context *ctx, int32_t slot, unsigned reg, uint32_t label);
bool gen_pointer_store(cg_context *ctx, int32_t slot, unsigned reg, bool take_reference, bool known_data);
bool gen_pointer_store_checked(cg_context *ctx, int32_t slot, unsigned reg, unsigned flags, uint32_t label);
bool gen_frame_load_pointer(cg_context *ctx, int32_t slot, unsigned reg);
bool gen_slot_register_or_load(cg_context *ctx, int32_t slot, unsigned hint, unsigned *out);
bool gen_pointer_get(cg_context *ctx, int32_t slot, unsigned hint, unsigned *out, uint32_t label);
static inline bool gen_data_pointer_ready(cg_context *) { return true; }
