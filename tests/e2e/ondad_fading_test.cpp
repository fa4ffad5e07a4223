// ondad end to end on frames whose level changes within the frame: a recording through
// two-path fading, and frames made here whose strong opening fades into the noise. Each is
// decoded right (callsign, start and carrier) or not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "opera/qlcenc.h"
#include "tests/e2e/decode_fixture.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

namespace {

constexpr int RATE = 12000;
constexpr double CHIP_S = 0.128;

void expect_only(const std::vector<spot_line> &spots, const char *call, double dt, double freq,
                 const std::string &out) {
    for (const spot_line &s : spots) {
        EXPECT_EQ(s.call, call) << out;
        EXPECT_NEAR(s.dt, dt, CHIP_S) << out;
        EXPECT_NEAR(s.freq, freq, 2.0) << out; // printed to 1 Hz; one bin is 1.95 Hz
    }
}

TEST(OndadFading, FadedRecordingGivesItsOwnCallsignAtItsStart) {
    const std::string wav = QL_RECORDINGS_DIR "/opera-faded-ea9hb.wav";
    ASSERT_TRUE(std::filesystem::exists(wav)) << wav;
    // The start window and the longer list reach the shifted alignments and the sidebands of
    // the strong opening; the known-callsign list holds the callsign they decoded to.
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-d", "-2:"}, {"-L", "200"}, {"-c", "LD6CBR,EA9HB"}};
    for (std::vector<std::string> args : option_sets) {
        SCOPED_TRACE(testing::PrintToString(args));
        args.insert(args.begin(), {"-T", "000000"});
        args.push_back(wav);
        proc_result r = run_program("ondad", args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<spot_line> spots = parse_spots(r.out);
        ASSERT_EQ(spots.size(), 1u) << r.out;
        expect_only(spots, "EA9HB", 1.142, 1459.66, r.out);
        EXPECT_FALSE(spots[0].deep);
    }
}

// A frame at full level for its first strong_chips chips that then fades, along a raised
// cosine in dB over fade_chips chips, to depth_db below and stays there; carrier-on SNR 30 dB
// at full level over unit noise.
struct fading_frame {
    const char *call;
    double start_s;
    double freq_hz;
    double phase;
    int strong_chips;
    int fade_chips;
    double depth_db;
    uint64_t noise_seed;
};

double fade_gain(const fading_frame &f, double t_s) {
    const double u = (t_s - f.start_s) / CHIP_S - f.strong_chips;
    if (u <= 0) return 1.0;
    const double x = std::min(u / f.fade_chips, 1.0);
    return std::pow(10.0, -f.depth_db / 20 * 0.5 * (1 - std::cos(M_PI * x)));
}

std::vector<double> make_fading_frame(const fading_frame &f) {
    std::vector<double> x(static_cast<size_t>(40 * RATE), 0.0);
    unsigned char chips[QLC_CHIPS];
    EXPECT_EQ(qlc_encode(f.call, chips, nullptr), 0);
    const qlmod_carrier c{f.start_s, f.freq_hz, 0.0, qlmod_amplitude_for_snr(30, 1.0, RATE, 0),
                          f.phase};
    qlmod_ook(x.data(), nullptr, static_cast<int>(x.size()), RATE, &c, chips, QLC_CHIPS, CHIP_S);
    for (size_t n = 0; n < x.size(); n++) x[n] *= fade_gain(f, static_cast<double>(n) / RATE);
    qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), 1.0, f.noise_seed);
    for (double &v : x) v *= 0.01; // unit noise at 16-bit scale
    return x;
}

TEST(OndadFading, FrameFadingIntoTheNoiseDecodesRightOrNotAtAll) {
    const fading_frame cases[] = {
        {"M2Y", 0.751, 1479.6, 1.0, 50, 60, 30, 11},
        {"BP5RCP", 2.733, 1511.7, 4.0, 50, 60, 30, 12},
        {"EA9HB", 1.142, 1459.7, 2.5, 20, 20, 30, 13},
        {"K1ABC", 0.3, 1420.0, 0.5, 20, 60, 30, 14},
    };
    const std::string dir = make_temp_dir();
    int decoded = 0;
    for (const fading_frame &f : cases) {
        SCOPED_TRACE(f.call);
        const std::string wav = dir + "/" + f.call + ".wav";
        const std::vector<double> x = make_fading_frame(f);
        const qlwav_format fmt{RATE, 16, 1, 0, 0};
        ASSERT_EQ(qlwav_write(wav.c_str(), &fmt, x.data(), nullptr, static_cast<int>(x.size())), 0);
        proc_result r = run_program("ondad", {"-T", "000000", wav});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<spot_line> spots = parse_spots(r.out);
        expect_only(spots, f.call, f.start_s, f.freq_hz, r.out);
        decoded += !spots.empty();
    }
    std::filesystem::remove_all(dir);
    // The soft values follow the level, so the strong opening alone carries the frame.
    EXPECT_EQ(decoded, static_cast<int>(std::size(cases)));
}

} // namespace
