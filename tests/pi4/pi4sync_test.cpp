// PI4 synchronisation: the sync table, finding synthetic transmissions (both signs), the
// start and frequency bounds, refusals, the ring of power rows and the medians carried from lag
// to lag against all rows held, the kept profile of a block against a sweep of each stretch
// on its own, and the noise level of a stretch.
#include "pi4/pi4sync.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include <fftw3.h>
#include <gtest/gtest.h>

#include "core/qlconst.h"
#include "tools/qlmod.h"

namespace {

const double BIN = 12000.0 / 8192;
const int TX = PI4_SYMBOLS * PI4_SYMBOL_LEN;

// Tone numbers 2*data + sync from seeded data bits; swap=true exchanges the sync tones.
std::vector<unsigned char> make_tones(uint64_t seed, bool swap) {
    std::vector<unsigned char> t(PI4_SYMBOLS);
    uint64_t s = seed;
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        int data = (int)(s >> 63);
        int sync = swap ? 1 - PI4_SYNCVEC[l] : PI4_SYNCVEC[l];
        t[l] = (unsigned char)(2 * data + sync);
    }
    return t;
}

std::vector<double> make_audio(int count, double start_s, double f0, double amp, double sigma,
                               uint64_t seed, bool swap = false) {
    std::vector<double> x(count, 0.0);
    std::vector<unsigned char> tones = make_tones(seed, swap);
    qlmod_carrier c{start_s, f0, 0.0, amp, 0.3};
    qlmod_fsk4(x.data(), nullptr, count, 12000, &c, tones.data(), PI4_SYMBOLS, 1.0 / 6, 234.375);
    if (sigma > 0) qlmod_noise(x.data(), nullptr, count, sigma, seed + 1);
    return x;
}

struct sync_result {
    int rc;
    double dt, f0, peak;
    int flip;
};

sync_result run_sync(const std::vector<double> &x, double f0, double tol, double dt_max,
                     double dt_step = 1.0 / 60, int count = -1) {
    sync_result r{0, -7, -7, -7, 7};
    r.rc = pi4_sync(x.data(), count < 0 ? (int)x.size() : count, f0, tol, dt_max, dt_step, &r.dt,
                    &r.f0, &r.peak, &r.flip);
    return r;
}

// Every power row held at once, lags and bins visited in order: the plain search.
sync_result reference_sync(const std::vector<double> &x, double f0, double tol, double dt_max,
                           int step) {
    const int sps = 2000 / step;
    const int nlag = (int)std::lround(dt_max * 12000) / step + 1;
    const int rows = 145 * sps + nlag;
    std::vector<std::vector<double>> p;
    double *in = fftw_alloc_real(8192);
    fftw_complex *out = fftw_alloc_complex(4097);
    fftw_plan plan = fftw_plan_dft_r2c_1d(8192, in, out, FFTW_ESTIMATE);
    for (int r = 0; r < rows && r * step + 1999 < (int)x.size(); r++) {
        std::fill(in, in + 8192, 0.0);
        std::copy(x.begin() + r * step, x.begin() + r * step + 2000, in);
        fftw_execute(plan);
        std::vector<double> row(4096);
        for (int b = 0; b < 4096; b++) row[b] = out[b][0] * out[b][0] + out[b][1] * out[b][1];
        p.push_back(row);
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    int kmin = std::max(0L, std::lround((f0 - tol) / BIN));
    int kmax = std::min(3615L, std::lround((f0 + tol) / BIN));
    sync_result best{0, 0, -1, -1.0, 1};
    for (int j = 0; j < nlag && 145 * sps + j < (int)p.size(); j++) {
        // A bin whose median power over the lag's rows stands above twice the median bin's
        // mean is scaled down to that floor.
        std::vector<double> w(4096, 0.0);
        for (int l = 0; l < PI4_SYMBOLS; l++)
            for (int b = kmin; b <= kmax + 480; b++) w[b] += p[j + l * sps][b];
        std::vector<double> sorted(w.begin() + kmin, w.begin() + kmax + 481);
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double floor = 2.0 * sorted[sorted.size() / 2];
        for (int b = kmin; b <= kmax + 480; b++) {
            std::vector<double> column;
            for (int l = 0; l < PI4_SYMBOLS; l++) column.push_back(p[j + l * sps][b]);
            std::nth_element(column.begin(), column.begin() + 73, column.end());
            const double level = PI4_SYMBOLS * column[73];
            w[b] = floor > 0.0 && w[b] > floor && level > floor ? floor / level : 1.0;
        }
        for (int k = kmin; k <= kmax; k++) {
            double sum = 0;
            for (int l = 0; l < PI4_SYMBOLS; l++) {
                const std::vector<double> &q = p[j + l * sps];
                sum += (std::max(q[k + 160] * w[k + 160], q[k + 480] * w[k + 480]) -
                        std::max(q[k] * w[k], q[k + 320] * w[k + 320])) *
                       (2.0 * PI4_SYNCVEC[l] - 1.0);
            }
            if (2 * std::fabs(sum) > best.peak) {
                best = {0, (double)(j * step) / 12000, k * BIN, 2 * std::fabs(sum),
                        sum >= 0 ? 1 : -1};
            }
        }
    }
    return best;
}

void expect_same(const sync_result &a, const sync_result &b) {
    EXPECT_EQ(a.rc, b.rc);
    EXPECT_EQ(a.dt, b.dt);
    EXPECT_EQ(a.f0, b.f0);
    EXPECT_EQ(a.peak, b.peak);
    EXPECT_EQ(a.flip, b.flip);
}

// First in this binary, so that these calls are the first uses of the sign table.
TEST(Pi4Sync, ConcurrentFirstCallsAgree) {
    std::vector<double> x = make_audio(TX + 600, 0.05, 466 * BIN, 0.1, 0.05, 31);
    std::vector<sync_result> r(4);
    std::vector<std::thread> threads;
    for (sync_result &out : r)
        threads.emplace_back([&x, &out] { out = run_sync(x, 682.8125, 20, 0.05); });
    for (std::thread &t : threads) t.join();
    for (const sync_result &out : r) {
        EXPECT_EQ(out.rc, 0);
        expect_same(out, r[0]);
    }
    EXPECT_EQ(r[0].dt, 0.05);
}

TEST(Pi4SyncVec, ShapeAndKnownEntries) {
    EXPECT_EQ(std::accumulate(PI4_SYNCVEC, PI4_SYNCVEC + PI4_SYMBOLS, 0), 72);
    const unsigned char head[10] = {0, 0, 1, 0, 0, 1, 1, 1, 1, 0};
    const unsigned char tail[6] = {0, 0, 0, 0, 1, 1};
    for (int l = 0; l < 10; l++) EXPECT_EQ(PI4_SYNCVEC[l], head[l]) << l;
    for (int l = 0; l < 6; l++) EXPECT_EQ(PI4_SYNCVEC[140 + l], tail[l]) << l;
    for (int l = 0; l < PI4_SYMBOLS; l++) EXPECT_LE(PI4_SYNCVEC[l], 1) << l;
}

TEST(Pi4Sync, FindsTransmissionWithEitherSyncSign) {
    const uint64_t seed = 11;
    const double f0 = 466 * BIN;
    std::vector<double> plain = make_audio(TX + 30000, 0.5, f0, 0.1, 0.05, seed);
    std::vector<double> swapped = make_audio(TX + 30000, 0.5, f0, 0.1, 0.05, seed, true);
    sync_result a = run_sync(plain, 682.8125, 150, 2.0);
    sync_result b = run_sync(swapped, 682.8125, 150, 2.0);
    for (const sync_result &r : {a, b}) {
        ASSERT_EQ(r.rc, 0) << "seed " << seed;
        EXPECT_EQ(r.dt, 0.5);
        EXPECT_EQ(r.f0, f0);
    }
    EXPECT_EQ(a.flip, 1);
    EXPECT_EQ(b.flip, -1);
    EXPECT_NEAR(b.peak, a.peak, 0.02 * a.peak) << "seed " << seed;
}

TEST(Pi4Sync, StartSearchBounds) {
    const uint64_t seed = 5;
    std::vector<double> x = make_audio(TX + 24000, 0.5, 466 * BIN, 0.1, 0.05, seed);
    EXPECT_EQ(run_sync(x, 682.8125, 50, 0.0).dt, 0.0) << "DT max 0 searches start 0 only";
    EXPECT_LT(run_sync(x, 682.8125, 50, 0.49).dt, 0.5);
    EXPECT_EQ(run_sync(x, 682.8125, 50, 0.5).dt, 0.5);
    // Slightly negative DT max still rounds to the single start 0.
    EXPECT_EQ(run_sync(x, 682.8125, 50, -0.01).dt, 0.0);
    EXPECT_EQ(run_sync(x, 682.8125, 50, -0.02).rc, -1);
}

TEST(Pi4Sync, NeedsOneWholeTransmission) {
    std::vector<double> x = make_audio(TX, 0.0, 466 * BIN, 0.1, 0.0, 3);
    sync_result one = run_sync(x, 682.8125, 20, 2.0, 1.0 / 60, TX);
    EXPECT_EQ(one.rc, 0);
    EXPECT_EQ(one.dt, 0.0);
    EXPECT_EQ(one.f0, 466 * BIN);
    sync_result none = run_sync(x, 682.8125, 20, 2.0, 1.0 / 60, TX - 1);
    EXPECT_EQ(none.rc, -1);
    EXPECT_EQ(none.dt, -7) << "nothing written on failure";
    EXPECT_EQ(none.flip, 7);
}

struct freq_case {
    const char *what;
    double tone0_bin; // bin of the transmitted tone 0
    double f0, tol;
    int rc;
    double expect_bin;
};

void PrintTo(const freq_case &c, std::ostream *os) {
    *os << c.what;
}

class Pi4SyncFreq : public ::testing::TestWithParam<freq_case> {};

TEST_P(Pi4SyncFreq, RangeIsClampedToStoredBins) {
    const freq_case &c = GetParam();
    std::vector<double> x = make_audio(TX + 1000, 0.0, c.tone0_bin * BIN, 0.1, 0.01, 9);
    sync_result r = run_sync(x, c.f0, c.tol, 0.05);
    ASSERT_EQ(r.rc, c.rc) << c.what;
    if (c.rc == 0) {
        EXPECT_EQ(r.f0, c.expect_bin * BIN) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pi4SyncFreq,
    ::testing::Values(freq_case{"below 0 Hz", 10, 0.0, 20.0, 0, 10},
                      freq_case{"top bin", 3615, 3615 * BIN, 30.0, 0, 3615},
                      freq_case{"wholly above", 3615, 5400.0, 10.0, -1, 0},
                      freq_case{"huge tolerance", 466, 682.8125, 1e300, 0, 466},
                      freq_case{"huge frequency", 466, 1e300, 10.0, -1, 0},
                      freq_case{"NaN frequency", 466, NAN, 10.0, -1, 0},
                      freq_case{"infinite range", 466, INFINITY, INFINITY, -1, 0},
                      freq_case{"negative tolerance", 466, 682.8125, -10.0, -1, 0}));

TEST(Pi4Sync, OutOfRangeTimesAreBoundedOrRefused) {
    std::vector<double> x = make_audio(TX + 12000, 0.5, 466 * BIN, 0.1, 0.02, 4);
    // A search bound far past the end evaluates only the starts the samples hold.
    for (double dt_max : {100000.0, 1e300, (double)INFINITY}) {
        sync_result r = run_sync(x, 682.8125, 20, dt_max);
        EXPECT_EQ(r.rc, 0) << dt_max;
        EXPECT_EQ(r.dt, 0.5) << dt_max;
    }
    EXPECT_EQ(run_sync(x, 682.8125, 20, NAN).rc, -1);
    EXPECT_EQ(run_sync(x, 682.8125, 20, -INFINITY).rc, -1);
    EXPECT_EQ(run_sync(x, 682.8125, 20, 2.0, NAN).rc, -1);
    // Steps outside 1..2000 samples are clamped, not converted as they are.
    EXPECT_EQ(run_sync(x, 682.8125, 20, 0.6, 1e300).dt, 0.5);
    sync_result fine = run_sync(x, 682.8125, 20, 0.0, -1.0);
    EXPECT_EQ(fine.rc, 0);
    EXPECT_EQ(fine.dt, 0.0);
}

struct ref_case {
    const char *what;
    double dt_max, dt_step;
    int step; // samples, after the step rule
    bool periodic;
    bool carrier = false; // a steady tone in the band, fading in and out
};

void PrintTo(const ref_case &c, std::ostream *os) {
    *os << c.what;
}

class Pi4SyncRef : public ::testing::TestWithParam<ref_case> {};

// The ring of rows visits lags class by class; every power, sum, peak and tie must come out
// as in the plain search. An 1800-sample periodic signal makes lags j and j+9 tie exactly,
// the later lag of each pair being visited first.
TEST_P(Pi4SyncRef, RingMatchesAllRowsHeld) {
    const ref_case &c = GetParam();
    const uint64_t seed = 21;
    const int count = TX + (c.carrier ? 60000 : 4000);
    std::vector<double> x;
    if (c.periodic) {
        std::vector<double> period(1800, 0.0);
        qlmod_noise(period.data(), nullptr, 1800, 1.0, seed);
        for (int n = 0; n < count; n++) x.push_back(period[n % 1800]);
    } else {
        // With the carrier, late in the search, so that its lag's medians are ones carried
        // from lag to lag.
        x = make_audio(count, c.carrier ? 3.2 : 0.12, 470 * BIN, 0.02, 0.05, seed);
    }
    // A carrier on tone 1 of the transmission, keyed on and off so that its bins stand above
    // the floor for runs of lags and below it in between, at a level that grows in steps so
    // that every lag's medians differ.
    if (c.carrier)
        for (int n = 0; n < count; n++)
            x[n] += (n / 30000 % 3 ? 0.01 + 0.002 * (n / 50000) : 0.0) *
                    std::sin(QL_TWO_PI * 630 / 8192 * n);
    sync_result got = run_sync(x, 688.0, 12.0, c.dt_max, c.dt_step);
    sync_result want = reference_sync(x, 688.0, 12.0, c.dt_max, c.step);
    SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
    expect_same(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pi4SyncRef,
    ::testing::Values(ref_case{"default step", 0.3, 1.0 / 60, 200, false},
                      ref_case{"step 84 -> 80", 0.3, 0.007, 80, false},
                      ref_case{"fewer lags than classes", 0.03, 1.0 / 60, 200, false},
                      ref_case{"exact ties", 0.3, 1.0 / 60, 200, true},
                      ref_case{"all lags", 1000.0, 1.0 / 60, 200, true},
                      ref_case{"carrier on and off", 1000.0, 1.0 / 60, 200, false, true}));

TEST(Pi4Sync, SilenceTiesAtFirstStartAndLowestBin) {
    std::vector<double> x(TX + 6000, 0.0);
    sync_result r = run_sync(x, 700.0, 30.0, 2.0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.dt, 0.0);
    EXPECT_EQ(r.f0, std::lround(670.0 / BIN) * BIN);
    EXPECT_EQ(r.peak, 0.0);
    EXPECT_EQ(r.flip, 1);
}

// One profile, on one thread or several, answers a run of stretches as each stretch swept on its
// own would: stretches that
// extend, overlap or skip what is computed, one before the grid's first, one off the grid, the
// last start, and refusals. The periodic signal ties lags 1800 samples apart, so a stretch
// must keep its own earliest start, not one the profile computed for an earlier stretch.
TEST(Pi4SyncProfile, EveryStretchAsSweptAlone) {
    const int count = TX + 60000;
    std::vector<double> periodic(count), period(1800);
    qlmod_noise(period.data(), nullptr, 1800, 1.0, 21);
    for (int n = 0; n < count; n++) periodic[(size_t)n] = period[(size_t)(n % 1800)];
    std::vector<double> noisy = make_audio(count, 1.3, 470 * BIN, 0.02, 0.05, 8);
    for (int n = 0; n < count; n++) noisy[(size_t)n] += 0.3 * periodic[(size_t)n];
    const struct {
        int first;
        double dt_max;
    } stretches[] = {{1100, 0.5}, {1300, 2.0},  {5100, 1.0},       {100, 4.0},
                     {1150, 1.0}, {2900, 1e9},  {count - TX, 1.0}, {count - TX + 200, 1.0},
                     {1100, NAN}, {count, 1.0}, {-200, 1.0}};
    for (int threads : {1, 4})
        for (const std::vector<double> *x : {&periodic, &noisy}) {
            pi4_sync_profile p;
            pi4_sync_profile_init(&p, x->data(), count, 688.0, 12.0, 1.0 / 60);
            p.threads = threads;
            for (const auto &s : stretches) {
                SCOPED_TRACE((x == &periodic ? "periodic, first " : "noisy, first ") +
                             std::to_string(s.first) + ", DT max " + std::to_string(s.dt_max) +
                             ", threads " + std::to_string(threads));
                sync_result got{0, -7, -7, -7, 7};
                got.rc = pi4_sync_profile_best(&p, s.first, s.dt_max, &got.dt, &got.f0, &got.peak,
                                               &got.flip);
                sync_result want{-1, -7, -7, -7, 7};
                if (s.first >= 0 && s.first < count)
                    want = run_sync(std::vector<double>(x->begin() + s.first, x->end()), 688.0,
                                    12.0, s.dt_max);
                expect_same(got, want);
            }
        }
}

// The noise level of a stretch is that of its noise, whether a transmission 10 dB above the
// threshold lies in it or not, and a stretch off the profile's grid is measured as a profile
// starting there measures it.
TEST(Pi4SyncProfile, NoiseLevelIsTheNoiseOfTheStretch) {
    const int count = TX + 30000;
    const std::vector<double> noise = make_audio(count, 1.0, 470 * BIN, 0.0, 1.0, 8);
    std::vector<double> beacon = make_audio(count, 1.0, 470 * BIN, 0.15, 0.0, 8);
    for (int n = 0; n < count; n++) beacon[(size_t)n] += noise[(size_t)n];
    pi4_sync_noise alone{}, with{};
    double dt, f0, peak_alone, peak_with;
    int flip;
    pi4_sync_profile p;
    pi4_sync_profile_init(&p, noise.data(), count, 688.0, 150.0, 1.0 / 60);
    ASSERT_EQ(pi4_sync_profile_best(&p, 0, 2.0, &dt, &f0, &peak_alone, &flip), 0);
    ASSERT_EQ(pi4_sync_profile_noise(&p, 0, 2.0, &alone), 0);
    pi4_sync_profile q;
    pi4_sync_profile_init(&q, beacon.data(), count, 688.0, 150.0, 1.0 / 60);
    ASSERT_EQ(pi4_sync_profile_best(&q, 0, 2.0, &dt, &f0, &peak_with, &flip), 0);
    ASSERT_EQ(pi4_sync_profile_noise(&q, 0, 2.0, &with), 0);
    EXPECT_GT(peak_with, 10 * peak_alone);
    EXPECT_NEAR(with.level / alone.level, 1.0, 0.05);
    // 121 starts of 2 s at 1/60 s; bins 368 .. 573 of 688 +/- 150 Hz.
    EXPECT_EQ(alone.cells, 121 * 206);

    pi4_sync_noise off_grid{}, own{};
    ASSERT_EQ(pi4_sync_profile_noise(&q, 150, 1.0, &off_grid), 0);
    pi4_sync_profile r;
    pi4_sync_profile_init(&r, beacon.data(), count, 688.0, 150.0, 1.0 / 60);
    ASSERT_EQ(pi4_sync_profile_noise(&r, 150, 1.0, &own), 0);
    EXPECT_EQ(off_grid.level, own.level);
    EXPECT_EQ(off_grid.cells, own.cells);
    EXPECT_EQ(pi4_sync_profile_noise(&q, count, 1.0, &own), -1);
}

} // namespace
