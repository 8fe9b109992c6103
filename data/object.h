// The value model's objects as laid out in memory: the pointer word, data
// objects and thunks with every payload, designators, frames and stack
// chunks, stack traces and execution controls. Generated code and cache
// images read these byte for byte; the offsets they rely on are asserted
// here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/list.h"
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
