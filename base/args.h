// Options: read from VESK_OPTIONS, the program file's flags line and the
// command line, in that order, into globals that are read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint8_t chicken;
#define CHICKEN_CG              0x01
#define CHICKEN_CG_FLAG_CACHE   0x02
#define CHICKEN_CG_MUST_BE_FLAT 0x04
#define CHICKEN_CG_MUST_BE_DATA 0x08
#define CHICKEN_CG_RA           0x10
#define CHICKEN_CG_OPTIMIZE     0x20
#define CHICKEN_CG_TRAPS        0x40

extern uint8_t ipret_compile;
extern uint8_t ipret_compile_run;
extern const char *dump_code;
extern const char *dump_opencl;
extern const char *dump_pcode;
extern const char *dump_z3;
extern uint8_t fast_math;
extern uint8_t ipret_noinline;
extern uint8_t save_disable;
extern uint32_t nr_nodes_override;
extern uint32_t ipret_opencl_device;
extern uint8_t optimize_int;
extern uint8_t ipret_is_privileged;
extern uint8_t ipret_strict_calls;
extern uint8_t thread_tick;
extern uint32_t nr_cpus_override;
extern uint32_t tick_us;
extern const char *verify;
extern uint8_t ipret_verify_light;
extern uint32_t ipret_verify_timeout;
extern uint8_t ipret_warnings;
// Function and escape profiling (set through base_hooks.profile_item).
extern uint8_t profiling;
extern uint8_t profiling_escapes;

// The program file and its arguments.
extern char **args_left;
extern int n_args_left;
extern const char *program_name;

void args_init(int argc, char **argv);
void args_done(void);
void process_arg(const char *arg);
void split_options(char *text);
void read_flags_line(const char *path);
