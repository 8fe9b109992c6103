// Random damage to a valid builtin.pcd must end in a clean exit, never a
// crash. Two fuzzers, not run by default (they run for minutes), and a
// short sample of the second that is:
// - RandomDamage: the reader's lookups end with a result, or a fatal or
//   internal error (status 127);
// - DamagedPrograms: the real vesk, compiled and interpreted, over damaged
//   programs: it runs them, rejects them as damaged pcode, or they end with
//   their exception, in both modes alike; never a signal or an internal
//   error.
//   VESK_FUZZ_SECONDS=180 tests/builtin_fuzz_test --gtest_also_run_disabled_tests
// A run of a number of files, 8 at a time:
//   VESK_FUZZ_RUNS=10000 VESK_FUZZ_JOBS=8 tests/builtin_fuzz_test
//     --gtest_also_run_disabled_tests --gtest_filter=*DamagedPrograms
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "load/builtin.h"
#include "tests/support/pcd_image.h"
#include "tests/support/program.h"
#include "tests/load/pcode_mutate.h"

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
	const time_t begin = time(nullptr), end = begin + seconds;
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

namespace {

// A program of many operations in a row, each result released: what the
// examples do not reach.
const char kitchen[] = R"(# Many operations in a row, each result released: a seed for damage.
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var w3 int32
  var w4 int32
  var w5 int32
  var dir unknown
  var name unknown
  var flags int
  var mode int
  var h unknown
  var text unknown
  var written int
  var data unknown
  var size int
  var pos int64
  var off int
  var st unknown
  var mask int
  var un unknown
  var t int64
  var f0 int32
  var f1 int32
  var f2 int32
  var f3 int32
  var f4 int32
  var f5 int32
  var f6 int32
  var f7 int32
  var f8 int32
  var f9 int32
  var local bool
  var q unknown
  var tag int
  var v int
  var tag2 unknown
  var v2 unknown
  var code int
  var nat unknown
  var back int
  var e unknown
  var es unknown
  var p0 unknown
  var p1 unknown
  var list unknown
  var n int
  var k bool
  var r unknown
  Args
  Load_Const w0 ""
  Io 26 1 1 1 dir w0 2
  Array_String name "fuzz-out.txt"
  Load_Const flags int(8)
  Load_Const mode int(384)
  Io 10 2 5 0 w1 h w0 dir name flags mode
  Array_String text "some bytes\n"
  Io 11 2 3 0 w2 written w1 h text
  Free h
  Free written
  Load_Const flags int(3)
  Io 17 2 5 0 w3 h w2 dir name flags mode
  Load_Const size int(4)
  Load_Const pos int(2)
  Io 18 2 4 0 w1 data w3 h size pos
  Free data
  Load_Const off int(0)
  Io 20 2 3 1 w2 pos w1 h off 2
  Free pos
  Load_Const mask int(0x401)
  Io 34 2 3 0 w3 st w2 h mask
  Free st
  Free h
  Io 33 2 4 1 w1 st w3 dir name mask 1
  Free st
  Io 29 2 2 0 w2 list w1 dir
  Array_Len n list 0
  Free n
  Free list
  Load_Const mask int(3)
  Io 45 1 1 0 un mask
  Free un
  Io 49 2 1 1 w3 t w2 2
  Load_Const local opt(0)
  Io 50 10 2 0 f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 t local
  Free t
  Io 51 1 9 0 t f0 f1 f2 f3 f4 f5 f6 f7 local
  Free t
  Free f0
  Free f1
  Free f2
  Free f3
  Free f4
  Free f5
  Free f6
  Free f7
  Free f8
  Free f9
  Io 75 2 1 0 w1 q w3
  Load_Const tag int(5)
  Load_Const v int(7)
  Io 76 1 4 1 w2 w1 q tag v 0
  Io 77 3 2 1 w3 tag2 v2 w2 q 0
  Free tag2
  Free v2
  Free q
  Load_Const code int(2)
  Io 59 1 2 0 nat code v
  Io 60 1 2 0 back code nat
  Free nat
  Free back
  Io 0 1 0 4 e 1 6 0 1
  Io 1 1 1 0 es e
  Free es
  Free e
  Io 16 3 1 0 w4 p0 p1 w3
  Free p0
  Free p1
  Free dir
  Free name
  Free text
  Free w1
  Free w2
  Free w3
  UnaryOp is_exception k 0 w4
  Jmp_False k @ok @ok
  Copy_Boxing r 1 w4
  Return 1 r
  Label @ok 0
  Free w4
  Load_Const r ""
  Return 1 r
end
)";

struct fuzz_seed {
	std::string name, source;
	std::vector<std::string> args;
};

std::vector<fuzz_seed> program_seeds()
{
	return {{"hello.vasm", example("hello.vasm"), {}},
		{"args.vasm", example("args.vasm"), {"a", "bc"}},
		{"cat.vasm", example("cat.vasm"), {"fuzz-in.txt"}},
		{"fib.vasm", example("fib.vasm"), {"9"}},
		{"kitchen.vasm", kitchen, {}}};
}

struct damaged_program {
	std::string source, what;
	std::vector<uint8_t> image;
	const fuzz_seed *seed;
};

// 1 .. 3 changes of the text, sometimes a damaged word of the assembled
// file as well; false when the text no longer assembles.
bool make_damaged(std::mt19937 &rng, const fuzz_seed &seed, damaged_program &d)
{
	pcode_mutate::program_text p(seed.source);
	d.seed = &seed;
	d.what.clear();
	unsigned n = 1 + rng() % 3;
	for (unsigned k = 0; k < n;) {
		std::string what;
		if (pcode_mutate::mutate_program(rng, p, what)) {
			d.what += (d.what.empty() ? "" : "\n") + what;
			k++;
		}
	}
	d.source = p.text();
	std::string err;
	d.image.clear();
	if (!asm_assemble({{seed.name, d.source}}, asm_options{}, d.image, err))
		return false;
	if (rng() % 4 == 0 && d.image.size() >= 64) {
		// Function words come first in the file.
		static const uint32_t special[] = {0, 1, 2, 0xffffffff, 0x7fffffff, 0x80000000, 3, 7, 0x100, 255};
		size_t word = rng() % (d.image.size() / 4 / 2);
		uint32_t v = rng() % 2 ? special[rng() % (sizeof special / sizeof special[0])] : (uint32_t)rng();
		memcpy(&d.image[word * 4], &v, 4);
		d.what += "\nword " + std::to_string(word) + " = " + std::to_string(v);
	}
	return true;
}

enum fuzz_outcome { RAN, EXCEPTION, DAMAGED, FATAL, TIMED_OUT, DEBUG_STOP, LEAK, INTERNAL, SIGNAL, N_OUTCOMES };
const char *const outcome_names[] = {"ran", "ended with an exception", "rejected as damaged", "stopped with another fatal error",
				     "timed out", "stopped by its own debug request", "leak reported at exit", "internal error",
				     "crash signal"};

fuzz_outcome classify(int status, const std::string &err, const std::string &source)
{
	if (WIFSIGNALED(status))
		return WTERMSIG(status) == SIGALRM ? TIMED_OUT : SIGNAL;
	if (err.find("INTERNAL ERROR") != std::string::npos) {
		// The debug operation with action 2 stops the program this way on purpose.
		if (source.find("Io 93 ") != std::string::npos)
			return DEBUG_STOP;
		// The allocator's check at exit: a value left in a frame that is
		// gone, which only the end of the program notices.
		return err.find("memory leak") != std::string::npos ? LEAK : INTERNAL;
	}
	if (err.find("runtime error:") != std::string::npos || err.find("Sanitizer") != std::string::npos)
		return SIGNAL;
	if (err.find("FATAL ERROR: pcode is damaged") != std::string::npos)
		return DAMAGED;
	if (err.find("FATAL ERROR") != std::string::npos)
		return FATAL;
	return WEXITSTATUS(status) == 64 ? EXCEPTION : RAN;
}

}

namespace {

// Runs max_files damaged programs (0: as many as fit in the seconds), each
// interpreted and compiled, jobs at a time; a crash signal, an internal
// error or a file rejected as damaged in one mode only is a failure of the
// test (its files are kept).
void damaged_programs(uint32_t seed, long seconds, long max_files, unsigned jobs, unsigned timeout, const std::string &binary)
{
	printf("seed %u (VESK_FUZZ_SEED)\n", seed);
	std::mt19937 rng(seed);
	std::vector<fuzz_seed> seeds = program_seeds();
	std::string keep = pcd_temp_dir();

	// Each job runs one damaged file in both modes, one after the other, in
	// a directory of its own (the program's current directory too).
	struct job {
		std::string dir;
		pid_t pid = 0;
		int mode = 0;
		damaged_program d;
		fuzz_outcome first = RAN;
	};
	std::vector<job> slots(jobs);
	for (job &j : slots) {
		j.dir = pcd_temp_dir();
		ASSERT_TRUE(program_link_or_copy(binary, j.dir + "/vesk"));
	}
	long files = 0, unassembled = 0, counts[2][N_OUTCOMES] = {}, disagree = 0, reported = 0;
	std::vector<std::string> samples[N_OUTCOMES];
	std::vector<std::string> faults;
	auto start = [&](job &j) {
		// The files the programs read and write, fresh for each run.
		pcd_write_bytes(j.dir + "/fuzz-in.txt", reinterpret_cast<const uint8_t *>("a line\n"), 7);
		unlink((j.dir + "/fuzz-out.txt").c_str());
		std::vector<std::string> argv = {j.dir + "/vesk", "--nosave"};
		if (j.mode == 0)
			argv.push_back("--chicken=cg");
		argv.insert(argv.end(), j.d.seed->args.begin(), j.d.seed->args.end());
		std::string err = j.dir + "/stderr";
		fflush(nullptr);
		pid_t pid = fork();
		if (!pid) {
			int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY),
			    e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(in, 0);
			dup2(out, 1);
			dup2(e, 2);
			if (chdir(j.dir.c_str()))
				_exit(126);
			alarm(timeout);
			program_execv(argv);
		}
		j.pid = pid;
	};
	auto next_file = [&](job &j) {
		for (;;) {
			const fuzz_seed &s = seeds[rng() % seeds.size()];
			if (make_damaged(rng, s, j.d))
				break;
			unassembled++;
		}
		files++;
		pcd_write_bytes(j.dir + "/builtin.pcd", j.d.image.data(), j.d.image.size());
		j.mode = 0;
		start(j);
	};
	auto finish = [&](job &j, int status) {
		std::string err = slurp(j.dir + "/stderr");
		fuzz_outcome o = classify(status, err, j.d.source);
		counts[j.mode][o]++;
		if ((o == FATAL || o == TIMED_OUT || o == LEAK || o == DEBUG_STOP) && samples[o].size() < 3)
			samples[o].push_back(j.d.seed->name + ": " + j.d.what + "\n    " + err.substr(0, 200));
		if (o == INTERNAL || o == SIGNAL) {
			std::string path = keep + "/fault-" + std::to_string(faults.size()) + ".vasm";
			pcd_write_bytes(path, reinterpret_cast<const uint8_t *>(j.d.source.data()), j.d.source.size());
			pcd_write_bytes(path + ".pcd", j.d.image.data(), j.d.image.size());
			faults.push_back(std::string(j.mode ? "compiled" : "interpreted") + ", " + j.d.seed->name + " " + path + ": status " +
					 std::to_string(status) + "\n" + j.d.what + "\n" + err.substr(0, 400));
			printf("fault: %s\n", faults.back().c_str());
			fflush(stdout);
		}
		if (j.mode == 0) {
			j.first = o;
			j.mode = 1;
			start(j);
			return;
		}
		if ((j.first == DAMAGED) != (o == DAMAGED)) {
			disagree++;
			std::string path = keep + "/disagree-" + std::to_string(disagree) + ".vasm";
			pcd_write_bytes(path, reinterpret_cast<const uint8_t *>(j.d.source.data()), j.d.source.size());
			pcd_write_bytes(path + ".pcd", j.d.image.data(), j.d.image.size());
			// Both modes translate the same functions at the same points,
			// so they find the same damage.
			faults.push_back("rejected as damaged in one mode only: " + j.d.seed->name + " " + path + " (interpreted " +
					 outcome_names[j.first] + ", compiled " + outcome_names[o] + ")\n" + j.d.what);
			printf("fault: %s\n", faults.back().c_str());
			fflush(stdout);
		}
		j.pid = 0;
	};
	const time_t begin = time(nullptr), end = begin + seconds;
	auto more = [&]() { return max_files ? files < max_files : time(nullptr) < end; };
	for (job &j : slots)
		if (more())
			next_file(j);
	for (;;) {
		bool busy = false;
		for (job &j : slots)
			busy |= j.pid != 0;
		if (!busy)
			break;
		int status;
		pid_t pid = wait(&status);
		if (pid < 0)
			break;
		for (job &j : slots) {
			if (j.pid != pid)
				continue;
			finish(j, status);
			if (!j.pid && more())
				next_file(j);
		}
		if (files / 500 != reported) {
			// The table so far, so that a long run stopped early still tells.
			reported = files / 500;
			printf("%ld files after %ld s:", files, (long)(time(nullptr) - begin));
			for (int o = 0; o < N_OUTCOMES; o++)
				printf(" %ld/%ld", counts[0][o], counts[1][o]);
			printf("\n");
			fflush(stdout);
		}
	}
	printf("seed %u: %ld damaged files (%ld more did not assemble) in %ld s, each run interpreted and compiled:\n", seed, files,
	       unassembled, (long)(time(nullptr) - begin));
	for (int o = 0; o < N_OUTCOMES; o++)
		printf("  %-36s interpreted %6ld  compiled %6ld\n", outcome_names[o], counts[0][o], counts[1][o]);
	printf("  rejected as damaged in one mode only: %ld\n", disagree);
	for (int o = 0; o < N_OUTCOMES; o++)
		for (const std::string &x : samples[o])
			printf("%s, for example: %s\n", outcome_names[o], x.c_str());
	for (job &j : slots)
		pcd_remove_tree(j.dir);
	for (const std::string &f : faults)
		ADD_FAILURE() << f;
	if (faults.empty())
		pcd_remove_tree(keep);
}

}

// The manual run (VESK_FUZZ_RUNS files, or VESK_FUZZ_SECONDS, default 300).
TEST(BuiltinFuzz, DISABLED_DamagedPrograms)
{
	const char *secs = getenv("VESK_FUZZ_SECONDS");
	const char *runs_env = getenv("VESK_FUZZ_RUNS");
	const char *seed_env = getenv("VESK_FUZZ_SEED");
	const char *jobs_env = getenv("VESK_FUZZ_JOBS");
	const char *timeout_env = getenv("VESK_FUZZ_TIMEOUT");
	const char *binary_env = getenv("VESK_FUZZ_BINARY");
	damaged_programs(seed_env ? (uint32_t)atol(seed_env) : (uint32_t)time(nullptr), secs ? atol(secs) : 300,
			 runs_env ? atol(runs_env) : 0, jobs_env && atoi(jobs_env) > 0 ? (unsigned)atoi(jobs_env) : 4,
			 timeout_env && atoi(timeout_env) > 0 ? (unsigned)atoi(timeout_env) : 30, binary_env ? binary_env : VESK_BINARY);
}

// A few damaged programs of a fixed seed in every test run (some seconds).
TEST(BuiltinFuzz, DamagedProgramsSample)
{
	damaged_programs(46, 0, 12, 3, 30, VESK_BINARY);
}
