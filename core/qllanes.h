// Lanes for the hot loops: four floats (or integers, or sixteen bytes) in one register, and four
// doubles, with element-by-element arithmetic that is exactly the scalar arithmetic, and loads
// and stores at any alignment.
#pragma once

#include <cstddef>
#include <cstring>

typedef float ql_lanes __attribute__((vector_size(16)));
inline constexpr size_t QL_LANES = sizeof(ql_lanes) / sizeof(float);

/// Integer lanes beside the float ones (the results of their comparisons), and sixteen bytes.
typedef int ql_ilanes __attribute__((vector_size(16)));
typedef unsigned char ql_bytes __attribute__((vector_size(16)));

/// Lanes of any of the types here from their elements at p, and back.
template <class V, class T> inline V ql_load_lanes(const T *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T> inline void ql_store_lanes(T *p, V v) {
    std::memcpy(p, &v, sizeof v);
}

inline ql_lanes ql_load(const float *p) {
    return ql_load_lanes<ql_lanes>(p);
}

inline void ql_store(float *p, ql_lanes v) {
    ql_store_lanes(p, v);
}

/// d[x] = b[x] - a[x] for x < n.
inline void ql_diff_row(const float *a, const float *b, size_t n, float *d) {
    size_t x = 0;
    for (; x + QL_LANES <= n; x += QL_LANES) ql_store(d + x, ql_load(b + x) - ql_load(a + x));
    for (; x < n; x++) d[x] = b[x] - a[x];
}

/// Four doubles: one register in a function built for the wider vector instructions, two
/// halves in one that is not. Pass them between functions only by memory.
typedef double ql_lanes4d __attribute__((vector_size(32)));

/// Eight floats, held like ql_lanes4d.
typedef float ql_lanes8 __attribute__((vector_size(32)));

/// Functions built twice, for the wider vector instructions and for the plain set, the one the
/// processor runs chosen at start; element by element the same arithmetic either way. The
/// thread sanitizer's runtime is not ready when the loader runs the choosers, so its builds keep
/// the plain set.
#if defined(__SANITIZE_THREAD__)
#define QL_WIDE_CLONES
#else
#define QL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
