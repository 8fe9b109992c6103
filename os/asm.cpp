// CPU feature detection by machine-code probes, and per-thread floating-point set-up.
#include "os/asm.h"

#include <cstring>

#include "base/mem_al.h"
#include "base/str.h"
#include "os/os.h"

uint32_t cpu_feature_flags;

namespace {

// The probes, as hexadecimal byte pairs of x86-32 code called with the stack convention.
const char probe_eflags[] = "b8000024009c330424509d9c583304249dc3";
const char probe_cpuid[] = "53568b44240c8b4c24100fa28b7424148906895e04894e0889560c5e5bc3";
const char probe_fxsave[] = "8b4424040fae00fe80a00000000fae080fae8000020000c3";
const char probe_xgetbv[] = "31c90f01d0c3";

struct cpuid_regs {
	uint32_t eax, ebx, ecx, edx;
};

// Leaves 0, 1, 7.0, 7.1, 0x80000000, 0x80000001.
cpuid_regs leaf_0, leaf_1, leaf_7_0, leaf_7_1, leaf_ext_0, leaf_ext_1;
// Stays zero until run_probes; bit 21 then tells whether the CPUID instruction may be run.
uint32_t eflags_changed;
bool sse_saved;
uint32_t xcr0;
bool xcr0_read;
// Kept apart from the flags so that a mask set before asm_init still applies there.
uint32_t feature_mask = 0xFFFFFFFFu;

// os_code_map takes over bytes, so nothing is freed here. The caller passes the returned size on
// to os_code_unmap.
void *probe_map(const char *hex, size_t *size)
{
	char *bytes;
	str_init(&bytes, size);
	str_add_hex(&bytes, size, hex);
	return os_code_map(bytes, *size, nullptr);
}

void run_cpuid(void *fn, uint32_t leaf, uint32_t subleaf, cpuid_regs *out)
{
	reinterpret_cast<void (*)(uint32_t, uint32_t, cpuid_regs *)>(fn)(leaf, subleaf, out);
}

// True only when all bits of mask are set: a register value of 3 fails mask 6, as 3 & 6 is 2.
// XGETBV faults unless the system has enabled it, so callers must first have seen leaf 1 ecx bit
// 27, which the avx test includes. The value is read once and kept.
bool xcr0_has(uint32_t mask)
{
	if (!xcr0_read) {
		size_t size;
		void *fn = probe_map(probe_xgetbv, &size);
		xcr0 = reinterpret_cast<uint32_t (*)(void)>(fn)();
		os_code_unmap(fn, size);
		xcr0_read = true;
	}
	return (xcr0 & mask) == mask;
}

// Leaves that the processor does not offer are not asked for and stay zero, so the features read
// from them come out absent.
void run_probes(void)
{
	size_t size;
	void *fn = probe_map(probe_eflags, &size);
	sig_state_t s;
	// Holds asynchronous signals back while the probe runs.
	os_block_signals(&s);
	eflags_changed = reinterpret_cast<uint32_t (*)(void)>(fn)();
	os_unblock_signals(&s);
	os_code_unmap(fn, size);

	if (eflags_changed & (1u << 21)) {
		fn = probe_map(probe_cpuid, &size);
		run_cpuid(fn, 0, 0, &leaf_0);
		if (leaf_0.eax >= 1)
			run_cpuid(fn, 1, 0, &leaf_1);
		// Leaf 0 returns the highest standard leaf in eax; asking beyond it can return another
		// leaf's data. Leaf 7 likewise gives its highest subleaf in eax.
		if (leaf_0.eax > 6) {
			run_cpuid(fn, 7, 0, &leaf_7_0);
			if (leaf_7_0.eax)
				run_cpuid(fn, 7, 1, &leaf_7_1);
		}
		run_cpuid(fn, 0x80000000u, 0, &leaf_ext_0);
		// Without extended leaves the answer can be unrelated data, so the upper half must read
		// 0x8000 before the maximum is believed.
		if ((leaf_ext_0.eax >> 16) == 0x8000 && leaf_ext_0.eax > 0x80000000u)
			run_cpuid(fn, 0x80000001u, 0, &leaf_ext_1);
		os_code_unmap(fn, size);
	}

	if (leaf_1.edx & (1u << 25)) {
		fn = probe_map(probe_fxsave, &size);
		// FXSAVE needs 16-byte alignment and writes a 512-byte image; the block has room for two.
		// Offset 0x2a0 is 0x200 + 0xa0, the same byte in the second image.
		uint8_t *area = static_cast<uint8_t *>(mem_align(1024, 16, nullptr));
		memset(area, 0, 1024);
		reinterpret_cast<void (*)(void *)>(fn)(area);
		sse_saved = area[0xa0] == area[0x2a0];
		mem_free_aligned(area);
		os_code_unmap(fn, size);
	}
}

// The bits in table order; each test sees the bits already decided, so a masked feature also
// clears the features that build on it.
uint32_t compute_flags(uint32_t mask)
{
	// A bit not yet decided reads as 0 through has, so a new feature must be set after those it
	// builds on.
	uint32_t f = 0;
	auto has = [&](unsigned bit) { return (f >> bit) & 1; };
	auto set = [&](unsigned bit, bool cond) {
		if (cond && ((mask >> bit) & 1))
			f |= 1u << bit;
	};
	set(CPU_FEATURE_bswap, eflags_changed & (1u << 18));
	set(CPU_FEATURE_cmov, leaf_1.edx & (1u << 15));
	set(CPU_FEATURE_popcnt, leaf_1.ecx & (1u << 23));
	set(CPU_FEATURE_lzcnt, leaf_ext_1.ecx & (1u << 5));
	set(CPU_FEATURE_sse, (leaf_1.edx & (1u << 25)) && sse_saved);
	set(CPU_FEATURE_sse2, has(CPU_FEATURE_sse) && (leaf_1.edx & (1u << 26)));
	set(CPU_FEATURE_sse3, has(CPU_FEATURE_sse2) && (leaf_1.ecx & 1u));
	set(CPU_FEATURE_sse41, has(CPU_FEATURE_sse2) && (leaf_1.ecx & (1u << 19)));
	set(CPU_FEATURE_avx, has(CPU_FEATURE_sse2) && (leaf_1.ecx & (7u << 26)) == (7u << 26) && xcr0_has(6));
	set(CPU_FEATURE_fma, has(CPU_FEATURE_avx) && (leaf_1.ecx & (1u << 12)));
	set(CPU_FEATURE_f16c, has(CPU_FEATURE_avx) && (leaf_1.ecx & (1u << 29)));
	set(CPU_FEATURE_bmi2, leaf_7_0.ebx & (1u << 8));
	set(CPU_FEATURE_erms, leaf_7_0.ebx & (1u << 9));
	set(CPU_FEATURE_avx512, has(CPU_FEATURE_avx) && (leaf_7_0.ebx & (1u << 16)) && xcr0_has(0xe0));
	set(CPU_FEATURE_avx512vl, has(CPU_FEATURE_avx512) && (leaf_7_0.ebx & (1u << 31)));
	set(CPU_FEATURE_avx10, has(CPU_FEATURE_avx) && (leaf_7_1.edx & (1u << 19)) && xcr0_has(0xa0));
	set(CPU_FEATURE_fp16, (has(CPU_FEATURE_avx512) && (leaf_7_0.edx & (1u << 23))) || has(CPU_FEATURE_avx10));
	return f;
}

struct alt_row {
	uint16_t opcode;
	uint16_t alternative;
	uint32_t mask;
};

// Keep the rows sorted by opcode, since code_alt searches by halving.
const alt_row code_alt_table[] = {
	{ 0x0f8, 0x0f9, 1u << CPU_FEATURE_bswap },
	{ 0x151, 0x152, 1u << CPU_FEATURE_bswap },
};

} // namespace

void asm_init(void)
{
	// The probes must come first, as compute_flags only reads their results. The floating-point
	// set-up reaches just the calling thread.
	run_probes();
	cpu_feature_flags = compute_flags(feature_mask);
	asm_setup_thread();
}

void asm_done(void)
{
}

void cpu_feature_set_mask(uint32_t mask)
{
	feature_mask = mask;
	// Works from the stored probe results, without running the probes again; before asm_init these
	// are zero and no feature shows.
	cpu_feature_flags = compute_flags(mask);
}

// All exceptions masked, 64-bit significand, round to nearest.
void asm_setup_thread(void)
{
	uint16_t cw = 0x037F;
	__asm__ volatile("fldcw %0" : : "m"(cw));
}

uint16_t code_alt(uint16_t opcode)
{
	size_t n = sizeof code_alt_table / sizeof code_alt_table[0];
	size_t lo = 0, hi = n;
	// Finds the first row whose opcode is not below the one sought. For 0x151, mid 1 lowers hi to
	// 1, then mid 0 raises lo to 1.
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (code_alt_table[mid].opcode < opcode)
			lo = mid + 1;
		else
			hi = mid;
	}
	uint16_t result = opcode;
	// A row applies when every feature in its mask is present, and the last such row wins. With
	// bswap 0x151 gives 0x152; without it, or with no row, the opcode comes back unchanged.
	for (size_t i = lo; i < n && code_alt_table[i].opcode == opcode; i++)
		if ((code_alt_table[i].mask & ~cpu_feature_flags) == 0)
			result = code_alt_table[i].alternative;
	return result;
}
