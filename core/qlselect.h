// Exact order statistics of float arrays: of a large one on the threads, the value of a rank
// found from counts of key buckets that the threads take over their own ranges, so that it is
// the same on any number of threads and equal to what a sequential selection gives; of a small
// one by sorting it on its keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

/// A key whose unsigned order is the numeric order of non-NaN floats (-0 just below +0).
inline uint32_t ql_order_key(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

/// The k-th smallest (from 0, k < n) of v[0 .. n-1] in ascending order with NaN last (a NaN when
/// the rank falls among them). The ranges of v are split over ql_threads() threads.
float ql_select(const float *v, size_t n, size_t k);

/// The median of v[0 .. n-1] (n > 0): the middle value, or the mean of the two middle values
/// for even n, as median_of gives it.
float ql_median(const float *v, size_t n);

/// v[0 .. n-1] into out in ascending order with NaN last (-0 before +0), sorted on their keys a
/// byte at a time; keys: room for 2n.
void ql_sort_values(const float *v, size_t n, float *out, uint32_t *keys);

/// Arrays without NaN up to these sizes are ranked by counting (twelve lanes of values; beyond
/// them a selection takes less time).
inline constexpr int QL_COUNTED_MAX_FLOAT = 96, QL_COUNTED_MAX_DOUBLE = 48;

/// The values of ranks k - 1 (into *below, when k > 0) and k (into *at) in ascending order of
/// v[0 .. n-1] (k < n, n up to the size above, no NaN; -0 and +0 equal): the values with fewer
/// values below them than the rank and at least as many up to their own, counted for a lane of
/// values at a time.
void ql_counted_ranks(const float *v, int n, int k, float *below, float *at);
void ql_counted_ranks(const double *v, int n, int k, double *below, double *at);
