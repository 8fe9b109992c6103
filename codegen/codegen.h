// The code generator's public interface: compiling a translated function into
// machine code (codegen_data, data tag 14), the shared stubs through which the
// interpreter enters generated code, and what the runtime asks about the
// generator's abilities. Also the driver's passes over one function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "codegen/cg-context.h"
#include "data/object.h"

// A shared piece of machine code.
struct code_stub {
	void *code;
	uint32_t size;
	void *entry;
};

// Internal-function body of a function's code-generator thunk: words[0] is the
// function_data to compile. Finishes with u_function_return (the codegen_data,
// or an exception when the function must stay interpreted), or returns what a
// wait on a called function that is not loaded yet gave.
void *u_codegen_fn(frame_s *fp, const code_t *ip, const uint32_t *words);
// Free method of data tag 14: releases the owned block and unmaps code that is
// not part of a loaded cache image; the object itself is freed by the caller.
void u_codegen_free(struct data *codegen);
bool u_codegen_is_saved(struct data *codegen);
// The machine code of a codegen_data object, for the cache image; false when
// it holds none.
struct save_machine_code;
bool u_codegen_machine_code(struct data *codegen, struct save_machine_code *out);
// Real types (bit k for type k) with fused multiply-add and with
// compare-and-select in generated code.
uint32_t u_codegen_fma(void);
uint32_t u_codegen_cmp_select(void);
// Extra alignment that generated code needs for real constants.
uint32_t u_codegen_real_align(void);

// function null: argument 1 compiles the second stub, any other value the
// global entry stub; otherwise a callback thunk calling function(argument).
bool u_codegen_callback_init(code_stub *record, void *function, uint32_t argument, mayfail_t mayfail);
void u_codegen_callback_done(code_stub *record);

// Creates dump.s for --dump-code and connects the runtime (interpreter, loader,
// value model) to the code generator; the stubs are compiled before the first
// machine code is made or taken from a cache file.
void u_codegen_init(void);
void u_codegen_done(void);

// ------------------------------------------------ the driver's passes

// Extra state of one checkpoint entry, parallel to cg_context::entry_records.
struct cg_entry_extra {
	uint32_t body_label;
	uint32_t check_escape_label;
	uint32_t resume_position; // 2 x the code word after the checkpoint
	uint8_t unreachable;
	uint32_t n_result_registers;
	uint32_t result_slots[8];
	uint8_t result_registers[8];
	uint32_t *carried; // slots the body assumes flat: the entry tests them
	uint32_t n_carried;
};

// One operand-list record: arguments and return values {slot, flags, 0},
// structured steps {index, type and flags, aux}, record and array entries.
struct cg_operand {
	uint32_t first;
	uint32_t second;
	uint32_t third;
};

// Reading internal code at the context's code cursor; every read past the end
// of the code, and every slot outside the frame, is an internal error. The
// translation loop reads an instruction's fixed part into ctx->op; these read
// what follows it.
const struct data_function *cg_function(cg_context *ctx);
const char *cg_function_name(cg_context *ctx);
void cg_need_words(cg_context *ctx, size_t n);
uint32_t cg_read_u32(cg_context *ctx);
void cg_skip_words(cg_context *ctx, uint64_t n);
// A single operand and an operand pair of a variable part, in the arg mode of
// the instruction.
uint32_t cg_read_single(cg_context *ctx);
void cg_read_pair(cg_context *ctx, uint32_t *a, uint32_t *b);
int32_t cg_check_slot(cg_context *ctx, uint32_t slot);

// Translation of the function's internal code.
bool gen_function(cg_context *ctx);
// OPCODE_CHECKPOINT: its number and slot count in ctx->op, the read cursor on
// its slots.
bool gen_checkpoint(cg_context *ctx);
// The entry code of every checkpoint, then the escape stubs and the common exit.
bool gen_entries(cg_context *ctx);
bool gen_escapes(cg_context *ctx);
// Every pass after the local directory is resolved, for the context's
// function: the result is ctx->codegen_result; false when the compilation
// fails (the function then stays interpreted).
bool codegen_compile(cg_context *ctx);
// While set, called with the context of every compilation that u_codegen_fn
// made, before the context is done (tests check the code with it).
extern void (*codegen_compiled_hook)(cg_context *ctx);
