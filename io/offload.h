// Foreign-function operations and array offload. Neither facility is part of
// this runtime: the operations answer so that programs can detect that and
// fall back, and only the real <-> byte-integer conversions do real work.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "data/data.h"
#include "io/ipio.h"

// The foreign-function type of a type: always -1, none is compiled in.
int u_io_ffi_get_ffi_type(const struct type *t);
// The real's size bytes (least significant first) as a non-negative long integer.
struct data *u_io_ffi_encode_real(const struct type *t, const unsigned char *bytes, mayfail_t mayfail);
// A flat fixed, int or real value as a long integer.
struct data *type_to_mpint(const struct type *t, const unsigned char *bytes, mayfail_t mayfail);

void offload_pass_outputs(frame_s *fp, const code_t *ip, uint32_t n_dims, uint32_t n_inputs, uint32_t n_outputs);

// Follows the function word of a registry record until it holds the
// function_data: IO_STATUS_DONE with *fn, IO_STATUS_EXCEPTION with a new
// reference in *exception, or the execution was parked at ip and the result
// is where the thread goes on.
void *io_follow_function(frame_s *fp, const code_t *ip, pointer_t *word, struct data **fn, struct thunk **exception);

void *io_ffi_encode_real_handler(io_ctx *ctx);
void *io_ffi_decode_real_handler(io_ctx *ctx);
void *io_ffi_available_handler(io_ctx *ctx);
