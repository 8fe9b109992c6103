// What each I/O operation takes and gives: how many outputs, inputs and
// parameters it has, what kind of value each operand is, and which
// parameter values it accepts. The translator checks every I/O instruction
// of a program against it, so that a handler never stores into a variable
// of another kind nor reads an operand it does not have; the dispatcher
// checks the values of inputs whose variables may hold anything.
#pragma once

#include <cstdint>

#include "io/ipio.h"

// Operand kinds, one letter per operand position.
//
// Outputs:
//   W  the world token, copied from input 0 (the same type, another slot)
//   V  the value of input 0 (the same type or a boxed one, another slot)
//   O  an object: a handle, an array, a function reference (a boxed variable)
//   I  a 32-bit integer stored flat (a 4-byte integer variable)
//   X  an integer, flat or long (an `int` variable of 32 bits)
//   L  a 64-bit integer stored flat (an 8-byte integer variable)
//   B  a byte (a bool or flat option variable)
//   U  the unit value (a flat scalar of at most 4 bytes)
//   R  a real stored in place (a real variable)
//   N  a long integer (an `int` variable or a boxed one)
//   A  a value the program handed over earlier (a boxed variable, or a flat
//      one of its type, which the dispatcher checks)
//   E  only ever an exception (any variable)
// Inputs:
//   w  the world token or another value only forced (any variable)
//   a  any value, not looked at
//   N  an integer (an integer variable of 4 or 8 bytes, or a boxed one)
//   I  an integer read as 4 flat bytes (a 4-byte integer variable, or a boxed one)
//   Y  a flat byte (a flat scalar variable, or a boxed one)
//   O  an option (a bool, option or integer variable, or a boxed one)
//   R  a real (a real variable)
//   S  a byte array (a boxed or flat array variable)
//   Z  a byte array the operation walks lazily (a boxed or flat array variable)
//   T  an array of byte arrays (a boxed variable)
//   K  an array of {number, handle} records (a boxed variable)
//   H  a handle (a boxed variable); D a directory handle; P a process;
//   Q  a message queue; G a signal handle; M a directory monitor;
//   F  a direct function reference
struct io_signature {
	uint8_t min_outputs, max_outputs;
	uint8_t min_inputs, max_inputs;
	uint8_t min_params, max_params;
	const char *outputs;	// the last letter stands for every later position
	const char *inputs;
};

// The signature of an operation under the parameters and input count an
// instruction gives (some operations take other operands by parameter);
// null with *why set when those make no valid instruction.
bool io_signature_for(uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params, const uint32_t *params,
		      io_signature *sig, const char **why);

// The kind letter of output or input i under a signature.
char io_signature_kind(const char *kinds, unsigned i);

// The signature of the instruction ctx runs; false for one the translator
// would have refused.
bool io_ctx_signature(const io_ctx *ctx, io_signature *sig);

// The signatures that follow from the operation alone, indexed by operation
// (valid): the dispatcher reads them in place. The others depend on
// parameters and go through io_ctx_signature.
struct io_plain_signature {
	bool valid;
	io_signature sig;
};
extern const io_plain_signature *const io_plain_signatures;

// Whether d is a resource closed by d1 or d2 (a handle of one kind).
static inline bool io_resource_with(const struct data *d, bool (*d1)(struct data *), bool (*d2)(struct data *))
{
	return da_tag(d) == DATA_TAG_resource && (da(d, resource)->close == d1 || da(d, resource)->close == d2);
}

// Whether the instruction's operand counts are within the signature's.
static inline bool io_signature_fits(const io_ctx *ctx, const io_signature *s)
{
	return ctx->n_outputs >= s->min_outputs && ctx->n_outputs <= s->max_outputs && ctx->n_inputs >= s->min_inputs &&
	       ctx->n_inputs <= s->max_inputs && ctx->n_params >= s->min_params && ctx->n_params <= s->max_params;
}

// Checks the value input i holds against its kind (forced, or walked
// lazily for 'Z'). False after storing the exception into every output: a
// value of another kind is a program error, never a crash.
bool io_check_input(io_ctx *ctx, unsigned i, char kind);

// Checks the forced inputs named by mask, and the lazily walked ones, as
// io_check_input does.
bool io_check_inputs(io_ctx *ctx, const char *mask);

// After a message is received (the values the program sent earlier, in
// outputs 1 on): a value of another type in a flat output becomes an
// exception.
void io_check_outputs(io_ctx *ctx);
