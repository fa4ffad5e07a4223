// Radix selection over the threads: three passes, each counting the next digit of the keys that
// share the digits chosen so far, the counts of every range added before the digit is chosen;
// NaN take the largest key, so that they sort last.
#include "core/qlselect.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/qlparallel.h"

namespace {

// Values per thread below which a pass stays on one thread.
constexpr long long PASS_MIN = 1 << 14;

// The digits of a key, most significant first: 11, 11 and 10 bits.
constexpr int DIGITS = 3;
constexpr int SHIFT[DIGITS] = {21, 10, 0};
constexpr uint32_t RADIX = 1u << 11; // counts per pass, room for the widest digit
constexpr uint32_t DIGIT_MASK[DIGITS] = {RADIX - 1, RADIX - 1, (1u << 10) - 1};

// The order key, NaN above every number.
inline uint32_t key_of(float f) {
    return std::isnan(f) ? 0xFFFFFFFFu : ql_order_key(f);
}

float float_of_key(uint32_t key) {
    const uint32_t bits = (key & 0x80000000u) ? key & 0x7fffffffu : ~key;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Calls fn(lo, hi, r) for the ranges r of v, split over the threads.
template <class Fn> void over_ranges(size_t n, int count, long long len, Fn fn) {
    ql_parallel_for(count, ql_threads(), [&](int r) {
        const size_t lo = (size_t)r * (size_t)len;
        fn(lo, std::min(n, lo + (size_t)len), r);
    });
}

// Counts of digit d of the keys under `mask` equal to `prefix`.
std::vector<uint64_t> count_digits(const float *v, size_t n, uint32_t mask, uint32_t prefix,
                                   int d) {
    const int shift = SHIFT[d];
    const uint32_t digit_mask = DIGIT_MASK[d];
    const ql_split split = ql_split_ranges((long long)n, PASS_MIN, ql_threads());
    std::vector<std::vector<uint32_t>> part((size_t)split.count, std::vector<uint32_t>(RADIX, 0));
    over_ranges(n, split.count, split.len, [&](size_t lo, size_t hi, int r) {
        uint32_t *c = part[(size_t)r].data();
        for (size_t i = lo; i < hi; i++) {
            const uint32_t key = key_of(v[i]);
            if ((key & mask) == prefix) c[(key >> shift) & digit_mask]++;
        }
    });
    std::vector<uint64_t> total(RADIX, 0);
    for (const std::vector<uint32_t> &c : part)
        for (size_t d = 0; d < RADIX; d++) total[d] += c[d];
    return total;
}

// The key of rank k (from 0, k < n).
uint32_t key_at_rank(const float *v, size_t n, size_t k) {
    uint32_t mask = 0, prefix = 0;
    for (int d = 0; d < DIGITS; d++) {
        const std::vector<uint64_t> c = count_digits(v, n, mask, prefix, d);
        uint32_t digit = 0;
        for (; k >= c[digit]; digit++) k -= c[digit];
        prefix |= digit << SHIFT[d];
        mask |= DIGIT_MASK[d] << SHIFT[d];
    }
    return prefix;
}

// The key of rank k - 1 (0 < k < n) from the key of rank k: that key again when fewer than k
// keys lie below it, else the largest key below it.
uint32_t key_below_rank(const float *v, size_t n, size_t k, uint32_t at_k) {
    const ql_split split = ql_split_ranges((long long)n, PASS_MIN, ql_threads());
    std::vector<uint64_t> below((size_t)split.count, 0);
    std::vector<uint32_t> largest((size_t)split.count, 0);
    over_ranges(n, split.count, split.len, [&](size_t lo, size_t hi, int r) {
        uint64_t count = 0;
        uint32_t most = 0;
        for (size_t i = lo; i < hi; i++) {
            const uint32_t key = key_of(v[i]);
            if (key >= at_k) continue;
            count++;
            most = std::max(most, key);
        }
        below[(size_t)r] = count;
        largest[(size_t)r] = most;
    });
    uint64_t count = 0;
    uint32_t most = 0;
    for (int r = 0; r < split.count; r++) {
        count += below[(size_t)r];
        most = std::max(most, largest[(size_t)r]);
    }
    return count < k ? at_k : most;
}

} // namespace

float ql_select(const float *v, size_t n, size_t k) {
    return float_of_key(key_at_rank(v, n, k));
}

float ql_median(const float *v, size_t n) {
    const uint32_t at = key_at_rank(v, n, n / 2);
    const float hi = float_of_key(at);
    if (n & 1) return hi;
    return (float_of_key(key_below_rank(v, n, n / 2, at)) + hi) * 0.5f;
}
