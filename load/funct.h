// The internal function: a Vesk function whose code calls a native callback,
// and evaluations started from native code.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "data/object.h"

// A callback gets the frame, the instruction position and its argument words;
// it finishes with u_function_return or returns another helper result.
typedef void *(*internal_callback)(frame_s *fp, const code_t *ip, const uint32_t *words);

struct data_internal_function {
	internal_callback callback;
	uint32_t n_words;
	uint32_t words[];
};

extern struct module_function u_internal_function_cell;
extern uint32_t function_slots[2];	// the argument slot and the value slot
extern uint32_t function_ip_return;
extern uint32_t function_ip_eval;

// The code-generator thunk of a translated function: with a module designator
// and a code generator, a thunk that compiles it (and codegen_failed 0);
// otherwise an exception, with codegen_failed 1.
void u_function_set_codegen(struct data *fn, bool with_designator);

pointer_t u_function_build_internal_thunk(internal_callback callback, uint32_t n, const uint32_t *words);
void *u_function_call_internal(frame_s *fp, const code_t *ip);
void *u_function_return(frame_s *fp, pointer_t value);
struct execution_control *u_function_evaluate_prepare(mayfail_t mayfail);
void u_function_evaluate_submit(struct execution_control *ex, pointer_t value, void (*callback)(void *, pointer_t), void *cookie);
void u_function_init_common(struct data *fn);
void u_function_init(void);
void u_function_done(void);
