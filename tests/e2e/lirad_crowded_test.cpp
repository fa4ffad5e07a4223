// lirad and the PI4 host decoder on a crowded band: two beacons 15 Hz apart, the second 6 dB
// stronger and overlapping the first, are both decoded, each once, on every route (audio, I/Q
// scan, host), the weaker only from the residue of the stronger; a strong beacon alone still
// gives one spot; and a beacon under a keyed Morse station in its band decodes, the station on
// one of its tones or beside one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/wavread.h"
#include "pi4/pi4pipe.h"
#include "tests/e2e/decode_fixture.h"
#include "tests/e2e/lirad_lines.h"

namespace {

class LiradCrowded : public DecodeTest {
  protected:
    LiradCrowded() : DecodeTest("lirad", "000000") {}
    void TearDown() override {
        unsetenv("QL_SUBTRACT");
        DecodeTest::TearDown();
    }
};

// The host decoder's spots of an audio recording, as lines: message, DT and carrier.
std::vector<lirad_line> host_spots(const std::string &path) {
    wav_stream ws;
    EXPECT_EQ(wav_open(path.c_str(), &ws), 0);
    wav_audio a{};
    EXPECT_EQ(wav_read_all(&ws, &a), 0);
    wav_close(&ws);
    ql_params p;
    ql_params_default(&p);
    ql_spot spots[8];
    const int n = ql_pi4_decode(a.samples, static_cast<int>(a.count), a.rate, &p, spots, 8);
    wav_free(&a);
    std::vector<lirad_line> lines;
    for (int k = 0; k < n; k++)
        lines.push_back({"", spots[k].call, "", spots[k].snr, spots[k].dt, spots[k].freq});
    return lines;
}

struct route {
    const char *what;
    std::vector<std::string> recording; // qlgen options before the beacons
    std::vector<std::string> decoder;   // lirad options; empty with host
    bool host;
    double weak_hz, strong_hz;
};

void PrintTo(const route &r, std::ostream *os) {
    *os << r.what;
}

class BeaconPair : public LiradCrowded, public ::testing::WithParamInterface<route> {
  protected:
    std::vector<lirad_line> spots(const std::string &wav) {
        const route &r = GetParam();
        if (r.host) return host_spots(wav);
        proc_result p = decode(r.decoder, wav);
        return parse_lirad(p.out);
    }
};

// The weaker at -18 dB from 1 s, the stronger at -12 dB from 1.5 s: the stronger first, from the
// first search, then the weaker from the residue, each at its own start and carrier; with
// QL_SUBTRACT=off the weaker stays hidden.
TEST_P(BeaconPair, BothDecodedEachOnce) {
    const route &r = GetParam();
    std::vector<std::string> args = r.recording;
    args.insert(args.end(),
                {"-S", "3", "-s", "-18", "-t", "1", "-f", std::to_string(r.weak_hz), "-P", "DL1ABC",
                 "-s", "-14", "-t", "1.5", "-f", std::to_string(r.strong_hz), "-P", "G4XYZ"});
    const std::string wav = make("pair.wav", args);
    const std::vector<lirad_line> both = spots(wav);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].message, "G4XYZ");
    EXPECT_NEAR(both[0].dt, 1.5, 0.05);
    EXPECT_NEAR(both[0].carrier, r.strong_hz, 3.0);
    EXPECT_EQ(both[1].message, "DL1ABC");
    EXPECT_NEAR(both[1].dt, 1.0, 0.05);
    EXPECT_NEAR(both[1].carrier, r.weak_hz, 3.0);

    ASSERT_EQ(setenv("QL_SUBTRACT", "off", 1), 0);
    const std::vector<lirad_line> one = spots(wav);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].message, "G4XYZ");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, BeaconPair,
    ::testing::Values(
        route{"audio", {}, {}, false, 800, 815},
        route{"I/Q scan", {"-i"}, {"-i", "-s", "-f", "300", "-t", "500"}, false, 300, 285},
        route{"host", {}, {}, true, 800, 785}));

// One beacon, two cycles of it, from just above the threshold to far above it: each cycle is
// spotted exactly once although the search did run on the residue. At 6 Hz a minute the rebuild
// follows the drift; at 30 Hz a minute what it leaves of the beacon still decodes there.
TEST_F(LiradCrowded, OneStrongBeaconGivesOneSpot) {
    for (const char *drift : {"6", "30"})
        for (const char *snr : {"-18", "5", "25"}) {
            const std::string wav = make(std::string("one") + drift + snr + ".wav",
                                         {"-S", "5", "-s", snr, "-t", "1.2", "-f", "810", "-d",
                                          drift, "-N", "2", "-P", "K1ABC"});
            proc_result r = decode({"-D"}, wav);
            const std::vector<lirad_line> found = parse_lirad(r.out);
            ASSERT_EQ(found.size(), 2u) << snr << " dB, " << drift << " Hz/min: " << r.out;
            EXPECT_EQ(found[0].message, "K1ABC");
            EXPECT_EQ(found[1].message, "K1ABC");
            EXPECT_NE(r.err.find("Residue: 2 spot(s) subtracted, searched again"),
                      std::string::npos)
                << r.err;
        }
}

// A Morse station keyed 20 dB above the beacon for the whole recording, on tone 0 (682.8 Hz),
// 7 Hz above it, and on tone 1 (917.2 Hz): the beacon decodes at its own start and carrier.
TEST_F(LiradCrowded, BeaconUnderKeyedStationDecodes) {
    for (const char *station_hz : {"683", "690", "917"}) {
        const std::string wav =
            make(std::string("keyed") + station_hz + ".wav",
                 {"-S", "3",        "-s",    "-16", "-t",
                  "1",  "-P",       "K1ABC", "-s",  "4",
                  "-f", station_hz, "-t",    "0",   "-W",
                  "20", "-T",       "5",     "-M",  "CQ CQ TEST DE G4XYZ G4XYZ K"});
        const std::vector<lirad_line> found = parse_lirad(decode({}, wav).out);
        ASSERT_EQ(found.size(), 1u) << "station at " << station_hz << " Hz";
        EXPECT_EQ(found[0].message, "K1ABC");
        EXPECT_NEAR(found[0].dt, 1.0, 0.05);
        EXPECT_NEAR(found[0].carrier, 800.0, 2.0);
    }
}

} // namespace
