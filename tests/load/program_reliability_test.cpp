// Whole programs under stress: memory of finished work, running out of
// memory, and program arguments that are not regular files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include "tests/support/program.h"

namespace {

std::string example(const char *name)
{
	std::ifstream f(std::string(VESK_SOURCE_DIR) + "/examples/" + name);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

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
	std::vector<std::string> argv(const std::vector<std::string> &args) const
	{
		std::vector<std::string> a = {dir + "/vesk", "--nosave", "--chicken=cg"};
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
// its RLIMIT_AS.
measured_run run_measured(const std::vector<std::string> &argv, const std::string &dir, rlim_t as_limit = 0)
{
	measured_run m;
	std::string out = dir + "/stdout", err = dir + "/stderr";
	pid_t pid = fork();
	if (!pid) {
		int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
		std::vector<char *> a;
		for (const std::string &s : argv)
			a.push_back(const_cast<char *>(s.c_str()));
		a.push_back(nullptr);
		execv(a[0], a.data());
		_exit(126);
	}
	int status = 0;
	struct rusage ru = {};
	while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR)
		;
	m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	m.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	m.peak_kib = ru.ru_maxrss;
	for (auto [path, to] : {std::pair{&out, &m.out}, std::pair{&err, &m.err}}) {
		std::ifstream f(*path);
		std::stringstream s;
		s << f.rdbuf();
		*to = s.str();
	}
	return m;
}

// fib sparks a call at every level: finished sparks must give their memory
// back, so the peak follows the depth of the recursion and the threads, not
// the 1.6 million calls of fib(30). (Before, fib(30) peaked at several
// hundred MiB and fib(16) at a few.)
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
}

}
