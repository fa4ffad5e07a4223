// ondad end to end: recordings made by qlgen with known callsign, start, carrier, drift
// and SNR, decoded by the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"

namespace {

class OndadDecode : public DecodeTest {
  protected:
    OndadDecode() : DecodeTest("ondad", "123456") {}
};

TEST_F(OndadDecode, BeaconAtMinus20dBGivesCallStartFrequencyAndSnr) {
    const std::string wav =
        make("one.wav", {"-S", "7", "-f", "1512.5", "-t", "4.25", "-s", "-20", "-O", "K9QQQ"});
    proc_result r = decode({}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out;
    EXPECT_EQ(spots[0].stamp, "123456");
    EXPECT_EQ(spots[0].mode, "OPERA");
    EXPECT_EQ(spots[0].sub, "05");
    EXPECT_EQ(spots[0].call, "K9QQQ");
    EXPECT_FALSE(spots[0].deep);
    EXPECT_NEAR(spots[0].dt, 4.25, 0.128);
    EXPECT_NEAR(spots[0].freq, 1512.5, 1.0);
    EXPECT_NEAR(spots[0].snr, -20, 2.0);
}

TEST_F(OndadDecode, TwoBeaconsAreSortedByStart) {
    const std::string wav =
        make("two.wav", {"-l", "90",    "-S", "3",    "-f", "1580", "-t", "40",  "-s", "-16",
                         "-O", "W9XQQ", "-f", "1420", "-t", "2",    "-s", "-16", "-O", "G9QQX"});
    proc_result r = decode({}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 2u) << r.out;
    EXPECT_EQ(spots[0].call, "G9QQX");
    EXPECT_NEAR(spots[0].freq, 1420, 1.0);
    EXPECT_EQ(spots[1].call, "W9XQQ");
    EXPECT_NEAR(spots[1].dt, 40, 0.128);
}

TEST_F(OndadDecode, DriftingBeaconNeedsTheWiderDriftSearch) {
    const std::string wav = make("drift.wav", {"-S", "5", "-d", "12", "-s", "-16", "-O", "F9QXQ"});
    proc_result r = decode({"-r", "15"}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out;
    EXPECT_EQ(spots[0].call, "F9QXQ");
    EXPECT_NEAR(spots[0].freq, 1500, 1.0);
}

TEST_F(OndadDecode, FrameStartingBeforeTheRecordingDecodesWithinTheEdgeFraction) {
    const std::string wav = make("edge.wav", {"-S", "9", "-t", "-3", "-s", "-14", "-O", "N9QQQ"});
    proc_result r = decode({}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out;
    EXPECT_EQ(spots[0].call, "N9QQQ");
    EXPECT_NEAR(spots[0].dt, -3, 0.128);
}

TEST_F(OndadDecode, StartAndEndWindowsSelectFrames) {
    const std::string wav =
        make("win.wav", {"-l", "90",    "-S", "4",    "-f", "1450", "-t", "2",   "-s", "-14",
                         "-O", "K9QXX", "-f", "1550", "-t", "50",   "-s", "-14", "-O", "W9QXX"});
    struct {
        std::vector<std::string> args;
        std::vector<std::string> calls;
    } cases[] = {
        {{"-d", "10"}, {"K9QXX"}},  {{"-d", "30:"}, {"W9QXX"}}, {{"-e", "40"}, {"K9QXX"}},
        {{"-e", "60:"}, {"W9QXX"}}, {{"-d", "10:20"}, {}},
    };
    for (const auto &c : cases) {
        proc_result r = decode(c.args, wav);
        auto spots = parse_spots(r.out);
        std::vector<std::string> calls;
        for (const auto &s : spots) calls.push_back(s.call);
        EXPECT_EQ(calls, c.calls) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_EQ(r.status, c.calls.empty() ? 1 : 0);
    }
}

TEST_F(OndadDecode, DeepSearchFindsAListedCallTooWeakForBlindDecoding) {
    const std::string wav = make("weak.wav", {"-S", "11", "-s", "-25.5", "-O", "K9XQX"});
    proc_result blind = decode({}, wav);
    EXPECT_EQ(parse_spots(blind.out).size(), 0u) << blind.out;
    proc_result deep = decode({"-c", "W9QQQ,K9XQX,G9XXQ"}, wav);
    ASSERT_EQ(deep.status, 0) << deep.err;
    auto spots = parse_spots(deep.out);
    ASSERT_EQ(spots.size(), 1u) << deep.out;
    EXPECT_EQ(spots[0].call, "K9XQX");
    EXPECT_TRUE(spots[0].deep);
    EXPECT_NE(deep.out.find(" : K9XQX *\n"), std::string::npos) << deep.out;
}

TEST_F(OndadDecode, KnownOnlyDropsUnlistedCalls) {
    const std::string wav = make("k.wav", {"-S", "2", "-s", "-14", "-O", "G9QQQ"});
    EXPECT_EQ(parse_spots(decode({"-c", "G9QQQ", "-k"}, wav).out).size(), 1u);
    proc_result r = decode({"-c", "W9QQQ", "-N", "-k"}, wav);
    EXPECT_EQ(parse_spots(r.out).size(), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_F(OndadDecode, WidebandCaptureWithThreeBeaconsGivesThreeIqSpots) {
    const std::string wav = make("iq.wav", {"-i",    "-r", "24000", "-S", "6", "-s", "-12",  "-f",
                                            "-1000", "-O", "K9QQX", "-f", "0", "-t", "3",    "-O",
                                            "W9XXX", "-f", "1000",  "-t", "5", "-O", "G9XQX"});
    proc_result r = decode({"-i", "-t", "5000"}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 3u) << r.out;
    EXPECT_EQ(spots[0].call, "K9QQX");
    EXPECT_NEAR(spots[0].freq, -1000, 1.0);
    EXPECT_NE(r.out.find("  -1000.0 OPERA 05 : K9QQX\n"), std::string::npos) << r.out;
    EXPECT_NEAR(spots[2].freq, 1000, 1.0);
    EXPECT_NE(r.out.find("  +1000.0 OPERA 05 : G9XQX\n"), std::string::npos) << r.out;
}

TEST_F(OndadDecode, NoiseGivesNoSpotBlindOrDeep) {
    const std::string calls = "K9QQQ,W9QQQ,G9QQQ,F9QQQ,N9QQQ,K9XXX,W9XXX,G9XXX,F9XXX,N9XXX";
    std::vector<std::future<std::string>> runs;
    for (int seed = 1; seed <= 20; seed++) {
        const std::string wav =
            make("noise" + std::to_string(seed) + ".wav", {"-S", std::to_string(seed)});
        runs.push_back(std::async(std::launch::async, [this, wav, calls] {
            return decode({"-c", calls}, wav).out;
        }));
    }
    for (size_t i = 0; i < runs.size(); i++) EXPECT_EQ(runs[i].get(), "") << "seed " << i + 1;
}

} // namespace
