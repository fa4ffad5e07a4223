// quilld's decisions through the real program: the options that tune a decode and the rules by
// which the QUILL stage accepts or refuses a frame, each shown by the spot lines and the -D
// lines of a run on a recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/diag_table.h"

namespace {

constexpr char QUILLD[] = "quilld";

const recording_list RECORDINGS = {
    {"frame", {"-S", "2", "-s", "-14", "-Q", "G9QQQ"}},
    {"implausible", {"-S", "3", "-s", "-14", "-Q", "Q9QQQ"}},
    {"carrier", {"-S", "6", "-s", "-14", "-Q", "G9QQQ", "-C", "-c", "40", "-t", "0", "-K", "1"}},
    {"one_call_twice",
     {"-S", "8", "-s", "-14", "-f", "1420", "-Q", "G9QQQ", "-f", "1580", "-Q", "G9QQQ"}},
    // A QUILL-L frame in which the short stage finds a codeword with a valid check, C90BFF at
    // 0.394 s, 36 chips ahead of the long frame and overlapping it by 26 s.
    {"short_decode_in_long",
     {"-S", "510", "-G", "moderate", "-s", "-20", "-f", "1530", "-t", "5", "-Q", "OY3PBH,JO22AB"}},
    // Frames of one carrier, or of two near ones, that follow each other without overlapping.
    {"short_twice", {"-S", "5", "-s", "-18", "-Q", "G9QQQ", "-t", "31.6", "-Q", "G9QQQ"}},
    {"long_then_short", {"-S", "6", "-s", "-18", "-Q", "G9QQQ,JO22", "-t", "42.1", "-Q", "G9QQQ"}},
    {"short_beside_long",
     {"-S", "7", "-s", "-18", "-Q", "G9QQQ", "-f", "1510", "-t", "33", "-Q", "PA3XYZ,JO22"}},
};

const std::vector<std::string> G9 = {"G9QQQ"};

const std::vector<diag_case> CASES = with_option_cases(
    "G9QQQ", -14.3,
    {
        // The frame's own alignment fails the plausibility test, every other one decodes
        // nothing: the lowest status of the candidate is the one reported.
        {"ImplausibleCallIsRefused",
         "implausible",
         {},
         {},
         {"QUILL-S candidate 1: z=", " Hz : valid CRC but implausible callsign\n"},
         {}},
        {"ImplausibleCallKeptWithP", "implausible", {"-P"}, {"Q9QQQ"}, {}, {}},
        {"CarrierInTheOffChipsRefuses",
         "carrier",
         {},
         {},
         {" Hz : valid CRC but OFF chips not empty (another signal)\n"},
         {}},
        {"OffLimitZeroKeepsTheFrame", "carrier", {"-O", "0"}, G9, {}, {"OFF chips not empty"}},
        {"SameCallTwiceIsOneSpot", "one_call_twice", {}, G9, {") [duplicate]\n"}, {}},
        // The long frame's stage finds its candidates on the short frame (and nothing else),
        // and gives them up untried: the short frame's carrier is not keyed beyond it.
        {"LongStageGivesUpAtTheShortFrame", "frame", {}, G9, {}, {"QUILL-L candidate"}},
        // The short frame's carrier stays keyed beyond it, so the long stage still tries its
        // candidates there; the long frame decoded, the short one inside it is dropped.
        {"ShortDecodeInsideLongIsDropped",
         "short_decode_in_long",
         {},
         {"OY3PBH"},
         {"QUILL-S candidate 10: z=", ": C90BFF  (OSD,",
          "QUILL-L candidate 1: QUILL-S C90BFF at t=0.394 s f=1530.03 Hz overlaps this frame at "
          "its carrier, dropped\n"},
         {}},
        // A frame decoded at a carrier does not hide the frames before and after it there, nor
        // a frame of the other kind beside it.
        {"FramesBackToBackBothDecode", "short_twice", {}, {"G9QQQ", "G9QQQ"}, {}, {}},
        {"LongThenShortBothDecode",
         "long_then_short",
         {},
         {"G9QQQ", "G9QQQ"},
         {},
         {"overlaps this frame"}},
        {"ShortBesideLongBothDecode", "short_beside_long", {}, {"G9QQQ", "PA3XYZ"}, {}, {}},
    });

using QuilldRules = DiagTable<QUILLD, RECORDINGS, CASES>;

TEST_P(QuilldRules, SpotsAndDiagnostics) {
    check();
}

INSTANTIATE_TEST_SUITE_P(Quilld, QuilldRules, ::testing::ValuesIn(CASES), case_name<diag_case>);

// A strong PI4 transmission in the band: its top tone (1386 Hz) scores along the whole QUILL
// frame at every start, and each stage gives up on it after two failed candidates whose chip
// pairs are broken (in each search: the first and that of the residue), while the frame beside
// it still decodes.
TEST(QuilldTone, AnotherModesToneIsGivenUpAfterTwoCandidates) {
    const std::string dir = make_temp_dir();
    const std::string wav = dir + "/tone.wav";
    ASSERT_EQ(run_program("qlgen", {"-S", "4", "-l", "60", "-s", "-14", "-Q", "G9QQQ,JO22", "-s",
                                    "0", "-t", "20", "-f", "800", "-P", "OZ2ABC", wav})
                  .status,
              0);
    const proc_result r = run_program(QUILLD, {"-D", "-T", "000000", wav});
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<spot_line> spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out;
    EXPECT_EQ(spots[0].call, "G9QQQ");
    std::map<std::string, int> on_tone; // failed candidates near the tone, by stage
    std::istringstream lines(r.err);
    // The lines of the first search; the search of the residue gives up on the tone anew.
    for (std::string line; std::getline(lines, line) && line.rfind("Residue: ", 0) != 0;) {
        const size_t f = line.find(" f=138");
        if (f != std::string::npos && line.find(": no valid frame") != std::string::npos)
            on_tone[line.substr(0, line.find(' '))]++;
    }
    EXPECT_EQ(on_tone["QUILL-S"], 2) << r.err;
    EXPECT_EQ(on_tone["QUILL-L"], 2) << r.err;
}

} // namespace
