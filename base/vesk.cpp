// The process driver: brings every part up in a fixed order, runs the
// program, and takes everything down in exactly the reverse order.

#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/amalloc.h"
#include "base/args.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "base/obj_reg.h"
#include "base/vesk.h"
#include "base/vesk_hooks.h"
#include "codegen/codegen.h"
#include "data/arindex.h"
#include "data/mpint.h"
#include "data/type.h"
#include "exec/task.h"
#include "exec/upcall.h"
#include "io/ipio.h"
#include "io/bist.h"
#include "io/profile.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/module.h"
#include "load/program.h"
#include "load/save.h"
#include "os/addrlock.h"
#include "os/asm.h"
#include "os/os.h"
#include "os/iomux.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"
#include "os/tick.h"
#include "os/timer.h"
#include "os2/os2.h"

// The runtime's data layouts assume the i386 ABI with 64-bit time.
static_assert(sizeof(void *) == 4 && sizeof(long) == 4 && sizeof(long double) == 12);
static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8);

int main(int argc, char **argv)
{
	// The first thread the process starts, before any other work: under a
	// user-mode emulator the first extra thread discards every translation
	// made so far, so the sooner it comes the less is translated twice.
	os2_route_signals();
	// The C library's allocator serves only the platform layer's few records (the
	// runtime has its own): one arena for all threads spares each new thread a 1 MiB
	// arena mapping and the processor count read that sizes the arena limit.
	mallopt(M_ARENA_MAX, 1);
	vesk_hooks_fill();
	error_init();
	args_init(argc, argv);
	// Not asked whether the sockets take a buffer in high memory: here they take any
	// address, and asking would load TCP/IP at every start.
	amalloc_init();
	mem_init();
	obj_registry_init();
	os_init();
	asm_init();
	mpint_init();
	thread_init();
	error_init_multithreaded();
	mem_init_multithreaded();
	obj_registry_init_multithreaded();
	u_codegen_init();
	address_lock_init();
	os_init_multithreaded();

	// The registration record must live as long as the handler is installed.
	EXCEPTIONREGISTRATIONRECORD registration;
	registration.prev_structure = nullptr;
	registration.ExceptionHandler = os2_exception_handler;
	APIRET rc = DosSetExceptionHandler(&registration);
	if (rc)
		fatal("DosSetExceptionHandler failed: %ld", (long)rc);

	amalloc_init_multithreaded();
	type_init();
	u_data_init();
	u_array_index_init();
	u_function_init();
	u_pcode_init();
	profile_init();
	u_ipio_init();
	builtin_init();
	u_module_init();
	u_save_init();
	u_ipret_init();
	tick_init();
	timer_init();
	iomux_init();
	resolver_init();
	u_task_init();
	u_bist();

	u_program_run();
	u_task_run();

	u_task_done();
	resolver_done();
	iomux_done();
	timer_done();
	tick_done();
	u_ipret_done();
	u_save_done();
	u_module_done();
	builtin_done();
	u_ipio_done();
	profile_done();
	u_pcode_done();
	u_function_done();
	u_array_index_done();
	u_data_done();
	type_done();
	amalloc_done_multithreaded();

	rc = DosUnsetExceptionHandler(&registration);
	if (rc)
		fatal("DosUnsetExceptionHandler failed: %ld", (long)rc);

	os_done_multithreaded();
	address_lock_done();
	u_codegen_done();
	obj_registry_done_multithreaded();
	mem_done_multithreaded();
	error_done_multithreaded();
	thread_done();
	mpint_done();
	asm_done();
	os_done();
	obj_registry_done();
	mem_done();
	amalloc_done();
	args_done();
	error_done();
#ifndef __SANITIZE_ADDRESS__
	// Everything is closed and freed by now; the C library's exit handlers would only
	// tear down its own state (a good part of a short run's shut-down under an emulator).
	// The address sanitizer's exit checks need them.
	fflush(nullptr);
	_exit(retval);
#endif
	return retval;
}
