// lirad on PI4 beacons through fading: transmissions that neither the clean nor the spread-mode
// metrics decode are found by the further decodings (the metrics weighted by the fade, the soft
// values at other scales), while a decode on white noise stays the clean one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"
#include "tests/e2e/lirad_lines.h"

namespace {

class LiradFading : public DecodeTest {
  protected:
    LiradFading() : DecodeTest("lirad", "000000") {}
};

struct faded_case {
    const char *condition;
    const char *seed;
    const char *snr_db;
    const char *decoding; // the further decoding that finds it, as -D names it
};

void PrintTo(const faded_case &c, std::ostream *os) {
    *os << c.condition << " seed " << c.seed;
}

class FadedBeacon : public LiradFading, public ::testing::WithParamInterface<faded_case> {};

// Each recording is one the chain of clean and spread-mode metrics misses (the build before the
// further decodings printed nothing for them).
TEST_P(FadedBeacon, FurtherDecodingFindsIt) {
    const faded_case &c = GetParam();
    const std::string wav = make(
        "faded.wav", {"-l", "30", "-S", c.seed, "-G", c.condition, "-s", c.snr_db, "-P", "OZ2ABC"});
    const proc_result r = decode({"-D"}, wav);
    const std::vector<lirad_line> spots = parse_lirad(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out << r.err;
    EXPECT_EQ(spots[0].message, "OZ2ABC");
    EXPECT_NEAR(spots[0].dt, 1.0, 0.05);
    EXPECT_NEAR(spots[0].carrier, 800, 2);
    EXPECT_NE(r.err.find(std::string("Spot 1: decoded from ") + c.decoding), std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, FadedBeacon,
    ::testing::Values(faded_case{"poor", "2", "-22", "the tone metrics weighted by the fade"},
                      faded_case{"poor", "24", "-22", "the tone metrics weighted by the fade"},
                      faded_case{"flutter", "8", "-21", "the spread-mode metrics"}));

// A weak beacon on white noise that the clean metrics decode is left to them.
TEST_F(LiradFading, CleanDecodeIsNotRetried) {
    const std::string wav = make("white.wav", {"-l", "30", "-S", "3", "-s", "-22", "-P", "OZ2ABC"});
    const proc_result r = decode({"-D"}, wav);
    const std::vector<lirad_line> spots = parse_lirad(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out << r.err;
    EXPECT_EQ(spots[0].message, "OZ2ABC");
    EXPECT_EQ(r.err.find("Spot 1: retried in spread mode"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Spot 1: decoded from"), std::string::npos) << r.err;
}

} // namespace
