// Whole programs with the cache of compiled programs: a run writes its cache
// files, the next run loads them; memoised calls; what makes a file stale;
// damaged, foreign and concurrently written files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "load/save.h"
#include "tests/programs/program_sources.h"
#include "tests/support/program.h"

namespace {

// The example's start module (it prints fib("fib", 0) of its argument) with
// another module "fib".
std::string with_fib_module(const std::string &main_call, const std::string &fib_module)
{
	std::string s = fib_example_with(fib_module);
	size_t c = s.find("Call 2 1 1 fn(\"fib\", 0) 1 n f");
	s.replace(c, strlen("Call 2 1 1 fn(\"fib\", 0) 1 n f"), main_call);
	return s;
}

// fib modulo 1000000007 with the given call mode for its two calls.
std::string memo_fib(int mode)
{
	fib_shape f;
	f.first = f.second = mode;
	f.tail = "  BinaryConstOp modulo r 0 r int(1000000007)\n";
	return fib_example_of(f);
}

// The program s (with the example's start module) taking n from its argument
// `index`: the first argument names the program's file.
std::string from_argument(std::string s, int index)
{
	size_t z = s.find("Load_Const zero int(0)");
	s.replace(z, strlen("Load_Const zero int(0)"), "Load_Const zero int(" + std::to_string(index) + ")");
	return s;
}

// The start module calls slow(n) = 6 n through a saved call, n being its
// argument `index`; slow writes "computing" to standard error each time it runs.
std::string saved_slow(int index = 0, const std::string &calls = "Call 8 1 1 fn(\"fib\", 0) 1 n f")
{
	std::string s = with_fib_module(calls,
			       "module \"fib\"\nfunction slow\n  arg n int\n  var w0 int32\n  var w1 int32\n  var w2 int32\n  var hn int\n"
			       "  var err unknown\n  var msg unknown\n  var r int\n  Args n\n  Load_Const w0 \"\"\n  Load_Const hn int(2)\n"
			       "  Io 5 2 2 0 w1 err w0 hn\n  Array_String msg \"computing\\n\"\n"
			       "  Call 2 1 3 fn(\"start\", write_all) 1 w1 1 err 1 msg w2\n  Free w2\n"
			       "  BinaryConstOp multiply r 0 n int(6)\n  Return 1 r\nend\n"
			       "function twice\n  arg n int\n  var r int\n  Args n\n  Call 7 1 1 fn(\"fib\", 0) 1 n r\n  Return 1 r\nend\n");
	size_t v = s.find("  var f int\n");
	s.replace(v, strlen("  var f int\n"), "  var f int\n  var g int\n");
	return from_argument(s, index);
}

struct file_id {
	ino_t ino = 0;
	bool exists = false;
	bool operator==(const file_id &o) const { return ino == o.ino && exists == o.exists; }
};

// One assembled builtin.pcd with vesk beside it and a private TEMP.
struct cached_program {
	std::string dir, exe, temp;
	bool ready = false;
	bool compiled = false;	// else interpreted (--chicken=cg)
	long long file_size_limit = -1;	// bytes, for the runs (-1: none of ours)

	explicit cached_program(const std::string &source)
	{
		std::vector<uint8_t> image;
		std::string err;
		if (!asm_assemble({{"test.vasm", source}}, asm_options(), image, err)) {
			ADD_FAILURE() << err;
			return;
		}
		dir = pcd_temp_dir();
		pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
		exe = dir + "/vesk";
		temp = dir + "/tmp";
		ready = program_link_or_copy(VESK_BINARY, exe) && !mkdir(temp.c_str(), 0700);
		EXPECT_TRUE(ready);
	}
	~cached_program()
	{
		if (!dir.empty())
			pcd_remove_tree(dir);
	}

	program_result run(std::vector<std::string> args, std::vector<std::string> env = {}) const
	{
		std::vector<std::string> argv = {exe};
		if (!compiled)
			argv.push_back("--chicken=cg");
		argv.insert(argv.end(), args.begin(), args.end());
		program_options o;
		o.env = {"TEMP=" + temp};
		o.env.insert(o.env.end(), env.begin(), env.end());
		o.file_size_limit = file_size_limit;
		return program_exec(argv, o);
	}
	std::string cache() const { return temp + "/vesk"; }
	// The cache directory's key, and a file image signed with it as a run would.
	std::vector<uint8_t> key() const
	{
		std::ifstream f(cache() + "/key", std::ios::binary);
		std::vector<uint8_t> k((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		EXPECT_EQ(k.size(), (size_t)CACHE_KEY_SIZE);
		k.resize(CACHE_KEY_SIZE);
		return k;
	}
	void sign(std::vector<uint8_t> &image) const { u_save_store_check_value(image.data(), image.size(), key().data()); }
	uint32_t check_value(const std::vector<uint8_t> &image) const { return u_save_check_value(image.data(), image.size(), key().data()); }
	std::string file(const std::string &name) const { return cache() + "/" + name; }
	// The names of the files a run without options writes: interpreted
	// runs keep their own (option flag 1).
	std::string compiler() const { return compiled ? "compiler.c00" : "compiler.c01"; }
	std::string saved(const std::string &program) const { return program + (compiled ? ".s00" : ".s01"); }
	file_id id(const std::string &name) const
	{
		struct stat st;
		file_id f;
		if (!stat(file(name).c_str(), &st)) {
			f.ino = st.st_ino;
			f.exists = true;
		}
		return f;
	}
	// The names in the cache directory but its key's.
	std::vector<std::string> names() const
	{
		std::vector<std::string> r;
		DIR *d = opendir(cache().c_str());
		if (!d)
			return r;
		while (struct dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "key"))
				r.push_back(e->d_name);
		closedir(d);
		std::sort(r.begin(), r.end());
		return r;
	}
};

std::vector<uint8_t> read_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_bytes_keep_mode(const std::string &path, const std::vector<uint8_t> &b)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write((const char *)b.data(), (std::streamsize)b.size());
}

uint32_t u32(const std::vector<uint8_t> &b, size_t at)
{
	uint32_t v;
	memcpy(&v, b.data() + at, 4);
	return v;
}

// The check value is the low half of SipHash-2-4 under the key of the image
// with the four bytes that hold it taken as zero: known answers (from another
// implementation) for images of bytes 7i + 3 under the key 0, 1, ..., 15.
TEST(ProgramCache, CheckValueIsTheKeyedHashOfTheImage)
{
	const struct {
		size_t size;
		uint32_t value;
	} known[] = {
		{124, 0xD839E9B0}, {125, 0x06F230FF}, {127, 0x5EF3C26C}, {130, 0x46A10ACA}, {1003, 0x7B0975C6}, {4096, 0x433B0C10},
	};
	unsigned char key[CACHE_KEY_SIZE];
	for (unsigned i = 0; i < sizeof key; i++)
		key[i] = (unsigned char)i;
	for (const auto &k : known) {
		std::vector<uint8_t> b(k.size);
		for (size_t i = 0; i < k.size; i++)
			b[i] = (uint8_t)(7 * i + 3);
		EXPECT_EQ(u_save_check_value(b.data(), b.size(), key), k.value) << k.size;
		u_save_store_check_value(b.data(), b.size(), key);
		size_t high = k.size - 124 + 5;
		EXPECT_EQ((uint32_t)(b[k.size - 2] | b[k.size - 1] << 8 | b[high] << 16 | b[high + 1] << 24), k.value) << k.size;
		key[0] ^= 1;
		EXPECT_NE(u_save_check_value(b.data(), b.size(), key), k.value) << k.size;
		key[0] ^= 1;
	}
}

TEST(ProgramCache, SecondRunLoadsTheFilesAndTranslatesNothing)
{
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	program_result r1 = p.run({"25"});
	ASSERT_EQ(r1.status, 0) << r1.err;
	EXPECT_EQ(r1.out, "75025\n");
	// The functions of builtin.pcd without specialisation go to the compiler's file.
	ASSERT_EQ(p.names(), std::vector<std::string>{p.compiler()});
	struct stat st;
	ASSERT_EQ(stat(p.cache().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	ASSERT_EQ(stat(p.file(p.compiler()).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// The key of the check values: made by the first run that wrote a file.
	ASSERT_EQ(stat(p.file("key").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_size, CACHE_KEY_SIZE);
	file_id first = p.id(p.compiler());
	file_id key = p.id("key");

	// A run that translates a function the file lacks would rewrite it.
	for (int i = 0; i < 2; i++) {
		program_result r2 = p.run({"25"});
		ASSERT_EQ(r2.status, 0) << r2.err;
		EXPECT_EQ(r2.out, r1.out);
		EXPECT_EQ(r2.err, "");
		EXPECT_EQ(p.id(p.compiler()), first);
		EXPECT_EQ(p.id("key"), key);
	}
}

// Interpreted and compiled runs keep files of their own: a run of one mode
// leaves the other's as it is, so runs alternating between the modes load
// their files instead of translating everything again.
TEST(ProgramCache, AlternatingModesKeepTheirFiles)
{
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	auto run = [&](bool compiled) {
		p.compiled = compiled;
		program_result r = p.run({"25"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "75025\n");
		EXPECT_EQ(r.err, "");
		return p.id(p.compiler());
	};
	file_id interpreted = run(false);
	file_id compiled = run(true);
	ASSERT_TRUE(interpreted.exists && compiled.exists);
	EXPECT_EQ(p.names(), (std::vector<std::string>{"compiler.c00", "compiler.c01"}));
	EXPECT_EQ(run(false), interpreted) << "the compiled run replaced the interpreted run's file";
	p.compiled = true;
	EXPECT_TRUE(p.id(p.compiler()).exists);
}

// Interpreted calls of functions built from the file: each run makes the
// callee caches afresh (they live in memory only), and the runs that
// translate nothing, taking every function from the file, agree with the
// run that wrote it, strict and with sparks on eight threads.
TEST(ProgramCache, InterpretedCallsOfFunctionsFromTheFile)
{
	for (int mode : {2, 3}) {
		cached_program p(memo_fib(mode));
		ASSERT_TRUE(p.ready);
		program_result r1 = p.run({"--threads=8", "22"});
		ASSERT_EQ(r1.status, 0) << mode << r1.err;
		EXPECT_EQ(r1.out, "17711\n") << mode;
		file_id first = p.id(p.compiler());
		ASSERT_TRUE(first.exists) << mode;
		for (int i = 0; i < 2; i++) {
			program_result r2 = p.run({"--threads=8", "22"});
			ASSERT_EQ(r2.status, 0) << mode << r2.err;
			EXPECT_EQ(r2.out, r1.out) << mode;
			EXPECT_EQ(p.id(p.compiler()), first) << mode;
		}
		// Another thread count may write the file again; the result stays.
		program_result r3 = p.run({"--threads=1", "22"});
		ASSERT_EQ(r3.status, 0) << mode << r3.err;
		EXPECT_EQ(r3.out, r1.out) << mode;
	}
}

// Functions compiled in one run keep their machine code in the file; the next
// run enters that code without compiling and leaves the file as it is.
TEST(ProgramCache, MachineCodeIsSavedAndRunFromTheFile)
{
	cached_program p(memo_fib(2));
	ASSERT_TRUE(p.ready);
	p.compiled = true;
	program_result r1 = p.run({"20"});
	ASSERT_EQ(r1.status, 0) << r1.err;
	EXPECT_EQ(r1.out, "6765\n");
	std::vector<uint8_t> b = read_bytes(p.file(p.compiler()));
	ASSERT_GT(b.size(), 124u);
	size_t t = b.size() - 88;
	uint32_t fds = u32(b, t), n = u32(b, t + 4), exec = u32(b, t + 24);
	EXPECT_EQ(b[t + 59], 0);		// chicken: nothing
	unsigned with_code = 0;
	for (uint32_t i = 0; i < n; i++) {
		size_t d = fds + 72 * i;
		uint32_t mc = u32(b, d + 36), start = u32(b, d + 40), size = u32(b, d + 44);
		if (!size)
			continue;
		with_code++;
		EXPECT_LE((uint64_t)mc + size, exec);
		EXPECT_LT(start, size);
		uint32_t entries = u32(b, d + 48), n_entries = u32(b, d + 52);
		EXPECT_GT(n_entries, 0u);
		for (uint32_t k = 0; k < n_entries; k++)
			EXPECT_LT(u32(b, entries + 4 * k), size);
	}
	EXPECT_GE(with_code, 2u);	// at least main and fib
	// Compilation runs beside the program, so a short run may end before a
	// function reached late has its code: runs add code until every function
	// the program reaches has some, and from then on the file stays as it is.
	file_id first = p.id(p.compiler());
	bool settled = false;
	for (int i = 0; i < 4 && !settled; i++) {
		program_result r2 = p.run({"20"});
		ASSERT_EQ(r2.status, 0) << r2.err;
		EXPECT_EQ(r2.out, r1.out);
		EXPECT_EQ(r2.err, "");
		file_id next = p.id(p.compiler());
		settled = next == first;
		first = next;
	}
	EXPECT_TRUE(settled) << "every run rewrote the cache file";
	// The interpreted run of the same file agrees.
	p.compiled = false;
	program_result r3 = p.run({"20"});
	EXPECT_EQ(r3.status, 0) << r3.err;
	EXPECT_EQ(r3.out, r1.out);
}

TEST(ProgramCache, TrailerAndImageLayout)
{
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	ASSERT_EQ(p.run({"--threads=3", "10"}).status, 0);
	std::vector<uint8_t> b = read_bytes(p.file(p.compiler()));
	ASSERT_GT(b.size(), 124u);
	size_t t = b.size() - 88, h = t - 36;
	// The trailer's saved-block header: the check value's high half lies in the padding.
	const uint32_t header[] = {0xFFFFFFFF, 16, 124, 5, 36, 44, 52, 64, 72};
	for (unsigned i = 0; i < 9; i++)
		EXPECT_EQ(i == 1 ? u32(b, h + 4) & 0xff : u32(b, h + 4 * i), header[i]) << i;
	EXPECT_EQ(u32(b, t + 36), 0u);		// base
	EXPECT_EQ(u32(b, t + 40), 512u);
	EXPECT_EQ(u32(b, t + 44), 3u);		// --threads
	EXPECT_EQ(b[t + 52], 0);
	EXPECT_EQ(b[t + 59], 1);		// chicken: cg
	uint32_t B = u32(b, t + 24);
	EXPECT_EQ(B % 512, 0u);
	EXPECT_LT(B, h);
	std::string stamp((const char *)&b[t + 60], 25);
	EXPECT_EQ(stamp.substr(0, 5), "VESK ");
	EXPECT_EQ(b[t + 85], 0);
	EXPECT_EQ(p.check_value(b), (uint32_t)(b[t + 86] | b[t + 87] << 8 | b[h + 5] << 16 | b[h + 6] << 24));
	// Every function descriptor names blocks inside the file.
	uint32_t fds = u32(b, t), n = u32(b, t + 4);
	ASSERT_GT(n, 0u);
	for (uint32_t i = 0; i < n; i++) {
		size_t d = fds + 72 * i;
		EXPECT_LT(u32(b, d), h);		// internal code
		EXPECT_GT(u32(b, d + 4), 0u);		// code words
		EXPECT_EQ(u32(b, d + 44), 0u);		// no machine code yet
		EXPECT_EQ(u32(b, d + 60), 0u);
	}
}

TEST(ProgramCache, MemoisedFibonacciFinishesAtOnce)
{
	// Without memoising, fib(80) makes about 10^16 calls.
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	for (const char *threads : {"--threads=1", "--threads=4"}) {
		program_result r = p.run({"--nosave", threads, "80"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "184550589\n");
	}
}

TEST(ProgramCache, SavedResultsComeBackFromTheFile)
{
	cached_program p(saved_slow());
	ASSERT_TRUE(p.ready);
	program_result r1 = p.run({"7"});
	ASSERT_EQ(r1.status, 0) << r1.err;
	EXPECT_EQ(r1.out, "42\n");
	EXPECT_EQ(r1.err, "computing\n");
	// The saved result goes to the program's file, named after the program.
	EXPECT_EQ(p.names(), (std::vector<std::string>{p.saved("7"), p.compiler()}));
	file_id f = p.id(p.saved("7"));
	program_result r2 = p.run({"7"});
	ASSERT_EQ(r2.status, 0) << r2.err;
	EXPECT_EQ(r2.out, "42\n");
	EXPECT_EQ(r2.err, "");		// slow did not run
	EXPECT_EQ(p.id(p.saved("7")), f);
	// --nosave neither loads nor writes.
	program_result r3 = p.run({"--nosave", "7"});
	EXPECT_EQ(r3.err, "computing\n");
	EXPECT_EQ(p.id(p.saved("7")), f);
}

// The start module saves slow(n), a value that make builds from r = 6 n (and
// slow writes "computing" to standard error each time it runs), then prints
// number(that value), which takes 6 n back out of it.
std::string saved_value(const std::string &locals, const std::string &make, const std::string &number)
{
	std::string s = with_fib_module("Call 8 1 1 fn(\"fib\", 0) 1 n s\n  Call 2 1 1 fn(\"fib\", 1) 1 s f",
		"module \"fib\"\nfunction slow\n  arg n int\n  var w0 int32\n  var w1 int32\n  var w2 int32\n  var hn int\n"
		"  var err unknown\n  var msg unknown\n  var r int\n" + locals + "  Args n\n  Load_Const w0 \"\"\n  Load_Const hn int(2)\n"
		"  Io 5 2 2 0 w1 err w0 hn\n  Array_String msg \"computing\\n\"\n"
		"  Call 2 1 3 fn(\"start\", write_all) 1 w1 1 err 1 msg w2\n  Free w2\n"
		"  BinaryConstOp multiply r 0 n int(6)\n" + make + "end\n"
		"function number\n" + number + "end\n"
		"record box\n  var a int\n  Record_Entry a -1 0\nend\n");
	size_t v = s.find("  var f int\n");
	s.replace(v, strlen("  var f int\n"), "  var f int\n  var s unknown\n");
	return s;
}

// A record (of one int field) holding 6 n as the saved value.
std::string saved_record()
{
	return saved_value("  type B record fn(\"fib\", 2)\n  var v B\n", "  Record_Create v 1 0 r\n  Return 1 v\n",
			   "  type B record fn(\"fib\", 2)\n  arg v B\n  var r int\n  Args v\n  RecordLoad r 0 v 0\n  Free v\n  Return 1 r\n");
}

// An array of one flat record (of the record's one int field) holding 6 n as
// the saved value.
std::string saved_flat_records()
{
	const std::string types = "  type B record fn(\"fib\", 2)\n  type F flat_record B int\n";
	return saved_value(types + "  var x F\n  var one int\n  var v unknown\n",
			   "  Record_Create x 1 0 r\n  Load_Const one int(1)\n  Array_Fill v 0 x one\n  Return 1 v\n",
			   types + "  arg v unknown\n  var x F\n  var i int\n  var r int\n  Args v\n  Load_Const i int(0)\n"
				   "  Array_Load x 0 v i\n  RecordLoad r 0 x 0\n  Free v\n  Return 1 r\n");
}

// 2^(600 n) as the saved value, a long integer of 132 limbs for n = 7: prints
// its highest bit.
std::string saved_long_integer()
{
	return saved_value("  var one int\n  var k int\n  var v int\n",
			   "  Load_Const one int(1)\n  BinaryConstOp multiply k 0 r int(100)\n  BinaryOp shl v 0 one 0 k\n  Return 1 v\n",
			   "  arg v int\n  var r int\n  Args v\n  UnaryOp bsr r 0 v\n  Return 1 r\n");
}

// An array of 2^(6 n) equal elements as the saved value, its length a long
// integer: prints the length's highest bit.
std::string saved_long_length()
{
	return saved_value("  var one int\n  var k int\n  var x int32\n  var v unknown\n",
			   "  Load_Const one int(1)\n  BinaryOp shl k 0 one 0 r\n  Load_Const x int(5)\n  Array_Fill v 8 x k\n  Return 1 v\n",
			   "  arg v unknown\n  var n int\n  var r int\n  Args v\n  Array_Len n v 0\n  UnaryOp bsr r 0 n\n  Free v\n  Return 1 r\n");
}

// Under a file size limit that a cache file outgrows, writing it fails and
// costs nothing: each run ends with its own result and status, and no
// temporary file stays behind. (The saved result, a long integer of 20000 r
// bits, makes the program's file outgrow a limit far above what an emulator
// writes of its own.)
TEST(ProgramCache, FileSizeLimitCostsNothing)
{
	for (bool compiled : {false, true}) {
		cached_program p(saved_value("  var one int\n  var k int\n  var v int\n",
					     "  Load_Const one int(1)\n  BinaryConstOp multiply k 0 r int(20000)\n  BinaryOp shl v 0 one 0 k\n  Return 1 v\n",
					     "  arg v int\n  var r int\n  Args v\n  UnaryOp bsr r 0 v\n  Return 1 r\n"));
		ASSERT_TRUE(p.ready);
		p.compiled = compiled;
		p.file_size_limit = 64 << 10;
		for (int i = 0; i < 2; i++) {
			program_result r = p.run({"7"});
			EXPECT_EQ(r.status, 0) << (compiled ? "compiled" : "interpreted") << ": " << r.err;
			EXPECT_EQ(r.out, "840000\n");
			EXPECT_EQ(r.err, "computing\n");
		}
		EXPECT_EQ(p.names(), std::vector<std::string>{p.compiler()}) << (compiled ? "compiled" : "interpreted");
	}
}

// Saved results of each kind come back from the file in both modes: the
// check of a loaded file reads the types of arrays and records in the image.
TEST(ProgramCache, SavedValuesOfEveryKindComeBack)
{
	const struct {
		const char *kind;
		std::string source;
		const char *out = "42\n";
	} rows[] = {
		{"int", saved_value("", "  Return 1 r\n", "  arg v int\n  Args v\n  Return 1 v\n")},
		{"text", saved_value("", "  Call 2 1 1 fn(\"start\", decimal) 1 r msg\n  Return 1 msg\n",
				     "  arg v unknown\n  var r int\n  Args v\n  Call 2 1 1 fn(\"start\", parse) 1 v r\n  Return 1 r\n")},
		{"record", saved_record()},
		{"flat records", saved_flat_records()},
		{"long integer", saved_long_integer(), "4200\n"},
		{"long array length", saved_long_length()},
	};
	for (const auto &row : rows) {
		for (bool compiled : {false, true}) {
			cached_program p(row.source);
			ASSERT_TRUE(p.ready);
			p.compiled = compiled;
			std::string what = std::string(row.kind) + (compiled ? ", compiled" : ", interpreted");
			for (int i = 0; i < 2; i++) {
				program_result r = p.run({"7"});
				EXPECT_EQ(r.status, 0) << what << ": " << r.err;
				EXPECT_EQ(r.out, row.out) << what;
				EXPECT_EQ(r.err, i ? "" : "computing\n") << what << ", run " << i;
			}
		}
	}
}

TEST(ProgramCache, FileNamesFollowTheOptions)
{
	// The number comes from the second argument: the first names the program.
	cached_program p(saved_slow(1));
	ASSERT_TRUE(p.ready);
	const struct {
		std::vector<std::string> args;
		std::vector<std::string> files;
		bool compiled = false;
	} rows[] = {
		{{"--strict-calls", "p", "7"}, {"compiler.c05", "p.s05"}},
		{{"--verify", "p", "7"}, {"compiler.c09", "p.s09"}},
		{{"--noinline", "--profile=function", "p", "7"}, {"compiler.c31", "p.s31"}},
		{{"X.VESK", "7"}, {"X.s01", "compiler.c01"}},
		{{".vesk", "7"}, {".vesk.s01", "compiler.c01"}},
		{{"dir/a.vesk", "7"}, {"a.s01", "compiler.c01"}},
		{{"p", "7"}, {"compiler.c00", "p.s00"}, true},
		{{"--strict-calls", "p", "7"}, {"compiler.c04", "p.s04"}, true},
	};
	for (auto &row : rows) {
		pcd_remove_tree(p.cache());
		p.compiled = row.compiled;
		program_result r = p.run(row.args);
		EXPECT_NE(r.status, -1) << r.err;
		std::vector<std::string> names = p.names();
		EXPECT_EQ(names, row.files) << row.args[0];
	}
	// A non-empty verify text turns the cache off.
	pcd_remove_tree(p.cache());
	p.compiled = false;
	p.run({"--verify=x", "p", "7"});
	EXPECT_TRUE(p.names().empty());
}

// Each change makes the next run ignore the file and write a new one.
TEST(ProgramCache, StaleFilesAreIgnoredAndRewritten)
{
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	auto fresh = [&](const std::vector<std::string> &args) {
		program_result r = p.run(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "55\n");
		return p.id(p.compiler());
	};
	file_id a = fresh({"10"});
	EXPECT_EQ(fresh({"10"}), a);
	// The key options of the trailer.
	file_id b = fresh({"--threads=5", "10"});
	EXPECT_NE(b, a);
	file_id c = fresh({"--threads=5", "--chicken=cg-ra", "10"});
	EXPECT_NE(c, b);
	EXPECT_EQ(fresh({"--threads=5", "--chicken=cg-ra", "10"}), c);
	// Another runtime build: another build stamp.
	std::vector<uint8_t> bytes = read_bytes(p.file(p.compiler()));
	bytes[bytes.size() - 88 + 70] ^= 1;
	p.sign(bytes);
	write_bytes_keep_mode(p.file(p.compiler()), bytes);
	file_id d = fresh({"--threads=5", "--chicken=cg-ra", "10"});
	EXPECT_NE(d, c);
	EXPECT_EQ(fresh({"--threads=5", "--chicken=cg-ra", "10"}), d);
	// Another CPU feature word.
	bytes = read_bytes(p.file(p.compiler()));
	bytes[bytes.size() - 88 + 48] ^= 0x80;
	p.sign(bytes);
	write_bytes_keep_mode(p.file(p.compiler()), bytes);
	file_id e = fresh({"--threads=5", "--chicken=cg-ra", "10"});
	EXPECT_NE(e, d);
	// A changed dependency: builtin.pcd gets another modification time.
	struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, (p.dir + "/builtin.pcd").c_str(), times, 0), 0);
	file_id f = fresh({"--threads=5", "--chicken=cg-ra", "10"});
	EXPECT_NE(f, e);
	EXPECT_EQ(fresh({"--threads=5", "--chicken=cg-ra", "10"}), f);
}

// The compiler's file lost while the program's stays: the next run writes it
// again, and the runs after use it (it depends on builtin.pcd as ever).
TEST(ProgramCache, CompilersFileLostAloneIsWrittenAndUsedAgain)
{
	for (bool compiled : {false, true}) {
		cached_program p(saved_slow());
		ASSERT_TRUE(p.ready);
		p.compiled = compiled;
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(p.run({"7"}).status, 0);
		ASSERT_EQ(unlink(p.file(p.compiler()).c_str()), 0);
		// Compilation runs beside the program: a run may still add machine code.
		file_id last;
		bool settled = false;
		for (int i = 0; i < 5 && !settled; i++) {
			program_result r = p.run({"7"});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.out, "42\n");
			file_id now = p.id(p.compiler());
			settled = now.exists && now == last;
			last = now;
		}
		EXPECT_TRUE(settled) << (compiled ? "compiled" : "interpreted") << ": every run wrote the compiler's file again";
	}
}

// A file or directory that others could have written is never used.
TEST(ProgramCache, ForeignOrSharedFilesAreNotUsed)
{
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	ASSERT_EQ(p.run({"10"}).status, 0);
	ASSERT_EQ(chmod(p.file(p.compiler()).c_str(), 0620), 0);
	file_id a = p.id(p.compiler());
	program_result r = p.run({"10"});
	EXPECT_EQ(r.status, 0) << r.err;
	file_id b = p.id(p.compiler());
	EXPECT_NE(b, a);	// ignored and replaced by one of our own
	struct stat st;
	ASSERT_EQ(stat(p.file(p.compiler()).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// A shared directory: nothing is read or written, the program still runs.
	ASSERT_EQ(chmod(p.cache().c_str(), 0777), 0);
	r = p.run({"10"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "55\n");
	EXPECT_EQ(p.id(p.compiler()), b);
	chmod(p.cache().c_str(), 0700);
}

// Files shorter than a trailer with its header, cut from the end so that the
// trailer matches: none is read outside the file (the system allocator lets
// the sanitizer see the image block's bounds).
TEST(ProgramCache, TooShortFileIsReported)
{
	cached_program p(memo_fib(7));
	ASSERT_TRUE(p.ready);
	ASSERT_EQ(p.run({"10"}).status, 0);
	std::vector<uint8_t> bytes = read_bytes(p.file(p.compiler()));
	for (size_t n : {(size_t)87, (size_t)88, (size_t)100, (size_t)119, (size_t)120, (size_t)123}) {
		std::vector<uint8_t> cut(bytes.end() - (long)n, bytes.end());
		write_bytes_keep_mode(p.file(p.compiler()), cut);
		program_result r = p.run({"--system-malloc", "10"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "55\n");
		EXPECT_EQ(r.err, n == 87 ? "WARNING: too short cache file\r\n" : "") << n;
		EXPECT_GT(read_bytes(p.file(p.compiler())).size(), 88u);	// rewritten
	}
}

// The check value as a loader without a key would take it: CRC-32 of the
// image with the four bytes that hold it taken as zero, stored in them.
void store_crc32(std::vector<uint8_t> &b)
{
	size_t n = b.size(), high = n - 124 + 5;
	b[high] = b[high + 1] = b[n - 2] = b[n - 1] = 0;
	uint32_t c = 0xFFFFFFFFu;
	for (uint8_t x : b) {
		c ^= x;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
	}
	c = ~c;
	b[high] = (uint8_t)(c >> 16);
	b[high + 1] = (uint8_t)(c >> 24);
	b[n - 2] = (uint8_t)c;
	b[n - 1] = (uint8_t)(c >> 8);
}

// One change of a file: cut short, a bit flipped, a run of random bytes, a
// word copied from elsewhere in the file, or a word set to a value that
// could be an offset, a count or a header.
std::vector<uint8_t> changed_file(const std::vector<uint8_t> &good, std::mt19937 &rng, std::string &what)
{
	std::vector<uint8_t> b = good;
	size_t n = b.size(), at = (rng() % (n / 4)) * 4;
	switch (rng() % 5) {
	case 0:
		b.resize(rng() % n);
		what = "cut to " + std::to_string(b.size());
		break;
	case 1:
		b[at] ^= (uint8_t)(1u << (rng() % 8));
		what = "bit flipped at " + std::to_string(at);
		break;
	case 2:
		for (size_t k = 1 + rng() % 64; k && at < n; k--, at++)
			b[at] = (uint8_t)rng();
		what = "random bytes to " + std::to_string(at);
		break;
	case 3: {
		size_t from = (rng() % (n / 4)) * 4;
		memcpy(&b[at], &good[from], 4);
		what = "word " + std::to_string(from) + " copied to " + std::to_string(at);
		break;
	}
	default: {
		const uint32_t values[] = {0, 1, 0xFFFFFFFFu, (uint32_t)rng(), (uint32_t)(rng() % n), (uint32_t)(n + rng() % 64), u32(good, at) + 4, u32(good, at) - 4};
		uint32_t v = values[rng() % 8];
		memcpy(&b[at], &v, 4);
		what = "word " + std::to_string(at) + " set to " + std::to_string(v);
	}
	}
	return b;
}

// Files that anyone without the directory's key changed are never trusted.
// Each change of the files a real run wrote is loaded with the check value
// left as it was, made again as a CRC-32 (as a check without a key would take
// it) or made again under another key: the run ends with the program's own
// output and status, and writes the file anew; never a signal or an internal
// error. A sample of each mode here; VESK_CACHE_CHANGES=N tries N changes per
// mode (VESK_CACHE_SEED picks them).
TEST(ProgramCache, ChangedFilesAreNeverTrusted)
{
	const char *n_env = getenv("VESK_CACHE_CHANGES"), *seed_env = getenv("VESK_CACHE_SEED");
	const long changes = n_env ? atol(n_env) : 12;
	std::mt19937 rng(seed_env ? (uint32_t)atol(seed_env) : 30);
	const char *const check_values[] = {"as written", "CRC-32", "another key"};
	for (bool compiled : {false, true}) {
		cached_program p(saved_slow());
		ASSERT_TRUE(p.ready);
		p.compiled = compiled;
		ASSERT_EQ(p.run({"7"}).status, 0);
		const std::vector<uint8_t> good[2] = {read_bytes(p.file(p.compiler())), read_bytes(p.file(p.saved("7")))};
		const std::string names[2] = {p.compiler(), p.saved("7")};
		std::vector<uint8_t> other_key = p.key();
		other_key[rng() % CACHE_KEY_SIZE] ^= (uint8_t)(1 + rng() % 255);
		long bad = 0;
		for (long i = 0; i < changes && bad < 10; i++) {
			int which = (int)(rng() % 2), check = (int)(rng() % 3);
			std::string what;
			std::vector<uint8_t> b = changed_file(good[which], rng, what);
			if (b.size() >= 124 && check == 1)
				store_crc32(b);
			else if (b.size() >= 124 && check == 2)
				u_save_store_check_value(b.data(), b.size(), other_key.data());
			what = std::string(compiled ? "compiled, " : "interpreted, ") + names[which] + ", " + what + ", check value " + check_values[check];
			for (int k = 0; k < 2; k++)
				write_bytes_keep_mode(p.file(names[k]), k == which ? b : good[k]);
			program_result r = p.run({"7"});
			// The run may compute slow again, and a file of 87 bytes or less is reported.
			std::string err = r.err;
			for (const char *expected : {"WARNING: too short cache file\r\n", "computing\n"})
				if (err.find(expected) == 0)
					err.erase(0, strlen(expected));
			bool ok = r.status == 0 && r.out == "42\n" && err.empty() && (b == good[which] || read_bytes(p.file(names[which])) != b);
			EXPECT_TRUE(ok) << what << ": status " << r.status << ", output " << r.out << r.err;
			bad += !ok;
		}
	}
}

// The data position of the first saved result in a program's file: slow's value.
uint32_t saved_result(const std::vector<uint8_t> &b)
{
	uint32_t sc = u32(b, u32(b, b.size() - 80));	// the first cache descriptor's saved results
	return u32(b, sc + 24);				// the first entry: its argument, then its result
}

// The header of the saved block whose data starts at data: four words, then
// the block's pointer fields.
size_t block_header(const std::vector<uint8_t> &b, uint32_t data)
{
	for (uint32_t n = 0; 16 + 4 * (size_t)n <= data; n++)
		if (u32(b, data - 16 - 4 * n) == 0xFFFFFFFFu && u32(b, data - 4 - 4 * n) == n)
			return data - 16 - 4 * n;
	ADD_FAILURE() << "no saved block at " << data;
	return 0;
}

// The block with header h lists only its first m pointer fields, the header
// moved up to the data, which stays where it is.
void keep_fields(std::vector<uint8_t> &b, size_t h, uint32_t m)
{
	uint32_t cut = 4 * (u32(b, h + 12) - m);
	std::vector<uint32_t> w = {0xFFFFFFFFu, u32(b, h + 4), u32(b, h + 8) - cut, m};
	for (uint32_t k = 0; k < m; k++)
		w.push_back(u32(b, h + 16 + 4 * k) - cut);
	memset(&b[h], 0, cut);
	memcpy(&b[h + cut], w.data(), 4 * w.size());
}

// Even a file with the check value made under the directory's key (which
// only a run of ours has) is read only as far as its structure checks out:
// each malformed file is ignored and written anew, the run ending with the
// program's own output and status.
TEST(ProgramCache, MalformedFilesUnderTheKeyAreIgnored)
{
	auto put = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
	// The header of the block of the saved record's definition.
	auto definition = [](const std::vector<uint8_t> &b) { return block_header(b, u32(b, saved_result(b) + 8)); };
	// The saved long integer's mpz: its _mp_alloc, _mp_size and _mp_d.
	auto mpz = [](const std::vector<uint8_t> &b) { return (size_t)saved_result(b) + 8; };
	// The header of the block of the saved array's flat record type.
	auto flat_record = [](const std::vector<uint8_t> &b) { return block_header(b, u32(b, saved_result(b) + 16)); };
	// The saved array's length: an mpz in a block of its own.
	auto length = [](const std::vector<uint8_t> &b) { return (uint32_t)(u32(b, saved_result(b) + 8) << 1); };
	const std::string slow = saved_slow(), record = saved_record(), flat_records = from_argument(saved_flat_records(), 1),
			  long_integer = saved_long_integer(), long_length = saved_long_length();
	const struct {
		const char *what;
		const std::string &source;
		const char *file;	// "compiler": the compiler's file; else the program's of that name
		std::function<void(std::vector<uint8_t> &)> change;
		const char *out = "42\n";
		std::vector<std::string> first = {"7"}, then = {"7"};	// the arguments of the runs before and after the change
	} rows[] = {
		// The relocation would leave a designator pointer a file offset.
		{"a pointer field of the function descriptors listed 4 bytes off", slow, "compiler",
		 [&](std::vector<uint8_t> &b) {
			 uint32_t fds = u32(b, b.size() - 88), n = u32(b, b.size() - 84);
			 size_t list = fds - 4 * 10 * (size_t)n;	// the block's pointer fields, 10 per descriptor
			 put(b, list + 4 * 5, u32(b, list + 4 * 5) - 4);
		 }},
		// Two entries of no argument and one result for slow, of one argument.
		{"saved results of another function's shape", slow, "7",
		 [&](std::vector<uint8_t> &b) {
			 uint32_t sc = u32(b, u32(b, b.size() - 80));
			 ASSERT_EQ(u32(b, sc + 8), 1u);
			 put(b, sc + 8, 2);
			 put(b, sc + 12, 0);
		 }},
		{"a module designator longer than its block", slow, "compiler",
		 [&](std::vector<uint8_t> &b) {
			 uint32_t md = u32(b, u32(b, b.size() - 88) + 64);
			 put(b, md, u32(b, md) + 4);
		 }},
		// A record definition lists its field table and its field's type (one
		// field): a type field left out stays a file offset.
		{"a record definition listing no pointer field", record, "7",
		 [&](std::vector<uint8_t> &b) {
			 size_t h = definition(b);
			 ASSERT_EQ(u32(b, h + 12), 2u);
			 keep_fields(b, h, 0);
		 }},
		{"a record definition listing one pointer field too few", record, "7",
		 [&](std::vector<uint8_t> &b) { keep_fields(b, definition(b), 1); }},
		{"a record definition's type field listed 4 bytes off", record, "7",
		 [&](std::vector<uint8_t> &b) {
			 size_t h = definition(b);
			 put(b, h + 20, u32(b, h + 20) - 4);
		 }},
		// A long integer's limbs: as many as its size says, in its limb block.
		{"a long integer of more limbs than its block holds", long_integer, "7",
		 [&](std::vector<uint8_t> &b) {
			 ASSERT_EQ(u32(b, mpz(b) + 4), 132u);
			 put(b, mpz(b) + 4, 2000);
		 },
		 "4200\n"},
		{"a long integer of 2^24 limbs", long_integer, "7", [&](std::vector<uint8_t> &b) { put(b, mpz(b) + 4, 0x1000000); }, "4200\n"},
		{"a long integer's limbs 4 bytes on", long_integer, "7",
		 [&](std::vector<uint8_t> &b) { put(b, mpz(b) + 8, u32(b, mpz(b) + 8) + 4); }, "4200\n"},
		{"a long integer whose top limb is zero", long_integer, "7",
		 [&](std::vector<uint8_t> &b) { put(b, u32(b, mpz(b) + 8) + 4 * 131, 0); }, "4200\n"},
		{"a long array length listing no limb pointer", long_length, "7",
		 [&](std::vector<uint8_t> &b) {
			 size_t h = block_header(b, length(b));
			 ASSERT_EQ(u32(b, h + 12), 1u);
			 keep_fields(b, h, 0);
		 }},
		{"a long array length of more limbs than its block holds", long_length, "7",
		 [&](std::vector<uint8_t> &b) { put(b, length(b) + 4, 0x1000000); }},
		// A flat record type lists its definition and its field's type. The run
		// with another argument adds a saved result: the writer reads the types
		// of the saved array again.
		{"a flat record type listing its definition only", flat_records, "p",
		 [&](std::vector<uint8_t> &b) {
			 size_t h = flat_record(b);
			 ASSERT_EQ(u32(b, h + 12), 2u);
			 keep_fields(b, h, 1);
		 },
		 "48\n", {"p", "7"}, {"p", "8"}},
		// Its size is no multiple of 4: no word of it is read in place.
		{"a byte put before the file", slow, "compiler", [&](std::vector<uint8_t> &b) { b.insert(b.begin(), 0); }},
	};
	for (const auto &row : rows) {
		for (bool compiled : {false, true}) {
			cached_program p(row.source);
			ASSERT_TRUE(p.ready);
			p.compiled = compiled;
			ASSERT_EQ(p.run(row.first).status, 0);
			bool compilers = !strcmp(row.file, "compiler");
			std::string file = p.file(compilers ? p.compiler() : p.saved(row.file));
			std::vector<uint8_t> b = read_bytes(file);
			row.change(b);
			p.sign(b);
			write_bytes_keep_mode(file, b);
			std::string what = std::string(row.what) + (compiled ? ", compiled" : ", interpreted");
			program_result r = p.run(row.then);
			EXPECT_EQ(r.status, 0) << what << ": " << r.err;
			EXPECT_EQ(r.out, row.out) << what;
			// Without the program's file slow runs again.
			EXPECT_EQ(r.err, compilers ? "" : "computing\n") << what;
			EXPECT_TRUE(read_bytes(file) != b) << what << ": the file was not written anew";
		}
	}
}

// Calls with equal arguments share one evaluation: slow runs once.
TEST(ProgramCache, CachedCallsRunOncePerArguments)
{
	const struct {
		const char *calls;
		const char *arg;
		int status;
		int computing;		// times slow ran
	} rows[] = {
		// One after the other, then a saving call of the same arguments.
		{"Call 7 1 1 fn(\"fib\", 0) 0 n g\n  Free g\n  Call 7 1 1 fn(\"fib\", 0) 1 n f", "7", 0, 1},
		{"Call 7 1 1 fn(\"fib\", 0) 0 n g\n  Free g\n  Call 8 1 1 fn(\"fib\", 0) 1 n f", "7", 0, 1},
		// At the same time: a spark makes the same cached call.
		{"Call 3 1 1 fn(\"fib\", 1) 0 n g\n  Call 7 1 1 fn(\"fib\", 0) 0 n f\n  Free n\n  Free g", "7", 0, 1},
		// An argument that is an exception: every result is that exception.
		{"Call 7 1 1 fn(\"fib\", 0) 1 n f", "x", 64, 0},
	};
	for (auto &row : rows) {
		cached_program p(saved_slow(0, row.calls));
		ASSERT_TRUE(p.ready);
		for (const char *threads : {"--threads=1", "--threads=4"}) {
			program_result r = p.run({"--nosave", threads, row.arg});
			EXPECT_EQ(r.status, row.status) << row.calls << r.err;
			size_t n = 0;
			for (size_t at = 0; (at = r.err.find("computing", at)) != std::string::npos; at++)
				n++;
			EXPECT_EQ(n, (size_t)row.computing) << row.calls << " " << threads;
			if (!row.status) {
				EXPECT_EQ(r.out, "42\n") << row.calls;
			}
		}
	}
	// The saving call marked the entry that the cached call made.
	cached_program p(saved_slow(0, rows[1].calls));
	ASSERT_TRUE(p.ready);
	EXPECT_EQ(p.run({"7"}).err, "computing\n");
	EXPECT_EQ(p.run({"7"}).err, "");
}

std::vector<uint8_t> assemble(const std::string &source)
{
	std::vector<uint8_t> image;
	std::string err;
	if (!asm_assemble({{"test.vasm", source}}, asm_options(), image, err))
		ADD_FAILURE() << err;
	return image;
}

// The hello example printing another text.
std::string hello(const std::string &text)
{
	std::string s = example("hello.vasm");
	const std::string line = "Array_String text \"Hello, world";
	size_t at = s.find(line);
	s.replace(at, line.size(), "Array_String text \"" + text);
	return s;
}

// Two copies of vesk beside different builtin.pcd files, one TEMP: each run
// uses only files made from its own builtin.pcd and gives its own output, be
// the other's functions alike in shape (two texts: the same frames) or not.
TEST(ProgramCache, BuiltinsOfOtherCopiesShareNoFiles)
{
	const struct {
		std::string source, arg, out;
	} programs[] = {
		{hello("Hello, world"), "", "Hello, world\n"},
		{hello("Bye, planet"), "", "Bye, planet\n"},
		{memo_fib(7), "25", "75025\n"},
	};
	const int pairs[][2] = {{0, 1}, {0, 2}, {2, 1}};
	for (bool compiled : {false, true}) {
		for (auto &pair : pairs) {
			cached_program a(programs[pair[0]].source), b(programs[pair[1]].source);
			ASSERT_TRUE(a.ready && b.ready);
			a.compiled = b.compiled = compiled;
			b.temp = a.temp;
			for (int round = 0; round < 2; round++) {
				for (int k = 0; k < 2; k++) {
					const auto &prog = programs[pair[k]];
					program_result r = (k ? b : a).run(prog.arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{prog.arg});
					std::string what = std::string(compiled ? "compiled" : "interpreted") + ", pair " + std::to_string(pair[0]) + "-" +
							   std::to_string(pair[1]) + ", round " + std::to_string(round) + ", program " + std::to_string(k);
					EXPECT_EQ(r.status, 0) << what << ": " << r.err;
					EXPECT_EQ(r.out, prog.out) << what;
					EXPECT_EQ(r.err, "") << what;
				}
			}
			EXPECT_TRUE(b.id(b.compiler()).exists);
		}
	}
}

// Paths from the host keep their backslashes as parts of names: vesk in a
// directory named "x\y" runs the builtin.pcd beside it, not another program's
// in x/y, and its cache goes to the TEMP or HOME named, relative ones taken
// from the working directory (here x\y as well).
TEST(ProgramCache, BackslashesOfHostPathsArePartsOfNames)
{
	std::string d = pcd_temp_dir();
	std::string here = d + "/x\\y", elsewhere = d + "/x/y";
	ASSERT_EQ(system(("mkdir -p '" + here + "' '" + elsewhere + "'").c_str()), 0);
	std::vector<uint8_t> right = assemble(hello("right")), wrong = assemble(hello("wrong"));
	pcd_write_bytes(here + "/builtin.pcd", right.data(), right.size());
	pcd_write_bytes(elsewhere + "/builtin.pcd", wrong.data(), wrong.size());
	ASSERT_TRUE(program_link_or_copy(VESK_BINARY, here + "/vesk"));
	const struct {
		std::vector<std::string> env;
		std::string cache;		// where the compiler's file goes, but its mode's two digits
	} rows[] = {
		{{"TEMP=t\\u"}, here + "/t\\u/vesk/compiler.c"},
		{{"TEMP", "HOME=" + d + "/h\\o"}, d + "/h\\o/cache/vesk/compiler.c"},
	};
	for (bool compiled : {false, true}) {
		for (const auto &row : rows) {
			std::vector<std::string> argv = {here + "/vesk"};
			if (!compiled)
				argv.push_back("--chicken=cg");
			program_options o;
			o.env = row.env;
			o.cwd = here;
			program_result r = program_exec(argv, o);
			std::string what = std::string(compiled ? "compiled, " : "interpreted, ") + row.env.back();
			EXPECT_EQ(r.status, 0) << what << ": " << r.err;
			EXPECT_EQ(r.out, "right\n") << what;
			struct stat st;
			EXPECT_EQ(stat((row.cache + (compiled ? "00" : "01")).c_str(), &st), 0) << what;
		}
	}
	// Nothing was made where the backslashes would have been separators.
	struct stat st;
	EXPECT_NE(stat((d + "/h").c_str(), &st), 0);
	EXPECT_NE(stat((elsewhere + "/t").c_str(), &st), 0);
	EXPECT_NE(stat((here + "/t").c_str(), &st), 0);
	pcd_remove_tree(d);
}

// The snapshot of builtin.pcd in a compiler's file (its only dependency):
// its offset in the file and its length.
std::pair<size_t, uint8_t> builtin_snapshot(const std::vector<uint8_t> &b)
{
	size_t t = b.size() - 88;
	uint32_t deps = u32(b, t + 16);
	size_t n = strlen((const char *)&b[deps]);
	return {deps + n + 2, b[deps + n + 1]};
}

// builtin.pcd rewritten with other contents of the same size, its times put
// back: files made from the old contents are not used. To be independent of
// the clock, the old file is given the new file's status as this layer sees
// it (the change time included), so only the contents differ.
TEST(ProgramCache, ChangedBuiltinWithTheSameSizeAndTimes)
{
	for (bool compiled : {false, true}) {
		cached_program p(hello("Hello, world"));
		ASSERT_TRUE(p.ready);
		p.compiled = compiled;
		program_result r1 = p.run({});
		ASSERT_EQ(r1.status, 0) << r1.err;
		EXPECT_EQ(r1.out, "Hello, world\n");
		std::vector<uint8_t> old_file = read_bytes(p.file(p.compiler()));
		ASSERT_GT(old_file.size(), 124u);

		std::string pcd = p.dir + "/builtin.pcd";
		struct stat before;
		ASSERT_EQ(stat(pcd.c_str(), &before), 0);
		std::vector<uint8_t> other = assemble(hello("Hello, WORLD"));
		ASSERT_EQ(other.size(), (size_t)before.st_size);
		write_bytes_keep_mode(pcd, other);
		struct timespec times[2] = {before.st_atim, before.st_mtim};
		ASSERT_EQ(utimensat(AT_FDCWD, pcd.c_str(), times, 0), 0);
		struct stat after;
		ASSERT_EQ(stat(pcd.c_str(), &after), 0);
		ASSERT_EQ(after.st_size, before.st_size);
		ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

		// The new contents' status, from a run with a TEMP of its own.
		std::string temp = p.temp;
		p.temp = p.dir + "/tmp2";
		ASSERT_EQ(mkdir(p.temp.c_str(), 0700), 0);
		program_result r2 = p.run({});
		EXPECT_EQ(r2.out, "Hello, WORLD\n");
		std::vector<uint8_t> new_file = read_bytes(p.file(p.compiler()));
		ASSERT_GT(new_file.size(), 124u);
		p.temp = temp;
		auto [at_old, n_old] = builtin_snapshot(old_file);
		auto [at_new, n_new] = builtin_snapshot(new_file);
		ASSERT_EQ(n_old, n_new);
		ASSERT_GE(n_old, 33);
		memcpy(&old_file[at_old], &new_file[at_new], 33);
		p.sign(old_file);
		write_bytes_keep_mode(p.file(p.compiler()), old_file);
		file_id planted = p.id(p.compiler());

		for (int i = 0; i < 2; i++) {
			program_result r3 = p.run({});
			EXPECT_EQ(r3.status, 0) << r3.err;
			EXPECT_EQ(r3.out, "Hello, WORLD\n") << (compiled ? "compiled" : "interpreted");
			EXPECT_EQ(r3.err, "");
		}
		EXPECT_NE(p.id(p.compiler()), planted);
	}
}

// The dependency block of a cache file: its offset and length.
std::pair<uint32_t, uint32_t> dependency_block(const std::vector<uint8_t> &b)
{
	size_t t = b.size() - 88;
	return {u32(b, t + 16), u32(b, t + 20)};
}

// A file whose builtin.pcd record is a bare status, as earlier builds wrote
// it, is ignored (and replaced) even with this build's stamp.
TEST(ProgramCache, BuiltinRecordWithoutContentsKeyIsIgnored)
{
	for (bool compiled : {false, true}) {
		cached_program p(memo_fib(7));
		ASSERT_TRUE(p.ready);
		p.compiled = compiled;
		ASSERT_EQ(p.run({"10"}).status, 0);
		std::vector<uint8_t> b = read_bytes(p.file(p.compiler()));
		ASSERT_GT(b.size(), 124u);
		auto [deps, len] = dependency_block(b);
		// The compiler's file has one record: builtin.pcd's name and its 37-byte key
		// (the status, then the check value of the contents).
		std::string name((const char *)&b[deps]);
		ASSERT_GT(name.size(), 11u);
		EXPECT_EQ(name.substr(name.size() - 11), "builtin.pcd");
		ASSERT_EQ(len, name.size() + 2 + 37);
		ASSERT_EQ(b[deps + name.size() + 1], 37);
		// Cut to the 33-byte status: the block and its saved-block header shrink by 4
		// and the freed bytes become zeros between images.
		b[deps + name.size() + 1] = 33;
		memset(&b[deps + len - 4], 0, 4);
		uint32_t v = len - 4;
		memcpy(&b[b.size() - 88 + 20], &v, 4);
		ASSERT_EQ(u32(b, deps - 16), 0xFFFFFFFFu);
		v = u32(b, deps - 8) - 4;
		memcpy(&b[deps - 8], &v, 4);
		p.sign(b);
		write_bytes_keep_mode(p.file(p.compiler()), b);
		file_id old = p.id(p.compiler());
		program_result r = p.run({"10"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "55\n");
		EXPECT_EQ(r.err, "");
		EXPECT_NE(p.id(p.compiler()), old);
		b = read_bytes(p.file(p.compiler()));
		ASSERT_GT(b.size(), 124u);
		std::tie(deps, len) = dependency_block(b);
		EXPECT_EQ(len, name.size() + 2 + 37);
	}
}

// TEMP/vesk as a link, even to a private directory of ours: nothing is read
// or written there, and the program runs as without a cache.
TEST(ProgramCache, LinkedCacheDirectoryIsNotUsed)
{
	for (bool compiled : {false, true}) {
		cached_program p(memo_fib(7));
		ASSERT_TRUE(p.ready);
		p.compiled = compiled;
		std::string mine = p.temp + "/mine";
		ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
		ASSERT_EQ(symlink("mine", p.cache().c_str()), 0);
		for (int i = 0; i < 2; i++) {
			program_result r = p.run({"10"});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.out, "55\n");
			EXPECT_EQ(r.err, "");
		}
		DIR *d = opendir(mine.c_str());
		ASSERT_NE(d, nullptr);
		int n = 0;
		while (struct dirent *e = readdir(d))
			n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
		closedir(d);
		EXPECT_EQ(n, 0);
	}
}

// Two runs that write the same files at once leave whole files behind.
TEST(ProgramCache, ConcurrentWritersLeaveWholeFiles)
{
	cached_program p(saved_slow());
	ASSERT_TRUE(p.ready);
	for (int round = 0; round < 3; round++) {
		pcd_remove_tree(p.cache());
		std::vector<std::string> argv = {p.exe, "--chicken=cg", "7"};
		pid_t pids[2];
		for (pid_t &pid : pids) {
			pid = fork();
			if (!pid) {
				setenv("TEMP", p.temp.c_str(), 1);
				int devnull = open("/dev/null", O_WRONLY);
				dup2(devnull, 1);
				dup2(devnull, 2);
				std::vector<char *> a;
				for (auto &s : argv)
					a.push_back(const_cast<char *>(s.c_str()));
				a.push_back(nullptr);
				execv(a[0], a.data());
				_exit(126);
			}
		}
		for (pid_t pid : pids) {
			int status;
			waitpid(pid, &status, 0);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		}
		for (const std::string &name : {p.compiler(), p.saved("7")}) {
			std::vector<uint8_t> b = read_bytes(p.file(name));
			ASSERT_GT(b.size(), 124u) << name;
			size_t t = b.size() - 88, h = t - 36;
			EXPECT_EQ(p.check_value(b), (uint32_t)(b[t + 86] | b[t + 87] << 8 | b[h + 5] << 16 | b[h + 6] << 24))
				<< name;
		}
		// The next run uses them as they are.
		file_id s = p.id(p.saved("7"));
		program_result r = p.run({"7"});
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(p.id(p.saved("7")), s);
	}
}

}

namespace {

// Strict calls that pass flat values of every size (int8, int16, int, int64,
// real64, bool) and a boxed one down a recursion of the depth given as the
// program's argument, and return the flat ones back up; the first argument
// is a lazy call's thunk. The deep recursion outgrows the first stack chunk.
// Prints 1 when every value came back as computed, else 0.
std::string flat_walk(unsigned depth)
{
	auto n = [](unsigned v) { return std::to_string(v); };
	return with_fib_module("Call 2 1 1 fn(\"fib\", 0) 1 n f",
		"module \"fib\"\n"
		"function top\n  arg n int\n  var a int8\n  var b int16\n  var c int64\n  var e real64\n  var d bool\n"
		"  var s unknown\n  var m int\n  var ra int8\n  var rb int16\n  var rc int64\n  var re real64\n  var rd bool\n"
		"  var k bool\n  var r int\n"
		"  Args n\n  Load_Const a int(7)\n  Load_Const b int(2)\n  Load_Const c int(3)\n  Load_Const e real64(0.5)\n"
		"  BinaryConstOp less d 0 n int(0)\n  Array_String s \"borrowed\"\n"
		"  Call 5 1 1 fn(\"fib\", 2) 1 n m\n"
		"  Call 2 5 7 fn(\"fib\", 1) 1 m 1 a 1 b 1 c 1 e 1 d 1 s ra rb rc re rd\n"
		"  Load_Const r int(0)\n"
		"  BinaryConstOp equal k 0 ra int(" + n(7 ^ (depth & 1)) + ")\n  Jmp_False k @bad @bad\n"
		"  BinaryConstOp equal k 0 rb int(" + n(2 + depth) + ")\n  Jmp_False k @bad @bad\n"
		"  BinaryConstOp equal k 0 rc int(" + n(3 + 3 * depth) + ")\n  Jmp_False k @bad @bad\n"
		"  Load_Const e real64(" + n((1 + depth) / 2) + (depth % 2 ? ".0" : ".5") + ")\n  BinaryOp equal k 0 re 0 e\n"
		"  Jmp_False k @bad @bad\n"
		"  Jmp_False rd @bad @bad\n"
		"  Load_Const r int(1)\n"
		"  Label @bad 0\n  Return 1 r\nend\n"
		"function walk\n  .returns 5\n  arg n int\n  arg a int8\n  arg b int16\n  arg c int64\n  arg e real64\n  arg d bool\n  arg s unknown\n"
		"  var k bool\n  var n1 int\n  var a1 int8\n  var b1 int16\n  var c1 int64\n  var e1 real64\n  var h real64\n  var d1 bool\n"
		"  var ra int8\n  var rb int16\n  var rc int64\n  var re real64\n  var rd bool\n"
		"  Args n a b c e d s\n  BinaryConstOp less k 0 n int(1)\n  Jmp_False k @rec @base\n  Label @base 0\n"
		"  Free s\n  Return 1 a 1 b 1 c 1 e 1 d\n  Label @rec 0\n"
		"  BinaryConstOp subtract n1 0 n int(1)\n  BinaryConstOp xor a1 0 a int(1)\n  BinaryConstOp add b1 0 b int(1)\n"
		"  BinaryConstOp add c1 0 c int(3)\n  Load_Const h real64(0.5)\n  BinaryOp add e1 0 e 0 h\n  UnaryOp not d1 0 d\n"
		"  Call 2 5 7 fn(\"fib\", 1) 1 n1 1 a1 1 b1 1 c1 1 e1 1 d1 0 s ra rb rc re rd\n"
		"  Free s\n  Return 1 ra 1 rb 1 rc 1 re 1 rd\nend\n"
		"function ident\n  arg n int\n  Args n\n  Return 1 n\nend\n");
}

}

// The flat sizes the calls and returns copy by are built at translation and
// again for functions loaded from the cache file: the second run gives the
// same results from the file.
TEST(ProgramCache, FlatArgumentsOfEveryKindFromTheFile)
{
	const unsigned depth = 20001;
	program_options o;
	o.args = {std::to_string(depth)};
	program_result r = run_pcode_program(flat_walk(depth), o);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "1\n");

	cached_program p(flat_walk(depth));
	ASSERT_TRUE(p.ready);
	program_result r1 = p.run({std::to_string(depth)});
	ASSERT_EQ(r1.status, 0) << r1.err;
	EXPECT_EQ(r1.out, "1\n");
	file_id first = p.id(p.compiler());
	ASSERT_TRUE(first.exists);
	program_result r2 = p.run({std::to_string(depth)});
	ASSERT_EQ(r2.status, 0) << r2.err;
	EXPECT_EQ(r2.out, "1\n");
	EXPECT_EQ(p.id(p.compiler()), first);
}
