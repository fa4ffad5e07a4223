// Two beacons of a mode 15 Hz apart, the second 6 dB stronger and overlapping the first in
// time: ondad and quilld find the stronger, take it out and find the weaker in the residue,
// each once, on every route (audio, I/Q, the wideband scan); a strong beacon alone still gives
// exactly one spot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"

namespace {

class TwoBeacons : public DecodeTest {
  protected:
    TwoBeacons() : DecodeTest("ondad", "000000") {}
    void TearDown() override {
        unsetenv("QL_SUBTRACT");
        DecodeTest::TearDown();
    }
};

struct pair_case {
    const char *what;
    const char *program;
    std::vector<std::string> decoder_args;
    std::vector<std::string> recording; // qlgen recording options
    const char *kind;                   // qlgen transmission letter
    const char *weak, *strong;          // its argument for each beacon
    double weak_hz, strong_hz;
};

void PrintTo(const pair_case &c, std::ostream *os) {
    *os << c.what;
}

class BeaconPair : public TwoBeacons, public ::testing::WithParamInterface<pair_case> {};

std::string text_of(const spot_line &s) {
    return s.locator.empty() ? s.call : s.call + "," + s.locator;
}

// The weaker at -20 dB from 4 s, the stronger at -14 dB from 2 s: both decoded, each once, at
// their own starts and carriers; with QL_SUBTRACT=off the weaker stays hidden.
TEST_P(BeaconPair, BothDecodedEachOnce) {
    const pair_case &c = GetParam();
    std::vector<std::string> args = c.recording;
    args.insert(args.end(),
                {"-S", "3", "-s", "-20", "-t", "4", "-f", std::to_string(c.weak_hz), c.kind, c.weak,
                 "-s", "-14", "-t", "2", "-f", std::to_string(c.strong_hz), c.kind, c.strong});
    std::vector<std::string> dargs = c.decoder_args;
    dargs.push_back(make("pair.wav", args));

    proc_result r = run_program(c.program, dargs);
    const std::vector<spot_line> found = parse_spots(r.out);
    ASSERT_EQ(found.size(), 2u) << r.out << r.err;
    // Sorted by start: the stronger first.
    EXPECT_EQ(text_of(found[0]), c.strong) << r.out;
    EXPECT_NEAR(found[0].dt, 2.0, 0.1);
    EXPECT_NEAR(found[0].freq, c.strong_hz, 2.0);
    EXPECT_EQ(text_of(found[1]), c.weak) << r.out;
    EXPECT_NEAR(found[1].dt, 4.0, 0.1);
    EXPECT_NEAR(found[1].freq, c.weak_hz, 2.0);

    ASSERT_EQ(setenv("QL_SUBTRACT", "off", 1), 0);
    proc_result off = run_program(c.program, dargs);
    const std::vector<spot_line> one = parse_spots(off.out);
    ASSERT_EQ(one.size(), 1u) << off.out;
    EXPECT_EQ(text_of(one[0]), c.strong);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, BeaconPair,
    ::testing::Values(
        pair_case{"OPERA audio", "ondad", {}, {}, "-O", "DL1ABC", "G4XYZ", 1500, 1515},
        pair_case{
            "OPERA I/Q", "ondad", {"-i", "-f", "300"}, {"-i"}, "-O", "DL1ABC", "G4XYZ", 300, 315},
        pair_case{
            "OPERA wideband", "ondad", {"-t", "1400"}, {}, "-O", "DL1ABC", "G4XYZ", 1500, 1485},
        pair_case{"QUILL-S", "quilld", {}, {}, "-Q", "PA3XYZ", "DL1ABC", 1500, 1515},
        pair_case{"QUILL-L", "quilld", {}, {}, "-Q", "PA3XYZ,JO22AB", "DL1ABC,JN58", 1500, 1485},
        pair_case{"QUILL-S wideband",
                  "quilld",
                  {"-t", "1400"},
                  {},
                  "-Q",
                  "PA3XYZ",
                  "DL1ABC",
                  1500,
                  1515}));

// The wideband scan keeps one hit within 30 Hz of a stronger one: a weaker beacon 25 Hz away
// has no tile of its own and is found in the stronger one's, each spotted once.
TEST_F(TwoBeacons, WidebandBeaconBesideAStrongerOneIsFoundInItsTile) {
    struct gap {
        const char *program, *kind, *weak, *strong;
        int weak_hz, strong_hz;
    } gaps[] = {{"ondad", "-O", "DL1ABC", "G4XYZ", 300, 325},
                {"quilld", "-Q", "PA3XYZ", "DL1ABC", 275, 300}};
    for (const gap &g : gaps) {
        const std::string iq = make(std::string(g.program) + "_gap.wav",
                                    {"-i", "-S", "3", "-s", "-20", "-t", "4", "-f",
                                     std::to_string(g.weak_hz), g.kind, g.weak, "-s", "-14", "-t",
                                     "2", "-f", std::to_string(g.strong_hz), g.kind, g.strong});
        proc_result r = run_program(g.program, {"-i", "-f", "0", "-t", "1400", iq});
        const std::vector<spot_line> found = parse_spots(r.out);
        ASSERT_EQ(found.size(), 2u) << g.program << ": " << r.out << r.err;
        EXPECT_EQ(found[0].call, g.strong);
        EXPECT_NEAR(found[0].freq, g.strong_hz, 2.0);
        EXPECT_EQ(found[1].call, g.weak);
        EXPECT_NEAR(found[1].freq, g.weak_hz, 2.0);
    }
}

// One beacon from just above the threshold to far above it: after its subtraction the residue
// gives nothing, so it is spotted exactly once (the search did run on the residue).
TEST_F(TwoBeacons, OneStrongBeaconGivesOneSpot) {
    struct one {
        const char *program, *kind, *text;
    } ones[] = {{"ondad", "-O", "DL1ABC"}, {"quilld", "-Q", "PA3XYZ,JO22AB"}};
    for (const one &o : ones)
        for (const char *snr : {"-18", "5", "25"}) {
            const std::string wav =
                make(std::string(o.program) + snr + ".wav",
                     {"-S", "5", "-s", snr, "-t", "3", "-f", "1490", o.kind, o.text});
            proc_result r = run_program(o.program, {"-D", wav});
            const std::vector<spot_line> found = parse_spots(r.out);
            ASSERT_EQ(found.size(), 1u) << o.program << " at " << snr << " dB: " << r.out;
            EXPECT_EQ(r.err.find("Residue: 1 spot(s) subtracted") == std::string::npos, false)
                << r.err;
        }
}

} // namespace
