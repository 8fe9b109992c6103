// System properties: every number against the table under several option
// settings, and the instruction that reads one from a slot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/args.h"
#include "codegen/codegen.h"
#include "exec/ipfn.h"
#include "base/error.h"
#include "os/iomux.h"
#include "os/os.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"
#include "tests/data/types_env.h"
#include "tests/exec/ctl_fixture.h"

using namespace code_asm;

namespace {

// The option globals the table reads, back to their start-up values.
void reset_options()
{
	ipret_is_privileged = 0;
	fast_math = 1;
	ipret_compile = 0;
	ipret_compile_run = 0;
	ipret_noinline = 0;
	verify = nullptr;
	ipret_verify_light = 0;
	ipret_verify_timeout = 0;
	ipret_opencl_device = 0;
}

struct options_guard {
	uint32_t saved_concurrency = thread_concurrency;
	options_guard() { reset_options(); }
	~options_guard()
	{
		reset_options();
		thread_concurrency = saved_concurrency;
	}
};

struct scenario {
	std::vector<const char *> options;
	// Properties 6, 7 and 11..16 under these options.
	int32_t fma, cmp_select, privileged, compile, noinline, verify, verify_timeout, opencl;
};

TEST(SystemProperty, EveryNumberAnswersAsTheTableSays)
{
	options_guard guard;
	// The code generator connects these at start-up.
	exec_hooks.codegen_fma = u_codegen_fma;
	exec_hooks.codegen_cmp_select = u_codegen_cmp_select;
	const int32_t fma = (int32_t)(u_codegen_fma() & 0xf);
	const int32_t cmp = (int32_t)(u_codegen_cmp_select() & 0xf);
	const scenario scenarios[] = {
		{{}, fma, cmp, 0, 0, 0, 0, 0, 0},
		{{"--privileged"}, 0, 0, 1, 0, 0, 0, 0, 0},
		{{"--fast-math=noautofma"}, 0, cmp, 0, 0, 0, 0, 0, 0},
		{{"--compile"}, fma, cmp, 0, 1, 0, 0, 0, 0},
		{{"--compile-run"}, fma, cmp, 0, 2, 0, 0, 0, 0},
		{{"--compile", "--compile-run"}, fma, cmp, 0, 2, 0, 0, 0, 0},
		{{"--noinline"}, fma, cmp, 0, 0, 1, 0, 0, 0},
		// An empty verification text counts as given.
		{{"--verify"}, fma, cmp, 0, 0, 0, 2, 0, 0},
		{{"--verify="}, fma, cmp, 0, 0, 0, 2, 0, 0},
		{{"--verify=x", "--verify-light"}, fma, cmp, 0, 0, 0, 1, 0, 0},
		{{"--verify-light"}, fma, cmp, 0, 0, 0, 0, 0, 0},
		{{"--verify-timeout=1234", "--opencl-device=7"}, fma, cmp, 0, 0, 0, 0, 1234, 7},
	};
	for (uint32_t threads : {1u, 8u}) {
		thread_concurrency = threads;
		for (auto &s : scenarios) {
			reset_options();
			std::string what;
			for (const char *o : s.options) {
				process_arg(o);
				what += std::string(o) + " ";
			}
			const int32_t want[] = {
				-1, 3, (int32_t)os_charset(), -1, 15, 15, s.fma, s.cmp_select, 4, 1, (int32_t)threads,
				s.privileged, s.compile, s.noinline, s.verify, s.verify_timeout, s.opencl, -1,
			};
			for (uint32_t n = 0; n < std::size(want); n++)
				EXPECT_EQ(u_ipret_system_property(n), want[n]) << "property " << n << " with " << what << threads << " threads";
			for (uint32_t n : {18u, 100u, 0x7fffffffu, 0x80000000u, 0xffffffffu})
				EXPECT_EQ(u_ipret_system_property(n), -1) << n;
		}
	}
}

// The number comes from a slot as an array index: a negative one is the
// exception "Negative index", a long integer (certainly too large) gives -1.
TEST(SystemProperty, InstructionReadsTheNumberFromASlot)
{
	options_guard guard;
	thread_concurrency = 3;
	enum : uint32_t { SRC = 4, DST = 5, LONG = 6 };
	const struct type *INT = type_get_int(2);
	for (unsigned mode = 0; mode < 3; mode++) {
		assembler a;
		a.op(OPCODE_SYSTEM_PROPERTY, {P(SRC, DST), S(0)}, (int)mode);
		a.op(OPCODE_RETURN, {P(DST, 0)}, (int)mode);
		ctl::function f(a.finish(), ctl::slot_types(8, {{SRC, INT}, {DST, INT}, {LONG, INT}}));
		struct {
			int32_t n;
			int32_t want;
		} cases[] = {{10, 3}, {1, 3}, {0, -1}, {17, -1}, {-1, 0}, {INT32_MIN, 0}};
		for (auto &c : cases) {
			ctl::run r(f);
			r.word(SRC) = (uint32_t)c.n;
			// dst held a pointer before: it is released, not overwritten.
			r.set_owned(DST, ctl::boxed_int32(99));
			pointer_t v = r.go();
			if (c.n < 0) {
				EXPECT_EQ(r.flag(DST), 1);
				EXPECT_EQ(ctl::exception_error(*frame_pointer(r.fp, DST)).error_type, ERROR_TYPE_NEGATIVE_INDEX) << c.n;
				pointer_dereference(v);
				continue;
			}
			EXPECT_EQ(r.flag(DST), 0) << c.n;
			EXPECT_EQ((int32_t)r.word(DST), c.want) << c.n << " mode " << mode;
			EXPECT_EQ(ctl::int32_result(v), c.want);
		}
		// 2^40 as a long integer in the source slot.
		ctl::run r(f);
		struct data *big = u_data_alloc_longint_mayfail(64, nullptr, file_line);
		mpz_set_ui(&da(big, longint)->mp, 1);
		mpz_mul_2exp(&da(big, longint)->mp, &da(big, longint)->mp, 40);
		r.set_owned(SRC, pointer_data(big));
		EXPECT_EQ(ctl::int32_result(r.go()), -1);
		EXPECT_EQ(r.flag(DST), 0);
	}
}

}
