// CPU feature detection and per-thread floating-point set-up.
#pragma once

#include <cstdint>

#define CPU_FEATURE_bswap    0
#define CPU_FEATURE_cmov     1
#define CPU_FEATURE_popcnt   2
#define CPU_FEATURE_lzcnt    3
#define CPU_FEATURE_sse      4
#define CPU_FEATURE_sse2     5
#define CPU_FEATURE_sse3     6
#define CPU_FEATURE_sse41    7
#define CPU_FEATURE_avx      8
#define CPU_FEATURE_fma      9
#define CPU_FEATURE_f16c     10
#define CPU_FEATURE_bmi2     11
#define CPU_FEATURE_erms     12
#define CPU_FEATURE_avx512   13
#define CPU_FEATURE_avx512vl 14
#define CPU_FEATURE_avx10    15
#define CPU_FEATURE_fp16     16

extern uint32_t cpu_feature_flags;
#define cpu_test_feature(f) ((cpu_feature_flags >> (f)) & 1)

// Features outside the mask read as absent, with the features that build on them (for tests, and
// for running as on a smaller processor); applied by asm_init and at once when set later.
void cpu_feature_set_mask(uint32_t mask);

void asm_init(void);
void asm_done(void);
void asm_setup_thread(void);
uint16_t code_alt(uint16_t opcode);
