// Register choice: which register may hold a value of a type, and which
// frame slots live in registers for the whole function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codegen/cg-context.h"

// How many registers of each class one run has handed out.
struct register_counters {
	unsigned gpr, sse, x87;
};
struct type;
// Whether generated code keeps real type k (0 real16 .. 3 real80) in XMM registers.
bool real_in_sse(unsigned k);
// The register that may hold a value of the type, or -1; advances its class's counter.
int choose_register(register_counters *counters, const struct type *t);
// Registers (and sizes in bytes, when sizes is given) for a list of values;
// false when one gets none, or when any is held in an x87 register.
bool choose_registers(cg_context *ctx, const uint32_t *slots, size_t n, uint8_t *registers, uint8_t *sizes);
// The slot register map, the first typed slot and the lists of register-held
// slots that upcalls and escapes write back; false when a list cannot grow.
bool allocate_slot_registers(cg_context *ctx);
