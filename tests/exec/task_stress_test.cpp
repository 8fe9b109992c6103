// Many sparks over many workers: a tree of evaluations summing a range, each
// inner node sparking its two halves and parking on them.
#include "tests/exec/task_fixture.h"

using namespace task_fixture;

namespace {

native_function *sum_fn;

// sum(lo, hi) = lo + (lo + 1) + ... + (hi - 1)
void *sum_step(frame_s *fp, uint32_t *ip)
{
	void *r;
	switch (*ip) {
	case 0: {
		int32_t lo = var(fp, 0), hi = var(fp, 1);
		if (hi - lo == 1)
			return finish(fp, box(lo));
		int32_t mid = lo + (hi - lo) / 2;
		set_pvar(fp, 2, sum_fn->call({lo, mid}));
		set_pvar(fp, 3, sum_fn->call({mid, hi}));
		spark(fp, 2);
		spark(fp, 3, TASK_SUBMIT_NORMAL);
		*ip = 1;
		return STEP_GO;
	}
	case 1:
	case 2:
		r = await(fp, *ip, *ip + 1);
		if (r != STEP_GO)
			return r;
		++*ip;
		return STEP_GO;
	default:
		return finish(fp, box(int_of(*pvar(fp, 2)) + int_of(*pvar(fp, 3))));
	}
}

int32_t range_n;

void *root_step(frame_s *fp, uint32_t *ip)
{
	if (*ip == 0) {
		set_pvar(fp, 0, sum_fn->call({0, range_n}));
		spark(fp, 0);
		*ip = 1;
	}
	void *r = await(fp, *ip, 0);
	if (r != STEP_GO)
		return r;
	return finish(fp, box(int_of(*pvar(fp, 0))));
}

struct stress_case {
	uint32_t threads, nodes;
	int32_t leaves;		// sparks: 2 * (leaves - 1)
};

class TaskStressTest : public TaskTest, public ::testing::WithParamInterface<stress_case> {};

TEST_P(TaskStressTest, EverySparkCompletesAndEveryWaitIsWokenOnce)
{
	const stress_case c = GetParam();
	range_n = c.leaves;
	native_function sum(sum_step, 2, 1, "sum"), root(root_step, 0, 1, "root");
	sum_fn = &sum;
	main_run m;
	run_scheduler(c.threads, c.nodes, [&] { m.submit(root); });

	ASSERT_EQ(m.callbacks, 1);
	int64_t n = c.leaves;
	EXPECT_EQ(int_of(m.value), (int32_t)(n * (n - 1) / 2));
	EXPECT_EQ(stats().parks, stats().resumes);
	EXPECT_EQ(stats().double_runs, 0);
	// How many workers take part is up to timing: one may finish the tree
	// before the others come up.
	EXPECT_LE(stats().threads, (int)c.threads);
	EXPECT_FALSE(u_are_there_dereferenced());
}

INSTANTIATE_TEST_SUITE_P(Shapes, TaskStressTest,
			 ::testing::Values(stress_case{8, 1, 50001}, stress_case{8, 2, 20000}, stress_case{8, 8, 20000},
					   stress_case{5, 2, 10000}, stress_case{1, 1, 5000}));

}
