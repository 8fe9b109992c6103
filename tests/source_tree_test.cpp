// Rules of the source tree that the compiler cannot see: the README's map
// names every runtime file, and the layer check catches every spelling of an
// upward include.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p)
{
	std::ifstream f(p);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The runtime's folders, as cmake/layers.cmake lists them.
std::vector<std::string> layers()
{
	std::smatch m;
	std::string text = slurp(fs::path(VESK_SOURCE_DIR) / "cmake/layers.cmake");
	EXPECT_TRUE(std::regex_search(text, m, std::regex("set\\(VESK_LAYERS ([a-z0-9 ]+)\\)")));
	std::vector<std::string> v;
	std::istringstream in(m[1].str());
	for (std::string w; in >> w;)
		v.push_back(w);
	return v;
}

// The sources of a folder: git's tracked files where the tree is a work tree,
// else what the folder holds.
std::vector<std::string> sources(const std::string &dir)
{
	std::vector<std::string> v;
	std::string cmd = "git -C '" VESK_SOURCE_DIR "' ls-files -- '" + dir + "' 2>/dev/null";
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char line[4096];
		while (fgets(line, sizeof line, p)) {
			std::string s(line);
			s.erase(s.find_last_not_of('\n') + 1);
			v.push_back(s);
		}
		if (pclose(p) != 0)
			v.clear();
	}
	if (v.empty())
		for (const auto &e : fs::directory_iterator(fs::path(VESK_SOURCE_DIR) / dir))
			v.push_back(dir + "/" + e.path().filename().string());
	std::vector<std::string> code;
	for (const std::string &s : v)
		if (s.find('/', dir.size() + 1) == std::string::npos && std::regex_search(s, std::regex("\\.(h|cpp|S)$")))
			code.push_back(s);
	return code;
}

// The files the map names: under a heading "### `dir/`", the backquoted
// names of each item before its colon.
std::set<std::string> mapped()
{
	std::set<std::string> names;
	std::istringstream in(slurp(fs::path(VESK_SOURCE_DIR) / "README.md"));
	std::string dir;
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		if (std::regex_search(line, m, std::regex("^### `([a-z0-9_]+)/`"))) {
			dir = m[1];
			continue;
		}
		if (line.rfind("#", 0) == 0)
			dir.clear();
		if (dir.empty() || line.rfind("- ", 0) != 0)
			continue;
		bool quoted = false;
		std::string name;
		for (char c : line.substr(2)) {
			if (c == '`') {
				if (quoted)
					names.insert(dir + "/" + name);
				quoted = !quoted;
				name.clear();
			} else if (quoted) {
				name += c;
			} else if (c == ':') {
				break;
			}
		}
	}
	return names;
}

int run_check_layers(const fs::path &root)
{
	std::string cmd = std::string("'" VESK_CMAKE "' -DSOURCE_DIR='") + root.string() + "' -P '" + root.string() +
			  "/cmake/check_layers.cmake' >/dev/null 2>&1";
	int st = system(cmd.c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}

TEST(SourceTree, ReadmeMapNamesEveryRuntimeFile)
{
	std::set<std::string> map = mapped();
	ASSERT_FALSE(map.empty());
	size_t seen = 0;
	for (const std::string &dir : layers()) {
		// The pcode assembler is no part of the runtime: the map names its
		// files in one line, with the other folders.
		if (dir == "tools")
			continue;
		for (const std::string &f : sources(dir)) {
			seen++;
			EXPECT_TRUE(map.count(f)) << f << " is missing from the map in README.md";
		}
	}
	EXPECT_GT(seen, 100u);
}

// A folder's file includes a header by each spelling; the check must fail the
// upward ones however they are written, and pass the rest.
TEST(SourceTree, LayerCheckCatchesEverySpelling)
{
	const struct {
		const char *file, *include;
		bool upward;
	} cases[] = {
		{"data/x.h", "\"codegen/codegen.h\"", true},
		{"data/x.h", "\"../codegen/codegen.h\"", true},
		{"data/x.h", "<codegen/codegen.h>", true},
		{"data/x.cpp", "\"../data/layout.h\"", true},
		{"exec/x.cpp", "\"base/vesk_hooks.h\"", true},
		{"data/x.h", "\"os/os.h\"", false},
		{"codegen/x.cpp", "<data/data.h>", false},
		{"data/x.h", "<sys/mman.h>", false},
		{"data/x.h", "\"layout.h\"", false},
	};
	fs::path root = fs::temp_directory_path() / ("vesk-layers-" + std::to_string(getpid()));
	fs::remove_all(root);
	fs::create_directories(root / "cmake");
	for (const char *f : {"layers.cmake", "check_layers.cmake"})
		fs::copy_file(fs::path(VESK_SOURCE_DIR) / "cmake" / f, root / "cmake" / f);
	for (const std::string &dir : layers())
		fs::create_directories(root / dir);
	for (const auto &c : cases) {
		std::ofstream(root / c.file) << "#include " << c.include << "\n";
		EXPECT_EQ(run_check_layers(root) != 0, c.upward) << c.file << ": #include " << c.include;
		fs::remove(root / c.file);
	}
	fs::remove_all(root);
	EXPECT_EQ(run_check_layers(VESK_SOURCE_DIR), 0) << "the tree itself";
}
