// A frame's slots and the chain of frames: each slot's type, releasing and
// storing it (one helper per contract), taking its value, and the walk from
// a frame out through its callers.
#pragma once

#include <cstdint>
#include <cstring>

#include "data/data.h"

// ---------------------------------------------------------------- slot types

// The type the translator gave a slot of fp's function.
static inline const struct type *frame_slot_type(frame_s *fp, uint32_t slot)
{
	return da(frame_get_function(fp), function)->slot_types[slot];
}

// The slot holds a flat value in place: flag byte clear and a flat slot type.
static inline bool frame_slot_is_flat(frame_s *fp, uint32_t slot)
{
	return !frame_test_flag(fp, slot) && TYPE_TAG_IS_FLAT(frame_slot_type(fp, slot)->tag);
}

// ---------------------------------------------------------------- releasing

// Drops what the slot owns: a slot whose flag byte is set is left empty
// (flag clear, word 0). A slot that owns nothing keeps its bytes, a flat
// value or a borrowed pointer.
static inline void frame_release_slot(frame_s *fp, uint32_t slot)
{
	if (frame_test_flag(fp, slot)) {
		frame_clear_flag(fp, slot);
		pointer_t p = *frame_pointer(fp, slot);
		*frame_pointer(fp, slot) = 0;
		pointer_dereference(p);
	}
}

// Drops what the slot owns and leaves it empty in any case: flag clear,
// word 0.
static inline void frame_clear_slot(frame_s *fp, uint32_t slot)
{
	frame_release_slot(fp, slot);
	*frame_pointer(fp, slot) = 0;
}

// ---------------------------------------------------------------- storing

// An owned pointer into a slot that owns nothing (an instruction's
// destination, empty before it): the slot takes over the reference.
static inline void frame_store_pointer_into_empty(frame_s *fp, uint32_t slot, pointer_t p)
{
	*frame_pointer(fp, slot) = p;
	frame_set_flag(fp, slot);
}

// An owned pointer into a slot that may own something, which is dropped
// once p is in place. The old word is read only when the slot owns it: a
// slot that owns nothing may never have been written.
static inline void frame_store_pointer_release_old(frame_s *fp, uint32_t slot, pointer_t p)
{
	pointer_t old = 0;
	if (frame_test_flag(fp, slot))
		old = *frame_pointer(fp, slot);
	*frame_pointer(fp, slot) = p;
	frame_set_flag(fp, slot);
	if (old)
		pointer_dereference(old);
}

// An owned pointer, or nothing (0), into a slot that owns nothing: nothing
// leaves the slot empty, its flag byte clear.
static inline void frame_store_pointer_or_nothing_into_empty(frame_s *fp, uint32_t slot, pointer_t p)
{
	*frame_pointer(fp, slot) = p;
	frame_flags(fp)[slot] = p != 0;
}

// A new exception of err, with the stack trace at ip of fp, into a slot
// that owns nothing.
static inline void frame_store_error_into_empty(frame_s *fp, const code_t *ip, uint32_t slot, error_value err)
{
	frame_store_pointer_into_empty(fp, slot, u_pointer_error(err, fp, ip, file_line));
}

// The same into a slot that may own something, which is dropped.
static inline void frame_store_error_release_old(frame_s *fp, const code_t *ip, uint32_t slot, error_value err)
{
	frame_store_pointer_release_old(fp, slot, u_pointer_error(err, fp, ip, file_line));
}

// dst receives a new reference to the pointer in src, dropping what it
// owned (src = dst: nothing changes).
static inline void frame_share_pointer(frame_s *fp, uint32_t src, uint32_t dst)
{
	if (src != dst)
		frame_store_pointer_release_old(fp, dst, pointer_reference_owned(*frame_pointer(fp, src)));
}

// A flat value of type t into a slot that owns nothing: its bytes in a flat
// slot of its size, boxed in any other slot (a boxed one, or a flat one of
// another size, damaged pcode), where the code reading the slot meets a
// value of another kind.
static inline void frame_store_flat_into_empty(frame_s *fp, uint32_t dst, const struct type *t, const void *bytes)
{
	if (type_takes_flat_bytes(frame_slot_type(fp, dst), t))
		memcpy(frame_var(fp, dst), bytes, t->size);
	else
		frame_store_pointer_into_empty(fp, dst, u_flat_to_data(t, (const unsigned char *)bytes));
}

// The same into a slot that may own something, which is dropped (bytes
// must not lie in what it owns).
static inline void frame_store_flat_release_old(frame_s *fp, uint32_t dst, const struct type *t, const void *bytes)
{
	if (!type_takes_flat_bytes(frame_slot_type(fp, dst), t)) {
		frame_store_pointer_release_old(fp, dst, u_flat_to_data(t, (const unsigned char *)bytes));
		return;
	}
	frame_release_slot(fp, dst);
	memcpy(frame_var(fp, dst), bytes, t->size);
}

// A bool into a slot whose type is the flat bool (as the translator types
// every bool result): what it owned is dropped, the byte written.
static inline void frame_store_bool_flat(frame_s *fp, uint32_t dst, bool v)
{
	frame_release_slot(fp, dst);
	*frame_var(fp, dst) = v;
}

// ---------------------------------------------------------------- taking

// The pointer of a slot that holds no flat value, with one reference for
// the receiver. A move empties the slot and passes its reference on (a
// borrowed pointer, flag byte clear, gains one); otherwise the pointer is
// shared. An empty slot gives 0.
static inline pointer_t frame_take_pointer(frame_s *fp, uint32_t slot, bool move)
{
	pointer_t *pp = frame_pointer(fp, slot);
	pointer_t p = *pp;
	if (move) {
		*pp = 0;
		if (frame_test_flag(fp, slot)) {
			frame_clear_flag(fp, slot);
			return p;
		}
	}
	if (p)
		pointer_reference_owned(p);
	return p;
}

// The slot's value with one reference for the receiver: a flat value is
// boxed (the slot unchanged), a pointer taken as frame_take_pointer does.
static inline pointer_t frame_take_value(frame_s *fp, uint32_t slot, bool move)
{
	if (frame_slot_is_flat(fp, slot))
		return u_flat_to_data(frame_slot_type(fp, slot), frame_var(fp, slot));
	return frame_take_pointer(fp, slot, move);
}

// ---------------------------------------------------------------- the chain of frames

// The frame that called fp: the next one out in fp's stack chunk, or the
// chunk's sentinel after its outermost frame.
static inline frame_s *frame_caller(frame_s *fp)
{
	return fp + da(frame_get_function(fp), function)->frame_slots;
}

// Whether fp is the sentinel that ends its stack chunk's chain of frames.
static inline bool frame_is_sentinel(frame_s *fp)
{
	return frame_get_function(fp) == u_top_frame_marker;
}

// Where the call that made frame fp returns to in its caller's code: the
// call's result flat mask, its result entries after it.
static inline const code_t *frame_return_point(frame_s *fp)
{
	return da(frame_get_function(frame_caller(fp)), function)->code + (frame_get_header(fp)->return_ip >> 1);
}

// The frames from fp out to the outermost of its stack chunk, innermost
// first: for (frame_s *f : frame_chain(fp)). The walk reads a frame's caller
// when it arrives at the frame, so that the body may move the frame away
// (splitting an execution does).
struct frame_chain {
	frame_s *first;
	struct end_mark {};
	struct iterator {
		frame_s *f, *next;
		explicit iterator(frame_s *fp) : f(fp), next(frame_is_sentinel(fp) ? fp : frame_caller(fp)) {}
		frame_s *operator*() const { return f; }
		iterator &operator++()
		{
			*this = iterator(next);
			return *this;
		}
		bool operator!=(end_mark) const { return !frame_is_sentinel(f); }
	};
	explicit frame_chain(frame_s *fp) : first(fp) {}
	iterator begin() const { return iterator(first); }
	end_mark end() const { return {}; }
};
