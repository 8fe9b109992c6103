// The module registry.
#include "load/module.h"

#include <cstring>

#include "base/mem_al.h"
#include "base/tree.h"
#include "data/array.h"
#include "data/type.h"
#include "io/profile.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/ipio-load.h"
#include "load/pcode.h"
#include "load/save.h"
#include "os/addrlock.h"
#include "os/thread.h"

// Keeps one record per named function in a tree of modules, each holding a tree of its functions,
// and hands out addresses inside those records as handles. A lookup that misses creates the record
// and decides where its code comes from: a runtime builder, the built-in pcode, or a call of the
// compiler, set up as a thunk rather than run at once. Lookups share registry_lock, and records
// stay in place until shutdown. Initialisation must come before any lookup; the finishing pass
// then passes evaluated functions to the save code, and shutdown collects profiles and releases
// everything.
struct module_function *u_start_fn;
struct module_function *optimizer_fn;
struct module_function *parser_fn;
struct module_function *specialize_fn;
struct load_hooks load_hooks;

namespace {

// The tree entry must stay first, because entry_of casts its address to the record. The designator
// must stay last, because its words run past the end of the struct. A record may not be moved,
// since its mf points at its own fd and callers hold the address of pub.
struct function_record {
	tree_entry entry;
	module_function_public pub;
	function_designator fd;		// embedded copy; entries follow
};

// Has the same layout rules as function_record. The records in functions point at md, so a module
// must outlive them.
struct loaded_module {
	tree_entry entry;
	tree functions;
	module_designator md;		// embedded copy; the name follows
};

tree modules;
rwlock_per_thread registry_lock;
tls_key_t registry_key;

// The lock calls this to store its per-thread state under registry_key.
void registry_setter(void *e)
{
	tls_set__position(&registry_key, e, file_line);
}

template <typename T>
T *entry_of(tree_entry *e)
{
	return reinterpret_cast<T *>(e);
}

// Finds a module; on a miss *link and *side tell where it belongs.
loaded_module *find_module(const module_designator *md, tree_entry ***link, uint8_t *side)
{
	tree_entry **l = &modules.root;
	uint8_t s = TREE_ROOT;
	while (*l) {
		loaded_module *m = entry_of<loaded_module>(*l);
		int c = module_designator_compare(md, &m->md);
		if (!c)
			return m;
		// Smaller keys go to child 0 and larger ones to child 1. If the tree is empty the loop
		// never runs and side stays TREE_ROOT.
		s = c > 0;
		l = &(*l)->children[s];
	}
	*link = l;
	*side = s;
	return nullptr;
}

function_record *find_function(loaded_module *m, const function_designator *fd, tree_entry ***link, uint8_t *side)
{
	tree_entry **l = &m->functions.root;
	uint8_t s = TREE_ROOT;
	while (*l) {
		function_record *f = entry_of<function_record>(*l);
		int c = function_designator_compare(fd, &f->fd);
		if (!c)
			return f;
		s = c > 0;
		l = &(*l)->children[s];
	}
	*link = l;
	*side = s;
	return nullptr;
}

// A flat argument of a compiler call.
bool fill_flat(struct data *ref, uint32_t i, const struct type *t, const void *v)
{
	u_data_fill_function_reference_flat(ref, i, t, (const unsigned char *)v);
	return true;
}

bool fill_array(struct data *ref, uint32_t i, const struct type *t, const void *mem, size_t n, mayfail_t mayfail)
{
	struct data *a = u_array_from_flat_mem(t, (const unsigned char *)mem, n, mayfail);
	// On failure the slot keeps the zero that the caller stored beforehand.
	if (!a)
		return false;
	u_data_fill_function_reference(ref, i, pointer_data(a));
	return true;
}

// A not yet evaluated call of the compiler that produces the function's pcode
// (mode 0 parse, 1 optimise, 2 specialise), or an exception pointer.
pointer_t module_create_optimizer_reference(loaded_module *m, const function_designator *fd, int mode)
{
	struct module_function *callee;
	switch (mode) {
	case 0:
		callee = parser_fn;
		break;
	case 1:
		callee = optimizer_fn;
		break;
	case 2:
		callee = specialize_fn;
		break;
	default:
		internal(file_line, "module_create_optimizer_reference: invalid mode");
	}
	// The path index and the entries are passed to the compiler as signed integers, so values that
	// would turn negative are refused. Errors come back as exception pointers, which lets the
	// record be completed anyway.
	if ((int32_t)m->md.path_idx < 0)
		return u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), nullptr, nullptr, file_line);
	for (uint32_t i = 0; i < fd->n_entries; i++)
		if (fd->entries[i] < 0)
			return u_pointer_error(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), nullptr, nullptr, file_line);
	error_value err;
	uint32_t n_args = mode == 2 ? 5 : 4;
	struct data *ref = u_data_alloc_function_reference_mayfail(n_args, &err, file_line);
	if (!ref)
		return u_pointer_error(err, nullptr, nullptr, file_line);
	da(ref, function_reference)->u.direct = callee;
	da(ref, function_reference)->is_indirect = 0;
	// Every slot is cleared before the first step that can fail, because the error path below
	// releases the reference while some arguments may still be unset.
	for (uint32_t i = 0; i < n_args; i++)
		u_data_fill_function_reference(ref, i, 0);
	int32_t path = (int32_t)m->md.path_idx;
	// Uses the same two bits as the pcode designator: 1 for flag_1, 2 for flag_2, 3 for both.
	uint8_t flags = (uint8_t)(m->md.flag_2 * 2 + m->md.flag_1);
	// The chain stops at the first failure, so err describes that one. The fifth argument exists
	// only in mode 2, matching n_args.
	bool ok = fill_flat(ref, 0, type_get_int(2), &path) &&
		  fill_array(ref, 1, type_get_fixed(0, true), m->md.name, m->md.name_len, &err) &&
		  fill_flat(ref, 2, type_get_fixed(0, true), &flags) &&
		  fill_array(ref, 3, type_get_int(2), fd->entries, fd->n_entries, &err) &&
		  (mode != 2 || fill_array(ref, 4, type_get_fixed(2, false), fd->entries + fd->n_entries, fd->n_specialisation, &err));
	struct thunk *t;
	if (!ok || !u_thunk_alloc_function_call(pointer_data(ref), 1, &t, &err)) {
		data_dereference(ref);
		return u_pointer_error(err, nullptr, nullptr, file_line);
	}
	return pointer_thunk(t);
}

// Decides the kind of a new record and fills its function and references.
void record_decide(loaded_module *m, function_record *f)
{
	const module_designator *md = &m->md;
	const function_designator *fd = &f->fd;
	module_function_public *p = &f->pub;
	p->optimizer_reference = 0;
	p->parser_reference = 0;
	if (md->name_len == 0 && md->path_idx == 0) {
		// The runtime's own builders; a designator from elsewhere that names
		// no builder is refused rather than indexing past the table.
		if (fd->n_entries < 1 || fd->n_entries > 5 || fd->n_specialisation != 0 || fd->entries[0] < 0 ||
		    (size_t)fd->entries[0] >= u_pcode_build_internal_functions_n) {
			p->mf.function = u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0),
							 nullptr, nullptr, file_line);
			return;
		}
		// Holds the two designators and then entries 1 and up, since entry 0 only selects the
		// builder. Three entries give 4 words, and the limit of five entries tested above gives
		// exactly the 6 that fit here.
		uint32_t words[6];
		words[0] = (uint32_t)(uintptr_t)md;
		words[1] = (uint32_t)(uintptr_t)fd;
		for (uint32_t i = 1; i < fd->n_entries; i++)
			words[1 + i] = (uint32_t)fd->entries[i];
		p->mf.function = u_function_build_internal_thunk(u_pcode_build_internal_functions[fd->entries[0]],
								  fd->n_entries + 1, words);
		return;
	}
	const pcode_t *w;
	size_t len;
	// A specialised function counts as built in only if that very function is found at path 0; for
	// an unspecialised one it is enough that its module is built in. The found words are not used
	// here, only the fact that they exist.
	bool builtin = fd->n_specialisation ? md->path_idx == 0 && builtin_find_spec_function(md, fd, &w, &len)
				       : builtin_test_module(md);
	uint32_t words[3] = {(uint32_t)(uintptr_t)md, (uint32_t)(uintptr_t)fd, 0};
	if (builtin) {
		pointer_t r = u_function_build_internal_thunk(u_pcode_array_from_builtin, 2, words);
		p->optimizer_reference = r;
		// Both fields share one thunk, so the second needs its own reference: shutdown drops each
		// field separately.
		p->parser_reference = pointer_reference_owned(r);
		p->mf.function = u_function_build_internal_thunk(u_pcode_build_function_from_builtin, 2, words);
		return;
	}
	// The optimizer reference asks for specialisation when there are specialisation words and for
	// optimisation otherwise. The parser reference always uses mode 0.
	p->optimizer_reference = module_create_optimizer_reference(m, fd, fd->n_specialisation ? 2 : 1);
	p->parser_reference = module_create_optimizer_reference(m, fd, 0);
	// Passes the address of the field, not its present value, so the translator works on the
	// reference kept in the record.
	words[0] = (uint32_t)(uintptr_t)&p->optimizer_reference;
	words[1] = (uint32_t)(uintptr_t)md;
	words[2] = (uint32_t)(uintptr_t)fd;
	p->mf.function = u_function_build_internal_thunk(u_pcode_build_function_from_array, 3, words);
}

module_function_public *lookup_or_create(const module_designator *md, const function_designator *fd, mayfail_t mayfail)
{
	tree_entry **link;
	uint8_t side;
	// Most of the work is avoided here for known functions, under the shared lock. The record can
	// be returned after unlocking because records are removed only at shutdown.
	rwlock_lock_read(&registry_lock, &registry_key, registry_setter);
	loaded_module *m = find_module(md, &link, &side);
	function_record *f = m ? find_function(m, fd, &link, &side) : nullptr;
	rwlock_unlock_read(&registry_lock, &registry_key);
	if (f)
		return &f->pub;

	rwlock_lock_write(&registry_lock);
	// Another thread may have added the module or the function between the two locks, so both
	// searches are repeated. The link and side from the first pass may be stale and must not be
	// used for inserting.
	m = find_module(md, &link, &side);
	if (!m) {
		size_t ml = module_designator_length(md);
		m = (loaded_module *)mem_alloc(offsetof(loaded_module, md) + ml, mayfail);
		if (!m) {
			rwlock_unlock_write(&registry_lock);
			return nullptr;
		}
		tree_init(&m->functions);
		memcpy(&m->md, md, ml);
		// The module goes in before its function exists. If the function's allocation then fails,
		// the empty module stays and the next lookup reuses it.
		tree_insert_after_find_impl(&m->entry, side, link);
	}
	// From here link and side refer to this module's function tree. Nothing may be added to that
	// tree before the insertion below.
	f = find_function(m, fd, &link, &side);
	if (!f) {
		size_t fl = function_designator_length(fd);
		f = (function_record *)mem_alloc(offsetof(function_record, fd) + fl, mayfail);
		if (!f) {
			rwlock_unlock_write(&registry_lock);
			return nullptr;
		}
		memcpy(&f->fd, fd, fl);
		// Points at the embedded copies rather than the arguments, so callers may free their
		// designators right after the call, as load_fatal does.
		f->pub.mf.md = &m->md;
		f->pub.mf.fd = &f->fd;
		record_decide(m, f);
		tree_insert_after_find_impl(&f->entry, side, link);
	}
	rwlock_unlock_write(&registry_lock);
	return &f->pub;
}

// Looks up a function the runtime cannot start without, at path 0 with both flags clear.
struct module_function *load_fatal(const char *name, pcode_t number)
{
	module_designator *md = module_designator_alloc(0, (const uint8_t *)name, strlen(name), false, false, nullptr);
	// Without it the compiler would be asked for itself.
	if (!builtin_test_module(md))
		fatal("builtin.pcd has no module '%s'", name);
	function_designator *fd = function_designator_alloc_single(number, nullptr);
	struct module_function *r = u_module_load_function(md, fd, nullptr);
	module_designator_free(md);
	function_designator_free(fd);
	return r;
}

bool is_result_thunk(pointer_t p)
{
	if (!pointer_is_thunk(p))
		return false;
	struct thunk *t = pointer_get_thunk(p);
	if (t->tag == THUNK_TAG_RESULT)
		return true;
	// A reference to one of several return values counts as finished once the master call it
	// belongs to has its result.
	if (t->tag == THUNK_TAG_MULTI_RET_REFERENCE) {
		pointer_t master = tk_call(t)->u.multi_ret_master;
		return pointer_get_thunk(master)->tag == THUNK_TAG_RESULT;
	}
	return false;
}

}

// Equal designators give the same address, so handles can be compared as pointers.
struct module_function *u_module_load_function(const module_designator *md, const function_designator *fd, mayfail_t mayfail)
{
	module_function_public *p = lookup_or_create(md, fd, mayfail);
	return p ? &p->mf : nullptr;
}

// Returns the address of the field inside the record, not a copy. The field is zero for functions
// the runtime builds itself.
pointer_t *u_module_load_function_reference(const module_designator *md, const function_designator *fd, bool optimizer, mayfail_t mayfail)
{
	module_function_public *p = lookup_or_create(md, fd, mayfail);
	if (!p)
		return nullptr;
	return optimizer ? &p->optimizer_reference : &p->parser_reference;
}

// Meant to be called once per cache index, 0 and 1, each call saving only what belongs to that
// index. It takes no lock, so no other thread may be adding records meanwhile.
void u_module_finish_functions(int cache_index)
{
	for (tree_entry *me = tree_first(&modules); me; me = tree_next(me)) {
		loaded_module *m = entry_of<loaded_module>(me);
		for (tree_entry *fe = tree_first(&m->functions); fe; fe = tree_next(fe)) {
			function_record *f = entry_of<function_record>(fe);
			pointer_t *fp = &f->pub.mf.function;
			// Replaces a finished thunk by its result in place. Whatever is still a thunk
			// afterwards has no function data to save and is skipped.
			if (is_result_thunk(*fp))
				u_pointer_follow_thunk_(fp, nullptr);
			if (pointer_is_thunk(*fp))
				continue;
			struct data *fn = pointer_get_data(*fp);
			bool path0 = m->md.path_idx == 0;
			// The compiler's two memoised functions, by the function's own name.
			const char *fname = da(fn, function)->function_name;
			// Memoised results go to index 1 only for these two names at path 0; the same name at
			// path 3 goes to index 0.
			bool compiler_memo = path0 && fname && (!strcmp(fname, "parse_file_2") || !strcmp(fname, "compile_module_compsaved"));
			if ((compiler_memo ? 1 : 0) == cache_index) {
				// The start call has to be told whether any entry will follow, hence a first walk
				// to look and a second to save.
				bool any = false;
				for (tree_entry *c = tree_first(&da(fn, function)->cache_tree); c; c = tree_next(c))
					if (((struct cache_entry *)c)->save)
						any = true;
				u_save_start_cache(fn, any);
				for (tree_entry *c = tree_first(&da(fn, function)->cache_tree); c; c = tree_next(c))
					if (((struct cache_entry *)c)->save)
						u_save_cache_entry(fn, (struct cache_entry *)c);
				u_save_finish_cache(fn);
			}
			// Code is divided by another rule than cached results. An ordinary unspecialised
			// function at path 0 has its code under index 1 but its results under index 0, and a
			// specialised one has both under 0.
			int code_index = path0 && f->fd.n_specialisation == 0 ? 1 : 0;
			if (code_index == cache_index) {
				pointer_t cg = da(fn, function)->codegen;
				// Machine code counts as unsaved if it has been generated and the hook does not
				// report it as coming from an image. With no hook set, all generated code counts
				// as unsaved.
				bool unsaved_code = cg && !pointer_is_thunk(cg) && pointer_get_data(cg)->tag == DATA_TAG_codegen &&
						    !(load_hooks.codegen_is_saved && load_hooks.codegen_is_saved(pointer_get_data(cg)));
				bool needed = !da(fn, function)->is_saved || unsaved_code;
				u_save_function(fn, needed);
			}
		}
	}
}

void u_module_init(void)
{
	// The tree and the lock must exist before the first load. The compiler handles are still null
	// at that point, which works because load_fatal accepts only built-in modules, whose records
	// never use them.
	tree_init(&modules);
	rwlock_init(&registry_lock, &registry_key, registry_setter);
	u_start_fn = load_fatal("start", 0);
	// These function numbers are not the modes of module_create_optimizer_reference: function 0 is
	// used for mode 1 and function 1 for mode 0.
	optimizer_fn = load_fatal("compiler/compiler", 0);
	parser_fn = load_fatal("compiler/compiler", 1);
	specialize_fn = load_fatal("compiler/compiler", 2);
}

void u_module_done(void)
{
	while (!tree_is_empty(&modules)) {
		loaded_module *m = entry_of<loaded_module>(modules.root);
		// The module leaves the tree first, but its memory is kept until its functions are gone
		// because their records point into it.
		tree_delete(&m->entry);
		while (!tree_is_empty(&m->functions)) {
			function_record *f = entry_of<function_record>(tree_first(&m->functions));
			pointer_t fn = f->pub.mf.function;
			// Profiles are read before the references are dropped, since that may free the
			// function. Functions never evaluated are still thunks and have nothing to report.
			if (fn && !pointer_is_thunk(fn) && pointer_get_data(fn)->tag == DATA_TAG_function) {
				struct data_function *d = da(pointer_get_data(fn), function);
				if (profiling)
					profile_collect(d->function_name, d->profiling_time, d->profiling_counter);
				if (profiling_escapes && d->escape_data) {
					// A location is the line of the last entry below a
					// position (a return address in a stack trace): asking
					// for the word after the escaping instruction's first
					// one gives the line that instruction starts.
					for (uint32_t i = 0; i < d->code_size; i++) {
						struct stack_trace_entry loc;
						if (d->escape_data[i] && u_stack_trace_get_location(pointer_get_data(fn), i + 1, &loc))
							profile_escape_collect(loc.function_name, d->escape_data[i], 2 * i, loc.line, d->code[i]);
					}
				}
			}
			if (fn)
				pointer_dereference(fn);
			if (f->pub.optimizer_reference)
				pointer_dereference(f->pub.optimizer_reference);
			if (f->pub.parser_reference)
				pointer_dereference(f->pub.parser_reference);
			tree_delete(&f->entry);
			mem_free(f);
		}
		mem_free(m);
	}
	rwlock_done(&registry_lock, &registry_key, file_line);
	// The saved data is unmapped last, after all records have been released and the function
	// pointers of both indices unbound.
	u_save_unbind_function_pointers(0);
	u_save_unbind_function_pointers(1);
	u_save_unmap_data(0);
	u_save_unmap_data(1);
}
