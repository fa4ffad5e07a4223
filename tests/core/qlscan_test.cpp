// Wideband scan: keyed carriers found in a wide band, steady carriers refused, the scanned bin
// range and its refusals, short recordings, the tie rule of the peak test and the hit order.
#include "core/qlscan.h"
#include "tools/qlmod.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 8 kHz with 0.128 s chips: L = 1024 samples, bins of 3.90625 Hz, one window every 256 samples.
const int RATE = 8000, CHIP_LEN = 1024, STEP = 256;
const double CHIP_S = 0.128, BIN_HZ = 3.90625;

int count_for_windows(int windows) {
    return CHIP_LEN + (windows - 1) * STEP;
}

struct carrier {
    double freq_hz, snr_db;
    bool keyed; // false: one steady carrier over the whole recording
};

struct capture {
    std::vector<double> i, q;
    bool iq;
    const double *qp() const { return iq ? q.data() : nullptr; }
};

// Noise of sigma 1 per channel plus the carriers; keyed ones carry seeded random chips.
capture make_capture(int count, bool iq, const std::vector<carrier> &carriers, uint64_t seed) {
    capture c{std::vector<double>((size_t)count, 0.0), std::vector<double>((size_t)count, 0.0), iq};
    double *q = iq ? c.q.data() : nullptr;
    qlmod_noise(c.i.data(), q, count, 1.0, seed);
    int nchips = (int)(count / (CHIP_S * RATE)) + 1;
    std::vector<unsigned char> chips((size_t)nchips);
    uint64_t s = seed;
    for (const carrier &k : carriers) {
        for (unsigned char &bit : chips) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            bit = k.keyed ? (unsigned char)(s >> 63) : 1;
        }
        qlmod_carrier m = {0.0, k.freq_hz, 0.0, qlmod_amplitude_for_snr(k.snr_db, 1.0, RATE, iq),
                           0.4};
        qlmod_ook(c.i.data(), q, count, RATE, &m, chips.data(), nchips, CHIP_S);
    }
    return c;
}

int scan(const capture &c, double f_lo, double f_hi, std::vector<ql_scan_hit> &hits,
         int *nbins = nullptr, double z_min = 6.0, double min_sep = 30.0) {
    int n = ql_scan(c.i.data(), c.qp(), (int)c.i.size(), RATE, CHIP_S, f_lo, f_hi, z_min, min_sep,
                    (int)hits.size(), hits.data(), nbins, 0);
    if (n >= 0) hits.resize((size_t)n);
    return n;
}

std::string describe(const std::vector<ql_scan_hit> &hits) {
    std::string s;
    for (const ql_scan_hit &h : hits)
        s += std::to_string(h.freq_hz) + " Hz z " + std::to_string(h.z) + "; ";
    return s;
}

TEST(Scan, PicksKeyedCarriersOutOfAWideIqBand) {
    const uint64_t seed = 1;
    // The 1020 Hz carrier is weaker and closer than 30 Hz to the one at 1000 Hz.
    capture c =
        make_capture(count_for_windows(622), true,
                     {{-1500.0, -8.0, true}, {1000.0, -12.0, true}, {1020.0, -16.0, true}}, seed);
    std::vector<ql_scan_hit> hits(10);
    int nbins = 0;
    ASSERT_EQ(scan(c, -4000.0, 4000.0, hits, &nbins), 2)
        << "seed " << seed << ": " << describe(hits);
    EXPECT_EQ(nbins, 2 * CHIP_LEN - 1);
    EXPECT_GT(hits[0].z, hits[1].z);
    std::vector<double> f = {hits[0].freq_hz, hits[1].freq_hz};
    std::sort(f.begin(), f.end());
    EXPECT_NEAR(f[0], -1500.0, BIN_HZ) << "seed " << seed;
    EXPECT_NEAR(f[1], 1000.0, BIN_HZ) << "seed " << seed;

    std::vector<ql_scan_hit> first(1);
    ASSERT_EQ(scan(c, -4000.0, 4000.0, first), 1);
    EXPECT_EQ(first[0].freq_hz, hits[0].freq_hz);
    std::vector<ql_scan_hit> none;
    EXPECT_EQ(scan(c, -4000.0, 4000.0, none), 0);
}

// A carrier that dominates the noise of its bins jumps little against its power, however strong
// (a carrier near the noise level moves its bins' powers like keying and is not refused).
class SteadyCarrier : public ::testing::TestWithParam<double> {};

TEST_P(SteadyCarrier, IsRefusedWhenItDominatesItsBins) {
    const uint64_t seed = 2;
    capture c = make_capture(count_for_windows(622), true, {{800.0, GetParam(), false}}, seed);
    std::vector<ql_scan_hit> hits(40);
    ASSERT_GE(scan(c, -4000.0, 4000.0, hits), 0);
    for (const ql_scan_hit &h : hits)
        EXPECT_GT(std::fabs(h.freq_hz - 800.0), 50.0) << "seed " << seed << ": " << describe(hits);
}

INSTANTIATE_TEST_SUITE_P(Snr, SteadyCarrier, ::testing::Values(10.0, 20.0, 30.0, 50.0));

struct band_case {
    bool iq;
    double f_lo, f_hi;
    int result; // -1, or 0 for success
    int nbins;
};

class Band : public ::testing::TestWithParam<band_case> {};

TEST_P(Band, ScansOnlyTheBinsItMay) {
    const band_case &b = GetParam();
    capture c = make_capture(count_for_windows(40), b.iq, {}, 3);
    std::vector<ql_scan_hit> hits(4);
    int nbins = -7;
    int n = scan(c, b.f_lo, b.f_hi, hits, &nbins);
    EXPECT_EQ(n < 0 ? -1 : 0, b.result);
    EXPECT_EQ(nbins, b.nbins);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Band,
    ::testing::Values(
        // Audio: never bin 0, never bin L (Nyquist) or above.
        band_case{false, -1000.0, 5000.0, 0, CHIP_LEN - 1},
        band_case{false, 0.0, 4 * BIN_HZ, -1, 4}, band_case{false, 0.0, 5 * BIN_HZ, 0, 5},
        band_case{false, 4100.0, 6000.0, -1, 0},
        // I/Q: bins 1-L .. L-1.
        band_case{true, -5000.0, 5000.0, 0, 2 * CHIP_LEN - 1},
        band_case{true, -1e300, 1e300, 0, 2 * CHIP_LEN - 1},
        band_case{true, -4000.0, -3990.0, -1, 2}, band_case{true, 1e300, 1e300, -1, 0},
        band_case{true, NAN, 100.0, -1, -7}, band_case{true, -100.0, NAN, -1, -7}));

TEST(Scan, AudioHitsLieInsideTheAudioBand) {
    const uint64_t seed = 4;
    capture c = make_capture(count_for_windows(622), false, {{1200.0, -8.0, true}}, seed);
    std::vector<ql_scan_hit> hits(40);
    ASSERT_GE(scan(c, -1000.0, 10000.0, hits), 1) << "seed " << seed;
    EXPECT_NEAR(hits[0].freq_hz, 1200.0, BIN_HZ) << "seed " << seed;
    for (const ql_scan_hit &h : hits) {
        EXPECT_GT(h.freq_hz, 0.0);
        EXPECT_LT(h.freq_hz, RATE / 2.0);
    }
}

struct short_case {
    int windows;
    int result; // -1, or the number of hits expected (0 or 1)
};

class ShortRecording : public ::testing::TestWithParam<short_case> {};

// Up to 64 windows every phase has 16 windows or fewer and is skipped, however strong the keying.
TEST_P(ShortRecording, NeedsSeventeenWindowsPerPhase) {
    const short_case &s = GetParam();
    const uint64_t seed = 5;
    capture c = make_capture(count_for_windows(s.windows), true, {{1000.0, 0.0, true}}, seed);
    std::vector<ql_scan_hit> hits(4);
    int n = scan(c, -4000.0, 4000.0, hits);
    ASSERT_EQ(n, s.result) << "seed " << seed << ": " << describe(hits);
    if (n > 0) {
        EXPECT_NEAR(hits[0].freq_hz, 1000.0, BIN_HZ);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ShortRecording,
                         ::testing::Values(short_case{31, -1}, short_case{32, 0}, short_case{64, 0},
                                           short_case{68, 1}));

TEST(Scan, RefusesUnusableGeometry) {
    capture c = make_capture(count_for_windows(100), true, {}, 6);
    ql_scan_hit hit;
    int count = (int)c.i.size();
    const double *i = c.i.data(), *q = c.q.data();
    // 7.4 samples round to a chip of 7.
    EXPECT_EQ(ql_scan(i, q, count, RATE, 7.4 / RATE, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, count, RATE, NAN, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, count, RATE, 1e300, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, count, RATE, -1.0, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, 0, RATE, CHIP_S, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, count, 0, CHIP_S, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(nullptr, q, count, RATE, CHIP_S, -100, 100, 6, 30, 1, &hit, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, count, RATE, CHIP_S, -100, 100, 6, 30, 1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ql_scan(i, q, count, RATE, CHIP_S, -100, 100, 6, 30, 0, nullptr, nullptr, 0), 0);
}

// Silence gives every bin the statistic 0: a run of equal values peaks only at its top bin
// (at least the left neighbour, more than the right one).
TEST(Scan, EqualNeighboursPeakOnlyAtTheHigherBin) {
    std::vector<double> zero((size_t)count_for_windows(40), 0.0);
    std::vector<ql_scan_hit> hits(8);
    testing::internal::CaptureStderr();
    int n = ql_scan(zero.data(), zero.data(), (int)zero.size(), RATE, CHIP_S, -4000.0, 4000.0, 0.0,
                    0.0, 8, hits.data(), nullptr, 1);
    std::string diag = testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, 1);
    EXPECT_EQ(hits[0].freq_hz, (CHIP_LEN - 1) * BIN_HZ);
    EXPECT_EQ(hits[0].z, 0.0);
    EXPECT_EQ(diag, "Scan: 2047 bins of 3.91 Hz from -3996 to 3996 Hz, 40 windows; jump statistic "
                    "median 0.000, sigma 0.0000\n");
}

// Float I/Q files may carry NaN and infinities; the scan must stay inside its arrays and never
// report a hit without a z value.
TEST(Scan, SurvivesNanAndInfiniteSamples) {
    const uint64_t seed = 7;
    capture c = make_capture(count_for_windows(622), true, {{1000.0, -5.0, true}}, seed);
    for (size_t n = 40000; n < c.i.size(); n += 9000) {
        c.i[n] = NAN;
        c.q[n + 1] = INFINITY;
    }
    std::vector<ql_scan_hit> hits(40);
    ASSERT_GE(scan(c, -4000.0, 4000.0, hits), 0) << "seed " << seed;
    for (const ql_scan_hit &h : hits) EXPECT_FALSE(std::isnan(h.z));

    std::fill(c.i.begin(), c.i.end(), NAN);
    hits.assign(40, ql_scan_hit{});
    EXPECT_EQ(scan(c, -4000.0, 4000.0, hits), 0);
}

TEST(CmpHit, OrdersByZDescendingWithNanLast) {
    const ql_scan_hit nan_hit = {1.0, NAN}, one = {2.0, 1.0}, inf = {3.0, INFINITY};
    EXPECT_LT(cmp_hit(inf, one), 0);
    EXPECT_GT(cmp_hit(one, inf), 0);
    EXPECT_LT(cmp_hit(one, nan_hit), 0);
    EXPECT_GT(cmp_hit(nan_hit, one), 0);
    EXPECT_EQ(cmp_hit(nan_hit, nan_hit), 0);
    EXPECT_EQ(cmp_hit(one, one), 0);

    // A sort with many NaN stays a strict weak order: everything in place, NaN at the end.
    std::vector<ql_scan_hit> v;
    uint64_t s = 8;
    for (int k = 0; k < 2000; k++) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        double z = (k % 3 == 0) ? NAN : (double)(s >> 40) / 1e3 - 8000.0;
        if (k % 101 == 0) z = (k % 2) ? INFINITY : -INFINITY;
        v.push_back(ql_scan_hit{(double)k, z});
    }
    std::sort(v.begin(), v.end(),
              [](const ql_scan_hit &a, const ql_scan_hit &b) { return cmp_hit(a, b) < 0; });
    size_t numbers = (size_t)std::count_if(v.begin(), v.end(),
                                           [](const ql_scan_hit &h) { return !std::isnan(h.z); });
    for (size_t k = 0; k < v.size(); k++) {
        EXPECT_EQ(std::isnan(v[k].z), k >= numbers) << "index " << k;
        if (k + 1 < numbers) {
            EXPECT_GE(v[k].z, v[k + 1].z) << "index " << k;
        }
    }
}

} // namespace
