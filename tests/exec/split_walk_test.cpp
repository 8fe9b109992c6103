// The walk over an execution's frames that looks for frames to split off:
// strict calls are never split, so over a deep recursion of strict calls it
// looks only at the frames made or returned to since its last walk, and it
// still finds every frame that a walk over all of them would find.
#include <gtest/gtest.h>

#include <cstring>

#include "data/data.h"
#include "exec/ipret.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/support/runtime.h"

using namespace code_asm;

namespace {

RUNTIME_ENVIRONMENT(RUNTIME_LOADER);

// The frames of an execution that calls one function again and again, made
// and dropped as calls and returns make and drop them; the walk is the one
// a parked execution gets (it splits nothing here: every frame is strict,
// or its caller has waited less than two ticks).
struct chain {
	test_function f;
	struct execution_control *ex;
	frame_s *top;
	uint32_t depth = 1;

	static std::vector<uint16_t> code()
	{
		assembler a;
		a.op(OPCODE_RETURN, {P(test_function::first_slot(4), 0)});
		return a.finish();
	}

	chain() : f(code(), 4, "t_deep")
	{
		ex = u_execution_control_alloc(nullptr);
		top = u_stack_alloc(ex, f.fn, nullptr);
		frame_header *h = frame_get_header(top);
		h->return_ip = 0;
		h->timestamp = 0;
		h->call_kind = CALL_KIND_CALL;
		memset(top, 0, 4 * (size_t)f.f()->n_bitmap_slots);
		ex->current_frame = top;
	}
	~chain() { u_execution_control_free(ex); }

	// A callee frame takes its caller's timestamp, as a call makes it.
	void call(uint8_t kind = CALL_KIND_STRICT)
	{
		uint32_t n = f.f()->frame_slots;
		frame_s *caller = top;
		if (frame_get_header(caller)->available_slots >= n) {
			top = caller - n;
			frame_get_header(top)->function = f.fn;
			frame_get_header(top)->available_slots = frame_get_header(caller)->available_slots - n;
		} else {
			top = u_stack_expand(caller, f.fn, nullptr);
			caller = top + n;
		}
		frame_header *h = frame_get_header(top);
		h->timestamp = frame_get_header(caller)->timestamp;
		h->return_ip = 0;
		h->call_kind = kind;
		memset(h->pad_, 0, sizeof h->pad_);
		memset(top, 0, 4 * (size_t)f.f()->n_bitmap_slots);
		depth++;
	}

	// The caller takes the callee's timestamp back, as a return does.
	void ret()
	{
		frame_s *caller = top + f.f()->frame_slots;
		frame_get_header(caller)->timestamp = frame_get_header(top)->timestamp;
		top = caller;
		depth--;
	}

	// The frames the walk looked at; *later: some frame may be split later.
	uint32_t walk(bool *later = nullptr)
	{
		uint32_t before = ipret_split_walk_frames;
		bool l = u_ipret_break_waiting_chain(top, 0);
		if (later)
			*later = l;
		return ipret_split_walk_frames - before;
	}
};

TEST(SplitWalk, DeepStrictRecursionIsWalkedOnce)
{
	chain c;
	uint32_t made = 0, walks = 0, visited = 0;
	auto step = [&] {
		visited += c.walk();
		walks++;
	};
	// Down to 3000 frames seven calls at a time (the stack grows as it
	// goes), back up five returns at a time, down again: a walk after each.
	for (int round = 0; round < 2; round++) {
		while (c.depth < 3000) {
			for (int i = 0; i < 7; i++, made++)
				c.call();
			step();
		}
		while (c.depth > 10) {
			for (int i = 0; i < 5; i++)
				c.ret();
			step();
		}
	}
	// Each walk looks at the frames made since the last one, the frame
	// returned to and its caller; a walk over every frame would look at
	// about 3,000,000.
	EXPECT_LE(visited, made + 3 * walks) << walks << " walks";
	EXPECT_GE(visited, made);
}

TEST(SplitWalk, FramesMadeSinceTheLastWalkAreSeen)
{
	chain c;
	for (int i = 0; i < 1000; i++)
		c.call();
	bool later;
	EXPECT_EQ(c.walk(&later), 1001u);
	EXPECT_FALSE(later);
	EXPECT_LE(c.walk(&later), 2u);
	EXPECT_FALSE(later);
	// The frames where the last walk stopped are gone, and in their place
	// are new ones, one of them a plain call whose caller has not waited
	// two ticks yet: the walk must reach it.
	for (int i = 0; i < 100; i++)
		c.ret();
	for (int i = 0; i < 100; i++)
		c.call(i == 20 ? CALL_KIND_CALL : CALL_KIND_STRICT);
	EXPECT_GE(c.walk(&later), 100u);
	EXPECT_TRUE(later);
}

} // namespace
