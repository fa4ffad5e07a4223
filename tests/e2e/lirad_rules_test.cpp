// lirad's search options through the real program: the carrier and tolerance bound the
// frequencies searched, DT max bounds the start of the first transmission.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/diag_table.h"

namespace {

// Runs lirad on one of two generated recordings per case, picked by key, with the options of that
// case added. A single parameterised test then checks either the failure exit or the start and
// message printed, and the sign of dt chooses which.
const recording_list RECORDINGS = {
    {"at_1000_hz", {"-l", "40", "-S", "3", "-s", "-10", "-f", "1000", "-P", "OZ2ABC"}},
    {"late_start", {"-l", "40", "-S", "3", "-s", "-10", "-t", "5", "-P", "OZ2ABC"}},
};

struct lirad_case {
    const char *name;
    const char *recording;
    std::vector<std::string> args;
    double dt; // start of the one spot line expected, s; negative: no spot
};

std::ostream &operator<<(std::ostream &os, const lirad_case &c) {
    return os << c.name;
}

// The late_start beacon begins at 5 s, so -d 4.5 shuts it out and -d 6 admits it. Here -t is
// lirad's tolerance, while in the recordings above it is qlgen's start time.
const lirad_case CASES[] = {
    {"CarrierOutsideTheDefaultBand", "at_1000_hz", {}, -1},
    {"CarrierOption", "at_1000_hz", {"-f", "1000", "-t", "20"}, 1.0},
    {"ToleranceOption", "at_1000_hz", {"-t", "250"}, 1.0},
    {"StartAfterTheDefaultDtMax", "late_start", {}, -1},
    {"StartBeyondDtMax", "late_start", {"-d", "4.5"}, -1},
    {"DtMaxOption", "late_start", {"-d", "6"}, 5.0},
};

using LiradRules = RecordingTable<lirad_case, RECORDINGS>;

TEST_P(LiradRules, SpotOrFailureLine) {
    const lirad_case &c = GetParam();
    std::vector<std::string> args = {"-T", "000000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(recording(c.recording));
    const proc_result r = run_program("lirad", args);
    if (c.dt < 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // With position 0, rfind matches only at the very beginning, so nothing may precede the
        // failure line.
        EXPECT_EQ(r.err.rfind("lirad: no ", 0), 0u) << r.err;
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream line(r.out);
    std::string stamp, snr, rest;
    double dt;
    line >> stamp >> snr >> dt;
    std::getline(line, rest);
    EXPECT_NEAR(dt, c.dt, 0.05) << r.out;
    // Comparing from the colon on leaves the carrier column unchecked.
    EXPECT_EQ(rest.substr(rest.find(':')), ": OZ2ABC") << r.out;
}

INSTANTIATE_TEST_SUITE_P(Lirad, LiradRules, ::testing::ValuesIn(CASES), case_name<lirad_case>);

} // namespace
