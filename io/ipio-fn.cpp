// I/O operations of the compiler and library: deep evaluation and the
// opaque function pointers of loaded functions.
#include <cstring>

#include "base/mem_al.h"
#include "base/tree.h"
#include "data/array.h"
#include "data/type.h"
#include "io/ipio.h"
#include "io/offload.h"
#include "os/thread.h"

namespace {

/* ---------------------------------------------------------------------- */
/* The function pointers handed out.                                       */
/* ---------------------------------------------------------------------- */

// A program gives function pointers back as plain numbers; only numbers
// this runtime handed out are taken for addresses.
struct pointer_node {
	// This has to stay the first member: the tree links entries, and both find_pointer and
	// io_fn_done cast an entry straight back to its node.
	tree_entry entry;
	uintptr_t address;
};

// Guards the tree. A link and side found under it go stale once it is released, because another
// thread may insert meanwhile.
mutex pointers_mutex;
tree pointers;

// Walks the tree by address, with larger addresses under child 1. On a hit it returns the node and
// leaves link and side unset; on a miss it returns null and they name the empty place where a node
// for this address belongs. The caller holds pointers_mutex.
pointer_node *find_pointer(uintptr_t address, tree_entry ***link, uint8_t *side)
{
	tree_entry **l = &pointers.root;
	uint8_t s = TREE_ROOT;
	while (*l) {
		auto *n = reinterpret_cast<pointer_node *>(*l);
		if (n->address == address)
			return n;
		s = address > n->address;
		l = &(*l)->children[s];
	}
	*link = l;
	*side = s;
	return nullptr;
}

// The pointer of a registry record: the address of its function word.
bool hand_out_pointer(struct module_function *mf, uint64_t *out, mayfail_t mayfail)
{
	uintptr_t address = reinterpret_cast<uintptr_t>(&mf->function);
	*out = address;
	tree_entry **link;
	uint8_t side;
	mutex_lock(&pointers_mutex);
	// Handing out the same record again finds its node here, so repeated calls add nothing to the
	// tree.
	bool known = find_pointer(address, &link, &side);
	mutex_unlock(&pointers_mutex);
	if (known)
		return true;
	// The node is allocated with the mutex released, so a slow allocation holds up no other
	// thread.
	auto *n = static_cast<pointer_node *>(mem_alloc(sizeof(pointer_node), mayfail));
	if (!n)
		return false;
	n->address = address;
	mutex_lock(&pointers_mutex);
	// Looked up a second time because another thread may have added the same address during the
	// allocation; then the spare node is freed. This search also renews link and side for the
	// insertion.
	if (find_pointer(address, &link, &side))
		mem_free(n);
	else
		tree_insert_after_find_impl(&n->entry, side, link);
	mutex_unlock(&pointers_mutex);
	return true;
}

bool pointer_was_handed_out(uint64_t value)
{
	// Tested before the cast, which could drop the upper half: with a 32-bit uintptr_t,
	// 0x100001000 would turn into 0x1000 and might match a node.
	if (value >> 32)
		return false;
	tree_entry **link;
	uint8_t side;
	mutex_lock(&pointers_mutex);
	bool known = find_pointer((uintptr_t)value, &link, &side);
	mutex_unlock(&pointers_mutex);
	return known;
}

/* ---------------------------------------------------------------------- */
/* Operand helpers.                                                        */
/* ---------------------------------------------------------------------- */

void *raise(io_ctx *ctx, error_value err, const char *message = nullptr)
{
	// Returns the exception status so that a handler can raise and leave in one statement.
	io_raise(ctx, err, true, message);
	return IO_STATUS_EXCEPTION;
}

}

void io_fn_init(void)
{
	mutex_init(&pointers_mutex);
	tree_init(&pointers);
}

void io_fn_done(void)
{
	// Freeing the entry frees the whole node, since the entry lies at its start. The mutex is
	// destroyed last, and no lookup may run by then.
	while (!tree_is_empty(&pointers)) {
		tree_entry *e = tree_first(&pointers);
		tree_delete(e);
		mem_free(e);
	}
	mutex_done(&pointers_mutex);
}

/* ---------------------------------------------------------------------- */
/* Deep evaluation.                                                        */
/* ---------------------------------------------------------------------- */

void *io_deep_eval_handler(io_ctx *ctx)
{
	return io_deep_eval(ctx, "0", true);
}

void *io_deep_eval_copy_handler(io_ctx *ctx)
{
	void *st = io_deep_eval(ctx, "0", false);
	// Any other status, such as a parked evaluation or an exception, goes back unchanged and
	// leaves the output untouched.
	if (st != IO_STATUS_DONE)
		return st;
	uint32_t in = io_input(ctx, 0), out = io_output(ctx, 0);
	// The output is expected empty; whatever it held is released rather
	// than lost, and the same slot already holds the evaluated value.
	if (in != out) {
		frame_clear_slot(ctx->frame, out);
		u_ipret_copy_variable(ctx->frame, in, ctx->frame, out, false);
	}
	return IO_STATUS_DONE;
}

/* ---------------------------------------------------------------------- */
/* Function pointers.                                                      */
/* ---------------------------------------------------------------------- */

void *io_get_function_ptr_handler(io_ctx *ctx)
{
	struct data *ref = io_slot_data(ctx, io_input(ctx, 0), "io_get_function_ptr_handler");
	if (da_tag(ref) != DATA_TAG_function_reference)
		internal(file_line, "io_get_function_ptr_handler: the input is not a function reference");
	if (da(ref, function_reference)->is_indirect)
		internal(file_line, "io_get_function_ptr_handler: the reference is not direct");
	uint64_t v;
	if (!hand_out_pointer(da(ref, function_reference)->u.direct, &v, &ctx->error))
		return io_raise_ctx_error(ctx);
	io_store_int64(ctx, io_output(ctx, 0), v);
	return IO_STATUS_DONE;
}

void *io_function_reference_list_handler(io_ctx *ctx)
{
	void *st;
	int64_t v;
	const mpint *m;
	if (!io_get_int64(ctx, io_input(ctx, 0), &v, &m))
		return IO_STATUS_EXCEPTION;
	// A non-null m means the number came as a big integer, which cannot be an address from the
	// tree. The check must precede the cast below, whose result is dereferenced.
	if (m || !pointer_was_handed_out((uint64_t)v))
		return raise(ctx, IO_ERROR_INVALID_OPERATION, "invalid function pointer");
	// The number is the address of a record's function word, exactly what hand_out_pointer gave
	// out.
	auto *word = reinterpret_cast<pointer_t *>((uintptr_t)v);
	struct data *fn = nullptr;
	struct thunk *ex = nullptr;
	st = io_follow_function(ctx->frame, ctx->ip, word, &fn, &ex);
	if (st == IO_STATUS_EXCEPTION) {
		io_store_exception(ctx, ex);
		return IO_STATUS_EXCEPTION;
	}
	// The function may not be available yet; the status is passed on before any array is
	// allocated.
	if (st != IO_STATUS_DONE)
		return st;
	uint32_t n = da(fn, function)->local_directory_size;
	struct data *a = u_data_alloc_array_flat_mayfail(type_get_fixed(3, true), n, n, false, &ctx->error, file_line);
	if (!a)
		return io_raise_ctx_error(ctx);
	auto *entries = reinterpret_cast<uint64_t *>(da_array_flat(a));
	// Each entry is registered as it is written, so the program can pass any of them back to this
	// operation. If one fails, the array is released, while addresses already registered stay in
	// the tree.
	for (uint32_t i = 0; i < n; i++) {
		if (!hand_out_pointer(da(fn, function)->local_directory[i], &entries[i], &ctx->error)) {
			data_dereference(a);
			return io_raise_ctx_error(ctx);
		}
	}
	io_store_pointer(ctx, io_output(ctx, 0), pointer_data(a));
	return IO_STATUS_DONE;
}

