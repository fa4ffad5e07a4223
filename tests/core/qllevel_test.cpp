// Tests of the local signal level: weights stay close to 1 on a steady level in noise, follow a
// level that changes within the frame, shift with the alignment, and the contradiction count
// separates a frame decoded at a shifted alignment from noise on the true one; bounded pair
// differences raise the matched filter of a faded frame.
#include "core/qllevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/qlbb.h"
#include "core/wavread.h"
#include "opera/qlcenc.h"

namespace {

constexpr int PAIRS = 119;

// Chip energies in noise units of a keyed frame whose ON chips carry level(pair) on top of
// unit complex Gaussian noise: chip 0 ON, pair i keys bit i of a seeded pattern.
struct synthetic_frame {
    std::vector<unsigned char> chips;
    ql_fit fit{};
};

synthetic_frame make_frame(const std::vector<double> &level, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, std::sqrt(0.5));
    const int pairs = static_cast<int>(level.size());
    synthetic_frame f;
    f.chips.assign(static_cast<size_t>(2 * pairs + 1), 0);
    f.chips[0] = 1;
    for (int i = 0; i < pairs; i++) f.chips[2 * i + 1 + (gen() & 1)] = 1;
    f.fit.noise = 1.0;
    f.fit.noise_rescale = 1.0;
    f.fit.nchips = 2 * pairs + 1;
    for (int c = 0; c < f.fit.nchips; c++) {
        const double a =
            f.chips[c] ? std::sqrt(level[static_cast<size_t>(std::max(c - 1, 0) / 2)]) : 0.0;
        const double re = a + n(gen), im = n(gen);
        f.fit.energy[c] = static_cast<float>(re * re + im * im);
    }
    energies_to_soft(f.fit.energy, pairs, 1.0, 1.0, f.fit.soft);
    return f;
}

std::vector<double> two_levels(double first, double second) {
    std::vector<double> level(PAIRS, second);
    std::fill(level.begin(), level.begin() + PAIRS / 2, first);
    return level;
}

// Loss in dB of weighted soft values against equal ones on a steady level: the share of the
// frame's signal-to-noise ratio that weights of uneven size give up.
double steady_loss_db(const float *w, int pairs) {
    double sum = 0, squares = 0;
    for (int i = 0; i < pairs; i++) {
        sum += w[i];
        squares += static_cast<double>(w[i]) * w[i];
    }
    return 10 * std::log10(pairs * squares / (sum * sum));
}

TEST(QllevelWeights, SteadyLevelInNoiseCostsUnderATenthOfADb) {
    // From the decoders' threshold (about 2 noise units per ON chip) up.
    for (double level : {2.0, 5.0, 30.0, 1000.0}) {
        double total = 0;
        for (uint32_t seed = 1; seed <= 300; seed++) {
            const synthetic_frame f = make_frame(std::vector<double>(PAIRS, level), seed);
            float w[PAIRS];
            ql_level_weights(f.fit.soft, PAIRS, w);
            total += steady_loss_db(w, PAIRS);
        }
        EXPECT_LT(total / 300, 0.02) << "level " << level;
    }
}

double mean_of(const float *v, int lo, int hi) {
    double s = 0;
    for (int i = lo; i < hi; i++) s += std::fabs(v[i]);
    return s / (hi - lo);
}

TEST(QllevelWeights, WeightsFollowTheLocalSnrUpToTheKneeAndFallBeyondIt) {
    struct fade {
        double first, second;
    };
    // Below the knee the stronger half counts more, as its likelihood ratios do; far above it
    // the strong half is brought down so that it no longer outweighs the rest of the frame.
    for (const fade &c : {fade{8.0, 1.0}, fade{1.0, 8.0}, fade{3000.0, 30.0}}) {
        const synthetic_frame f = make_frame(two_levels(c.first, c.second), 7);
        float w[PAIRS];
        ASSERT_EQ(ql_level_weights(f.fit.soft, PAIRS, w), 1) << c.first << " / " << c.second;
        double mean = 0;
        for (float x : w) mean += x / PAIRS;
        EXPECT_NEAR(mean, 1.0, 1e-4);
        const double w1 = mean_of(w, 5, 50), w2 = mean_of(w, 70, 114);
        if (std::max(c.first, c.second) < 30.0) {
            const double stronger = c.first > c.second ? w1 / w2 : w2 / w1;
            EXPECT_GT(stronger, 1.8) << c.first << " / " << c.second;
        } else {
            float weighted[PAIRS];
            for (int i = 0; i < PAIRS; i++) weighted[i] = f.fit.soft[i] * w[i];
            const double before = mean_of(f.fit.soft, 5, 50) / mean_of(f.fit.soft, 70, 114);
            const double after = mean_of(weighted, 5, 50) / mean_of(weighted, 70, 114);
            EXPECT_GT(before, 50.0);
            EXPECT_LT(after, 3.0);
        }
    }
}

// A frame through a known fade, a level that swings between 0.1 and 6 noise units and back
// every PERIOD pairs (three seconds of Op05): the weights rise and fall with it.
TEST(QllevelWeights, WeightsTrackAKnownFadeAtTheChipPairScale) {
    constexpr int PERIOD = 12;
    std::vector<double> level(PAIRS);
    for (int i = 0; i < PAIRS; i++)
        level[static_cast<size_t>(i)] = 0.1 + 5.9 * 0.5 * (1 - std::cos(2 * M_PI * i / PERIOD));
    double total = 0;
    for (uint32_t seed = 1; seed <= 100; seed++) {
        const synthetic_frame f = make_frame(level, seed);
        float w[PAIRS];
        ASSERT_EQ(ql_level_weights(f.fit.soft, PAIRS, w), 1) << "seed " << seed;
        double peaks = 0, troughs = 0;
        for (int i = 0; i + PERIOD <= PAIRS; i += PERIOD) {
            peaks += w[i + PERIOD / 2];
            troughs += w[i];
        }
        total += peaks / troughs;
    }
    EXPECT_GT(total / 100, 1.5);
}

TEST(QllevelWeights, AppliedWeightsTakeTheSameStretchOfSignalAtEveryAlignment) {
    const float w[5] = {1, 2, 3, 4, 5};
    struct shift_case {
        int shift_chips;
        float expected[5];
    };
    for (const shift_case &c : {shift_case{0, {1, 2, 3, 4, 5}}, shift_case{2, {2, 3, 4, 5, 5}},
                                shift_case{-4, {1, 1, 1, 2, 3}}, shift_case{6, {4, 5, 5, 5, 5}}}) {
        float v[5] = {1, 1, 1, 1, -1};
        ql_apply_weights(w, 5, c.shift_chips, v);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(v[i], (i == 4 ? -1 : 1) * c.expected[i]) << "shift " << c.shift_chips;
    }
}

TEST(QllevelContradictions, OnlyPairsThatNoiseCannotExplainCount) {
    // Noise alone (a true frame in a deep fade) now and then leaves one pair beyond the bound,
    // rarely two; a frame with signal in it never.
    struct steady {
        double level;
        int most_refused;
    };
    for (const steady &c : {steady{0.0, 2}, steady{2.0, 0}, steady{30.0, 0}, steady{1000.0, 0}}) {
        int refused = 0;
        for (uint32_t seed = 1; seed <= 200; seed++) {
            const synthetic_frame f = make_frame(std::vector<double>(PAIRS, c.level), seed);
            refused +=
                ql_contradicting_pairs(&f.fit, f.chips.data(), PAIRS) >= QL_CONTRADICTED_PAIRS;
        }
        EXPECT_LE(refused, c.most_refused) << "true pattern at level " << c.level;
    }
    synthetic_frame f = make_frame(two_levels(1000.0, 3.0), 3);
    std::vector<unsigned char> wrong = f.chips;
    for (int i : {4, 20, 41, 90, 100}) std::swap(wrong[2 * i + 1], wrong[2 * i + 2]);
    EXPECT_EQ(ql_contradicting_pairs(&f.fit, f.chips.data(), PAIRS), 0);
    // Three flips in the strong half contradict it; two in the weak half are within noise.
    EXPECT_EQ(ql_contradicting_pairs(&f.fit, wrong.data(), PAIRS), 3);
    f.fit.energy[2 * 20 + 1] = f.fit.energy[2 * 20 + 2] = -1.0f; // outside the recording
    energies_to_soft(f.fit.energy, PAIRS, 1.0, 1.0, f.fit.soft);
    EXPECT_EQ(ql_contradicting_pairs(&f.fit, wrong.data(), PAIRS), 2);
}

// The faded recording: the callsign decoded at an alignment 20 chips early is contradicted by
// its chips, the sent one at the true start is not.
TEST(QllevelContradictions, ShiftedDecodeOfTheFadedRecordingIsContradicted) {
    wav_audio w{};
    ASSERT_EQ(wav_read(QL_RECORDINGS_DIR "/opera-faded-ea9hb.wav", &w), 0);
    ql_baseband bb{};
    ASSERT_EQ(ql_baseband_real(w.samples, w.count, w.rate, 1460.0, 500, &bb), 0);
    wav_free(&w);
    ql_chipmap map{};
    ASSERT_EQ(ql_spectrogram(&bb, 0.128, 200.0, 0.0, &map), 0);
    ql_spec_frame(&map, PAIRS, nullptr);
    struct decode {
        const char *call;
        double start_s;
        int contradicted;
    };
    for (const decode &d : {decode{"EA9HB", 1.144, 0}, decode{"LD6CBR", -1.416, 1}}) {
        ql_fit fit{};
        fit.score = -1e300;
        try_hyp(&bb, &map, static_cast<int>(std::lround(d.start_s * bb.rate)),
                1459.64 - bb.center_hz, 0.0, 200, &fit);
        ASSERT_GT(fit.score, 0.0) << d.call;
        unsigned char chips[QLC_CHIPS];
        ASSERT_EQ(qlc_encode(d.call, chips, nullptr), 0);
        const int n = ql_contradicting_pairs(&fit, chips, PAIRS);
        EXPECT_EQ(n >= QL_CONTRADICTED_PAIRS, d.contradicted == 1) << d.call << ": " << n;
    }
    ql_spectrogram_free(&map);
    ql_baseband_free(&bb);
}

} // namespace

// The deep search's statistic on a frame's soft values: the signed sum of the pair differences
// over the root of their summed squares, bounded or not.
double matched_filter(const synthetic_frame &f, bool bound) {
    float d[PAIRS];
    std::copy(f.fit.soft, f.fit.soft + PAIRS, d);
    if (bound) ql_bound_differences(d, PAIRS);
    double sum = 0, squares = 0;
    for (int i = 0; i < PAIRS; i++) {
        sum += (f.chips[2 * i + 2] ? 1.0 : -1.0) * d[i];
        squares += static_cast<double>(d[i]) * d[i];
    }
    return sum / std::sqrt(squares);
}

// Through Rayleigh fading the strong pairs of the fades fill the normalisation: bounded, the
// statistic of a faded frame rises well above the unbounded one, while on a steady level at
// the threshold's strength it stays as high.
TEST(QllevelBound, FadedFrameScoresHigherBoundedAndASteadyOneNoLower) {
    std::mt19937 gen(99);
    std::exponential_distribution<double> fade(1.0);
    double faded_gain = 0, steady_gain = 0;
    const int frames = 300;
    for (int k = 0; k < frames; k++) {
        std::vector<double> level(PAIRS);
        for (int i = 0; i < PAIRS; i += 2)
            level[i] = level[std::min(i + 1, PAIRS - 1)] = 2.5 * fade(gen);
        const synthetic_frame faded = make_frame(level, 100 + k);
        faded_gain += matched_filter(faded, true) - matched_filter(faded, false);
        const synthetic_frame steady = make_frame(std::vector<double>(PAIRS, 1.6), 500 + k);
        steady_gain += matched_filter(steady, true) - matched_filter(steady, false);
    }
    EXPECT_GT(faded_gain / frames, 0.3);
    EXPECT_GT(steady_gain / frames, -0.05);
}
