// Operators on operands that are not flat values in place: boxed values are
// unboxed for the fast path, long integers are computed with GMP, and
// unevaluated operands are either waited for or wrapped in a lazy operator
// thunk that applies the operation once its value is needed.
#include "exec/ipfn.h"

#include <cstring>

#include "data/mpint.h"
#include "exec/ipret.h"
#include "exec/opcode-name.h"
#include "exec/task.h"

namespace {

// Flags of the operator slow paths (STRICT comes from the instruction).
constexpr uint32_t OP_FLAG_STRICT = OP_INSN_FLAG_STRICT;
constexpr uint32_t OP_FLAG_EITHER = 0x100;	// either operand alone may decide (boolean)
constexpr uint32_t OP_FLAG_FIRST_EXC = 0x200;	// with EITHER: the first operand is an exception
constexpr uint32_t OP_FLAG_IS_EXC = 0x400;	// an exception test: an exception answers true

constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;

// An operand word: a slot number, NO_SLOT, or a constant c as c - 2^30
// (modulo 2^32: top bit set).
inline bool operand_is_slot(uint32_t s)
{
	return !(s & 0x80000000u);
}
inline bool operand_is_const(uint32_t s)
{
	return (s & 0x80000000u) && s != NO_SLOT;
}
inline int32_t operand_const(uint32_t s)
{
	return (int32_t)(s + 0x40000000u);
}

inline const char *function_name(frame_s *fp)
{
	return da(frame_get_function(fp), function)->function_name;
}

// The opcode without its arg mode.
inline unsigned base_opcode(const code_t *ip)
{
	return *ip % OPCODE_MODE_MULT;
}

inline bool is_real_is_exception(unsigned op)
{
	if (op < OPCODE_REAL_OP || op >= OPCODE_BOOL_OP)
		return false;
	unsigned r = (op - OPCODE_REAL_OP) % OPCODE_REAL_TYPE_MULT;
	return r >= OPCODE_REAL_OP_is_exception && r <= OPCODE_REAL_OP_is_exception_last_;
}

inline bool slot_holds_thunk(frame_s *fp, uint32_t slot)
{
	return !frame_slot_is_flat(fp, slot) && pointer_is_thunk(*frame_pointer(fp, slot));
}

/* ---------------------------------------------------------------------- */
/* Building a lazy operator thunk, or waiting.                            */
/* ---------------------------------------------------------------------- */

// A thunk tag of a call not started or not ended.
inline bool tag_is_pending(uint8_t tag)
{
	return tag == THUNK_TAG_BLACKHOLE || tag == THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED || tag == THUNK_TAG_FUNCTION_CALL;
}

// Follows the thunk in an operand slot without starting anything.
enum operand_state { OPERAND_VALUE, OPERAND_APPEARED, OPERAND_EXCEPTION, OPERAND_PENDING };

operand_state resolve_operand(frame_s *fp, uint32_t slot)
{
	if (!slot_holds_thunk(fp, slot))
		return OPERAND_VALUE;
	// A call not started or not ended: pending, without the thunk's lock
	// (an evaluation ending meanwhile is found by the wait that follows).
	uint8_t tag = __atomic_load_n(&pointer_get_thunk(*frame_pointer(fp, slot))->tag, __ATOMIC_ACQUIRE);
	if (tag_is_pending(tag))
		return OPERAND_PENDING;
	if (tag == THUNK_TAG_RESULT && u_thunk_take_sole_result(frame_pointer(fp, slot)))
		return OPERAND_APPEARED;
	void *r = u_pointer_follow_thunk_(frame_pointer(fp, slot), POINTER_FOLLOW_ONLY_FINISHED);
	if (r == POINTER_FOLLOW_THUNK_RETRY)
		return OPERAND_APPEARED;
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return OPERAND_EXCEPTION;
	return OPERAND_PENDING;
}

// Whether a flagged slot holds a call not started or not ended (the tag
// read without the thunk's lock, as resolve_operand reads it).
inline bool slot_is_pending(frame_s *fp, uint32_t slot)
{
	if (!frame_test_flag(fp, slot))
		return false;
	pointer_t p = *frame_pointer(fp, slot);
	if (!pointer_is_thunk(p))
		return false;
	return tag_is_pending(__atomic_load_n(&pointer_get_thunk(p)->tag, __ATOMIC_ACQUIRE));
}

// The constant argument of a `_const` form as a new object of src's type.
pointer_t constant_argument(frame_s *fp, const code_t *ip, const struct type *t, int32_t c)
{
	error_value err;
	struct data *d;
	unsigned tag = t->tag;
	if (TYPE_TAG_IS_REAL(tag)) {
		// c is the byte offset of the constant in the function object.
		const unsigned char *v = (const unsigned char *)frame_get_function(fp) + (uint32_t)c;
		d = u_data_alloc_flat_mayfail((uint8_t)tag, v, t->size, &err, file_line);
	} else if (TYPE_TAG_IS_FIXED(tag)) {
		// The code holds a constant as its value sign-extended from its
		// shortest two's complement: an unsigned one with its top bit set
		// (uint16 0xffff) arrives negative (-1). The fast paths and the
		// compiled code take its low bits; so does this.
		bool fits;
		switch (tag) {
		case 0: fits = c == (int8_t)c; break;
		case 1: fits = c >= INT8_MIN && c <= UINT8_MAX; break;
		case 2: fits = c == (int16_t)c; break;
		case 3: fits = c >= INT16_MIN && c <= UINT16_MAX; break;
		default: fits = true; break;
		}
		if (!fits)
			internal(file_line, "ipret_op_build_thunk: invalid constant %ld for type %u", (long)c, tag);
		// Little-endian: the low bytes of the sign-extended value.
		int64_t v = c;
		d = u_data_alloc_flat_mayfail((uint8_t)tag, (const unsigned char *)&v, t->size, &err, file_line);
	} else if (TYPE_TAG_IS_INT(tag)) {
		bool fits = tag == TYPE_TAG_INT ? c == (int8_t)c : tag == TYPE_TAG_INT + 1 ? c == (int16_t)c : true;
		if (fits) {
			int64_t v = c;
			d = u_data_alloc_flat_mayfail((uint8_t)tag, (const unsigned char *)&v, t->size, &err, file_line);
		} else {
			d = u_data_alloc_longint_mayfail(32, &err, file_line);
			if (d) {
				uint32_t magnitude = c < 0 ? 0u - (uint32_t)c : (uint32_t)c;
				mpz_import(&da(d, longint)->mp, 1, -1, 4, 0, 0, &magnitude);
				if (c < 0)
					mpz_neg(&da(d, longint)->mp, &da(d, longint)->mp);
			}
		}
	} else {
		internal(file_line, "ipret_op_build_thunk: invalid type tag %u", tag);
	}
	if (!d)
		return u_pointer_error(err, fp, ip, file_line);
	return pointer_data(d);
}

// A function_call thunk of a lazy operator function (reference counted once
// for the caller), or an exception thunk when memory ran out.
pointer_t build_operator_thunk(frame_s *fp, const code_t *ip, unsigned op, uint32_t src1, uint32_t src2, uint32_t src3, uint32_t dst)
{
	const struct type *t1 = ipfn_operand_type(fp, ip, src1);
	const struct type *td = ipfn_operand_type(fp, ip, dst);
	uint32_t n_args = src3 != NO_SLOT ? 3 : src2 != NO_SLOT ? 2 : 1;
	unsigned shape = n_args == 3 ? 4 : n_args == 2 ? 2 : 1;
	if (n_args == 1 && t1->tag == TYPE_TAG_INT + 2 && td->tag != t1->tag)
		shape |= 8;

	struct module_function *mf;
	if (op == OPCODE_IS_EXCEPTION)
		mf = exec_hooks.find.is_exception();
	else if (op >= OPCODE_EXCEPTION_CLASS && op <= OPCODE_EXCEPTION_AUX)
		mf = exec_hooks.find.get_exception(op - OPCODE_EXCEPTION_CLASS);
	else
		mf = exec_hooks.find.op_function(t1, td, op, shape);

	error_value err;
	struct data *ref = u_data_alloc_function_reference_mayfail(n_args, &err, file_line);
	if (!ref)
		return u_pointer_error(err, fp, ip, file_line);
	struct data_function_reference *r = da(ref, function_reference);
	r->u.direct = mf;
	r->is_indirect = 0;
	r->op_flag = 1;
	struct thunk *t;
	if (!u_thunk_alloc_function_call(pointer_data(ref), 1, &t, &err)) {
		data_dereference(ref);
		return u_pointer_error(err, fp, ip, file_line);
	}
	// A flat operand goes in boxed as the instruction's type.
	auto fill = [&](uint32_t a, uint32_t slot) {
		if (frame_slot_is_flat(fp, slot))
			u_data_fill_function_reference_flat(ref, a, ipfn_operand_type(fp, ip, slot), frame_var(fp, slot));
		else
			u_ipret_fill_function_reference_from_slot(ref, a, fp, slot, false);
	};
	fill(0, src1);
	if (operand_is_slot(src2))
		fill(1, src2);
	else if (src2 != NO_SLOT)
		u_data_fill_function_reference(ref, 1, constant_argument(fp, ip, t1, operand_const(src2)));
	if (src3 != NO_SLOT)
		fill(2, src3);
	return pointer_thunk(t);
}

}

namespace {

// A strict operation whose operands are values in place or pending calls (a
// spark's result, typically) waits for the pending ones at once, as
// ipret_op_build_thunk comes to after resolving each operand; *result is
// u_eval_both's. False, with nothing done, when an operand is anything else.
inline __attribute__((always_inline)) bool wait_pending_operands(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2,
								  uint32_t src3, uint32_t flags, void **result)
{
	if (!(flags & OP_FLAG_STRICT))
		return false;
	// A number slot with its flag byte clear holds its value.
	int32_t p1 = -1, p2 = -1, p3 = -1;
	if (frame_test_flag(fp, src1)) {
		if (!slot_is_pending(fp, src1))
			return false;
		p1 = (int32_t)src1;
	}
	if (operand_is_slot(src2) && frame_test_flag(fp, src2)) {
		if (!slot_is_pending(fp, src2))
			return false;
		p2 = (int32_t)src2;
	}
	if (operand_is_slot(src3) && frame_test_flag(fp, src3)) {
		if (!slot_is_pending(fp, src3))
			return false;
		p3 = (int32_t)src3;
	}
	if ((p1 & p2 & p3) == -1)
		return false;
	*result = u_eval_both(fp, ip, p1, p2, p3);
	return true;
}

}

void *ipret_op_build_thunk(frame_s *fp, const code_t *ip, uint32_t src1, uint32_t src2, uint32_t src3, uint32_t dst, uint32_t flags)
{
	unsigned op = base_opcode(ip);
	if (op == OPCODE_IS_EXCEPTION) {
		flags |= OP_FLAG_IS_EXC;
	} else if (op < OPCODE_INT_OP) {
		unsigned r = op % OPCODE_FIXED_TYPE_MULT;
		if (r >= OPCODE_FIXED_OP_C && r < 2 * OPCODE_FIXED_OP_C)
			op -= OPCODE_FIXED_OP_C;
	} else if (op < OPCODE_REAL_OP) {
		unsigned r = (op - OPCODE_INT_OP) % OPCODE_INT_TYPE_MULT;
		if (r >= OPCODE_INT_OP_C && r < 2 * OPCODE_INT_OP_C)
			op -= OPCODE_INT_OP_C;
	} else if (op < OPCODE_BOOL_OP) {
		unsigned r = (op - OPCODE_REAL_OP) % OPCODE_REAL_TYPE_MULT;
		if (r >= OPCODE_REAL_OP_C && r < 2 * OPCODE_REAL_OP_C)
			op -= OPCODE_REAL_OP_C;
		else if (is_real_is_exception(op))
			flags |= OP_FLAG_IS_EXC;
	}

	uint32_t pending[3] = {NO_SLOT, NO_SLOT, NO_SLOT};
	switch (resolve_operand(fp, src1)) {
	case OPERAND_VALUE:
		break;
	case OPERAND_APPEARED:
		return POINTER_FOLLOW_THUNK_RETRY;
	case OPERAND_EXCEPTION:
		if (flags & OP_FLAG_IS_EXC) {
			frame_store_bool_flat(fp, dst, true);
			return POINTER_FOLLOW_THUNK_GO;
		}
		if (!(flags & OP_FLAG_EITHER)) {
			frame_share_pointer(fp, src1, dst);
			return POINTER_FOLLOW_THUNK_GO;
		}
		flags |= OP_FLAG_FIRST_EXC;
		break;
	case OPERAND_PENDING:
		pending[0] = src1;
		break;
	}
	const uint32_t more[2] = {src2, src3};
	for (unsigned k = 0; k < 2; k++) {
		uint32_t s = more[k];
		if (!operand_is_slot(s))
			continue;
		switch (resolve_operand(fp, s)) {
		case OPERAND_VALUE:
			break;
		case OPERAND_APPEARED:
			return POINTER_FOLLOW_THUNK_RETRY;
		case OPERAND_EXCEPTION:
			// A boolean operation whose first operand is no exception
			// may still be decided by it.
			if ((flags & (OP_FLAG_EITHER | OP_FLAG_FIRST_EXC)) != OP_FLAG_EITHER) {
				frame_share_pointer(fp, s, dst);
				return POINTER_FOLLOW_THUNK_GO;
			}
			break;
		case OPERAND_PENDING:
			pending[k + 1] = s;
			break;
		}
	}

	// Waiting is better than wrapping when every pending operand is a
	// cheap operator thunk over values.
	if (!(flags & OP_FLAG_STRICT) && u_force_eval(fp, (int32_t)pending[0]) == 2 &&
	    u_force_eval(fp, (int32_t)pending[1]) == 2 && u_force_eval(fp, (int32_t)pending[2]) == 2)
		flags |= OP_FLAG_STRICT;
	if (flags & OP_FLAG_STRICT) {
		if (pending[0] == NO_SLOT && pending[1] == NO_SLOT && pending[2] == NO_SLOT)
			return POINTER_FOLLOW_THUNK_RETRY;
		return u_eval_both(fp, ip, (int32_t)pending[0], (int32_t)pending[1], (int32_t)pending[2]);
	}

	frame_store_pointer_release_old(fp, dst, build_operator_thunk(fp, ip, op, src1, src2, src3, dst));
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_eval_both(frame_s *fp, const code_t *ip, int32_t s1, int32_t s2, int32_t s3)
{
	struct execution_control *ex = frame_execution_control(fp);
	if (__builtin_expect(!ex, 0))
		internal(file_line, "eval_both: %s: a synchronous run cannot wait", function_name(fp));
	const int32_t slots[N_EXECUTION_CONTROL_WAIT] = {s1, s2, s3};
	// The first evaluation to run runs next on this thread, as if the
	// operand were followed alone; the others are queued.
	struct execution_control *next = nullptr;
	for (unsigned k = 0; k < N_EXECUTION_CONTROL_WAIT; k++) {
		if (slots[k] == -1)
			continue;
		uint32_t slot = (uint32_t)slots[k];
		pointer_t *ptr = frame_pointer(fp, slot);
		for (;;) {
			// The slot held a thunk, so its flag byte is set; following
			// keeps it set.
			if (!pointer_is_thunk(*ptr)) {
				// Available already: the park below must not sleep.
				u_execution_control_acquire(ex);
				break;
			}
			void *r = u_pointer_follow_thunk_(ptr, &ex->wait[k]);
			if (r == POINTER_FOLLOW_THUNK_RETRY)
				continue;
			if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
				u_execution_control_acquire(ex);
			else if (r != POINTER_FOLLOW_THUNK_EXIT && !next)
				next = (struct execution_control *)r;
			else if (r != POINTER_FOLLOW_THUNK_EXIT)
				u_task_submit((struct execution_control *)r, TASK_SUBMIT_NORMAL);
			break;
		}
	}
	u_pointer_follow_wait(fp, ip);
	return next;
}

/* ---------------------------------------------------------------------- */
/* Operator slow paths.                                                    */
/* ---------------------------------------------------------------------- */

// A call whose callee returns a value of another type (damaged pcode) can
// leave it in a flat slot: an operation on it fails with "Invalid
// operation".
void ipfn_store_invalid_operation(frame_s *fp, const code_t *ip, uint32_t dst)
{
	frame_store_error_release_old(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0));
}

void ipfn_invalid_operand(frame_s *fp, uint32_t slot)
{
	pointer_t *p = frame_pointer(fp, slot);
	pointer_dereference(*p);
	struct thunk *e = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), nullptr,
						       nullptr, nullptr, file_line);
	*p = pointer_thunk(e);
}


const struct type *ipfn_operand_type(frame_s *fp, const code_t *ip, uint32_t slot)
{
	const struct type *st = frame_slot_type(fp, slot);
	const opcode_fields *row = opcode_fields_of(*ip);
	uint32_t v[OPCODE_MAX_FIELDS];
	unsigned n = opcode_read_fields(ip, row, v);
	for (unsigned i = 0; i < n; i++) {
		if (v[i] != slot)
			continue;
		char kind = row->field[i].kind;
		unsigned tag = opcode_kind_type_tag(kind, row->block_tag);
		if (tag == OPCODE_BLOCK_TAG_NONE)
			continue;
		// A 4-byte integer operand of a conversion is an `int`.
		if (kind == 'I' || kind == 'i')
			tag = TYPE_TAG_INT + 2;
		// Signed and unsigned FIXED types of one size are one kind: the
		// instruction says which it means.
		bool same = TYPE_TAG_IS_FIXED(tag) ? TYPE_TAG_IS_FIXED(st->tag) && st->tag >> 1 == tag >> 1 : st->tag == tag;
		return same ? st : &type_builtin[tag];
	}
	return st;
}

unsigned unbox_flat_operand(frame_s *fp, const struct type *t, uint32_t slot)
{
	if (!frame_test_flag(fp, slot))
		return UNBOX_FLAT;
	pointer_t p = *frame_pointer(fp, slot);
	if (pointer_is_thunk(p)) {
		// A finished call of which this slot holds the only reference
		// (a spark's result, typically) gives its value at once, so that
		// a boxed number is unboxed below in the same step. Frame slots
		// are seen by this thread only.
		if (!u_thunk_take_sole_result(frame_pointer(fp, slot)))
			return UNBOX_THUNK;
		p = *frame_pointer(fp, slot);
		if (pointer_is_thunk(p))
			return UNBOX_THUNK;	// an exception or an unevaluated value
	}
	struct data *d = pointer_get_data(p);
	if (d->tag == DATA_TAG_longint && TYPE_TAG_IS_INT(t->tag))
		return UNBOX_LONGINT;
	if (__builtin_expect(!data_is_flat_of_size(d, t->size), 0))
		return UNBOX_INVALID;
	memcpy(frame_var(fp, slot), da_flat(d), t->size);
	frame_clear_flag(fp, slot);
	data_dereference(d);
	return UNBOX_BOXED;
}

namespace {

// A NaN where the result is not of the same real type is an exception; in a
// result of that type it is the result. v is the operand's value.
bool nan_value(frame_s *fp, const code_t *ip, unsigned tag, const unsigned char *v, uint32_t dst)
{
	if (!TYPE_TAG_IS_REAL(tag) || !u_data_is_nan((uint8_t)tag, v))
		return false;
	const struct type *td = ipfn_operand_type(fp, ip, dst);
	if (td->tag == tag) {
		frame_release_slot(fp, dst);
		memmove(frame_var(fp, dst), v, td->size);
	} else {
		frame_store_error_release_old(fp, ip, dst, error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_FLOATING_POINT_NAN, 0));
	}
	return true;
}

inline bool nan_operand(frame_s *fp, const code_t *ip, unsigned tag, uint32_t src, uint32_t dst)
{
	return nan_value(fp, ip, tag, frame_var(fp, src), dst);
}

/* Long integers. */

// An INT operand as a long integer: *m points at the object's own value or
// at tmp, which is then initialised (*tmp_used) and must be cleared.
void int_operand_to_mpint(frame_s *fp, unsigned size_class, uint32_t operand, mpint *tmp, bool *tmp_used, const mpint **m)
{
	*tmp_used = false;
	if (operand_is_const(operand)) {
		mpz_init_set_si(tmp, operand_const(operand));
		*tmp_used = true;
		*m = tmp;
		return;
	}
	if (frame_test_flag(fp, operand)) {
		// unbox_flat_operand left only long integers boxed.
		*m = &da(pointer_get_data(*frame_pointer(fp, operand)), longint)->mp;
		return;
	}
	const unsigned char *v = frame_var(fp, operand);
	switch (size_class) {
	case 0:
		mpz_init_set_si(tmp, *(const int8_t *)v);
		break;
	case 1: {
		int16_t x;
		memcpy(&x, v, 2);
		mpz_init_set_si(tmp, x);
		break;
	}
	case 2: {
		int32_t x;
		memcpy(&x, v, 4);
		mpz_init_set_si(tmp, x);
		break;
	}
	case 3: {
		int64_t x;
		memcpy(&x, v, 8);
		uint64_t magnitude = x < 0 ? 0 - (uint64_t)x : (uint64_t)x;
		mpz_init(tmp);
		mpz_import(tmp, 1, -1, 8, 0, 0, &magnitude);
		if (x < 0)
			mpz_neg(tmp, tmp);
		break;
	}
	default:
		internal(file_line, "int_to_mpint: invalid type %d", (int)size_class);
	}
	*tmp_used = true;
	*m = tmp;
}

struct int_operands {
	mpint tmp[2];
	bool used[2] = {false, false};
	const mpint *m[2] = {nullptr, nullptr};
	~int_operands()
	{
		for (unsigned i = 0; i < 2; i++)
			if (used[i])
				mpz_clear(&tmp[i]);
	}
	void clear()
	{
		for (unsigned i = 0; i < 2; i++)
			if (used[i]) {
				mpz_clear(&tmp[i]);
				used[i] = false;
			}
	}
};

// Computes an integer result with long integers and stores it in dst, flat
// when it fits size_class. n is 1 or 2 operands.
void int_compute(frame_s *fp, const code_t *ip, unsigned size_class, uint32_t dst, int_operands &o, unsigned n,
		 mpint_binary_op bop, mpint_unary_op uop)
{
	// A long integer of which dst is the only owner takes the result in place.
	struct data *res = nullptr;
	bool reused = false;
	if (frame_test_flag(fp, dst)) {
		pointer_t p = *frame_pointer(fp, dst);
		if (!pointer_is_thunk(p) && pointer_get_data(p)->tag == DATA_TAG_longint &&
		    refcount_is_one(&pointer_get_data(p)->refcount_)) {
			res = pointer_get_data(p);
			reused = true;
		}
	}
	error_value err;
	if (!res) {
		size_t limbs = mpz_size(o.m[0]);
		if (n == 2 && mpz_size(o.m[1]) > limbs)
			limbs = mpz_size(o.m[1]);
		res = u_data_alloc_longint_mayfail((unsigned)(limbs * 32), &err, file_line);
		if (!res) {
			o.clear();
			frame_store_error_release_old(fp, ip, dst, err);
			return;
		}
	}
	mpint *r = &da(res, longint)->mp;
	bool ok = n == 2 ? bop(o.m[0], o.m[1], r, &err) : uop(o.m[0], r, &err);
	o.clear();
	if (!ok) {
		if (!reused)
			data_dereference(res);
		frame_store_error_release_old(fp, ip, dst, err);
		return;
	}
	unsigned char flat[8];
	if (u_mpint_export(r, flat, size_class, MAYFAIL_SILENT)) {
		if (!reused)
			data_dereference(res);
		frame_release_slot(fp, dst);
		memcpy(frame_var(fp, dst), flat, (size_t)1 << size_class);
	} else if (!reused) {
		frame_store_pointer_release_old(fp, dst, pointer_data(res));
	}
}

/* Booleans. */

// A boolean operand: its value (*v) when known; a thunk, or a boxed value of
// another kind (left as it is, like UNBOX_INVALID).
enum bool_operand { BOOL_KNOWN, BOOL_THUNK, BOOL_INVALID };

bool_operand unbox_bool_operand(frame_s *fp, uint32_t slot, bool *v)
{
	if (!frame_test_flag(fp, slot)) {
		*v = *frame_var(fp, slot) != 0;
		return BOOL_KNOWN;
	}
	pointer_t p = *frame_pointer(fp, slot);
	if (pointer_is_thunk(p))
		return BOOL_THUNK;
	struct data *d = pointer_get_data(p);
	uint8_t b;
	if (d->tag == DATA_TAG_option)
		b = (uint8_t)da(d, option)->option;
	else if (data_is_flat_of_size(d, 1))
		b = *da_flat(d);
	else
		return BOOL_INVALID;
	frame_clear_flag(fp, slot);
	*frame_pointer(fp, slot) = b;
	data_dereference(d);
	*v = b != 0;
	return BOOL_KNOWN;
}

}

void *u_thunk_fixed_operator(frame_s *fp, const code_t *ip, int32_t src1, int32_t src2, int32_t src3, uint32_t dst, uint32_t flags)
{
	const struct type *t = ipfn_operand_type(fp, ip, (uint32_t)src1);
	void *r;
	// A NaN operand decides a real operation without the pending ones.
	if (!TYPE_TAG_IS_REAL(t->tag) &&
	    wait_pending_operands(fp, ip, (uint32_t)src1, (uint32_t)src2, (uint32_t)src3, flags, &r))
		return r;
	// An exception test answers true for a NaN: the fast path does that.
	bool nan_rule = !is_real_is_exception(base_opcode(ip));
	bool thunk = false, invalid = false;
	const int32_t ops[3] = {src1, src2, src3};
	for (unsigned k = 0; k < 3; k++) {
		uint32_t s = (uint32_t)ops[k];
		if (operand_is_slot(s)) {
			unsigned u = unbox_flat_operand(fp, t, s);
			if (u == UNBOX_THUNK) {
				thunk = true;
				continue;
			}
			if (u == UNBOX_INVALID) {
				invalid = true;
				continue;
			}
			if (__builtin_expect(u == UNBOX_LONGINT, 0))
				internal(file_line, "thunk_fixed_operator: %s: a long integer in a slot of type %u", function_name(fp), t->tag);
			if (nan_rule && nan_operand(fp, ip, t->tag, s, dst))
				return POINTER_FOLLOW_THUNK_GO;
		} else if (operand_is_const(s) && TYPE_TAG_IS_REAL(t->tag) && nan_rule) {
			// A NaN constant sends a compare here too; its answer cannot
			// come from the fast path.
			const unsigned char *v = (const unsigned char *)frame_get_function(fp) + (uint32_t)operand_const(s);
			if (nan_value(fp, ip, t->tag, v, dst))
				return POINTER_FOLLOW_THUNK_GO;
		}
	}
	// A thunk operand decides first: it may end in an exception of its own.
	if (thunk)
		return ipret_op_build_thunk(fp, ip, (uint32_t)src1, (uint32_t)src2, (uint32_t)src3, dst, flags);
	if (invalid) {
		// A value of another kind is still no exception, as the generic
		// exception test answers for it.
		if (!nan_rule)
			frame_store_bool_flat(fp, dst, false);
		else
			ipfn_store_invalid_operation(fp, ip, dst);
		return POINTER_FOLLOW_THUNK_GO;
	}
	return POINTER_FOLLOW_THUNK_RETRY;
}

namespace {

// The operands of an INT binary operation as long integers of size class *k.
// False when the instruction cannot go on here: *result is then the helper
// result (a lazy thunk or a wait for a thunk operand, a rerun after unboxing).
bool int_binary_operands(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags,
			 int_operands &o, unsigned *k, void **result)
{
	const struct type *t = ipfn_operand_type(fp, ip, src1);
	unsigned u1 = unbox_flat_operand(fp, t, src1);
	unsigned u2 = operand_is_slot((uint32_t)src2) ? unbox_flat_operand(fp, t, (uint32_t)src2) : (unsigned)UNBOX_FLAT;
	if (u1 == UNBOX_THUNK || u2 == UNBOX_THUNK) {
		*result = ipret_op_build_thunk(fp, ip, src1, (uint32_t)src2, NO_SLOT, dst, flags);
		return false;
	}
	if ((u1 | u2) & UNBOX_INVALID) {
		ipfn_store_invalid_operation(fp, ip, dst);
		*result = POINTER_FOLLOW_THUNK_GO;
		return false;
	}
	if ((u1 | u2) == UNBOX_BOXED) {
		*result = POINTER_FOLLOW_THUNK_RETRY;
		return false;
	}
	*k = t->tag - TYPE_TAG_INT;
	int_operand_to_mpint(fp, *k, src1, &o.tmp[0], &o.used[0], &o.m[0]);
	int_operand_to_mpint(fp, *k, (uint32_t)src2, &o.tmp[1], &o.used[1], &o.m[1]);
	return true;
}

}

void *u_thunk_int_binary_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_binary_op op)
{
	void *r;
	if (wait_pending_operands(fp, ip, src1, (uint32_t)src2, NO_SLOT, flags, &r))
		return r;
	int_operands o;
	unsigned k;
	if (!int_binary_operands(fp, ip, src1, src2, dst, flags, o, &k, &r))
		return r;
	int_compute(fp, ip, k, dst, o, 2, op, nullptr);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_thunk_int_binary_logical_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags, mpint_logical_op op)
{
	void *r;
	if (wait_pending_operands(fp, ip, src1, (uint32_t)src2, NO_SLOT, flags, &r))
		return r;
	int_operands o;
	unsigned k;
	if (!int_binary_operands(fp, ip, src1, src2, dst, flags, o, &k, &r))
		return r;
	bool answer;
	error_value err;
	bool ok = op(o.m[0], o.m[1], &answer, &err);
	o.clear();
	if (ok)
		frame_store_bool_flat(fp, dst, answer);
	else
		frame_store_error_release_old(fp, ip, dst, err);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_thunk_int_unary_operator(frame_s *fp, const code_t *ip, uint32_t src, uint32_t dst, uint32_t flags, mpint_unary_op op)
{
	void *r;
	if (wait_pending_operands(fp, ip, src, NO_SLOT, NO_SLOT, flags, &r))
		return r;
	const struct type *t = ipfn_operand_type(fp, ip, src);
	unsigned u = unbox_flat_operand(fp, t, src);
	if (u == UNBOX_THUNK)
		return ipret_op_build_thunk(fp, ip, src, NO_SLOT, NO_SLOT, dst, flags);
	if (u == UNBOX_INVALID) {
		ipfn_store_invalid_operation(fp, ip, dst);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (u == UNBOX_BOXED)
		return POINTER_FOLLOW_THUNK_RETRY;
	unsigned k = t->tag - TYPE_TAG_INT;
	int_operands o;
	int_operand_to_mpint(fp, k, src, &o.tmp[0], &o.used[0], &o.m[0]);
	int_compute(fp, ip, k, dst, o, 1, nullptr, op);
	return POINTER_FOLLOW_THUNK_GO;
}

void *u_thunk_bool_operator(frame_s *fp, const code_t *ip, uint32_t src1, int32_t src2, uint32_t dst, uint32_t flags)
{
	unsigned op = base_opcode(ip) - OPCODE_BOOL_OP;
	bool v1 = false, v2 = false;
	bool_operand s1 = unbox_bool_operand(fp, src1, &v1);
	bool_operand s2 = src2 != -1 ? unbox_bool_operand(fp, (uint32_t)src2, &v2) : BOOL_KNOWN;
	bool k1 = s1 == BOOL_KNOWN;
	bool k2 = src2 != -1 && s2 == BOOL_KNOWN;
	int decided = -1;
	if (k1) {
		switch (op) {
		case OPCODE_BOOL_OP_and:
		case OPCODE_BOOL_OP_greater:
			if (!v1)
				decided = 0;
			break;
		case OPCODE_BOOL_OP_or:
		case OPCODE_BOOL_OP_greater_equal:
			if (v1)
				decided = 1;
			break;
		case OPCODE_BOOL_OP_less:
			if (v1)
				decided = 0;
			break;
		case OPCODE_BOOL_OP_less_equal:
			if (!v1)
				decided = 1;
			break;
		case OPCODE_BOOL_OP_not:
			decided = !v1;
			break;
		}
	}
	if (decided < 0 && k2) {
		switch (op) {
		case OPCODE_BOOL_OP_and:
		case OPCODE_BOOL_OP_less:
			if (!v2)
				decided = 0;
			break;
		case OPCODE_BOOL_OP_or:
		case OPCODE_BOOL_OP_less_equal:
			if (v2)
				decided = 1;
			break;
		case OPCODE_BOOL_OP_greater:
			if (v2)
				decided = 0;
			break;
		case OPCODE_BOOL_OP_greater_equal:
			if (!v2)
				decided = 1;
			break;
		}
	}
	if (decided >= 0) {
		frame_store_bool_flat(fp, dst, decided);
		return POINTER_FOLLOW_THUNK_GO;
	}
	// An operand of another kind decides nothing: the result is "Invalid
	// operation" once no thunk operand can decide it first.
	if (s1 != BOOL_THUNK && s2 != BOOL_THUNK && (s1 == BOOL_INVALID || s2 == BOOL_INVALID)) {
		ipfn_store_invalid_operation(fp, ip, dst);
		return POINTER_FOLLOW_THUNK_GO;
	}
	if (k1 && k2)
		return POINTER_FOLLOW_THUNK_RETRY;
	// Either operand may decide only when both are thunks: beside an
	// operand of another kind, the thunk must be waited for.
	if (s1 == BOOL_THUNK && s2 == BOOL_THUNK && op != OPCODE_BOOL_OP_equal && op != OPCODE_BOOL_OP_not_equal &&
	    op != OPCODE_BOOL_OP_not)
		flags |= OP_FLAG_EITHER;
	return ipret_op_build_thunk(fp, ip, src1, (uint32_t)src2, NO_SLOT, dst, flags);
}
