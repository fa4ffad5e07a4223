// OPERA soft and list decoding: metrics, the row score, list order and limits, the frame
// check on noiseless and noisy frames, and the CRC-twin margin.
#include "opera/qlcdec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "core/qlcall.h"
#include "opera/qlcenc.h"

namespace {

/// Soft values of a noiseless frame: +amp for code bit 1, -amp for code bit 0.
void noiseless_soft(const unsigned char *chips, float amp, float *soft) {
    // Code bit i is carried by chips 2i + 1 and 2i + 2, and its value is read from the second of
    // them. Chip 0 belongs to no bit, so 119 bits end at chip 238, the last of 239.
    for (int i = 0; i < 119; i++) soft[i] = chips[2 * i + 2] ? amp : -amp;
}

/// Noiseless soft values of a callsign's frame and the best listed frame for them.
void noiseless_frame(const char *call, float amp, float *soft, qlc_frame *best) {
    unsigned char chips[239];
    // ASSERT_EQ leaves just this helper, not the test that called it, so after a failure here the
    // caller goes on with soft and best unset.
    ASSERT_EQ(qlc_encode(call, chips, nullptr), 0) << call;
    noiseless_soft(chips, amp, soft);
    ASSERT_EQ(qlc_list_frames(soft, 1, best), 1);
}

// Zero-mean noise with no signal in it. It overwrites soft, so a caller that wants a noisy frame
// has to add the signal afterwards.
void noise_soft(uint32_t seed, float sigma, float *soft) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, sigma);
    for (int i = 0; i < 119; i++) soft[i] = n(rng);
}

// A row is nine bytes: a count n, four slots in 1..16 and four slots in 1..7. Slots from n on must
// be zero, and the used slots of the first four must differ from one another.
TEST(QlcDec, TwinTableShape) {
    int by_count[5] = {0, 0, 0, 0, 0};
    for (const unsigned char *row : QLC_TWINS) {
        const int n = row[0];
        // This has to stop the test before n is used as an index: by_count has five entries, and a
        // larger count would write past it.
        ASSERT_TRUE(n >= 2 && n <= 4);
        by_count[n]++;
        for (int k = 0; k < 4; k++) {
            if (k < n) {
                EXPECT_GE(row[1 + k], 1);
                EXPECT_LE(row[1 + k], 16);
                EXPECT_GE(row[5 + k], 1);
                EXPECT_LE(row[5 + k], 7);
                for (int l = 0; l < k; l++) EXPECT_NE(row[1 + k], row[1 + l]);
            } else {
                EXPECT_EQ(row[1 + k], 0);
                EXPECT_EQ(row[5 + k], 0);
            }
        }
    }
    // The three counts below add up to the whole table: 4 + 14 + 135 = 153.
    EXPECT_EQ(sizeof QLC_TWINS / sizeof QLC_TWINS[0], 153u);
    EXPECT_EQ(by_count[2], 4);
    EXPECT_EQ(by_count[3], 14);
    EXPECT_EQ(by_count[4], 135);
    // Pinning the first and last rows also pins the table order, on which the twin reported among
    // equal margins depends.
    const unsigned char first[9] = {2, 1, 6, 0, 0, 3, 5, 0, 0};
    const unsigned char last[9] = {4, 10, 11, 13, 16, 3, 4, 7, 4};
    EXPECT_EQ(std::memcmp(QLC_TWINS[0], first, 9), 0);
    EXPECT_EQ(std::memcmp(QLC_TWINS[152], last, 9), 0);
}

TEST(QlcDec, FrameMetricKeepsTheFixedGroupsAdmissible) {
    EXPECT_EQ(qlc_code_ops.score_row, &score_row);
    EXPECT_EQ(qlc_code_ops.frame_metric, &qlc_frame_metric);
    // Every group favours codeword 4 (0001111): group 0 must still take 7 and group 1 one
    // of 0..3, each of which differs from codeword 4 in four of seven bits.
    float soft[119];
    // The values are interleaved: i / 17 is the bit position 0..6, and 17 neighbouring values hold
    // that same bit for the 17 groups.
    for (int i = 0; i < 119; i++) soft[i] = QLC_WALSH[4][i / 17] ? 1.0f : -1.0f;
    // Fifteen free groups match in all seven bits. The two restricted ones match in three and miss
    // four, 3 - 4 = -1, so the sum is 105 - 2 = 103.
    EXPECT_DOUBLE_EQ(qlc_frame_metric(soft), 15 * 7.0 + 2 * -1.0);
    double m[8];
    group_metrics(soft, 5, m);
    for (int x = 0; x < 8; x++) EXPECT_DOUBLE_EQ(m[x], x == 4 ? 7.0 : -1.0) << x;
}

TEST(QlcDec, ScoreRowIsTheFrameMetricPerColumn) {
    const uint32_t seed = 1234;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int width = 6;
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 3.0f);
    // The output starts at 0.5 instead of zero to show that score_row adds to what is there; the
    // comparison below expects that 0.5 back.
    std::vector<float> diffs(119 * width), out(width, 0.5f), s1(width), s2(width);
    for (float &d : diffs) d = n(rng);
    score_row(diffs.data(), width, out.data(), s1.data(), s2.data());
    for (int k = 0; k < width; k++) {
        float soft[119];
        // Rows are code bits and columns are starts side by side, so the frame of column k is
        // gathered with a stride of width.
        for (int i = 0; i < 119; i++) soft[i] = diffs[i * width + k];
        EXPECT_NEAR(out[k], 0.5 + qlc_frame_metric(soft), 1e-3) << "column " << k;
    }
}

// The candidate search through the shared pair rows of a tile must give exactly what scoring
// each start on its own gathered rows gives: a random map of several tiles of starts and bins,
// with starts whose frames overhang both ends of the map.
TEST(QlcDec, TiledSearchEqualsRowByRowSearch) {
    const uint32_t seed = 99;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int positions = 4400, half_bins = 80;
    ql_chipmap m{};
    // The geometry fields have to agree with one another: 0.256 s at rate 1000 is a chip of 256
    // samples, which is 16 steps of hop 16.
    m.chip_s = 0.256;
    m.rate = 1000;
    m.chip_len = 256;
    m.steps_per_chip = 16;
    m.hop = 16;
    m.bin_hz = 1.0;
    m.half_bins = half_bins;
    m.nbins = 2 * half_bins + 1;
    m.positions = positions;
    std::vector<float> power(static_cast<size_t>(positions) * m.nbins), noise(m.nbins, 1.0f);
    std::mt19937 rng(seed);
    std::exponential_distribution<float> e(1.0f);
    for (float &v : power) v = e(rng);
    // The map borrows the storage of both vectors, so neither may be resized or destroyed while a
    // search uses it.
    m.power = power.data();
    m.noise = noise.data();
    // Members not named here are zero-initialised, so this table offers the search just the row
    // scorer and the frame metric.
    const ql_code_ops by_row{score_row, qlc_frame_metric};
    struct run {
        std::vector<ql_candidate> out = std::vector<ql_candidate>(64);
        int n;
        double median, sigma;
    };
    // Both searches share the map m, so the code table has to be set on it before each run;
    // otherwise the second would repeat the first one's route.
    auto search = [&](const ql_code_ops *ops, double tol_hz) {
        ql_spec_frame(&m, 119, ops);
        run r;
        r.n = ql_find_candidates(&m, -1e9, 1e9, tol_hz, 0.5, 3.0, 64, r.out.data(), &r.median,
                                 &r.sigma);
        return r;
    };
    for (double tol_hz : {75.0, 3.0}) { // three column tiles, and one narrow tile
        SCOPED_TRACE(testing::Message() << "tol " << tol_hz);
        const run tiled = search(&qlc_code_ops, tol_hz), rows = search(&by_row, tol_hz);
        // Without a few candidates the comparison below would pass on empty lists.
        ASSERT_GT(tiled.n, 2);
        ASSERT_EQ(tiled.n, rows.n);
        // Compared without tolerance: both routes must add the same floats to the same result, so
        // a changed order of summation in one of them can fail here.
        EXPECT_EQ(tiled.median, rows.median);
        EXPECT_EQ(tiled.sigma, rows.sigma);
        for (int i = 0; i < tiled.n; i++) {
            EXPECT_EQ(tiled.out[i].pos, rows.out[i].pos) << i;
            EXPECT_EQ(tiled.out[i].bin, rows.out[i].bin) << i;
            EXPECT_EQ(tiled.out[i].score, rows.out[i].score) << i;
        }
    }
}

const char *const CALLS[] = {"K1ABC", "DL1XYZ", "2E0ABC", "A0", "999ZZZ", "G4AB"};

TEST(QlcDec, NoiselessFrameListsItselfFirstAndChecks) {
    for (const char *call : CALLS) {
        unsigned char chips[239];
        char field[7];
        ASSERT_EQ(qlc_encode(call, chips, field), 0);
        float soft[119];
        noiseless_soft(chips, 1.0f, soft);
        qlc_frame frames[32];
        ASSERT_EQ(qlc_list_frames(soft, 32, frames), 32);
        EXPECT_EQ(frames[0].loss, 0.0);
        // Each of the 17 groups matches in seven bits, 17 x 7 = 119. Changing one group's codeword
        // costs 7 - (-1) = 8, so the runner-up has a loss above zero.
        EXPECT_DOUBLE_EQ(frames[0].metric, 119.0);
        EXPECT_GT(frames[1].loss, 0.0);
        char out[7];
        // The two start with different values, so they cannot compare equal if neither call writes
        // its output.
        uint32_t packed = 0, expect = 1;
        ASSERT_EQ(qlc_check_frame(&frames[0], out, &packed), 0) << call;
        ASSERT_EQ(ql_pack_call(field, &expect), 0);
        EXPECT_STREQ(out, field);
        EXPECT_EQ(packed, expect);

        qlc_soft_result r{};
        ASSERT_EQ(qlc_decode_soft(soft, 32, out, &packed, &r), 0) << call;
        EXPECT_STREQ(out, field);
        EXPECT_EQ(r.tried, 1);
        EXPECT_EQ(r.rank, 0);
        EXPECT_EQ(r.loss, 0.0);
        EXPECT_DOUBLE_EQ(r.metric, 119.0);
        // A depth of 0 still tries the best frame, and the result record may be null.
        ASSERT_EQ(qlc_decode_soft(soft, 0, out, &packed, nullptr), 0) << call;
    }
}

// The whole list against one built here from the group metrics: the empty set, 108
// singles, pairs of the first 16 sorted singles, triples of the first 8.
TEST(QlcDec, ListHoldsSinglesPairsAndTriplesByLoss) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        float soft[119];
        noise_soft(seed, 2.0f, soft);
        double m[17][8];
        int best[17];
        double total = 0;
        std::vector<std::pair<double, int>> singles; // loss, group
        for (int g = 0; g < 17; g++) {
            group_metrics(soft, g, m[g]);
            // Group 0 may hold just codeword 7 and group 1 just 0..3; the other fifteen groups are
            // free.
            const int lo = g == 0 ? 7 : 0, hi = g == 1 ? 3 : 7;
            best[g] = lo;
            for (int x = lo; x <= hi; x++)
                if (m[g][x] > m[g][best[g]]) best[g] = x;
            total += m[g][best[g]];
            for (int x = lo; x <= hi; x++)
                if (x != best[g]) singles.push_back({m[g][best[g]] - m[g][x], g});
        }
        // Group 0 has no alternative, group 1 has three and fifteen groups have seven each: 3 +
        // 105 = 108.
        ASSERT_EQ(singles.size(), 108u);
        std::stable_sort(singles.begin(), singles.end());
        std::vector<double> expect = {0.0};
        for (auto &s : singles) expect.push_back(s.first);
        // Two changes in the same group cannot be combined, because a group holds one codeword;
        // such pairs, and triples below, are left out.
        for (int i = 0; i < 16; i++)
            for (int j = i + 1; j < 16; j++)
                if (singles[i].second != singles[j].second)
                    expect.push_back(singles[i].first + singles[j].first);
        for (int i = 0; i < 8; i++)
            for (int j = i + 1; j < 8; j++)
                for (int k = j + 1; k < 8; k++)
                    if (singles[i].second != singles[j].second &&
                        singles[i].second != singles[k].second &&
                        singles[j].second != singles[k].second)
                        expect.push_back(singles[i].first + singles[j].first + singles[k].first);
        std::sort(expect.begin(), expect.end());

        // Room for more than the list can hold: 1 + 108 + 120 pairs + 56 triples = 285 at most, so
        // the limit of 400 does not cut it.
        std::vector<qlc_frame> all(400);
        const int n = qlc_list_frames(soft, 400, all.data());
        ASSERT_EQ(n, static_cast<int>(expect.size()));
        for (int e = 0; e < n; e++) {
            const qlc_frame &f = all[e];
            EXPECT_NEAR(f.loss, expect[e], 1e-9) << e;
            if (e > 0) {
                EXPECT_LE(all[e - 1].loss, f.loss) << e;
            }
            EXPECT_NEAR(f.metric, total - f.loss, 1e-9) << e;
            EXPECT_EQ(f.codewords[0], 7);
            EXPECT_LE(f.codewords[1], 3);
            double loss = 0;
            int changed = 0;
            // Recomputes the loss from the codewords themselves, so a frame whose stored loss
            // belongs to another set of changes is caught.
            for (int g = 0; g < 17; g++) {
                if (f.codewords[g] == best[g]) continue;
                changed++;
                loss += m[g][best[g]] - m[g][f.codewords[g]];
            }
            EXPECT_LE(changed, 3) << e;
            EXPECT_NEAR(loss, f.loss, 1e-9) << e;
        }

        qlc_frame one[1], top[32];
        ASSERT_EQ(qlc_list_frames(soft, 1, one), 1);
        for (int g = 0; g < 17; g++) EXPECT_EQ(one[0].codewords[g], best[g]);
        EXPECT_EQ(one[0].loss, 0.0);
        ASSERT_EQ(qlc_list_frames(soft, 32, top), 32);
        // A smaller limit must give the head of the full list, not the best of a smaller search.
        for (int e = 0; e < 32; e++) EXPECT_NEAR(top[e].loss, expect[e], 1e-9) << e;
        EXPECT_EQ(qlc_list_frames(soft, 0, top), 0);
    }
}

TEST(QlcDec, NoFrameChecksOnNoise) {
    struct depth_case {
        int depth, tried;
    };
    const uint32_t seed = 99;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    float soft[119];
    noise_soft(seed, 1.0f, soft);
    std::vector<qlc_frame> all(400);
    const int whole = qlc_list_frames(soft, 400, all.data());
    // Depths below 1 count as 1, and a depth beyond the list ends at the number of frames listed.
    const depth_case cases[] = {{32, 32}, {1, 1}, {0, 1}, {-5, 1}, {100000, whole}};
    const qlc_frame *first = all.data();
    for (const depth_case &c : cases) {
        char field[7];
        uint32_t packed = 5;
        qlc_soft_result r{};
        EXPECT_EQ(qlc_decode_soft(soft, c.depth, field, &packed, &r), -1) << c.depth;
        EXPECT_EQ(r.tried, c.tried) << c.depth;
        EXPECT_EQ(r.rank, -1);
        // When no frame passes, the record describes the best listed frame, with rank -1 and loss
        // 0, and packed keeps its old value.
        EXPECT_EQ(r.metric, first[0].metric);
        EXPECT_EQ(r.loss, 0.0);
        EXPECT_EQ(packed, 5u);
    }
}

TEST(QlcDec, CheckFrameRefusesIndicesOutsideTheCode) {
    float soft[119];
    qlc_frame f[1];
    noiseless_frame("K1ABC", 1.0f, soft, f);
    // Adding 8 moves an index from 0..7 to 8..15 while its low three bits still spell the valid
    // frame, so a check that merely masked the index would accept it.
    f[0].codewords[5] = static_cast<unsigned char>(f[0].codewords[5] + 8);
    char field[7];
    uint32_t packed = 3;
    EXPECT_EQ(qlc_check_frame(&f[0], field, &packed), -1);
    EXPECT_EQ(packed, 3u);
}

TEST(QlcDec, TwinMarginOfANoiselessFrame) {
    float soft[119];
    qlc_frame f[1];
    noiseless_frame("K1ABC", 2.5f, soft, f);
    // Its closest valid twins differ in two groups, each losing 8 x 2.5: the first of them
    // in table order is implausible, a later one of the same margin is plausible.
    char twin[7] = "######";
    EXPECT_DOUBLE_EQ(qlc_twin_margin(soft, f, 0, twin), 40.0);
    EXPECT_STREQ(twin, "1Y9URC");
    EXPECT_EQ(ql_call_plausible(twin), 0);
    // With the third argument at 1, twins that ql_call_plausible rejects are passed over, so the
    // same margin now comes with a different callsign.
    EXPECT_DOUBLE_EQ(qlc_twin_margin(soft, f, 1, twin), 40.0);
    EXPECT_STREQ(twin, "C39QWB");
    EXPECT_DOUBLE_EQ(qlc_twin_margin(soft, f, 1, nullptr), 40.0);
}

TEST(QlcDec, TwinMarginWithoutValidTwin) {
    for (uint32_t seed : {7u, 8u, 9u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        float soft[119];
        noise_soft(seed, 1.0f, soft);
        qlc_frame f[1];
        ASSERT_EQ(qlc_list_frames(soft, 1, f), 1);
        char field[7], twin[7] = "######";
        uint32_t packed;
        ASSERT_NE(qlc_check_frame(&f[0], field, &packed), 0);
        // 1e30 stands for no valid twin, and the twin text is emptied, not left at its previous
        // content.
        EXPECT_EQ(qlc_twin_margin(soft, &f[0], 0, twin), 1e30);
        EXPECT_STREQ(twin, "");
    }
}

// The best listed frame holds each group's best codeword, so no twin lies ahead of it.
TEST(QlcDec, TwinMarginOfTheBestFrameIsNotNegative) {
    unsigned char chips[239];
    ASSERT_EQ(qlc_encode("DL1XYZ", chips, nullptr), 0);
    for (uint32_t seed : {11u, 12u, 13u, 14u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        float soft[119];
        noise_soft(seed, 1.0f, soft);
        // The signal of 3 sigma is added on top of the noise, strong enough for the best frame to
        // pass the check below.
        for (int i = 0; i < 119; i++) soft[i] += chips[2 * i + 2] ? 3.0f : -3.0f;
        qlc_frame f[1];
        ASSERT_EQ(qlc_list_frames(soft, 1, f), 1);
        char field[7];
        uint32_t packed;
        ASSERT_EQ(qlc_check_frame(&f[0], field, &packed), 0);
        EXPECT_STREQ(field, "DL1XYZ");
        const double margin = qlc_twin_margin(soft, &f[0], 0, nullptr);
        EXPECT_GE(margin, 0.0);
        // Rules out the no-twin value, which would satisfy the lower bound without any margin
        // having been measured.
        EXPECT_LT(margin, 1e30);
    }
}

} // namespace
