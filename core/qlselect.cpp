// Radix selection over the threads: four passes, each counting the next key byte of the values
// that share the bytes chosen so far, the counts of every range added before the byte is chosen.
#include "core/qlselect.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/qlparallel.h"

namespace {

// Values per thread below which a pass stays on one thread.
constexpr long long PASS_MIN = 1 << 14;

// counts[b] (b < 256) of the byte at `shift` of the keys under `mask` equal to `prefix`, over
// the ranges of v; counts[256] the NaN.
using byte_counts = std::vector<uint64_t>;
byte_counts count_bytes(const float *v, size_t n, uint32_t mask, uint32_t prefix, int shift) {
    const ql_split split = ql_split_ranges((long long)n, PASS_MIN, ql_threads());
    std::vector<byte_counts> part((size_t)split.count, byte_counts(257, 0));
    ql_parallel_for(split.count, ql_threads(), [&](int r) {
        byte_counts &c = part[(size_t)r];
        const size_t lo = (size_t)r * (size_t)split.len;
        const size_t hi = std::min(n, lo + (size_t)split.len);
        for (size_t i = lo; i < hi; i++) {
            if (std::isnan(v[i])) {
                c[256]++;
                continue;
            }
            const uint32_t key = ql_order_key(v[i]);
            if ((key & mask) == prefix) c[(key >> shift) & 255]++;
        }
    });
    byte_counts total(257, 0);
    for (const byte_counts &c : part)
        for (size_t b = 0; b < total.size(); b++) total[b] += c[b];
    return total;
}

float float_of_key(uint32_t key) {
    const uint32_t bits = (key & 0x80000000u) ? key & 0x7fffffffu : ~key;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

float ql_select(const float *v, size_t n, size_t k) {
    uint32_t mask = 0, prefix = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const byte_counts c = count_bytes(v, n, mask, prefix, shift);
        if (shift == 24 && k >= n - c[256]) return std::numeric_limits<float>::quiet_NaN();
        uint32_t digit = 0;
        for (; k >= c[digit]; digit++) k -= c[digit];
        prefix |= digit << shift;
        mask |= 255u << shift;
    }
    return float_of_key(prefix);
}

float ql_median(const float *v, size_t n) {
    const float hi = ql_select(v, n, n / 2);
    if (n & 1) return hi;
    return (ql_select(v, n, n / 2 - 1) + hi) * 0.5f;
}
