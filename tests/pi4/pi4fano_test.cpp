// Convolutional code, metric table and Fano decoder: table values, encoder impulse response,
// round trips through ideal and noisy metrics, the cycle budget and decoding failures.
#include "pi4/pi4fano.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <sys/resource.h>

#include "pi4/pi4msg.h"

// Tests the path from PI4 text to soft metrics and back. The message tests take the code bit from
// the upper bit of each tone, turn it into a signed metric and let pi4_decode_message recover the
// text. The fixture tests go one level down: they encode raw bytes, turn the symbols into soft
// values around 128 and call fano directly with the table from pi4_getmet, so cycle counts and
// path metrics can be checked exactly.
static void ideal_metrics(const char *text, float metrics[146], float level = 1.0f) {
    unsigned char tones[146];
    pi4_make_symbols(text, tones);
    for (int k = 0; k < 146; k++) metrics[k] = (tones[k] >> 1) ? level : -level;
}

TEST(Pi4Tables, ParityTableMatchesBitCount) {
    for (int b = 0; b < 256; b++) EXPECT_EQ(Partab[b], __builtin_popcount(b) & 1) << b;
}

TEST(Pi4Tables, MetricTableValues) {
    int mettab[2][256];
    int delta = 0;
    pi4_getmet(mettab, &delta);
    EXPECT_EQ(delta, 170);
    for (int v = 0; v <= 47; v++) EXPECT_EQ(mettab[0][v], 25) << v;
    struct {
        // Rows are the code bit, columns the soft value: low values favour 0, high ones 1, and 128
        // costs both rows 25.
        int row, v, value;
    } cases[] = {{0, 48, 24},    {0, 119, 0},  {0, 128, -25}, {0, 159, -178}, {0, 160, -183},
                 {0, 255, -679}, {1, 255, 25}, {1, 128, -25}, {1, 1, -679},   {1, 0, -679}};
    for (const auto &c : cases) EXPECT_EQ(mettab[c.row][c.v], c.value) << c.row << "," << c.v;
    // The rows mirror each other about 128, e.g. mettab[1][209] equals mettab[0][47], 25. Column 0
    // would mirror to 256, outside the table, so the list above checks mettab[1][0] by itself.
    for (int v = 1; v < 256; v++) EXPECT_EQ(mettab[1][256 - v], mettab[0][v]) << v;
}

TEST(Pi4Encode, SingleBitGivesTheGeneratorTaps) {
    const unsigned char data[1] = {0x80};
    unsigned char sym[16];
    // One input byte gives 16 symbols; 7 marks those not written.
    memset(sym, 7, sizeof sym);
    EXPECT_EQ(encode(sym, data, 1), 0);
    // The lone 1 moves through register bits 0..7: each pair is that bit of both masks.
    for (int k = 0; k < 8; k++) {
        // For k = 1 the first mask has a 0 and the second a 1, so symbols 2 and 3 are 0 and 1.
        EXPECT_EQ(sym[2 * k], (0xf2d05351u >> k) & 1u) << k;
        EXPECT_EQ(sym[2 * k + 1], (0xe4613c47u >> k) & 1u) << k;
    }
    EXPECT_EQ(sym[0], 1);
    EXPECT_EQ(sym[1], 1);
}

TEST(Pi4Encode, InterleaveOrderIsBitReversal) {
    unsigned char order[146];
    pi4_interleave_order(order);
    // Counting up, each 8-bit number is reversed and dropped if it is 146 or more: 1 gives 128, 2
    // gives 64, 3 gives 192 and is left out, 4 gives 32.
    const unsigned char head[] = {0, 128, 64, 32, 96, 16, 144, 80, 48, 112, 8, 136};
    for (size_t k = 0; k < sizeof head; k++) EXPECT_EQ(order[k], head[k]) << k;
    bool seen[146] = {};
    for (int k = 0; k < 146; k++) {
        // Stops the test before a bad entry indexes past seen. 146 distinct values below 146 make
        // the order a permutation.
        ASSERT_LT(order[k], 146);
        EXPECT_FALSE(seen[order[k]]) << k;
        seen[order[k]] = true;
    }
}

class Pi4RoundTrip : public ::testing::TestWithParam<const char *> {};

TEST_P(Pi4RoundTrip, IdealMetricsDecodeToThePaddedText) {
    float metrics[146];
    // The odd level shows that the scale of the metrics does not matter to the result.
    ideal_metrics(GetParam(), metrics, 1234.5f);
    char message[9];
    int metric = 0;
    ASSERT_EQ(pi4_decode_message(metrics, message, &metric), 0);
    // Text is cut to 8 characters or padded with spaces: "K1ABCDEFGH" comes back as "K1ABCDEF",
    // and "" as eight spaces.
    std::string want = std::string(GetParam()).substr(0, 8);
    want.resize(8, ' ');
    EXPECT_EQ(std::string(message), want);
    EXPECT_GT(metric, 1000);
}

INSTANTIATE_TEST_SUITE_P(Messages, Pi4RoundTrip,
                         ::testing::Values("K1ABC", "OZ7IT", "PA/K1ABC", "F/G4AB/P", "/JO22AB",
                                           "/IO91", "        ", "////////", "ZZZZZZZZ", "00000001",
                                           " K1ABC  ", "", "K1ABCDEFGH"));

// Every symbol equal leaves nothing after normalisation; this includes the ideal metrics of
// the all-zero message, whose code bits are all 0.
TEST(Pi4Decode, UndecidedMetricsDoNotDecode) {
    float metrics[146];
    ideal_metrics("00000000", metrics, 3.0f);
    char message[9] = "untouch";
    int metric = 12345;
    EXPECT_EQ(pi4_decode_message(metrics, message, &metric), -1);
    EXPECT_STREQ(message, "untouch");
    // The path metric is written even when decoding fails, while the message is left alone.
    EXPECT_NE(metric, 12345);
    EXPECT_EQ(pi4_decode_message(metrics, message, nullptr), -1);
}

TEST(Pi4Decode, NonFiniteMetricsAreUndecided) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float b : bad) {
        float metrics[146];
        ideal_metrics("K1ABC", metrics);
        // One bad value among 146 is enough to refuse the whole message.
        metrics[17] = b;
        char message[9] = "untouch";
        EXPECT_EQ(pi4_decode_message(metrics, message, nullptr), -1) << b;
        EXPECT_STREQ(message, "untouch");
    }
}

TEST(Pi4Decode, NullMetricPlaceOnSuccess) {
    float metrics[146];
    ideal_metrics("G4ABC", metrics);
    char message[9];
    ASSERT_EQ(pi4_decode_message(metrics, message, nullptr), 0);
    EXPECT_STREQ(message, "G4ABC   ");
}

// Gaussian noise on the metrics: the decoder must back up and lower its threshold to
// find the path, and a decode must never give a different message.
TEST(Pi4Decode, NoisyMetricsDecodeOrFail) {
    int good = 0;
    const int trials = 40;
    for (int seed = 1; seed <= trials; seed++) {
        std::mt19937_64 rng(static_cast<uint64_t>(seed));
        // With levels of +1 and -1, a sigma of 1.1 turns the sign of about 18% of the symbols,
        // some 26 of 146.
        std::normal_distribution<double> noise(0.0, 1.1);
        float metrics[146];
        ideal_metrics("DL/K1ABC", metrics);
        for (float &m : metrics) m += static_cast<float>(noise(rng));
        char message[9];
        if (pi4_decode_message(metrics, message, nullptr) == 0) {
            EXPECT_STREQ(message, "DL/K1ABC") << "seed " << seed;
            good++;
        }
    }
    EXPECT_GE(good, 34) << good;
}

// Clean soft symbols of a 73-bit input with a zero tail.
class Pi4Fano : public ::testing::Test {
  protected:
    // The other five bytes are zero. The last set bit is bit 33, so bits 34 to 72 are zeros, more
    // than the 31 needed to flush a 32-bit register.
    unsigned char data[10] = {0x5a, 0xc3, 0x17, 0xe8, 0x40};
    unsigned char soft[146];
    int mettab[2][256];
    int delta;
    // Nine bytes hold the first 72 of the 73 bits; the last is a tail zero.
    unsigned char out[9];
    int metric = 0, cycles = 0, maxnp = 0;
    void SetUp() override {
        unsigned char code[160];
        encode(code, data, 10);
        // 128 plus or minus 100: each right symbol then scores the table's top value, 25.
        for (int k = 0; k < 146; k++) soft[k] = code[k] ? 228 : 28;
        pi4_getmet(mettab, &delta);
        // Preset to ones so that zero bytes in the result must have been written by the decoder.
        memset(out, 0xff, sizeof out);
    }
    int run(int maxcycles) {
        // maxcycles is a budget per bit: 10 allows 730 cycles for the 73 bits.
        return fano(&metric, &cycles, &maxnp, out, soft, 73, mettab, delta, maxcycles);
    }
};

TEST_F(Pi4Fano, CleanPathTakesOneCyclePerBit) {
    ASSERT_EQ(run(2), 0);
    EXPECT_EQ(memcmp(out, data, 9), 0);
    // A finish reports one more than the cycle it ended on, 73 here. maxnp counts nodes from 0, so
    // 72 is the deepest.
    EXPECT_EQ(cycles, 74);
    EXPECT_EQ(maxnp, 72);
    EXPECT_EQ(metric, 146 * 25);
}

TEST_F(Pi4Fano, ZeroMessageDecodesToZeroBytes) {
    for (unsigned char &s : soft) s = 28;
    ASSERT_EQ(run(100), 0);
    for (unsigned char b : out) EXPECT_EQ(b, 0);
}

TEST_F(Pi4Fano, FinishingOnTheLastAllowedCycleFails) {
    // One cycle per bit is exactly the 73 cycles the clean path needs.
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(cycles, 74);
    // The bytes are right although the call failed, so callers must go by the return value and not
    // by the output.
    EXPECT_EQ(memcmp(out, data, 9), 0);
}

TEST_F(Pi4Fano, BacksUpOverWrongSymbols) {
    // Strong errors on both code bits of three early branches force the search back.
    for (int k : {4, 5, 20, 21, 40, 41}) soft[k] = static_cast<unsigned char>(256 - soft[k]);
    ASSERT_EQ(run(100000), 0);
    EXPECT_EQ(memcmp(out, data, 9), 0);
    EXPECT_GT(cycles, 74);
    EXPECT_EQ(maxnp, 72);
}

TEST_F(Pi4Fano, GivesUpWhenTheBudgetRunsOut) {
    // Turns 49 of the 146 symbols, spread over the whole message.
    for (int k = 0; k < 146; k += 3) soft[k] = static_cast<unsigned char>(256 - soft[k]);
    EXPECT_EQ(run(10), -1);
    // Running out reports two more than the budget of 730, so 732.
    EXPECT_EQ(cycles, 10 * 73 + 2);
}

TEST_F(Pi4Fano, EmptyTreeIsRefused) {
    EXPECT_EQ(fano(&metric, &cycles, &maxnp, out, soft, 0, mettab, delta, 100), -1);
}

TEST(Pi4FanoAlloc, FailureIsReportedOnStandardError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limit does not work with the sanitizers' shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        // Set inside the child, so the limit does not touch the test process. At 1 GiB, 2^28 nodes
        // cannot be allocated even at 4 bytes each.
        rlimit lim{size_t(1) << 30, size_t(1) << 30};
        setrlimit(RLIMIT_AS, &lim);
        int mettab[2][256], delta;
        pi4_getmet(mettab, &delta);
        int metric = -7, cycles = -7, maxnp = -7;
        // Two symbols suffice because the call must fail before it reads further.
        unsigned char sym[2] = {128, 128}, out[1];
        int rc = fano(&metric, &cycles, &maxnp, out, sym, 1 << 28, mettab, delta, 1);
        fflush(stdout);
        // The exit code carries the checks to the parent: a failed allocation must return -1 and
        // leave all three outputs at -7.
        exit(rc == -1 && metric == -7 && cycles == -7 && maxnp == -7 ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "malloc failed");
#endif
}
