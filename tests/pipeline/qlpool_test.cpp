// Pooling of the wideband route's tiles: one spot per callsign and half frame, a blind decode
// replacing a deep-search hit or a weaker blind decode, and the pool's capacity; pooling of an
// averaged decode's rate errors: one callsign per frame's place, the stronger.
#include "pipeline/qlpool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double HALF_FRAME = 15.296; // Op05

// A spot as pooling sees it: callsign, start, SNR and whether the deep search found it.
struct brief {
    const char *call;
    double dt, snr;
    int deep;
};

ql_spot spot_of(const brief &b) {
    ql_spot s{};
    std::snprintf(s.call, sizeof s.call, "%s", b.call);
    s.dt = b.dt;
    s.snr = b.snr;
    s.deep = b.deep;
    return s;
}

std::string text_of(const ql_spot &s) {
    char t[64];
    std::snprintf(t, sizeof t, "%s %.1f %.0f%s", s.call, s.dt, s.snr, s.deep ? " *" : "");
    return t;
}

struct pool_case {
    const char *name;
    std::vector<brief> pool, tile;
    int capacity;
    std::vector<std::string> want;
};

std::ostream &operator<<(std::ostream &os, const pool_case &c) {
    return os << c.name;
}

const pool_case CASES[] = {
    {"NewCallIsAppended",
     {{"K1ABC", 1, -15, 0}},
     {{"G4XYZ", 1, -20, 0}},
     8,
     {"K1ABC 1.0 -15", "G4XYZ 1.0 -20"}},
    {"StrongerBlindReplacesWeakerBlind",
     {{"K1ABC", 1, -18, 0}},
     {{"K1ABC", 1.5, -12, 0}},
     8,
     {"K1ABC 1.5 -12"}},
    {"WeakerBlindIsDropped",
     {{"K1ABC", 1, -12, 0}},
     {{"K1ABC", 1.5, -18, 0}},
     8,
     {"K1ABC 1.0 -12"}},
    {"EqualBlindIsDropped", {{"K1ABC", 1, -12, 0}}, {{"K1ABC", 1.5, -12, 0}}, 8, {"K1ABC 1.0 -12"}},
    {"BlindReplacesAStrongerDeepHit",
     {{"K1ABC", 1, -12, 1}},
     {{"K1ABC", 1.5, -18, 0}},
     8,
     {"K1ABC 1.5 -18"}},
    {"DeepHitNeverReplacesBlind",
     {{"K1ABC", 1, -18, 0}},
     {{"K1ABC", 1.5, -12, 1}},
     8,
     {"K1ABC 1.0 -18"}},
    {"DeepHitNeverReplacesDeep",
     {{"K1ABC", 1, -18, 1}},
     {{"K1ABC", 1.5, -12, 1}},
     8,
     {"K1ABC 1.0 -18 *"}},
    {"SameCallHalfAFrameLaterIsAnotherFrame",
     {{"K1ABC", 1, -12, 0}},
     {{"K1ABC", 1 + HALF_FRAME, -18, 0}, {"K1ABC", 1 - HALF_FRAME, -18, 0}},
     8,
     {"K1ABC 1.0 -12", "K1ABC 16.3 -18", "K1ABC -14.3 -18"}},
    {"JustInsideHalfAFrameIsTheSameFrame",
     {{"K1ABC", 1, -18, 0}},
     {{"K1ABC", 1 + HALF_FRAME - 0.001, -12, 0}},
     8,
     {"K1ABC 16.3 -12"}},
    {"FullPoolStopsInsideTheTile",
     {{"K1ABC", 1, -18, 0}},
     {{"G4XYZ", 2, -15, 0}, {"K1ABC", 1, -10, 0}},
     2,
     {"K1ABC 1.0 -18", "G4XYZ 2.0 -15"}},
    {"TileSpotsPoolAmongThemselves",
     {},
     {{"K1ABC", 1, -18, 1}, {"K1ABC", 2, -15, 0}, {"K1ABC", 3, -12, 0}},
     8,
     {"K1ABC 3.0 -12"}},
};

class QlPool : public ::testing::TestWithParam<pool_case> {};

TEST_P(QlPool, SpotsKept) {
    const pool_case &c = GetParam();
    std::vector<ql_spot> pool(static_cast<size_t>(c.capacity));
    int n_pool = 0;
    for (const brief &b : c.pool) pool[static_cast<size_t>(n_pool++)] = spot_of(b);
    std::vector<ql_spot> tile;
    for (const brief &b : c.tile) tile.push_back(spot_of(b));
    pool_tile(tile.data(), static_cast<int>(tile.size()), HALF_FRAME, pool.data(), &n_pool,
              c.capacity);
    std::vector<std::string> got;
    for (int k = 0; k < n_pool; k++) got.push_back(text_of(pool[static_cast<size_t>(k)]));
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, QlPool, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

constexpr double CHIP_S = 0.128; // Op05: a chip's bandwidth is 7.8 Hz, a frame 30.6 s

// A spot of an averaged decode: callsign, start, carrier and SNR.
struct placed {
    const char *call;
    double dt, freq, snr;
};

struct rate_case {
    const char *name;
    std::vector<placed> pool, run;
    std::vector<std::string> want;
};

std::ostream &operator<<(std::ostream &os, const rate_case &c) {
    return os << c.name;
}

// The first two are the frame of a 10-frame sweep read as CS3TC at 0 ppm and as VQ2SEZ at
// +200 ppm, in either order of the rate errors.
const rate_case RATE_CASES[] = {
    {"WeakerCallAtTheFrameIsDropped",
     {{"CS3TC", 1.050, 1381.96, -29.1}},
     {{"VQ2SEZ", 0.964, 1381.35, -30.5}},
     {"CS3TC 1.05 1381.96"}},
    {"StrongerCallAtTheFrameReplacesTheWeaker",
     {{"VQ2SEZ", 0.964, 1381.35, -30.5}},
     {{"CS3TC", 1.050, 1381.96, -29.1}},
     {"CS3TC 1.05 1381.96"}},
    {"ACallAChipBandwidthAwayStays",
     {{"CS3TC", 1.050, 1381.96, -29.1}},
     {{"VQ2SEZ", 0.964, 1389.80, -30.5}},
     {"CS3TC 1.05 1381.96", "VQ2SEZ 0.96 1389.80"}},
    {"ACallLessThanHalfAFrameOverlappedStays",
     {{"CS3TC", 1.050, 1381.96, -29.1}},
     {{"VQ2SEZ", 16.4, 1381.35, -30.5}},
     {"CS3TC 1.05 1381.96", "VQ2SEZ 16.40 1381.35"}},
    {"TheSameCallPoolsAsTilesDo",
     {{"CS3TC", 1.050, 1381.96, -29.6}},
     {{"CS3TC", 1.034, 1381.71, -29.1}},
     {"CS3TC 1.03 1381.71"}},
};

class QlPoolRate : public ::testing::TestWithParam<rate_case> {};

TEST_P(QlPoolRate, SpotsKept) {
    const rate_case &c = GetParam();
    const auto spot = [](const placed &b) {
        ql_spot s = spot_of({b.call, b.dt, b.snr, 0});
        s.freq = b.freq;
        return s;
    };
    std::vector<ql_spot> pool(8);
    int n_pool = 0;
    for (const placed &b : c.pool) pool[static_cast<size_t>(n_pool++)] = spot(b);
    std::vector<ql_spot> run;
    for (const placed &b : c.run) run.push_back(spot(b));
    pool_rate_run(run.data(), static_cast<int>(run.size()), CHIP_S, HALF_FRAME, pool.data(),
                  &n_pool, 8, false);
    std::vector<std::string> got;
    for (int k = 0; k < n_pool; k++) {
        char t[64];
        const ql_spot &s = pool[static_cast<size_t>(k)];
        std::snprintf(t, sizeof t, "%s %.2f %.2f", s.call, s.dt, s.freq);
        got.push_back(t);
    }
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, QlPoolRate, ::testing::ValuesIn(RATE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
