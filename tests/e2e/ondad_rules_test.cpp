// ondad's decisions through the real program: the options that tune a decode, the rules by
// which the OPERA stage accepts or refuses a frame and a deep-search hit, and the wideband
// route's tiles, each shown by the spot lines and the -D lines of a run on a recording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/diag_table.h"

namespace {

constexpr char ONDAD[] = "ondad";

// G9QQQ and KK5EZV differ in six code groups, neither a CRC twin of the other: sent at one
// time, frequency and level, each is a valid reading of the sum, a few tens of noise units
// apart. G2ZVJ is the closest valid twin of G9QQQ; a strong G9QQQ leaks G2ZVJ deep hits into
// the bins around it.
const recording_list RECORDINGS = {
    {"frame", {"-S", "2", "-s", "-14", "-O", "G9QQQ"}},
    {"strong", {"-S", "4", "-s", "10", "-O", "G9QQQ"}},
    {"implausible", {"-S", "3", "-s", "-14", "-O", "Q9QQQ"}},
    {"carrier", {"-S", "6", "-s", "-14", "-O", "G9QQQ", "-C", "-c", "40", "-t", "0", "-K", "1"}},
    {"two_calls", {"-S", "4", "-s", "-14", "-O", "G9QQQ", "-O", "KK5EZV"}},
    {"one_call_twice",
     {"-S", "8", "-s", "-14", "-f", "1420", "-O", "G9QQQ", "-f", "1580", "-O", "G9QQQ"}},
    {"weak", {"-S", "11", "-s", "-25.5", "-O", "K9XQX"}},
    {"wide", {"-i", "-r", "24000", "-S", "6",     "-s", "-12",  "-f", "-1000", "-O", "K9QQX", "-f",
              "0",  "-t", "3",     "-O", "W9XXX", "-f", "1000", "-t", "5",     "-O", "G9XQX"}},
    {"wide_twice",
     {"-i", "-r", "24000", "-S", "6", "-s", "-12", "-f", "-500", "-O", "K9QQX", "-f", "500", "-O",
      "K9QQX"}},
};

const std::vector<std::string> G9 = {"G9QQQ"};

const std::vector<diag_case> CASES = with_option_cases(
    "G9QQQ", -14.2,
    {
        // CRC twins: G9QQQ leads its closest twin by far less than 1000 noise units.
        {"TwinMarginRejects",
         "frame",
         {"-M", "1000"},
         {},
         {"Candidate 1:  G9QQQ rejected, CRC twin  G2ZVJ only ", "no valid frame (1 tried)\n"},
         {}},
        {"ListDepthBoundsTheFramesTried",
         "frame",
         {"-M", "1000", "-L", "5"},
         {},
         {"no valid frame (5 tried)\n"},
         {"(32 tried)"}},
        {"ListDepthDefault", "frame", {"-M", "1000"}, {}, {"no valid frame (32 tried)\n"}, {}},
        // Plausibility: a one-letter prefix outside the ITU set is dropped unless -P.
        {"ImplausibleCallIsDropped", "implausible", {}, {}, {"no valid frame (32 tried)\n"}, {}},
        {"ImplausibleCallKeptWithP", "implausible", {"-P"}, {"Q9QQQ"}, {}, {}},
        // OFF chips: a steady carrier under the frame fills the OFF chips.
        {"CarrierInTheOffChipsRejects",
         "carrier",
         {},
         {},
         {"Candidate 1: G9QQQ rejected, OFF chips not empty (excess "},
         {}},
        {"OffLimitZeroKeepsTheFrame", "carrier", {"-O", "0"}, G9, {}, {"OFF chips not empty"}},
        // -L 285 lets the list reach the second reading; at -M 100 the first still leads its
        // closest twin by more than the margin, and the second lies within it.
        {"TwoValidCallsAreAmbiguous",
         "two_calls",
         {"-L", "285", "-M", "100"},
         {},
         {"Candidate 1: ambiguous (KK5EZV /  G9QQQ both valid), rejected\n"},
         {}},
        {"SameCallTwiceIsOneSpot", "one_call_twice", {}, G9, {") [duplicate]\n"}, {}},
        // Deep search screening against the blind spots.
        {"DeepHitOfADecodedCallIsAlreadyDecoded",
         "strong",
         {"-c", "G9QQQ"},
         G9,
         {"Deep hit G9QQQ Z=", ": already decoded there\n"},
         {"copy of"}},
        {"DeepHitBesideAStrongSpotIsACopy",
         "strong",
         {"-c", "G2ZVJ"},
         G9,
         {"Deep hit G2ZVJ at ", ": copy of G9QQQ at 1500.00 Hz"},
         {"Deep hit G2ZVJ: Z="}},
        {"DeepSearchFindsTheListedCall",
         "weak",
         {"-c", "K9XQX"},
         {"K9XQX *"},
         {"Deep search: 1 known callsign(s), threshold Z=6.06, 1 hit(s)\n"},
         {}},
        {"FalseAlarmsMoveTheThreshold",
         "weak",
         {"-c", "K9XQX", "-F", "1e-12"},
         {},
         {"Deep search: 1 known callsign(s), threshold Z=8.54, 0 hit(s)\n"},
         {}},
        {"NoDeepSearchWithN", "weak", {"-c", "K9XQX", "-N"}, {}, {}, {"Deep search"}},
        // Wideband route: the false-alarm budget is shared out among the three tiles, so each
        // tile of -F 3e-4 searches with the threshold of one decode of a tile's width (the scan's
        // 30 Hz separation and half a scan bin each side of the hit) at 1e-4.
        {"TilesShareTheFalseAlarmBudget",
         "wide",
         {"-i", "-t", "5000", "-c", "K9QQX", "-F", "3e-4"},
         {"K9QQX", "W9XXX", "G9XQX"},
         {"Scan: 3 frequencies above 6.0 sigma\n", "threshold Z=5.77, 1 hit(s)\n"},
         {}},
        {"OneNarrowDecodeHasTheWholeBudget",
         "wide",
         {"-i", "-f", "-1000", "-t", "31.95", "-c", "K9QQX"},
         {"K9QQX"},
         {"threshold Z=5.77, 1 hit(s)\n"},
         {}},
        // Scan options: -S decodes the strongest frequencies only, -Z sets the threshold.
        {"ScanLimit",
         "wide",
         {"-i", "-t", "5000", "-S", "1"},
         {"G9XQX"},
         {"Scan: 1 frequency above 6.0 sigma\n", "--- tile 1/1: 1000.0 Hz"},
         {}},
        {"ScanThreshold",
         "wide",
         {"-i", "-t", "5000", "-Z", "1000"},
         {},
         {"Scan: 0 frequencies above 1000.0 sigma\n"},
         {}},
        {"TilesOfOneCallPoolIntoOneSpot",
         "wide_twice",
         {"-i", "-t", "5000"},
         {"K9QQX"},
         {"Scan: 2 frequencies above 6.0 sigma\n"},
         {}},
    });

using OndadRules = DiagTable<ONDAD, RECORDINGS, CASES>;

TEST_P(OndadRules, SpotsAndDiagnostics) {
    check();
}

INSTANTIATE_TEST_SUITE_P(Ondad, OndadRules, ::testing::ValuesIn(CASES), case_name<diag_case>);

} // namespace
