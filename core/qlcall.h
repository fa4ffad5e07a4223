// Callsign codec: normalisation into the six-character field, 28-bit packing and the
// ITU plausibility test. Pure functions, shared by all three programs.
#pragma once

#include <cstdint>

/// Callsign field: six characters and a NUL; position 2 is the call-area digit.
int ql_normalize_call(const char *text, char field[7]);
int ql_pack_call(const char *field, uint32_t *packed);
int ql_unpack_call(uint32_t packed, char field[7]);
int ql_call_plausible(const char *field);
