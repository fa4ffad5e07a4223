// Keyed stations on PI4 tones: a sync one tone spacing off is told from an aligned one by the
// tones beyond either end, and noise is never taken for either.
#include "pi4/pi4keyed.h"

#include <gtest/gtest.h>

#include <vector>

#include "pi4/pi4metric.h"
#include "pi4/pi4msg.h"
#include "tools/qlmod.h"

namespace {

constexpr int COUNT = 30 * PI4_RATE;
constexpr double START_S = 1.0, TONE0_HZ = 682.8125;

std::vector<float> recording(double snr_db, bool beacon) {
    std::vector<double> x(COUNT, 0.0);
    qlmod_noise(x.data(), nullptr, COUNT, 1.0, 5);
    if (beacon) {
        unsigned char tones[PI4_SYMBOLS];
        pi4_make_symbols("K1ABC", tones);
        qlmod_carrier c{START_S, TONE0_HZ, 0.0, qlmod_amplitude_for_snr(snr_db, 1.0, PI4_RATE, 0),
                        0.4};
        qlmod_fsk4(x.data(), nullptr, COUNT, PI4_RATE, &c, tones, PI4_SYMBOLS, 1.0 / 6,
                   PI4_TONE_SPACING_HZ);
    }
    return std::vector<float>(x.begin(), x.end());
}

// Tone 0 as the sync hands it over, and where the tones then seem to lie.
TEST(ToneShift, SyncOneSpacingOffIsToldFromAnAlignedOne) {
    const std::vector<float> x = recording(-16.0, true);
    struct {
        double f0;
        int shift;
    } cases[] = {
        {TONE0_HZ, 0}, {TONE0_HZ + PI4_TONE_SPACING_HZ, -1}, {TONE0_HZ - PI4_TONE_SPACING_HZ, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(pi4_tone_shift(x.data(), COUNT, START_S, c.f0), c.shift) << c.f0;
    const std::vector<float> noise = recording(0.0, false);
    EXPECT_EQ(pi4_tone_shift(noise.data(), COUNT, START_S, TONE0_HZ), 0);
    EXPECT_EQ(pi4_tone_shift(x.data(), COUNT, 20.0, TONE0_HZ), 0); // runs past the end
}

} // namespace
