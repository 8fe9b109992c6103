// Starting the program and turning its outcome into the exit status.
#include "load/program.h"

#include "base/args.h"
#include "base/vesk.h"
#include "data/data.h"
#include "exec/task.h"
#include "load/funct.h"
#include "load/module.h"
#include "load/pcode.h"

void program_callback(void *, pointer_t value)
{
	if (value) {
		if (pointer_is_thunk(value)) {
			struct thunk *t = pointer_get_thunk(value);
			error_value err = tk_exception(t)->err;
			if (err.error_type == ERROR_TYPE_EXIT) {
				retval = (uint32_t)err.error_aux <= 255 ? err.error_aux : 64;
				const char *msg = tk_exception(t)->msg;
				if (msg && *msg)
					stderr_msg("%s", msg);
			} else {
				u_thunk_exception_print(t);
				retval = 64;
			}
		} else if (pointer_get_data(value)->tag != DATA_TAG_option) {
			// Only damaged pcode ends its program with another value:
			// the runtime's refusal (127), not the program's failure (64).
			pcode_damaged("the program's result is not an option (data tag %02x)", pointer_get_data(value)->tag);
		}
	}
	// The value stays the evaluation's: its frame releases it.
	u_task_program_exited();
}

void u_program_run(void)
{
	retval = 0;
	struct data *ref = u_data_alloc_function_reference_mayfail(0, nullptr, file_line);
	da(ref, function_reference)->u.direct = u_start_fn;
	da(ref, function_reference)->is_indirect = 0;
	struct thunk *t;
	u_thunk_alloc_function_call(pointer_data(ref), 1, &t, nullptr);
	u_task_program_started();
	struct execution_control *ex = u_function_evaluate_prepare(nullptr);
	u_function_evaluate_submit(ex, pointer_thunk(t), program_callback, nullptr);
}
