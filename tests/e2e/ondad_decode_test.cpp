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
    // The fixed time stamp stands in for the system time that ondad shows by default, which keeps
    // the output repeatable; the first test checks that it comes back in the spot.
    OndadDecode() : DecodeTest("ondad", "123456") {}
};

TEST_F(OndadDecode, BeaconAtMinus20dBGivesCallStartFrequencyAndSnr) {
    const std::string wav =
        make("one.wav", {"-S", "7", "-f", "1512.5", "-t", "4.25", "-s", "-20", "-O", "K9QQQ"});
    proc_result r = decode({}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    // ASSERT, not EXPECT, because the lines below index spots[0] and must not run on an empty
    // list.
    ASSERT_EQ(spots.size(), 1u) << r.out;
    EXPECT_EQ(spots[0].stamp, "123456");
    EXPECT_EQ(spots[0].mode, "OPERA");
    EXPECT_EQ(spots[0].sub, "05");
    EXPECT_EQ(spots[0].call, "K9QQQ");
    EXPECT_FALSE(spots[0].deep);
    // 0.128 s is one Op05 chip, 0.256 x 0.5 s, so the start must be found to within a chip.
    EXPECT_NEAR(spots[0].dt, 4.25, 0.128);
    EXPECT_NEAR(spots[0].freq, 1512.5, 1.0);
    // Average power over the frame, the default. With -C the figure would be about 3 dB higher,
    // more than the tolerance of 2.
    EXPECT_NEAR(spots[0].snr, -20, 2.0);
}

TEST_F(OndadDecode, TwoBeaconsAreSortedByStart) {
    // The beacon that starts later is given first, so output in the order of generation would fail
    // the test. The -f, -t and -s before each -O describe that beacon. The second frame ends near
    // 40 + 30.6 = 70.6 s, inside the 90 s recording.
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
    // The drift of 12 Hz/min lies beyond the default limit of about 7.7 Hz/min in Op05 and within
    // the 15 given here.
    proc_result r = decode({"-r", "15"}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 1u) << r.out;
    EXPECT_EQ(spots[0].call, "F9QXQ");
    // The carrier moves about 6 Hz during the 30.6 s frame. At 12 Hz/min a tolerance of 1 Hz is 5
    // s of drift, so the printed frequency must belong to nearly the same instant of the frame as
    // the generated one.
    EXPECT_NEAR(spots[0].freq, 1500, 1.0);
}

TEST_F(OndadDecode, FrameStartingBeforeTheRecordingDecodesWithinTheEdgeFraction) {
    // The first 3 s are cut off, about 23 of the 239 chips, so a tenth of the frame is lost. The
    // start is still counted from the beginning of the file and comes out negative.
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
    // The frames run from 2 to 32.6 s and from 50 to 80.6 s. A bare number is the upper limit and
    // a number with a trailing colon the lower one: "-d 10" keeps the start at 2 s, "-e 60:" the
    // end at 80.6 s, and "-d 10:20" lies between the two starts and keeps neither.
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
        // A window that leaves no frame ends like a recording without a signal, with status 1.
        EXPECT_EQ(r.status, c.calls.empty() ? 1 : 0);
    }
}

TEST_F(OndadDecode, DeepSearchFindsAListedCallTooWeakForBlindDecoding) {
    const std::string wav = make("weak.wav", {"-S", "11", "-s", "-25.5", "-O", "K9XQX"});
    proc_result blind = decode({}, wav);
    // Shows that the level is below the blind decoder's reach; otherwise the hit in the second run
    // could not be credited to the list.
    EXPECT_EQ(parse_spots(blind.out).size(), 0u) << blind.out;
    proc_result deep = decode({"-c", "W9QQQ,K9XQX,G9XXQ"}, wav);
    ASSERT_EQ(deep.status, 0) << deep.err;
    auto spots = parse_spots(deep.out);
    ASSERT_EQ(spots.size(), 1u) << deep.out;
    EXPECT_EQ(spots[0].call, "K9XQX");
    EXPECT_TRUE(spots[0].deep);
    // Checks the printed line itself: the star that marks a deep hit must come last, after the
    // callsign.
    EXPECT_NE(deep.out.find(" : K9XQX *\n"), std::string::npos) << deep.out;
}

TEST_F(OndadDecode, KnownOnlyDropsUnlistedCalls) {
    const std::string wav = make("k.wav", {"-S", "2", "-s", "-14", "-O", "G9QQQ"});
    EXPECT_EQ(parse_spots(decode({"-c", "G9QQQ", "-k"}, wav).out).size(), 1u);
    // With -N the list serves only as the filter for -k. The frame is strong enough to decode
    // blind, so the empty result comes from dropping G9QQQ, not from failing to find it.
    proc_result r = decode({"-c", "W9QQQ", "-N", "-k"}, wav);
    EXPECT_EQ(parse_spots(r.out).size(), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_F(OndadDecode, WidebandCaptureWithThreeBeaconsGivesThreeIqSpots) {
    // Frequencies are relative to the I/Q center. The starts rise in the same order as the
    // frequencies, so sorting by start puts -1000 Hz first and +1000 Hz last.
    const std::string wav = make("iq.wav", {"-i",    "-r", "24000", "-S", "6", "-s", "-12",  "-f",
                                            "-1000", "-O", "K9QQX", "-f", "0", "-t", "3",    "-O",
                                            "W9XXX", "-f", "1000",  "-t", "5", "-O", "G9XQX"});
    // A tolerance above 1000 Hz selects the wideband scan.
    proc_result r = decode({"-i", "-t", "5000"}, wav);
    ASSERT_EQ(r.status, 0) << r.err;
    auto spots = parse_spots(r.out);
    ASSERT_EQ(spots.size(), 3u) << r.out;
    EXPECT_EQ(spots[0].call, "K9QQX");
    EXPECT_NEAR(spots[0].freq, -1000, 1.0);
    // I/Q offsets are printed with their sign, plus included, and one decimal, as the raw text
    // here and below shows.
    EXPECT_NE(r.out.find("  -1000.0 OPERA 05 : K9QQX\n"), std::string::npos) << r.out;
    EXPECT_NEAR(spots[2].freq, 1000, 1.0);
    EXPECT_NE(r.out.find("  +1000.0 OPERA 05 : G9XQX\n"), std::string::npos) << r.out;
}

TEST_F(OndadDecode, NoiseGivesNoSpotBlindOrDeep) {
    // The ten listed calls make each run do a deep search as well as a blind one. At the default
    // of 1e-4 false alarms per run, 20 runs expect about 0.002 in all.
    const std::string calls = "K9QQQ,W9QQQ,G9QQQ,F9QQQ,N9QQQ,K9XXX,W9XXX,G9XXX,F9XXX,N9XXX";
    std::vector<std::future<std::string>> runs;
    for (int seed = 1; seed <= 20; seed++) {
        const std::string wav =
            make("noise" + std::to_string(seed) + ".wav", {"-S", std::to_string(seed)});
        // The recordings are made one after another and only the decodes run in parallel. wav is
        // captured by value because the loop variable is gone before the thread ends. Using this
        // is sound because get() below waits for each run, and the futures' destructors would wait
        // too.
        runs.push_back(std::async(std::launch::async, [this, wav, calls] {
            return decode({"-c", calls}, wav).out;
        }));
    }
    for (size_t i = 0; i < runs.size(); i++) EXPECT_EQ(runs[i].get(), "") << "seed " << i + 1;
}

// Seed 729 at -22 dB: the pooled list also holds the valid field K8HHS, 18.7 noise units
// behind F5ABC (it is F5ABC's closest CRC twin). A field that far behind rivals nothing under
// the default margin of 10; a margin above 18.7 rejects the frame, and no other spot comes out.
TEST_F(OndadDecode, ValidFieldFarBehindTheAcceptedFrameIsNoAmbiguity) {
    const std::string wav =
        make("far.wav", {"-S", "729", "-s", "-22", "-f", "1573", "-t", "2", "-O", "F5ABC"});
    // 18 and 19 enclose the measured distance of 18.7, so the test also fails if that distance
    // drifts across either value.
    const struct {
        const char *margin;
        bool decodes;
    } cases[] = {{"10", true}, {"18", true}, {"19", false}};
    for (const auto &c : cases) {
        proc_result r = decode({"-M", c.margin, "-D"}, wav);
        auto spots = parse_spots(r.out);
        // Holds for both outcomes: at margin 19 the frame must fall to the twin rule, not to the
        // ambiguity rule.
        EXPECT_EQ(r.err.find("ambiguous"), std::string::npos) << c.margin << "\n" << r.err;
        if (c.decodes) {
            ASSERT_EQ(spots.size(), 1u) << c.margin << "\n" << r.out;
            EXPECT_EQ(spots[0].call, "F5ABC");
            EXPECT_NEAR(spots[0].freq, 1573, 1.0);
        } else {
            EXPECT_TRUE(spots.empty()) << c.margin << "\n" << r.out;
            // The double space before K8HHS is part of the printed line and must match.
            EXPECT_NE(r.err.find("F5ABC rejected, CRC twin  K8HHS only 18.7 behind"),
                      std::string::npos)
                << r.err;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of shadow memory: no address-space limit there.
constexpr size_t ADDRESS_SPACE = 0;
#else
// 512 MiB. A value of zero makes run_bounded start the program without a limit.
constexpr size_t ADDRESS_SPACE = size_t{512} << 20;
#endif

// Under the limit an allocation that grows with a header field or an option value fails in the
// child process instead of exhausting the machine. Callers give the complete argument list,
// including -T and the recording.
proc_result run_bounded(const std::string &program, const std::vector<std::string> &args) {
    return ADDRESS_SPACE ? run_program_limited(program, args, ADDRESS_SPACE)
                         : run_program(program, args);
}

// An 816 kB recording whose header says 8 Hz would need a baseband 62 times its size and a
// resampled copy 1500 times: both programs refuse it at once, in their failure lines.
TEST_F(OndadDecode, RecordingAtEightHertzIsRefusedWithoutGrowingTheWork) {
    // 8 Hz x 51000 s = 408000 samples, the count in ondad's message. A copy 1500 times as long
    // would have 612 million samples, more than the limit even at one byte each.
    const std::string wav = make("slow.wav", {"-r", "8", "-l", "51000"});
    proc_result r = run_bounded("ondad", {"-T", "123456", "-D", wav});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ondad: 408000 samples at 8 Hz refused: a 500 Hz baseband would take"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("could not be processed"), std::string::npos) << r.err;
    r = run_bounded("lirad", {"-T", "123456", wav});
    EXPECT_EQ(r.status, 1);
    // Run without -D, so the failure line must be the whole of stderr.
    EXPECT_EQ(r.err, "lirad: resampling failed\n");
}

// A spread width past the search band is cut to the band (200 Hz here), so a width of 1 kHz
// or 3 MHz costs what the band costs and the carrier comes out within half of it.
TEST_F(OndadDecode, SpreadWiderThanTheBandIsClampedToIt) {
    const std::string wav =
        make("spread.wav", {"-S", "3", "-l", "90", "-s", "0", "-f", "1520", "-O", "K9QQQ"});
    const struct {
        const char *width, *line;
    } cases[] = {
        {"1000", "Spread mode: width 1000.0 Hz clamped to the search band, 200.0 Hz"},
        {"3e6", "Spread mode: width 3000000.0 Hz clamped to the search band, 200.0 Hz"},
    };
    for (const auto &c : cases) {
        const char *width = c.width;
        // -t 100 makes the band 1400 to 1600 Hz, the 200 Hz in the expected lines. Those lines are
        // diagnostics and need -D.
        proc_result r = run_bounded("ondad", {"-T", "123456", "-t", "100", "-w", width, "-D", wav});
        ASSERT_EQ(r.status, 0) << width << "\n" << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        auto spots = parse_spots(r.out);
        ASSERT_EQ(spots.size(), 1u) << width << "\n" << r.out;
        EXPECT_EQ(spots[0].call, "K9QQQ");
        // Together with the two band limits below, this accepts 1420 to 1600 Hz.
        EXPECT_NEAR(spots[0].freq, 1520, 100) << width;
        EXPECT_GE(spots[0].freq, 1400);
        EXPECT_LE(spots[0].freq, 1600);
    }
}

} // namespace
