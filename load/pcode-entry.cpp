// The entry callbacks that turn a registry record's pcode into its function.
#include <cstring>
#include <initializer_list>

#include "base/mem_al.h"
#include "data/array.h"
#include "data/type.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/md.h"
#include "load/module.h"
#include "load/pcode.h"

// A designator that names a function the module lacks.
#define BUILTIN_ERROR_NOT_FOUND error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_NOT_FOUND, 0)

// The builtin function that words[0] and words[1] designate.
struct builtin_function {
	// The designators are borrowed from the caller's words, and w points at n words of pcode that
	// the users below read but do not free.
	const module_designator *md;
	const function_designator *fd;
	const pcode_t *w;
	size_t n;
};

// False where the module lacks the function: the caller returns the error
// that not_found gives.
static bool find_builtin(const uint32_t *words, builtin_function *f)
{
	f->md = (const module_designator *)(uintptr_t)words[0];
	f->fd = (const function_designator *)(uintptr_t)words[1];
	// This test comes first so that a missing function is reported to the caller and
	// builtin_find_function is asked only for functions that exist.
	if (!builtin_has_function(f->md, f->fd))
		return false;
	builtin_find_function(f->md, f->fd, &f->w, &f->n);
	return true;
}

// The error becomes the function's result, so whoever evaluates it receives an error value and the
// process goes on.
static void *not_found(frame_s *fp)
{
	return u_function_return(fp, u_pointer_error(BUILTIN_ERROR_NOT_FOUND, nullptr, nullptr, file_line));
}

void *u_pcode_build_function_from_builtin(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	builtin_function f;
	if (!find_builtin(words, &f))
		return not_found(fp);
	return pcode_build_function(fp, ip, f.w, f.n, f.md, f.fd);
}

// Here words[0] points to the reference to the array, so the designators sit one word later than
// in the other callbacks.
void *u_pcode_build_function_from_array(frame_s *fp, const code_t *ip, const uint32_t *words)
{
	auto *ref = (pointer_t *)(uintptr_t)words[0];
	auto *md = (const module_designator *)(uintptr_t)words[1];
	auto *fd = (const function_designator *)(uintptr_t)words[2];
	struct thunk *ex = nullptr;
	// The whole array must be evaluated before its bytes can be copied out. An exception found on
	// the way becomes the result, and any other outcome except POINTER_FOLLOW_THUNK_GO is handed
	// back to the interpreter unchanged.
	void *r = u_pointer_deep_eval(ref, fp, ip, &ex);
	if (r == POINTER_FOLLOW_THUNK_EXCEPTION)
		return u_function_return(fp, pointer_thunk(ex));
	if (r != POINTER_FOLLOW_THUNK_GO)
		return r;
	char *bytes;
	size_t len;
	u_array_to_bytes(ref, &bytes, &len);
	len--;	// the terminating zero byte
	// Pcode words take 4 bytes each: 17 bytes with the terminator leave 16, which is 4 words,
	// while 18 leave 17 and stop here.
	if (len % 4)
		pcode_damaged("pcode_build_function_from_array: invalid length: %lu", (unsigned long)len);
	r = pcode_build_function(fp, ip, (const pcode_t *)bytes, len / 4, md, fd);
	mem_free(bytes);
	return r;
}

void *u_pcode_array_from_builtin(frame_s *fp, const code_t *, const uint32_t *words)
{
	builtin_function f;
	if (!find_builtin(words, &f))
		return not_found(fp);
	error_value err;
	// The element type has to match the size of pcode_t, since f.n counts words and not bytes. If
	// the array cannot be made, err becomes the result.
	struct data *a = u_array_from_flat_mem(type_get_fixed(2, false), (const unsigned char *)f.w, f.n, &err);
	pointer_t p = a ? pointer_data(a) : u_pointer_error(err, nullptr, nullptr, file_line);
	return u_function_return(fp, p);
}

// Builds a function without arguments that loads its operands as constants, applies op and returns
// the result. It gives null when the build fails under mayfail.
struct data *u_pcode_build_eval_function(pcode_t src_type, pcode_t dst_type, pcode_t op, const pcode_t *blob_1, size_t n_1,
					 const pcode_t *blob_2, size_t n_2, const pcode_t *blob_3, size_t n_3, mayfail_t mayfail)
{
	// Variables: the operands, then the result.
	pcode_t v = 4;
	// An op outside both ranges keeps v at 4, that is, three operands. Blobs beyond the v - 1
	// operands are ignored.
	if (op >= PCODE_OP_UNARY_FIRST && op <= PCODE_OP_UNARY_LAST)
		v = 2;
	else if (op >= PCODE_OP_BINARY_FIRST && op <= PCODE_OP_BINARY_LAST)
		v = 3;
	const pcode_t *blobs[3] = {blob_1, blob_2, blob_3};
	size_t lens[3] = {n_1, n_2, n_3};
	// Header, variables, P_Args, the longest operator instruction (ternary, 10 words) and the
	// return. A unary operator takes only 6, which leaves 4 words spare, so the build below is
	// given k and not n.
	size_t n = 10 + 5 * (size_t)v + 2 + 10 + 4;
	for (pcode_t i = 0; i < v - 1; i++) {
		if (lens[i] > 0x10000000 - n) {
			fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW, 0), mayfail,
				      "u_pcode_build_eval_function: blob too long");
			return nullptr;
		}
		n += 3 + lens[i];
	}
	auto *w = (pcode_t *)mem_alloc(n * sizeof(pcode_t), mayfail);
	if (!w)
		return nullptr;
	size_t k = 0;
	auto put = [&](std::initializer_list<pcode_t> l) {
		for (pcode_t x : l)
			w[k++] = x;
	};
	put({1, 2, 0, 0, v, 0, 1, 1, 0, 0});
	// The operands all get src_type; only the last variable, the result, has dst_type.
	for (pcode_t i = 0; i < v; i++)
		put({i < v - 1 ? src_type : dst_type, i < v - 1 ? src_type : dst_type, i, 0, 0});
	put({P_Args, 0});
	for (pcode_t i = 0; i < v - 1; i++) {
		// The count includes the destination variable: a blob of 2 words gives P_Load_Const, 3, i
		// and then the 2 words.
		put({P_Load_Const, (pcode_t)lens[i] + 1, i});
		memcpy(w + k, blobs[i], lens[i] * sizeof(pcode_t));
		k += lens[i];
	}
	if (v == 2)
		put({P_UnaryOp, 4, op, v - 1, 0x11, 0});
	else if (v == 3)
		put({P_BinaryOp, 6, op, v - 1, 0x11, 0, 1, 1});
	else
		put({P_TernaryOp, 8, op, v - 1, 0x11, 0, 1, 1, 1, 2});
	put({P_Return, 2, 1, v - 1});
	bool parked;
	struct execution_control *ex;
	// There is no frame or code position to return to here, hence the null arguments and the
	// parked flag that is checked below.
	uintptr_t r = pcode_build_function_core(nullptr, nullptr, w, k, nullptr, nullptr, mayfail, &parked, &ex);
	mem_free(w);
	// Without local types nothing can park the build or fail it with an
	// exception of another function.
	if (parked || (r && pointer_is_thunk(r)))
		internal(file_line, "u_pcode_build_eval_function: unexpected build result");
	return r ? pointer_get_data(r) : nullptr;
}
