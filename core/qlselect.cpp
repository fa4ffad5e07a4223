// Selection by buckets over the threads: the range of the keys is cut into buckets, the keys
// of each bucket counted over the threads' ranges, and the keys of the bucket that holds the
// rank taken on alone, until few keys are left; NaN take the largest key, so that they sort last.
#include "core/qlselect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/qllanes.h"
#include "core/qlparallel.h"

namespace {

// Values per thread below which a pass stays on one thread.
constexpr long long PASS_MIN = 1 << 14;

// Buckets of one counting pass, and the number of keys from which they are counted: fewer are
// selected directly.
constexpr uint32_t BUCKETS = 1u << 12;
constexpr size_t DIRECT_MAX = 1u << 12;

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

// The ranges of 0 .. n-1 that the passes split over the threads: their number, and fn(lo, hi, r)
// called for each range r.
int range_count(size_t n) {
    return ql_split_ranges((long long)n, PASS_MIN, ql_threads()).count;
}

template <class Fn> void over_ranges(size_t n, Fn fn) {
    const ql_split split = ql_split_ranges((long long)n, PASS_MIN, ql_threads());
    ql_parallel_for(split.count, ql_threads(), [&](int r) {
        const size_t lo = (size_t)r * (size_t)split.len;
        fn(lo, std::min(n, lo + (size_t)split.len), r);
    });
}

// The keys of v[lo .. hi-1] into keys, four at a time, and the smallest and the largest of them.
// The lanes compare as signed integers, so that they hold each key with its top bit flipped.
void keys_of(const float *v, size_t lo, size_t hi, uint32_t *keys, uint32_t *least,
             uint32_t *most) {
    const int top = INT_MIN;
    const ql_ilanes flip = {top, top, top, top}, magnitude = ~flip;
    const ql_ilanes inf = {0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000};
    ql_ilanes small = ~flip, large = flip;
    size_t i = lo;
    for (; i + QL_LANES <= hi; i += QL_LANES) {
        const ql_ilanes bits = ql_load_lanes<ql_ilanes>(v + i);
        const ql_ilanes number = bits ^ ((bits >> 31) | flip); // ql_order_key
        const ql_ilanes key = (bits & magnitude) > inf ? ql_ilanes{} - 1 : number;
        ql_store_lanes(keys + i, key);
        const ql_ilanes signed_key = key ^ flip;
        small = signed_key < small ? signed_key : small;
        large = signed_key > large ? signed_key : large;
    }
    uint32_t l = 0xFFFFFFFFu, h = 0;
    for (size_t j = 0; j < QL_LANES; j++) {
        l = std::min(l, (uint32_t)small[j] ^ 0x80000000u);
        h = std::max(h, (uint32_t)large[j] ^ 0x80000000u);
    }
    for (; i < hi; i++) {
        keys[i] = key_of(v[i]);
        l = std::min(l, keys[i]);
        h = std::max(h, keys[i]);
    }
    *least = l;
    *most = h;
}

// The keys of ranks k - 1 and k (from 0, k < n; k > 0 when `both`) of keys that all lie in
// least .. most, into out[0] (only when both) and out[1]. The range is cut into buckets 2^shift
// keys wide and counted over the threads' ranges; both ranks in one bucket are then taken from its
// keys alone, and in two buckets they are the largest key of the lower and the smallest of the
// upper one.
void keys_at_ranks(const uint32_t *keys, size_t n, size_t k, bool both, uint32_t least,
                   uint32_t most, uint32_t out[2]) {
    if (least == most) {
        out[0] = out[1] = least;
        return;
    }
    if (n <= DIRECT_MAX) {
        std::vector<uint32_t> own(keys, keys + n);
        std::nth_element(own.begin(), own.begin() + (std::ptrdiff_t)k, own.end());
        out[1] = own[k];
        if (both) out[0] = *std::max_element(own.begin(), own.begin() + (std::ptrdiff_t)k);
        return;
    }
    int shift = 0;
    while (((most - least) >> shift) >= BUCKETS) shift++;
    std::vector<std::vector<uint32_t>> part((size_t)range_count(n),
                                            std::vector<uint32_t>(BUCKETS, 0));
    over_ranges(n, [&](size_t a, size_t b, int r) {
        uint32_t *c = part[(size_t)r].data();
        for (size_t i = a; i < b; i++) c[(keys[i] - least) >> shift]++;
    });
    std::vector<uint64_t> total(BUCKETS, 0);
    for (const std::vector<uint32_t> &c : part)
        for (uint32_t b = 0; b < BUCKETS; b++) total[b] += c[b];
    uint32_t upper = 0;
    uint64_t below = 0; // keys in the buckets under `upper`
    for (; below + total[upper] <= k; upper++) below += total[upper];
    uint32_t lower = upper;
    if (both && k == below)
        while (total[--lower] == 0) {
        }
    const auto bucket_of = [&](uint32_t key) { return (key - least) >> shift; };
    if (lower == upper) {
        // The bucket's keys, each range's from where those of the ranges before it end.
        std::vector<uint32_t> next(total[upper]);
        std::vector<uint64_t> start(part.size(), 0);
        for (size_t r = 1; r < part.size(); r++) start[r] = start[r - 1] + part[r - 1][upper];
        over_ranges(n, [&](size_t a, size_t b, int r) {
            uint32_t *t = next.data() + start[(size_t)r];
            for (size_t i = a; i < b; i++)
                if (bucket_of(keys[i]) == upper) *t++ = keys[i];
        });
        const uint64_t first = least + ((uint64_t)upper << shift);
        const uint64_t last = std::min<uint64_t>(most, first + (1ull << shift) - 1);
        keys_at_ranks(next.data(), next.size(), k - below, both, (uint32_t)first, (uint32_t)last,
                      out);
        return;
    }
    std::vector<uint32_t> largest(part.size(), 0), smallest(part.size(), 0xFFFFFFFFu);
    over_ranges(n, [&](size_t a, size_t b, int r) {
        uint32_t l = 0, u = 0xFFFFFFFFu;
        for (size_t i = a; i < b; i++) {
            const uint32_t key = keys[i], at = bucket_of(key);
            if (at == lower) l = std::max(l, key);
            if (at == upper) u = std::min(u, key);
        }
        largest[(size_t)r] = l;
        smallest[(size_t)r] = u;
    });
    out[0] = *std::max_element(largest.begin(), largest.end());
    out[1] = *std::min_element(smallest.begin(), smallest.end());
}

// The keys of v[0 .. n-1], taken over the threads' ranges, with the smallest and the largest.
struct key_set {
    std::unique_ptr<uint32_t[]> keys;
    uint32_t least = 0xFFFFFFFFu, most = 0;
};

key_set keys_of(const float *v, size_t n) {
    key_set s;
    s.keys.reset(new uint32_t[std::max<size_t>(n, 1)]);
    std::vector<uint32_t> lo((size_t)range_count(n)), hi(lo.size());
    over_ranges(n, [&](size_t a, size_t b, int r) {
        keys_of(v, a, b, s.keys.get(), &lo[(size_t)r], &hi[(size_t)r]);
    });
    for (size_t r = 0; r < lo.size(); r++) {
        s.least = std::min(s.least, lo[r]);
        s.most = std::max(s.most, hi[r]);
    }
    return s;
}

} // namespace

float ql_select(const float *v, size_t n, size_t k) {
    const key_set s = keys_of(v, n);
    uint32_t out[2];
    keys_at_ranks(s.keys.get(), n, k, false, s.least, s.most, out);
    return float_of_key(out[1]);
}

float ql_median(const float *v, size_t n) {
    const key_set s = keys_of(v, n);
    uint32_t out[2];
    keys_at_ranks(s.keys.get(), n, n / 2, n % 2 == 0, s.least, s.most, out);
    const float hi = float_of_key(out[1]);
    if (n & 1) return hi;
    return (float_of_key(out[0]) + hi) * 0.5f;
}

void ql_sort_values(const float *v, size_t n, float *out, uint32_t *keys) {
    constexpr int BYTES = 4;
    size_t count[BYTES][256] = {};
    uint32_t *a = keys, *b = keys + n;
    for (size_t i = 0; i < n; i++) {
        a[i] = key_of(v[i]);
        for (int d = 0; d < BYTES; d++) count[d][(a[i] >> (8 * d)) & 0xFF]++;
    }
    for (int d = 0; d < BYTES && n > 0; d++) {
        const int shift = 8 * d;
        size_t *c = count[d];
        if (c[(a[0] >> shift) & 0xFF] == n) continue; // every key has this byte
        size_t at = 0;
        for (int k = 0; k < 256; k++) {
            const size_t here = c[k];
            c[k] = at;
            at += here;
        }
        for (size_t i = 0; i < n; i++) b[c[(a[i] >> shift) & 0xFF]++] = a[i];
        std::swap(a, b);
    }
    for (size_t i = 0; i < n; i++) out[i] = float_of_key(a[i]);
}

namespace {

// ql_counted_ranks for values T in lanes V, up to MAX of them: a lane of values at a time is
// compared with every value, and its counts are read once every value has been compared.
template <class T, class V, int MAX>
__attribute__((always_inline)) inline void counted_ranks(const T *v, int n, int k, T *below,
                                                         T *at) {
    constexpr int W = sizeof(V) / sizeof(T);
    typedef decltype(V{} < V{}) M; // the lanes' comparison results: -1 or 0
    T padded[MAX + W];             // NaN beyond n: lanes there match no rank
    std::copy(v, v + n, padded);
    std::fill(padded + n, padded + n + W, std::numeric_limits<T>::quiet_NaN());
    bool have_at = false, have_below = k == 0;
    for (int i = 0; i < n && !(have_at && have_below); i += W) {
        V x;
        std::memcpy(&x, padded + i, sizeof x);
        M less = {}, equal = {};
        for (int j = 0; j < n; j++) {
            less -= (M)(v[j] < x);
            equal -= (M)(v[j] == x);
        }
        for (int l = 0; l < W && i + l < n; l++) {
            const long long b = less[l], e = equal[l];
            if (b <= k && k < b + e) {
                *at = x[l];
                have_at = true;
            }
            if (k > 0 && b <= k - 1 && k - 1 < b + e) {
                *below = x[l];
                have_below = true;
            }
        }
    }
}

} // namespace

QL_WIDE_CLONES void ql_counted_ranks(const float *v, int n, int k, float *below, float *at) {
    counted_ranks<float, ql_lanes8, QL_COUNTED_MAX_FLOAT>(v, n, k, below, at);
}

QL_WIDE_CLONES void ql_counted_ranks(const double *v, int n, int k, double *below, double *at) {
    counted_ranks<double, ql_lanes4d, QL_COUNTED_MAX_DOUBLE>(v, n, k, below, at);
}
