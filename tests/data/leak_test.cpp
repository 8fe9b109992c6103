// With the allocation layer's leak mode on, dropping the last references of
// a graph of every kind of object and shutting the value model down leave no
// block behind (mem_done ends the process with an internal error otherwise).
#include "base/mem_al.h"
#include "tests/data/data_fixture.h"
#include "tests/support/test_child.h"

#include <cstdio>

using namespace data_fixture;

namespace {

TEST(DataLeak, LastDropFreesEverything)
{
	EXPECT_EXIT_SPAWNED(
		{
			// The child takes the runtime down and up again, with the leak mode
			// on; the test's record definition stays outside of it.
			runtime_down();
			chain_definition();
			memory_debug |= MEMORY_DEBUG_LEAK;
			runtime_up(RUNTIME_VALUES);
			chain c = build_chain(200);
			pointer_t copy = pointer_reference(&c.top);
			pointer_dereference(c.top);
			pointer_dereference(copy);
			struct data *f = u_data_alloc_function_reference_mayfail(0, nullptr, file_line);
			struct thunk *r[3];
			if (!u_thunk_alloc_function_call(pointer_data(f), 3, r, nullptr))
				exit(2);
			for (auto *t : r)
				pointer_dereference(pointer_thunk(t));
			struct thunk *e = u_thunk_alloc_exception_error(error_value_make(1, ERROR_TYPE_INVALID_OPERATION, 0), "message", nullptr, nullptr, file_line);
			pointer_dereference(pointer_thunk(e));
			runtime_down();
			fprintf(stderr, "clean\n");
			exit(0);
		},
		::testing::ExitedWithCode(0), "clean");
}

} // namespace
