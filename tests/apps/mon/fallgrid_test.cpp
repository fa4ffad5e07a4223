// The waterfall's grid: tones land in the bin that holds their frequency (audio and both
// sides of an I/Q centre), bursts in the frames that hold their time, and a long block is
// covered by fewer frames instead of a wider image.
#include "apps/mon/fallgrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int RATE = 12000;

struct tone_case {
    bool iq;
    double f_hz, lo_hz, hi_hz;
};

// Loudest bin of the middle frame.
int loudest_bin(const fall_grid &g) {
    const float *row = &g.db[static_cast<size_t>(g.frames / 2) * g.bins];
    return static_cast<int>(std::max_element(row, row + g.bins) - row);
}

TEST(FallGrid, ToneLandsInItsBin) {
    const tone_case cases[] = {{false, 1500, 1300, 1700},
                               {false, 1337.5, 1300, 1700},
                               {true, 250, -400, 400},
                               {true, -310, -400, 400},
                               {true, -310, -1000, -200}};
    for (const tone_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "iq " << c.iq << " f " << c.f_hz);
        const int n = 2 * RATE;
        std::vector<double> x(n), y(n);
        for (int k = 0; k < n; k++) {
            x[k] = std::cos(2 * PI * c.f_hz * k / RATE);
            y[k] = std::sin(2 * PI * c.f_hz * k / RATE);
        }
        fall_grid g;
        ASSERT_EQ(fall_compute({x.data(), c.iq ? y.data() : nullptr, n, RATE}, 0.064, c.lo_hz,
                               c.hi_hz, 1000, 1000, &g),
                  0);
        EXPECT_LE(g.lo_hz, c.lo_hz);
        EXPECT_GE(g.lo_hz + g.bins * g.bin_hz, c.hi_hz);
        const int b = loudest_bin(g);
        EXPECT_LE(g.lo_hz + b * g.bin_hz, c.f_hz);
        EXPECT_GE(g.lo_hz + (b + 1) * g.bin_hz, c.f_hz);
    }
}

// A 0.5 s burst at 3 s: the frames whose windows lie inside it are loud, those that end
// before it or start after it are quiet.
TEST(FallGrid, BurstLandsInItsFrames) {
    const int n = 6 * RATE;
    std::vector<double> x(n, 0.0);
    for (int k = 3 * RATE; k < 3.5 * RATE; k++) x[k] = std::cos(2 * PI * 1500.0 * k / RATE);
    fall_grid g;
    ASSERT_EQ(fall_compute({x.data(), nullptr, n, RATE}, 0.064, 1400, 1600, 1000, 1000, &g), 0);
    const int bin = static_cast<int>((1500 - g.lo_hz) / g.bin_hz);
    for (int f = 0; f < g.frames; f++) {
        const double start = f * g.hop_s, end = start + g.window_s;
        const float db = g.db[static_cast<size_t>(f) * g.bins + bin];
        if (start >= 3.0 && end <= 3.5) {
            EXPECT_GT(db, 0.0f) << "frame " << f;
        } else if (end <= 3.0 || start >= 3.5) {
            EXPECT_LT(db, -100.0f) << "frame " << f;
        }
    }
}

// Over the frame cap the hop grows: no more frames than the cap, the block still covered
// to within a hop of its end; over the bin cap the bins merge and still span the band.
TEST(FallGrid, CapsCoarsenInsteadOfCropping) {
    const int n = 600 * RATE;
    std::vector<double> x(n, 0.0);
    fall_grid g;
    ASSERT_EQ(fall_compute({x.data(), nullptr, n, RATE}, 0.064, 0, 6000, 500, 100, &g), 0);
    EXPECT_LE(g.frames, 500);
    EXPECT_GT((g.frames - 1) * g.hop_s + g.window_s, 600.0 - g.hop_s);
    EXPECT_LE(g.bins, 100);
    EXPECT_GE(g.lo_hz + g.bins * g.bin_hz, 6000.0);
}

TEST(FallGrid, BlockShorterThanAWindowIsRefused) {
    std::vector<double> x(100, 0.0);
    fall_grid g;
    EXPECT_EQ(fall_compute({x.data(), nullptr, 100, RATE}, 0.064, 1400, 1600, 1000, 1000, &g), -1);
}

} // namespace
