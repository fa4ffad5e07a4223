// Float lanes for the hot loops: four bins in one register, with element-by-element arithmetic
// that is exactly the scalar arithmetic, and loads and stores at any alignment.
#pragma once

#include <cstddef>
#include <cstring>

typedef float ql_lanes __attribute__((vector_size(16)));
inline constexpr size_t QL_LANES = sizeof(ql_lanes) / sizeof(float);

inline ql_lanes ql_load(const float *p) {
    ql_lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void ql_store(float *p, ql_lanes v) {
    std::memcpy(p, &v, sizeof v);
}

/// d[x] = b[x] - a[x] for x < n.
inline void ql_diff_row(const float *a, const float *b, size_t n, float *d) {
    size_t x = 0;
    for (; x + QL_LANES <= n; x += QL_LANES) ql_store(d + x, ql_load(b + x) - ql_load(a + x));
    for (; x < n; x++) d[x] = b[x] - a[x];
}
