// Options: sources and their order, option kinds, list items, help and version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/args.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "io/profile.h"
#include "tests/support/program.h"
#include "tests/support/capture.h"

namespace {

// Each env entry is one "NAME=value" string, as in "VESK_OPTIONS=--tick=5". The result carries the
// exit status and both output streams, so tests of fatal errors can run the program without ending
// the test process.
program_result run_program(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
	program_options o;
	o.env = env;
	return program_exec(args, o);
}


// The caller unlinks the file. The path has to start with "/tmp/": SourcesApplyInOrder and
// EndOfOptionsAndProgramName cut it after those five characters. A failed creation or a short
// write is reported as a test failure, but the name is returned all the same.
std::string temp_file(const std::string &contents)
{
	// mkstemp replaces the six X in place, so the name must be a writable array and not a pointer
	// to a literal.
	char name[] = "/tmp/vesk_args_XXXXXX";
	int fd = mkstemp(name);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
	close(fd);
	return name;
}

// Runs args_init over a vector of arguments with VESK_OPTIONS set or unset.
void run_args_init(std::vector<std::string> args, const char *env)
{
	if (env)
		setenv("VESK_OPTIONS", env, 1);
	else
		unsetenv("VESK_OPTIONS");
	// The strings and the pointer array are static because tests read args_left and program_name
	// after this function has returned. The next call overwrites both, so results of an earlier
	// run must not be used after it.
	static std::vector<std::string> keep;
	// The copy has to be finished before any data() pointer is taken, since assigning to keep may
	// move its strings.
	keep = args;
	static std::vector<char *> argv;
	argv.clear();
	for (std::string &a : keep)
		argv.push_back(a.data());
	// As in main, the array ends with a null pointer that the count passed to args_init leaves
	// out.
	argv.push_back(nullptr);
	args_init((int)keep.size(), argv.data());
}

TEST(Args, VersionAndHelp)
{
	program_result r = run_program({ VESK_BINARY, "--version" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Vesk 0.4.0\n");
	EXPECT_EQ(r.err, "");

	// Both rows must give the same 56 lines: a --version in front of --help adds no line of its
	// own, and the program named after them changes nothing.
	for (auto args : { std::vector<std::string>{ VESK_BINARY, "--help" },
			   std::vector<std::string>{ VESK_BINARY, "--version", "--help", "prog" } }) {
		r = run_program(args);
		EXPECT_EQ(r.status, 0);
		std::vector<std::string> lines;
		size_t start = 0, nl;
		while ((nl = r.out.find('\n', start)) != std::string::npos) {
			lines.push_back(r.out.substr(start, nl - start));
			start = nl + 1;
		}
		// start is one past the last newline found, so this holds only if the output ends with a
		// line end and no partial line was dropped.
		EXPECT_EQ(start, r.out.size());
		ASSERT_EQ(lines.size(), 56u);
		EXPECT_EQ(lines[0], "Vesk 0.4.0");
		EXPECT_EQ(lines[1], "");
		EXPECT_EQ(lines[20], "\tmutex-errorcheck use the errorcheck attribute on mutexes");
		EXPECT_EQ(lines[25], "--dump-code\t\twrite the generated machine code to \"dump.s\"");
		EXPECT_EQ(lines[55], "--warnings\t\tenable warnings in the OpenCL code");
	}
}

// With every debugging feature on, a clean run leaks nothing.
TEST(Args, ProgramRunsAndExitsCleanly)
{
	for (auto args : { std::vector<std::string>{ VESK_BINARY, "prog.vesk" },
			   std::vector<std::string>{ VESK_BINARY, "--debug", "prog.vesk", "x" },
			   std::vector<std::string>{ VESK_BINARY } }) {
		program_result r = run_program(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
	}
}

// Every source of options rejects the same tokens, naming the whole token.
TEST(Args, InvalidArgumentsAreFatal)
{
	// The numeric rows hold values just out of range (4294967296 is 2^32, 2147483648 is 2^31) and
	// forms that strtoul would let through: leading blanks, signs and trailing characters.
	const char *bad[] = {
		"-", "--bogus", "--help2", "--threads=", "--threads=0", "--threads=4x", "--threads=-1",
		"--tick=-5", "--threads=4294967296", "--opencl-device=2147483648", "--verify-timeout=-0",
		"--numa-nodes= -3", "--threads=+5", "--threads= 5", "--tick=+7", "--threads=5 ", "--threads=0x10",
	};
	for (const char *arg : bad) {
		std::string expect = std::string("FATAL ERROR: invalid argument '") + arg + "'\r\n";
		program_result r = run_program({ VESK_BINARY, arg, "prog" });
		EXPECT_EQ(r.status, 127) << arg;
		EXPECT_EQ(r.err, expect);
		// VESK_OPTIONS and the flags line are split at blanks, so "--threads= 5" would arrive
		// there as two tokens and the message would name only the first. Such rows are tried on
		// the command line alone.
		if (!strchr(arg, ' ')) {
			r = run_program({ VESK_BINARY, "prog" }, { std::string("VESK_OPTIONS=") + arg });
			EXPECT_EQ(r.status, 127) << arg;
			EXPECT_EQ(r.err, expect);
			std::string file = temp_file(std::string("// flags: ") + arg + "\n");
			r = run_program({ VESK_BINARY, file });
			unlink(file.c_str());
			EXPECT_EQ(r.status, 127) << arg;
			EXPECT_EQ(r.err, expect);
		}
	}
	// The counterpart to the rejected rows: the largest values still accepted, one below those
	// above, and leading zeros.
	EXPECT_EQ(run_program({ VESK_BINARY, "--threads=4294967295", "--opencl-device=2147483647", "--tick=007", "prog" }).status, 0);
}

// What an invalid option names is shown with its control bytes escaped, so
// that a flags line or VESK_OPTIONS cannot send escape sequences to the
// terminal; printable UTF-8 stays as it is, broken UTF-8 is escaped.
TEST(Args, InvalidArgumentsShowControlBytesEscaped)
{
	// The rows with high bytes cover a valid two-byte and three-byte character, a C1 control (c2
	// 9b is U+009B), a byte that never occurs in UTF-8, lead bytes without their full sequence,
	// and an encoded surrogate (ed a0 80 is U+D800). The carriage return inside the second row is
	// part of the token, not a separator or a line end.
	struct {
		std::string arg, shown;
	} rows[] = {
		{ "--threads=\x1b]0;owned\x07", "--threads=\\x1b]0;owned\\x07" },
		{ "--x\x1b[2J\x7f\ry", "--x\\x1b[2J\\x7f\\x0dy" },
		{ "--na\xc3\xafve\xe2\x82\xac", "--na\xc3\xafve\xe2\x82\xac" },
		{ "--c1\xc2\x9b" "31m", "--c1\\xc2\\x9b31m" },
		{ "--bad\xff\xc3(\xe2\x82", "--bad\\xff\\xc3(\\xe2\\x82" },
		{ "--surrogate\xed\xa0\x80", "--surrogate\\xed\\xa0\\x80" },
	};
	for (const auto &row : rows) {
		std::string expect = "FATAL ERROR: invalid argument '" + row.shown + "'\r\n";
		program_result r = run_program({ VESK_BINARY, "prog" }, { "VESK_OPTIONS=" + row.arg });
		EXPECT_EQ(r.status, 127) << row.shown;
		EXPECT_EQ(r.err, expect);
		std::string file = temp_file("// flags: " + row.arg + "\n");
		r = run_program({ VESK_BINARY, file });
		unlink(file.c_str());
		EXPECT_EQ(r.status, 127) << row.shown;
		EXPECT_EQ(r.err, expect);
	}
	// The items of list options are warnings, escaped the same way.
	std::string err = capture_stderr([&] { process_arg("--chicken=cg\x1b[1m,\x9b"); });
	EXPECT_EQ(err, "WARNING: invalid chicken option cg\\x1b[1m\r\nWARNING: invalid chicken option \\x9b\r\n");
	// process_arg works on globals of the test process, which outlive the test.
	chicken = 0;
}

TEST(ArgsDeathTest, ProcessArgFatal)
{
	// With this style the child runs the test binary anew up to the death statement, instead of
	// going on from a bare fork of a process that may have threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(process_arg("--nosave=1"), testing::ExitedWithCode(127), "^FATAL ERROR: invalid argument '--nosave=1'\r\n$");
	EXPECT_EXIT(args_init(0, nullptr), testing::ExitedWithCode(127), "^FATAL ERROR: the argument 0 is not present\r\n$");
}

TEST(Args, ListOptions)
{
	// Items set or clear single bits of the old value, which is why each row gives a starting one:
	// nounsigned-zero takes fast_math from 3 to 1, noautofma from 1 to 0. An unknown or empty item
	// only warns; valid items beside it still count, so "cg,,cg-ra" gives 0x11. Names are
	// case-sensitive.
	struct {
		const char *arg;
		uint8_t *variable;
		uint8_t before, after;
		const char *warnings;
	} cases[] = {
		{ "--chicken=cg,,cg-ra", &chicken, 0, 0x11, "WARNING: invalid chicken option \r\n" },
		{ "--chicken=cg-traps,cg-optimize,cg-must-be-data,cg-must-be-flat,cg-flag-cache", &chicken, 0, 0x6e, "" },
		{ "--chicken=CG,cgx", &chicken, 1, 1, "WARNING: invalid chicken option CG\r\nWARNING: invalid chicken option cgx\r\n" },
		{ "--fast-math=noautofma", &fast_math, 1, 0, "" },
		{ "--fast-math=unsigned-zero,autofma", &fast_math, 0, 3, "" },
		{ "--fast-math=nounsigned-zero,x", &fast_math, 3, 1, "WARNING: invalid fast-math option x\r\n" },
		{ "--fast-math", &fast_math, 0, 3, "" },
		{ "--optimize-int", &optimize_int, 0, 1, "" },
		{ "--optimize-fp", &optimize_int, 1, 0, "" },
		{ "--strict-calls", &ipret_strict_calls, 0, 1, "" },
	};
	for (const auto &c : cases) {
		*c.variable = c.before;
		std::string err = capture_stderr([&] { process_arg(c.arg); });
		EXPECT_EQ(*c.variable, c.after) << c.arg;
		EXPECT_EQ(err, c.warnings) << c.arg;
	}
}

TEST(Args, DebugAndProfileItems)
{
	uint32_t saved = memory_debug;
	base_hooks.profile_item = function_enable_profile; // as start-up does
	// Items such as thread, cond or tls are accepted without touching memory_debug, so the second
	// row yields just the three bits of magic, redzone and fill. "--debug=" differs from
	// "--debug": it is a list with one empty item, which warns and sets nothing.
	struct {
		const char *arg;
		uint32_t memory;
		const char *warnings;
	} cases[] = {
		{ "--debug=leak,mutex", MEMORY_DEBUG_LEAK, "" },
		{ "--debug=magic,redzone,fill,thread,cond,tls,handles,objects,mutex-errorcheck", 0x07, "" },
		{ "--debug=memory", 0x0f, "" },
		{ "--debug", 0x0f, "" },
		{ "--debug=nothing", 0, "WARNING: invalid debugging option nothing\r\n" },
		{ "--debug=", 0, "WARNING: invalid debugging option \r\n" },
		{ "--profile=memory", MEMORY_DEBUG_PROFILE, "" },
		{ "--profile=function,escape,cpu", 0, "WARNING: invalid profiling option cpu\r\n" },
		{ "--profile", MEMORY_DEBUG_PROFILE, "" },
	};
	for (const auto &c : cases) {
		memory_debug = 0;
		std::string err = capture_stderr([&] { process_arg(c.arg); });
		// The result is taken and the old value put back before the checks, so a row's flags are
		// in force no longer than needed and later tests find memory_debug as it was.
		uint32_t got = memory_debug;
		memory_debug = saved;
		EXPECT_EQ(got, c.memory) << c.arg;
		EXPECT_EQ(err, c.warnings) << c.arg;
	}
	EXPECT_TRUE(profiling);
	EXPECT_TRUE(profiling_escapes);
}

TEST(Args, TextOptions)
{
	// The value starts after the first '=', so "f=g" stays whole; no '=' and nothing after it both
	// give an empty string. An unknown dump name is only a warning, whereas an unknown option like
	// --bogus is fatal.
	std::string err = capture_stderr([] {
		process_arg("--dump-code");
		process_arg("--dump-pcode=f=g");
		process_arg("--dump-opencl=");
		process_arg("--dump-z3=x");
		process_arg("--dump-bogus=1");
	});
	EXPECT_STREQ(dump_code, "");
	EXPECT_STREQ(dump_pcode, "f=g");
	EXPECT_STREQ(dump_opencl, "");
	EXPECT_STREQ(dump_z3, "x");
	EXPECT_EQ(err, "WARNING: invalid dump option bogus\r\n");

	process_arg("--verify");
	EXPECT_STREQ(verify, "");
	process_arg("--verify=abc");
	EXPECT_STREQ(verify, "abc");
	// This is an option of its own and not a form of --verify, although it begins with the same
	// letters.
	process_arg("--verify-light");
	EXPECT_EQ(ipret_verify_light, 1);
	process_arg("--verify-timeout=2147483647");
	EXPECT_EQ(ipret_verify_timeout, 0x7fffffffu);
}

TEST(Args, SourcesApplyInOrder)
{
	std::string file = temp_file("#!/usr/bin/vesk\r\n# comment\n// flags: --tick=7  --threads=3\t--verify=flag\r\nrest\n");
	// Earlier tests in this process may have changed these globals, so they get known values
	// first.
	tick_us = 10000;
	nr_cpus_override = 0;
	save_disable = 0;
	run_args_init({ "vesk", "--tick=9", file, "a", "--tick=1" }, "  --tick=5 \t\t--nosave  --numa-nodes=2 ");
	// Three sources set the tick: 5 in VESK_OPTIONS, 7 in the flags line and 9 on the command
	// line, which wins. The --tick=1 behind the program's name belongs to the program and stays in
	// args_left.
	EXPECT_EQ(tick_us, 9u);
	EXPECT_EQ(nr_cpus_override, 3u);
	EXPECT_EQ(save_disable, 1);
	EXPECT_EQ(nr_nodes_override, 2u);
	EXPECT_STREQ(verify, "flag");
	ASSERT_EQ(n_args_left, 3);
	EXPECT_EQ(std::string(args_left[0]), file);
	EXPECT_STREQ(args_left[2], "--tick=1");
	// Skipping five characters drops "/tmp/", leaving the bare file name.
	EXPECT_STREQ(program_name, file.c_str() + 5);
	args_done();
	unlink(file.c_str());
}

TEST(Args, FlagsLineRules)
{
	// 10000 is the tick set before every run, so in this table it means that no flags line was
	// recognised.
	struct {
		const char *contents;
		uint32_t tick;
	} cases[] = {
		{ "// flags: --tick=11\n", 11 },
		{ "// flags: --tick=12\r\n", 12 },
		{ "// flags: --tick=13", 10000 },		// a last line without a line end
		{ "#a\n#b\n// flags: --tick=14\n", 14 },
		{ "\n// flags: --tick=15\n", 10000 },		// only the first line not beginning with '#'
		{ "//  flags: --tick=16\n", 10000 },
		{ "// flags: \n", 10000 },
		{ "", 10000 },
	};
	for (const auto &c : cases) {
		std::string file = temp_file(c.contents);
		tick_us = 10000;
		run_args_init({ "vesk", file }, nullptr);
		EXPECT_EQ(tick_us, c.tick) << c.contents;
		args_done();
		unlink(file.c_str());
	}
	// A long run of '#' lines makes the buffer grow.
	std::string lng;
	// Line i takes i + 3 bytes, so the 200 lines come to 20500 bytes, still well inside the part
	// of the file that is searched.
	for (int i = 0; i < 200; i++)
		lng += "# " + std::string(i, 'x') + "\n";
	lng += "// flags: --tick=17\n";
	std::string file = temp_file(lng);
	tick_us = 10000;
	run_args_init({ "vesk", file }, nullptr);
	EXPECT_EQ(tick_us, 17u);
	args_done();
	unlink(file.c_str());
}

// Only a regular file is searched, and only its first 64 KiB: a device or
// a FIFO is not opened (a FIFO would block, and its data belongs to the
// program), and a file without line ends is not read whole.
TEST(Args, FlagsLineOnlyFromTheStartOfARegularFile)
{
	// The first 64 KiB are 65536 bytes. In near the flags line ends at byte 60021 and is found; in
	// far it begins after 70001 bytes and is not.
	std::string near = std::string(60000, '#') + "\n// flags: --tick=18\n";
	std::string far = std::string(70000, '#') + "\n// flags: --tick=19\n";
	struct {
		std::string contents;
		uint32_t tick;
	} cases[] = {
		{ near, 18 },
		{ far, 10000 },
		{ std::string(1 << 20, 'x'), 10000 },
	};
	for (const auto &c : cases) {
		std::string file = temp_file(c.contents);
		tick_us = 10000;
		run_args_init({ "vesk", file }, nullptr);
		EXPECT_EQ(tick_us, c.tick) << c.contents.size();
		args_done();
		unlink(file.c_str());
	}
	// With no writer a FIFO open would never return.
	std::string fifo = temp_file("");
	// temp_file is used only for a unique name here; mkfifo fails if the path still exists.
	unlink(fifo.c_str());
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const std::string &path : { std::string("/dev/zero"), fifo }) {
		tick_us = 10000;
		run_args_init({ "vesk", path }, nullptr);
		EXPECT_EQ(tick_us, 10000u) << path;
		// A path that is not searched for flags is still taken as the program argument.
		EXPECT_EQ(n_args_left, 1);
		args_done();
	}
	unlink(fifo.c_str());
}

TEST(Args, EndOfOptionsAndProgramName)
{
	std::string file = temp_file("// flags: --tick=21\n");
	// Puts a dash in front of the file name within its directory, as in "/tmp/-vesk_args_...".
	std::string dashed = file.substr(0, 5) + "-" + file.substr(5);
	rename(file.c_str(), dashed.c_str());
	tick_us = 10000;
	run_args_init({ "vesk", "--nosave", "--", dashed, "--tick=3" }, "");
	// The "--" is dropped from args_left, and the file after it is still searched for flags. The
	// tick is therefore 21, and --tick=3 is left to the program.
	EXPECT_EQ(tick_us, 21u);
	ASSERT_EQ(n_args_left, 2);
	EXPECT_EQ(std::string(args_left[0]), dashed);
	args_done();
	unlink(dashed.c_str());

	// The name is what follows the last '/', '\' or ':', so "dir/" gives an empty one, as does a
	// missing program. Only the first "--" ends the options; a second one is the program itself.
	struct {
		std::vector<std::string> args;
		const char *name;
		int left;
	} cases[] = {
		{ { "vesk" }, "", 0 },
		{ { "vesk", "--nosave" }, "", 0 },
		{ { "vesk", "--" }, "", 0 },
		{ { "vesk", "C:\\dir\\sub/x:y.vesk" }, "y.vesk", 1 },
		{ { "vesk", "--", "--", "b" }, "--", 2 },
		{ { "vesk", "dir/" }, "", 1 },
	};
	for (const auto &c : cases) {
		// A value of blanks alone holds no options and is no error.
		run_args_init(c.args, "  \t ");
		EXPECT_STREQ(program_name, c.name);
		EXPECT_EQ(n_args_left, c.left);
		args_done();
	}
}

} // namespace
