// Pooling of the wideband route's tiles: one spot per callsign and half frame, a blind decode
// replacing a deep-search hit or a weaker blind decode, and the pool's capacity.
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

} // namespace
