// The module registry: kinds of new records, one record per designator pair
// under concurrent loading, refused internal designators, and start-up.
#include <gtest/gtest.h>

#include <vector>

#include "load/builtin.h"
#include "load/funct.h"
#include "load/md.h"
#include "load/module.h"
#include "os/thread.h"
#include "tests/data/types_env.h"
#include "tests/support/pcd_image.h"
#include "tests/support/helpers.h"
#include "tests/support/test_child.h"

namespace {

// Modules must be sorted as the reader expects: by name here.
std::vector<uint32_t> test_image(bool with_compiler)
{
	std::vector<pcd_module> mods;
	// Without this entry the image still has its other two modules in sorted order, so a start-up
	// failure comes from the missing compiler module alone.
	if (with_compiler)
		mods.push_back({"compiler/compiler", 0, {pcd_function("c0", 0), pcd_function("c1", 1), pcd_function("c2", 2)}});
	mods.push_back({"lib/a", 0, {pcd_function("a0", 7)}});
	mods.push_back({"start", 0, {pcd_function("start", 9)}});
	return pcd_image(mods);
}

// Each test gets a registry started afresh on its own temporary directory, so a pair loaded in one
// test is new again in the next.
struct registry : ::testing::Test {
	std::string dir;
	void SetUp() override
	{
		dir = pcd_temp_dir();
		pcd_write_words(dir + "/builtin.pcd", test_image(true));
		builtin_init_directory(dir.c_str());
		u_function_init();
		u_module_init();
	}
	void TearDown() override
	{
		// Shuts down in the reverse of the order in SetUp; the directory goes last.
		u_module_done();
		u_function_done();
		builtin_done();
		pcd_remove_tree(dir);
	}

	// Loads through temporary designators, freed before returning; the tests go on using the
	// record, which does not depend on them. An empty module name gives a length of 0, the form
	// used for internal designators.
	struct module_function *load(const char *module, uint32_t path, std::vector<pcode_t> entries, std::vector<pcode_t> specialisation = {})
	{
		module_designator *md = module_designator_alloc(path, (const uint8_t *)module, strlen(module), false, false, nullptr);
		function_designator *fd = function_designator_alloc(fd_words(entries, specialisation).data(), nullptr);
		struct module_function *r = u_module_load_function(md, fd, nullptr);
		module_designator_free(md);
		function_designator_free(fd);
		return r;
	}
	// The cast relies on the record beginning with its public part.
	static module_function_public *pub(struct module_function *mf) { return (module_function_public *)mf; }

	// The callee of a not yet evaluated call thunk.
	static struct module_function *callee(pointer_t p)
	{
		// EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
		// returning void.
		EXPECT_TRUE(pointer_is_thunk(p));
		struct thunk *t = pointer_get_thunk(p);
		EXPECT_EQ(t->tag, THUNK_TAG_FUNCTION_CALL);
		struct data *ref = pointer_get_data(tk_call(t)->u.function_reference);
		return da(ref, function_reference)->u.direct;
	}
};

TEST_F(registry, KindsOfNewRecords)
{
	// From builtin.pcd: one thunk serves as both pcode references.
	struct module_function *a = load("lib/a", 0, {0});
	ASSERT_NE(a, nullptr);
	EXPECT_NE(pub(a)->optimizer_reference, 0u);
	EXPECT_EQ(pub(a)->optimizer_reference, pub(a)->parser_reference);
	EXPECT_EQ(callee(a->function), &u_internal_function_cell);

	// Not in builtin.pcd: the compiler's optimiser and parser produce it.
	struct module_function *b = load("lib/b", 0, {3});
	EXPECT_EQ(callee(pub(b)->optimizer_reference), optimizer_fn);
	EXPECT_EQ(callee(pub(b)->parser_reference), parser_fn);

	// Specialised, outside path 0: the specialiser, without asking builtin.pcd.
	struct module_function *c = load("lib/a", 1, {0}, {5});
	EXPECT_EQ(callee(pub(c)->optimizer_reference), specialize_fn);

	// The same pair gives the same record.
	EXPECT_EQ(load("lib/b", 0, {3}), b);
	// Only the entry differs, 4 instead of 3, and that is enough for a separate record.
	EXPECT_NE(load("lib/b", 0, {4}), b);
}

TEST_F(registry, InternalDesignatorsOutsideTheBuildersAreRefused)
{
	for (auto entries : {std::vector<pcode_t>{11}, std::vector<pcode_t>{-1}, std::vector<pcode_t>{0, 1, 2, 3, 4, 5}}) {
		// A refusal still yields a record: its function is an exception thunk, not null.
		struct module_function *f = load("", 0, entries);
		ASSERT_NE(f, nullptr);
		ASSERT_TRUE(pointer_is_thunk(f->function));
		struct thunk *t = pointer_get_thunk(f->function);
		// The tag must be known before tk_exception reads the error.
		ASSERT_EQ(t->tag, THUNK_TAG_EXCEPTION);
		EXPECT_EQ(tk_exception(t)->err.error_type, ERROR_TYPE_INVALID_OPERATION);
	}
	// A builder in range gets an internal-function thunk.
	EXPECT_EQ(callee(load("", 0, {3, 1})->function), &u_internal_function_cell);
}

// One per thread: each thread writes only its own element, and the results are read after the
// joins, so no lock is needed.
struct loader_arg {
	registry *r;
	int round;
	struct module_function *got;
};

TEST_F(registry, ConcurrentLoadsShareOneRecord)
{
	// The round number is the entry, so in round 3 all four threads ask for lib/c {3}, a pair not
	// loaded before. With a fixed entry, only the first round could race to create the record.
	for (int round = 0; round < 20; round++) {
		loader_arg args[4];
		thread_t threads[4];
		for (int i = 0; i < 4; i++) {
			args[i] = {this, round, nullptr};
			ASSERT_TRUE(thread_spawn(&threads[i], [](void *p) {
				auto *a = (loader_arg *)p;
				a->got = a->r->load("lib/c", 0, {a->round});
			}, &args[i], 0, nullptr));
		}
		for (auto &t : threads)
			thread_join(&t);
		for (int i = 1; i < 4; i++)
			EXPECT_EQ(args[i].got, args[0].got);
	}
}

// Not a registry test: that fixture would already have started up with a complete image.
TEST(RegistryStart, MissingCompilerModuleIsFatal)
{
	std::string dir = pcd_temp_dir();
	pcd_write_words(dir + "/builtin.pcd", test_image(false));
	EXPECT_EXIT_SPAWNED(
		{
			builtin_init_directory(dir.c_str());
			u_function_init();
			u_module_init();
		},
		::testing::ExitedWithCode(127), "builtin.pcd has no module 'compiler/compiler'");
	pcd_remove_tree(dir);
}

}
