// The processor's rules (codegen/cg-rules.h) over the machine code of the
// benchmark programs and of random programs: each program runs in a child
// process (one runtime, and one builtin.pcd, per process), and every
// function compiled there is checked as it runs, then compiled again and
// checked under every processor feature configuration the code generator
// tells apart (compiled only: a configuration may name features this
// processor lacks, AVX-512 among them).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codegen/c1-x86.h"
#include "codegen/cg-rules.h"
#include "exec/task.h"
#include "load/program.h"
#include "tests/codegen/encoder_support.h"
#include "tests/codegen/random_program.h"
#include "tests/support/pcd_image.h"
#include "tests/support/runtime.h"
#include "tests/support/vasm_loop.h"
#include "tools/asm.h"

namespace {

constexpr uint32_t ALL = (F(fp16) << 1) - 1;
constexpr uint32_t AVX2 = ALL & ~F_ANY_AVX512;
constexpr uint32_t SSE41 = AVX2 & ~(F(avx) | F(fma) | F(f16c));
constexpr uint32_t SSE2 = SSE41 & ~(F(sse3) | F(sse41));

// Those the random program test runs under the emulator among them (its
// processor without SSE4, without BMI, without AVX, and a Pentium III).
const struct {
	const char *name;
	uint32_t flags;
} configs[] = {
	{"every feature", ALL},
	{"AVX-512 without FP16", ALL & ~(F(fp16) | F(avx10))},
	{"AVX2", AVX2},
	{"AVX2 without FMA, F16C, BMI2, ERMS",
	 AVX2 & ~(F(fma) | F(f16c) | F(bmi2) | F(erms))},
	{"AVX2 without BMI2", AVX2 & ~F(bmi2)},
	{"AVX2 without SSE4.1", AVX2 & ~F(sse41)},
	{"SSE4.1", SSE41},
	{"SSE2", SSE2},
	{"SSE", SSE2 & ~F(sse2)},
	{"SSE and CMOV, no SSE2, POPCNT, LZCNT", F(bswap) | F(cmov) | F(sse)},
	{"x87 only, no CMOV, POPCNT, LZCNT, BSWAP", 0},
};

// The child's side: where violations go, and what it counts.
int report_fd = -1;
const char *config_name = "";
unsigned compiled = 0;

void write_line(const std::string &s)
{
	std::string line = s + "\n";
	if (write(report_fd, line.data(), line.size()) != (ssize_t)line.size())
		_exit(3);
}

void report(void *cookie, const cg_rule_violation *v)
{
	auto *ctx = (cg_context *)cookie;
	const char *name = da(ctx->compiled_function, function)->function_name;
	write_line(std::string("[") + config_name + "] " + (name ? name : "?") + ": " + v->text);
}

void check(cg_context *ctx)
{
	if (cg_rules_check(ctx, report, ctx) < 0)
		write_line("out of memory in the check");
}

void check_every_configuration(cg_context *ctx)
{
	compiled++;
	config_name = "this processor";
	check(ctx);
	uint32_t host = cpu_feature_flags;
	struct data *fn = ctx->compiled_function;
	for (auto &c : configs) {
		config_name = c.name;
		cpu_feature_flags = c.flags;
		cg_context again;
		cg_context_init(&again, fn);
		uint32_t n = da(fn, function)->local_directory_size;
		if (n) {
			again.local_functions = (struct data **)mem_alloc(n * sizeof(struct data *), nullptr);
			memcpy(again.local_functions, ctx->local_functions, n * sizeof(struct data *));
		}
		if (codegen_compile(&again)) {
			check(&again);
			u_codegen_free(again.codegen_result);
		}
		cg_context_done(&again);
	}
	cpu_feature_flags = host;
	config_name = "";
}

// Runs the program (sources assembled into one builtin.pcd) with the
// arguments in a child, one worker thread; returns every violation line,
// and the number of functions compiled as the last line.
std::vector<std::string> run_checked(const std::vector<asm_source> &sources,
				     std::vector<std::string> args)
{
	std::vector<uint8_t> image;
	std::string error;
	EXPECT_TRUE(asm_assemble(sources, {}, image, error)) << error;
	std::string dir = pcd_temp_dir();
	pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (!pid) {
		close(fds[0]);
		report_fd = fds[1];
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		runtime_builtin_directory = dir;
		args.insert(args.begin(), {"vesk", "--nosave", "--threads=1"});
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		runtime_up(RUNTIME_ERRORS);
		args_init((int)args.size(), argv.data());
		runtime_up(RUNTIME_SERVICES);
		codegen_compiled_hook = check_every_configuration;
		u_task_init();
		u_program_run();
		u_task_run();
		write_line("compiled " + std::to_string(compiled));
		_exit(0);
	}
	close(fds[1]);
	std::string out;
	char buf[4096];
	ssize_t k;
	while ((k = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, (size_t)k);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	pcd_remove_tree(dir);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
	std::vector<std::string> lines;
	std::istringstream in(out);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

unsigned long env_number(const char *name, unsigned long def)
{
	const char *v = getenv(name);
	return v && *v ? strtoul(v, nullptr, 0) : def;
}

std::string file_text(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Expects no violation and some compiled functions.
void expect_clean(const std::vector<std::string> &lines)
{
	ASSERT_FALSE(lines.empty());
	std::string all;
	for (size_t i = 0; i + 1 < lines.size(); i++)
		all += lines[i] + "\n";
	EXPECT_EQ(all, "");
	EXPECT_NE(lines.back(), "compiled 0");
	EXPECT_EQ(lines.back().rfind("compiled ", 0), 0u) << lines.back();
}

// The check over a hand-built insn stream, as a function whose frame has
// flag bytes for its first 32 slots (byte s for slot s, at 4 s); returns
// what it reports.
std::vector<std::string> check_stream(const S &code)
{
	static struct data *fn = [] {
		auto *d = (struct data *)mem_calign(data_function_constant_pool_offset(0), 16, nullptr);
		memset(d, 0, data_function_constant_pool_offset(0));
		refcount_set_permanent(&d->refcount_);
		d->tag = DATA_TAG_function;
		da(d, function)->n_bitmap_slots = 8;
		da(d, function)->function_name = const_cast<char *>("stream");
		return d;
	}();
	const unsigned n_labels = 4;
	std::vector<uint8_t> stream = code.b, label_flags(n_labels, LABEL_REFERENCED);
	std::vector<int32_t> positions(n_labels);
	cg_context ctx{};
	ctx.compiled_function = fn;
	ctx.insn_in = stream.data();
	ctx.insn_in_len = stream.size();
	ctx.n_labels = n_labels;
	ctx.label_flags = label_flags.data();
	ctx.mcode.label_positions = positions.data();
	std::vector<std::string> found;
	long n = cg_rules_check(
		&ctx, [](void *cookie, const cg_rule_violation *v) { ((std::vector<std::string> *)cookie)->push_back(v->text); },
		&found);
	EXPECT_EQ(n, (long)found.size());
	return found;
}

// A slot written narrow and then read as a word: a stall, unless the read
// lies on the way where the slot's flag byte says it holds a pointer (which
// was then the slot's last write, a word); the tested byte is a flag byte
// only within the frame's flag bytes.
TEST(CgRules, WideLoadOverNarrowStoreByTheFlagTest)
{
	const uint8_t flag = 16; // slot 16's flag byte; the slot lies at 64
	auto store = [] { return I(INSN_MOV, OP_SIZE_1).m(R_BP, 64).imm(0); };
	auto test = [](int64_t at) { return I(INSN_CMP, OP_SIZE_1, 0, INSN_FLAGS_USED).m(R_BP, at).imm(0); };
	auto load = [] { return I(INSN_MOV, OP_SIZE_4).r(R_AX).m(R_BP, 64); };
	auto ret = [] { return I(INSN_RET, 0); };
	const struct {
		const char *name;
		S code;
		size_t violations;
	} cases[] = {
		{"no test", store().then(load()).then(ret()), 1},
		{"falls through where the flag is set", store().then(test(flag)).jcc(COND_E, 1).then(load()).label(1).then(ret()), 0},
		{"jumps where the flag is set", store().then(test(flag)).jcc(COND_NE, 1).then(ret()).label(1).then(load()).then(ret()), 0},
		{"falls through where the flag is clear", store().then(test(flag)).jcc(COND_NE, 1).then(load()).label(1).then(ret()), 1},
		{"jumps where the flag is clear", store().then(test(flag)).jcc(COND_E, 1).then(ret()).label(1).then(load()).then(ret()), 1},
		{"the flag stored between test and jump",
		 store().then(test(flag)).then(I(INSN_MOV, OP_SIZE_1).m(R_BP, flag).imm(0)).jcc(COND_E, 1).then(load()).label(1).then(ret()), 0},
		{"another slot's flag", store().then(test(flag + 1)).jcc(COND_E, 1).then(load()).label(1).then(ret()), 1},
		{"a value past the flag bytes", I(INSN_MOV, OP_SIZE_1).m(R_BP, 4 * 36).imm(0).then(test(36)).jcc(COND_E, 1)
			.i(INSN_MOV, OP_SIZE_4).r(R_AX).m(R_BP, 4 * 36).label(1).then(ret()), 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> found = check_stream(c.code);
		EXPECT_EQ(found.size(), c.violations);
		for (auto &v : found)
			EXPECT_EQ(v.rfind("store forwarding: ", 0), 0u) << v;
	}
}

// A call of the function by itself builds the callee's header at EBP - D
// and moves the frame base there; the callee's own self-call reads the
// header words back at once. Copied as one 16-byte vector with words then
// written inside it, the next 16-byte read spans three stores: a stall on
// every call. Each word written and read alone, 4 bytes wide, forwards.
TEST(CgRules, SelfCallHeaderCopy)
{
	const int64_t D = 60;
	auto vector_load = [] { return I(INSN_MOV, OP_SIZE_16).r(R_XMM(0)).m(R_BP, -16); };
	auto enter = [] { return I(INSN_ALU, OP_SIZE_4, ALU_ADD).r(R_BP).r(R_BP).imm(-D); };
	auto word = [](int64_t at, uint8_t r) { return I(INSN_MOV, OP_SIZE_4).m(R_BP, at).r(r); };
	auto read = [](uint8_t r, int64_t at) { return I(INSN_MOV, OP_SIZE_4).r(r).m(R_BP, at); };
	S vector_copy = vector_load()
				.then(I(INSN_MOV, OP_SIZE_16).m(R_BP, -D - 16).r(R_XMM(0)))
				.then(word(-D - 8, R_CX))
				.then(word(-D - 4, R_DX))
				.then(enter());
	S word_copy = read(R_AX, -16)
			      .then(word(-D - 16, R_AX))
			      .then(read(R_AX, -12))
			      .then(word(-D - 12, R_AX))
			      .then(word(-D - 8, R_CX))
			      .then(word(-D - 4, R_DX))
			      .then(enter());
	S words_read = read(R_AX, -16).then(read(R_AX, -12)).then(read(R_AX, -8)).then(read(R_AX, -4));
	const struct {
		const char *name;
		S code;
		bool stalls;
	} cases[] = {
		{"a vector copy, read again as a vector", S(vector_copy).then(vector_load()), true},
		{"a vector copy, read as words", S(vector_copy).then(words_read), false},
		{"words, read again as words", S(word_copy).then(words_read), false},
		{"words, read as a vector", S(word_copy).then(vector_load()), true},
		{"the timestamp returned alone, then a vector copy", word(-12, R_AX).then(vector_copy), true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> found = check_stream(S(c.code).i(INSN_RET, 0));
		EXPECT_EQ(!found.empty(), c.stalls) << (found.empty() ? "" : found[0]);
		for (auto &v : found)
			EXPECT_EQ(v.rfind("store forwarding: ", 0), 0u) << v;
	}
}

// A constant loaded into a register written narrow before: the load must
// not read the register (which would merge the narrow write).
TEST(CgRules, ConstantLoadsReadNothing)
{
	for (int32_t v : {0, -1, 1, 0x12345678}) {
		SCOPED_TRACE(v);
		cg_context c;
		cg_context_init(&c, nullptr);
		ASSERT_TRUE(gen_load_constant(&c, R_AX, v));
		S load;
		load.b.assign(c.insn_out, c.insn_out + c.insn_out_len);
		cg_context_done(&c);
		S code = I(INSN_ALU_NARROW, OP_SIZE_1, ALU_OR, INSN_FLAGS_USED).r(R_AX).r(R_AX).m(R_BP, 8);
		EXPECT_EQ(check_stream(code.then(load).i(INSN_RET, 0)), std::vector<std::string>{});
	}
}

TEST(CgRules, BenchmarkPrograms)
{
	const std::string bench = std::string(VESK_SOURCE_DIR) + "/bench/";
	const struct {
		const char *name;
		const char *n;
	} programs[] = {
		{"fib", "18"}, {"loop", "3000"}, {"fp", "3000"}, {"array_append", "3000"}, {"array_read", "3000"},
		{"array_string", "3000"},
	};
	for (auto &p : programs) {
		SCOPED_TRACE(p.name);
		expect_clean(run_checked({{"main.vasm", file_text(bench + "main.vasm")},
					  {std::string(p.name) + ".vasm", file_text(bench + p.name + ".vasm")}},
					 {p.n}));
	}
}

// A loop that keeps an integer in ECX and calls the runtime's power routine
// in some rounds: the upcall stores it to its frame slot and loads it back
// right after the call.
TEST(CgRules, LoopHoldingAnIntegerInEcxAcrossUpcalls)
{
	std::string program = "module \"start\"\nfunction main\n" + vasm_read_loop_vars("  var p int\n") + R"(  var r unknown
  Args
)" + vasm_fill_and_step("  BinaryConstOp multiply v 0 i int(1399)\n", "  Load_Const p int(0)\n") + vasm_power_round + R"(  BinaryConstOp less k 0 i int(3000)
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Free a
  Load_Const r ""
  Return 1 r
end
)";
	expect_clean(run_checked({{"loop.vasm", program}}, {}));
}

// A loop that keeps the array it appends to, and its length, in registers:
// the length is stored with every append and read back by the next length
// read, each element goes through EAX from the frame.
TEST(CgRules, LoopAppendingWithTheLengthInARegister)
{
	const std::string program = R"(module "start"
function main
  var n int
  var i int
  var m int
  var k bool
  var b uint8
  var c uint8
  var a unknown
  var r unknown
  Args
  Load_Const n int(3000)
  Array_String a "xy"
  Load_Const b int(66)
  Load_Const c int(67)
  Load_Const i int(0)
  Label @loop 0
  Checkpoint
)" + std::string(vasm_parity_append) + R"(  BinaryConstOp add i 0 i int(1)
  BinaryOp less k 0x100 i 0 n
  Jmp_False k @done @done
  Jmp @loop
  Label @done 0
  Free a
  Load_Const r ""
  Return 1 r
end
)";
	expect_clean(run_checked({{"loop.vasm", program}}, {}));
}

// Seeds VESK_RANDOM_FIRST (1) on, VESK_RANDOM_COUNT (24) of them, four to
// a run, with the arguments in VESK_RANDOM_ARGS ("--chicken=cg-ra", say).
// Each run checks every compiled function in 14 configurations; a run of
// all of them would map and unmap more than a 32-bit address space holds
// under a sanitizer on the system's allocator.
TEST(CgRules, RandomPrograms)
{
	uint64_t first = env_number("VESK_RANDOM_FIRST", 1), count = env_number("VESK_RANDOM_COUNT", 24);
	std::vector<std::string> args;
	std::istringstream words(getenv("VESK_RANDOM_ARGS") ? getenv("VESK_RANDOM_ARGS") : "");
	for (std::string w; words >> w;)
		args.push_back(w);
	for (uint64_t from = first; from < first + count; from += 4) {
		SCOPED_TRACE("seeds from " + std::to_string(from));
		std::vector<rp::program> ps;
		for (uint64_t seed = from; seed < std::min(from + 4, first + count); seed++) {
			rp::gen_limits lim;
			lim.unwanted_sparks = false;
			ps.push_back(rp::make_program(seed, lim));
		}
		std::vector<const rp::program *> list;
		for (auto &p : ps)
			list.push_back(&p);
		expect_clean(run_checked({{"random.vasm", rp::programs_text(list)}}, args));
	}
}

}
