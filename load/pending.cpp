#include "load/pending.h"

// not built yet
void u_pcode_init(void) {}
// not built yet
void u_pcode_done(void) {}
// not built yet
void u_save_init(void) {}
// not built yet
void u_save_done(void) {}
// not built yet
void u_save_start_cache(struct data *, bool) {}
// not built yet
void u_save_cache_entry(struct data *, struct cache_entry *) {}
// not built yet
void u_save_finish_cache(struct data *) {}
// not built yet
void u_save_function(struct data *, bool) {}
// not built yet
void u_save_unbind_function_pointers(int) {}
// not built yet
void u_save_unmap_data(int) {}

namespace {

// not built yet: every builder answers "Operation not supported".
void *builder_not_built(frame_s *fp, const code_t *, const uint32_t *)
{
	return u_function_return(fp, u_pointer_error(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_OPERATION_NOT_SUPPORTED, 0),
						     nullptr, nullptr, file_line));
}

}

const internal_callback u_pcode_build_internal_functions[] = {
	builder_not_built, builder_not_built, builder_not_built, builder_not_built, builder_not_built, builder_not_built,
	builder_not_built, builder_not_built, builder_not_built, builder_not_built, builder_not_built,
};
const size_t u_pcode_build_internal_functions_n = sizeof u_pcode_build_internal_functions / sizeof u_pcode_build_internal_functions[0];
