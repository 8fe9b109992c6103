// Whole programs through the real vesk on directories and file status: make,
// list, stat, rename and remove, the errors with the system's texts, odd
// names, the library path, and directory handles that cannot be used.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/programs/vasm_steps.h"
#include "tests/support/program.h"

namespace {

// Builds small programs as lists of steps, runs them, and compares the labelled output with
// expected texts and with the host's own view of the files. The free functions append steps to a
// vasm_steps object and hand back the names of program variables, so a handle from one step can
// feed a later one. The program's file operations happen only when it is run, so host-side
// preparation has to come before the run and host-side checks after it. The fixture owns a
// temporary directory per test, and program_each_mode bodies get a reset that replaces it, so
// paths must be built from dir inside the body.
class ProgramDir : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override { dir = pcd_temp_dir(); }
	void TearDown() override
	{
		// Permissions are restored first because a test may leave a directory at 0555, whose
		// entries an ordinary user could not delete.
		chmod_all();
		pcd_remove_tree(dir);
	}
	// The path is put in single quotes for the shell, so dir must not contain one. The result is
	// dropped on purpose, since a failing chmod is no test failure.
	void chmod_all() { (void)!system(("chmod -R u+rwx '" + dir + "' 2>/dev/null").c_str()); }

	// The lines of the run's output, each "label: result".
	std::map<std::string, std::string> run(const vasm_steps &p, program_result *result = nullptr)
	{
		program_result r = run_pcode_program(p.program());
		// A step that prints ERR still leaves status 0. The check is non-fatal, so the output is
		// parsed and the caller's own expectations are reported as well.
		EXPECT_EQ(r.status, 0) << r.err;
		// Results are looked up by label, so each show in one program needs a label of its own.
		std::map<std::string, std::string> lines = vasm_step_lines(r.out);
		if (result)
			*result = r;
		return lines;
	}
};

// Writes text into a new file named `name` relative to directory handle d.
void write_file(vasm_steps &p, const std::string &d, const std::string &name, const std::string &text)
{
	std::string h = p.var("unknown"), w2 = p.var("int32");
	std::string w = p.io(10, {h}, {d, p.text(name), p.num(8 | 0x10), p.num(0644)}, {});
	// The variable returned by the open step, w, goes into the call along with the handle h, so
	// the open has to be appended first.
	p.code += "  Call 2 1 3 fn(\"start\", write_all) 1 " + w + " 0 " + h + " 1 " + p.text(text) + " " + w2 + "\n";
	p.show("check", "write " + name, w2);
	// The handle is given up here, before later steps rename or remove the file.
	p.code += "  Free " + h + "\n";
}

std::string dir_action(vasm_steps &p, const std::string &d, const std::string &path, int action, std::vector<std::string> more = {})
{
	// Inputs are the handle, the path, then any extras, while the action is passed apart from
	// them. The callers use 1 to remove a file, 2 to remove a directory and 3 to make one, with
	// the mode as the extra: {d, path, 0755}.
	std::vector<std::string> ins = {d, p.text(path)};
	ins.insert(ins.end(), more.begin(), more.end());
	return p.io(38, {}, ins, {action});
}

std::string open_dir(vasm_steps &p, const std::string &d, const std::string &path)
{
	// The result goes into a variable rather than being shown, so a failed open has no output line
	// of its own; a test sees it through a later step that uses the handle.
	std::string r = p.var("unknown");
	p.io(28, {r}, {d, p.text(path), p.num(0)}, {});
	return r;
}

std::string dummy(vasm_steps &p)
{
	std::string d = p.var("unknown");
	// The handle is tied to no directory, so paths used with it have to be absolute.
	// RelativePathsAndDotDot uses the same operation with 2 in place of 5 to get the current
	// directory.
	p.io(26, {d}, {}, {5}, true, false);
	return d;
}

// Mask bits: file type, permissions, size, modification time.
constexpr int TYPE = 0x8, PERM = 0x10, SIZE = 0x400, MTIME = 0x4000;

std::string stat_of(vasm_steps &p, const std::string &d, const std::string &path, int mask)
{
	std::string a = p.var("unknown");
	p.io(33, {a}, {d, p.text(path), p.num(mask)}, {1});
	return a;
}

// One life of a directory: made, filled, listed, looked at, renamed within,
// emptied and removed; the name has a blank and a non-ASCII letter.
TEST_F(ProgramDir, MakeListStatRenameRemove)
{
	program_each_mode([&] {
		const std::string sub = "sub dir \xc3\xbc";
		vasm_steps p;
		p.start();
		std::string root = dummy(p);
		std::string top = "C:" + dir;
		p.show("check", "mkdir", dir_action(p, root, top + "/" + sub, 3, {p.num(0755)}));
		std::string d = open_dir(p, root, top + "/" + sub);
		write_file(p, d, "b2", "second");
		write_file(p, d, "B1", "first");
		write_file(p, d, "a", "alpha");
		std::string names = p.var("unknown");
		p.io(29, {names}, {d}, {});
		p.show("names", "list", names);
		p.show("ints", "stat a", stat_of(p, d, "a", TYPE | PERM | SIZE));
		// Asked for apart from the other fields because its value changes from run to run and
		// cannot be part of a fixed expected text.
		p.show("ints", "mtime a", stat_of(p, d, "a", MTIME));
		p.show("ints", "stat dir", stat_of(p, root, top + "/" + sub, TYPE | PERM));
		// a becomes c, then c replaces b2.
		p.show("check", "rename", p.io(39, {}, {d, p.text("c"), d, p.text("a")}, {10}));
		p.show("check", "replace", p.io(39, {}, {d, p.text("b2"), d, p.text("c")}, {10}));
		std::string names2 = p.var("unknown");
		p.io(29, {names2}, {d}, {});
		p.show("names", "list2", names2);
		// B1 and b2 are still inside, so this must fail and leave the directory usable for the
		// removals that follow.
		p.show("check", "rmdir full", dir_action(p, root, top + "/" + sub, 2));
		p.show("check", "rm B1", dir_action(p, d, "B1", 1));
		p.show("check", "rm b2", dir_action(p, d, "b2", 1));
		std::string names3 = p.var("unknown");
		p.io(29, {names3}, {d}, {});
		p.show("names", "list3", names3);
		p.show("check", "rmdir", dir_action(p, root, top + "/" + sub, 2));

		struct stat st;
		auto out = run(p);
		EXPECT_EQ(out["mkdir"], "ok");
		// Plain byte order, not creation order or alphabetical order without case: 'B' is 0x42,
		// 'a' 0x61 and 'b' 0x62, though b2 was written first.
		EXPECT_EQ(out["list"], "B1 a b2");
		// Type 1, permissions 438 (octal 0666) and 5 bytes for "alpha". The reported permissions
		// differ from the 0644 given at creation; likewise the directory made with 0755 reports
		// 511, octal 0777, under type 2.
		EXPECT_EQ(out["stat a"], "1 438 5");
		EXPECT_EQ(out["stat dir"], "2 511");
		EXPECT_EQ(out["rename"], "ok");
		EXPECT_EQ(out["replace"], "ok");
		EXPECT_EQ(out["list2"], "B1 b2");
		EXPECT_NE(out["rmdir full"].find("ERR Directory not empty"), std::string::npos) << out["rmdir full"];
		EXPECT_EQ(out["rm B1"], "ok");
		EXPECT_EQ(out["list3"], "");
		EXPECT_EQ(out["rmdir"], "ok");
		EXPECT_NE(stat((dir + "/" + sub).c_str(), &st), 0) << "the directory is still there";
		// The modification time is the host's, to the second (the record keeps
		// even seconds).
		long long mtime = atoll(out["mtime a"].c_str());
		EXPECT_GT(mtime, 0) << out["mtime a"];
		// Taken after the run, so it is an upper bound for the file's time. The program reports
		// microseconds, hence the division by 1000000; the lower bound allows ten minutes.
		time_t now = time(nullptr);
		EXPECT_LE(mtime / 1000000, (long long)now);
		EXPECT_GE(mtime / 1000000, (long long)now - 600);
	}, [&] { TearDown(); SetUp(); });
}

// A replacing rename leaves the source's contents under the target's name,
// and the host's own stat agrees with the program's times and sizes.
TEST_F(ProgramDir, RenameReplacesAndStatMatchesTheHost)
{
	program_each_mode([&] {
		// The lengths differ, 12 against 10, so the size alone shows whose contents survive the
		// rename.
		pcd_write_bytes(dir + "/old", "old contents", 12);
		pcd_write_bytes(dir + "/new", "0123456789", 10);
		vasm_steps p;
		p.start();
		std::string root = dummy(p);
		std::string top = "C:" + dir;
		p.show("ints", "stat", stat_of(p, root, top + "/new", SIZE | MTIME));
		// The target pair comes first and the source pair second: new is moved over old, so
		// afterwards old exists with 10 bytes and new is gone.
		p.show("check", "rename", p.io(39, {}, {root, p.text(top + "/old"), root, p.text(top + "/new")}, {10}));
		auto out = run(p);
		struct stat st;
		// A failed ASSERT returns only from this lambda, not from the whole test.
		ASSERT_EQ(stat((dir + "/old").c_str(), &st), 0);
		EXPECT_EQ(st.st_size, 10);
		EXPECT_NE(stat((dir + "/new").c_str(), &st), 0);
		EXPECT_EQ(out["rename"], "ok");
		long long size = 0, mtime = 0;
		ASSERT_EQ(sscanf(out["stat"].c_str(), "%lld %lld", &size, &mtime), 2) << out["stat"];
		EXPECT_EQ(size, 10);
		ASSERT_EQ(stat((dir + "/old").c_str(), &st), 0);
		// The time was read from new before the rename, which keeps a file's modification time, so
		// old now carries it. One second of slack covers the even-second record: a host time of
		// 101 may be reported as 100 or 102.
		EXPECT_LE(llabs(mtime / 1000000 - (long long)st.st_mtime), 1) << mtime << " " << st.st_mtime;
	}, [&] { TearDown(); SetUp(); });
}

// Failures are exceptions with the system's texts; the program goes on.
TEST_F(ProgramDir, ErrorsCarryTheSystemsTexts)
{
	program_each_mode([&] {
		pcd_write_bytes(dir + "/file", "x", 1);
		mkdir((dir + "/locked").c_str(), 0755);
		pcd_write_bytes(dir + "/locked/inside", "x", 1);
		// Root is not stopped by directory permissions, so the locked case is prepared and judged
		// differently for it.
		bool as_root = geteuid() == 0;
		if (!as_root)
			chmod((dir + "/locked").c_str(), 0555);
		vasm_steps p;
		p.start();
		std::string root = dummy(p);
		std::string top = "C:" + dir;
		p.show("ints", "stat missing", stat_of(p, root, top + "/missing", SIZE));
		std::string names = p.var("unknown");
		// The open_dir argument is evaluated before io is entered, so the open step lands in the
		// program ahead of the listing.
		p.io(29, {names}, {open_dir(p, root, top + "/file")}, {});
		p.show("names", "list file", names);
		p.show("check", "mkdir exists", dir_action(p, root, top + "/file", 3, {p.num(0755)}));
		p.show("check", "rm missing", dir_action(p, root, top + "/missing", 1));
		p.show("check", "rename missing", p.io(39, {}, {root, p.text(top + "/x"), root, p.text(top + "/missing")}, {10}));
		// Deleting a file needs write permission on its directory, not on the file, so the 0555 on
		// locked is what refuses this.
		p.show("check", "rm locked", dir_action(p, root, top + "/locked/inside", 1));
		p.show("check", "relative on dummy", dir_action(p, root, "file", 1));
		// This bit is outside the four mask constants and must be refused, whereas a mask of 0 is
		// accepted and gives an empty record.
		p.show("ints", "stat mask", stat_of(p, root, top + "/file", 0x10000));
		p.show("ints", "stat none", stat_of(p, root, top + "/file", 0));
		std::string path = p.var("unknown");
		p.io(30, {path}, {root}, {});
		p.show("text", "dummy path", path);
		p.show("check", "link", p.io(39, {}, {root, p.text(top + "/l"), root, p.text(top + "/file")}, {9}));
		std::string target = p.var("unknown");
		p.io(37, {target}, {root, p.text(top + "/file")}, {});
		p.show("text", "readlink", target);
		auto out = run(p);
		EXPECT_NE(out["stat missing"].find("ERR No such file or directory"), std::string::npos) << out["stat missing"];
		EXPECT_NE(out["list file"].find("ERR No such file or directory"), std::string::npos) << out["list file"];
		EXPECT_NE(out["mkdir exists"].find("ERR File exists"), std::string::npos) << out["mkdir exists"];
		EXPECT_NE(out["rm missing"].find("ERR No such file or directory"), std::string::npos) << out["rm missing"];
		EXPECT_NE(out["rename missing"].find("ERR No such file or directory"), std::string::npos) << out["rename missing"];
		if (as_root)
			EXPECT_EQ(out["rm locked"], "ok");
		else
			EXPECT_NE(out["rm locked"].find("ERR Permission denied"), std::string::npos) << out["rm locked"];
		EXPECT_NE(out["relative on dummy"].find("ERR Non-absolute path"), std::string::npos) << out["relative on dummy"];
		EXPECT_NE(out["stat mask"].find("ERR Invalid operation"), std::string::npos) << out["stat mask"];
		EXPECT_EQ(out["stat none"], "");
		EXPECT_NE(out["dummy path"].find("ERR Invalid operation"), std::string::npos) << out["dummy path"];
		EXPECT_NE(out["link"].find("ERR Operation not supported"), std::string::npos) << out["link"];
		EXPECT_NE(out["readlink"].find("ERR Operation not supported"), std::string::npos) << out["readlink"];
	}, [&] { TearDown(); SetUp(); });
}

// Relative paths, "..", and the current directory's handle behave as on the host.
TEST_F(ProgramDir, RelativePathsAndDotDot)
{
	mkdir((dir + "/a").c_str(), 0755);
	mkdir((dir + "/b").c_str(), 0755);
	pcd_write_bytes(dir + "/b/f", "123", 3);
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	// The program has to run while this is the current directory, because its handle for "here" is
	// taken from it.
	ASSERT_EQ(chdir((dir + "/a").c_str()), 0);
	vasm_steps p;
	p.start();
	std::string here = p.var("unknown");
	p.io(26, {here}, {}, {2}, true, false);
	p.show("ints", "stat", stat_of(p, here, "../b/f", SIZE));
	std::string up = open_dir(p, here, "..");
	std::string names = p.var("unknown");
	p.io(29, {names}, {up}, {});
	p.show("names", "list", names);
	std::string path = p.var("unknown");
	p.io(30, {path}, {here}, {});
	p.show("text", "path", path);
	auto out = run(p);
	// Restored before the expectations and before TearDown, which deletes the directory the
	// process would otherwise be standing in.
	ASSERT_EQ(chdir(cwd), 0);
	EXPECT_EQ(out["stat"], "3");
	EXPECT_EQ(out["list"], "a b");
	std::string want = "C:" + dir + "/a";
	// The program reports its path with backslashes throughout, so C:/tmp/x/a is expected as
	// C:\tmp\x\a.
	for (char &c : want)
		if (c == '/')
			c = '\\';
	EXPECT_EQ(out["path"], want);
}

// The library path: the builtin directory's "stdlib" and "fw", the absolute
// pieces of VESK_LIBPATH in order, and the root.
TEST_F(ProgramDir, LibraryPath)
{
	vasm_steps p;
	p.start();
	std::string a = p.var("unknown");
	p.io(27, {a}, {}, {}, false, false);
	p.show("text", "libpath", a);
	program_options o;
	// Of the four pieces, the relative one and the empty one must be dropped. The two absolute
	// ones keep their own slashes, unlike the path reported for a directory handle.
	o.env = {"VESK_LIBPATH=rel/dir;;C:\\abs\\one;C:/abs/two"};
	program_result r = run_pcode_program(p.program(), o);
	ASSERT_EQ(r.status, 0) << r.err;
	size_t at = r.out.find("libpath: ");
	ASSERT_NE(at, std::string::npos) << r.out;
	// 9 is the length of "libpath: ". The value is taken to the end of the output rather than
	// split into lines, so this has to be the last thing printed.
	std::string v = r.out.substr(at + 9);
	v.resize(v.size() - 1); // the newline
	std::vector<std::string> parts;
	std::string cur;
	for (char c : v) {
		// An entry is stored only when its NUL arrives, so "a\0b\0" gives two parts and leaves cur
		// empty; text after the last NUL would stay in cur.
		if (!c) {
			parts.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	EXPECT_EQ(cur, "") << "the last entry has its NUL";
	// Two builtin entries, two from the environment and the root. It is fatal because the lines
	// below index all five.
	ASSERT_EQ(parts.size(), 5u) << v;
	EXPECT_EQ(parts[0].substr(parts[0].size() - 7), "/stdlib");
	EXPECT_EQ(parts[1].substr(parts[1].size() - 3), "/fw");
	// With the suffixes of 7 and 3 characters cut off, both entries must name the same builtin
	// directory, wherever that is on the machine.
	EXPECT_EQ(parts[0].substr(0, parts[0].size() - 7), parts[1].substr(0, parts[1].size() - 3));
	EXPECT_EQ(parts[2], "C:\\abs\\one");
	EXPECT_EQ(parts[3], "C:/abs/two");
	EXPECT_EQ(parts[4], "C:\\");
}

}
