// Flat values and their boxes, deep evaluation and comparison of values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "data/mpint.h"
#include "data/object.h"
#include "data/thunk.h"

// Declares the crossing between flat values, raw bytes whose type is passed beside them, and
// counted pointers; the slot helpers box through it when a slot cannot take the bytes in place.
bool u_data_is_nan(uint8_t type_tag, const unsigned char *ptr);
// The result carries one reference that the caller owns: frame_store_flat_into_empty puts it in a
// slot and sets the flag byte without adding another.
pointer_t u_flat_to_data(const struct type *type, const unsigned char *val);
bool u_data_to_flat(frame_s *fp, uint32_t slot);
void u_struct_clone(pointer_t *ptr);
bool u_mpint_export(const mpint *m, unsigned char *ptr, unsigned size_class, mayfail_t mayfail);
bool u_mpint_export_unsigned(const mpint *m, unsigned char *ptr, unsigned size_class, mayfail_t mayfail);
void *u_pointer_deep_eval(pointer_t *ptr, frame_s *fp, const code_t *ip, struct thunk **thunk);
void *u_frame_pointer_deep_eval(frame_s *fp, const code_t *ip, uint32_t slot, struct thunk **thunk);
int u_data_compare(struct data *d1, struct data *d2, mayfail_t mayfail);
int u_data_compare_numbers(uint8_t type, unsigned char *flat1, struct data *d1, unsigned char *flat2, struct data *d2);
