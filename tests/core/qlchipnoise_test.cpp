// Tests of the local noise of a frame on a chip map of exponential noise: windows raised across
// the band are flattened and remembered, steady noise leaves the map alone, the pairs under a
// burst get a noise scale and a weight that falls as its square, a strong signal's skirt is no
// burst, and a keyed carrier on one side of the frame leaves the pairs at their weight.
#include "core/qlchipnoise.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int L = 64, STEPS = 16, PER_CHIP = 4, HALF_BINS = 120, CHIPS = 239, PAIRS = 119;
constexpr double RATE = 500.0;

// A map of unit exponential noise: 16 positions a chip, bins a quarter of a chip bandwidth.
struct noise_map {
    std::vector<float> power, noise;
    ql_chipmap map{};
    explicit noise_map(uint32_t seed) {
        map.chip_len = L;
        map.steps_per_chip = STEPS;
        map.hop = L / STEPS;
        map.fft_len = PER_CHIP * L;
        map.rate = RATE;
        map.chip_s = L / RATE;
        map.bin_hz = RATE / map.fft_len;
        map.half_bins = HALF_BINS;
        map.nbins = 2 * HALF_BINS + 1;
        map.positions = (CHIPS + 40) * STEPS;
        map.pairs = PAIRS;
        map.frame_chips = CHIPS;
        std::mt19937 gen(seed);
        std::exponential_distribution<float> cell(1.0f);
        power.resize(static_cast<size_t>(map.positions) * map.nbins);
        for (float &p : power) p = cell(gen);
        noise.assign(static_cast<size_t>(map.nbins), 1.0f);
        map.power = power.data();
        map.noise = noise.data();
    }
    ~noise_map() { std::free(map.burst_level); }
    float *row(int r) { return map.power + static_cast<size_t>(r) * map.nbins; }
    // The rows of chip c of a frame starting at position 20 chips in.
    int chip_row(int c) const { return (20 + c) * STEPS; }
    // Multiplies the bins [lo, hi) of the window of chip c by `gain`.
    void raise(int c, double gain, int lo = 0, int hi = 2 * HALF_BINS + 1) {
        float *r = row(chip_row(c));
        for (int b = lo; b < hi; b++) r[b] *= static_cast<float>(gain);
    }
    ql_fit frame() const {
        ql_fit f{};
        f.start = chip_row(0) * map.hop;
        f.nchips = CHIPS;
        for (int i = 0; i < PAIRS; i++) f.soft[i] = 1.0f;
        return f;
    }
};

TEST(ChipNoise, SteadyNoiseChangesNothing) {
    noise_map m(1);
    const std::vector<float> before = m.power;
    ASSERT_EQ(ql_flatten_bursts(&m.map), 0);
    EXPECT_EQ(m.map.burst_level, nullptr);
    EXPECT_EQ(m.power, before);
    float scale[PAIRS];
    const ql_fit f = m.frame();
    EXPECT_EQ(ql_noise_scales(&m.map, &f, PAIRS, scale), 0);
}

// A burst across the band in the windows of two chips: those rows are divided by about their
// level (less the margin) and only they; the pairs holding them get the scale, the rest 1.
TEST(ChipNoise, BurstRowsAreFlattenedAndTheirPairsScaled) {
    noise_map m(2);
    m.raise(21, 30.0);  // pair 10
    m.raise(101, 30.0); // pair 50
    ASSERT_EQ(ql_flatten_bursts(&m.map), 0);
    ASSERT_NE(m.map.burst_level, nullptr);
    const int blocks = ql_burst_blocks(&m.map);
    ASSERT_GT(blocks, 1);
    for (int r = 0; r < m.map.positions; r++)
        for (int k = 0; k < blocks; k++) {
            const float level = m.map.burst_level[r * blocks + k];
            if (r == m.chip_row(21) || r == m.chip_row(101)) {
                EXPECT_GT(level, 15.0f) << r;
                EXPECT_LT(level, 45.0f) << r;
            } else {
                EXPECT_EQ(level, 1.0f) << r;
            }
        }
    const ql_fit f = m.frame();
    float scale[PAIRS], weight[PAIRS];
    ASSERT_EQ(ql_noise_scales(&m.map, &f, PAIRS, scale), 1);
    ASSERT_EQ(ql_frame_weights(&m.map, &f, PAIRS, weight), 1);
    for (int i = 0; i < PAIRS; i++) {
        if (i == 10 || i == 50) {
            EXPECT_GT(scale[i], 5.0f) << i;
            EXPECT_NEAR(weight[i] * scale[i] * scale[i], 1.0f, 0.3f) << i;
        } else {
            EXPECT_EQ(scale[i], 1.0f) << i;
            EXPECT_NEAR(weight[i], 1.0f, 0.3f) << i;
        }
    }
    ASSERT_EQ(setenv("QL_NOISE_WEIGHTS", "off", 1), 0);
    EXPECT_EQ(ql_noise_scales(&m.map, &f, PAIRS, scale), 0);
    unsetenv("QL_NOISE_WEIGHTS");
}

// A strong frame's ON chip raises the cells around its carrier with the skirt of its window, as
// much as a burst would, but holds a cell far above them: the row is left as it is. Without the
// peak the same raise is a burst.
TEST(ChipNoise, StrongSignalIsNoBurst) {
    for (const bool peak : {true, false}) {
        noise_map m(4);
        m.raise(50, 30.0, HALF_BINS - 60, HALF_BINS + 60);
        if (peak) m.row(m.chip_row(50))[HALF_BINS] = 1e5f;
        ASSERT_EQ(ql_flatten_bursts(&m.map), 0);
        EXPECT_EQ(m.map.burst_level == nullptr, peak);
    }
}

// A keyed carrier 4/T to 9/T above the frame's carrier in the windows of a few chips raises the
// cells on that side only: the quieter side keeps the pairs at their weight, and the rows,
// raised in a few bins, are no burst.
TEST(ChipNoise, CarrierOnOneSideIsNoNoiseOfThePair) {
    noise_map m(3);
    for (int c = 30; c < 40; c++) m.raise(c, 100.0, HALF_BINS + 16, HALF_BINS + 37);
    ASSERT_EQ(ql_flatten_bursts(&m.map), 0);
    EXPECT_EQ(m.map.burst_level, nullptr);
    float scale[PAIRS];
    const ql_fit f = m.frame();
    EXPECT_EQ(ql_noise_scales(&m.map, &f, PAIRS, scale), 0);
}

} // namespace
