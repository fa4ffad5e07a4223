// Command-line values shared by the monitor's programs: numbers, mode lists and OPERA
// sub-modes.
#pragma once

#include <cstdint>
#include <string>

/// A finite number filling the whole text.
bool mon_number(const char *text, double *out);
/// QL_PROTO_* bits of a comma-separated list of opera, quill, qls, qll, pi4 and all (any
/// case); false with the word not understood in bad.
bool mon_parse_modes(const char *text, int32_t *bits, std::string *bad);
/// OPERA sub-mode of "05" (or "0.5"), 1, 2, 4, 8, 16, 32, with an optional "op" before it.
bool mon_parse_submode(const char *text, double *mode);
