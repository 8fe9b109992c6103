// Calls, returns and function references on hand-built functions run
// synchronously, and the variable copy they rely on. Cached and saved calls
// run their callee as an evaluation of its own: call_sched_test has them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "data/data.h"
#include "exec/ipret.h"
#include "tests/data/types_env.h"
#include "tests/exec/code_asm.h"
#include "tests/exec/ipret_fixture.h"

using namespace code_asm;

namespace {

const struct type *I32() { return type_get_fixed(2, false); }
const struct type *BOX() { return type_get_unknown(); }

struct data *make_int32(int32_t v)
{
	return u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
}

int32_t int32_of(pointer_t p)
{
	EXPECT_FALSE(pointer_is_thunk(p));
	EXPECT_EQ(pointer_get_data(p)->tag, DATA_TAG_flat);
	int32_t v;
	memcpy(&v, da_flat(pointer_get_data(p)), 4);
	return v;
}

uint32_t refs(const void *obj)
{
	return refcount_get_nonatomic((const refcount_t *)obj) + 1;
}

void put_int(frame_s *fp, uint32_t slot, int32_t v)
{
	memcpy(frame_var(fp, slot), &v, 4);
}

int32_t get_int(frame_s *fp, uint32_t slot)
{
	int32_t v;
	memcpy(&v, frame_var(fp, slot), 4);
	return v;
}

// Slots 0 and 1 of an 8-slot frame hold the flag bytes.
const uint32_t S2 = 2, S3 = 3, S4 = 4, S5 = 5, S6 = 6, S7 = 7;

TEST(VariableCopy, FlatAndPointerSlots)
{
	test_function::layout l;
	l.types = {nullptr, nullptr, I32(), BOX(), BOX(), I32(), BOX(), I32()};
	test_function t({OPCODE_RETURN, 0}, 8, "t_copy", l);
	frame_s *fp = u_stack_alloc(nullptr, t.fn, nullptr);
	memset(fp, 0, 8);

	// int32 into a boxed slot: a new boxed object that the slot owns alone.
	put_int(fp, S2, -7);
	u_ipret_copy_variable(fp, S2, fp, S3, false);
	ASSERT_TRUE(frame_test_flag(fp, S3));
	EXPECT_EQ(int32_of(*frame_pointer(fp, S3)), -7);
	EXPECT_EQ(refs(pointer_get_data(*frame_pointer(fp, S3))), 1u);
	EXPECT_EQ(get_int(fp, S2), -7);

	// int32 into int32: four bytes, the flag byte untouched.
	u_ipret_copy_variable(fp, S2, fp, S5, true);
	EXPECT_EQ(get_int(fp, S5), -7);
	EXPECT_FALSE(frame_test_flag(fp, S5));

	// A pointer into an int32 slot stays a pointer (owned).
	u_ipret_copy_variable(fp, S3, fp, S7, false);
	EXPECT_TRUE(frame_test_flag(fp, S7));
	EXPECT_EQ(*frame_pointer(fp, S7), *frame_pointer(fp, S3));
	struct data *d = pointer_get_data(*frame_pointer(fp, S3));
	EXPECT_EQ(refs(d), 2u);

	// Moving an owned pointer: the reference passes, the source empties.
	u_ipret_copy_variable(fp, S3, fp, S4, true);
	EXPECT_EQ(*frame_pointer(fp, S3), 0u);
	EXPECT_FALSE(frame_test_flag(fp, S3));
	EXPECT_TRUE(frame_test_flag(fp, S4));
	EXPECT_EQ(refs(d), 2u);

	// Moving a borrowed pointer (flag byte clear) takes a reference.
	*frame_pointer(fp, S6) = pointer_data(d);
	pointer_t p = u_ipret_copy_variable_to_pointer(fp, S6, true);
	EXPECT_EQ(p, pointer_data(d));
	EXPECT_EQ(*frame_pointer(fp, S6), 0u);
	EXPECT_EQ(refs(d), 3u);
	pointer_dereference(p);

	// A flat slot as a pointer is boxed; the slot is unchanged.
	p = u_ipret_copy_variable_to_pointer(fp, S5, true);
	EXPECT_EQ(int32_of(p), -7);
	EXPECT_EQ(get_int(fp, S5), -7);
	pointer_dereference(p);

	frame_clear_slot(fp, S4);
	frame_clear_slot(fp, S7);
	EXPECT_EQ(*frame_pointer(fp, S4), 0u);
	u_stack_free(frame_stack_chunk(fp));
}

// The bottom frame of a synchronous run returns its first value into the
// chunk's result word; the frame keeps its slots.
TEST(Return, SynchronousBottomFrame)
{
	for (unsigned mode = 0; mode < 3; mode++) {
		// Flat value: boxed, the slot keeps it.
		{
			assembler a;
			a.op(OPCODE_RETURN, {P(S2, RETURN_FLAG_MOVE)}, mode);
			test_function t(a.finish(), 8, "t_ret");
			pointer_t r = t.run_frame([](frame_s *fp) { put_int(fp, S2, 42); },
						  [](frame_s *fp) { EXPECT_EQ(get_int(fp, S2), 42); });
			EXPECT_EQ(int32_of(r), 42);
			pointer_dereference(r);
		}
		// Pointer values: moved out, copied, and a moved second value that
		// a synchronous run does not deliver is released.
		for (unsigned flags : {0u, (unsigned)RETURN_FLAG_MOVE}) {
			assembler a;
			a.op(OPCODE_RETURN, {P(S3, flags), P(S4, RETURN_FLAG_MOVE)}, mode);
			test_function::layout l;
			l.types = {nullptr, nullptr, I32(), BOX(), BOX()};
			l.n_return_values = 2;
			test_function t(a.finish(), 8, "t_ret2", l);
			struct data *v = make_int32(5), *w = make_int32(6);
			data_reference(w);
			pointer_t r = t.run_frame(
				[&](frame_s *fp) {
					*frame_pointer(fp, S3) = pointer_data(v);
					frame_set_flag(fp, S3);
					*frame_pointer(fp, S4) = pointer_data(w);
					frame_set_flag(fp, S4);
				},
				[&](frame_s *fp) {
					EXPECT_EQ(*frame_pointer(fp, S4), 0u);
					EXPECT_FALSE(frame_test_flag(fp, S4));
					if (flags) {
						EXPECT_EQ(*frame_pointer(fp, S3), 0u);
						EXPECT_FALSE(frame_test_flag(fp, S3));
						EXPECT_EQ(refs(v), 1u);
					} else {
						EXPECT_TRUE(frame_test_flag(fp, S3));
						EXPECT_EQ(refs(v), 2u);
						frame_clear_slot(fp, S3);
					}
				});
			EXPECT_EQ(r, pointer_data(v)) << mode;
			EXPECT_EQ(refs(w), 1u);
			pointer_dereference(r);
			data_dereference(w);
		}
	}
}

// A callee (a: int32, b: boxed) returning (b, a), and a caller that calls it
// and returns the first result.
struct swap_pair {
	test_function callee;
	test_function caller;

	static std::vector<uint16_t> callee_code()
	{
		assembler a;
		a.op(OPCODE_RETURN, {P(S3, RETURN_FLAG_MOVE), P(S2, 0)});
		return a.finish();
	}
	static test_function::layout callee_layout()
	{
		test_function::layout l;
		l.types = {nullptr, nullptr, I32(), BOX()};
		l.args = {{S2, false}, {S3, true}};
		l.n_return_values = 2;
		return l;
	}
	static test_function::layout caller_layout(test_function &callee)
	{
		test_function::layout l;
		l.types = {nullptr, nullptr, I32(), BOX(), BOX(), I32()};
		l.directory = {&callee.entry};
		return l;
	}
	// The caller: op(args (S2, 0) (S3, bflags)) → S4 (boxed), S5 (int32); RETURN S4.
	static std::vector<uint16_t> caller_code(unsigned op, unsigned bflags, unsigned mode)
	{
		assembler a;
		a.op(op, {P(2, 2), S(0), P(S2, 0), P(S3, bflags), W16(2), W32(S4), W16(0), W32(S5), W16(1)}, mode);
		a.op(OPCODE_RETURN, {P(S4, RETURN_FLAG_MOVE)}, mode);
		return a.finish();
	}
	swap_pair(unsigned op, unsigned bflags, unsigned mode)
		: callee(callee_code(), 4, "t_swap", callee_layout()),
		  caller(caller_code(op, bflags, mode), 8, "t_caller", caller_layout(callee))
	{
	}
};

TEST(Call, DirectArgumentsResultsAndFrame)
{
	const struct {
		unsigned op;
		uint8_t kind;
	} ops[] = {
		{OPCODE_CALL, CALL_KIND_CALL},
		{OPCODE_CALL_STRICT, CALL_KIND_STRICT},
		// Without an execution there is no scheduler to offer a spark to.
		{OPCODE_CALL_SPARK, CALL_KIND_SPARK},
		{OPCODE_CALL_WEAKSPARK, CALL_KIND_WEAKSPARK},
	};
	// The boxed argument's flags: copy, free (moved), borrow, free+move of
	// an owned and of a borrowed pointer.
	const struct {
		unsigned flags;
		bool owned;		// the caller's slot owns the pointer
		bool caller_keeps;	// the caller's slot still holds it
	} args[] = {
		{0, true, true},
		{ARG_FLAG_FREE, true, false},
		{ARG_FLAG_BORROW, true, true},
		{ARG_FLAG_FREE | ARG_FLAG_MOVE, true, false},
		{ARG_FLAG_FREE | ARG_FLAG_MOVE, false, false},
	};
	for (auto &o : ops) {
		for (auto &g : args) {
			for (unsigned mode = 0; mode < 3; mode++) {
				swap_pair sp(o.op, g.flags, mode);
				struct data *b = make_int32(11);
				data_reference(b);	// the test's own
				pointer_t r = sp.caller.run_frame(
					[&](frame_s *fp) {
						put_int(fp, S2, 9);
						frame_get_header(fp)->timestamp = 77;
						*frame_pointer(fp, S3) = pointer_data(b);
						// Else the pointer is owned further up.
						if (g.owned)
							frame_set_flag(fp, S3);
					},
					[&](frame_s *fp) {
						frame_s *n = fp - sp.callee.f()->frame_slots;
						frame_header *h = frame_get_header(n);
						EXPECT_EQ(h->function, sp.callee.fn);
						EXPECT_EQ(h->call_kind, o.kind);
						EXPECT_EQ(h->timestamp, 77u);
						EXPECT_EQ(h->available_slots, frame_get_header(fp)->available_slots - sp.callee.f()->frame_slots);
						// The byte offset of the result flat mask: after the
						// opcode, (n_args, n_results), [fn_index] and two pairs.
						const uint32_t mask_word[] = {5, 8, 15};
						EXPECT_EQ(h->return_ip, mask_word[mode] * 2);
						EXPECT_EQ(get_int(n, S2), 9);
						EXPECT_EQ(frame_test_flag(n, S3), false);	// moved out by RETURN
						EXPECT_EQ(get_int(fp, S5), 9);
						EXPECT_FALSE(frame_test_flag(fp, S5));
						EXPECT_EQ(*frame_pointer(fp, S4), 0u);	// moved to the result
						if (g.caller_keeps) {
							EXPECT_EQ(*frame_pointer(fp, S3), pointer_data(b));
							frame_clear_slot(fp, S3);
						} else {
							EXPECT_EQ(*frame_pointer(fp, S3), 0u);
							EXPECT_FALSE(frame_test_flag(fp, S3));
						}
					});
				EXPECT_EQ(r, pointer_data(b));
				// Only the result and the test hold it now.
				EXPECT_EQ(refs(b), g.owned ? 2u : 3u) << o.op << " " << g.flags << " " << mode;
				if (!g.owned)
					data_dereference(b);
				pointer_dereference(r);
				EXPECT_EQ(refs(b), 1u);
				data_dereference(b);
			}
		}
	}
}

// Function references built by LOAD_FN and CURRY, called through a chain of
// two indirect links and a direct one: the innermost link's arguments first.
TEST(Call, IndirectThroughCurriedChain)
{
	assembler ca;
	ca.op(OPCODE_RETURN, {P(S2, 0), P(S3, 0), P(S4, 0)});
	test_function::layout cl;
	cl.args = {{S2, false}, {S3, false}, {S4, false}};
	cl.n_return_values = 3;
	test_function callee(ca.finish(), 8, "t_three", cl);

	for (unsigned op : {OPCODE_CALL_INDIRECT, OPCODE_CALL_INDIRECT_STRICT}) {
		for (unsigned ref_flags : {0u, (unsigned)ARG_FLAG_FREE}) {
			assembler a;
			// S3 ← fn(S2); S4 ← curry S3 (moved) with (S2 + 1 in S5); call S4 with S6.
			a.op(OPCODE_LOAD_FN, {P(1, S3), S(0), P(S2, 0)});
			a.op(OPCODE_CURRY, {P(1, S4), P(S3, ARG_FLAG_FREE), P(S5, 0)});
			a.op(op, {P(1, 3), P(S4, ref_flags), P(S6, 0), W16(7), W32(S7), W16(1), W32(8), W16(1), W32(9), W16(1)});
			a.op(OPCODE_RETURN, {P(S7, 0)});
			test_function::layout l;
			l.types.assign(12, nullptr);
			l.types[S3] = l.types[S4] = BOX();
			l.directory = {&callee.entry};
			test_function caller(a.finish(), 12, "t_ind", l);
			pointer_t r = caller.run_frame(
				[](frame_s *fp) {
					put_int(fp, S2, 100);
					put_int(fp, S5, 200);
					put_int(fp, S6, 300);
				},
				[&](frame_s *fp) {
					EXPECT_EQ(get_int(fp, S7), 100);
					EXPECT_EQ(get_int(fp, 8), 200);
					EXPECT_EQ(get_int(fp, 9), 300);
					EXPECT_EQ(*frame_pointer(fp, S3), 0u);
					EXPECT_FALSE(frame_test_flag(fp, S3));
					if (ref_flags) {
						EXPECT_EQ(*frame_pointer(fp, S4), 0u);
						EXPECT_FALSE(frame_test_flag(fp, S4));
					} else {
						ASSERT_TRUE(frame_test_flag(fp, S4));
						struct data *ref = pointer_get_data(*frame_pointer(fp, S4));
						EXPECT_EQ(ref->tag, DATA_TAG_function_reference);
						EXPECT_TRUE(da(ref, function_reference)->is_indirect);
						EXPECT_EQ(refs(ref), 1u);
						frame_clear_slot(fp, S4);
					}
				});
			EXPECT_EQ(int32_of(r), 100);
			pointer_dereference(r);
		}
	}
}

// A lazy call stores one thunk per result, all of one function_call, and
// does not run the callee (whose code would stop the process).
TEST(Call, LazyStoresThunksWithoutRunning)
{
	test_function::layout cl;
	cl.types = {nullptr, nullptr, I32(), BOX()};
	cl.args = {{S2, false}, {S3, true}};
	cl.n_return_values = 3;
	test_function callee({0xffff}, 4, "t_never", cl);

	for (bool indirect : {false, true}) {
		assembler a;
		if (indirect) {
			a.op(OPCODE_LOAD_FN, {P(0, S4), S(0)});
			a.op(OPCODE_CALL_INDIRECT_LAZY, {P(2, 3), P(S4, ARG_FLAG_FREE), P(S2, 0), P(S3, ARG_FLAG_FREE), W16(0), W32(S5), W16(0), W32(S6), W16(0), W32(S7), W16(0)});
		} else {
			a.op(OPCODE_CALL_LAZY, {P(2, 3), S(0), P(S2, 0), P(S3, ARG_FLAG_FREE), W16(0), W32(S5), W16(0), W32(S6), W16(0), W32(S7), W16(0)});
		}
		a.op(OPCODE_RETURN, {P(S2, 0)});
		test_function::layout l;
		l.types = {nullptr, nullptr, I32(), BOX(), BOX(), BOX(), BOX(), BOX()};
		l.directory = {&callee.entry};
		test_function caller(a.finish(), 8, "t_lazy", l);
		struct data *b = make_int32(3);
		pointer_t r = caller.run_frame(
			[&](frame_s *fp) {
				put_int(fp, S2, 1);
				*frame_pointer(fp, S3) = pointer_data(b);
				frame_set_flag(fp, S3);
			},
			[&](frame_s *fp) {
				EXPECT_EQ(*frame_pointer(fp, S3), 0u);
				if (indirect) {
					EXPECT_EQ(*frame_pointer(fp, S4), 0u);
					EXPECT_FALSE(frame_test_flag(fp, S4));
				}
				pointer_t t[3];
				for (unsigned i = 0; i < 3; i++) {
					t[i] = *frame_pointer(fp, S5 + i);
					ASSERT_TRUE(frame_test_flag(fp, S5 + i));
					ASSERT_TRUE(pointer_is_thunk(t[i]));
					struct thunk *th = pointer_get_thunk(t[i]);
					EXPECT_EQ(th->tag, THUNK_TAG_MULTI_RET_REFERENCE);
					EXPECT_EQ(*tk_multi_ret_index(th), i);
				}
				EXPECT_NE(t[0], t[1]);
				EXPECT_NE(t[1], t[2]);
				struct thunk *master = pointer_get_thunk(tk_call(pointer_get_thunk(t[0]))->u.multi_ret_master);
				EXPECT_EQ(master, pointer_get_thunk(tk_call(pointer_get_thunk(t[2]))->u.multi_ret_master));
				EXPECT_EQ(master->tag, THUNK_TAG_FUNCTION_CALL);
				struct data *ref = pointer_get_data(tk_call(master)->u.function_reference);
				auto *fr = da(ref, function_reference);
				EXPECT_EQ(fr->n_curried_arguments, 2u);
				EXPECT_EQ(fr->is_indirect, indirect);
				if (!indirect) {
					EXPECT_EQ(fr->u.direct, &callee.entry);
				}
				EXPECT_EQ(fr->arguments[0].tag, TYPE_TAG_FIXED + 4);
				EXPECT_EQ(fr->arguments[1].tag, TYPE_TAG_pointer);
				EXPECT_EQ(fr->arguments[1].u.ptr, pointer_data(b));	// moved in
				for (unsigned i = 0; i < 3; i++)
					frame_clear_slot(fp, S5 + i);
			});
		EXPECT_EQ(int32_of(r), 1);
		pointer_dereference(r);
	}
}

// A callee whose loading failed: every result slot gets the exception with a
// reference of its own, and free arguments are released.
TEST(Call, FailedCalleeGivesItsException)
{
	struct thunk *e = u_thunk_alloc_exception_error(error_value_make(ERROR_CLASS_OPERATION, 6, 0), nullptr, nullptr, nullptr, file_line);
	struct module_function failed = {nullptr, nullptr, pointer_thunk(e)};
	for (unsigned op : {OPCODE_CALL, OPCODE_CALL_STRICT, OPCODE_CALL_SPARK, OPCODE_CALL_INDIRECT}) {
		assembler a;
		if (op == OPCODE_CALL_INDIRECT) {
			a.op(OPCODE_LOAD_FN, {P(0, S4), S(0)});
			a.op(op, {P(2, 2), P(S4, ARG_FLAG_FREE), P(S2, 0), P(S3, ARG_FLAG_FREE), W16(0), W32(S5), W16(0), W32(S6), W16(0)});
		} else {
			a.op(op, {P(2, 2), S(0), P(S2, 0), P(S3, ARG_FLAG_FREE), W16(0), W32(S5), W16(0), W32(S6), W16(0)});
		}
		a.op(OPCODE_RETURN, {P(S5, 0)});
		test_function::layout l;
		l.types = {nullptr, nullptr, I32(), BOX(), BOX(), BOX(), BOX()};
		l.directory = {&failed};
		test_function caller(a.finish(), 8, "t_failed", l);
		struct data *b = make_int32(3);
		data_reference(b);
		pointer_t r = caller.run_frame(
			[&](frame_s *fp) {
				*frame_pointer(fp, S3) = pointer_data(b);
				frame_set_flag(fp, S3);
			},
			[&](frame_s *fp) {
				EXPECT_EQ(*frame_pointer(fp, S3), 0u);
				EXPECT_FALSE(frame_test_flag(fp, S3));
				// The function reference, freed at the call.
				if (op == OPCODE_CALL_INDIRECT) {
					EXPECT_EQ(*frame_pointer(fp, S4), 0u);
				}
				EXPECT_EQ(*frame_pointer(fp, S5), pointer_thunk(e));
				EXPECT_EQ(*frame_pointer(fp, S6), pointer_thunk(e));
				EXPECT_TRUE(frame_test_flag(fp, S5) && frame_test_flag(fp, S6));
				EXPECT_EQ(refs(e), 4u);	// the directory, two slots, the result
				frame_clear_slot(fp, S5);
				frame_clear_slot(fp, S6);
			});
		EXPECT_EQ(r, pointer_thunk(e));
		pointer_dereference(r);
		EXPECT_EQ(refs(e), 1u);
		EXPECT_EQ(refs(b), 1u);
		data_dereference(b);
	}
	pointer_dereference(pointer_thunk(e));
}

// Runs t as the evaluation of a thunk on this thread, without the scheduler:
// an execution control owns the stack, so the stack can grow, and the bottom
// frame's RETURN ends the evaluation. Returns the thunk's results (owned).
std::vector<pointer_t> run_evaluation(test_function &t, const std::function<void(frame_s *)> &before)
{
	struct execution_control *ex = u_execution_control_alloc(nullptr);
	frame_s *fp = u_stack_alloc(ex, t.fn, nullptr);
	frame_header *h = frame_get_header(fp);
	h->return_ip = 0;
	h->timestamp = 0;
	h->call_kind = CALL_KIND_CALL;
	memset(fp, 0, 4 * t.f()->n_bitmap_slots);
	before(fp);
	uint32_t n = t.f()->n_return_values;
	std::vector<struct thunk *> results(n);
	EXPECT_TRUE(u_thunk_alloc_blackhole(ex, n, results.data(), nullptr));
	ex->current_frame = fp;
	u_run(fp, 0);
	std::vector<pointer_t> values;
	for (auto *r : results) {
		pointer_t p = pointer_thunk(r);
		u_pointer_resolve_result(&p);
		values.push_back(p);
	}
	return values;
}

// A chain of calls whose frames outgrow the first chunk many times over: the
// stack moves to bigger chunks, the arguments are read at their new places
// and the values come back through every frame.
TEST(Call, DeepChainMovesTheStack)
{
	const unsigned depth = 64, slots = 200;
	std::vector<std::unique_ptr<test_function>> fns(depth + 1);
	for (unsigned i = depth + 1; i-- > 0;) {
		assembler a;
		test_function::layout l;
		l.types.assign(slots, nullptr);
		l.types[S3] = l.types[S4] = BOX();
		l.args = {{S2, false}, {S3, true}};
		l.n_return_values = 2;
		if (i == depth) {
			a.op(OPCODE_RETURN, {P(S3, RETURN_FLAG_MOVE), P(S2, 0)});
		} else {
			// The owned b moves down the chain; x is copied.
			a.op(OPCODE_CALL, {P(2, 2), S(0), P(S2, 0), P(S3, ARG_FLAG_FREE | ARG_FLAG_MOVE), W16(2), W32(S4), W16(0), W32(S5), W16(1)});
			a.op(OPCODE_RETURN, {P(S4, RETURN_FLAG_MOVE), P(S5, 0)});
			l.directory = {&fns[i + 1]->entry};
		}
		fns[i] = std::make_unique<test_function>(a.finish(), slots, "t_chain", l);
	}
	// The first chunk holds only a few of these frames.
	ASSERT_GT((size_t)depth * fns[0]->f()->frame_slots * 4, (size_t)4 * 4096);
	struct data *b = make_int32(42);
	std::vector<pointer_t> r = run_evaluation(*fns[0], [&](frame_s *fp) {
		put_int(fp, S2, 7);
		*frame_pointer(fp, S3) = pointer_data(b);
		frame_set_flag(fp, S3);
	});
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0], pointer_data(b));
	EXPECT_EQ(refs(b), 1u);
	EXPECT_EQ(int32_of(r[1]), 7);
	for (pointer_t p : r)
		pointer_dereference(p);
}

// A callee whose frame cannot be placed even in a new chunk: the call's
// results become the allocation-size-overflow exception and its free
// arguments are released.
TEST(Call, StackThatCannotGrowGivesAnException)
{
	test_function::layout hl;
	hl.args = {{S2, true}};
	test_function huge({0xffff}, 4, "t_huge", hl);
	huge.f()->frame_slots = 0x40000000;
	assembler a;
	a.op(OPCODE_CALL, {P(1, 1), S(0), P(S3, ARG_FLAG_FREE), W16(0), W32(S4), W16(0)});
	a.op(OPCODE_RETURN, {P(S4, RETURN_FLAG_MOVE)});
	test_function::layout l;
	l.types = {nullptr, nullptr, nullptr, BOX(), BOX()};
	l.directory = {&huge.entry};
	test_function caller(a.finish(), 8, "t_grow", l);
	struct data *b = make_int32(1);
	data_reference(b);
	std::vector<pointer_t> r = run_evaluation(caller, [&](frame_s *fp) {
		*frame_pointer(fp, S3) = pointer_data(b);
		frame_set_flag(fp, S3);
	});
	ASSERT_EQ(r.size(), 1u);
	ASSERT_TRUE(pointer_is_thunk(r[0]));
	struct thunk *e = pointer_get_thunk(r[0]);
	ASSERT_EQ(e->tag, THUNK_TAG_EXCEPTION);
	EXPECT_EQ(tk_exception(e)->err.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(tk_exception(e)->err.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
	EXPECT_EQ(refs(b), 1u);	// the free argument was released
	pointer_dereference(r[0]);
	data_dereference(b);
}

}
