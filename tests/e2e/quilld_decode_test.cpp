// quilld end to end: QUILL-S and QUILL-L recordings made by qlgen, decoded by the real
// program.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"

namespace {

// Each test has make write a recording with chosen frames, passes its path to decode, and checks
// the exit status, the raw text or the fields parse_spots reads from it. The "000000" given to the
// base class is the stamp that opens the expected spot lines.
class QuilldDecode : public DecodeTest {
  protected:
    QuilldDecode() : DecodeTest("quilld", "000000") {}
    // A short and a long frame at different carriers and times.
    std::string both_frames() {
        // The -18 is given once and holds for both frames; a call alone yields a QUILL S spot, a
        // call with a locator a QUILL L one.
        return make("both.wav", {"-l", "90", "-S", "5", "-s", "-18", "-f", "1450", "-Q", "K9QQQ",
                                 "-f", "1550", "-t", "20", "-Q", "W9QXQ,JO22AB"});
    }
};

TEST_F(QuilldDecode, ShortAndLongFramesDecodeWithCallsignAndLocator) {
    proc_result r = decode({}, both_frames());
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so an extra spot or a changed order fails too.
    EXPECT_EQ(r.out, "000000 -18  1.0 1450 QUILL S : K9QQQ\n"
                     "000000 -18 20.0 1550 QUILL L : W9QXQ JO22AB\n");
}

TEST_F(QuilldDecode, FrameSelectionFindsOnlyTheAskedKind) {
    const std::string wav = both_frames();
    auto short_only = parse_spots(decode({"-p", "qls"}, wav).out);
    // ASSERT stops the test here, since indexing an empty vector below would be undefined.
    ASSERT_EQ(short_only.size(), 1u);
    EXPECT_EQ(short_only[0].sub, "S");
    auto long_only = parse_spots(decode({"-p", "qll"}, wav).out);
    ASSERT_EQ(long_only.size(), 1u);
    EXPECT_EQ(long_only[0].locator, "JO22AB");
}

TEST_F(QuilldDecode, KnownOnlyFilters) {
    const std::string wav = both_frames();
    // The call is given in lower case and must still match W9QXQ.
    auto spots = parse_spots(decode({"-c", "w9qxq", "-k"}, wav).out);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots[0].call, "W9QXQ");
}

TEST_F(QuilldDecode, WeakFrameFoundByOrderedStatisticsIsRefusedAboveItsMargin) {
    const std::string wav = make("weak.wav", {"-S", "3", "-s", "-24.5", "-Q", "K9QQQ"});
    proc_result found = decode({"-D", "-p", "qls"}, wav);
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.err.find(": K9QQQ  (OSD, "), std::string::npos) << found.err;
    // Same recording, so only the -G value can turn the spot found above into a refusal.
    proc_result refused = decode({"-D", "-p", "qls", "-G", "1000"}, wav);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("valid CRC but OSD codeword not distinct (noise)"),
              std::string::npos)
        << refused.err;
}

TEST_F(QuilldDecode, WidebandIqCaptureDecodesBothKinds) {
    const std::string wav =
        make("iq.wav", {"-i", "-r", "24000", "-S", "8", "-s", "-14", "-f", "-2000", "-Q", "K9QQQ",
                        "-f", "3000", "-t", "10", "-Q", "W9QXQ,JO22"});
    proc_result r = decode({"-i", "-t", "5000"}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 2u) << r.out;
    // I/Q carriers print signed with one decimal; searching for each line leaves their order open.
    EXPECT_NE(r.out.find("  -2000.0 QUILL S : K9QQQ\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  +3000.0 QUILL L : W9QXQ JO22\n"), std::string::npos) << r.out;
}

TEST_F(QuilldDecode, NoiseGivesNoSpot) {
    std::vector<std::future<std::string>> runs;
    for (int seed = 1; seed <= 20; seed++) {
        const std::string wav =
            make("noise" + std::to_string(seed) + ".wav", {"-S", std::to_string(100 + seed)});
        // Recordings are made one after another and only the decodes overlap; wav is copied
        // because it ends with each iteration.
        runs.push_back(std::async(std::launch::async, [this, wav] { return decode({}, wav).out; }));
    }
    // get() waits for its run; index 0 is seed 101.
    for (size_t i = 0; i < runs.size(); i++) EXPECT_EQ(runs[i].get(), "") << "seed " << 101 + i;
}

} // namespace
