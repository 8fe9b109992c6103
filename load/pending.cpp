/*
 * Keeps a linked list of records, one per designator pair, while the other start-up and shut-down
 * hooks do nothing. u_module_load_function returns a pointer into a record, which stays valid
 * until u_module_done frees the whole list.
 */
#include "load/pending.h"

#include <mutex>

#include "base/mem_al.h"
#include "load/md.h"

// not built yet
void u_function_init(void) {}
// not built yet
void u_function_done(void) {}
// not built yet
void u_pcode_init(void) {}
// not built yet
void u_pcode_done(void) {}
// not built yet
void u_module_init(void) {}
// not built yet
void u_save_init(void) {}
// not built yet
void u_save_done(void) {}
// not built yet
void u_program_run(void) {}

namespace {

struct pending_record {
	module_function pub;
	pending_record *next;
};
std::mutex pending_records_mutex;
pending_record *pending_records;

} // namespace

// not built yet
module_function *u_module_load_function(const module_designator *md, const function_designator *fd, mayfail_t mayfail)
{
	// Held from search through insertion, so two threads asking for the same pair cannot both add
	// it.
	std::lock_guard<std::mutex> lock(pending_records_mutex);
	for (pending_record *r = pending_records; r; r = r->next)
		if (!module_designator_compare(r->pub.md, md) && !function_designator_compare(r->pub.fd, fd))
			return &r->pub;
	pending_record *r = static_cast<pending_record *>(mem_alloc(sizeof(pending_record), mayfail));
	if (!r)
		return nullptr;
	// The record owns its designators, which u_module_done frees; the caller's md and fd are not
	// stored.
	module_designator *m = module_designator_alloc(md->path_idx, reinterpret_cast<const uint8_t *>(md->name), md->name_len,
						       md->flag_1, md->flag_2, mayfail);
	function_designator *f = m ? function_designator_copy(fd, mayfail) : nullptr;
	// f is null if either step failed; m tells whether a module designator must be undone.
	if (!f) {
		if (m)
			module_designator_free(m);
		mem_free(r);
		return nullptr;
	}
	r->pub.md = m;
	r->pub.fd = f;
	r->pub.function = pointer_empty();
	r->next = pending_records;
	pending_records = r;
	return &r->pub;
}

// not built yet
void u_module_done(void)
{
	std::lock_guard<std::mutex> lock(pending_records_mutex);
	while (pending_records) {
		pending_record *r = pending_records;
		// Unlink first: r->next is unreadable once r is freed.
		pending_records = r->next;
		if (r->pub.function)
			pointer_dereference(r->pub.function);
		module_designator_free(const_cast<module_designator *>(r->pub.md));
		function_designator_free(const_cast<function_designator *>(r->pub.fd));
		mem_free(r);
	}
}

// not built yet
void *u_function_return(frame_s *, pointer_t value)
{
	// Consumes the reference passed in value.
	pointer_dereference(value);
	return nullptr;
}
