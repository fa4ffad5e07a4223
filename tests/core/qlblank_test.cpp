// Tests of the impulse blanker: silent on Gaussian noise and on the strongest beacons, keyed,
// 4-FSK and fading, in audio and I/Q; static crashes zeroed; runs joined across the threads'
// ranges; the setting that turns it off.
#include "core/qlblank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/qlparallel.h"
#include "tools/qlchan.h"
#include "tools/qlmod.h"

namespace {

struct recording {
    std::vector<double> x, q;
    double *qp() { return q.empty() ? nullptr : q.data(); }
    int count() const { return (int)x.size(); }
};

recording noise(int rate, double seconds, bool iq, uint64_t seed) {
    recording r;
    r.x.assign((size_t)(rate * seconds), 0.0);
    if (iq) r.q.assign(r.x.size(), 0.0);
    qlmod_noise(r.x.data(), r.qp(), r.count(), 1.0, seed);
    return r;
}

TEST(Blanker, GaussianNoiseIsLeftAlone) {
    struct noise_case {
        int rate;
        double seconds;
        bool iq;
    } cases[] = {{12000, 1200.0, false}, {48000, 300.0, true}, {8000, 60.0, false}};
    for (const noise_case &c : cases) {
        recording r = noise(c.rate, c.seconds, c.iq, 17 + c.rate);
        EXPECT_TRUE(ql_find_impulses(r.x.data(), r.qp(), r.count(), c.rate).empty())
            << c.rate << " Hz " << (c.iq ? "I/Q" : "audio");
        // Nothing to blank: the decoder works on its own input, not a copy.
        const ql_blanked b = ql_blank_front(r.x.data(), r.qp(), r.count(), c.rate, 0);
        EXPECT_EQ(b.x, r.x.data());
        EXPECT_EQ(b.blanked, 0);
    }
}

enum beacon_kind { KEYED, FSK, KEYED_FLUTTER };

struct beacon_case {
    beacon_kind kind;
    bool iq;
    double snr_db;
};

class StrongBeacon : public ::testing::TestWithParam<beacon_case> {};

// A keyed frame of 0.128 s chips (random pattern, single ON chips among them), a 4-FSK
// transmission and a flutter-faded keyed frame, 50 dB over the noise in 2500 Hz.
TEST_P(StrongBeacon, IsNotTakenForImpulses) {
    const beacon_case c = GetParam();
    const int rate = c.iq ? 48000 : 12000;
    recording r;
    r.x.assign((size_t)rate * 40, 0.0);
    std::vector<double> quad(r.x.size(), 0.0);
    if (c.iq) r.q.assign(r.x.size(), 0.0);
    double *q = c.iq || c.kind == KEYED_FLUTTER ? (c.iq ? r.q.data() : quad.data()) : nullptr;
    qlmod_carrier car{1.0, c.iq ? 300.0 : 1500.0, 0.0,
                      qlmod_amplitude_for_snr(c.snr_db, 1.0, rate, c.iq), 0.4};
    qlmod_rng g;
    qlmod_rng_seed(&g, 5);
    std::vector<unsigned char> units(239);
    for (unsigned char &u : units) u = (unsigned char)(qlmod_uniform(&g) * (c.kind == FSK ? 4 : 2));
    if (c.kind == FSK)
        qlmod_fsk4(r.x.data(), q, r.count(), rate, &car, units.data(), 146, 1.0 / 6.0, 234.375);
    else
        qlmod_ook(r.x.data(), q, r.count(), rate, &car, units.data(), 239, 0.128);
    if (c.kind == KEYED_FLUTTER) {
        qlchan_fading f;
        ASSERT_EQ(qlchan_condition("flutter", &f), 0);
        ASSERT_EQ(qlchan_fade(r.x.data(), q, r.count(), rate, &f, 3), 0);
    }
    qlmod_noise(r.x.data(), r.qp(), r.count(), 1.0, 99);
    const std::vector<ql_impulse> runs = ql_find_impulses(r.x.data(), r.qp(), r.count(), rate);
    EXPECT_TRUE(runs.empty()) << runs.size() << " runs, first at sample "
                              << (runs.empty() ? 0 : runs[0].first);
}

INSTANTIATE_TEST_SUITE_P(Beacons, StrongBeacon,
                         ::testing::Values(beacon_case{KEYED, false, 50.0},
                                           beacon_case{KEYED, true, 50.0},
                                           beacon_case{FSK, false, 50.0},
                                           beacon_case{FSK, true, 50.0},
                                           beacon_case{KEYED_FLUTTER, false, 50.0},
                                           beacon_case{KEYED_FLUTTER, true, 50.0}));

// Crashes of 1 to 20 ms, 20 to 30 dB above the noise, three a second: after blanking, less
// than 1 % of their energy is left, and little besides them is zeroed.
TEST(Blanker, CrashesAreZeroed) {
    for (bool iq : {false, true}) {
        const int rate = iq ? 48000 : 12000;
        recording r = noise(rate, 60.0, iq, 4);
        std::vector<double> cx(r.x.size(), 0.0), cq(iq ? r.x.size() : 0, 0.0);
        const qlchan_crashes crashes = qlchan_default_crashes(3.0);
        const int bursts = qlchan_add_crashes(cx.data(), iq ? cq.data() : nullptr, r.count(), rate,
                                              1.0, &crashes, 8);
        ASSERT_GT(bursts, 100);
        double crash_energy = 0.0;
        long crash_samples = 0;
        for (int n = 0; n < r.count(); n++) {
            const double e =
                cx[(size_t)n] * cx[(size_t)n] + (iq ? cq[(size_t)n] * cq[(size_t)n] : 0);
            crash_energy += e;
            crash_samples += e > 0.0;
            r.x[(size_t)n] += cx[(size_t)n];
            if (iq) r.q[(size_t)n] += cq[(size_t)n];
        }
        const ql_blanked b = ql_blank_front(r.x.data(), r.qp(), r.count(), rate, 0);
        double left = 0.0;
        for (int n = 0; n < r.count(); n++)
            if (b.x[n] != 0.0)
                left += cx[(size_t)n] * cx[(size_t)n] + (iq ? cq[(size_t)n] * cq[(size_t)n] : 0);
        EXPECT_LT(left, 0.01 * crash_energy) << (iq ? "I/Q" : "audio");
        EXPECT_LT(b.blanked, crash_samples + (long)bursts * rate / 200) << (iq ? "I/Q" : "audio");
    }
}

// A train of clicks closer together than the guard is one run, however the threads split the
// recording while they look for its pieces.
TEST(Blanker, RunsJoinAcrossTheThreadsRanges) {
    recording r = noise(12000, 20.0, false, 9);
    for (int n = 10000; n < 200000; n += 20) r.x[(size_t)n] = 500.0;
    r.x[230000] = 500.0;
    const int guard = 12; // 1 ms
    for (int threads : {1, 7}) {
        ql_thread_scope scope(threads);
        const std::vector<ql_impulse> runs =
            ql_find_impulses(r.x.data(), nullptr, r.count(), 12000);
        ASSERT_EQ(runs.size(), 2u) << threads << " threads";
        EXPECT_EQ(runs[0].first, 10000 - guard);
        EXPECT_EQ(runs[0].last, 199980 + guard + 1);
        EXPECT_EQ(runs[1].first, 230000 - guard);
    }
}

// QL_BLANKER=off hands the input through untouched.
TEST(Blanker, SettingTurnsItOff) {
    recording r = noise(12000, 10.0, false, 6);
    for (int n = 30000; n < 30100; n++) r.x[(size_t)n] = 500.0;
    const std::vector<double> before = r.x;
    ASSERT_EQ(setenv("QL_BLANKER", "off", 1), 0);
    EXPECT_EQ(ql_blank_in_place(r.x.data(), nullptr, r.count(), 12000, 0), 0);
    EXPECT_EQ(r.x, before);
    ASSERT_EQ(unsetenv("QL_BLANKER"), 0);
    EXPECT_GE(ql_blank_in_place(r.x.data(), nullptr, r.count(), 12000, 0), 100);
    for (int n = 30000; n < 30100; n++) EXPECT_EQ(r.x[(size_t)n], 0.0);
}

} // namespace
