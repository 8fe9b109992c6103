// The last steps of a compilation: the insn stream encoded into machine
// code, the jumps patched (short ones that do not reach widened for another
// pass), the bytes moved into executable memory with the checkpoint entries
// filled in, and on request a copy of the bytes appended to "dump.s".
#include "codegen/cg-code.h"

#include "base/args.h"
#include "base/str.h"
#include "codegen/c2-x86.h"
#include "data/object.h"
#include "os/os.h"
#include "os/thread.h"

bool gen_mcode(cg_context *ctx)
{
	// The mapping step takes a block even for empty code.
	if (!ctx->mcode.bytes) {
		ctx->mcode.bytes = (uint8_t *)mem_alloc(0, &ctx->cg_error);
		if (!ctx->mcode.bytes)
			return false;
		ctx->mcode.len = 0;
	}
	ctx->insn_in_cursor = ctx->insn_in;
	uint8_t *end = ctx->insn_in + ctx->insn_in_len;
	while (ctx->insn_in_cursor != end) {
		if (ctx->insn_in_cursor > end || end - ctx->insn_in_cursor < 4)
			internal(file_line, "gen_mcode: ran out of code");
		if (!cgen_insn(ctx, insn_read_u32(ctx)))
			return false;
	}
	return true;
}

int resolve_jumps(cg_context *ctx)
{
	int result = 1;
	for (size_t i = 0; i < ctx->mcode.n_relocations; i++) {
		code_relocation *r = &ctx->mcode.relocations[i];
		if (resolve_relocation(ctx, r))
			continue;
		result = -1;
		// A near jump that does not reach cannot grow any further.
		if (r->length)
			return 0;
		if (r->insn_offset > ctx->insn_in_len || ctx->insn_in_len - r->insn_offset < 4)
			internal(file_line, "resolve_jumps: invalid insn offset %lu", (unsigned long)r->insn_offset);
		insn_word w;
		memcpy(&w, ctx->insn_in + r->insn_offset, 4);
		w = (w & ~INSN_JUMP_SIZE_MASK) | (insn_word)JMP_NEAR << INSN_JUMP_SIZE_SHIFT;
		memcpy(ctx->insn_in + r->insn_offset, &w, 4);
	}
	return result;
}

bool map_code(cg_context *ctx)
{
	if (!ctx->codegen_result)
		internal(file_line, "map_code: no codegen data");
	size_t size = ctx->mcode.len;
	if (size > UINT32_MAX)
		internal(file_line, "map_code: code too long: %llu", (unsigned long long)size);
	// os_code_map owns the buffer from here on, whatever it answers.
	uint8_t *code = ctx->mcode.bytes;
	ctx->mcode.bytes = nullptr;
	ctx->mcode.len = 0;
	if (!code) {
		code = (uint8_t *)mem_alloc(0, &ctx->cg_error);
		if (!code)
			return false;
	}
	auto *mapped = (uint8_t *)os_code_map(code, size, &ctx->cg_error);
	if (!mapped)
		return false;

	struct data_codegen *cd = da(ctx->codegen_result, codegen);
	for (size_t i = 0; i < ctx->n_entries; i++) {
		uint32_t label = ctx->entry_records[i].entry_label;
		int32_t p = label && label < ctx->n_labels ? ctx->mcode.label_positions[label] : -1;
		cd->entries[i] = p < 0 ? nullptr : mapped + p;
		cd->n_entries++;
	}
	cd->code_base = mapped;
	cd->code_start = mapped;
	cd->code_size = (uint32_t)size;
	return true;
}

// ---------------------------------------------------------------- the dump

static mutex dump_mutex;
uint64_t dump_counter;

void dump_mutex_init(void)
{
	mutex_init(&dump_mutex);
}

void dump_mutex_done(void)
{
	mutex_done(&dump_mutex);
}

void dump_code_bytes(cg_context *ctx)
{
	mutex_lock(&dump_mutex);

	char *text;
	size_t len;
	str_init(&text, &len);
	str_add_char(&text, &len, '_');
	str_add_unsigned(&text, &len, dump_counter++, 10);
	str_add_char(&text, &len, '_');
	if (ctx->compiled_function) {
		const char *name = da(ctx->compiled_function, function)->function_name;
		if (name)
			str_add_string(&text, &len, name);
	}
	// A name such as "module/function" (or any byte an assembler label cannot
	// hold, which could otherwise break the line or inject a directive) becomes "_".
	for (size_t i = 0; i < len; i++) {
		char c = text[i];
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
		      c == '$'))
			text[i] = '_';
	}
	str_add_char(&text, &len, ':');

	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < ctx->mcode.len; i++) {
		str_add_string(&text, &len, i % 256 == 0 ? "\n\t.byte\t0x" : ",0x");
		uint8_t b = ctx->mcode.bytes[i];
		if (b > 15)
			str_add_char(&text, &len, digits[b >> 4]);
		else
			str_add_char(&text, &len, '0');
		str_add_char(&text, &len, digits[b & 15]);
	}
	str_add_char(&text, &len, '\n');

	// Start-up created the file; a missing one is an error, never created here.
	os_handle *h = os_open(os_cwd, "dump.s", OS_O_WRONLY | OS_O_APPEND, 0600, nullptr);
	os_write_all(h, text, len, nullptr);
	os_close(h);

	mem_free(text);
	mutex_unlock(&dump_mutex);
}
