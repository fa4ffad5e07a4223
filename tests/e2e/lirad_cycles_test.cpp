// lirad on recordings of many beacon cycles: every cycle reported once, in time order, whatever
// the order of their strengths and the first search's bound, in audio and in I/Q captures.
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"
#include "tests/e2e/lirad_lines.h"

namespace {

// lines[from..from+n) are the transmissions of one station, period_s apart from 1.0 s.
void expect_cycles(const std::vector<lirad_line> &lines, size_t from, size_t n,
                   const std::string &message, double carrier, double carrier_tol,
                   double period_s = 60.0) {
    ASSERT_GE(lines.size(), from + n);
    for (size_t k = 0; k < n; k++) {
        const lirad_line &l = lines[from + k];
        EXPECT_EQ(l.message, message) << "line " << from + k;
        EXPECT_NEAR(l.dt, 1.0 + period_s * static_cast<double>(k), 0.05) << "line " << from + k;
        EXPECT_NEAR(l.carrier, carrier, carrier_tol) << "line " << from + k;
    }
}

struct job {
    std::vector<std::string> gen;  // qlgen's options
    std::vector<std::string> args; // lirad's options
};

class LiradCycles : public DecodeTest {
  protected:
    LiradCycles() : DecodeTest("lirad", "000000") {}

    // Makes each job's recording and decodes it with the job's options, all at once; the runs
    // in the order given.
    std::vector<proc_result> run_all(const std::vector<job> &jobs) {
        std::vector<std::future<proc_result>> runs;
        for (size_t k = 0; k < jobs.size(); k++)
            runs.push_back(std::async(std::launch::async, [this, &jobs, k] {
                return decode(jobs[k].args, make("rec" + std::to_string(k) + ".wav", jobs[k].gen));
            }));
        std::vector<proc_result> results;
        for (auto &r : runs) results.push_back(r.get());
        return results;
    }
};

struct long_case {
    const char *seed;
    int count;          // transmissions
    const char *period; // s between starts
};

// Ten cycles for seeds where a search that took only the strongest peak after each spot kept
// 4, 2 and 5 of them; and more transmissions than twenty, back to back, in a file as long.
const long_case LONG_CASES[] = {
    {"1", 10, "60"}, {"2", 10, "60"}, {"3", 10, "60"}, {"7", 22, "24.5"}};

TEST_F(LiradCycles, EveryTransmissionOfALongRecordingAtMinus12dB) {
    std::vector<job> jobs;
    for (const long_case &c : LONG_CASES)
        jobs.push_back({{"-N", std::to_string(c.count), "-E", c.period, "-S", c.seed, "-s", "-12",
                         "-f", "800", "-P", "OZ2ABC"},
                        {}});
    const std::vector<proc_result> runs = run_all(jobs);
    for (size_t k = 0; k < runs.size(); k++) {
        const long_case &c = LONG_CASES[k];
        SCOPED_TRACE(std::string("seed ") + c.seed + ", period " + c.period + " s");
        ASSERT_EQ(runs[k].status, 0) << runs[k].err;
        EXPECT_EQ(runs[k].err, "");
        const std::vector<lirad_line> lines = parse_lirad(runs[k].out);
        EXPECT_EQ(lines.size(), static_cast<size_t>(c.count)) << runs[k].out;
        expect_cycles(lines, 0, c.count, "OZ2ABC", 800.0, 1.5, std::stod(c.period));
    }
}

struct order_case {
    const char *what;
    const char *levels[3]; // SNR of the cycles at 1, 61 and 121 s
    std::vector<std::string> args;
};

// With -d 150 the first search covers every cycle and takes the strongest first.
std::ostream &operator<<(std::ostream &os, const order_case &c) {
    return os << c.what;
}

const order_case ORDER_CASES[] = {
    {"middle strongest", {"-14", "-6", "-14"}, {}},
    {"last strongest", {"-14", "-14", "-6"}, {}},
    {"middle strongest, first search over all", {"-14", "-6", "-14"}, {"-d", "150"}},
    {"last strongest, first search over all", {"-14", "-14", "-6"}, {"-d", "150"}},
};

class LiradCycleOrder : public LiradCycles, public ::testing::WithParamInterface<order_case> {};

TEST_P(LiradCycleOrder, ThreeCyclesGiveThreeLinesInTimeOrder) {
    const order_case &c = GetParam();
    const std::vector<std::string> seeds = {"4", "5"};
    std::vector<job> jobs;
    for (const std::string &seed : seeds) {
        std::vector<std::string> gen = {"-S", seed, "-l", "182"};
        for (int k = 0; k < 3; k++)
            gen.insert(gen.end(),
                       {"-t", std::to_string(1 + 60 * k), "-s", c.levels[k], "-P", "OZ2ABC"});
        jobs.push_back({gen, c.args});
    }
    const std::vector<proc_result> runs = run_all(jobs);
    for (size_t r = 0; r < runs.size(); r++) {
        SCOPED_TRACE(std::string(c.what) + ", seed " + seeds[r]);
        ASSERT_EQ(runs[r].status, 0) << runs[r].err;
        const std::vector<lirad_line> lines = parse_lirad(runs[r].out);
        ASSERT_EQ(lines.size(), 3u) << runs[r].out;
        expect_cycles(lines, 0, 3, "OZ2ABC", 800.0, 1.5);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(lines[k].snr, std::stod(c.levels[k]), 2.5) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LiradCycleOrder, ::testing::ValuesIn(ORDER_CASES));

// Two stations of three cycles each: every cycle of the strongest station without -s, of both
// with it, each station's lines in time order.
TEST_F(LiradCycles, WidebandCaptureWithTwoStationsOfThreeCycles) {
    // Cycles half a minute apart keep the capture short.
    const std::vector<std::string> gen = {"-i",    "-r", "12000", "-S", "6",     "-N",   "3",
                                          "-E",    "30", "-s",    "-8", "-f",    "2500", "-P",
                                          "K1ABC", "-s", "-12",   "-f", "-2500", "-P",   "G4XYZ"};
    const std::vector<proc_result> runs = run_all(
        {{gen, {"-i", "-f", "0", "-t", "3000"}}, {gen, {"-i", "-s", "-f", "0", "-t", "3000"}}});
    ASSERT_EQ(runs[0].status, 0) << runs[0].err;
    std::vector<lirad_line> lines = parse_lirad(runs[0].out);
    EXPECT_EQ(lines.size(), 3u) << runs[0].out;
    expect_cycles(lines, 0, 3, "K1ABC", 2500.0, 6.0, 30.0);

    ASSERT_EQ(runs[1].status, 0) << runs[1].err;
    EXPECT_EQ(runs[1].err, "");
    lines = parse_lirad(runs[1].out);
    EXPECT_EQ(lines.size(), 6u) << runs[1].out;
    expect_cycles(lines, 0, 3, "K1ABC", 2500.0, 6.0, 30.0);
    expect_cycles(lines, 3, 3, "G4XYZ", -2500.0, 6.0, 30.0);
}

} // namespace
