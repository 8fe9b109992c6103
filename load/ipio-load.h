// The I/O operations that need the loader, handed to the I/O dispatcher.
#pragma once

#include "io/ipio.h"

// The handlers of io_hooks: loading by designator, cache dependences, pcode
// constants, compile-time evaluation.
void *io_load_function_handler(io_ctx *ctx);
void *io_load_function_reference_handler(io_ctx *ctx);
void *io_register_dependence_handler(io_ctx *ctx);
void *io_real_to_int_handler(io_ctx *ctx);
void *io_evaluate_handler(io_ctx *ctx);
