// Numbered facts about the running system that programs may ask for, and the
// prefetching of the functions a newly translated function calls.
#include "exec/ipfn.h"

#include "base/args.h"
#include "exec/ipret.h"
#include "exec/task.h"
#include "base/error.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"

int32_t u_ipret_system_property(uint32_t n)
{
	switch (n) {
	case 1:
		return 3;
	case 2:
		return (int32_t)os_charset();
	case 4:
	case 5:
		return 15;
	case 6:
		if (ipret_is_privileged || !(fast_math & 1))
			return 0;
		return exec_hooks.codegen_fma ? (int32_t)(exec_hooks.codegen_fma() & 0xf) : 0;
	case 7:
		if (ipret_is_privileged)
			return 0;
		return exec_hooks.codegen_cmp_select ? (int32_t)(exec_hooks.codegen_cmp_select() & 0xf) : 0;
	case 8:
		return 4;
	case 9:
		return 1;
	case 10:
		return (int32_t)thread_concurrency;
	case 11:
		return ipret_is_privileged;
	case 12:
		return ipret_compile_run ? 2 : ipret_compile;
	case 13:
		return ipret_noinline;
	case 14:
		// An empty --verify= counts as given.
		if (!verify)
			return 0;
		return ipret_verify_light ? 1 : 2;
	case 15:
		return (int32_t)ipret_verify_timeout;
	case 16:
		return (int32_t)ipret_opencl_device;
	default:
		return -1;
	}
}

namespace {

void prefetch_done(void *, pointer_t)
{
	u_task_program_exited();
}

}

// A prefetch counts as a running program until its translation ends: the
// run ends only when every function named by a translated one has been
// translated, so that a damaged one stops every run of the file alike, not
// only those in which its translation overtook the program's end.
void u_ipret_prefetch_functions(struct data *fn)
{
	// Before the scheduler and the loader are set up (or without them) a
	// function loads its callees when they are first called.
	if (!u_task_is_initialized() || !exec_hooks.evaluate_prepare)
		return;
	struct data_function *f = da(fn, function);
	for (uint32_t i = 0; i < f->local_directory_size; i++) {
		pointer_t *fw = &f->local_directory[i]->function;
		if (!pointer_is_thunk(__atomic_load_n(fw, __ATOMIC_ACQUIRE)))
			continue;
		// Taking the reference resolves a finished result thunk.
		pointer_t p = pointer_reference(fw);
		if (pointer_is_thunk(p) &&
		    __atomic_load_n(&pointer_get_thunk(p)->tag, __ATOMIC_ACQUIRE) == THUNK_TAG_FUNCTION_CALL) {
			// Another thread may start it meanwhile: the evaluation then
			// only waits for that one.
			struct execution_control *ex = exec_hooks.evaluate_prepare(MAYFAIL_SILENT);
			if (ex) {
				u_task_program_started();
				exec_hooks.evaluate_submit(ex, p, prefetch_done, nullptr);
				continue;
			}
		}
		pointer_dereference(p);
	}
}
