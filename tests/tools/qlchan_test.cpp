// Tests of the channel simulator on its own output: fading power, envelope statistics and
// Doppler spread, the Rician steady part, crash timing and power, carriers, Morse keying and its
// edges, and clock error.
#include "tools/qlchan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

using cd = std::complex<double>;
const double PI = 3.14159265358979323846;

std::vector<cd> gains(double spread_hz, double rician_db, int rate, double seconds, uint64_t seed) {
    const int n = (int)(rate * seconds);
    std::vector<double> re((size_t)n), im((size_t)n);
    qlchan_path path{0.0, spread_hz, rician_db};
    EXPECT_EQ(qlchan_path_gains(n, rate, &path, seed, re.data(), im.data()), 0);
    std::vector<cd> g((size_t)n);
    for (int k = 0; k < n; k++) g[(size_t)k] = cd(re[(size_t)k], im[(size_t)k]);
    return g;
}

double mean_power(const std::vector<cd> &g) {
    double p = 0.0;
    for (const cd &v : g) p += std::norm(v);
    return p / (double)g.size();
}

// |E[g(t + lag) g*(t)]| / E|g|^2.
double correlation(const std::vector<cd> &g, size_t lag) {
    cd acc = 0.0;
    for (size_t k = 0; k + lag < g.size(); k++) acc += g[k + lag] * std::conj(g[k]);
    return std::abs(acc) / (double)(g.size() - lag) / mean_power(g);
}

struct fading_case {
    double spread_hz;
    double seconds; // a few thousand fades
};

class RayleighPath : public ::testing::TestWithParam<fading_case> {};

// Unit mean power, exponential power distribution (Rayleigh envelope), and the Gaussian
// spectrum's correlation exp(-2 pi^2 sd^2 lag^2), sd = spread / 2, at the lag where it is 1/2.
TEST_P(RayleighPath, PowerEnvelopeAndDopplerSpread) {
    const fading_case c = GetParam();
    const int rate = 200;
    const std::vector<cd> g = gains(c.spread_hz, -INFINITY, rate, c.seconds, 7);
    EXPECT_NEAR(mean_power(g), 1.0, 0.08);
    for (double level : {0.1, std::log(2.0), 2.0}) {
        size_t below = 0;
        for (const cd &v : g) below += std::norm(v) < level;
        EXPECT_NEAR((double)below / (double)g.size(), 1.0 - std::exp(-level), 0.04)
            << "level " << level;
    }
    const double sd = c.spread_hz / 2.0;
    const double half_lag_s = std::sqrt(std::log(2.0) / (2.0 * PI * PI)) / sd;
    EXPECT_NEAR(correlation(g, (size_t)std::lround(half_lag_s * rate)), 0.5, 0.08);
    EXPECT_LT(correlation(g, (size_t)std::lround(3.0 * half_lag_s * rate)), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Spreads, RayleighPath,
                         ::testing::Values(fading_case{0.5, 4000.0}, fading_case{1.0, 2000.0},
                                           fading_case{10.0, 200.0}));

// A Rician path of K = 10 dB: the steady part holds K / (K + 1) of the power, so the mean
// gain has that power and the scatter about it the rest.
TEST(RicianPath, SteadyPartCarriesItsShare) {
    const std::vector<cd> g = gains(1.0, 10.0, 200, 2000.0, 3);
    cd mean = 0.0;
    for (const cd &v : g) mean += v;
    mean /= (double)g.size();
    EXPECT_NEAR(std::norm(mean), 10.0 / 11.0, 0.03);
    EXPECT_NEAR(mean_power(g) - std::norm(mean), 1.0 / 11.0, 0.02);
}

// Every named condition is two Rayleigh paths of the condition's delay and spread.
TEST(Conditions, NamedHfConditions) {
    struct named {
        const char *name;
        double delay_s, spread_hz;
    } table[] = {{"good", 0.0005, 0.1},
                 {"moderate", 0.001, 0.5},
                 {"poor", 0.002, 1.0},
                 {"flutter", 0.0005, 10.0}};
    for (const named &n : table) {
        qlchan_fading f;
        ASSERT_EQ(qlchan_condition(n.name, &f), 0) << n.name;
        EXPECT_EQ(f.npaths, 2);
        EXPECT_EQ(f.path[0].delay_s, 0.0);
        EXPECT_DOUBLE_EQ(f.path[1].delay_s, n.delay_s);
        EXPECT_EQ(f.path[0].spread_hz, n.spread_hz);
        EXPECT_EQ(f.path[1].spread_hz, n.spread_hz);
    }
    qlchan_fading f;
    EXPECT_EQ(qlchan_condition("bad", &f), -1);
}

// Two-path fading keeps the mean power of a tone, and the second path arrives by its delay:
// an impulse comes out as two impulses 1 ms apart.
TEST(Fade, TwoPathsKeepPowerAndDelay) {
    const int rate = 12000, n = rate * 600;
    std::vector<double> x((size_t)n, 0.0), q((size_t)n, 0.0);
    qlmod_carrier c{0.0, 1000.0, 0.0, 1.0, 0.0};
    const unsigned char on = 1;
    qlmod_ook(x.data(), q.data(), n, rate, &c, &on, 1, 600.0);
    qlchan_fading f;
    ASSERT_EQ(qlchan_condition("poor", &f), 0);
    ASSERT_EQ(qlchan_fade(x.data(), q.data(), n, rate, &f, 11), 0);
    double p = 0.0;
    for (int k = 0; k < n; k++) p += x[(size_t)k] * x[(size_t)k] + q[(size_t)k] * q[(size_t)k];
    EXPECT_NEAR(p / n, 1.0, 0.1);

    std::vector<double> ix(2000, 0.0), iq(2000, 0.0);
    ix[100] = 1.0;
    ASSERT_EQ(qlchan_condition("moderate", &f), 0);
    ASSERT_EQ(qlchan_fade(ix.data(), iq.data(), 2000, rate, &f, 5), 0);
    for (int k = 0; k < 2000; k++) {
        const bool path = k == 100 || k == 112;
        EXPECT_EQ(std::hypot(ix[(size_t)k], iq[(size_t)k]) > 0.0, path) << "sample " << k;
    }
}

// Crashes arrive at the requested rate, each 1 to 20 ms long and 20 to 30 dB above the noise.
TEST(Crashes, RateDurationAndPower) {
    const int rate = 12000, n = rate * 600;
    const double sigma = 0.01;
    std::vector<double> x((size_t)n, 0.0);
    const qlchan_crashes c = qlchan_default_crashes(3.0);
    const int bursts = qlchan_add_crashes(x.data(), nullptr, n, rate, sigma, &c, 9);
    EXPECT_NEAR(bursts, 1800, 150);
    int seen = 0;
    for (int k = 0; k < n;) {
        if (x[(size_t)k] == 0.0) {
            k++;
            continue;
        }
        int end = k;
        double energy = 0.0;
        while (end < n && x[(size_t)end] != 0.0) energy += x[(size_t)end] * x[(size_t)end], end++;
        const int len = end - k;
        // Overlapping bursts merge; single ones must keep to the ranges.
        if (len <= 20 * rate / 1000) {
            EXPECT_GE(len, rate / 1000 - 1);
            const double db = 10 * std::log10(energy / len / (sigma * sigma));
            if (len >= 60) {
                EXPECT_GT(db, 20.0 - 1.5);
                EXPECT_LT(db, 30.0 + 1.5);
            }
        }
        seen++;
        k = end;
    }
    EXPECT_GT(seen, bursts * 9 / 10);
}

// A keyed interferer is on for KEY and off for KEY in turn from its start; a steady one is on
// to the end of the recording.
TEST(Carrier, SteadyAndKeyed) {
    const int rate = 1000, n = 10000;
    for (double key : {0.0, 0.5}) {
        std::vector<double> x((size_t)n, 0.0), q((size_t)n, 0.0);
        qlmod_carrier c{1.0, 100.0, 0.0, 1.0, 0.0};
        qlchan_add_carrier(x.data(), q.data(), n, rate, &c, key);
        for (int k = 0; k < n; k += 97) {
            const double t = (double)k / rate;
            const bool on = t >= 1.0 && (key == 0.0 || (int)std::floor((t - 1.0) / key) % 2 == 0);
            EXPECT_NEAR(std::hypot(x[(size_t)k], q[(size_t)k]), on ? 1.0 : 0.0, 1e-9)
                << "key " << key << " t " << t;
        }
    }
}

// Dot lengths of a text: "PARIS " is the 50 dots a word of a Morse speed is counted in.
TEST(Morse, KeyingOfTexts) {
    struct text_case {
        const char *text;
        std::vector<unsigned char> units; // empty: refused
    } cases[] = {
        {"E", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"et", {1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"E  T", {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"", {}},
        {"  ", {}},
        {"CQ#", {}},
    };
    for (const text_case &c : cases) {
        std::vector<unsigned char> units;
        EXPECT_EQ(qlchan_morse_units(c.text, &units), c.units.empty() ? -1 : 0) << c.text;
        if (!c.units.empty()) {
            EXPECT_EQ(units, c.units) << c.text;
        }
    }
    std::vector<unsigned char> paris;
    ASSERT_EQ(qlchan_morse_units("PARIS", &paris), 0);
    EXPECT_EQ(paris.size(), 50u);
    EXPECT_DOUBLE_EQ(qlchan_dot_s(20.0) * 50.0, 3.0); // 20 words a minute
}

// Key-down runs of a Morse station, in samples, from its start to the end of the recording:
// the envelope of x + i q against half the key-down amplitude.
std::vector<int> key_runs(double edge_s, const char *text, int rate, int n, double *peak) {
    std::vector<unsigned char> units;
    EXPECT_EQ(qlchan_morse_units(text, &units), 0);
    std::vector<double> x((size_t)n, 0.0), q((size_t)n, 0.0);
    qlmod_carrier c{0.5, 200.0, 0.0, 2.0, 0.0};
    qlchan_add_morse(x.data(), q.data(), n, rate, &c, units.data(), (int)units.size(),
                     qlchan_dot_s(12.0), edge_s);
    std::vector<int> runs;
    bool on = false;
    *peak = 0.0;
    for (int k = 0; k < n; k++) {
        const double env = std::hypot(x[(size_t)k], q[(size_t)k]);
        *peak = std::max(*peak, env);
        const bool now = env > 1.0;
        if (runs.empty() || now != on) runs.push_back(0);
        runs.back()++;
        on = now;
    }
    return runs;
}

// "ET" at 12 words a minute (0.1 s dots) keyed from 0.5 s: dot, 3 dots apart, dash, a word gap
// of 7 dots, and again; a shaped edge keeps the keying instants at its half-amplitude points.
TEST(Morse, KeyingTimingSharpAndShaped) {
    const int rate = 8000, n = 4 * rate;
    const std::vector<int> expected = {4000, 800,  2400, 2400, 5600, 800,
                                       2400, 2400, 5600, 800,  2400, 2400};
    for (double edge_s : {0.0, 0.005}) {
        double peak;
        const std::vector<int> runs = key_runs(edge_s, "ET", rate, n, &peak);
        EXPECT_NEAR(peak, 2.0, 1e-9) << "edge " << edge_s;
        ASSERT_EQ(runs.size(), expected.size()) << "edge " << edge_s;
        for (size_t k = 0; k < runs.size(); k++)
            EXPECT_NEAR(runs[k], expected[k], 1) << "edge " << edge_s << " run " << k;
    }
}

// Power of x + i q in the DFT bins from lo to hi Hz of a one-second recording at rate, over the
// power in the bins within 10 Hz of the carrier, dB.
double band_over_carrier_db(const std::vector<double> &x, const std::vector<double> &q, int rate,
                            double carrier_hz, double lo, double hi) {
    auto bin_power = [&](int k) {
        cd acc = 0.0;
        for (int t = 0; t < rate; t++)
            acc += cd(x[(size_t)t], q[(size_t)t]) * std::polar(1.0, -2.0 * PI * k * t / rate);
        return std::norm(acc);
    };
    double band = 0.0, carrier = 0.0;
    for (int k = (int)lo; k <= (int)hi; k++) band += bin_power(k);
    for (int k = (int)carrier_hz - 10; k <= (int)carrier_hz + 10; k++) carrier += bin_power(k);
    return 10.0 * std::log10(band / carrier);
}

// Sharp keying spreads clicks hundreds of Hz from the carrier (the spectrum of a rectangular
// element falls only as 1/f^2: -26 dB of the carrier's power in a band 300 to 500 Hz away); a
// 5 ms raised-cosine edge keeps 26 dB more out of that band.
TEST(Morse, SharpKeyingClicksShapedKeyingDoesNot) {
    const int rate = 4000;
    std::vector<unsigned char> units;
    ASSERT_EQ(qlchan_morse_units("EEE", &units), 0);
    double db[2];
    for (int s = 0; s < 2; s++) {
        std::vector<double> x((size_t)rate, 0.0), q((size_t)rate, 0.0);
        qlmod_carrier c{0.1, 1000.0, 0.0, 1.0, 0.3};
        qlchan_add_morse(x.data(), q.data(), rate, rate, &c, units.data(), (int)units.size(),
                         qlchan_dot_s(30.0), s == 0 ? 0.0 : 0.005);
        db[s] = band_over_carrier_db(x, q, rate, 1000.0, 1300.0, 1500.0);
    }
    EXPECT_GT(db[0], -30.0) << "sharp, shaped " << db[1];
    EXPECT_LT(db[1], -45.0) << "shaped, sharp " << db[0];
}

// A clock 200 ppm fast records a transmission 200 ppm later, longer and lower.
TEST(RateError, StretchesTimeAndLowersFrequency) {
    qlmod_carrier c{10.0, 1500.0, 6.0, 1.0, 0.0};
    double unit = 0.128, spacing = 234.375;
    qlchan_rate_error(200.0, &c, &unit, &spacing);
    EXPECT_DOUBLE_EQ(c.start_s, 10.0 * 1.0002);
    EXPECT_DOUBLE_EQ(unit, 0.128 * 1.0002);
    EXPECT_DOUBLE_EQ(c.freq_hz, 1500.0 / 1.0002);
    EXPECT_DOUBLE_EQ(spacing, 234.375 / 1.0002);
    EXPECT_DOUBLE_EQ(c.drift_hz_min, 6.0 / (1.0002 * 1.0002));
}

} // namespace
