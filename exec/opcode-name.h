// Names of internal-code opcodes, for diagnostics and dumps.
#pragma once

// The name of an opcode ("FIXED_binary_add_int8_t_0", "OPCODE_CALL2", ...).
// An opcode that is not defined gives nullptr when allow_invalid is set, and
// an internal error otherwise.
const char *decode_opcode(unsigned opcode, bool allow_invalid);
