// Decoder handle, built against each pipeline: argument and error texts, known-callsign
// intake, result rows and frame ends, recent-frame windows, handles in parallel threads,
// and the example host program on a generated recording.
#include "pipeline/qldec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc.h"
#include "tools/qlmod.h"

#if defined(QL_BUILD_OPERA)
#include "opera/qlcenc.h"
constexpr bool OPERA = true;
// Protocol masks are bit sets. The row checks below expect 1 for an OPERA frame, 2 for a short and
// 4 for a long QUILL frame, so the QUILL build's 6 is 2 + 4.
constexpr int32_t BUILD_PROTOCOLS = 1;
#else
#include "quill/quill.h"
constexpr bool OPERA = false;
constexpr int32_t BUILD_PROTOCOLS = 6;
#endif

namespace {

// At 6000 samples/s one chip of 0.128 s is 768 samples.
constexpr int RATE = 6000;
constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();

struct tx {
    const char *call;
    const char *locator; // QUILL build: non-null sends the long frame
    // The SNR is that of the keyed-down carrier. Decoded rows average over the whole frame, so -12
    // here comes back as about -15.
    double start_s, freq_hz, snr_db;
};

// Unit-sigma noise from the seed plus keyed frames of the build's mode, as floats.
std::vector<float> make_block(double seconds, const std::vector<tx> &frames, uint64_t seed) {
    // The length is cut to whole samples: 60 s gives 360000. A frame should end inside it, so
    // start plus 30.592 s (239 chips) or 41.088 s (321 chips) must stay below the seconds asked
    // for.
    const int count = static_cast<int>(seconds * RATE);
    std::vector<double> x(count, 0.0);
    // The noise goes in before the frames, which are then keyed on top of it. The same seed has to
    // give the same block, or the comparisons between runs lose their footing.
    qlmod_noise(x.data(), nullptr, count, 1.0, seed);
    for (const tx &f : frames) {
        // Room for the longest frame of either build, the long QUILL one with 321 chips.
        unsigned char chips[321];
#if defined(QL_BUILD_OPERA)
        const int nchips = 239;
        EXPECT_EQ(qlc_encode(f.call, chips, nullptr), 0) << f.call;
#else
        const int kind = f.locator ? 1 : 0;
        // A frame has one chip more than twice its coded symbols: 2 * 119 + 1 = 239 for the short
        // frame, 2 * 160 + 1 = 321 for the long one.
        const int nchips = 2 * ql_ncoded(kind) + 1;
        EXPECT_EQ(ql_encode(kind, f.call, f.locator, chips), 0) << f.call;
#endif
        const qlmod_carrier c = {f.start_s, f.freq_hz, 0.0,
                                 qlmod_amplitude_for_snr(f.snr_db, 1.0, RATE, 0), 0.4};
        qlmod_ook(x.data(), nullptr, count, RATE, &c, chips, nchips, 0.128);
    }
    // Synthesis runs in double; the decoder takes float samples, so the conversion comes once, at
    // the end.
    return std::vector<float>(x.begin(), x.end());
}

// Owns one decoder handle for a scope, so that it is destroyed even when a failing ASSERT leaves
// the test early. It must not be copied, as both copies would destroy the same handle.
struct handle_ptr {
    qldec_handle *h;
    explicit handle_ptr(int32_t protocols) : h(qldec_create(protocols)) {}
    ~handle_ptr() { qldec_destroy(h); }
    // Lets the wrapper stand directly in the qldec calls where a raw handle is expected.
    operator qldec_handle *() const { return h; }
};

qldec_settings defaults() {
    qldec_settings s;
    qldec_settings_default(&s);
    return s;
}

// Defaults with a search half-width that holds the test frames and keeps decodes short.
qldec_settings narrow() {
    qldec_settings s = defaults();
    // The default carrier has to lie within 70 Hz of each frame sent. Tests with frames at 1440
    // and 1560 Hz therefore need it between 1490 and 1510 Hz; a frame further out needs a wider
    // setting here.
    s.tol_hz = 70.0;
    return s;
}

TEST(QldecHandle, NullHandleIsRefusedEverywhere) {
    float x[4] = {};
    qldec_settings s = defaults();
    qldec_result r[1];
    EXPECT_EQ(qldec_set_known(nullptr, "K1ABC"), -1);
    EXPECT_EQ(qldec_decode(nullptr, x, 4, RATE, &s, r, 1), -1);
    EXPECT_EQ(qldec_decode_recent(nullptr, x, 4, RATE, &s, 1.0, r, 1), -1);
    EXPECT_EQ(qldec_set_threads(nullptr, 2), -1);
    EXPECT_STREQ(qldec_error(nullptr), "no decoder");
    // These two return nothing to check: the test passes if they come back without a crash.
    qldec_destroy(nullptr);
    qldec_settings_default(nullptr);
}

// One call of qldec_decode (or qldec_decode_recent) with one argument spoilt.
struct call_args {
    // The arguments start out valid and one bad_call then changes them. Settings are held by value
    // so that a case can alter a field, and by pointer so that another can pass null.
    const float *samples;
    int count, rate;
    qldec_settings settings;
    const qldec_settings *settings_ptr;
    qldec_result *results;
    int capacity;
    double window;
};

struct bad_call {
    // Also becomes the test's name once its other characters are replaced, so two texts must
    // differ in more than punctuation.
    const char *what;
    bool recent;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(call_args &a);
    const char *error;
};

const char INVALID[] = "invalid argument";
constexpr double INF = std::numeric_limits<double>::infinity();

const bad_call BAD_CALLS[] = {
    {"null samples", false, [](call_args &a) { a.samples = nullptr; }, INVALID},
    {"null settings", false, [](call_args &a) { a.settings_ptr = nullptr; }, INVALID},
    {"count 0", false, [](call_args &a) { a.count = 0; }, INVALID},
    {"rate 0", false, [](call_args &a) { a.rate = 0; }, INVALID},
    {"rate -8000", false, [](call_args &a) { a.rate = -8000; }, INVALID},
    {"capacity -1", false, [](call_args &a) { a.capacity = -1; }, INVALID},
    {"rows without array", false, [](call_args &a) { a.results = nullptr; }, INVALID},
    {"NaN carrier", false, [](call_args &a) { a.settings.freq_hz = NAN_D; }, INVALID},
    {"infinite half-width", false, [](call_args &a) { a.settings.tol_hz = INF; }, INVALID},
    {"NaN spread", false, [](call_args &a) { a.settings.spread_hz = NAN_D; }, INVALID},
    {"NaN end window", false, [](call_args &a) { a.settings.end_min = NAN_D; }, INVALID},
    {"infinite end window", false, [](call_args &a) { a.settings.end_max = INF; }, INVALID},
    {"NaN PI4 carrier", false, [](call_args &a) { a.settings.pi4_freq_hz = NAN_D; }, INVALID},
    {"protocols 16", false, [](call_args &a) { a.settings.protocols = 16; },
     "no protocol selected"},
    {"protocols 0", false, [](call_args &a) { a.settings.protocols = 0; }, "no protocol selected"},
    {"known_only without names", false, [](call_args &a) { a.settings.known_only = 1; },
     "known_only needs a list of known callsigns (set_known)"},
    {"block shorter than a spectrogram", false, [](call_args &a) { a.count = 100; },
     "block too short or invalid for decoding"},
    // Refused before any allocation: the baseband would be millions of times the block.
    {"3 samples at 2 Hz, 1e8 Hz half-width", false,
     [](call_args &a) {
         // The block lasts 1.5 s and the band is 2e8 Hz wide. Complex samples for that band would
         // number about 3e8, against the 3 given.
         a.count = 3;
         a.rate = 2;
         a.settings.tol_hz = 1e8;
     },
     "sample rate too low or odd: work would outgrow the block"},
    // The spread is cut to the search band first, so this is only a block too short.
    {"one sample, 1e9 Hz spread", false,
     [](call_args &a) {
         a.count = 1;
         a.rate = 11025;
         a.settings.spread_hz = 1e9;
     },
     "block too short or invalid for decoding"},
    {"recent window 0", true, [](call_args &a) { a.window = 0; }, INVALID},
    {"recent NaN window", true, [](call_args &a) { a.window = NAN_D; }, INVALID},
    {"recent infinite window", true, [](call_args &a) { a.window = INF; }, INVALID},
    {"recent rate 0", true, [](call_args &a) { a.rate = 0; }, INVALID},
    {"recent null settings", true, [](call_args &a) { a.settings_ptr = nullptr; }, INVALID},
};

class QldecBadCall : public ::testing::TestWithParam<bad_call> {};

TEST_P(QldecBadCall, FailsWithItsText) {
    const bad_call &c = GetParam();
    handle_ptr h(BUILD_PROTOCOLS);
    ASSERT_NE(h.h, nullptr);
    // Silence is enough, since each case has to fail before any frame is looked for.
    std::vector<float> block(1000, 0.0f);
    qldec_result rows[4];
    call_args a = {block.data(), 1000, RATE, defaults(), nullptr, rows, 4, 5.0};
    // Set only now, because the address of the settings is known once the struct exists. Spoiling
    // comes after it: a case that nulls the pointer would otherwise be undone here.
    a.settings_ptr = &a.settings;
    c.spoil(a);
    // The window matters only to the recent call; the 5 s it starts with is valid, so other recent
    // cases fail for their own reason.
    const int rc = c.recent ? qldec_decode_recent(h, a.samples, a.count, a.rate, a.settings_ptr,
                                                  a.window, a.results, a.capacity)
                            : qldec_decode(h, a.samples, a.count, a.rate, a.settings_ptr, a.results,
                                           a.capacity);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(qldec_error(h), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, QldecBadCall, ::testing::ValuesIn(BAD_CALLS),
                         [](const ::testing::TestParamInfo<bad_call> &i) {
                             // Test names may hold only letters, digits and underscores, so "rate
                             // -8000" becomes "rate__8000". The cast keeps isalnum defined for
                             // negative char values.
                             std::string n;
                             for (const char *p = i.param.what; *p; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Protocols the handle does not run: nothing to do, which is no failure; the error of the
// previous call is cleared.
TEST(QldecHandle, ProtocolsOutsideTheHandleGiveNoRowsAndNoError) {
    std::vector<float> block(1000, 0.0f);
    qldec_result rows[2];
    // Both masks are tried in either build, not just the build's own.
    for (int32_t handle_protocols : {1, 6}) {
        handle_ptr h(handle_protocols);
        qldec_settings s = defaults();
        s.protocols = 16;
        // Fails on purpose to leave an error text behind; without it the empty text checked below
        // would prove nothing about clearing.
        ASSERT_EQ(qldec_decode(h, block.data(), 1000, RATE, &s, rows, 2), -1);
        // Asks for valid protocols that the handle lacks: 8 | 6 = 14 for handle 1, and 8 | 1 = 9
        // for handle 6. Neither shares a bit with its handle.
        s.protocols = 8 | (handle_protocols == 1 ? 6 : 1);
        EXPECT_EQ(qldec_decode(h, block.data(), 1000, RATE, &s, rows, 2), 0) << handle_protocols;
        EXPECT_STREQ(qldec_error(h), "");
    }
}

struct known_case {
    const char *text;
    // Names counted as usable in each build; the two differ because the modes accept different
    // callsigns. The 12-character OH2ABCDEFGHI in the first case counts in neither.
    int opera_count, quill_count;
};

const known_case KNOWN_CASES[] = {
    {"K1ABC,G4XYZ;DL1ABC\nOH2ABCDEFGHI", 3, 3},
    {"k1abc , ,;\t\r\ng4xyz;;", 2, 2},
    {"PA3XYZ/QRPP", 0, 1},            // 11 characters: a QUILL name, no OPERA frame
    {"K1ABCDEFGHIJKLMNOPQRST", 0, 0}, // cut to 15 characters, still too long
    {"K1ABC#G4XYZ", 0, 1},            // '#' belongs to the token
    {"", 0, 0},
};

TEST(QldecHandle, SetKnownSplitsAndCountsTheUsableNames) {
    // One handle takes all the lists in turn, so a count must be that of the latest text and not a
    // running total: 3 is followed by 2.
    handle_ptr h(BUILD_PROTOCOLS);
    for (const known_case &c : KNOWN_CASES) {
        EXPECT_EQ(qldec_set_known(h, c.text), OPERA ? c.opera_count : c.quill_count) << c.text;
        EXPECT_STREQ(qldec_error(h), "");
    }
    EXPECT_EQ(qldec_set_known(h, nullptr), 0);
}

TEST(QldecHandle, SetKnownStopsAtTheTableSize) {
    std::string text;
    // Builds 257 distinct names, from K1AA over K1AZ and K1BA to K1JW (k = 256: 256 / 26 = 9 gives
    // J, 256 % 26 = 22 gives W). With no duplicates, the result doesn't depend on how repeats are
    // counted.
    for (int k = 0; k < 257; k++) {
        text += "K1";
        text += static_cast<char>('A' + k / 26 % 26);
        text += static_cast<char>('A' + k % 26);
        text += ' ';
    }
    handle_ptr h(BUILD_PROTOCOLS);
    // Start of the 257th name; cutting the text there leaves exactly the 256 that fit.
    const size_t last = text.rfind("K1");
    EXPECT_EQ(qldec_set_known(h, text.substr(0, last).c_str()), 256);
    EXPECT_EQ(qldec_set_known(h, text.c_str()), -1);
    EXPECT_STREQ(qldec_error(h), "too many known callsigns (max 256)");
    // After the refusal the handle must still take a list, and the success must clear the error.
    EXPECT_EQ(qldec_set_known(h, "K1ABC"), 1);
    EXPECT_STREQ(qldec_error(h), "");
}

// Two frames in 60 s: the OPERA build sends two OPERA frames, the QUILL build a short and
// a long frame.
class QldecDecode : public ::testing::Test {
  protected:
    // The block is made once for all tests of the fixture, which only read it. The frames overlap
    // in time, 2.0 to 32.592 s and 12.5 to 43.092 s (53.588 s for the long one), but lie 120 Hz
    // apart.
    static void SetUpTestSuite() {
        block = new std::vector<float>(
            make_block(60.0,
                       {{"DL1ABC", nullptr, 2.0, 1440.0, -12.0},
                        {"K9QXQ", OPERA ? nullptr : "JO22AB", 12.5, 1560.0, -12.0}},
                       11));
    }
    static void TearDownTestSuite() {
        delete block;
        block = nullptr;
    }
    static std::vector<float> *block;
};
std::vector<float> *QldecDecode::block = nullptr;

TEST_F(QldecDecode, RowsCarryTheFramesInStartOrder) {
    handle_ptr h(BUILD_PROTOCOLS);
    qldec_settings s = defaults();
    // Leaves an error on the handle first, so that the empty text after the good decode shows it
    // was cleared. A null array with capacity 0 is allowed, so the protocols are what fails.
    s.protocols = 16;
    ASSERT_EQ(qldec_decode(h, block->data(), 10, RATE, &s, nullptr, 0), -1);
    s = narrow();
    qldec_result rows[8];
    // A non-zero fill makes visible which bytes the decoder writes: tails and padding must turn to
    // zero, and rows past the last result must keep 0xAB.
    std::memset(rows, 0xAB, sizeof rows);
    const int n =
        qldec_decode(h, block->data(), static_cast<int>(block->size()), RATE, &s, rows, 8);
    ASSERT_EQ(n, 2) << qldec_error(h);
    EXPECT_STREQ(qldec_error(h), "");

    const struct {
        const char *call, *locator;
        int32_t protocol;
        // The lengths are chips times 0.128 s: 239 give 30.592 and 321 give 41.088.
        double start, freq, length;
    } want[2] = {
        {"DL1ABC", "", OPERA ? 1 : 2, 2.0, 1440.0, 30.592},
        {"K9QXQ", OPERA ? "" : "JO22AB", OPERA ? 1 : 4, 12.5, 1560.0, OPERA ? 30.592 : 41.088}};
    for (int k = 0; k < 2; k++) {
        const qldec_result &r = rows[k];
        EXPECT_STREQ(r.call, want[k].call);
        EXPECT_STREQ(r.locator, want[k].locator);
        EXPECT_EQ(r.protocol, want[k].protocol);
        EXPECT_EQ(r.deep, 0);
        EXPECT_NEAR(r.t_start, want[k].start, 0.05);
        // The length follows from the mode's chip count and is not measured, hence the tight
        // bound; start and carrier are estimates from noise and get wider ones.
        EXPECT_NEAR(r.t_end - r.t_start, want[k].length, 1e-9);
        EXPECT_NEAR(r.freq, want[k].freq, 0.5);
        EXPECT_NEAR(r.snr, -15.0, 2.0); // power averaged over the frame, half the chips ON
        EXPECT_LT(std::fabs(r.drift), 0.05);
        EXPECT_GT(r.contrast, 0.0);
        // Every byte no field fills is zero: the text tails and the padding.
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&r);
        for (size_t i = std::strlen(r.call); i < sizeof r.call; i++) EXPECT_EQ(r.call[i], 0);
        for (size_t i = std::strlen(r.locator); i < sizeof r.locator; i++)
            EXPECT_EQ(r.locator[i], 0);
        // Covers the gap the compiler may leave between the 4-byte deep field and t_start; with no
        // gap the loop does nothing. The thread tests compare rows with memcmp, which needs these
        // bytes to be fixed.
        for (size_t i = offsetof(qldec_result, deep) + 4; i < offsetof(qldec_result, t_start); i++)
            EXPECT_EQ(b[i], 0) << i;
    }
    // Two rows were returned, so the third must be untouched.
    EXPECT_EQ(static_cast<unsigned char>(rows[2].call[0]), 0xAB);
}

TEST_F(QldecDecode, CapacityZeroWithoutRowsIsAValidCall) {
    handle_ptr h(BUILD_PROTOCOLS);
    qldec_settings s = narrow();
    // The result counts rows written, not frames present: the block holds two, yet 0 is right here
    // and must not be taken as failure.
    EXPECT_EQ(qldec_decode(h, block->data(), static_cast<int>(block->size()), RATE, &s, nullptr, 0),
              0);
    EXPECT_STREQ(qldec_error(h), "");
}

TEST_F(QldecDecode, KnownOnlyReportsTheListedCallsign) {
    handle_ptr h(BUILD_PROTOCOLS);
    // The list is given in lower case and must still match K9QXQ. The block's other frame, DL1ABC,
    // is not listed and has to be left out although there is room for it.
    ASSERT_EQ(qldec_set_known(h, "k9qxq"), 1);
    qldec_settings s = narrow();
    s.known_only = 1;
    qldec_result rows[8];
    ASSERT_EQ(qldec_decode(h, block->data(), static_cast<int>(block->size()), RATE, &s, rows, 8), 1)
        << qldec_error(h);
    EXPECT_STREQ(rows[0].call, "K9QXQ");
}

// The carrier and half-width of the settings bound the frequencies searched: a band
// around one frame of the block finds that frame alone, a band beside both finds none.
TEST_F(QldecDecode, CarrierAndHalfWidthSelectTheBand) {
    handle_ptr h(BUILD_PROTOCOLS);
    const struct {
        double freq_hz, tol_hz;
        std::vector<std::string> calls;
    } cases[] = {{1440.0, 20.0, {"DL1ABC"}}, {1560.0, 20.0, {"K9QXQ"}}, {1800.0, 70.0, {}}};
    for (const auto &c : cases) {
        qldec_settings s = defaults();
        s.freq_hz = c.freq_hz;
        s.tol_hz = c.tol_hz;
        qldec_result rows[8];
        const int n =
            qldec_decode(h, block->data(), static_cast<int>(block->size()), RATE, &s, rows, 8);
        // A failed decode returns -1 and would leave the list empty, which the third case would
        // accept as correct; this stops it first.
        ASSERT_GE(n, 0) << qldec_error(h);
        std::vector<std::string> calls;
        for (int k = 0; k < n; k++) calls.push_back(rows[k].call);
        EXPECT_EQ(calls, c.calls) << c.freq_hz;
    }
}

// A listed callsign too weak for blind decoding is reported, as a deep-search row, only
// while the settings ask for the deep search.
TEST(QldecDeep, SettingTurnsTheKnownCallsignSearchOnAndOff) {
    if (!OPERA) GTEST_SKIP() << "the deep search belongs to the OPERA build";
    const std::vector<float> block = make_block(60.0, {{"K9XQX", nullptr, 1.0, 1500.0, -23.5}}, 11);
    handle_ptr h(BUILD_PROTOCOLS);
    ASSERT_EQ(qldec_set_known(h, "K9XQX"), 1);
    qldec_settings s = narrow();
    qldec_result rows[4];
    const int count = static_cast<int>(block.size());
    // Handle, list and block stay the same for both decodes, so the setting alone accounts for the
    // difference. The first result of 0 also shows that the frame is beyond the blind decoder.
    s.deep = 0;
    EXPECT_EQ(qldec_decode(h, block.data(), count, RATE, &s, rows, 4), 0) << qldec_error(h);
    s.deep = 1;
    ASSERT_EQ(qldec_decode(h, block.data(), count, RATE, &s, rows, 4), 1) << qldec_error(h);
    EXPECT_STREQ(rows[0].call, "K9XQX");
    EXPECT_EQ(rows[0].deep, 1);
}

// Frames ending at about 62, 104 and 106 s of a 120 s block: a 15 s window keeps the last.
TEST(QldecRecent, OnlyFramesThatEndedInTheWindow) {
    // With 30.592 s per frame the ends fall at 61.992, 103.992 and 105.992 s. The window opens at
    // 120 - 15 = 105 s, so K1XYZ misses it by about 1 s and G4ABC is inside by about 1 s. Moving a
    // start or the window by that much changes the result.
    const std::vector<float> block = make_block(120.0,
                                                {{"DL1ABC", nullptr, 31.4, 1450.0, -10.0},
                                                 {"K1XYZ", nullptr, 73.4, 1500.0, -10.0},
                                                 {"G4ABC", nullptr, 75.4, 1550.0, -10.0}},
                                                21);
    handle_ptr h(BUILD_PROTOCOLS);
    qldec_settings s = narrow();
    qldec_result rows[8];
    const int count = static_cast<int>(block.size());
    // Shows first that all three frames can be decoded, so the two missing from the recent call
    // were left out by the window.
    ASSERT_EQ(qldec_decode(h, block.data(), count, RATE, &s, rows, 8), 3) << qldec_error(h);
    ASSERT_EQ(qldec_decode_recent(h, block.data(), count, RATE, &s, 15.0, rows, 8), 1)
        << qldec_error(h);
    EXPECT_STREQ(rows[0].call, "G4ABC");
    EXPECT_GE(rows[0].t_end, 105.0);
    EXPECT_LE(rows[0].t_end, 120.0);
}

// Four handles decoding four recordings at once give the rows one thread gives.
TEST(QldecThreads, ParallelHandlesMatchOneThread) {
    const tx frames[4] = {{"DL1ABC", nullptr, 1.0, 1450.0, -14.0},
                          {"K1XYZ", nullptr, 3.0, 1520.0, -14.0},
                          {"G4ABC", nullptr, 2.0, 1470.0, -14.0},
                          {"PA3XYZ", nullptr, 4.0, 1560.0, -14.0}};
    std::vector<std::vector<float>> blocks;
    // Each block has its own seed, 100 to 103, and one frame; the latest ends at 34.592 s of the
    // 40.
    for (int k = 0; k < 4; k++) blocks.push_back(make_block(40.0, {frames[k]}, 100 + k));
    qldec_settings s = narrow();
    qldec_result alone[4][4], parallel[4][4];
    // The memcmp below spans all four rows of each block, unused ones included, so both arrays
    // must start from the same bytes.
    std::memset(alone, 0, sizeof alone);
    std::memset(parallel, 0, sizeof parallel);
    int n_alone[4], n_parallel[4];
    {
        // One handle decodes the four blocks in turn, so anything it carried from one block to the
        // next would show up against the fresh handles of the threads.
        handle_ptr h(BUILD_PROTOCOLS);
        for (int k = 0; k < 4; k++)
            n_alone[k] = qldec_decode(h, blocks[k].data(), static_cast<int>(blocks[k].size()), RATE,
                                      &s, alone[k], 4);
    }
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&, k] {
            handle_ptr h(BUILD_PROTOCOLS);
            n_parallel[k] = qldec_decode(h, blocks[k].data(), static_cast<int>(blocks[k].size()),
                                         RATE, &s, parallel[k], 4);
        });
    // All threads are joined before the first ASSERT: returning with one still joinable would end
    // the program.
    for (std::thread &t : threads) t.join();
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(n_alone[k], 1) << "seed " << 100 + k;
        EXPECT_STREQ(alone[k][0].call, frames[k].call);
        EXPECT_EQ(n_parallel[k], n_alone[k]);
        EXPECT_EQ(std::memcmp(parallel[k], alone[k], sizeof alone[k]), 0) << k;
    }
}

// A handle set to several threads gives, byte for byte, the rows of one thread: blind decodes
// of both frames and, with a list holding them and strangers, the deep search's view of them.
TEST_F(QldecDecode, ThreadSettingKeepsTheRowsOfOneThread) {
    handle_ptr h(BUILD_PROTOCOLS);
    EXPECT_EQ(qldec_set_threads(h, 0), -1);
    EXPECT_STREQ(qldec_error(h), "invalid argument");
    // Two names are in the block and three are not. The list is set once and has to survive the
    // changes of thread count below.
    ASSERT_EQ(qldec_set_known(h, "DL1ABC K9QXQ G4XYZ PA3XYZ OZ2ABC"), 5);
    const int count = static_cast<int>(block->size());
    for (bool known_only : {false, true}) {
        qldec_settings s = defaults();
        s.known_only = known_only;
        qldec_result one[16], many[16];
        std::memset(one, 0, sizeof one);
        // The one-thread rows are taken anew for each known_only value and serve as the reference
        // for that round.
        ASSERT_EQ(qldec_set_threads(h, 1), 0);
        const int n_one = qldec_decode(h, block->data(), count, RATE, &s, one, 16);
        ASSERT_EQ(n_one, 2) << qldec_error(h);
        for (int threads : {4, 7}) {
            // Cleared for each thread count, so rows left by the previous one cannot pass for new
            // results.
            std::memset(many, 0, sizeof many);
            ASSERT_EQ(qldec_set_threads(h, threads), 0);
            EXPECT_EQ(qldec_decode(h, block->data(), count, RATE, &s, many, 16), n_one) << threads;
            EXPECT_EQ(std::memcmp(one, many, sizeof one), 0) << threads;
        }
    }
}

// The C example host, linked against this build's library and the PI4 one, on a recording
// from qlgen with a keyed frame and a PI4 transmission.
TEST(QldecExample, HostProgramPrintsEachFrameOnce) {
    const std::string dir = make_temp_dir();
    const std::string wav = dir + "/host.wav";
    // The carrier and start options are given anew before each transmission: 1650 Hz at 3 s for
    // the keyed frame, 700 Hz at 16 s for the PI4 one.
    proc_result gen = run_program("qlgen", {"-l", "45", "-S", "7", "-s", "-14", "-f", "1650", "-t",
                                            "3", OPERA ? "-O" : "-Q", "OZ2ABC", "-f", "700", "-t",
                                            "16", "-P", "DL1XYZ", wav});
    ASSERT_EQ(gen.status, 0) << gen.err;
    proc_result r = run_program(OPERA ? "host_decode_opera" : "host_decode_quill", {wav});
    // The host has finished with the recording by now, and removing it before the checks keeps a
    // failed one from leaving it behind.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Start, end, SNR, frequency, mode and callsign; one line each.
    const struct {
        // Only the beginning and end of a line are compared, which leaves the last digits of the
        // frequency free. The keyed frame's end is 3 + 30.592 = 33.592, printed as 33.6.
        const char *times, *tail;
    } want[2] = {{"   3.0   33.6  -14  165", OPERA ? " OPERA   OZ2ABC" : " QUILL-S OZ2ABC"},
                 {"  16.0   40.3  -14   70", " PI4     DL1XYZ"}};
    size_t pos = 0;
    for (const auto &w : want) {
        const size_t end = r.out.find('\n', pos);
        // Without a line end the cut below would be meaningless, so the test stops here and shows
        // the output.
        ASSERT_NE(end, std::string::npos) << r.out;
        const std::string line = r.out.substr(pos, end - pos);
        EXPECT_EQ(line.rfind(w.times, 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - std::strlen(w.tail)), w.tail) << line;
        pos = end + 1;
    }
    // The position must now be at the very end: a frame printed twice, or any further line, would
    // leave text over.
    EXPECT_EQ(pos, r.out.size()) << r.out;
}

} // namespace
