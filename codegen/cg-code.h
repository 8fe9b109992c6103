// The compiled code of one function: its data object, the assembly of the
// insn stream into machine code, its mapping, and the code dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codegen/cg-context.h"

// The compiled code of one function (data tag 14).
struct data_codegen {
	uint8_t *code_base;   // the executable block
	uint32_t code_size;
	uint8_t *code_start;  // the function's start; code_base for code compiled in this run
	struct data *function; // not a counted reference
	uint8_t is_saved;     // the code lies in a loaded cache image: never unmapped
	uint32_t n_entries;
	void *owned_block;    // freed with the object when not null
	uint8_t *entries[];   // checkpoint k at (checkpoint number - 32) / 4; null where none
};

// Encodes the whole insn array being read into the machine code.
bool gen_mcode(cg_context *ctx);
// Patches every jump: 1 all done, -1 short jumps were widened (encode again), 0 failure.
int resolve_jumps(cg_context *ctx);
// Hands the machine code to executable memory and fills the codegen data's
// code fields and entries; the context forgets the machine code either way.
bool map_code(cg_context *ctx);
// Appends the machine code, labelled with a sequence number and the
// function's name, to "dump.s" in the current directory.
void dump_code_bytes(cg_context *ctx);
// The dump mutex (around the counter and the file) and the sequence counter.
void dump_mutex_init(void);
void dump_mutex_done(void);
extern uint64_t dump_counter;
