// The split transforms: the split chosen for a size, results equal to a one-plan transform
// within rounding for complex and real input of split and unsplit sizes, and the same bits on
// one thread and on several.
#include "core/qlfft.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/qlbb.h"
#include "core/qlparallel.h"

namespace {

// The expected n1 follows from divisors: 360000 has root 600, which divides it, while 50421 = 3 *
// 7^5 has root 224.5 and takes 147, leaving n2 = 343. An n1 of 1 means the size is not split: 1000
// has the divisor 25 but lies below the split size.
TEST(SplitOf, LargestDivisorUpToTheSquareRootFromTheSplitSizeOn) {
    struct Case {
        int n, n1;
    } cases[] = {{360000, 600},       {1000, 1},    {QL_SPLIT_MIN - 1, 1},
                 {QL_SPLIT_MIN, 128}, {50421, 147}, {6000000, 2400},
                 {32771, 1},      // prime
                 {2 * 32771, 1}}; // no divisor from 16 to the square root
    for (const Case &c : cases) {
        const ql_dft_split s = ql_split_of(c.n);
        EXPECT_EQ(s.n1, c.n1) << c.n;
        EXPECT_EQ((long long)s.n1 * s.n2, c.n) << c.n;
    }
}

// The same seed repeats the same samples. The complex test reads them as interleaved real and
// imaginary parts, the real test as plain samples.
std::vector<double> noise(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> v(n);
    for (double &x : v) x = g(gen);
    return v;
}

using complex_array = ql_fft_array<fftw_complex>;

// fftw_complex is two adjacent doubles, so interleaved pairs copy over as they are. Each in-place
// transform needs its own copy, as it overwrites its input.
complex_array copy_of(const std::vector<double> &pairs) {
    complex_array a = ql_fft_alloc<fftw_complex>(pairs.size() / 2);
    std::memcpy(a.get(), pairs.data(), sizeof(double) * pairs.size());
    return a;
}

// RMS of the difference over the RMS of the reference.
double relative_error(const fftw_complex *got, const fftw_complex *want, size_t n) {
    // Errors are summed over the whole spectrum before dividing, so a reference bin near zero
    // cannot inflate the result. The count n cancels in the ratio.
    double e = 0.0, r = 0.0;
    for (size_t k = 0; k < n; k++)
        for (int c = 0; c < 2; c++) {
            e += (got[k][c] - want[k][c]) * (got[k][c] - want[k][c]);
            r += want[k][c] * want[k][c];
        }
    return std::sqrt(e / r);
}

// Stricter than comparing values: 0.0 and -0.0 count as different.
bool same_bits(const fftw_complex *a, const fftw_complex *b, size_t n) {
    return std::memcmp(a, b, sizeof(fftw_complex) * n) == 0;
}

// Split (7-smooth even and odd, the smallest split size) and one-plan (prime) sizes.
const int COMPLEX_SIZES[] = {40000, 50421, QL_SPLIT_MIN, 32771};

TEST(SplitDft, MatchesOnePlanWithinRoundingAndGivesTheSameBitsOnAnyThreadCount) {
    for (int n : COMPLEX_SIZES)
        for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
            // FFTW_BACKWARD is +1 and FFTW_FORWARD -1, so size 40000 uses seed 40000 forward and
            // 40001 backward.
            const unsigned seed = (unsigned)n + (sign > 0);
            const std::vector<double> x = noise(2 * (size_t)n, seed);
            complex_array want = copy_of(x);
            // The input is already in the array here, so the reference holds only if planning
            // leaves it untouched.
            ql_plan_guard plan(ql_plan_dft_1d(n, want.get(), want.get(), sign));
            ASSERT_NE(plan.plan, nullptr);
            fftw_execute(plan.plan);
            complex_array one = copy_of(x), five = copy_of(x);
            ASSERT_EQ(ql_dft(one.get(), n, sign), 0);
            {
                // Outside such a scope a thread holds a share of one, so the run above is the
                // single-threaded one.
                ql_thread_scope threads(5);
                ASSERT_EQ(ql_dft(five.get(), n, sign), 0);
            }
            // Split and single plans round in a different order, so they agree only to a few units
            // of double precision; exact bits are required only between thread counts.
            EXPECT_LT(relative_error(one.get(), want.get(), (size_t)n), 2e-15)
                << "n " << n << " sign " << sign << " seed " << seed;
            EXPECT_TRUE(same_bits(one.get(), five.get(), (size_t)n)) << "n " << n;
        }
}

TEST(SplitDftReal, MatchesOnePlanWithinRoundingAndGivesTheSameBitsOnAnyThreadCount) {
    struct Case {
        int n, count;
    } cases[] = {{80000, 80000},
                 {80000, 61111}, // even: half-size complex transform
                 {70875, 70000}, // odd: complex transform of real samples
                 {1000, 999}};   // below the split size: one plan
    for (const Case &c : cases) {
        // Real input has a conjugate-symmetric spectrum, so n / 2 + 1 bins suffice: 40001 for
        // 80000, 35438 for 70875.
        const size_t nb = (size_t)c.n / 2 + 1;
        const std::vector<double> x = noise((size_t)c.count, (unsigned)c.n);
        ql_fft_array<double> in = ql_fft_alloc<double>((size_t)c.n);
        // The reference plan reads all n samples, so those past count must be zero; ql_dft_real
        // gets count and n and has to match that padding.
        std::memset(in.get(), 0, sizeof(double) * (size_t)c.n);
        std::memcpy(in.get(), x.data(), sizeof(double) * x.size());
        complex_array want = ql_fft_alloc<fftw_complex>(nb);
        ql_plan_guard plan(ql_plan_dft_r2c_1d(c.n, in.get(), want.get()));
        ASSERT_NE(plan.plan, nullptr);
        fftw_execute(plan.plan);
        complex_array one = ql_fft_alloc<fftw_complex>(nb), five = ql_fft_alloc<fftw_complex>(nb);
        ASSERT_EQ(ql_dft_real(x.data(), c.count, c.n, one.get()), 0);
        {
            ql_thread_scope threads(5);
            ASSERT_EQ(ql_dft_real(x.data(), c.count, c.n, five.get()), 0);
        }
        EXPECT_LT(relative_error(one.get(), want.get(), nb), 2e-15) << "n " << c.n;
        EXPECT_TRUE(same_bits(one.get(), five.get(), nb)) << "n " << c.n;
    }
}

TEST(SplitDftReal, RefusesImpossibleArguments) {
    fftw_complex out[8];
    const double x[4] = {1, 2, 3, 4};
    // In turn: more samples than the length, a negative count, missing samples, a zero length and
    // a missing array.
    EXPECT_EQ(ql_dft_real(x, 5, 4, out), -1);
    EXPECT_EQ(ql_dft_real(x, -1, 4, out), -1);
    EXPECT_EQ(ql_dft_real(nullptr, 2, 4, out), -1);
    EXPECT_EQ(ql_dft_real(x, 4, 0, out), -1);
    EXPECT_EQ(ql_dft(nullptr, 4, FFTW_FORWARD), -1);
}

} // namespace
