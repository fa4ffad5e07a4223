// The choice among a QUILL candidate's alignments: the first accepted one ends the trials, and
// a candidate with none accepted reports the lowest refusal status, wherever it came.
#include "pipeline/qlalign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct align_case {
    const char *name;
    std::vector<int> outcomes; // what each alignment, best score first, comes to (0: accepted)
    int accepted, status;
    int tried; // alignments decoded
};

std::ostream &operator<<(std::ostream &os, const align_case &c) {
    return os << c.name;
}

const align_case CASES[] = {
    {"NoAlignment", {}, -1, 0, 0},
    {"FirstAccepted", {0, QS_IMPLAUSIBLE}, 0, 0, 1},
    {"NothingDecodedThenRefused", {QS_NO_FRAME, QS_IMPLAUSIBLE}, -1, QS_IMPLAUSIBLE, 2},
    {"RefusedThenNothingDecoded", {QS_IMPLAUSIBLE, QS_NO_FRAME}, -1, QS_IMPLAUSIBLE, 2},
    {"LowestInTheMiddle",
     {QS_NO_FRAME, QS_OSD_NOT_DISTINCT, QS_OFF_CHIPS, QS_IMPLAUSIBLE},
     -1,
     QS_OSD_NOT_DISTINCT,
     4},
    {"ContradictedBeatsEveryOther",
     {QS_OFF_CHIPS, QS_OSD_NOT_DISTINCT, QS_CONTRADICTED, QS_IMPLAUSIBLE, QS_NO_FRAME},
     -1,
     QS_CONTRADICTED,
     5},
    {"RefusalsBeforeAnAcceptanceDoNotCount",
     {QS_OFF_CHIPS, QS_NO_FRAME, 0, QS_CONTRADICTED},
     2,
     0,
     3},
};

class QlAlign : public ::testing::TestWithParam<align_case> {};

TEST_P(QlAlign, Outcome) {
    const align_case &c = GetParam();
    std::vector<int> tried;
    const alignment_choice got = choose_alignment(static_cast<int>(c.outcomes.size()), [&](int a) {
        tried.push_back(a);
        return c.outcomes[static_cast<size_t>(a)];
    });
    EXPECT_EQ(got.accepted, c.accepted);
    EXPECT_EQ(got.status, c.status);
    std::vector<int> want_tried;
    for (int a = 0; a < c.tried; a++) want_tried.push_back(a);
    EXPECT_EQ(tried, want_tried);
}

INSTANTIATE_TEST_SUITE_P(Cases, QlAlign, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
