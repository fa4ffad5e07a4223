// Averaged decoding of a repeating beacon, built against each pipeline: qlgen recordings of
// frames one period apart, too weak for one frame alone, decoded through the host function
// (with and without a recorder rate error, at the wrong period, on noise, by the deep search
// over the aligned frames), its argument checks, and the rate errors the alignment tries.
#include "pipeline/qlaverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/wavread.h"
#include "pipeline/qldec.h"
#include "tests/support/proc.h"

namespace {

#if defined(QL_BUILD_OPERA)
constexpr int32_t PROTOCOL = QL_PROTO_OPERA;
const char FRAME_OPTION[] = "-O";
#else
constexpr int32_t PROTOCOL = QL_PROTO_QUILL_S;
const char FRAME_OPTION[] = "-Q";
#endif
constexpr double PERIOD_S = 60.0;
constexpr double FIRST_S = 3.0; // start of the first frame

struct recording {
    std::vector<float> samples;
    int rate = 0;
};

// A qlgen recording of `frames` frames of call, `every` s apart, each at snr_db (frame average),
// through a recorder clock ppm fast; noise alone when call is null.
recording generate(const char *call, int frames, double every, double snr_db, double ppm,
                   int seed) {
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/rec.wav";
    const double length = FIRST_S + frames * every + 5.0;
    std::vector<std::string> args = {"-S", std::to_string(seed), "-l", std::to_string(length),
                                     "-p", std::to_string(ppm)};
    if (call) {
        const std::vector<std::string> tx = {
            "-N", std::to_string(frames),  "-E",         std::to_string(every),
            "-t", std::to_string(FIRST_S), "-f",         "1480",
            "-s", std::to_string(snr_db),  FRAME_OPTION, call};
        args.insert(args.end(), tx.begin(), tx.end());
    }
    args.push_back(path);
    const proc_result r = run_program("qlgen", args);
    EXPECT_EQ(r.status, 0) << r.err;
    recording rec;
    wav_audio a{};
    if (wav_read(path.c_str(), &a) == 0) {
        rec.samples.assign(a.samples, a.samples + a.count);
        rec.rate = a.rate;
        wav_free(&a);
    }
    std::filesystem::remove_all(dir);
    return rec;
}

struct handle_ptr {
    qldec_handle *h = qldec_create(PROTOCOL);
    ~handle_ptr() { qldec_destroy(h); }
};

qldec_settings settings() {
    qldec_settings s;
    qldec_settings_default(&s);
    s.protocols = PROTOCOL;
    s.tol_hz = 60.0;
    return s;
}

std::vector<qldec_result> averaged(qldec_handle *h, const recording &rec, double period_s,
                                   int cycles, const qldec_settings &s) {
    std::vector<qldec_result> rows(16);
    const int n = qldec_decode_averaged(h, rec.samples.data(), static_cast<int>(rec.samples.size()),
                                        rec.rate, &s, period_s, cycles, rows.data(), 16);
    EXPECT_GE(n, 0) << qldec_error(h);
    rows.resize(static_cast<size_t>(std::max(n, 0)));
    return rows;
}

std::vector<qldec_result> single(qldec_handle *h, const recording &rec, const qldec_settings &s) {
    std::vector<qldec_result> rows(16);
    const int n = qldec_decode(h, rec.samples.data(), static_cast<int>(rec.samples.size()),
                               rec.rate, &s, rows.data(), 16);
    EXPECT_GE(n, 0) << qldec_error(h);
    rows.resize(static_cast<size_t>(std::max(n, 0)));
    return rows;
}

struct weak_case {
    const char *name;
    double snr_db;
    double ppm;
    double period_s;
};

class AveragedDecode : public testing::TestWithParam<weak_case> {};

// No frame decodes alone anywhere in the recording; the four together give the callsign, once,
// at the first frame's start. Over two periods of 120 s a 200 ppm rate error moves the last
// frame by more than half a chip: the alignment must find it.
TEST_P(AveragedDecode, FourWeakFramesDecodeTogether) {
    const weak_case &c = GetParam();
    const recording rec = generate("PA3XYZ", 4, c.period_s, c.snr_db, c.ppm, 7);
    ASSERT_GT(rec.rate, 0);
    handle_ptr h;
    const qldec_settings s = settings();
    EXPECT_TRUE(single(h.h, rec, s).empty());
    const std::vector<qldec_result> rows = averaged(h.h, rec, c.period_s, 4, s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].call, "PA3XYZ");
    EXPECT_EQ(rows[0].protocol, PROTOCOL);
    EXPECT_EQ(rows[0].deep, 0);
    EXPECT_NEAR(rows[0].t_start, FIRST_S * (1 + c.ppm * 1e-6), 0.05);
    EXPECT_NEAR(rows[0].freq, 1480.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Levels, AveragedDecode,
                         testing::Values(weak_case{"steady_clock", -26.5, 0.0, PERIOD_S},
                                         weak_case{"clock_200ppm_fast", -26.5, 200.0, 120.0},
                                         weak_case{"clock_200ppm_slow", -26.5, -200.0, 120.0}),
                         [](const testing::TestParamInfo<weak_case> &i) { return i.param.name; });

// Frames 75 s apart do not add up at a period of 60 s; decoded at their own period they do.
TEST(AveragedDecodeTest, FramesAtAnotherPeriodDoNotCombine) {
    const recording rec = generate("PA3XYZ", 4, 75.0, -26.5, 0.0, 7);
    handle_ptr h;
    const qldec_settings s = settings();
    EXPECT_TRUE(averaged(h.h, rec, PERIOD_S, 4, s).empty());
    EXPECT_EQ(averaged(h.h, rec, 75.0, 4, s).size(), 1u);
}

// Noise alone, every start of the first frame admitted: nothing for any number of frames.
TEST(AveragedDecodeTest, NoiseGivesNothing) {
    handle_ptr h;
    const qldec_settings s = settings();
    for (int seed = 1; seed <= 3; seed++) {
        const recording rec = generate(nullptr, 4, PERIOD_S, 0.0, 0.0, seed);
        for (int cycles : {2, 4})
            EXPECT_TRUE(averaged(h.h, rec, PERIOD_S, cycles, s).empty())
                << "seed " << seed << ", " << cycles << " cycles";
    }
}

// One cycle is the plain decode of the block.
TEST(AveragedDecodeTest, OneCycleIsThePlainDecode) {
    const recording rec = generate("PA3XYZ", 1, PERIOD_S, -15.0, 0.0, 3);
    handle_ptr h;
    const qldec_settings s = settings();
    const std::vector<qldec_result> plain = single(h.h, rec, s);
    const std::vector<qldec_result> one = averaged(h.h, rec, PERIOD_S, 1, s);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(std::memcmp(&plain[0], &one[0], sizeof plain[0]), 0);
}

TEST(AveragedDecodeTest, ChecksItsArguments) {
    const recording rec = generate(nullptr, 2, PERIOD_S, 0.0, 0.0, 1);
    handle_ptr h;
    const qldec_settings s = settings();
    qldec_result row;
    const int count = static_cast<int>(rec.samples.size());
    struct bad {
        double period_s;
        int cycles;
        const char *error;
    };
    const bad cases[] = {{PERIOD_S, 0, "invalid argument"},
                         {PERIOD_S, QL_AVERAGE_MAX_FRAMES + 1, "invalid argument"},
                         {NAN, 2, "invalid argument"},
                         {10.0, 2, "block too short or invalid for decoding"},      // < one frame
                         {PERIOD_S, 5, "block too short or invalid for decoding"}}; // > block
    for (const bad &b : cases) {
        EXPECT_EQ(qldec_decode_averaged(h.h, rec.samples.data(), count, rec.rate, &s, b.period_s,
                                        b.cycles, &row, 1),
                  -1)
            << b.period_s << " s, " << b.cycles;
        EXPECT_STREQ(qldec_error(h.h), b.error);
    }
    EXPECT_EQ(qldec_decode_averaged(nullptr, rec.samples.data(), count, rec.rate, &s, PERIOD_S, 2,
                                    &row, 1),
              -1);
    // No room for rows is no error.
    EXPECT_EQ(qldec_decode_averaged(h.h, rec.samples.data(), count, rec.rate, &s, PERIOD_S, 2,
                                    nullptr, 0),
              0);
    EXPECT_STREQ(qldec_error(h.h), "");
}

// The attempts of one prepared recording share its folded map, each folding only the rows that
// its window of first-frame starts reaches. A window ending just after the first frame's start
// still sees the whole of every frame, and an attempt made after others (other frame counts,
// the same window, so other folds of the same rows) gives exactly the spots of a fresh handle.
TEST(AveragedDecodeTest, AttemptsOfOneHandleFoldTheirOwnRows) {
    const double period_s = 120.0, ppm = 200.0; // the last frame 0.56 chip off at 0 ppm
    const recording rec = generate("PA3XYZ", 4, period_s, -26.5, ppm, 7);
    ASSERT_GT(rec.rate, 0);
    const std::vector<double> x(rec.samples.begin(), rec.samples.end());
    ql_params p;
    ql_params_default(&p);
    p.protocols = PROTOCOL;
    p.tol_hz = 60.0;
    using average_ptr = std::unique_ptr<ql_average, decltype(&ql_average_close)>;
    auto open = [&] {
        return average_ptr(
            ql_average_open(x.data(), nullptr, static_cast<int>(x.size()), rec.rate, &p),
            &ql_average_close);
    };
    auto attempt = [&](ql_average *a, int frames, double lo, double hi) {
        std::vector<ql_spot> spots(16);
        const int n = ql_average_decode(a, lo, hi, period_s, frames, spots.data(), 16);
        EXPECT_GE(n, 0);
        spots.resize(static_cast<size_t>(std::max(n, 0)));
        return spots;
    };
    const double lo = FIRST_S - 1.0, hi = FIRST_S + 0.05;
    const average_ptr fresh = open();
    ASSERT_TRUE(fresh);
    const std::vector<ql_spot> alone = attempt(fresh.get(), 4, lo, hi);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_STREQ(alone[0].call, "PA3XYZ");
    EXPECT_NEAR(alone[0].dt, FIRST_S * (1 + ppm * 1e-6), 0.05);

    const average_ptr shared = open();
    ASSERT_TRUE(shared);
    attempt(shared.get(), 2, 0.0, period_s);
    attempt(shared.get(), 3, lo, hi);
    const std::vector<ql_spot> after = attempt(shared.get(), 4, lo, hi);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_STREQ(after[0].call, alone[0].call);
    EXPECT_EQ(after[0].dt, alone[0].dt);
    EXPECT_EQ(after[0].freq, alone[0].freq);
    EXPECT_EQ(after[0].drift, alone[0].drift);
    EXPECT_EQ(after[0].snr, alone[0].snr);
}

#if defined(QL_BUILD_OPERA)
// Below the level of the blind averaged decode, the known callsign's matched filter over the
// aligned frames still finds it; without the list nothing is reported.
TEST(AveragedDecodeTest, DeepSearchAddsTheAlignedFrames) {
    const recording rec = generate("PA3XYZ", 4, PERIOD_S, -28.0, 0.0, 11);
    handle_ptr h;
    qldec_settings s = settings();
    EXPECT_TRUE(averaged(h.h, rec, PERIOD_S, 4, s).empty());
    ASSERT_EQ(qldec_set_known(h.h, "G4ABC,PA3XYZ,DL1XY"), 3);
    const std::vector<qldec_result> rows = averaged(h.h, rec, PERIOD_S, 4, s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].call, "PA3XYZ");
    EXPECT_EQ(rows[0].deep, 1);
    EXPECT_NEAR(rows[0].t_start, FIRST_S, 0.05);
    ASSERT_EQ(qldec_set_known(h.h, "PA3XYZ"), 1);
    EXPECT_TRUE(single(h.h, rec, s).empty());
}
#endif

// Every rate error within the range lies within an eighth of a chip of one tried, at the last
// frame; two frames a minute apart need no search at all.
TEST(AverageRateErrorsTest, EveryRateErrorLiesNearOneTried) {
    const double chip = 0.128;
    struct rates {
        int frames;
        double period_s;
        int count;
    };
    const rates cases[] = {{2, 60, 1}, {3, 60, 3}, {4, 60, 5}, {4, 120, 7}, {10, 60, 9}};
    for (const rates &c : cases) {
        double e[64];
        const int n = ql_average_rate_errors(c.frames, c.period_s, chip, e, 64);
        EXPECT_EQ(n, c.count) << c.frames << " frames " << c.period_s << " s apart";
        EXPECT_EQ(e[0], 0.0);
        for (double truth = -QL_AVERAGE_RATE_ERROR; truth <= QL_AVERAGE_RATE_ERROR;
             truth += QL_AVERAGE_RATE_ERROR / 50) {
            double nearest = 1;
            for (int k = 0; k < n; k++) nearest = std::min(nearest, std::fabs(e[k] - truth));
            EXPECT_LE((c.frames - 1) * c.period_s * nearest, chip / 8 + 1e-12)
                << c.frames << " frames, " << truth * 1e6 << " ppm";
        }
    }
    double e[1];
    EXPECT_EQ(ql_average_rate_errors(1, PERIOD_S, chip, e, 1), 1);
    EXPECT_EQ(e[0], 0.0);
}

} // namespace
