// Where the layers are put together: every layer's hooks (the calls it makes
// into the layers above it) filled in one place, by main before anything
// starts and by the test environment the same way. Like base/vesk.cpp it
// stands above every folder.
#pragma once

#include "base/error.h"
#include "codegen/codegen.h"
#include "data/data.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "io/ipio.h"
#include "io/profile.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/ipio-load.h"
#include "load/module.h"
#include "os/os.h"

// Fills every hook; the test hooks (os_hooks.cache_dir_open,
// data_hooks.stack_chunk_block_alloc) stay null. Not filled here:
// base_hooks.tcpip_takes (the sockets here take any address, and asking
// would load TCP/IP at every start) and exec_hooks.profile_sample and
// profile_unblock, which the profiler sets while function profiling is on.
inline void vesk_hooks_fill(void)
{
	base_hooks.decode_error = os_decode_error;
	// u_task_get_numa_node gives -1 while the scheduler is down.
	base_hooks.numa_node = u_task_get_numa_node;
	base_hooks.profile_item = function_enable_profile;
	// A fatal or internal error lets the standard handles' queued output out.
	base_hooks.drain_output = os_drain_std_output;

	// The platform's I/O and timer threads wake waiters through the value model.
	os_hooks.iomux_wake_up = u_wake_up_wait_list;
	os_hooks.timer_wake_up = u_wake_up_wait_list;

	data_hooks.codegen_free = u_codegen_free;
	// Submission needs the scheduler up; the others find it down and do nothing.
	data_hooks.scheduler = {
		.submit = u_task_submit,
		.take_queued = u_task_take_queued,
		.ex_control_started = u_task_ex_control_started,
		.ex_control_exited = u_task_ex_control_exited,
		.waiting_list_add = u_waiting_list_add,
		.waiting_list_remove = u_waiting_list_remove,
	};

	exec_hooks.io = u_ipret_io;
	exec_hooks.offload = u_ipret_offload;
	exec_hooks.call_internal = u_function_call_internal;
	exec_hooks.evaluate_prepare = u_function_evaluate_prepare;
	exec_hooks.evaluate_submit = u_function_evaluate_submit;
	exec_hooks.codegen_fma = u_codegen_fma;
	exec_hooks.codegen_cmp_select = u_codegen_cmp_select;
	exec_hooks.run_function = u_run;
	exec_hooks.find = {
		.op_function = u_pcode_find_op_function,
		.is_exception = u_pcode_find_is_exception,
		.get_exception = u_pcode_find_get_exception,
		.array_load = u_pcode_find_array_load_function,
		.array_len = u_pcode_find_array_len_function,
		.array_len_greater_than = u_pcode_find_array_len_greater_than_function,
		.array_sub = u_pcode_find_array_sub_function,
		.array_skip = u_pcode_find_array_skip_function,
		.array_append = u_pcode_find_array_append_function,
		.option_ord = u_pcode_find_option_ord_function,
		.record_option_load = u_pcode_find_record_option_load_function,
	};

	io_hooks.builtin_dir = [] { return (const char *)builtin_lib_path; };
	io_hooks.load_function = io_load_function_handler;
	io_hooks.load_function_reference = io_load_function_reference_handler;
	io_hooks.register_dependence = io_register_dependence_handler;
	io_hooks.real_to_int = io_real_to_int_handler;
	io_hooks.evaluate = io_evaluate_handler;

	load_hooks.function_codegen_body = u_codegen_fn;
	load_hooks.codegen_is_saved = u_codegen_is_saved;
	load_hooks.save_machine_code = u_codegen_machine_code;
}
