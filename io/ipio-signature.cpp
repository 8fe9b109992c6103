// The operand table of the I/O operations and the run-time check of input
// values against it.
#include "io/ipio-signature.h"

#include "data/array.h"
#include "data/frame.h"
#include "data/type.h"

namespace {

// As a maximum this never rejects, because operand counts are uint8_t and cannot exceed 255.
constexpr uint8_t ANY = 255;

// Builds a signature with exact counts: minimum and maximum are the same. The kind strings may be
// shorter than the counts, since io_signature_kind repeats the last letter.
constexpr io_signature sig(uint8_t outputs, uint8_t inputs, uint8_t params, const char *out, const char *in)
{
	return io_signature{outputs, outputs, inputs, inputs, params, params, out, in};
}

// The operations whose operands follow from their number alone.
constexpr bool fixed_signature(uint8_t code, io_signature *s)
{
	switch (code) {
	case IO_EXCEPTION_STRING:
	case IO_EXCEPTION_PAYLOAD:
	case IO_EXCEPTION_STACK: *s = sig(1, 1, 0, "O", "a"); return true;
	case IO_N_STD_HANDLES: *s = sig(2, 1, 0, "WI", "w"); return true;
	case IO_GET_STD_HANDLE: *s = sig(2, 2, 0, "WO", "wN"); return true;
	case IO_GET_ARGS: *s = sig(1, 1, 0, "O", "w"); return true;
	case IO_GET_ENVIRONMENT: *s = sig(2, 1, 0, "WO", "w"); return true;
	case IO_STREAM_OPEN_READ:
	case IO_STREAM_OPEN_WRITE:
	case IO_STREAM_OPEN_READ_WRITE:
	case IO_BLOCK_OPEN: *s = sig(2, 5, 0, "WO", "wDSNN"); return true;
	case IO_STREAM_READ: *s = sig(2, 3, 0, "WO", "wHN"); return true;
	case IO_BLOCK_READ: *s = sig(2, 4, 0, "WO", "wHNN"); return true;
	case IO_STREAM_WRITE: *s = sig(2, 3, 0, "WX", "wHZ"); return true;
	case IO_BLOCK_WRITE: *s = sig(2, 4, 0, "WX", "wHZN"); return true;
	case IO_STREAM_FALLOCATE: *s = sig(1, 3, 0, "W", "wHN"); return true;
	case IO_BLOCK_FALLOCATE: *s = sig(1, 4, 0, "W", "wHNN"); return true;
	case IO_READ_CONSOLE_PACKET: *s = sig(2, 2, 0, "WO", "wH"); return true;
	case IO_WRITE_CONSOLE_PACKET: *s = sig(1, 3, 0, "W", "wHS"); return true;
	case IO_PIPE: *s = sig(3, 1, 0, "WO", "w"); return true;
	case IO_LSEEK: *s = sig(2, 3, 1, "WL", "wHN"); return true;
	case IO_FTRUNCATE: *s = sig(1, 3, 0, "W", "wHN"); return true;
	case IO_CLONE_RANGE: *s = sig(1, 6, 0, "W", "wHNHNN"); return true;
	case IO_FSYNC: *s = sig(1, 2, 1, "W", "wH"); return true;
	case IO_SYNC: *s = sig(1, 1, 0, "W", "w"); return true;
	case IO_ROOT_DIR: *s = sig(1, 1, 1, "O", "w"); return true;
	case IO_LIB_PATH: *s = sig(1, 0, 0, "O", ""); return true;
	case IO_OPEN_DIR: *s = sig(2, 4, 0, "WO", "wDSN"); return true;
	case IO_READ_DIR:
	case IO_DIR_PATH: *s = sig(2, 2, 0, "WO", "wD"); return true;
	case IO_DMONITOR_PREPARE: *s = sig(1, 2, 0, "W", "wD"); return true;
	case IO_DMONITOR_WAIT: *s = sig(1, 2, 0, "W", "wM"); return true;
	case IO_STAT: *s = sig(2, 4, 1, "WO", "wDSN"); return true;
	case IO_FSTAT:
	case IO_FSTATVFS: *s = sig(2, 3, 0, "WO", "wHN"); return true;
	case IO_DSTATVFS: *s = sig(2, 3, 0, "WO", "wDN"); return true;
	case IO_READLINK: *s = sig(2, 3, 0, "WO", "wDS"); return true;
	case IO_DIR2_ACTION: *s = sig(1, 5, 1, "W", "wDSDS"); return true;
	case IO_DRIVES: *s = sig(2, 1, 0, "WO", "w"); return true;
	case IO_TTY_FLAGS: *s = sig(1, 3, 0, "W", "wHN"); return true;
	// Five outputs from two letters: output 0 is W and outputs 1 to 4 are I.
	case IO_TTY_SIZE: *s = sig(5, 2, 0, "WI", "wH"); return true;
	case IO_TTY_BACKGROUND: *s = sig(1, 1, 0, "W", "w"); return true;
	case IO_TTY_FOREGROUND: *s = sig(2, 1, 0, "WB", "w"); return true;
	case IO_UNAME: *s = sig(1, 1, 0, "O", "N"); return true;
	case IO_GET_HOST_NAME: *s = sig(2, 1, 0, "WO", "w"); return true;
	case IO_SPAWN: *s = sig(2, 6, 0, "WO", "wDKSTS"); return true;
	case IO_WAIT_FOR_PROCESS: *s = sig(2, 2, 0, "WI", "wP"); return true;
	case IO_GET_TIME: *s = sig(2, 1, 1, "WL", "w"); return true;
	case IO_TIME_TO_CALENDAR: *s = sig(10, 2, 0, "I", "NO"); return true;
	// Only the last letter repeats, so a row whose last operand differs has to spell out all nine
	// letters.
	case IO_CALENDAR_TO_TIME: *s = sig(1, 9, 0, "L", "NNNNNNNNO"); return true;
	case IO_SLEEP: *s = sig(1, 2, 0, "V", "aN"); return true;
	case IO_ANY: *s = sig(1, 2, 0, "B", "a"); return true;
	// Built without sig because the counts are open: from 0 to ANY outputs, inputs and parameters.
	case IO_NEVER: *s = io_signature{0, ANY, 0, ANY, 0, ANY, "E", "a"}; return true;
	case IO_FORK: *s = sig(2, 1, 0, "V", "a"); return true;
	case IO_NO_TERMINATION_BEGIN:
	case IO_NO_TERMINATION_END:
	case IO_WAIT_FOR_DEREFERENCED: *s = sig(1, 1, 0, "W", "w"); return true;
	case IO_INT_TO_NATIVE: *s = sig(1, 2, 0, "O", "ON"); return true;
	case IO_NATIVE_TO_INT: *s = sig(1, 2, 0, "X", "OS"); return true;
	case IO_SOCKET: *s = sig(2, 4, 0, "WO", "wNNN"); return true;
	case IO_CONNECT:
	case IO_BIND: *s = sig(1, 3, 0, "W", "wHS"); return true;
	case IO_CONNECT_WAIT:
	case IO_LISTEN: *s = sig(1, 2, 0, "W", "wH"); return true;
	case IO_ACCEPT:
	case IO_GETSOCKNAME:
	case IO_GETPEERNAME: *s = sig(2, 2, 0, "WO", "wH"); return true;
	case IO_RECVFROM: *s = sig(3, 4, 0, "WO", "wHNN"); return true;
	case IO_SENDTO: *s = sig(2, 5, 0, "WI", "wHSNS"); return true;
	case IO_GETSOCKOPT: *s = sig(2, 4, 0, "WO", "wHNN"); return true;
	case IO_SETSOCKOPT: *s = sig(1, 5, 0, "W", "wHNNS"); return true;
	case IO_GETADDRINFO: *s = sig(2, 3, 0, "WO", "wSN"); return true;
	case IO_GETNAMEINFO: *s = sig(2, 2, 0, "WO", "wS"); return true;
	case IO_MSGQUEUE_NEW: *s = sig(2, 1, 0, "WO", "w"); return true;
	case IO_MSGQUEUE_SEND: *s = sig(1, 4, 1, "W", "wQNa"); return true;
	case IO_MSGQUEUE_WAIT: *s = io_signature{0, ANY, 2, 2, 0, 0, "E", "wQ"}; return true;
	case IO_MSGQUEUE_IS_NONEMPTY: *s = sig(1, 2, 0, "B", "wQ"); return true;
	case IO_SIGNAL_HANDLE: *s = sig(3, 2, 0, "WOL", "wS"); return true;
	case IO_SIGNAL_SEQ: *s = sig(2, 2, 0, "WL", "wG"); return true;
	case IO_SIGNAL_WAIT: *s = sig(1, 3, 0, "W", "wGN"); return true;
	case IO_DEEP_EVAL:
	case IO_DEEP_EVAL_COPY: *s = sig(1, 1, 0, "V", "a"); return true;
	case IO_LOAD_FUNCTION: *s = sig(2, 6, 0, "WO", "wNSOON"); return true;
	case IO_GET_FUNCTION_PTR: *s = sig(1, 1, 0, "L", "F"); return true;
	case IO_FUNCTION_REFERENCE_LIST: *s = sig(1, 1, 0, "O", "N"); return true;
	case IO_LOAD_FUNCTION_REFERENCE: *s = sig(1, 5, 0, "O", "ISYSO"); return true;
	case IO_REGISTER_DEPENDENCE: *s = sig(1, 2, 0, "W", "wS"); return true;
	case IO_REAL_TO_INT: *s = sig(1, 2, 0, "L", "NS"); return true;
	// The last two inputs are optional. With four inputs only the letters IIIS are used, with six
	// all of IIISSS.
	case IO_EVALUATE: *s = io_signature{1, 1, 4, 6, 0, 0, "O", "IIISSS"}; return true;
	case IO_EXIT: *s = io_signature{0, ANY, 2, 2, 0, 0, "E", "NS"}; return true;
	case IO_DEBUG: *s = sig(1, 1, 1, "U", "S"); return true;
	case IO_EXCEPTION_PRINT:
	case IO_DEBUG_DUMP: *s = sig(1, 1, 0, "U", "a"); return true;
	case IO_TRACE_CTL: *s = sig(1, 0, 1, "U", ""); return true;
	case IO_GET_DUMP: *s = sig(1, 1, 0, "O", "S"); return true;
	case IO_FFI_ENCODE_REAL: *s = sig(1, 1, 0, "N", "R"); return true;
	case IO_FFI_DECODE_REAL: *s = sig(1, 1, 0, "R", "N"); return true;
	case IO_FFI_AVAILABLE: *s = sig(1, 0, 0, "B", ""); return true;
	default:
		// Codes with a case above never reach this test, so they keep their own signature even if
		// they lie in the range.
		if (code >= IO_FFI_FIRST && code < IO_N_OPERATIONS) {
			// Never supported: every output gets the exception.
			*s = io_signature{0, ANY, 0, ANY, 0, ANY, "E", "a"};
			return true;
		}
		// *s is left unwritten here. io_signature_for reports such a code as an invalid operation,
		// and make_plain_signatures leaves its entry not valid.
		return false;
	}
}

bool param_in(uint32_t v, uint32_t lo, uint32_t hi)
{
	// Both bounds are included.
	return v >= lo && v <= hi;
}

// Whether io_signature_for checks a parameter value of the operation or
// chooses its signature by its operands.
constexpr bool takes_operand_checks(uint8_t code)
{
	// Keep this list in step with io_signature_for. A code that gets a parameter check there but
	// is missing here would take its signature from the precomputed table in io_ctx_signature, and
	// the check would be skipped at run time.
	switch (code) {
	case IO_EXCEPTION_MAKE:
	case IO_DIR_ACTION:
	case IO_MSGQUEUE_RECEIVE:
	case IO_LSEEK:
	case IO_ROOT_DIR:
	case IO_STAT:
	case IO_DIR2_ACTION:
	case IO_GET_TIME:
	case IO_DEBUG:
	case IO_TRACE_CTL:
		return true;
	default:
		return false;
	}
}

// Evaluated at compile time, so looking up a plain operation costs one array access.
constexpr auto make_plain_signatures()
{
	// The struct is only a wrapper: a function cannot return a bare array.
	struct {
		io_plain_signature s[IO_N_OPERATIONS];
	} t{};
	// The exclusion is tested first, so an excluded code never gets a signature written and its
	// entry stays zeroed with valid false.
	for (unsigned code = 0; code < IO_N_OPERATIONS; code++)
		t.s[code].valid = !takes_operand_checks((uint8_t)code) && fixed_signature((uint8_t)code, &t.s[code].sig);
	return t;
}

constexpr auto plain_signatures = make_plain_signatures();

} // namespace

// Makes the table reachable from outside the unnamed namespace. An index must be below
// IO_N_OPERATIONS, and sig means something only where valid is set.
const io_plain_signature *const io_plain_signatures = plain_signatures.s;

// Returns the kind letter of operand i, repeating the last letter for operands past the end of the
// string. For "wHN" and i = 5, n stops at 2 because kinds[3] is the terminator, and the result is
// N.
char io_signature_kind(const char *kinds, unsigned i)
{
	// The loop below looks one character ahead, so on an empty string it would read past the
	// terminator.
	if (!*kinds)
		return 0;
	unsigned n = 0;
	while (kinds[n + 1] && n < i)
		n++;
	return kinds[n];
}

// Works in three steps: choose the signature, compare the operand counts with it, then check
// parameter values. On failure *why holds the reason, on success it is null. The first step may
// run with too few parameters, so it has to test n_params before reading params.
bool io_signature_for(uint8_t code, uint8_t n_outputs, uint8_t n_inputs, uint8_t n_params, const uint32_t *params,
		      io_signature *s, const char **why)
{
	*why = nullptr;
	switch (code) {
	case IO_EXCEPTION_MAKE:
		// Either described by the parameters or by the inputs.
		if (!n_inputs) {
			*s = io_signature{0, ANY, 0, 0, 4, ANY, "E", ""};
			// With fewer than four parameters params[1] is not read; the count test below rejects
			// the instruction instead.
			if (n_params >= 4 && !param_in(params[1], 1, ERROR_TYPE_N))
				*why = "invalid error type";
		} else {
			*s = io_signature{0, ANY, 4, 5, 0, ANY, "E", "NNNOS"};
		}
		break;
	case IO_DIR_ACTION: {
		*s = sig(1, 3, 1, "W", "wDS");
		// Without a parameter the one-parameter signature set above stays in place, so the count
		// test below fails.
		if (n_params < 1)
			break;
		// The action number decides how many inputs follow the directory and the name: action 1
		// takes three inputs in all, action 8 four and action 6 six. Numbers 9 and 10 are refused
		// here and accepted by IO_DIR2_ACTION.
		switch (params[0]) {
		case 1: case 2: break;
		case 3: case 4: case 5: case 11: *s = sig(1, 4, 1, "W", "wDSN"); break;
		case 6: case 7: *s = sig(1, 6, 1, "W", "wDSNNN"); break;
		case 8: *s = sig(1, 4, 1, "W", "wDSS"); break;
		case 12: case 13: case 14: case 15: *s = sig(1, 5, 1, "W", "wDSNN"); break;
		default: *why = "invalid action"; break;
		}
		break;
	}
	case IO_MSGQUEUE_RECEIVE:
		*s = sig(3, 2, 1, "WA", "wQ");
		// The low bit of the parameter adds a third input of kind N. A value of 2 keeps two
		// inputs, a value of 3 requires three.
		if (n_params >= 1 && (params[0] & 1))
			*s = sig(3, 3, 1, "WA", "wQN");
		break;
	default:
		if (!fixed_signature(code, s)) {
			*why = "invalid operation";
			return false;
		}
	}
	// Leaves before the count test, which would otherwise replace the more exact reason.
	if (*why)
		return false;
	if (n_outputs < s->min_outputs || n_outputs > s->max_outputs || n_inputs < s->min_inputs || n_inputs > s->max_inputs ||
	    n_params < s->min_params || n_params > s->max_params) {
		*why = "invalid number of operands";
		return false;
	}
	// Parameters passed on to the system as codes.
	switch (code) {
	// The operations in this switch have signatures with exactly one parameter, so after the count
	// test params[0] is known to exist.
	case IO_LSEEK:
		if (!param_in(params[0], 0, 4))
			*why = "invalid seek origin";
		break;
	case IO_ROOT_DIR:
		if (!param_in(params[0], 1, 5))
			*why = "invalid function code";
		break;
	case IO_STAT:
		if (!param_in(params[0], 1, 2))
			*why = "invalid function code";
		break;
	case IO_DIR2_ACTION:
		if (!param_in(params[0], 9, 10))
			*why = "invalid action";
		break;
	case IO_GET_TIME:
		if (!param_in(params[0], 1, 3))
			*why = "invalid function code";
		break;
	case IO_DEBUG:
		if (!param_in(params[0], 0, 6))
			*why = "invalid action";
		break;
	case IO_TRACE_CTL:
		if (!param_in(params[0], 0, 1))
			*why = "invalid switch";
		break;
	default:
		break;
	}
	return !*why;
}

/* ---------------------------------------------------------------------- */
/* Run-time checks of input values.                                        */
/* ---------------------------------------------------------------------- */

namespace {

// The context that array_of_flat_leaves shares with its callback: lazy goes in, bad comes out.
struct leaf_walk {
	bool lazy;	// thunks may remain (the operation waits for them)
	bool bad;
};

// Every element of a byte array is flat data; a lazily walked one may also
// hold thunks still.
uint32_t flat_leaves_callback(unsigned char *flat, const struct type *, uint32_t n, pointer_t *ptr, void *context)
{
	auto *w = static_cast<leaf_walk *>(context);
	if (flat)
		return n;
	// This branch stands for a part not yet evaluated. It fails only in a strict walk; a lazy one
	// returns 0 with bad still clear.
	if (!n || (ptr && pointer_is_thunk(*ptr))) {
		if (!w->lazy)
			w->bad = true;
		return 0;
	}
	// An evaluated element that is not flat is wrong in both modes.
	w->bad = true;
	return 0;
}

bool is_array_tag(unsigned tag)
{
	// Relies on the order of the data tags: the array tags come first and array_incomplete is the
	// last of them. A new tag placed before it would be taken for an array.
	return tag <= DATA_TAG_array_incomplete;
}

bool array_of_flat_leaves(pointer_t *p, bool lazy)
{
	// Has to come before pointer_get_data, as a thunk has no data to read a tag from.
	if (pointer_is_thunk(*p))
		return lazy;
	unsigned tag = da_tag(pointer_get_data(*p));
	// A single flat leaf: the walk below would find nothing else.
	if (tag == DATA_TAG_array_flat || tag == DATA_TAG_array_slice)
		return true;
	if (!is_array_tag(tag))
		return false;
	leaf_walk w{lazy, false};
	array_index idx = 0;
	u_array_btree_iterate(p, &idx, flat_leaves_callback, &w);
	// The index belongs to this function and is freed whether or not the walk found a bad element.
	index_free(idx);
	return !w.bad;
}

uint32_t byte_arrays_callback(unsigned char *flat, const struct type *, uint32_t, pointer_t *ptr, void *context)
{
	auto *bad = static_cast<bool *>(context);
	// A flat run holds plain values, not arrays, so it fails. The inner arrays are checked with
	// lazy false, so a thunk at either level fails too.
	if (flat || !ptr || !array_of_flat_leaves(ptr, false)) {
		*bad = true;
		return 0;
	}
	return 1;
}

// Accepts both forms an integer can take: a longint, or flat data with an integer type tag. The
// flat tag is tested before the flat member is read.
bool is_integer_data(struct data *d)
{
	if (da_tag(d) == DATA_TAG_longint)
		return true;
	if (da_tag(d) != DATA_TAG_flat)
		return false;
	return TYPE_TAG_IS_INTEGER(da(d, flat)->data_type);
}

// Entry 0 of a handle-map record: a number; entry 1 is checked as a handle
// by the operation itself.
uint32_t handle_map_callback(unsigned char *flat, const struct type *, uint32_t, pointer_t *ptr, void *context)
{
	auto *bad = static_cast<bool *>(context);
	// A flat run, a missing pointer and a thunk all become a null record here, so the single test
	// of def below rejects them together with data that is not a record.
	struct data *rec = flat || !ptr || pointer_is_thunk(*ptr) ? nullptr : pointer_get_data(*ptr);
	const struct record_definition *def = rec && da_tag(rec) == DATA_TAG_record ? da(rec, record)->definition : nullptr;
	// A negative slot means the entry has no place in the frame. It is refused before the slot is
	// used as an unsigned index.
	if (!def || def->n_entries != 2 || def->entry_to_slot[0] < 0 || def->entry_to_slot[1] < 0) {
		*bad = true;
		return 0;
	}
	frame_s *rf = da_record_frame(rec);
	uint32_t s = (uint32_t)def->entry_to_slot[0];
	bool ok;
	// A set flag means the slot holds a pointer to boxed data. With a clear flag the value lies in
	// the slot itself, and only its type can tell whether it is an integer.
	if (frame_test_flag(rf, s)) {
		pointer_t q = *frame_pointer(rf, s);
		ok = !pointer_is_thunk(q) && is_integer_data(pointer_get_data(q));
	} else {
		const struct type *t = def->types[s];
		ok = TYPE_TAG_IS_INTEGER(t->tag) && (t->size == 1 || t->size == 2 || t->size == 4 || t->size == 8);
	}
	if (!ok) {
		*bad = true;
		return 0;
	}
	return 1;
}

// Whether the value a forced input holds is of the kind; err is the error
// to raise when it is not.
bool value_fits(io_ctx *ctx, uint32_t slot, char kind, error_value *err)
{
	*err = IO_ERROR_INVALID_OPERATION;
	// These kinds accept everything, so the slot is not looked at.
	if (kind == 'w' || kind == 'a')
		return true;
	const struct type *t = frame_slot_type(ctx->frame, slot);
	pointer_t *p = frame_pointer(ctx->frame, slot);
	bool lazy = kind == 'Z';
	// The value lies directly in the slot, so *p must not be read as a pointer. Only the byte
	// array kinds need a further look at the type.
	if (!frame_test_flag(ctx->frame, slot) && TYPE_TAG_IS_FLAT(t->tag)) {
		// A flat value of the variable's type, which the translator
		// checked.
		if (kind == 'S' || kind == 'Z')
			return t->tag == TYPE_TAG_FLAT_ARRAY;
		return true;
	}
	// A boxed variable whose flag is clear holds a borrowed pointer.
	if (!*p)
		return false;
	// Only kind Z may still be a thunk. The test also guards pointer_get_data below.
	if (pointer_is_thunk(*p))
		return lazy;
	struct data *d = pointer_get_data(*p);
	switch (kind) {
	case 'N':
		return is_integer_data(d);
	case 'I':
		// Narrower than N: a longint or a 2-byte integer fits N but is refused here.
		return da_tag(d) == DATA_TAG_flat && is_integer_data(d) && type_get_from_tag(da(d, flat)->data_type)->size >= 4;
	case 'Y':
	case 'R':
		return da_tag(d) == DATA_TAG_flat;
	case 'O':
		return da_tag(d) == DATA_TAG_option || da_tag(d) == DATA_TAG_flat;
	case 'S':
	case 'Z':
		return array_of_flat_leaves(p, lazy);
	case 'T':
	case 'K': {
		if (!is_array_tag(da_tag(d)))
			return false;
		bool bad = false;
		array_index idx = 0;
		// T expects an array of byte arrays, K an array of two-entry records. Both callbacks
		// report through the same bool.
		u_array_btree_iterate(p, &idx, kind == 'T' ? byte_arrays_callback : handle_map_callback, &bad);
		index_free(idx);
		return !bad;
	}
	case 'F':
		return da_tag(d) == DATA_TAG_function_reference && !da(d, function_reference)->is_indirect;
	case 'H':
		*err = IO_ERROR_INVALID_HANDLE;
		// Handles may carry either of two destructors. The other resource kinds below pass the
		// same one twice.
		return io_resource_with(d, io_handle_destructor, io_std_handle_destructor);
	case 'D':
		*err = IO_ERROR_INVALID_HANDLE;
		return io_resource_with(d, io_dir_handle_destructor, io_dir_handle_destructor);
	case 'P':
		*err = IO_ERROR_INVALID_HANDLE;
		return io_resource_with(d, io_process_destructor, io_process_destructor);
	case 'Q':
		*err = IO_ERROR_INVALID_HANDLE;
		return io_resource_with(d, io_msgqueue_destructor, io_msgqueue_destructor);
	case 'G':
		*err = IO_ERROR_INVALID_HANDLE;
		return io_resource_with(d, io_signal_destructor, io_signal_destructor);
	case 'M':
		*err = IO_ERROR_INVALID_HANDLE;
		return io_resource_with(d, io_dmonitor_destructor, io_dmonitor_destructor);
	default:
		// Letters without a case fail, including the 0 that io_signature_kind returns for an empty
		// string.
		return false;
	}
}

} // namespace

void io_check_outputs(io_ctx *ctx)
{
	// A message is whatever was sent: in a flat variable only a value of
	// its type (or an exception) may land.
	for (unsigned i = 1; i < ctx->n_outputs; i++) {
		uint32_t slot = io_output(ctx, i);
		const struct type *t = frame_slot_type(ctx->frame, slot);
		pointer_t p = *frame_pointer(ctx->frame, slot);
		// Skips boxed variables, which can hold data of other types, values stored flat in the
		// slot, and thunks, which is how an exception arrives.
		if (!TYPE_TAG_IS_FLAT(t->tag) || !frame_test_flag(ctx->frame, slot) || pointer_is_thunk(p))
			continue;
		struct data *d = pointer_get_data(p);
		if ((da_tag(d) == DATA_TAG_flat && da(d, flat)->data_type == t->tag) ||
		    (da_tag(d) == DATA_TAG_longint && TYPE_TAG_IS_INT(t->tag)))
			continue;
		// The unsuitable value is replaced by an exception in the same variable; the loop goes on
		// to check the remaining outputs.
		struct thunk *ex = u_thunk_alloc_exception_error(IO_ERROR_INVALID_OPERATION, nullptr, ctx->frame, ctx->ip, file_line);
		io_store_pointer(ctx, slot, pointer_thunk(ex));
	}
}

bool io_ctx_signature(const io_ctx *ctx, io_signature *s)
{
	// The bound is tested before the table is indexed. Plain operations need only the comparison
	// of counts; the rest go through io_signature_for below.
	if (ctx->code < IO_N_OPERATIONS && plain_signatures.s[ctx->code].valid) {
		*s = plain_signatures.s[ctx->code].sig;
		return io_signature_fits(ctx, s);
	}
	// No signature depends on a parameter past the fourth.
	uint32_t params[4] = {0, 0, 0, 0};
	// Parameters that are absent stay zero. The real n_params is still passed on, so the count
	// test notices them.
	for (unsigned i = 0; i < ctx->n_params && i < 4; i++)
		params[i] = io_param(ctx, i);
	const char *why;
	return io_signature_for(ctx->code, ctx->n_outputs, ctx->n_inputs, ctx->n_params, params, s, &why);
}

// Returns false after raising the error that value_fits chose, so the caller must not go on with
// the operation. Unless the kind is w, a or Z, the input must already be evaluated, or it is
// refused.
bool io_check_input(io_ctx *ctx, unsigned i, char kind)
{
	error_value err;
	if (value_fits(ctx, io_input(ctx, i), kind, &err))
		return true;
	io_raise(ctx, err, true, nullptr);
	return false;
}

// The mask lists the forced inputs as digits: "12" means inputs 1 and 2. Inputs not listed are
// left unchecked because they may still be thunks.
bool io_check_inputs(io_ctx *ctx, const char *mask)
{
	io_signature s;
	// The translator let only valid instructions through.
	if (!io_ctx_signature(ctx, &s))
		return true;
	for (unsigned i = 0; i < ctx->n_inputs; i++) {
		char kind = io_signature_kind(s.inputs, i);
		bool forced = false;
		for (const char *d = mask; *d; d++)
			forced |= (unsigned)(*d - '0') == i;
		// Kind Z is checked even when it is not in the mask, since value_fits accepts a thunk for
		// it. The loop ends at the first failure, so at most one error is raised.
		if ((forced || kind == 'Z') && !io_check_input(ctx, i, kind))
			return false;
	}
	return true;
}
