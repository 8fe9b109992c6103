#include "exec/pending.h"

// not built yet
void u_ipret_init(void) {}
// not built yet
void u_ipret_done(void) {}

// not built yet
void *u_thunk_fixed_operator(frame_s *, const code_t *, int32_t, int32_t, int32_t, int32_t, uint32_t)
{
	internal(file_line, "u_thunk_fixed_operator not built yet");
}
// not built yet
void *u_thunk_int_binary_operator(frame_s *, const code_t *, int32_t, int32_t, int32_t, uint32_t, mpint_binary_op)
{
	internal(file_line, "u_thunk_int_binary_operator not built yet");
}
// not built yet
void *u_thunk_int_binary_logical_operator(frame_s *, const code_t *, int32_t, int32_t, int32_t, uint32_t, mpint_logical_op)
{
	internal(file_line, "u_thunk_int_binary_logical_operator not built yet");
}
// not built yet
void *u_thunk_int_unary_operator(frame_s *, const code_t *, int32_t, int32_t, uint32_t, mpint_unary_op)
{
	internal(file_line, "u_thunk_int_unary_operator not built yet");
}
// not built yet
void *u_thunk_bool_operator(frame_s *, const code_t *, int32_t, int32_t, int32_t, uint32_t)
{
	internal(file_line, "u_thunk_bool_operator not built yet");
}
// not built yet
void *u_thunk_convert(frame_s *, const code_t *, int32_t, int32_t, uint32_t)
{
	internal(file_line, "u_thunk_convert not built yet");
}
// not built yet
void *u_thunk_select_flat(frame_s *, const code_t *, int32_t, int32_t, int32_t, int32_t)
{
	internal(file_line, "u_thunk_select_flat not built yet");
}
// not built yet
uint32_t u_ipret_int_ldc_long(frame_s *, uint32_t, const code_t *)
{
	internal(file_line, "u_ipret_int_ldc_long not built yet");
}
// not built yet
pointer_t u_convert_fixed_to_mpint(int64_t, bool)
{
	internal(file_line, "u_convert_fixed_to_mpint not built yet");
}

// not built yet: nothing is split off a parked execution, so it leaves the waiting list
bool u_ipret_break_waiting_chain(frame_s *, uint32_t) { return false; }
