// Whole programs using sockets and name resolution through the real vesk, all traffic on
// 127.0.0.1: a program that talks to itself from another execution, lookups, a refused
// connection, a peer that goes away mid-transfer, and many short connections. Every run uses
// --debug=leak, so memory the runtime loses ends the run with an internal error.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/program.h"

namespace {

std::string source(const char *name)
{
	return slurp(std::string(VESK_SOURCE_DIR) + "/tests/programs/net/" + name);
}

std::string replace(std::string s, const std::string &what, const std::string &with)
{
	for (size_t p; (p = s.find(what)) != std::string::npos;)
		s.replace(p, what.size(), with);
	return s;
}

program_result run(const std::string &main, std::vector<std::string> args)
{
	program_options o;
	o.args = { "--debug=leak" };
	o.args.insert(o.args.end(), args.begin(), args.end());
	return run_pcode_program({ { "main.vasm", main }, { "lib.vasm", source("lib.vasm") } }, o);
}

std::string random_bytes(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	std::mt19937 gen(seed);
	for (size_t i = 0; i + 4 <= n; i += 4) {
		uint32_t v = gen();
		memcpy(&s[i], &v, 4);
	}
	return s;
}

class ProgramNet : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override { dir = pcd_temp_dir(); }
	void TearDown() override { pcd_remove_tree(dir); }
	std::string file(const char *name, const std::string &data)
	{
		std::string p = dir + "/" + name;
		pcd_write_bytes(p, data.data(), data.size());
		return p;
	}
};

// The program listens on 127.0.0.1 port 0, learns the port, connects to itself from a spark and
// sends 10 MB each way at once; both copies arrive byte for byte, on one worker and on four.
TEST_F(ProgramNet, TalksToItselfTenMegabytesBothWays)
{
	const size_t size = 10u << 20;
	const std::string a = random_bytes(size, 1), b = random_bytes(size, 2);
	std::string pa = file("a", a), pb = file("b", b);
	std::string main = replace(source("echo.vasm"), "@SIZE@", std::to_string(size));
	for (const char *threads : { "--threads=1", "--threads=4" }) {
		std::string oa = dir + "/oa", ob = dir + "/ob";
		unlink(oa.c_str());
		unlink(ob.c_str());
		program_result r = run(main, { threads, pa, pb, oa, ob });
		EXPECT_EQ(r.status, 0) << threads << ": " << r.err;
		EXPECT_TRUE(slurp(oa) == a) << threads << ": the server's copy differs";
		EXPECT_TRUE(slurp(ob) == b) << threads << ": the client's copy differs";
	}
}

// The answer stream of a lookup as the program reads it from its answer handle: "localhost"
// gives 127.0.0.1 with the port; an unknown name the failure record (class system, type
// "Gethostbyname error").
TEST_F(ProgramNet, ResolvesLocalhostAndReportsUnknownNames)
{
	std::string main = replace(source("resolve.vasm"), "@COUNT@", "1");
	program_result ok = run(main, { "localhost" });
	EXPECT_EQ(ok.status, 0) << ok.err;
	EXPECT_EQ(ok.out, std::string("\0\0\x08\0\x02\0\0\x50\x7f\0\0\x01", 12));
	program_result bad = run(main, { "no-such-host.invalid" });
	EXPECT_EQ(bad.status, 0) << bad.err;
	ASSERT_EQ(bad.out.size(), 10u);
	EXPECT_EQ(bad.out.substr(0, 6), std::string("\0\x01\x03\0\x1b\0", 6));
}

// A thousand lookups in a row, each answer read to its end: nothing leaks (the leak check at
// exit) and the last answer is whole.
TEST_F(ProgramNet, ThousandResolutionsLeakNothing)
{
	program_result r = run(replace(source("resolve.vasm"), "@COUNT@", "1000"), { "localhost" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, std::string("\0\0\x08\0\x02\0\0\x50\x7f\0\0\x01", 12));
}

TEST_F(ProgramNet, ConnectionToAClosedPortIsRefused)
{
	program_result r = run(source("refused.vasm"), {});
	EXPECT_EQ(r.status, 64);
	EXPECT_NE(r.err.find("exception: Connection refused"), std::string::npos) << r.err;
}

// The client sends 100 kB, reads a little of the server's 10 MB and closes: the server has all
// that was sent before the close, and its sending ends with the connection's error, not a hang.
TEST_F(ProgramNet, PeerClosingMidTransferEndsWithAnError)
{
	const std::string a = random_bytes(100000, 3);
	std::string pa = file("a", a), pb = file("b", random_bytes(10u << 20, 4)), oa = dir + "/oa";
	program_result r = run(source("peer_close.vasm"), { pa, pb, oa });
	EXPECT_EQ(r.status, 64) << r.err;
	bool named = r.err.find("exception: Connection reset by peer") != std::string::npos ||
		     r.err.find("exception: Broken pipe") != std::string::npos;
	EXPECT_TRUE(named) << r.err;
	std::string got = slurp(oa);
	EXPECT_TRUE(a.compare(0, got.size(), got) == 0) << "received bytes differ from those sent";
}

// The sockets among a process's descriptors ("N -> socket:[inode]"), one line each.
std::vector<std::string> descriptor_targets(pid_t pid)
{
	std::vector<std::string> t;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return t;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char buf[256];
		ssize_t k = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
		std::string target = k > 0 ? std::string(buf, (size_t)k) : "?";
		// Sockets only: the I/O threads of the standard handles have descriptors of their own,
		// and the one reading standard input starts after "ready", racing the count.
		if (target.compare(0, 7, "socket:") == 0)
			t.push_back(std::string(e->d_name) + " -> " + target);
	}
	closedir(d);
	return t;
}

std::string lines_of(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += "  " + x + "\n";
	return s;
}

// Reads the child's output until it holds `want` or the output ends.
bool read_until(int fd, std::string &got, const std::string &want)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
	while (got.find(want) == std::string::npos) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, 1000) <= 0)
			continue;
		char buf[256];
		ssize_t k = read(fd, buf, sizeof buf);
		if (k <= 0)
			return false;
		got.append(buf, (size_t)k);
	}
	return true;
}

// Eight sparks open, use and close 25 connections each to a sequential server: afterwards the
// process holds the same descriptors as before.
TEST_F(ProgramNet, TwoHundredConnectionsLeaveNoDescriptor)
{
	std::vector<uint8_t> image;
	std::string err;
	ASSERT_TRUE(asm_assemble({ { "many.vasm", source("many.vasm") }, { "lib.vasm", source("lib.vasm") } }, asm_options{}, image, err)) << err;
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk", err_path = dir + "/stderr";
	ASSERT_TRUE(program_link_or_copy(VESK_BINARY, exe));
	program_piped p = program_start_piped({exe, "--nosave", "--chicken=cg", "--debug=leak"}, err_path);
	ASSERT_GE(p.pid, 0);
	std::string got;
	bool ready = read_until(p.out, got, "ready\n");
	std::vector<std::string> before = descriptor_targets(p.pid);
	EXPECT_TRUE(ready) << slurp(err_path);
	EXPECT_EQ(write(p.in, "x", 1), 1);
	bool done = read_until(p.out, got, "done\n");
	// A descriptor may still be closing on another thread when "done" comes
	// (seen once under load): wait, bounded, for the count to settle; a
	// descriptor that stays open still fails after a minute.
	std::vector<std::string> after = descriptor_targets(p.pid);
	for (int i = 0; done && after.size() != before.size() && i < 600; i++) {
		usleep(100000);
		after = descriptor_targets(p.pid);
	}
	EXPECT_TRUE(done) << slurp(err_path);
	EXPECT_GT(before.size(), 0u);
	EXPECT_EQ(after.size(), before.size()) << "before:\n" << lines_of(before) << "after:\n" << lines_of(after);
	close(p.in);
	close(p.out);
	int status;
	if (!ready || !done)
		kill(p.pid, SIGKILL);
	waitpid(p.pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err_path);
}

} // namespace
