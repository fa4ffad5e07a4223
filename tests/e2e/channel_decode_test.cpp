// The three decoders on recordings through qlgen's channel: beacons among static crashes
// (decoded only with the impulse blanker on), PI4 beacons and on-off-keyed frames beside a
// carrier 20 dB stronger, flutter-faded frames found by the spread-mode retry and clean frames it
// leaves alone, faded frames decoded only with level-following soft values (blind and through
// the deep search), flutter-faded frames found by the deep search of the spread-mode map, and
// noise with crashes and carriers that must give nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"

namespace {

// Recordings in a fresh folder; each test runs whichever program it needs.
class ChannelDecode : public DecodeTest {
  protected:
    ChannelDecode() : DecodeTest("lirad", "000000") {}
    void TearDown() override {
        unsetenv("QL_BLANKER");
        unsetenv("QL_SPREAD_RETRY");
        unsetenv("QL_LEVEL_WEIGHTS");
        DecodeTest::TearDown();
    }
};

// The spot lines of every program: "HHMMSS SNR DT FREQ ... : TEXT".
struct spot {
    double snr, dt, freq;
    std::string text;
};

std::vector<spot> spots_of(const std::string &out) {
    std::vector<spot> spots;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string stamp;
        spot s{};
        const size_t colon = line.find(" : ");
        if (!(w >> stamp >> s.snr >> s.dt >> s.freq) || colon == std::string::npos) continue;
        s.text = line.substr(colon + 3);
        spots.push_back(s);
    }
    return spots;
}

// Runs the program once more with an environment setting turned off: it must find nothing.
void expect_nothing_with_setting_off(const char *setting, const char *program,
                                     const std::vector<std::string> &args) {
    ASSERT_EQ(setenv(setting, "off", 1), 0);
    const proc_result off = run_program(program, args);
    unsetenv(setting);
    EXPECT_TRUE(spots_of(off.out).empty()) << off.out;
}

struct crash_case {
    const char *what;
    const char *program;
    std::vector<std::string> decoder_args;
    std::vector<std::string> beacon; // qlgen settings and transmission
    const char *text;                // expected at the start of the spot text
};

void PrintTo(const crash_case &c, std::ostream *os) {
    *os << c.what;
}

class CrashDecode : public ChannelDecode, public ::testing::WithParamInterface<crash_case> {};

// Three crashes a second, 20 to 30 dB above the noise: a beacon 6 dB above the white-noise
// threshold decodes with the blanker on and is lost with QL_BLANKER=off.
TEST_P(CrashDecode, BlankerSavesTheBeacon) {
    const crash_case &c = GetParam();
    std::vector<std::string> args = {"-n", "0.005", "-S", "3", "-x", "3"};
    args.insert(args.end(), c.beacon.begin(), c.beacon.end());
    const std::string wav = make("crashes.wav", args);
    std::vector<std::string> dargs = c.decoder_args;
    dargs.push_back(wav);

    proc_result on = run_program(c.program, dargs);
    const std::vector<spot> found = spots_of(on.out);
    ASSERT_EQ(found.size(), 1u) << on.out << on.err;
    EXPECT_EQ(found[0].text.rfind(c.text, 0), 0u) << found[0].text;

    expect_nothing_with_setting_off("QL_BLANKER", c.program, dargs);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CrashDecode,
    ::testing::Values(
        crash_case{"OPERA audio", "ondad", {}, {"-s", "-18", "-t", "5", "-O", "DL1ABC"}, "DL1ABC"},
        crash_case{"OPERA I/Q",
                   "ondad",
                   {"-i", "-f", "300"},
                   {"-i", "-s", "-18", "-t", "5", "-f", "300", "-O", "DL1ABC"},
                   "DL1ABC"},
        crash_case{
            "QUILL-S audio", "quilld", {}, {"-s", "-18", "-t", "5", "-Q", "PA3XYZ"}, "PA3XYZ"},
        crash_case{"PI4 audio", "lirad", {}, {"-s", "-18", "-P", "OZ2ABC"}, "OZ2ABC"}));

struct carrier_case {
    const char *what;
    std::vector<std::string> decoder_args;
    std::vector<std::string> recording;
    double freq_hz;
};

void PrintTo(const carrier_case &c, std::ostream *os) {
    *os << c.what;
}

class Pi4Carrier : public ChannelDecode, public ::testing::WithParamInterface<carrier_case> {};

// A steady carrier 20 dB above a -15 dB PI4 beacon, 60 Hz above its nominal carrier, across the
// whole recording: the beacon still decodes at its own start and frequency.
TEST_P(Pi4Carrier, BeaconBesideAStrongCarrierDecodes) {
    const carrier_case &c = GetParam();
    const std::string f = std::to_string(c.freq_hz), fc = std::to_string(c.freq_hz + 60);
    std::vector<std::string> args = c.recording;
    args.insert(args.end(), {"-l", "60", "-S", "4", "-s", "-15", "-f", f, "-P", "OZ2ABC", "-s", "5",
                             "-f", fc, "-t", "0", "-U", "0"});
    std::vector<std::string> dargs = c.decoder_args;
    dargs.push_back(make("carrier.wav", args));
    proc_result r = run_program("lirad", dargs);
    const std::vector<spot> found = spots_of(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out << r.err;
    EXPECT_EQ(found[0].text, "OZ2ABC");
    EXPECT_NEAR(found[0].dt, 1.0, 0.05);
    EXPECT_NEAR(found[0].freq, c.freq_hz, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Pi4Carrier,
                         ::testing::Values(carrier_case{"audio", {}, {}, 800.0},
                                           carrier_case{
                                               "I/Q", {"-i", "-f", "1000"}, {"-i"}, 1000.0}));

struct ook_carrier_case {
    const char *what;
    const char *program;
    std::vector<std::string> decoder_args;
    std::vector<std::string> frame; // qlgen transmission
    const char *carrier_hz;
    const char *text;
};

void PrintTo(const ook_carrier_case &c, std::ostream *os) {
    *os << c.what;
}

class OokCarrier : public ChannelDecode, public ::testing::WithParamInterface<ook_carrier_case> {};

// A steady carrier 20 dB above a -20 dB on-off-keyed frame at 1500 Hz, 60 Hz beside it for the
// whole recording: the frame decodes at its own start and frequency (within a bin) instead of
// the carrier taking every candidate.
TEST_P(OokCarrier, FrameBesideAStrongCarrierDecodes) {
    const ook_carrier_case &c = GetParam();
    std::vector<std::string> args = {"-S", "5", "-s", "-20", "-t", "5"};
    args.insert(args.end(), c.frame.begin(), c.frame.end());
    args.insert(args.end(), {"-s", "0", "-f", c.carrier_hz, "-t", "0", "-U", "0"});
    std::vector<std::string> dargs = c.decoder_args;
    dargs.push_back(make("carrier.wav", args));
    proc_result r = run_program(c.program, dargs);
    const std::vector<spot> found = spots_of(r.out);
    ASSERT_EQ(found.size(), 1u) << r.out << r.err;
    EXPECT_EQ(found[0].text.rfind(c.text, 0), 0u) << found[0].text;
    EXPECT_NEAR(found[0].dt, 5.0, 0.1);
    EXPECT_NEAR(found[0].freq, 1500.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OokCarrier,
    ::testing::Values(
        ook_carrier_case{"OPERA blind", "ondad", {}, {"-O", "PA3XYZ"}, "1560", "PA3XYZ"},
        ook_carrier_case{"OPERA, carrier below", "ondad", {}, {"-O", "PA3XYZ"}, "1440", "PA3XYZ"},
        ook_carrier_case{"QUILL-S", "quilld", {}, {"-Q", "PA3XYZ"}, "1560", "PA3XYZ"},
        ook_carrier_case{"QUILL-L", "quilld", {}, {"-Q", "PA3XYZ,JO22"}, "1440", "PA3XYZ JO22"}));

// Noise with three crashes a second, a steady carrier and a keyed one in each program's band:
// no program reports anything.
TEST_F(ChannelDecode, NoiseWithCrashesAndCarriersGivesNothing) {
    struct run {
        const char *program;
        std::vector<std::string> carriers;
        std::vector<std::string> decoder_args;
    } runs[] = {
        {"ondad", {"-f", "1530", "-U", "0", "-f", "1440", "-c", "0.5", "-U", "0.512"}, {}},
        // The deep searches of the clean and the spread-mode map with ten callsigns.
        {"ondad",
         {"-f", "1530", "-U", "0", "-f", "1440", "-c", "0.5", "-U", "0.512"},
         {"-c", "DL1ABC,K1ABC,G4XYZ,PA3XYZ,OZ2ABC,F5ABC,IK2ABC,SM5ABC,JA1ABC,VK2ABC"}},
        {"quilld", {"-f", "1530", "-U", "0", "-f", "1440", "-c", "0.5", "-U", "0.128"}, {}},
        {"lirad", {"-f", "860", "-U", "0", "-f", "1030", "-U", "0.5"}, {}},
    };
    for (const run &p : runs)
        for (const char *seed : {"11", "12"}) {
            std::vector<std::string> args = {"-n", "0.005", "-S", seed, "-x", "3", "-s", "0"};
            args.insert(args.end(), p.carriers.begin(), p.carriers.end());
            const std::string wav = make(std::string(p.program) + seed + ".wav", args);
            std::vector<std::string> decode = p.decoder_args;
            decode.push_back(wav);
            proc_result r = run_program(p.program, decode);
            EXPECT_TRUE(spots_of(r.out).empty()) << p.program << " seed " << seed << ": " << r.out;
        }
}

struct flutter_case {
    const char *what;
    const char *program;
    const char *snr_db;
    std::vector<std::string> frame; // qlgen transmission
    const char *text;
};

void PrintTo(const flutter_case &c, std::ostream *os) {
    *os << c.what;
}

class FlutterRetry : public ChannelDecode, public ::testing::WithParamInterface<flutter_case> {};

// Two-path flutter (0.5 ms, 10 Hz) smears a frame over several bins: the clean-carrier decode
// misses it (QL_SPREAD_RETRY=off) and the spread-mode retry of its candidate (OPERA, QUILL) or
// of its metrics (PI4, a widened tone window) finds it.
TEST_P(FlutterRetry, SpreadRetryFindsTheFrame) {
    const flutter_case &c = GetParam();
    std::vector<std::string> args = {"-S", "1", "-G", "flutter", "-s", c.snr_db};
    args.insert(args.end(), c.frame.begin(), c.frame.end());
    const std::string wav = make("flutter.wav", args);

    proc_result on = run_program(c.program, {"-T", "000000", wav});
    const std::vector<spot> found = spots_of(on.out);
    ASSERT_EQ(found.size(), 1u) << on.out << on.err;
    EXPECT_EQ(found[0].text, c.text);

    expect_nothing_with_setting_off("QL_SPREAD_RETRY", c.program, {"-T", "000000", wav});
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FlutterRetry,
    ::testing::Values(flutter_case{"OPERA", "ondad", "-21", {"-O", "DL1ABC"}, "DL1ABC"},
                      flutter_case{"QUILL_S", "quilld", "-21", {"-Q", "PA3XYZ"}, "PA3XYZ"},
                      flutter_case{"PI4", "lirad", "-19", {"-P", "OZ2ABC"}, "OZ2ABC"}));

// PI4 frames through flutter at -21 dB, 2.5 dB under the white-noise threshold, that a tone
// window widened by one symbol-rate step on either side still missed: the spread-mode metrics,
// weighted by the spectrum measured on the frame, decode them, and -D says so in one line.
TEST_F(ChannelDecode, Pi4SpreadRetryMeasuresTheSpread) {
    const std::regex retried("Spot 1: retried in spread mode, tone energy weighted by the "
                             "signal's spectrum, ([0-9.]+) Hz wide at [-+][0-9.]+ Hz, start "
                             "[-+][0-9.]+ s\n");
    for (const char *seed : {"5", "16"}) {
        const std::string wav =
            make(std::string("flutter") + seed + ".wav",
                 {"-l", "30", "-S", seed, "-G", "flutter", "-s", "-21", "-P", "OZ2ABC"});
        proc_result on = run_program("lirad", {"-D", "-T", "000000", wav});
        const std::vector<spot> found = spots_of(on.out);
        ASSERT_EQ(found.size(), 1u) << "seed " << seed << ": " << on.out << on.err;
        EXPECT_EQ(found[0].text, "OZ2ABC");
        EXPECT_NEAR(found[0].dt, 1.0, 0.05);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(on.err, m, retried)) << on.err;
        // The 10 Hz of the flutter paths, widened by the window of one symbol.
        EXPECT_GT(std::stod(m[1]), 7.0) << on.err;
        EXPECT_LT(std::stod(m[1]), 14.0) << on.err;

        ASSERT_EQ(setenv("QL_SPREAD_RETRY", "off", 1), 0);
        proc_result off = run_program("lirad", {"-D", "-T", "000000", wav});
        unsetenv("QL_SPREAD_RETRY");
        EXPECT_TRUE(spots_of(off.out).empty()) << "seed " << seed << ": " << off.out;
        EXPECT_EQ(off.err.find("retried in spread mode"), std::string::npos) << off.err;
    }
}

// What the spread-mode retry reports is what a beacon sends, a callsign or locator message: a
// text of another kind that only the retry decodes is dropped (under -D, with a line), while
// the clean decode still prints any message.
TEST_F(ChannelDecode, Pi4SpreadRetryKeepsOnlyBeaconMessages) {
    const std::string faded = make(
        "text_flutter.wav", {"-l", "30", "-S", "2", "-G", "flutter", "-s", "-21", "-P", "TEST 73"});
    proc_result r = run_program("lirad", {"-D", "-T", "000000", faded});
    EXPECT_TRUE(spots_of(r.out).empty()) << r.out;
    EXPECT_NE(r.err.find("Spot 1: spread-mode message \"TEST 73 \" is no callsign or locator, "
                         "dropped\n"),
              std::string::npos)
        << r.err;

    const std::string clean =
        make("text.wav", {"-l", "30", "-S", "2", "-s", "-15", "-P", "TEST 73"});
    const std::vector<spot> found = spots_of(run_program("lirad", {"-T", "000000", clean}).out);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "TEST 73");
}

struct fading_case {
    const char *what;
    const char *program;
    const char *condition;
    const char *seed;
    const char *snr_db;
    std::vector<std::string> frame;
    const char *text;
};

void PrintTo(const fading_case &c, std::ostream *os) {
    *os << c.what;
}

class LevelWeights : public ChannelDecode, public ::testing::WithParamInterface<fading_case> {};

// A frame through two-path fading near the decoders' threshold, its level swinging from pair to
// pair: with the soft values weighted by the signal's level along the frame it decodes, with
// every weight 1 (QL_LEVEL_WEIGHTS=off) it does not.
TEST_P(LevelWeights, FadedFrameDecodesOnlyWithTheWeights) {
    const fading_case &c = GetParam();
    std::vector<std::string> args = {"-S", c.seed, "-G", c.condition, "-s", c.snr_db};
    args.insert(args.end(), c.frame.begin(), c.frame.end());
    const std::string wav = make("faded.wav", args);

    proc_result on = run_program(c.program, {"-T", "000000", wav});
    const std::vector<spot> found = spots_of(on.out);
    ASSERT_EQ(found.size(), 1u) << on.out << on.err;
    EXPECT_EQ(found[0].text, c.text);
    EXPECT_NEAR(found[0].dt, 1.0, 0.2);

    expect_nothing_with_setting_off("QL_LEVEL_WEIGHTS", c.program, {"-T", "000000", wav});
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LevelWeights,
    ::testing::Values(
        fading_case{"OPERA_moderate", "ondad", "moderate", "21", "-24", {"-O", "DL1ABC"}, "DL1ABC"},
        fading_case{
            "QUILL_S_moderate", "quilld", "moderate", "6", "-24", {"-Q", "PA3XYZ"}, "PA3XYZ"},
        fading_case{"QUILL_S_poor", "quilld", "poor", "4", "-24", {"-Q", "PA3XYZ"}, "PA3XYZ"}));

// ondad with these arguments gives one spot: the deep search's DL1ABC sent at 1 s and 1500 Hz,
// its carrier within freq_tol_hz.
void expect_deep_spot(const std::vector<std::string> &args, double freq_tol_hz) {
    proc_result on = run_program("ondad", args);
    const std::vector<spot> found = spots_of(on.out);
    ASSERT_EQ(found.size(), 1u) << on.out << on.err;
    EXPECT_EQ(found[0].text, "DL1ABC *");
    EXPECT_NEAR(found[0].dt, 1.0, 0.2);
    EXPECT_NEAR(found[0].freq, 1500.0, freq_tol_hz);
}

struct deep_fading_case {
    const char *condition;
    const char *seed;
};

void PrintTo(const deep_fading_case &c, std::ostream *os) {
    *os << c.condition << " seed " << c.seed;
}

class DeepLevelWeights : public ChannelDecode,
                         public ::testing::WithParamInterface<deep_fading_case> {};

// A frame through two-path fading at -25 dB, 0.8 dB under the deep search's white-noise 50 %
// point: blind decoding misses it, and the deep search finds it only with the strong pairs of
// its fades bounded in the matched filter (with QL_LEVEL_WEIGHTS=off they are not).
TEST_P(DeepLevelWeights, FadedFrameFoundOnlyWithBoundedDifferences) {
    const deep_fading_case &c = GetParam();
    const std::string wav =
        make("faded.wav", {"-S", c.seed, "-G", c.condition, "-s", "-25", "-O", "DL1ABC"});
    const std::vector<std::string> deep = {"-T", "000000", "-c", "DL1ABC,K1ABC,G4XYZ", wav};

    expect_deep_spot(deep, 2.0);

    EXPECT_TRUE(spots_of(run_program("ondad", {"-T", "000000", wav}).out).empty());
    expect_nothing_with_setting_off("QL_LEVEL_WEIGHTS", "ondad", deep);
}

INSTANTIATE_TEST_SUITE_P(Channels, DeepLevelWeights,
                         ::testing::Values(deep_fading_case{"moderate", "2"},
                                           deep_fading_case{"poor", "1"}));

class SpreadDeepSearch : public ChannelDecode,
                         public ::testing::WithParamInterface<const char *> {};

// A frame through flutter at -24 dB, 2.3 dB above the deep search's white-noise 50 % point: the
// 10 Hz spread leaves too little in any one bin of the clean map for the clean deep search and
// for blind decoding, and the deep search of the spread-mode map, run for the listed callsigns
// the clean one did not find, finds it (with QL_SPREAD_RETRY=off it does not run).
TEST_P(SpreadDeepSearch, FlutterFrameFoundInTheSpreadModeMap) {
    const std::string wav =
        make("flutter.wav", {"-S", GetParam(), "-G", "flutter", "-s", "-24", "-O", "DL1ABC"});
    const std::vector<std::string> deep = {"-T", "000000", "-c", "DL1ABC,K1ABC,G4XYZ", wav};

    expect_deep_spot(deep, 8.0);

    std::vector<std::string> diag = deep;
    diag.insert(diag.begin(), "-D");
    const std::string err = run_program("ondad", diag).err;
    const size_t spread = err.find("Spread-mode deep search: 3 known callsign(s)");
    ASSERT_NE(spread, std::string::npos) << err;
    EXPECT_NE(err.find("Deep hit DL1ABC: Z=", spread), std::string::npos) << err;

    EXPECT_TRUE(spots_of(run_program("ondad", {"-T", "000000", wav}).out).empty());
    expect_nothing_with_setting_off("QL_SPREAD_RETRY", "ondad", deep);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SpreadDeepSearch, ::testing::Values("8", "14"));

struct strong_flutter_case {
    const char *seed;
    const char *snr_db;
};

void PrintTo(const strong_flutter_case &c, std::ostream *os) {
    *os << "seed " << c.seed << " at " << c.snr_db << " dB";
}

class SpreadDeepCopies : public ChannelDecode,
                         public ::testing::WithParamInterface<strong_flutter_case> {};

// A strong flutter frame of G9QQQ leaks its pattern into the spread-mode map beyond the sinc
// envelope of a clean frame, and its level read on the clean carrier falls short of its power:
// the spread-mode deep search finds G2ZVJ, its closest CRC twin, 30 to 90 Hz away, and each of
// those hits must be a copy of it.
TEST_P(SpreadDeepCopies, StrongFlutterFrameGivesOnlyCopiesInTheSpreadModeMap) {
    const strong_flutter_case &c = GetParam();
    const std::string wav =
        make("strong.wav", {"-S", c.seed, "-G", "flutter", "-s", c.snr_db, "-O", "G9QQQ"});
    proc_result r = run_program("ondad", {"-D", "-T", "000000", "-c", "G2ZVJ,K1ABC,G4XYZ", wav});
    ASSERT_NE(r.out.find(": G9QQQ\n"), std::string::npos) << r.out;
    const size_t from = r.err.find("Spread-mode deep search: 3 known callsign(s)");
    ASSERT_NE(from, std::string::npos) << r.err;
    const std::string spread = r.err.substr(from, r.err.find("Residue:", from) - from);
    EXPECT_NE(spread.find(": copy of G9QQQ at "), std::string::npos) << spread;
    EXPECT_EQ(spread.find("Deep hit G2ZVJ: Z="), std::string::npos) << spread;
}

INSTANTIATE_TEST_SUITE_P(Levels, SpreadDeepCopies,
                         ::testing::Values(strong_flutter_case{"4", "12"},
                                           strong_flutter_case{"5", "20"}));

struct clean_case {
    const char *what;
    const char *program;
    std::vector<std::string> frame; // qlgen settings and transmission
};

void PrintTo(const clean_case &c, std::ostream *os) {
    *os << c.what;
}

class CleanFrameNotRetried : public ChannelDecode,
                             public ::testing::WithParamInterface<clean_case> {};

// A clean frame that a stage fails on (another mode's frame, or one of its own too weak to
// decode) keeps its keying within one chip's window: no candidate of it is retried in spread
// mode, where a smeared frame's is (the flutter rows above).
TEST_P(CleanFrameNotRetried, NoSpreadModeRetry) {
    const clean_case &c = GetParam();
    std::vector<std::string> args = {"-S", "1", "-t", "7"};
    args.insert(args.end(), c.frame.begin(), c.frame.end());
    proc_result r = run_program(c.program, {"-D", "-T", "000000", make("clean.wav", args)});
    EXPECT_EQ(r.err.find("retried in spread mode"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CleanFrameNotRetried,
    ::testing::Values(
        clean_case{"QUILL_S_in_QUILL_L", "quilld", {"-s", "-20", "-Q", "DL1ABC"}},
        clean_case{"QUILL_S_in_OPERA", "ondad", {"-s", "-20", "-Q", "DL1ABC"}},
        clean_case{"weak_OPERA", "ondad", {"-s", "-24", "-f", "1420", "-t", "2", "-O", "F5ABC"}}));

} // namespace
