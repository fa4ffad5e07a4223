// QUILL frame format: code loading, locator packing, the encoded chip pattern, the frame
// check against every single-bit error, the soft-value model and the Bessel term, and a
// seeded round trip from chip energies through the LDPC decoder to the callsign.
#include "quill/quill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qlkey.h"
#include "quill/qltables.h"

namespace {

// Exercises the frame format from callsign and locator to chips and back, starting with concurrent
// first use of the shared codes. Encoding yields one leading ON chip followed by two chips per
// code bit; the helpers undo that keying and pick out the information bits, which the frame check
// turns into text again. Later tests replace the chips with noisy energies or spoiled soft values
// and send them through the decoder. Chip buffers of 321 bytes fit the longer frame, 2 * 160 + 1.
TEST(QuillCode, FirstUseFromSeveralThreadsLoadsBothCodesOnce) {
    std::vector<std::thread> threads;
    const ldpc_code *seen[4][2] = {};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&seen, t] {
            seen[t][0] = ql_code(0);
            seen[t][1] = ql_code(1);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; t++) {
        EXPECT_EQ(seen[t][0], seen[0][0]);
        EXPECT_EQ(seen[t][1], seen[0][1]);
    }
    // Kind 0 selects the short code; the other values tried here, 7, -1 and 3, act as the long
    // one.
    EXPECT_EQ(ql_code(7), ql_code(1));
    EXPECT_EQ(ql_code(-1), ql_code(1));
    for (int kind = 0; kind < 2; kind++) {
        const ldpc_code *code = ql_code(kind);
        EXPECT_EQ(code->n, ql_ncoded(kind));
        EXPECT_EQ(code->k, ql_kbits(kind));
        EXPECT_EQ(code->pivot[0], kind == 0 ? QLS_PIVOT[0] : QLL_PIVOT[0]);
    }
    EXPECT_EQ(ql_ncoded(0), 119);
    EXPECT_EQ(ql_ncoded(3), 160);
    EXPECT_EQ(ql_kbits(0), 44);
    EXPECT_EQ(ql_kbits(3), 69);
}

// For a refused text rc is -1, and value and unpacked aren't looked at. unpacked is the canonical
// form, so it can differ from text in case.
struct loc_case {
    const char *text;
    int rc;
    uint32_t value;
    const char *unpacked;
};

// JO22: fields J = 9, O = 14, digits 2, 2.
const uint32_t JO22 = (9u * 1800u + 14u * 100u + 2u * 10u + 2u) * 577u;

// The factor 577 is 1 + 24 * 24: slot 0 means no subsquare and slots 1 to 576 number the letter
// pairs. BA is therefore 1 + 1 * 24 + 0 = 25 past JO22. RR99XX is the largest value: (17 * 1800 +
// 17 * 100 + 99) * 577 + 576 = 18694799. The refused texts have a wrong length, a letter past R or
// X, or a character of the wrong type.
const loc_case LOC_CASES[] = {
    {"AA00", 0, 0, "AA00"},
    {"AA00AA", 0, 1, "AA00AA"},
    {"JO22", 0, JO22, "JO22"},
    {"jo22", 0, JO22, "JO22"},
    {"JO22AA", 0, JO22 + 1, "JO22AA"},
    {"Jo22aB", 0, JO22 + 2, "JO22AB"},
    {"JO22BA", 0, JO22 + 1 + 24, "JO22BA"},
    {"RR99XX", 0, 18694799, "RR99XX"},
    {"JO22A", -1, 0, nullptr},
    {"JO2", -1, 0, nullptr},
    {"", -1, 0, nullptr},
    {"JO22ABC", -1, 0, nullptr},
    {"SA00", -1, 0, nullptr},
    {"AS00", -1, 0, nullptr},
    {"JO22AY", -1, 0, nullptr},
    {"JOA2", -1, 0, nullptr},
    {"JO2A", -1, 0, nullptr},
    {"JO22A1", -1, 0, nullptr},
    {"J 22", -1, 0, nullptr},
};

class LocatorPacking : public ::testing::TestWithParam<loc_case> {};

TEST_P(LocatorPacking, PacksAndUnpacks) {
    const loc_case &c = GetParam();
    uint32_t value = 12345;
    ASSERT_EQ(ql_pack_loc(c.text, &value), c.rc);
    if (c.rc != 0) return;
    EXPECT_EQ(value, c.value);
    char text[8];
    ASSERT_EQ(ql_unpack_loc(value, text), 0);
    EXPECT_STREQ(text, c.unpacked);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocatorPacking, ::testing::ValuesIn(LOC_CASES));

// A refused value must leave the output buffer untouched, hence the preset text. In the loop the
// step 4999 leaves remainder 383 modulo the prime 577, so the 3740 values tried reach each
// subsquare slot, including slot 0, which gives the four-character form.
TEST(LocatorUnpacking, RefusesValuesPastTheLastLocatorAndRoundTrips) {
    char text[8] = "keep";
    EXPECT_EQ(ql_unpack_loc(18694800u, text), -1);
    EXPECT_EQ(ql_unpack_loc(0xFFFFFFFFu, text), -1);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(ql_pack_loc(nullptr, nullptr), -1);
    for (uint32_t v = 0; v <= 18694799u; v += 4999u) {
        ASSERT_EQ(ql_unpack_loc(v, text), 0) << v;
        EXPECT_EQ(std::strlen(text), v % 577u == 0 ? 4u : 6u);
        uint32_t back = 0;
        ASSERT_EQ(ql_pack_loc(text, &back), 0) << text;
        EXPECT_EQ(back, v) << text;
    }
}

// The code bits carried by a chip pattern (pair i: OFF ON = 1).
std::vector<unsigned char> pair_bits(const unsigned char *chips, int n) {
    std::vector<unsigned char> bits(n);
    // Chip 0 is the leading ON chip, so pair i occupies chips 2i + 1 and 2i + 2. The second chip
    // equals the code bit: pair 0 sent as OFF ON gives 1.
    for (int i = 0; i < n; i++) bits[i] = chips[2 * i + 2];
    return bits;
}

// Needs no decoding, because the codeword carries the information bits unchanged at its pivot
// positions. On a damaged word it returns the damaged bits.
std::vector<unsigned char> info_of(int kind, const std::vector<unsigned char> &bits) {
    const ldpc_code *code = ql_code(kind);
    std::vector<unsigned char> info(code->k);
    for (int i = 0; i < code->k; i++) info[i] = bits[code->pivot[i]];
    return info;
}

struct frame_case {
    int kind;
    const char *call, *locator;
    const char *call_out, *locator_out;
};

// The short frame drops the locator, so even an unusable one is accepted and comes back empty.
// Leading blanks, lower case and words after the callsign are normalised away.
const frame_case FRAME_CASES[] = {
    {0, "K1ABC", nullptr, "K1ABC", ""},           {0, "  g4xyz other", "JO22", "G4XYZ", ""},
    {0, "AB1CDE", "not a locator", "AB1CDE", ""}, {0, "A0", nullptr, "A0", ""},
    {1, "K1ABC", "FN42", "K1ABC", "FN42"},        {1, "dl1abc", "jo62qm", "DL1ABC", "JO62QM"},
    {1, "9Z9ZZZ", "RR99XX", "9Z9ZZZ", "RR99XX"},  {1, "A0", "AA00", "A0", "AA00"},
};

class QuillFrame : public ::testing::TestWithParam<frame_case> {};

TEST_P(QuillFrame, EncodesAKeyedCodewordThatChecksBack) {
    const frame_case &c = GetParam();
    const int n = ql_ncoded(c.kind);
    // One extra element keeps the value 7 to reveal a write past the 2n + 1 chips.
    std::vector<unsigned char> chips(2 * n + 1 + 1, 7);
    ASSERT_EQ(ql_encode(c.kind, c.call, c.locator, chips.data()), 0);
    EXPECT_EQ(chips[2 * n + 1], 7) << "wrote past the frame";
    EXPECT_EQ(chips[0], 1);
    int on = 0;
    for (int j = 0; j < 2 * n + 1; j++) on += chips[j];
    // One ON chip per pair plus the leading one, whatever the message: 120 of 239 in the short
    // frame.
    EXPECT_EQ(on, n + 1);
    for (int i = 0; i < n; i++) EXPECT_EQ(chips[2 * i + 1] + chips[2 * i + 2], 1) << "pair " << i;

    const auto bits = pair_bits(chips.data(), n);
    EXPECT_EQ(ldpc_syndrome_weight(ql_code(c.kind), bits.data()), 0);
    auto info = info_of(c.kind, bits);
    char call[16], loc[16];
    ASSERT_EQ(ql_check(c.kind, info.data(), call, loc), 0);
    EXPECT_STREQ(call, c.call_out);
    EXPECT_STREQ(loc, c.locator_out);

    // The flips reach the check value as well as the message. Each bit is restored afterwards, so
    // exactly one is wrong at a time.
    for (size_t i = 0; i < info.size(); i++) {
        info[i] ^= 1;
        EXPECT_EQ(ql_check(c.kind, info.data(), call, loc), -1) << "flipped bit " << i;
        info[i] ^= 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuillFrame, ::testing::ValuesIn(FRAME_CASES));

// The long frame needs a valid locator. A callsign that is null, empty, too long or contains a
// slash is refused in the short frame, as is a null output.
TEST(QuillEncode, RefusesWhatCannotBeSent) {
    unsigned char chips[321];
    EXPECT_EQ(ql_encode(1, "K1ABC", nullptr, chips), -1);
    EXPECT_EQ(ql_encode(1, "K1ABC", "FN4", chips), -1);
    EXPECT_EQ(ql_encode(1, "K1ABC", "SN42", chips), -1);
    EXPECT_EQ(ql_encode(0, "", nullptr, chips), -1);
    EXPECT_EQ(ql_encode(0, "K1/ABC", nullptr, chips), -1);
    EXPECT_EQ(ql_encode(0, "K1ABCDEF", nullptr, chips), -1);
    EXPECT_EQ(ql_encode(0, nullptr, nullptr, chips), -1);
    EXPECT_EQ(ql_encode(0, "K1ABC", nullptr, nullptr), -1);
}

TEST(QuillEncode, KindsAndCallsGiveDifferentWords) {
    unsigned char a[321], b[321];
    ASSERT_EQ(ql_encode(0, "K1ABC", nullptr, a), 0);
    ASSERT_EQ(ql_encode(0, "K1ABD", nullptr, b), 0);
    EXPECT_NE(std::memcmp(a, b, 239), 0);
    // The same callsign in the long frame: its first 28 information bits differ from the short
    // frame's, since whitening and check value depend on the kind.
    ASSERT_EQ(ql_encode(1, "A0", "AA00", b), 0);
    ASSERT_EQ(ql_encode(0, "A0", nullptr, a), 0);
    const auto s = info_of(0, pair_bits(a, 119)), l = info_of(1, pair_bits(b, 160));
    // The last 16 bits are compared separately: they start at 28 in the short frame and at 53 in
    // the long one, where 25 more bits come between.
    EXPECT_NE(std::vector<unsigned char>(s.begin(), s.begin() + 28),
              std::vector<unsigned char>(l.begin(), l.begin() + 28));
    EXPECT_NE(std::vector<unsigned char>(s.begin() + 28, s.end()),
              std::vector<unsigned char>(l.begin() + 53, l.end()));
    char call[16], loc[16];
    std::vector<unsigned char> wrong(l.begin(), l.begin() + 44);
    EXPECT_EQ(ql_check(0, wrong.data(), call, loc), -1);
}

TEST(QuillLlr, EdgeCases) {
    float llr[4] = {9, 9, 9, 9};
    // A negative energy marks a chip outside the recording. Pairs 0 and 1 each have one such chip;
    // pairs 2 and 3 are usable but have equal chips.
    const float e1[4] = {-1, 2, 1, 0}, e2[4] = {3, -1, 1, 0};
    EXPECT_EQ(ql_llr(e1, e2, 0, 1.0, llr, 0), 0.0);
    EXPECT_EQ(ql_llr(e1, e2, -3, 1.0, llr, 0), 0.0);
    EXPECT_EQ(llr[0], 9.0f);
    // Only pairs with a chip outside the recording: nothing usable.
    EXPECT_EQ(ql_llr(e1, e2, 2, 1.0, llr, 0), 0.0);
    EXPECT_EQ(llr[0], 0.0f);
    EXPECT_EQ(llr[1], 0.0f);
    // Pure noise (mean squared difference <= 2) takes the floor 0.05; equal chips give 0.
    EXPECT_EQ(ql_llr(e1, e2, 4, 1.0, llr, 0), 0.05);
    EXPECT_EQ(llr[0], 0.0f);
    EXPECT_EQ(llr[2], 0.0f);
    EXPECT_EQ(llr[3], 0.0f);
}

TEST(QuillLlr, StrongerSecondChipIsPositiveAndTheScaleCancels) {
    // d = +-10 on every pair: Mq = 100, A = sqrt(99) - 1.
    const float e1[4] = {0.0f, 10.0f, 1.0f, 11.0f}, e2[4] = {10.0f, 0.0f, 11.0f, 1.0f};
    const double a = std::sqrt(99.0) - 1.0;
    float full[4], lin[4], scaled[4];
    EXPECT_DOUBLE_EQ(ql_llr(e1, e2, 4, 1.0, full, 0), a);
    EXPECT_DOUBLE_EQ(ql_llr(e1, e2, 4, 1.0, lin, 1), a);
    EXPECT_GT(full[0], 0.0f);
    EXPECT_LT(full[1], 0.0f);
    EXPECT_EQ(full[0], -full[1]);
    // The soft value is the difference of two ln I0 terms, and the term of an empty chip is ln
    // I0(0) = 0. Pairs 0 and 2 both differ by 10, yet full[2] has to subtract the term of its
    // energy 1, while the linear form depends on the difference alone.
    EXPECT_FLOAT_EQ(full[0], float(ln_i0(2.0 * std::sqrt(a * 10.0))));
    EXPECT_FLOAT_EQ(full[2], float(ln_i0(2.0 * std::sqrt(a * 11.0)) - ln_i0(2.0 * std::sqrt(a))));
    EXPECT_FLOAT_EQ(lin[0], float(a * 10.0));
    EXPECT_FLOAT_EQ(lin[3], float(-a * 10.0));
    // Energies and noise level both grow by 4, so their ratio and the results stay the same.
    const float s1[4] = {0.0f, 40.0f, 4.0f, 44.0f}, s2[4] = {40.0f, 0.0f, 44.0f, 4.0f};
    EXPECT_DOUBLE_EQ(ql_llr(s1, s2, 4, 4.0, scaled, 0), a);
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(scaled[i], full[i]);
}

TEST(QuillBessel, MatchesTheLibraryBesselFunction) {
    // The range stops at 700 because I0 itself overflows a double a little above that.
    for (double x = 0.0; x <= 700.0; x += x < 10.0 ? 0.05 : 1.7) {
        const double ref = std::log(std::cyl_bessel_i(0.0, x));
        EXPECT_NEAR(ln_i0(x), ref, 1e-6) << "x = " << x;
    }
    EXPECT_NEAR(ln_i0(3.75 - 1e-12), ln_i0(3.75), 1e-6);
    // Beyond the range of I0 itself the logarithm stays finite.
    const double big = 1e6;
    // For large x, I0(x) approaches exp(x) / sqrt(2 pi x). The next term of the logarithm is about
    // 1 / (8x), 1.25e-7 here, below the tolerance.
    EXPECT_NEAR(ln_i0(big), big - 0.5 * std::log(2.0 * std::numbers::pi * big), 1e-6);
}

// Chip energies of a frame in complex Gaussian noise of unit power per chip; ON chips carry a
// carrier of the given energy ratio.
std::vector<float> noisy_energies(const unsigned char *chips, int nchips, double snr,
                                  std::mt19937 &rng) {
    // Variance 0.5 in each of the real and imaginary parts adds up to unit noise power. Mean
    // energy is then 1 for an OFF chip and snr + 1 for an ON chip.
    std::normal_distribution<double> g(0.0, std::sqrt(0.5));
    std::vector<float> e(nchips);
    for (int j = 0; j < nchips; j++) {
        std::complex<double> z(g(rng), g(rng));
        if (chips[j]) z += std::sqrt(snr);
        e[j] = float(std::norm(z));
    }
    return e;
}

// decoded counts correct frames and wrong counts accepted frames with other content; a refused
// frame adds to neither.
struct round_trip {
    int decoded, wrong;
};

// Seeded noisy energies of one frame through the decoding chain of a fitted frame; a right
// decode must also give back the code bits that key the frame that was sent.
round_trip decode_frames(int kind, double snr, unsigned seeds) {
    const int n = ql_ncoded(kind);
    unsigned char chips[321];
    const char *locator = kind ? "JO22AB" : nullptr;
    EXPECT_EQ(ql_encode(kind, "K1ABC", locator, chips), 0);
    round_trip r{0, 0};
    for (unsigned seed = 1; seed <= seeds; seed++) {
        std::mt19937 rng(seed);
        const auto e = noisy_energies(chips, 2 * n + 1, snr, rng);
        ql_frame_bits f;
        if (ql_decode_energies(kind, e.data(), 1.0, nullptr, &f) != 0) continue;
        unsigned char keyed[321];
        ql_key_frame(f.bits, n, keyed);
        const bool right = std::string(f.call) == "K1ABC" &&
                           std::string(f.locator) == (kind ? "JO22AB" : "") &&
                           std::equal(keyed, keyed + 2 * n + 1, chips);
        r.decoded += right;
        r.wrong += !right;
    }
    return r;
}

TEST(QuillRoundTrip, DecodesNoisyFramesAndNeverInventsOne) {
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << ", seeds 1..20");
        const round_trip good = decode_frames(kind, 4.0, 20);
        // The sequence of mt19937 is fixed by the standard, but that of normal_distribution isn't,
        // so noise can differ between libraries; the bound leaves room for two lost frames. A
        // ratio of 0 gives noise alone, from which nothing may be accepted.
        EXPECT_GE(good.decoded, 18);
        EXPECT_EQ(good.wrong, 0);
        const round_trip none = decode_frames(kind, 0.0, 20);
        EXPECT_EQ(none.decoded + none.wrong, 0);
    }
}

// Order 2 repairs two confident errors on the most reliable positions; a third is beyond
// its reach, and the frame check refuses the codeword it settles on instead.
TEST(QuillRoundTrip, ThreeStrongErrorsAreCaughtByTheFrameCheck) {
    for (int kind = 0; kind < 2; kind++) {
        const ldpc_code *code = ql_code(kind);
        const int n = code->n;
        unsigned char chips[321];
        ASSERT_EQ(ql_encode(kind, "DL1ABC", kind ? "JO62QM" : nullptr, chips), 0);
        const auto bits = pair_bits(chips, n);
        for (unsigned seed = 1; seed <= 6; seed++) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", seed " << seed);
            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> mag(1.0f, 2.0f);
            std::uniform_int_distribution<int> at(0, n - 1);
            std::vector<float> llr(n);
            for (int j = 0; j < n; j++) llr[j] = (bits[j] ? 1.0f : -1.0f) * mag(rng);
            for (int errors = 1; errors <= 3; errors++) {
                // Errors accumulate over the three rounds. A magnitude above 2.0 marks a position
                // already spoiled, so drawing again keeps the count exact.
                int j = at(rng);
                while (std::fabs(llr[j]) > 2.0f) j = at(rng);
                llr[j] = bits[j] ? -2.5f : 2.5f;
                std::vector<unsigned char> out(n), info(code->k);
                double cost = 0, margin = 0;
                int method = 0;
                // The decoder returns 0 even with three errors, because order 2 still settles on
                // some codeword; telling a wrong one apart is left to ql_check.
                ASSERT_EQ(ldpc_decode(code, llr.data(), 0, 2, 0, out.data(), info.data(), &cost,
                                      &margin, &method),
                          0);
                char call[16], loc[16];
                EXPECT_EQ(ql_check(kind, info.data(), call, loc), errors <= 2 ? 0 : -1);
            }
        }
    }
}

} // namespace
