// Random damage to a valid builtin.pcd must end in a clean exit: a lookup
// result, or a fatal or internal error (status 127); never a crash. Not run
// by default (it runs for minutes):
//   VESK_FUZZ_SECONDS=180 tests/builtin_fuzz_test --gtest_also_run_disabled_tests
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "load/builtin.h"
#include "tests/support/pcd_image.h"

namespace {

struct fuzz_module {
	std::string name;
	bool flag_2;
};

const fuzz_module modules[] = { { "a", false }, { "a", true }, { "compiler/compiler", false }, { "long/name/of/a/module", false }, { "start", false } };

std::vector<uint32_t> fuzz_seed_image()
{
	auto nested = pcd_function("outer", 1, { pcd_function("n0", 2), pcd_function("n1", 3, { pcd_function("deep", 4) }) });
	std::vector<pcd_module> mods;
	for (auto &m : modules)
		mods.push_back({ m.name, m.flag_2 ? 2u : 0u, { pcd_function(m.name, 0), nested, pcd_function("x", 5) } });
	std::vector<pcd_specialisation> specialisations = {
		{ pcd_designator("a", 0, { 0 }, { 1 }), pcd_function("s0", 6) },
		{ pcd_designator("a", 0, { 1, 1 }, { 2, 3 }), pcd_function("s1", 7) },
		{ pcd_designator("start", 0, { 2 }, { -1 }), nested },
	};
	return pcd_image(mods, specialisations);
}

// In the child: every lookup the registry could make; touches every word it gets.
[[noreturn]] void fuzz_child(const std::string &dir)
{
	builtin_init_directory(dir.c_str());
	volatile uint32_t sum = 0;
	auto touch = [&](const pcode_t *w, size_t len) {
		for (size_t i = 0; i < len; i++)
			sum = sum + (uint32_t)w[i];
	};
	for (auto &m : modules) {
		module_designator *md = module_designator_alloc(0, reinterpret_cast<const uint8_t *>(m.name.data()), m.name.size(), false, m.flag_2, nullptr);
		if (builtin_test_module(md)) {
			for (pcode_t f = 0; f < 3; f++) {
				pcode_t one[] = { 1, f, 0 };
				function_designator *fd = function_designator_alloc(one, nullptr);
				const pcode_t *w;
				size_t len;
				builtin_find_function(md, fd, &w, &len);
				touch(w, len);
				function_designator_free(fd);
				if (len < 9)
					continue;
				for (pcode_t e = 0; e < w[2] && e < 3; e++) {
					pcode_t two[] = { 2, f, e, 0 };
					fd = function_designator_alloc(two, nullptr);
					const pcode_t *w2;
					size_t len2;
					builtin_find_function(md, fd, &w2, &len2);
					touch(w2, len2);
					function_designator_free(fd);
				}
			}
		}
		pcode_t specialisation[] = { 1, 0, 1, 1 };
		function_designator *fd = function_designator_alloc(specialisation, nullptr);
		const pcode_t *w;
		size_t len;
		if (builtin_find_spec_function(md, fd, &w, &len))
			touch(w, len);
		function_designator_free(fd);
		module_designator_free(md);
	}
	builtin_done();
	_exit(0);
}

}

TEST(BuiltinFuzz, DISABLED_RandomDamage)
{
	const char *secs = getenv("VESK_FUZZ_SECONDS");
	const long seconds = secs ? atol(secs) : 60;
	const char *seed_env = getenv("VESK_FUZZ_SEED");
	const uint32_t seed = seed_env ? (uint32_t)atol(seed_env) : (uint32_t)time(nullptr);
	// VESK_FUZZ_RUNS runs that many cases (as CI does) instead of running for a time.
	const char *runs_env = getenv("VESK_FUZZ_RUNS");
	const long max_runs = runs_env ? atol(runs_env) : 0;
	std::mt19937 rng(seed);
	const std::vector<uint32_t> good = fuzz_seed_image();
	std::string dir = pcd_temp_dir();
	const uint32_t special[] = { 0, 1, 2, 3, 4, 8, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffc, (uint32_t)good.size() * 4,
				     (uint32_t)good.size() * 4 - 4, (uint32_t)good.size() * 4 - 20, (uint32_t)good.size() };
	long runs = 0, clean = 0, fatal_exits = 0, failures = 0;
	time_t end = time(nullptr) + seconds;
	while (max_runs ? runs < max_runs : time(nullptr) < end) {
		std::vector<uint32_t> w = good;
		unsigned n = 1 + rng() % 4;
		for (unsigned k = 0; k < n; k++) {
			size_t i = rng() % w.size();
			switch (rng() % 5) {
			case 0: w[i] = special[rng() % (sizeof special / sizeof special[0])]; break;
			case 1: w[i] ^= 1u << (rng() % 32); break;
			case 2: w[i] = (uint32_t)rng(); break;
			case 3: w[i] += (uint32_t)(rng() % 9) - 4; break;
			default: {
				// Cut words out of the middle, keeping the trailer.
				size_t from = rng() % (w.size() - 5), len = 1 + rng() % 8;
				if (from + len < w.size() - 5)
					w.erase(w.begin() + (long)from, w.begin() + (long)(from + len));
			}
			}
		}
		bool swap = rng() % 4 == 0;
		pcd_write_words(dir + "/builtin.pcd", w, swap);
		pid_t pid = fork();
		if (!pid) {
			close(2);	// the expected fatal messages
			fuzz_child(dir);
		}
		int status;
		waitpid(pid, &status, 0);
		runs++;
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
			clean++;
		} else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
			fatal_exits++;
		} else {
			failures++;
			std::string keep = dir + "/crash-" + std::to_string(failures) + ".pcd";
			pcd_write_words(keep, w, swap);
			ADD_FAILURE() << "status " << status << ", file kept as " << keep;
		}
	}
	printf("seed %u: %ld runs, %ld clean, %ld fatal or internal, %ld crashes\n", seed, runs, clean, fatal_exits, failures);
	if (!failures)
		pcd_remove_tree(dir);
}
