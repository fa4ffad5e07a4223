// Wideband I/Q scan and mixer: the scan grid at 48000 and 44100 Hz, separation and ranking
// of beacons, negative carriers, refusals, the candidate order and the mix to 800 Hz audio, the
// same as the plain chain of resampling and band-pass.
#include "pi4/pi4iq.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fftw3.h>
#include <gtest/gtest.h>

#include "pi4/pi4sync.h"
#include "pi4/resample.h"
#include "tools/qlmod.h"

namespace {

struct beacon {
    double carrier_hz, start_s, amp;
};

struct capture {
    std::vector<double> i, q;
    int rate;
    int count() const { return (int)i.size(); }
};

capture make_capture(double seconds, int rate, const std::vector<beacon> &beacons, double sigma,
                     uint64_t seed) {
    capture c{std::vector<double>((size_t)(seconds * rate), 0.0), {}, rate};
    c.q = c.i;
    uint64_t s = seed;
    for (const beacon &b : beacons) {
        std::vector<unsigned char> tones(PI4_SYMBOLS);
        for (int l = 0; l < PI4_SYMBOLS; l++) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            tones[l] = (unsigned char)(2 * (s >> 63) + PI4_SYNCVEC[l]);
        }
        qlmod_carrier car{b.start_s, b.carrier_hz - 117.1875, 0.0, b.amp, 0.7};
        qlmod_fsk4(c.i.data(), c.q.data(), c.count(), rate, &car, tones.data(), PI4_SYMBOLS,
                   1.0 / 6, 234.375);
    }
    if (sigma > 0) qlmod_noise(c.i.data(), c.q.data(), c.count(), sigma, seed);
    return c;
}

std::vector<pi4_scan_hit> scan(const capture &c, double carrier, double tol, double dt_max,
                               int min_score, int max_hits, int *rc_out = nullptr) {
    std::vector<pi4_scan_hit> hits(std::max(max_hits, 1));
    int rc = iq_scan(c.i.data(), c.q.data(), c.count(), c.rate, carrier, tol, dt_max, min_score,
                     max_hits, hits.data());
    if (rc_out) *rc_out = rc;
    hits.resize(std::max(rc, 0));
    return hits;
}

// Distance of x from the nearest multiple of step, in units of step.
double off_grid(double x, double step) {
    return std::fabs(x / step - std::round(x / step));
}

TEST(IqScan, GridAt48000Hz) {
    const uint64_t seed = 3;
    // Bin 5.859375 Hz: 3000 Hz is tone-0 bin 492; hop 400 samples: 1.025 s is hop 123. The
    // second beacon lies half a bin off the grid and a third of a hop late.
    capture c =
        make_capture(27.0, 48000, {{3000.0, 1.025, 0.06}, {-3002.9, 1.0027, 0.05}}, 0.05, seed);
    std::vector<pi4_scan_hit> hits = scan(c, 0.0, 4000.0, 2.0, 90, 20);
    ASSERT_EQ(hits.size(), 2u) << "seed " << seed;
    EXPECT_EQ(hits[0].carrier_hz, 3000.0);
    EXPECT_EQ(hits[0].start_s, 1.025);
    EXPECT_GE(hits[0].score, 97);
    EXPECT_LT(off_grid(hits[1].carrier_hz - 117.1875, 5.859375), 1e-9);
    EXPECT_NEAR(hits[1].carrier_hz, -3002.9, 5.859375);
    EXPECT_LT(off_grid(hits[1].start_s, 400 / 48000.0), 1e-9);
    EXPECT_NEAR(hits[1].start_s, 1.0027, 400 / 48000.0);
}

TEST(IqScan, GridAt44100Hz) {
    const uint64_t seed = 4;
    // nfft 7526 (bin 5.8597 Hz), hop 367; 20 hops cover 7340 of the 7350 samples of a symbol.
    const double binw = 44100.0 / 7526;
    capture c = make_capture(26.5, 44100, {{2000.0, 0.5, 0.05}}, 0.05, seed);
    std::vector<pi4_scan_hit> hits = scan(c, 0.0, 3000.0, 2.0, 90, 20);
    ASSERT_EQ(hits.size(), 1u) << "seed " << seed;
    EXPECT_LT(off_grid(hits[0].carrier_hz - 117.1875, binw), 1e-9);
    EXPECT_NEAR(hits[0].carrier_hz, 2000.0, binw / 2);
    EXPECT_LT(off_grid(hits[0].start_s, 367 / 44100.0), 1e-9);
    EXPECT_NEAR(hits[0].start_s, 0.5, 4 * 367 / 44100.0);
    EXPECT_GE(hits[0].score, 90);
}

struct pair_case {
    const char *what;
    double second_hz; // carrier of the weaker beacon; the stronger is at 3000 Hz
    int max_hits;
    bool second_reported;
};

void PrintTo(const pair_case &c, std::ostream *os) {
    *os << c.what;
}

class IqScanPair : public ::testing::TestWithParam<pair_case> {};

// Tones of beacons two spacings apart collide at times, which costs the weaker some matches
// and may move its best start; offsets two spacings from a beacon also score on half its
// tones, so only the presence of each beacon's frequency is checked.
TEST_P(IqScanPair, SeparationAndRanking) {
    const pair_case &p = GetParam();
    const uint64_t seed = 8;
    capture c =
        make_capture(26.0, 48000, {{3000.0, 1.0, 0.08}, {p.second_hz, 0.5, 0.06}}, 0.05, seed);
    std::vector<pi4_scan_hit> hits = scan(c, 3000.0, 1500.0, 2.0, 55, p.max_hits);
    ASSERT_GE(hits.size(), 1u) << p.what << ", seed " << seed;
    ASSERT_LE(hits.size(), (size_t)p.max_hits);
    EXPECT_EQ(hits[0].carrier_hz, 3000.0) << "the stronger beacon ranks first";
    EXPECT_EQ(hits[0].start_s, 1.0);
    bool second = false;
    for (const pi4_scan_hit &h : hits)
        second = second || std::fabs(h.carrier_hz - p.second_hz) < 3.0;
    EXPECT_EQ(second, p.second_reported) << p.what << ", seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IqScanPair,
    ::testing::Values(pair_case{"two tone spacings apart", 3000.0 + 2 * 234.375, 20, true},
                      pair_case{"below, two spacings", 3000.0 - 2 * 234.375, 20, true},
                      pair_case{"1.5 spacings apart", 3000.0 + 1.5 * 234.375, 20, false},
                      pair_case{"one hit at most", 3000.0 + 2 * 234.375, 1, false}));

// At 12000 Hz the bin (5.859375 Hz) and the hop (1/120 s) are those of a 48000 Hz capture.
TEST(IqScan, NegativeCarrierKeepsItsSign) {
    const uint64_t seed = 6;
    capture c = make_capture(26.0, 12000, {{-5000.0, 0.3, 0.05}}, 0.05, seed);
    std::vector<pi4_scan_hit> near = scan(c, -5000.0, 300.0, 1.0, 90, 20);
    std::vector<pi4_scan_hit> wide = scan(c, 0.0, 6000.0, 1.0, 90, 20);
    for (const std::vector<pi4_scan_hit> &hits : {near, wide}) {
        ASSERT_EQ(hits.size(), 1u) << "seed " << seed;
        EXPECT_NEAR(hits[0].carrier_hz, -5000.0, 5.859375 / 2);
        EXPECT_NEAR(hits[0].start_s, 0.3, 1 / 120.0);
    }
}

// A tolerance wider than the capture scans each bin once: one beacon, one hit, inside the band.
TEST(IqScan, WideToleranceReportsEachBeaconOnce) {
    const uint64_t seed = 12;
    capture c = make_capture(25.5, 12000, {{1500.0, 0.2, 0.05}}, 0.05, seed);
    for (double tol : {12000.0, 1e300, (double)INFINITY}) {
        std::vector<pi4_scan_hit> hits = scan(c, 0.0, tol, 1.0, 90, 20);
        ASSERT_EQ(hits.size(), 1u) << "tol " << tol << ", seed " << seed;
        EXPECT_NEAR(hits[0].carrier_hz, 1500.0, 6.0);
    }
}

TEST(IqScan, RefusalsAndEmptyResults) {
    const int rate = 12000;
    capture c = make_capture(26.0, rate, {{3000.0, 0.5, 0.05}}, 0.05, 2);
    capture noise = make_capture(26.0, rate, {}, 0.05, 2);
    struct refusal {
        const char *what;
        const capture *cap;
        int count, rate;
        double carrier, tol, dt_max;
        int min_score, max_hits, rc;
    };
    const int n = c.count();
    const refusal cases[] = {
        {"hop of 0 samples", &c, n, 100, 0, 20, 2, 90, 5, -1},
        {"rate 0", &c, n, 0, 0, 20, 2, 90, 5, -1},
        {"no whole transmission", &c, 24 * rate, rate, 3000, 100, 2, 90, 5, -1},
        {"shorter than one window", &c, 1000, rate, 3000, 100, 2, 90, 5, -1},
        {"DT max rounds to no start", &c, n, rate, 3000, 100, 0.001, 90, 5, -1},
        {"NaN DT max", &c, n, rate, 3000, 100, NAN, 90, 5, -1},
        {"NaN carrier", &c, n, rate, NAN, 100, 2, 90, 5, -1},
        {"huge carrier", &c, n, rate, 1e300, 100, 2, 90, 5, -1},
        {"NaN tolerance", &c, n, rate, 3000, NAN, 2, 90, 5, -1},
        {"no hit wanted", &c, n, rate, 3000, 100, 2, 90, 0, 0},
        {"noise only", &noise, n, rate, 3000, 500, 2, 90, 5, 0},
        {"DT max beyond the capture", &c, n, rate, 3000, 100, 1e300, 90, 5, 1},
    };
    for (const refusal &r : cases) {
        std::vector<pi4_scan_hit> hits(5);
        EXPECT_EQ(iq_scan(r.cap->i.data(), r.cap->q.data(), r.count, r.rate, r.carrier, r.tol,
                          r.dt_max, r.min_score, r.max_hits, hits.data()),
                  r.rc)
            << r.what;
    }
}

// The scan shares out its spectrum and its offsets; the hits are the same on any thread count.
TEST(IqScan, SameHitsOnAnyThreadCount) {
    const uint64_t seed = 9;
    capture c = make_capture(26.0, 24000, {{3000.0, 1.0, 0.03}, {-4200.0, 0.6, 0.02}}, 0.05, seed);
    std::vector<pi4_scan_hit> one(20), many(20);
    const int n =
        iq_scan(c.i.data(), c.q.data(), c.count(), c.rate, 0.0, 11000, 2.0, 55, 20, one.data(), 1);
    ASSERT_EQ(n, 20);
    for (int threads : {2, 5}) {
        ASSERT_EQ(iq_scan(c.i.data(), c.q.data(), c.count(), c.rate, 0.0, 11000, 2.0, 55, 20,
                          many.data(), threads),
                  n);
        for (int h = 0; h < n; h++) {
            EXPECT_EQ(many[h].carrier_hz, one[h].carrier_hz) << h;
            EXPECT_EQ(many[h].start_s, one[h].start_s) << h;
            EXPECT_EQ(many[h].score, one[h].score) << h;
            EXPECT_EQ(many[h].sync, one[h].sync) << h;
        }
    }
}

// The soft sync of the scan's own powers: beacons, one at -21 dB (about the weakest the I/Q run
// decodes) included, clear the bar for decoding; the best-matching offsets of noise stay below it,
// in every seed tried.
TEST(IqScan, SoftSyncSeparatesBeaconsFromNoise) {
    const double weak = qlmod_amplitude_for_snr(-21.0, 0.05, 24000, 1);
    for (uint64_t seed = 20; seed < 24; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        capture c =
            make_capture(26.0, 24000, {{3000.0, 1.0, 0.03}, {-4200.0, 0.6, weak}}, 0.05, seed);
        capture noise = make_capture(26.0, 24000, {}, 0.05, seed);
        std::vector<pi4_scan_hit> hits = scan(c, 0.0, 11000, 2.0, 55, 20);
        for (double carrier : {3000.0, -4200.0}) {
            auto at = std::find_if(hits.begin(), hits.end(), [&](const pi4_scan_hit &h) {
                return std::fabs(h.carrier_hz - carrier) < 6.0;
            });
            ASSERT_NE(at, hits.end()) << carrier;
            EXPECT_GE(at->sync, PI4_SCAN_MIN_SYNC) << carrier;
        }
        std::vector<pi4_scan_hit> none = scan(noise, 0.0, 11000, 2.0, 55, 20);
        ASSERT_EQ(none.size(), 20u);
        for (const pi4_scan_hit &h : none) EXPECT_LT(h.sync, PI4_SCAN_MIN_SYNC) << h.carrier_hz;
    }
}

// A hit too weak for decoding on its own is still decoded when its mixed audio carries the
// mirror image of a hit that is decoded: for a station at 3000 Hz and audio at 800 Hz, hits
// 4165.6 to 5971.9 Hz fold some of its tones into their pass band. A strong hit two tone
// spacings beside a stronger one is not decoded when its own two tones carry no sync. (No hit
// lies in the mirror band of another unless the case says so.)
TEST(IqWorthDecoding, StrongHitsAndMirrorsOfStrongHits) {
    struct worth_case {
        const char *what;
        double carrier_hz, sync, sync_low, sync_high;
        bool worth;
    };
    const double two = 2 * 234.375;
    const worth_case cases[] = {
        {"a station", 3000.0, 11.0, 8.0, 8.0, true},
        {"a weak station", -2000.0, PI4_SCAN_MIN_SYNC, 4.0, 4.0, true},
        {"noise holding the station's mirror", 4453.1, 3.0, 2.0, 2.0, true},
        {"noise at the low edge of the mirror band", 4166.0, 3.0, 2.0, 2.0, true},
        {"noise at the high edge", 5971.5, 3.0, 2.0, 2.0, true},
        {"noise just below the mirror band", 4165.0, 3.0, 2.0, 2.0, false},
        {"noise just above it", 5972.5, 3.0, 2.0, 2.0, false},
        {"noise as far below the station", 1547.0, 3.0, 2.0, 2.0, false},
        {"noise holding the mirror of a noise hit", 7000.0, 3.0, 2.0, 2.0, false},
        {"another station", -8000.0, 11.0, 8.0, 8.0, true},
        {"its sidelobe above", -8000.0 + two + 5.9, 8.0, 7.0, 0.5, false},
        {"its sidelobe below", -8000.0 - two, 8.0, 0.5, 7.0, false},
        {"a station two spacings below, on tones of its own", -8000.0 - two - 5.9, 8.0, 4.0, 7.0,
         true},
        {"a sidelobe of a weaker hit", -2000.0 + two, 4.0, 2.0, 0.5, false},
        {"a strong hit beside a weaker one", -2000.0 - two, 9.0, 0.5, 6.0, true},
    };
    const int n = sizeof cases / sizeof cases[0];
    std::vector<pi4_scan_hit> hits;
    for (const worth_case &c : cases)
        hits.push_back({c.carrier_hz, 1.0, 70, c.sync, c.sync_low, c.sync_high});
    bool worth[n];
    iq_worth_decoding(hits.data(), n, 800.0, worth);
    for (int h = 0; h < n; h++) EXPECT_EQ(worth[h], cases[h].worth) << cases[h].what;
}

TEST(FreqCandOrder, StrictWeakOrderWithNaNLast) {
    const freq_cand c[] = {
        {0, 0, 90, 5.0}, {1, 0, 90, NAN},  {2, 0, 100, 1.0},
        {3, 0, 90, 7.0}, {4, 0, 100, NAN}, {5, 0, 90, 5.0},
    };
    const int n = 6;
    for (int a = 0; a < n; a++) {
        EXPECT_EQ(freq_cand_cmp_desc(c[a], c[a]), 0) << a;
        for (int b = 0; b < n; b++) {
            EXPECT_EQ(freq_cand_cmp_desc(c[a], c[b]), -freq_cand_cmp_desc(c[b], c[a]))
                << a << " " << b;
            for (int d = 0; d < n; d++) {
                if (freq_cand_cmp_desc(c[a], c[b]) < 0 && freq_cand_cmp_desc(c[b], c[d]) < 0) {
                    EXPECT_LT(freq_cand_cmp_desc(c[a], c[d]), 0) << a << " " << b << " " << d;
                }
            }
        }
    }
    std::vector<freq_cand> v(c, c + n);
    std::sort(v.begin(), v.end(),
              [](const freq_cand &a, const freq_cand &b) { return freq_cand_cmp_desc(a, b) < 0; });
    const int want_first[] = {2, 4, 3};
    for (int k = 0; k < 3; k++) EXPECT_EQ(v[k].offset, want_first[k]) << k;
    EXPECT_EQ(v[5].offset, 1);
}

// Amplitude of the audio component at hz, by correlation over the whole block.
double amplitude_at(const double *x, int n, int rate, double hz) {
    double re = 0, im = 0;
    for (int k = 0; k < n; k++) {
        re += x[k] * std::cos(2 * M_PI * hz * k / rate);
        im += x[k] * std::sin(2 * M_PI * hz * k / rate);
    }
    return 2 * std::hypot(re, im) / n;
}

TEST(IqMix, MovesCarrierTo800HzAndBandLimits) {
    const int rate = 48000, count = 2 * rate;
    std::vector<double> i(count), q(count);
    for (int k = 0; k < count; k++) {
        // The candidate at +3000 Hz and a station 1500 Hz above it, outside the pass band.
        double a = 2 * M_PI * 3000.0 * k / rate + 0.4, b = 2 * M_PI * 4500.0 * k / rate;
        i[k] = 0.6 * std::cos(a) + 0.5 * std::cos(b);
        q[k] = 0.6 * std::sin(a) + 0.5 * std::sin(b);
    }
    double *audio = nullptr;
    int m = 0;
    ASSERT_EQ(iq_mix_to_audio(i.data(), q.data(), count, rate, 3000.0, 800.0, 12000, &audio, &m),
              0);
    ASSERT_EQ(m, 24000);
    EXPECT_NEAR(amplitude_at(audio, m, 12000, 800.0), 0.6, 1e-6);
    EXPECT_LT(amplitude_at(audio, m, 12000, 2300.0), 1e-6);
    std::free(audio);

    double *none = (double *)&i;
    EXPECT_EQ(iq_mix_to_audio(i.data(), q.data(), 0, rate, 3000.0, 800.0, 12000, &none, &m), -1);
    EXPECT_EQ(iq_mix_to_audio(i.data(), q.data(), count, rate, 3000.0, 800.0, 0, &none, &m), -1);
    EXPECT_EQ(none, (double *)&i);
}

// The mix as a plain chain: the mixed samples resampled, then band-passed by a transform of the
// audio, bins outside 482.8125 .. 1585.9375 Hz zeroed, and the transform back.
std::vector<double> mix_by_chain(const capture &c, double carrier_hz) {
    std::vector<double> mixed(c.count());
    const double dphi = (800.0 - carrier_hz) * 2 * M_PI / c.rate;
    double phase = 0;
    for (int k = 0; k < c.count(); k++) {
        mixed[k] = c.i[k] * std::cos(phase) - c.q[k] * std::sin(phase);
        phase += dphi;
    }
    double *res = nullptr;
    int m = 0;
    EXPECT_EQ(resample_to_rate(mixed.data(), c.count(), c.rate, 12000, &res, &m), 0);
    fftw_complex *b = fftw_alloc_complex(m);
    fftw_plan fwd = fftw_plan_dft_1d(m, b, b, FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_plan inv = fftw_plan_dft_1d(m, b, b, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int j = 0; j < m; j++) b[j][0] = res[j], b[j][1] = 0;
    fftw_execute(fwd);
    for (int k = 0; k < m; k++) {
        const double hz = std::fabs((double)(k <= m / 2 ? k : k - m) * 12000 / m);
        if (hz < 482.8125 || hz > 1585.9375) b[k][0] = b[k][1] = 0;
    }
    fftw_execute(inv);
    std::vector<double> out(m);
    for (int j = 0; j < m; j++) out[j] = b[j][0] / m;
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
    fftw_free(b);
    std::free(res);
    return out;
}

// The band-pass applied to the resampler's cut spectrum gives the chain's audio to rounding, on
// noise (every bin of the band and its edges) with a beacon, cut, at equal rates and extended.
TEST(IqMix, SameAudioAsResamplingThenBandPass) {
    for (int rate : {48000, 12000, 8000}) {
        SCOPED_TRACE(rate);
        capture c = make_capture(30.0, rate, {{1700.0, 1.0, 0.05}}, 0.05, 17);
        c.i.resize(c.i.size() + 7); // an odd count
        c.q.resize(c.i.size());
        const std::vector<double> want = mix_by_chain(c, 1700.0);
        double *audio = nullptr;
        int m = 0;
        ASSERT_EQ(iq_mix_to_audio(c.i.data(), c.q.data(), c.count(), rate, 1700.0, 800.0, 12000,
                                  &audio, &m),
                  0);
        ASSERT_EQ(m, (int)want.size());
        double worst = 0, power = 0;
        for (int j = 0; j < m; j++) {
            worst = std::max(worst, std::fabs(audio[j] - want[j]));
            power += want[j] * want[j];
        }
        EXPECT_LT(worst, 1e-12 * std::sqrt(power / m));
        std::free(audio);
    }
}

} // namespace
