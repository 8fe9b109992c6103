// Data objects, thunks, stacks and frames: the layouts that generated code and
// cache images read byte for byte, and the operations of the value model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/list.h"
#include "base/mem_al.h"
#include "base/refcount.h"
#include "base/tree.h"
#include "data/arindex.h"
#include "data/mpint.h"
#include "data/type.h"

struct mutex;
struct execution_control;
struct task_thread;

// ---------------------------------------------------------------- pointers

// bit 0 clear: a data object; bit 0 set: a thunk + 1; 0: empty.
typedef uintptr_t pointer_t;
static_assert(sizeof(pointer_t) == 4);

struct data;
struct thunk;

static inline bool pointer_is_empty(pointer_t p) { return p == 0; }
static inline bool pointer_is_thunk(pointer_t p) { return (p & 1) != 0; }
static inline struct data *pointer_get_data(pointer_t p) { return (struct data *)p; }
static inline struct thunk *pointer_get_thunk(pointer_t p) { return (struct thunk *)(p - 1); }
static inline pointer_t pointer_data(const struct data *d) { return (pointer_t)d; }
static inline pointer_t pointer_thunk(const struct thunk *t) { return (pointer_t)t + 1; }
static inline void *pointer_get_value_strip_tag(pointer_t p) { return (void *)(p & ~(pointer_t)1); }
static inline pointer_t pointer_empty(void) { return 0; }

// ---------------------------------------------------------------- designators

// A module designator: one packed block of name_len + 10 bytes; the same
// bytes live in cache files (the operations on designators are the loader's).
struct __attribute__((packed)) module_designator {
	uint32_t name_len;
	uint32_t path_idx;
	uint8_t flag_1;
	uint8_t flag_2;
	char name[];
};
static_assert(offsetof(module_designator, name) == 10);
static inline size_t module_designator_length(const module_designator *md)
{
	return (size_t)md->name_len + 10;
}

// A function designator: entries[0 .. n_entries) then the specialisation
// words entries[n_entries ..), each a pcode word.
struct function_designator {
	uint32_t n_entries;
	uint32_t n_specialisation;
	int32_t entries[];
};
static_assert(sizeof(function_designator) == 8);
static inline size_t function_designator_length(const function_designator *fd)
{
	return ((size_t)fd->n_entries + fd->n_specialisation) * 4 + 8;
}

// The public part of a registry record: its address is the handle of a function.
struct module_function {
	const struct module_designator *md;
	const struct function_designator *fd;
	pointer_t function;
};
static_assert(sizeof(module_function) == 12);

// ---------------------------------------------------------------- tags

enum data_tag : uint8_t {
	DATA_TAG_array_flat = 0,
	DATA_TAG_array_slice = 1,
	DATA_TAG_array_pointers = 2,
	DATA_TAG_array_same = 3,
	DATA_TAG_array_btree = 4,
	DATA_TAG_array_incomplete = 5,
	DATA_TAG_flat = 6,
	DATA_TAG_longint = 7,
	DATA_TAG_record = 8,
	DATA_TAG_option = 9,
	DATA_TAG_function_reference = 10,
	DATA_TAG_resource = 11,
	DATA_TAG_function = 12,
	DATA_TAG_function_types = 13,
	DATA_TAG_codegen = 14,
	DATA_TAG_internal_function = 15,
	DATA_TAG_saved = 16,
	DATA_TAG_saved_cache = 17,
	THUNK_TAG_FUNCTION_CALL = 18,
	THUNK_TAG_BLACKHOLE = 19,
	THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED = 20,
	THUNK_TAG_BLACKHOLE_DEREFERENCED = 21,
	THUNK_TAG_RESULT = 22,
	THUNK_TAG_MULTI_RET_REFERENCE = 23,
	THUNK_TAG_EXCEPTION = 24,
	TAG_N = 25,
};
#define DATA_TAG_START 0
#define DATA_TAG_END 18
#define THUNK_TAG_START 18

// ---------------------------------------------------------------- frames

typedef uint16_t code_t;
typedef uint32_t frame_t;       // one 4-byte slot
typedef frame_t frame_s;        // a frame is the address of its slot 0

struct frame_header {
	struct data *function;
	uint32_t return_ip;
	uint32_t timestamp;
	uint32_t available_slots;
	uint8_t call_kind;
	uint8_t pad_[3];
};
static_assert(sizeof(frame_header) == 20);
// Generated code reads these at frame - 20, -16, -12, -8 and -4.
static_assert(offsetof(frame_header, function) == 0);
static_assert(offsetof(frame_header, return_ip) == 4);
static_assert(offsetof(frame_header, timestamp) == 8);
static_assert(offsetof(frame_header, available_slots) == 12);
static_assert(offsetof(frame_header, call_kind) == 16);
#define FRAME_HEADER_SLOTS ((uint32_t)(sizeof(frame_header) / sizeof(frame_t)))
#define CALL_KIND_CALL 1
#define CALL_KIND_STRICT 2
#define CALL_KIND_SPARK 3
#define CALL_KIND_WEAKSPARK 4

static inline frame_header *frame_get_header(frame_s *f) { return (frame_header *)((char *)f - sizeof(frame_header)); }
static inline frame_s *frame_from_header(frame_header *h) { return (frame_s *)((char *)h + sizeof(frame_header)); }
static inline uint8_t *frame_flags(frame_s *f) { return (uint8_t *)f; }
static inline bool frame_test_flag(frame_s *f, uint32_t slot) { return ((uint8_t *)f)[slot] != 0; }
static inline void frame_set_flag(frame_s *f, uint32_t slot) { ((uint8_t *)f)[slot] = 1; }
static inline void frame_clear_flag(frame_s *f, uint32_t slot) { ((uint8_t *)f)[slot] = 0; }
static inline pointer_t *frame_pointer(frame_s *f, uint32_t slot) { return (pointer_t *)(f + slot); }
static inline unsigned char *frame_var(frame_s *f, uint32_t slot) { return (unsigned char *)(f + slot); }
static inline struct data *frame_get_function(frame_s *f) { return frame_get_header(f)->function; }

struct stack_chunk {
	struct execution_control *ex;
	uint32_t n_slots;
	pointer_t result;
	frame_t slots[];
};
static_assert(offsetof(stack_chunk, slots) == 12);
#define STACK_CHUNK_WORDS 3

static inline struct stack_chunk *frame_stack_chunk(frame_s *f)
{
	return (struct stack_chunk *)((char *)f - 32 - 4 * (size_t)frame_get_header(f)->available_slots);
}
static inline struct execution_control *frame_execution_control(frame_s *f)
{
	return frame_stack_chunk(f)->ex;
}

// ---------------------------------------------------------------- stack traces

struct stack_trace_entry {
	const struct module_designator *md;
	const char *function_name;
	uint32_t line;
};

struct stack_trace {
	struct stack_trace_entry *trace;
	size_t trace_n;
};

// ---------------------------------------------------------------- data payloads

struct data_array_flat {
	uint32_t n_used_entries;
	uint32_t n_allocated_entries;
	const struct type *type;
	alignas(4) unsigned char flat_data_minimum[];
};

struct data_array_slice {
	uint32_t n_entries;
	pointer_t reference;
	const struct type *type;
	// Where an array_flat would start whose element 0 is the slice's first.
	unsigned char *flat_data_minus_data_array_offset;
};

struct data_array_pointers {
	uint32_t n_used_entries;
	uint32_t n_allocated_entries;
	pointer_t *pointer;
	pointer_t pointer_array[];
};

struct data_array_same {
	array_index n_entries;
	pointer_t pointer;
};

struct btree_entry {
	array_index end_index;
	pointer_t node;
};

struct data_array_btree {
	uint8_t n_used_btree_entries;
	uint8_t n_allocated_btree_entries;
	uint8_t depth;
	struct btree_entry btree[];
};

struct data_array_incomplete {
	pointer_t first;
	pointer_t next;
};

struct data_flat {
	uint8_t data_type;
	alignas(4) unsigned char flexible_array[];
};

struct data_longint {
	mpint mp;
};

struct data_record {
	const struct record_definition *definition;
	alignas(4) unsigned char flexible_array[];
};

struct data_option {
	uint32_t option;
	pointer_t pointer;
};

struct function_argument {
	uint8_t tag;             // THUNK_TAG_FUNCTION_CALL (18) for a pointer, else a flat type tag
	union {
		pointer_t ptr;
		unsigned char slot[4];
	} u;
};
static_assert(sizeof(function_argument) == 8);
#define TYPE_TAG_pointer TYPE_TAG_UNKNOWN

struct data_function_reference {
	union {
		pointer_t indirect;
		struct module_function *direct;
	} u;
	uint8_t is_indirect;
	uint8_t op_flag;
	uint32_t n_curried_arguments;
	struct function_argument arguments[];
};

struct resource_header;
struct data_resource {
	bool (*close)(struct data *);
	alignas(4) unsigned char flexible_array[];
};

struct local_arg {
	uint32_t slot;
	uint8_t may_be_borrowed;
	uint8_t may_be_flat;
};

struct line_position {
	uint32_t ip;
	uint32_t line;
};

struct data_function {
	uint32_t frame_slots;
	uint32_t n_bitmap_slots;
	uint32_t n_arguments;
	uint32_t n_return_values;
	code_t *code;
	uint32_t code_size;
	const struct type **slot_types;
	unsigned char *variable_flags;
	struct local_arg *args;
	pointer_t types_ptr;                 // function_types_data
	const struct record_definition *record_definition;
	const struct module_designator *module_designator;
	const struct function_designator *function_designator;
	char *function_name;
	struct line_position *lp;
	uint32_t lp_size;
	pointer_t codegen;                   // the code-generator thunk
	uint8_t codegen_failed;
	struct data *saved_cache;
	struct tree cache_tree;
	uint32_t profiling_time;
	uint32_t profiling_counter;
	uint32_t *escape_data;
	uint8_t exact_stack;
	uint8_t is_saved;
	uint32_t constant_pool_size;
	uint32_t local_directory_size;
	struct module_function *local_directory[];
};

struct data_function_types {
	uint32_t n_types;
	const struct type *types[];
};

struct data_codegen;                   // laid out by the code generator

struct data_internal_function;         // laid out by the loader

struct data_saved {
	uint32_t total_size;
	uint32_t n_offsets;
	uint32_t offsets[];
};

struct data_saved_cache {
	uint32_t n_entries;
	uint32_t n_arguments;
	uint32_t n_return_values;
	pointer_t pointers[];
};

// Every data object: refcount, tag, then the payload at +8.
struct data {
	refcount_t refcount_;
	uint8_t tag;
	uint8_t pad_[3];
};
static_assert(sizeof(data) == 8);
#define DATA_PAYLOAD_OFFSET 8

#define da(d, kind) ((struct data_##kind *)((char *)(d) + DATA_PAYLOAD_OFFSET))
#define da_tag(d) ((d)->tag)
static inline unsigned char *da_array_flat(struct data *d) { return da(d, array_flat)->flat_data_minimum; }
static inline unsigned char *da_flat(struct data *d) { return da(d, flat)->flexible_array; }
// Whether d is a boxed number or boolean whose bytes fill a flat slot of
// `size` bytes. A box of another size (a real64 returned into an int slot by
// damaged pcode, an int16 passed for an int) stays boxed: its bytes are not
// the slot's.
static inline bool data_is_flat_of_size(const struct data *d, size_t size)
{
	if (d->tag != DATA_TAG_flat)
		return false;
	unsigned tag = da(d, flat)->data_type;
	return TYPE_TAG_IS_BUILTIN(tag) && type_builtin[tag].size == size;
}
static inline unsigned char *da_record_flat(struct data *d) { return da(d, record)->flexible_array; }
static inline frame_s *da_record_frame(struct data *d) { return (frame_s *)da(d, record)->flexible_array; }
static inline bool data_is_permanent(const struct data *d) { return refcount_is_permanent(&d->refcount_); }

// Offsets read by generated code and by cache images.
static_assert(offsetof(data, refcount_) == 0);
static_assert(offsetof(data, tag) == 4);
static_assert(offsetof(data_array_flat, flat_data_minimum) + DATA_PAYLOAD_OFFSET == 20);
static_assert(offsetof(data_array_flat, type) + DATA_PAYLOAD_OFFSET == 16);
static_assert(offsetof(data_array_slice, reference) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_array_slice, flat_data_minus_data_array_offset) + DATA_PAYLOAD_OFFSET == 20);
static_assert(offsetof(data_array_pointers, pointer) + DATA_PAYLOAD_OFFSET == 16);
static_assert(offsetof(data_array_pointers, pointer_array) + DATA_PAYLOAD_OFFSET == 20);
static_assert(offsetof(data_array_same, pointer) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_array_btree, btree) + DATA_PAYLOAD_OFFSET == 12);
static_assert(sizeof(btree_entry) == 8);
static_assert(offsetof(data_array_incomplete, next) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_flat, flexible_array) + DATA_PAYLOAD_OFFSET == 12);
static_assert(sizeof(mpint) == 12);
static_assert(offsetof(data_record, flexible_array) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_option, pointer) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_function_reference, is_indirect) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_function_reference, n_curried_arguments) + DATA_PAYLOAD_OFFSET == 16);
static_assert(offsetof(data_function_reference, arguments) + DATA_PAYLOAD_OFFSET == 20);
static_assert(offsetof(data_resource, flexible_array) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_function, frame_slots) + DATA_PAYLOAD_OFFSET == 8);
static_assert(offsetof(data_function, code) + DATA_PAYLOAD_OFFSET == 24);
static_assert(offsetof(data_function, slot_types) + DATA_PAYLOAD_OFFSET == 32);
static_assert(offsetof(data_function, types_ptr) + DATA_PAYLOAD_OFFSET == 44);
static_assert(offsetof(data_function, function_name) + DATA_PAYLOAD_OFFSET == 60);
static_assert(offsetof(data_function, codegen) + DATA_PAYLOAD_OFFSET == 72);
static_assert(offsetof(data_function, codegen_failed) + DATA_PAYLOAD_OFFSET == 76);
static_assert(offsetof(data_function, cache_tree) + DATA_PAYLOAD_OFFSET == 84);
static_assert(offsetof(data_function, exact_stack) + DATA_PAYLOAD_OFFSET == 100);
static_assert(offsetof(data_function, is_saved) + DATA_PAYLOAD_OFFSET == 101);
static_assert(offsetof(data_function, local_directory_size) + DATA_PAYLOAD_OFFSET == 108);
static_assert(offsetof(data_function, local_directory) + DATA_PAYLOAD_OFFSET == 112);
static_assert(offsetof(data_function_types, types) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(data_saved, offsets) + DATA_PAYLOAD_OFFSET == 16);
static_assert(offsetof(data_saved_cache, pointers) + DATA_PAYLOAD_OFFSET == 20);

#define data_array_offset ((size_t)DATA_PAYLOAD_OFFSET + offsetof(struct data_array_flat, flat_data_minimum))
#define data_record_offset ((size_t)DATA_PAYLOAD_OFFSET + offsetof(struct data_record, flexible_array))
#define data_function_offset ((size_t)DATA_PAYLOAD_OFFSET + offsetof(struct data_function, local_directory))

// The constant pool of a function starts at the first 16-byte boundary after its local directory.
static inline size_t data_function_constant_pool_offset(uint32_t local_directory_size)
{
	return (data_function_offset + 4 * (size_t)local_directory_size + 15) & ~(size_t)15;
}

// ---------------------------------------------------------------- thunks

struct thunk_result {
	pointer_t ptr;
	uint8_t wanted;
};
static_assert(sizeof(thunk_result) == 8);

struct thunk_call {
	union {
		pointer_t function_reference;          // tag 18
		struct execution_control *execution_control; // tags 19, 20, 21
		pointer_t multi_ret_master;            // tag 23
	} u;
	uint32_t n_referenced_results;             // the result index in tag 23
	uint32_t n_results;
	struct thunk_result results[];
};

struct thunk_exception {
	error_value err;
	char *msg;
	struct stack_trace tr;
};

struct thunk {
	refcount_t refcount_;
	uint8_t tag;
	uint8_t pad_[3];
};
static_assert(sizeof(thunk) == 8);
#define tk(t, kind) ((struct thunk_##kind *)((char *)(t) + DATA_PAYLOAD_OFFSET))
static inline struct thunk_call *tk_call(struct thunk *t) { return tk(t, call); }
static inline struct thunk_exception *tk_exception(struct thunk *t) { return tk(t, exception); }
static inline uint32_t *tk_multi_ret_index(struct thunk *t) { return &tk(t, call)->n_referenced_results; }
// The thunk of the call whose result a multi-result reference (tag 23) takes.
static inline struct thunk *tk_multi_ret_master(struct thunk *t) { return pointer_get_thunk(tk_call(t)->u.multi_ret_master); }
static inline bool thunk_is_permanent(const struct thunk *t) { return refcount_is_permanent(&t->refcount_); }
// Whether the thunk p points to is an exception, which is final: there is
// nothing to follow. The tag is read with acquire, as another thread may
// be finishing the thunk.
static inline bool thunk_is_exception(pointer_t p)
{
	return __atomic_load_n(&pointer_get_thunk(p)->tag, __ATOMIC_ACQUIRE) == THUNK_TAG_EXCEPTION;
}

static_assert(offsetof(thunk_call, u) + DATA_PAYLOAD_OFFSET == 8);
static_assert(offsetof(thunk_call, n_referenced_results) + DATA_PAYLOAD_OFFSET == 12);
static_assert(offsetof(thunk_call, n_results) + DATA_PAYLOAD_OFFSET == 16);
static_assert(offsetof(thunk_call, results) + DATA_PAYLOAD_OFFSET == 20);
static_assert(offsetof(thunk_exception, err) + DATA_PAYLOAD_OFFSET == 8);
static_assert(offsetof(thunk_exception, msg) + DATA_PAYLOAD_OFFSET == 16);
static_assert(offsetof(thunk_exception, tr) + DATA_PAYLOAD_OFFSET == 20);

// ---------------------------------------------------------------- wait lists and execution controls

struct wait_entry {
	struct list wait_entry;
	struct mutex *mutex_to_lock;
	struct execution_control *ex;
};

#define EXECUTION_CONTROL_NORMAL 3
#define EXECUTION_CONTROL_ARMED 2
#define EXECUTION_CONTROL_FIRED 0
#define N_EXECUTION_CONTROL_WAIT 3

struct execution_control {
	uint32_t current_ip;
	frame_s *current_frame;
	struct stack_chunk *stack;
	struct thunk *thunk;
	struct list wait_list;
	void (*callback)(void *, pointer_t);
	void *callback_cookie;
	uint32_t state;                            // atomic
	struct list waiting_list_entry;
	struct task_thread *waiting_list_thread;
	struct wait_entry wait[N_EXECUTION_CONTROL_WAIT];
	uint64_t no_termination;
	uint8_t termination_pending;
	uint8_t queued_spark;                      // queued as a spark: counted in task_spark_takers
	struct list queue_link;                    // the scheduler's run queue
	void *queued_on;                           // the node whose run queue holds it, or null; while on its
	                                           // maker's own spark list, that thread's record with bit 0 set
	// What the last walk over the frames for splitting (at a tick) found: the
	// frames from one at strict_depth slots below the stack chunk's end out
	// to that end are never split (0: none known). Every frame made or
	// returned to since has a timestamp from strict_stamp on.
	uint32_t strict_depth;
	uint32_t strict_stamp;
};
static_assert(offsetof(execution_control, current_ip) == 0);
static_assert(offsetof(execution_control, current_frame) == 4);
static_assert(offsetof(execution_control, stack) == 8);

// ---------------------------------------------------------------- method table

struct data_compare_entry;

// How the cache writer finds, describes and relocates a block behind a field.
struct save_descriptor;
struct save_walker {
	void *(*get)(const struct save_descriptor *sd);
	bool (*describe)(const struct save_descriptor *sd, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable);
	void (*on_copy)(void *copy);
	void (*relocate)(void *field, uintptr_t delta);
	bool (*test)(const void *field);
	uint8_t value_object;      // the block is a data object or thunk
	uint8_t raw_memory;        // written behind a saved_data header
	uint8_t module_function;   // the field refers to a module_function
};
struct save_descriptor {
	const struct save_walker *walker;
	void *field;
	uintptr_t align;           // raw blocks: alignment and size in bytes
	uintptr_t size;
};
extern const struct save_walker save_walker_raw, save_walker_inner, save_walker_relocation,
	save_walker_type, save_walker_index, save_walker_pointer, save_walker_module_function;

struct data_method {
	pointer_t *(*get_sub)(void *obj);
	void (*free_object)(void *obj);
	bool (*deep_eval)(struct data *d, pointer_t ***stack, size_t *stack_len, mayfail_t mayfail);
	int (*compare)(struct data_compare_entry *e, pointer_t *out, bool first);
	bool (*save)(void *obj, uintptr_t base, size_t *align, size_t *size, struct save_descriptor **sd, size_t *sd_len);
};
extern struct data_method data_methods[TAG_N];

// ---------------------------------------------------------------- globals

extern struct module_function u_out_of_memory_ptr;
extern struct data *u_top_frame_marker;
extern uint32_t n_dereferenced;

// ---------------------------------------------------------------- constructors

struct data *u_data_alloc_flat_mayfail(uint8_t type, const unsigned char *flat, size_t size, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_longint_mayfail(unsigned bits, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_record_mayfail(const struct record_definition *def, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_option_mayfail(mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_flat_mayfail(const struct type *type, int_fast32_t n_allocated, int_fast32_t n_used, bool clear, mayfail_t mayfail, const char *position);
bool u_data_realloc_array_flat_mayfail(struct data *d, int_fast32_t n_allocated, const char *position);
struct data *u_data_alloc_array_slice_mayfail(struct data *base, unsigned char *data, int_fast32_t start, int_fast32_t len, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_pointers_mayfail(int_fast32_t n_allocated, int_fast32_t n_used, mayfail_t mayfail, const char *position);
bool u_data_realloc_array_pointers_mayfail(struct data *d, int_fast32_t n_allocated, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_same_mayfail(array_index n_entries, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_array_incomplete(struct data *first, pointer_t next, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_function_reference_mayfail(uint32_t n_curried_arguments, mayfail_t mayfail, const char *position);
struct data *u_data_alloc_resource_mayfail(size_t size, bool (*close)(struct data *), mayfail_t mayfail, const char *position);

struct thunk *thunk_alloc(uint8_t tag, uint32_t n_results, mayfail_t mayfail, const char *position);
bool thunk_alloc_results(struct thunk *t, uint32_t n_results, struct thunk **results, mayfail_t mayfail);
bool u_thunk_alloc_function_call(pointer_t function_reference, uint32_t n_results, struct thunk **results, mayfail_t mayfail);
bool u_thunk_alloc_blackhole(struct execution_control *ex, uint32_t n_results, struct thunk **results, mayfail_t mayfail);
struct thunk *u_thunk_alloc_exception_error(error_value err, const char *msg, frame_s *fp, const code_t *ip, const char *position);
pointer_t u_pointer_error(error_value err, frame_s *fp, const code_t *ip, const char *position);

void u_data_fill_function_reference(struct data *function_reference, uint32_t a, pointer_t ptr);
void u_data_fill_function_reference_flat(struct data *function_reference, uint32_t a, const struct type *type, const unsigned char *data);
attr_noreturn void u_function_arity_mismatch(const struct data *callee, uint32_t n_args, uint32_t n_results);
void u_copy_from_function_reference_to_frame(frame_s *new_fp, const struct data *ref, uint32_t n_arguments, bool may_move);
// A call passes exactly the arguments the callee takes and receives exactly
// the values it returns; anything else comes from damaged pcode (an argument
// or result dropped on one side): stops with "pcode is damaged".
static inline void u_function_check_arity(const struct data *callee, uint32_t n_args, uint32_t n_results)
{
	const struct data_function *c = da(callee, function);
	if (__builtin_expect(c->n_arguments != n_args || c->n_return_values != n_results, 0))
		u_function_arity_mismatch(callee, n_args, n_results);
}

char *u_thunk_exception_string(struct thunk *thunk, mayfail_t mayfail);
char *u_thunk_exception_payload(struct thunk *thunk, mayfail_t mayfail);
void u_thunk_exception_print(struct thunk *thunk);

void u_data_init(void);
void u_data_done(void);
bool u_are_there_dereferenced(void);

// ---------------------------------------------------------------- references

pointer_t u_pointer_reference_(pointer_t *ptr, const char *position);
void u_pointer_reference_maybe_(frame_s *fp, uint32_t result, pointer_t *ptr, unsigned char flags, const char *position);
void u_pointer_dereference_(pointer_t ptr, const char *position);
void thunk_release(struct thunk *t);
// One memoised call of a function, in its cache_tree.
struct cache_entry_return {
	struct cache_entry *ce;
	pointer_t ptr;
	struct execution_control *ex;
};
struct cache_entry {
	struct tree_entry entry;
	uint32_t n_pending;
	uint8_t save;
	struct list wait_list;
	struct cache_entry_return *returns;
	pointer_t arguments[];
};
void u_free_cache_entry(struct data *d, struct cache_entry *ce);

#define pointer_reference(ptr) u_pointer_reference_(ptr, file_line)
#define pointer_dereference(ptr) u_pointer_dereference_(ptr, file_line)
#define data_dereference(d) u_pointer_dereference_(pointer_data(d), file_line)

// A new reference to an object the caller already holds (no finished-thunk resolution).
static inline pointer_t pointer_reference_owned(pointer_t p)
{
	refcount_inc((refcount_t *)pointer_get_value_strip_tag(p));
	return p;
}
static inline void data_reference(struct data *d) { refcount_inc(&d->refcount_); }
static inline void thunk_reference(struct thunk *t) { refcount_inc(&t->refcount_); }

// ---------------------------------------------------------------- stacks and traces

struct stack_chunk *stack_chunk_alloc(size_t bytes, bool exact, mayfail_t mayfail);
frame_s *u_stack_alloc(struct execution_control *ex, struct data *function, mayfail_t mayfail);
frame_s *u_stack_expand(frame_s *fp, struct data *function, mayfail_t mayfail);
frame_s *u_stack_split(frame_s *from_fp, frame_s *to_fp, frame_s **high, mayfail_t mayfail);
void frame_release_pointers(frame_s *fp);
// Releases what the slots of frame fp (whose function is f) own, or only its
// flat slots (flat_only), clearing their flag bytes and emptying them.
void frame_release_owned(frame_s *fp, const struct data_function *f, bool flat_only);
void u_stack_free(struct stack_chunk *chunk);

// The calling thread's reuse cache of the blocks every spark makes and drops:
// smallest stack chunks, execution controls, boxed numbers of up to 4 bytes
// (flat blocks of 16 bytes) and one-result call thunks. take gives a block or
// null; keep takes the block or returns false (cache full, not enabled, or a
// bare thread). Enabled between u_data_init and u_data_done; disabling
// empties the calling thread's cache. The common case is inline: a spark on
// one thread goes through here several times.
#define DATA_CACHE_CHUNK	0
#define DATA_CACHE_CONTROL	1
#define DATA_CACHE_FLAT		2
#define DATA_CACHE_THUNK	3
#define DATA_CACHE_KINDS	4
#define DATA_CACHE_MAX		16
// Bytes of a block of the kind DATA_CACHE_FLAT.
#define DATA_CACHE_FLAT_BYTES	(DATA_PAYLOAD_OFFSET + offsetof(struct data_flat, flexible_array) + 4)

struct data_thread_cache {
	uint8_t state;		// 0 no exit hook yet, 1 hooked, 2 the thread is exiting
	uint8_t n[DATA_CACHE_KINDS];
	void *blocks[DATA_CACHE_KINDS][DATA_CACHE_MAX];
};
extern __thread struct data_thread_cache data_cache;
extern uint8_t data_cache_enabled;

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DATA_CACHE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define DATA_CACHE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define DATA_CACHE_POISON(p, n) ((void)(p), (void)(n))
#define DATA_CACHE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
extern const size_t data_cache_block_bytes[DATA_CACHE_KINDS];
bool data_cache_keep_slow(unsigned kind, void *block);

static inline void *data_cache_take(unsigned kind)
{
	struct data_thread_cache *c = &data_cache;
	unsigned n = c->n[kind];
	if (!n)
		return nullptr;
	void *b = c->blocks[kind][--n];
	c->n[kind] = (uint8_t)n;
	DATA_CACHE_UNPOISON(b, data_cache_block_bytes[kind]);
	return b;
}

static inline bool data_cache_keep(unsigned kind, void *block)
{
	struct data_thread_cache *c = &data_cache;
	unsigned n = c->n[kind];
	if (__builtin_expect(n >= DATA_CACHE_MAX || c->state != 1 || memory_debug ||
			     !__atomic_load_n(&data_cache_enabled, __ATOMIC_RELAXED), 0))
		return data_cache_keep_slow(kind, block);
	DATA_CACHE_POISON(block, data_cache_block_bytes[kind]);
	c->blocks[kind][n] = block;
	c->n[kind] = (uint8_t)(n + 1);
	return true;
}

void data_cache_enable(bool on);

void u_stack_trace_init(struct stack_trace *st);
void u_stack_trace_free(struct stack_trace *st);
bool u_stack_trace_get_location(struct data *function, uint32_t ip_rel, struct stack_trace_entry *result);
void u_stack_trace_capture(struct stack_trace *st, frame_s *fp, const code_t *ip, size_t max_depth);
char *u_stack_trace_string(struct stack_trace *st, mayfail_t mayfail);
void u_stack_trace_print(struct stack_trace *st);

// ---------------------------------------------------------------- flat values, evaluation, comparison

bool u_data_is_nan(uint8_t type_tag, const unsigned char *ptr);
pointer_t u_flat_to_data(const struct type *type, const unsigned char *val);
bool u_data_to_flat(frame_s *fp, uint32_t slot);
void u_struct_clone(pointer_t *ptr);
bool u_mpint_export(const mpint *m, unsigned char *ptr, unsigned size_class, mayfail_t mayfail);
bool u_mpint_export_unsigned(const mpint *m, unsigned char *ptr, unsigned size_class, mayfail_t mayfail);
void *u_pointer_deep_eval(pointer_t *ptr, frame_s *fp, const code_t *ip, struct thunk **thunk);
void *u_frame_pointer_deep_eval(frame_s *fp, const code_t *ip, uint32_t slot, struct thunk **thunk);
int u_data_compare(struct data *d1, struct data *d2, mayfail_t mayfail);
int u_data_compare_numbers(uint8_t type, unsigned char *flat1, struct data *d1, unsigned char *flat2, struct data *d2);

#define POINTER_FOLLOW_THUNK_EXIT ((void *)0)
#define POINTER_FOLLOW_THUNK_RETRY ((void *)1)
#define POINTER_FOLLOW_THUNK_EXCEPTION ((void *)2)
#define POINTER_FOLLOW_THUNK_GO ((void *)3)

// ---------------------------------------------------------------- evaluation and wait lists

// The ex_wait argument of u_pointer_follow_thunk_: only take finished
// results, or also start an unstarted call; any other value is a wait entry
// of the caller, queued on the thunk when it must wait.
#define POINTER_FOLLOW_ONLY_FINISHED ((void *)0)
#define POINTER_FOLLOW_START ((void *)1)

struct execution_control *u_execution_control_alloc(mayfail_t mayfail);
void u_execution_control_free(struct execution_control *ex);
void u_execution_control_terminate(struct execution_control *ex, pointer_t ptr);
bool u_execution_control_acquire(struct execution_control *ex);
struct execution_control *execution_control_acquire_from_thunk(struct thunk *t);
void execution_control_unlink(struct execution_control *ex);
void u_execution_control_unlink_and_submit(struct execution_control *ex, int mode);

// What thunk evaluation needs of the scheduler, which sits above this layer.
// Execution controls made before the scheduler starts (or with no scheduler
// at all) are not counted.
struct thunk_scheduler {
	void (*submit)(struct execution_control *ex, int mode);
	bool (*take_queued)(struct execution_control *ex);
	void (*ex_control_started)(void);
	void (*ex_control_exited)(void);
	void (*waiting_list_add)(struct execution_control *ex);
	void (*waiting_list_remove)(struct execution_control *ex);
};

// What data calls in the layers above it, filled once at start-up
// (base/vesk_hooks.h).
struct data_hooks {
	// Releases the machine code of a codegen_data object.
	void (*codegen_free)(struct data *codegen);
	// Takes the block of a new stack chunk when set (null: the allocation
	// layer, alignment 4); tests put a stand-in here.
	void *(*stack_chunk_block_alloc)(size_t size, mayfail_t mayfail, const char *position);
	struct thunk_scheduler scheduler;
};
extern struct data_hooks data_hooks;

// Returns POINTER_FOLLOW_THUNK_RETRY (look at the slot again),
// POINTER_FOLLOW_THUNK_EXCEPTION (the slot holds an exception),
// POINTER_FOLLOW_THUNK_EXIT (nothing to run now) or a new execution control
// that evaluates the thunk.
void *u_pointer_follow_thunk_(pointer_t *ptr, void *ex_wait);
void u_pointer_resolve_result(pointer_t *ptr);
// A slot that only the caller can see (a frame slot of the running
// execution) holding the only reference to a finished single-result thunk:
// the value replaces the thunk without its lock; false when it is not so.
bool u_thunk_take_sole_result(pointer_t *slot);
void u_pointer_follow_wait(frame_s *fp, const code_t *ip);
bool u_slot_is_unevaluated(frame_s *fp, uint32_t slot);

struct execution_control *u_thunk_terminate(struct thunk *t, uint32_t n_return_values);
void thunk_terminate_with_value(struct thunk *t, uint32_t n, pointer_t val);
// Both release m, which the caller holds and which guards every entry of the list.
struct execution_control *wake_up_wait_list_internal(struct list *list, struct mutex *m, int mode);
void u_wake_up_wait_list(struct list *list, struct mutex *m, int mode);

// ---------------------------------------------------------------- inside the value model

bool u_data_save(void *obj, uintptr_t base, size_t *align, size_t *size, struct save_descriptor **subs, size_t *subs_len, bool *writeable);
bool u_data_save_init_stack(pointer_t *root, struct save_descriptor **stack, size_t *stack_len);

void data_fill_eval_methods(void);
void data_fill_save_methods(void);
void data_free_cache_tree(struct data *function);

#include "data/array.h"
