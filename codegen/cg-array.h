// Addressing array elements in generated code: the scaled element address,
// element loads and stores between an element and a frame slot, and the
// compare of an index or count with an array's length or capacity. Shared by
// the element loads, the length and append generators and the structured
// writes. Each appends insns and returns false only when the stream or a
// label cannot grow.
#pragma once

#include <cstdint>

#include "codegen/cg-context.h"

// Byte offsets of the array fields that generated code reads.
#define ARRAY_OFFSET_N_USED      8  // n_used_entries (array_flat, array_pointers); n_entries (array_slice)
#define ARRAY_OFFSET_N_ALLOCATED 12 // n_allocated_entries (array_flat, array_pointers)
#define ARRAY_OFFSET_SLICE_BASE  20 // array_slice: where an array_flat holding its elements would start
#define ARRAY_OFFSET_FIRST_ENTRY 16 // array_pointers: address of the first used entry
#define ARRAY_OFFSET_ELEMENTS    20 // array_flat: the element area
#define ARRAY_OFFSET_TYPE        16 // array_flat, array_slice: the element type

// dest = base + index * size + offset. A size that is not 1, 2, 4 or 8 is
// scaled in EDI first, so EDI must hold nothing the caller still needs.
bool gen_scaled_array_address(cg_context *ctx, unsigned size, unsigned dest, unsigned base, unsigned index,
			      int64_t offset);
// Copies the element at base + index * size + offset into the slot; the size
// and kind are those of the slot's type. Uses EDX or XMM0; an element that
// one move cannot copy (8-byte integers, reals not kept in XMM registers,
// flat records and arrays) also EDI and EAX.
bool gen_load_scaled_element(cg_context *ctx, unsigned base, unsigned index, int64_t offset, int32_t slot);
// The reverse copy, from the slot into the element. Uses temp (ECX unless
// given) or XMM0; an element that one move cannot copy also EDX, EDI and EAX.
bool gen_store_scaled_element(cg_context *ctx, unsigned base, unsigned index, int64_t offset, int32_t slot,
			      unsigned temp = R_CX);
// Whether one move stores the slot's value as an element, through a general
// register or XMM0 when the slot is in the frame.
bool element_stores_in_one_move(cg_context *ctx, int32_t slot);
// Jumps to the label unless the element type in type_reg (an array_flat's
// or array_slice's) is of the size of the slot's flat type: an element of
// another size goes into or out of the slot boxed, which the interpreter does.
bool gen_cmp_element_size_jmp(cg_context *ctx, unsigned type_reg, int32_t slot, uint32_t label);
// Compares the value register with the array's length (capacity: with its
// allocated count) and jumps to the label on the x86 condition.
bool gen_cmp_array_length_jmp(cg_context *ctx, unsigned array, bool capacity, unsigned value, unsigned cond,
			      uint32_t label);

// The array slot that a loop from code word head to end appends flat
// elements to in place, with their element slot: every append of one flat
// element there hands that slot's array back to it, with an element of one
// type, and nothing else in the loop writes, shares or frees the slot (the
// appends, length reads and element loads of it only read it). False when
// the loop has no such slot.
bool loop_append_target(cg_context *ctx, uint32_t head, uint32_t end, uint32_t *array, uint32_t *element);
// Jumps to the label unless the array slot owns a data pointer to an
// array_flat that nothing else references, with the element slot's type as
// its element type. Uses EAX and ECX; reads and changes no flag cache, so
// that it may stand at an entry from the interpreter.
bool gen_append_target_check(cg_context *ctx, int32_t array, int32_t element, uint32_t label);
// Loads the array that the check passed into array_reg, and its length into
// length_reg unless that is 0: a loop's appends keep them there when the
// element stores in one move (element_stores_in_one_move).
bool gen_append_target_load(cg_context *ctx, int32_t array, unsigned array_reg, unsigned length_reg);

// Structured stores of one step into a solely owned array_flat element or a
// flat record slot, in place; everything else leaves through the escape label.
bool gen_structured_array_store(cg_context *ctx, int32_t array, int32_t value, uint32_t escape);
bool gen_structured_record_store(cg_context *ctx, int32_t record, int32_t value, uint32_t escape);
