// Damaged programs run by the real vesk, interpreted (--chicken=cg) and
// compiled. The seeds are valid programs (examples/*.vasm and the random
// programs of tests/codegen/random_program.h); a case damages one with 1-3
// structured changes of its text (tests/load/pcode_mutate.h), or now and then
// with 1-3 changed words of the assembled file. Damaged pcode must end with
// "pcode is damaged" (a fatal error, status 127) before it runs (or, when
// words of the file's directory were hit, with the file refused as
// damaged), or run and end normally or with the program's exception: never
// with a signal, an internal error or another fatal error, and both modes
// end alike (status and standard output). A run that outlives its timeout is counted apart: a
// damaged loop may run for ever, and a changed operation may wait for ever.
//
// Not run in CI: scripts/mutate-programs runs ranges of cases in parallel.
// VESK_MUTATE_FIRST and VESK_MUTATE_COUNT choose the cases (each a function
// of its number alone), VESK_MUTATE_TIMEOUT the seconds per run (10),
// VESK_MUTATE_VESK another vesk binary. Every bad case prints a line
// starting with "BAD" with its number; VESK_MUTATE_CASE=N replays it with
// ProgramMutate.Replay, which prints the damaged text and both runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include <sched.h>

#include "tests/codegen/random_program.h"
#include "tests/load/pcode_mutate.h"
#include "tests/support/program.h"

namespace {

unsigned long long env_number(const char *name, unsigned long long def)
{
	const char *v = getenv(name);
	return v && *v ? strtoull(v, nullptr, 0) : def;
}

// How a run of vesk ended, in order of precedence.
// FILE_DAMAGED: the file refused as a whole (a changed word of its
// directory or names); DAMAGED: "pcode is damaged".
enum ending_class { NORMAL, EXIT, EXCEPTION, DAMAGED, FILE_DAMAGED, FATAL, INTERNAL, SIGNAL, TIMEOUT, SETUP, N_CLASSES };
const char *const class_names[N_CLASSES] = {"normal", "exit", "exception", "damaged", "file_damaged",
					    "fatal", "internal", "signal", "timeout", "setup"};

bool file_refused(const std::string &err)
{
	static const char *const messages[] = {"FATAL ERROR: builtin file ", "FATAL ERROR: builtin.pcd has no module "};
	for (const char *m : messages)
		if (!err.compare(0, strlen(m), m) || err.find(std::string("\n") + m) != std::string::npos)
			return true;
	return false;
}

bool class_is_bad(ending_class c)
{
	return c == FATAL || c == INTERNAL || c == SIGNAL || c == SETUP;
}

struct ending {
	int status = -1;	// the exit status, or -1
	int signal = 0;		// the signal that ended the process
	bool timed_out = false, setup_failed = false;
	std::string out, err;

	ending_class classify() const
	{
		if (setup_failed)
			return SETUP;
		if (timed_out)
			return TIMEOUT;
		if (signal)
			return SIGNAL;
		if (err.find("INTERNAL ERROR") != std::string::npos)
			return INTERNAL;
		if (status == 127 && err.find("FATAL ERROR") != std::string::npos) {
			if (err.find("FATAL ERROR: pcode is damaged: ") != std::string::npos)
				return DAMAGED;
			return file_refused(err) ? FILE_DAMAGED : FATAL;
		}
		if (status == 0)
			return NORMAL;
		if (status == 64)
			return EXCEPTION;
		return EXIT;	// the program's own exit status
	}
	std::string describe() const
	{
		std::string s = class_names[classify()];
		if (signal)
			s += " " + std::to_string(signal) + " (" + strsignal(signal) + ")";
		else if (!timed_out)
			s += ", status " + std::to_string(status);
		return s;
	}
	bool same_result(const ending &o) const { return status == o.status && signal == o.signal && out == o.out; }
};

// Output past this is read and dropped: a damaged loop may print for ever.
constexpr size_t output_limit = 1 << 20;

// Runs argv in dir: standard input empty, no core file, files and memory
// bounded, killed with everything it started after timeout seconds.
ending run_in(const std::string &dir, const std::vector<std::string> &argv, int timeout)
{
	ending e;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC)) {
		e.setup_failed = true;
		return e;
	}
	if (pipe2(err, O_CLOEXEC)) {
		close(out[0]);
		close(out[1]);
		e.setup_failed = true;
		return e;
	}
	// A bound on memory for a damaged size, where it does not stop vesk
	// from starting: qemu-user reserves the whole 32-bit space at once, and
	// AddressSanitizer its shadow.
	bool bound_memory = access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) != 0;
#if defined(__SANITIZE_ADDRESS__)
	bound_memory = false;
#endif
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		for (int f : {out[0], out[1], err[0], err[1]})
			close(f);
		e.setup_failed = true;
		return e;
	}
	if (!pid) {
		setpgid(0, 0);
		int in = open("/dev/null", O_RDONLY);
		dup2(in, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (chdir(dir.c_str()))
			_exit(126);
		const rlimit files = {64 << 20, 64 << 20}, memory = {1u << 30, 1u << 30}, core = {0, 0};
		setrlimit(RLIMIT_FSIZE, &files);
		if (bound_memory)
			setrlimit(RLIMIT_AS, &memory);
		setrlimit(RLIMIT_CORE, &core);
		std::vector<char *> a;
		for (const std::string &s : argv)
			a.push_back(const_cast<char *>(s.c_str()));
		a.push_back(nullptr);
		execv(a[0], a.data());
		static const char msg[] = "program_mutate_test: cannot run vesk\n";
		if (write(2, msg, sizeof msg - 1)) {
		}
		_exit(126);
	}
	setpgid(pid, pid);
	close(out[1]);
	close(err[1]);
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
	int status = 0;
	bool reaped = false;
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		if (left <= 0) {
			e.timed_out = true;
			break;
		}
		int n = poll(fds, 2, (int)std::min(left, 200L));
		if (n < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[65536];
			ssize_t k = read(fds[i].fd, buf, sizeof buf);
			if (k <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				continue;
			}
			std::string &s = i ? e.err : e.out;
			s.append(buf, std::min((size_t)k, output_limit - std::min(output_limit, s.size())));
		}
		// Once vesk has ended, what it started (a fork, a spawned
		// process) must not hold the pipes open.
		if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
			reaped = true;
			kill(-pid, SIGKILL);
		}
	}
	kill(-pid, SIGKILL);
	for (pollfd &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	if (!reaped)
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	if (e.timed_out)
		return e;
	if (WIFSIGNALED(status))
		e.signal = WTERMSIG(status);
	else
		e.status = WEXITSTATUS(status);
	if (e.status == 126 && e.err.find("program_mutate_test: cannot run vesk") != std::string::npos)
		e.setup_failed = true;
	return e;
}

// A valid program: its text, the arguments it runs with and a file it reads.
struct seed_program {
	std::string name;
	std::string text;
	std::vector<std::string> args;
};

std::vector<seed_program> examples()
{
	return {
		{"examples/hello.vasm", example("hello.vasm"), {}},
		{"examples/args.vasm", example("args.vasm"), {"one", "two words"}},
		{"examples/fib.vasm", example("fib.vasm"), {"11"}},
		{"examples/cat.vasm", example("cat.vasm"), {"in.txt"}},
		{"examples/run.vasm", example("run.vasm"), {"/bin/echo", "ran"}},
	};
}

seed_program random_seed(uint64_t seed)
{
	rp::gen_limits lim;
	// Every variable is evaluated before it is freed: the seeds themselves
	// end alike in every run.
	lim.unwanted_sparks = false;
	rp::program p = rp::make_program(seed, lim);
	std::vector<const rp::program *> one = {&p};
	return {"random program " + std::to_string(seed), rp::programs_text(one), {}};
}

// One damaged program: case number n decides everything.
struct mutant {
	uint64_t n = 0;
	seed_program seed;
	std::vector<uint8_t> seed_image, image;
	std::string text;	// the damaged text (the seed's when words were changed)
	bool words = false;	// damaged words of the file rather than the text
	std::vector<std::string> what;
	unsigned unassembled = 0, unchanged = 0;	// attempts dropped before this one
	std::string error;	// set when no damaged program came out
};

// One word of the image changed: a bit, an interesting value or a small step.
std::string damage_word(std::mt19937 &rng, std::vector<uint8_t> &image)
{
	static const uint32_t interesting[] = {0, 1, 2, 3, 4, 7, 8, 16, 0x20, 0x100, 0xffffffff, 0xfffffffe, 0x7fffffff, 0x80000000,
					       0x40000000, 0xffffffc0, 0xffff, 0x10000};
	size_t n_words = image.size() / 4;
	if (!n_words)
		return "no words";
	size_t at = rng() % n_words;
	uint32_t w, old;
	memcpy(&w, &image[at * 4], 4);
	old = w;
	switch (rng() % 3) {
	case 0:
		w ^= 1u << (rng() % 32);
		break;
	case 1:
		w = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
		break;
	default:
		w += (uint32_t)(rng() % 7) - 3u;
		break;
	}
	memcpy(&image[at * 4], &w, 4);
	char buf[80];
	snprintf(buf, sizeof buf, "word %zu: 0x%x -> 0x%x", at, old, w);
	return buf;
}

mutant make_mutant(uint64_t n)
{
	mutant m;
	m.n = n;
	std::seed_seq ss{(uint32_t)n, (uint32_t)(n >> 32), 0x6d757461u};
	std::mt19937 rng(ss);
	if (rng() % 4 == 0) {
		std::vector<seed_program> ex = examples();
		m.seed = ex[rng() % ex.size()];
	} else {
		m.seed = random_seed(rng() % 1000000);
	}
	std::string err;
	if (!asm_assemble({{"seed.vasm", m.seed.text}}, asm_options{}, m.seed_image, err)) {
		m.error = m.seed.name + " does not assemble: " + err;
		return m;
	}
	m.words = rng() % 5 == 0;
	for (int attempt = 0; attempt < 100; attempt++) {
		m.what.clear();
		unsigned changes = 1 + rng() % 3;
		if (m.words) {
			m.text = m.seed.text;
			m.image = m.seed_image;
			for (unsigned i = 0; i < changes; i++)
				m.what.push_back(damage_word(rng, m.image));
		} else {
			pcode_mutate::program_text p(m.seed.text);
			for (unsigned i = 0; i < changes; i++) {
				std::string what;
				for (int k = 0; k < 20 && !pcode_mutate::mutate_program(rng, p, what); k++)
					;
				if (!what.empty())
					m.what.push_back(what);
			}
			m.text = p.text();
			m.image.clear();
			if (!asm_assemble({{"damaged.vasm", m.text}}, asm_options{}, m.image, err)) {
				m.unassembled++;
				continue;
			}
		}
		if (m.image == m.seed_image) {
			m.unchanged++;
			continue;
		}
		return m;
	}
	m.error = "no damaged program came out of " + m.seed.name;
	return m;
}

std::string vesk_binary()
{
	const char *v = getenv("VESK_MUTATE_VESK");
	return v && *v ? v : VESK_BINARY;
}

std::string private_dir;

void remove_private_dir()
{
	pcd_remove_tree(private_dir);
}

// A private copy of vesk, taken once, so that a rebuild during a long run
// does not change the binary under it; removed when the test process ends.
const std::string &private_vesk()
{
	static std::string path;
	if (path.empty()) {
		private_dir = pcd_temp_dir();
		atexit(remove_private_dir);
		path = private_dir + "/vesk";
		std::string b = slurp(vesk_binary());
		pcd_write_bytes(path, b.data(), b.size());
		chmod(path.c_str(), 0755);
	}
	return path;
}

struct both_runs {
	ending interpreted, compiled;
};

// Runs image both ways in a fresh directory holding vesk, builtin.pcd and
// the file that cat reads.
both_runs run_both(const std::vector<uint8_t> &image, const std::vector<std::string> &args, int timeout, bool keep = false)
{
	both_runs r;
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	static const char input[] = "first line\nsecond line\n";
	pcd_write_bytes(dir + "/in.txt", input, sizeof input - 1);
	std::string exe = dir + "/vesk";
	if (!program_link_or_copy(private_vesk(), exe)) {
		r.interpreted.setup_failed = r.compiled.setup_failed = true;
	} else {
		for (bool compiled : {false, true}) {
			std::vector<std::string> argv = {exe, "--nosave"};
			if (!compiled)
				argv.push_back("--chicken=cg");
			argv.insert(argv.end(), args.begin(), args.end());
			(compiled ? r.compiled : r.interpreted) = run_in(dir, argv, timeout);
		}
	}
	if (keep)
		printf("kept: %s\n", dir.c_str());
	else
		pcd_remove_tree(dir);
	return r;
}

std::vector<std::string> lines_of(const std::string &s)
{
	std::vector<std::string> v;
	size_t at = 0;
	while (at < s.size()) {
		size_t nl = s.find('\n', at);
		if (nl == std::string::npos)
			nl = s.size();
		v.push_back(s.substr(at, std::min<size_t>(nl - at, 300)));
		at = nl + 1;
	}
	return v;
}

// The lines of standard error that tell why: those of an error message
// (a leak report comes before its INTERNAL ERROR), else the first ones.
std::string err_excerpt(const std::string &err)
{
	std::vector<std::string> all = lines_of(err), why;
	for (const std::string &l : all)
		if (l.find("ERROR") != std::string::npos && why.size() < 2)
			why.push_back(l);
	if (why.empty())
		why.assign(all.begin(), all.begin() + (long)std::min<size_t>(all.size(), 3));
	std::string r;
	for (const std::string &l : why)
		r += (r.empty() ? "" : " | ") + l;
	return r;
}

// Where two outputs part: the first line that differs in each.
std::string first_difference(const std::string &a, const std::string &b)
{
	std::vector<std::string> x = lines_of(a), y = lines_of(b);
	for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
		std::string p = i < x.size() ? x[i] : "(end)", q = i < y.size() ? y[i] : "(end)";
		if (p != q)
			return "stdout line " + std::to_string(i + 1) + ": interpreted \"" + p + "\", compiled \"" + q + "\"";
	}
	return "stdout alike";
}

std::string describe_mutant(const mutant &m)
{
	std::string s = m.seed.name + (m.words ? ", words:" : ", text:");
	for (const std::string &w : m.what)
		s += " [" + w + "]";
	return s;
}

// The outcome of a pair of runs.
enum pair_outcome { AGREE, STDERR_DIFFERS, DISAGREE, NONDETERMINISTIC, SOME_TIMEOUT, N_OUTCOMES };
const char *const outcome_names[N_OUTCOMES] = {"agree", "stderr_differs", "disagree", "nondeterministic", "timeout"};

struct tally {
	unsigned long long cases = 0, text = 0, words = 0, unassembled = 0, unchanged = 0, no_mutant = 0, bad = 0;
	unsigned long long interpreted[N_CLASSES] = {}, compiled[N_CLASSES] = {}, outcome[N_OUTCOMES] = {};

	// "SUMMARY" once at the end (scripts/mutate-programs adds these up),
	// "PROGRESS" on the way.
	void print(const char *label, double seconds) const
	{
		std::string s = std::string(label) + " cases=" + std::to_string(cases) + " text=" + std::to_string(text) + " words=" + std::to_string(words) +
				" unassembled=" + std::to_string(unassembled) + " unchanged=" + std::to_string(unchanged) +
				" no_mutant=" + std::to_string(no_mutant) + " bad=" + std::to_string(bad);
		for (int c = 0; c < N_CLASSES; c++)
			s += " interpreted." + std::string(class_names[c]) + "=" + std::to_string(interpreted[c]);
		for (int c = 0; c < N_CLASSES; c++)
			s += " compiled." + std::string(class_names[c]) + "=" + std::to_string(compiled[c]);
		for (int o = 0; o < N_OUTCOMES; o++)
			s += " pair." + std::string(outcome_names[o]) + "=" + std::to_string(outcome[o]);
		s += " seconds=" + std::to_string((long long)seconds);
		printf("%s\n", s.c_str());
		fflush(stdout);
	}
};

// Runs case n, adds it to t and prints it when it is bad (and its timeouts
// and stderr differences, to be looked at). True when it is clean.
bool check_case(uint64_t n, int timeout, tally &t)
{
	mutant m = make_mutant(n);
	t.unassembled += m.unassembled;
	t.unchanged += m.unchanged;
	if (!m.error.empty()) {
		t.no_mutant++;
		printf("NO-MUTANT case=%llu %s\n", (unsigned long long)n, m.error.c_str());
		return true;
	}
	t.cases++;
	(m.words ? t.words : t.text)++;
	both_runs r = run_both(m.image, m.seed.args, timeout);
	ending_class ci = r.interpreted.classify(), cc = r.compiled.classify();
	t.interpreted[ci]++;
	t.compiled[cc]++;
	pair_outcome o;
	if (ci == TIMEOUT || cc == TIMEOUT) {
		o = SOME_TIMEOUT;
	} else if (!r.interpreted.same_result(r.compiled)) {
		// Run again: a program whose own result varies from run to run
		// (which thunk's exception wins, timing) may differ anyway.
		both_runs again = run_both(m.image, m.seed.args, timeout);
		o = again.interpreted.same_result(r.interpreted) && again.compiled.same_result(r.compiled) ? DISAGREE : NONDETERMINISTIC;
	} else {
		o = r.interpreted.err == r.compiled.err ? AGREE : STDERR_DIFFERS;
	}
	t.outcome[o]++;
	bool bad = class_is_bad(ci) || class_is_bad(cc) || o == DISAGREE;
	const char *tag = bad ? "BAD" : nullptr;
	if (!bad && o == SOME_TIMEOUT)
		tag = "TIMEOUT";
	else if (!bad && o == STDERR_DIFFERS)
		tag = "STDERR-DIFFERS";
	else if (!bad && o == NONDETERMINISTIC)
		tag = "NONDETERMINISTIC";
	if (bad)
		t.bad++;
	if (tag) {
		std::string seed_note;
		if (bad) {
			// Whether the undamaged seed itself ends cleanly and alike.
			both_runs s = run_both(m.seed_image, m.seed.args, timeout);
			seed_note = "seed itself: interpreted " + s.interpreted.describe() + ", compiled " + s.compiled.describe();
			if (s.interpreted.same_result(s.compiled) && s.interpreted.classify() == NORMAL)
				seed_note = "seed clean";
		}
		if (o == DISAGREE || o == NONDETERMINISTIC)
			seed_note = first_difference(r.interpreted.out, r.compiled.out) + (seed_note.empty() ? "" : "; " + seed_note);
		printf("%s case=%llu %s; interpreted: %s: %s; compiled: %s: %s%s%s\n", tag, (unsigned long long)n, describe_mutant(m).c_str(),
		       r.interpreted.describe().c_str(), err_excerpt(r.interpreted.err).c_str(), r.compiled.describe().c_str(),
		       err_excerpt(r.compiled.err).c_str(), seed_note.empty() ? "" : "; ", seed_note.c_str());
		fflush(stdout);
	}
	return !bad;
}

// A network namespace of the test's own (when it may make one): a changed
// operation number that makes a socket or a name lookup reaches nothing.
void cut_network()
{
	static bool done;
	if (!done)
		printf("network: %s\n", unshare(CLONE_NEWNET) ? "as the machine's" : "none (a namespace of its own)");
	done = true;
}

TEST(ProgramMutate, DISABLED_BothModes)
{
	cut_network();
	unsigned long long first = env_number("VESK_MUTATE_FIRST", (unsigned long long)time(nullptr) % 1000000 * 1000);
	unsigned long long count = env_number("VESK_MUTATE_COUNT", 200);
	int timeout = (int)env_number("VESK_MUTATE_TIMEOUT", 10);
	printf("cases %llu..%llu (VESK_MUTATE_FIRST, VESK_MUTATE_COUNT), vesk %s\n", first, first + count - 1, vesk_binary().c_str());
	auto start = std::chrono::steady_clock::now();
	tally t;
	for (unsigned long long n = first; n < first + count; n++) {
		check_case(n, timeout, t);
		if ((n - first + 1) % 500 == 0)
			t.print("PROGRESS", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	}
	t.print("SUMMARY", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	EXPECT_EQ(t.bad, 0u) << "see the BAD lines; replay one with VESK_MUTATE_CASE=N --gtest_filter=ProgramMutate.Replay";
}

// VESK_MUTATE_CASE=N: the case's damaged text (kept in TMPDIR), the seed's
// runs and both runs of the damaged program in full.
TEST(ProgramMutate, Replay)
{
	const char *c = getenv("VESK_MUTATE_CASE");
	if (!c || !*c)
		GTEST_SKIP() << "set VESK_MUTATE_CASE";
	cut_network();
	uint64_t n = strtoull(c, nullptr, 0);
	int timeout = (int)env_number("VESK_MUTATE_TIMEOUT", 10);
	mutant m = make_mutant(n);
	ASSERT_TRUE(m.error.empty()) << m.error;
	const char *base = getenv("TMPDIR");
	std::string path = std::string(base && *base ? base : "/tmp") + "/vesk-mutate-" + std::to_string(n) + ".vasm";
	std::ofstream(path) << m.text;
	std::ofstream(path + ".seed") << m.seed.text;
	printf("case %llu: %s\ndamaged text: %s%s\n", (unsigned long long)n, describe_mutant(m).c_str(), path.c_str(),
	       m.words ? " (the seed's: the words were damaged after assembly)" : "");
	auto show = [](const char *what, const ending &e) {
		printf("--- %s: %s\nstdout:\n%s\nstderr:\n%s\n", what, e.describe().c_str(), e.out.substr(0, 4000).c_str(), e.err.substr(0, 4000).c_str());
	};
	both_runs s = run_both(m.seed_image, m.seed.args, timeout);
	show("seed, interpreted", s.interpreted);
	show("seed, compiled", s.compiled);
	both_runs r = run_both(m.image, m.seed.args, timeout, getenv("VESK_MUTATE_KEEP") != nullptr);
	show("damaged, interpreted", r.interpreted);
	show("damaged, compiled", r.compiled);
	tally t;
	EXPECT_TRUE(check_case(n, timeout, t));
}

} // namespace
