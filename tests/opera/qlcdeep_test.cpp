// Known-callsign deep search: known records, the threshold, the matched-filter map search
// against a whole-map reference, and hits on synthetic keyed carriers.
#include "opera/qlcdeep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "core/qlbb.h"
#include "core/qllevel.h"
#include "core/qlparallel.h"
#include "opera/qlcenc.h"
#include "tools/qlmod.h"

namespace {

TEST(QlcDeep, KnownRecordOfACallsign) {
    qlc_known k;
    ASSERT_EQ(qlc_known_init("  g4abc", &k), 0);
    EXPECT_STREQ(k.field, " G4ABC");
    EXPECT_STREQ(k.text, "G4ABC");
    unsigned char chips[239];
    ASSERT_EQ(qlc_encode("G4ABC", chips, nullptr), 0);
    EXPECT_EQ(std::memcmp(k.chips, chips, 239), 0);
    for (int i = 0; i < 119; i++) EXPECT_EQ(k.signature[i], chips[2 * i + 2] ? 1 : -1) << i;

    ASSERT_EQ(qlc_known_init("AB1CD", &k), 0);
    EXPECT_STREQ(k.text, "AB1CD");
}

TEST(QlcDeep, RefusedCallsignGivesAZeroRecord) {
    qlc_known k;
    std::memset(&k, 0xAA, sizeof k);
    EXPECT_EQ(qlc_known_init("K1/ABC", &k), -1);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&k);
    for (size_t i = 0; i < sizeof k; i++) ASSERT_EQ(b[i], 0) << i;
}

TEST(QlcDeep, Threshold) {
    struct threshold_case {
        double trials, false_alarms, expect, tol;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const threshold_case cases[] = {
        {1.0, 1e-4, 3.719, 1e-3}, {1e5, 1e-4, 5.998, 1e-3},  {0.5, 1e-4, 3.719, 1e-3},
        {0.0, 1e-4, 3.719, 1e-3}, {-7.0, 1e-4, 3.719, 1e-3}, {nan, 1e-4, 3.719, 1e-3},
        {1.0, 1e-6, 4.753, 1e-3}, {1e3, 1.0, 3.090, 1e-3},   {1.0, 0.5, 0.0, 1e-9},
        {1.0, 2.0, 0.0, 1e-9},
    };
    for (const threshold_case &c : cases)
        EXPECT_NEAR(qlc_deep_threshold(c.trials, c.false_alarms), c.expect, c.tol)
            << c.trials << " " << c.false_alarms;
    // Accepted false alarms that are not positive (NaN included) count as 1e-6.
    const double bad[] = {0.0, -1.0, nan, -std::numeric_limits<double>::infinity()};
    for (double fa : bad) {
        EXPECT_EQ(qlc_deep_threshold(1.0, fa), qlc_deep_threshold(1.0, 1e-6)) << fa;
        EXPECT_EQ(qlc_deep_threshold(250.0, fa), qlc_deep_threshold(250.0, 1e-6)) << fa;
    }
}

TEST(QlcDeep, HitOrderPutsNaNLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<qlc_hit> hits;
    const double zs[] = {3.0, nan, 7.5, -1.0, nan, 7.5, 12.0, 0.0};
    for (double z : zs) hits.push_back({0, 0, 0, 0.0, 0.0, z});
    std::sort(hits.begin(), hits.end(),
              [](const qlc_hit &a, const qlc_hit &b) { return cmp_hit(a, b) < 0; });
    const double expect[] = {12.0, 7.5, 7.5, 3.0, 0.0, -1.0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(hits[i].z, expect[i]) << i;
    EXPECT_TRUE(std::isnan(hits[6].z) && std::isnan(hits[7].z));
}

/// A hand-made power map: exponential noise of mean 1 plus optional planted frames.
struct test_map {
    ql_chipmap map{};
    std::vector<float> power;
    std::vector<float> noise;

    test_map(int positions, int half_bins, int steps, double rate, double chip_s, double bin_hz,
             uint32_t seed) {
        map.chip_s = chip_s;
        map.rate = rate;
        map.chip_len = steps;
        map.steps_per_chip = steps;
        map.hop = 1;
        map.bin_hz = bin_hz;
        map.half_bins = half_bins;
        map.nbins = 2 * half_bins + 1;
        map.positions = positions;
        map.noise_rescale = 1.0;
        map.spread_gain = 1.0;
        map.pairs = 119;
        map.frame_chips = 239;
        power.resize(static_cast<size_t>(positions) * map.nbins);
        noise.assign(map.nbins, 1.0f);
        std::mt19937 rng(seed);
        std::exponential_distribution<float> e(1.0f);
        for (float &v : power) v = e(rng);
        map.power = power.data();
        map.noise = noise.data();
    }
    void plant(const qlc_known &k, int pos, int bin, float level) {
        for (int c = 0; c < 239; c++) {
            const int p = pos + c * map.steps_per_chip;
            if (k.chips[c] && p >= 0 && p < map.positions)
                power[static_cast<size_t>(p) * map.nbins + bin] += level;
        }
    }
};

/// The whole matched-filter map of every callsign, its peaks and the greedy selection.
std::vector<qlc_hit> whole_map_reference(const ql_chipmap &m, const qlc_known *known, int nk,
                                         int64_t first, int64_t last, int v, double threshold,
                                         int max_hits) {
    const int S = m.steps_per_chip;
    const int64_t nt = last - first + 1;
    const int x = 2 * v + 1, bin0 = m.half_bins - v;
    std::vector<float> full(static_cast<size_t>(nk) * nt * x);
    auto at = [&](int k, int64_t p, int c) -> float & {
        return full[(static_cast<size_t>(k) * nt + (p - first)) * x + c];
    };
    for (int64_t p = first; p <= last; p++) {
        for (int c = 0; c < x; c++) {
            std::vector<float> d(119, 0.0f);
            float ss = 0.0f;
            for (int i = 0; i < 119; i++) {
                const int64_t a = p + (2 * i + 1) * S, b = p + (2 * i + 2) * S;
                if (a >= 0 && b < m.positions)
                    d[i] = m.power[b * m.nbins + bin0 + c] - m.power[a * m.nbins + bin0 + c];
            }
            if (ql_level_weights_on()) ql_bound_differences(d.data(), d.size());
            for (int i = 0; i < 119; i++) ss += d[i] * d[i];
            for (int k = 0; k < nk; k++) {
                float s1 = 0.0f;
                for (int i = 0; i < 119; i++) s1 += known[k].signature[i] * d[i];
                at(k, p, c) = ss > 0 ? s1 / std::sqrt(ss) : 0.0f;
            }
        }
    }
    std::vector<qlc_hit> peaks;
    for (int k = 0; k < nk; k++) {
        for (int64_t p = first; p <= last; p++) {
            for (int c = 0; c < x; c++) {
                const float val = at(k, p, c);
                if (!(val >= threshold)) continue;
                bool peak = true;
                for (int64_t q = std::max(first, p - 1); q <= std::min(last, p + 1); q++)
                    for (int e = std::max(0, c - 1); e <= std::min(x - 1, c + 1); e++)
                        if (at(k, q, e) > val) peak = false;
                if (!peak) continue;
                const int bin = bin0 + c;
                peaks.push_back({k, static_cast<int>(p), bin,
                                 static_cast<double>(p) * m.hop / m.rate,
                                 (bin - m.half_bins) * m.bin_hz, val});
            }
        }
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const qlc_hit &a, const qlc_hit &b) { return a.z > b.z; });
    std::vector<qlc_hit> out;
    for (const qlc_hit &h : peaks) {
        if (static_cast<int>(out.size()) == max_hits) break;
        bool close = false;
        for (const qlc_hit &o : out)
            close = close ||
                    (o.known_idx == h.known_idx && std::fabs(o.t - h.t) < 0.5 * 239 * m.chip_s &&
                     std::fabs(o.df - h.df) < 3 / m.chip_s);
        if (!close) out.push_back(h);
    }
    return out;
}

using hit_key = std::tuple<double, int, int, int>;

std::vector<hit_key> keys_of(const qlc_hit *hits, int n) {
    std::vector<hit_key> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(-hits[i].z, hits[i].known_idx, hits[i].pos, hits[i].bin);
    std::sort(out.begin(), out.end());
    return out;
}

struct known_set {
    qlc_known k[4];
    known_set() {
        const char *calls[] = {"K1ABC", "DL1XYZ", "G4AB", "2E0ABC"};
        for (int i = 0; i < 4; i++) EXPECT_EQ(qlc_known_init(calls[i], &k[i]), 0);
    }
};

// Geometry of the comparison: positions 1 s apart and bins 5000 Hz apart, so that the
// selection keeps every peak (half a frame is 0.12 s, 3/chip 3000 Hz); or a geometry in
// which the selection thins the peaks.
struct window_case {
    double rate, chip_s, bin_hz, t_min, t_max, tol_hz, edge_frac, false_alarms;
    int max_hits;
};

// On any thread count: the start positions are searched in blocks, each judging its cells
// against the positions beside it.
TEST(QlcDeep, RollingSearchEqualsWholeMap) {
    const window_case cases[] = {
        {1.0, 0.001, 5000.0, -1e9, 1e9, 30000.0, 0.2, 1e4, 100000},
        {1.0, 0.001, 5000.0, -1e9, 1e9, 30000.0, 0.2, 1e9, 100000}, // threshold 0: every peak
        {1.0, 0.001, 5000.0, 20.0, 150.0, 12000.0, 0.0, 1e3, 100000},
        {100.0, 0.02, 12.5, -1e9, 1e9, 60.0, 0.3, 10.0, 64},
        {100.0, 0.02, 12.5, -1e9, 1e9, 1e9, 0.7, 1e-3, 5},
    };
    const uint32_t seed = 4242;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    known_set ks;
    for (const window_case &c : cases)
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "rate " << c.rate << " tol " << c.tol_hz << ", "
                                            << threads << " threads");
            ql_thread_scope scope(threads);
            test_map tm(700, 7, 2, c.rate, c.chip_s, c.bin_hz, seed);
            tm.plant(ks.k[0], 100, 7, 6.0f);
            tm.plant(ks.k[1], 100, 7, 5.0f);
            tm.plant(ks.k[2], -40, 9, 6.0f);
            tm.plant(ks.k[0], 150, 6, 3.0f);
            std::vector<qlc_hit> hits(std::max(c.max_hits, 1));
            double threshold = -1;
            const int n = qlc_deep_search(&tm.map, ks.k, 4, c.t_min, c.t_max, c.tol_hz, c.edge_frac,
                                          c.false_alarms, c.max_hits, hits.data(), &threshold);
            ASSERT_GT(n, 0);
            if (c.max_hits > 1000) {
                EXPECT_GT(n, 20); // the selection keeps every peak here
            }

            const int S = 2;
            const int64_t g =
                S * static_cast<int64_t>(std::floor(std::min(c.edge_frac, 0.5) * 239));
            const int64_t first =
                std::max<int64_t>(std::ceil(std::max(c.t_min, -1e6) * c.rate), -g);
            const int64_t last = std::min<int64_t>(700 - 1 - 238 * S + g,
                                                   std::floor(std::min(c.t_max, 1e6) * c.rate));
            const int v = std::min(static_cast<int>(std::min(c.tol_hz / c.bin_hz, 1e6)), 7);
            const double trials = (3.0 * (last - first + 1) / S + 1) *
                                  (3.0 * (2 * v + 1) * c.bin_hz * c.chip_s + 1) * 4;
            EXPECT_EQ(threshold, qlc_deep_threshold(trials, c.false_alarms));
            const std::vector<qlc_hit> ref =
                whole_map_reference(tm.map, ks.k, 4, first, last, v, threshold, c.max_hits);
            ASSERT_EQ(n, static_cast<int>(ref.size()));
            EXPECT_EQ(keys_of(hits.data(), n), keys_of(ref.data(), n));
            if (first <= -40) { // the frame that starts before the map is found where it starts
                bool partial = false;
                for (int i = 0; i < n; i++)
                    partial = partial ||
                              (hits[i].known_idx == 2 && hits[i].pos == -40 && hits[i].bin == 9);
                EXPECT_TRUE(partial);
            }
            for (int i = 1; i < n; i++) EXPECT_GE(hits[i - 1].z, hits[i].z);
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(hits[i].t, hits[i].pos * 1.0 / c.rate);
                EXPECT_EQ(hits[i].df, (hits[i].bin - 7) * c.bin_hz);
            }
        }
}

// A window of several runs of starts, each scored from its own table of pair rows (four frames
// of starts): the cells at the ends of a run are judged against the starts beside them in the
// next. On a noise map with threshold 0 (every peak a hit), and on a quiet map where the last
// start of a run and the first of the next each beat the other only through a pair row the
// other's run alone needs: without that row they would tie and both count as peaks.
TEST(QlcDeep, StartsOverSeveralPairTablesEqualWholeMap) {
    const uint32_t seed = 99;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    known_set ks;
    constexpr int positions = 3000, half_bins = 3, run = 4 * 239;
    const int64_t g = static_cast<int64_t>(std::floor(0.2 * 239)), first = -g,
                  last = positions - 1 - 238 + g;
    test_map noisy(positions, half_bins, 1, 1.0, 0.001, 5000.0, seed);
    for (int64_t end = first + run - 1; end < last; end += run) {
        noisy.plant(ks.k[0], static_cast<int>(end), 2, 6.0f);
        noisy.plant(ks.k[1], static_cast<int>(end) + 1, 4, 6.0f);
    }
    test_map quiet(positions, half_bins, 1, 1.0, 0.001, 5000.0, seed);
    std::fill(quiet.power.begin(), quiet.power.end(), 0.0f);
    // A callsign whose pairs i and j differ in sign.
    auto differing = [&](int i, int j) {
        for (int k = 0; k < 4; k++)
            if (ks.k[k].signature[i] != ks.k[k].signature[j]) return k;
        return -1;
    };
    const int head = differing(0, 1), tail = differing(117, 118);
    ASSERT_GE(head, 0);
    ASSERT_GE(tail, 0);
    const float h = 3.0f * ks.k[head].signature[0], t = 3.0f * ks.k[tail].signature[118];
    auto set = [&](int64_t p, int bin, float v) {
        quiet.power[static_cast<size_t>(p) * quiet.map.nbins + bin] = v;
    };
    for (int64_t lo = first + run; lo < last; lo += run) {
        // Start lo - 1 reads -power(lo) and -power(lo + 2) in its pairs 0 and 1 (sqrt 2), start
        // lo reads power(lo + 2) in its pair 0 (1).
        set(lo, half_bins - 1, -h);
        set(lo + 2, half_bins - 1, h);
        // Start lo reads power(lo + 236) and power(lo + 238) in its pairs 117 and 118 (sqrt 2),
        // start lo - 1 reads -power(lo + 236) in its pair 118 (1).
        set(lo + 236, half_bins + 1, -t);
        set(lo + 238, half_bins + 1, t);
    }
    const struct {
        const test_map *tm;
        double false_alarms;
    } cases[] = {{&noisy, 1e9}, {&quiet, 1e6}}; // thresholds 0 and about 0.6
    for (const auto &c : cases)
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message()
                         << c.false_alarms << " false alarms, " << threads << " threads");
            ql_thread_scope scope(threads);
            std::vector<qlc_hit> hits(100000);
            double threshold = -1;
            const int n = qlc_deep_search(&c.tm->map, ks.k, 4, -1e9, 1e9, 1e9, 0.2, c.false_alarms,
                                          100000, hits.data(), &threshold);
            const std::vector<qlc_hit> ref =
                whole_map_reference(c.tm->map, ks.k, 4, first, last, half_bins, threshold, 100000);
            ASSERT_EQ(n, static_cast<int>(ref.size()));
            EXPECT_EQ(keys_of(hits.data(), n), keys_of(ref.data(), n));
        }
}

// Every callsign count (short lists add the pair rows, long ones screen through the sign
// patterns of groups of pairs), searches as wide as a part of a span of columns, a span and a
// half (columns are scored in spans of 32) and a few columns, and thresholds of a few deviations
// and of 0 (every peak, the screen at its edge) give the same hits as the whole map.
TEST(QlcDeep, EveryCallCountEqualsWholeMap) {
    const uint32_t seed = 77;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const char *calls[] = {"K1ABC",  "DL1XYZ", "G4AB",  "2E0ABC", "F5XYZ",  "PA3ABC", "OZ2ABC",
                           "VK2ABC", "JA1XYZ", "W1AW",  "SM5ABC", "EA3QRT", "ON4XY",  "HB9AB",
                           "I2QRT",  "OE3ABC", "SP5XY", "OK1ABC", "YO3QRT", "LZ1XY"};
    constexpr int NK = sizeof calls / sizeof calls[0];
    qlc_known k[NK];
    for (int i = 0; i < NK; i++) ASSERT_EQ(qlc_known_init(calls[i], &k[i]), 0);
    struct bins_case {
        int half_bins;
        double tol_hz; // bins of 5000 Hz
        int v;         // searched bins each way
    };
    const bins_case widths[] = {{7, 30000.0, 6}, {3, 30000.0, 3}, {27, 1e9, 27}};
    // A map longer than a frame, and one shorter (frames overhanging both ends), which also
    // takes the threshold of 0 (its selection keeps every peak, at a cost square in their number).
    struct map_case {
        int positions;
        double edge;
        std::vector<double> false_alarms;
    };
    const map_case maps[] = {{700, 0.2, {1e4}}, {300, 0.5, {1e4, 1e9}}};
    for (const auto &[positions, edge, alarm_levels] : maps)
        for (const bins_case &b : widths) {
            test_map tm(positions, b.half_bins, 2, 1.0, 0.001, 5000.0, seed);
            tm.plant(k[5], 100, b.half_bins, 6.0f);
            tm.plant(k[4], -150, b.half_bins - 2, 6.0f);
            tm.plant(k[NK - 1], 200, b.half_bins - 1, 5.0f);
            for (int nk : {1, 5, 6, NK})
                for (double false_alarms : alarm_levels) {
                    SCOPED_TRACE(testing::Message()
                                 << positions << " positions, " << 2 * b.v + 1 << " bins, " << nk
                                 << " callsigns, " << false_alarms << " false alarms");
                    std::vector<qlc_hit> hits(100000);
                    double threshold = -1;
                    const int n = qlc_deep_search(&tm.map, k, nk, -1e9, 1e9, b.tol_hz, edge,
                                                  false_alarms, 100000, hits.data(), &threshold);
                    ASSERT_GT(n, 5);
                    const int64_t g = 2 * static_cast<int64_t>(std::floor(edge * 239));
                    const std::vector<qlc_hit> ref = whole_map_reference(
                        tm.map, k, nk, -g, positions - 1 - 238 * 2 + g, b.v, threshold, 100000);
                    ASSERT_EQ(n, static_cast<int>(ref.size()));
                    EXPECT_EQ(keys_of(hits.data(), n), keys_of(ref.data(), n));
                }
        }
}

TEST(QlcDeep, PlantedFramesAndPlateaus) {
    const uint32_t seed = 77;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    known_set ks;
    // Two callsigns at nearly the same place are both kept; the same callsign within half a
    // frame and 3/chip keeps only the stronger.
    test_map tm(800, 7, 2, 100.0, 0.02, 12.5, seed);
    tm.plant(ks.k[0], 200, 7, 6.0f);
    tm.plant(ks.k[1], 204, 8, 6.0f);
    tm.plant(ks.k[0], 260, 6, 1.5f);
    qlc_hit hits[64];
    double threshold = 0;
    const int n =
        qlc_deep_search(&tm.map, ks.k, 4, -1e9, 1e9, 200.0, 0.2, 0.01, 64, hits, &threshold);
    ASSERT_GE(n, 2);
    std::vector<std::tuple<int, int, int>> top = {{hits[0].known_idx, hits[0].pos, hits[0].bin},
                                                  {hits[1].known_idx, hits[1].pos, hits[1].bin}};
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::tuple<int, int, int>>{{0, 200, 7}, {1, 204, 8}}));
    for (int i = 2; i < n; i++) {
        EXPECT_LT(hits[i].z, hits[1].z);
        if (hits[i].known_idx == 0) {
            EXPECT_GE(std::fabs(hits[i].t - 2.0), 0.5 * 239 * 0.02) << i;
        }
    }
    // Only the weaker one inside the window: it is found there.
    const int m = qlc_deep_search(&tm.map, ks.k, 1, 2.3, 3.0, 200.0, 0.2, 0.01, 64, hits, nullptr);
    ASSERT_GE(m, 1);
    EXPECT_EQ(hits[0].pos, 260);
    EXPECT_EQ(hits[0].bin, 6);

    // Equal cells side by side: both are peaks, the selection drops the second as too close.
    test_map flat(700, 7, 2, 1.0, 0.001, 5000.0, seed);
    flat.plant(ks.k[2], 120, 7, 6.0f);
    for (int p = 0; p < 700; p++) flat.power[p * 15 + 8] = flat.power[p * 15 + 7];
    const int a =
        qlc_deep_search(&flat.map, &ks.k[2], 1, -1e9, 1e9, 1e9, 0.2, 0.01, 64, hits, nullptr);
    ASSERT_GE(a, 2);
    EXPECT_EQ(hits[0].pos, 120);
    EXPECT_EQ(hits[1].pos, 120);
    EXPECT_EQ(hits[0].z, hits[1].z);
    EXPECT_EQ(std::min(hits[0].bin, hits[1].bin), 7);
    EXPECT_EQ(std::max(hits[0].bin, hits[1].bin), 8);
    flat.map.chip_s = 0.3; // half a frame 36 s, 3/chip 10 Hz: still two bins apart
    flat.map.bin_hz = 5.0;
    const int b =
        qlc_deep_search(&flat.map, &ks.k[2], 1, -1e9, 1e9, 1e9, 0.2, 0.01, 64, hits, nullptr);
    ASSERT_GE(b, 1);
    EXPECT_EQ(hits[0].pos, 120);
    for (int i = 1; i < b; i++) EXPECT_FALSE(hits[i].pos == 120 && std::abs(hits[i].bin - 7) <= 1);
}

// A frame smeared over a chip of start and several bins, as a spread-mode map holds it, planted
// off the coarse grid: the screened search finds the full search's hit, cell and statistic, and
// its threshold; on noise alone neither finds anything.
TEST(QlcDeep, SmoothMapSearchFindsTheFullSearchHit) {
    known_set ks;
    struct smooth_case {
        int pos, bin;
        float level;
    };
    for (const smooth_case &c :
         {smooth_case{402, 8, 0.9f}, smooth_case{515, 4, 0.55f}, smooth_case{630, 10, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " bin " << c.bin);
        test_map tm(4600, 7, 16, 100.0, 0.16, 1.0, 31);
        for (int chip = 0; chip < 239; chip++) {
            if (!ks.k[1].chips[chip]) continue;
            for (int o = -15; o <= 15; o++)
                for (int b = -3; b <= 3; b++) {
                    const int p = c.pos + chip * 16 + o;
                    const float w = (1.0f - std::abs(o) / 16.0f) * (1.0f - std::abs(b) / 4.0f);
                    tm.power[static_cast<size_t>(p) * tm.map.nbins + c.bin + b] += c.level * w;
                }
        }
        qlc_hit full[64], smooth[64];
        double t_full = 0, t_smooth = 0;
        const int nf =
            qlc_deep_search(&tm.map, ks.k, 4, -1e9, 1e9, 1e9, 0.2, 0.01, 64, full, &t_full);
        const int ns = qlc_deep_search_smooth(&tm.map, ks.k, 4, -1e9, 1e9, 1e9, 0.2, 0.01, 64,
                                              smooth, &t_smooth);
        EXPECT_EQ(t_smooth, t_full);
        if (c.level == 0.0f) {
            EXPECT_EQ(nf, 0);
            EXPECT_EQ(ns, 0);
            continue;
        }
        ASSERT_GE(nf, 1);
        ASSERT_GE(ns, 1);
        EXPECT_EQ(full[0].known_idx, 1);
        EXPECT_EQ(std::make_tuple(smooth[0].known_idx, smooth[0].pos, smooth[0].bin, smooth[0].z),
                  std::make_tuple(full[0].known_idx, full[0].pos, full[0].bin, full[0].z));
    }
}

TEST(QlcDeep, EmptyWindowsAndArguments) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    known_set ks;
    test_map tm(700, 7, 2, 100.0, 0.02, 12.5, 5);
    struct empty_case {
        double t_min, t_max;
        int n_known;
    };
    const empty_case empties[] = {
        {nan, 1e9, 4},     {-1e9, nan, 4},      {nan, nan, 4},  {5.0, 4.0, 4},
        {1e300, 1e301, 4}, {-1e301, -1e300, 4}, {-1e9, 1e9, 0}, {-1e9, 1e9, -3},
    };
    qlc_hit hits[8];
    for (const empty_case &c : empties) {
        double threshold = -5;
        EXPECT_EQ(qlc_deep_search(&tm.map, ks.k, c.n_known, c.t_min, c.t_max, 60, 0.2, 0.1, 8, hits,
                                  &threshold),
                  0)
            << c.t_min << " " << c.t_max;
        EXPECT_EQ(threshold, -5);
    }
    // A recording shorter than a frame with no overhang admits no start.
    EXPECT_EQ(qlc_deep_search(&tm.map, ks.k, 4, -1e9, 1e9, 60, nan, 0.1, 8, hits, nullptr), 0);
    // No room for hits: the threshold is still reported.
    double threshold = -5;
    EXPECT_EQ(qlc_deep_search(&tm.map, ks.k, 4, -1e9, 1e9, 60, 0.2, 0.1, 0, hits, &threshold), 0);
    EXPECT_GT(threshold, 0);
    // NaN and negative frequency tolerances search the centre bin only.
    for (double tol : {nan, -50.0}) {
        const int n = qlc_deep_search(&tm.map, ks.k, 4, -1e9, 1e9, tol, 0.2, 1e4, 8, hits, nullptr);
        ASSERT_GT(n, 0) << tol;
        for (int i = 0; i < n; i++) EXPECT_EQ(hits[i].bin, 7) << tol;
    }
}

/// One keyed transmission of a synthetic recording.
struct keyed_tx {
    const char *call;
    double start_s, freq_hz, drift_hz_min, snr_db;
};

/// Audio at 4000 Hz with unit-sigma noise and keyed carriers, brought to a 500 Hz baseband
/// around 1000 Hz and its one-chip (0.128 s) spectrogram.
struct keyed_recording {
    ql_baseband bb{};
    ql_chipmap map{};
    int ok = -1;

    keyed_recording(const std::vector<keyed_tx> &txs, uint64_t seed, double seconds = 40.0) {
        const int rate = 4000;
        const int count = static_cast<int>(seconds * rate);
        std::vector<double> x(count, 0.0);
        qlmod_noise(x.data(), nullptr, count, 1.0, seed);
        for (const keyed_tx &t : txs) {
            unsigned char chips[239];
            if (qlc_encode(t.call, chips, nullptr) != 0) return;
            const qlmod_carrier c = {t.start_s, t.freq_hz, t.drift_hz_min,
                                     qlmod_amplitude_for_snr(t.snr_db, 1.0, rate, 0), 0.3};
            qlmod_ook(x.data(), nullptr, count, rate, &c, chips, 239, 0.128);
        }
        if (ql_baseband_real(x.data(), count, rate, 1000.0, 500, &bb) != 0) return;
        ok = ql_spectrogram(&bb, 0.128, 40.0, 0.0, &map);
    }
    ~keyed_recording() {
        ql_spectrogram_free(&map);
        ql_baseband_free(&bb);
    }
};

const char *const KEYED_CALLS[] = {"DL1XYZ", "K1ABC", "G4AB"};

struct keyed_known {
    qlc_known k[3];
    keyed_known() {
        for (int i = 0; i < 3; i++) EXPECT_EQ(qlc_known_init(KEYED_CALLS[i], &k[i]), 0);
    }
};

int find_hit(const qlc_hit *hits, int n, int idx, double t, double df, double tol_t, double tol_f) {
    for (int i = 0; i < n; i++)
        if (hits[i].known_idx == idx && std::fabs(hits[i].t - t) <= tol_t &&
            std::fabs(hits[i].df - df) <= tol_f)
            return i;
    return -1;
}

TEST(QlcDeepKeyed, FindsTheCallsignAndFitsIt) {
    const uint64_t seed = 2024;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    keyed_recording rec({{"K1ABC", 4.0, 1003.3, 0.0, -17.0}}, seed);
    ASSERT_EQ(rec.ok, 0);
    keyed_known kk;
    qlc_hit hits[64];
    double threshold = 0;
    const int n =
        qlc_deep_search(&rec.map, kk.k, 3, -1e9, 1e9, 30.0, 0.2, 0.1, 64, hits, &threshold);
    ASSERT_GE(n, 1);
    const double df = 1003.3 - rec.bb.center_hz;
    EXPECT_EQ(hits[0].known_idx, 1);
    EXPECT_NEAR(hits[0].t, 4.0, 2 * rec.map.hop / rec.map.rate + 1e-9);
    EXPECT_NEAR(hits[0].df, df, rec.map.bin_hz);
    EXPECT_GT(hits[0].z, threshold + 3);

    ql_fit fit;
    ASSERT_EQ(qlc_deep_refine(&rec.bb, &rec.map, &kk.k[1], &hits[0], 0.0, 0.2, &fit), 0);
    EXPECT_NEAR(fit.start, 2000, 2 * rec.map.hop); // an eighth of a chip
    EXPECT_NEAR(fit.f0, df, rec.map.bin_hz);
    EXPECT_EQ(fit.drift, 0.0);
    EXPECT_EQ(fit.valid_chips, 239);
    EXPECT_EQ(fit.nchips, 239);
    EXPECT_GE(fit.score, hits[0].z * 0.9);
    int agree = 0;
    for (int i = 0; i < 119; i++) {
        const float d = fit.energy[2 * i + 2] - fit.energy[2 * i + 1];
        EXPECT_EQ(fit.soft[i], static_cast<float>(d / fit.noise * rec.map.noise_rescale)) << i;
        agree += (fit.soft[i] > 0) == (kk.k[1].signature[i] > 0);
    }
    EXPECT_GE(agree, 100);

    // A hit whose fit lies wholly outside the recording has no admissible hypothesis.
    qlc_hit far = hits[0];
    far.pos = rec.map.positions + 1000;
    EXPECT_EQ(qlc_deep_refine(&rec.bb, &rec.map, &kk.k[1], &far, 0.0, 0.2, &fit), -1);
}

TEST(QlcDeepKeyed, DifferentCallsignsAtOnePlaceAreBothKept) {
    const uint64_t seed = 31337;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    keyed_recording rec({{"K1ABC", 4.0, 1003.0, 0.0, -20.0}, {"DL1XYZ", 4.0, 1018.0, 0.0, -20.0}},
                        seed);
    ASSERT_EQ(rec.ok, 0);
    keyed_known kk;
    qlc_hit hits[64];
    const int n = qlc_deep_search(&rec.map, kk.k, 3, -1e9, 1e9, 30.0, 0.2, 0.1, 64, hits, nullptr);
    const double c = rec.bb.center_hz;
    const int a = find_hit(hits, n, 1, 4.0, 1003.0 - c, 0.02, 2.0);
    const int b = find_hit(hits, n, 0, 4.0, 1018.0 - c, 0.02, 2.0);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_LT(std::max(a, b), 2);
}

TEST(QlcDeepKeyed, SameCallsignWithinHalfAFrameKeepsTheStronger) {
    const uint64_t seed = 99;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    keyed_recording rec({{"K1ABC", 4.0, 1003.0, 0.0, -21.0}, {"K1ABC", 9.0, 1015.0, 0.0, -15.0}},
                        seed);
    ASSERT_EQ(rec.ok, 0);
    keyed_known kk;
    qlc_hit hits[64];
    const int n = qlc_deep_search(&rec.map, kk.k, 3, -1e9, 1e9, 30.0, 0.2, 0.1, 64, hits, nullptr);
    const double c = rec.bb.center_hz;
    ASSERT_GE(n, 1);
    EXPECT_EQ(find_hit(hits, n, 1, 9.0, 1015.0 - c, 0.02, 2.0), 0);
    for (int i = 1; i < n; i++)
        EXPECT_FALSE(hits[i].known_idx == 1 && std::fabs(hits[i].t - 9.0) < 0.5 * 239 * 0.128 &&
                     std::fabs(hits[i].df - (1015.0 - c)) < 3 / 0.128)
            << i;
    // Alone in the window, the weaker one is found.
    const int m = qlc_deep_search(&rec.map, kk.k, 3, 3.0, 5.0, 30.0, 0.2, 0.1, 64, hits, nullptr);
    EXPECT_GE(find_hit(hits, m, 1, 4.0, 1003.0 - c, 0.02, 2.0), 0);
}

TEST(QlcDeepKeyed, DriftGridIsCappedAtTwelveSteps) {
    const uint64_t seed = 5;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // 12 Hz/min = 0.2 Hz/s; a limit of 2.4 Hz/s is many natural steps, so the grid becomes
    // twelve steps of 0.2 Hz/s and holds the true drift exactly.
    keyed_recording rec({{"G4AB", 3.0, 990.0, 12.0, -15.0}}, seed);
    ASSERT_EQ(rec.ok, 0);
    keyed_known kk;
    qlc_hit hits[8];
    const int n =
        qlc_deep_search(&rec.map, &kk.k[2], 1, -1e9, 1e9, 30.0, 0.2, 0.1, 8, hits, nullptr);
    ASSERT_GE(n, 1);
    ql_fit fit, flat;
    ASSERT_EQ(qlc_deep_refine(&rec.bb, &rec.map, &kk.k[2], &hits[0], 2.4, 0.2, &fit), 0);
    const double steps = fit.drift / (2.4 / 12);
    EXPECT_EQ(steps, std::round(steps)) << fit.drift;
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, 2);
    ASSERT_EQ(qlc_deep_refine(&rec.bb, &rec.map, &kk.k[2], &hits[0], -1.0, 0.2, &flat), 0);
    EXPECT_EQ(flat.drift, 0.0);
    EXPECT_GT(fit.score, flat.score);
}

// A search over regions finds, of the hits of the whole window, exactly those inside them, with
// the same statistic and the whole window's threshold; the regions' cells are all it scores.
TEST(QlcDeepKeyed, RegionsKeepTheHitsInsideThem) {
    keyed_recording rec({{"K1ABC", 4.0, 985.0, 0.0, -17.0}, {"DL1XYZ", 6.0, 1015.0, 0.0, -17.0}},
                        77);
    ASSERT_EQ(rec.ok, 0);
    keyed_known kk;
    qlc_hit all[64], some[64];
    double whole = 0, part = 0;
    const int n = qlc_deep_search(&rec.map, kk.k, 3, -1e9, 1e9, 30.0, 0.2, 0.1, 64, all, &whole);
    const double c = rec.bb.center_hz;
    const int a = find_hit(all, n, 1, 4.0, 985.0 - c, 0.02, 2.0);
    const int b = find_hit(all, n, 0, 6.0, 1015.0 - c, 0.02, 2.0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    struct region_case {
        ql_map_region r;
        bool first, second;
    } cases[] = {
        {{-1e9, 1e9, -1e9, 1e9}, true, true},
        {{-1e9, 1e9, 985.0 - c - 8, 985.0 - c + 8}, true, false},
        {{5.0, 7.0, -1e9, 1e9}, false, true},
        {{-1e9, 1e9, 995.0 - c, 1005.0 - c}, false, false},
    };
    for (const region_case &k : cases) {
        const int m = qlc_deep_search_in(&rec.map, kk.k, 3, -1e9, 1e9, 30.0, 0.2, 0.1, &k.r, 1, 64,
                                         some, &part);
        EXPECT_EQ(part, whole);
        const int x = find_hit(some, m, 1, 4.0, 985.0 - c, 0.02, 2.0);
        const int y = find_hit(some, m, 0, 6.0, 1015.0 - c, 0.02, 2.0);
        EXPECT_EQ(x >= 0, k.first) << k.r.f_lo << " " << k.r.t_lo;
        EXPECT_EQ(y >= 0, k.second) << k.r.f_lo << " " << k.r.t_lo;
        if (x >= 0) {
            EXPECT_EQ(some[x].z, all[a].z);
        }
        if (y >= 0) {
            EXPECT_EQ(some[y].z, all[b].z);
        }
        for (int i = 0; i < m; i++) {
            EXPECT_GE(some[i].df, k.r.f_lo - 1e-9);
            EXPECT_LE(some[i].df, k.r.f_hi + 1e-9);
            EXPECT_GE(some[i].t, k.r.t_lo - rec.map.hop / rec.map.rate);
            EXPECT_LE(some[i].t, k.r.t_hi + rec.map.hop / rec.map.rate);
        }
    }
}

} // namespace
