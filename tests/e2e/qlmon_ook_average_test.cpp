// End to end through the real qlmon: OPERA and QUILL-S beacons repeating their frame once a
// minute, too weak for any frame alone, found with --period and --average; frames at another
// period, noise alone, the deep search over the aligned frames, and the option's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/proc.h"

namespace {

using json = nlohmann::json;

struct temp_dir {
    std::string path = make_temp_dir();
    ~temp_dir() { std::filesystem::remove_all(path); }
};

// A recording of four frames `every` s apart, the first at 3 s (noise alone without a frame
// option); its path.
std::string beacon(const temp_dir &d, const char *frame_option, double snr_db, double every,
                   int seed) {
    const std::string path = d.path + "/rec.wav";
    std::vector<std::string> args = {"-S", std::to_string(seed), "-l", "248"};
    if (frame_option) {
        const std::vector<std::string> tx = {
            "-N", "4",    "-E", std::to_string(every),  "-t",         "3",
            "-f", "1480", "-s", std::to_string(snr_db), frame_option, "PA3XYZ"};
        args.insert(args.end(), tx.begin(), tx.end());
    }
    args.push_back(path);
    const proc_result r = run_program("qlgen", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

std::vector<json> spots(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"-q", "-j", "1", "--json", "-"};
    all.insert(all.end(), args.begin(), args.end());
    const proc_result r = run_program("qlmon", all);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> rows;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) rows.push_back(json::parse(line));
    return rows;
}

struct beacon_case {
    const char *name;
    const char *frame_option; // qlgen
    const char *modes;        // qlmon -m
    const char *mode, *sub;   // of the spot
    double snr_db;
    int seed;
};

class QlmonAverage : public testing::TestWithParam<beacon_case> {};

// No frame decodes alone; all four together give the callsign, marked with its four cycles and
// timed at the last frame.
TEST_P(QlmonAverage, FourFramesTooWeakAloneDecodeTogether) {
    const beacon_case &c = GetParam();
    temp_dir d;
    const std::string rec = beacon(d, c.frame_option, c.snr_db, 60, c.seed);
    EXPECT_TRUE(spots({"-m", c.modes, rec}).empty());
    EXPECT_TRUE(spots({"-m", c.modes, "--average", "4", rec}).empty()); // no period: not averaged
    const std::vector<json> rows = spots({"-m", c.modes, "--period", "60", "--average", "4", rec});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["call"], "PA3XYZ");
    EXPECT_EQ(rows[0]["mode"], c.mode);
    EXPECT_EQ(rows[0]["submode"], c.sub);
    EXPECT_EQ(rows[0]["cycles"], 4);
    EXPECT_NEAR(rows[0]["dt_s"].get<double>(), 183.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, QlmonAverage,
    testing::Values(beacon_case{"opera", "-O", "opera", "OPERA", "05", -28.0, 4},
                    beacon_case{"quill_s", "-Q", "qls", "QUILL", "S", -28.5, 5}),
    [](const testing::TestParamInfo<beacon_case> &i) { return i.param.name; });

TEST(QlmonAverageTest, FramesAtAnotherPeriodDoNotCombine) {
    temp_dir d;
    const std::string rec = beacon(d, "-O", -28.0, 50, 4);
    EXPECT_TRUE(spots({"-m", "opera", "--period", "60", "--average", "4", rec}).empty());
}

TEST(QlmonAverageTest, NoiseGivesNothing) {
    temp_dir d;
    const std::string rec = beacon(d, nullptr, 0, 60, 1);
    EXPECT_TRUE(spots({"-m", "opera,qls", "--period", "60", "--average", "4", rec}).empty());
}

// A known callsign below the blind averaged decode: the deep search over the aligned frames.
TEST(QlmonAverageTest, DeepSearchOverTheAlignedFrames) {
    temp_dir d;
    const std::string rec = beacon(d, "-O", -29.0, 60, 5);
    const std::vector<std::string> averaged = {"-m",        "opera", "--period", "60",
                                               "--average", "4",     rec};
    EXPECT_TRUE(spots(averaged).empty());
    std::vector<std::string> known = {"-c", "G4ABC,PA3XYZ"};
    EXPECT_TRUE(spots({"-m", "opera", "-c", "G4ABC,PA3XYZ", rec}).empty());
    known.insert(known.end(), averaged.begin(), averaged.end());
    const std::vector<json> rows = spots(known);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["call"], "PA3XYZ");
    EXPECT_EQ(rows[0]["deep"], true);
    EXPECT_GE(rows[0]["cycles"].get<int>(), 2);
}

TEST(QlmonAverageTest, PeriodIsChecked) {
    struct bad {
        std::vector<std::string> args;
        const char *message;
    };
    const bad cases[] = {
        {{"--period", "abc"}, "--period expects seconds from one frame to the next, got abc"},
        {{"--period", "0"}, "--period expects seconds from one frame to the next, got 0"},
        {{"--period", "20"}, "--period is shorter than a frame of the selected modes"},
        {{"-m", "qll", "--period", "40"}, "--period is shorter than a frame of the selected modes"},
        {{"--submode", "1", "--period", "60"},
         "--period is shorter than a frame of the selected modes"},
    };
    for (const bad &b : cases) {
        std::vector<std::string> args = b.args;
        args.push_back("x.wav");
        const proc_result r = run_program("qlmon", args);
        EXPECT_EQ(r.status, 2) << b.message;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
}

} // namespace
