// PI4 block search: the stretch stack finds every transmission whatever the order of their
// strengths (checked with a stand-in search over many transmissions), the chain reports how far
// it got with a stretch of a real recording, and a message decoded at a sync peak that noise
// reaches is dropped.
#include "pi4/pi4search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/qlblank.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"
#include "tools/qlchan.h"
#include "tools/qlmod.h"

namespace {

struct stand_in {
    double start_s, level;
};

// Beacon cycles one minute apart from 1 s on, with the given levels; a level below 0 is a
// transmission whose best peak does not decode.
std::vector<stand_in> cycles(const std::vector<double> &levels) {
    std::vector<stand_in> txs;
    for (size_t k = 0; k < levels.size(); k++) txs.push_back({1.0 + 60.0 * k, levels[k]});
    return txs;
}

// Runs the stack with a search that takes the strongest transmission starting in lo..hi when
// it decodes; returns the starts taken, in the order taken.
std::vector<double> split_search(const std::vector<stand_in> &txs, pi4_stretch first, int max_taken,
                                 int *calls = nullptr) {
    std::vector<double> taken;
    int n = 0;
    pi4_split_search(first, max_taken, [&](double lo, double hi, double *start_s) {
        n++;
        const stand_in *best = nullptr;
        for (const stand_in &t : txs)
            if (t.start_s >= lo && t.start_s <= hi && (!best || t.level > best->level)) best = &t;
        if (!best || best->level < 0) return false;
        *start_s = best->start_s;
        taken.push_back(best->start_s);
        return true;
    });
    if (calls) *calls = n;
    return taken;
}

std::vector<double> levels_of(int n, double (*level)(int k, int n)) {
    std::vector<double> v;
    for (int k = 0; k < n; k++) v.push_back(level(k, n));
    return v;
}

struct order_case {
    const char *what;
    std::vector<double> levels;
};

std::ostream &operator<<(std::ostream &os, const order_case &c) {
    return os << c.what;
}

// A hundred cycles nest a hundred stretches deep when each is stronger than the one before.
const order_case ORDER_CASES[] = {
    {"rising", levels_of(100, [](int k, int) { return 1.0 + k; })},
    {"falling", levels_of(100, [](int k, int n) { return 1.0 + n - k; })},
    {"middle strongest", {1, 3, 1}},
    {"last strongest", {1, 1, 3}},
    {"scrambled", levels_of(100, [](int k, int) { return 1.0 + (k * 37) % 100; })},
};

class Pi4SplitOrder : public ::testing::TestWithParam<order_case> {};

// The first stretch covers the first two seconds only; the one after its transmission reaches
// the end, so every cycle is found once, the first search's first.
TEST_P(Pi4SplitOrder, EveryTransmissionIsTakenOnce) {
    const order_case &c = GetParam();
    const std::vector<stand_in> txs = cycles(c.levels);
    const double end = txs.back().start_s + 1.0;
    std::vector<double> taken = split_search(txs, {0.0, 2.0, end}, 1000);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken[0], 1.0);
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), txs.size()) << c.what;
    for (size_t k = 0; k < txs.size(); k++) EXPECT_EQ(taken[k], txs[k].start_s) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Levels, Pi4SplitOrder, ::testing::ValuesIn(ORDER_CASES));

TEST(Pi4Split, BestFirstThenTheOnesBeforeThenTheOnesAfter) {
    const std::vector<stand_in> txs = cycles({1, 2, 5, 3, 4});
    EXPECT_EQ(split_search(txs, {0.0, 300.0, 300.0}, 10),
              (std::vector<double>{121.0, 61.0, 1.0, 241.0, 181.0}));
}

// A cycle that does not decode costs its stretch only: the cycles on both sides are found.
TEST(Pi4Split, UndecodedTransmissionDropsItsStretchOnly) {
    std::vector<double> taken = split_search(cycles({2, -1, 3, -1, 1}), {0.0, 300.0, 300.0}, 10);
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<double>{1.0, 121.0, 241.0}));
}

TEST(Pi4Split, StopsAfterTheMostItMayTake) {
    int calls = 0;
    EXPECT_EQ(split_search(cycles({1, 2, 3, 4}), {0.0, 300.0, 300.0}, 2, &calls).size(), 2u);
    EXPECT_EQ(calls, 2);
    // A first stretch that holds nothing ends the search at once.
    EXPECT_TRUE(split_search(cycles({1, 2}), {30.0, 40.0, 300.0}, 10, &calls).empty());
    EXPECT_EQ(calls, 1);
}

TEST(Pi4Split, WholeTransmissionsOfABlock) {
    const int samples = PI4_SYMBOLS * PI4_SYMBOL_LEN;
    EXPECT_EQ(pi4_whole_transmissions(samples - 1), 0);
    EXPECT_EQ(pi4_whole_transmissions(samples), 1);
    EXPECT_EQ(pi4_whole_transmissions(3600 * PI4_RATE), 147);
    EXPECT_EQ(pi4_whole_transmissions(-5), 0);
}

// 30 s of unit noise at 12000 Hz with OZ2ABC at 1.0 s, 800 Hz, -10 dB.
const std::vector<double> &recording() {
    static const std::vector<double> x = [] {
        std::vector<double> v(30 * PI4_RATE, 0.0);
        qlmod_noise(v.data(), nullptr, static_cast<int>(v.size()), 1.0, 7);
        unsigned char tones[PI4_SYMBOLS];
        pi4_make_symbols("OZ2ABC", tones);
        const qlmod_carrier c{1.0, 800.0 - 117.1875, 0.0,
                              qlmod_amplitude_for_snr(-10.0, 1.0, PI4_RATE, 0), 0.4};
        qlmod_fsk4(v.data(), nullptr, static_cast<int>(v.size()), PI4_RATE, &c, tones, PI4_SYMBOLS,
                   1.0 / 6, 234.375);
        return v;
    }();
    return x;
}

struct stretch_case {
    const char *what;
    double lo, hi;
    pi4_stage stage;
};

std::ostream &operator<<(std::ostream &os, const stretch_case &c) {
    return os << c.what;
}

constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();

const stretch_case STRETCH_CASES[] = {
    {"the transmission's start inside", 0.0, 2.0, PI4_DECODED},
    {"a stretch that starts later", 0.5, 1.5, PI4_DECODED},
    {"only starts before it", 0.0, 0.5, PI4_NO_MESSAGE},
    {"no start leaves room for a whole transmission", 5.8, 6.0, PI4_NO_SYNC},
    {"empty", 2.0, 1.0, PI4_NO_SYNC},
    {"negative", -1.0, 2.0, PI4_NO_SYNC},
    {"NaN", NAN_D, 2.0, PI4_NO_SYNC},
    {"past the end of the block", 40.0, 50.0, PI4_NO_SYNC},
};

class Pi4Stretch : public ::testing::TestWithParam<stretch_case> {};

TEST_P(Pi4Stretch, StageReached) {
    const stretch_case &c = GetParam();
    pi4_block b;
    ASSERT_EQ(pi4_block_init(&b, recording().data(), static_cast<int>(recording().size())), 0);
    const pi4_candidate k = pi4_search_stretch(b, 800.0, 150.0, c.lo, c.hi);
    ASSERT_EQ(k.stage, c.stage) << c.what;
    if (k.stage != PI4_DECODED) return;
    EXPECT_EQ(std::string(k.message), "OZ2ABC  ");
    EXPECT_NEAR(k.start_s, 1.0, 0.01);
    EXPECT_NEAR(k.carrier_hz, 800.0, 1.5);
    EXPECT_EQ(k.carrier_hz - k.tone0_hz, 117.1875);
    EXPECT_NEAR(k.snr_db, -10.0, 2.0);
    EXPECT_GT(k.peak, 0.0);
    EXPECT_NE(k.fano_metric, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pi4Stretch, ::testing::ValuesIn(STRETCH_CASES));

// Noise through which the Fano decoder passes a random message at the best sync peak of the
// first search (2 s, 800 +/- 150 Hz): 30 s of unit noise from a seed, with three crashes a
// second from a second seed when it is not 0, blanked as lirad blanks them.
struct noise_case {
    const char *what;
    uint64_t noise_seed, crash_seed;
    const char *message;
};

std::ostream &operator<<(std::ostream &os, const noise_case &c) {
    return os << c.what;
}

const noise_case NOISE_CASES[] = {
    {"white noise", 13703148113771060468ull, 0, "L045/EY0"},
    {"with crashes", 18436082302480283701ull, 15941482663798635679ull, "8O4DHQKR"},
};

class Pi4NoisePeak : public ::testing::TestWithParam<noise_case> {};

TEST_P(Pi4NoisePeak, MessageAtAPeakNoiseReachesIsDropped) {
    const noise_case &c = GetParam();
    std::vector<double> x(30 * PI4_RATE, 0.0);
    const int n = static_cast<int>(x.size());
    qlmod_noise(x.data(), nullptr, n, 1.0, c.noise_seed);
    if (c.crash_seed != 0) {
        const qlchan_crashes crashes = qlchan_default_crashes(3.0);
        qlchan_add_crashes(x.data(), nullptr, n, PI4_RATE, 1.0, &crashes, c.crash_seed);
    }
    ql_blank_in_place(x.data(), nullptr, n, PI4_RATE, 0);
    pi4_block b;
    ASSERT_EQ(pi4_block_init(&b, x.data(), n), 0);
    const pi4_candidate k = pi4_search_stretch(b, 800.0, 150.0, 0.0, 2.0);
    EXPECT_EQ(k.stage, PI4_NO_MESSAGE);
    EXPECT_TRUE(k.weak_sync);
    EXPECT_EQ(std::string(k.message), c.message);
    // Lower than noise alone gives in most searches of these starts and bins.
    EXPECT_GT(k.sync_chance, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pi4NoisePeak, ::testing::ValuesIn(NOISE_CASES));

// The real transmission of the recording above, 14 dB weaker: near the threshold, its peak
// still stands far above the noise.
TEST(Pi4WeakPeak, TransmissionNearTheThresholdStandsOut) {
    std::vector<double> x = recording();
    std::vector<double> noise(x.size());
    qlmod_noise(noise.data(), nullptr, static_cast<int>(noise.size()), 1.0, 7);
    // The transmission alone, at a fifth of its amplitude, back over the same noise.
    for (size_t k = 0; k < x.size(); k++) x[k] = noise[k] + (x[k] - noise[k]) * 0.2;
    pi4_block b;
    ASSERT_EQ(pi4_block_init(&b, x.data(), static_cast<int>(x.size())), 0);
    const pi4_candidate k = pi4_search_stretch(b, 800.0, 150.0, 0.0, 2.0);
    ASSERT_EQ(k.stage, PI4_DECODED);
    EXPECT_EQ(std::string(k.message), "OZ2ABC  ");
    EXPECT_FALSE(k.weak_sync);
    EXPECT_LT(k.sync_chance, 1e-6);
}

} // namespace
