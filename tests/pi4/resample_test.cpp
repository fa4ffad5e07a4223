// Frequency-domain resampler: exact copies at equal rates, output lengths, sines keeping
// amplitude and frequency both ways, and the refused lengths and rates.
#include "pi4/resample.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sample n is taken at time n / rate with zero phase at n = 0, so calling this again with another
// rate gives the samples an ideal resampler would return.
std::vector<double> sine(int count, int rate, double hz, double amp) {
    std::vector<double> x(count);
    for (int n = 0; n < count; n++) x[n] = amp * std::sin(2 * M_PI * hz * n / rate);
    return x;
}

TEST(Resample, EqualRatesCopyExactly) {
    // 777.7 Hz over 1001 samples is about 64.87 cycles, so the block does not close on itself; the
    // equality below still allows no rounding at all.
    std::vector<double> x = sine(1001, 12000, 777.7, 0.3);
    double *out = nullptr;
    int n = 0;
    ASSERT_EQ(resample_to_rate(x.data(), (int)x.size(), 12000, 12000, &out, &n), 0);
    ASSERT_EQ(n, 1001);
    EXPECT_EQ(std::vector<double>(out, out + n), x);
    // The caller owns the returned buffer and releases it with free, not delete[].
    std::free(out);
}

struct sine_case {
    int count, in_rate, out_rate, expect_count;
};

class ResampleSine : public ::testing::TestWithParam<sine_case> {};

// A sine with a whole number of cycles in the block comes out as the same sine at the new rate.
TEST_P(ResampleSine, KeepsAmplitudeAndFrequency) {
    const sine_case &c = GetParam();
    // Each case holds whole cycles of 1000 Hz: 4410 samples at 44100 Hz last 0.1 s, which is 100
    // cycles and 1200 samples at 12000 Hz.
    std::vector<double> x = sine(c.count, c.in_rate, 1000.0, 0.5);
    double *out = nullptr;
    int n = 0;
    ASSERT_EQ(resample_to_rate(x.data(), c.count, c.in_rate, c.out_rate, &out, &n), 0);
    ASSERT_EQ(n, c.expect_count);
    std::vector<double> want = sine(n, c.out_rate, 1000.0, 0.5);
    double err = 0;
    // Comparing sample by sample makes a shift in time or phase fail as well as a wrong amplitude
    // or frequency.
    for (int j = 0; j < n; j++) err = std::max(err, std::fabs(out[j] - want[j]));
    EXPECT_LT(err, 1e-9) << c.in_rate << " -> " << c.out_rate;
    std::free(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResampleSine,
                         ::testing::Values(sine_case{48000, 48000, 12000, 12000},
                                           sine_case{12000, 12000, 48000, 48000},
                                           sine_case{11025, 11025, 12000, 12000},
                                           sine_case{4410, 44100, 12000, 1200}));

TEST(Resample, OutputLengthRoundsToNearest) {
    struct len_case {
        int count, in_rate, out_rate, expect;
    };
    // 12000 * count / 11025: 6000.54 rounds up, 12001.09 down.
    const len_case cases[] = {{5513, 11025, 12000, 6001}, {11026, 11025, 12000, 12001}};
    for (const len_case &c : cases) {
        std::vector<double> x(c.count, 0.25);
        double *out = nullptr;
        int n = 0;
        ASSERT_EQ(resample_to_rate(x.data(), c.count, c.in_rate, c.out_rate, &out, &n), 0);
        EXPECT_EQ(n, c.expect) << c.count;
        EXPECT_NEAR(out[n / 2], 0.25, 1e-12) << "a constant stays constant";
        std::free(out);
    }
}

// The output may grow to 4 times the input, or to 4 x 65536 samples from a shorter one.
TEST(Resample, OutputMayGrowFourfold) {
    struct grow_case {
        int count, in_rate, expect;
    };
    // 100000 * 12000 / 3000 is 400000, exactly 4 times the input. 2000 * 12000 / 100 is 240000,
    // which is 120 times the input but still under 4 x 65536 = 262144.
    const grow_case cases[] = {{100000, 3000, 400000}, {2000, 100, 240000}};
    std::vector<double> x(100000, 0.1);
    for (const grow_case &c : cases) {
        double *out = nullptr;
        int n = 0;
        ASSERT_EQ(resample_to_rate(x.data(), c.count, c.in_rate, 12000, &out, &n), 0) << c.count;
        EXPECT_EQ(n, c.expect);
        std::free(out);
    }
}

TEST(Resample, RefusesDegenerateLengthsAndRates) {
    struct bad_case {
        const char *what;
        int count, in_rate, out_rate;
    };
    // Equal rates get no exemption from the checks on sign and count. 408000 samples at 8 Hz would
    // become 612000000, which fits an int but is 1500 times the input; 100000 at 2999 Hz would
    // become about 400133, just past 400000.
    const bad_case cases[] = {
        {"single sample", 1, 48000, 12000},
        {"output of one sample", 4, 48000, 12000},
        {"zero input rate", 100, 0, 12000},
        {"zero output rate", 100, 12000, 0},
        {"negative rate", 100, -12000, 12000},
        {"equal negative rates", 100, -1, -1},
        {"negative count", -5, 12000, 12000},
        {"output beyond INT_MAX", 100000, 1, 30000},
        {"8 Hz recording", 408000, 8, 12000},
        {"more than 4 times a long input", 100000, 2999, 12000},
        {"short input past 4 x 65536", 3000, 100, 12000},
    };
    // Sized for the largest count in the table.
    std::vector<double> x(408000, 0.1);
    for (const bad_case &c : cases) {
        // The address of x and the 7 are markers: a refusal must leave both outputs as they were,
        // so nothing is freed here.
        double *out = (double *)&x;
        int n = 7;
        EXPECT_EQ(resample_to_rate(x.data(), c.count, c.in_rate, c.out_rate, &out, &n), -1)
            << c.what;
        EXPECT_EQ(out, (double *)&x) << c.what;
        EXPECT_EQ(n, 7) << c.what;
    }
}

} // namespace
