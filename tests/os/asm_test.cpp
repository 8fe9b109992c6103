/*
 * Compares the runtime's CPU feature flags with what the CPUID instruction reports, then checks
 * how masking features changes the flags and the opcode choices that depend on them. The flags are
 * global to the process, so the tests that mask something put the full mask back before they end.
 * A last test checks that thread setup loads the x87 control word.
 */
#include <gtest/gtest.h>

#include <cpuid.h>

#include "os/asm.h"
#include "os2/os2.h"

namespace {

struct Env : ::testing::Environment {
	void SetUp() override { asm_init(); }
};
// Registered during static initialisation, so asm_init runs before the first test; GoogleTest owns
// and deletes the object.
auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

// What this process sees, read with the CPUID instruction directly (independent of the probes).
struct Seen {
	unsigned l1c = 0, l1d = 0, l7b = 0, lx1c = 0;
	uint32_t xcr0 = 0;
};

Seen seen()
{
	Seen s;
	unsigned a, b, c, d;
	if (__get_cpuid(1, &a, &b, &c, &d)) {
		s.l1c = c;
		s.l1d = d;
	}
	// Leaf 7 is read only if the CPU reports it, as a higher leaf than the maximum returns
	// unrelated data.
	if (__get_cpuid_max(0, nullptr) >= 7) {
		__cpuid_count(7, 0, a, b, c, d);
		s.l7b = b;
	}
	if (__get_cpuid(0x80000001u, &a, &b, &c, &d))
		s.lx1c = c;
	// Bit 27 (OSXSAVE) says the system has enabled xgetbv; without it the instruction faults.
	if (s.l1c & (1u << 27)) {
		uint32_t lo, hi;
		__asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		s.xcr0 = lo;
	}
	return s;
}

TEST(CpuFeatures, MatchWhatTheProcessSees)
{
	Seen s = seen();
	// AVX needs bits 26 to 28 (XSAVE, OSXSAVE, AVX) and an operating system that saves both SSE
	// and AVX registers, which are bits 1 and 2 of XCR0.
	bool osxsave_avx = (s.l1c & (7u << 26)) == (7u << 26) && (s.xcr0 & 6) == 6;
	struct Case {
		unsigned bit;
		bool expected;
		const char *name;
	} cases[] = {
		{ CPU_FEATURE_bswap, true, "bswap" },
		{ CPU_FEATURE_cmov, ((s.l1d >> 15) & 1) != 0, "cmov" },
		{ CPU_FEATURE_popcnt, ((s.l1c >> 23) & 1) != 0, "popcnt" },
		{ CPU_FEATURE_lzcnt, ((s.lx1c >> 5) & 1) != 0, "lzcnt" },
		{ CPU_FEATURE_sse, ((s.l1d >> 25) & 1) != 0, "sse" },
		{ CPU_FEATURE_sse2, ((s.l1d >> 25) & 1) && ((s.l1d >> 26) & 1), "sse2" },
		{ CPU_FEATURE_sse3, ((s.l1d >> 26) & 1) && (s.l1c & 1), "sse3" },
		{ CPU_FEATURE_sse41, ((s.l1d >> 26) & 1) && ((s.l1c >> 19) & 1), "sse4.1" },
		{ CPU_FEATURE_avx, ((s.l1d >> 26) & 1) && osxsave_avx, "avx" },
		{ CPU_FEATURE_fma, ((s.l1d >> 26) & 1) && osxsave_avx && ((s.l1c >> 12) & 1), "fma" },
		{ CPU_FEATURE_bmi2, ((s.l7b >> 8) & 1) != 0, "bmi2" },
		{ CPU_FEATURE_erms, ((s.l7b >> 9) & 1) != 0, "erms" },
	};
	for (const Case &c : cases)
		EXPECT_EQ(cpu_test_feature(c.bit), (uint32_t)c.expected) << c.name;
	// No bit from 17 upwards may be set.
	EXPECT_EQ(cpu_feature_flags >> 17, 0u);
}

TEST(CpuFeatures, MaskedFeaturesAndTheirDependentsReadAsAbsent)
{
	uint32_t all = cpu_feature_flags;
	struct Case {
		unsigned masked;
		uint32_t cleared; // bits that must read as absent
	} cases[] = {
		{ CPU_FEATURE_sse2, 0x1e7e0u }, // bits 5..10 and 13..16
		{ CPU_FEATURE_avx, 0x1e700u },
		{ CPU_FEATURE_popcnt, 1u << CPU_FEATURE_popcnt },
		{ CPU_FEATURE_bswap, 1u << CPU_FEATURE_bswap },
	};
	for (const Case &c : cases) {
		// The mask has every bit set but one, so whatever else disappears does so as a dependent:
		// masking avx must clear bits 8 to 10 and 13 to 16.
		cpu_feature_set_mask(~(1u << c.masked));
		EXPECT_EQ(cpu_feature_flags & c.cleared, 0u) << c.masked;
		EXPECT_EQ(cpu_feature_flags, all & ~c.cleared & cpu_feature_flags) << c.masked;
		EXPECT_EQ(cpu_feature_flags | c.cleared, all | c.cleared) << "only the masked feature and its dependents go";
	}
	cpu_feature_set_mask(0xFFFFFFFFu);
	EXPECT_EQ(cpu_feature_flags, all);
}

TEST(CpuFeatures, CodeAlternatives)
{
	uint32_t all = cpu_feature_flags;
	ASSERT_TRUE(cpu_test_feature(CPU_FEATURE_bswap));
	struct Case {
		// With bswap present 248 becomes 249 and 337 becomes 338; the other opcodes must come back
		// unchanged in both passes.
		uint16_t opcode, with, without;
	} cases[] = { { 248, 249, 248 }, { 337, 338, 337 }, { 250, 250, 250 }, { 249, 249, 249 }, { 0, 0, 0 }, { 0xffff, 0xffff, 0xffff } };
	for (const Case &c : cases)
		EXPECT_EQ(code_alt(c.opcode), c.with) << c.opcode;
	cpu_feature_set_mask(~(1u << CPU_FEATURE_bswap));
	for (const Case &c : cases)
		EXPECT_EQ(code_alt(c.opcode), c.without) << c.opcode;
	cpu_feature_set_mask(0xFFFFFFFFu);
	EXPECT_EQ(cpu_feature_flags, all);
}

TEST(CpuFeatures, ThreadSetupLoadsTheControlWord)
{
	_control87(0x0c00, 0x0f00); // round toward zero, single precision
	// A zero mask changes nothing and just returns the current word.
	EXPECT_NE(_control87(0, 0), 0x037fu);
	asm_setup_thread();
	// 0x037f masks all x87 exceptions and selects extended precision and rounding to nearest.
	EXPECT_EQ(_control87(0, 0), 0x037fu);
}

} // namespace
