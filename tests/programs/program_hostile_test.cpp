// Whole programs through the real vesk in a hostile environment: standard
// output that is a pipe still takes writes when no descriptor is left, and
// the host name comes from the network stack when the environment does not
// name it.
//
// Whole programs through the real vesk handing names with a NUL byte to the
// system: files, directories, links, programs with their arguments and
// environment, host names, local socket names, signal names, dependences and
// modules. The system would read such a name only up to the NUL and act on
// another name; every operation refuses it instead, and the same operation
// on the name without the NUL still works.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/programs/vasm_steps.h"
#include "tests/support/program.h"

namespace {

// Opens /dev/null until the system refuses, keeping every handle, then
// writes the refusal's text to standard output (a pipe here) and exits 0;
// the write's exception is the program's result.
const char exhaust_then_write[] = R"(
module "start"
function main
  var w0 int32
  var w1 int32
  var w2 int32
  var root unknown
  var path unknown
  var zero int
  var h unknown
  var hs unknown
  var k bool
  var text unknown
  var nl unknown
  var hn int
  var out unknown
  var written int
  var e unknown
  var code int
  var msg unknown
  Args
  Load_Const w0 ""
  Io 26 1 1 1 root w0 5
  Array_String path "C:/dev/null"
  Load_Const zero int(0)
  Array_Create hs 0 0 unknown 0
  Label @next 0
  Io 8 2 5 0 w1 h w0 root path zero zero
  Free w1
  UnaryOp is_exception k 0 h
  Jmp_False k @keep @keep
  Jmp @full
  Label @keep 0
  Array_Append_One hs 1 hs 1 h
  Jmp @next
  Label @full 0
  Io 1 1 1 0 text h
  Free h
  Array_String nl "\n"
  Array_Append text 1 text 1 nl
  Load_Const hn int(1)
  Io 5 2 2 0 w1 out w0 hn
  Io 11 2 3 0 w2 written w1 out text
  Free hs
  Free root
  Free path
  Free out
  Free text
  Free zero
  Free hn
  Free w1
  Free written
  UnaryOp is_exception k 0 w2
  Jmp_False k @ok @ok
  Copy_Boxing e 1 w2
  Return 1 e
  Label @ok 0
  Free w2
  Load_Const code int(0)
  Array_String msg ""
  Io 92 0 2 0 code msg
  Return 1 msg
end
)";

// At the descriptor limit a write to a pipe still goes out: the handle's
// I/O thread cannot start (it needs a descriptor), so the caller writes.
TEST(ProgramHostile, PipeWriteAtTheDescriptorLimit)
{
	rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	rlimit low = saved;
	low.rlim_cur = 64;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	program_result r = run_pcode_program(exhaust_then_write);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "Too many open files\n") << r.err;
}

// The host name is the stack's, whatever HOSTNAME says or whether it is set.
TEST(ProgramHostile, HostNameComesFromTheStack)
{
	char name[256] = {};
	ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
	ASSERT_NE(name[0], 0);
	vasm_steps p;
	p.start();
	std::string host = p.var("unknown");
	p.io(46, {host}, {}, {});
	p.show("text", "host", host);
	for (const char *env : {"HOSTNAME", "HOSTNAME=elsewhere.example"}) {
		program_options o;
		o.env = {env};
		program_result r = run_pcode_program(p.program(), o);
		EXPECT_EQ(r.status, 0) << env << " " << r.err;
		EXPECT_EQ(r.out, "host: " + std::string(name) + "\n") << env;
	}
}

} // namespace

namespace {

const std::string nul_refused = "ERR Invalid operation (NUL character in a name)";

class ProgramNames : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override { dir = pcd_temp_dir(); }
	void TearDown() override { pcd_remove_tree(dir); }

	// A fresh directory with the file "secret" in it.
	void reset()
	{
		pcd_remove_tree(dir);
		dir = pcd_temp_dir();
		pcd_write_bytes(dir + "/secret", "S", 1);
	}

	// The lines of the run's output, each "label: result".
	std::map<std::string, std::string> run(const vasm_steps &p)
	{
		program_result r = run_pcode_program(p.program());
		EXPECT_EQ(r.status, 0) << r.err;
		return vasm_step_lines(r.out);
	}

	bool exists(const std::string &name) const
	{
		struct stat st;
		return !lstat((dir + "/" + name).c_str(), &st);
	}
};

std::string dummy(vasm_steps &p)
{
	std::string d = p.var("unknown");
	p.io(26, {d}, {}, {5}, true, false);
	return d;
}

// Files, directories and links: each row is done with the name cut at the
// NUL (which must work) and with the whole name (which must be refused).
TEST_F(ProgramNames, FilesDirectoriesAndLinks)
{
	program_each_mode(
		[&] {
			reset();
			std::string top = "C:" + dir + "/";
			vasm_steps p;
			p.start();
			std::string root = dummy(p);
			auto open = [&](const std::string &label, const std::string &name) {
				std::string h = p.var("unknown");
				p.show("check", label, p.io(8, {h}, {root, p.text(top + name), p.num(0), p.num(0)}, {}));
			};
			auto stat = [&](const std::string &label, const std::string &name) {
				std::string a = p.var("unknown");
				p.io(33, {a}, {root, p.text(top + name), p.num(0x400)}, {1});
				p.show("ints", label, a);
			};
			auto open_dir = [&](const std::string &label, const std::string &name) {
				std::string d = p.var("unknown");
				p.show("check", label, p.io(28, {d}, {root, p.text(top + name), p.num(0)}, {}));
			};
			auto action = [&](const std::string &label, const std::string &name, int code, std::vector<std::string> more) {
				std::vector<std::string> ins = {root, p.text(top + name)};
				ins.insert(ins.end(), more.begin(), more.end());
				p.show("check", label, p.io(38, {}, ins, {code}));
			};
			open("open", "secret");
			open("open nul", std::string("secret\0.txt", 11));
			stat("stat", "secret");
			stat("stat nul", std::string("secret\0x", 8));
			action("mkdir nul", std::string("made\0x", 6), 3, {p.num(0755)});
			action("mkdir", "made", 3, {p.num(0755)});
			open_dir("opendir nul", std::string("made\0x", 6));
			open_dir("opendir", "made");
			action("rm nul", std::string("secret\0x", 8), 1, {});
			// Links and renames: both names are checked.
			p.show("check", "link nul", p.io(39, {}, {root, p.text(top + std::string("l\0x", 3)), root, p.text(top + "secret")}, {9}));
			p.show("check", "link target nul", p.io(39, {}, {root, p.text(top + "l2"), root, p.text(top + std::string("secret\0x", 8))}, {9}));
			p.show("check", "rename nul", p.io(39, {}, {root, p.text(top + std::string("moved\0x", 7)), root, p.text(top + "secret")}, {10}));
			std::string target = p.var("unknown");
			p.io(37, {target}, {root, p.text(top + std::string("secret\0x", 8))}, {});
			p.show("text", "readlink nul", target);
			// Creating a file: nothing of the name before the NUL appears.
			std::string w = p.var("unknown");
			p.show("check", "create nul", p.io(10, {w}, {root, p.text(top + std::string("new\0.txt", 8)), p.num(8 | 0x10), p.num(0644)}, {}));

			auto out = run(p);
			EXPECT_EQ(out["open"], "ok");
			EXPECT_EQ(out["stat"], "1");
			EXPECT_EQ(out["mkdir"], "ok");
			EXPECT_EQ(out["opendir"], "ok");
			for (const char *label : {"open nul", "stat nul", "mkdir nul", "opendir nul", "rm nul", "link nul", "link target nul", "rename nul",
						  "readlink nul", "create nul"})
				EXPECT_EQ(out[label], nul_refused) << label;
			EXPECT_TRUE(exists("secret"));
			EXPECT_FALSE(exists("l"));
			EXPECT_FALSE(exists("l2"));
			EXPECT_FALSE(exists("moved"));
			EXPECT_FALSE(exists("new"));
		},
		[] {});
}

// The array of an empty handle map for a spawn.
std::string no_handles(vasm_steps &p)
{
	std::string m = p.var("unknown");
	p.code += "  Array_Create " + m + " 0 0 unknown 0\n";
	return m;
}

std::string texts(vasm_steps &p, const std::vector<std::string> &items)
{
	std::string a = p.var("unknown");
	std::string line = "  Array_Create " + a + " " + std::to_string(items.size()) + " 0 unknown 0";
	for (const std::string &s : items)
		line += " 1 " + p.text(s);
	p.code += line + "\n";
	return a;
}

// A program to run, its arguments and its environment: a NUL in any of them
// (an empty entry inside the environment ends it early) is refused; the
// child writes a mark file only when it runs.
TEST_F(ProgramNames, ProgramsArgumentsAndEnvironment)
{
	program_each_mode(
		[&] {
			reset();
			std::string mark = dir + "/ran";
			vasm_steps p;
			p.start();
			std::string cwd = p.var("unknown");
			p.io(26, {cwd}, {}, {2}, true, false);
			auto spawn = [&](const std::string &label, const std::string &path, const std::vector<std::string> &args, const std::string &env) {
				std::string proc = p.var("unknown");
				std::string w = p.io(47, {proc}, {cwd, no_handles(p), p.text(path), texts(p, args), p.text(env)}, {});
				p.show("check", label, w);
			};
			std::string script = "echo $MARK >> " + mark;
			spawn("path nul", std::string("/bin/sh\0junk", 12), {"/bin/sh", "-c", script}, std::string("MARK=p\0", 7));
			spawn("argument nul", "/bin/sh", {"/bin/sh", "-c", script + std::string("\0junk", 5)}, std::string("MARK=a\0", 7));
			spawn("environment gap", "/bin/sh", {"/bin/sh", "-c", script}, std::string("X=1\0\0MARK=e\0", 12));
			spawn("environment lead", "/bin/sh", {"/bin/sh", "-c", script}, std::string("\0MARK=l\0", 8));
			// A block ending in an empty entry, or in none, is whole.
			spawn("environment end", "/bin/sh", {"/bin/sh", "-c", script}, std::string("MARK=z\0\0", 8));
			auto out = run(p);
			for (const char *label : {"path nul", "argument nul", "environment gap", "environment lead"})
				EXPECT_EQ(out[label], nul_refused) << label;
			EXPECT_EQ(out["environment end"], "ok");
			// Only the last child ran; it may still be running when vesk ends.
			std::string marks;
			for (int i = 0; i < 600 && marks.empty(); i++) {
				marks = slurp(mark);
				if (marks.empty())
					usleep(100000);
			}
			EXPECT_EQ(marks, "z\n");
		},
		[] {});
}

// Host names, local socket names, signal names, dependences and modules.
TEST_F(ProgramNames, HostsSocketsSignalsDependencesAndModules)
{
	program_each_mode(
		[&] {
			reset();
			vasm_steps p;
			p.start();
			auto resolve = [&](const std::string &label, const std::string &host) {
				std::string h = p.var("unknown");
				p.show("check", label, p.io(73, {h}, {p.text(host), p.num(80)}, {}));
			};
			resolve("host", "localhost");
			resolve("host nul", std::string("localhost\0.evil.example", 23));
			resolve("address nul", std::string("127.0.0.1\0junk", 14));
			// A local stream socket bound to a name with a NUL, then to the name
			// followed by zero padding only (which is the name itself).
			std::string s = p.var("unknown");
			p.io(61, {s}, {p.num(1), p.num(1), p.num(0)}, {});
			std::string path = dir + "/sock";
			p.show("check", "bind nul", p.io(64, {}, {s, p.text(std::string("\x01\x00", 2) + path + std::string("\0junk", 5))}, {}));
			p.show("check", "bind", p.io(64, {}, {s, p.text(std::string("\x01\x00", 2) + path + std::string("\0\0\0", 3))}, {}));
			std::string h = p.var("unknown"), seq = p.var("int64");
			p.show("check", "signal nul", p.io(80, {h, seq}, {p.text(std::string("SIGINT\0x", 8))}, {}));
			p.show("check", "dependence nul", p.io(88, {}, {p.text(std::string("/etc/passwd\0x", 13))}, {}));
			std::string f = p.var("unknown"), no = p.var("bool"), zero = p.num(0);
			p.code += "  BinaryConstOp equal " + no + " 0 " + zero + " int(1)\n";
			p.show("check", "module nul", p.io(84, {f}, {p.num(0), p.text(std::string("start\0x", 7)), no, no, p.num(0)}, {}));
			auto out = run(p);
			EXPECT_EQ(out["host"], "ok");
			EXPECT_EQ(out["bind"], "ok");
			for (const char *label : {"host nul", "address nul", "bind nul", "signal nul", "dependence nul"})
				EXPECT_EQ(out[label], nul_refused) << label;
			EXPECT_EQ(out["module nul"], "ERR Invalid operation (invalid module name)");
		},
		[] {});
}

} // namespace
