// The entry callbacks that turn a registry record's pcode into its function.
#include <cstring>

#include "base/mem_al.h"
#include "data/array.h"
#include "data/type.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/md.h"
#include "load/module.h"
#include "load/pcode.h"

void *u_pcode_build_function_from_builtin(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	auto *md = (const module_designator *)(uintptr_t)words[0];
	auto *fd = (const function_designator *)(uintptr_t)words[1];
	const pcode_t *w;
	size_t n;
	builtin_find_function(md, fd, &w, &n);
	return pcode_build_function(fp, ip, w, n, md, fd);
}

void *u_pcode_build_function_from_array(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	auto *ref = (pointer_t *)(uintptr_t)words[0];
	auto *md = (const module_designator *)(uintptr_t)words[1];
	auto *fd = (const function_designator *)(uintptr_t)words[2];
	struct thunk *ex = nullptr;
	void *r = u_pointer_deep_eval(ref, fp, ip, &ex);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return u_function_return(fp, pointer_thunk(ex));
	if (r != POINTER_FOLLOW_THUNK_GO)
		return r;
	char *bytes;
	size_t len;
	u_array_to_bytes(ref, &bytes, &len);
	len--;	// the terminating zero byte
	if (len % 4)
		internal(file_line, "pcode_build_function_from_array: invalid length: %lu", (unsigned long)len);
	r = pcode_build_function(fp, ip, (const pcode_t *)bytes, len / 4, md, fd);
	mem_free(bytes);
	return r;
}

void *u_pcode_array_from_builtin(frame_s *fp, const code_t *, const uint32_t *words)
{
	auto *md = (const module_designator *)(uintptr_t)words[0];
	auto *fd = (const function_designator *)(uintptr_t)words[1];
	const pcode_t *w;
	size_t n;
	builtin_find_function(md, fd, &w, &n);
	error_value err;
	struct data *a = u_array_from_flat_mem(type_get_fixed(2, false), (const unsigned char *)w, n, &err);
	pointer_t p = a ? pointer_data(a) : u_pointer_error(err, nullptr, nullptr, file_line);
	return u_function_return(fp, p);
}
