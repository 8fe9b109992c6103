// Small Vesk functions that the runtime writes as pcode itself: operators,
// exception queries, array, record and option operations on lazy operands.
#include <cstring>
#include <initializer_list>

#include "base/mem_al.h"
#include "base/tree.h"
#include "data/data.h"
#include "data/type.h"
#include "exec/ipfn.h"
#include "exec/opcode.h"
#include "load/funct.h"
#include "load/md.h"
#include "load/module.h"
#include "load/pcode.h"
#include "os/addrlock.h"
#include "os/thread.h"

namespace {

// Hands out registry records for small operations and writes the pcode behind each. A find
// function picks a cache cell and parameters, and pcode_find_internal_function loads the record
// whose internal designator holds a builder number and those parameters. The builder at that
// number in u_pcode_build_internal_functions gets the designators in words[0] and words[1] and the
// parameters from words[2] on, then lays out the words between begin and finish. The cells are
// shared between threads, so u_pcode_init has to run before the first find and u_pcode_done after
// the last.
constexpr pcode_t T_UNKNOWN = PCODE_TYPE_UNKNOWN, T_BOOL = PCODE_TYPE_BOOL, T_INT = PCODE_TYPE_INT;

// The builders, in the order of the numbers that internal functions'
// designators give: X(name, builder). The number of each is BUILD_<name>.
#define PCODE_BUILDERS(X) \
	X(OP, pcode_build_op_function) \
	X(IS_EXCEPTION, pcode_build_is_exception_function) \
	X(GET_EXCEPTION, pcode_build_get_exception_function) \
	X(ARRAY_LOAD, pcode_build_array_load_function) \
	X(ARRAY_LEN, pcode_build_array_len_function) \
	X(ARRAY_LEN_GREATER_THAN, pcode_build_array_len_greater_than_function) \
	X(ARRAY_SUB, pcode_build_array_sub_function) \
	X(ARRAY_SKIP, pcode_build_array_skip_function) \
	X(ARRAY_APPEND, pcode_build_array_append_function) \
	X(OPTION_ORD, pcode_build_option_ord_function) \
	X(RECORD_OPTION_LOAD, pcode_build_record_option_load_function)

// The enum and the callback table both expand PCODE_BUILDERS, so a BUILD_ number is also its
// builder's index in the table. A new builder needs one line there and nothing else to keep the
// two in step.
#define PCODE_BUILDER_ENUM_(name, builder) BUILD_##name,
enum internal_builder : pcode_t {
	PCODE_BUILDERS(PCODE_BUILDER_ENUM_)
};

// The words of one built function.
struct pwords {
	// A builder must stay within these 64 words. The longest function here, array sub, takes 55.
	pcode_t w[64];
	size_t n = 0;
	void put(std::initializer_list<pcode_t> l)
	{
		for (pcode_t x : l)
			w[n++] = x;
	}
};

// Header, variables and arguments; the body follows, then the return.
void begin(pwords &p, const std::initializer_list<pcode_t> &types, pcode_t n_args)
{
	pcode_t v = (pcode_t)types.size();
	// The fifth and sixth header words carry the variable and argument counts. The prologue takes
	// 10 + 5 * v + 2 + n_args words: with two variables and one argument, 10 + 10 + 2 + 1 = 23.
	p.put({1, 2, 0, 0, v, n_args, 1, 1, 0, 0});
	pcode_t i = 0;
	for (pcode_t t : types) {
		p.put({t, t, i, 0, 0});
		i++;
	}
	// The arguments are variables 0 to n_args - 1, so a builder lists its operands' types first
	// and the result's type last.
	p.put({P_Args, n_args});
	for (pcode_t a = 0; a < n_args; a++)
		p.put({a});
}

// Returns the last variable, v - 1, as the single result. words[0] and words[1] carry the two
// designators as pointers.
void *finish(pwords &p, pcode_t v, size_t expect, const char *name, frame_s *fp, const code_t *ip, const uint32_t *words)
{
	p.put({P_Return, 2, 1, v - 1});
	// The expected length catches a body edited without its count: is_exception has 23 words of
	// prologue, 9 of body and 4 of return, which makes 36. Zero turns the check off for builders
	// whose length varies.
	if (expect && p.n != expect)
		internal(file_line, "%s: array size mismatch: %llu != %llu", name, (unsigned long long)p.n, (unsigned long long)expect);
	return pcode_build_function(fp, ip, p.w, p.n, (const module_designator *)(uintptr_t)words[0],
				    (const function_designator *)(uintptr_t)words[1]);
}

void *pcode_build_op_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pcode_t src = (pcode_t)words[2], dst = (pcode_t)words[3], op = (pcode_t)words[4], shape = (pcode_t)words[5];
	// Bit 0 of shape means one operand and wins over bit 1, which means two; with neither set
	// there are three. The result adds one more variable.
	pcode_t v = shape & 1 ? 2 : shape & 2 ? 3 : 4;
	pwords p;
	if (v == 2)
		begin(p, {src, dst}, 1);
	else if (v == 3)
		begin(p, {src, src, dst}, 2);
	else
		begin(p, {src, src, src, dst}, 3);
	// An instruction is its number, the count of operand words after it, then those words. The 4
	// here covers op, the destination v - 1, 0x11 and variable 0.
	if (v == 2)
		p.put({P_UnaryOp, 4, op, v - 1, 0x11, 0});
	else if (v == 3)
		p.put({P_BinaryOp, 6, op, v - 1, 0x11, 0, 1, 1});
	else
		p.put({P_TernaryOp, 8, op, v - 1, 0x11, 0, 1, 1, 1, 2});
	// The 4 added is the return that finish has yet to append. The ternary form is the longest: 35
	// words of prologue, 10 of body and 4 of return give exactly 49.
	if (p.n + 4 > 49)
		internal(file_line, "pcode_build_op_function: array overflow: %lld > %lld, src_type %lld, dest_type %lld, op %lld",
			 (long long)p.n + 4, 49LL, (long long)src, (long long)dst, (long long)op);
	return finish(p, v, 0, "pcode_build_op_function", fp, ip, words);
}

void *pcode_build_is_exception_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_BOOL}, 1);
	// Variable 0 is released by its own P_Free once the query has read it, before the return.
	p.put({P_UnaryOp, 4, Op_Is_Exception, 1, 0x11, 0, P_Free, 1, 0});
	return finish(p, 2, 36, "pcode_build_is_exception_function", fp, ip, words);
}

void *pcode_build_get_exception_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_INT}, 1);
	// The parameter is added to Op_Exception_Class, so the operators that it selects must have
	// consecutive numbers in the order of the cells in get_exception_cells.
	p.put({P_UnaryOp, 4, Op_Exception_Class + (pcode_t)words[2], 1, 0x11, 0, P_Free, 1, 0});
	return finish(p, 2, 36, "pcode_build_get_exception_function", fp, ip, words);
}

void *pcode_build_array_load_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	// The array and the loaded element are both T_UNKNOWN, so one function serves every element
	// type; only the index has a fixed type.
	begin(p, {T_UNKNOWN, T_INT, T_UNKNOWN}, 2);
	p.put({P_Array_Load, 4, 2, 2, 0, 1, P_Free, 1, 0, P_Free, 1, 1});
	return finish(p, 3, 45, "pcode_build_array_load_function", fp, ip, words);
}

void *pcode_build_array_len_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_INT}, 1);
	// Both instructions take the same operands, so the length is 35 whichever the parameter picks.
	p.put({words[2] ? P_Array_Len_Variant : P_Array_Len, 3, 1, 0, 2, P_Free, 1, 0});
	return finish(p, 2, 35, "pcode_build_array_len_function", fp, ip, words);
}

void *pcode_build_array_len_greater_than_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_INT, T_BOOL}, 2);
	p.put({P_Array_Len_Greater_Than, 4, 2, 0, 1, 2, P_Free, 1, 0, P_Free, 1, 1});
	return finish(p, 3, 45, "pcode_build_array_len_greater_than_function", fp, ip, words);
}

void *pcode_build_array_sub_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	// Variable 0 is the array, 1 and 2 are the integer operands and 3 is the result; the three
	// operands are each freed after the operation.
	begin(p, {T_UNKNOWN, T_INT, T_INT, T_UNKNOWN}, 3);
	p.put({P_Array_Sub, 5, 3, 2, 0, 1, 2, P_Free, 1, 0, P_Free, 1, 1, P_Free, 1, 2});
	return finish(p, 4, 55, "pcode_build_array_sub_function", fp, ip, words);
}

void *pcode_build_array_skip_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_INT, T_UNKNOWN}, 2);
	p.put({P_Array_Skip, 4, 2, 2, 0, 1, P_Free, 1, 0, P_Free, 1, 1});
	return finish(p, 3, 45, "pcode_build_array_skip_function", fp, ip, words);
}

void *pcode_build_array_append_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_UNKNOWN, T_UNKNOWN}, 2);
	// Only variable 0 is evaluated first. Unlike the other array builders this one adds no P_Free,
	// so the length is 29 + 3 + 7 + 4 = 43.
	p.put({P_Eval, 1, 0, P_Array_Append, 5, 2, 1, 0, 1, 1});
	return finish(p, 3, 43, "pcode_build_array_append_function", fp, ip, words);
}

void *pcode_build_option_ord_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	pwords p;
	begin(p, {T_UNKNOWN, T_INT}, 1);
	// The option is evaluated before its ordinal is taken and freed after it: 23 + 3 + 4 + 3 + 4 =
	// 37 words.
	p.put({P_Eval, 1, 0, P_Option_Ord, 2, 1, 0, P_Free, 1, 0});
	return finish(p, 2, 37, "pcode_build_option_ord_function", fp, ip, words);
}

// Serves three operations on one operand: 0 loads a record slot, 1 loads an option's value, 2
// tests an option and is the one with a T_BOOL result.
void *pcode_build_record_option_load_function(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	uint32_t op = words[2];
	pcode_t index = (pcode_t)words[3];
	pwords p;
	// Rejecting values above 2 here lets the last else below stand for 2 alone.
	if (op > 2)
		internal(file_line, "pcode_build_record_option_load_function: invalid operation %llu", (unsigned long long)op);
	begin(p, {T_UNKNOWN, op == 2 ? T_BOOL : T_UNKNOWN}, 1);
	if (op == 0)
		p.put({P_Record_Load_Slot, 3, 1, 0, index});
	else if (op == 1)
		p.put({P_Option_Load, 4, 1, 2, 0, index});
	else
		p.put({P_Eval, 1, 0, P_Option_Test, 3, 1, 0, index});
	p.put({P_Free, 1, 0});
	// The bodies differ in length, so the expected count does too. For operation 2 it is 23 for
	// the prologue, 3 + 5 for evaluation and test, 3 for the free and 4 for the return, 38 in all.
	return finish(p, 2, op == 0 ? 35 : op == 1 ? 36 : 38, "pcode_build_record_option_load_function", fp, ip, words);
}

/* ---------------------------------------------------------------------- */
/* The caches of registry records.                                         */
/* ---------------------------------------------------------------------- */

// One cell per operation that has an operator function: those before move
// (the binary operations, their `_const` forms and the unary ones; the
// ternary ones too in the REAL block).
constexpr unsigned FIXED_ROW = OPCODE_FIXED_OP_move, INT_ROW = OPCODE_INT_OP_move, REAL_ROW = OPCODE_REAL_OP_move,
		   BOOL_ROW = OPCODE_BOOL_OP_move;

struct module_function *op_fixed[4][FIXED_ROW];
struct module_function *op_int[4][INT_ROW];
struct module_function *op_real[4][REAL_ROW];
struct module_function *op_bool[BOOL_ROW];
struct module_function *is_exception_cell;
struct module_function *get_exception_cells[3];
struct module_function *array_load_cell, *array_len_greater_than_cell, *array_sub_cell, *array_skip_cell,
	*array_append_cell, *option_ord_cell;
struct module_function *array_len_cells[2];

// entry has to stay the first member: rol_find casts a tree_entry pointer to the node, and
// u_pcode_done frees the node through it.
struct rol_node {
	tree_entry entry;
	uint8_t operation;
	int32_t index;
	// Null in a new node; pcode_find_internal_function fills it under cell_lock, not under
	// tree_lock.
	struct module_function *cell;
};
tree rol_tree;

// cell_lock guards the contents of the cells, including those inside tree nodes, and tree_lock
// guards the shape of rol_tree. The two are never held together, so they need no locking order.
rwlock_per_thread cell_lock, tree_lock;
tls_key_t cell_key, tree_key;

// The callback receives only the entry and not the key, so each lock needs a setter of its own.
void cell_setter(void *e)
{
	tls_set__position(&cell_key, e, file_line);
}

void tree_setter(void *e)
{
	tls_set__position(&tree_key, e, file_line);
}

// Returns the record cached in *cell, loading it on first use. The load runs with no lock held, so
// two threads may both load; the recheck under the write lock keeps the first pointer stored, and
// both threads return that one.
struct module_function *pcode_find_internal_function(struct module_function **cell, internal_builder builder, size_t n, const pcode_t *params)
{
	rwlock_lock_read(&cell_lock, &cell_key, cell_setter);
	struct module_function *r = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
	rwlock_unlock_read(&cell_lock, &cell_key);
	if (r)
		return r;
	function_designator *fd = function_designator_alloc_internal(builder, n, MAYFAIL_SILENT);
	if (fd) {
		for (size_t i = 0; i < n; i++)
			fd->entries[1 + i] = params[i];
		r = u_module_load_function(module_designator_internal, fd, MAYFAIL_SILENT);
		function_designator_free(fd);
	}
	if (!r)
		r = &u_out_of_memory_ptr;
	rwlock_lock_write(&cell_lock);
	if (!*cell)
		__atomic_store_n(cell, r, __ATOMIC_RELEASE);
	r = *cell;
	rwlock_unlock_write(&cell_lock);
	return r;
}

}

#define PCODE_BUILDER_ROW_(name, builder) builder,
const internal_callback u_pcode_build_internal_functions[] = {
	PCODE_BUILDERS(PCODE_BUILDER_ROW_)
};
const size_t u_pcode_build_internal_functions_n = sizeof u_pcode_build_internal_functions / sizeof u_pcode_build_internal_functions[0];

struct module_function *u_pcode_find_op_function(const struct type *src, const struct type *dst, unsigned opcode, unsigned shape)
{
	// Bit 3 of shape says that the opcode belongs to the destination's type, so the row must come
	// from that type's tag.
	unsigned tag = (shape & 8 ? dst : src)->tag;
	struct module_function **cell;
	if (TYPE_TAG_IS_FIXED(tag)) {
		// Two neighbouring tags share a row: tags 4 and 5 both use row 2, with 2 *
		// OPCODE_FIXED_TYPE_MULT taken off the opcode.
		cell = &op_fixed[tag / 2][opcode - (tag / 2) * OPCODE_FIXED_TYPE_MULT];
	} else if (TYPE_TAG_IS_INT(tag)) {
		unsigned k = opcode - OPCODE_INT_OP - (tag - TYPE_TAG_INT) * OPCODE_INT_TYPE_MULT;
		if (k >= OPCODE_INT_OP_C && k < 2 * OPCODE_INT_OP_C)
			k -= OPCODE_INT_OP_C;
		cell = &op_int[tag - TYPE_TAG_INT][k];
	} else if (TYPE_TAG_IS_REAL(tag)) {
		cell = &op_real[tag - TYPE_TAG_REAL][opcode - OPCODE_REAL_OP - (tag - TYPE_TAG_REAL) * OPCODE_REAL_TYPE_MULT];
	} else {
		cell = &op_bool[opcode - OPCODE_BOOL_OP];
	}
	// The order must match the reads of words[2] to words[5] in pcode_build_op_function.
	pcode_t params[4] = {type_to_pcode(src), type_to_pcode(dst), (pcode_t)opcode + PCODE_OP_RAW_BASE, (pcode_t)shape};
	return pcode_find_internal_function(cell, BUILD_OP, 4, params);
}

struct module_function *u_pcode_find_is_exception(void)
{
	return pcode_find_internal_function(&is_exception_cell, BUILD_IS_EXCEPTION, 0, nullptr);
}

// k must be below 3: it indexes get_exception_cells unchecked and becomes the builder's parameter.
struct module_function *u_pcode_find_get_exception(unsigned k)
{
	pcode_t p = (pcode_t)k;
	return pcode_find_internal_function(&get_exception_cells[k], BUILD_GET_EXCEPTION, 1, &p);
}

struct module_function *u_pcode_find_array_load_function(void)
{
	return pcode_find_internal_function(&array_load_cell, BUILD_ARRAY_LOAD, 0, nullptr);
}

struct module_function *u_pcode_find_array_len_function(unsigned p)
{
	// Any nonzero p becomes 1, so it is a valid cell index and equal requests give equal
	// designators.
	pcode_t v = p ? 1 : 0;
	return pcode_find_internal_function(&array_len_cells[v], BUILD_ARRAY_LEN, 1, &v);
}

struct module_function *u_pcode_find_array_len_greater_than_function(void)
{
	return pcode_find_internal_function(&array_len_greater_than_cell, BUILD_ARRAY_LEN_GREATER_THAN, 0, nullptr);
}

struct module_function *u_pcode_find_array_sub_function(void)
{
	return pcode_find_internal_function(&array_sub_cell, BUILD_ARRAY_SUB, 0, nullptr);
}

struct module_function *u_pcode_find_array_skip_function(void)
{
	return pcode_find_internal_function(&array_skip_cell, BUILD_ARRAY_SKIP, 0, nullptr);
}

struct module_function *u_pcode_find_array_append_function(void)
{
	return pcode_find_internal_function(&array_append_cell, BUILD_ARRAY_APPEND, 0, nullptr);
}

struct module_function *u_pcode_find_option_ord_function(void)
{
	return pcode_find_internal_function(&option_ord_cell, BUILD_OPTION_ORD, 0, nullptr);
}

namespace {

// Searches by operation first, then by index; the caller holds tree_lock. On a miss it returns
// null and sets link and side to the place for a new node: with only (1, 5) in the tree, a search
// for (1, 7) ends at that node's children[1]. On a hit link and side stay unset.
rol_node *rol_find(uint8_t op, int32_t index, tree_entry ***link, uint8_t *side)
{
	tree_entry **l = &rol_tree.root;
	uint8_t s = TREE_ROOT;
	while (*l) {
		auto *n = reinterpret_cast<rol_node *>(*l);
		int c = op != n->operation ? (op < n->operation ? -1 : 1) : index != n->index ? (index < n->index ? -1 : 1) : 0;
		if (!c)
			return n;
		s = c > 0;
		l = &(*l)->children[s];
	}
	*link = l;
	*side = s;
	return nullptr;
}

}

struct module_function *u_pcode_find_record_option_load_function(uint8_t operation, uint32_t index)
{
	// The tree stores the index as int32_t, so values from 2^31 up are turned away before the cast
	// could make them negative.
	if (index & 0x80000000u)
		return &u_out_of_memory_ptr;
	tree_entry **link;
	uint8_t side;
	rwlock_lock_read(&tree_lock, &tree_key, tree_setter);
	rol_node *n = rol_find(operation, (int32_t)index, &link, &side);
	rwlock_unlock_read(&tree_lock, &tree_key);
	if (!n) {
		rwlock_lock_write(&tree_lock);
		// Another thread may have inserted the node, or changed the tree, between the two locks.
		// The search is repeated so that link and side are valid for the insertion below.
		n = rol_find(operation, (int32_t)index, &link, &side);
		if (!n) {
			n = (rol_node *)mem_alloc(sizeof(rol_node), MAYFAIL_SILENT);
			if (!n) {
				rwlock_unlock_write(&tree_lock);
				return &u_out_of_memory_ptr;
			}
			n->operation = operation;
			n->index = (int32_t)index;
			n->cell = nullptr;
			tree_insert_after_find_impl(&n->entry, side, link);
		}
		rwlock_unlock_write(&tree_lock);
	}
	pcode_t params[2] = {operation, (pcode_t)index};
	// The node can be used after tree_lock is released because nodes are freed only in
	// u_pcode_done.
	return pcode_find_internal_function(&n->cell, BUILD_RECORD_OPTION_LOAD, 2, params);
}

void u_pcode_init(void)
{
	memset(op_fixed, 0, sizeof op_fixed);
	memset(op_int, 0, sizeof op_int);
	memset(op_real, 0, sizeof op_real);
	memset(op_bool, 0, sizeof op_bool);
	is_exception_cell = nullptr;
	memset(get_exception_cells, 0, sizeof get_exception_cells);
	array_load_cell = array_len_greater_than_cell = array_sub_cell = array_skip_cell = array_append_cell = option_ord_cell = nullptr;
	memset(array_len_cells, 0, sizeof array_len_cells);
	tree_init(&rol_tree);
	rwlock_init(&cell_lock, &cell_key, cell_setter);
	rwlock_init(&tree_lock, &tree_key, tree_setter);
}

// Walks the tree without a lock, so no other thread may still be in a find function. It frees the
// nodes, but not the records that the cells point to.
void u_pcode_done(void)
{
	while (!tree_is_empty(&rol_tree)) {
		tree_entry *e = tree_first(&rol_tree);
		tree_delete(e);
		mem_free(e);
	}
	rwlock_done(&tree_lock, &tree_key, file_line);
	rwlock_done(&cell_lock, &cell_key, file_line);
}
