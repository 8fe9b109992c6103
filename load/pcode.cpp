// The pcode translator: type codes, the build context, local types and frame
// slots, the build of a function_data, and the instruction loop with the
// control-flow instructions.
#include "load/pcode-ctx.h"

#include <cstdarg>
#include <cstdio>

#include "base/args.h"
#include "base/str.h"
#include "exec/ipfn.h"
#include "exec/ipret.h"
#include "data/mpint.h"
#include "exec/task.h"
#include "io/profile.h"
#include "load/funct.h"
#include "load/module.h"
#include "load/save.h"
#include "os/asm.h"

/* ---------------------------------------------------------------------- */
/* Type codes and the operator table.                                      */
/* ---------------------------------------------------------------------- */

namespace {

// An operation of an opcode family by its name in the lists: its opcode for
// the family's first type (arg mode 0).
struct family_operation {
	const char *name;
	uint16_t opcode;
};
#define PCODE_FAMILY_BIN_(op, w, dk, family) {#op, OPCODE_##family##_OP + OPCODE_##family##_OP_##op},
#define PCODE_FAMILY_REST_(prefix, op, w, avail, shape, layout, fmask, family) {#op, OPCODE_##family##_OP + OPCODE_##family##_OP_##op},
#define PCODE_FAMILY_BOOL_(prefix, op, shape, ...) {#op, OPCODE_BOOL_OP + OPCODE_BOOL_OP_##op},
#define PCODE_FAMILY_EXTRA_(name, shape, modes, ...) {#name, OPCODE_##name},
constexpr family_operation fixed_operations[] = {
	OPCODE_FIXED_BINARY(PCODE_FAMILY_BIN_, FIXED) OPCODE_FIXED_REST(PCODE_FAMILY_REST_, FIXED)
};
constexpr family_operation int_operations[] = {
	OPCODE_INT_BINARY(PCODE_FAMILY_BIN_, INT) OPCODE_INT_REST(PCODE_FAMILY_REST_, INT)
};
constexpr family_operation real_operations[] = {
	OPCODE_REAL_BINARY(PCODE_FAMILY_BIN_, REAL) OPCODE_REAL_REST(PCODE_FAMILY_REST_, REAL)
};
constexpr family_operation bool_operations[] = {OPCODE_BOOL_OPS(PCODE_FAMILY_BOOL_)};
constexpr family_operation extra_operations[] = {OPCODE_EXTRA_OPS(PCODE_FAMILY_EXTRA_)};
#undef PCODE_FAMILY_BIN_
#undef PCODE_FAMILY_REST_
#undef PCODE_FAMILY_BOOL_
#undef PCODE_FAMILY_EXTRA_

// Rows whose operation a family names otherwise: the name in the FIXED and
// INT columns, in the REAL column and in the BOOL column. nullptr keeps the
// row's name; "" names no operation.
struct operator_alias {
	pcode_operator row;
	const char *integer, *real, *boolean;
};
constexpr operator_alias operator_aliases[] = {
	{Op_Divide_Int, "divide", "", nullptr},
	{Op_Divide_Real, "", "divide", nullptr},
	{Op_Xor, nullptr, nullptr, "not_equal"},
	{Op_Shl, nullptr, "ldexp", nullptr},
	{Op_To_Real16, nullptr, "to_real16_t", nullptr},
	{Op_To_Real32, nullptr, "to_real32_t", nullptr},
	{Op_To_Real64, nullptr, "to_real64_t", nullptr},
	{Op_To_Real80, nullptr, "to_real80_t", nullptr},
};

// Whether s is prefix followed by name; with fold, by name in upper case.
constexpr bool name_is(const char *s, const char *prefix, const char *name, bool fold = false)
{
	for (; *prefix; prefix++, s++)
		if (*s != *prefix)
			return false;
	for (; *name; name++, s++)
		if (*s != (fold && *name >= 'a' && *name <= 'z' ? *name - 'a' + 'A' : *name))
			return false;
	return !*s;
}

// The opcode of the operation prefix + name in a family, or PCODE_NO_OPCODE.
template <size_t N>
constexpr unsigned family_opcode(const family_operation (&ops)[N], const char *prefix, const char *name, bool fold = false)
{
	for (const family_operation &o : ops)
		if (name_is(o.name, prefix, name, fold))
			return o.opcode;
	return PCODE_NO_OPCODE;
}

// A column runs the operation of the row's name (or its alias) in its
// family; the unsigned fixed column runs its "u" form where there is one.
// Operations outside the families (is_exception on an integer,
// exception_class ... system_property) stand in the signed fixed column,
// which pcode_instruction_class_of_tag picks for them.
constexpr unsigned operator_entry(unsigned row, unsigned column)
{
	const char *name = pcode_operator_names[row];
	if (row == Op_To_Real128) {
		// No real128 type: the base reserved after to_real80_t.
		return column == PCODE_COL_REAL ? family_opcode(real_operations, "", "to_real80_t") + 1 : PCODE_NO_OPCODE;
	}
	for (const operator_alias &a : operator_aliases) {
		if (a.row != (pcode_t)row)
			continue;
		const char *alias = column == PCODE_COL_REAL ? a.real : column == PCODE_COL_BOOL ? a.boolean : a.integer;
		if (alias)
			name = alias;
	}
	switch (column) {
	case PCODE_COL_FIXED_SIGNED: {
		unsigned o = family_opcode(fixed_operations, "", name);
		return o != PCODE_NO_OPCODE ? o : family_opcode(extra_operations, "", name, true);
	}
	case PCODE_COL_FIXED_UNSIGNED: {
		unsigned o = family_opcode(fixed_operations, "u", name);
		return o != PCODE_NO_OPCODE ? o : family_opcode(fixed_operations, "", name);
	}
	case PCODE_COL_INT:
		return family_opcode(int_operations, "", name);
	case PCODE_COL_REAL:
		return family_opcode(real_operations, "", name);
	default:
		return family_opcode(bool_operations, "", name);
	}
}

constexpr pcode_operator_table make_operator_table()
{
	pcode_operator_table t{};
	for (unsigned row = 0; row < Op_N; row++)
		for (unsigned column = 0; column < PCODE_N_COLUMNS; column++)
			t.entry[row][column] = (uint16_t)operator_entry(row, column);
	return t;
}

}

constexpr pcode_operator_table pcode2code = make_operator_table();

const type *u_pcode_get_type(pcode_t code)
{
	if (code <= pcode_type_fixed_signed(0) && code >= pcode_type_fixed_unsigned(PCODE_N_FIXED_CLASSES - 1)) {
		unsigned k = (unsigned)(pcode_type_fixed_signed(0) - code) / 2;
		return type_get_fixed(k, (-code) & 1);
	}
	if (code == PCODE_TYPE_INT)
		return type_get_int(2);
	if (code <= pcode_type_int_class(0) && code >= pcode_type_int_class(PCODE_N_INT_CLASSES - 1))
		return type_get_int((unsigned)(pcode_type_int_class(0) - code));
	if (code <= pcode_type_real(0) && code >= pcode_type_real(PCODE_N_REAL_CLASSES - 1)) {
		unsigned k = (unsigned)(pcode_type_real(0) - code);
		const type *t = type_get_real(k);
		// The value model answers with a wider real when it lacks this one.
		if (t && t->tag != TYPE_TAG_REAL + k)
			return nullptr;
		return t;
	}
	if (code == PCODE_TYPE_BOOL)
		return type_get_bool();
	if (code == PCODE_TYPE_UNKNOWN)
		return type_get_unknown();
	return nullptr;
}

void pcode_damaged(const char *format, ...)
{
	char msg[256];
	va_list ap;
	va_start(ap, format);
	vsnprintf(msg, sizeof msg, format, ap);
	va_end(ap);
	fatal("pcode is damaged: %s", msg);
}

pcode_t type_to_pcode(const type *t)
{
	unsigned tag = t->tag;
	// A fixed tag is twice the size class, plus one when unsigned.
	if (TYPE_TAG_IS_FIXED(tag))
		return pcode_type_fixed_signed(0) - (pcode_t)(tag - TYPE_TAG_FIXED);
	if (TYPE_TAG_IS_INT(tag))
		return pcode_type_int_class(tag - TYPE_TAG_INT);
	if (TYPE_TAG_IS_REAL(tag))
		return pcode_type_real(tag - TYPE_TAG_REAL);
	if (tag == TYPE_TAG_BOOL)
		return PCODE_TYPE_BOOL;
	pcode_damaged("type_to_pcode: invalid type %u", tag);
}

void instruction_class(const type *t, unsigned row, unsigned *column, unsigned *offset)
{
	if (!pcode_instruction_class_of_tag(t->tag, row, column, offset))
		pcode_damaged("instruction_class: invalid type %u", (unsigned)t->tag);
}

// The row of an operation as the value model performs it: a conversion to
// a real type it lacks is one to the wider real it has in its place.
static unsigned performed_row(unsigned row)
{
	if (row >= Op_To_Real16 && row <= Op_To_Real128) {
		const type *r = type_get_real(row - Op_To_Real16);
		if (r)
			return Op_To_Real16 + (r->tag - TYPE_TAG_REAL);
	}
	return row;
}

unsigned pcode_operator_opcode(unsigned row, const type *t)
{
	if (row >= Op_N)
		pcode_damaged("pcode_operator_opcode: invalid row %u", row);
	row = performed_row(row);
	unsigned column, offset;
	instruction_class(t, row, &column, &offset);
	unsigned entry = pcode2code[row][column];
	if (entry == PCODE_NO_OPCODE)
		pcode_damaged("pcode_operator_opcode: no operation %u for type %u", row, (unsigned)t->tag);
	return code_alt((uint16_t)(offset + entry));
}

pcode_t pcode_operator_row_of_opcode(unsigned opcode, pcode_t first, pcode_t last, const type *src, const type *dst)
{
	for (pcode_t r = first; r <= last; r++) {
		const type *t = r == Op_From_Int ? dst : src;
		unsigned row = performed_row((unsigned)r);
		unsigned column, offset;
		if (!pcode_instruction_class_of_tag(t->tag, row, &column, &offset) || pcode2code[row][column] == PCODE_NO_OPCODE)
			continue;
		unsigned base = offset + pcode2code[row][column];
		if (opcode == base || opcode == code_alt((uint16_t)base))
			return r;
	}
	return -1;
}

/* ---------------------------------------------------------------------- */
/* The build context.                                                      */
/* ---------------------------------------------------------------------- */

void pcode_ctx_init(pcode_ctx *ctx)
{
	*ctx = pcode_ctx();
	tree_init(&ctx->ld_tree);
	tree_init(&ctx->pool_tree);
	ctx->checkpoint = CHECKPOINT_FIRST;
	ctx->exact_stack = true;
	for (auto &c : ctx->type_cache)
		c = -1;
	for (auto &row : ctx->scratch_slot)
		for (auto &s : row)
			s = -1;
}

template <class E>
static void free_tree(tree *t)
{
	while (t->root) {
		tree_entry *e = t->root;
		tree_delete(e);
		mem_free(reinterpret_cast<E *>(e));
	}
}

void pcode_ctx_done(pcode_ctx *ctx)
{
	if (ctx->name)
		mem_free(ctx->name);
	if (ctx->local_types) {
		for (uint32_t i = 0; i < ctx->n_local_types; i++)
			if (ctx->local_types[i].entries)
				mem_free(ctx->local_types[i].entries);
		mem_free(ctx->local_types);
	}
	if (ctx->vars)
		mem_free(ctx->vars);
	if (ctx->lay)
		layout_free(ctx->lay);
	if (ctx->slot_types)
		mem_free(ctx->slot_types);
	if (ctx->variable_flags)
		mem_free(ctx->variable_flags);
	ctx->pcode_slots.release();
	if (ctx->labels)
		mem_free(ctx->labels);
	ctx->fixups.release();
	ctx->ld.release();
	free_tree<pcode_ld_entry>(&ctx->ld_tree);
	ctx->pool.release();
	free_tree<pcode_pool_entry>(&ctx->pool_tree);
	if (ctx->args)
		mem_free(ctx->args);
	ctx->types.release();
	ctx->code.release();
	ctx->record_entries.release();
	ctx->lines.release();
	ctx->flow.release();
	ctx->releases.release();
	ctx->return_owners.release();
	ctx->return_types.release();
	// A record definition stays with the value model's list of them.
}

const char *pcode_function_name(const pcode_ctx *ctx)
{
	return ctx->name ? ctx->name : "";
}

pcode_t pcode_get_word(pcode_ctx *ctx)
{
	if (__builtin_expect(ctx->pc >= ctx->instr_end, 0)) {
		if (ctx->instr_start)
			pcode_damaged("pcode_get_word(%s): instruction %lld reads past its %lld operands",
				 pcode_function_name(ctx), (long long)ctx->instr_start[0], (long long)ctx->instr_start[1]);
		pcode_damaged("pcode_get_word(%s): read past the end of the function", pcode_function_name(ctx));
	}
	return *ctx->pc++;
}

bool pcode_words_left(const pcode_ctx *ctx, size_t n)
{
	return (size_t)(ctx->instr_end - ctx->pc) >= n;
}

static void pcode_skip(pcode_ctx *ctx, uint64_t n)
{
	if (n > (uint64_t)(ctx->instr_end - ctx->pc)) {
		ctx->pc = ctx->instr_end;
		pcode_get_word(ctx);
	}
	ctx->pc += n;
}

void pcode_skip_to(pcode_ctx *ctx, const pcode_t *where)
{
	ctx->pc = where;
}

bool pcode_get_blob(pcode_ctx *ctx, uint8_t **bytes, size_t *length)
{
	pcode_t n = pcode_get_word(ctx);
	if (n < 0)
		pcode_damaged("pcode_load_blob: negative blob length");
	size_t words = ((size_t)n + 3) / 4;
	if (!pcode_words_left(ctx, words))
		pcode_damaged("pcode_load_blob(%s): blob of %lld bytes goes past the end of its instruction",
			 pcode_function_name(ctx), (long long)n);
	if (bytes) {
		uint8_t *b = static_cast<uint8_t *>(mem_alloc((size_t)n + 1, ctx->err));
		if (!b)
			return false;
		for (pcode_t i = 0; i < n; i++)
			b[i] = (uint8_t)((uint32_t)ctx->pc[i / 4] >> (8 * (i % 4)));
		b[n] = 0;
		*bytes = b;
	}
	if (length)
		*length = (size_t)n;
	ctx->pc += words;
	return true;
}

void pcode_read_instruction_header(pcode_ctx *ctx, pcode_t *number, pcode_t *count)
{
	ctx->instr_end = ctx->pcode_end;
	ctx->instr_start = nullptr;
	const pcode_t *start = ctx->pc;
	*number = pcode_get_word(ctx);
	*count = pcode_get_word(ctx);
	ctx->instr_start = start;
	if (*count < 0 || (size_t)*count > (size_t)(ctx->pcode_end - ctx->pc))
		pcode_damaged("pcode_read_instruction_header(%s): instruction %lld has an invalid operand count %lld",
			 pcode_function_name(ctx), (long long)*number, (long long)*count);
	ctx->instr_end = ctx->pc + *count;
}

bool gen_code(pcode_ctx *ctx, uint32_t word)
{
	return ctx->code.push((code_t)word, ctx->err);
}

bool gen_u32(pcode_ctx *ctx, uint32_t value)
{
	return gen_code(ctx, value & 0xffff) && gen_code(ctx, value >> 16);
}

bool gen_am(pcode_ctx *ctx, uint8_t mode, uint32_t value)
{
	switch (mode) {
	case 0:
	case 1:
		return gen_code(ctx, value & 0xffff);
	case 2:
		return gen_u32(ctx, value);
	default:
		internal(file_line, "gen_am(%s): arg mode %d", pcode_function_name(ctx), mode);
	}
}

bool gen_am_two(pcode_ctx *ctx, uint8_t mode, uint32_t a, uint32_t b)
{
	switch (mode) {
	case 0:
		return gen_code(ctx, (a & 0xff) + (b & 0xff) * 0x100);
	case 1:
		return gen_code(ctx, a & 0xffff) && gen_code(ctx, b & 0xffff);
	case 2:
		return gen_u32(ctx, a) && gen_u32(ctx, b);
	default:
		internal(file_line, "gen_am_two(%s): arg mode %d", pcode_function_name(ctx), mode);
	}
}

bool gen_opcode(pcode_ctx *ctx, unsigned base, uint8_t mode)
{
	return gen_code(ctx, base + mode * OPCODE_MODE_MULT);
}

bool am(pcode_ctx *ctx, uint8_t *mode, uint64_t value)
{
	return adjust_arg_mode(mode, value, ctx->err);
}

void code_position_restore(pcode_ctx *ctx, size_t position)
{
	if (position > ctx->code.n)
		internal(file_line, "code_position_restore(%s): attempting to restore forward: %llu < %llu",
			 pcode_function_name(ctx), (unsigned long long)ctx->code.n, (unsigned long long)position);
	ctx->code.n = position;
}

/* ---------------------------------------------------------------------- */
/* Types and variables.                                                    */
/* ---------------------------------------------------------------------- */

const type *pcode_to_type(pcode_ctx *ctx, pcode_t code, mayfail_t mayfail)
{
	if (code >= 0) {
		if ((uint32_t)code >= ctx->n_local_types)
			pcode_damaged("pcode_to_type(%s): invalid local type: %lld >= %lld",
				 pcode_function_name(ctx), (long long)code, (long long)ctx->n_local_types);
		const type *t = ctx->local_types[code].t;
		if (!t)
			pcode_damaged("pcode_to_type(%s): local type %lld is used before it is defined",
				 pcode_function_name(ctx), (long long)code);
		return t;
	}
	const type *t = u_pcode_get_type(code);
	if (t)
		return t;
	// A wide fixed type or a real type that the value model lacks stands
	// in as its widest int.
	if ((code <= pcode_type_fixed_signed(3) && code >= pcode_type_fixed_unsigned(PCODE_N_FIXED_CLASSES - 1)) ||
	    (code <= pcode_type_real(0) && code >= pcode_type_real(PCODE_N_REAL_CLASSES - 1)))
		return u_pcode_get_type(pcode_type_int_class(PCODE_N_INT_CLASSES - 1));
	if (!mayfail)
		pcode_damaged("pcode_to_type(%s): invalid type %lld", pcode_function_name(ctx), (long long)code);
	if (mayfail != MAYFAIL_SILENT)
		*mayfail = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0);
	return nullptr;
}

static int32_t type_index_cell(pcode_ctx *ctx, int32_t *cell, const type *t)
{
	if (*cell != -1)
		return *cell;
	if (ctx->types.n >= 0x7fffffff) {
		if (!ctx->err)
			fatal("type array overflow");
		pcode_report_error(ctx, ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "type array overflow");
		return -2;
	}
	if (!ctx->types.push(t, ctx->err))
		return -2;
	*cell = (int32_t)(ctx->types.n - 1);
	return *cell;
}

int32_t pcode_to_type_index(pcode_ctx *ctx, pcode_t code, bool flat_only)
{
	const type *t = pcode_to_type(ctx, code, nullptr);
	if (flat_only && !type_is_flat(t))
		return -1;
	int32_t *cell;
	if (code >= 0) {
		cell = &ctx->local_types[code].type_index;
	} else {
		if (t->tag >= TYPE_TAG_N)
			pcode_damaged("pcode_to_type_index(%s): invalid type tag %u", pcode_function_name(ctx), (unsigned)t->tag);
		cell = &ctx->type_cache[t->tag];
	}
	return type_index_cell(ctx, cell, t);
}

static pcode_var *var_lookup(pcode_ctx *ctx, pcode_t v)
{
	if (v < 0)
		pcode_damaged("get_var_type(%s): variable %lld is elided", pcode_function_name(ctx), (long long)v);
	if ((uint32_t)v >= ctx->n_local_variables)
		pcode_damaged("get_var_type(%s): invalid local variable %lld, limit %llu", pcode_function_name(ctx),
			 (long long)v, (unsigned long long)ctx->n_local_variables);
	pcode_var *var = &ctx->vars[v];
	if (!var->t)
		pcode_damaged("get_var_type(%s): variable %lld is elided", pcode_function_name(ctx), (long long)v);
	return var;
}

pcode_var *get_var_type(pcode_ctx *ctx, pcode_t v)
{
	pcode_var *var = var_lookup(ctx, v);
	var_use(ctx, v, VAR_READ);
	return var;
}

pcode_var *get_dst_var(pcode_ctx *ctx, pcode_t v)
{
	pcode_var *var = var_lookup(ctx, v);
	var_use(ctx, v, VAR_WRITTEN);
	return var;
}

bool var_is_elided(const pcode_ctx *ctx, pcode_t v)
{
	if (v < 0)
		return true;
	if ((uint32_t)v >= ctx->n_local_variables)
		pcode_damaged("get_var_type(%s): invalid local variable %lld, limit %llu", pcode_function_name(ctx),
			 (long long)v, (unsigned long long)ctx->n_local_variables);
	return !ctx->vars[v].t;
}

unsigned pcode_operator_opcode_ctx(pcode_ctx *, unsigned row, const type *t)
{
	return pcode_operator_opcode(row, t);
}

/* ---------------------------------------------------------------------- */
/* The local directory.                                                    */
/* ---------------------------------------------------------------------- */

// The words of a pcode designator at the read position, checked against the
// instruction; returns its length.
static size_t pcode_designator_words(pcode_ctx *ctx)
{
	const pcode_t *p = ctx->pc;
	size_t left = (size_t)(ctx->instr_end - p);
	auto bad = [ctx]() {
		pcode_damaged("pcode_load_function(%s): designator goes past the end of its instruction",
			 pcode_function_name(ctx));
	};
	if (left < 2)
		bad();
	if (p[1] < 0)
		pcode_damaged("pcode_load_blob: negative blob length");
	size_t pos = 2 + ((size_t)p[1] + 3) / 4;
	if (pos >= left)
		bad();
	uint32_t e = (uint32_t)p[pos];
	if (e == 0 || e > left - pos - 1)
		bad();
	pos += 1 + e;
	if (pos >= left)
		bad();
	uint32_t s = (uint32_t)p[pos];
	if (s > left - pos - 1)
		bad();
	return pos + 1 + s;
}

module_function *pcode_load_function(pcode_ctx *ctx)
{
	size_t n = pcode_designator_words(ctx);
	const pcode_t *p = ctx->pc;
	module_designator *md;
	function_designator *fd;
	if (!pcode_load_module_and_function_designator(&p, &md, &fd, ctx->err))
		return nullptr;
	ctx->pc += n;
	module_function *mf = u_module_load_function(md, fd, ctx->err);
	module_designator_free(md);
	function_designator_free(fd);
	return mf;
}

int32_t pcode_module_load_function_idx(pcode_ctx *ctx, module_function *mf, bool must_exist)
{
	tree_entry **link = &ctx->ld_tree.root;
	uint8_t side = TREE_ROOT;
	while (*link) {
		pcode_ld_entry *e = reinterpret_cast<pcode_ld_entry *>(*link);
		if (e->mf == mf)
			return (int32_t)e->index;
		side = (uintptr_t)mf < (uintptr_t)e->mf ? 0 : 1;
		link = &(*link)->children[side];
	}
	if (must_exist)
		internal(file_line, "pcode_module_load_function_idx: local directory preload didn't work");
	if (ctx->ld.n >= 0x3fffffff) {
		pcode_report_error(ctx, ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "local directory overflow");
		return -1;
	}
	pcode_ld_entry *e = static_cast<pcode_ld_entry *>(mem_alloc(sizeof(pcode_ld_entry), ctx->err));
	if (!e)
		return -1;
	if (!ctx->ld.push(mf, ctx->err)) {
		mem_free(e);
		return -1;
	}
	e->index = (uint32_t)(ctx->ld.n - 1);
	e->mf = mf;
	tree_insert_after_find_impl(&e->entry, side, link);
	return (int32_t)e->index;
}

int32_t pcode_load_function_by_name(pcode_ctx *ctx, const char *module, pcode_t number, bool preload)
{
	module_designator *md = module_designator_alloc(0, reinterpret_cast<const uint8_t *>(module), strlen(module), false, false, ctx->err);
	if (!md)
		return -1;
	function_designator *fd = function_designator_alloc_single(number, ctx->err);
	if (!fd) {
		module_designator_free(md);
		return -1;
	}
	module_function *mf = u_module_load_function(md, fd, ctx->err);
	module_designator_free(md);
	function_designator_free(fd);
	if (!mf)
		return -1;
	return pcode_module_load_function_idx(ctx, mf, !preload);
}

/* ---------------------------------------------------------------------- */
/* Header, local types, variables and frame slots.                         */
/* ---------------------------------------------------------------------- */

namespace {

enum build_step { STEP_OK, STEP_FAIL, STEP_RESULT, STEP_PARKED };

struct build_outcome {
	pointer_t result;
	struct execution_control *ex;
};

bool alloc_array(pcode_ctx *ctx, void **out, size_t count, size_t size)
{
	if (!mem_check_overflow(0, count, size, ctx->err))
		return false;
	*out = mem_calloc(count ? count * size : 1, ctx->err);
	return *out != nullptr;
}

// The type a record local type stands for: the defining function's record
// definition, once that function is translated.
build_step record_local_type(pcode_ctx *ctx, frame_s *fp, const code_t *ip, module_function *mf, const type **t, build_outcome *out)
{
	for (;;) {
		pointer_t f = __atomic_load_n(&mf->function, __ATOMIC_ACQUIRE);
		if (pointer_is_empty(f))
			pcode_damaged("pcode_build_function_core(%s): record has no definition", pcode_function_name(ctx));
		if (!pointer_is_thunk(f)) {
			struct data *d = pointer_get_data(f);
			const record_definition *def = da_tag(d) == DATA_TAG_function ? da(d, function)->record_definition : nullptr;
			if (!def)
				pcode_damaged("pcode_build_function_core(%s): record has no definition", pcode_function_name(ctx));
			*t = &def->base;
			return STEP_OK;
		}
		struct execution_control *ex = fp ? frame_execution_control(fp) : nullptr;
		if (!ex) {
			// Nothing to park without a calling execution: the build fails.
			pcode_report_error(ctx, ERROR_CLASS_TRANSIENT, ERROR_TYPE_OPERATION_NOT_SUPPORTED,
					   "record type of a function that is not translated yet");
			return STEP_FAIL;
		}
		void *r = u_pointer_follow_thunk_(&mf->function, &ex->wait[0]);
		if (r == POINTER_FOLLOW_THUNK_RETRY)
			continue;
		if (r == POINTER_FOLLOW_THUNK_EXCEPTION) {
			pointer_t p = __atomic_load_n(&mf->function, __ATOMIC_ACQUIRE);
			out->result = pointer_reference_owned(p);
			return STEP_RESULT;
		}
		u_pointer_follow_wait(fp, ip);
		out->ex = r == POINTER_FOLLOW_THUNK_EXIT ? nullptr : static_cast<struct execution_control *>(r);
		return STEP_PARKED;
	}
}

build_step read_local_types(pcode_ctx *ctx, frame_s *fp, const code_t *ip, build_outcome *out)
{
	if (!alloc_array(ctx, reinterpret_cast<void **>(&ctx->local_types), ctx->n_local_types, sizeof(pcode_local_type)))
		return STEP_FAIL;
	for (uint32_t i = 0; i < ctx->n_local_types; i++) {
		pcode_local_type *lt = &ctx->local_types[i];
		lt->type_index = -1;
		lt->op1 = -1;
		pcode_t kind = pcode_get_word(ctx);
		lt->kind = kind;
		const type *t = nullptr;
		switch (kind) {
		case PCODE_LOCAL_TYPE_RECORD: {
			module_function *mf = pcode_load_function(ctx);
			if (!mf)
				return STEP_FAIL;
			lt->op2 = pcode_get_word(ctx);
			build_step s = record_local_type(ctx, fp, ip, mf, &t, out);
			if (s != STEP_OK)
				return s;
			break;
		}
		case PCODE_LOCAL_TYPE_OPTION: {
			if (!pcode_load_function(ctx))
				return STEP_FAIL;
			lt->op2 = pcode_get_word(ctx);
			pcode_t flags = pcode_get_word(ctx);
			t = flags & PCODE_OPTION_FLAT ? type_get_flat_opt() : type_get_unknown();
			break;
		}
		case PCODE_LOCAL_TYPE_FLAT_RECORD: {
			pcode_t base = pcode_get_word(ctx);
			if (base < 0 || (uint32_t)base >= i)
				pcode_damaged("pcode_build_function_core(%s): invalid base record index: %lld >= %lld",
					 pcode_function_name(ctx), (long long)base, (long long)i);
			uint32_t n = (uint32_t)pcode_get_word(ctx);
			lt->op1 = base;
			lt->op2 = (int32_t)n;
			if (!pcode_words_left(ctx, n))
				pcode_damaged("pcode_build_function_core(%s): flat record entries go past the end of the function",
					 pcode_function_name(ctx));
			if (!alloc_array(ctx, reinterpret_cast<void **>(&lt->entries), n, sizeof(pcode_t)))
				return STEP_FAIL;
			for (uint32_t k = 0; k < n; k++)
				lt->entries[k] = pcode_get_word(ctx);
			const type *bt = ctx->local_types[base].t;
			if (bt->tag != TYPE_TAG_RECORD)
				pcode_damaged("pcode_build_function_core(%s): base local type %lld is not a record",
					 pcode_function_name(ctx), (long long)base);
			const record_definition *def = type_def_record(bt);
			if (def->n_entries != n)
				pcode_damaged("pcode_build_function_core(%s): the number of entries doesn't match: %lld != %llu",
					 pcode_function_name(ctx), (long long)n, (unsigned long long)def->n_entries);
			flat_record *fr = type_prepare_flat_record(def, ctx->err);
			if (!fr)
				return STEP_FAIL;
			t = bt;
			uint32_t k;
			for (k = 0; k < n; k++) {
				const type *et = pcode_to_type(ctx, lt->entries[k], nullptr);
				if (!type_is_flat(et)) {
					type_free_flat_record(fr);
					break;
				}
				// A flat field is laid out and read as the record's own type.
				int32_t slot = def->entry_to_slot[k];
				if (slot >= 0 && TYPE_TAG_IS_FLAT(def->types[slot]->tag) && !type_is_same(def->types[slot], et)) {
					type_free_flat_record(fr);
					pcode_damaged("pcode_build_function_core(%s): flat record entry %llu is not of its field's type",
						      pcode_function_name(ctx), (unsigned long long)k);
				}
				type_set_flat_record_entry(fr, k, et);
			}
			if (k == n) {
				const type *r = type_get_flat_record(fr, ctx->err);
				if (!r)
					return STEP_FAIL;
				if (r != TYPE_CANNOT_BE_FLAT)
					t = r;
			}
			break;
		}
		case PCODE_LOCAL_TYPE_FLAT_ARRAY: {
			pcode_t elem = pcode_get_word(ctx);
			uint32_t count = (uint32_t)pcode_get_word(ctx);
			lt->op1 = elem;
			lt->op2 = (int32_t)count;
			const type *et = pcode_to_type(ctx, elem, nullptr);
			t = type_get_unknown();
			if (type_is_flat(et)) {
				const type *r = type_get_flat_array(et, count, ctx->err);
				if (!r)
					return STEP_FAIL;
				if (r != TYPE_CANNOT_BE_FLAT)
					t = r;
			}
			break;
		}
		default:
			pcode_damaged("pcode_build_function_core(%s): invalid local type %lld", pcode_function_name(ctx), (long long)kind);
		}
		lt->t = t;
	}
	return STEP_OK;
}

bool value_fits_const(int32_t v)
{
	return v >= -(1 << 30) && v <= (1 << 30) - 2;
}

// A blob of up to four bytes at p (bounded by end) as a sign-extended value;
// false when it is not such a blob.
bool scan_small_blob(const pcode_t *p, const pcode_t *end, int32_t *value, const pcode_t **next)
{
	if (p >= end || *p < 0 || *p > 4)
		return false;
	size_t n = (size_t)*p;
	if (n && p + 1 >= end)
		return false;
	uint32_t w = n ? (uint32_t)p[1] : 0;
	if (n && n < 4)
		w = (uint32_t)((int32_t)(w << (32 - 8 * n)) >> (32 - 8 * n));
	*value = (int32_t)w;
	*next = p + 1 + (n ? 1 : 0);
	return true;
}

// How many scratch slots of each type the instruction stream needs:
// constants of integer operations outside the range of `_const` operands, and
// a compare-and-select whose destination shares a slot with an operand it
// reads later. need[tag] counts them, held[tag] is the type they hold.
void scan_scratch_needs(pcode_ctx *ctx, unsigned need[TYPE_TAG_N], const type *held[TYPE_TAG_N])
{
	const pcode_t *p = ctx->pc, *end = ctx->pcode_end;
	auto var_ok = [ctx](pcode_t v) { return v >= 0 && (uint32_t)v < ctx->n_local_variables && ctx->vars[v].t; };
	auto integer = [ctx, &var_ok](pcode_t v) {
		return var_ok(v) && TYPE_TAG_IS_INTEGER(ctx->vars[v].t->tag);
	};
	auto want = [ctx, need, held](pcode_t v, unsigned n) {
		const type *t = ctx->vars[v].t;
		if (need[t->tag] < n)
			need[t->tag] = n;
		held[t->tag] = t;
	};
	while (end - p >= 2) {
		pcode_t num = p[0], cnt = p[1];
		if (cnt < 0 || cnt > end - p - 2)
			break;
		const pcode_t *o = p + 2, *oe = o + cnt;
		int32_t v1, v2;
		const pcode_t *nx;
		if (num == P_BinaryConstOp && cnt >= 5 && integer(o[3]) && scan_small_blob(o + 4, oe, &v1, &nx) && !value_fits_const(v1))
			want(o[3], 1);
		if (num == P_SelectConst && cnt >= 4 && integer(o[0]) && scan_small_blob(o + 3, oe, &v1, &nx) &&
		    scan_small_blob(nx, oe, &v2, &nx) && (!value_fits_const(v1) || !value_fits_const(v2)))
			want(o[0], 2);
		if (num == P_Cmp_Select && cnt >= 10 && (o[0] == Op_Less_Equal || o[0] == Op_Greater_Equal) && var_ok(o[1])) {
			int32_t d = ctx->vars[o[1]].pcode_slot;
			for (int k : { 3, 5, 9 })
				if (var_ok(o[k]) && ctx->vars[o[k]].pcode_slot == d)
					want(o[1], 1);
		}
		p = oe;
	}
}

bool read_variables(pcode_ctx *ctx)
{
	ctx->lay = layout_start(2, 2, 4, 20, ctx->err);
	if (!ctx->lay)
		return false;
	if (!alloc_array(ctx, reinterpret_cast<void **>(&ctx->vars), ctx->n_local_variables, sizeof(pcode_var)))
		return false;
	for (uint32_t v = 0; v < ctx->n_local_variables; v++) {
		pcode_var *var = &ctx->vars[v];
		pcode_get_word(ctx);
		pcode_t code = pcode_get_word(ctx);
		pcode_t pslot = pcode_get_word(ctx);
		pcode_t flags = pcode_get_word(ctx);
		pcode_get_blob(ctx, nullptr, nullptr);
		var->type_code = code;
		var->argument = nullptr;
		var->non_native = 0;
		var->flags = (uint8_t)flags;
		var->use = 0;
		var->pcode_slot = pslot;
		var->slot = -1;
		if (pslot == PCODE_SLOT_ELIDED) {
			var->t = nullptr;
			continue;
		}
		// Slots are numbered densely, so a number beyond the variables and
		// the words left is damage; taking it would make the layout as long
		// as the number rather than the input.
		if (pslot < 0 || (uint64_t)pslot >= (uint64_t)ctx->n_local_variables + (uint64_t)(ctx->pcode_end - ctx->pc))
			pcode_damaged("pcode_build_function_core(%s): invalid pcode slot %lld", pcode_function_name(ctx), (long long)pslot);
		const type *t = pcode_to_type(ctx, code, nullptr);
		var->t = t;
		if (code < 0 && !u_pcode_get_type(code))
			var->non_native = (int8_t)code;
		if ((size_t)pslot >= ctx->pcode_slots.n) {
			if (!ctx->pcode_slots.reserve((size_t)pslot + 1, ctx->err))
				return false;
			while (ctx->pcode_slots.n <= (size_t)pslot)
				ctx->pcode_slots.p[ctx->pcode_slots.n++] = pcode_slot_rec{ 0, 0, 0 };
		}
		pcode_slot_rec *r = &ctx->pcode_slots.p[pslot];
		if (!r->align) {
			r->size = t->size;
			r->align = t->align;
		} else if (r->size != t->size || r->align != t->align) {
			pcode_damaged("pcode_build_function_core(%s): mismatching variables are put into the same slot: %u != %u || %u != %u",
				 pcode_function_name(ctx), (unsigned)r->size, (unsigned)t->size, (unsigned)r->align, (unsigned)t->align);
		}
	}
	return true;
}

// A slot's promises to the code generator must be possible for every
// variable kept in it: a boxed variable always holds a pointer, so it can
// never be flat, and the boxed form of a flat scalar is never a flat array.
// The code generator trusts them (a pointer written to a must-be-flat slot
// is its internal error), so a damaged flags word is caught here.
// Both modes take a record's definition, a flat array's element type or a
// flat record's layout from the slot's type, which the last variable in the
// slot sets; a variable of such a type shares its slot only with variables
// of the same type.
void check_slot_promises(const pcode_ctx *ctx)
{
	for (uint32_t v = 0; v < ctx->n_local_variables; v++) {
		const pcode_var *var = &ctx->vars[v];
		if (!var->t)
			continue;
		const type *st = ctx->slot_types[var->slot];
		if (st != var->t && (!TYPE_TAG_IS_BUILTIN(var->t->tag) || !TYPE_TAG_IS_BUILTIN(st->tag)))
			pcode_damaged("pcode_build_function_core(%s): variable %lu of type %u shares its slot with a variable of type %u",
				      pcode_function_name(ctx), (unsigned long)v, (unsigned)var->t->tag, (unsigned)st->tag);
		const uint8_t *vf = &ctx->variable_flags[(size_t)var->slot * 4];
		if (vf[VF_MUST_BE_FLAT] && !type_is_flat(var->t))
			pcode_damaged("pcode_build_function_core(%s): variable %lu of a boxed type is in a slot marked must be flat",
				      pcode_function_name(ctx), (unsigned long)v);
		if (vf[VF_MUST_BE_DATA] == 2 && var->t->tag <= TYPE_TAG_FLAT_OPTION)
			pcode_damaged("pcode_build_function_core(%s): variable %lu of a flat scalar type is in a slot marked as holding only flat arrays",
				      pcode_function_name(ctx), (unsigned long)v);
	}
}

bool assign_slots(pcode_ctx *ctx)
{
	unsigned need[TYPE_TAG_N] = {};
	const type *scratch_type[TYPE_TAG_N] = {};
	scan_scratch_needs(ctx, need, scratch_type);
	for (size_t i = 0; i < ctx->pcode_slots.n; i++) {
		const pcode_slot_rec &r = ctx->pcode_slots.p[i];
		bool ok = r.align ? layout_add(ctx->lay, r.size ? r.size : 1, r.align, ctx->err) : layout_add(ctx->lay, 0, 1, ctx->err);
		if (!ok)
			return false;
	}
	for (unsigned tag = 0; tag < TYPE_TAG_N; tag++)
		for (unsigned i = 0; i < need[tag]; i++)
			if (!layout_add(ctx->lay, PCODE_SCRATCH_SIZE, PCODE_SCRATCH_ALIGN, ctx->err))
				return false;
	if (!layout_compute(ctx->lay, false, ctx->err))
		return false;
	uint32_t n = layout_size(ctx->lay);
	if (n >= 0x40000000) {
		pcode_report_error(ctx, ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "frame size overflow");
		return false;
	}
	ctx->n_slots = n;
	// Slot 0's type always there to be read; the room for the flat sizes
	// and the call shape is added when the local directory is known.
	if (!alloc_array(ctx, reinterpret_cast<void **>(&ctx->slot_types), n ? n : 1, sizeof(const struct type *)))
		return false;
	if (!alloc_array(ctx, reinterpret_cast<void **>(&ctx->variable_flags), n, 4))
		return false;
	for (uint32_t v = 0; v < ctx->n_local_variables; v++) {
		pcode_var *var = &ctx->vars[v];
		if (!var->t)
			continue;
		uint32_t slot = layout_get(ctx->lay, (size_t)var->pcode_slot);
		var->slot = (int32_t)slot;
		ctx->slot_types[slot] = var->t;
		uint8_t *vf = &ctx->variable_flags[slot * 4];
		vf[VF_MUST_BE_FLAT] = var->flags & PCODE_VAR_FLAG_MUST_BE_FLAT;
		vf[VF_MUST_BE_DATA] = (uint8_t)(!!(var->flags & PCODE_VAR_FLAG_MUST_BE_DATA_1) + !!(var->flags & PCODE_VAR_FLAG_MUST_BE_DATA_2));
		vf[VF_ARGUMENT] = 0;
	}
	check_slot_promises(ctx);
	// A slot shared by variables of two types (an int32 and a real32, say)
	// promises nothing: generated code would keep it in a register of one
	// type while an operation of the other reads it.
	for (uint32_t v = 0; v < ctx->n_local_variables; v++) {
		const pcode_var *var = &ctx->vars[v];
		if (var->t && var->t != ctx->slot_types[var->slot]) {
			uint8_t *vf = &ctx->variable_flags[(size_t)var->slot * 4];
			vf[VF_MUST_BE_FLAT] = 0;
			vf[VF_MUST_BE_DATA] = 0;
		}
	}
	for (uint32_t s = 0; s < n; s++) {
		uint8_t *vf = &ctx->variable_flags[s * 4];
		if (chicken & CHICKEN_CG_MUST_BE_FLAT)
			vf[VF_MUST_BE_FLAT] = 0;
		if (chicken & CHICKEN_CG_MUST_BE_DATA)
			vf[VF_MUST_BE_DATA] = 0;
	}
	size_t entry = ctx->pcode_slots.n;
	for (unsigned tag = 0; tag < TYPE_TAG_N; tag++)
		for (unsigned i = 0; i < need[tag]; i++) {
			uint32_t slot = layout_get(ctx->lay, entry++);
			ctx->scratch_slot[tag][i] = (int32_t)slot;
			ctx->slot_types[slot] = scratch_type[tag];
		}
	layout_free(ctx->lay);
	ctx->lay = nullptr;
	return true;
}

} // namespace

bool pcode_generate_record(pcode_ctx *ctx)
{
	ctx->record_entries.n = 0;
	ctx->lay = layout_start(2, 2, 4, 12, ctx->err);
	if (!ctx->lay)
		return false;
	size_t n_present = 0;
	while (ctx->pc < ctx->pcode_end) {
		pcode_t number, count;
		pcode_read_instruction_header(ctx, &number, &count);
		if (number == P_Record_Entry) {
			if (count != 3)
				pcode_damaged("pcode_generate_record(%s): invalid number of parameters %lld", pcode_function_name(ctx), (long long)count);
			pcode_t v = pcode_get_word(ctx);
			pcode_t marker = pcode_get_word(ctx);
			pcode_t index = pcode_get_word(ctx);
			if (marker == -1) {
				if ((uint64_t)(uint32_t)index != ctx->record_entries.n || index < 0)
					pcode_damaged("pcode_generate_record(%s): invalid index: %lld != %llu", pcode_function_name(ctx),
						 (long long)index, (unsigned long long)ctx->record_entries.n);
				if (!ctx->record_entries.push(v, ctx->err))
					return false;
				if (!var_is_elided(ctx, v)) {
					const type *t = ctx->vars[v].t;
					if (!layout_add(ctx->lay, t->size ? t->size : 1, t->align, ctx->err))
						return false;
					n_present++;
				}
			}
		}
		ctx->pc = ctx->instr_end;
	}
	ctx->instr_end = ctx->pcode_end;
	ctx->instr_start = nullptr;
	if (!layout_compute(ctx->lay, false, ctx->err))
		return false;
	uint32_t n_slots = layout_size(ctx->lay);
	record_definition *def = type_alloc_record_definition(n_slots, ctx->err);
	if (!def)
		return false;
	int32_t *map;
	if (!alloc_array(ctx, reinterpret_cast<void **>(&map), ctx->record_entries.n, sizeof(int32_t)))
		return false;
	def->n_slots = n_slots;
	uint32_t al = layout_alignment(ctx->lay);
	def->alignment = al < 4 ? 4 : al;
	def->n_entries = (uint32_t)ctx->record_entries.n;
	size_t k = 0;
	for (size_t e = 0; e < ctx->record_entries.n; e++) {
		pcode_t v = ctx->record_entries.p[e];
		if (var_is_elided(ctx, v)) {
			map[e] = -1;
			continue;
		}
		uint32_t slot = layout_get(ctx->lay, k++);
		map[e] = (int32_t)slot;
		def->types[slot] = ctx->vars[v].t;
	}
	def->entry_to_slot = map;
	ctx->record_def = def;
	layout_free(ctx->lay);
	ctx->lay = nullptr;
	(void)n_present;
	return true;
}

/* ---------------------------------------------------------------------- */
/* The instruction loop and the control-flow instructions.                 */
/* ---------------------------------------------------------------------- */

namespace {

// The types the Return at the read position gives the real results, met
// with those of the Returns before it. A Return of another shape is left
// for the translation pass to report.
bool note_return_types(pcode_ctx *ctx)
{
	uint32_t n = ctx->n_return_values, n_real = ctx->n_real_return_values;
	if (!pcode_words_left(ctx, (size_t)n * 2))
		return true;
	bool first = !ctx->returns_seen;
	ctx->returns_seen = true;
	if (first && !ctx->return_types.reserve(n_real ? n_real : 1, ctx->err))
		return false;
	uint32_t k = 0;
	for (uint32_t i = 0; i < n && k < n_real; i++) {
		pcode_t flag = pcode_get_word(ctx);
		pcode_t v = pcode_get_word(ctx);
		if (flag & 0x20)
			continue;
		const type *t = v >= 0 && (uint32_t)v < ctx->n_local_variables ? ctx->vars[v].t : nullptr;
		if (first) {
			ctx->return_types.p[ctx->return_types.n++] = t;
		} else {
			const type *u = ctx->return_types.p[k];
			if (u && (!t || ((type_is_flat(u) || type_is_flat(t)) && !type_is_same(u, t))))
				ctx->return_types.p[k] = nullptr;
		}
		k++;
	}
	while (first && ctx->return_types.n < n_real)
		ctx->return_types.p[ctx->return_types.n++] = nullptr;
	return true;
}

bool pcode_preload(pcode_ctx *ctx)
{
	const pcode_t *start = ctx->pc;
	while (ctx->pc < ctx->pcode_end) {
		pcode_t number, count;
		pcode_read_instruction_header(ctx, &number, &count);
		switch (number) {
		case P_TernaryOp:
		case P_BinaryOp:
		case P_UnaryOp: {
			pcode_t op = pcode_get_word(ctx);
			pcode_t dst = pcode_get_word(ctx);
			pcode_t flag = pcode_get_word(ctx);
			pcode_t src = pcode_get_word(ctx);
			if (var_is_elided(ctx, dst))
				break;
			bool nn = ctx->vars[dst].non_native || (!var_is_elided(ctx, src) && ctx->vars[src].non_native);
			// An internal opcode names no operation on a type the runtime lacks.
			if (nn && op < PCODE_OP_RAW_BASE && !pcode_op_to_call(ctx, op, dst, src, flag, -1, 0, -1, 0, true))
				return false;
			break;
		}
		case P_Load_Fn:
		case P_Call: {
			pcode_skip(ctx, 3);
			module_function *mf = pcode_load_function(ctx);
			if (!mf || pcode_module_load_function_idx(ctx, mf, false) < 0)
				return false;
			break;
		}
		case P_Args:
			if (!pcode_args(ctx))
				return false;
			break;
		case P_Return:
			if (!note_return_types(ctx))
				return false;
			break;
		case P_Offload:
			if (!pcode_offload(ctx, true))
				return false;
			break;
		default:
			break;
		}
		ctx->pc = ctx->instr_end;
	}
	ctx->pc = start;
	ctx->instr_end = ctx->pcode_end;
	ctx->instr_start = nullptr;
	return true;
}

bool check_label(pcode_ctx *ctx, pcode_t label, const char *what)
{
	if (label < 0 || (uint32_t)label >= ctx->n_labels)
		pcode_damaged("%s(%s): invalid label %lld", what, pcode_function_name(ctx), (long long)label);
	return true;
}

// A 32-bit jump offset at the current position p, relative to the end of the
// instruction, which lies `to_end` bytes after p.
bool gen_relative_jump(pcode_ctx *ctx, pcode_t label, int32_t to_end)
{
	check_label(ctx, label, "gen_relative_jump");
	uint32_t p = (uint32_t)ctx->code.n;
	uint32_t target = ctx->labels[label];
	if (target != (uint32_t)-1)
		return gen_u32(ctx, (uint32_t)((int32_t)(target - p) * 2 - to_end));
	if (!ctx->fixups.push(pcode_fixup{ p, (uint32_t)label }, ctx->err))
		return false;
	return gen_u32(ctx, (uint32_t)-to_end);
}

bool p_jmp(pcode_ctx *ctx)
{
	pcode_t label = pcode_get_word(ctx);
	check_label(ctx, label, "P_Jmp");
	pcode_flow_note(ctx, PCODE_FLOW_JUMP, (uint32_t)label);
	pcode_flow_note(ctx, PCODE_FLOW_END, 0);
	uint32_t target = ctx->labels[label];
	if (target != (uint32_t)-1 && ((uint64_t)ctx->code.n - target) * 2 <= JMP_BACK_16_MAX) {
		uint32_t d = (uint32_t)(ctx->code.n - target) * 2;
		return gen_opcode(ctx, OPCODE_JMP_BACK_16, 2) && gen_code(ctx, d);
	}
	return gen_opcode(ctx, OPCODE_JMP, 2) && gen_relative_jump(ctx, label, 4);
}

bool p_jmp_false(pcode_ctx *ctx, pcode_t fused)
{
	pcode_t cond = pcode_get_word(ctx);
	pcode_t lf = pcode_get_word(ctx);
	pcode_t le = pcode_get_word(ctx);
	pcode_var *c = get_var_type(ctx, cond);
	if (c->t->tag != TYPE_TAG_BOOL)
		pcode_damaged("P_Jmp_False(%s): invalid type for conditional jump: %u", pcode_function_name(ctx), (unsigned)c->t->tag);
	check_label(ctx, lf, "P_Jmp_False");
	check_label(ctx, le, "P_Jmp_False");
	// The exception branch keeps the exception in the condition; the other
	// two leave it holding the unboxed flag.
	pcode_flow_note(ctx, PCODE_FLOW_JUMP, (uint32_t)le);
	pcode_flow_note(ctx, PCODE_FLOW_UNBOXED, (uint32_t)cond);
	// A compare fused with this jump leaves the flag in the processor and
	// stores no bool: its value ends here on both ways on.
	if (fused >= 0 && ctx->vars[fused].slot == c->slot)
		pcode_flow_note(ctx, PCODE_FLOW_MOVE, (uint32_t)cond);
	pcode_flow_note(ctx, PCODE_FLOW_JUMP, (uint32_t)lf);
	uint8_t mode = 0;
	if (!am(ctx, &mode, (uint32_t)c->slot))
		return false;
	return gen_opcode(ctx, OPCODE_JMP_FALSE, mode) && gen_am(ctx, mode, (uint32_t)c->slot) &&
	       gen_relative_jump(ctx, lf, 8) && gen_relative_jump(ctx, le, 4);
}

bool p_label(pcode_ctx *ctx)
{
	pcode_t label = pcode_get_word(ctx);
	pcode_t flags = pcode_get_word(ctx);
	check_label(ctx, label, "P_Label");
	if (ctx->labels[label] != (uint32_t)-1)
		pcode_damaged("P_Label(%s): label %lld already defined", pcode_function_name(ctx), (long long)label);
	pcode_flow_note(ctx, PCODE_FLOW_LABEL, (uint32_t)label);
	if (flags & 0x1800)
		pcode_flow_note(ctx, PCODE_FLOW_LABEL_KIND, flags & 0x800 ? PCODE_LABEL_UNREACHABLE : PCODE_LABEL_1ENTRY);
	unsigned op = flags & 0x800 ? OPCODE_LABEL_UNREACHABLE : flags & 0x1000 ? OPCODE_LABEL_1ENTRY : OPCODE_LABEL;
	if (!gen_opcode(ctx, op, 2))
		return false;
	ctx->labels[label] = (uint32_t)ctx->code.n;
	return true;
}

bool p_single_slot(pcode_ctx *ctx, unsigned opcode, uint8_t use)
{
	pcode_t v = pcode_get_word(ctx);
	if (var_is_elided(ctx, v))
		return true;
	var_use(ctx, v, use);
	uint32_t slot = (uint32_t)ctx->vars[v].slot;
	uint8_t mode = 0;
	return am(ctx, &mode, slot) && gen_opcode(ctx, opcode, mode) && gen_am(ctx, mode, slot);
}

bool p_select(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t f[3], v[3];
	for (int i = 0; i < 3; i++) {
		f[i] = pcode_get_word(ctx);
		v[i] = pcode_get_word(ctx);
	}
	if (var_is_elided(ctx, dst)) {
		for (int i = 0; i < 3; i++)
			if (!pcode_free_var_if(ctx, f[i], v[i], -2))
				return false;
		return true;
	}
	pcode_var *c = get_var_type(ctx, v[0]), *a = get_var_type(ctx, v[1]), *b = get_var_type(ctx, v[2]);
	pcode_var *d = get_dst_var(ctx, dst);
	if (c->t->tag != TYPE_TAG_BOOL)
		pcode_damaged("P_Select(%s): invalid types: %u, %u, %u, %u", pcode_function_name(ctx), (unsigned)c->t->tag,
			 (unsigned)a->t->tag, (unsigned)b->t->tag, (unsigned)d->t->tag);
	uint8_t mode = 0;
	for (pcode_var *x : { c, a, b, d })
		if (!am(ctx, &mode, (uint32_t)x->slot))
			return false;
	if (type_is_flat(d->t)) {
		if (!gen_opcode(ctx, OPCODE_SELECT_FLAT, mode) || !gen_am_two(ctx, mode, c->slot, a->slot) ||
		    !gen_am_two(ctx, mode, b->slot, d->slot))
			return false;
		for (int i = 0; i < 3; i++)
			if (!pcode_free_var_if(ctx, f[i], v[i], d->slot))
				return false;
		return true;
	}
	uint32_t flags = (f[0] & 1 ? 2 : 0) + (f[1] & 1 ? 4 : 0) + (f[2] & 1 ? 8 : 0);
	for (int i = 0; i < 3; i++)
		if (f[i] & 1)
			pcode_flow_moved(ctx, v[i]);
	return gen_opcode(ctx, OPCODE_SELECT_PTR, mode) && gen_am_two(ctx, mode, c->slot, a->slot) &&
	       gen_am_two(ctx, mode, b->slot, d->slot) && gen_am(ctx, mode, flags);
}

bool p_select_const(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_t fc = pcode_get_word(ctx);
	pcode_t cond = pcode_get_word(ctx);
	uint8_t *b[2] = { nullptr, nullptr };
	size_t n[2];
	bool ok = false;
	if (var_is_elided(ctx, dst)) {
		pcode_get_blob(ctx, nullptr, nullptr);
		pcode_get_blob(ctx, nullptr, nullptr);
		return pcode_free_var_if(ctx, fc, cond, -2);
	}
	pcode_var *c = get_var_type(ctx, cond), *d = get_dst_var(ctx, dst);
	// Only integer types have a select_const form.
	if (c->t->tag != TYPE_TAG_BOOL || !TYPE_TAG_IS_INTEGER(d->t->tag))
		pcode_damaged("P_SelectConst(%s): invalid types: %u, %u", pcode_function_name(ctx), (unsigned)c->t->tag, (unsigned)d->t->tag);
	if (!pcode_get_blob(ctx, &b[0], &n[0]) || !pcode_get_blob(ctx, &b[1], &n[1]))
		goto out;
	{
		uint32_t val[2];
		bool fits[2];
		for (int i = 0; i < 2; i++)
			if (!pcode_const_operand(ctx, d->t, b[i], n[i], &val[i], &fits[i]))
				goto out;
		if (fits[0] && fits[1]) {
			uint8_t mode = 0;
			if (!am(ctx, &mode, (uint32_t)c->slot) || !am(ctx, &mode, val[0]) || !am(ctx, &mode, val[1]) ||
			    !am(ctx, &mode, (uint32_t)d->slot))
				goto out;
			if (!gen_opcode(ctx, pcode_operator_opcode(Op_Select_Const, d->t), mode) ||
			    !gen_am_two(ctx, mode, c->slot, val[0]) || !gen_am_two(ctx, mode, val[1], d->slot))
				goto out;
		} else {
			// A constant that cannot be an operand goes through a scratch slot.
			int32_t s0 = ctx->scratch_slot[d->t->tag][0], s1 = ctx->scratch_slot[d->t->tag][1];
			if (s1 < 0)
				pcode_damaged("P_SelectConst(%s): no scratch slot", pcode_function_name(ctx));
			// The select shares a long integer constant: the scratch slots
			// release theirs after it.
			bool boxed[2] = { false, false };
			for (int i = 0; i < 2; i++) {
				int32_t s = i ? s1 : s0;
				uint8_t *copy = static_cast<uint8_t *>(mem_alloc(n[i] + 1, ctx->err));
				if (!copy)
					goto out;
				memcpy(copy, b[i], n[i]);
				if (!pcode_generate_constant_from_blob(ctx, s, d->t, d->non_native, copy, n[i], &boxed[i]))
					goto out;
			}
			uint8_t mode = 0;
			for (uint32_t x : { (uint32_t)c->slot, (uint32_t)s0, (uint32_t)s1, (uint32_t)d->slot })
				if (!am(ctx, &mode, x))
					goto out;
			if (!gen_opcode(ctx, OPCODE_SELECT_FLAT, mode) || !gen_am_two(ctx, mode, c->slot, s0) ||
			    !gen_am_two(ctx, mode, s1, d->slot))
				goto out;
			for (int i = 0; i < 2; i++)
				if (boxed[i] && !pcode_release_scratch(ctx, i ? s1 : s0))
					goto out;
		}
	}
	ok = pcode_free_var_if(ctx, fc, cond, d->slot);
out:
	for (auto x : b)
		if (x)
			mem_free(x);
	return ok;
}

bool p_cmp_select(pcode_ctx *ctx)
{
	pcode_t op = pcode_get_word(ctx);
	pcode_t dst = pcode_get_word(ctx);
	pcode_t f[4], v[4];
	for (int i = 0; i < 4; i++) {
		f[i] = pcode_get_word(ctx);
		v[i] = pcode_get_word(ctx);
	}
	// a op b selects d, otherwise c. less_equal and greater_equal are two
	// steps, t = (a = b ? d : c), then (a < b ? d : t) (operands exchanged for
	// greater_equal), so that unordered operands select c as every other
	// comparison does.
	unsigned kind;
	bool swap_ab = false, swap_cd = false, two_step = false;
	switch (op) {
	case Op_Equal: kind = 0x80; break;
	case Op_Not_Equal: kind = 0x80; swap_cd = true; break;
	case Op_Less: kind = 0x81; break;
	case Op_Less_Equal: kind = 0x81; two_step = true; break;
	case Op_Greater: kind = 0x81; swap_ab = true; break;
	case Op_Greater_Equal: kind = 0x81; two_step = true; swap_ab = true; break;
	default:
		pcode_damaged("P_Cmp_Select(%s): invalid op: %u", pcode_function_name(ctx), (unsigned)op);
	}
	if (var_is_elided(ctx, dst)) {
		for (int i = 0; i < 4; i++)
			if (!pcode_free_var_if(ctx, f[i], v[i], -2))
				return false;
		return true;
	}
	pcode_var *d = get_dst_var(ctx, dst);
	pcode_var *x[4];
	for (int i = 0; i < 4; i++) {
		x[i] = get_var_type(ctx, v[i]);
		if (!type_is_same(x[i]->t, d->t))
			pcode_damaged("P_Cmp_Select(%s): invalid types", pcode_function_name(ctx));
	}
	if (!TYPE_TAG_IS_REAL(d->t->tag))
		pcode_damaged("P_Cmp_Select(%s): invalid types", pcode_function_name(ctx));
	unsigned block = OPCODE_REAL_OP + (d->t->tag - TYPE_TAG_REAL) * OPCODE_REAL_TYPE_MULT;
	uint32_t a = x[0]->slot, b = x[1]->slot, c = x[2]->slot, dd = x[3]->slot, ds = d->slot;
	if (swap_ab)
		std::swap(a, b);
	if (swap_cd)
		std::swap(c, dd);
	auto emit = [ctx, block](unsigned k, uint32_t a_, uint32_t b_, uint32_t c_, uint32_t d_, uint32_t dst_) {
		uint8_t mode = 0;
		for (uint32_t s : { a_, b_, c_, d_, dst_ })
			if (!am(ctx, &mode, s))
				return false;
		return gen_opcode(ctx, block + k, mode) && gen_am_two(ctx, mode, a_, b_) && gen_am_two(ctx, mode, c_, d_) &&
		       gen_am(ctx, mode, dst_);
	};
	if (!two_step) {
		if (!emit(kind, a, b, c, dd, ds))
			return false;
	} else {
		uint32_t t = ds;
		bool scratch = ds == a || ds == b || ds == dd;
		if (scratch) {
			if (ctx->scratch_slot[d->t->tag][0] < 0)
				pcode_damaged("P_Cmp_Select(%s): no scratch slot", pcode_function_name(ctx));
			t = (uint32_t)ctx->scratch_slot[d->t->tag][0];
		}
		if (!emit(0x80, a, b, c, dd, t) || !emit(0x81, a, b, t, dd, ds))
			return false;
		// The scratch slot may have received a shared pointer.
		if (scratch && !pcode_release_scratch(ctx, (int32_t)t))
			return false;
	}
	for (int i = 0; i < 4; i++)
		if (!pcode_free_var_if(ctx, f[i], v[i], d->slot))
			return false;
	return true;
}

bool p_record_entry(pcode_ctx *ctx)
{
	pcode_t dst = pcode_get_word(ctx);
	pcode_get_word(ctx);
	pcode_get_word(ctx);
	if (var_is_elided(ctx, dst))
		return true;
	// Stores the exception "Optimizer error" with a stack trace.
	if (!gen_opcode(ctx, OPCODE_IO, 2) || !gen_code(ctx, 0x0100) || !gen_code(ctx, 0x0400) ||
	    !gen_u32(ctx, (uint32_t)get_dst_var(ctx, dst)->slot))
		return false;
	for (uint32_t w : { 1u, 21u, 0u, 1u })
		if (!gen_u32(ctx, w))
			return false;
	return true;
}

bool must_be_elided(pcode_ctx *ctx, pcode_t v, const char *fmt)
{
	if (!var_is_elided(ctx, v))
		pcode_damaged(fmt, pcode_function_name(ctx));
	return true;
}

bool pcode_escape_arguments(pcode_ctx *ctx)
{
	uint8_t mode = 1;
	size_t count = 0;
	for (uint32_t i = 0; i < ctx->n_args_desc; i++) {
		uint32_t slot = ctx->args[i].slot;
		const uint8_t *vf = &ctx->variable_flags[slot * 4];
		if (vf[VF_MUST_BE_FLAT] || vf[VF_MUST_BE_DATA]) {
			if (!am(ctx, &mode, slot))
				return false;
			count++;
		}
	}
	if (!am(ctx, &mode, count) || !gen_opcode(ctx, OPCODE_ESCAPE_NONFLAT, mode) || !gen_am(ctx, mode, (uint32_t)count))
		return false;
	for (uint32_t i = 0; i < ctx->n_args_desc; i++) {
		uint32_t slot = ctx->args[i].slot;
		const uint8_t *vf = &ctx->variable_flags[slot * 4];
		if ((vf[VF_MUST_BE_FLAT] || vf[VF_MUST_BE_DATA]) && !gen_am(ctx, mode, slot))
			return false;
	}
	return true;
}

[[noreturn]] void mismatched_length(pcode_ctx *ctx, pcode_t number, pcode_t count)
{
	char *text;
	size_t len;
	str_init(&text, &len);
	for (const pcode_t *p = ctx->instr_start; p < ctx->pc; p++)
		if (!str_add_char(&text, &len, ' ') || !str_add_signed(&text, &len, *p, 10))
			break;
	str_finish(&text, &len);
	pcode_damaged("pcode_generate_instructions(%s): mismatched instruction %lld length: %lld != %lld:%s",
		 pcode_function_name(ctx), (long long)number, (long long)(ctx->pc - ctx->instr_start - 2), (long long)count,
		 text);
}

// fused: the variable of a fusable compare right before (see fused_var).
bool translate_one(pcode_ctx *ctx, pcode_t number, pcode_t fused)
{
	switch (number) {
	case P_TernaryOp:
	case P_BinaryOp:
	case P_BinaryConstOp:
	case P_UnaryOp:
		return pcode_gen_op(ctx, number);
	case P_Copy:
	case P_Copy_Boxing:
		return pcode_gen_copy_insn(ctx, number);
	case P_Free:
		return pcode_free_var(ctx, pcode_get_word(ctx));
	case P_Select:
		return p_select(ctx);
	case P_SelectConst:
		return p_select_const(ctx);
	case P_Cmp_Select:
		return p_cmp_select(ctx);
	case P_Eval:
		// Like a free, an evaluation leaves a slot whose flag is clear alone.
		return p_single_slot(ctx, OPCODE_EVAL, 0);
	case P_Unnamed_12:
	case P_Unnamed_14:
		pcode_get_word(ctx);
		return true;
	case P_Unnamed_13:
		pcode_skip(ctx, 3);
		return true;
	case P_Fn: {
		must_be_elided(ctx, pcode_get_word(ctx), "P_Fn(%s): Fn result is not elided");
		uint64_t total = 0;
		for (int i = 0; i < 4; i++)
			total += (uint32_t)pcode_get_word(ctx);
		pcode_skip(ctx, total);
		return true;
	}
	case P_Record_Entry:
	case P_Record_Entry_Variant:
		return p_record_entry(ctx);
	case P_Load_Fn:
	case P_Curry:
	case P_Call:
	case P_Call_Indirect:
		return pcode_call(ctx, number);
	case P_Load_Const:
		return pcode_gen_load_const(ctx);
	case P_Structured_Write:
		return pcode_structured_write(ctx);
	case P_Unnamed_24:
	case P_Unnamed_25:
	case P_Unnamed_55:
	case P_Unnamed_56:
	case P_Unnamed_58:
	case P_Unnamed_59:
	case P_Unnamed_60:
	case P_Args:
		ctx->pc = ctx->instr_end;
		return true;
	case P_Record_Create:
		return pcode_record_create(ctx);
	case P_Array_Flexible:
	case P_Array_Flexible_Word:
		must_be_elided(ctx, pcode_get_word(ctx), "P_Array_Flexible(%s): P_Array_Flexible result is not elided");
		must_be_elided(ctx, pcode_get_word(ctx), "P_Array_Flexible(%s): P_Array_Flexible argument is not elided");
		if (number == P_Array_Flexible_Word)
			pcode_get_word(ctx);
		return true;
	case P_Array_Create:
		return pcode_array_create(ctx);
	case P_Array_String:
		return pcode_array_string(ctx);
	case P_Array_Unicode:
		return pcode_array_unicode(ctx);
	case P_Read_Clock:
		return p_single_slot(ctx, OPCODE_READ_CLOCK, VAR_WRITTEN);
	case P_Jmp:
		return p_jmp(ctx);
	case P_Jmp_False:
		return p_jmp_false(ctx, fused);
	case P_Label:
		return p_label(ctx);
	case P_Io:
		return pcode_io(ctx);
	case P_Return:
		return pcode_return(ctx);
	case P_ForAll:
		must_be_elided(ctx, pcode_get_word(ctx), "P_ForAll(%s): forall result is not elided");
		pcode_skip(ctx, 2);
		return true;
	case P_Checkpoint:
		ctx->pc = ctx->instr_end;
		return pcode_checkpoint(ctx, true);
	case P_Offload:
		return pcode_offload(ctx, false);
	case P_Line_Position: {
		pcode_t line = pcode_get_word(ctx);
		return ctx->lines.push(line_position{ (uint32_t)ctx->code.n, (uint32_t)line }, ctx->err);
	}
	default:
		return pcode_gen_record_option_array(ctx, number);
	}
}

bool pcode_generate_instructions(pcode_ctx *ctx)
{
	if (!pcode_checkpoint(ctx, false))
		return false;
	if (!pcode_escape_arguments(ctx))
		return false;
	ctx->flow_on = ctx->flow_wanted;
	ctx->fused_var = -1;
	size_t next_release = 0;
	pcode_t number = 0;
	while (ctx->pc < ctx->pcode_end) {
		pcode_t count;
		pcode_flow_note(ctx, PCODE_FLOW_INSN, (uint32_t)(ctx->pc - ctx->stream_start));
		pcode_read_instruction_header(ctx, &number, &count);
		if (number < PCODE_INSTRUCTION_MIN || number > PCODE_INSTRUCTION_MAX)
			pcode_damaged("pcode_generate_instructions(%s): invalid pcode %lld", pcode_function_name(ctx), (long long)number);
		while (ctx->releasing && next_release < ctx->releases.n &&
		       ctx->releases.p[next_release].insn == (uint32_t)(ctx->instr_start - ctx->stream_start))
			if (!pcode_free_var(ctx, (pcode_t)ctx->releases.p[next_release++].var))
				return false;
		pcode_t fused = ctx->fused_var;
		if (number != P_Free)
			ctx->fused_var = -1;
		if (!translate_one(ctx, number, fused))
			return false;
		if (ctx->pc != ctx->instr_end)
			mismatched_length(ctx, number, count);
		if (ctx->code.n > (1u << 30)) {
			pcode_report_error(ctx, ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "code size overflow");
			return false;
		}
	}
	ctx->flow_on = false;
	ctx->instr_end = ctx->pcode_end;
	ctx->instr_start = nullptr;
	// Code no path reaches may still end a module function's stream (the
	// flow check lets no path run off its end): an instruction that would
	// go on to the next, a label that a jump of that code names. The
	// interpreter and the code generator take every such successor and
	// target for an instruction of the function: there is one.
	if (ctx->flow_wanted && number != P_Return && number != P_Jmp)
		return gen_opcode(ctx, OPCODE_UNREACHABLE, 2);
	return true;
}

/* ---------------------------------------------------------------------- */
/* The build.                                                              */
/* ---------------------------------------------------------------------- */

// Widens the slot types to hold the flat sizes and the call shape after
// them (exec/ipret-shape.h), now that the local directory is complete.
bool room_for_call_shape(pcode_ctx *ctx)
{
	uint32_t n = ctx->n_slots ? ctx->n_slots : 1;
	void *t = mem_realloc(ctx->slot_types, ipret_slot_types_size(n, (uint32_t)ctx->ld.n, ctx->n_real_return_values), ctx->err);
	if (!t)
		return false;
	ctx->slot_types = static_cast<const struct type **>(t);
	return true;
}

// The function object around the translated code of a cache file: the code,
// variable flags, types, constant pool and line table stay in the loaded
// image; slot types, arguments and the local directory come from the pcode.
build_step build_from_cache(pcode_ctx *ctx, const module_designator *md, const function_designator *fd, const function_descriptor *c,
			    struct data **result)
{
	if (!room_for_call_shape(ctx))
		return STEP_FAIL;
	uint32_t *escapes = nullptr;
	if (profiling_escapes) {
		escapes = static_cast<uint32_t *>(mem_calloc((size_t)c->code_size * 4, ctx->err));
		if (!escapes)
			return STEP_FAIL;
	}
	size_t pool_start = data_function_constant_pool_offset((uint32_t)ctx->ld.n);
	struct data *fn = static_cast<struct data *>(mem_calign(pool_start + c->constant_pool_size, 16, ctx->err));
	if (!fn) {
		if (escapes)
			mem_free(escapes);
		return STEP_FAIL;
	}
	refcount_init(&fn->refcount_);
	fn->tag = DATA_TAG_function;
	data_function *f = da(fn, function);
	f->frame_slots = ctx->n_slots + FRAME_HEADER_SLOTS;
	f->n_bitmap_slots = (ctx->n_slots + 3) / 4;
	f->n_arguments = ctx->n_args_desc;
	f->n_return_values = ctx->n_real_return_values;
	f->code_size = c->code_size;
	f->code = c->code;
	f->slot_types = ctx->slot_types;
	ctx->slot_types = nullptr;
	f->variable_flags = c->variable_flags;
	f->args = ctx->args;
	ctx->args = nullptr;
	f->types_ptr = pointer_data(c->types);
	f->record_definition = ctx->record_def;
	f->module_designator = md;
	f->function_designator = fd;
	f->function_name = ctx->name;
	ctx->name = nullptr;
	f->lp_size = c->lp_size;
	f->lp = c->lp;
	u_function_set_codegen(fn, true);
	u_function_init_common(fn);
	const cache_descriptor *cd = u_save_find_cache_descriptor(md, fd);
	f->saved_cache = cd ? cd->saved_cache : nullptr;
	f->escape_data = escapes;
	// Whether the code calls is known only to the instruction loop.
	f->exact_stack = 0;
	f->is_saved = 1;
	f->constant_pool_size = c->constant_pool_size;
	f->local_directory_size = (uint32_t)ctx->ld.n;
	if (ctx->ld.n)
		memcpy(f->local_directory, ctx->ld.p, ctx->ld.n * sizeof(module_function *));
	if (c->constant_pool_size)
		memcpy(reinterpret_cast<char *>(fn) + pool_start, c->constant_pool, c->constant_pool_size);
	// Last: the call shape copies fields of f.
	u_ipret_fill_flat_sizes(f, ctx->returns_seen ? ctx->return_types.p : nullptr);
	u_ipret_prefetch_functions(fn);
	*result = fn;
	return STEP_OK;
}

build_step build_core(pcode_ctx *ctx, frame_s *fp, const code_t *ip, const module_designator *md,
		      const function_designator *fd, build_outcome *out, struct data **result)
{
	pcode_t h[PCODE_HDR_WORDS];
	for (auto &w : h)
		w = pcode_get_word(ctx);
	ctx->function_type = h[PCODE_HDR_FLAGS] & PCODE_FUNCTION_TYPE_MASK;
	if (!ctx->function_type)
		pcode_damaged("pcode_build_function_core: invalid function type %lld", (long long)ctx->function_type);
	ctx->n_local_types = (uint32_t)h[PCODE_HDR_N_LOCAL_TYPES];
	ctx->n_local_variables = (uint32_t)h[PCODE_HDR_N_LOCAL_VARIABLES];
	ctx->n_arguments = (uint32_t)h[PCODE_HDR_N_ARGUMENTS];
	ctx->n_return_values = (uint32_t)h[PCODE_HDR_N_RETURN_VALUES];
	ctx->n_real_return_values = (uint32_t)h[PCODE_HDR_N_REAL_RETURN_VALUES];
	ctx->n_labels = (uint32_t)h[PCODE_HDR_N_LABELS];
	if (ctx->n_arguments > ctx->n_local_variables)
		pcode_damaged("pcode_build_function_core: invalid ctx->n_arguments or ctx->n_local_variables");
	if (ctx->n_real_return_values > ctx->n_return_values)
		pcode_damaged("pcode_build_function_core: invalid n_real_return_values");
	// Every local type and variable takes at least one word.
	if (ctx->n_local_types > (size_t)(ctx->pcode_end - ctx->pc) || ctx->n_local_variables > (size_t)(ctx->pcode_end - ctx->pc))
		pcode_damaged("pcode_build_function_core: counts of local types or variables exceed the function");
	{
		uint8_t *name;
		if (!pcode_get_blob(ctx, &name, nullptr))
			return STEP_FAIL;
		ctx->name = reinterpret_cast<char *>(name);
	}
	for (pcode_t i = 0; i < h[PCODE_HDR_N_NESTED]; i++)
		pcode_skip(ctx, (uint32_t)pcode_get_word(ctx));

	build_step s = read_local_types(ctx, fp, ip, out);
	if (s != STEP_OK)
		return s;
	if (!read_variables(ctx))
		return STEP_FAIL;
	ctx->stream_start = ctx->pc;
	if (!assign_slots(ctx))
		return STEP_FAIL;
	if (!pcode_preload(ctx))
		return STEP_FAIL;

	// A function the cache file holds takes its translated code from there.
	const function_descriptor *cached = md ? u_save_find_function_descriptor(md, fd) : nullptr;
	if (cached && cached->n_slots != ctx->n_slots)
		cached = nullptr;	// the frame no longer fits: translate again
	if (cached)
		return build_from_cache(ctx, md, fd, cached, result);

	if (!alloc_array(ctx, reinterpret_cast<void **>(&ctx->labels), ctx->n_labels, sizeof(uint32_t)))
		return STEP_FAIL;
	memset(ctx->labels, 0xff, (size_t)ctx->n_labels * sizeof(uint32_t));
	if (!ctx->n_real_return_values) {
		if (ctx->function_type == PCODE_FUNCTION_TYPE_RECORD && !pcode_generate_record(ctx))
			return STEP_FAIL;
		if (!gen_opcode(ctx, OPCODE_UNREACHABLE, 2))
			return STEP_FAIL;
	} else {
		ctx->flow_wanted = md != nullptr;
		const pcode_t *stream = ctx->pc;
		uint8_t *flags = nullptr;
		if (md && !alloc_array(ctx, reinterpret_cast<void **>(&flags), ctx->n_slots, 4))
			return STEP_FAIL;
		if (flags && ctx->n_slots)
			memcpy(flags, ctx->variable_flags, (size_t)ctx->n_slots * 4);
		bool ok = pcode_generate_instructions(ctx) && (!md || pcode_flow_check(ctx));
		if (ok && (ctx->releases.n || ctx->return_owners.n)) {
			// Translated again from the start, with the releases the
			// pcode lacks.
			ctx->pc = stream;
			ctx->code.n = 0;
			ctx->fixups.n = 0;
			ctx->lines.n = 0;
			ctx->flow.n = 0;
			ctx->checkpoint = CHECKPOINT_FIRST;
			ctx->exact_stack = true;
			memset(ctx->labels, 0xff, (size_t)ctx->n_labels * sizeof(uint32_t));
			if (ctx->n_slots)
				memcpy(ctx->variable_flags, flags, (size_t)ctx->n_slots * 4);
			ctx->releasing = true;
			ok = pcode_generate_instructions(ctx) && pcode_flow_check(ctx);
		}
		if (flags)
			mem_free(flags);
		if (!ok)
			return STEP_FAIL;
	}
	// An instruction reading a pointer variable that no instruction writes
	// (and no argument fills) would follow whatever its frame slot holds:
	// such a module function is damaged, e.g. a result or argument word
	// turned into -1. (A flat variable's slot reads as a number with its
	// flag clear. Functions without a designator are the runtime's own.)
	for (uint32_t v = 0; md && v < ctx->n_local_variables; v++)
		if (ctx->vars[v].use == VAR_READ && !type_is_flat(ctx->vars[v].t))
			pcode_damaged("pcode_build_function_core(%s): variable %lu is read but never written", pcode_function_name(ctx),
				      (unsigned long)v);
	for (size_t i = 0; i < ctx->fixups.n; i++) {
		pcode_fixup fx = ctx->fixups.p[i];
		if (fx.label >= ctx->n_labels)
			pcode_damaged("pcode_build_function_core(%s): invalid label %lld", pcode_function_name(ctx), (long long)fx.label);
		uint32_t target = ctx->labels[fx.label];
		if (target == (uint32_t)-1)
			pcode_damaged("pcode_build_function_core(%s): label %lld was not defined", pcode_function_name(ctx), (long long)fx.label);
		code_t *c = &ctx->code.p[fx.position];
		uint32_t v = (c[0] | (uint32_t)c[1] << 16) + (target - fx.position) * 2;
		c[0] = (code_t)v;
		c[1] = (code_t)(v >> 16);
	}

	if (!room_for_call_shape(ctx))
		return STEP_FAIL;
	// function_types_data
	if (!mem_check_overflow(DATA_PAYLOAD_OFFSET + sizeof(data_function_types), ctx->types.n, sizeof(const type *), ctx->err))
		return STEP_FAIL;
	size_t tsize = DATA_PAYLOAD_OFFSET + sizeof(data_function_types) + ctx->types.n * sizeof(const type *);
	struct data *types = static_cast<struct data *>(mem_align(tsize, 4, ctx->err));
	if (!types)
		return STEP_FAIL;
	refcount_init(&types->refcount_);
	types->tag = DATA_TAG_function_types;
	da(types, function_types)->n_types = (uint32_t)ctx->types.n;
	if (ctx->types.n)
		memcpy(da(types, function_types)->types, ctx->types.p, ctx->types.n * sizeof(const type *));

	auto fail_types = [types]() {
		mem_free_aligned(types);
		return STEP_FAIL;
	};
	while (ctx->pool.n % 16)
		if (!ctx->pool.push(0, ctx->err))
			return fail_types();
	uint32_t *escapes = nullptr;
	if (profiling_escapes) {
		if (ctx->code.n >= 0x40000000) {
			pcode_report_error(ctx, ERROR_CLASS_OPERATION, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, "escape counters overflow");
			return fail_types();
		}
		escapes = static_cast<uint32_t *>(mem_calloc(ctx->code.n * 4, ctx->err));
		if (!escapes)
			return fail_types();
	}
	size_t pool_start = data_function_constant_pool_offset((uint32_t)ctx->ld.n);
	struct data *fn = static_cast<struct data *>(mem_calign(pool_start + ctx->pool.n, 16, ctx->err));
	if (!fn) {
		if (escapes)
			mem_free(escapes);
		return fail_types();
	}
	refcount_init(&fn->refcount_);
	fn->tag = DATA_TAG_function;
	data_function *f = da(fn, function);
	f->frame_slots = ctx->n_slots + FRAME_HEADER_SLOTS;
	f->n_bitmap_slots = (ctx->n_slots + 3) / 4;
	f->n_arguments = ctx->n_args_desc;
	f->n_return_values = ctx->n_real_return_values;
	f->code_size = (uint32_t)ctx->code.n;
	f->code = ctx->code.take();
	f->slot_types = ctx->slot_types;
	ctx->slot_types = nullptr;
	f->variable_flags = ctx->variable_flags;
	ctx->variable_flags = nullptr;
	f->args = ctx->args;
	ctx->args = nullptr;
	f->types_ptr = pointer_data(types);
	f->record_definition = ctx->record_def;
	f->module_designator = md;
	f->function_designator = fd;
	f->function_name = ctx->name;
	ctx->name = nullptr;
	f->lp_size = (uint32_t)ctx->lines.n;
	f->lp = ctx->lines.take();
	u_function_set_codegen(fn, md != nullptr);
	u_function_init_common(fn);
	if (md) {
		const cache_descriptor *cd = u_save_find_cache_descriptor(md, fd);
		f->saved_cache = cd ? cd->saved_cache : nullptr;
	}
	f->escape_data = escapes;
	f->exact_stack = ctx->exact_stack;
	f->constant_pool_size = (uint32_t)ctx->pool.n;
	f->local_directory_size = (uint32_t)ctx->ld.n;
	if (ctx->ld.n)
		memcpy(f->local_directory, ctx->ld.p, ctx->ld.n * sizeof(module_function *));
	if (ctx->pool.n)
		memcpy(reinterpret_cast<char *>(fn) + pool_start, ctx->pool.p, ctx->pool.n);
	// Last: the call shape copies fields of f.
	u_ipret_fill_flat_sizes(f, ctx->returns_seen ? ctx->return_types.p : nullptr);
	pcode_verify_function(fn);
	u_ipret_prefetch_functions(fn);
	*result = fn;
	return STEP_OK;
}

} // namespace

uintptr_t pcode_build_function_core(frame_t *fp, const code_t *ip, const pcode_t *words, size_t n_words,
				    const module_designator *md, const function_designator *fd, mayfail_t mayfail,
				    bool *parked, struct execution_control **ex)
{
	pcode_ctx ctx;
	pcode_ctx_init(&ctx);
	ctx.pc = words;
	ctx.pcode_end = words + n_words;
	ctx.instr_end = ctx.pcode_end;
	ctx.err = mayfail;
	ctx.no_frame = !fp;
	*parked = false;
	*ex = nullptr;
	build_outcome out{ 0, nullptr };
	struct data *fn = nullptr;
	build_step s = build_core(&ctx, fp, ip, md, fd, &out, &fn);
	pcode_ctx_done(&ctx);
	switch (s) {
	case STEP_OK:
		return pointer_data(fn);
	case STEP_RESULT:
		return out.result;
	case STEP_PARKED:
		*parked = true;
		*ex = out.ex;
		return 0;
	default:
		return 0;
	}
}

void *pcode_build_function(frame_t *fp, const code_t *ip, const pcode_t *words, size_t n_words,
			   const module_designator *md, const function_designator *fd)
{
	error_value err;
	bool parked;
	struct execution_control *ex;
	pointer_t r = pcode_build_function_core(fp, ip, words, n_words, md, fd, &err, &parked, &ex);
	if (parked)
		return ex;
	if (!r)
		r = u_pointer_error(err, fp, ip, file_line);
	return u_function_return(fp, r);
}
