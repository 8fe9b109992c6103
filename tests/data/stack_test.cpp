// Stack chunks, frames, stack traces and the printed form of exceptions.
#include "data/frame.h"
#include "tests/data/data_fixture.h"
#include "tests/support/test_child.h"

using namespace data_fixture;

namespace {

class StackTest : public DataTest {};

// Walks from a frame to the sentinel, checking each frame's available_slots
// against its place in the chunk; returns the number of frames.
int check_frames(frame_s *fp, struct stack_chunk *chunk)
{
	int n = 0;
	for (;;) {
		frame_header *h = frame_get_header(fp);
		EXPECT_EQ(h->available_slots, (uint32_t)((frame_t *)h - chunk->slots));
		EXPECT_EQ(frame_stack_chunk(fp), chunk);
		if (h->function == u_top_frame_marker)
			return n;
		n++;
		fp += da(h->function, function)->frame_slots;
	}
}

TEST_F(StackTest, ChunkSizes)
{
	struct {
		uint32_t frame_slots;
		bool exact;
		uint32_t n_slots;
	} cases[] = {
		{ 248, false, (1024 - 32) / 4 },
		{ 249, false, (2048 - 32) / 4 },
		{ 10, false, (1024 - 32) / 4 },
		{ 10, true, 10 },
		{ 1000, true, 1000 },
	};
	for (const auto &c : cases) {
		struct execution_control ex{};
		struct data *fn = make_function(c.frame_slots, "f", nullptr, {}, c.exact);
		frame_s *fp = u_stack_alloc(&ex, fn, nullptr);
		ASSERT_TRUE(fp);
		struct stack_chunk *chunk = ex.stack;
		EXPECT_EQ(chunk->n_slots, c.n_slots) << c.frame_slots;
		EXPECT_EQ(chunk->ex, &ex);
		EXPECT_EQ(frame_get_function(fp), fn);
		EXPECT_EQ(frame_get_header(fp)->available_slots, c.n_slots - c.frame_slots);
		EXPECT_EQ((char *)fp - 32 - 4 * (size_t)frame_get_header(fp)->available_slots, (char *)chunk);
		EXPECT_EQ(check_frames(fp, chunk), 1);
		u_stack_free(chunk);
	}
	error_value err;
	EXPECT_FALSE(stack_chunk_alloc(0xFFFFFFF0u, false, &err));
	EXPECT_EQ(err.error_class, ERROR_CLASS_TRANSIENT);
	EXPECT_EQ(err.error_type, ERROR_TYPE_ALLOCATION_SIZE_OVERFLOW);
}

TEST_F(StackTest, ExpandAndSplit)
{
	struct execution_control ex{};
	struct data *a = make_function(100), *b = make_function(120), *c = make_function(300);
	frame_s *fa = u_stack_alloc(&ex, a, nullptr);
	frame_s *fb = fa - 120;
	frame_get_header(fb)->function = b;
	frame_get_header(fb)->available_slots = frame_get_header(fa)->available_slots - 120;
	frame_get_header(fb)->return_ip = 6;
	*frame_var(fb, 3) = 0x5A;
	frame_s *fc = u_stack_expand(fb, c, nullptr);
	ASSERT_TRUE(fc);
	struct stack_chunk *chunk = ex.stack;
	EXPECT_EQ(chunk->ex, &ex);
	EXPECT_EQ(chunk->n_slots, (4096 - 32) / 4u);
	EXPECT_EQ(frame_get_function(fc), c);
	EXPECT_EQ(check_frames(fc, chunk), 3);
	frame_s *nb = fc + 300;
	EXPECT_EQ(frame_get_function(nb), b);
	EXPECT_EQ(frame_get_header(nb)->return_ip, 6u);
	EXPECT_EQ(*frame_var(nb, 3), 0x5A);

	// Split off the two innermost frames into a chunk of their own.
	frame_s *last;
	frame_s *sc = u_stack_split(fc, nb + 120, &last, nullptr);
	ASSERT_TRUE(sc);
	EXPECT_EQ(frame_get_function(sc), c);
	EXPECT_EQ(frame_get_function(last), b);
	EXPECT_EQ(*frame_var(last, 3), 0x5A);
	EXPECT_EQ(check_frames(sc, frame_stack_chunk(sc)), 2);
	// Its chunk holds just those frames: a part split off a long chain
	// mostly waits, and a rounded 1 KiB chunk each made that cost a
	// kilobyte a frame.
	EXPECT_EQ(frame_stack_chunk(sc)->n_slots, 300u + 120u);
	EXPECT_EQ(frame_get_header(sc)->available_slots, 0u);
	// A part that calls again grows like any stack.
	struct execution_control ex2{};
	frame_stack_chunk(sc)->ex = &ex2;
	ex2.stack = frame_stack_chunk(sc);
	frame_s *sa = u_stack_expand(sc, a, nullptr);
	ASSERT_TRUE(sa);
	EXPECT_EQ(ex2.stack->n_slots, (4096 - 32) / 4u);
	EXPECT_EQ(check_frames(sa, ex2.stack), 3);
	EXPECT_EQ(*frame_var(sa + 100 + 300, 3), 0x5A);
	u_stack_free(ex2.stack);
	u_stack_free(chunk);
}

// Near the end of the address space: a stand-in for the allocation layer
// that cannot give blocks above a cap (the doubled chunk is out of reach
// while a chunk of just the needed size still fits). A recursion of 80-byte
// frames goes on until the stack cannot grow. A chunk of exactly the needed
// size was outgrown by the next call, so every call copied the whole stack
// into a chunk one frame larger (hundreds of copies here, quadratic in the
// depth); with room to spare the stack grows a few more times and then the
// call fails with the allocation's error, the stack as it was.
size_t chunk_cap;
int chunk_requests;

void *capped_block(size_t size, mayfail_t mayfail, const char *position)
{
	chunk_requests++;
	if (size > chunk_cap) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "no block of %zu bytes", size);
		return nullptr;
	}
	return mem_align_position(size, 4, mayfail, position);
}

// Puts the stand-in in place for its scope.
struct capped_blocks {
	explicit capped_blocks(size_t cap)
	{
		chunk_cap = cap;
		chunk_requests = 0;
		data_hooks.stack_chunk_block_alloc = capped_block;
	}
	~capped_blocks() { data_hooks.stack_chunk_block_alloc = nullptr; }
};

TEST_F(StackTest, GrowthNearTheLimitCopiesFewTimesThenFails)
{
	const uint32_t fs = 20;
	for (size_t cap : {100u << 10, 200u << 10, 1900u << 10}) {
		SCOPED_TRACE(cap);
		capped_blocks capped(cap);
		struct execution_control ex{};
		struct data *fn = make_function(fs);
		frame_s *fp = u_stack_alloc(&ex, fn, nullptr);
		ASSERT_TRUE(fp);
		int frames = 1, expansions = 0, late_expansions = 0;
		uint32_t first_refused = 0;	// the chunk size (bytes) whose doubling was first refused
		error_value err{};
		for (;;) {
			frame_header *h = frame_get_header(fp);
			if (h->available_slots >= fs) {
				frame_s *n = fp - fs;
				frame_get_header(n)->function = fn;
				frame_get_header(n)->available_slots = h->available_slots - fs;
				fp = n;
				frames++;
				continue;
			}
			uint32_t old_slots = ex.stack->n_slots, old_used = old_slots - h->available_slots;
			int before = chunk_requests;
			frame_s *n = u_stack_expand(fp, fn, &err);
			if (!n) {
				// Failed: the old chunk and its frames are untouched.
				EXPECT_EQ(ex.stack->n_slots, old_slots);
				EXPECT_EQ(check_frames(fp, ex.stack), frames);
				break;
			}
			expansions++;
			fp = n;
			frames++;
			if (first_refused) {
				late_expansions++;
			} else if (chunk_requests - before > 1) {
				// The doubled block was refused: the chunk keeps an eighth
				// more than the frames need.
				first_refused = old_slots * 4 + 32;
				uint32_t used = old_used + fs;
				EXPECT_EQ(ex.stack->n_slots, used + used / 8);
			}
			if (expansions == 100) {
				ADD_FAILURE() << "the stack grows by a frame at a time";
				break;
			}
		}
		EXPECT_EQ(err.error_class, ERROR_CLASS_TRANSIENT);
		EXPECT_EQ(err.error_type, ERROR_TYPE_OUT_OF_MEMORY);
		EXPECT_NE(first_refused, 0u);
		// From the first refusal to the cap, growing by an eighth: at most
		// log(cap / first_refused) / log(9/8) steps (here at most 5).
		EXPECT_LE(late_expansions, 6);
		// The stack reached nearly the cap: growing stops less than an
		// eighth short of it.
		EXPECT_GT((uint64_t)frames * fs * 4 * 9 / 8 + 256, cap) << frames;
		printf("cap %zu: %d frames, %d expansions (%d after the doubled chunk was refused at %u bytes)\n", cap, frames,
		       expansions, late_expansions, first_refused);
		u_stack_free(ex.stack);
	}
}

// One walk releases what a frame's slots own: everything, or only what the
// flat slots own (what a return leaves behind). A released slot's flag byte
// is cleared and its word emptied, so a second walk releases nothing; a
// boxed slot without its flag (a borrowed pointer) and a flat value stay.
TEST_F(StackTest, ReleaseOwnedSlots)
{
	const struct type *i32 = type_get_fixed(2, false), *box = type_get_unknown();
	const struct type *types[8] = {nullptr, nullptr, i32, box, i32, i32, box, i32};
	for (bool flat_only : {true, false}) {
		struct data *fn = make_function(FRAME_HEADER_SLOTS + 8);
		struct data_function *f = da(fn, function);
		f->n_bitmap_slots = 2;
		f->slot_types = types;
		frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
		ASSERT_NE(fp, nullptr);
		memset(fp, 0, 8);
		int32_t v = 7;
		struct data *a = u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
		struct data *b = u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
		struct data *c = u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
		for (struct data *d : {a, b})
			data_reference(d);	// the test's own, to watch the frame's go
		*frame_pointer(fp, 2) = pointer_data(a);	// a flat slot left owning a box
		frame_set_flag(fp, 2);
		*frame_pointer(fp, 3) = pointer_data(b);	// a boxed slot owning its value
		frame_set_flag(fp, 3);
		*frame_pointer(fp, 6) = pointer_data(c);	// borrowed: no flag
		int32_t w = 42;
		memcpy(frame_var(fp, 7), &w, 4);
		for (int round = 0; round < 2; round++)
			frame_release_owned(fp, f, flat_only);
		EXPECT_EQ(refcount_get_nonatomic(&a->refcount_), refcount_get_nonatomic(&c->refcount_)) << flat_only;
		EXPECT_FALSE(frame_test_flag(fp, 2));
		EXPECT_EQ(*frame_pointer(fp, 2), 0u);
		EXPECT_EQ(frame_test_flag(fp, 3), flat_only);
		EXPECT_EQ(*frame_pointer(fp, 3) == 0, !flat_only);
		EXPECT_EQ(refcount_get_nonatomic(&b->refcount_) == refcount_get_nonatomic(&c->refcount_), !flat_only) << flat_only;
		EXPECT_EQ(*frame_pointer(fp, 6), pointer_data(c));
		EXPECT_EQ(memcmp(frame_var(fp, 7), &w, 4), 0);
		if (flat_only)
			frame_release_pointers(fp);
		data_dereference(a);
		data_dereference(b);
		data_dereference(c);
		f->slot_types = nullptr;
		u_stack_free(frame_stack_chunk(fp));
	}
}

// Each slot helper from each state a slot can be in: owning a pointer,
// holding a borrowed one, holding flat bytes, empty. What the slot holds
// afterwards, its flag byte, and the references the value gained (+1 the
// caller's), lost (-1) or kept.
TEST_F(StackTest, SlotHelperContracts)
{
	enum state { OWNED, BORROWED, FLAT, EMPTY };
	enum op { RELEASE, CLEAR, STORE_RELEASE_OLD, TAKE_MOVE, TAKE_SHARE };
	enum held { SAME, ZERO, STORED };
	struct row {
		op o;
		state from;
		held word;
		bool flag;
		int refs;	// change of the old value's references
		bool taken;	// a take gives the old value (else 0)
	} rows[] = {
		{RELEASE, OWNED, ZERO, false, -1, false},
		{RELEASE, BORROWED, SAME, false, 0, false},
		{RELEASE, FLAT, SAME, false, 0, false},
		{CLEAR, OWNED, ZERO, false, -1, false},
		{CLEAR, BORROWED, ZERO, false, 0, false},
		{CLEAR, FLAT, ZERO, false, 0, false},
		{STORE_RELEASE_OLD, OWNED, STORED, true, -1, false},
		{STORE_RELEASE_OLD, BORROWED, STORED, true, 0, false},
		{STORE_RELEASE_OLD, FLAT, STORED, true, 0, false},
		{TAKE_MOVE, OWNED, ZERO, false, 0, true},
		{TAKE_MOVE, BORROWED, ZERO, false, +1, true},
		{TAKE_MOVE, EMPTY, ZERO, false, 0, false},
		{TAKE_SHARE, OWNED, SAME, true, +1, true},
		{TAKE_SHARE, BORROWED, SAME, false, +1, true},
		{TAKE_SHARE, EMPTY, ZERO, false, 0, false},
	};
	struct data *fn = make_function(FRAME_HEADER_SLOTS + 4);
	frame_s *fp = u_stack_alloc(nullptr, fn, nullptr);
	ASSERT_NE(fp, nullptr);
	const uint32_t s = 2;
	int32_t v = 7;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "op " << r.o << " from state " << r.from);
		// The test holds one reference to each value; an owning slot another.
		struct data *old = u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
		struct data *put = u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line);
		memset(fp, 0, 4);
		*frame_pointer(fp, s) = r.from == FLAT ? 0x5A5A5A5Au : r.from == EMPTY ? 0 : pointer_data(old);
		if (r.from == OWNED) {
			data_reference(old);
			frame_set_flag(fp, s);
		}
		const pointer_t was = *frame_pointer(fp, s);
		const uint32_t before = refcount_get_nonatomic(&old->refcount_);
		pointer_t got = 0;
		switch (r.o) {
		case RELEASE: frame_release_slot(fp, s); break;
		case CLEAR: frame_clear_slot(fp, s); break;
		case STORE_RELEASE_OLD: data_reference(put); frame_store_pointer_release_old(fp, s, pointer_data(put)); break;
		case TAKE_MOVE: got = frame_take_pointer(fp, s, true); break;
		case TAKE_SHARE: got = frame_take_pointer(fp, s, false); break;
		}
		EXPECT_EQ(*frame_pointer(fp, s), r.word == SAME ? was : r.word == ZERO ? 0 : pointer_data(put));
		EXPECT_EQ(frame_test_flag(fp, s), r.flag);
		EXPECT_EQ(got, r.taken ? pointer_data(old) : 0);
		EXPECT_EQ((int)(refcount_get_nonatomic(&old->refcount_) - before), r.refs);
		if (frame_test_flag(fp, s))
			frame_release_slot(fp, s);
		if (got)
			pointer_dereference(got);
		data_dereference(old);
		data_dereference(put);
	}
	u_stack_free(frame_stack_chunk(fp));
}

TEST_F(StackTest, TraceLocations)
{
	struct data *f = make_function(10, "fn", make_md("mod/x"), { { 0, 10 }, { 5, 20 }, { 9, 30 } });
	struct {
		uint32_t pos;
		uint32_t line;
	} cases[] = { { 0, 10 }, { 5, 10 }, { 6, 20 }, { 9, 20 }, { 10, 30 }, { 1000, 30 } };
	for (const auto &c : cases) {
		struct stack_trace_entry e;
		ASSERT_TRUE(u_stack_trace_get_location(f, c.pos, &e));
		EXPECT_EQ(e.line, c.line) << c.pos;
		EXPECT_STREQ(e.function_name, "fn");
	}
	struct stack_trace_entry e;
	EXPECT_FALSE(u_stack_trace_get_location(make_function(10), 3, &e));
}

// Three frames: the innermost and outermost have line tables, the middle one
// none and is skipped.
struct three_frames {
	struct execution_control ex{};
	frame_s *inner;
	const code_t *ip;
};

three_frames make_three_frames()
{
	three_frames t;
	struct data *outer = make_function(20, "main", make_md("start"), { { 0, 1 }, { 4, 3 } });
	struct data *middle = make_function(20, "helper", make_md("lib/util"));
	struct data *inner = make_function(20, "leaf", make_md("lib/list"), { { 2, 41 } });
	frame_s *fo = u_stack_alloc(&t.ex, outer, nullptr);
	frame_s *fm = fo - 20;
	frame_get_header(fm)->function = middle;
	frame_get_header(fm)->return_ip = 2 * 6 + 1;  // resume at word 6 of main; bit 0 is a flag
	frame_s *fi = fm - 20;
	frame_get_header(fi)->function = inner;
	frame_get_header(fi)->return_ip = 2 * 3;
	t.inner = fi;
	t.ip = da(inner, function)->code + 7;
	return t;
}

// The walk from a frame out through its callers: innermost first, ending at
// the chunk's sentinel. It reads a frame's caller on arriving there, so the
// body may overwrite the frame it is at (a split moves frames away).
TEST_F(StackTest, FrameChainWalksOutToTheSentinel)
{
	three_frames t = make_three_frames();
	frame_s *fm = frame_caller(t.inner), *fo = frame_caller(fm), *end = frame_caller(fo);
	EXPECT_TRUE(frame_is_sentinel(end));
	EXPECT_EQ(frame_return_point(fm), da(frame_get_function(fo), function)->code + 6);
	std::vector<frame_s *> seen;
	for (frame_s *f : frame_chain(t.inner))
		seen.push_back(f);
	EXPECT_EQ(seen, (std::vector<frame_s *>{t.inner, fm, fo}));
	seen.clear();
	struct data *other = make_function(3);
	for (frame_s *f : frame_chain(t.inner)) {
		seen.push_back(f);
		frame_get_header(f)->function = other;
	}
	EXPECT_EQ(seen, (std::vector<frame_s *>{t.inner, fm, fo}));
	seen.clear();
	for (frame_s *f : frame_chain(end))
		seen.push_back(f);
	EXPECT_TRUE(seen.empty());
	u_stack_free(t.ex.stack);
}

TEST_F(StackTest, TraceCaptureAndText)
{
	three_frames t = make_three_frames();
	struct stack_trace st;
	u_stack_trace_init(&st);
	u_stack_trace_capture(&st, t.inner, t.ip, 0);
	ASSERT_EQ(st.trace_n, 2u);
	char *s = u_stack_trace_string(&st, nullptr);
	EXPECT_STREQ(s, " lib/list : leaf:41\n start : main:3\n");
	mem_free(s);
	u_stack_trace_free(&st);

	u_stack_trace_capture(&st, t.inner, t.ip, 1);
	EXPECT_EQ(st.trace_n, 1u);
	u_stack_trace_free(&st);

	u_stack_trace_capture(&st, nullptr, nullptr, 0);
	EXPECT_EQ(st.trace_n, 0u);
	std::string out = capture_stderr([&] { u_stack_trace_print(&st); });
	EXPECT_EQ(out, "");
	u_stack_free(t.ex.stack);
}

TEST_F(StackTest, ExceptionText)
{
	error_value e = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0);
	struct {
		const char *msg;
		const char *text;
		const char *payload;
	} cases[] = {
		{ nullptr, "Index out of range", "" },
		{ "", "Index out of range", "" },
		{ "at 5", "Index out of range (at 5)", "at 5" },
	};
	for (const auto &c : cases) {
		struct thunk *t = u_thunk_alloc_exception_error(e, c.msg, nullptr, nullptr, file_line);
		char *s = u_thunk_exception_string(t, nullptr);
		EXPECT_STREQ(s, c.text);
		mem_free(s);
		s = u_thunk_exception_payload(t, nullptr);
		EXPECT_STREQ(s, c.payload);
		mem_free(s);
		pointer_dereference(pointer_thunk(t));
	}
	struct thunk *t = thunk_alloc(THUNK_TAG_RESULT, 1, nullptr, file_line);
	EXPECT_EXIT_SPAWNED(u_thunk_exception_string(t, nullptr), ::testing::ExitedWithCode(127), "thunk_exception_string: invalid thunk tag 22");
	EXPECT_EXIT_SPAWNED(u_thunk_exception_payload(t, nullptr), ::testing::ExitedWithCode(127), "thunk_exception_payload: invalid thunk tag 22");
	pointer_dereference(pointer_thunk(t));
}

TEST_F(StackTest, ExceptionPrint)
{
	three_frames t = make_three_frames();
	error_value e = error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INDEX_OUT_OF_RANGE, 0);
	struct thunk *x = u_thunk_alloc_exception_error(e, "at 5", t.inner, t.ip, file_line);
	std::string out = capture_stderr([&] { u_thunk_exception_print(x); });
	EXPECT_EQ(out, "exception: Index out of range (at 5)\r\nstack trace:\r\n lib/list : leaf:41\r\n start : main:3\r\n");
	pointer_dereference(pointer_thunk(x));

	struct thunk *y = u_thunk_alloc_exception_error(e, nullptr, nullptr, nullptr, file_line);
	out = capture_stderr([&] { u_thunk_exception_print(y); });
	EXPECT_EQ(out, "exception: Index out of range\r\n");
	pointer_dereference(pointer_thunk(y));
	u_stack_free(t.ex.stack);
}

} // namespace

namespace {

// Allocates and frees smallest stack chunks, execution controls, boxed
// numbers and one-result thunks, the blocks a thread keeps for reuse; true
// when a chunk, a boxed number and a thunk each came back as one of the
// blocks freed just before (the thread caches).
bool churn_reusable_blocks(void)
{
	bool chunk_reused = false, flat_reused = false, thunk_reused = false;
	for (int i = 0; i < 20; i++) {
		struct execution_control *ex[3];
		void *chunk_seen[3], *flat_seen[3], *thunk_seen[3];
		for (int j = 0; j < 3; j++) {
			ex[j] = u_execution_control_alloc(nullptr);
			ex[j]->stack = stack_chunk_alloc(64, false, nullptr);
			chunk_seen[j] = ex[j]->stack;
			flat_seen[j] = make_int32(j);
			thunk_seen[j] = thunk_alloc(THUNK_TAG_FUNCTION_CALL, 1, nullptr, file_line);
		}
		for (int j = 0; j < 3; j++) {
			u_execution_control_free(ex[j]);
			pointer_dereference(pointer_data((struct data *)flat_seen[j]));
			pointer_dereference(pointer_thunk((struct thunk *)thunk_seen[j]));
		}
		struct stack_chunk *again = stack_chunk_alloc(64, false, nullptr);
		struct data *flat = make_int32(7);
		struct thunk *t = thunk_alloc(THUNK_TAG_FUNCTION_CALL, 1, nullptr, file_line);
		for (int j = 0; j < 3; j++) {
			chunk_reused |= (void *)again == chunk_seen[j];
			flat_reused |= (void *)flat == flat_seen[j];
			thunk_reused |= (void *)t == thunk_seen[j];
		}
		if (flat_reused && (da(flat, flat)->data_type != TYPE_TAG_FIXED + 4 || *(int32_t *)da_flat(flat) != 7))
			return false;
		u_stack_free(again);
		pointer_dereference(pointer_data(flat));
		pointer_dereference(pointer_thunk(t));
	}
	return chunk_reused && flat_reused && thunk_reused;
}

void churn_thread(void *arg)
{
	*static_cast<bool *>(arg) = churn_reusable_blocks();
}

// Blocks kept for reuse by a worker that exits and by the main thread are
// freed before the allocation layer looks for leaks.
TEST(StackCache, KeptBlocksFreedAtThreadExitAndDone)
{
	EXPECT_EXIT_SPAWNED(
		{
			// Only the blocks made under the leak mode are looked at.
			kept().TearDown();
			runtime_down();
			memory_debug |= MEMORY_DEBUG_LEAK;
			runtime_up(RUNTIME_VALUES);
			bool worker_reused = false;
			thread_t t;
			thread_spawn(&t, churn_thread, &worker_reused, 0, nullptr);
			thread_join(&t);
			bool main_reused = churn_reusable_blocks();
			runtime_down();
			fprintf(stderr, "clean %d %d\n", (int)worker_reused, (int)main_reused);
			exit(0);
		},
		::testing::ExitedWithCode(0), "clean 1 1");
}

// A boxed number is kept as a block of the largest size it is reused for,
// whatever size it was made with, and a bigger one is not kept: the red zone
// after every reused block stays whole.
void reuse_boxes_after_odd_sizes(void)
{
	unsigned char zero = 0;
	int64_t wide = -1;
	struct {
		uint8_t type;
		const unsigned char *value;
		size_t size;
	} made[] = {
		{ TYPE_TAG_FIXED + 4, &zero, 1 },	// a unit value: one byte in an int32's box
		{ TYPE_TAG_FIXED + 0, &zero, 1 },
		{ TYPE_TAG_FIXED + 6, (const unsigned char *)&wide, 8 },
	};
	for (const auto &m : made) {
		struct data *d = u_data_alloc_flat_mayfail(m.type, m.value, m.size, nullptr, file_line);
		pointer_dereference(pointer_data(d));
		struct data *again = make_int32(-1);
		mem_verify_aligned_position(again, file_line);
		pointer_dereference(pointer_data(again));
	}
}

TEST(StackCache, KeptDataBlocksFitTheirReuse)
{
	EXPECT_EXIT_SPAWNED(
		{
			kept().TearDown();
			runtime_down();
			memory_debug |= MEMORY_DEBUG_MAGIC | MEMORY_DEBUG_REDZONE | MEMORY_DEBUG_LEAK;
			runtime_up(RUNTIME_VALUES);
			reuse_boxes_after_odd_sizes();
			runtime_down();
			fprintf(stderr, "clean\n");
			exit(0);
		},
		::testing::ExitedWithCode(0), "clean");
}

} // namespace
