// Whole-program tests: assembles pcode text into a builtin.pcd in a fresh
// temporary directory, puts a hard link (or copy) of vesk beside it (the
// runtime finds builtin.pcd only next to its own executable), runs it with
// --nosave and collects the exit status, stdout and stderr. Every program runs
// twice: compiled (the default) and interpreted (--chicken=cg); the two runs
// must agree, else the result reports the difference as a failure. A
// program that makes sparks runs both ways on one thread as well.
// Needs the assembler library (tests link it when it is built).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/asm.h"
#include "tests/support/helpers.h"
#include "tests/support/pcd_image.h"
#include "tools/asm.h"

struct program_result {
	int status = -1;	// exit status; -1 when killed by a signal or on a set-up failure
	std::string out, err;
};

// Processors smaller than the machine, for the code generator's choice of
// instructions: the features that vesk-masked (tests/support/cpu_mask.cpp)
// leaves the runtime, on any machine, and the emulator's model of such a
// processor (QEMU_CPU, which only qemu-user reads). Hiding a feature hides
// those built on it (AVX takes FMA, F16C and AVX-512 along). The emulated
// processor keeps SSE and CMOV, which the runtime itself needs; "x87 only"
// is a Pentium III, whose SSE holds real32 alone.
struct processor_model {
	const char *name;
	const char *qemu_cpu;
	uint32_t features;	// os/asm.h's bits
};
inline const processor_model processor_models[] = {
	{"no sse4", "max,-sse4.1,-sse4.2", ~(1u << CPU_FEATURE_sse41)},
	{"no bmi", "max,-bmi1,-bmi2", ~(1u << CPU_FEATURE_bmi2)},
	{"no avx", "max,-avx,-avx2,-fma,-f16c", ~(1u << CPU_FEATURE_avx)},
	{"x87 only", "pentium3", (1u << CPU_FEATURE_bswap) | (1u << CPU_FEATURE_cmov) | (1u << CPU_FEATURE_sse)},
};

static inline const processor_model &processor_model_named(const std::string &name)
{
	for (const processor_model &m : processor_models)
		if (name == m.name)
			return m;
	throw std::invalid_argument("no processor model " + name);
}

// The environment that makes vesk-masked run as on processor m.
static inline std::vector<std::string> processor_model_env(const processor_model &m)
{
	return {std::string("QEMU_CPU=") + m.qemu_cpu, "VESK_TEST_CPU_MASK=" + std::to_string(m.features)};
}

struct program_options {
	std::vector<std::string> args;	// after the fixed options: further options, program file, arguments
	std::vector<std::string> env;	// "NAME=value" sets, "NAME" alone unsets
	std::string input;		// written to the program's standard input
	bool byte_swap = false;		// assemble the other byte order
	int timeout_seconds = 300;	// then the program is killed (status -1, "timed out" in err)
	long long file_size_limit = -1;	// bytes: the program's RLIMIT_FSIZE (-1: as the test's)
	std::string cwd;		// the program's working directory (empty: the test's)
	bool keep_directory = false;	// for debugging a failing test
	const processor_model *processor = nullptr;	// else vesk-masked runs as on that processor
	// Both: compiled and interpreted, compared. A program whose output
	// depends on timing or on the outside world runs in one mode only.
	enum { BOTH, COMPILED, INTERPRETED } modes = BOTH;
	// A program run both ways that makes sparks runs on one thread as well.
	bool one_thread_too = true;
};

// The source of a program of examples/ ("fib.vasm").
static inline std::string example(const char *name)
{
	return slurp(std::string(VESK_SOURCE_DIR) + "/examples/" + name);
}

static inline bool program_link_or_copy(const std::string &from, const std::string &to)
{
	if (!link(from.c_str(), to.c_str()))
		return true;
	int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return false;
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
	bool ok = out >= 0;
	char buf[65536];
	ssize_t n;
	while (ok && (n = read(in, buf, sizeof buf)) > 0)
		ok = write(out, buf, (size_t)n) == n;
	close(in);
	if (out >= 0 && close(out))
		ok = false;
	return ok;
}

// In a child after fork: runs argv (argv[0] the executable), or ends with 126.
[[noreturn]] static inline void program_execv(const std::vector<std::string> &argv)
{
	std::vector<char *> a;
	for (const std::string &s : argv)
		a.push_back(const_cast<char *>(s.c_str()));
	a.push_back(nullptr);
	execv(a[0], a.data());
	_exit(126);
}

// A program talking to the test through pipes: `in` is its standard input
// (the test writes), `out` its standard output (the test reads).
struct program_piped {
	pid_t pid = -1;
	int in = -1, out = -1;
};

// Starts argv with pipes for its standard input and output and its standard
// error in the file err_path; pid -1 when that fails.
static inline program_piped program_start_piped(const std::vector<std::string> &argv, const std::string &err_path)
{
	program_piped p;
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC))
		return p;
	if (pipe2(out, O_CLOEXEC)) {
		close(in[0]);
		close(in[1]);
		return p;
	}
	p.pid = fork();
	if (!p.pid) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(e, 2);
		program_execv(argv);
	}
	close(in[0]);
	close(out[1]);
	p.in = in[1];
	p.out = out[0];
	return p;
}

// Runs argv with the given environment changes, feeding input; kills it after timeout_seconds.
static inline program_result program_exec(const std::vector<std::string> &argv, const program_options &o)
{
	program_result r;
	int out[2], err[2], in[2];
	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
		r.err = "pipe failed";
		return r;
	}
	pid_t pid = fork();
	if (!pid) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (const std::string &e : o.env) {
			size_t eq = e.find('=');
			if (eq == std::string::npos)
				unsetenv(e.c_str());
			else
				setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
		}
		if (!o.cwd.empty() && chdir(o.cwd.c_str()))
			_exit(126);
		if (o.file_size_limit >= 0) {
			rlimit limit = { (rlim_t)o.file_size_limit, (rlim_t)o.file_size_limit };
			setrlimit(RLIMIT_FSIZE, &limit);
		}
		program_execv(argv);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	signal(SIGPIPE, SIG_IGN);
	size_t written = 0;
	if (o.input.empty()) {
		close(in[1]);
		in[1] = -1;
	} else {
		// A blocking write of the whole rest would wait for the program,
		// which may itself wait for us to read its output.
		fcntl(in[1], F_SETFL, O_NONBLOCK);
	}
	pollfd fds[3] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 }, { in[1], POLLOUT, 0 } };
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	bool timed_out = false;
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		long left = (long)o.timeout_seconds * 1000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
		if (left <= 0) {
			timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		int n = poll(fds, 3, (int)(left < 1000 ? left : 1000));
		if (n < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[4096];
			ssize_t k = read(fds[i].fd, buf, sizeof buf);
			if (k <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				continue;
			}
			(i ? r.err : r.out).append(buf, (size_t)k);
		}
		if (fds[2].fd >= 0 && fds[2].revents) {
			ssize_t k = write(fds[2].fd, o.input.data() + written, o.input.size() - written);
			if (k > 0)
				written += (size_t)k;
			if (k < 0 && errno == EAGAIN)
				continue;
			if (k <= 0 || written == o.input.size()) {
				close(fds[2].fd);
				fds[2].fd = -1;
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	if (timed_out)
		r.err += "timed out";
	return r;
}

// While set, run_pcode_program runs every BOTH program in this mode only.
inline int program_forced_mode = -1;

// For a test whose programs depend on the outside world (time, files, timing
// of output): the whole body runs once per mode, each program in that mode
// only; `reset` renews the world between the two.
template <typename Body, typename Reset>
void program_each_mode(Body body, Reset reset)
{
	for (int m : {(int)program_options::COMPILED, (int)program_options::INTERPRETED}) {
		SCOPED_TRACE(m == program_options::COMPILED ? "compiled" : "interpreted");
		program_forced_mode = m;
		if (m == program_options::INTERPRETED)
			reset();
		body();
	}
	program_forced_mode = -1;
}
template <typename Body>
void program_each_mode(Body body)
{
	program_each_mode(body, [] {});
}

// Whether a program makes spark calls (call modes 3 and 4 of Call and
// Call_Indirect).
static inline bool program_makes_sparks(const std::vector<asm_source> &sources)
{
	for (const asm_source &s : sources) {
		size_t at = 0;
		while (at < s.text.size()) {
			size_t eol = s.text.find('\n', at);
			if (eol == std::string::npos)
				eol = s.text.size();
			std::istringstream line(s.text.substr(at, eol - at));
			at = eol + 1;
			std::string op, mode;
			line >> op >> mode;
			if (op.rfind("P_", 0) == 0)
				op = op.substr(2);
			if ((op == "Call" || op == "Call_Indirect") && (mode == "3" || mode == "4"))
				return true;
		}
	}
	return false;
}

// Assembles `sources` and runs the program. An assembly error gives status -1
// and the assembler's message in err. A program run both ways that makes
// sparks and chooses no thread count runs once more on one thread, where each
// spark runs in its caller's execution until a tick splits it off, and must
// end the same way.
static inline program_result run_pcode_program(const std::vector<asm_source> &sources, const program_options &o = {})
{
	program_result r;
	std::vector<uint8_t> image;
	asm_options ao;
	ao.byte_swap = o.byte_swap;
	if (!asm_assemble(sources, ao, image, r.err))
		return r;
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk";
	if (!program_link_or_copy(o.processor ? VESK_MASKED_BINARY : VESK_BINARY, exe)) {
		r.err = "cannot put vesk into " + dir;
		pcd_remove_tree(dir);
		return r;
	}
	auto run = [&](bool compiled, const std::vector<std::string> &more) {
		std::vector<std::string> argv = { exe, "--nosave" };
		if (!compiled) {
			argv.push_back("--chicken=cg");
		} else if (const char *extra = getenv("VESK_TEST_COMPILED_OPTION")) {
			// One more option for the compiled run, e.g. --chicken=cg-optimize
			// to compare the code without the optimizer against the interpreter.
			if (*extra)
				argv.push_back(extra);
		}
		argv.insert(argv.end(), more.begin(), more.end());
		argv.insert(argv.end(), o.args.begin(), o.args.end());
		if (!o.processor)
			return program_exec(argv, o);
		program_options m = o;
		std::vector<std::string> env = processor_model_env(*o.processor);
		m.env.insert(m.env.end(), env.begin(), env.end());
		return program_exec(argv, m);
	};
	auto differ = [](program_result &r, const program_result &i, const char *what, const char *a, const char *b) {
		if (i.status == r.status && i.out == r.out && i.err == r.err)
			return;
		r.err = std::string(what) + " differ\n--- " + a + ": status " + std::to_string(r.status) + "\nstdout:\n" + r.out +
			"\nstderr:\n" + r.err + "\n--- " + b + ": status " + std::to_string(i.status) + "\nstdout:\n" + i.out +
			"\nstderr:\n" + i.err;
		r.status = -1;
	};
	int modes = o.modes == program_options::BOTH && program_forced_mode >= 0 ? program_forced_mode : (int)o.modes;
	// A program run one way only depends on timing or on the world: its
	// runs could differ anyway.
	bool one_thread_too = o.one_thread_too && modes == program_options::BOTH && program_makes_sparks(sources);
	for (const std::string &a : o.args)
		if (a.rfind("--threads=", 0) == 0)
			one_thread_too = false;
	for (const std::vector<std::string> &more : {std::vector<std::string>{}, {"--threads=1"}}) {
		if (!more.empty() && !one_thread_too)
			break;
		program_result m;
		if (modes == program_options::INTERPRETED) {
			m = run(false, more);
		} else {
			m = run(true, more);
			if (modes == program_options::BOTH)
				differ(m, run(false, more), "compiled and interpreted runs", "compiled", "interpreted");
		}
		if (more.empty())
			r = m;
		else
			differ(r, m, "runs on the usual threads and on one thread", "usual threads", "--threads=1");
	}
	if (!o.keep_directory)
		pcd_remove_tree(dir);
	return r;
}

static inline program_result run_pcode_program(const std::string &source, const program_options &o = {})
{
	return run_pcode_program(std::vector<asm_source> { { "test.vasm", source } }, o);
}
