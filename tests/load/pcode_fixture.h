// Translating assembled pcode functions in translator tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data.h"
#include "exec/ipret.h"
#include "load/md.h"
#include "load/pcode.h"
#include "load/builtin.h"
#include "load/funct.h"
#include "load/module.h"
#include "load/save.h"
#include "tests/exec/ipret_fixture.h"
#include "tests/support/pcd_image.h"
#include "tests/support/runtime.h"
#include "tools/asm.h"

// The builtin.pcd of translator tests: a compiler module and a start module.
inline std::string pcode_builtin_directory()
{
	std::string dir = pcd_temp_dir();
	std::vector<pcd_module> mods = {
		{"compiler/compiler", 0, {pcd_function("c0", 0), pcd_function("c1", 1), pcd_function("c2", 2)}},
		{"start", 0, {pcd_function("start", 0)}},
	};
	pcd_write_words(dir + "/builtin.pcd", pcd_image(mods));
	return dir;
}

// The loader reads the file at start-up, whole: the directory goes once the
// runtime is up, so that it goes also in a process that ends without the
// tear-down (a death test's, a test's child).
struct pcode_builtin_environment : ::testing::Environment {
	void SetUp() override { pcd_remove_tree(runtime_builtin_directory); }
};
RUNTIME_ENVIRONMENT(RUNTIME_LOADER, true);
[[maybe_unused]] static const bool pcode_builtin_written = (runtime_builtin_directory = pcode_builtin_directory(), true);
static ::testing::Environment *const pcode_builtin_registered =
	::testing::AddGlobalTestEnvironment(new pcode_builtin_environment);

namespace pcode_fixture {

typedef std::vector<int32_t> words;
typedef std::vector<uint16_t> code_words;

// The words of function `entries` of module `module` in the assembled source.
inline words pcode_of(const std::string &src, const std::string &module = "m", const std::vector<int32_t> &entries = { 0 })
{
	words w;
	std::string error;
	EXPECT_TRUE(asm_function_words({ { "test.vasm", src } }, module, entries, w, error)) << error;
	return w;
}

// A translated function; released when it goes out of scope.
struct translated {
	uintptr_t result = 0;
	error_value err{};
	bool parked = false;

	// With `frame`, the build has a calling frame (it is never parked in
	// these tests, so a dummy stands for it).
	explicit translated(const words &w, bool frame = true)
	{
		static frame_t dummy[8];
		struct execution_control *ex;
		result = pcode_build_function_core(frame ? &dummy[6] : nullptr, nullptr, w.data(), w.size(), nullptr, nullptr, &err,
						   &parked, &ex);
	}
	translated(const translated &) = delete;
	~translated()
	{
		if (result)
			pointer_dereference(result);
	}
	bool ok() const { return result && !pointer_is_thunk(result); }
	struct data *fn() const { return pointer_get_data(result); }
	data_function *f() const { return da(fn(), function); }
	code_words code() const { return code_words(f()->code, f()->code + f()->code_size); }
	// The code after the entry checkpoint and the argument prologue.
	code_words body() const
	{
		code_words c = code();
		size_t skip = 0;
		if (c.size() >= 4 && c[0] == OPCODE_CHECKPOINT + OPCODE_MODE_MULT)
			skip = 4;
		if (skip + 1 < c.size() && c[skip] == OPCODE_ESCAPE_NONFLAT + OPCODE_MODE_MULT)
			skip += 2 + c[skip + 1];
		return code_words(c.begin() + (long)skip, c.end());
	}
	// Runs the function (built without a calling frame, so without
	// checkpoints) from its body; the result is the caller's.
	pointer_t run() const { return ipret_run_sync(fn(), (uint32_t)(code().size() - body().size())); }
};

// Makes t the function `number` of module "m" in the module registry: the
// record starts as a thunk that would build the function, which t replaces.
inline module_function *install_in_module_m(const translated &t, pcode_t number)
{
	module_designator *md = module_designator_alloc(0, reinterpret_cast<const uint8_t *>("m"), 1, false, false, nullptr);
	function_designator *fd = function_designator_alloc_single(number, nullptr);
	module_function *mf = u_module_load_function(md, fd, nullptr);
	module_designator_free(md);
	function_designator_free(fd);
	if (mf->function)
		pointer_dereference(mf->function);
	mf->function = pointer_reference_owned(t.result);
	return mf;
}

// The source of a function in module "m" with the given lines.
inline std::string function_src(const std::string &lines, const std::string &extra = "")
{
	return "module \"m\"\nfunction f\n" + lines + "\nend\n" + extra;
}

} // namespace pcode_fixture
