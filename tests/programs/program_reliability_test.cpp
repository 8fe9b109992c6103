// Whole programs under stress: memory of finished work, running out of
// memory, and program arguments that are not regular files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include "tests/programs/program_sources.h"
#include "tests/support/program.h"

namespace {

// A directory holding an assembled program and a link to vesk.
struct program_dir {
	std::string dir;
	explicit program_dir(const std::string &source)
	{
		std::vector<uint8_t> image;
		std::string err;
		EXPECT_TRUE(asm_assemble({{"test.vasm", source}}, asm_options{}, image, err)) << err;
		dir = pcd_temp_dir();
		pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
		EXPECT_TRUE(program_link_or_copy(VESK_BINARY, dir + "/vesk"));
	}
	~program_dir() { pcd_remove_tree(dir); }
	// Interpreted, or compiled when asked.
	std::vector<std::string> argv(const std::vector<std::string> &args, bool compiled = false) const
	{
		std::vector<std::string> a = {dir + "/vesk", "--nosave"};
		if (!compiled)
			a.push_back("--chicken=cg");
		a.insert(a.end(), args.begin(), args.end());
		return a;
	}
};

struct measured_run {
	int status = -1;	// exit status, or -1 when killed by a signal
	int signal = 0;
	long peak_kib = 0;	// the child's peak resident size
	std::string out, err;
};

// Runs argv with stdout and stderr in files (read afterwards) and takes the
// child's own peak memory from wait4; as_limit (bytes, 0: none) is set as
// its RLIMIT_AS. A run that has not ended after kill_after seconds is
// killed (SIGALRM), so that one that never ends fails instead of hanging.
measured_run run_measured(const std::vector<std::string> &argv, const std::string &dir, rlim_t as_limit = 0,
			  const char *stdout_path = nullptr, unsigned kill_after = 300)
{
	measured_run m;
	std::string out = stdout_path ? stdout_path : dir + "/stdout", err = dir + "/stderr";
	pid_t pid = fork();
	if (!pid) {
		int o = stdout_path ? open(out.c_str(), O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int i = open("/dev/null", O_RDONLY);
		if (o < 0 || e < 0 || i < 0)
			_exit(126);
		dup2(i, 0);
		dup2(o, 1);
		dup2(e, 2);
		if (as_limit) {
			struct rlimit rl = {as_limit, as_limit};
			setrlimit(RLIMIT_AS, &rl);
		}
		alarm(kill_after);
		program_execv(argv);
	}
	int status = 0;
	struct rusage ru = {};
	while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR)
		;
	m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	m.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	m.peak_kib = ru.ru_maxrss;
	for (auto [path, to] : {std::pair{&out, &m.out}, std::pair{&err, &m.err}}) {
		if (stdout_path && to == &m.out)
			continue;
		*to = slurp(*path);
	}
	return m;
}

// fib sparks a call at every level: finished sparks must give their memory
// back, so the peak follows the depth of the recursion and the threads, not
// the 1.6 million calls of fib(30). (Kept sparks put fib(30)'s peak at
// several hundred MiB and fib(16)'s at a few.)
TEST(ProgramReliability, SparkFibPeakMemoryFollowsDepthNotCalls)
{
	program_dir p(example("fib.vasm"));
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		measured_run small = run_measured(p.argv({threads, "16"}), p.dir);
		ASSERT_EQ(small.status, 0) << small.err;
		EXPECT_EQ(small.out, "987\n");
		measured_run big = run_measured(p.argv({threads, "30"}), p.dir);
		ASSERT_EQ(big.status, 0) << big.err;
		EXPECT_EQ(big.out, "832040\n");
		printf("spark fib %s: peak %ld KiB at N=16, %ld KiB at N=30\n", threads, small.peak_kib, big.peak_kib);
		EXPECT_LT(big.peak_kib - small.peak_kib, 32 * 1024) << threads;
	}
}

// A FIFO as the program's argument: nothing reads it before the program
// does, so every byte of the writer's separate writes reaches the output.
TEST(ProgramReliability, FifoArgumentLosesNoData)
{
	program_each_mode([&] {
		std::string dir = pcd_temp_dir();
		std::string fifo = dir + "/fifo";
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		pid_t writer = fork();
		if (!writer) {
			int h = open(fifo.c_str(), O_WRONLY);
			if (h < 0)
				_exit(1);
			for (const char *part : {"first\n", "second\n", "third\n"}) {
				if (write(h, part, strlen(part)) != (ssize_t)strlen(part))
					_exit(1);
				usleep(100000);
			}
			_exit(0);
		}
		program_options o;
		o.args = {fifo};
		o.timeout_seconds = 60;
		program_result r = run_pcode_program(example("cat.vasm"), o);
		int status = 0;
		if (r.status != 0)
			kill(writer, SIGKILL);
		waitpid(writer, &status, 0);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "first\nsecond\nthird\n");
		pcd_remove_tree(dir);
	});
}

}

namespace {

// One example with the arguments it runs with.
struct example_run {
	const char *name;
	std::vector<std::string> args;
};

// A damaged file whose program is well formed and never ends: the word is
// a constant or the destination of a loop's own step, so the run loops or
// recurses for ever. Not a fault; any value of the word.
struct endless_run {
	const char *example;
	size_t word;
	const char *why;
};
const endless_run endless_runs[] = {
	{"args.vasm", 456, "the loop counter's increment loses its destination: i stays 0"},
	{"args.vasm", 460, "the increment's constant 1 becomes -1 or 0"},
	{"fib.vasm", 358, "fib's n - 1 becomes n + 1 or n: endless recursion"},
	{"fib.vasm", 366, "fib's n - 2 becomes n + 1 or n: endless recursion"},
	{"fib.vasm", 832, "parse's increment loses its destination: i stays 0"},
	{"fib.vasm", 836, "parse's increment constant 1 becomes 0 (its low byte; -1 ends in an exception): i stays put"},
	{"fib.vasm", 933, "decimal's limit 10 becomes -1 or 0: v / 10 recurses for ever at 0"},
};

struct sweep_outcome {
	size_t runs = 0;
	std::vector<std::string> faults;	// crash signals, unexplained hangs, the translator's internal errors, sanitizer reports
	std::vector<std::string> other_internal;	// e.g. a leak found at exit after a damaged free flag
	size_t endless = 0;			// time-outs of the runs above
};

// Which runs a sweep makes: every stride-th word from offset (or the words
// of VESK_SWEEP_WORDS, "fib.vasm:1218,hello.vasm:414"), only those whose
// number modulo n is i for VESK_SWEEP_SHARD=i/n, in the modes of
// VESK_SWEEP_MODES ("interpreted", "compiled", or both by default), j at
// a time (VESK_SWEEP_JOBS, default 3), each run of vesk killed after
// VESK_SWEEP_TIMEOUT seconds; VESK_SWEEP_BINARY runs another build of vesk
// (e.g. a sanitized one) instead of this build's; VESK_SWEEP_STRIDE=s+o
// takes every s-th word from word o.
struct sweep_plan {
	size_t stride = 1, offset = 0;
	std::vector<std::pair<std::string, size_t>> words;
	size_t shard = 0, shards = 1;
	bool interpreted = true, compiled = true;
	unsigned jobs = 3;
	int timeout_seconds = 60;
	std::string binary = VESK_BINARY;
	bool progress = false;

	void from_environment()
	{
		if (const char *w = getenv("VESK_SWEEP_WORDS")) {
			std::stringstream in(w);
			std::string item;
			while (std::getline(in, item, ','))
				if (size_t colon = item.find(':'); colon != std::string::npos)
					words.push_back({item.substr(0, colon), std::stoul(item.substr(colon + 1))});
		}
		if (const char *sh = getenv("VESK_SWEEP_SHARD"))
			sscanf(sh, "%zu/%zu", &shard, &shards);
		if (const char *m = getenv("VESK_SWEEP_MODES")) {
			interpreted = strcmp(m, "compiled") != 0;
			compiled = strcmp(m, "interpreted") != 0;
		}
		if (const char *j = getenv("VESK_SWEEP_JOBS"))
			jobs = (unsigned)atoi(j);
		if (const char *t = getenv("VESK_SWEEP_TIMEOUT"))
			timeout_seconds = atoi(t);
		if (const char *b = getenv("VESK_SWEEP_BINARY"))
			binary = b;
		if (const char *st = getenv("VESK_SWEEP_STRIDE"))
			sscanf(st, "%zu+%zu", &stride, &offset);
		if (!stride)
			stride = 1;
		if (!shards)
			shards = 1;
		if (!jobs)
			jobs = 1;
	}
	bool takes(const std::string &example, size_t w) const
	{
		if (w % shards != shard)
			return false;
		if (words.empty())
			return w >= offset && (w - offset) % stride == 0;
		for (auto &x : words)
			if (x.first == example && x.second == w)
				return true;
		return false;
	}
};

const char *endless_reason(const std::string &example, size_t w)
{
	for (const endless_run &e : endless_runs)
		if (example == e.example && w == e.word)
			return e.why;
	return nullptr;
}

// Sets a word of each example's builtin.pcd to each of the values in turn
// and runs vesk over each damaged file, a few at a time. A run must end by
// itself with a status: never by a crash signal, never by the time-out
// unless the damage made a well-formed endless program (above), and the
// translator reports damage as damage, not as an internal error of its own.
sweep_outcome damage_sweep(const std::vector<example_run> &examples, const sweep_plan &plan, const std::vector<uint32_t> &values)
{
	sweep_outcome o;
	struct slot {
		std::string dir;
		pid_t pid = 0;
		std::string what, example;
		size_t word = 0;
	};
	std::vector<slot> slots(plan.jobs);
	for (auto &s : slots) {
		s.dir = pcd_temp_dir();
		EXPECT_TRUE(program_link_or_copy(plan.binary, s.dir + "/vesk"));
	}
	size_t reported = 0, n_faults = 0;
	auto finish = [&](slot &s, int status) {
		std::string err = slurp(s.dir + "/stderr");
		if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM && endless_reason(s.example, s.word))
			o.endless++;
		else if (WIFSIGNALED(status))
			o.faults.push_back(s.what + ": signal " + std::to_string(WTERMSIG(status)) + " " + err.substr(0, 200));
		else if (err.find("INTERNAL ERROR at pcode") != std::string::npos ||
			 err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
			o.faults.push_back(s.what + ": " + err.substr(0, 300));
		else if (err.find("INTERNAL ERROR") != std::string::npos)
			o.other_internal.push_back(s.what + ": " + err.substr(0, 200));
		s.pid = 0;
		o.runs++;
		// The long sweep says as it goes what it found, for runs that are stopped.
		if (plan.progress) {
			if (o.faults.size() + o.other_internal.size() > reported)
				printf("sweep: %s\n", (o.faults.size() > n_faults ? o.faults : o.other_internal).back().c_str());
			if (o.runs % 100 == 0)
				printf("sweep: %zu runs\n", o.runs);
			fflush(stdout);
		}
		reported = o.faults.size() + o.other_internal.size();
		n_faults = o.faults.size();
	};
	auto wait_one = [&]() {
		int status;
		pid_t pid = wait(&status);
		for (auto &s : slots)
			if (s.pid && s.pid == pid)
				finish(s, status);
	};
	for (const example_run &ex : examples) {
		std::vector<uint8_t> good;
		std::string err;
		EXPECT_TRUE(asm_assemble({{ex.name, example(ex.name)}}, asm_options{}, good, err)) << err;
		for (size_t w = 0; w < good.size() / 4; w++) {
			if (!plan.takes(ex.name, w))
				continue;
			for (int compiled = 0; compiled < 2; compiled++) {
				if (!(compiled ? plan.compiled : plan.interpreted))
					continue;
				for (uint32_t v : values) {
					slot *free_slot = nullptr;
					while (!free_slot) {
						for (auto &s : slots)
							if (!s.pid)
								free_slot = &s;
						if (!free_slot)
							wait_one();
					}
					std::vector<uint8_t> bad = good;
					memcpy(&bad[w * 4], &v, 4);
					pcd_write_bytes(free_slot->dir + "/builtin.pcd", bad.data(), bad.size());
					char what[128];
					snprintf(what, sizeof what, "%s word %zu = 0x%x (%s)", ex.name, w, (unsigned)v,
						 compiled ? "compiled" : "interpreted");
					free_slot->what = what;
					free_slot->example = ex.name;
					free_slot->word = w;
					std::vector<std::string> argv = {free_slot->dir + "/vesk", "--nosave"};
					if (!compiled)
						argv.push_back("--chicken=cg");
					argv.insert(argv.end(), ex.args.begin(), ex.args.end());
					std::string out = free_slot->dir + "/stdout", errf = free_slot->dir + "/stderr";
					int timeout = plan.timeout_seconds;
					pid_t pid = fork();
					if (!pid) {
						int i = open("/dev/null", O_RDONLY),
						    so = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
						    se = open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
						dup2(i, 0);
						dup2(so, 1);
						dup2(se, 2);
						// A damaged loop may never end: a time-out is a fault
						// unless the program is an endless one.
						alarm((unsigned)timeout);
						std::vector<char *> a;
						for (const std::string &x : argv)
							a.push_back(const_cast<char *>(x.c_str()));
						a.push_back(nullptr);
						execv(a[0], a.data());
						_exit(126);
					}
					free_slot->pid = pid;
				}
			}
		}
	}
	for (auto &s : slots)
		while (s.pid)
			wait_one();
	for (auto &s : slots)
		pcd_remove_tree(s.dir);
	return o;
}

const std::vector<uint32_t> damage_values = {0xffffffffu, 0x7fffffffu, 0x80000000u};

std::vector<example_run> damage_examples(void)
{
	return {{"hello.vasm", {}}, {"args.vasm", {"a", "bc"}}, {"cat.vasm", {VESK_SOURCE_DIR "/examples/hello.vasm"}}, {"fib.vasm", {"7"}}};
}

// Variable flags ("must be flat", "must be data") and an operation's fusion
// flag are the pcode's promises to the code generator, checked where it
// enters generated code. Damaged, they made compiled runs crash (a slot said
// to hold only array_flat pointers, holding an inline value or nothing yet)
// or stop with an internal error (an operation marked fused with no test of
// its result after it). Each example, with its flat variables marked flat
// and data, its byte strings marked as flat arrays (not written yet when
// the function is entered) and an operation marked fused, runs compiled as
// it does unmarked. (Promises no value of the type can keep are damage the
// translator rejects: ProgramDamage.UnsoundPcodeIsRejectedBeforeItRuns.)
TEST(ProgramReliability, DamagedCodegenPromisesRunAsWritten)
{
	auto replace_all = [](std::string text, const std::string &from, const std::string &to) {
		for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
			text.replace(at, from.size(), to);
		return text;
	};
	for (const example_run &ex : damage_examples()) {
		SCOPED_TRACE(ex.name);
		std::string good = example(ex.name);
		std::string bad = replace_all(replace_all(good, "  var k bool\n", "  var k bool flags=3\n"), "  var written int\n",
					      "  var written int flags=2\n");
		for (const char *bytes : {"text", "line"})
			bad = replace_all(bad, std::string("  var ") + bytes + " unknown\n", std::string("  var ") + bytes + " unknown flags=6\n");
		bad = replace_all(bad, "BinaryConstOp subtract b 0 n int(2)", "BinaryConstOp subtract b 8 n int(2)");
		ASSERT_NE(bad, good);
		program_options o;
		o.args = ex.args;
		o.modes = program_options::COMPILED;
		program_result want = run_pcode_program(good, o), got = run_pcode_program(bad, o);
		EXPECT_EQ(got.status, want.status) << got.err;
		EXPECT_EQ(got.out, want.out);
		EXPECT_EQ(got.err, want.err);
	}
}

// A sample of the sweep below: every 89th word of each example, interpreted
// from one offset and compiled from another.
TEST(ProgramReliability, DamagedPcodeSampleNeverCrashes)
{
	for (bool compiled : {false, true}) {
		sweep_plan plan;
		plan.stride = 89;
		plan.offset = compiled ? 49 : 5;
		plan.interpreted = !compiled;
		plan.compiled = compiled;
		sweep_outcome o = damage_sweep(damage_examples(), plan, damage_values);
		EXPECT_GT(o.runs, 0u);
		for (const std::string &f : o.faults)
			ADD_FAILURE() << f;
	}
}

// Every word of every example, interpreted and compiled: some twenty
// thousand runs (an hour or more, emulated); the environment narrows it.
TEST(ProgramReliability, DISABLED_DamagedPcodeFullSweep)
{
	sweep_plan plan;
	plan.from_environment();
	plan.progress = true;
	sweep_outcome o = damage_sweep(damage_examples(), plan, damage_values);
	printf("%zu damaged files run, %zu endless programs, %zu other internal errors\n", o.runs, o.endless, o.other_internal.size());
	for (const std::string &x : o.other_internal)
		printf("other: %s\n", x.c_str());
	for (const std::string &f : o.faults)
		ADD_FAILURE() << f;
}

}

namespace {

// The sanitizers' shadow memory (a fixed reservation of hundreds of MiB in a
// 32-bit process) does not fit in the small address space these tests give
// vesk: a sanitized vesk fails at start, before the program runs.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "a sanitized vesk cannot reserve its shadow memory within the small address space this test gives it"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

// A run that ran out of memory ends with the "Out of memory" exception
// (status 64) or a fatal error, never a signal or an internal error.
void expect_ends_cleanly(const measured_run &m, const std::string &what)
{
	EXPECT_EQ(m.signal, 0) << what << " " << m.err;
	EXPECT_EQ(m.err.find("INTERNAL ERROR"), std::string::npos) << what << " " << m.err;
	if (m.status == 64)
		EXPECT_NE(m.err.find("exception: Out of memory"), std::string::npos) << what << " " << m.err;
	else
		EXPECT_TRUE(m.status == 127 && m.err.find("FATAL ERROR") != std::string::npos) << what << " " << m.status << " " << m.err;
}

// fib (n) = n for n < 1, else fib (n - 1) + 1: each level calls the next
// (call mode 0: a plain call, 2: a strict one, 5: a lazy one) and waits for
// its result. Where the result `waits` on its sign, a level whose
// comparison fails (an exception) returns its callee's result as it stands,
// evaluated or not; otherwise the sum carries the exception.
std::string countdown_fib(int call_mode, bool waits)
{
	std::string use = waits ? R"(  BinaryConstOp less k 0 fa int(0)
  Jmp_False k @use @keep
  Label @keep 0
  Free k
  Return 1 fa
  Label @use 0
)" : "";
	return fib_example_with(R"(module "fib"
function fib
  arg n int
  var k bool
  var a int
  var fa int
  var r int
  Args n
  BinaryConstOp less k 0 n int(1)
  Jmp_False k @rec @small
  Label @small 0
  Free k
  Return 1 n
  Label @rec 0
  BinaryConstOp subtract a 0 n int(1)
  Call )" + std::to_string(call_mode) + R"( 1 1 fn("fib", 0) 1 a fa
)" + use + R"(  BinaryConstOp add r 0x1 fa int(1)
  Return 1 r
end
)");
}

// A recursion that is never satisfied fills memory with its stack. The
// address space is made small: natively through RLIMIT_AS, and under
// qemu's user-mode emulation (which reserves the whole guest space at
// start, so RLIMIT_AS would stop it from starting) through its reserved
// guest space. The run ends with the "Out of memory" exception (status 64)
// or a fatal error, never an internal error, on one thread and on eight.
TEST(ProgramReliability, OutOfMemoryEndsCleanly)
{
	SKIP_WHEN_SANITIZED();
	program_dir p(countdown_fib(2, false));
	bool emulated = access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0;
	if (emulated)
		setenv("QEMU_RESERVED_VA", "0xC000000", 1);
	for (const char *threads : {"--threads=1", "--threads=8"}) {
		for (int run = 0; run < 3; run++) {
			measured_run m = run_measured(p.argv({threads, "100000000"}), p.dir, emulated ? 0 : (rlim_t)160 << 20);
			expect_ends_cleanly(m, threads);
		}
	}
	// Where a chunk of just the needed size fits beside the old one but a
	// doubled one does not, a stack grown by the needed size alone would copy
	// itself whole into a chunk one frame larger at every call: for hours. Natively the 160 MiB limit above
	// is such a place, only the total size counting; emulated, where each
	// chunk must also find room in one piece, 224 MiB of guest space is.
	if (emulated)
		setenv("QEMU_RESERVED_VA", "0xE000000", 1);
	for (bool compiled : {false, true}) {
		for (const char *threads : {"--threads=1", "--threads=8"}) {
			measured_run m = run_measured(p.argv({threads, "100000000"}, compiled), p.dir, emulated ? 0 : (rlim_t)160 << 20);
			expect_ends_cleanly(m, std::string(compiled ? "compiled " : "interpreted ") + threads);
		}
	}
	if (emulated)
		unsetenv("QEMU_RESERVED_VA");
}

// A recursion of plain calls in which every caller waits for its callee's
// result. A tick splits every frame whose caller has waited two ticks off
// that caller, each frame then parked in an execution of its own until the
// innermost call returns. The split-off frame was copied into a chunk of at
// least 1 KiB, so such a recursion cost some 1.3 KiB a frame instead of a
// few hundred bytes (its frame, the execution and the result thunks). Ticks
// every millisecond split nearly every frame, emulated or not.
TEST(ProgramReliability, DeepRecursionOfWaitingCallersCostsLittleMoreThanItsFrames)
{
	program_dir p(countdown_fib(0, true));
	const long depth = 100000;
	for (bool compiled : {false, true}) {
		SCOPED_TRACE(compiled ? "compiled" : "interpreted");
		measured_run base = run_measured(p.argv({"--tick=1000", "1"}, compiled), p.dir);
		ASSERT_EQ(base.status, 0) << base.err;
		measured_run deep = run_measured(p.argv({"--tick=1000", std::to_string(depth)}, compiled), p.dir);
		ASSERT_EQ(deep.status, 0) << deep.err;
		EXPECT_EQ(deep.out, std::to_string(depth) + "\n");
		long per_frame = (deep.peak_kib - base.peak_kib) * 1024 / depth;
		printf("%s: %ld bytes a frame at %ld frames\n", compiled ? "compiled" : "interpreted", per_frame, depth);
		// The bound is of our own allocator's blocks.
		if (!test_system_malloc()) {
			EXPECT_LT(per_frame, 960);
		}
	}
}

// The same recursion out of memory, each level waiting for its callee: a
// plain call (whose callee a tick splits off into an execution of its own)
// and a lazy call. Once memory runs out, each level's comparison fails and
// it returns its callee's result unevaluated, a result thunk holding the
// one below: a waiting level that walked the whole chain below it would make
// the run quadratic in the depth, hours long. It ends in seconds (emulated);
// a run still going after two minutes is killed and fails.
TEST(ProgramReliability, OutOfMemoryOfWaitingCallersEndsCleanly)
{
	SKIP_WHEN_SANITIZED();
	bool emulated = access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0;
	if (emulated)
		setenv("QEMU_RESERVED_VA", "0xA000000", 1);
	for (int mode : {0, 5}) {
		program_dir p(countdown_fib(mode, true));
		for (bool compiled : {false, true}) {
			for (bool one_thread : {true, false}) {
				std::vector<std::string> args = {"100000000"};
				if (one_thread)
					args.insert(args.begin(), "--threads=1");
				measured_run m = run_measured(p.argv(args, compiled), p.dir, emulated ? 0 : (rlim_t)160 << 20, nullptr, 120);
				expect_ends_cleanly(m, std::string(mode ? "lazy, " : "plain, ") + (compiled ? "compiled, " : "interpreted, ") +
							       (one_thread ? "one thread" : "default threads"));
			}
		}
	}
	if (emulated)
		unsetenv("QEMU_RESERVED_VA");
}

// The spark fib with 200 workers fills a small address space from many
// threads at once: an evaluation ending while its last reference is dropped
// made the dropping thread take the finished thunk for a running one (a
// freed execution control: "pointer mismatch", or "n_dereferenced_leaked"
// at exit). Every run ends cleanly, whether or not the memory suffices.
TEST(ProgramReliability, OutOfMemoryWithManyThreadsEndsCleanly)
{
	SKIP_WHEN_SANITIZED();
	program_dir p(example("fib.vasm"));
	bool emulated = access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0;
	if (emulated)
		setenv("QEMU_RESERVED_VA", "0xD000000", 1);
	for (int run = 0; run < 6; run++) {
		measured_run m = run_measured(p.argv({"--threads=200", "24"}), p.dir, emulated ? 0 : (rlim_t)208 << 20);
		EXPECT_EQ(m.signal, 0) << run << " " << m.err;
		EXPECT_EQ(m.err.find("INTERNAL ERROR"), std::string::npos) << run << " " << m.err;
		if (m.status == 0)
			EXPECT_EQ(m.out, "46368\n");
		else if (m.status == 64)
			EXPECT_NE(m.err.find("exception: Out of memory"), std::string::npos) << run << " " << m.err;
		else
			EXPECT_TRUE(m.status == 127 && m.err.find("FATAL ERROR") != std::string::npos) << run << " " << m.status << " " << m.err;
	}
	if (emulated)
		unsetenv("QEMU_RESERVED_VA");
}

// More workers than a 32-bit process has room for the stacks of: capped at
// start-up with a warning, and the program runs.
TEST(ProgramReliability, TooManyThreadsAreCapped)
{
	program_options o;
	o.args = {"--threads=100000", "10"};
	program_result r = run_pcode_program(example("fib.vasm"), o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "55\n");
	EXPECT_NE(r.err.find("--threads=100000 is too many; using 512"), std::string::npos) << r.err;
}

}

namespace {

// Output to a full device: every example ends with the write's exception,
// having released everything it held.
TEST(ProgramReliability, ExamplesReportAFullDevice)
{
	struct {
		const char *name;
		std::vector<std::string> args;
	} rows[] = {{"hello.vasm", {}}, {"args.vasm", {"a"}}, {"cat.vasm", {VESK_SOURCE_DIR "/examples/hello.vasm"}}, {"fib.vasm", {"5"}}};
	for (auto &row : rows) {
		program_dir p(example(row.name));
		measured_run m = run_measured(p.argv(row.args), p.dir, 0, "/dev/full");
		EXPECT_EQ(m.status, 64) << row.name << " " << m.err;
		EXPECT_NE(m.err.find("exception: No space left on device"), std::string::npos) << row.name << " " << m.err;
		EXPECT_EQ(m.err.find("INTERNAL ERROR"), std::string::npos) << row.name << " " << m.err;
	}
}

}
