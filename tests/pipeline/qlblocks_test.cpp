// Block driver: layouts that hold the longest frame of every protocol and sub-mode in each
// overlap, the block length setting of the environment, and a read failure that stops the
// decode.
#include "pipeline/qlblocks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

struct layout_case {
    int32_t protocols;
    double mode;
    int rate;
    double seconds; // recording
    double block_s;
    double frame_s; // longest frame searched
    int blocks;
};

const layout_case LAYOUTS[] = {
    {QL_PROTO_OPERA, 0.5, 12000, 7200, -1, 30.592, 23},                     // default block
    {QL_PROTO_OPERA, 0.5, 12000, 300, -1, 30.592, 1},                       // fits in one
    {QL_PROTO_OPERA, 0.5, 12000, 7200, 0, 30.592, 1},                       // never split
    {QL_PROTO_QUILL_S | QL_PROTO_QUILL_L, 0.5, 12000, 400, 120, 41.088, 5}, // the long frame
    {QL_PROTO_QUILL_S, 0.5, 12000, 400, 120, 30.592, 5},
    {QL_PROTO_OPERA, 32, 12000, 7200, -1, 1957.888, 3},  // blocks of two Op32 overlaps
    {QL_PROTO_OPERA, 0.5, 192000, 1800, -1, 30.592, 55}, // raised to two overlaps
    {QL_PROTO_OPERA, 0.5, 12000, 400, 1, 30.592, 12},
};

TEST(BlockLayout, EveryOverlapHoldsTheLongestFrame) {
    for (const layout_case &c : LAYOUTS) {
        ql_params p;
        ql_params_default(&p);
        p.protocols = c.protocols;
        p.mode = c.mode;
        const int count = static_cast<int>(c.seconds * c.rate);
        const ql_block_layout l = ql_plan_blocks(count, c.rate, &p, c.block_s);
        SCOPED_TRACE(testing::Message() << c.protocols << " Op" << c.mode << " " << c.rate << " Hz "
                                        << c.seconds << " s blocks " << c.block_s);
        EXPECT_EQ(l.count, c.blocks);
        if (l.count == 1) {
            EXPECT_EQ(l.length, count);
            continue;
        }
        EXPECT_GE(static_cast<double>(l.overlap) / c.rate, c.frame_s);
        EXPECT_EQ(l.length - l.step, l.overlap);
        EXPECT_GE(l.length, 2 * l.overlap);
        // The last block starts inside the recording and holds at least one overlap of it.
        const int64_t last = (l.count - 1) * l.step;
        EXPECT_LE(last + l.overlap, count);
        EXPECT_GE(last + l.length, count);
    }
}

TEST(BlockLayout, LengthFromTheEnvironment) {
    const struct {
        const char *text;
        double want;
    } cases[] = {{"0", 0},    {"90", 90}, {"2.5", 2.5}, {"", -1},
                 {"abc", -1}, {"-5", -1}, {"12s", -1},  {"inf", -1}};
    for (const auto &c : cases) {
        setenv("QL_BLOCK_SECONDS", c.text, 1);
        EXPECT_EQ(ql_block_seconds(), c.want) << c.text;
    }
    unsetenv("QL_BLOCK_SECONDS");
    EXPECT_EQ(ql_block_seconds(), -1);
}

// A block that cannot be read ends the decode at once with the read flagged.
TEST(BlockDecode, ReadFailureStopsTheDecode) {
    ql_params p;
    ql_params_default(&p);
    p.protocols = QL_PROTO_OPERA;
    std::vector<int64_t> firsts;
    ql_source src{400 * 6000, 6000, false, [&](int64_t first, int n, double *x, double *) {
                      firsts.push_back(first);
                      std::fill(x, x + n, 0.0);
                      return firsts.size() < 2 ? 0 : -1;
                  }};
    ql_spot spots[8];
    bool read_failed = false;
    EXPECT_EQ(ql_decode_blocks(src, &p, ql_route{}, 120, spots, 8, &read_failed), -1);
    EXPECT_TRUE(read_failed);
    EXPECT_EQ(firsts.size(), 2u);
}

} // namespace
