// The code generator's driver: compiles one translated function into machine
// code on a worker thread (the body of the function's code-generator thunk),
// builds the shared entry stubs before the first machine code exists, and connects the runtime below it
// (value model, interpreter, loader) to the code generator through the hooks
// they expose.
#include "codegen/codegen.h"

#include <cstring>

#include "base/args.h"
#include "base/mem_al.h"
#include "base/str.h"
#include "codegen/c1-x86.h"
#include "codegen/cg-code.h"
#include "codegen/cg-frame.h"
#include "codegen/cg-loop-cache.h"
#include "codegen/cg-ops.h"
#include "codegen/cg-ra.h"
#include "data/data.h"
#include "exec/ipfn.h"
#include "exec/upcall.h"
#include "load/funct.h"
#include "load/module.h"
#include "load/pcode.h"
#include "load/save.h"
#include "os/asm.h"
#include "os/os.h"
#include "os/thread.h"

// The interpreter reads the entries with this layout (exec/ipret-1.cpp).
static_assert(offsetof(data_codegen, entries) == 28);

namespace {

code_stub global_entry_record;
code_stub second_stub_record;
// Set (release) once both stubs exist; they are made under stubs_mutex.
bool stubs_made;
mutex stubs_mutex;

// The stubs are needed only once machine code exists (compiled or from a
// cache file), so a run that never gets that far never makes them: they would
// cost every short or interpreted run their compilation at start-up.
bool stubs_ready(error_value *err)
{
	if (__atomic_load_n(&stubs_made, __ATOMIC_ACQUIRE))
		return true;
	mutex_lock(&stubs_mutex);
	bool ok = stubs_made;
	if (!ok) {
		ok = u_codegen_callback_init(&global_entry_record, nullptr, 0, err);
		if (ok && !u_codegen_callback_init(&second_stub_record, nullptr, 1, err)) {
			u_codegen_callback_done(&global_entry_record);
			ok = false;
		}
		if (ok) {
			u_codegen_entry = global_entry_record.entry;
			cg_call_stub_entry = second_stub_record.entry;
			__atomic_store_n(&stubs_made, true, __ATOMIC_RELEASE);
		}
	}
	mutex_unlock(&stubs_mutex);
	return ok;
}

pointer_t failure_value()
{
	return u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0), nullptr,
			       nullptr, file_line);
}

// A codegen_data object with room for n entries; null on failure (error in mayfail).
struct data *alloc_codegen_data(uint32_t n, error_value *err)
{
	uint64_t size = DATA_PAYLOAD_OFFSET + offsetof(data_codegen, entries) + (uint64_t)n * sizeof(uint8_t *);
	if (size > 0xffffffffULL) {
		*err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		return nullptr;
	}
	auto *d = (struct data *)mem_align((size_t)size, 4, err);
	if (!d)
		return nullptr;
	if ((uintptr_t)d & 1)
		fatal("the allocator returned pointer %p that is not compatible with tag %llu", (void *)d,
		      (unsigned long long)DATA_TAG_codegen);
	memset(d, 0, (size_t)size);
	refcount_init(&d->refcount_);
	d->tag = DATA_TAG_codegen;
	return d;
}

template <typename T>
bool alloc_zeroed(cg_context *ctx, T **p, uint64_t n)
{
	uint64_t bytes = (n ? n : 1) * sizeof(T);
	if (bytes > 0x7fffffffULL) {
		ctx->cg_error = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		return false;
	}
	*p = (T *)mem_calloc((size_t)bytes, &ctx->cg_error);
	return *p != nullptr;
}

// The machine code of a compiled-program cache, when the cache has it.
struct data *codegen_from_cache(struct data *fn, error_value *err)
{
	const data_function *f = da(fn, function);
	if (!f->module_designator)
		return nullptr;
	const function_descriptor *d = u_save_find_function_descriptor(f->module_designator, f->function_designator);
	if (!d || !d->machine_code_size)
		return nullptr;
	struct data *cg = alloc_codegen_data(d->n_entries, err);
	if (!cg)
		return nullptr;
	data_codegen *c = da(cg, codegen);
	c->code_base = d->machine_code;
	c->code_size = d->machine_code_size;
	c->code_start = d->machine_code + d->code_start;
	c->function = fn;
	c->is_saved = 1;
	c->n_entries = d->n_entries;
	for (uint32_t i = 0; i < d->n_entries; i++)
		c->entries[i] = d->machine_code + d->entries[i];
	return cg;
}

// Checkpoint entries whose label was never placed stay null; so are those of
// numbers that only filled a gap.
bool assemble(cg_context *ctx)
{
	if (!alloc_zeroed(ctx, &ctx->mcode.label_positions, ctx->n_labels))
		return false;
	for (;;) {
		for (size_t i = 0; i < ctx->n_labels; i++)
			ctx->mcode.label_positions[i] = -1;
		if (!gen_mcode(ctx))
			return false;
		int r = resolve_jumps(ctx);
		if (r == 1)
			return true;
		if (r == 0)
			return false;
		// Jumps were widened: encode the whole stream again.
		if (ctx->mcode.bytes)
			mem_free(ctx->mcode.bytes);
		ctx->mcode.bytes = nullptr;
		ctx->mcode.len = 0;
		if (ctx->mcode.relocations)
			mem_free(ctx->mcode.relocations);
		ctx->mcode.relocations = nullptr;
		ctx->mcode.n_relocations = 0;
		if (ctx->mcode.traps)
			mem_free(ctx->mcode.traps);
		ctx->mcode.traps = nullptr;
		ctx->mcode.n_traps = 0;
	}
}

bool dump_wanted(cg_context *ctx)
{
	if (!dump_code)
		return false;
	const char *name = da(ctx->compiled_function, function)->function_name;
	return !*dump_code || (name && !strcmp(dump_code, name));
}

}

bool u_codegen_machine_code(struct data *cg, save_machine_code *out)
{
	const data_codegen *c = da(cg, codegen);
	if (!c->code_base || !c->code_size)
		return false;
	out->code = c->code_base;
	out->size = c->code_size;
	out->start = (uint32_t)(c->code_start - c->code_base);
	out->n_entries = c->n_entries;
	out->entries = c->entries;
	return true;
}

static bool compile_once(cg_context *ctx)
{
	const data_function *f = da(ctx->compiled_function, function);
	if (f->frame_slots < FRAME_HEADER_SLOTS)
		internal(file_line, "u_codegen_fn: %s: frame of %lu slots", f->function_name ? f->function_name : "",
			 (unsigned long)f->frame_slots);
	uint32_t local_slots = f->frame_slots - FRAME_HEADER_SLOTS;
	// Label 0 exists from the start, so that the first label allocated is 1.
	if (!alloc_zeroed(ctx, &ctx->label_flags, 1))
		return false;
	ctx->n_labels = 1;
	if (!alloc_zeroed(ctx, &ctx->code_labels, f->code_size) ||
	    !alloc_zeroed(ctx, &ctx->exit_records, 2 * (uint64_t)f->code_size) ||
	    !alloc_zeroed(ctx, &ctx->flag_cache, local_slots) || !alloc_zeroed(ctx, &ctx->slot_regs, local_slots) ||
	    !alloc_zeroed(ctx, &ctx->slot_scratch, local_slots) || !alloc_zeroed(ctx, &ctx->slot_mixed, local_slots))
		return false;
	for (uint32_t i = 0; i < local_slots; i++)
		ctx->slot_regs[i] = -1;
	// With the slot allocation switched off, loops cache nothing either.
	if (chicken & CHICKEN_CG_RA)
		ctx->loop.off = 1;
	if (!ctx->learned.loops_known) {
		loops_free(ctx->learned.loops);
		ctx->learned.loops = nullptr;
		ctx->learned.n_loops = 0;
	}
	for (size_t i = 0; ctx->learned.self_sites_known && i < ctx->learned.n_self_sites; i++) {
		cg_self_site *site = &ctx->learned.self_sites[i];
		site->label = alloc_label(ctx);
		site->after = alloc_label(ctx);
		site->placed = 0;
		if (!site->label || !site->after)
			return false;
		ctx->label_flags[site->label] |= LABEL_LANDING;
	}
	if (!allocate_slot_registers(ctx) || !gen_function(ctx) || !loop_instruction(ctx, f->code_size))
		return false;
	// The returns compiled so far did not know the self-calls that follow them.
	if (!ctx->learned.self_sites_known) {
		ctx->learned.self_sites_known = 1;
		ctx->self_sites_retry = ctx->learned.n_self_sites != 0;
	}
	// The first attempt only finds the loops whose slots the next one caches.
	if (!ctx->learned.loops_known) {
		ctx->learned.loops_known = 1;
		for (size_t i = 0; i < ctx->learned.n_loops; i++)
			ctx->loop.retry |= !ctx->learned.loops[i].dead;
	}
	if (ctx->loop.retry || ctx->self_sites_retry || !gen_entries(ctx) || !gen_escapes(ctx))
		return false;
	for (size_t i = 0; i < ctx->learned.n_self_sites; i++)
		if (ctx->learned.self_sites[i].placed != 3)
			internal(file_line, "gen_function: %s: landing of a self-call not placed",
				 f->function_name ? f->function_name : "");
	insn_stream_swap(ctx);
	if (!cg_optimize(ctx) || !assemble(ctx))
		return false;
	if (dump_wanted(ctx))
		dump_code_bytes(ctx);
	error_value err;
	ctx->codegen_result = alloc_codegen_data((uint32_t)ctx->n_entries, &err);
	if (!ctx->codegen_result) {
		ctx->cg_error = err;
		return false;
	}
	da(ctx->codegen_result, codegen)->function = ctx->compiled_function;
	return map_code(ctx);
}

bool codegen_compile(cg_context *ctx)
{
	if (!stubs_ready(&ctx->cg_error))
		return false;
	// A loop that knew less at its jump back than its label assumed is
	// compiled again with that label assuming less; the last attempt carries
	// no facts over labels at all. Loops whose slots can stay in registers
	// are found by a first attempt and cached by the next; a slot that does
	// not stay flat is dropped and the function compiled again, and after a
	// few attempts nothing is cached.
	unsigned facts_attempts = 0, loop_attempts = 0;
	for (;;) {
		if (compile_once(ctx))
			return true;
		bool facts_failed = ctx->label_facts.failed, loop_retry = ctx->loop.retry;
		if (!facts_failed && !loop_retry && !ctx->self_sites_retry)
			return false;
		facts_attempts += facts_failed;
		loop_attempts += loop_retry;
		cg_context_restart(ctx);
		for (size_t i = 0; i < ctx->learned.n_loops; i++)
			ctx->learned.loops[i].activated = 0;
		if (facts_attempts > 3)
			ctx->label_facts.off = 1;
		if (loop_attempts > 5)
			ctx->loop.off = 1;
	}
}

void (*codegen_compiled_hook)(cg_context *ctx);

void *u_codegen_fn(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	struct data *fn = (struct data *)(uintptr_t)words[0];
	const data_function *f = da(fn, function);
	cg_context ctx;
	cg_context_init(&ctx, fn);
	pointer_t result = 0;
	// Every callee of the local directory must be translated first: generated
	// calls read its function_data. That holds without the code generator
	// too, so that a damaged callee on a path never taken is found at the
	// same point whether the caller is compiled or interpreted.
	if (f->local_directory_size) {
		if (!alloc_zeroed(&ctx, &ctx.local_functions, f->local_directory_size))
			goto fail;
		for (uint32_t i = 0; i < f->local_directory_size; i++) {
			struct module_function *mf = f->local_directory[i];
			for (;;) {
				pointer_t p = __atomic_load_n(&mf->function, __ATOMIC_ACQUIRE);
				if (p && !pointer_is_thunk(p)) {
					ctx.local_functions[i] = pointer_get_data(p);
					break;
				}
				void *r = u_pointer_follow_thunk_(&mf->function, ipret_wait_entry(fp));
				if (r == POINTER_FOLLOW_THUNK_RETRY)
					continue;
				if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
					goto fail;
				// Parked on the callee's translation: the whole body runs
				// again once it is done.
				u_pointer_follow_wait(fp, ip);
				cg_context_done(&ctx);
				return r;
			}
		}
		// Every call site against its callee, in both modes alike.
		pcode_verify_calls(fn, ctx.local_functions);
	}
	if ((chicken & CHICKEN_CG) || !stubs_ready(&ctx.cg_error))
		goto fail;
	{
		error_value err;
		struct data *cached = codegen_from_cache(fn, &err);
		if (cached) {
			cg_context_done(&ctx);
			return u_function_return(fp, pointer_data(cached));
		}
	}
	if (!codegen_compile(&ctx))
		goto fail;
	if (codegen_compiled_hook)
		codegen_compiled_hook(&ctx);
	result = pointer_data(ctx.codegen_result);
	ctx.codegen_result = nullptr;
	cg_context_done(&ctx);
	return u_function_return(fp, result);
fail:
	// Never shown to the program: the function stays interpreted.
	cg_context_done(&ctx);
	return u_function_return(fp, failure_value());
}

void u_codegen_free(struct data *codegen)
{
	data_codegen *c = da(codegen, codegen);
	if (c->owned_block)
		mem_free(c->owned_block);
	if (!c->is_saved && c->code_base)
		os_code_unmap(c->code_base, c->code_size);
}

bool u_codegen_is_saved(struct data *codegen)
{
	return da(codegen, codegen)->is_saved != 0;
}

uint32_t u_codegen_fma(void)
{
	uint32_t m = 0;
	if (cpu_test_feature(CPU_FEATURE_fp16))
		m |= 1;
	if (cpu_test_feature(CPU_FEATURE_fma))
		m |= 6;
	return m;
}

uint32_t u_codegen_cmp_select(void)
{
	uint32_t m = 0;
	if (cpu_test_feature(CPU_FEATURE_sse))
		m |= 2;
	if (cpu_test_feature(CPU_FEATURE_sse2))
		m |= 4;
	return m;
}

uint32_t u_codegen_real_align(void)
{
	return 0;
}

bool u_codegen_callback_init(code_stub *record, void *function, uint32_t argument, mayfail_t mayfail)
{
	cg_context ctx;
	cg_context_init(&ctx, nullptr);
	bool ok;
	if (!function)
		ok = argument == 1 ? gen_call_stub(&ctx) : gen_global_entry(&ctx);
	else
		ok = stubs_ready(&ctx.cg_error) && gen_hacked_upcall_stub(&ctx, (uint32_t)(uintptr_t)function, argument);
	if (ok) {
		insn_stream_swap(&ctx);
		ok = gen_mcode(&ctx);
	}
	void *code = nullptr;
	size_t size = 0;
	if (ok) {
		if (dump_code)
			dump_code_bytes(&ctx);
		size = ctx.mcode.len;
		uint8_t *bytes = ctx.mcode.bytes;
		ctx.mcode.bytes = nullptr;
		ctx.mcode.len = 0;
		code = os_code_map(bytes, size, &ctx.cg_error);
		ok = code != nullptr;
	}
	if (!ok) {
		error_value err = ctx.cg_error;
		cg_context_done(&ctx);
		fatal_mayfail(err, mayfail, "couldn't compile global entry");
		return false;
	}
	cg_context_done(&ctx);
	record->code = code;
	record->size = (uint32_t)size;
	record->entry = code;
	return true;
}

void u_codegen_callback_done(code_stub *record)
{
	os_code_unmap(record->code, record->size);
}

void u_codegen_init(void)
{
	if (dump_code)
		os_write_atomic(".", "dump.s", "", 0, nullptr);
	dump_mutex_init();
	mutex_init(&stubs_mutex);
	stubs_made = false;
	// A code dump shows the stubs even when nothing gets compiled.
	if (dump_code)
		stubs_ready(nullptr);
}

void u_codegen_done(void)
{
	if (stubs_made) {
		u_codegen_entry = nullptr;
		u_codegen_callback_done(&global_entry_record);
		u_codegen_callback_done(&second_stub_record);
		cg_call_stub_entry = nullptr;
		stubs_made = false;
	}
	mutex_done(&stubs_mutex);
	dump_mutex_done();
}
