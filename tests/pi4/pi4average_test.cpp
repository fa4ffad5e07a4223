// PI4 averaged decoding through the host function: cycles too weak alone decode together,
// with a sample-rate error too; cycles at another period and noise give nothing; the handle;
// arguments.
#include "pi4/pi4average.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pi4/pi4msg.h"
#include "pi4/pi4pipe.h"
#include "tools/qlchan.h"
#include "tools/qlmod.h"

namespace {

constexpr int RATE = 12000;
constexpr double NOISE_ONLY = -99; // level of a beacon that is not there

// Unit-sigma noise and `cycles` transmissions of the message period_s apart from 1 s on, as a
// recorder whose clock runs ppm fast takes them.
std::vector<double> beacon(int cycles, double period_s, double snr_db, double ppm, uint64_t seed) {
    const double seconds = 1.0 + (cycles - 1) * period_s + ql_pi4_duration() + 5.0;
    std::vector<double> x(static_cast<size_t>(seconds * RATE), 0.0);
    qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), 1.0, seed);
    unsigned char tones[146];
    pi4_make_symbols("OZ2ABC", tones);
    for (int c = 0; c < cycles && snr_db > NOISE_ONLY; c++) {
        qlmod_carrier k = {1.0 + c * period_s, 800.0 - 117.1875, 0.0,
                           qlmod_amplitude_for_snr(snr_db, 1.0, RATE, 0), 0.3 * c};
        double sym_s = 1.0 / 6, spacing = 234.375;
        qlchan_rate_error(ppm, &k, &sym_s, &spacing);
        qlmod_fsk4(x.data(), nullptr, static_cast<int>(x.size()), RATE, &k, tones, 146, sym_s,
                   spacing);
    }
    return x;
}

ql_params params() {
    ql_params p;
    ql_params_default(&p);
    return p;
}

int averaged(const std::vector<double> &x, double period_s, int cycles, ql_spot *spot) {
    const ql_params p = params();
    return ql_pi4_decode_average(x.data(), static_cast<int>(x.size()), RATE, &p, period_s, cycles,
                                 spot, 1);
}

// Single decoding of each cycle's own minute.
int single_spots(const std::vector<double> &x, int cycles, double period_s) {
    int found = 0;
    for (int c = 0; c < cycles; c++) {
        ql_params p = params();
        p.start_min = c * period_s;
        p.start_max = (c + 1) * period_s;
        ql_spot s[4];
        found += ql_pi4_decode(x.data(), static_cast<int>(x.size()), RATE, &p, s, 4);
    }
    return found;
}

struct weak_case {
    double ppm;
    uint64_t seed;
};

class Pi4AverageWeak : public ::testing::TestWithParam<weak_case> {};

// Four cycles at a level where none decodes alone: together they give the message, the last
// cycle's start and the symbols of all four.
TEST_P(Pi4AverageWeak, FourCyclesDecodeWhereNoneDecodesAlone) {
    const weak_case w = GetParam();
    const std::vector<double> x = beacon(4, 60.0, -26.5, w.ppm, w.seed);
    SCOPED_TRACE("seed " + std::to_string(w.seed) + ", " + std::to_string(w.ppm) + " ppm");
    EXPECT_EQ(single_spots(x, 4, 60.0), 0);
    ql_spot s{};
    ASSERT_EQ(averaged(x, 60.0, 4, &s), 1);
    EXPECT_STREQ(s.call, "OZ2ABC");
    EXPECT_EQ(s.chips, 4 * 146);
    EXPECT_NEAR(s.dt, (1.0 + 180.0) * (1 + w.ppm * 1e-6), 0.02);
    EXPECT_NEAR(s.freq, 800.0, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pi4AverageWeak,
                         ::testing::Values(weak_case{0.0, 11}, weak_case{200.0, 12}));

// Transmissions 67 s apart do not line up at a period of 60 s (nor those 60 s apart at 67 s),
// while each set decodes at its own period.
TEST(Pi4Average, CyclesCombineOnlyAtTheirPeriod) {
    const struct {
        double sent_s, asked_s;
        int rows;
    } cases[] = {{67.0, 60.0, 0}, {67.0, 67.0, 1}, {60.0, 67.0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sent_s) + " s asked as " + std::to_string(c.asked_s));
        const std::vector<double> x = beacon(4, c.sent_s, -26.5, 0.0, 11);
        ql_spot s{};
        EXPECT_EQ(averaged(x, c.asked_s, 4, &s), c.rows) << s.call;
    }
}

// Noise alone: four cycles of it give no spot, over several seeds.
TEST(Pi4Average, NoiseGivesNothing) {
    for (uint64_t seed = 100; seed < 104; seed++) {
        const std::vector<double> x = beacon(4, 60.0, NOISE_ONLY, 0.0, seed);
        ql_spot s{};
        EXPECT_EQ(averaged(x, 60.0, 4, &s), 0) << "seed " << seed << ": " << s.call;
    }
}

// Ten minutes of noise where five cycles of one window line up into a Fano path that reads as
// a callsign ("3Q/OO7XU"): its joint sync peak is one noise reaches, so none of the monitor's
// five-cycle attempts on the recording reports anything.
TEST(Pi4Average, NoisePathThatReadsAsACallsignIsRefused) {
    std::vector<double> x(600 * RATE);
    qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), 0.05, 5030);
    const ql_params p = params();
    ql_pi4_average *h = ql_pi4_average_open(x.data(), static_cast<int>(x.size()), RATE, &p);
    ASSERT_NE(h, nullptr);
    const double latest = 600.0 - ql_pi4_duration();
    for (int j = 0; latest - (j + 4) * 60.0 > 0; j++) {
        ql_spot s{};
        const double lo = std::max(0.0, latest - (j + 5) * 60.0), hi = latest - (j + 4) * 60.0;
        EXPECT_EQ(ql_pi4_average_decode(h, 60.0, 5, lo, hi, &s, 1), 0)
            << "first start " << lo << " .. " << hi << " s: " << s.call;
    }
    ql_pi4_average_close(h);
}

// The handle answers attempt after attempt over one block as the one-shot function does.
TEST(Pi4Average, HandleGivesTheOneShotResults) {
    const std::vector<double> x = beacon(4, 60.0, -24.0, 0.0, 21);
    const ql_params p = params();
    ql_pi4_average *h = ql_pi4_average_open(x.data(), static_cast<int>(x.size()), RATE, &p);
    ASSERT_NE(h, nullptr);
    for (int cycles : {4, 2}) {
        ql_spot a{}, b{};
        const int na = ql_pi4_average_decode(h, 60.0, cycles, 0.0, -1.0, &a, 1);
        EXPECT_EQ(na, averaged(x, 60.0, cycles, &b)) << cycles;
        EXPECT_STREQ(a.call, b.call);
        EXPECT_EQ(a.dt, b.dt);
        EXPECT_EQ(a.chips, 146 * cycles);
    }
    ql_pi4_average_close(h);
}

// A joint sync peak that does not decode (here written into the table over a floor of small
// sums: three cycles of nothing at another bin and a longer period, outranking the beacon's
// own) does not hide the beacon: the best peak of its period, the next one down, is decoded.
TEST(Pi4Average, NextPeriodDecodesWhenTheHighestPeakDoesNot) {
    const std::vector<double> x = beacon(3, 60.0, -15.0, 0.0, 31);
    pi4_block b;
    ASSERT_EQ(pi4_block_init(&b, x.data(), static_cast<int>(x.size())), 0);
    pi4_average_table t;
    ASSERT_EQ(pi4_average_table_init(b, 800.0, 150.0, &t), 0);
    const pi4_sync_grid &g = t.grid;
    for (int64_t i = 0; i < g.lags * g.bins; i++) t.sums[i] = i % 2 ? 0.1f : -0.1f;
    const int64_t per_s = RATE / g.step, period = 60 * per_s;
    const int beacon_bin = static_cast<int>(std::lround((800.0 - 117.1875 - g.f0_hz) / g.bin_hz));
    auto mark = [&](int64_t lag, int bin, float v) { t.sums[lag * g.bins + bin] = v; };
    for (int c = 0; c < 3; c++) {
        mark(per_s + c * period, beacon_bin, 1.0f);    // the cycles at 1 s, 61 s, 121 s
        mark(per_s + 20 + c * (period + 1), 10, 1.5f); // a period one step longer, no signal
    }
    pi4_average_memo memo;
    pi4_average_candidate a;
    ASSERT_EQ(pi4_average_search(b, t, 60.0, 3, 0.0, 2.0, &memo, &a), 0);
    ASSERT_EQ(a.c.stage, PI4_DECODED);
    EXPECT_STREQ(a.c.message, "OZ2ABC  ");
    EXPECT_DOUBLE_EQ(a.c.peak, 6.0);
    ASSERT_EQ(a.starts_s.size(), 3u);
    EXPECT_NEAR(a.starts_s[2], 121.0, 1e-9);
}

TEST(Pi4Average, RefusedArgumentsAndShortBlocks) {
    const std::vector<double> x = beacon(2, 60.0, -10.0, 0.0, 5);
    const int n = static_cast<int>(x.size());
    const ql_params p = params();
    ql_spot s{};
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, 60.0, 1, &s, 1), -1);
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, 60.0, PI4_AVERAGE_CYCLES_MAX + 1, &s, 1),
              -1);
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, 0.0, 2, &s, 1), -1);
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, NAN, 2, &s, 1), -1);
    EXPECT_EQ(ql_pi4_decode_average(nullptr, n, RATE, &p, 60.0, 2, &s, 1), -1);
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, 0, &p, 60.0, 2, &s, 1), -1);
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, 60.0, 2, &s, 0), 0);
    // Too short for the cycles asked, or for one transmission: nothing, no failure.
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, 60.0, 3, &s, 1), 0);
    EXPECT_EQ(ql_pi4_decode_average(x.data(), RATE * 10, RATE, &p, 60.0, 2, &s, 1), 0);
    EXPECT_EQ(ql_pi4_average_decode(nullptr, 60.0, 2, 0.0, -1.0, &s, 1), -1);
    ql_pi4_average_close(nullptr);
    // The strong pair decodes.
    EXPECT_EQ(ql_pi4_decode_average(x.data(), n, RATE, &p, 60.0, 2, &s, 1), 1);
    EXPECT_STREQ(s.call, "OZ2ABC");
}

} // namespace
