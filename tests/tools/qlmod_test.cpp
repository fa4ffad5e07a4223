// Tests of the generator's modulators: SNR calibration measured on the output, keying and
// timing of the OOK carrier, continuous phase of the FSK, and the seeded noise generator.
#include "tools/qlmod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace {

using cd = std::complex<double>;
const double PI = 3.14159265358979323846;

// DFT bin k of x + i q (q may be null) over n samples.
cd dft_bin(const double *x, const double *q, int n, int k) {
    cd w = std::polar(1.0, -2.0 * PI * k / n), z = 1.0, acc = 0.0;
    for (int t = 0; t < n; t++) {
        acc += cd(x[t], q ? q[t] : 0.0) * z;
        z *= w;
        if ((t & 1023) == 1023) z = std::polar(1.0, -2.0 * PI * (double)k * (t + 1) / n);
    }
    return acc;
}

struct snr_case {
    int is_iq;
    int rate;
    double snr_db;
    int tone_hz; // on a whole bin of a one-second DFT; negative: below the I/Q centre
};

class SnrCalibration : public ::testing::TestWithParam<snr_case> {};

// The tone power against the noise density read from the spectrum away from the tone gives the
// requested SNR in 2500 Hz, the way the decoders measure it.
TEST_P(SnrCalibration, MeasuredSnrMatchesRequest) {
    const snr_case c = GetParam();
    const uint64_t seed = 1234 + c.rate;
    const int n = c.rate; // one second: 1 Hz bins
    const double sigma = 0.05;
    // Tone and noise are measured apart: their cross term only adds scatter.
    std::vector<double> x(n, 0.0), q(c.is_iq ? n : 0, 0.0), tx(n, 0.0), tq(c.is_iq ? n : 0, 0.0);
    double *qp = c.is_iq ? q.data() : nullptr, *tqp = c.is_iq ? tq.data() : nullptr;
    qlmod_noise(x.data(), qp, n, sigma, seed);
    qlmod_carrier car = {0.0, (double)c.tone_hz, 0.0,
                         qlmod_amplitude_for_snr(c.snr_db, sigma, c.rate, c.is_iq), 0.3};
    unsigned char on = 1;
    qlmod_ook(tx.data(), tqp, n, c.rate, &car, &on, 1, 1.0);

    int k0 = c.tone_hz < 0 ? n + c.tone_hz : c.tone_hz;
    cd tone = dft_bin(tx.data(), tqp, n, k0);
    // audio: one-sided density 2|X|^2/(N fs), power 2|X|^2/N^2; I/Q: |X|^2/(N fs), |X|^2/N^2
    double scale = c.is_iq ? 1.0 : 2.0;
    double power = scale * std::norm(tone) / ((double)n * n);
    double n0 = 0.0;
    const int bins = 3000;
    for (int b = 0; b < bins; b++) {
        int k = (k0 + 200 + b * 3) % n; // any bins: the noise is white
        if (!c.is_iq && k > n / 2) k = n - k;
        n0 += scale * std::norm(dft_bin(x.data(), qp, n, k)) / ((double)n * c.rate);
    }
    n0 /= bins;
    double measured = 10.0 * std::log10(power / (n0 * 2500.0));
    EXPECT_NEAR(measured, c.snr_db, 0.25) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Cases, SnrCalibration,
                         ::testing::Values(snr_case{0, 12000, 0.0, 1500},
                                           snr_case{0, 48000, -10.0, 3000},
                                           snr_case{1, 12000, -5.0, 700},
                                           snr_case{1, 24000, 3.0, -4100}));

TEST(Noise, SameSeedSameSamplesAndUnitStatistics) {
    const int n = 200001; // odd: audio fills the last sample from half a pair
    std::vector<double> a(n, 0.0), b(n, 0.0), c(n, 0.0), q(n, 0.0);
    qlmod_noise(a.data(), nullptr, n, 2.0, 42);
    qlmod_noise(b.data(), nullptr, n, 2.0, 42);
    qlmod_noise(c.data(), nullptr, n, 2.0, 43);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n * sizeof(double)));
    EXPECT_NE(a[0], c[0]);
    EXPECT_NE(a[n - 1], 0.0);

    std::vector<double> i(n, 0.0);
    qlmod_noise(i.data(), q.data(), n, 1.0, 7);
    double mi = 0, mq = 0, vi = 0, vq = 0, iq = 0, va = 0, lag = 0;
    for (int t = 0; t < n; t++) {
        mi += i[t];
        mq += q[t];
        vi += i[t] * i[t];
        vq += q[t] * q[t];
        iq += i[t] * q[t];
        va += a[t] * a[t];
        if (t) lag += a[t] * a[t - 1];
    }
    EXPECT_NEAR(mi / n, 0.0, 0.01);
    EXPECT_NEAR(mq / n, 0.0, 0.01);
    EXPECT_NEAR(vi / n, 1.0, 0.01);
    EXPECT_NEAR(vq / n, 1.0, 0.01);
    EXPECT_NEAR(iq / n, 0.0, 0.01);
    EXPECT_NEAR(va / n, 4.0, 0.04);
    EXPECT_NEAR(lag / n, 0.0, 0.04);
}

// The generator is part of the file format of the suite's test recordings: seed 1 must keep
// giving these values.
TEST(Noise, FixedSequenceForSeed) {
    double x[4] = {0, 0, 0, 0};
    qlmod_noise(x, nullptr, 4, 1.0, 1);
    const double want[4] = {1.8843961047879769, 0.18978089448693139, 1.3020902507026617,
                            -1.9094343319583575};
    for (int k = 0; k < 4; k++) EXPECT_NEAR(x[k], want[k], 1e-12) << k;
}

TEST(Ook, KeyedCarrierIsOneContinuousCarrierMaskedByChips) {
    const int rate = 8000, n = 8000 * 6;
    const unsigned char chips[] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
    const unsigned char ones[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const double chip_s = 0.256, start_s = 1.5;
    qlmod_carrier car = {start_s, 1000.0, 30.0, 0.7, 1.0};
    std::vector<double> i(n, 0.0), q(n, 0.0), ic(n, 0.0), qc(n, 0.0), a(n, 0.0);
    qlmod_ook(i.data(), q.data(), n, rate, &car, chips, 10, chip_s);
    qlmod_ook(ic.data(), qc.data(), n, rate, &car, ones, 10, chip_s);
    qlmod_ook(a.data(), nullptr, n, rate, &car, chips, 10, chip_s);

    const int first = 12000, len = 2048; // 1.5 s and 0.256 s at 8000 Hz
    for (int t = 0; t < n; t++) {
        int c = t >= first ? (t - first) / len : -1;
        bool on = c >= 0 && c < 10 && chips[c];
        ASSERT_EQ(on ? ic[t] : 0.0, i[t]) << t;
        ASSERT_EQ(on ? qc[t] : 0.0, q[t]) << t;
        ASSERT_EQ(i[t], a[t]) << t; // audio is the real part of the same carrier
        ASSERT_NEAR(std::abs(cd(i[t], q[t])), on ? 0.7 : 0.0, 1e-12) << t;
    }
    // The drift runs through freq_hz at the middle: 30 Hz/min over 2.56 s is +-0.64 Hz.
    // Frequency at sample t from the phase step over t-1 .. t+1.
    auto freq_at = [&](int t) {
        cd step = cd(ic[t + 1], qc[t + 1]) * std::conj(cd(ic[t - 1], qc[t - 1]));
        return std::arg(step) * rate / (4 * PI);
    };
    EXPECT_NEAR(freq_at(first + 5 * len), 1000.0, 1e-6);
    EXPECT_NEAR(freq_at(first + 1), 1000.0 - 0.64, 1e-3);
    EXPECT_NEAR(freq_at(first + 10 * len - 2), 1000.0 + 0.64, 1e-3);
    EXPECT_NEAR(std::arg(cd(ic[first], qc[first])), 1.0, 1e-9);
}

TEST(Ook, TransmissionCutByTheRecordingEdgesStaysInside) {
    const int rate = 1000, n = 700;
    const unsigned char chips[] = {1, 1, 1, 1};
    qlmod_carrier early = {-0.2, 100.0, 0.0, 1.0, 0.0};
    qlmod_carrier late = {0.6, 100.0, 0.0, 1.0, 0.0};
    std::vector<double> x(n, 0.0);
    qlmod_ook(x.data(), nullptr, n, rate, &early, chips, 4, 0.1);
    qlmod_ook(x.data(), nullptr, n, rate, &late, chips, 4, 0.1);
    double e = 0;
    for (double v : x) e += v * v;
    EXPECT_NEAR(e, 300.0 / 2.0, 1.0); // 0.2 s + 0.1 s of unit carrier inside the recording
    qlmod_carrier none = {0.0, 100.0, 0.0, 1.0, 0.0};
    qlmod_ook(x.data(), nullptr, n, 0, &none, chips, 4, 0.1);
    qlmod_ook(x.data(), nullptr, n, rate, &none, chips, 4, 0.0);
    EXPECT_EQ(qlmod_amplitude_for_snr(0.0, 1.0, 0, 0), 0.0);
}

TEST(Fsk4, ToneOfEachSymbolWithContinuousPhase) {
    const int rate = 12000, n = 12000 * 3;
    const unsigned char tones[] = {0, 3, 1, 2, 2, 0, 3, 1, 0, 1, 2, 3};
    const double sym_s = 1.0 / 6.0, spacing = 234.375;
    qlmod_carrier car = {0.25, 682.8125, 0.0, 1.0, -2.0};
    std::vector<double> i(n, 0.0), q(n, 0.0);
    qlmod_fsk4(i.data(), q.data(), n, rate, &car, tones, 12, sym_s, spacing);
    const int first = 3000, len = 2000;
    for (int t = first; t < first + 12 * len - 1; t++) {
        // the step from the last sample of a symbol to the next one still runs at its tone
        double step = std::arg(cd(i[t + 1], q[t + 1]) * std::conj(cd(i[t], q[t])));
        double f = 682.8125 + spacing * tones[(t - first) / len];
        ASSERT_NEAR(step, 2 * PI * f / rate, 1e-9) << "sample " << t;
        ASSERT_NEAR(std::abs(cd(i[t], q[t])), 1.0, 1e-12);
    }
    EXPECT_EQ(i[first - 1], 0.0);
    EXPECT_EQ(i[first + 12 * len], 0.0);
    EXPECT_NEAR(std::arg(cd(i[first], q[first])), -2.0, 1e-9);
}

} // namespace
