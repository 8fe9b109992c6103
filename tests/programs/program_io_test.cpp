// Whole programs doing I/O through the real vesk: the args and cat examples,
// a large copy, a missing file, and reading a slow pipe while a spark runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/program.h"

namespace {

TEST(ProgramIo, ArgumentsArriveUnchanged)
{
	const std::vector<std::string> args = {"first", "two words", " lead and trail ", "na\xc3\xafve \xe2\x82\xac", "\xff\xfe\x80", "", "-dash"};
	program_options o;
	o.args = {"--"};	// ends the runtime's options, so "-dash" is an argument
	o.args.insert(o.args.end(), args.begin(), args.end());
	program_result r = run_pcode_program(example("args.vasm"), o);
	std::string want;
	for (auto &a : args)
		want += a + "\n";
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, want);
}

class ProgramFiles : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override { dir = pcd_temp_dir(); }
	void TearDown() override { pcd_remove_tree(dir); }
};

// 50 MB of varied bytes go through 64 KiB reads and partial writes and come
// out identical.
TEST_F(ProgramFiles, CatCopiesA50MBFile)
{
	std::string data(50u << 20, '\0');
	std::mt19937 gen(12345);
	for (size_t i = 0; i < data.size(); i += 4) {
		uint32_t v = gen();
		memcpy(&data[i], &v, 4);
	}
	std::string path = dir + "/big";
	pcd_write_bytes(path, data.data(), data.size());
	program_options o;
	o.args = {path};
	program_result r = run_pcode_program(example("cat.vasm"), o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.size(), data.size());
	EXPECT_TRUE(r.out == data) << "the copy differs";
}

TEST_F(ProgramFiles, CatOfAMissingFileRaisesTheSystemError)
{
	program_options o;
	o.args = {dir + "/missing"};
	program_result r = run_pcode_program(example("cat.vasm"), o);
	EXPECT_EQ(r.status, 64) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("exception: No such file or directory"), std::string::npos) << r.err;
}

// Opens PATH relative to the directory handle of IO_ROOT_DIR with CODE and
// exits with the file's first byte; a failed open is the program's result.
std::string first_byte_program(int code, const std::string &path)
{
	return "module \"start\"\nfunction main\n  var w0 int32\n  var w1 int32\n  var w2 int32\n  var dir unknown\n"
	       "  var path unknown\n  var zero int\n  var in unknown\n  var size int\n  var data unknown\n  var c uint8\n"
	       "  var v int\n  var k bool\n  var msg unknown\n  Args\n  Load_Const w0 \"\"\n  Io 26 1 1 1 dir w0 " + std::to_string(code) +
	       "\n  Array_String path \"" + path + "\"\n  Load_Const zero int(0)\n  Io 8 2 5 0 w1 in w0 dir path zero zero\n"
	       "  Free dir\n  Free path\n  UnaryOp is_exception k 0 in\n  Jmp_False k @open @open\n  Free w1\n  Return 1 in\n  Label @open 0\n"
	       "  Load_Const size int(1)\n  Io 9 2 3 0 w2 data w1 in size\n  Array_Load c 0 data zero\n  UnaryOp to_int v 0 c\n"
	       "  Free data\n  Free in\n  Array_String msg \"\"\n  Io 92 0 2 0 v msg\n  Return 1 msg\nend\n";
}

// Directory handles: the root, the current directory and the dummy one
// (which opens only drive-absolute paths).
TEST_F(ProgramFiles, OpenRelativeToRootDirectories)
{
	std::string path = dir + "/f";
	pcd_write_bytes(path, "A", 1);
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	ASSERT_EQ(chdir(dir.c_str()), 0);
	struct row {
		int code;
		std::string path;
		int status;
		const char *err;
	} rows[] = {
		{1, path.substr(1), 'A', ""},			// the root: "tmp/.../f"
		{2, "f", 'A', ""},				// the current directory
		{5, "C:" + path, 'A', ""},			// the dummy, drive-absolute
		{5, "f", 64, "Non-absolute path"},		// the dummy, relative
		{2, "missing", 64, "exception: No such file or directory"},
	};
	for (auto &r : rows) {
		program_result p = run_pcode_program(first_byte_program(r.code, r.path));
		EXPECT_EQ(p.status, r.status) << r.code << " " << r.path << ": " << p.err;
		EXPECT_NE(p.err.find(r.err), std::string::npos) << r.code << " " << r.path << ": " << p.err;
	}
	ASSERT_EQ(chdir(cwd), 0);
}

// The start function reads standard input in pieces of at most 100 bytes
// until its end and exits with the number of bytes read. Before that it
// starts a spark that writes "tick" lines without end.
const char slow_reader[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var hn int
  var in unknown
  var t unknown
  var chunk int
  var data unknown
  var len int
  var total int
  var k bool
  var msg unknown
  Args
  Load_Const w0 ""
  Call 3 1 0 fn("start", ticker) t
  Load_Const hn int(0)
  Io 5 2 2 0 w1 in w0 hn
  Load_Const total int(0)
  Load_Const chunk int(100)
  Label @next 0
  Io 9 2 3 0 w2 data w1 in chunk
  Array_Len len data 0
  BinaryConstOp equal k 0 len int(0)
  Jmp_False k @more @done
  Jmp @done
  Label @more 0
  BinaryOp add total 0 total 0 len
  Free data
  Copy w1 1 w2
  Jmp @next
  Label @done 0
  Array_String msg ""
  Io 92 0 2 0 total msg
  Return 1 msg
end

function ticker
  var w0 int32
  var w1 int32
  var hn int
  var out unknown
  var line unknown
  var n int
  Args
  Load_Const w0 ""
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Array_String line "tick\n"
  Label @again 0
  Checkpoint
  Io 11 2 3 0 w0 n w1 out line
  Copy w1 1 w0
  Jmp @again
  Return 1 line
end
)";

// On a single worker, a read that waits for a slow pipe parks its execution:
// the spark keeps writing while the pipe is silent, and the bytes that come
// later are all read.
TEST(ProgramIo, SlowStandardInputDoesNotBlockASpark)
{
	std::vector<uint8_t> image;
	std::string err;
	ASSERT_TRUE(asm_assemble({{"slow.vasm", slow_reader}}, asm_options{}, image, err)) << err;
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	std::string exe = dir + "/vesk";
	ASSERT_TRUE(program_link_or_copy(VESK_BINARY, exe));

	std::string err_path = dir + "/stderr";
	program_piped p = program_start_piped({exe, "--nosave", "--chicken=cg", "--threads=1"}, err_path);
	ASSERT_GE(p.pid, 0);
	signal(SIGPIPE, SIG_IGN);
	// Counts "tick" lines for at least `least`, then until there are `want`
	// of them or `most` has passed; false at the end of the output.
	size_t ticks = 0;
	std::string pending;
	auto drain = [&](std::chrono::milliseconds least, size_t want = 0, std::chrono::milliseconds most = std::chrono::milliseconds(0)) {
		auto start = std::chrono::steady_clock::now();
		auto end = start + std::max(least, most);
		for (;;) {
			auto now = std::chrono::steady_clock::now();
			if (now >= start + least && ticks >= want)
				return true;
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
			if (left <= 0)
				return true;
			pollfd pf = {p.out, POLLIN, 0};
			if (poll(&pf, 1, (int)left) <= 0)
				continue;
			char buf[65536];
			ssize_t k = read(p.out, buf, sizeof buf);
			if (k <= 0)
				return false;
			pending.append(buf, (size_t)k);
			size_t pos;
			while ((pos = pending.find('\n')) != std::string::npos) {
				ticks += pending.compare(0, pos, "tick") == 0;
				pending.erase(0, pos + 1);
			}
		}
	};
	using std::chrono::milliseconds;
	// The spark runs before any input arrives, and goes on while the pipe
	// stays silent after each piece of input.
	const milliseconds silence(1000), patience(60000);
	drain(silence, 1, patience);
	size_t before = ticks;
	EXPECT_GT(before, 0u) << "no progress before the first input";
	ASSERT_EQ(write(p.in, "abc", 3), 3);
	drain(silence, before + 50, patience);
	size_t between = ticks;
	EXPECT_GE(between, before + 50) << "no progress after the first input";
	ASSERT_EQ(write(p.in, "defgh", 5), 5);
	drain(silence, between + 50, patience);
	EXPECT_GE(ticks, between + 50) << "no progress after the second input";
	close(p.in);
	// The end of the input ends the program, spark and all.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	while (drain(milliseconds(500)) && std::chrono::steady_clock::now() < deadline)
		;
	close(p.out);
	int status;
	if (std::chrono::steady_clock::now() >= deadline)
		kill(p.pid, SIGKILL);
	waitpid(p.pid, &status, 0);
	std::string e = slurp(err_path);
	ASSERT_TRUE(WIFEXITED(status)) << "status " << status << " " << e;
	EXPECT_EQ(WEXITSTATUS(status), 8) << e;
	pcd_remove_tree(dir);
}

}
