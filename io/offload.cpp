// Foreign-function operations and array offload, as far as this runtime
// answers them.
#include "io/offload.h"

#include <cstring>

#include "base/args.h"
#include "base/mem_al.h"
#include "data/array.h"
#include "data/frame.h"
#include "data/type.h"

#define IO_ERROR_DOESNT_FIT error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NUMBER_DOESNT_FIT, 0)

int u_io_ffi_get_ffi_type(const struct type *)
{
	return -1;
}

struct data *u_io_ffi_encode_real(const struct type *t, const unsigned char *bytes, mayfail_t mayfail)
{
	struct data *d = u_data_alloc_longint_mayfail(8 * t->size, mayfail, file_line);
	if (!d)
		return nullptr;
	// Order -1 takes the bytes least significant first, so the result is the bit pattern, not the
	// numeric value: a 4-byte 1.0, stored as 00 00 80 3f, gives 0x3f800000.
	mpz_import(&da(d, longint)->mp, t->size, -1, 1, 0, 0, bytes);
	return d;
}

struct data *type_to_mpint(const struct type *t, const unsigned char *bytes, mayfail_t mayfail)
{
	if (TYPE_TAG_IS_REAL(t->tag))
		return u_io_ffi_encode_real(t, bytes, mayfail);
	bool is_signed;
	// Among the fixed tags an odd one is unsigned; the int tags are all signed.
	if (TYPE_TAG_IS_FIXED(t->tag))
		is_signed = !(t->tag & 1);
	else if (TYPE_TAG_IS_INT(t->tag))
		is_signed = true;
	else
		internal(file_line, "type_to_mpint: invalid type tag %u", (unsigned)t->tag);
	struct data *d = u_data_alloc_longint_mayfail(8 * t->size, mayfail, file_line);
	if (!d)
		return nullptr;
	mpint *m = &da(d, longint)->mp;
	mpz_import(m, t->size, -1, 1, 0, 0, bytes);
	// Two's complement: a set top bit takes 2^(8 * size) off.
	if (is_signed && t->size && (bytes[t->size - 1] & 0x80)) {
		// mpz_import reads unsigned, so the single byte fe arrives as 254, and taking off 2^8
		// makes it -2.
		mpz_t bias;
		mpz_init_set_ui(bias, 1);
		mpz_mul_2exp(bias, bias, 8 * t->size);
		mpz_sub(m, m, bias);
		mpz_clear(bias);
	}
	return d;
}

void *io_follow_function(frame_s *fp, const code_t *ip, pointer_t *word, struct data **fn, struct thunk **exception)
{
	for (;;) {
		// The word is read again on each pass, because following a thunk may have put a new
		// pointer there.
		pointer_t p = __atomic_load_n(word, __ATOMIC_ACQUIRE);
		if (!pointer_is_thunk(p)) {
			*fn = pointer_get_data(p);
			return IO_STATUS_DONE;
		}
		struct thunk *t = pointer_get_thunk(p);
		// An exception is final, so its tag may be read without the lock.
		if (__atomic_load_n(&t->tag, __ATOMIC_ACQUIRE) == THUNK_TAG_EXCEPTION) {
			// The caller gets a reference of its own; the word keeps the one it has.
			thunk_reference(t);
			*exception = t;
			return IO_STATUS_EXCEPTION;
		}
		struct execution_control *ex = frame_execution_control(fp);
		void *r = u_pointer_follow_thunk_(word, ex ? (void *)&ex->wait[0] : nullptr);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
			continue;	// the word now holds the exception
		// Neither retry nor exception: the execution waits at ip and takes up the instruction
		// again from there, so a caller must not have changed its frame before this call.
		ipret_wait(fp, ip);
		return r;
	}
}

/* ---------------------------------------------------------------------- */
/* Foreign-function operations.                                            */
/* ---------------------------------------------------------------------- */

void *io_ffi_available_handler(io_ctx *ctx)
{
	io_store_byte(ctx, io_output(ctx, 0), 0);
	return IO_STATUS_DONE;
}

void *io_ffi_encode_real_handler(io_ctx *ctx)
{
	uint32_t in = io_input(ctx, 0);
	const struct type *t = frame_slot_type(ctx->frame, in);
	if (!TYPE_TAG_IS_REAL(t->tag))
		internal(file_line, "io_ffi_encode_real_handler: invalid type tag %u", (unsigned)t->tag);
	struct data *d = u_io_ffi_encode_real(t, io_get_flat_pointer(ctx, in), &ctx->error);
	if (!d) {
		io_raise(ctx, ctx->error, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(d));
	return IO_STATUS_DONE;
}

void *io_ffi_decode_real_handler(io_ctx *ctx)
{
	// The type of the output slot, not of the input, sets how many bytes the integer may fill.
	uint32_t out = io_output(ctx, 0);
	const struct type *t = frame_slot_type(ctx->frame, out);
	if (!TYPE_TAG_IS_REAL(t->tag))
		internal(file_line, "io_ffi_decode_real_handler: invalid type tag %u", (unsigned)t->tag);
	// Cleared first: the bytes of a narrower value stay zero.
	io_store_byte(ctx, out, 0);
	unsigned char *bytes = frame_var(ctx->frame, out);
	memset(bytes, 0, t->size);
	int64_t small;
	const mpint *m;
	// Leaves m null when the value is in small; otherwise m points to the long integer.
	if (!io_get_int64(ctx, io_input(ctx, 0), &small, &m))
		return IO_STATUS_EXCEPTION;
	bool fits;
	if (!m) {
		uint64_t u = (uint64_t)small;
		// The size test comes first because shifting a 64-bit value by 64 or more is undefined.
		// With size 2, 65535 >> 16 is 0 and fits, while 65536 >> 16 is 1 and does not.
		fits = small >= 0 && (t->size >= 8 || u >> (8 * t->size) == 0);
		for (unsigned i = 0; fits && i < 8 && i < t->size; i++)
			bytes[i] = (unsigned char)(u >> (8 * i));
	} else {
		// In base 2 mpz_sizeinbase is exact, so the export cannot write past the t->size bytes of
		// the slot.
		fits = mpz_sgn(m) >= 0 && mpz_sizeinbase(m, 2) <= 8 * (size_t)t->size;
		if (fits)
			mpz_export(bytes, nullptr, -1, 1, 0, 0, m);
	}
	if (!fits) {
		io_raise(ctx, IO_ERROR_DOESNT_FIT, true, nullptr);
		return IO_STATUS_EXCEPTION;
	}
	return IO_STATUS_DONE;
}

/* ---------------------------------------------------------------------- */
/* Array offload.                                                          */
/* ---------------------------------------------------------------------- */

namespace {

// The record that would start the preparation: entry 0 holds the offload
// function's name. Nothing uses it further, so it is released at once.
bool offload_start_preparation(struct data *offload_fn, error_value *err)
{
	const struct record_definition *def = da(offload_fn, function)->record_definition;
	if (!def)
		return true;
	struct data *rec = u_data_alloc_record_mayfail(def, err, file_line);
	if (!rec)
		return false;
	frame_s *body = da_record_frame(rec);
	// One byte per slot is cleared, rounded up to a multiple of four: 5 slots clear 8 bytes.
	memset(body, 0, (def->n_slots + 3) & ~3u);
	bool ok = true;
	if (def->n_entries && def->entry_to_slot[0] >= 0) {
		const char *name = da(offload_fn, function)->function_name;
		struct data *a = u_array_from_flat_mem(type_get_fixed(0, true), (const unsigned char *)name, strlen(name), err);
		if (a) {
			uint32_t s = (uint32_t)def->entry_to_slot[0];
			*frame_pointer(body, s) = pointer_data(a);
			frame_set_flag(body, s);
		} else {
			ok = false;
		}
	}
	data_dereference(rec);
	return ok;
}

}

void offload_pass_outputs(frame_s *fp, const code_t *ip, uint32_t n_dims, uint32_t n_inputs, uint32_t n_outputs)
{
	// After the fixed words: {mode, value} per dimension, then one slot per input.
	const code_t *entry = ip + 13 + 4 * (size_t)n_dims + 2 * (size_t)n_inputs;
	error_value err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
	pointer_t *kept = n_outputs < 0x40000000u ? (pointer_t *)mem_alloc(n_outputs * sizeof(pointer_t), &err) : nullptr;
	// Operands take two code words each, so with 2 dimensions and 3 inputs the outputs start at
	// word 13 + 8 + 6 = 27. Each output then has six words: source slot, flags, destination slot.
	const code_t *e = entry;
	for (uint32_t i = 0; i < n_outputs; i++, e += 6) {
		bool move = (code_get_u32(e + 2) & 2) != 0;
		// All sources are read before a destination is written, so an output slot that is also a
		// later source still gives its old value. This pass runs without the buffer as well, so
		// that moves still take place.
		pointer_t p = u_ipret_copy_variable_to_pointer(fp, code_get_u32(e), move);
		if (kept)
			kept[i] = p;
		else
			pointer_dereference(p);
	}
	e = entry;
	for (uint32_t i = 0; i < n_outputs; i++, e += 6) {
		// Without the buffer each destination gets an error pointer carrying err, so no output
		// slot is left unset.
		frame_store_pointer_release_old(fp, code_get_u32(e + 4), kept ? kept[i] : u_pointer_error(err, nullptr, nullptr, file_line));
	}
	if (kept)
		mem_free(kept);
}

void *u_ipret_offload(frame_s *fp, const code_t *ip)
{
	uint32_t bool_slot = code_get_u32(ip + 1);
	uint32_t fn_index = code_get_u32(ip + 3);
	uint32_t n_dims = code_get_u32(ip + 7);
	uint32_t n_inputs = code_get_u32(ip + 9);
	uint32_t n_outputs = code_get_u32(ip + 11);
	struct module_function *mf = da(frame_get_function(fp), function)->local_directory[fn_index];
	struct data *offload_fn = nullptr;
	struct thunk *ex = nullptr;
	void *st = io_follow_function(fp, ip, &mf->function, &offload_fn, &ex);
	if (st != IO_STATUS_DONE && st != IO_STATUS_EXCEPTION)
		return st;
	pointer_t result;
	if (ex) {
		// The reference taken by io_follow_function passes into the result.
		result = pointer_thunk(ex);
	} else {
		error_value err = IO_ERROR_NOT_SUPPORTED;
		// A failed preparation may replace err, so the slot then reports that failure, and the
		// warning is skipped.
		if (offload_start_preparation(offload_fn, &err) && u_io_ffi_get_ffi_type(type_get_int(2)) < 0 && ipret_warnings)
			warning("%s: ffi not compiled-in", da(offload_fn, function)->function_name);
		result = u_pointer_error(err, fp, ip, file_line);
	}
	frame_store_pointer_release_old(fp, bool_slot, result);
	// Outputs are passed on even after an exception, so the code that follows finds them filled.
	offload_pass_outputs(fp, ip, n_dims, n_inputs, n_outputs);
	return IO_STATUS_DONE;
}
