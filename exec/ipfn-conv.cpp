// Slow paths of number conversions, long-integer constants and the REAL
// compare-and-select.
//
// Every slow-path conversion has the int32 `int` type on one side: the other
// conversions go through it in two instructions.
#include "exec/ipfn.h"

#include <cstring>
#include <initializer_list>

#include "base/util.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"

namespace {

inline const mpint *slot_mpint(frame_s *fp, uint32_t slot)
{
	return &da(pointer_get_data(*frame_pointer(fp, slot)), longint)->mp;
}

// Follows the thunk in slot with the execution's first wait entry:
// POINTER_FOLLOW_THUNK_RETRY a value appeared, _EXCEPTION the slot holds an
// exception, else the execution is parked at ip and the result is where this
// thread goes on (0 or the execution that evaluates the thunk).
void *follow_operand(frame_s *fp, const code_t *ip, uint32_t slot)
{
	pointer_t *ptr = frame_pointer(fp, slot);
	if (thunk_is_exception(*ptr))
		return POINTER_FOLLOW_THUNK_EXCEPTION;
	void *r = u_pointer_follow_thunk_(ptr, ipret_wait_entry(fp));
	if (r != POINTER_FOLLOW_THUNK_RETRY && r != POINTER_FOLLOW_THUNK_EXCEPTION)
		ipret_wait(fp, ip);
	return r;
}

// A long integer narrowed into an int slot of size class k, or shared.
void store_int_from_longint(frame_s *fp, uint32_t src, uint32_t dst, unsigned k)
{
	unsigned char v[8];
	if (u_mpint_export(slot_mpint(fp, src), v, k, MAYFAIL_SILENT)) {
		frame_release_slot(fp, dst);
		memcpy(frame_var(fp, dst), v, (size_t)1 << k);
	} else {
		frame_share_pointer(fp, src, dst);
	}
}

void store_real_from_longint(frame_s *fp, uint32_t src, uint32_t dst, unsigned k)
{
	const mpint *m = slot_mpint(fp, src);
	unsigned char v[12];
	size_t size;
	switch (k) {
	case 0: {
		uint16_t x;
		mpint_export_to_real16_t(m, &x);
		memcpy(v, &x, size = sizeof x);
		break;
	}
	case 1: {
		float x;
		mpint_export_to_real32_t(m, &x);
		memcpy(v, &x, size = sizeof x);
		break;
	}
	case 2: {
		double x;
		mpint_export_to_real64_t(m, &x);
		memcpy(v, &x, size = sizeof x);
		break;
	}
	default: {
		long double x;
		mpint_export_to_real80_t(m, &x);
		memcpy(v, &x, size = 10);
		break;
	}
	}
	frame_release_slot(fp, dst);
	memcpy(frame_var(fp, dst), v, size);
}

// Whether a flat real of type tag `tag` compares as asked; unordered never holds.
bool real_holds(unsigned tag, const unsigned char *x, const unsigned char *y, bool less)
{
	long double a, b;
	if (tag == TYPE_TAG_REAL + 0) {
		uint16_t h;
		memcpy(&h, x, 2);
		float fa = half_to_float(h);
		memcpy(&h, y, 2);
		float fb = half_to_float(h);
		return less ? fa < fb : fa == fb;
	}
	switch (tag) {
	case TYPE_TAG_REAL + 1: {
		float f;
		memcpy(&f, x, 4);
		a = f;
		memcpy(&f, y, 4);
		b = f;
		break;
	}
	case TYPE_TAG_REAL + 2: {
		double d;
		memcpy(&d, x, 8);
		a = d;
		memcpy(&d, y, 8);
		b = d;
		break;
	}
	default:
		a = b = 0;
		memcpy(&a, x, 10);
		memcpy(&b, y, 10);
		break;
	}
	return less ? a < b : a == b;
}

}

/* ---------------------------------------------------------------------- */

uint32_t u_ipret_int_ldc_long(frame_s *fp, uint32_t dst, const code_t *n_field)
{
	uint32_t n = code_get_u32(n_field);
	const code_t *words = n_field + 2;
	error_value err;
	struct data *d = nullptr;
	// The count is checked before anything is sized from it: 16n bits must
	// stay inside the long-integer size limit (2^31 bits).
	if (n == 0xFFFFFFFFu || (uint64_t)n * 16 > 0x80000000u) {
		err = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INTEGER_IS_TOO_LARGE, 0);
		goto fail;
	}
	d = u_data_alloc_longint_mayfail(n * 16, &err, file_line);
	if (!d)
		goto fail;
	if (!n || !(words[n - 1] & 0x8000)) {
		mpz_import(&da(d, longint)->mp, n, -1, sizeof(code_t), 0, 0, words);
	} else {
		// Negative: import the complement (the magnitude minus one) and
		// complement it back.
		code_t *tmp = (code_t *)mem_alloc_position((size_t)n * sizeof(code_t), &err, file_line);
		if (!tmp)
			goto fail;
		for (uint32_t i = 0; i < n; i++)
			tmp[i] = (code_t)~words[i];
		mpz_import(&da(d, longint)->mp, n, -1, sizeof(code_t), 0, 0, tmp);
		mem_free(tmp);
		mpz_com(&da(d, longint)->mp, &da(d, longint)->mp);
	}
	frame_store_pointer_into_empty(fp, dst, pointer_data(d));
	return n + 2;
fail:
	if (d)
		data_dereference(d);
	frame_store_pointer_into_empty(fp, dst, u_pointer_error(err, nullptr, nullptr, file_line));
	return n + 2;
}

pointer_t u_convert_fixed_to_mpint(int64_t v, bool is_unsigned)
{
	error_value err;
	struct data *d = u_data_alloc_longint_mayfail(is_unsigned ? 65 : 64, &err, file_line);
	if (!d)
		return u_pointer_error(err, nullptr, nullptr, file_line);
	bool negative = !is_unsigned && v < 0;
	// The magnitude as an unsigned negation, so that INT64_MIN has one.
	uint64_t magnitude = negative ? -(uint64_t)v : (uint64_t)v;
	mpz_import(&da(d, longint)->mp, 1, -1, sizeof magnitude, 0, 0, &magnitude);
	if (negative)
		mpz_neg(&da(d, longint)->mp, &da(d, longint)->mp);
	return pointer_data(d);
}

void *u_thunk_convert(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags)
{
	if (src == dst)
		return POINTER_FOLLOW_THUNK_GO;
	const struct type *st = ipfn_operand_type(fp, ip, src);
	const struct type *dt = ipfn_operand_type(fp, ip, dst);
	unsigned u = unbox_flat_operand(fp, st, src);
	if (u == UNBOX_THUNK)
		return ipret_op_build_thunk(fp, ip, src, (uint32_t)-1, (uint32_t)-1, dst, flags);
	if (u == UNBOX_INVALID) {
		ipfn_store_invalid_operation(fp, ip, dst);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (u == UNBOX_BOXED)
		return POINTER_FOLLOW_THUNK_RETRY;
	const struct type *int32 = type_get_int(2);
	if (u == UNBOX_LONGINT && type_is_same(dt, int32) && TYPE_TAG_IS_INT(st->tag)) {
		store_int_from_longint(fp, src, dst, 2);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (u == UNBOX_LONGINT && type_is_same(st, int32)) {
		unsigned tag = dt->tag;
		if (TYPE_TAG_IS_FIXED(tag)) {
			unsigned char v[8];
			const mpint *m = slot_mpint(fp, src);
			bool fits = tag & 1 ? u_mpint_export_unsigned(m, v, tag >> 1, MAYFAIL_SILENT)
					    : u_mpint_export(m, v, tag >> 1, MAYFAIL_SILENT);
			if (fits) {
				frame_release_slot(fp, dst);
				memcpy(frame_var(fp, dst), v, dt->size);
			} else {
				error_value e = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NUMBER_DOESNT_FIT, 0);
				frame_store_error_release_old(fp, ip, dst, e);
			}
			return POINTER_FOLLOW_THUNK_GO;
		}
		if (TYPE_TAG_IS_INT(tag)) {
			store_int_from_longint(fp, src, dst, tag - TYPE_TAG_INT);
			return POINTER_FOLLOW_THUNK_GO;
		}
		if (TYPE_TAG_IS_REAL(tag)) {
			store_real_from_longint(fp, src, dst, tag - TYPE_TAG_REAL);
			return POINTER_FOLLOW_THUNK_GO;
		}
	}
	internal(file_line, "thunk_convert: invalid conversion %u->%u (%d)", st->tag, dt->tag, (int)u);
}

void *u_thunk_cmp_select_flat(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2, uint32_t a, uint32_t b, uint32_t dst)
{
	unsigned base = *ip % OPCODE_MODE_MULT;
	unsigned op = base >= OPCODE_REAL_OP && base < OPCODE_BOOL_OP ? (base - OPCODE_REAL_OP) % OPCODE_REAL_TYPE_MULT : base;
	if (__builtin_expect(op != OPCODE_REAL_OP_cmp_select_equal && op != OPCODE_REAL_OP_cmp_select_less, 0))
		internal(file_line, "thunk_cmp_select_flat: invalid op %u", op);
	const struct type *t = ipfn_operand_type(fp, ip, dst);
	if (__builtin_expect(!TYPE_TAG_IS_REAL(t->tag), 0))
		internal(file_line, "thunk_cmp_select_flat: invalid type tag %u", t->tag);
	// A NaN operand makes the result NaN.
	for (uint32_t s : {src1, src2}) {
		if (!frame_test_flag(fp, s) && u_data_is_nan(t->tag, frame_var(fp, s))) {
			if (s != dst) {
				frame_release_slot(fp, dst);
				memcpy(frame_var(fp, dst), frame_var(fp, s), t->size);
			}
			return POINTER_FOLLOW_THUNK_GO;
		}
	}
	bool changed = false;
	for (uint32_t s : {src1, src2}) {
		for (;;) {
			unsigned u = unbox_flat_operand(fp, t, s);
			if (u == UNBOX_INVALID) {
				ipfn_store_invalid_operation(fp, ip, dst);
				return POINTER_FOLLOW_THUNK_GO;
			}
			if (u == UNBOX_BOXED)
				changed = true;
			if (__builtin_expect(u == UNBOX_LONGINT, 0))
				internal(file_line, "thunk_cmp_select_flat: a long integer in a real slot");
			if (u != UNBOX_THUNK)
				break;
			void *r = follow_operand(fp, ip, s);
			if (r == POINTER_FOLLOW_THUNK_RETRY) {
				changed = true;
				continue;
			}
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
				frame_share_pointer(fp, s, dst);
				return POINTER_FOLLOW_THUNK_GO;
			}
			return r;
		}
	}
	// Values that were boxed or evaluated just now go through the fast path,
	// which also applies the NaN rule to them.
	if (changed)
		return POINTER_FOLLOW_THUNK_RETRY;
	bool holds = real_holds(t->tag, frame_var(fp, src1), frame_var(fp, src2), op == OPCODE_REAL_OP_cmp_select_less);
	uint32_t pick = holds ? b : a;
	if (frame_test_flag(fp, pick)) {
		frame_share_pointer(fp, pick, dst);
	} else if (pick != dst) {
		frame_release_slot(fp, dst);
		memcpy(frame_var(fp, dst), frame_var(fp, pick), t->size);
	}
	return POINTER_FOLLOW_THUNK_GO;
}
