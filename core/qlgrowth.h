// Bound on the work a decoder takes on for one input: resampling and baseband extraction
// may make their arrays larger than the samples they come from only by a fixed factor, so a
// small input with an odd or tiny sample rate is refused instead of costing gigabytes.
#pragma once

/// Largest ratio of a working array to its input (a working rate above the input rate adds no
/// information); an input shorter than QL_GROWTH_FLOOR samples counts as that long.
constexpr double QL_MAX_GROWTH = 4.0;
constexpr double QL_GROWTH_FLOOR = 65536.0;

/// True when an array of `size` elements made from `input` samples stays within the bound;
/// false for a size that is not a number.
inline bool ql_growth_ok(double input, double size) {
    const double base = input > QL_GROWTH_FLOOR ? input : QL_GROWTH_FLOOR;
    return size <= QL_MAX_GROWTH * base;
}
