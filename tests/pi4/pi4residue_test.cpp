// PI4 subtraction: a transmission rebuilt from its message takes itself out of the samples from
// a start and tone as coarse as the sync gives them, sub-sample start, drift and noise included.
#include "pi4/pi4residue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"
#include "tools/qlmod.h"

namespace {

constexpr int COUNT = 30 * PI4_RATE;

struct sent {
    double start_s, tone0_hz, drift_hz_min, snr_db;
};

// The transmission of K1ABC alone (no noise) at unit noise's SNR.
std::vector<double> transmission(const sent &s) {
    std::vector<double> x(COUNT, 0.0);
    unsigned char tones[PI4_SYMBOLS];
    pi4_make_symbols("K1ABC", tones);
    qlmod_carrier c{s.start_s, s.tone0_hz, s.drift_hz_min,
                    qlmod_amplitude_for_snr(s.snr_db, 1.0, PI4_RATE, 0), 0.7};
    qlmod_fsk4(x.data(), nullptr, COUNT, PI4_RATE, &c, tones, PI4_SYMBOLS, 1.0 / 6,
               PI4_TONE_SPACING_HZ);
    return x;
}

double energy(const std::vector<double> &x) {
    double e = 0;
    for (double v : x) e += v * v;
    return e;
}

struct subtract_case {
    const char *what;
    sent s;
    bool noisy;
    double left_db; // at most this much of the transmission's energy stays
};

void PrintTo(const subtract_case &c, std::ostream *os) {
    *os << c.what;
}

class Subtract : public ::testing::TestWithParam<subtract_case> {};

// The start and tone handed over are the sync's: on its 1/60 s grid and 1.46 Hz bins, off by up
// to 100 samples and 0.7 Hz. What is left is measured against the noise added, so the fit's own
// noise counts but the noise itself does not.
TEST_P(Subtract, LeavesLittleOfTheTransmission) {
    const subtract_case &c = GetParam();
    const std::vector<double> signal = transmission(c.s);
    std::vector<double> noise(COUNT, 0.0);
    if (c.noisy) qlmod_noise(noise.data(), nullptr, COUNT, 1.0, 11);
    std::vector<double> x(COUNT);
    for (int k = 0; k < COUNT; k++) x[k] = signal[k] + noise[k];
    const double start = std::round(c.s.start_s * 60) / 60;
    const double tone0 = std::round(c.s.tone0_hz / (PI4_RATE / 8192.0)) * (PI4_RATE / 8192.0);
    ASSERT_EQ(pi4_subtract(x.data(), COUNT, start, tone0, "K1ABC"), 0);
    for (int k = 0; k < COUNT; k++) x[k] -= noise[k];
    EXPECT_LT(10 * std::log10(energy(x) / energy(signal)), c.left_db);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Subtract,
    ::testing::Values(
        subtract_case{"clean", {1.5374, 700.3, 0.0, 10.0}, false, -40.0},
        subtract_case{"drifting 6 Hz a minute", {0.9123, 683.0, 6.0, 10.0}, false, -35.0},
        subtract_case{"at -17 dB in noise", {1.2208, 705.6, 0.0, -17.0}, true, -15.0}));

// A transmission outside the samples changes nothing.
TEST(Subtract, NothingToSubtractOutsideTheSamples) {
    std::vector<double> x = transmission({1.5, 700.0, 0.0, 10.0});
    const std::vector<double> before = x;
    EXPECT_EQ(pi4_subtract(x.data(), COUNT, 40.0, 700.0, "K1ABC"), -1);
    EXPECT_EQ(pi4_subtract(x.data(), COUNT, -30.0, 700.0, "K1ABC"), -1);
    EXPECT_EQ(x, before);
}

} // namespace
