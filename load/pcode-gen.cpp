// The translator's instruction generators: copies, frees and constants,
// operators, calls, checkpoints, I/O, arguments and return, and the record,
// option and array instructions.
#include "load/pcode-ctx.h"

#include <algorithm>

#include "base/args.h"
#include "io/ipio.h"
#include "io/ipio-signature.h"
#include "load/blob.h"

namespace {

// Extra alignment generated code wants for real constants; none on this target.
constexpr size_t codegen_real_align = 0;

// A constant of a 128-bit fixed type (not native here) with the top bit of
// its last byte set: the translator boxes it as a long integer.
bool long_fixed_constant(pcode_t non_native, const uint8_t *bytes, size_t n)
{
	// The last byte is the most significant, since shorter constants are extended past it. The
	// length is not compared with 16: a single byte 0xff already answers true, while an empty
	// constant answers false without a byte being read.
	return (non_native == pcode_type_fixed_signed(PCODE_N_FIXED_CLASSES - 1) ||
		non_native == pcode_type_fixed_unsigned(PCODE_N_FIXED_CLASSES - 1)) &&
	       n > 0 && (bytes[n - 1] & 0x80);
}

// The mark belongs to the slot the pcode numbers, not to the variable, so another variable placed
// in an argument's slot answers true as well. pcode_args sets it, so the answer holds from the
// argument instruction onwards.
bool slot_is_arg(const pcode_ctx *ctx, const pcode_var *v)
{
	return ctx->pcode_slots.p[v->pcode_slot].is_arg != 0;
}

// Accepts exactly 0 and 1, so that callers can use the result directly as a truth value. Any other
// bit means a damaged word, and pcode_damaged does not return.
pcode_t ref01(pcode_ctx *ctx, pcode_t flag)
{
	if (flag != 0 && flag != 1)
		pcode_damaged("pcode_get_ref(%s): invalid reference flag %lld", pcode_function_name(ctx), (long long)flag);
	return flag;
}

// The looser check for argument pairs: bit 0 and the bits 0x200 and 0x400 pass, so 0x601 is
// accepted and 2 or a negative word is not. The argument passes below act on bit 0 alone.
// args_count applies this check, and the later passes over the same words rely on it.
pcode_t ref_arg(pcode_ctx *ctx, pcode_t flag)
{
	if (flag & ~0x601)
		pcode_damaged("pcode_get_ref(%s): invalid reference flag %lld", pcode_function_name(ctx), (long long)flag);
	return flag;
}

// Lengths, indexes and ordinals of the array and option instructions must have this one integer
// type; other integer widths are refused by the callers.
bool is_int(const type *t)
{
	return type_is_same(t, u_pcode_get_type(PCODE_TYPE_INT));
}

// Each slot has four flag bytes, indexed by the VF_ constants: slot 3 owns bytes 12 to 15. The
// slot must not be negative, because the cast would turn -1 into a huge index.
uint8_t *vflags(pcode_ctx *ctx, int32_t slot)
{
	return &ctx->variable_flags[(uint32_t)slot * 4];
}

// The data instructions store their result without releasing what the
// destination held. A destination that the instruction also reads (and
// does not consume) cannot be released before it: the flow check then
// finds pcode that would lose the value it holds.
void stores_over_operand(pcode_ctx *ctx, pcode_t dst)
{
	// With no flow record there is nothing to add to, and an elided destination has no slot to
	// compare.
	if (!ctx->flow_on || ctx->flow_failed || var_is_elided(ctx, dst))
		return;
	int32_t slot = ctx->vars[dst].slot;
	// Walks back over the events of the current instruction and stops at its start mark. The
	// operands' reads must therefore be noted before this is called, which is why callers look up
	// their operands first.
	for (size_t i = ctx->flow.n; i-- > 0;) {
		const pcode_flow_event &e = ctx->flow.p[i];
		if (e.kind == PCODE_FLOW_INSN)
			return;
		// Slots are compared rather than variables, because a different variable in the
		// destination's slot is overwritten just the same. If that operand was also moved away,
		// flow_pass releases it before it looks at stores, so the event finds nothing to report.
		if (e.kind == PCODE_FLOW_READ && ctx->vars[e.value].t && ctx->vars[e.value].slot == slot) {
			// One event is enough however many operands match: check_store goes through all
			// variables that share the slot.
			pcode_flow_note(ctx, PCODE_FLOW_STORE, (uint32_t)dst);
			return;
		}
	}
}

// Emits one instruction in two rounds. First every operand is offered to am, which widens the mode
// until the largest one fits; then the opcode and the operands are written in that mode. The mode
// goes out with the opcode, so it must be final before the first word is written.
bool gen_p_s(pcode_ctx *ctx, unsigned opcode, std::initializer_list<uint32_t> pairs, std::initializer_list<uint32_t> singles)
{
	uint8_t mode = 0;
	for (uint32_t v : pairs)
		if (!am(ctx, &mode, v))
			return false;
	for (uint32_t v : singles)
		if (!am(ctx, &mode, v))
			return false;
	if (!gen_opcode(ctx, opcode, mode))
		return false;
	const uint32_t *p = pairs.begin();
	// Pairs go out two at a time because the narrowest mode packs two operands into one code word.
	// A pair list must have an even length: an odd last value would widen the mode but not be
	// written.
	for (size_t i = 0; i + 1 < pairs.size(); i += 2)
		if (!gen_am_two(ctx, mode, p[i], p[i + 1]))
			return false;
	for (uint32_t v : singles)
		if (!gen_am(ctx, mode, v))
			return false;
	return true;
}

// Moves to the next checkpoint number. Coming round to 0 is treated as running out of numbers and
// fails the translation, since going on would give two places in the function the same number.
bool advance_checkpoint(pcode_ctx *ctx)
{
	ctx->checkpoint += CHECKPOINT_STEP;
	if (ctx->checkpoint == 0) {
		pcode_report_error(ctx, ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "checkpoint number overflow");
		return false;
	}
	return true;
}

} // namespace

/* ---------------------------------------------------------------------- */
/* Copies, frees and constants.                                            */
/* ---------------------------------------------------------------------- */

bool pcode_free_var_if(pcode_ctx *ctx, pcode_t flag, pcode_t v, int32_t dst_slot)
{
	// Bit 0 of the flag says the operand dies here. Without it, or for an elided operand, nothing
	// needs to be emitted.
	if (!(flag & 1) || var_is_elided(ctx, v))
		return true;
	// The operation has already stored its result in this slot, so a release now would free the
	// result instead of the operand. Callers without a destination pass -2, which matches no slot.
	if (ctx->vars[v].slot == dst_slot)
		return true;
	return pcode_free_var(ctx, v);
}

// Emits the release of a variable and tells the flow check about it. An elided variable holds
// nothing, so callers may pass one without testing it first.
bool pcode_free_var(pcode_ctx *ctx, pcode_t v)
{
	if (var_is_elided(ctx, v))
		return true;
	pcode_var *var = &ctx->vars[v];
	// A release counts as a use of the variable, although it produces no value.
	var->use |= VAR_READ;
	pcode_flow_note(ctx, PCODE_FLOW_FREE, (uint32_t)v);
	// A boxed variable in an argument's slot takes the _CLEAR form. Flat variables and boxed ones
	// in other slots take the plain release.
	unsigned op = !type_is_flat(var->t) && slot_is_arg(ctx, var) ? OPCODE_DEREFERENCE_CLEAR : OPCODE_DEREFERENCE;
	return gen_p_s(ctx, op, {}, { (uint32_t)var->slot });
}

// Emits a copy, or a move when the source dies with it. The instruction depends on whether the two
// variables are boxed or flat and, for flat ones, on their type. `box` marks the copy that may
// join a boxed and a flat variable; without it such a mix is rejected below by the test for equal
// types.
bool pcode_copy(pcode_ctx *ctx, bool box, pcode_t dst, pcode_t src, bool move)
{
	pcode_var *d = get_dst_var(ctx, dst), *s = get_var_type(ctx, src);
	// With both variables in one slot the value is already in place. A flat one needs no code, and
	// a boxed one gets a single instruction on the slot. Returning here also keeps the move and
	// store events out of the record, which would describe the value as released or overwritten.
	if (d->slot == s->slot) {
		if (type_is_flat(s->t))
			return true;
		return gen_p_s(ctx, OPCODE_TAKE_BORROWED, {}, { (uint32_t)s->slot });
	}
	if (move)
		pcode_flow_note(ctx, PCODE_FLOW_MOVE, (uint32_t)src);
	// The copies store a pointer without releasing what the destination
	// held.
	if (!type_is_flat(d->t))
		pcode_flow_note(ctx, PCODE_FLOW_STORE, (uint32_t)dst);
	// A boxed value in a flat variable must be of its type.
	if (box && type_is_flat(d->t) && d->t != s->t && !(TYPE_TAG_IS_BUILTIN(d->t->tag) && type_is_same(d->t, s->t)))
		pcode_damaged("pcode_copy(%s): invalid types for boxing copy instruction: %u, %u", pcode_function_name(ctx),
			      (unsigned)s->t->tag, (unsigned)d->t->tag);
	unsigned op;
	// Pointer copies: both variables are boxed, or this is a boxing copy. A plain move out of an
	// argument's slot uses the _CLEAR form, as the release in pcode_free_var does; the boxing move
	// has just one form.
	if ((!type_is_flat(d->t) && !type_is_flat(s->t)) || box) {
		if (box)
			op = move ? OPCODE_BOX_MOVE_CLEAR : OPCODE_BOX_COPY;
		else
			op = move ? (slot_is_arg(ctx, s) ? OPCODE_REF_MOVE_CLEAR : OPCODE_REF_MOVE) : OPCODE_REF_COPY;
	} else if (s->t->tag == TYPE_TAG_FLAT_RECORD || s->t->tag == TYPE_TAG_FLAT_ARRAY) {
		// Flat records and arrays are compared by descriptor and not by structure, so two
		// equal-looking descriptors are still refused. A boxed destination ends here too, as its
		// descriptor differs.
		if (d->t != s->t)
			pcode_damaged("pcode_copy(%s): invalid types for flat copy instruction: %u, %u", pcode_function_name(ctx),
				 (unsigned)s->t->tag, (unsigned)d->t->tag);
		op = move ? OPCODE_FLAT_MOVE : OPCODE_FLAT_COPY;
	} else {
		// For the remaining flat types the opcode is derived from the type, so both sides must
		// agree on it. A boxed source with a flat destination is caught here.
		if (d->t != s->t)
			pcode_damaged("pcode_copy(%s): invalid types for copy instruction: %u, %u", pcode_function_name(ctx),
				 (unsigned)s->t->tag, (unsigned)d->t->tag);
		op = pcode_operator_opcode(move ? Op_Move : Op_Copy, s->t);
	}
	return gen_p_s(ctx, op, { (uint32_t)s->slot, (uint32_t)d->slot }, {});
}

// Operand order is destination, flag, source. The opcode number serves only to tell the boxing
// copy from the plain one.
bool pcode_gen_copy_insn(pcode_ctx *ctx, pcode_t number)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t ref = ref01(ctx, pcode_get_word(ctx));
	pcode_t src = pcode_get_word(ctx);
	// No copy is made, but a source that was to be moved still has to be released, or its
	// reference would be lost.
	if (var_is_elided(ctx, dst))
		return ref ? pcode_free_var(ctx, src) : true;
	return pcode_copy(ctx, number == P_Copy_Boxing, dst, src, ref);
}

// Enters a constant in the function's pool and returns its offset from the start of the function's
// data, or -1 on failure. A constant of the same size and bytes is shared. Stored offsets include
// the pool's start, which depends on ctx->ld.n, so that count must stay the same from the first
// constant to the last.
int32_t constant_pool_add(pcode_ctx *ctx, const type *t, const uint8_t *value)
{
	uint32_t size = t->size;
	// For this one real type only the first 10 bytes decide whether two constants are equal. The
	// whole size is still copied into the pool.
	uint32_t cmp = t->tag == TYPE_TAG_REAL + 3 ? 10 : size;
	size_t pool_start = data_function_constant_pool_offset((uint32_t)ctx->ld.n);
	tree_entry **link = &ctx->pool_tree.root;
	uint8_t side = TREE_ROOT;
	// The tree is ordered by size first and by bytes second, so memcmp runs only on entries of
	// equal size. When the search fails, `link` and `side` are left at the place where the new
	// node belongs.
	while (*link) {
		pcode_pool_entry *e = reinterpret_cast<pcode_pool_entry *>(*link);
		int c = size < e->size ? -1 : size > e->size ? 1 : memcmp(value, ctx->pool.p + (e->offset - pool_start), cmp);
		if (!c)
			return (int32_t)e->offset;
		side = c < 0 ? 0 : 1;
		link = &(*link)->children[side];
	}
	size_t a = std::max<size_t>(t->align, codegen_real_align);
	if (!a)
		a = 1;
	// The offset is aligned as seen from the start of the function's data, not from the start of
	// the pool. With the pool at 40, 4 bytes used and alignment 8, 44 is rounded up to 48, which
	// leaves a gap of 4 bytes.
	uint64_t offset = ((uint64_t)pool_start + ctx->pool.n + a - 1) / a * a;
	// The bound also keeps the offset positive as an int32_t, where negative results stand for
	// failure.
	if (offset > 0x3ffffffe) {
		if (ctx->err && ctx->err != MAYFAIL_SILENT)
			*ctx->err = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
		return -1;
	}
	size_t old = ctx->pool.n;
	size_t end = (size_t)offset - pool_start + size;
	// The end is rounded up as well, so the pool grows in steps of the constant's alignment. For
	// an offset of 48, a pool start of 40 and a size of 8 the new length is 16.
	end = (end + a - 1) / a * a;
	// Both allocations come before any change to the pool's length or the tree, so a failure
	// leaves the pool as it was. Growing may move the pool's bytes; the tree is not disturbed by
	// that, since its nodes hold offsets.
	if (!ctx->pool.reserve(end, ctx->err))
		return -1;
	pcode_pool_entry *e = static_cast<pcode_pool_entry *>(mem_alloc(sizeof(pcode_pool_entry), ctx->err));
	if (!e)
		return -1;
	// Clears the alignment gaps before the value goes in, so no uninitialised bytes end up in the
	// function's data.
	memset(ctx->pool.p + old, 0, end - old);
	memcpy(ctx->pool.p + ((size_t)offset - pool_start), value, size);
	ctx->pool.n = end;
	e->offset = (uint32_t)offset;
	e->size = size;
	e->compare_size = cmp;
	tree_insert_after_find_impl(&e->entry, side, link);
	return (int32_t)offset;
}

// Decodes a real constant into a temporary buffer and enters it in the pool, which keeps its own
// copy. The caller still owns `bytes`. Returns the pool offset, or -1 when decoding or the pool
// fails.
static int32_t real_constant(pcode_ctx *ctx, const type *t, const uint8_t *bytes, size_t n)
{
	void *value;
	if (!u_pcode_decode_real(t, bytes, n, &value, ctx->err))
		return -1;
	int32_t off = constant_pool_add(ctx, t, static_cast<const uint8_t *>(value));
	mem_free(value);
	return off;
}

// Emits the load of an integer constant whose bytes follow the opcode, low byte first. It takes
// over `bytes` and frees it on success and failure alike, so callers must not touch it afterwards.
// `boxed`, when given, reports that the slot now holds a long integer that needs a release.
bool pcode_generate_constant_from_blob(pcode_ctx *ctx, int32_t slot, const type *t, int8_t non_native, uint8_t *bytes, size_t n,
				       bool *boxed)
{
	unsigned tag = t->tag;
	size_t s = t->size;
	size_t L;
	bool long128 = false;
	if (TYPE_TAG_IS_FIXED(tag)) {
		// An unsigned value with its top bit set carries an extra zero byte to show that it is not
		// negative. For a one-byte type 200 arrives as c8 00, and dropping the zero makes it fit;
		// any other excess length is damage.
		if ((tag & 1) && n == s + 1 && bytes[n - 1] == 0)
			n--;
		if (n > s) {
			mem_free(bytes);
			pcode_damaged("pcode_generate_constant_from_blob(%s): too long constant for type %u", pcode_function_name(ctx), tag);
		}
		// Up to two bytes take one code word. Anything longer takes the type's full size, rounded
		// up to whole words: three bytes for a four-byte type give L = 4.
		L = n <= 2 ? 2 : (s + 1) & ~(size_t)1;
	} else {
		if (long_fixed_constant(non_native, bytes, n)) {
			// At least the full 16 bytes are written for such a constant, however short it
			// arrived.
			long128 = true;
			L = std::max<size_t>(16, n);
		} else {
			// Unlike a fixed type, an integer may exceed its type's size. For a four-byte type,
			// one byte gives L = 2, three bytes give 4, and five bytes give 6, which becomes a
			// long integer below.
			L = n <= 2 ? 2 : n > s ? (n + 1) & ~(size_t)1 : (s + 1) & ~(size_t)1;
		}
	}
	// The length before padding is kept to tell later whether the value itself was too long, or
	// whether only the padding went past the type's size.
	size_t n_orig = n;
	// The four spare bytes hold what the long form appends: possibly one byte to make the length
	// even, and two zero bytes.
	uint8_t *b = static_cast<uint8_t *>(mem_alloc(L + 4, ctx->err));
	if (!b) {
		mem_free(bytes);
		return false;
	}
	memcpy(b, bytes, n);
	mem_free(bytes);
	// Shorter constants are extended with their sign: 56 34 82 becomes 56 34 82 ff, and 56 34 12
	// becomes 56 34 12 00. An empty constant stands for zero and is filled with zeros.
	uint8_t fill = n && (b[n - 1] & 0x80) ? 0xff : 0;
	while (n < L)
		b[n++] = fill;
	unsigned op = pcode_operator_opcode(Op_Ldc, t);
	bool is_long = false;
	// The two zero bytes after the value clear the top bit of the stored number, so it does not
	// read as negative. A 16-byte constant ending in 0x80 becomes 18 bytes, or nine code words.
	if (long128) {
		if (n & 1)
			b[n++] = 0xff;
		b[n++] = 0;
		b[n++] = 0;
		op = OPCODE_INT_LDC_LONG;
		is_long = true;
	} else if (L < s) {
		// The opcode next to the full one loads a constant of a single word into a wider type. The
		// value 5 for a four-byte type has L = 2 and comes here; for a one-byte or two-byte type L
		// is not below s, so the full form is kept.
		op += 1;
	} else if (TYPE_TAG_IS_INT(tag) && s < L && s < n_orig) {
		// The value does not fit the type and is stored as a long integer. Both conditions are
		// needed: one byte for a one-byte type is padded to L = 2, which exceeds s, yet the value
		// itself fits and stays flat.
		op = OPCODE_INT_LDC_LONG;
		is_long = true;
	}
	uint8_t mode = 0;
	// The full and short forms have a length fixed by the opcode, so only the long form writes its
	// number of code words before the bytes.
	bool ok = am(ctx, &mode, (uint32_t)slot) && gen_opcode(ctx, op, mode) && gen_am(ctx, mode, (uint32_t)slot) &&
		  (!is_long || gen_u32(ctx, (uint32_t)(n / 2)));
	// Two bytes go into each code word, the lower one first. The length is even by now, so b[i +
	// 1] lies within the constant.
	for (size_t i = 0; ok && i + 1 < n + 1 && i < n; i += 2)
		ok = gen_code(ctx, b[i] | (uint32_t)b[i + 1] << 8);
	mem_free(b);
	if (boxed)
		*boxed = is_long;
	return ok;
}

// Releases a scratch slot after the operation that used it. No event is recorded, since the slot
// is addressed directly and not through a variable the flow check follows.
bool pcode_release_scratch(pcode_ctx *ctx, int32_t slot)
{
	uint8_t mode = 0;
	return am(ctx, &mode, (uint32_t)slot) && gen_opcode(ctx, OPCODE_DEREFERENCE, mode) && gen_am(ctx, mode, (uint32_t)slot);
}

// Builds the shortest byte form of the value and passes it on as if it had come from the file.
// Zero gives an empty constant, and 300 gives 2c 01.
bool pcode_generate_constant_from_unsigned(pcode_ctx *ctx, pcode_t dst, uint32_t value)
{
	pcode_var *d = get_dst_var(ctx, dst);
	uint8_t *b = static_cast<uint8_t *>(mem_alloc(8, ctx->err));
	if (!b)
		return false;
	size_t n = 0;
	uint32_t v = value;
	while (v) {
		b[n++] = (uint8_t)v;
		v >>= 8;
	}
	// Without this byte a value with its top bit set would be read as negative: 128 is written as
	// 80 00. With it the length is at most 5, within the 8 bytes allocated.
	if (n && (b[n - 1] & 0x80))
		b[n++] = 0;
	return pcode_generate_constant_from_blob(ctx, d->slot, d->t, d->non_native, b, n);
}

// Loads a constant according to the destination's type: an option's ordinal, a real from the
// constant pool, or an integer whose bytes follow the opcode. For an elided destination the bytes
// are still read past, so that the position ends after the instruction.
bool pcode_gen_load_const(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return pcode_get_blob(ctx, nullptr, nullptr);
	pcode_var *d = get_dst_var(ctx, dst);
	uint8_t *b;
	size_t n;
	if (!pcode_get_blob(ctx, &b, &n))
		return false;
	unsigned tag = d->t->tag;
	if (tag == TYPE_TAG_BOOL || tag == TYPE_TAG_FLAT_OPTION || tag == TYPE_TAG_UNKNOWN) {
		// The ordinal is put together from the low four bytes. Longer constants are accepted as
		// long as the further bytes are zero; otherwise the value does not fit 32 bits and the
		// load fails with an error.
		uint32_t value = 0;
		for (size_t i = 0; i < n; i++) {
			if (i < 4) {
				value |= (uint32_t)b[i] << (8 * i);
			} else if (b[i]) {
				mem_free(b);
				if (ctx->err && ctx->err != MAYFAIL_SILENT)
					*ctx->err = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0);
				return false;
			}
		}
		mem_free(b);
		// A boxed destination, or an ordinal of 256 and more, takes the general form. An ordinal
		// of 3 in a flat option is stored flat, while 300 in the same variable is not.
		unsigned op = value < 256 && tag != TYPE_TAG_UNKNOWN ? OPCODE_OPTION_CREATE_EMPTY_FLAT : OPCODE_OPTION_CREATE_EMPTY;
		// Its bytes in the slot: nothing to release.
		if (op == OPCODE_OPTION_CREATE_EMPTY_FLAT)
			pcode_flow_note(ctx, PCODE_FLOW_UNBOXED, (uint32_t)dst);
		return gen_p_s(ctx, op, { (uint32_t)d->slot, value }, {});
	}
	if (TYPE_TAG_IS_REAL(tag)) {
		int32_t off = real_constant(ctx, d->t, b, n);
		// The pool has its own copy by now, so the bytes are freed whether or not it succeeded.
		mem_free(b);
		if (off < 0)
			return false;
		return gen_p_s(ctx, pcode_operator_opcode(Op_Ldc, d->t), { (uint32_t)d->slot, (uint32_t)off }, {});
	}
	if (TYPE_TAG_IS_INTEGER(tag)) {
		// A constant that fits the type's bytes is stored flat (a long
		// one is boxed and must be released).
		if (n <= d->t->size && !long_fixed_constant(d->non_native, b, n))
			pcode_flow_note(ctx, PCODE_FLOW_UNBOXED, (uint32_t)dst);
		return pcode_generate_constant_from_blob(ctx, d->slot, d->t, d->non_native, b, n);
	}
	mem_free(b);
	pcode_damaged("pcode_generate_constant_from_blob(%s): unknown type %u", pcode_function_name(ctx), tag);
}

/* ---------------------------------------------------------------------- */
/* Operators.                                                              */
/* ---------------------------------------------------------------------- */

bool pcode_const_operand(pcode_ctx *ctx, const type *t, const uint8_t *bytes, size_t n, uint32_t *value, bool *fits)
{
	// Turns the constant of an operation into a 32-bit operand. A real becomes its pool offset and
	// always fits. The caller keeps `bytes`, which it needs again when an integer turns out not to
	// fit.
	if (TYPE_TAG_IS_REAL(t->tag)) {
		int32_t off = real_constant(ctx, t, bytes, n);
		if (off < 0)
			return false;
		*value = (uint32_t)off;
		*fits = true;
		return true;
	}
	// Only integer operations have `_const` forms, and their operands are 32 bits.
	if (!TYPE_TAG_IS_FIXED(t->tag) && !TYPE_TAG_IS_INT(t->tag))
		pcode_damaged("P_BinaryConstOp(%s): no constant operand for type %u", pcode_function_name(ctx), (unsigned)t->tag);
	if (n > 4)
		pcode_damaged("P_BinaryConstOp(%s): constant of %llu bytes is too long", pcode_function_name(ctx), (unsigned long long)n);
	// The bytes are joined low byte first and then extended with their sign: the single byte f0
	// gives 0xfffffff0, or -16. Four bytes need no extension, and shifting a 32-bit value by 32
	// would be undefined.
	uint32_t v = 0;
	for (size_t i = 0; i < n; i++)
		v |= (uint32_t)bytes[i] << (8 * i);
	if (n && n < 4 && (bytes[n - 1] & 0x80))
		v |= ~(uint32_t)0 << (8 * n);
	*value = v;
	// The range runs from -2^30 to 2^30 - 2. A value outside it, such as 2^30, is still stored in
	// *value, but `fits` tells the caller to load it through a scratch slot.
	int32_t s = (int32_t)v;
	*fits = s >= -(1 << 30) && s <= (1 << 30) - 2;
	return true;
}

// Replaces an operation on a type the machine does not handle by a call of a library function.
// With `preload` set the function is just loaded and no code is written; the later call without it
// emits the code. A negative source after the first means that operand is absent.
bool pcode_op_to_call(pcode_ctx *ctx, pcode_t op, pcode_t dst, pcode_t src1, pcode_t flag1, pcode_t src2, pcode_t flag2,
		      pcode_t src3, pcode_t flag3, bool preload)
{
	pcode_var *d = &ctx->vars[dst];
	pcode_var *s1 = var_is_elided(ctx, src1) ? nullptr : &ctx->vars[src1];
	// The first operand's type selects the function. Where that is native, the result's type does;
	// the conversions to a real type use the operand's own type code instead, which may name a
	// class the library does not cover and is then rejected below.
	int t = s1 ? s1->non_native : 0;
	if (!t) {
		if (op >= Op_To_Real16 && op <= Op_To_Real128)
			t = s1 ? s1->type_code : 0;
		else
			t = d->non_native;
	}
	const char *module;
	pcode_t number;
	// Each type occupies a block of 77 function numbers, with the operator as the index inside it.
	// Operator 3 is function 3 for the signed type, 80 for the unsigned one, and 77 * c + 3 for
	// real class c. Real type codes count downwards, hence the subtraction. The numbering has to
	// agree with the order of functions in those modules.
	if (t == pcode_type_fixed_signed(PCODE_N_FIXED_CLASSES - 1)) {
		module = "private/long";
		number = op;
	} else if (t == pcode_type_fixed_unsigned(PCODE_N_FIXED_CLASSES - 1)) {
		module = "private/long";
		number = 77 + op;
	} else if (t <= pcode_type_real(0) && t >= pcode_type_real(PCODE_N_REAL_CLASSES - 1)) {
		module = "private/longreal";
		number = 77 * (pcode_type_real(0) - t) + op;
	} else {
		pcode_damaged("pcode_op_to_call: type %d, %d", s1 ? s1->non_native : 0, d->non_native);
	}
	int32_t idx = pcode_load_function_by_name(ctx, module, number, preload);
	if (idx < 0)
		return false;
	if (preload)
		return true;
	pcode_t srcs[3] = { src1, src2, src3 }, flags[3] = { flag1, flag2, flag3 };
	pcode_var *sv[3];
	unsigned n = 0;
	uint8_t mode = 0;
	if (!am(ctx, &mode, (uint32_t)idx))
		return false;
	// Absent operands are squeezed out. flags is compacted in place, which is sound because n does
	// not exceed i, so no flag is overwritten before it was read.
	for (int i = 0; i < 3; i++) {
		if (srcs[i] < 0 && i > 0)
			continue;
		sv[n] = get_var_type(ctx, srcs[i]);
		if (flags[i] & 1)
			pcode_flow_moved(ctx, srcs[i]);
		flags[n] = flags[i];
		if (!am(ctx, &mode, (uint32_t)sv[n]->slot))
			return false;
		n++;
	}
	// The call is written with n arguments and one result. An operand that dies is handed over
	// with ARG_FLAG_FREE, so no separate release follows.
	if (!gen_opcode(ctx, OPCODE_CALL, mode) || !gen_am_two(ctx, mode, n, 1) || !gen_am(ctx, mode, (uint32_t)idx))
		return false;
	for (unsigned i = 0; i < n; i++)
		if (!gen_am_two(ctx, mode, (uint32_t)sv[i]->slot, flags[i] & 1 ? ARG_FLAG_FREE : 0))
			return false;
	// The result is looked up after the operands, so it may be the same variable as one of them.
	// Its slot is not offered to am, because pcode_call_results writes slots at full width.
	pcode_var *r = get_dst_var(ctx, dst);
	return pcode_call_results(ctx, &r, 1, true);
}

// Translates the operator instructions: reads the operands, validates the operator and the types,
// then emits a native opcode or a library call, and finally releases the operands that die. The
// order matters: types are checked before any code is written, and operands are released after the
// operation has read them.
bool pcode_gen_op(pcode_ctx *ctx, pcode_t number)
{
	pcode_t op = pcode_get_word(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t f[3] = { 0, 0, 0 }, v[3] = { -1, -1, -1 };
	// The form with a constant counts as one source here, because its second operand is a byte
	// constant and not a variable.
	unsigned n_src = number == P_TernaryOp ? 3 : number == P_UnaryOp || number == P_BinaryConstOp ? 1 : 2;
	for (unsigned i = 0; i < n_src; i++) {
		f[i] = pcode_get_word(ctx);
		v[i] = pcode_get_word(ctx);
	}
	const char *name = "";
	bool ok_op = false;
	// Each form has its own range of operators. Internal opcodes are let through for now and
	// resolved once the operand types are known; the form with a constant does not accept them.
	switch (number) {
	case P_TernaryOp:
		name = "P_TernaryOp(%s): invalid ternary op %lld";
		ok_op = (op >= Op_Fma && op <= Op_Fnms) || op >= PCODE_OP_RAW_BASE;
		break;
	case P_BinaryOp:
		name = "P_BinaryOp(%s): invalid binary op %lld";
		ok_op = (op >= 0 && op <= Op_Bt) || op >= PCODE_OP_RAW_BASE;
		break;
	case P_BinaryConstOp:
		name = "P_BinaryConstOp(%s): invalid binary op %lld";
		ok_op = op >= 0 && op <= Op_Bt;
		break;
	case P_UnaryOp:
		name = "P_UnaryOp(%s): invalid unary op %lld";
		ok_op = (op >= Op_Not && op <= Op_System_Property) || op >= PCODE_OP_RAW_BASE;
		break;
	}
	if (!ok_op)
		pcode_damaged(name, pcode_function_name(ctx), (long long)op);
	uint8_t *blob = nullptr;
	size_t blob_n = 0;
	// With the result elided, the operation is skipped and only the dying operands are released.
	// The constant has to be read past as well. Otherwise `blob` is owned by this function from
	// here until it is freed or handed on.
	if (number == P_BinaryConstOp) {
		if (var_is_elided(ctx, dst))
			return pcode_get_blob(ctx, nullptr, nullptr) && pcode_free_var_if(ctx, f[0], v[0], -2);
		if (!pcode_get_blob(ctx, &blob, &blob_n))
			return false;
	} else if (var_is_elided(ctx, dst)) {
		for (unsigned i = 0; i < n_src; i++)
			if (!pcode_free_var_if(ctx, f[i], v[i], -2))
				return false;
		return true;
	}
	pcode_var *d = get_dst_var(ctx, dst);
	pcode_var *s[3] = { nullptr, nullptr, nullptr };
	for (unsigned i = 0; i < n_src; i++)
		s[i] = get_var_type(ctx, v[i]);

	uint32_t value = 0;
	bool fits = true;
	if (number == P_BinaryConstOp) {
		bool r = pcode_const_operand(ctx, s[0]->t, blob, blob_n, &value, &fits);
		if (!r) {
			mem_free(blob);
			return false;
		}
	}

	// An operator that names an internal opcode (the runtime's own
	// functions on lazy operands write them) stands for the row whose
	// operation that is on these types; the types are checked as for the
	// row, and an opcode of no operator row is damage.
	if (op >= PCODE_OP_RAW_BASE) {
		// The search is limited to the operators this form may have, so that an opcode belonging
		// to another form is not accepted.
		pcode_t first = number == P_TernaryOp ? Op_Fma : number == P_UnaryOp ? Op_Not : 0;
		pcode_t last = number == P_TernaryOp ? Op_Fnms : number == P_UnaryOp ? Op_System_Property : Op_Bt;
		// The opcode is range-checked before the lookup; one past the table counts as not found.
		pcode_t row = (uint32_t)(op - PCODE_OP_RAW_BASE) < OPCODE_N_BASES
				      ? pcode_operator_row_of_opcode((unsigned)(op - PCODE_OP_RAW_BASE), first, last, s[0]->t, d->t)
				      : -1;
		if (row < 0 || s[0]->non_native || d->non_native)
			pcode_damaged("pcode_generate_instructions(%s): invalid internal opcode %lld", pcode_function_name(ctx),
				      (long long)(op - PCODE_OP_RAW_BASE));
		op = row;
	}
	// These conversions go between types by design, so they are exempt from comparing the result
	// with the operand.
	if (!(number == P_UnaryOp && op >= Op_From_Int && op <= Op_To_Real128)) {
		// By default the result has the first operand's type. The operators from Op_Equal to Op_Bt
		// and the exception test give a bool; the conversion to int and the exception queries give
		// an int.
		const type *rt = s[0]->t;
		if ((op >= Op_Equal && op <= Op_Bt) || op == Op_Is_Exception)
			rt = type_get_bool();
		else if (number != P_BinaryConstOp && (op == Op_To_Int || (op >= Op_Exception_Class && op <= Op_Exception_Aux)))
			rt = u_pcode_get_type(PCODE_TYPE_INT);
		bool good = true;
		switch (number) {
		case P_TernaryOp:
			good = type_is_same(s[1]->t, s[0]->t) && type_is_same(s[2]->t, s[0]->t) && type_is_same(d->t, s[0]->t);
			if (!good)
				pcode_damaged("P_TernaryOp(%s): invalid types for ternary operation %lld: %u, %u, %u, %u",
					 pcode_function_name(ctx), (long long)op, (unsigned)s[0]->t->tag, (unsigned)s[1]->t->tag,
					 (unsigned)s[2]->t->tag, (unsigned)d->t->tag);
			break;
		case P_BinaryOp:
			good = type_is_same(s[1]->t, s[0]->t) && type_is_same(d->t, rt);
			if (!good)
				pcode_damaged("P_BinaryOp(%s): invalid types for binary operation %lld: %u, %u, %u",
					 pcode_function_name(ctx), (long long)op, (unsigned)s[0]->t->tag, (unsigned)s[1]->t->tag,
					 (unsigned)d->t->tag);
			break;
		case P_BinaryConstOp:
			if (!type_is_same(d->t, rt)) {
				// pcode_damaged does not return, so the constant is freed before it is called.
				mem_free(blob);
				pcode_damaged("P_BinaryConstOp(%s): invalid types for binary operation %lld: %u, %u",
					 pcode_function_name(ctx), (long long)op, (unsigned)s[0]->t->tag, (unsigned)d->t->tag);
			}
			break;
		case P_UnaryOp:
			if (!type_is_same(d->t, rt))
				pcode_damaged("P_UnaryOp(%s): invalid types for unary operation %lld: %u, %u",
					 pcode_function_name(ctx), (long long)op, (unsigned)s[0]->t->tag, (unsigned)d->t->tag);
			break;
		}
	}
	// Operands of a type without native support go to a library function. A binary operation
	// passes its unused third operand as -1, which is skipped there. Releases are part of the
	// call, so the loop at the end must not run for these.
	if ((number == P_TernaryOp || number == P_BinaryOp) && s[0]->non_native)
		return pcode_op_to_call(ctx, op, dst, v[0], f[0], v[1], f[1], v[2], f[2], false);
	if (number == P_UnaryOp && (s[0]->non_native || d->non_native))
		return pcode_op_to_call(ctx, op, dst, v[0], f[0], -1, 0, -1, 0, false);

	// A conversion from int is chosen by its destination, because its source has the same type
	// every time.
	unsigned opcode = pcode_operator_opcode((unsigned)op, number == P_UnaryOp && op == Op_From_Int ? d->t : s[0]->t);
	uint32_t flags = 0;
	if (number != P_BinaryConstOp && (f[0] & 0x10))
		flags |= OP_INSN_FLAG_STRICT;
	// Bit 0x100 ties the operation to the instruction that consumes its result; the variable is
	// remembered in ctx->fused_var so that it can be matched.
	if ((number == P_BinaryOp || number == P_BinaryConstOp) && (f[0] & 0x100)) {
		flags |= OP_INSN_FLAG_FUSED;
		ctx->fused_var = dst;
	}
	bool ok;
	switch (number) {
	case P_TernaryOp:
		ok = gen_p_s(ctx, opcode, { (uint32_t)s[0]->slot, (uint32_t)s[1]->slot, (uint32_t)s[2]->slot, (uint32_t)d->slot }, { flags });
		break;
	case P_BinaryOp:
		ok = gen_p_s(ctx, opcode, { (uint32_t)s[0]->slot, (uint32_t)s[1]->slot, (uint32_t)d->slot, flags }, {});
		break;
	case P_BinaryConstOp:
		if (fits) {
			// In this branch the value is already in the operand and the bytes are done with. The
			// other branch hands them to pcode_generate_constant_from_blob, which frees them.
			mem_free(blob);
			ok = gen_p_s(ctx, opcode + (TYPE_TAG_IS_INT(s[0]->t->tag) ? (unsigned)OPCODE_INT_OP_C : (unsigned)OPCODE_FIXED_OP_C),
				     { (uint32_t)s[0]->slot, value, (uint32_t)d->slot, flags }, {});
		} else {
			// A constant beyond the range of `_const` operands is loaded
			// into a scratch slot first; one beyond the type's flat range
			// is a long integer, released after the operation.
			int32_t t = ctx->scratch_slot[s[0]->t->tag][0];
			// Scratch slots are set aside per type before code is generated. A missing one means
			// that the need for it was not seen then.
			if (t < 0)
				pcode_damaged("P_BinaryConstOp(%s): no scratch slot", pcode_function_name(ctx));
			bool boxed = false;
			// Three steps in a fixed order: load the constant, run the ordinary form of the
			// operation with the scratch slot as second operand, and release the slot if the
			// constant was boxed. Without that release each run of the code would lose a long
			// integer.
			ok = pcode_generate_constant_from_blob(ctx, t, s[0]->t, s[0]->non_native, blob, blob_n, &boxed) &&
			     gen_p_s(ctx, opcode, { (uint32_t)s[0]->slot, (uint32_t)t, (uint32_t)d->slot, flags }, {}) &&
			     (!boxed || pcode_release_scratch(ctx, t));
		}
		break;
	default:
		ok = gen_p_s(ctx, opcode, { (uint32_t)s[0]->slot, (uint32_t)d->slot }, { flags });
		break;
	}
	if (!ok)
		return false;
	// Runs after the operation because it still needs its operands. An operand sharing the
	// result's slot is passed over by pcode_free_var_if.
	for (unsigned i = 0; i < n_src; i++)
		if (!pcode_free_var_if(ctx, f[i], v[i], d->slot))
			return false;
	return true;
}

/* ---------------------------------------------------------------------- */
/* Calls and function references.                                          */
/* ---------------------------------------------------------------------- */

namespace {

// Counting pass over n argument pairs at the read position: widens the mode,
// sets the call-free marks and returns the number of present arguments.
uint32_t args_count(pcode_ctx *ctx, pcode_t n, uint8_t *mode, bool *ok)
{
	uint32_t count = 0;
	*ok = true;
	for (pcode_t i = 0; i < n; i++) {
		// This is where the flags are validated; args_write and free_refs read the same words
		// again without a check.
		pcode_t flag = ref_arg(ctx, pcode_get_word(ctx));
		pcode_t v = pcode_get_word(ctx);
		if (var_is_elided(ctx, v))
			continue;
		var_use(ctx, v, VAR_READ);
		if (flag & 1)
			pcode_flow_note(ctx, PCODE_FLOW_MOVE, (uint32_t)v);
		// The mark is overwritten for each pair, so the last pair naming a variable decides it.
		// args_write reads it after the whole list has been seen, which lets an earlier pair know
		// about a later release.
		ctx->vars[v].call_free = flag & 1;
		if (!am(ctx, mode, (uint32_t)ctx->vars[v].slot)) {
			*ok = false;
			return 0;
		}
		count++;
	}
	// The number of arguments is an operand too and may need a wider mode than the slots.
	if (!am(ctx, mode, count))
		*ok = false;
	return count;
}

// The writing pass. The caller moves the read position back to the first pair and passes the mode
// that args_count, and whatever it added itself, arrived at. The pairs written must equal the
// count already emitted, so elided ones are skipped by the same test.
bool args_write(pcode_ctx *ctx, pcode_t n, uint8_t mode)
{
	for (pcode_t i = 0; i < n; i++) {
		pcode_t flag = pcode_get_word(ctx);
		pcode_t v = pcode_get_word(ctx);
		if (var_is_elided(ctx, v))
			continue;
		pcode_var *var = &ctx->vars[v];
		bool boxed = !type_is_flat(var->t);
		uint32_t af;
		// A dying argument is handed over, with MOVE added when it is boxed. A boxed one that
		// stays is lent to the callee, unless the same call also takes the variable: for two pairs
		// (0, x) and (1, x) the first gets no BORROW, because the reference it would lean on is
		// given away by the second.
		if (flag & 1)
			af = ARG_FLAG_FREE | (boxed ? ARG_FLAG_MOVE : 0);
		else
			af = boxed && !var->call_free ? ARG_FLAG_BORROW : 0;
		if (!gen_am_two(ctx, mode, (uint32_t)var->slot, af))
			return false;
	}
	return true;
}

// Used when an instruction is dropped: nothing receives the arguments, so the ones it would have
// consumed are released here, and the rest are left alone.
bool free_refs(pcode_ctx *ctx, pcode_t n)
{
	for (pcode_t i = 0; i < n; i++) {
		pcode_t flag = pcode_get_word(ctx);
		pcode_t v = pcode_get_word(ctx);
		if ((flag & 1) && !pcode_free_var(ctx, v))
			return false;
	}
	return true;
}

// Whether the next instruction that writes code is a P_Checkpoint; line
// positions write none.
bool checkpoint_follows(const pcode_ctx *ctx)
{
	const pcode_t *p = ctx->instr_end;
	// Starts behind the current instruction and steps over line positions, each made of an opcode,
	// a length and that many words. A line position of length 1 takes three words, and the one
	// after them is tested next. The length is compared with the words left, so a damaged one ends
	// the search rather than leading past the end.
	while (ctx->pcode_end - p >= 2) {
		if (p[0] == P_Checkpoint)
			return true;
		if (p[0] != P_Line_Position || p[1] < 0 || p[1] > ctx->pcode_end - p - 2)
			return false;
		p += 2 + p[1];
	}
	return false;
}

} // namespace

// Makes the strict flag check available outside this file.
pcode_t pcode_get_ref(pcode_ctx *ctx, pcode_t flag)
{
	return ref01(ctx, flag);
}

// Emits the list of slots whose flags promise flat or plain data. The first loop counts them and
// widens the mode, the second writes them, and both use the same condition; if they disagreed, the
// count in the code would not match the slots behind it. The mode starts at 1, so the narrowest
// form is not used.
bool pcode_escape_nonflat(pcode_ctx *ctx, bool after_call)
{
	uint8_t mode = 1;
	uint32_t count = 0;
	for (uint32_t s = 1; s < ctx->n_slots; s++) {
		const uint8_t *vf = vflags(ctx, (int32_t)s);
		if (vf[VF_MUST_BE_FLAT] || vf[VF_MUST_BE_DATA]) {
			if (!am(ctx, &mode, s))
				return false;
			count++;
		}
	}
	if (!am(ctx, &mode, count) || !gen_opcode(ctx, OPCODE_ESCAPE_NONFLAT, mode) || !gen_am(ctx, mode, count))
		return false;
	for (uint32_t s = 1; s < ctx->n_slots; s++) {
		uint8_t *vf = vflags(ctx, (int32_t)s);
		if (vf[VF_MUST_BE_FLAT] || vf[VF_MUST_BE_DATA]) {
			// Lowering a value above 1 to 1 leaves it nonzero, so the slot still meets the
			// condition and stays in the list.
			if (after_call && vf[VF_MUST_BE_DATA] > 1)
				vf[VF_MUST_BE_DATA] = 1;
			if (!gen_am(ctx, mode, s))
				return false;
		}
	}
	return true;
}

// Writes what follows a call's arguments: a mask word, then a slot and a flat mark for each
// result. The caller has written the opcode and the arguments. With `checkpoint_after` the
// checkpoint and its escape follow at once; otherwise the caller has to see to them.
bool pcode_call_results(pcode_ctx *ctx, pcode_var **results, size_t n, bool checkpoint_after)
{
	ctx->exact_stack = false;
	for (size_t i = 0; i < n; i++)
		results[i]->use |= VAR_WRITTEN;
	// Bit i is set when result i is flat, so flat, boxed, flat gives 5. With more than 8 results
	// the mask stays 0 and the marks behind the slots carry the information.
	uint32_t mask = 0;
	if (n <= 8)
		for (size_t i = 0; i < n; i++)
			if (type_is_flat(results[i]->t))
				mask |= 1u << i;
	if (!gen_code(ctx, mask))
		return false;
	for (size_t i = 0; i < n; i++)
		if (!gen_u32(ctx, (uint32_t)results[i]->slot) || !gen_code(ctx, type_is_flat(results[i]->t) ? 1 : 0))
			return false;
	// The call takes up a checkpoint number of its own, whether or not a checkpoint instruction is
	// written after it.
	if (!advance_checkpoint(ctx))
		return false;
	if (checkpoint_after)
		return pcode_checkpoint(ctx, false) && pcode_escape_nonflat(ctx, true);
	return true;
}

// Translates direct and indirect calls and the two instructions that build function values. The
// argument and result words are read several times: first to count them and widen the mode, then
// to write them. No code is written in the first round, so the instruction can still be dropped
// after it.
bool pcode_call(pcode_ctx *ctx, pcode_t number)
{
	uint8_t mode = 0;
	bool dropped = false;
	pcode_t dst = -1, cmode = 0, n_res = 0, n_args, fref_flag = 0, fref = -1;
	int32_t idx = -1;
	switch (number) {
	case P_Load_Fn:
		dst = pcode_get_word(ctx);
		n_args = pcode_get_word(ctx);
		pcode_get_word(ctx);
		break;
	case P_Curry:
		dst = pcode_get_word(ctx);
		n_args = pcode_get_word(ctx);
		fref_flag = ref01(ctx, pcode_get_word(ctx));
		fref = pcode_get_word(ctx);
		break;
	case P_Call:
	case P_Call_Indirect:
		cmode = pcode_get_word(ctx);
		n_res = pcode_get_word(ctx);
		n_args = pcode_get_word(ctx);
		if (number == P_Call_Indirect) {
			fref_flag = ref01(ctx, pcode_get_word(ctx));
			fref = pcode_get_word(ctx);
		}
		break;
	default:
		pcode_damaged("pcode_call(%s): invalid instruction %lld", pcode_function_name(ctx), (long long)number);
	}
	// The instructions that build a function value store it without releasing what the destination
	// held, hence the store event. Without a destination there is nothing to build.
	if (number == P_Load_Fn || number == P_Curry) {
		if (var_is_elided(ctx, dst))
			dropped = true;
		else if (var_use(ctx, dst, VAR_WRITTEN), !am(ctx, &mode, (uint32_t)ctx->vars[dst].slot))
			return false;
		else
			pcode_flow_note(ctx, PCODE_FLOW_STORE, (uint32_t)dst);
	}
	// The function reference stands before the arguments and must be read even if the instruction
	// turns out to be dropped, since reading it brings the position to the first argument.
	if (number == P_Load_Fn || number == P_Call) {
		module_function *mf = pcode_load_function(ctx);
		if (!mf)
			return false;
		idx = pcode_module_load_function_idx(ctx, mf, true);
		if (!am(ctx, &mode, (uint32_t)idx))
			return false;
	}
	// Remembered because the arguments are gone through again, either to write them or to release
	// them.
	const pcode_t *args_start = ctx->pc;
	bool ok;
	uint32_t count = args_count(ctx, n_args, &mode, &ok);
	if (!ok)
		return false;
	pcode_var *results_small[8];
	pcode_var **results = results_small;
	uint32_t n_present = 0;
	const pcode_t *res_start = ctx->pc;
	if (number == P_Call || number == P_Call_Indirect) {
		// The count comes from the file and is compared with the words left before the loop trusts
		// it.
		if (n_res < 0 || !pcode_words_left(ctx, (size_t)n_res))
			pcode_damaged("pcode_call(%s): invalid number of results %lld", pcode_function_name(ctx), (long long)n_res);
		for (pcode_t i = 0; i < n_res; i++)
			if (!var_is_elided(ctx, pcode_get_word(ctx)))
				n_present++;
		// A call none of whose results is wanted is not made at all.
		if (!n_present)
			dropped = true;
		// The full count is used for widening although the smaller n_present is what gets written;
		// a mode that fits the first also fits the second.
		if (!am(ctx, &mode, (uint32_t)n_res))
			return false;
	}
	// A dropped instruction emits just the releases of what it would have consumed: the function
	// value and the arguments flagged with bit 0. The position is then set to the end, as
	// free_refs stops before the results.
	if (dropped) {
		if ((fref_flag & 1) && !pcode_free_var(ctx, fref))
			return false;
		ctx->pc = args_start;
		if (!free_refs(ctx, n_args))
			return false;
		ctx->pc = ctx->instr_end;
		return true;
	}
	pcode_var *fv = nullptr;
	if (number == P_Curry || number == P_Call_Indirect) {
		fv = get_var_type(ctx, fref);
		if (fref_flag & 1)
			pcode_flow_moved(ctx, fref);
		if (fv->t->tag != TYPE_TAG_UNKNOWN)
			pcode_damaged("pcode_call(%s): expected function type, got %u", pcode_function_name(ctx), (unsigned)fv->t->tag);
		if (!am(ctx, &mode, (uint32_t)fv->slot))
			return false;
	}
	unsigned op;
	if (number == P_Load_Fn) {
		op = OPCODE_LOAD_FN;
	} else if (number == P_Curry) {
		op = OPCODE_CURRY;
	} else {
		// Indexed by the call mode of the pcode. Modes 0 and 1 are plain calls, 2, 6 and 9 strict
		// ones, 3 to 5 spark, weak spark and lazy, 7 cached and 8 saved.
		static const unsigned direct[10] = { OPCODE_CALL, OPCODE_CALL, OPCODE_CALL_STRICT, OPCODE_CALL_SPARK,
			OPCODE_CALL_WEAKSPARK, OPCODE_CALL_LAZY, OPCODE_CALL_STRICT, OPCODE_CALL_CACHE, OPCODE_CALL_SAVE,
			OPCODE_CALL_STRICT };
		if (cmode < 0 || cmode > 9)
			pcode_damaged("pcode_call(%s): invalid call mode %ld", pcode_function_name(ctx), (long)cmode);
		op = direct[cmode];
		// The global switch turns mode 0 into a strict call. Mode 1 uses the same opcode but is
		// left as it is.
		if (cmode == 0 && ipret_strict_calls)
			op = OPCODE_CALL_STRICT;
		// The indirect opcodes are laid out in the same order as the direct ones, at one fixed
		// distance. A new call opcode has to keep that spacing in both groups.
		if (number == P_Call_Indirect)
			op += OPCODE_CALL_INDIRECT - OPCODE_CALL;
	}
	if (!gen_opcode(ctx, op, mode))
		return false;
	// The operands ahead of the argument list differ by instruction, but the argument count comes
	// first in each, so args_write can serve them all. The value 2 after a function variable's
	// slot marks it as consumed.
	switch (number) {
	case P_Load_Fn:
		ok = gen_am_two(ctx, mode, count, (uint32_t)ctx->vars[dst].slot) && gen_am(ctx, mode, (uint32_t)idx);
		break;
	case P_Curry:
		ok = gen_am_two(ctx, mode, count, (uint32_t)ctx->vars[dst].slot) &&
		     gen_am_two(ctx, mode, (uint32_t)fv->slot, fref_flag & 1 ? 2 : 0);
		break;
	case P_Call:
		ok = gen_am_two(ctx, mode, count, n_present) && gen_am(ctx, mode, (uint32_t)idx);
		break;
	default:
		ok = gen_am_two(ctx, mode, count, n_present) && gen_am_two(ctx, mode, (uint32_t)fv->slot, fref_flag & 1 ? 2 : 0);
		break;
	}
	if (!ok)
		return false;
	ctx->pc = args_start;
	if (!args_write(ctx, n_args, mode))
		return false;
	if (number == P_Load_Fn || number == P_Curry)
		return true;
	// Up to 8 results use the array on the stack. A larger array is allocated here and freed right
	// after pcode_call_results.
	if (n_present > 8) {
		if (!mem_check_overflow(0, n_present, sizeof(pcode_var *), ctx->err))
			return false;
		results = static_cast<pcode_var **>(mem_alloc(n_present * sizeof(pcode_var *), ctx->err));
		if (!results)
			return false;
	}
	// Second reading of the results, this time collecting the variables. The same elision test as
	// before makes k end at n_present.
	ctx->pc = res_start;
	uint32_t k = 0;
	for (pcode_t i = 0; i < n_res; i++) {
		pcode_t v = pcode_get_word(ctx);
		if (!var_is_elided(ctx, v)) {
			var_use(ctx, v, VAR_WRITTEN);
			// A call stores its results without releasing what the
			// slots held; a spark's or lazy call's result may be
			// a thunk, a box whatever the variable's type.
			pcode_flow_note(ctx, PCODE_FLOW_STORE, (uint32_t)v);
			// Modes 3 to 5 are the ones that may leave a thunk. A boxed variable needs no such
			// event, since the flow check already counts it as holding a value that must be
			// released.
			if (cmode >= 3 && cmode <= 5 && type_is_flat(ctx->vars[v].t))
				pcode_flow_note(ctx, PCODE_FLOW_THUNK, (uint32_t)v);
			results[k++] = &ctx->vars[v];
		}
	}
	ok = pcode_call_results(ctx, results, n_present, false);
	if (results != results_small)
		mem_free(results);
	// Machine code returns into its caller at the checkpoint after the call.
	// Pcode that has none there gets one, with the escape that lists what the
	// caller's code keeps in registers.
	if (ok && !ctx->no_frame && !checkpoint_follows(ctx))
		ok = pcode_checkpoint(ctx, false) && pcode_escape_nonflat(ctx, false);
	return ok;
}

/* ---------------------------------------------------------------------- */
/* Checkpoints, I/O, offload, arguments and return.                        */
/* ---------------------------------------------------------------------- */

// Entering machine code at a checkpoint loads every listed slot that lives
// in a register and tests what its flags promise; code there relies on both
// for every flagged slot, so a checkpoint of the pcode lists them all rather
// than the variables the pcode names (a list that leaves out one that holds
// a value would enter with its register stale and its promise untested).
// Unwritten slots are harmless to list: their flag bytes are clear. The
// other checkpoints list none: an escape that lists every flagged slot
// follows them (after a call, and the arguments' at the start).
bool pcode_checkpoint(pcode_ctx *ctx, bool flagged)
{
	// A function without a frame has nothing to resume, so no checkpoint is written and no number
	// is used.
	if (ctx->no_frame)
		return true;
	uint8_t mode = 1;
	uint32_t count = 0;
	// With `flagged` off both loops are skipped and the count written is 0. With it on they must
	// select the same slots, as in pcode_escape_nonflat.
	for (uint32_t s = 1; flagged && s < ctx->n_slots; s++) {
		const uint8_t *vf = vflags(ctx, (int32_t)s);
		if (vf[VF_MUST_BE_FLAT] || vf[VF_MUST_BE_DATA]) {
			if (!am(ctx, &mode, s))
				return false;
			count++;
		}
	}
	if (!am(ctx, &mode, count) || !gen_opcode(ctx, OPCODE_CHECKPOINT, mode) || !gen_u32(ctx, ctx->checkpoint) ||
	    !gen_am(ctx, mode, count))
		return false;
	for (uint32_t s = 1; flagged && s < ctx->n_slots; s++) {
		const uint8_t *vf = vflags(ctx, (int32_t)s);
		if ((vf[VF_MUST_BE_FLAT] || vf[VF_MUST_BE_DATA]) && !gen_am(ctx, mode, s))
			return false;
	}
	// The number moves on after it has been written, so the next checkpoint or call gets a fresh
	// one.
	return advance_checkpoint(ctx);
}

namespace {

bool is_integer_type(const type *t)
{
	return TYPE_TAG_IS_INTEGER(t->tag);
}

// Whether a variable of type t takes what an operation stores as an output
// of the kind (io/ipio-signature.h); in0 is the type of input 0.
bool io_output_fits(const type *t, char kind, const type *in0)
{
	unsigned tag = t->tag;
	// Kinds W and V depend on the type of input 0 and fail when the operation has none. Several
	// cases compare tags with <=, which relies on the order of the tag constants. A letter without
	// a case of its own accepts every type.
	switch (kind) {
	case 'W':
		return in0 && (t == in0 || (TYPE_TAG_IS_BUILTIN(tag) && type_is_same(t, in0)));
	case 'V':
		// A copy, or a flat value boxed.
		return in0 && (t == in0 || (TYPE_TAG_IS_BUILTIN(tag) && type_is_same(t, in0)) || tag == TYPE_TAG_UNKNOWN);
	case 'A':
		return tag <= TYPE_TAG_UNKNOWN;
	case 'O':
		return tag == TYPE_TAG_UNKNOWN;
	case 'I':
		return is_integer_type(t) && t->size == 4;
	case 'X':
		return TYPE_TAG_IS_INT(tag) && t->size == 4;
	case 'L':
		return is_integer_type(t) && t->size == 8;
	case 'B':
		return tag == TYPE_TAG_BOOL || tag == TYPE_TAG_FLAT_OPTION;
	case 'U':
		return tag <= TYPE_TAG_FLAT_OPTION && t->size <= 4;
	case 'R':
		return TYPE_TAG_IS_REAL(tag);
	case 'N':
		return TYPE_TAG_IS_INT(tag) || tag == TYPE_TAG_UNKNOWN;
	default:
		return true;
	}
}

// Whether a variable of type t may be an input of the kind. A boxed
// variable may hold anything; the dispatcher checks what it holds.
bool io_input_fits(const type *t, char kind)
{
	unsigned tag = t->tag;
	bool boxed = tag == TYPE_TAG_UNKNOWN;
	// Unlike the outputs, an input kind without a case of its own demands a boxed variable. Kind R
	// is the one listed kind that refuses boxed variables.
	switch (kind) {
	case 'w':
	case 'a':
		return true;
	case 'N':
		return boxed || (is_integer_type(t) && (t->size == 4 || t->size == 8));
	case 'I':
		return boxed || (is_integer_type(t) && t->size == 4);
	case 'Y':
		return boxed || tag <= TYPE_TAG_FLAT_OPTION;
	case 'O':
		return boxed || tag == TYPE_TAG_BOOL || tag == TYPE_TAG_FLAT_OPTION || is_integer_type(t);
	case 'R':
		return TYPE_TAG_IS_REAL(tag);
	case 'S':
	case 'Z':
		return boxed || tag == TYPE_TAG_FLAT_ARRAY;
	default:
		return boxed;
	}
}

} // namespace

// An I/O instruction: the operation, then its outputs, inputs and
// parameters. Each is checked against the operation's table, so that no
// handler stores into a variable of another kind, reads an operand it does
// not have, or copies input 0 onto itself.
bool pcode_io(pcode_ctx *ctx)
{
	// Translates one I/O operation. It goes over the operands twice: first it writes the code and
	// finds out whether the operation is dropped, then it checks the outputs and records their
	// events. The four leading words are the operation and its numbers of outputs, inputs and
	// parameters.
	pcode_t c[4];
	for (auto &x : c)
		x = pcode_get_word(ctx);
	// Each of the four is later packed into one byte of a code word, and the parameter count also
	// bounds the array pv, so values outside 0 to 255 are refused first.
	for (auto x : c)
		if (x < 0 || x > 255)
			pcode_damaged("pcode_io(%s): data out of range %lld %lld %lld %lld", pcode_function_name(ctx), (long long)c[0],
				 (long long)c[1], (long long)c[2], (long long)c[3]);
	if (c[0] >= IO_N_OPERATIONS)
		pcode_damaged("pcode_io(%s): invalid operation %lld", pcode_function_name(ctx), (long long)c[0]);
	if (!pcode_words_left(ctx, (size_t)(c[1] + c[2] + c[3])))
		pcode_damaged("pcode_io(%s): operands go past the end of the instruction", pcode_function_name(ctx));
	// Pointers to the three groups are kept so that the outputs can be checked against the inputs
	// after the read position has moved on. They are formed after the length check above, which
	// ensures that the words exist.
	const pcode_t *outputs = ctx->pc, *inputs = outputs + c[1], *params = inputs + c[2];
	uint32_t pv[256];
	for (pcode_t i = 0; i < c[3]; i++)
		pv[i] = (uint32_t)params[i];
	io_signature sig;
	const char *why;
	if (!io_signature_for((uint8_t)c[0], (uint8_t)c[1], (uint8_t)c[2], (uint8_t)c[3], pv, &sig, &why))
		pcode_damaged("pcode_io(%s): operation %lld with %lld outputs, %lld inputs and %lld parameters: %s",
			      pcode_function_name(ctx), (long long)c[0], (long long)c[1], (long long)c[2], (long long)c[3], why);
	// The code position before the instruction, so that a dropped operation can be taken back.
	size_t pos = ctx->code.n;
	// Two values share a code word, the first in the low byte: operation 5 with 2 outputs gives
	// 0x0205. The remaining operands are written at full width, so no widening pass is needed.
	if (!gen_opcode(ctx, OPCODE_IO, 2) || !gen_code(ctx, (uint32_t)(c[0] | c[1] << 8)) || !gen_code(ctx, (uint32_t)(c[2] | c[3] << 8)))
		return false;
	bool dropped = false;
	for (pcode_t i = 0; i < c[1]; i++) {
		pcode_t v = pcode_get_word(ctx);
		// One elided output drops the whole operation. The remaining words are still read, to
		// leave the position at the end, but nothing more is looked up or written.
		if (dropped || var_is_elided(ctx, v)) {
			dropped = true;
			continue;
		}
		if (!gen_u32(ctx, (uint32_t)ctx->vars[v].slot))
			return false;
	}
	for (pcode_t i = 0; i < c[2]; i++) {
		pcode_t v = pcode_get_word(ctx);
		if (dropped)
			continue;
		// An input must be a real variable; its slot would be -1 otherwise.
		pcode_var *var = get_var_type(ctx, v);
		char kind = io_signature_kind(sig.inputs, (unsigned)i);
		if (!io_input_fits(var->t, kind))
			pcode_damaged("pcode_io(%s): input %lld of operation %lld is variable %lld of type %u, not of kind '%c'",
				      pcode_function_name(ctx), (long long)i, (long long)c[0], (long long)v, (unsigned)var->t->tag, kind);
		if (!gen_u32(ctx, (uint32_t)var->slot))
			return false;
	}
	for (pcode_t i = 0; i < c[3]; i++) {
		pcode_t w = pcode_get_word(ctx);
		if (!dropped && !gen_u32(ctx, (uint32_t)w))
			return false;
	}
	if (dropped) {
		// Removes the opcode and any output slots already written. The inputs were not looked up,
		// because the outputs are read first and decide about dropping.
		code_position_restore(ctx, pos);
		return true;
	}
	// A dropped operation writes none of its outputs.
	const type *in0 = c[2] ? ctx->vars[inputs[0]].t : nullptr;
	// Runs only when every output is a real variable, so outputs[i] can index the variables
	// directly.
	for (pcode_t i = 0; i < c[1]; i++) {
		const pcode_var *o = &ctx->vars[outputs[i]];
		char kind = io_signature_kind(sig.outputs, (unsigned)i);
		if (!io_output_fits(o->t, kind, in0))
			pcode_damaged("pcode_io(%s): output %lld of operation %lld is variable %lld of type %u, not of kind '%c'",
				      pcode_function_name(ctx), (long long)i, (long long)c[0], (long long)outputs[i], (unsigned)o->t->tag,
				      kind);
		// Each output its own slot, apart from the inputs, which the
		// operation still reads while it stores (input 0 of a copying
		// evaluation excepted, which it evaluates in place).
		for (pcode_t k = 0; k < i; k++)
			if (ctx->vars[outputs[k]].slot == o->slot)
				pcode_damaged("pcode_io(%s): outputs %lld and %lld of operation %lld share a slot", pcode_function_name(ctx),
					      (long long)k, (long long)i, (long long)c[0]);
		for (pcode_t k = 0; k < c[2]; k++)
			if (ctx->vars[inputs[k]].slot == o->slot && !(c[0] == IO_DEEP_EVAL_COPY && !i && !k))
				pcode_damaged("pcode_io(%s): output %lld of operation %lld shares a slot with input %lld",
					      pcode_function_name(ctx), (long long)i, (long long)c[0], (long long)k);
		// The handlers release what an output held before they store
		// (IO_FORK excepted, which copies over it).
		if (c[0] != IO_FORK)
			pcode_flow_note(ctx, PCODE_FLOW_FREE, (uint32_t)outputs[i]);
		var_use(ctx, outputs[i], VAR_WRITTEN);
	}
	// After these operations the flow check treats values still held as left behind by an exit,
	// and adds their releases if the code goes on.
	if (c[0] == IO_EXIT || c[0] == IO_NEVER)
		pcode_flow_note(ctx, PCODE_FLOW_EXIT, 0);
	return true;
}

// Translates the offload instruction, which yields a bool. With `preload` it loads the two library
// functions it needs and writes nothing; the second run emits the prepare instruction and then a
// call. If there is nothing to offload, the result is the constant 1.
bool pcode_offload(pcode_ctx *ctx, bool preload)
{
	pcode_t bv = pcode_get_word(ctx);
	pcode_var *b = get_dst_var(ctx, bv);
	if (b->t->tag != TYPE_TAG_BOOL)
		pcode_damaged("P_Offload(%s): invalid type for bool variable: %u", pcode_function_name(ctx), (unsigned)b->t->tag);
	if (ctx->pc == ctx->instr_end)
		return preload ? true : gen_p_s(ctx, OPCODE_OPTION_CREATE_EMPTY_FLAT, { (uint32_t)b->slot, 1 }, {});
	int32_t idx0 = pcode_load_function_by_name(ctx, "opencl_offload", 0, preload);
	if (idx0 < 0)
		return false;
	int32_t idx1 = pcode_load_function_by_name(ctx, "opencl_offload", 1, preload);
	if (idx1 < 0)
		return false;
	if (preload) {
		ctx->pc = ctx->instr_end;
		return true;
	}
	// The word count written here covers everything after the bool variable, so it is taken before
	// the three counts are read.
	if (!gen_opcode(ctx, OPCODE_OFFLOAD_PREPARE, 2) || !gen_u32(ctx, (uint32_t)b->slot) || !gen_u32(ctx, (uint32_t)idx0) ||
	    !gen_u32(ctx, (uint32_t)(ctx->instr_end - ctx->pc)))
		return false;
	pcode_t n_dims = pcode_get_word(ctx), n_in = pcode_get_word(ctx), n_out = pcode_get_word(ctx);
	if (!gen_u32(ctx, (uint32_t)n_dims) || !gen_u32(ctx, (uint32_t)n_in) || !gen_u32(ctx, (uint32_t)n_out))
		return false;
	// Each dimension is a mode and a value. In modes 1 and 3 the value names a variable and is
	// replaced by its slot; in mode 2 it is a plain number and is written unchanged.
	for (pcode_t i = 0; i < n_dims; i++) {
		pcode_t m = pcode_get_word(ctx), val = pcode_get_word(ctx);
		uint32_t x;
		if (m == 1 || m == 3)
			x = (uint32_t)get_var_type(ctx, val)->slot;
		else if (m == 2)
			x = (uint32_t)val;
		else
			pcode_damaged("pcode_offload: invalid dim mode %lu", (unsigned long)(uint32_t)m);
		if (!gen_u32(ctx, (uint32_t)m) || !gen_u32(ctx, x))
			return false;
	}
	for (pcode_t i = 0; i < n_in; i++)
		if (!gen_u32(ctx, (uint32_t)get_var_type(ctx, pcode_get_word(ctx))->slot))
			return false;
	// Each output names the variable passed in and the variable that receives the result. A flag
	// of 1 consumes the first, which is written as 2.
	for (pcode_t i = 0; i < n_out; i++) {
		pcode_t r = ref01(ctx, pcode_get_word(ctx));
		pcode_t w1 = pcode_get_word(ctx);
		pcode_var *v1 = get_var_type(ctx, w1);
		if (r)
			pcode_flow_moved(ctx, w1);
		pcode_var *v2 = get_dst_var(ctx, pcode_get_word(ctx));	// the output passed on
		if (!gen_u32(ctx, (uint32_t)v1->slot) || !gen_code(ctx, r ? 2 : 0) || !gen_code(ctx, 0) || !gen_u32(ctx, (uint32_t)v2->slot))
			return false;
	}
	// Whatever follows the outputs is passed on word by word without being interpreted.
	while (ctx->pc < ctx->instr_end)
		if (!gen_u32(ctx, (uint32_t)pcode_get_word(ctx)))
			return false;
	uint8_t mode = 0;
	if (!am(ctx, &mode, (uint32_t)idx1) || !am(ctx, &mode, (uint32_t)b->slot))
		return false;
	// The bool is both the single argument and the result of the second function: its slot is
	// handed over with ARG_FLAG_FREE and then receives what the function returns.
	if (!gen_opcode(ctx, OPCODE_CALL, mode) || !gen_am_two(ctx, mode, 1, 1) || !gen_am(ctx, mode, (uint32_t)idx1) ||
	    !gen_am_two(ctx, mode, (uint32_t)b->slot, ARG_FLAG_FREE))
		return false;
	return pcode_call_results(ctx, &b, 1, true);
}

// Sets up the argument descriptions and marks the arguments' slots. Code for releases and moves
// depends on these marks, so this has to come before the instructions that touch arguments, and it
// may happen once only.
bool pcode_args(pcode_ctx *ctx)
{
	if (ctx->args_done)
		pcode_damaged("pcode_args(%s): args already specified", pcode_function_name(ctx));
	ctx->args_done = true;
	if (!mem_check_overflow(0, ctx->n_arguments, sizeof(local_arg), ctx->err))
		return false;
	// At least one byte is requested even without arguments, so that a null pointer means failure
	// and nothing else.
	ctx->args = static_cast<local_arg *>(mem_calloc(ctx->n_arguments ? ctx->n_arguments * sizeof(local_arg) : 1, ctx->err));
	if (!ctx->args)
		return false;
	// Elided arguments take no description, so k may end below the declared number: of three
	// arguments with the second elided, the first and third get entries 0 and 1.
	uint32_t k = 0;
	for (uint32_t i = 0; i < ctx->n_arguments; i++) {
		pcode_t v = pcode_get_word(ctx);
		if (var_is_elided(ctx, v))
			continue;
		pcode_var *var = &ctx->vars[v];
		// Each argument arrives in a slot of its own: two in one would
		// take one value where the caller passed two.
		if (ctx->pcode_slots.p[var->pcode_slot].is_arg)
			pcode_damaged("pcode_args(%s): argument %lu shares its slot with another argument", pcode_function_name(ctx),
				      (unsigned long)i);
		var->use |= VAR_WRITTEN;
		bool boxed = !type_is_flat(var->t);
		local_arg *a = &ctx->args[k++];
		a->slot = (uint32_t)var->slot;
		// A boxed argument may arrive borrowed from the caller, and a flat one may arrive as
		// bytes; each description permits exactly one of the two.
		a->may_be_borrowed = boxed;
		a->may_be_flat = !boxed;
		var->argument = a;
		// From here on slot_is_arg answers true for this slot, and a second argument in the same
		// slot is caught.
		ctx->pcode_slots.p[var->pcode_slot].is_arg = 1;
		uint8_t *vf = vflags(ctx, var->slot);
		vf[VF_ARGUMENT] = 1;
		if (boxed)
			vf[VF_BORROWED] = 1;
	}
	ctx->n_args_desc = k;
	return true;
}

// Translates a return. Each pair holds a flag word and a variable: 0x20 marks a value that is not
// really returned, and bit 0 one that dies here. Releases are written before the return
// instruction because nothing after it runs.
bool pcode_return(pcode_ctx *ctx)
{
	uint32_t n = ctx->n_return_values;
	if (!pcode_words_left(ctx, (size_t)n * 2))
		pcode_damaged("pcode_return(%s): return arguments mismatch: %u != %u", pcode_function_name(ctx),
			 (unsigned)(ctx->instr_end - ctx->pc) / 2, (unsigned)n);
	// The pairs are copied because the flags are rewritten below, while the pcode itself stays as
	// it is.
	growable<pcode_t> fl, vs;
	bool ok = fl.reserve(n ? n : 1, ctx->err) && vs.reserve(n ? n : 1, ctx->err);
	uint8_t mode = 0;
	uint32_t count = 0;
	for (uint32_t i = 0; ok && i < n; i++) {
		fl.p[i] = pcode_get_word(ctx);
		vs.p[i] = pcode_get_word(ctx);
		// Pairs marked 0x20 are left out of the code, so they neither widen the mode nor count as
		// results.
		if (!(fl.p[i] & 0x20)) {
			ok = am(ctx, &mode, (uint32_t)get_var_type(ctx, vs.p[i])->slot);
			count++;
		}
	}
	if (ok && count != ctx->n_real_return_values)
		pcode_damaged("pcode_return(%s): return arguments mismatch: %u != %u", pcode_function_name(ctx), count,
			 ctx->n_real_return_values);
	// A dying value that is not returned is moved out by the last returned
	// pair of the same variable, wherever that pair is; it is freed only
	// when no pair returns it.
	for (uint32_t i = 0; ok && i < n; i++) {
		// Picks the pairs that are both dying and not returned. For (0x21, x), (0, x) the second
		// pair gets bit 0 and the return moves x out through it; x is not freed, since that would
		// release the value being returned. With no other pair for x, it is freed here.
		if ((fl.p[i] & 0x21) != 0x21)
			continue;
		int64_t last = -1;
		for (uint32_t j = 0; j < n; j++)
			if (!(fl.p[j] & 0x20) && vs.p[j] == vs.p[i])
				last = j;
		if (last >= 0)
			fl.p[last] |= 1;
		else
			ok = pcode_free_var(ctx, vs.p[i]);
		// Clearing the bit leaves 0x20, so the value is dealt with once and the following loop
		// does not record a move for this pair.
		fl.p[i] &= ~1;
	}
	for (uint32_t i = 0; ok && i < n; i++)
		if ((fl.p[i] & 0x21) == 1)
			pcode_flow_moved(ctx, vs.p[i]);
	// Where the first result's flags will lie, for the flow check to mark a
	// return that leaves no flat variable holding a value of its own.
	size_t flags_at = ctx->code.n + (mode == 0 ? 1 : mode == 1 ? 2 : 3);
	// The value is twice the code word plus 1 for the high byte, plus 1 again so that 0 can mean
	// no results. In mode 0 a slot and its flags share a word: with the return at word 10 the
	// flags lie in the high byte of word 11, recorded as 24. It has to be worked out before the
	// opcode is written, and the bound keeps the doubled value within 32 bits.
	pcode_flow_note(ctx, PCODE_FLOW_RETURN, count && flags_at < (1u << 30) ? (uint32_t)(2 * flags_at + (mode == 0)) + 1 : 0);
	pcode_flow_note(ctx, PCODE_FLOW_END, 0);
	if (ok)
		ok = gen_opcode(ctx, OPCODE_RETURN, mode);
	// Writes the real results in their order, each with its slot and whether the value is moved
	// out.
	for (uint32_t i = 0; ok && i < n; i++)
		if (!(fl.p[i] & 0x20))
			ok = gen_am_two(ctx, mode, (uint32_t)ctx->vars[vs.p[i]].slot, fl.p[i] & 1 ? RETURN_FLAG_MOVE : 0);
	fl.release();
	vs.release();
	// The flat variables that may still own a value here, as releases that
	// never run (the return releases them): generated code tests only these.
	// Not recorded as frees, which would tell the flow check otherwise.
	uint32_t insn = (uint32_t)(ctx->instr_start - ctx->stream_start);
	// Runs in the second translation only, once the flow check has filled the list. The entries
	// are matched by the instruction's position in the pcode stream, the same key the flow check
	// uses.
	for (size_t i = 0; ok && ctx->releasing && i < ctx->return_owners.n; i++) {
		const pcode_release &r = ctx->return_owners.p[i];
		if (r.insn == insn && !var_is_elided(ctx, (pcode_t)r.var))
			ok = gen_p_s(ctx, OPCODE_DEREFERENCE, {}, { (uint32_t)ctx->vars[r.var].slot });
	}
	return ok;
}

/* ---------------------------------------------------------------------- */
/* Structured writes, records and arrays.                                  */
/* ---------------------------------------------------------------------- */

namespace {

// Gives the record definition behind a boxed or a flat record type, or null for every other type,
// which callers use as their type check.
const record_definition *record_of(const type *t)
{
	if (t->tag == TYPE_TAG_RECORD)
		return type_def_record(t);
	if (t->tag == TYPE_TAG_FLAT_RECORD)
		return type_def_flat_record(t)->definition;
	return nullptr;
}

// One pass over the steps of a structured write. The first pass widens the
// mode and enters the types; the second writes the steps.
bool structured_loop(pcode_ctx *ctx, pcode_t n_steps, uint32_t base_flags, uint8_t *mode, bool writing)
{
	// Each step is four words: a kind, two operands and a word that is not used. Both passes must
	// take the same branches, since the second writes exactly the values the first used to widen
	// the mode.
	for (pcode_t i = 0; i < n_steps; i++) {
		pcode_t kind = pcode_get_word(ctx);
		pcode_t o1 = pcode_get_word(ctx);
		pcode_t o2 = pcode_get_word(ctx);
		pcode_get_word(ctx);
		uint32_t x, aux;
		switch (kind) {
		case STRUCTURED_RECORD: {
			const type *t = pcode_to_type(ctx, o2, nullptr);
			const record_definition *def = o2 >= 0 ? record_of(t) : nullptr;
			if (!def)
				pcode_damaged("pcode_structured_loop(%s): invalid record type %lld", pcode_function_name(ctx), (long long)o2);
			if (o1 < 0 || (uint32_t)o1 >= def->n_entries)
				pcode_damaged("pcode_structured_loop(%s): invalid record entry %lld", pcode_function_name(ctx), (long long)o1);
			// An entry may have no storage in the record. The first pass tolerates that, because
			// the write may still turn out to be dropped; in the second pass, where code is
			// written, it is damage.
			int32_t slot = def->entry_to_slot[o1];
			if (slot < 0) {
				if (writing)
					pcode_damaged("pcode_structured_loop(%s): elided record entry in the second pass", pcode_function_name(ctx));
				continue;
			}
			const pcode_local_type *lt = &ctx->local_types[o2];
			// For a flat record the index of the type it is derived from is used, found in op1 of
			// its local type.
			int32_t ti = pcode_to_type_index(ctx, lt->kind == PCODE_LOCAL_TYPE_FLAT_RECORD ? lt->op1 : o2, false);
			if (ti < 0)
				return false;
			x = (uint32_t)slot;
			aux = (uint32_t)ti;
			break;
		}
		// An option step carries just the ordinal and needs no type.
		case STRUCTURED_OPTION:
			x = (uint32_t)o1;
			aux = 0;
			break;
		case STRUCTURED_ARRAY: {
			if (var_is_elided(ctx, o1)) {
				if (writing)
					pcode_damaged("pcode_structured_loop(%s): elided array index in the second pass", pcode_function_name(ctx));
				continue;
			}
			pcode_var *v = &ctx->vars[o1];
			if (!is_int(v->t))
				pcode_damaged("pcode_structured_loop(%s): invalid index type %u", pcode_function_name(ctx), (unsigned)v->t->tag);
			int32_t ti = pcode_to_type_index(ctx, o2, false);
			if (ti < 0)
				return false;
			// The step holds the slot of the index variable, so the index is read when the code
			// runs, and the type index travels beside it.
			x = (uint32_t)v->slot;
			aux = (uint32_t)ti;
			break;
		}
		default:
			pcode_damaged("pcode_structured_loop(%s): invalid type %lld", pcode_function_name(ctx), (long long)kind);
		}
		if (!writing) {
			if (!am(ctx, mode, x) || !am(ctx, mode, aux))
				return false;
			continue;
		}
		// The last step is marked because the instruction carries no step count.
		uint32_t flags = base_flags | (i == n_steps - 1 ? STRUCTURED_FLAG_LAST : 0);
		if (!gen_am_two(ctx, *mode, (uint32_t)kind | flags, x) || !gen_am(ctx, *mode, aux))
			return false;
	}
	return true;
}

} // namespace

// Writes a value into a place inside a record, option or array, reached by a list of steps. The
// source is first copied or moved into the destination, and the value is then stored into that.
// The steps are read twice, once to widen the mode and once to write them.
bool pcode_structured_write(pcode_ctx *ctx)
{
	pcode_t n_steps = pcode_get_word(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t rs = ref01(ctx, pcode_get_word(ctx));
	pcode_t src = pcode_get_word(ctx);
	pcode_t rv = ref01(ctx, pcode_get_word(ctx));
	pcode_t val = pcode_get_word(ctx);
	// At least one step is needed, as the value has to go somewhere. The number is also checked
	// against the words left, four for each step, before the steps are read or indexed.
	if (n_steps == 0)
		pcode_damaged("pcode_structured_write(%s): zero n_steps", pcode_function_name(ctx));
	if (n_steps < 0 || !pcode_words_left(ctx, (size_t)n_steps * 4))
		pcode_damaged("pcode_structured_write(%s): invalid n_steps %lld", pcode_function_name(ctx), (long long)n_steps);
	uint32_t base_flags = rv ? STRUCTURED_FLAG_MOVED : 0;
	const pcode_t *steps = ctx->pc;
	uint8_t mode = 0;
	// This pass writes no code, so it can run before it is known whether anything is written at
	// all.
	if (!structured_loop(ctx, n_steps, base_flags, &mode, false))
		return false;
	if (var_is_elided(ctx, dst) || var_is_elided(ctx, val)) {
		// Nothing is written; what was moved in is released.
		if (rs && !pcode_free_var(ctx, src))
			return false;
		return rv ? pcode_free_var(ctx, val) : true;
	}
	// From here on the destination holds the outer value, and the structured instruction changes
	// it in its slot.
	if (!pcode_copy(ctx, false, dst, src, rs))
		return false;
	pcode_var *d = get_dst_var(ctx, dst), *v = get_var_type(ctx, val);
	// The value goes into the value it is written into: a block that holds
	// itself, never freed.
	if (d->slot == v->slot)
		pcode_damaged("pcode_structured_write(%s): the value written is in the slot written into", pcode_function_name(ctx));
	// The indexes are read as the value is, before it moves.
	for (pcode_t i = 0; i < n_steps; i++)
		if (steps[4 * i] == STRUCTURED_ARRAY && !var_is_elided(ctx, steps[4 * i + 1]))
			var_use(ctx, steps[4 * i + 1], VAR_READ);
	if (rv)
		pcode_flow_moved(ctx, val);
	if (!am(ctx, &mode, (uint32_t)d->slot) || !am(ctx, &mode, (uint32_t)v->slot))
		return false;
	if (!gen_opcode(ctx, OPCODE_STRUCTURED, mode) || !gen_am_two(ctx, mode, (uint32_t)d->slot, (uint32_t)v->slot))
		return false;
	// Back to the first step for the writing pass, now with the final mode.
	ctx->pc = steps;
	return structured_loop(ctx, n_steps, base_flags, &mode, true);
}

// Builds a record from a list of variables. The arguments are counted first, then the position is
// moved back so that they can be written, or released if the record is not wanted.
bool pcode_record_create(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t n = pcode_get_word(ctx);
	const pcode_t *start = ctx->pc;
	uint8_t mode = 0;
	bool ok;
	uint32_t count = args_count(ctx, n, &mode, &ok);
	if (!ok)
		return false;
	ctx->pc = start;
	if (var_is_elided(ctx, dst))
		return free_refs(ctx, n);
	pcode_var *d = get_dst_var(ctx, dst);
	// The variables given fill the record's entries with storage in order,
	// each of its entry's type where the entry is flat.
	const record_definition *def = record_of(d->t);
	if (!def)
		pcode_damaged("P_Record_Create(%s): invalid type %u", pcode_function_name(ctx), (unsigned)d->t->tag);
	uint32_t field = 0;
	// Steps over entries without storage. With entry_to_slot of 0, -1, 1 the first variable fills
	// entry 0 and the second fills entry 2; it returns false when no entry is left.
	auto next_field = [def, &field]() {
		while (field < def->n_entries && def->entry_to_slot[field] < 0)
			field++;
		return field < def->n_entries;
	};
	// Goes through the pairs by index and leaves the read position alone, so args_write still
	// starts at the first pair. Together with the test after the loop it ensures one present
	// variable per stored entry.
	for (pcode_t k = 0; k < n; k++) {
		pcode_t v = start[2 * k + 1];
		if (var_is_elided(ctx, v))
			continue;
		if (!next_field())
			pcode_damaged("P_Record_Create(%s): more entries than the record's %lu", pcode_function_name(ctx),
				      (unsigned long)def->n_entries);
		const type *ft = def->types[def->entry_to_slot[field]], *vt = ctx->vars[v].t;
		if (type_is_flat(ft) && vt != ft && !(TYPE_TAG_IS_BUILTIN(ft->tag) && type_is_same(vt, ft)))
			pcode_damaged("P_Record_Create(%s): entry %lu of type %u gets a variable of type %u", pcode_function_name(ctx),
				      (unsigned long)field, (unsigned)ft->tag, (unsigned)vt->tag);
		field++;
	}
	if (next_field())
		pcode_damaged("P_Record_Create(%s): entry %lu gets no variable", pcode_function_name(ctx), (unsigned long)field);
	// The destination is checked against the operands before the code is written, while their read
	// events are the latest in the record.
	uint32_t ds = (uint32_t)d->slot;
	stores_over_operand(ctx, dst);
	if (!am(ctx, &mode, ds) || !gen_opcode(ctx, OPCODE_RECORD_CREATE, mode) || !gen_am_two(ctx, mode, ds, count))
		return false;
	return args_write(ctx, n, mode);
}

// Builds an array from its elements, or an empty one. The type word is used only for an empty
// array, where no element shows what it would hold.
bool pcode_array_create(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t n = pcode_get_word(ctx);
	pcode_get_word(ctx);
	pcode_t code = pcode_get_word(ctx);
	pcode_get_word(ctx);
	const pcode_t *start = ctx->pc;
	uint8_t mode = 0;
	bool ok;
	uint32_t count = args_count(ctx, n, &mode, &ok);
	if (!ok)
		return false;
	ctx->pc = start;
	if (var_is_elided(ctx, dst))
		return free_refs(ctx, n);
	// Elements cannot be left out, since the ones behind would move to other indexes. The
	// comparison also rejects a negative number of elements, for which the count is 0.
	if ((pcode_t)count != n)
		pcode_damaged("pcode_array_create(%s): some elements are elided: %lld != %lld", pcode_function_name(ctx),
			 (long long)count, (long long)n);
	pcode_var *d = get_dst_var(ctx, dst);
	if (d->t->tag != TYPE_TAG_UNKNOWN)
		pcode_damaged("pcode_array_create(%s): invalid result type: %u", pcode_function_name(ctx), (unsigned)d->t->tag);
	uint32_t ds = (uint32_t)d->slot;
	if (count) {
		stores_over_operand(ctx, dst);
		if (!am(ctx, &mode, ds) || !gen_opcode(ctx, OPCODE_ARRAY_CREATE, mode) || !gen_am_two(ctx, mode, ds, count))
			return false;
		return args_write(ctx, n, mode);
	}
	// Three outcomes: -2 is a failure, an index of 0 or more gives an empty array of that flat
	// element type, and any other negative result gives the general empty array.
	int32_t ti = pcode_to_type_index(ctx, code, true);
	if (ti == -2)
		return false;
	if (ti >= 0)
		return gen_p_s(ctx, OPCODE_ARRAY_CREATE_EMPTY_FLAT, { ds, (uint32_t)ti }, {});
	return gen_p_s(ctx, OPCODE_ARRAY_CREATE_EMPTY, {}, { ds });
}

// Emits a byte string, with its bytes stored in the code right after the operands.
bool pcode_array_string(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return pcode_get_blob(ctx, nullptr, nullptr);
	pcode_var *d = get_dst_var(ctx, dst);
	uint32_t ds = (uint32_t)d->slot;
	// Points at the length word, with the bytes starting in the word after it. The blob is then
	// read for its length alone, which moves the position past it.
	const pcode_t *p = ctx->pc;
	size_t n;
	pcode_get_blob(ctx, nullptr, &n);
	if (d->t->tag != TYPE_TAG_UNKNOWN)
		pcode_damaged("pcode_array_string(%s): invalid result type: %u", pcode_function_name(ctx), (unsigned)d->t->tag);
	uint8_t mode = 0;
	if (!am(ctx, &mode, ds) || !am(ctx, &mode, n) || !gen_opcode(ctx, OPCODE_ARRAY_STRING, mode) ||
	    !gen_am_two(ctx, mode, ds, (uint32_t)n))
		return false;
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(p + 1);
	// The pcode packs four bytes into a word and the code two. They are picked out by shifting, so
	// the result does not depend on the host's byte order. Three bytes a, b, c give the code words
	// b:a and 0:c, the missing byte being zero.
	for (size_t i = 0; i < n; i += 2) {
		uint32_t lo = (uint32_t)p[1 + i / 4] >> (8 * (i % 4)) & 0xff;
		uint32_t hi = i + 1 < n ? (uint32_t)p[1 + (i + 1) / 4] >> (8 * ((i + 1) % 4)) & 0xff : 0;
		if (!gen_code(ctx, lo | hi << 8))
			return false;
	}
	(void)bytes;
	return true;
}

// Emits a string of 32-bit characters, one per remaining word of the instruction, so its length
// follows from the instruction's size and is not stored in the pcode.
bool pcode_array_unicode(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	size_t n = (size_t)(ctx->instr_end - ctx->pc);
	if (var_is_elided(ctx, dst)) {
		ctx->pc = ctx->instr_end;
		return true;
	}
	pcode_var *d = get_dst_var(ctx, dst);
	if (d->t->tag != TYPE_TAG_UNKNOWN)
		pcode_damaged("pcode_array_unicode(%s): invalid result type: %u", pcode_function_name(ctx), (unsigned)d->t->tag);
	uint32_t ds = (uint32_t)d->slot;
	uint8_t mode = 0;
	if (!am(ctx, &mode, ds) || !am(ctx, &mode, n) || !gen_opcode(ctx, OPCODE_ARRAY_UNICODE, mode) ||
	    !gen_am_two(ctx, mode, ds, (uint32_t)n))
		return false;
	while (ctx->pc < ctx->instr_end)
		if (!gen_u32(ctx, (uint32_t)pcode_get_word(ctx)))
			return false;
	return true;
}

namespace {

// Translates the flags of a load from the pcode's bits to the instruction's: 2 becomes 1, 4
// becomes 8 and, for arrays, 0x80 becomes 0x10. Flags of 0x86 on an array load give 0x19 for a
// boxed destination and 0x11 for a flat one.
uint32_t load_flags(pcode_ctx *ctx, pcode_t flags, const pcode_var *d, bool array)
{
	(void)ctx;
	// A flat destination receives bytes and not a reference, so there is nothing to borrow.
	if (type_is_flat(d->t))
		flags &= ~4;
	uint32_t r = 0;
	if (flags & 2)
		r |= 1;
	if (flags & 4)
		r |= 8;
	// Bit 0x40 claims the index in range: a claim from the file proves
	// nothing, so the index is always checked.
	if (array && (flags & 0x80))
		r |= 0x10;
	return r;
}

// The destination of a borrowing load holds no reference of its own: it is
// valid only while the value it was loaded from is.
void borrowing_load(pcode_ctx *ctx, const pcode_var *d, pcode_t src)
{
	// The flag byte informs code generation, and the event makes the flow check end the
	// destination's life when its source is released.
	vflags(ctx, d->slot)[VF_BORROWED] = 1;
	pcode_flow_note(ctx, PCODE_FLOW_BORROW, (uint32_t)src);
}

// Rejects any bit outside `allowed`. The format has to take the function's name and then a long
// long.
void check_flags(pcode_ctx *ctx, pcode_t flags, pcode_t allowed, const char *fmt)
{
	if (flags & ~allowed)
		pcode_damaged(fmt, pcode_function_name(ctx), (long long)flags);
}

// An array operand is a boxed variable or a flat array; an array an
// instruction makes goes into a boxed variable (a flat array variable only
// where the instruction checks the length).
void array_operand(pcode_ctx *ctx, const char *insn, const pcode_var *v)
{
	if (v->t->tag != TYPE_TAG_UNKNOWN && v->t->tag != TYPE_TAG_FLAT_ARRAY)
		pcode_damaged("%s(%s): invalid array type: %u", insn, pcode_function_name(ctx), (unsigned)v->t->tag);
}

void array_result(pcode_ctx *ctx, const char *insn, const pcode_var *v, bool flat_array)
{
	if (v->t->tag != TYPE_TAG_UNKNOWN && !(flat_array && v->t->tag == TYPE_TAG_FLAT_ARRAY))
		pcode_damaged("%s(%s): invalid result type: %u", insn, pcode_function_name(ctx), (unsigned)v->t->tag);
}

// Loads by storage slot directly, without the mapping from entries. For a boxed operand no
// definition is known, so the slot is just required not to be negative.
bool gen_record_load_slot(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_var *d = get_dst_var(ctx, dst);
	pcode_var *r = get_var_type(ctx, pcode_get_word(ctx));
	pcode_t slot = pcode_get_word(ctx);
	stores_over_operand(ctx, dst);
	const record_definition *def = record_of(r->t);
	if (slot < 0 || (def && (uint32_t)slot >= def->n_slots))
		pcode_damaged("P_Record_Load_Slot(%s): invalid record slot %lld", fn, (long long)slot);
	return gen_p_s(ctx, OPCODE_RECORD_LOAD, { (uint32_t)r->slot, (uint32_t)slot, (uint32_t)d->slot, 1 }, {});
}

// Loads a record's entry. The entry number is mapped to its storage slot here, so the generated
// code works with slots alone.
bool gen_record_load(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	pcode_t rec = pcode_get_word(ctx);
	pcode_t entry = pcode_get_word(ctx);
	// A load consumes nothing, so without a destination no code and no release are needed.
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *r = get_var_type(ctx, rec);
	const record_definition *def = record_of(r->t);
	if (!def)
		pcode_damaged("P_RecordLoad(%s): invalid record type %u", fn, (unsigned)r->t->tag);
	if (entry < 0 || (uint32_t)entry >= def->n_entries)
		pcode_damaged("P_RecordLoad(%s): invalid record entry %llu", fn, (unsigned long long)(uint32_t)entry);
	int32_t slot = def->entry_to_slot[entry];
	// An entry without storage has no value to load, unlike in the first pass of a structured
	// write, where it is tolerated.
	if (slot < 0)
		pcode_damaged("P_RecordLoad(%s): record entry %llu is elided", fn, (unsigned long long)entry);
	uint32_t lf = load_flags(ctx, flags, d, false);
	// The result of load_flags is tested rather than the pcode's flag, so a flat destination is
	// not recorded as borrowing.
	if (lf & 8)
		borrowing_load(ctx, d, rec);
	stores_over_operand(ctx, dst);
	return gen_p_s(ctx, OPCODE_RECORD_LOAD, { (uint32_t)r->slot, (uint32_t)slot, (uint32_t)d->slot, lf }, {});
}

// Wraps a value into an option with the given ordinal. A value that is moved in is marked as
// consumed, and if the option is not wanted it is released instead.
bool gen_option_create(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t option = pcode_get_word(ctx);
	pcode_t ref = ref01(ctx, pcode_get_word(ctx));
	pcode_t v = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return ref ? pcode_free_var(ctx, v) : true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, v);
	if (d->t->tag != TYPE_TAG_FLAT_OPTION && d->t->tag != TYPE_TAG_UNKNOWN)
		pcode_damaged("P_Option_Create(%s): invalid type %u", fn, (unsigned)d->t->tag);
	if (ref)
		pcode_flow_moved(ctx, v);
	stores_over_operand(ctx, dst);
	return gen_p_s(ctx, OPCODE_OPTION_CREATE, { (uint32_t)d->slot, (uint32_t)option, (uint32_t)x->slot, ref ? 2u : 0u }, {});
}

// Takes the value out of an option of the given ordinal, with the same handling of borrowed
// results as a record load.
bool gen_option_load(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	pcode_t v = pcode_get_word(ctx);
	pcode_t option = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, v);
	uint32_t lf = load_flags(ctx, flags, d, false);
	if (lf & 8)
		borrowing_load(ctx, d, v);
	stores_over_operand(ctx, dst);
	return gen_p_s(ctx, OPCODE_OPTION_LOAD, { (uint32_t)x->slot, (uint32_t)option, (uint32_t)d->slot, lf }, {});
}

// Serves two instructions: the test compares the ordinal with a given one and yields a bool, the
// other yields the ordinal itself as an int. Each has one opcode for flat options and one for
// boxed ones.
bool gen_option_test(pcode_ctx *ctx, pcode_t number)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t v = pcode_get_word(ctx);
	pcode_t option = number == P_Option_Test ? pcode_get_word(ctx) : 0;
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, v);
	bool flat = x->t->tag == TYPE_TAG_FLAT_OPTION;
	bool ok_types = (flat || x->t->tag == TYPE_TAG_UNKNOWN) &&
			(number == P_Option_Test ? d->t->tag == TYPE_TAG_BOOL : is_int(d->t));
	if (!ok_types)
		pcode_damaged(number == P_Option_Test ? "P_Option_Test(%s): invalid types for option test %u, %u"
							    : "P_Option_Ord(%s): invalid types for option test %u, %u",
			 fn, (unsigned)x->t->tag, (unsigned)d->t->tag);
	if (number == P_Option_Test)
		return gen_p_s(ctx, flat ? OPCODE_OPTION_TEST_FLAT : OPCODE_OPTION_TEST, { (uint32_t)x->slot, (uint32_t)option },
			       { (uint32_t)d->slot });
	return gen_p_s(ctx, flat ? OPCODE_OPTION_ORD_FLAT : OPCODE_OPTION_ORD, { (uint32_t)x->slot, (uint32_t)d->slot }, {});
}

// Makes an array by repeating one value. The length is read when the code runs.
bool gen_array_fill(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	pcode_t v = pcode_get_word(ctx);
	pcode_t len = pcode_get_word(ctx);
	check_flags(ctx, flags, 0x9, "P_Array_Fill(%s): invalid flags %lld");
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, v), *l = get_var_type(ctx, len);
	if (!is_int(l->t))
		pcode_damaged("P_Array_Fill(%s): invalid length type: %u", fn, (unsigned)l->t->tag);
	// A flat array is filled in place with its own element type.
	array_result(ctx, "P_Array_Fill", d, true);
	// A flat array holds its elements' bytes directly, so the value must have exactly the
	// element's type, and flag 8 is not allowed with it.
	if (d->t->tag == TYPE_TAG_FLAT_ARRAY && ((flags & 8) || x->t != type_def_flat_array(d->t)->element))
		pcode_damaged("P_Array_Fill(%s): invalid element for a flat array: %u, %lld", fn, (unsigned)x->t->tag, (long long)flags);
	// The pcode's bits 1 and 8 become 2 and 4: flags of 9 give 6.
	uint32_t ff = (flags & 1 ? 2 : 0) + (flags & 8 ? 4 : 0);
	if (flags & 1)
		pcode_flow_moved(ctx, v);
	stores_over_operand(ctx, dst);
	return gen_p_s(ctx, OPCODE_ARRAY_FILL, { (uint32_t)x->slot, ff, (uint32_t)l->slot, (uint32_t)d->slot }, {});
}

// Loads an element by index. The array may be boxed or flat, and the index must be of the int
// type.
bool gen_array_load(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	pcode_t a = pcode_get_word(ctx);
	pcode_t i = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a), *ix = get_var_type(ctx, i);
	array_operand(ctx, "P_Array_Load", x);
	if (!is_int(ix->t))
		pcode_damaged("P_Array_Load(%s): invalid index type: %u", fn, (unsigned)ix->t->tag);
	uint32_t lf = load_flags(ctx, flags, d, true);
	// The destination borrows from the array and not from the index, so releasing the index
	// variable does not end its life.
	if (lf & 8)
		borrowing_load(ctx, d, a);
	stores_over_operand(ctx, dst);
	return gen_p_s(ctx, OPCODE_ARRAY_LOAD, { (uint32_t)x->slot, (uint32_t)ix->slot, (uint32_t)d->slot, lf }, {});
}

// Yields an array's length. The type of a flat array states its number of elements, so there the
// instruction becomes the load of a constant and the array itself is not looked at when the code
// runs.
bool gen_array_len(pcode_ctx *ctx, pcode_t number)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t a = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	if (flags & ~2)
		pcode_damaged("P_Array_Len(%s): invalid flags %llu", fn, (unsigned long long)(uint32_t)flags);
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a);
	if (!is_int(d->t))
		pcode_damaged("P_Array_Len(%s): invalid result type: %u", fn, (unsigned)d->t->tag);
	if (type_is_flat(x->t)) {
		if (x->t->tag != TYPE_TAG_FLAT_ARRAY)
			pcode_damaged("P_Array_Len(%s): invalid flat array type: %u", fn, (unsigned)x->t->tag);
		return pcode_generate_constant_from_unsigned(ctx, dst, type_def_flat_array(x->t)->n_elements);
	}
	if (x->t->tag != TYPE_TAG_UNKNOWN)
		pcode_damaged("P_Array_Len(%s): invalid array type: %u", fn, (unsigned)x->t->tag);
	// Bit 2 of the flags becomes 1, and the variant of the instruction is marked with 2, so both
	// instructions share one opcode.
	uint32_t lf = (flags & 2 ? 1 : 0) + (number == P_Array_Len_Variant ? 2 : 0);
	return gen_p_s(ctx, OPCODE_ARRAY_LEN, { (uint32_t)x->slot, (uint32_t)d->slot }, { lf });
}

// Compares an array's length with a number and yields a bool. Flag 2 becomes the strict mark and
// 0x100 the fused one, in which case the result variable is remembered as for fused operators.
bool gen_array_len_greater_than(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t a = pcode_get_word(ctx);
	pcode_t len = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	if (flags & ~0x102)
		pcode_damaged("P_Array_Len_Greater_Than(%s): invalid flags %llu", fn, (unsigned long long)(uint32_t)flags);
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a), *l = get_var_type(ctx, len);
	if (d->t->tag != TYPE_TAG_BOOL)
		pcode_damaged("P_Array_Len_Greater_Than(%s): invalid result type: %u", fn, (unsigned)d->t->tag);
	if (!is_int(l->t))
		pcode_damaged("P_Array_Len_Greater_Than(%s): invalid length type: %u", fn, (unsigned)l->t->tag);
	array_operand(ctx, "P_Array_Len_Greater_Than", x);
	uint32_t f = (flags & 2 ? OP_INSN_FLAG_STRICT : 0) + (flags & 0x100 ? OP_INSN_FLAG_FUSED : 0);
	if (flags & 0x100)
		ctx->fused_var = dst;
	return gen_p_s(ctx, OPCODE_ARRAY_LEN_GREATER_THAN, { (uint32_t)x->slot, (uint32_t)l->slot, (uint32_t)d->slot, f }, {});
}

// Serves the two instructions that cut a piece from an array: one with a start and an end, the
// other with a start alone. `end` and its variable exist only for the first.
bool gen_array_sub_skip(pcode_ctx *ctx, pcode_t number)
{
	const char *fn = pcode_function_name(ctx);
	bool sub = number == P_Array_Sub;
	pcode_t dst = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	pcode_t a = pcode_get_word(ctx);
	pcode_t start = pcode_get_word(ctx);
	pcode_t end = sub ? pcode_get_word(ctx) : -1;
	if (flags & ~3)
		pcode_damaged(sub ? "P_Array_Sub(%s): invalid flags %llu" : "P_Array_Skip(%s): invalid flags %llu", fn,
			 (unsigned long long)(uint32_t)flags);
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a), *s = get_var_type(ctx, start);
	pcode_var *e = sub ? get_var_type(ctx, end) : nullptr;
	// At least one of the two is not an int here, so the message names the end's type when the
	// start is fine and the start's type otherwise.
	if (!is_int(s->t) || (e && !is_int(e->t)))
		pcode_damaged(sub ? "P_Array_Sub(%s): invalid length type: %u" : "P_Array_Skip(%s): invalid length type: %u", fn,
			 (unsigned)(is_int(s->t) ? e->t->tag : s->t->tag));
	array_operand(ctx, sub ? "P_Array_Sub" : "P_Array_Skip", x);
	array_result(ctx, sub ? "P_Array_Sub" : "P_Array_Skip", d, false);
	// The two lowest bits trade places: 1, which consumes the array, becomes 2, and 2 becomes 1.
	uint32_t rf = (flags & 1 ? 2 : 0) + (flags & 2 ? 1 : 0);
	if (flags & 1)
		pcode_flow_moved(ctx, a);
	stores_over_operand(ctx, dst);
	if (sub)
		return gen_p_s(ctx, OPCODE_ARRAY_SUB, { (uint32_t)x->slot, (uint32_t)s->slot, (uint32_t)e->slot, (uint32_t)d->slot }, { rf });
	return gen_p_s(ctx, OPCODE_ARRAY_SKIP, { (uint32_t)x->slot, (uint32_t)s->slot, (uint32_t)d->slot, rf }, {});
}

// Joins two arrays, or adds a single element to one. Either operand can be consumed, so with an
// elided result both flags have to be looked at.
bool gen_array_append(pcode_ctx *ctx, pcode_t number)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t r1 = ref01(ctx, pcode_get_word(ctx));
	pcode_t a1 = pcode_get_word(ctx);
	pcode_t r2 = ref01(ctx, pcode_get_word(ctx));
	pcode_t a2 = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst)) {
		// Nothing is made; what was moved in is released.
		if (r1 && !pcode_free_var(ctx, a1))
			return false;
		return r2 ? pcode_free_var(ctx, a2) : true;
	}
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a1), *y = get_var_type(ctx, a2);
	array_operand(ctx, "P_Array_Append", x);
	// For the form that adds one element the second operand may have any type, as it is an element
	// and not an array.
	if (number == P_Array_Append)
		array_operand(ctx, "P_Array_Append", y);
	array_result(ctx, "P_Array_Append", d, false);
	// A flat element needs its own opcode, because its slot holds bytes where a boxed one holds a
	// pointer.
	unsigned op = number == P_Array_Append ? OPCODE_ARRAY_APPEND
		      : type_is_flat(y->t) ? OPCODE_ARRAY_APPEND_ONE_FLAT : OPCODE_ARRAY_APPEND_ONE;
	uint32_t rf = (r1 ? 2 : 0) + (r2 ? 4 : 0);
	// Moves are recorded before the store is examined, and the flow check handles releases first
	// in any case, so a result placed in the slot of a consumed array is not reported.
	if (r1)
		pcode_flow_moved(ctx, a1);
	if (r2)
		pcode_flow_moved(ctx, a2);
	stores_over_operand(ctx, dst);
	return gen_p_s(ctx, op, { (uint32_t)d->slot, rf, (uint32_t)x->slot, (uint32_t)y->slot }, {});
}

// Flattens an array. Its result may go into a flat array variable, which the cutting and joining
// instructions above do not allow.
bool gen_array_flatten(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t r = ref01(ctx, pcode_get_word(ctx));
	pcode_t a = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return r ? pcode_free_var(ctx, a) : true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a);
	array_operand(ctx, "P_Array_Flatten", x);
	array_result(ctx, "P_Array_Flatten", d, true);
	if (r)
		pcode_flow_moved(ctx, a);
	return gen_p_s(ctx, OPCODE_ARRAY_FLATTEN, { (uint32_t)d->slot, r ? 2u : 0u }, { (uint32_t)x->slot });
}

// Tests whether an array is finite and yields a bool; the array is read and not consumed.
bool gen_array_is_finite(pcode_ctx *ctx)
{
	const char *fn = pcode_function_name(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t a = pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return true;
	pcode_var *d = get_dst_var(ctx, dst), *x = get_var_type(ctx, a);
	array_operand(ctx, "P_Array_Is_Finite", x);
	if (d->t->tag != TYPE_TAG_BOOL)
		pcode_damaged("P_Array_Is_Finite(%s): invalid result type: %u", fn, (unsigned)d->t->tag);
	return gen_p_s(ctx, OPCODE_ARRAY_IS_FINITE, { (uint32_t)d->slot, (uint32_t)x->slot }, {});
}

} // namespace

// Sends each record, option and array instruction to its generator. Instructions that differ only
// in detail share one and pass their number along. A number without a case here is damaged pcode.
bool pcode_gen_record_option_array(pcode_ctx *ctx, pcode_t number)
{
	switch (number) {
	case P_Record_Load_Slot:
		return gen_record_load_slot(ctx);
	case P_RecordLoad:
		return gen_record_load(ctx);
	case P_Option_Create:
		return gen_option_create(ctx);
	case P_Option_Load:
		return gen_option_load(ctx);
	case P_Option_Test:
	case P_Option_Ord:
		return gen_option_test(ctx, number);
	case P_Array_Fill:
		return gen_array_fill(ctx);
	case P_Array_Load:
		return gen_array_load(ctx);
	case P_Array_Len:
	case P_Array_Len_Variant:
		return gen_array_len(ctx, number);
	case P_Array_Len_Greater_Than:
		return gen_array_len_greater_than(ctx);
	case P_Array_Sub:
	case P_Array_Skip:
		return gen_array_sub_skip(ctx, number);
	case P_Array_Append:
	case P_Array_Append_One:
		return gen_array_append(ctx, number);
	case P_Array_Flatten:
		return gen_array_flatten(ctx);
	case P_Array_Is_Finite:
		return gen_array_is_finite(ctx);
	default:
		pcode_damaged("pcode_generate_instructions(%s): invalid pcode %lld", pcode_function_name(ctx), (long long)number);
	}
}
