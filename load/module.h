// The module registry: one record per function that anything has named,
// deciding once how its pcode is obtained and holding its translated form.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "data/object.h"
#include "load/funct.h"
#include "load/md.h"

// The public part of a registry record, with the two references to the
// function's pcode; its address is the function's handle.
struct module_function_public {
	struct module_function mf;
	pointer_t optimizer_reference;
	pointer_t parser_reference;
};

extern struct module_function *u_start_fn;
extern struct module_function *optimizer_fn;
extern struct module_function *parser_fn;
extern struct module_function *specialize_fn;

struct module_function *u_module_load_function(const module_designator *md, const function_designator *fd, mayfail_t mayfail);
pointer_t *u_module_load_function_reference(const module_designator *md, const function_designator *fd, bool optimizer, mayfail_t mayfail);
void u_module_finish_functions(int cache_index);

struct save_machine_code;
// What load calls in the code generator above it, filled once at start-up
// (base/vesk_hooks.h).
struct load_hooks {
	// The body of every function's code-generator thunk (while null,
	// functions stay interpreted).
	internal_callback function_codegen_body;
	// Whether a codegen_data's machine code comes from a loaded cache image.
	bool (*codegen_is_saved)(struct data *codegen);
	// Reads a codegen_data object; false when it holds no machine code.
	bool (*save_machine_code)(struct data *codegen, struct save_machine_code *out);
};
extern struct load_hooks load_hooks;
void u_module_init(void);
void u_module_done(void);

// The translator's entry callbacks that records get (internal-function callbacks).
void *u_pcode_build_function_from_builtin(frame_s *fp, const code_t *ip, const uint32_t *words);
void *u_pcode_build_function_from_array(frame_s *fp, const code_t *ip, const uint32_t *words);
void *u_pcode_array_from_builtin(frame_s *fp, const code_t *ip, const uint32_t *words);

// Records of the functions the runtime builds itself, cached per parameters;
// never null (u_out_of_memory_ptr when one cannot be set up).
struct type;
struct module_function *u_pcode_find_op_function(const struct type *src, const struct type *dst, unsigned opcode, unsigned shape);
struct module_function *u_pcode_find_is_exception(void);
struct module_function *u_pcode_find_get_exception(unsigned k);
struct module_function *u_pcode_find_array_load_function(void);
struct module_function *u_pcode_find_array_len_function(unsigned p);
struct module_function *u_pcode_find_array_len_greater_than_function(void);
struct module_function *u_pcode_find_array_sub_function(void);
struct module_function *u_pcode_find_array_skip_function(void);
struct module_function *u_pcode_find_array_append_function(void);
struct module_function *u_pcode_find_option_ord_function(void);
struct module_function *u_pcode_find_record_option_load_function(uint8_t operation, uint32_t index);
void u_pcode_init(void);
void u_pcode_done(void);
// The builders, by the number in entry 0 of an internal designator.
extern const internal_callback u_pcode_build_internal_functions[];
extern const size_t u_pcode_build_internal_functions_n;
