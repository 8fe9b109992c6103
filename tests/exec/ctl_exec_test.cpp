// Instructions that wait, park and end executions: a run with an execution
// control parks at the instruction, resumes there once woken, and ends at
// thread exit with its value handed to the completion callback.
#include "tests/exec/ctl_fixture.h"
#include "tests/support/test_child.h"

using namespace ctl;
using namespace code_asm;

namespace {

class Executions : public CtlTest {};

struct exit_record {
	int calls = 0;
	pointer_t value = 0;
};

void record_exit(void *cookie, pointer_t value)
{
	auto *r = static_cast<exit_record *>(cookie);
	r->calls++;
	r->value = pointer_reference_owned(value);
}

// A frame of f on a stack owned by a new execution control.
frame_s *execution_frame(function &f, struct execution_control **ex, exit_record *rec)
{
	*ex = u_execution_control_alloc(nullptr);
	(*ex)->callback = record_exit;
	(*ex)->callback_cookie = rec;
	frame_s *fp = u_stack_alloc(*ex, f.fn, nullptr);
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_CALL;
	memset(fp, 0, 4 * f.f()->n_bitmap_slots);
	return fp;
}

TEST_F(Executions, ExitThreadHandsTheValueToTheCallback)
{
	assembler a;
	a.op(OPCODE_LABEL, {}, 2);
	a.op(OPCODE_EXIT_THREAD, {W32(4)}, 2);
	for (int kind = 0; kind < 2; kind++) {
		function f(a.code, slot_types(8, {{4, t_unknown()}}));
		exit_record rec;
		struct execution_control *ex;
		frame_s *fp = execution_frame(f, &ex, &rec);
		pointer_t v = kind ? exception(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION) : boxed_int32(42);
		fp[4] = v;
		frame_flags(fp)[4] = 1;
		u_run(fp, 0);		// the execution and its stack are gone now
		EXPECT_EQ(rec.calls, 1);
		EXPECT_EQ(rec.value, v);
		EXPECT_EQ(refcount(v), 0u);	// the frame's reference went with the stack
		if (kind) {
			EXPECT_EQ(exception_error(v).error_type, ERROR_TYPE_INVALID_OPERATION);
		}
		pointer_dereference(v);
	}
}

// An instruction that must wait parks its execution at its own start and
// leaves u_run; woken, the execution runs the instruction again.
TEST_F(Executions, ParkedExecutionResumesAtTheInstruction)
{
	assembler a;
	a.op(OPCODE_LABEL, {}, 2);
	size_t at = a.op(OPCODE_EVAL, {S(4)});
	a.op(OPCODE_EXIT_THREAD, {W32(4)}, 2);
	function f(a.code, slot_types(8, {{4, t_unknown()}}));
	exit_record rec;
	struct execution_control *ex;
	frame_s *fp = execution_frame(f, &ex, &rec);

	// The value is being computed by another execution.
	struct execution_control *other = u_execution_control_alloc(nullptr);
	struct thunk *t;
	ASSERT_TRUE(u_thunk_alloc_blackhole(other, 1, &t, nullptr));
	fp[4] = pointer_thunk(t);
	frame_flags(fp)[4] = 1;

	u_run(fp, 0);
	EXPECT_EQ(rec.calls, 0);
	EXPECT_EQ(ex->current_frame, fp);
	EXPECT_EQ(ex->current_ip, at);
	EXPECT_EQ(__atomic_load_n(&ex->state, __ATOMIC_ACQUIRE), (uint32_t)EXECUTION_CONTROL_ARMED);

	// The other execution finishes: the parked one is woken and resumed
	// where it stopped.
	pointer_t v = boxed_int32(42);
	tk_call(t)->results[0].ptr = v;
	EXPECT_EQ(u_thunk_terminate(t, 1), ex);
	u_run(ex->current_frame, ex->current_ip);
	EXPECT_EQ(rec.calls, 1);
	EXPECT_EQ(rec.value, v);
	pointer_dereference(rec.value);
}

// Thread exit on a thunk that is not an exception after following it is a
// broken invariant; so is an execution that still evaluates a thunk.
TEST_F(Executions, ExitThreadInvariants)
{
	assembler a;
	a.op(OPCODE_EXIT_THREAD, {W32(4)}, 2);
	function f(a.code, slot_types(8, {{4, t_unknown()}}));
	EXPECT_EXIT_SPAWNED(
		{
			exit_record rec;
			struct execution_control *ex;
			frame_s *fp = execution_frame(f, &ex, &rec);
			struct thunk *t;
			u_thunk_alloc_blackhole(ex, 1, &t, nullptr);
			fp[4] = boxed_int32(1);
			frame_flags(fp)[4] = 1;
			u_run(fp, 0);
		},
		::testing::ExitedWithCode(127), "INTERNAL ERROR at ipret-1:3447: exit_thread: non-NULL thunk");
}

}
