// Differential checking with random programs (tests/codegen/random_program.h):
// each seed's program runs through the real vesk interpreted (--chicken=cg),
// compiled (the default) and compiled with parts of the code generator
// switched off, and every run must print what the reference model computed.
// The compiled runs are also made as on processors without some
// instruction-set extensions, since the code generator chooses instructions
// by the processor's features: the tests' build of vesk (vesk-masked) hides
// them from the runtime, on any machine; under qemu-user emulation the
// emulated processor lacks them as well (QEMU_CPU).
//
// Environment:
//   VESK_RANDOM_SEED=N[-M]    RandomProgram.Replay runs seed N alone (or N..M as one
//                             run) under every configuration, and keeps the text and
//                             the expected output.
//   VESK_RANDOM_FIRST, VESK_RANDOM_COUNT
//                             the seeds of RandomProgram.DISABLED_LongRun (default
//                             1000 and 400) and of RandomProgram.ShortRun (1, 32).
//   VESK_RANDOM_UNWANTED=0|1  whether programs may drop values a spark still computes
//                             (default 1; ShortRun always 0).
//   VESK_RANDOM_TIMEOUT=S     a run still going after S seconds (default 120) is killed
//                             and counts as failed.
//   VESK_RANDOM_KEEP=1        keep the text of every program run.
//   VESK_RANDOM_ARGS="A B"    arguments added to every run (e.g. --tick=50 --threads=4),
//                             the interpreted one too.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "os/asm.h"
#include "tests/codegen/random_program.h"
#include "tests/support/program.h"

namespace {

struct config {
	std::string name;
	std::vector<std::string> args;	// after --nosave
	const processor_model *processor = nullptr;	// else the machine's (and the emulator's default)
};

std::vector<config> configs(bool masks)
{
	std::vector<config> c = {
		{"interpreted", {"--chicken=cg"}},
		{"compiled", {}},
		{"compiled cg-ra", {"--chicken=cg-ra"}},
		{"compiled cg-flag-cache", {"--chicken=cg-flag-cache"}},
		{"compiled cg-optimize", {"--chicken=cg-optimize"}},
	};
	if (masks) {
		c.push_back({"compiled, one thread", {"--threads=1"}});
		for (const processor_model &m : processor_models)
			c.push_back({std::string("compiled, ") + m.name, {}, &m});
	}
	return c;
}

unsigned long env_number(const char *name, unsigned long def)
{
	const char *v = getenv(name);
	return v && *v ? strtoul(v, nullptr, 0) : def;
}

std::string temp_base()
{
	const char *base = getenv("TMPDIR");
	return base && *base ? base : "/tmp";
}

// The emulator warns on standard error about features it cannot give.
std::string without_emulator_noise(const std::string &err)
{
	std::string r;
	std::istringstream in(err);
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("qemu-i386", 0) != 0)
			r += line + "\n";
	return r;
}

std::map<std::string, std::string> lines_by_seed(const std::string &out)
{
	std::map<std::string, std::string> m;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line))
		m[line.substr(0, line.find(' '))] += line + "\n";
	return m;
}

// A private copy of vesk (masked: of vesk-masked) taken at the first run, so
// that a rebuild during a long run does not pull the binary away under it.
const std::string &vesk_copy(bool masked)
{
	static std::string dir[2];
	static std::string path[2];
	std::string &d = dir[masked];
	std::string &p = path[masked];
	if (p.empty()) {
		d = pcd_temp_dir();
		p = d + "/vesk";
		int in = open(masked ? VESK_MASKED_BINARY : VESK_BINARY, O_RDONLY | O_CLOEXEC);
		int out = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
		bool ok = in >= 0 && out >= 0;
		char buf[65536];
		ssize_t k;
		while (ok && (k = read(in, buf, sizeof buf)) > 0)
			ok = write(out, buf, (size_t)k) == k;
		if (in >= 0)
			close(in);
		if (out >= 0 && close(out))
			ok = false;
		if (!ok)
			throw std::runtime_error("cannot copy vesk to " + p);
		if (masked)
			atexit([] { pcd_remove_tree(dir[1]); });
		else
			atexit([] { pcd_remove_tree(dir[0]); });
	}
	return p;
}

struct runner {
	std::string dir, exe, masked_exe;

	explicit runner(const std::string &text)
	{
		std::vector<uint8_t> image;
		std::string error;
		if (!asm_assemble({{"random.vasm", text}}, {}, image, error))
			throw std::runtime_error("assembly failed: " + error);
		dir = pcd_temp_dir();
		pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
		exe = dir + "/vesk";
		masked_exe = dir + "/vesk-masked";
		if (!program_link_or_copy(vesk_copy(false), exe) || !program_link_or_copy(vesk_copy(true), masked_exe))
			throw std::runtime_error("cannot put vesk into " + dir);
	}
	~runner() { pcd_remove_tree(dir); }

	program_result run(const config &c) const
	{
		std::vector<std::string> argv = {c.processor ? masked_exe : exe, "--nosave"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		if (const char *extra = getenv("VESK_RANDOM_ARGS")) {
			std::istringstream in(extra);
			for (std::string a; in >> a;)
				argv.push_back(a);
		}
		program_options o;
		o.timeout_seconds = (int)env_number("VESK_RANDOM_TIMEOUT", 120);
		if (c.processor)
			o.env = processor_model_env(*c.processor);
		program_result r = program_exec(argv, o);
		r.err = without_emulator_noise(r.err);
		return r;
	}
};

std::string describe(const config &c)
{
	std::string s = c.processor ? "vesk-masked --nosave" : "vesk --nosave";
	for (auto &a : c.args)
		s += " " + a;
	if (c.processor)
		for (const std::string &e : processor_model_env(*c.processor))
			s = e + " " + s;
	return c.name + " (" + s + ")";
}

// Keeps the text and the expected output of one seed's program; returns the path.
std::string keep_program(const rp::program &p)
{
	std::string base = temp_base() + "/vesk-random-" + std::to_string(p.seed);
	std::vector<const rp::program *> one = {&p};
	std::ofstream(base + ".vasm") << rp::programs_text(one);
	std::ofstream(base + ".expected") << rp::programs_expected(one);
	return base + ".vasm";
}

// Whether the programs of the running test may drop values that a spark is
// still computing (gen_limits::unwanted_sparks).
bool unwanted_sparks = true;

rp::program program_of(uint64_t seed)
{
	rp::gen_limits lim;
	lim.unwanted_sparks = unwanted_sparks;
	return rp::make_program(seed, lim);
}

std::string replay_hint(uint64_t seed)
{
	return "replay: VESK_RANDOM_SEED=" + std::to_string(seed) + " VESK_RANDOM_UNWANTED=" + std::to_string(unwanted_sparks) +
	       " build/tests/random_program_test --gtest_filter=RandomProgram.Replay";
}

// Runs the programs as one vesk run per configuration. A failing run is
// narrowed down to the seeds whose lines differ, or whose own run fails.
// Returns the number of seeds that failed; reports each through ADD_FAILURE.
unsigned check_batch(const std::vector<const rp::program *> &ps, const std::vector<config> &cfgs)
{
	std::string text = rp::programs_text(ps);
	std::string expected = rp::programs_expected(ps);
	if (getenv("VESK_RANDOM_KEEP"))
		for (const rp::program *p : ps)
			keep_program(*p);
	runner run(text);
	std::map<uint64_t, std::string> failed;	// seed -> what
	std::string interpreted_out;
	for (const config &c : cfgs) {
		program_result r = run.run(c);
		if (c.name == "interpreted")
			interpreted_out = r.out;
		if (r.status == 0 && r.err.empty() && r.out == expected)
			continue;
		auto got = lines_by_seed(r.out), want = lines_by_seed(expected);
		bool whole_run = r.status != 0 || !r.err.empty();
		bool blamed = false;
		for (const rp::program *p : ps) {
			std::string tag = rp::seed_tag(*p);
			bool bad = got[tag] != want[tag];
			std::string why;
			if (whole_run && ps.size() > 1) {
				// Which program broke the run: run the seed alone.
				std::vector<const rp::program *> one = {p};
				runner alone(rp::programs_text(one));
				program_result a = alone.run(c);
				bad = a.status != 0 || !a.err.empty() || a.out != rp::programs_expected(one);
				if (bad)
					why = "status " + std::to_string(a.status) + ", stderr: " + a.err.substr(0, 2000);
			} else if (whole_run) {
				bad = true;
				why = "status " + std::to_string(r.status) + ", stderr: " + r.err.substr(0, 2000);
			}
			if (!bad)
				continue;
			blamed = true;
			std::string &f = failed[p->seed];
			f += "  under " + describe(c) + ":\n";
			if (!why.empty())
				f += "    " + why + "\n";
			if (got[tag] != want[tag]) {
				auto interp = lines_by_seed(interpreted_out);
				if (c.name != "interpreted" && interp[tag] == got[tag])
					f += "    the same lines as the interpreted run\n";
				else
					f += "    expected (model):\n" + want[tag] + "    got" +
					     (c.name == "interpreted" ? std::string() : std::string(" (differs from the interpreted run)")) + ":\n" + got[tag];
			}
		}
		if (whole_run && !blamed) {
			std::string path = temp_base() + "/vesk-random-run-" + std::to_string(ps.front()->seed) + ".vasm";
			std::ofstream(path) << text;
			ADD_FAILURE() << "the run of seeds " << ps.front()->seed << ".." << ps.back()->seed << " failed under " << describe(c)
				      << " but no seed fails alone: status " << r.status << ", stderr: " << r.err << "\nprogram text: " << path
				      << " (build/tools/vesk-asm -o DIR/builtin.pcd it, then run a copy of vesk in DIR)\nreplay: VESK_RANDOM_SEED="
				      << ps.front()->seed << "-" << ps.back()->seed << " VESK_RANDOM_UNWANTED=" << unwanted_sparks
				      << " build/tests/random_program_test --gtest_filter=RandomProgram.Replay";
		}
	}
	for (auto &f : failed) {
		const rp::program *p = nullptr;
		for (const rp::program *q : ps)
			if (q->seed == f.first)
				p = q;
		ADD_FAILURE() << "random program seed " << f.first << " failed; program text: " << keep_program(*p) << "\n"
			      << f.second << replay_hint(f.first);
	}
	return (unsigned)failed.size();
}

// Seeds first .. first + count - 1, in runs of `per_run` programs.
void check_seeds(uint64_t first, uint64_t count, unsigned per_run, bool masks)
{
	auto cfgs = configs(masks);
	unsigned bad = 0;
	for (uint64_t s = first; s < first + count; s += per_run) {
		std::vector<rp::program> ps;
		for (uint64_t k = s; k < std::min(first + count, s + per_run); k++)
			ps.push_back(program_of(k));
		std::vector<const rp::program *> ptrs;
		for (auto &p : ps)
			ptrs.push_back(&p);
		bad += check_batch(ptrs, cfgs);
	}
	printf("random programs: seeds %llu..%llu, %llu clean, %u failed, %zu configurations\n", (unsigned long long)first,
	       (unsigned long long)(first + count - 1), (unsigned long long)(count - bad), bad, cfgs.size());
}

// The generator is a function of the seed alone. Seed 1046 gives a new
// variable the type of an existing one while the list of variables grows
// (seen under AddressSanitizer).
TEST(RandomProgram, SameSeedSameProgram)
{
	for (uint64_t s : {1u, 2u, 77u, 1046u}) {
		rp::program a = rp::make_program(s), b = rp::make_program(s);
		std::vector<const rp::program *> pa = {&a}, pb = {&b};
		EXPECT_EQ(rp::programs_text(pa), rp::programs_text(pb)) << s;
		EXPECT_EQ(rp::programs_expected(pa), rp::programs_expected(pb)) << s;
	}
	rp::program a = rp::make_program(1), b = rp::make_program(2);
	std::vector<const rp::program *> pa = {&a}, pb = {&b};
	EXPECT_NE(rp::programs_text(pa), rp::programs_text(pb));
}

// The model's corner cases, against the values the runtime's own tests fix.
TEST(RandomProgram, ModelCorners)
{
	using namespace rp;
	rtype i8 = {K_FIX, 8, false}, u8 = {K_FIX, 8, true}, i64 = {K_FIX, 64, false};
	EXPECT_EQ(sign_extend(fix_binary(O_ADD, i8, 100, 100).u, 8), -56);
	EXPECT_EQ(sign_extend(fix_binary(O_DIV, i8, 0x80, 0xff).u, 8), -128);
	EXPECT_EQ(fix_binary(O_DIV, i8, 5, 0).u, 0u);
	EXPECT_EQ(fix_binary(O_MOD, i8, 5, 0).u, 5u);
	EXPECT_EQ(sign_extend(fix_binary(O_MOD, i8, (uint8_t)-7, 2).u, 8), -1);
	EXPECT_EQ(fix_binary(O_DIV, u8, 200, 3).u, 66u);
	EXPECT_EQ(sign_extend(fix_binary(O_DIV, i8, 200, 3).u, 8), -18);
	EXPECT_EQ(fix_binary(O_SHL, i8, 0x5a, 8).u, 0x5au);
	EXPECT_EQ(fix_binary(O_SHL, i8, 0x5a, 9).u, 0xb4u);
	EXPECT_EQ(fix_binary(O_SHL, i8, 0x5a, 0xff).u, 0u);
	EXPECT_EQ(fix_binary(O_ROL, i8, 0x5a, 7).u, 0x2du);
	EXPECT_EQ(fix_binary(O_ROR, i8, 0x5a, 7).u, 0xb4u);
	EXPECT_EQ(fix_binary(O_POW, i8, 2, 7).u, 0x80u);
	EXPECT_EQ(fix_binary(O_POW, i8, 0, 0).u, 1u);
	EXPECT_EQ(fix_unary(O_BSWAP, i64, 1).u, 1ull << 56);
	EXPECT_EQ(fix_unary(O_BSF, i8, 0).u, 0xffu);
	EXPECT_EQ(from_int(i8, Z(128)).exc, true);
	EXPECT_EQ(from_int(u8, Z(255)).u, 255u);
	EXPECT_EQ(int_binary(O_DIV, Z(5), Z(0)).et, ET_INVALID);
	EXPECT_EQ(int_binary(O_SHR, Z(-5), Z(1)).z.str(), "-3");
	EXPECT_EQ(int_binary(O_MOD, Z(7), Z(-2)).z.str(), "1");
	EXPECT_EQ(int_binary(O_BT, Z(-3), Z(100)).b, true);
	EXPECT_EQ(int_binary(O_POW, Z(2), Z(-1)).et, ET_INVALID);
	EXPECT_EQ(show(mk_int(Z(-1)), true), "-1 4294967295");
	Z big;
	mpz_ui_pow_ui(big.v, 2, 53);
	EXPECT_EQ(int_to_real(big, 64), 9007199254740992.0L);
	mpz_add_ui(big.v, big.v, 1);
	EXPECT_EQ(int_to_real(big, 64), 9007199254740992.0L);
	mpz_add_ui(big.v, big.v, 2);
	EXPECT_EQ(int_to_real(big, 64), 9007199254740996.0L);
	EXPECT_EQ(int_to_real(Z(16777217), 32), 16777216.0L);
	EXPECT_EQ(real_to_int(-2.9L).str(), "-2");
	EXPECT_EQ(real_to_int(1e20L).str(), "100000000000000000000");
	EXPECT_EQ(real_unary(O_TO_INT, 64, mk_real(INFINITY)).et, ET_INFINITY);
	EXPECT_EQ(real_unary(O_ROUND, 64, mk_real(2.5L)).r, 2.0L);
	EXPECT_EQ(real_unary(O_FRACT, 64, mk_real(-INFINITY)).r, 0.0L);
	EXPECT_TRUE(std::signbit(real_unary(O_FRACT, 64, mk_real(-INFINITY)).r));
	EXPECT_TRUE(std::isnan(real_binary(O_MOD, 64, mk_real(1), mk_real(-0.0L)).r));
	EXPECT_EQ(real_binary(O_LT, 64, mk_real(NAN), mk_real(1)).et, ET_NAN);
	EXPECT_TRUE(std::isnan(real_binary(O_ADD, 64, mk_exc(1, 6), mk_real(NAN)).r));
	// Unsigned constants as the code stores them: the low bits of the word.
	rtype u16 = {K_FIX, 16, true}, u64 = {K_FIX, 64, true};
	rng r(1);
	EXPECT_EQ(stored_form(r, u16, Z(0xffff), 100).str(), "-1");
	EXPECT_EQ(stored_form(r, u16, Z(0x7fff), 100).str(), "32767");
	EXPECT_EQ(stored_form(r, u64, Z::from_u64(~0ull - 4), 100).str(), "-5");
	EXPECT_EQ(const_value(u16, Z(-1)).u, 0xffffu);
	EXPECT_EQ(fix_binary(O_ADD, u16, 5, const_value(u16, Z(-1)).u).u, 4u);
	vfunc g;
	g.t = {K_REAL, 32, false};
	g.op = O_SUB;
	g.r1 = g.r2 = INFINITY;
	EXPECT_TRUE(std::isnan(vfunc_value(g).r));
	value e = mk_exc(1, 6), f = mk_bool(false), t = mk_bool(true);
	EXPECT_FALSE(bool_binary(O_AND, e, f).exc);
	EXPECT_TRUE(bool_binary(O_AND, e, t).exc);
	EXPECT_TRUE(bool_binary(O_OR, e, t).b);
}

// The mnemonics of the code in dump.s (in dir), as objdump reads it.
std::set<std::string> dumped_mnemonics(const std::string &dir)
{
	std::string cmd = "cd '" + dir + "' && as --32 -o dump.o dump.s && objdump -d --no-show-raw-insn dump.o > dump.txt";
	std::set<std::string> m;
	if (system(cmd.c_str()))
		return m;
	std::istringstream in(slurp(dir + "/dump.txt"));
	for (std::string line; std::getline(in, line);) {
		size_t tab = line.find('\t');
		if (tab == std::string::npos || line.find(':') > tab)
			continue;
		std::istringstream words(line.substr(tab + 1));
		std::string w;
		if (words >> w)
			m.insert(w);
	}
	return m;
}

// Each processor configuration of the long run makes its own code on any
// machine, the emulator's processor left as it is: a program whose code
// uses each hidden feature where the machine has it loses the instructions
// of the feature its configuration hides.
TEST(RandomProgram, ProcessorConfigurationsMakeTheirOwnCode)
{
	// work is called many times: a call that meets a timer tick at its
	// only checkpoint runs interpreted, and one call that does not is
	// enough for its code to be made.
	static const char text[] = R"(module "start"
function main
  var a real64
  var n int32
  var b real64
  var m int32
  var i int
  var k bool
  var r unknown
  Args
  Load_Const i int(0)
  Label @next 0
  Checkpoint
  BinaryConstOp less k 0 i int(50)
  Jmp_False k @done @done
  Load_Const a real64(2.75)
  Load_Const n int(3)
  Call 2 2 2 fn("start", work) 1 a 1 n b m
  Free b
  Free m
  BinaryConstOp add i 0 i int(1)
  Jmp @next
  Label @done 0
  Load_Const r ""
  Return 1 r
end
function work
  .returns 2
  arg a real64
  arg n int32
  var p real64
  var t real64
  var s int32
  Args a n
  BinaryOp multiply p 0 a 0 a
  BinaryOp add p 0 p 0 a
  UnaryOp trunc t 0 p
  BinaryOp shl s 0 n 0 n
  Return 1 t 1 s
end
)";
	asm_init();
	const uint32_t machine = cpu_feature_flags;
	runner run(text);
	char old[PATH_MAX];
	ASSERT_TRUE(getcwd(old, sizeof old));
	ASSERT_EQ(chdir(run.dir.c_str()), 0);
	// The processor models without the emulator's.
	auto dump = [&](const processor_model *m) {
		unlink("dump.s");
		program_options o;
		if (m)
			o.env = {"VESK_TEST_CPU_MASK=" + std::to_string(m->features)};
		program_result r = program_exec({m ? run.masked_exe : run.exe, "--nosave", "--dump-code"}, o);
		EXPECT_EQ(r.status, 0) << r.err;
		return dumped_mnemonics(run.dir);
	};
	std::set<std::string> full = dump(nullptr);
	ASSERT_FALSE(full.empty()) << "no code, or no as/objdump to read it";
	auto any = [](const std::set<std::string> &m, bool (*pred)(const std::string &)) {
		return std::any_of(m.begin(), m.end(), pred);
	};
	struct row {
		const char *processor;
		unsigned feature;	// the hidden feature whose instructions go
		bool (*uses)(const std::string &mnemonic);
	} rows[] = {
		{"no sse4", CPU_FEATURE_sse41, [](const std::string &m) { return m == "roundsd" || m == "vroundsd"; }},
		{"no bmi", CPU_FEATURE_bmi2, [](const std::string &m) { return m == "shlx" || m == "shrx" || m == "sarx"; }},
		{"no avx", CPU_FEATURE_avx, [](const std::string &m) { return m[0] == 'v'; }},
		{"x87 only", CPU_FEATURE_sse2, [](const std::string &m) { return m == "mulsd" || m == "vmulsd"; }},
	};
	static_assert(sizeof rows / sizeof rows[0] == sizeof processor_models / sizeof processor_models[0]);
	unsigned shown = 0;
	for (const row &w : rows) {
		SCOPED_TRACE(w.processor);
		const processor_model &m = processor_model_named(w.processor);
		EXPECT_FALSE(m.features >> w.feature & 1);
		if (!(machine >> w.feature & 1))
			continue;
		shown++;
		EXPECT_TRUE(any(full, w.uses));
		EXPECT_FALSE(any(dump(&m), w.uses));
	}
	EXPECT_EQ(chdir(old), 0);
	printf("%u of %zu configurations hide a feature this processor has\n", shown,
	       sizeof rows / sizeof rows[0]);
}

// The CI run: a few dozen seeds, in runs of eight programs. Its programs
// evaluate every value before they drop it: a program that leaves a spark
// computing a value nobody wants now and then never ends (its wait for such
// sparks before the end does not return), which the long run looks for.
TEST(RandomProgram, ShortRun)
{
	unwanted_sparks = false;
	check_seeds(env_number("VESK_RANDOM_FIRST", 1), env_number("VESK_RANDOM_COUNT", 32), 8, false);
}

// The long local run, with the processor-feature configurations
// (scripts/random-programs runs it).
TEST(RandomProgram, DISABLED_LongRun)
{
	unwanted_sparks = env_number("VESK_RANDOM_UNWANTED", 1) != 0;
	check_seeds(env_number("VESK_RANDOM_FIRST", 1000), env_number("VESK_RANDOM_COUNT", 400), 8, true);
}

// A runtime fault the random programs found, reduced: f (n, x) replaces x
// four times with a spark of f (n - 1, x) and returns n, dropping x while
// sparks still compute it; main then waits for unwanted sparks (Io 58) and
// ends. A run that meets the fault hangs (the wait does not return:
// n_dereferenced stays 1) or stops with "execution_control_acquire_from_thunk:
// pointer mismatch", about one run in 20 on 8 threads. Each run is short but
// the fault is rare: VESK_RANDOM_COUNT runs (default 100); scripts/test makes
// a few dozen.
TEST(RandomProgram, DISABLED_DroppedSparks)
{
	static const char text[] = R"(module "start"
function main
  var w0 int32
  var w1 int32
  var n int
  var x int
  var r int
  var res unknown
  Args
  Load_Const n int(3)
  Load_Const x int(0)
  Call 2 1 2 fn("start", f) 1 n 1 x r
  Free r
  Load_Const w0 ""
  Io 58 1 1 0 w1 w0
  Free w1
  Load_Const res ""
  Return 1 res
end
function f
  arg n int
  arg x int
  var c int32
  var k bool
  var kr bool
  var m int
  var t int
  Args n x
  Load_Const c int(4)
  Label @top 0
  Checkpoint
  BinaryConstOp greater k 0 c int(0)
  Jmp_False k @end @end
  BinaryConstOp subtract c 0 c int(1)
  Free kr
  BinaryConstOp greater kr 0 n int(0)
  Jmp_False kr @top @top
  Free m
  BinaryConstOp subtract m 0 n int(1)
  Call 3 1 2 fn("start", f) 0 m 0 x t
  Free x
  Copy x 1 t
  Jmp @top
  Label @end 0
  Free x
  Free m
  Free k
  Free kr
  Return 1 n
end
)";
	std::string fails;
	runner run(text);
	config c = {"compiled", {}};
	unsigned long n = env_number("VESK_RANDOM_COUNT", 100), bad = 0;
	for (unsigned long i = 0; i < n; i++) {
		program_result r = run.run(c);
		if (r.status != 0 || !r.err.empty()) {
			bad++;
			fails += "run " + std::to_string(i) + ": status " + std::to_string(r.status) + ", " + r.err.substr(0, 200) + "\n";
		}
	}
	EXPECT_EQ(bad, 0u) << fails;
}

// A fault the random programs found, reduced: x = x ** x (int8, through
// the runtime's helper, which reads its operands from the frame) in a loop
// that keeps x in a register surviving the call. The helper read the
// frame word, stale since the first round: 5 ** 5, then 53 ** 5 instead of
// 53 ** 53. The cases differ in whether the base dies at the operation and
// in the type.
TEST(RandomProgram, HelperOperandsKeptInLoopRegisters)
{
	using namespace rp;
	const std::vector<std::pair<rtype, bool>> cases = {
		{{K_FIX, 8, false}, false}, {{K_FIX, 8, false}, true}, {{K_FIX, 32, false}, true}, {{K_FIX, 64, true}, false},
	};
	std::vector<program> ps;
	for (size_t i = 0; i < cases.size(); i++) {
		program p;
		p.seed = 900000 + i;
		func f;
		f.name = "f0";
		f.nargs = 1;
		const rtype T_INT = {K_INT, 32, false}, T_BOOL = {K_BOOL, 1, false}, T_I32 = {K_FIX, 32, false};
		f.vars = {{"a0", T_INT}, {"x", cases[i].first}, {"_c", T_I32}, {"_k", T_BOOL}, {"_t", cases[i].first},
			  {"_u", cases[i].first}, {"_acc", T_INT}, {"_ke", T_BOOL}, {"_xi", T_INT}, {"_f1", T_INT}, {"_f2", T_INT}};
		f.inits = {{1, Z(5), 0}};
		stmt pw;
		pw.k = S_BIN;
		pw.op = O_POW;
		pw.dst = pw.a = pw.b = 1;
		pw.tmp = 4;
		pw.dying = cases[i].second ? 5 : -1;
		stmt loop;
		loop.k = S_LOOP;
		loop.counter = 2;
		loop.kvar = 3;
		loop.count = 3;
		loop.checkpoint = true;
		loop.s1 = {pw};
		f.body = {loop};
		f.ret = 0;
		f.acc = 6, f.ke = 7, f.xi = 8, f.f1 = 9, f.f2 = 10;
		p.fns = {f};
		p.calls = {{0, {Z(0)}, {0}}};
		ps.push_back(p);
	}
	std::vector<const program *> ptrs;
	for (auto &p : ps)
		ptrs.push_back(&p);
	EXPECT_EQ(check_batch(ptrs, configs(false)), 0u);
}

// One seed alone, or seeds N-M as one run, under every configuration; the
// run's text is kept.
TEST(RandomProgram, Replay)
{
	const char *seed = getenv("VESK_RANDOM_SEED");
	if (!seed || !*seed)
		GTEST_SKIP() << "set VESK_RANDOM_SEED";
	char *end;
	uint64_t first = strtoull(seed, &end, 0), last = *end == '-' ? strtoull(end + 1, nullptr, 0) : first;
	unwanted_sparks = env_number("VESK_RANDOM_UNWANTED", 1) != 0;
	std::vector<rp::program> ps;
	for (uint64_t s = first; s <= last; s++)
		ps.push_back(program_of(s));
	std::vector<const rp::program *> ptrs;
	for (auto &p : ps)
		ptrs.push_back(&p);
	std::string path = temp_base() + "/vesk-random-run-" + std::to_string(first) + ".vasm";
	std::ofstream(path) << rp::programs_text(ptrs);
	std::ofstream(path.substr(0, path.size() - 5) + ".expected") << rp::programs_expected(ptrs);
	printf("program text: %s\n", path.c_str());
	check_batch(ptrs, configs(true));
}

} // namespace
