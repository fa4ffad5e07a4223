// ondad and quilld beside a keyed Morse station from qlgen: a frame 80 Hz from a station keyed
// 20 dB above it for the whole recording still decodes (the station's candidates, given up after
// two failed fits, leave the frame its share of the candidate budget) and the station is not
// examined again in the residue, and noise with Morse stations in and beside the band gives
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"

namespace {

class KeyedStation : public DecodeTest {
  protected:
    KeyedStation() : DecodeTest("ondad", "000000") {}
};

constexpr const char *MORSE = "CQ CQ TEST DE K1ABC K1ABC K";

struct station_case {
    const char *what;
    const char *program;
    const char *kind, *frame; // qlgen transmission
    const char *text;         // expected call and locator
};

void PrintTo(const station_case &c, std::ostream *os) {
    *os << c.what;
}

class FrameBesideStation : public KeyedStation,
                           public ::testing::WithParamInterface<station_case> {};

TEST_P(FrameBesideStation, FrameDecodes) {
    const station_case &c = GetParam();
    const std::string wav = make("cw.wav", {"-S", "3", "-s", "-20", "-t", "4", c.kind, c.frame,
                                            "-s", "0", "-f", "1580", "-t", "0", "-M", MORSE});
    proc_result r = run_program(c.program, {wav});
    const std::vector<spot_line> found = parse_spots(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out << r.err;
    EXPECT_EQ(found[0].locator.empty() ? found[0].call : found[0].call + " " + found[0].locator,
              c.text);
    EXPECT_NEAR(found[0].dt, 4.0, 0.1);
    EXPECT_NEAR(found[0].freq, 1500.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FrameBesideStation,
    ::testing::Values(station_case{"OPERA", "ondad", "-O", "PA3XYZ", "PA3XYZ"},
                      station_case{"QUILL-S", "quilld", "-Q", "PA3XYZ", "PA3XYZ"},
                      station_case{"QUILL-L", "quilld", "-Q", "PA3XYZ,JO22", "PA3XYZ JO22"}));

// Carriers of the candidate lines in diagnostic text, Hz: "Candidate", "QUILL-S candidate" and
// "QUILL-L candidate" lines, their first f= value.
std::vector<double> candidate_carriers(const std::string &text) {
    std::vector<double> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const bool cand = line.rfind("Candidate ", 0) == 0 ||
                          line.rfind("QUILL-S candidate ", 0) == 0 ||
                          line.rfind("QUILL-L candidate ", 0) == 0;
        const size_t f = line.find(" f=");
        if (cand && f != std::string::npos) out.push_back(std::atof(line.c_str() + f + 3));
    }
    return out;
}

// The search of the residue after the frame's spot looks only near that frame: the station
// 80 Hz away, whose candidates the first search examined, is not examined again.
TEST_P(FrameBesideStation, StationExaminedOnce) {
    const station_case &c = GetParam();
    const std::string wav = make("cw.wav", {"-S", "3", "-s", "-20", "-t", "4", c.kind, c.frame,
                                            "-s", "0", "-f", "1580", "-t", "0", "-M", MORSE});
    proc_result r = run_program(c.program, {"-D", wav});
    ASSERT_EQ(parse_spots(r.out).size(), 1u) << r.out << r.err;
    const size_t residue = r.err.find("Residue: 1 spot(s) subtracted");
    ASSERT_NE(residue, std::string::npos) << r.err;
    auto at_station = [](const std::vector<double> &carriers) {
        return std::count_if(carriers.begin(), carriers.end(),
                             [](double f) { return std::fabs(f - 1580.0) < 10.0; });
    };
    EXPECT_GT(at_station(candidate_carriers(r.err.substr(0, residue))), 0) << r.err;
    EXPECT_EQ(at_station(candidate_carriers(r.err.substr(residue))), 0) << r.err.substr(residue);
}

// A station 40 dB above a -20 dB frame, sharply keyed 450 Hz beside it (beyond the band), its
// slow dots starting late in the frame: each key click raises the whole band for one chip
// window, a few chips of the frame in all. With noise-aware values the windows of the clicks
// weigh as the noise they hold (in the candidate search, the list and LDPC decoding) and the
// frame decodes; with QL_NOISE_WEIGHTS=off the clicks hide it (for QUILL, its candidate).
TEST_F(KeyedStation, FrameUnderKeyClicksDecodesWithNoiseAwareValues) {
    struct clicked {
        const char *program, *kind, *call, *seed;
    } cases[] = {{"ondad", "-O", "DL1ABC", "8"},
                 {"ondad", "-O", "DL1ABC", "9"},
                 {"quilld", "-Q", "PA3XYZ", "8"}};
    for (const clicked &c : cases) {
        const std::string wav =
            make(std::string(c.program) + c.seed + "_clicks.wav",
                 {"-l", "34", "-n",   "0.001", "-S",   c.seed, "-s", "-20", "-t",
                  "1",  "-f", "1500", c.kind,  c.call, "-s",   "40", "-f",  "1950",
                  "-t", "26", "-W",   "5",     "-T",   "0",    "-M", "E"});
        const proc_result r = run_program(c.program, {wav});
        const std::vector<spot_line> found = parse_spots(r.out);
        ASSERT_EQ(found.size(), 1u) << c.program << " seed " << c.seed << ": " << r.out << r.err;
        EXPECT_EQ(found[0].call, c.call);
        EXPECT_NEAR(found[0].dt, 1.0, 0.1);
        ASSERT_EQ(setenv("QL_NOISE_WEIGHTS", "off", 1), 0);
        const proc_result off = run_program(c.program, {wav});
        unsetenv("QL_NOISE_WEIGHTS");
        EXPECT_TRUE(parse_spots(off.out).empty())
            << c.program << " seed " << c.seed << ": " << off.out;
    }
}

// The residue of the frame's spot is searched only near that frame: with the station 150 Hz away,
// whose candidates fill the first search's score map, its score map lists none, and the frame is
// still spotted once.
TEST_P(FrameBesideStation, ResidueSearchedOnlyNearTheFrame) {
    const station_case &c = GetParam();
    const std::string wav = make("cw150.wav", {"-S", "3", "-s", "-20", "-t", "4", c.kind, c.frame,
                                               "-s", "0", "-f", "1650", "-t", "0", "-M", MORSE});
    proc_result r = run_program(c.program, {"-D", wav});
    const std::vector<spot_line> found = parse_spots(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out << r.err;
    EXPECT_NEAR(found[0].freq, 1500.0, 2.0);
    const size_t residue = r.err.find("Residue: 1 spot(s) subtracted");
    ASSERT_NE(residue, std::string::npos) << r.err;
    // The candidate counts of the score-map lines before and after the residue line.
    auto counts = [](const std::string &text) {
        std::vector<int> out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find(" score map: ");
            const size_t semi = line.find("; ");
            if (at != std::string::npos && semi != std::string::npos)
                out.push_back(std::atoi(line.c_str() + semi + 2));
        }
        return out;
    };
    for (int n : counts(r.err.substr(0, residue))) EXPECT_GT(n, 20) << r.err.substr(0, residue);
    const std::vector<int> after = counts(r.err.substr(residue));
    ASSERT_FALSE(after.empty());
    for (int n : after) EXPECT_EQ(n, 0) << r.err.substr(residue);
}

// A station 20 dB above the noise's 2500 Hz level in the band, shaped, and one 35 dB above it
// 600 Hz beyond the band's edge, sharply keyed.
TEST_F(KeyedStation, NoiseWithStationsGivesNothing) {
    for (const char *program : {"ondad", "quilld"})
        for (const char *seed : {"21", "22"}) {
            const std::string wav =
                make(std::string(program) + seed + ".wav",
                     {"-S", seed, "-t", "0",    "-s", "0", "-f", "1560", "-M", MORSE,
                      "-s", "15", "-f", "2300", "-T", "0", "-W", "25",   "-M", MORSE});
            proc_result r = run_program(program, {wav});
            EXPECT_TRUE(parse_spots(r.out).empty()) << program << " seed " << seed << ": " << r.out;
        }
}

} // namespace
