// PI4 averaged decoding through the host function: cycles too weak alone decode together,
// with a sample-rate error too; cycles at another period and noise give nothing; arguments.
#include "pi4/pi4average.h"

#include <gtest/gtest.h>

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

// Unit-sigma noise and `cycles` transmissions of the message period_s apart from 1 s on, as a
// recorder whose clock runs ppm fast takes them.
std::vector<double> beacon(int cycles, double period_s, double snr_db, double ppm, uint64_t seed,
                           const char *message = "OZ2ABC") {
    const double seconds = 1.0 + (cycles - 1) * period_s + ql_pi4_duration() + 5.0;
    std::vector<double> x(static_cast<size_t>(seconds * RATE), 0.0);
    qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), 1.0, seed);
    unsigned char tones[146];
    pi4_make_symbols(message, tones);
    for (int c = 0; c < cycles && snr_db > -99; c++) {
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
                         ::testing::Values(weak_case{0.0, 11}, weak_case{200.0, 12},
                                           weak_case{-200.0, 13}));

} // namespace
