// Taking and dropping references, and freeing object graphs without recursion.
#include "tests/data/data_fixture.h"
#include "tests/support/test_child.h"

#include <pthread.h>
#include <cstdlib>

using namespace data_fixture;

namespace {

class RefcountTest : public DataTest {};

void *drop_on_thread(void *arg)
{
	pointer_dereference(*(pointer_t *)arg);
	return nullptr;
}

// Dropping a million nested objects on a 64 KiB stack: a recursive free
// would overflow it.
TEST_F(RefcountTest, DeepChainFreesOnSmallStack)
{
	chain c = build_chain(1000000);
	int before = resources_closed();
	pthread_attr_t attr;
	ASSERT_EQ(pthread_attr_init(&attr), 0);
	ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
	pthread_t th;
	ASSERT_EQ(pthread_create(&th, &attr, drop_on_thread, &c.top), 0);
	ASSERT_EQ(pthread_join(th, nullptr), 0);
	pthread_attr_destroy(&attr);
	EXPECT_EQ(resources_closed() - before, c.resources);
}

TEST_F(RefcountTest, SharedObjectFreedByLastDrop)
{
	chain c = build_chain(16);
	int before = resources_closed();
	pointer_t second = pointer_reference(&c.top);
	EXPECT_EQ(second, c.top);
	EXPECT_EQ(refcount_get_nonatomic((refcount_t *)pointer_get_value_strip_tag(c.top)), 1u);
	pointer_dereference(c.top);
	EXPECT_EQ(resources_closed(), before);
	EXPECT_EQ(refcount_get_nonatomic((refcount_t *)pointer_get_value_strip_tag(second)), 0u);
	pointer_dereference(second);
	EXPECT_EQ(resources_closed() - before, c.resources);
}

// Four threads drop their references to the same objects at once: each
// object is freed exactly once, by whichever drop was the last.
TEST_F(RefcountTest, ConcurrentDropsFreeOnce)
{
	const int n = 20000, threads = 4;
	std::vector<pointer_t> objs(n);
	for (auto &p : objs) {
		struct data *o = u_data_alloc_option_mayfail(nullptr, file_line);
		da(o, option)->option = 0;
		da(o, option)->pointer = pointer_data(make_resource());
		p = pointer_data(o);
		for (int t = 1; t < threads; t++)
			EXPECT_EQ(pointer_reference(&p), p);
	}
	int before = resources_closed();
	std::vector<pthread_t> th(threads);
	for (auto &t : th)
		ASSERT_EQ(pthread_create(&t, nullptr, [](void *a) -> void * {
			for (pointer_t p : *(std::vector<pointer_t> *)a)
				pointer_dereference(p);
			return nullptr;
		}, &objs), 0);
	for (auto &t : th)
		pthread_join(t, nullptr);
	EXPECT_EQ(resources_closed() - before, n);
}

TEST_F(RefcountTest, PermanentObjectsNeverChange)
{
	struct data *d = make_int32(42);
	refcount_set_permanent(&d->refcount_);
	unsigned char before[16];
	memcpy(before, d, sizeof before);
	pointer_t p = pointer_data(d);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(pointer_reference(&p), p);
	for (int i = 0; i < 5; i++)
		pointer_dereference(p);
	EXPECT_EQ(memcmp(before, d, sizeof before), 0);

	struct thunk *t = u_thunk_alloc_exception_error(error_value_make(1, ERROR_TYPE_INVALID_OPERATION, 0), nullptr, nullptr, nullptr, file_line);
	refcount_set_permanent(&t->refcount_);
	pointer_t tp = pointer_thunk(t);
	EXPECT_EQ(pointer_reference(&tp), tp);
	pointer_dereference(tp);
	thunk_release(t);
	EXPECT_TRUE(thunk_is_permanent(t));
	EXPECT_EQ(t->tag, THUNK_TAG_EXCEPTION);
	// Made ordinary again, both go with their last reference.
	refcount_init(&d->refcount_);
	pointer_dereference(p);
	refcount_init(&t->refcount_);
	pointer_dereference(tp);
}

TEST_F(RefcountTest, RecordWithEmptyFlaggedSlot)
{
	struct record_definition *def = make_definition({ nullptr, t_unknown(), t_unknown() });
	struct data *r = u_data_alloc_record_mayfail(def, nullptr, file_line);
	frame_s *b = da_record_frame(r);
	memset(b, 0, 4);
	frame_set_flag(b, 1);
	*frame_pointer(b, 1) = 0;
	frame_set_flag(b, 2);
	int before = resources_closed();
	*frame_pointer(b, 2) = pointer_data(make_resource());
	data_dereference(r);
	EXPECT_EQ(resources_closed() - before, 1);
}

// A call with three results: each drop clears its `wanted`; the last one
// frees the call's function reference and the master.
TEST_F(RefcountTest, MultiRetReferencesOfCall)
{
	struct data *f = u_data_alloc_function_reference_mayfail(1, nullptr, file_line);
	static struct module_function mf;
	da(f, function_reference)->u.direct = &mf;
	u_data_fill_function_reference(f, 0, pointer_data(make_resource()));
	struct thunk *r[3];
	ASSERT_TRUE(u_thunk_alloc_function_call(pointer_data(f), 3, r, nullptr));
	struct thunk *master = pointer_get_thunk(tk_call(r[0])->u.multi_ret_master);
	for (uint32_t i = 0; i < 3; i++) {
		EXPECT_EQ(r[i]->tag, THUNK_TAG_MULTI_RET_REFERENCE);
		EXPECT_EQ(*tk_multi_ret_index(r[i]), i);
		EXPECT_EQ(pointer_get_thunk(tk_call(r[i])->u.multi_ret_master), master);
		EXPECT_TRUE(tk_call(master)->results[i].wanted);
	}
	int before = resources_closed();
	pointer_dereference(pointer_thunk(r[1]));
	EXPECT_FALSE(tk_call(master)->results[1].wanted);
	EXPECT_TRUE(tk_call(master)->results[0].wanted);
	EXPECT_EQ(tk_call(master)->n_referenced_results, 2u);
	pointer_dereference(pointer_thunk(r[0]));
	EXPECT_EQ(tk_call(master)->n_referenced_results, 1u);
	EXPECT_EQ(resources_closed(), before);
	pointer_dereference(pointer_thunk(r[2]));
	EXPECT_EQ(resources_closed() - before, 1);
}

// A finished master: each drop goes down into its own result only.
TEST_F(RefcountTest, MultiRetReferencesOfResult)
{
	struct thunk *master = thunk_alloc(THUNK_TAG_FUNCTION_CALL, 2, nullptr, file_line);
	struct thunk *r[2];
	ASSERT_TRUE(thunk_alloc_results(master, 2, r, nullptr));
	master->tag = THUNK_TAG_RESULT;
	tk_call(master)->results[0].ptr = pointer_data(make_resource());
	tk_call(master)->results[1].ptr = pointer_data(make_resource());
	int before = resources_closed();
	pointer_dereference(pointer_thunk(r[0]));
	EXPECT_EQ(resources_closed() - before, 1);
	EXPECT_EQ(tk_call(master)->results[0].ptr, 0u);
	EXPECT_EQ(tk_call(master)->n_referenced_results, 1u);
	pointer_dereference(pointer_thunk(r[1]));
	EXPECT_EQ(resources_closed() - before, 2);
}

// Dropping the last reference of a thunk under evaluation keeps it alive as
// blackhole_dereferenced, counted until its evaluation ends.
TEST_F(RefcountTest, BlackholeBecomesDereferenced)
{
	// A running evaluation: dropping its thunk claims nothing.
	struct execution_control ex{};
	ex.state = EXECUTION_CONTROL_NORMAL;
	struct thunk *t = thunk_alloc(THUNK_TAG_BLACKHOLE, 1, nullptr, file_line);
	tk_call(t)->u.execution_control = &ex;
	ex.thunk = t;
	EXPECT_FALSE(u_are_there_dereferenced());
	pointer_dereference(pointer_thunk(t));
	EXPECT_EQ(t->tag, THUNK_TAG_BLACKHOLE_DEREFERENCED);
	EXPECT_TRUE(u_are_there_dereferenced());
	EXPECT_EXIT_SPAWNED(u_data_done(), ::testing::ExitedWithCode(127), "data_done: n_dereferenced_leaked: 1");
	__atomic_fetch_sub(&n_dereferenced, 1, __ATOMIC_RELAXED);
	mem_free_aligned(t);

	// Of three results, dropping one while running gives tag 20; dropping
	// the others then gives tag 21.
	struct thunk *m = thunk_alloc(THUNK_TAG_BLACKHOLE, 3, nullptr, file_line);
	ex.state = EXECUTION_CONTROL_NORMAL;
	ex.thunk = m;
	tk_call(m)->u.execution_control = &ex;
	struct thunk *r[3];
	ASSERT_TRUE(thunk_alloc_results(m, 3, r, nullptr));
	pointer_dereference(pointer_thunk(r[0]));
	EXPECT_EQ(m->tag, THUNK_TAG_BLACKHOLE_SOME_DEREFERENCED);
	EXPECT_FALSE(u_are_there_dereferenced());
	pointer_dereference(pointer_thunk(r[1]));
	pointer_dereference(pointer_thunk(r[2]));
	EXPECT_EQ(m->tag, THUNK_TAG_BLACKHOLE_DEREFERENCED);
	EXPECT_TRUE(u_are_there_dereferenced());
	__atomic_fetch_sub(&n_dereferenced, 1, __ATOMIC_RELAXED);
	mem_free_aligned(m);
}

// Two owners drop at once and both read the word before either subtracts:
// the second subtraction borrows, so it is the last drop. Its caller frees,
// and the word must read one owner again, not all ones (the permanent mark):
// an object that outlives its last reference would be taken for permanent.
TEST_F(RefcountTest, DropThatBorrowsLeavesOneOwner)
{
	struct {
		const char *what;
		uint32_t others;	// references besides the two racing ones
	} cases[] = {
		{ "two owners", 0 },
		{ "three owners, one drops first", 1 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		refcount_t r;
		refcount_init(&r);
		refcount_add(&r, 1 + c.others);
		for (uint32_t i = 0; i < c.others; i++)
			EXPECT_FALSE(refcount_dec(&r));
		uint32_t seen = __atomic_load_n(&r.refcount, __ATOMIC_ACQUIRE);
		EXPECT_FALSE(refcount_dec(&r));		// the other owner, in between
		EXPECT_TRUE(refcount_dec_read(&r, seen));
		EXPECT_EQ(refcount_get_nonatomic(&r), 0u);
		EXPECT_FALSE(refcount_is_permanent(&r));
	}
}

// The same race on a running evaluation's thunk, with real threads: two
// threads drop its last two references at once, many times over. The thunk
// stays alive as blackhole_dereferenced until the evaluation ends, which
// frees it; it could not if its word had been left at all ones.
TEST_F(RefcountTest, ConcurrentLastDropsOfRunningEvaluation)
{
	const int rounds = getenv("VESK_DROP_ROUNDS") ? atoi(getenv("VESK_DROP_ROUNDS")) : 20000;
	struct shared {
		std::atomic<int> round{0};
		std::atomic<int> done{0};
		pointer_t p = 0;
	} sh;
	auto dropper = [](void *a) -> void * {
		auto *s = (shared *)a;
		for (int seen = 0;;) {
			int r;
			while ((r = s->round.load(std::memory_order_acquire)) == seen)
				;
			if (r < 0)
				return nullptr;
			seen = r;
			pointer_dereference(s->p);
			s->done.fetch_add(1, std::memory_order_release);
		}
	};
	pthread_t th[2];
	for (auto &t : th)
		ASSERT_EQ(pthread_create(&t, nullptr, dropper, &sh), 0);
	int before = resources_closed();
	int bad = 0;
	for (int i = 1; i <= rounds; i++) {
		struct execution_control *ex = u_execution_control_alloc(nullptr);
		struct thunk *t;
		ASSERT_TRUE(u_thunk_alloc_blackhole(ex, 1, &t, nullptr));
		thunk_reference(t);
		sh.p = pointer_thunk(t);
		sh.done.store(0, std::memory_order_relaxed);
		sh.round.store(i, std::memory_order_release);
		while (sh.done.load(std::memory_order_acquire) != 2)
			;
		// Only the evaluation holds the thunk now.
		EXPECT_EQ(t->tag, THUNK_TAG_BLACKHOLE_DEREFERENCED);
		if (refcount_get_nonatomic(&t->refcount_) != 0 && !bad++)
			ADD_FAILURE() << "round " << i << ": the word of a dropped thunk reads "
				      << std::hex << refcount_get_nonatomic(&t->refcount_);
		thunk_terminate_with_value(t, 1, pointer_data(make_resource()));
	}
	sh.round.store(-1, std::memory_order_release);
	for (auto &t : th)
		pthread_join(t, nullptr);
	EXPECT_EQ(bad, 0) << "of " << rounds << " rounds";
	EXPECT_FALSE(u_are_there_dereferenced());
	EXPECT_EQ(resources_closed() - before, rounds);
}

} // namespace
