// PI4 block decoder: the window stack over several transmissions and its order, the
// message kinds accepted, start windows (including unusable ones) and refused arguments.
#include "pi4/pi4pipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pi4/pi4msg.h"
#include "tools/qlmod.h"

namespace {

// The carrier lies half a tone spacing above tone 0, and the start counts from the first sample of
// the block.
struct pi4_tx {
    const char *message;
    double start_s, carrier_hz, snr_db;
};

// Unit-sigma noise from the seed plus PI4 transmissions, at the given rate.
std::vector<double> make_block(double seconds, int rate, const std::vector<pi4_tx> &txs,
                               uint64_t seed) {
    const int count = static_cast<int>(seconds * rate);
    std::vector<double> x(count, 0.0);
    // Noise and transmissions are both added into x, so several transmissions can share one block.
    qlmod_noise(x.data(), nullptr, count, 1.0, seed);
    for (const pi4_tx &t : txs) {
        unsigned char tones[146];
        pi4_make_symbols(t.message, tones);
        // The modulator wants tone 0: a carrier of 800 Hz becomes 800 - 117.1875 = 682.8125 Hz.
        const qlmod_carrier c = {t.start_s, t.carrier_hz - 117.1875, 0.0,
                                 qlmod_amplitude_for_snr(t.snr_db, 1.0, rate, 0), 0.2};
        // The symbol length is given in seconds because it need not be a whole number of samples:
        // 1/6 s is 2000 samples at 12000 Hz but 1837.5 at 11025 Hz.
        qlmod_fsk4(x.data(), nullptr, count, rate, &c, tones, 146, 1.0 / 6, 234.375);
    }
    return x;
}

ql_params pi4_params() {
    ql_params p;
    ql_params_default(&p);
    return p;
}

// Returns the number of spots written, or -1 when the arguments are refused.
int decode(const std::vector<double> &x, int rate, const ql_params &p, ql_spot *spots,
           int capacity) {
    return ql_pi4_decode(x.data(), static_cast<int>(x.size()), rate, &p, spots, capacity);
}

TEST(Pi4Pipe, DurationOfATransmission) {
    EXPECT_EQ(ql_pi4_duration(), 146 * 2000 / 12000.0);
}

// Three transmissions one cycle apart, the middle one strongest: it is found first, then
// the one before it, then the one after it.
TEST(Pi4Pipe, WindowStackFindsEveryTransmissionAroundTheFirst) {
    const uint64_t seed = 31;
    // The last transmission ends at 121 + 24.33 = 145.33 s, so all three lie whole inside the 150
    // s.
    const std::vector<double> x = make_block(150.0, 12000,
                                             {{"OZ2ABC", 1.0, 800.0, -16.0},
                                              {"DL1XYZ", 61.0, 810.0, -11.0},
                                              {"/JO22", 121.0, 790.0, -16.0}},
                                             seed);
    ql_params p = pi4_params();
    p.diag = 1;
    ql_spot spots[8];
    // The diagnostic lines go to stderr; the capture has to end before the assertions, which print
    // its text on failure.
    testing::internal::CaptureStderr();
    // Room for 8 spots, so that a false or repeated decode would raise the count above 3.
    const int n = decode(x, 12000, p, spots, 8);
    const std::string diag = testing::internal::GetCapturedStderr();
    ASSERT_EQ(n, 3) << "seed " << seed << "\n" << diag;
    const struct {
        const char *call, *locator;
        double start, carrier;
    } want[3] = {
        {"DL1XYZ", "", 61.0, 810.0}, {"OZ2ABC", "", 1.0, 800.0}, {"", "JO22", 121.0, 790.0}};
    for (int k = 0; k < 3; k++) {
        const ql_spot &s = spots[k];
        EXPECT_STREQ(s.call, want[k].call) << k;
        EXPECT_STREQ(s.locator, want[k].locator) << k;
        // The tolerances are slightly more than one step of the sync search: 1/60 s is 0.0167 s,
        // and a bin of 12000 / 8192 is 1.46 Hz.
        EXPECT_NEAR(s.dt, want[k].start, 0.02) << k;
        EXPECT_NEAR(s.freq, want[k].carrier, 1.5) << k;
        EXPECT_GT(s.z, 0.0);
        EXPECT_NE(s.score, 0.0);
        EXPECT_EQ(s.chips, 146);
        EXPECT_EQ(s.protocol, 8);
        EXPECT_EQ(s.rank, 0);
        EXPECT_EQ(s.deep, 0);
        EXPECT_EQ(s.contrast, 0.0);
    }
    EXPECT_NEAR(spots[0].snr, -11.0, 2.5);
    EXPECT_NE(diag.find("PI4: DT=61.0"), std::string::npos) << diag;
    // The diagnostics quote the message with its padding to eight characters, while the spot holds
    // the trimmed callsign.
    EXPECT_NE(diag.find(" : \"DL1XYZ  \"\n"), std::string::npos) << diag;
    EXPECT_NE(diag.find(" : \"/JO22   \"\n"), std::string::npos) << diag;

    p.diag = 0;
    // With room for one spot the search ends at its first find, which is the strongest
    // transmission and not the earliest.
    ASSERT_EQ(decode(x, 12000, p, spots, 1), 1) << "seed " << seed;
    EXPECT_STREQ(spots[0].call, "DL1XYZ");
}

// A text that is neither a callsign nor a locator is decoded but not reported.
TEST(Pi4Pipe, MessageThatIsNoCallsignIsRefused) {
    // At -10 dB the signal is strong enough to decode, so an empty result comes from the message
    // check: HELLO has no digit.
    const std::vector<double> x = make_block(30.0, 8000, {{"HELLO", 2.0, 800.0, -10.0}}, 5);
    ql_params p = pi4_params();
    p.diag = 1;
    ql_spot spots[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(decode(x, 8000, p, spots, 2), 0);
    const std::string diag = testing::internal::GetCapturedStderr();
    // Shows that the search did find the transmission at 2 s, so the count of 0 is not a missed
    // signal.
    EXPECT_NE(diag.find("PI4: candidate DT=2.0"), std::string::npos) << diag;
    EXPECT_NE(diag.find(" : no valid message\n"), std::string::npos) << diag;
}

// The limits are in seconds from the start of the block. A maximum of -1 means no limit, whereas 0
// is a real one; -1e9 leaves a minimum open. With end_max 20 the transmission is refused, as it
// ends at 24.33 s.
struct window_case {
    const char *what;
    double seconds; // of the block handed over
    double start_min, start_max, end_min, end_max;
    int rows;
};

constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();

// One transmission at the first sample of a 30 s block at 11025 Hz.
const window_case WINDOW_CASES[] = {
    {"open window", 30.0, -1e9, -1.0, -1e9, -1.0, 1},
    {"start_max 0 tries the first sample only", 30.0, -1e9, 0.0, -1e9, -1.0, 1},
    {"start after the transmission", 30.0, 1.0, -1.0, -1e9, -1.0, 0},
    {"end limit before the transmission ends", 30.0, -1e9, -1.0, -1e9, 20.0, 0},
    {"block shorter than a transmission", 24.3, -1e9, -1.0, -1e9, -1.0, 0},
    {"NaN start_min", 30.0, NAN_D, -1.0, -1e9, -1.0, 0},
    {"huge start_min", 30.0, 1e300, -1.0, -1e9, -1.0, 0},
    {"NaN end_min reads as no limit", 30.0, -1e9, -1.0, NAN_D, -1.0, 1},
};

class Pi4PipeWindow : public ::testing::TestWithParam<window_case> {};

TEST_P(Pi4PipeWindow, RowsFound) {
    const window_case &c = GetParam();
    // Built once and shared by the cases, so that they differ only in length and window, not in
    // noise.
    static const std::vector<double> block =
        make_block(30.0, 11025, {{"PA3XYZ", 0.0, 820.0, -8.0}}, 9);
    // The 24.3 s case keeps 267907 samples, while a transmission takes 146 / 6 s * 11025 = 268275,
    // so no start fits.
    const std::vector<double> x(block.begin(),
                                block.begin() + static_cast<long>(c.seconds * 11025));
    ql_params p = pi4_params();
    p.start_min = c.start_min;
    p.start_max = c.start_max;
    p.end_min = c.end_min;
    p.end_max = c.end_max;
    ql_spot spots[2];
    // Stops the case on a wrong count, so spots[0] is read only when a row was written.
    ASSERT_EQ(decode(x, 11025, p, spots, 2), c.rows) << c.what;
    if (c.rows > 0) {
        EXPECT_STREQ(spots[0].call, "PA3XYZ");
        EXPECT_NEAR(spots[0].dt, 0.0, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pi4PipeWindow, ::testing::ValuesIn(WINDOW_CASES));

// A refusal is -1, apart from the 0 of a search without finds. Each call spoils one argument only,
// so that no other one can cause the refusal.
TEST(Pi4Pipe, RefusedArguments) {
    const std::vector<double> x(30000, 0.0);
    const ql_params p = pi4_params();
    ql_spot spots[1];
    EXPECT_EQ(ql_pi4_decode(x.data(), 30000, 0, &p, spots, 1), -1);
    EXPECT_EQ(ql_pi4_decode(x.data(), 30000, -12000, &p, spots, 1), -1);
    EXPECT_EQ(ql_pi4_decode(x.data(), 30000, 12000, nullptr, spots, 1), -1);
    EXPECT_EQ(ql_pi4_decode(nullptr, 30000, 12000, &p, spots, 1), -1);
    EXPECT_EQ(ql_pi4_decode(x.data(), 30000, 12000, &p, nullptr, 1), -1);
    // A null spot array is accepted when the capacity is 0, since nothing can be written. The
    // 30000 samples are only 2.5 s, too short for any transmission.
    EXPECT_EQ(ql_pi4_decode(x.data(), 30000, 12000, &p, nullptr, 0), 0);
}

} // namespace
