// Slow paths of the interpreter that calls and returns need: copying a
// variable between frames or out of a frame as a pointer, filling the
// arguments of a new function reference, and the tick point.
#include <cstring>

#include "data/data.h"
#include "exec/ipret.h"
#include "exec/pending.h"

namespace {

inline const struct type *slot_type(frame_s *fp, uint32_t slot)
{
	return da(frame_get_function(fp), function)->slot_types[slot];
}

// Flag byte 0 and a flat-capable slot type: the value lies in the frame.
inline bool slot_is_flat(frame_s *fp, uint32_t slot, const struct type **t)
{
	if (frame_test_flag(fp, slot))
		return false;
	*t = slot_type(fp, slot);
	return TYPE_TAG_IS_FLAT((*t)->tag);
}

// The pointer of a non-flat slot with one reference for the receiver. A move
// empties the slot and passes its reference on; a borrowed pointer (flag byte
// clear) gets a reference of its own.
inline pointer_t take_pointer(frame_s *fp, uint32_t slot, bool move)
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

}

void u_ipret_copy_variable(frame_s *src_fp, uint32_t src_slot, frame_s *dst_fp, uint32_t dst_slot, bool move)
{
	const struct type *st;
	if (slot_is_flat(src_fp, src_slot, &st)) {
		const struct type *dt = slot_type(dst_fp, dst_slot);
		if (TYPE_TAG_IS_FLAT(dt->tag)) {
			memcpy(frame_var(dst_fp, dst_slot), frame_var(src_fp, src_slot), dt->size);
			return;
		}
		*frame_pointer(dst_fp, dst_slot) = u_flat_to_data(st, frame_var(src_fp, src_slot));
		frame_set_flag(dst_fp, dst_slot);
		return;
	}
	pointer_t p = take_pointer(src_fp, src_slot, move);
	*frame_pointer(dst_fp, dst_slot) = p;
	// An empty source leaves an empty destination that owns nothing.
	if (p)
		frame_set_flag(dst_fp, dst_slot);
}

pointer_t u_ipret_copy_variable_to_pointer(frame_s *fp, uint32_t slot, bool move)
{
	const struct type *t;
	if (slot_is_flat(fp, slot, &t))
		return u_flat_to_data(t, frame_var(fp, slot));
	return take_pointer(fp, slot, move);
}

void u_ipret_fill_function_reference_from_slot(struct data *ref, uint32_t a, frame_s *fp, uint32_t slot, bool move)
{
	const struct type *t;
	if (slot_is_flat(fp, slot, &t)) {
		u_data_fill_function_reference_flat(ref, a, t, frame_var(fp, slot));
		return;
	}
	if (!ref) {
		if (move)
			ipret_release_slot(fp, slot);
		return;
	}
	u_data_fill_function_reference(ref, a, take_pointer(fp, slot, move));
}

struct execution_control *u_ipret_tick(frame_s *fp, const code_t *ip)
{
	u_waiting_list_break();
	frame_get_header(fp)->timestamp++;
	struct execution_control *ex = frame_execution_control(fp);
	ex->current_frame = fp;
	ex->current_ip = (uint32_t)(ip - ipret_function_code(fp));
	// Parent frames are not split off yet: the execution goes on as one
	// piece, so a spark runs as a strict call until the splitting exists.
	return u_task_schedule(ex);
}
