// On-off-keying measuring instrument: one-chip-window power map, candidate search,
// chip energies with fine synchronisation in time, frequency and drift, and SNR.
// Both on-off-keyed decoders take every measurement of a frame through this unit.
#include "core/qlsync.h"

#include <algorithm>
#include <cmath>

int cmp_float(float a, float b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return (int)na - (int)nb;
    return (a > b) - (a < b);
}

static bool float_less(float a, float b) {
    return cmp_float(a, b) < 0;
}

float median_of(const float *values, int count, float *scratch) {
    if (count <= 0) return 0.0f;
    std::copy(values, values + count, scratch);
    size_t k = (size_t)count / 2;
    std::nth_element(scratch, scratch + k, scratch + count, float_less);
    float hi = scratch[k];
    if (count & 1) return hi;
    float lo = *std::max_element(scratch, scratch + k, float_less);
    return (lo + hi) * 0.5f;
}
