// lirad decoding through the real program on recordings made here: resampled audio, several
// transmissions in one file, a file too short, wideband I/Q with two stations, and noise.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "pi4/pi4msg.h"
#include "tests/e2e/lirad_lines.h"
#include "tests/support/proc.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

struct beacon {
    const char *text;
    double start_s;
    double carrier_hz; // I/Q: offset from the capture centre
    double snr_db;
};

static const double SIGMA = 0.05;

static void add_beacons(std::vector<double> &x, double *q, int rate,
                        const std::vector<beacon> &beacons) {
    for (const beacon &b : beacons) {
        unsigned char tones[146];
        pi4_make_symbols(b.text, tones);
        qlmod_carrier c{b.start_s, b.carrier_hz - 117.1875, 0.0,
                        qlmod_amplitude_for_snr(b.snr_db, SIGMA, rate, q != nullptr), 0.3};
        qlmod_fsk4(x.data(), q, static_cast<int>(x.size()), rate, &c, tones, 146, 1.0 / 6.0,
                   234.375);
    }
}

static void write_audio(const std::string &path, int rate, double seconds,
                        const std::vector<beacon> &beacons, uint64_t seed) {
    std::vector<double> x(static_cast<size_t>(std::lround(rate * seconds)), 0.0);
    qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), SIGMA, seed);
    add_beacons(x, nullptr, rate, beacons);
    qlwav_format fmt{rate, 16, 1, 0, 0};
    ASSERT_EQ(qlwav_write(path.c_str(), &fmt, x.data(), nullptr, static_cast<int>(x.size())), 0);
}

static void write_iq(const std::string &path, int rate, double seconds,
                     const std::vector<beacon> &beacons, uint64_t seed) {
    size_t n = static_cast<size_t>(std::lround(rate * seconds));
    std::vector<double> i(n, 0.0), q(n, 0.0);
    qlmod_noise(i.data(), q.data(), static_cast<int>(n), SIGMA, seed);
    add_beacons(i, q.data(), rate, beacons);
    qlwav_format fmt{rate, 16, 2, 0, 0};
    ASSERT_EQ(qlwav_write(path.c_str(), &fmt, i.data(), q.data(), static_cast<int>(n)), 0);
}

class LiradDecode : public ::testing::Test {
  protected:
    static std::string dir;
    static void SetUpTestSuite() { dir = make_temp_dir(); }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
};
std::string LiradDecode::dir;

TEST_F(LiradDecode, BeaconAt48kHzIsResampled) {
    const std::string path = dir + "/b48k.wav";
    write_audio(path, 48000, 30.0, {{" K1ABC  ", 1.0, 800.0, -12.0}}, 11);
    const std::vector<std::string> quiet = {"-T", "ABCDEF", path}, diag = {"-TABCDEF", "-D", path};
    for (const auto *args : {&quiet, &diag}) {
        proc_result r = run_program("lirad", *args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = parse_lirad(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].stamp, "ABCDEF");
        EXPECT_EQ(lines[0].message, "_K1ABC");
        EXPECT_NEAR(lines[0].dt, 1.0, 0.05);
        EXPECT_NEAR(lines[0].carrier, 800.0, 1.5);
        EXPECT_NEAR(lines[0].snr, -12.0, 3.0);
        if (args == &quiet) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("File is at 48000 Hz, resampling to 12000 Hz...\n"
                                 "Resampled: 360000 samples at 12000 Hz (30.0 s)\n"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("(Fano metric = "), std::string::npos);
        }
    }
}

TEST_F(LiradDecode, ThreeTransmissionsGiveThreeLinesTimedFromTheFileStart) {
    const std::string path = dir + "/three.wav";
    write_audio(path, 12000, 90.0,
                {{"K1ABC", 1.0, 800.0, -12.0},
                 {"/JO22AB", 31.0, 800.0, -12.0},
                 {"G4XYZ/P", 61.0, 800.0, -12.0}},
                12);
    proc_result r = run_program("lirad", {"-D", "-T", "120000", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("resampling"), std::string::npos);
    auto lines = parse_lirad(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const char *texts[] = {"K1ABC", "/JO22AB", "G4XYZ/P"};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(lines[k].message, texts[k]);
        EXPECT_NEAR(lines[k].dt, 1.0 + 30.0 * k, 0.05) << k;
        EXPECT_EQ(lines[k].stamp, "120000");
    }
}

TEST_F(LiradDecode, FileShorterThanOneTransmissionPrintsNothing) {
    const std::string path = dir + "/short.wav";
    write_audio(path, 12000, 24.5, {{"K1ABC", 0.0, 800.0, 0.0}}, 13);
    proc_result r = run_program("lirad", {path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = run_program("lirad", {"-D", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "File: " + path + " (12000 Hz, 1 channel(s), 16-bit, 294000 samples = 24.5 s)\n");
}

// The weaker station lies below the stronger one. The real-valued mix also carries the
// mirror image of a station; for other noise seeds a scan candidate 1.5 to 2.7 kHz above a
// station can decode that image as an extra line.
TEST_F(LiradDecode, WidebandCaptureWithTwoStations) {
    const std::string path = dir + "/iq.wav";
    write_iq(path, 12000, 27.0, {{"K1ABC", 1.0, 2500.0, -8.0}, {"G4XYZ", 1.5, -2500.0, -12.0}}, 16);
    proc_result one = run_program("lirad", {"-i", "-f", "0", "-t", "3000", "-T", "000000", path});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "");
    auto lines = parse_lirad(one.out);
    ASSERT_EQ(lines.size(), 1u) << one.out;
    EXPECT_EQ(lines[0].stamp, "000000");
    EXPECT_EQ(lines[0].message, "K1ABC");
    EXPECT_EQ(lines[0].carrier_text.rfind("+25", 0), 0u) << one.out;
    EXPECT_NEAR(lines[0].carrier, 2500.0, 6.0);
    EXPECT_NEAR(lines[0].dt, 1.0, 0.05);

    proc_result all = run_program("lirad", {"-i", "-s", "-f", "0", "-t", "3000", path});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    lines = parse_lirad(all.out);
    ASSERT_EQ(lines.size(), 2u) << all.out;
    EXPECT_EQ(lines[0].message, "K1ABC");
    EXPECT_EQ(lines[1].message, "G4XYZ");
    EXPECT_EQ(lines[1].carrier_text.rfind("-25", 0), 0u) << all.out;
    EXPECT_NEAR(lines[1].carrier, -2500.0, 6.0);
    EXPECT_NEAR(lines[1].dt, 1.5, 0.05);
    // Fixed-width DT and signed carrier columns.
    EXPECT_NE(all.out.find("   1.5  -250"), std::string::npos) << all.out;
}

// With this seed three scan candidates beside the +3000 Hz station decode its mirror image
// (the real-valued mix keeps it); each station is still reported once, at its own carrier.
TEST_F(LiradDecode, MirrorImageOfAStationIsNotReportedAgain) {
    const std::string path = dir + "/mirror.wav";
    ASSERT_EQ(run_program("qlgen", {"-i", "-r", "24000", "-l", "27", "-S", "1", "-s", "-10", "-f",
                                    "-8000", "-P", "OZ2ABC", "-f", "3000", "-P", "DL0ABC", path})
                  .status,
              0);
    proc_result r = run_program("lirad", {"-i", "-s", "-t", "11000", "-T", "000000", "-D", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "000000 -13   1.0  +3000.0 : DL0ABC\n"
                     "000000 -13   1.0  -7998.0 : OZ2ABC\n");
    EXPECT_NE(r.err.find("message already reported at DT=1.000 s, skipped."), std::string::npos)
        << r.err;
}

// The sync sweeps, the scan and the scan candidates share out their work over QL_THREADS
// threads; every line, diagnostics included, comes out as on one thread.
TEST_F(LiradDecode, SameLinesOnAnyThreadCount) {
    const std::string audio = dir + "/threads.wav", iq = dir + "/threads-iq.wav";
    write_audio(audio, 12000, 80.0, {{"K1ABC", 1.0, 790.0, -16.0}, {"G4XYZ", 41.5, 820.0, -18.0}},
                16);
    write_iq(iq, 24000, 30.0, {{"OZ2ABC", 1.0, -6000.0, -12.0}, {"DL0ABC", 1.2, 4000.0, -14.0}},
             17);
    const std::vector<std::vector<std::string>> runs = {
        {"-D", "-T", "000000", audio}, {"-D", "-T", "000000", "-i", "-s", "-t", "11000", iq}};
    for (const auto &args : runs) {
        SCOPED_TRACE(args.back());
        ASSERT_EQ(setenv("QL_THREADS", "1", 1), 0);
        const proc_result one = run_program("lirad", args);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(parse_lirad(one.out).size(), 2u) << one.out;
        for (const char *threads : {"2", "4"}) {
            ASSERT_EQ(setenv("QL_THREADS", threads, 1), 0);
            const proc_result many = run_program("lirad", args);
            EXPECT_EQ(many.status, one.status) << threads;
            EXPECT_EQ(many.out, one.out) << threads;
            EXPECT_EQ(many.err, one.err) << threads;
        }
    }
    unsetenv("QL_THREADS");
}

// The spots of a decode in blocks against those of the whole file: the same messages in the same
// order, starts within a symbol, carriers within carrier_hz.
static void expect_same_spots(const std::string &whole, const std::string &blocks,
                              double carrier_hz) {
    const auto want = parse_lirad(whole), got = parse_lirad(blocks);
    ASSERT_EQ(got.size(), want.size()) << blocks;
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(got[k].message, want[k].message) << k;
        EXPECT_NEAR(got[k].dt, want[k].dt, 1.0 / 6) << k;
        EXPECT_NEAR(got[k].carrier, want[k].carrier, carrier_hz) << k;
    }
}

// A recording longer than a block (QL_PI4_BLOCK_S, here 120 s) is searched a block at a time:
// the spots are those of the whole-file search, also for the transmissions that straddle the
// block edges at 120 and 240 s and when every block is resampled on its own.
TEST_F(LiradDecode, LongRecordingInBlocksGivesTheWholeFileSpots) {
    for (const char *rate : {"12000", "24000"}) {
        SCOPED_TRACE(std::string("rate ") + rate);
        const std::string path = dir + "/blocks-" + rate + ".wav";
        ASSERT_EQ(
            run_program("qlgen", {"-r", rate, "-l",  "360", "-S",  "3",   "-N", "6",     "-E",
                                  "58", "-s", "-16", "-f",  "790", "-t",  "1",  "-P",    "OZ2ABC",
                                  "-N", "1",  "-f",  "820", "-t",  "143", "-P", "K1ABC", path})
                .status,
            0);
        unsetenv("QL_PI4_BLOCK_S");
        const proc_result whole = run_program("lirad", {"-T", "000000", path});
        ASSERT_EQ(setenv("QL_PI4_BLOCK_S", "120", 1), 0);
        const proc_result blocks = run_program("lirad", {"-T", "000000", path});
        unsetenv("QL_PI4_BLOCK_S");
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_EQ(blocks.status, 0) << blocks.err;
        ASSERT_EQ(parse_lirad(whole.out).size(), 7u) << whole.out;
        expect_same_spots(whole.out, blocks.out, 12000.0 / 8192);
    }
}

// A capture longer than a block (QL_PI4_BLOCK_S, here 60 s) is never held whole: the scan reads
// its first seconds and each candidate mixes the rest up to 30 s at a time. The spots are those of
// the capture read whole, the second cycles of both stations included.
TEST_F(LiradDecode, LongCaptureStreamedGivesTheWholeCaptureSpots) {
    const std::string path = dir + "/streamed.wav";
    ASSERT_EQ(
        run_program("qlgen", {"-i",     "-r", "24000", "-l",  "90",  "-S",    "5",      "-N", "2",
                              "-E",     "60", "-s",    "-14", "-f",  "-6000", "-t",     "1",  "-P",
                              "OZ2ABC", "-f", "4000",  "-t",  "1.5", "-P",    "DL0ABC", path})
            .status,
        0);
    const std::vector<std::string> args = {"-T", "000000", "-i", "-s", "-t", "11000", path};
    unsetenv("QL_PI4_BLOCK_S");
    const proc_result whole = run_program("lirad", args);
    ASSERT_EQ(setenv("QL_PI4_BLOCK_S", "60", 1), 0);
    const proc_result streamed = run_program("lirad", args);
    unsetenv("QL_PI4_BLOCK_S");
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    ASSERT_GE(parse_lirad(whole.out).size(), 4u) << whole.out;
    expect_same_spots(whole.out, streamed.out, 0.0);
}

TEST_F(LiradDecode, NoiseOnlyPrintsNoSpot) {
    const std::string path = dir + "/noise.wav";
    for (uint64_t seed = 100; seed < 120; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        write_audio(path, 12000, 30.0, {}, seed);
        proc_result r = run_program("lirad", {path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

// Noise through which the Fano decoder passes a random message, "L045/EY0", at the best sync
// peak of the first search, a peak that noise reaches in most searches: lirad prints no spot and
// says why under -D. A beacon below the 50 % point of white noise still decodes.
TEST_F(LiradDecode, MessageAtANoisePeakIsDropped) {
    const std::string noise = dir + "/noise_peak.wav", weak = dir + "/weak.wav";
    ASSERT_EQ(run_program("qlgen", {"-l", "30", "-S", "13703148113771060468", noise}).status, 0);
    ASSERT_EQ(
        run_program("qlgen", {"-l", "30", "-S", "5", "-s", "-24.5", "-P", "OZ2ABC", weak}).status,
        0);
    proc_result r = run_program("lirad", {"-D", "-T", "120000", noise});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Spot 1: message \"L045/EY0\" dropped: sync peak 5.8 times the noise "
                         "level, reached by noise alone 2.4 times in a search of these starts and "
                         "bins\nlirad: no valid message decoded (candidate at DT=+1.817 s, "
                         "DF=932 Hz)\n"),
              std::string::npos)
        << r.err;

    r = run_program("lirad", {"-T", "120000", weak});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = parse_lirad(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].message, "OZ2ABC");
    EXPECT_NEAR(lines[0].dt, 1.0, 0.05);
}

TEST_F(LiradDecode, UnwritableOutputIsAFailure) {
    const std::string path = dir + "/full.wav", err = dir + "/full.err";
    write_audio(path, 12000, 26.0, {{"K1ABC", 0.5, 800.0, -10.0}}, 15);
    ASSERT_EQ(run_program("lirad", {path}).status, 0);
    std::string cmd = std::string(QL_BIN_DIR) + "/lirad '" + path + "' >/dev/full 2>'" + err + "'";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "lirad: write error\n");
}
