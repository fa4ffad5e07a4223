// Size choice, tone amplitudes and phases through the spectrum and baseband, the slice edges
// (no image below 0 Hz for audio, wrap-around for I/Q), refused inputs and concurrent use.
#include "core/qlbb.h"

#include <climits>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks how a recording is turned into a slow complex baseband around a chosen frequency.
// Synthetic tones are added into zeroed arrays, then sent either through the one-step
// ql_baseband_real and ql_baseband_iq, or through a spectrum call followed by ql_baseband_extract.
// The tone tests compare the samples with a closed formula in expect_tone. A spectrum must exist
// before anything is extracted from it, and it is freed separately from the basebands taken from
// it. The choice of transform sizes is tested on its own, from a table.
const double TWO_PI = 6.283185307179586476925286766559;

struct size_case {
    unsigned int count;
    int rate, bb_rate;
    int result, fft_size, bb_size;
};

class ChooseSizes : public ::testing::TestWithParam<size_case> {};

TEST_P(ChooseSizes, GivesSmallestSmoothSizesOrFails) {
    const size_case &c = GetParam();
    int n = -7, m = -7;
    ASSERT_EQ(choose_sizes(c.count, c.rate, c.bb_rate, &n, &m), c.result);
    // Sizes are compared only on success; the zeros in the failing rows are fillers, not expected
    // outputs.
    if (c.result == 0) {
        EXPECT_EQ(n, c.fft_size);
        EXPECT_EQ(m, c.bb_size);
        EXPECT_GE((unsigned int)n, c.count);
        // Both transforms must span the same time, so n / rate equals m / bb_rate. The products
        // reach 1.44e9 in the first row, close to the int limit, hence the long long.
        EXPECT_EQ((long long)n * c.bb_rate, (long long)m * c.rate);
    }
}

// With 12000 to 500 Hz, N must be a multiple of 24. 734400 = 24 * 30600 contains the factor 17, so
// the size grows to 734832 = 24 * 30618, where 30618 = 2 * 3^7 * 7. A count of 0 still gives one
// whole step, 64 and 1 for 8000 to 125 Hz.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseSizes,
    ::testing::Values(size_case{2880000, 48000, 500, 0, 2880000, 30000},
                      size_case{734400, 12000, 500, 0, 734832, 30618},
                      size_case{100, 8000, 125, 0, 128, 2}, size_case{0, 8000, 125, 0, 64, 1},
                      size_case{1000, 500, 48000, 0, 1000, 96000},
                      size_case{1000, 8000, 0, -1, 0, 0}, size_case{1000, 0, 125, -1, 0, 0},
                      size_case{1000, -8000, 125, -1, 0, 0}, size_case{1000, 8000, -125, -1, 0, 0},
                      // A prime rate is never 7-smooth: k*p leaves the int range long before
                      // the search gives up.
                      size_case{1000, 44101, 500, -1, 0, 0},
                      size_case{UINT_MAX, 48000, 500, -1, 0, 0},
                      size_case{(unsigned int)INT_MAX + 1u, 8000, 8000, -1, 0, 0}));

// 4 s at 12 kHz: N = 48000, M = 2000, forward bins 0.25 Hz apart, so these tones are exact.
const int RATE = 12000, COUNT = 48000, BB_RATE = 500;

// Adds to x instead of overwriting it, so the caller has to zero the array first. A real cosine
// splits into halves at +f and -f, which is why the audio tests expect amp / 2.
void real_tone(std::vector<double> &x, double f, double amp, double phase) {
    for (size_t n = 0; n < x.size(); n++)
        x[n] += amp * std::cos(TWO_PI * f * (double)n / RATE + phase);
}

void complex_tone(std::vector<double> &i, std::vector<double> &q, double f, double amp,
                  double phase) {
    for (size_t n = 0; n < i.size(); n++) {
        double ph = TWO_PI * f * (double)n / RATE + phase;
        i[n] += amp * std::cos(ph);
        q[n] += amp * std::sin(ph);
    }
}

// Every usable sample equals amp * exp(i (phase + 2 pi df n / bb_rate)).
void expect_tone(const ql_baseband &bb, double amp, double phase, double df) {
    // A fatal assertion here returns from this helper only; the calling test carries on to its
    // ql_baseband_free.
    ASSERT_NE(bb.samples, nullptr);
    // Multiplying first keeps the integer division exact: 48000 * 500 / 12000 = 2000, while
    // BB_RATE / RATE alone would be 0.
    ASSERT_EQ(bb.count, COUNT * BB_RATE / RATE);
    for (int n = 0; n < bb.count; n++) {
        std::complex<double> want = std::polar(amp, phase + TWO_PI * df * n / BB_RATE);
        // The magnitude of the complex difference catches amplitude and phase errors alike.
        ASSERT_NEAR(std::abs(bb.samples[n] - want), 0.0, 1e-9) << "sample " << n;
    }
}

TEST(Baseband, RealCosineHasHalfAmplitudeAndConstantPhase) {
    std::vector<double> x(COUNT, 0.0);
    real_tone(x, 1000.0, 1.0, 0.3);
    ql_baseband bb;
    // 1000 Hz is exactly bin 4000 of 0.25 Hz, so the tone lands on 0 Hz in the baseband and keeps
    // its starting phase of 0.3 in each sample.
    ASSERT_EQ(ql_baseband_real(x.data(), COUNT, RATE, 1000.0, BB_RATE, &bb), 0);
    EXPECT_EQ(bb.rate, BB_RATE);
    EXPECT_EQ(bb.center_hz, 1000.0);
    expect_tone(bb, 0.5, 0.3, 0.0);
    ql_baseband_free(&bb);
    EXPECT_EQ(bb.samples, nullptr);
}

TEST(Baseband, ComplexToneHasFullAmplitude) {
    std::vector<double> i(COUNT, 0.0), q(COUNT, 0.0);
    complex_tone(i, q, -1000.0, 1.0, -1.1);
    ql_baseband bb;
    // A complex tone has no mirror half, so its full amplitude survives. The negative centre also
    // checks that the sign of the frequency is kept.
    ASSERT_EQ(ql_baseband_iq(i.data(), q.data(), COUNT, RATE, -1000.0, BB_RATE, &bb), 0);
    EXPECT_EQ(bb.center_hz, -1000.0);
    expect_tone(bb, 1.0, -1.1, 0.0);
    ql_baseband_free(&bb);
}

// The slice around 50 Hz reaches down to -200 Hz; the image of a 100 Hz cosine at -100 Hz
// would beat with it, so a constant magnitude proves the negative bins stay zero.
TEST(Baseband, AudioCarrierNearZeroHasNoImage) {
    std::vector<double> x(COUNT, 0.0);
    real_tone(x, 100.0, 1.0, 0.0);
    ql_baseband bb;
    ASSERT_EQ(ql_baseband_real(x.data(), COUNT, RATE, 50.0, BB_RATE, &bb), 0);
    // The tone sits 100 - 50 = 50 Hz above the centre. An image at -100 Hz would show up at -150
    // Hz and break the match.
    expect_tone(bb, 0.5, 0.0, 50.0);
    ql_baseband_free(&bb);
}

struct wrap_case {
    double centre, tone, offset; // Hz; offset = tone as seen in the baseband
};

class IqWrap : public ::testing::TestWithParam<wrap_case> {};

TEST_P(IqWrap, SliceWrapsAroundTheSpectrumEnd) {
    const wrap_case &c = GetParam();
    std::vector<double> i(COUNT, 0.0), q(COUNT, 0.0);
    complex_tone(i, q, c.tone, 1.0, 0.7);
    ql_spectrum s;
    ASSERT_EQ(ql_spectrum_iq(i.data(), q.data(), COUNT, RATE, BB_RATE, &s), 0);
    ql_baseband bb;
    ASSERT_EQ(ql_baseband_extract(&s, c.centre, &bb), 0);
    expect_tone(bb, 1.0, 0.7, c.offset);
    ql_baseband_free(&bb);
    ql_spectrum_free(&s);
    EXPECT_EQ(s.bins, nullptr);
}

// At 12 kHz, -5880 Hz is the same frequency as 6120 Hz, which is 220 Hz above a centre of 5900 Hz.
// The second row mirrors this, and the third takes a negative tone without crossing the 6000 Hz
// end.
INSTANTIATE_TEST_SUITE_P(Table, IqWrap,
                         ::testing::Values(wrap_case{5900.0, -5880.0, 220.0},
                                           wrap_case{-5900.0, 5880.0, -220.0},
                                           wrap_case{0.0, -200.0, -200.0}));

struct centre_case {
    int is_complex;
    double freq, centre; // 100 samples at 8000 Hz: N = 128, bins of 62.5 Hz
};

class CentreBin : public ::testing::TestWithParam<centre_case> {};

TEST_P(CentreBin, ReportsTheBinUsedWithinHalfABin) {
    const centre_case &c = GetParam();
    // Silence is enough, because only the sizes and the reported centre are checked.
    std::vector<double> x(100, 0.0);
    ql_spectrum s;
    int r = c.is_complex ? ql_spectrum_iq(x.data(), x.data(), 100, 8000, 125, &s)
                         : ql_spectrum_real(x.data(), 100, 8000, 125, &s);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(s.fft_size, 128);
    // Real input needs only the bins from 0 to half the rate, 128 / 2 + 1 = 65; I/Q needs all 128.
    ASSERT_EQ(s.nbins, c.is_complex ? 128 : 65);
    ql_baseband bb;
    ASSERT_EQ(ql_baseband_extract(&s, c.freq, &bb), 0);
    EXPECT_EQ(bb.center_hz, c.centre);
    // The bound is inclusive because 1031.25 Hz lies exactly half a bin, 31.25 Hz, from the centre
    // chosen.
    EXPECT_LE(std::fabs(bb.center_hz - c.freq), 8000.0 / 128 / 2);
    ql_baseband_free(&bb);
    ql_spectrum_free(&s);
}

// Ties round away from zero: 1031.25 / 62.5 = 16.5 gives bin 17, or 1062.5 Hz, and the negative
// case mirrors it. 12345 Hz lies beyond half the rate, yet its centre is reported as 198 * 62.5 =
// 12375 Hz, not folded back.
INSTANTIATE_TEST_SUITE_P(
    Table, CentreBin,
    ::testing::Values(centre_case{0, 1000.1, 1000.0}, centre_case{0, 1031.25, 1062.5},
                      centre_case{0, 3999.0, 4000.0}, centre_case{1, -1000.1, -1000.0},
                      centre_case{1, -1031.25, -1062.5}, centre_case{1, 12345.0, 12375.0}));

TEST(Baseband, ZeroSamplesGiveAnEmptyBaseband) {
    ql_spectrum s;
    // A null input is accepted when the count is 0. The transform keeps its minimum sizes, but
    // bb_count is 0, so extraction succeeds with no samples.
    ASSERT_EQ(ql_spectrum_real(nullptr, 0, 8000, 125, &s), 0);
    EXPECT_EQ(s.fft_size, 64);
    EXPECT_EQ(s.bb_size, 1);
    EXPECT_EQ(s.bb_count, 0);
    ql_baseband bb;
    ASSERT_EQ(ql_baseband_extract(&s, 1000.0, &bb), 0);
    EXPECT_EQ(bb.count, 0);
    ql_baseband_free(&bb);
    ql_spectrum_free(&s);
}

TEST(Baseband, ImpossibleSizesFailWithEmptyRecords) {
    std::vector<double> x(100, 1.0);
    ql_spectrum s;
    EXPECT_EQ(ql_spectrum_real(x.data(), 100, 8000, 0, &s), -1);
    EXPECT_EQ(s.bins, nullptr);
    EXPECT_EQ(ql_spectrum_iq(x.data(), x.data(), 100, 44101, 500, &s), -1);
    EXPECT_EQ(s.bins, nullptr);
    EXPECT_EQ(ql_spectrum_real(x.data(), -1, 8000, 125, &s), -1);
    ql_baseband bb;
    EXPECT_EQ(ql_baseband_real(x.data(), 100, 8000, 1000.0, 0, &bb), -1);
    EXPECT_EQ(bb.samples, nullptr);
    EXPECT_EQ(ql_baseband_iq(x.data(), x.data(), 100, 0, 1000.0, 125, &bb), -1);
    EXPECT_EQ(bb.samples, nullptr);
    // Both free functions are called on records left by failed calls, so they have to accept null
    // pointers.
    ql_spectrum_free(&s);
    ql_baseband_free(&bb);
}

TEST(Baseband, UnrepresentableCentreFrequencyIsRefused) {
    std::vector<double> x(100, 1.0);
    ql_spectrum real_s, iq_s;
    // These arguments are valid, so the refusals below can come only from the frequency.
    ASSERT_EQ(ql_spectrum_real(x.data(), 100, 8000, 125, &real_s), 0);
    ASSERT_EQ(ql_spectrum_iq(x.data(), x.data(), 100, 8000, 125, &iq_s), 0);
    // 1e12 Hz is finite, but at 62.5 Hz per bin it means bin 1.6e10, outside a 32-bit int.
    const double bad[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 1e12};
    for (double f : bad) {
        for (const ql_spectrum *s : {&real_s, &iq_s}) {
            ql_baseband bb;
            EXPECT_EQ(ql_baseband_extract(s, f, &bb), -1) << "freq " << f;
            EXPECT_EQ(bb.samples, nullptr);
        }
        ql_baseband bb;
        EXPECT_EQ(ql_baseband_real(x.data(), 100, 8000, f, 125, &bb), -1) << "freq " << f;
        EXPECT_EQ(bb.samples, nullptr);
    }
    ql_spectrum_free(&real_s);
    ql_spectrum_free(&iq_s);
}

// Plans are made and destroyed under the planner lock, so concurrent decodes give the same
// samples as one decode alone.
TEST(Baseband, ConcurrentExtractionsMatchASingleOne) {
    std::vector<double> i(COUNT, 0.0), q(COUNT, 0.0);
    complex_tone(i, q, 1234.5, 0.8, 0.2);
    ql_baseband ref;
    ASSERT_EQ(ql_baseband_iq(i.data(), q.data(), COUNT, RATE, 1200.0, BB_RATE, &ref), 0);
    const int threads = 4;
    // Sized before any thread starts, so each thread writes its own element and nothing is
    // reallocated under it.
    std::vector<ql_baseband> got(threads);
    std::vector<int> rc(threads, -1);
    std::vector<std::thread> pool;
    // t is captured by value; a reference would change as this loop advances.
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            rc[t] = ql_baseband_iq(i.data(), q.data(), COUNT, RATE, 1200.0, BB_RATE, &got[t]);
        });
    // Results may be read only after the join. The assertions therefore stay on the main thread.
    for (std::thread &th : pool) th.join();
    for (int t = 0; t < threads; t++) {
        ASSERT_EQ(rc[t], 0);
        ASSERT_EQ(got[t].count, ref.count);
        // Exact equality, with no tolerance: even a rounding difference between the runs fails.
        for (int n = 0; n < ref.count; n++) ASSERT_EQ(got[t].samples[n], ref.samples[n]);
        ql_baseband_free(&got[t]);
    }
    ql_baseband_free(&ref);
}

} // namespace
