// Fuzzing the translator with mutated valid pcode (not run in CI: run it with
// --gtest_also_run_disabled_tests; PCODE_FUZZ_SECONDS sets the duration,
// default 180). Every translation runs in a child process and must end with
// a function, an error, or "pcode is damaged" (status 127), never a signal,
// an internal error or a hang. Words are damaged at random, and the text is
// damaged where a word makes it meaningful (operations, shared slots,
// operands repeated in one instruction).
#include "tests/load/pcode_fixture.h"
#include "tests/support/test_child.h"
#include "tests/load/pcode_mutate.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pcode_fixture;

namespace {

const char *const seeds[] = {
	"var a int32\nvar b int32\nvar c int32\nArgs\nBinaryOp add c 0x111 a 0 b\nBinaryConstOp add c 0 a int(1073741824)\nReturn 1 c",
	"arg u unknown\nvar v unknown\nvar k bool\nvar e int32 elided\nArgs u\nLabel @a 0x1000\nCopy v 0 u\nJmp_False k @b @a\n"
	"Select v 1 k 0 u 0 v\nJmp @a\nLabel @b 0\nFree u\nReturn 1 v",
	"var x real64\nvar y real64\nvar z real64\nvar w real80\nArgs\nLoad_Const x real64(1.5)\nLoad_Const w real80(2)\n"
	"Cmp_Select greater_equal x 0 x 0 y 0 z 0 x\nUnaryOp sqrt y 0 x\nTernaryOp fma z 0 x 0 y 0 z\nReturn 0 z",
	"var u unknown\nvar v unknown\nvar r int32\nvar i int\nvar s unknown\nArgs\nCall 0 1 2 fn(\"m\", 1) 0 u 1 v r\n"
	"Load_Fn s 1 0 fn(\"m\", 1) 1 u\nCurry v 1 1 s 0 r\nCall_Indirect 3 1 1 1 v 0 i u\nCheckpoint r u\nReturn 0 u",
	"var s unknown\nvar t unknown\nvar i int\nvar e int32\nvar k bool\nvar n int\nArgs\nArray_String s \"hello\"\n"
	"Array_Unicode t 0x61 0x10000\nArray_Len n s 2\nArray_Load e 0xc6 s i\nArray_Append t 1 s 1 t\nArray_Append_One t 0 t 1 e\n"
	"Array_Sub s 3 t i n\nArray_Skip s 1 t i\nArray_Len_Greater_Than k s n 0x102\nArray_Fill t 9 e n\n"
	"Array_Create s 2 0 int32 0 0 e 1 e\nArray_Flatten t 1 s\nArray_Is_Finite k t\nReturn 0 t",
	"type A flat_array int8 12\ntype O option fn(\"m\", 1) 8\nvar x A\nvar o O\nvar n int\nvar k bool\nvar u unknown\nvar v int32\nvar w int32\nvar h unknown\nArgs\n"
	"Array_Len n x 0\nOption_Create u 2 1 v\nOption_Test k u 2\nOption_Ord n u\nOption_Load v 6 u 2\n"
	"Structured_Write 2 u 1 u 1 v 3 n int32 0 2 1 0 0\nIo 5 2 2 0 w h v n\nOffload k\nLine_Position 3\nFree u\nFree h\nReturn 0 v",
	"var a int128\nvar b int128\nvar c real128\nvar d real64\nArgs\nBinaryOp add a 0 a 1 b\nUnaryOp to_real64 d 0 c\n"
	"Load_Const a int(-1)\nFn -1 1 2 0 3 0 0 0 0 0 0\nForAll -1 1 2\ninsn 34 -1 -1 9\nRecord_Entry a -1 0\nReturn 0 d",
};

// One random change of the words, keeping the header mostly intact so that
// the mutations reach the instructions.
void mutate(std::mt19937 &rng, words &w)
{
	auto pick = [&rng](size_t n) { return (size_t)(rng() % (n ? n : 1)); };
	static const int32_t interesting[] = { 0, 1, 2, -1, -2, 3, 4, 7, 8, 0x20, 0x21, 0x100, 0x7fffffff, (int32_t)0x80000000,
					       -12, -25, -23, -6, 64, 65, 255, 256, 0x40000000, 0x3fffffff, 16, 17 };
	switch (rng() % 8) {
	case 0:
	case 1:
		w[pick(w.size())] ^= 1u << (rng() % 32);
		break;
	case 2:
	case 3:
		w[pick(w.size())] = interesting[pick(sizeof interesting / sizeof interesting[0])];
		break;
	case 4: {
		// Unsigned, so that a step past either end of int32 wraps; the
		// step is drawn before the word, as a seed has always drawn them.
		uint32_t step = (uint32_t)(rng() % 7) - 3u;
		int32_t &x = w[pick(w.size())];
		x = (int32_t)((uint32_t)x + step);
		break;
	}
	case 5:
		w.resize(pick(w.size() + 1));
		break;
	case 6:
		w.insert(w.begin() + (long)pick(w.size() + 1), interesting[pick(sizeof interesting / sizeof interesting[0])]);
		break;
	default:
		if (!w.empty())
			w.erase(w.begin() + (long)pick(w.size()));
		break;
	}
}

// Translates w in a child process (a fresh one: see test_child.h) with its
// standard error in err_path: with a calling frame or not, and as function 0
// of module "m" (so that the flow check runs) or as a function of no module.
// The words go to the child in a file beside err_path.
int translate_in_child(const words &w, bool frame, bool in_module, const std::string &err_path)
{
	std::string words_path = err_path + ".words";
	pcd_write_bytes(words_path, w.data(), w.size() * sizeof w[0]);
	int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (e < 0)
		return -1;
	fflush(nullptr);
	pid_t pid = test_child_spawn(std::string("translate ") + (frame ? "1" : "0") + (in_module ? "1 " : "0 ") + words_path, e);
	close(e);
	if (pid < 0)
		return -1;
	int status;
	waitpid(pid, &status, 0);
	return status;
}

// In the child that translate_in_child started: the translation, then the
// end of the process (0: a function, 1: an error).
void translate_if_child()
{
	const char *role = test_child_role();
	if (!role)
		return;
	alarm(60);
	// "translate FM path": F the frame, M the module, each 0 or 1.
	std::string how = role;
	if (how.size() < 14 || how.compare(0, 10, "translate "))
		_exit(2);
	bool frame = how[10] == '1', in_module = how[11] == '1';
	std::string bytes = slurp(how.substr(13));
	words w(bytes.size() / sizeof(int32_t));
	memcpy(w.data(), bytes.data(), w.size() * sizeof w[0]);
	if (!in_module) {
		translated t(w, frame);
		_exit(t.ok() ? 0 : 1);
	}
	static frame_t dummy[8];
	module_designator *md = module_designator_alloc(0, reinterpret_cast<const uint8_t *>("m"), 1, false, false, nullptr);
	function_designator *fd = function_designator_alloc_single(0, nullptr);
	error_value err;
	bool parked;
	struct execution_control *ex;
	uintptr_t r = pcode_build_function_core(frame ? &dummy[6] : nullptr, nullptr, w.data(), w.size(), md, fd, &err, &parked, &ex);
	_exit(r && !pointer_is_thunk(r) ? 0 : 1);
}

}

TEST(PcodeFuzz, DISABLED_MutatedFunctions)
{
	translate_if_child();
	std::vector<words> pool;
	for (const char *s : seeds) {
		words w = pcode_of(function_src(s, "function g\nArgs\nend\n"));
		ASSERT_FALSE(w.empty()) << s;
		translated t(w);
		ASSERT_TRUE(t.ok()) << s;
		pool.push_back(w);
	}
	// VESK_FUZZ_RUNS runs that many cases (as CI does) instead of running for a time.
	const char *env = getenv("PCODE_FUZZ_SECONDS");
	int seconds = env ? atoi(env) : 180;
	const char *runs_env = getenv("VESK_FUZZ_RUNS");
	const unsigned max_runs = runs_env ? (unsigned)atol(runs_env) : 0;
	const char *seed_env = getenv("VESK_FUZZ_SEED");
	const unsigned seed = seed_env ? (unsigned)atol(seed_env) : (unsigned)time(nullptr);
	printf("seed %u (VESK_FUZZ_SEED)\n", seed);
	std::mt19937 rng(seed);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	unsigned runs = 0, built = 0, failed = 0, internal_errors = 0;
	std::string dir = pcd_temp_dir(), err_path = dir + "/stderr";
	while (max_runs ? runs < max_runs : std::chrono::steady_clock::now() < end) {
		words w = pool[rng() % pool.size()];
		unsigned n = 1 + rng() % 4;
		for (unsigned i = 0; i < n; i++)
			mutate(rng, w);
		bool frame = rng() & 1;
		int status = translate_in_child(w, frame, false, err_path);
		runs++;
		std::string err = slurp(err_path);
		if (WIFSIGNALED(status) || !WIFEXITED(status) || (WEXITSTATUS(status) > 1 && WEXITSTATUS(status) != 127) ||
		    err.find("INTERNAL ERROR") != std::string::npos) {
			std::string text;
			for (int32_t x : w)
				text += " " + std::to_string(x);
			FAIL() << "status " << status << " for the words" << text << "\n" << err;
		}
		switch (WEXITSTATUS(status)) {
		case 0: built++; break;
		case 1: failed++; break;
		default: internal_errors++; break;
		}
	}
	printf("%u mutated functions: %u translated, %u failed with an error, %u rejected as damaged\n", runs, built, failed,
	       internal_errors);
	pcd_remove_tree(dir);
}

// The seeds' text damaged where one word makes a meaningful change, each
// translated as a module's function (with the flow check) and without.
TEST(PcodeFuzz, DISABLED_MutatedText)
{
	translate_if_child();
	const char *env = getenv("PCODE_FUZZ_SECONDS");
	int seconds = env ? atoi(env) : 180;
	const char *runs_env = getenv("VESK_FUZZ_RUNS");
	const unsigned max_runs = runs_env ? (unsigned)atol(runs_env) : 0;
	const char *seed_env = getenv("VESK_FUZZ_SEED");
	const unsigned seed = seed_env ? (unsigned)atol(seed_env) : (unsigned)time(nullptr);
	printf("seed %u (VESK_FUZZ_SEED)\n", seed);
	std::mt19937 rng(seed);
	std::vector<std::string> sources;
	for (const char *s : seeds)
		sources.push_back(function_src(s, "function g\nArgs\nend\n"));
	std::string dir = pcd_temp_dir(), err_path = dir + "/stderr";
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	unsigned runs = 0, counts[3] = {0, 0, 0};
	while (max_runs ? runs < max_runs : std::chrono::steady_clock::now() < end) {
		pcode_mutate::program_text p(sources[rng() % sources.size()]);
		std::string what;
		for (unsigned n = 1 + rng() % 3, k = 0; k < n;) {
			std::string one;
			if (pcode_mutate::mutate_program(rng, p, one)) {
				what += "\n" + one;
				k++;
			}
		}
		words w;
		std::string error;
		if (!asm_function_words({{"test.vasm", p.text()}}, "m", {0}, w, error))
			continue;
		int status = translate_in_child(w, rng() & 1, rng() % 4 != 0, err_path);
		runs++;
		std::string err = slurp(err_path);
		if (WIFSIGNALED(status) || !WIFEXITED(status) || (WEXITSTATUS(status) > 1 && WEXITSTATUS(status) != 127) ||
		    err.find("INTERNAL ERROR") != std::string::npos)
			FAIL() << "status " << status << " for the text:\n" << p.text() << "\nchanged:" << what << "\n" << err;
		counts[WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == 1 ? 1 : 2]++;
	}
	printf("%u mutated texts: %u translated, %u failed with an error, %u rejected as damaged\n", runs, counts[0], counts[1], counts[2]);
	pcd_remove_tree(dir);
}
