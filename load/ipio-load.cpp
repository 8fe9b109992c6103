// I/O operations that need the loader: loading functions by designator,
// cache dependences, decoding real constants and compile-time evaluation.
// Start-up hands them to the I/O dispatcher through io_hooks.
#include "load/ipio-load.h"

#include <cstring>

#include "base/args.h"
#include "base/mem_al.h"
#include "data/array.h"
#include "data/frame.h"
#include "data/type.h"
#include "io/ipio.h"
#include "io/profile.h"
#include "load/blob.h"
#include "load/builtin.h"
#include "load/md.h"
#include "load/module.h"
#include "load/pcode.h"
#include "load/save.h"

namespace {

// Carries out loader requests as I/O operations on a running frame: loading functions and
// references, recording cache dependences, turning real constants into bits and evaluating an
// operation at compile time. Each handler first has its inputs evaluated by io_deep_eval and
// returns that status unless it is done. Strings then pass through the scratch strings in ctx,
// which free_scratch has to release on success and failure alike. Results go to output slots,
// while errors are raised on ctx and reported as IO_STATUS_EXCEPTION.
void store_flat64(io_ctx *ctx, uint32_t slot, uint64_t v)
{
	// Whatever the slot held is released first, as the raw bytes written next would overwrite a
	// pointer without dropping it.
	frame_release_slot(ctx->frame, slot);
	memcpy(frame_var(ctx->frame, slot), &v, 8);
}

bool get_flag(io_ctx *ctx, uint32_t slot)
{
	uint32_t ordinal;
	io_get_option(ctx, slot, &ordinal, nullptr);
	// Only the low byte of the ordinal counts: 1 gives true, 0 and 256 give false.
	return (ordinal & 0xff) != 0;
}

// Returns the exception status so that a handler can raise and leave in one statement.
void *raise(io_ctx *ctx, error_value err, const char *message = nullptr)
{
	io_raise(ctx, err, true, message);
	return IO_STATUS_EXCEPTION;
}

// For use right after a call that failed and filled ctx->error.
void *raise_error(io_ctx *ctx)
{
	return raise(ctx, ctx->error);
}

// Module names are relative names inside the library directories: the empty
// name (the runtime's own functions), absolute names, drive letters,
// backslashes, NUL bytes and "." or ".." components are refused.
bool module_name_is_valid(const char *name, size_t length)
{
	// The empty name is refused first, which also keeps length - 1 from wrapping.
	if (!length || name[0] == '/' || name[length - 1] == '/')
		return false;
	size_t start = 0;
	// Runs one step past the end so that the last component is checked like those before a slash.
	// In "a/../b" the slash at 4 closes a component that starts at 2 and has 2 characters, "..",
	// and the name is refused.
	for (size_t i = 0; i <= length; i++) {
		if (i < length) {
			char c = name[i];
			if (!c || c == '\\' || c == ':')
				return false;
			if (c != '/')
				continue;
		}
		size_t n = i - start;
		if (!n || (n == 1 && name[start] == '.') || (n == 2 && name[start] == '.' && name[start + 1] == '.'))
			return false;
		start = i + 1;
	}
	return true;
}

// The module name of scratch string 0 as a designator, or null after raising.
module_designator *module_from_string_0(io_ctx *ctx, uint32_t path_idx, bool flag_1, bool flag_2)
{
	const char *name = ctx->strings[0].str;
	// The scratch length includes the terminating NUL. Using it instead of strlen lets the check
	// see a NUL inside the name.
	size_t length = ctx->strings[0].len - 1;
	if (!module_name_is_valid(name, length)) {
		raise(ctx, IO_ERROR_INVALID_OPERATION, "invalid module name");
		return nullptr;
	}
	module_designator *md = module_designator_alloc(path_idx, (const uint8_t *)name, length, flag_1, flag_2, &ctx->error);
	if (!md)
		raise_error(ctx);
	return md;
}

void free_scratch(io_ctx *ctx)
{
	for (auto &s : ctx->strings) {
		if (s.str)
			mem_free(s.str);
		// Cleared after freeing, so a second call finds nothing to free again.
		s.str = nullptr;
	}
}

}

void *io_load_function_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "012345", true);
	if (st != IO_STATUS_DONE)
		return st;
	uint32_t path_idx;
	int32_t number;
	// When a getter fails it has put the status to return into st.
	if (!io_get_uint32(ctx, io_input(ctx, 1), &path_idx, &st) || !io_get_small(ctx, io_input(ctx, 5), &number, &st))
		return st;
	bool flag_1 = get_flag(ctx, io_input(ctx, 3));
	bool flag_2 = get_flag(ctx, io_input(ctx, 4));
	io_get_string_0(ctx, io_input(ctx, 2));
	module_designator *md = module_from_string_0(ctx, path_idx, flag_1, flag_2);
	free_scratch(ctx);
	if (!md)
		return IO_STATUS_EXCEPTION;
	function_designator *fd = function_designator_alloc_single(number, &ctx->error);
	// A failed designator allocation and a failed load both end as a null mf with the reason in
	// ctx->error, so one test below serves for both. The two designators are freed in either case.
	struct module_function *mf = fd ? u_module_load_function(md, fd, &ctx->error) : nullptr;
	module_designator_free(md);
	if (fd)
		function_designator_free(fd);
	if (!mf)
		return raise_error(ctx);
	// A reference with no arguments filled in, pointing directly at the loader's entry for the
	// function.
	struct data *ref = u_data_alloc_function_reference_mayfail(0, &ctx->error, file_line);
	if (!ref)
		return raise_error(ctx);
	da(ref, function_reference)->is_indirect = 0;
	da(ref, function_reference)->u.direct = mf;
	io_store_pointer(ctx, io_output(ctx, 1), pointer_data(ref));
	return IO_STATUS_DONE;
}

void *io_load_function_reference_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "01234", false);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t path_idx;
	io_get_flat_int32(ctx, io_input(ctx, 0), &path_idx);
	// Bit 0 is the first module flag and bit 1 the second, so a value of 3 sets both.
	uint8_t flags = *io_get_flat_pointer(ctx, io_input(ctx, 2));
	bool optimized = get_flag(ctx, io_input(ctx, 4));
	io_get_string_0(ctx, io_input(ctx, 1));
	io_get_string_1(ctx, io_input(ctx, 3));
	module_designator *md = module_from_string_0(ctx, (uint32_t)path_idx, flags & 1, (flags >> 1) & 1);
	function_designator *fd = nullptr;
	pointer_t *field = nullptr;
	if (md) {
		// {E, E entries, S, S words}, all inside the bytes given.
		const auto *w = reinterpret_cast<const pcode_t *>(ctx->strings[1].str);
		size_t n_bytes = ctx->strings[1].len - 1;
		size_t n = n_bytes / 4;
		// The order of the tests matters: each count is proved to lie inside the words before it
		// is used as an index or subtracted. {1, 7, 0} is 12 bytes, so n = 3; E = 1 is within n -
		// 2 = 1, the second count is w[2] = 0, and 0 words are left for it, which is valid.
		bool valid = !(n_bytes % 4) && n >= 2 && w[0] >= 0 && (size_t)w[0] <= n - 2 && w[1 + w[0]] >= 0 &&
			     (size_t)w[1 + w[0]] <= n - 2 - (size_t)w[0];
		if (!valid)
			raise(ctx, IO_ERROR_INVALID_OPERATION, "invalid function designator");
		else if (!(fd = function_designator_alloc(w, &ctx->error)) ||
			 !(field = u_module_load_function_reference(md, fd, optimized, &ctx->error)))
			raise_error(ctx);
	}
	// w points into scratch string 1, so the strings may go only after the designator has been
	// built.
	free_scratch(ctx);
	if (md)
		module_designator_free(md);
	if (fd)
		function_designator_free(fd);
	// Every way to a null field has already raised its error above, so only the status is left to
	// return.
	if (!field)
		return IO_STATUS_EXCEPTION;
	// The field stays with the loader; the output gets a reference of its own.
	io_store_pointer(ctx, io_output(ctx, 0), pointer_reference(field));
	return IO_STATUS_DONE;
}

void *io_register_dependence_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "01", true);
	if (st != IO_STATUS_DONE)
		return st;
	// The name is a file's, looked at again when the cache is checked.
	if (!io_get_name(ctx, io_input(ctx, 1), 0, &st))
		return st;
	u_save_register_dependence(ctx->strings[0].str, false);
	free_scratch(ctx);
	return IO_STATUS_DONE;
}

/* ---------------------------------------------------------------------- */
/* Real constants and compile-time evaluation.                             */
/* ---------------------------------------------------------------------- */

void *io_real_to_int_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "01", false);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t code;
	if (!io_get_signed32(ctx, io_input(ctx, 0), &code))
		return IO_STATUS_EXCEPTION;
	const struct type *t = u_pcode_get_type(code);
	// Only reals whose bits fit 64 have an answer; the code comes from the
	// program, so any other one is refused rather than trusted.
	if (!t || !TYPE_TAG_IS_REAL(t->tag) || (t->size != 2 && t->size != 4 && t->size != 8))
		return raise(ctx, IO_ERROR_NOT_SUPPORTED);
	io_get_string_0(ctx, io_input(ctx, 1));
	void *value;
	bool ok = u_pcode_decode_real(t, (const uint8_t *)ctx->strings[0].str, ctx->strings[0].len - 1, &value, &ctx->error);
	// The decoder reads from the scratch string, so this comes after it, but before the result is
	// tested so that both outcomes free the string.
	free_scratch(ctx);
	if (!ok)
		return raise_error(ctx);
	// Zeroed first because only t->size bytes are copied. A real16 of 1.0 fills the low two bytes
	// on a little-endian machine and gives 0x3C00 with the upper bits clear.
	uint64_t bits = 0;
	memcpy(&bits, value, t->size);
	mem_free(value);
	store_flat64(ctx, io_output(ctx, 0), bits);
	return IO_STATUS_DONE;
}

void *io_evaluate_handler(io_ctx *ctx)
{
	unsigned n = ctx->n_inputs;
	void *st = io_deep_eval(ctx, n == 4 ? "0123" : n == 5 ? "01234" : "012345", false);
	if (st != IO_STATUS_DONE)
		return st;
	int32_t src_code, dst_code, op;
	io_get_flat_int32(ctx, io_input(ctx, 0), &src_code);
	io_get_flat_int32(ctx, io_input(ctx, 1), &dst_code);
	io_get_flat_int32(ctx, io_input(ctx, 2), &op);
	// The operator and the blobs are the program's values: a request that
	// makes no operation is its exception.
	unsigned expected = op >= PCODE_OP_TERNARY_FIRST ? 6 : op <= PCODE_OP_BINARY_LAST ? 5 : 4;
	// The input count has to match the operator's kind, because the number of blobs is taken from
	// it: 5 inputs are three codes and 2 blobs. The range test is needed as well, since an
	// operator below the first binary one also gets an expected count of 5.
	if (op < PCODE_OP_BINARY_FIRST || op > PCODE_OP_TERNARY_LAST || n != expected)
		return raise(ctx, IO_ERROR_INVALID_OPERATION);
	const struct type *src = u_pcode_get_type(src_code), *dst = u_pcode_get_type(dst_code);
	if (!src || !dst ||
	    (ipret_is_privileged &&
	     (op == Op_System_Property || TYPE_TAG_IS_REAL(src->tag) || TYPE_TAG_IS_REAL(dst->tag)))) {
		io_raise(ctx, IO_ERROR_NOT_SUPPORTED, false, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	unsigned n_blobs = n - 3;
	// Operands that the operator doesn't have stay null with 0 words.
	const pcode_t *blob[3] = {nullptr, nullptr, nullptr};
	size_t blob_words[3] = {0, 0, 0};
	size_t blob_bytes[3] = {0, 0, 0};
	for (unsigned i = 0; i < n_blobs; i++) {
		(i == 0 ? io_get_string_0 : i == 1 ? io_get_string_1 : io_get_string_2)(ctx, io_input(ctx, 3 + i));
		blob_bytes[i] = ctx->strings[i].len - 1;
		blob[i] = reinterpret_cast<const pcode_t *>(ctx->strings[i].str);
		blob_words[i] = blob_bytes[i] / 4;
	}
	for (unsigned i = 0; i < n_blobs; i++) {
		// Blobs are made of 4-byte words: 8 bytes are 2 words, while 6 bytes are refused instead
		// of being cut down to 1.
		if (blob_bytes[i] % 4) {
			free_scratch(ctx);
			return raise(ctx, IO_ERROR_INVALID_OPERATION);
		}
	}
	struct data *fn = u_pcode_build_eval_function(src_code, dst_code, op, blob[0], blob_words[0], blob[1], blob_words[1], blob[2],
						     blob_words[2], &ctx->error);
	// The blob pointers lead into the scratch strings, so these are kept until the function has
	// been built.
	free_scratch(ctx);
	if (!fn)
		return raise_error(ctx);
	// No execution control is passed: the function gets a stack of its own, which is freed below
	// once the result is taken.
	frame_s *fp = u_stack_alloc(nullptr, fn, &ctx->error);
	if (!fp) {
		data_dereference(fn);
		return raise_error(ctx);
	}
	if (profiling)
		__atomic_fetch_add(&da(fn, function)->profiling_counter, 1, __ATOMIC_RELAXED);
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_STRICT;
	// Clears the pointer bitmap at the start of the frame, so no slot counts as filled before the
	// code runs.
	memset(fp, 0, 4 * (size_t)da(fn, function)->n_bitmap_slots);
	struct stack_chunk *chunk = frame_stack_chunk(fp);
	// Cleared before the run so that a run which sets no result is caught below.
	chunk->result = 0;
	u_run(fp, 0);
	// The result is read before its chunk is freed, and from here on this handler has to pass it
	// on or drop it.
	pointer_t result = chunk->result;
	u_stack_free(chunk);
	data_dereference(fn);
	if (!result)
		internal(file_line, "io_evaluate_handler: the result pointer was not set");
	// A thunk as the result means that the evaluation ended in an exception, which becomes the
	// exception of this operation.
	if (pointer_is_thunk(result)) {
		io_store_exception(ctx, pointer_get_thunk(result));
		return IO_STATUS_EXCEPTION;
	}
	pcode_t *words;
	size_t n_words;
	bool ok = u_pcode_generate_blob_from_value(pointer_get_data(result), dst_code, &words, &n_words, &ctx->error);
	// The blob has been generated by now, so the value is dropped whether that worked or not.
	pointer_dereference(result);
	if (!ok)
		return raise_error(ctx);
	// The output is an array of integers with one element for each pcode word. The words are freed
	// right after, also when the array could not be made.
	struct data *a = u_array_from_flat_mem(type_get_fixed(2, false), reinterpret_cast<const unsigned char *>(words), n_words, &ctx->error);
	mem_free(words);
	if (!a)
		return raise_error(ctx);
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}
