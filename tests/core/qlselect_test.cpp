// The parallel selection: every rank of arrays with ties, signs, infinities and NaN equal to the
// sorted order's value, on one thread and on several, and the median as median_of gives it.
#include "core/qlselect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/qlparallel.h"
#include "core/qlsync.h"

namespace {

const float INF = std::numeric_limits<float>::infinity();

// n values of a few kinds: many ties (rounded to a coarse grid), both signs, infinities and,
// with nan_every > 0, a NaN at every nan_every-th place.
std::vector<float> values(size_t n, unsigned seed, size_t nan_every) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 100.0f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = i % 3 == 0 ? std::round(g(gen) / 8.0f) * 8.0f : g(gen);
        if (i % 1009 == 5) v[i] = i % 2 ? INF : -INF;
        if (nan_every && i % nan_every == 1) v[i] = std::nanf("");
    }
    return v;
}

bool nan_last(float a, float b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

bool same_value(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(Select, EveryRankIsTheSortedValueOnAnyThreadCount) {
    struct Case {
        size_t n, nan_every;
    } cases[] = {{1, 0}, {2, 0}, {1000, 0}, {100000, 0}, {100001, 7}, {5000, 2}};
    for (const Case &c : cases) {
        const std::vector<float> v = values(c.n, (unsigned)c.n, c.nan_every);
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end(), nan_last);
        const size_t step = std::max<size_t>(1, c.n / 97);
        for (int threads : {1, 5}) {
            ql_thread_scope scope(threads);
            for (size_t k = 0; k < c.n; k += step) {
                const float got = ql_select(v.data(), c.n, k);
                if (std::isnan(sorted[k]))
                    ASSERT_TRUE(std::isnan(got)) << c.n << " " << k;
                else
                    ASSERT_EQ(got, sorted[k])
                        << "n " << c.n << " k " << k << " threads " << threads;
            }
        }
    }
}

TEST(Select, MedianIsMedianOf) {
    for (size_t n : {1u, 2u, 7u, 200000u}) {
        const std::vector<float> v = values(n, 11u + (unsigned)n, 13);
        std::vector<float> scratch(n);
        ql_thread_scope scope(5);
        EXPECT_PRED2(same_value, ql_median(v.data(), n),
                     median_of(v.data(), (int)n, scratch.data()))
            << n;
    }
}

// Sorting on the keys: the order of std::sort with NaN last, zeros of both signs with -0 first,
// for arrays whose keys differ in one byte only or in all four.
TEST(Select, SortOnKeysIsTheSortedOrder) {
    std::vector<float> bytes(300);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = 1.0f + (float)((i * 37) % 256) / 128.0f;
    std::vector<float> zeros = {0.0f, -0.0f, 1.0f, -0.0f, 0.0f, -1.0f};
    for (const std::vector<float> &v :
         {values(4000, 3, 0), values(4001, 4, 11), bytes, zeros, std::vector<float>(1, -2.0f)}) {
        std::vector<float> want = v, got(v.size());
        std::vector<uint32_t> keys(2 * v.size());
        std::sort(want.begin(), want.end(), nan_last);
        ql_sort_values(v.data(), v.size(), got.data(), keys.data());
        for (size_t i = 0; i < v.size(); i++) {
            ASSERT_PRED2(same_value, got[i], want[i]) << v.size() << " at " << i;
            if (i > 0 && got[i] == 0.0f && got[i - 1] == 0.0f) {
                ASSERT_FALSE(std::signbit(got[i]) && !std::signbit(got[i - 1])) << i;
            }
        }
    }
}

// Ranks counted out, floats and doubles, every rank of small arrays with ties and infinities:
// the sorted order's values.
template <class T> void expect_counted_ranks_sorted(int max) {
    std::mt19937 gen(8);
    std::normal_distribution<T> g(0, 10);
    for (int n : {1, 2, 5, 8, 9, 21, max - 1, max}) {
        std::vector<T> v((size_t)n);
        for (int i = 0; i < n; i++) v[(size_t)i] = i % 3 ? g(gen) : std::round(g(gen) / 8);
        if (n > 4) v[2] = -std::numeric_limits<T>::infinity();
        std::vector<T> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < n; k++) {
            T below = 0, at = 0;
            ql_counted_ranks(v.data(), n, k, &below, &at);
            ASSERT_EQ(at, sorted[(size_t)k]) << n << " " << k;
            if (k > 0) {
                ASSERT_EQ(below, sorted[(size_t)k - 1]) << n << " " << k;
            }
        }
    }
}

TEST(Select, CountedRanksAreTheSortedValues) {
    expect_counted_ranks_sorted<float>(QL_COUNTED_MAX_FLOAT);
    expect_counted_ranks_sorted<double>(QL_COUNTED_MAX_DOUBLE);
}

// Arrays whose keys crowd into few of the selection's buckets: two tight clusters with the
// middle ranks in different ones, a narrow spread beside one far value (a bucket taken on
// several times), every value equal, and a plain spread.
TEST(Select, RanksAroundTheMiddleOfCrowdedArrays) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    struct Case {
        const char *name;
        size_t n;
        float (*value)(size_t i, float r);
    } cases[] = {
        {"two clusters", 20000,
         [](size_t i, float r) { return (i % 2 ? 1.0f : 2.0f) + r * 1e-6f; }},
        {"two values", 20000, [](size_t i, float) { return i % 2 ? 1.0f : 2.0f; }},
        {"far value", 100001,
         [](size_t i, float r) { return i == 7 ? 1e30f : 100.0f + r * 1e-3f; }},
        {"equal", 50000, [](size_t, float) { return 3.0f; }},
        {"spread", 30000, [](size_t, float r) { return r * 200.0f - 100.0f; }},
    };
    for (const Case &c : cases) {
        std::vector<float> v(c.n);
        for (size_t i = 0; i < c.n; i++) v[i] = c.value(i, u(gen));
        std::vector<float> sorted = v, scratch(c.n);
        std::sort(sorted.begin(), sorted.end());
        for (int threads : {1, 5}) {
            ql_thread_scope scope(threads);
            for (size_t k = c.n / 2 - 2; k <= c.n / 2 + 2; k++)
                ASSERT_EQ(ql_select(v.data(), c.n, k), sorted[k]) << c.name << " k " << k;
            ASSERT_EQ(ql_median(v.data(), c.n), median_of(v.data(), (int)c.n, scratch.data()))
                << c.name << " threads " << threads;
        }
    }
}

} // namespace
