// Numeric facts that several units of the suite use: 2 pi, ln 2 as the robust noise floors
// divide by it, and the chip length of an on-off-keyed sub-mode.
#pragma once

#include <numbers>

inline constexpr double QL_TWO_PI = 2 * std::numbers::pi;

/// Median of an exponential variable of mean 1, to the seven digits the noise floors are
/// pinned to: a floor is the median power divided by it.
inline constexpr double QL_LN2 = 0.6931472;
inline constexpr float QL_LN2_F = static_cast<float>(QL_LN2);

/// Chip of sub-mode Op`mode`, s (Op05, also the QUILL chip: 0.128 s).
inline constexpr double ql_chip_s(double mode) {
    return 0.256 * mode;
}
