#include "exec/pending.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}

// not built yet
void *u_thunk_int_binary_operator(frame_s *, const code_t *, uint32_t, int32_t, uint32_t, uint32_t, mpint_binary_op)
{
	internal(file_line, "u_thunk_int_binary_operator not built yet");
}
// not built yet
void *u_thunk_int_binary_logical_operator(frame_s *, const code_t *, uint32_t, int32_t, uint32_t, uint32_t, mpint_logical_op)
{
	internal(file_line, "u_thunk_int_binary_logical_operator not built yet");
}
// not built yet
void *u_thunk_int_unary_operator(frame_s *, const code_t *, uint32_t, uint32_t, uint32_t, mpint_unary_op)
{
	internal(file_line, "u_thunk_int_unary_operator not built yet");
}
// not built yet
void *u_thunk_bool_operator(frame_s *, const code_t *, uint32_t, int32_t, uint32_t, uint32_t)
{
	internal(file_line, "u_thunk_bool_operator not built yet");
}
// not built yet
void *ipret_op_build_thunk(frame_s *fp, const code_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
	internal(file_line, "%s: ipret_op_build_thunk: not built yet", da(frame_get_function(fp), function)->function_name);
}
// not built yet
void *u_codegen_entry;

#include "base/error.h"

// not built yet
void *u_thunk_fixed_operator(frame_s *, const code_t *, int32_t, int32_t, int32_t, uint32_t, uint32_t)
{
	internal(file_line, "u_thunk_fixed_operator: not built yet");
}
