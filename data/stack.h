// Stacks of frames: allocating, growing and splitting stack chunks,
// releasing a frame's slots, and capturing and printing stack traces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "data/object.h"

struct stack_chunk *stack_chunk_alloc(size_t bytes, bool exact, mayfail_t mayfail);
frame_s *u_stack_alloc(struct execution_control *ex, struct data *function, mayfail_t mayfail);
frame_s *u_stack_expand(frame_s *fp, struct data *function, mayfail_t mayfail);
frame_s *u_stack_split(frame_s *from_fp, frame_s *to_fp, frame_s **high, mayfail_t mayfail);
void frame_release_pointers(frame_s *fp);
// Releases what the slots of frame fp (whose function is f) own, or only its
// flat slots (flat_only), clearing their flag bytes and emptying them.
void frame_release_owned(frame_s *fp, const struct data_function *f, bool flat_only);
void u_stack_free(struct stack_chunk *chunk);

void u_stack_trace_init(struct stack_trace *st);
void u_stack_trace_free(struct stack_trace *st);
bool u_stack_trace_get_location(struct data *function, uint32_t ip_rel, struct stack_trace_entry *result);
void u_stack_trace_capture(struct stack_trace *st, frame_s *fp, const code_t *ip, size_t max_depth);
char *u_stack_trace_string(struct stack_trace *st, mayfail_t mayfail);
void u_stack_trace_print(struct stack_trace *st);
