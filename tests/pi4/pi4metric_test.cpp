// PI4 symbol metrics and SNR: metric signs follow the data bits for either sync sign, the
// start and end bounds of both functions, and the SNR of noisy transmissions.
#include "pi4/pi4metric.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "pi4/pi4sync.h"
#include "tools/qlmod.h"

namespace {

const int TX = PI4_SYMBOLS * PI4_SYMBOL_LEN;
const double F0 = 682.8125;

std::vector<unsigned char> data_bits(uint64_t seed) {
    std::vector<unsigned char> d(PI4_SYMBOLS);
    uint64_t s = seed;
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        d[l] = (unsigned char)(s >> 63);
    }
    return d;
}

// Transmission of the given data bits at start_s, tone 0 at tone0_hz; swap exchanges the sync
// tones.
std::vector<float> make_audio(int count, double start_s, const std::vector<unsigned char> &data,
                              double amp, double sigma, uint64_t seed, bool swap = false,
                              double tone0_hz = F0) {
    std::vector<unsigned char> tones(PI4_SYMBOLS);
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        int sync = swap ? 1 - PI4_SYNCVEC[l] : PI4_SYNCVEC[l];
        tones[l] = (unsigned char)(2 * data[l] + sync);
    }
    std::vector<double> x(count, 0.0);
    qlmod_carrier c{start_s, tone0_hz, 0.0, amp, 1.1};
    qlmod_fsk4(x.data(), nullptr, count, 12000, &c, tones.data(), PI4_SYMBOLS, 1.0 / 6, 234.375);
    if (sigma > 0) qlmod_noise(x.data(), nullptr, count, sigma, seed);
    return std::vector<float>(x.begin(), x.end());
}

TEST(Pi4Metrics, SignFollowsDataBitsForEitherSyncSign) {
    const uint64_t seed = 17;
    std::vector<unsigned char> data = data_bits(seed);
    for (int flip : {1, -1}) {
        std::vector<float> x = make_audio(TX + 6000, 0.25, data, 0.1, 0.1, seed, flip < 0);
        std::vector<float> m(PI4_SYMBOLS);
        ASSERT_EQ(pi4_symbol_metrics(x.data(), (int)x.size(), 0.25, F0, flip, m.data()), 0);
        for (int l = 0; l < PI4_SYMBOLS; l++)
            EXPECT_EQ(m[l] > 0, data[l] == 1)
                << "flip " << flip << " symbol " << l << " seed " << seed;
        // Measured with the wrong sign, the sync tones are read: no data left in the signs.
        std::vector<float> wrong(PI4_SYMBOLS);
        pi4_symbol_metrics(x.data(), (int)x.size(), 0.25, F0, -flip, wrong.data());
        int agree = 0;
        for (int l = 0; l < PI4_SYMBOLS; l++) agree += (wrong[l] > 0) == (data[l] == 1);
        EXPECT_LT(agree, 110) << "flip " << flip;
    }
}

// A steady carrier 33 Hz above tone 2 leaks into that tone about half a symbol's energy in
// every symbol: it must not shift the metrics of the symbols whose data tones include tone 2.
TEST(Pi4Metrics, SteadyCarrierBesideATonePullsNoMetric) {
    const uint64_t seed = 23;
    std::vector<unsigned char> data = data_bits(seed);
    const double amp = 0.05;
    std::vector<float> clean = make_audio(TX, 0.0, data, amp, 0.0, seed);
    std::vector<double> carrier(TX, 0.0);
    qlmod_carrier c{0.0, F0 + 2 * 234.375 + 33.0, 0.0, 12 * amp, 0.7};
    const unsigned char on = 1;
    qlmod_ook(carrier.data(), nullptr, TX, 12000, &c, &on, 1, TX / 12000.0);
    std::vector<float> with(TX);
    for (int n = 0; n < TX; n++) with[n] = clean[n] + (float)carrier[n];
    std::vector<float> m0(PI4_SYMBOLS), m1(PI4_SYMBOLS);
    ASSERT_EQ(pi4_symbol_metrics(clean.data(), TX, 0.0, F0, 1, m0.data()), 0);
    ASSERT_EQ(pi4_symbol_metrics(with.data(), TX, 0.0, F0, 1, m1.data()), 0);
    // Sync bit 0 symbols have data tones 0 and 2.
    double shift = 0.0, size = 0.0;
    int n = 0;
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        if (PI4_SYNCVEC[l] != 0) continue;
        shift += m1[l] - m0[l];
        size += std::fabs(m0[l]);
        n++;
    }
    EXPECT_LT(std::fabs(shift / n), 0.1 * size / n) << "mean shift " << shift / n;
}

// Data bits whose metric has the sign of the bit.
int agreeing(const std::vector<float> &m, const std::vector<unsigned char> &data) {
    int n = 0;
    for (int l = 0; l < PI4_SYMBOLS; l++) n += (m[l] > 0) == (data[l] == 1);
    return n;
}

// Spread mode finds the signal where it lies: tones off the frequency given, a start off the
// one given, a steady carrier 20 dB stronger 6 Hz beside a tone (inside the window weighed).
TEST(Pi4SpreadMetrics, MeasuresTheSignalWhereItLies) {
    struct spread_case {
        const char *what;
        double tone_off_hz, late_s, carrier_amp;
    };
    const spread_case cases[] = {
        {"on the tones", 0.0, 0.0, 0.0},
        {"4 Hz above", 4.0, 0.0, 0.0},
        {"3 Hz below, measured 25 ms late", -3.0, 0.025, 0.0},
        {"carrier 6 Hz above tone 2", 0.0, 0.0, 0.3},
    };
    const uint64_t seed = 31;
    const std::vector<unsigned char> data = data_bits(seed);
    const double amp = 0.03, start = 0.25;
    for (const spread_case &c : cases) {
        const int count = TX + 6000;
        std::vector<float> xf =
            make_audio(count, start, data, amp, 0.1, seed, false, F0 + c.tone_off_hz);
        if (c.carrier_amp > 0) {
            std::vector<double> carrier(count, 0.0);
            qlmod_carrier k{0.0, F0 + 2 * 234.375 + 6.0, 0.0, c.carrier_amp, 0.4};
            const unsigned char on = 1;
            qlmod_ook(carrier.data(), nullptr, count, 12000, &k, &on, 1, count / 12000.0);
            for (int n = 0; n < count; n++) xf[n] += (float)carrier[n];
        }
        std::vector<float> m(PI4_SYMBOLS);
        pi4_spread spread{};
        ASSERT_EQ(
            pi4_symbol_metrics_spread(xf.data(), count, start + c.late_s, F0, 1, m.data(), &spread),
            0)
            << c.what;
        EXPECT_GE(agreeing(m, data), 140) << c.what;
        EXPECT_NEAR(spread.centre_hz, c.tone_off_hz, 1.0) << c.what;
        EXPECT_LT(spread.width_hz, 8.0) << c.what;
        EXPECT_NEAR(spread.shift_s, -c.late_s, 100 / 12000.0) << c.what;
    }
}

// A transmission that fades out halfway: the symbols of the faded half, noise alone, are
// weighed down against those that still carry the signal.
TEST(Pi4SpreadMetrics, WeighsDownTheSymbolsOfAFade) {
    const uint64_t seed = 37;
    const std::vector<unsigned char> data = data_bits(seed);
    std::vector<float> x = make_audio(TX, 0.0, data, 0.01, 0.0, seed);
    std::fill(x.begin() + TX / 2, x.end(), 0.0f);
    std::vector<double> noise(TX, 0.0);
    qlmod_noise(noise.data(), nullptr, TX, 0.1, seed);
    for (int n = 0; n < TX; n++) x[n] += (float)noise[n];
    std::vector<float> m(PI4_SYMBOLS);
    ASSERT_EQ(pi4_symbol_metrics_spread(x.data(), TX, 0.0, F0, 1, m.data(), nullptr), 0);
    double carried = 0, faded = 0;
    for (int l = 0; l < PI4_SYMBOLS / 2 - 3; l++) carried += std::fabs(m[l]);
    for (int l = PI4_SYMBOLS / 2 + 3; l < PI4_SYMBOLS; l++) faded += std::fabs(m[l]);
    EXPECT_LT(faded, 0.15 * carried) << faded / carried;
}

TEST(Pi4Metrics, StartBounds) {
    std::vector<unsigned char> data = data_bits(2);
    const int count = TX + 2000;
    std::vector<float> x = make_audio(count, 0.0, data, 0.1, 0.05, 2);
    std::vector<float> at0(PI4_SYMBOLS), m(PI4_SYMBOLS, 7.0f);
    ASSERT_EQ(pi4_symbol_metrics(x.data(), count, 0.0, F0, 1, at0.data()), 0);
    // A slightly negative start is read from sample 0 by the metrics only.
    ASSERT_EQ(pi4_symbol_metrics(x.data(), count, -0.001, F0, 1, m.data()), 0);
    EXPECT_EQ(m, at0);
    EXPECT_EQ(pi4_estimate_snr(x.data(), count, -0.001, F0), -99);
    EXPECT_GT(pi4_estimate_snr(x.data(), count, 0.0, F0), 0);

    struct bound_case {
        double dt;
        int rc;
    };
    const bound_case cases[] = {
        {2000 / 12000.0, 0},  // the last sample of the window is the last of the buffer
        {2001 / 12000.0, -1}, // one sample past the end
        {1e300, -1},          // far past the end
        {-1e300, 0},          // metrics clamp any negative start to 0
        {NAN, -1},
    };
    for (const bound_case &c : cases) {
        std::vector<float> out(PI4_SYMBOLS, 7.0f);
        EXPECT_EQ(pi4_symbol_metrics(x.data(), count, c.dt, F0, 1, out.data()), c.rc) << c.dt;
        if (c.rc < 0) {
            EXPECT_EQ(out[0], 7.0f) << "nothing written, dt " << c.dt;
            EXPECT_EQ(pi4_estimate_snr(x.data(), count, c.dt, F0), -99) << c.dt;
        }
    }
    EXPECT_GT(pi4_estimate_snr(x.data(), count, 2000 / 12000.0, F0), -99);
    EXPECT_EQ(pi4_estimate_snr(x.data(), count, -1e300, F0), -99);
}

TEST(Pi4Snr, SilenceHasNoEstimate) {
    std::vector<float> x(TX + 100, 0.0f);
    EXPECT_EQ(pi4_estimate_snr(x.data(), (int)x.size(), 0.0, F0), -99);
}

TEST(Pi4Snr, NoisyTransmissionWithinOneDecibel) {
    const double sigma = 0.1;
    for (double snr : {-15.0, -5.0, 5.0}) {
        for (uint64_t seed = 40; seed < 43; seed++) {
            double amp = qlmod_amplitude_for_snr(snr, sigma, 12000, 0);
            std::vector<float> x = make_audio(TX, 0.0, data_bits(seed), amp, sigma, seed);
            EXPECT_NEAR(pi4_estimate_snr(x.data(), TX, 0.0, F0), snr, 1.0)
                << "snr " << snr << " seed " << seed;
        }
    }
}

// A carrier 20 dB above a -10 dB transmission, 33 Hz above its tone 2, leaves the SNR where it
// was.
TEST(Pi4Snr, SteadyCarrierBesideAToneLeavesTheEstimate) {
    const double sigma = 0.1, snr = -10.0;
    const double amp = qlmod_amplitude_for_snr(snr, sigma, 12000, 0);
    for (uint64_t seed = 50; seed < 53; seed++) {
        std::vector<float> x = make_audio(TX, 0.0, data_bits(seed), amp, sigma, seed);
        std::vector<double> carrier(TX, 0.0);
        qlmod_carrier c{0.0, F0 + 2 * 234.375 + 33.0, 0.0, 10 * amp, 0.2};
        const unsigned char on = 1;
        qlmod_ook(carrier.data(), nullptr, TX, 12000, &c, &on, 1, TX / 12000.0);
        for (int n = 0; n < TX; n++) x[n] += (float)carrier[n];
        EXPECT_NEAR(pi4_estimate_snr(x.data(), TX, 0.0, F0), snr, 1.0) << "seed " << seed;
    }
}

} // namespace
