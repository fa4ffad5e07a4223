// Tests of the on-off-keying instrument: map geometry and normalisation, the candidate
// search window and thinning, fine synchronisation of keyed carriers in seeded noise, SNR.
#include "core/qlparallel.h"
#include "core/qlsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/qlparallel.h"
#include "tools/qlmod.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const int AUDIO_RATE = 12000;
const int BB_RATE = 500;
const double CHIP_S = 0.128; // 64 baseband samples, hop 4, bin 1.953125 Hz
const double CENTER_HZ = 1500.0;

// A complex baseband owned by the test (fftw_malloc, as the record expects).
struct test_bb {
    ql_baseband bb{};
    test_bb(int count, double rate) {
        bb.samples = static_cast<std::complex<double> *>(
            fftw_malloc(sizeof(std::complex<double>) * (size_t)(count > 0 ? count : 1)));
        for (int i = 0; i < count; i++) bb.samples[i] = 0.0;
        bb.count = count;
        bb.rate = rate;
    }
    ~test_bb() { fftw_free(bb.samples); }
};

struct map_guard {
    ql_chipmap m{};
    ~map_guard() { ql_spectrogram_free(&m); }
};

struct bb_guard {
    ql_baseband bb{};
    ~bb_guard() { ql_baseband_free(&bb); }
};

// Chip 0 ON and one ON chip per pair, from a seeded generator.
std::vector<unsigned char> frame_pattern(int pairs, uint32_t seed) {
    std::vector<unsigned char> p(2 * pairs + 1);
    p[0] = 1;
    for (int i = 0; i < pairs; i++) {
        seed = seed * 1664525u + 1013904223u;
        int bit = (seed >> 16) & 1;
        p[2 * i + 1] = (unsigned char)!bit;
        p[2 * i + 2] = (unsigned char)bit;
    }
    return p;
}

struct keyed_signal {
    double seconds = 60.0;
    double start_s = 5.3;
    double offset_hz = 23.0; // carrier - CENTER_HZ at the middle of the frame
    double drift_hz_min = 0.0;
    double snr_db = -18.0; // carrier-on SNR in 2500 Hz
    uint64_t seed = 1;
    bool noise = true;
    int pairs = 119;
};

// Audio recording of one keyed frame in noise, turned into the 500 Hz baseband around 1500 Hz.
void make_baseband(const keyed_signal &s, const std::vector<unsigned char> &pattern,
                   ql_baseband *bb) {
    const int count = (int)(s.seconds * AUDIO_RATE);
    std::vector<double> x(count, 0.0);
    const double sigma = 1.0;
    qlmod_carrier c{s.start_s, CENTER_HZ + s.offset_hz, s.drift_hz_min,
                    qlmod_amplitude_for_snr(s.snr_db, sigma, AUDIO_RATE, 0), 0.3};
    qlmod_ook(x.data(), nullptr, count, AUDIO_RATE, &c, pattern.data(), (int)pattern.size(),
              CHIP_S);
    if (s.noise) qlmod_noise(x.data(), nullptr, count, sigma, s.seed);
    ASSERT_EQ(ql_baseband_real(x.data(), count, AUDIO_RATE, CENTER_HZ, BB_RATE, bb), 0);
}

TEST(QlsyncSort, FloatOrderPutsNanLastAndMedianUsesSinglePrecision) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(cmp_float(1.0f, 2.0f), -1);
    EXPECT_EQ(cmp_float(2.0f, 1.0f), 1);
    EXPECT_EQ(cmp_float(-0.0f, 0.0f), 0);
    EXPECT_EQ(cmp_float(nan, 1e30f), 1);
    EXPECT_EQ(cmp_float(-1e30f, nan), -1);
    EXPECT_EQ(cmp_float(nan, nan), 0);

    float scratch[8];
    const float odd[] = {5, 1, 4, 2, 3};
    EXPECT_EQ(median_of(odd, 5, scratch), 3.0f);
    EXPECT_EQ(odd[0], 5.0f); // input untouched
    const float even[] = {4, 1, 3, 2};
    EXPECT_EQ(median_of(even, 4, scratch), 2.5f);
    const float big[] = {16777216.0f, 16777218.0f}; // mean 16777217 is not a float
    EXPECT_EQ(median_of(big, 2, scratch), (16777216.0f + 16777218.0f) * 0.5f);
    EXPECT_EQ(median_of(odd, 0, scratch), 0.0f);
    const float with_nan[] = {nan, 3, nan, 1, 2};
    EXPECT_EQ(median_of(with_nan, 5, scratch), 3.0f);

    // Small arrays (counted) and larger ones (selected), with ties and infinities: the middle
    // values of the sorted order.
    std::mt19937 gen(9);
    std::normal_distribution<float> g(0.0f, 10.0f);
    for (int n : {1, 2, 3, 8, 9, 85, 96, 97, 300}) {
        std::vector<float> v((size_t)n), work((size_t)n);
        for (int i = 0; i < n; i++) v[(size_t)i] = i % 4 ? g(gen) : std::round(g(gen) / 8.0f);
        if (n > 8) v[3] = std::numeric_limits<float>::infinity();
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const size_t k = (size_t)n / 2;
        const float want = n & 1 ? sorted[k] : (sorted[k - 1] + sorted[k]) * 0.5f;
        EXPECT_EQ(median_of(v.data(), n, work.data()), want) << n;
    }

    std::vector<ql_candidate> c(200);
    for (size_t i = 0; i < c.size(); i++) c[i].score = i % 3 ? (double)(i % 17) : NaN;
    std::sort(c.begin(), c.end(),
              [](const ql_candidate &a, const ql_candidate &b) { return cmp_cand_desc(a, b) < 0; });
    EXPECT_EQ(c.front().score, 16.0);
    EXPECT_TRUE(std::isnan(c.back().score));
    for (size_t i = 1; i < c.size(); i++) {
        if (!std::isnan(c[i].score)) {
            EXPECT_GE(c[i - 1].score, c[i].score);
        }
    }
}

struct geometry_case {
    const char *name;
    double rate, chip_s, tol_hz, width_hz;
    int count;
    int rc, L, hop, steps, fft_len, nbins, positions, spread;
};

class QlsyncGeometry : public ::testing::TestWithParam<geometry_case> {};

TEST_P(QlsyncGeometry, Layout) {
    const geometry_case &g = GetParam();
    test_bb t(g.count, g.rate);
    for (int i = 0; i < g.count; i++) t.bb.samples[i] = std::polar(1.0, 0.37 * i * i);
    map_guard mg;
    ASSERT_EQ(ql_spectrogram(&t.bb, g.chip_s, g.tol_hz, g.width_hz, &mg.m), g.rc);
    if (g.rc != 0) {
        EXPECT_EQ(mg.m.power, nullptr);
        EXPECT_EQ(mg.m.noise, nullptr);
        return;
    }
    const ql_chipmap &m = mg.m;
    EXPECT_EQ(m.chip_len, g.L);
    EXPECT_EQ(m.hop, g.hop);
    EXPECT_EQ(m.steps_per_chip, g.steps);
    EXPECT_EQ(m.fft_len, g.fft_len);
    EXPECT_EQ(m.bin_hz, g.rate / g.fft_len);
    EXPECT_EQ(m.nbins, g.nbins);
    EXPECT_EQ(m.half_bins, (g.nbins - 1) / 2);
    EXPECT_EQ(m.positions, g.positions);
    EXPECT_EQ(m.spread_bins, g.spread);
    EXPECT_EQ(m.pairs, 119);
    EXPECT_EQ(m.frame_chips, 239);
    EXPECT_EQ(m.ops, nullptr);
    if (g.spread == 0) {
        EXPECT_EQ(m.noise_rescale, 1.0);
    }
    for (int b = 0; b < m.nbins; b++) EXPECT_GE(m.noise[b], 1e-30f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QlsyncGeometry,
    ::testing::Values(
        geometry_case{"op05", 500, 0.128, 200, 0, 1000, 0, 64, 4, 16, 256, 255, 235, 0},
        geometry_case{"op1", 500, 0.256, 200, 0, 1000, 0, 128, 8, 16, 512, 491, 110, 0},
        geometry_case{"narrow_band", 500, 0.512, 20, 0, 1000, 0, 256, 16, 16, 1024, 163, 47, 0},
        geometry_case{"chip_63_5", 500, 0.127, 200, 0, 1000, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"one_chip", 500, 0.128, 200, 0, 64, 0, 64, 4, 16, 256, 255, 1, 0},
        geometry_case{"shorter_than_chip", 500, 0.128, 200, 0, 63, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"L100", 500, 0.2, 20, 0, 300, 0, 100, 1, 100, 400, 113, 201, 0},
        geometry_case{"L1024", 4000, 0.256, 100, 0, 3000, 0, 1024, 64, 16, 2048, 145, 31, 0},
        geometry_case{"L3", 500, 0.006, 0, 0, 100, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"nan_chip", 500, NaN, 20, 0, 100, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"huge_chip", 500, 1e300, 20, 0, 100, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"nan_tol", 500, 0.128, NaN, 0, 1000, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"huge_tol", 500, 0.128, 1e300, 0, 1000, 0, 64, 4, 16, 256, 255, 235, 0},
        geometry_case{"no_band", 500, 0.128, -1e300, 0, 1000, -1, 0, 0, 0, 0, 0, 0, 0},
        geometry_case{"negative_tol", 500, 0.128, -5, 0, 1000, 0, 64, 4, 16, 256, 77, 235, 0},
        geometry_case{"thin_spread", 500, 0.128, 20, 1.0, 1000, 0, 64, 4, 16, 256, 103, 235, 4},
        geometry_case{"spread_20hz", 500, 0.128, 20, 20.0, 1000, 0, 64, 4, 16, 256, 103, 235, 5},
        geometry_case{"wide_spread", 500, 0.128, 200, 100.0, 1000, 0, 64, 4, 16, 256, 203, 235, 26},
        geometry_case{"huge_spread", 500, 0.128, 20, 1e300, 1000, -1, 0, 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<geometry_case> &i) { return std::string(i.param.name); });

TEST(QlsyncSpectrogram, ToneLandsOnItsBinWithTheChipEnergyScale) {
    // A constant tone on map bin +20: raw cell power |L * A|^2 before the normalisation.
    const int count = 2000, L = 64;
    test_bb t(count, 500);
    const double f = 20 * 500.0 / (4 * L);
    for (int i = 0; i < count; i++) t.bb.samples[i] = std::polar(0.5, 2 * M_PI * f * i / 500);
    map_guard mg;
    ASSERT_EQ(ql_spectrogram(&t.bb, CHIP_S, 200, 0, &mg.m), 0);
    const ql_chipmap &m = mg.m;
    const int b = m.half_bins + 20;
    const double raw = (double)m.power[7 * m.nbins + b] * m.noise[b];
    EXPECT_NEAR(raw, (L * 0.5) * (L * 0.5), 1e-3 * raw);
    float e[1];
    ql_chip_energies(&t.bb, L, 1, 7 * m.hop, f, 0.0, e);
    EXPECT_NEAR(e[0], raw, 1e-3 * raw);
}

TEST(QlsyncSpectrogram, DigitalSilenceGivesTheFloorAndZeroCells) {
    test_bb t(1000, 500);
    map_guard mg;
    ASSERT_EQ(ql_spectrogram(&t.bb, CHIP_S, 200, 0, &mg.m), 0);
    for (int b = 0; b < mg.m.nbins; b++) ASSERT_EQ(mg.m.noise[b], 1e-30f);
    for (size_t c = 0; c < (size_t)mg.m.positions * mg.m.nbins; c++) ASSERT_EQ(mg.m.power[c], 0.0f);
}

// Median of |v(t+S, b) - v(t, b)|: ln 2 for exponential cells of mean 1.
double chip_apart_spread(const ql_chipmap &m) {
    std::vector<float> d, scratch;
    const size_t S = (size_t)m.steps_per_chip, nb = (size_t)m.nbins;
    for (size_t t = 0; t + S < (size_t)m.positions; t += 3)
        for (size_t b = 0; b < nb; b++)
            d.push_back(std::fabs(m.power[(t + S) * nb + b] - m.power[t * nb + b]));
    scratch.resize(d.size());
    return median_of(d.data(), (int)d.size(), scratch.data());
}

TEST(QlsyncSpectrogram, NoiseIsNormalisedToMeanOneAndSpreadModeMatchesItsSpread) {
    const uint64_t seed = 77;
    SCOPED_TRACE(seed);
    keyed_signal s;
    s.snr_db = -300; // noise only
    s.seed = seed;
    bb_guard g;
    make_baseband(s, frame_pattern(119, 1), &g.bb);

    map_guard clean;
    ASSERT_EQ(ql_spectrogram(&g.bb, CHIP_S, 200, 0, &clean.m), 0);
    const ql_chipmap &m = clean.m;
    double worst = 0;
    for (int b = 0; b < m.nbins; b++) {
        double sum = 0;
        for (int t = 0; t < m.positions; t++) sum += m.power[(size_t)t * m.nbins + b];
        worst = std::max(worst, std::fabs(sum / m.positions - 1.0));
    }
    EXPECT_LT(worst, 0.2);
    EXPECT_NEAR(chip_apart_spread(m), std::log(2.0), 0.05);

    map_guard spread;
    ASSERT_EQ(ql_spectrogram(&g.bb, CHIP_S, 200, 20.0, &spread.m), 0);
    EXPECT_EQ(spread.m.spread_bins, 5);
    EXPECT_DOUBLE_EQ(spread.m.spread_gain, 11.0 / 4.0);
    EXPECT_GT(spread.m.noise_rescale, 1.5);
    EXPECT_TRUE(std::isfinite(spread.m.noise_rescale));
    EXPECT_NEAR(chip_apart_spread(spread.m), std::log(2.0), 0.03);
}

// Median |v(t+S, b) - v(t, b)| of one bin.
double bin_spread(const ql_chipmap &m, int b) {
    std::vector<float> d, scratch;
    const size_t S = (size_t)m.steps_per_chip, nb = (size_t)m.nbins;
    for (size_t t = 0; t + S < (size_t)m.positions; t++)
        d.push_back(std::fabs(m.power[(t + S) * nb + b] - m.power[t * nb + b]));
    scratch.resize(d.size());
    return median_of(d.data(), (int)d.size(), scratch.data());
}

// Median cell of one bin.
double bin_level(const ql_chipmap &m, int b) {
    std::vector<float> v, scratch;
    for (size_t t = 0; t < (size_t)m.positions; t++) v.push_back(m.power[t * m.nbins + b]);
    scratch.resize(v.size());
    return median_of(v.data(), (int)v.size(), scratch.data());
}

// A strong keyed frame that fills the recording and a steady carrier as strong, 71 bins apart:
// the carrier's bin takes its own level as its floor, so that its chip-apart differences spread
// less than noise does, while the keyed bin keeps the floor of the band and its contrast.
TEST(QlsyncSpectrogram, SteadyCarrierTakesItsOwnFloorAndKeyedFrameKeepsItsContrast) {
    const double seconds = 32.0, bin_hz = 1.953125;
    const int count = (int)(seconds * AUDIO_RATE);
    std::vector<double> x(count, 0.0);
    const double amp = qlmod_amplitude_for_snr(0.0, 1.0, AUDIO_RATE, 0);
    qlmod_carrier keyed{0.7, CENTER_HZ - 40 * bin_hz, 0.0, amp, 0.3};
    const std::vector<unsigned char> frame = frame_pattern(119, 5);
    qlmod_ook(x.data(), nullptr, count, AUDIO_RATE, &keyed, frame.data(), (int)frame.size(),
              CHIP_S);
    qlmod_carrier steady{0.0, CENTER_HZ + 31 * bin_hz, 0.0, amp, 1.1};
    const std::vector<unsigned char> on(260, 1);
    qlmod_ook(x.data(), nullptr, count, AUDIO_RATE, &steady, on.data(), (int)on.size(), CHIP_S);
    qlmod_noise(x.data(), nullptr, count, 1.0, 41);
    bb_guard g;
    ASSERT_EQ(ql_baseband_real(x.data(), count, AUDIO_RATE, CENTER_HZ, BB_RATE, &g.bb), 0);
    map_guard mg;
    ASSERT_EQ(ql_spectrogram(&g.bb, CHIP_S, 200, 0, &mg.m), 0);
    const ql_chipmap &m = mg.m;
    const int steady_bin = m.half_bins + 31, keyed_bin = m.half_bins - 40;
    EXPECT_NEAR(bin_level(m, steady_bin), std::log(2.0), 0.05);
    EXPECT_LT(bin_spread(m, steady_bin), std::log(2.0));
    EXPECT_GT(bin_spread(m, keyed_bin), 20.0);
}

TEST(QlsyncSpectrogram, SpreadModeWithOneChipKeepsRescaleOne) {
    test_bb t(64, 500);
    for (int i = 0; i < 64; i++) t.bb.samples[i] = std::polar(1.0, 0.37 * i * i);
    map_guard mg;
    ASSERT_EQ(ql_spectrogram(&t.bb, CHIP_S, 20, 20.0, &mg.m), 0);
    EXPECT_EQ(mg.m.positions, 1);
    EXPECT_EQ(mg.m.noise_rescale, 1.0);
}

// A hand-made map, all cells zero: chip 0.125 s at 512 Hz, 16 positions per chip, 21 bins of
// 2 Hz, so that times, frequencies and the thinning bounds are exact binary fractions.
struct flat_map {
    std::vector<float> power, noise;
    ql_chipmap m{};
    explicit flat_map(int positions, int pairs) {
        m.chip_s = 0.125;
        m.rate = 512;
        m.chip_len = 64;
        m.steps_per_chip = 16;
        m.hop = 4;
        m.fft_len = 256;
        m.bin_hz = 2.0;
        m.half_bins = 10;
        m.nbins = 21;
        m.positions = positions;
        power.assign((size_t)positions * m.nbins, 0.0f);
        noise.assign(m.nbins, 1.0f);
        m.power = power.data();
        m.noise = noise.data();
        m.noise_rescale = m.spread_gain = 1.0;
        ql_spec_frame(&m, pairs, nullptr);
    }
    float &at(int pos, int bin) { return power[(size_t)pos * m.nbins + bin]; }
};

TEST(QlsyncCandidates, SpecFrameClampsToTheLargestFrame) {
    flat_map f(10, 119);
    ql_code_ops ops{};
    ql_spec_frame(&f.m, 200, &ops);
    EXPECT_EQ(f.m.pairs, 160);
    EXPECT_EQ(f.m.frame_chips, 321);
    EXPECT_EQ(f.m.ops, &ops);
    ql_spec_frame(&f.m, 119, nullptr);
    EXPECT_EQ(f.m.frame_chips, 239);
    EXPECT_EQ(f.m.ops, nullptr);
}

// Records what the search hands to a mode's row score.
struct row_log {
    long rows = 0;
    int width = -1;
    float first_pair1 = -1; // sum of |pair 1 differences| of the first start
};
row_log g_log;

void logging_score_row(const float *diffs, int width, float *out, float *, float *) {
    if (g_log.rows == 0) {
        g_log.first_pair1 = 0;
        for (int x = 0; x < width; x++) g_log.first_pair1 += std::fabs(diffs[width + x]);
    }
    g_log.rows++;
    g_log.width = width;
    for (int x = 0; x < width; x++) out[x] += std::fabs(diffs[x]);
}

struct window_case {
    const char *name;
    double t_min, t_max, tol_hz, edge_frac;
    long rows; // starts scored; 0 = empty window
    int width;
};

class QlsyncWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(QlsyncWindow, StartsAndBinsSearched) {
    // 4 pairs = 9 chips; 400 positions: starts 0 .. 400 - 1 - 8*16 = 271 without overhang.
    const window_case &w = GetParam();
    flat_map f(400, 4);
    f.at(200, 12) = 5.0f;
    const ql_code_ops ops{logging_score_row, nullptr};
    ql_spec_frame(&f.m, 4, &ops);
    g_log = row_log{};
    ql_candidate out[8];
    double med = 42, sig = 42;
    int n =
        ql_find_candidates(&f.m, w.t_min, w.t_max, w.tol_hz, w.edge_frac, 3.0, 8, out, &med, &sig);
    EXPECT_GE(n, 0);
    EXPECT_EQ(g_log.rows, w.rows);
    if (w.rows == 0) {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(med, 42);
        EXPECT_EQ(sig, 42);
        return;
    }
    EXPECT_EQ(g_log.width, w.width);
    EXPECT_NE(sig, 42);
}

const double OPEN = 1e9; // s; the open start window of the pipeline, 1.25e11 positions

INSTANTIATE_TEST_SUITE_P(
    Cases, QlsyncWindow,
    ::testing::Values(window_case{"open", -OPEN, OPEN, 200, 0.0, 272, 21},
                      window_case{"overhang_half", -OPEN, OPEN, 200, 0.5, 272 + 2 * 64, 21},
                      window_case{"overhang_clamped", -OPEN, OPEN, 200, 0.7, 272 + 2 * 64, 21},
                      window_case{"overhang_negative", -OPEN, OPEN, 200, -1.0, 272, 21},
                      window_case{"overhang_nan", -OPEN, OPEN, 200, NaN, 272, 21},
                      window_case{"bounded", 1.0, 2.0, 200, 0.0, 129, 21},
                      window_case{"tol_zero", -OPEN, OPEN, 0, 0.0, 272, 1},
                      window_case{"tol_negative", -OPEN, OPEN, -5, 0.0, 272, 1},
                      window_case{"tol_nan", -OPEN, OPEN, NaN, 0.0, 272, 1},
                      window_case{"tol_three_bins", -OPEN, OPEN, 6.0, 0.0, 272, 7},
                      window_case{"nan_start", NaN, OPEN, 200, 0.0, 0, 0},
                      window_case{"nan_end", -OPEN, NaN, 200, 0.0, 0, 0},
                      window_case{"reversed", 2.0, 1.0, 200, 0.0, 0, 0},
                      window_case{"after_end", 1e300, 1e300, 200, 0.0, 0, 0}),
    [](const ::testing::TestParamInfo<window_case> &i) { return std::string(i.param.name); });

TEST(QlsyncCandidates, ShortRecordingWithoutOverhangHasNoStart) {
    flat_map f(100, 4); // a 9-chip frame needs 129 positions
    double med = 42;
    ql_candidate out[4];
    EXPECT_EQ(ql_find_candidates(&f.m, -OPEN, OPEN, 200, 0.0, 3.0, 4, out, &med, nullptr), 0);
    EXPECT_EQ(med, 42);
}

TEST(QlsyncCandidates, PairsBeforeTheRecordingContributeNothing) {
    flat_map f(400, 4);
    ql_code_ops ops{logging_score_row, nullptr};
    ql_spec_frame(&f.m, 4, &ops);
    for (int b = 0; b < f.m.nbins; b++) f.at(0, b) = 1.0f;
    g_log = row_log{};
    ql_candidate out[4];
    ql_find_candidates(&f.m, -OPEN, OPEN, 200, 0.5, 3.0, 4, out, nullptr, nullptr);
    // Start -64: pair 1 spans positions -16 and 0, so its row stays zero although position 0 is
    // not.
    EXPECT_EQ(g_log.first_pair1, 0.0f);
}

// The pair metric of every start, frames reaching past both ends of the map, is the sum of its
// pairs' |differences| added in pair order, bit for bit, on one thread and on several; the
// statistics sample every cell of a small window, and of a large one the cells j * cells / 200000.
TEST(QlsyncCandidates, PairMetricIsThePairSumInOrder) {
    const int P = 9, S = 16;
    for (int positions : {600, 11000}) {
        flat_map f(positions, P);
        std::mt19937 gen(3);
        std::exponential_distribution<float> e(1.0f);
        for (float &v : f.power) v = e(gen) * (gen() % 7 == 0 ? 1000.0f : 1.0f);
        const int X = f.m.nbins;
        const long long N = (2 * P + 1) / 2 * S; // the overhang of edge_frac 0.5
        const long long first = -N, last = positions - 1 - 2 * P * S + N;
        std::vector<float> want;
        for (long long t = first; t <= last; t++)
            for (int b = 0; b < X; b++) {
                float sum = 0.0f;
                for (int i = 0; i < P; i++) {
                    const long long p1 = t + (2 * i + 1) * S, p2 = p1 + S;
                    if (p1 >= 0 && p2 < positions)
                        sum += std::fabs(f.at((int)p2, b) - f.at((int)p1, b));
                }
                want.push_back(sum);
            }
        const uint64_t W = want.size(), K = std::min<uint64_t>(W, 200000);
        for (int threads : {1, 3}) {
            ql_thread_scope scope(threads);
            std::vector<float> got;
            ql_find_candidates_kept(&f.m, -OPEN, OPEN, 200, 0.5, 3.0, 0, nullptr, nullptr, nullptr,
                                    &got);
            ASSERT_EQ(got.size(), K);
            for (uint64_t j = 0; j < K; j++)
                ASSERT_EQ(got[j], want[j * W / K]) << positions << " sample " << j;
        }
    }
}

TEST(QlsyncCandidates, ConstantMapGivesTinySigmaAndZeroZ) {
    flat_map f(400, 4);
    std::vector<ql_candidate> out(64);
    double med = -1, sig = -1;
    int n = ql_find_candidates(&f.m, -OPEN, OPEN, 200, 0.0, 0.0, 64, out.data(), &med, &sig);
    EXPECT_EQ(med, 0.0);
    EXPECT_EQ(sig, 1e-9);
    ASSERT_GT(n, 1);
    for (int i = 0; i < n; i++) EXPECT_EQ(out[i].z, 0.0);
}

struct thin_case {
    int gap_chips, gap_bins, expected;
};

class QlsyncThinning : public ::testing::TestWithParam<thin_case> {};

TEST_P(QlsyncThinning, KeepsOnlyTheStrongerOfCloseNeighbours) {
    // One pair per frame. Cells +a at p and -1 at p + S make peaks at starts p - S (a + 1),
    // p - 2S (a) and p (1), each a chip from the next: a group thins to its strongest.
    const thin_case &c = GetParam();
    flat_map f(600, 1);
    f.at(200, 10) = 10.0f;
    f.at(216, 10) = -1.0f;
    const int q = 200 + 16 * c.gap_chips, b = 10 + c.gap_bins;
    f.at(q, b) = 5.0f;
    f.at(q + 16, b) = -1.0f;
    ql_candidate out[8];
    int n = ql_find_candidates(&f.m, -OPEN, OPEN, 200, 0.0, 5.0, 8, out, nullptr, nullptr);
    ASSERT_EQ(n, c.expected);
    EXPECT_EQ(out[0].score, 11.0);
    EXPECT_EQ(out[0].pos, 184);
    EXPECT_EQ(out[0].bin, 10);
    EXPECT_EQ(out[0].df, 0.0);
    EXPECT_EQ(out[0].t, 184 * 4 / 512.0);
    if (n > 1) {
        EXPECT_EQ(out[1].score, 6.0);
        EXPECT_EQ(out[1].pos, q - 16);
        EXPECT_EQ(out[1].df, 2.0 * c.gap_bins);
    }
}

// 7 chips and 2/chip_s = 16 Hz = 8 bins are both inclusive bounds.
INSTANTIATE_TEST_SUITE_P(Cases, QlsyncThinning,
                         ::testing::Values(thin_case{6, 1, 1}, thin_case{8, 1, 2},
                                           thin_case{6, 8, 1}, thin_case{6, 9, 2},
                                           thin_case{-6, -1, 1}, thin_case{-8, -1, 2}));

TEST(QlsyncCandidates, MaxOutBoundsTheList) {
    flat_map f(2000, 1);
    for (int k = 0; k < 10; k++) f.at(100 + 160 * k, 10) = 10.0f + k;
    ql_candidate out[3];
    EXPECT_EQ(ql_find_candidates(&f.m, -OPEN, OPEN, 200, 0.0, 5.0, 3, out, nullptr, nullptr), 3);
    EXPECT_EQ(out[0].score, 19.0);
    EXPECT_EQ(out[2].score, 17.0);
    EXPECT_EQ(ql_find_candidates(&f.m, -OPEN, OPEN, 200, 0.0, 5.0, 0, out, nullptr, nullptr), 0);
}

// Finds the frame of a 60 s recording, as the pipeline does, and refines the best candidate.
struct found_frame {
    bb_guard g;
    map_guard mg;
    std::vector<ql_candidate> cands;
    int ncand = 0;
    double true_df = 0;
};

void search(const keyed_signal &s, const std::vector<unsigned char> &pattern, found_frame *f) {
    make_baseband(s, pattern, &f->g.bb);
    ASSERT_EQ(ql_spectrogram(&f->g.bb, CHIP_S, 200, 0, &f->mg.m), 0);
    f->true_df = CENTER_HZ + s.offset_hz - f->g.bb.center_hz;
    f->cands.resize(1500);
    f->ncand = ql_find_candidates(&f->mg.m, -OPEN, OPEN, 200, 0.2, 7.0, 1500, f->cands.data(),
                                  nullptr, nullptr);
}

struct sync_case {
    double start_s, offset_hz, drift_hz_min, snr_db;
    uint64_t seed;
};

class QlsyncSync : public ::testing::TestWithParam<sync_case> {};

TEST_P(QlsyncSync, SearchAndRefineRecoverStartFrequencyAndDrift) {
    const sync_case &c = GetParam();
    SCOPED_TRACE(testing::Message() << "seed " << c.seed);
    keyed_signal s;
    s.start_s = c.start_s;
    s.offset_hz = c.offset_hz;
    s.drift_hz_min = c.drift_hz_min;
    s.snr_db = c.snr_db;
    s.seed = c.seed;
    const auto pattern = frame_pattern(119, (uint32_t)c.seed);
    found_frame f;
    search(s, pattern, &f);
    ASSERT_GT(f.ncand, 0);
    const ql_chipmap &m = f.mg.m;
    // The pair metric sees a frame moved by whole pairs almost as well as the true one, so the
    // search is judged modulo one pair; the alignment is the decoder's task.
    const double true_start = std::round(c.start_s * BB_RATE); // baseband samples
    const double pair_pos = 2.0 * m.steps_per_chip;
    ql_candidate best = f.cands[0];
    const double pairs_off = std::round((best.pos - true_start / m.hop) / pair_pos);
    EXPECT_LE(std::fabs(pairs_off), 3.0);
    best.pos -= (int)(pairs_off * pair_pos);
    EXPECT_LE(std::fabs(best.pos - true_start / m.hop), 1.0);
    EXPECT_LE(std::fabs(best.df - f.true_df), m.bin_hz);
    EXPECT_GT(best.z, 7.0);

    const double drift = c.drift_hz_min / 60.0, max_drift = 0.3;
    ql_fit fit;
    ASSERT_EQ(ql_refine(&f.g.bb, &m, &best, max_drift, 0.2, &fit), 0);
    EXPECT_EQ(fit.nchips, 239);
    EXPECT_EQ(fit.valid_chips, 239);
    EXPECT_EQ(fit.noise, ql_noise_at(&m, fit.f0));
    int right = 0;
    for (int i = 0; i < 119; i++) right += (fit.soft[i] > 0) == (pattern[2 * i + 2] != 0);
    if (c.snr_db >= -12) {
        // The last stage's grid; from about -12 dB the noise moves the optimum by less.
        EXPECT_LE(std::fabs(fit.start - true_start), m.hop / 4.0);
        EXPECT_LE(std::fabs(fit.f0 - f.true_df), m.bin_hz / 16);
        EXPECT_LE(std::fabs(fit.drift - drift), 0.5 * m.bin_hz / (239 * CHIP_S));
        EXPECT_EQ(right, 119);
    } else {
        EXPECT_LE(std::fabs(fit.start - true_start), m.hop);
        EXPECT_LE(std::fabs(fit.f0 - f.true_df), m.bin_hz / 4);
        EXPECT_GE(right, 105); // about 0.5 exp(-r/2) = 4% pair errors at r = 5 per chip
    }

    ql_fit moved, back;
    ASSERT_EQ(ql_fit_shift(&f.g.bb, &m, &fit, 2, 0.2, &moved), 0);
    EXPECT_EQ(moved.start, fit.start + 2 * m.chip_len);
    float e[239];
    ql_chip_energies(&f.g.bb, 64, 239, moved.start, fit.f0, fit.drift, e);
    EXPECT_EQ(0, std::memcmp(moved.energy, e, sizeof e));
    ASSERT_EQ(ql_fit_shift(&f.g.bb, &m, &moved, -2, 0.2, &back), 0);
    EXPECT_EQ(back.score, fit.score);
    EXPECT_EQ(0, std::memcmp(back.soft, fit.soft, sizeof fit.soft));
}

INSTANTIATE_TEST_SUITE_P(Cases, QlsyncSync,
                         ::testing::Values(sync_case{5.3, 23.0, 0.0, -10, 1},
                                           sync_case{21.77, -61.4, 3.0, -10, 2},
                                           sync_case{0.9, 142.2, -4.5, -18, 3}));

TEST(QlsyncSync, NoDriftSearchWhenTheLimitIsNotPositive) {
    keyed_signal s;
    s.noise = false;
    s.drift_hz_min = 3.0;
    found_frame f;
    search(s, frame_pattern(119, 5), &f);
    ASSERT_GT(f.ncand, 0);
    for (double limit : {0.0, -1.0, NaN}) {
        ql_fit fit;
        ASSERT_EQ(ql_refine(&f.g.bb, &f.mg.m, &f.cands[0], limit, 0.2, &fit), 0);
        EXPECT_EQ(fit.drift, 0.0);
    }
}

TEST(QlsyncSync, DriftSearchIsCappedAtTwelveSteps) {
    // Limit 100 natural steps: the grid becomes 12 steps of limit/12 each side.
    const double natural = 0.5 * (500.0 / 256) / (239 * CHIP_S);
    const double limit = 100 * natural, step = limit / 12;
    keyed_signal s;
    s.noise = false;
    s.drift_hz_min = 2 * step * 60.0;
    found_frame f;
    search(s, frame_pattern(119, 6), &f);
    ASSERT_GT(f.ncand, 0);
    ql_fit fit;
    ASSERT_EQ(ql_refine(&f.g.bb, &f.mg.m, &f.cands[0], limit, 0.2, &fit), 0);
    EXPECT_DOUBLE_EQ(fit.drift, 2 * step);
    ASSERT_EQ(ql_refine(&f.g.bb, &f.mg.m, &f.cands[0], 1e300, 0.2, &fit), 0);
    ASSERT_EQ(ql_refine(&f.g.bb, &f.mg.m, &f.cands[0], INFINITY, 0.2, &fit), 0);
}

TEST(QlsyncEnergies, DriftingCarrierKeepsItsFirstAndLastChips) {
    // 0.3 Hz/s moves the carrier 9 Hz over the frame, more than one chip's bandwidth.
    keyed_signal s;
    s.noise = false;
    s.drift_hz_min = 18.0;
    s.snr_db = 0;
    std::vector<unsigned char> pattern(239, 1);
    bb_guard g;
    make_baseband(s, pattern, &g.bb);
    const double amp = qlmod_amplitude_for_snr(0, 1.0, AUDIO_RATE, 0);
    const double full = (64 * amp / 2) * (64 * amp / 2);
    const int start = (int)(s.start_s * BB_RATE);
    const double df = CENTER_HZ + s.offset_hz - g.bb.center_hz;
    float with[239], without[239];
    EXPECT_EQ(ql_chip_energies(&g.bb, 64, 239, start, df, 0.3, with), 239);
    ql_chip_energies(&g.bb, 64, 239, start, df, 0.0, without);
    for (int c : {0, 238}) {
        EXPECT_NEAR(with[c], full, 0.02 * full) << c;
        EXPECT_LT(without[c], 0.5 * full) << c;
    }
    EXPECT_NEAR(without[119], full, 0.02 * full);
}

TEST(QlsyncEnergies, ChipsOutsideTheRecordingAreMarkedAndSkipped) {
    test_bb t(64 * 20, 500);
    for (int i = 0; i < t.bb.count; i++) t.bb.samples[i] = 1.0;
    float e[9];
    EXPECT_EQ(ql_chip_energies(&t.bb, 64, 9, -32, 0.0, 0.0, e), 8);
    EXPECT_EQ(e[0], -1.0f);
    EXPECT_EQ(e[1], 64.0f * 64.0f);
    EXPECT_EQ(ql_chip_energies(&t.bb, 64, 9, 64 * 12 + 1, 0.0, 0.0, e), 7);
    EXPECT_EQ(e[6], 64.0f * 64.0f);
    EXPECT_EQ(e[7], -1.0f);
    EXPECT_EQ(e[8], -1.0f);

    const float en[] = {-1, -1, 5, 4, 9, 7, -1};
    float soft[3];
    energies_to_soft(en, 3, 2.0, 3.0, soft);
    EXPECT_EQ(soft[0], 0.0f);
    EXPECT_EQ(soft[1], (float)(5.0 / 2.0 * 3.0));
    EXPECT_EQ(soft[2], 0.0f);
}

TEST(QlsyncEnergies, ChipEnergyDoesNotDependOnTheFrameItIsMeasuredIn) {
    // Without drift every chip is summed at f0 alone, whichever chips are measured with it.
    test_bb t(64 * 40, 500);
    for (int i = 0; i < t.bb.count; i++) t.bb.samples[i] = std::polar(1.0 + i % 5, 0.37 * i * i);
    float frame[23], one[1];
    ql_chip_energies(&t.bb, 64, 23, 64 * 3, -7.3, 0.0, frame);
    for (int c = 0; c < 23; c++) {
        ql_chip_energies(&t.bb, 64, 1, 64 * (3 + c), -7.3, 0.0, one);
        EXPECT_EQ(one[0], frame[c]) << c;
    }
}

TEST(QlsyncEnergies, SpreadEnergyIsTheSumOfFineBinsAndEqualsPlainWithoutSpread) {
    test_bb t(64 * 30, 500);
    for (int i = 0; i < t.bb.count; i++) t.bb.samples[i] = std::polar(1.0, 0.37 * i * i);
    flat_map f(10, 119);
    float plain[239], sp[239], off[239];
    const int start = -64 * 3;
    int n = ql_chip_energies(&t.bb, 64, 239, start, 3.3, 0.01, plain);
    EXPECT_EQ(ql_chip_energies_sp(&t.bb, &f.m, start, 3.3, 0.01, sp), n);
    EXPECT_EQ(0, std::memcmp(plain, sp, sizeof plain));

    f.m.spread_bins = 2;
    EXPECT_EQ(ql_chip_energies_sp(&t.bb, &f.m, start, 3.3, 0.01, sp), n);
    std::vector<float> sum(239, 0.0f);
    for (int j = -2; j <= 2; j++) {
        ql_chip_energies(&t.bb, 64, 239, start, 3.3 + j * f.m.bin_hz, 0.01, off);
        for (int c = 0; c < 239; c++) sum[c] = j == -2 ? off[c] : sum[c] + off[c];
    }
    for (int c = 0; c < 239; c++) {
        if (plain[c] < 0)
            EXPECT_EQ(sp[c], -1.0f);
        else
            EXPECT_EQ(sp[c], sum[c]) << c;
    }
}

// Wide spreads come from one transform per chip: the same sums as the passes offset by offset,
// with a drift, a chip outside the baseband and, at the widest, offsets past the transform
// length that wrap around as the passes' frequencies do.
TEST(QlsyncEnergies, WideSpreadEnergyMatchesTheSumOfPlainPasses) {
    test_bb t(64 * 240, 512); // 512 Hz / 256 points = the map's 2 Hz bins
    for (int i = 0; i < t.bb.count; i++) t.bb.samples[i] = std::polar(1.0 + i % 3, 0.37 * i * i);
    flat_map f(10, 119);
    const int start = -64 * 3;
    for (int u : {13, 40, 140}) {
        f.m.spread_bins = u;
        float sp[239], off[239];
        std::vector<double> sum(239, 0.0);
        int n = 0;
        for (int j = -u; j <= u; j++) {
            n = ql_chip_energies(&t.bb, 64, 239, start, 3.3 + j * f.m.bin_hz, 0.02, off);
            for (int c = 0; c < 239; c++) sum[c] += off[c];
        }
        ASSERT_EQ(ql_chip_energies_sp(&t.bb, &f.m, start, 3.3, 0.02, sp), n) << u;
        for (int c = 0; c < 239; c++) {
            if (c < 3)
                EXPECT_EQ(sp[c], -1.0f) << u << " " << c;
            else
                EXPECT_NEAR(sp[c], sum[c], 1e-5 * sum[c]) << u << " " << c;
        }
    }
}

TEST(QlsyncEnergies, NoiseLookupClampsToTheMap) {
    flat_map f(10, 119);
    for (int b = 0; b < f.m.nbins; b++) f.noise[b] = (float)b;
    const double bin = f.m.bin_hz;
    EXPECT_EQ(ql_noise_at(&f.m, 0.0), 10.0);
    EXPECT_EQ(ql_noise_at(&f.m, 2.6 * bin), 13.0);
    EXPECT_EQ(ql_noise_at(&f.m, -2.5 * bin), 7.0); // halves round away from zero
    EXPECT_EQ(ql_noise_at(&f.m, 1e300), 20.0);
    EXPECT_EQ(ql_noise_at(&f.m, -INFINITY), 0.0);
    EXPECT_EQ(ql_noise_at(&f.m, NaN), 10.0);
}

TEST(QlsyncEnergies, HypothesesNeedEnoughChipsAndTiesKeepTheFirst) {
    test_bb t(64 * 300, 500);
    flat_map f(10, 119);
    ql_fit best{};
    best.score = -1e300;
    try_hyp(&t.bb, &f.m, 0, 1.0, 0.0, 239, &best);
    EXPECT_EQ(best.score, 0.0);
    try_hyp(&t.bb, &f.m, 64, 2.0, 0.0, 239, &best);
    EXPECT_EQ(best.f0, 1.0); // equal metric: the earlier hypothesis stays
    best.score = -1e300;
    try_hyp(&t.bb, &f.m, 64 * 100, 1.0, 0.0, 239, &best); // 200 chips inside
    EXPECT_EQ(best.score, -1e300);
    try_hyp(&t.bb, &f.m, 64 * 100, 1.0, 0.0, 200, &best);
    EXPECT_EQ(best.valid_chips, 200);

    ql_candidate far{};
    far.pos = 1 << 30; // pos * hop does not fit an int
    ql_fit fit;
    EXPECT_EQ(ql_refine(&t.bb, &f.m, &far, 0.0, 0.2, &fit), -1);
    // The origin fits but the grid reaches past INT_MAX: refused even when no chip is needed.
    far.pos = INT_MAX / f.m.hop;
    EXPECT_EQ(ql_refine(&t.bb, &f.m, &far, 0.0, 1.0, &fit), -1);
    far.pos = 0;
    EXPECT_EQ(ql_refine(&t.bb, &f.m, &far, 0.0, 1.0, &fit), 0);
    ql_fit shifted;
    EXPECT_EQ(ql_fit_shift(&t.bb, &f.m, &best, 2000000000, 0.2, &shifted), -1);
    EXPECT_EQ(shifted.valid_chips, 0);
}

// A hypothesis every grid point scores alike, written into the fit's search fields alone (as
// the deep search's is): the grid keeps the first of the equal scores, with the rest of the fit
// as the caller gave it, on one thread as on four.
void equal_hyp(const ql_baseband *, const ql_chipmap *, const void *, int start, double f0,
               double drift, int, ql_fit *best) {
    if (!(1.0 > best->score)) return;
    best->score = 1.0;
    best->start = start;
    best->f0 = f0;
    best->drift = drift;
}

TEST(QlsyncSync, GridKeepsTheFirstOfEqualHypothesesOnAnyThreadCount) {
    test_bb t(64 * 300, 500);
    flat_map f(10, 119);
    for (int threads : {1, 4}) {
        ql_thread_scope scope(threads);
        ql_fit best{};
        best.score = -1e300;
        best.nchips = 239;
        best.valid_chips = 7;
        ASSERT_EQ(ql_refine_grid(&t.bb, &f.m, 6400, 3.0, 0.5, 0.2, 239, equal_hyp, nullptr, &best),
                  0);
        EXPECT_EQ(best.start, 6400 - f.m.hop) << threads;
        EXPECT_EQ(best.f0, 3.0 - f.m.bin_hz) << threads;
        EXPECT_EQ(best.drift, 0.0) << threads;
        EXPECT_EQ(best.nchips, 239) << threads;
        EXPECT_EQ(best.valid_chips, 7) << threads;
    }
}

struct snr_case {
    double snr_db, offset_hz;
    uint64_t seed;
};

class QlsyncSnr : public ::testing::TestWithParam<snr_case> {};

TEST_P(QlsyncSnr, ResidualSpectrumEstimateWithinOneDb) {
    // The estimate of one frame scatters by about 1 dB at -25 dB (0.2 dB at 0 dB), so the mean
    // over four seeded recordings is held to 1 dB and each one to 3 dB.
    const snr_case &c = GetParam();
    ql_chipmap m{}; // the residual method reads only the chip length and the spread setting
    m.chip_len = 64;
    double sum = 0;
    for (uint64_t seed = c.seed; seed < c.seed + 4; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        keyed_signal s;
        s.seconds = 37;
        s.snr_db = c.snr_db;
        s.offset_hz = c.offset_hz;
        s.seed = seed;
        const auto pattern = frame_pattern(119, (uint32_t)seed);
        bb_guard g;
        make_baseband(s, pattern, &g.bb);
        ql_fit fit{};
        fit.start = (int)std::lround(s.start_s * BB_RATE);
        fit.f0 = CENTER_HZ + c.offset_hz - g.bb.center_hz;
        fit.nchips = 239;
        fit.spread_gain = 1.0;
        ASSERT_EQ(ql_chip_energies(&g.bb, 64, 239, fit.start, fit.f0, 0.0, fit.energy), 239);
        const double est = ql_estimate_snr_bb(&g.bb, &m, &fit, pattern.data(), CHIP_S);
        EXPECT_NEAR(est, c.snr_db, 3.0);
        sum += est;
    }
    EXPECT_NEAR(sum / 4, c.snr_db, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, QlsyncSnr,
                         ::testing::Values(snr_case{0, 23, 11}, snr_case{-5, -41, 12},
                                           snr_case{-10, 23, 13}, snr_case{-15, -117, 14},
                                           snr_case{-20, 88, 15}, snr_case{-25, -23, 16}));

TEST(QlsyncSnr, FloorAndMissingEstimates) {
    ql_fit fit{};
    fit.nchips = 239;
    fit.spread_gain = 1.0;
    std::vector<unsigned char> pattern = frame_pattern(119, 3);
    for (int c = 0; c < 239; c++) fit.energy[c] = 1.0f;
    const double floor_db = 10 * std::log10(1e-4 / (2500 * CHIP_S));
    EXPECT_NEAR(floor_db, -65.05, 0.005);
    EXPECT_EQ(ql_estimate_snr(&fit, pattern.data(), CHIP_S), floor_db);

    for (int c = 0; c < 239; c++) fit.energy[c] = pattern[c] ? 11.0f : 1.0f;
    EXPECT_DOUBLE_EQ(ql_estimate_snr(&fit, pattern.data(), CHIP_S), 10 * std::log10(10 / 320.0));
    fit.spread_gain = 2.75;
    EXPECT_DOUBLE_EQ(ql_estimate_snr(&fit, pattern.data(), CHIP_S), 10 * std::log10(27.5 / 320.0));

    std::vector<unsigned char> all_on(239, 1);
    EXPECT_EQ(ql_estimate_snr(&fit, all_on.data(), CHIP_S), -99.0);
    fit.nchips = 0;
    EXPECT_EQ(ql_estimate_snr(&fit, pattern.data(), CHIP_S), -99.0);

    // Every chip outside the recording, on both paths.
    test_bb t(64 * 300, 500);
    flat_map f(10, 119);
    fit.nchips = 239;
    for (int c = 0; c < 239; c++) fit.energy[c] = -1.0f;
    EXPECT_EQ(ql_estimate_snr(&fit, pattern.data(), CHIP_S), -99.0);
    EXPECT_EQ(ql_estimate_snr_bb(&t.bb, &f.m, &fit, pattern.data(), CHIP_S), -99.0);
}

TEST(QlsyncSnr, NoiseBinsBelowTheCarrierCountAndTwoHundredAreNeeded) {
    // Carrier on bin 20 of a 64-point window: 28 noise bins above it and 5 below (bins 0..4,
    // more than 15 away). Seven ON-ON windows give 231 values, six give 198 (too few).
    test_bb t(64 * 300, 500);
    for (int i = 0; i < t.bb.count; i++) t.bb.samples[i] = std::polar(1.0, 0.37 * i * i);
    ql_chipmap m{};
    m.chip_len = 64;
    ql_fit fit{};
    fit.start = 64;
    fit.f0 = 20 * 500.0 / 64;
    fit.nchips = 239;
    fit.spread_gain = 1.0;
    for (int c = 0; c < 239; c++) fit.energy[c] = 100.0f;
    for (int on : {8, 7}) {
        std::vector<unsigned char> pattern(239, 0);
        for (int c = 0; c < on; c++) pattern[c] = 1;
        const double chips = ql_estimate_snr(&fit, pattern.data(), CHIP_S);
        const double bb = ql_estimate_snr_bb(&t.bb, &m, &fit, pattern.data(), CHIP_S);
        if (on == 8) {
            EXPECT_NE(bb, chips);
            EXPECT_GT(bb, chips);
        } else {
            EXPECT_EQ(bb, chips);
        }
    }
}

TEST(QlsyncSnr, FallsBackToTheChipComparison) {
    // Alternating chips (no ON-ON boundary), a 15-sample chip and spread mode all compare
    // ON with OFF chips.
    test_bb t(64 * 300, 500);
    for (int i = 0; i < t.bb.count; i++) t.bb.samples[i] = std::polar(1.0, 0.37 * i * i);
    flat_map f(10, 119);
    ql_fit fit{};
    fit.nchips = 239;
    fit.spread_gain = 1.0;
    std::vector<unsigned char> alternating(239), pattern = frame_pattern(119, 9);
    for (int c = 0; c < 239; c++) {
        alternating[c] = c % 2 == 0;
        fit.energy[c] = 100.0f + (float)(c % 7);
    }
    const double chips = ql_estimate_snr(&fit, alternating.data(), CHIP_S);
    EXPECT_EQ(ql_estimate_snr_bb(&t.bb, &f.m, &fit, alternating.data(), CHIP_S), chips);

    const double by_chips = ql_estimate_snr(&fit, pattern.data(), CHIP_S);
    EXPECT_NE(ql_estimate_snr_bb(&t.bb, &f.m, &fit, pattern.data(), CHIP_S), by_chips);
    f.m.chip_len = 15;
    EXPECT_EQ(ql_estimate_snr_bb(&t.bb, &f.m, &fit, pattern.data(), CHIP_S), by_chips);
    f.m.chip_len = 64;
    f.m.spread_bins = 4;
    fit.spread_gain = 2.25;
    EXPECT_EQ(ql_estimate_snr_bb(&t.bb, &f.m, &fit, pattern.data(), CHIP_S),
              ql_estimate_snr(&fit, pattern.data(), CHIP_S));
}

// A map measured again over a changed stretch of its baseband: the rows whose window holds a
// changed sample (even one) are those of the changed baseband's own map, brought to the floors
// of the first; every other row keeps its bits.
TEST(QlsyncRedo, MeasuresTheRowsOverTheChangedSamplesAgain) {
    // Compared with maps of their own measurement, before any window is flattened as a burst.
    ASSERT_EQ(setenv("QL_NOISE_WEIGHTS", "off", 1), 0);
    keyed_signal s;
    bb_guard g;
    make_baseband(s, frame_pattern(119, 3), &g.bb);
    map_guard before, redone, fresh;
    ASSERT_EQ(ql_spectrogram(&g.bb, CHIP_S, 200, 0, &before.m), 0);
    ASSERT_EQ(ql_spectrogram(&g.bb, CHIP_S, 200, 0, &redone.m), 0);
    const ql_chipmap &m = before.m;
    const long long first = 4001, last = 6003; // not on the hop's grid at either end
    for (long long k = first; k < last; k++)
        g.bb.samples[k] += std::polar(30.0, 2 * M_PI * 40.0 * (double)k / BB_RATE);
    ASSERT_EQ(ql_spectrogram_redo(&g.bb, &redone.m, first, last), 0);
    ASSERT_EQ(ql_spectrogram(&g.bb, CHIP_S, 200, 0, &fresh.m), 0);
    const size_t nb = (size_t)m.nbins;
    int changed = 0;
    for (long long t = 0; t < m.positions; t++) {
        const bool over = t * m.hop < last && t * m.hop + m.chip_len > first;
        for (size_t b = 0; b < nb; b++) {
            const float got = redone.m.power[(size_t)t * nb + b];
            if (!over) {
                ASSERT_EQ(got, m.power[(size_t)t * nb + b]) << t << " " << b;
                continue;
            }
            const double want =
                (double)fresh.m.power[(size_t)t * nb + b] * fresh.m.noise[b] / m.noise[b];
            ASSERT_NEAR(got, want, 1e-5 * want + 1e-30) << t << " " << b;
            changed += got != m.power[(size_t)t * nb + b];
        }
    }
    EXPECT_GT(changed, 0);
    unsetenv("QL_NOISE_WEIGHTS");
    for (size_t b = 0; b < nb; b++) EXPECT_EQ(redone.m.noise[b], m.noise[b]);
    // A baseband of another length does not fit the map.
    test_bb other(g.bb.count - 64, BB_RATE);
    EXPECT_EQ(ql_spectrogram_redo(&other.bb, &redone.m, 0, 10), -1);
}

// The candidates of regions: over the whole window they are those of the whole map with its
// statistics; over one frame's stretch only that frame's; and the statistics follow the map
// where the regions hold it changed.
TEST(QlsyncRegions, CandidatesOfTheRegionsAgainstTheWholeMapsStatistics) {
    keyed_signal a, b;
    a.offset_hz = -60.0;
    b.offset_hz = 70.0;
    b.start_s = 20.0;
    bb_guard ga, gb;
    make_baseband(a, frame_pattern(119, 3), &ga.bb);
    b.noise = false;
    make_baseband(b, frame_pattern(119, 4), &gb.bb);
    for (int k = 0; k < ga.bb.count; k++) ga.bb.samples[k] += gb.bb.samples[k];
    map_guard mg;
    ASSERT_EQ(ql_spectrogram(&ga.bb, CHIP_S, 200, 0, &mg.m), 0);
    const double fa = CENTER_HZ + a.offset_hz - ga.bb.center_hz;
    const double fb = CENTER_HZ + b.offset_hz - ga.bb.center_hz;
    std::vector<ql_candidate> whole(1500), part(1500);
    std::vector<float> sample;
    double med = 0, sig = 0, med_in = 0, sig_in = 0;
    const int n = ql_find_candidates_kept(&mg.m, -OPEN, OPEN, 200, 0.2, 7.0, 1500, whole.data(),
                                          &med, &sig, &sample);
    ASSERT_GT(n, 1);
    auto has = [](const std::vector<ql_candidate> &c, int k, double t, double df) {
        for (int i = 0; i < k; i++)
            if (std::fabs(c[i].t - t) < 1.0 && std::fabs(c[i].df - df) < 4.0) return true;
        return false;
    };
    ASSERT_TRUE(has(whole, n, a.start_s, fa));
    ASSERT_TRUE(has(whole, n, b.start_s, fb));

    const ql_map_region everything{-OPEN, OPEN, -OPEN, OPEN};
    std::vector<float> copy = sample;
    const int m = ql_find_candidates_in(&mg.m, -OPEN, OPEN, 200, 0.2, 7.0, &everything, 1, &copy,
                                        1500, part.data(), &med_in, &sig_in);
    ASSERT_EQ(m, n);
    EXPECT_EQ(med_in, med);
    EXPECT_EQ(sig_in, sig);
    EXPECT_EQ(copy, sample);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(part[i].pos, whole[i].pos) << i;
        EXPECT_EQ(part[i].bin, whole[i].bin) << i;
        EXPECT_EQ(part[i].z, whole[i].z) << i;
    }

    const ql_map_region near_a{-OPEN, OPEN, fa - 20, fa + 20};
    copy = sample;
    const int k = ql_find_candidates_in(&mg.m, -OPEN, OPEN, 200, 0.2, 7.0, &near_a, 1, &copy, 1500,
                                        part.data(), &med_in, &sig_in);
    EXPECT_TRUE(has(part, k, a.start_s, fa));
    EXPECT_FALSE(has(part, k, b.start_s, fb));
    for (int i = 0; i < k; i++) EXPECT_LE(std::fabs(part[i].df - fa), 20.0) << i;
    EXPECT_EQ(med_in, med); // nothing changed there
    EXPECT_EQ(sig_in, sig);

    // The map raised by half its level over the region: its sampled cells there are scored again.
    map_guard raised;
    ASSERT_EQ(ql_spectrogram(&ga.bb, CHIP_S, 200, 0, &raised.m), 0);
    for (long long t = 0; t < raised.m.positions; t++)
        for (int bin = 0; bin < raised.m.nbins; bin++)
            raised.m.power[t * raised.m.nbins + bin] *= 1.5f;
    copy = sample;
    ql_find_candidates_in(&raised.m, -OPEN, OPEN, 200, 0.2, 7.0, &near_a, 1, &copy, 1500,
                          part.data(), &med_in, &sig_in);
    int rescored = 0;
    for (size_t j = 0; j < copy.size(); j++) rescored += copy[j] != sample[j];
    EXPECT_GT(rescored, (int)copy.size() / 20);
    EXPECT_LT(rescored, (int)copy.size() / 2);
    EXPECT_GT(med_in, med);

    std::vector<float> short_sample(sample.begin(), sample.begin() + 10);
    EXPECT_EQ(ql_find_candidates_in(&mg.m, -OPEN, OPEN, 200, 0.2, 7.0, &everything, 1,
                                    &short_sample, 1500, part.data(), &med_in, &sig_in),
              -1);
}

} // namespace
