// PI4 synchronisation: power at the four tones in sliding 2000-sample windows, each bin taken
// relative to its mean over the transmission, correlated with the sync vector over every start
// and tone-0 bin; the best start, bin and sign win.
#include "pi4/pi4sync.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/qlbb.h"

// clang-format off
const unsigned char PI4_SYNCVEC[PI4_SYMBOLS] = {
    0, 0, 1, 0, 0, 1, 1, 1, 1, 0,
    1, 0, 1, 0, 1, 0, 0, 1, 0, 0,
    0, 1, 0, 0, 0, 1, 1, 0, 0, 1,
    1, 1, 1, 0, 0, 1, 1, 1, 1, 1,
    0, 0, 1, 1, 0, 1, 1, 1, 1, 0,
    1, 0, 1, 1, 0, 1, 1, 0, 1, 0,
    0, 0, 0, 0, 1, 1, 1, 1, 1, 0,
    1, 0, 1, 0, 0, 0, 0, 0, 1, 1,
    1, 1, 1, 0, 1, 0, 0, 1, 0, 0,
    1, 0, 1, 0, 0, 0, 0, 1, 0, 0,
    1, 1, 0, 0, 0, 0, 0, 1, 1, 0,
    0, 0, 0, 1, 1, 0, 0, 1, 1, 1,
    0, 1, 1, 1, 0, 1, 1, 0, 1, 0,
    1, 0, 1, 0, 0, 0, 0, 1, 1, 1,
    0, 0, 0, 0, 1, 1,
};
// clang-format on

constexpr int NFFT = 8192;
constexpr int NPOW = 4096;     // stored bins 0..4095
constexpr int TONE_BINS = 160; // 234.375 Hz at 12000/8192 Hz per bin
constexpr int KMAX = NPOW - 1 - 3 * TONE_BINS;
constexpr double RATE = PI4_RATE;
constexpr double BIN_HZ = RATE / NFFT;
// The noise floor of a lag: this many times the median over the bins of their mean power, so
// that no bin of noise alone reaches it (the mean of 146 rows of noise scatters by 8 %).
constexpr double FLOOR_OVER_MEDIAN = 2.0;

static double pr[PI4_SYMBOLS];
static std::once_flag pr_once;

static void build_pr() {
    for (int l = 0; l < PI4_SYMBOLS; l++) pr[l] = 2.0 * PI4_SYNCVEC[l] - 1.0;
}

// Bin for a frequency, with the double clamped to [-1, KMAX + 1] so that the clamps that
// follow see the same result as an unbounded conversion would give. -1 for NaN.
static int freq_bin(double hz, long *bin) {
    double v = hz / BIN_HZ;
    if (std::isnan(v)) return -1;
    *bin = std::lround(std::clamp(v, -1.0, KMAX + 1.0));
    return 0;
}

int pi4_sync(const double *samples, int count, double f0, double tol, double dt_max, double dt_step,
             double *dt_out, double *f0_out, double *peak_out, int *flip_out) {
    std::call_once(pr_once, build_pr);
    if (!samples || count <= 0) return -1;

    double step_d = dt_step * RATE;
    if (std::isnan(step_d)) return -1;
    int step = (int)std::lround(std::clamp(step_d, 1.0, (double)PI4_SYMBOL_LEN));
    while (PI4_SYMBOL_LEN % step) step--;
    const int sps = PI4_SYMBOL_LEN / step;

    // Lags are bounded by the windows the samples can fill, so a DT max beyond the end of
    // the samples costs nothing.
    double lag_d = dt_max * RATE;
    if (std::isnan(lag_d)) return -1;
    lag_d = std::clamp(lag_d, -(double)count - 1.0, (double)count + 1.0);
    const int64_t nlag = std::lround(lag_d) / step + 1;
    const int64_t nfit = count >= PI4_SYMBOL_LEN ? (count - PI4_SYMBOL_LEN) / step + 1 : 0;
    const int64_t span = (int64_t)(PI4_SYMBOLS - 1) * sps; // rows j .. j + span feed lag j
    const int64_t nev = std::min(nlag, nfit - span);
    if (nev <= 0) return -1;

    long kmin, kmax;
    if (freq_bin(f0 - tol, &kmin) || freq_bin(f0 + tol, &kmax)) return -1;
    kmin = std::max(kmin, 0L);
    kmax = std::min(kmax, (long)KMAX);
    if (kmin > kmax) return -1;
    const size_t nb = (size_t)(kmax - kmin + 1);

    ql_fft_array<double> in = ql_fft_alloc<double>(NFFT);
    ql_fft_array<fftw_complex> out = ql_fft_alloc<fftw_complex>(NFFT / 2 + 1);
    // Lag c + m*sps reads rows c + n*sps for n = m .. m+145, rows of its own residue class
    // (c = j mod sps) only: one ring of 146 rows, refilled class by class, holds every power
    // a lag needs, whatever the length of the search, and each row is transformed once.
    ql_array<double> ring = ql_alloc<double>((size_t)PI4_SYMBOLS * NPOW);
    ql_array<double> sums = ql_alloc<double>(nb);
    // Bins kmin .. kmax + 3 tones: every bin a tone of the search can fall on.
    const size_t nw = nb + 3 * TONE_BINS;
    ql_array<double> scale = ql_alloc<double>(nw);
    std::vector<double> scratch(nw);
    if (!in || !out || !ring || !sums || !scale) return -1;

    ql_plan_guard plan(ql_plan_dft_r2c_1d(NFFT, in.get(), out.get()));
    if (!plan.plan) return -1;

    auto compute_row = [&](int64_t r, double *row) {
        std::memcpy(in.get(), samples + r * step, sizeof(double) * PI4_SYMBOL_LEN);
        std::memset(in.get() + PI4_SYMBOL_LEN, 0, sizeof(double) * (NFFT - PI4_SYMBOL_LEN));
        fftw_execute(plan.plan);
        const fftw_complex *o = out.get();
        for (int b = 0; b < NPOW; b++) row[b] = o[b][0] * o[b][0] + o[b][1] * o[b][1];
    };
    auto slot = [&](int64_t n) { return ring.get() + (size_t)(n % PI4_SYMBOLS) * NPOW; };
    // A steady tone (a carrier in the band) has the same power in every row, and the sync
    // vector does not sum to zero (72 of 146 ones), so raw powers would let it outweigh any
    // transmission. A bin whose steady level over the 146 rows of the lag, the median of its
    // powers, stands above the noise floor is scaled down to the floor: a carrier then weighs
    // no more than the noise around it. A transmission's tone is on in a quarter of the rows
    // only, so its median stays with the noise, and every other bin keeps its power as it is.
    // The floor and the means that pick the bins worth a median are summed in symbol order.
    auto bin_scales = [&](int64_t m, size_t n, double *out) {
        std::fill(out, out + n, 0.0);
        for (int l = 0; l < PI4_SYMBOLS; l++) {
            const double *p = slot(m + l) + kmin;
            for (size_t b = 0; b < n; b++) out[b] += p[b];
        }
        scratch.assign(out, out + n);
        std::nth_element(scratch.begin(), scratch.begin() + (std::ptrdiff_t)(n / 2), scratch.end());
        const double floor = FLOOR_OVER_MEDIAN * scratch[n / 2]; // as a sum over the rows
        for (size_t b = 0; b < n; b++) {
            if (!(out[b] > floor) || !(floor > 0.0)) {
                out[b] = 1.0;
                continue;
            }
            scratch.resize(PI4_SYMBOLS);
            for (int l = 0; l < PI4_SYMBOLS; l++) scratch[(size_t)l] = slot(m + l)[kmin + (long)b];
            std::nth_element(scratch.begin(), scratch.begin() + PI4_SYMBOLS / 2, scratch.end());
            const double level = PI4_SYMBOLS * scratch[PI4_SYMBOLS / 2];
            out[b] = level > floor ? floor / level : 1.0;
        }
    };

    double best_peak = -1.0;
    long best_bin = -1;
    int best_flip = 1;
    int64_t best_lag = 0;
    for (int64_t c = 0; c < std::min<int64_t>(sps, nev); c++) {
        const int64_t nm = (nev - c + sps - 1) / sps;
        for (int64_t n = 0; n < PI4_SYMBOLS - 1; n++) compute_row(c + n * sps, slot(n));
        for (int64_t m = 0; m < nm; m++) {
            const int64_t last = m + PI4_SYMBOLS - 1;
            compute_row(c + last * sps, slot(last));
            bin_scales(m, nw, scale.get());
            std::fill(sums.get(), sums.get() + nb, 0.0);
            const double *w = scale.get();
            for (int l = 0; l < PI4_SYMBOLS; l++) {
                const double *p = slot(m + l) + kmin;
                const double sign = pr[l];
                double *s = sums.get();
                for (size_t k = 0; k < nb; k++) {
                    double on = std::max(p[k + TONE_BINS] * w[k + TONE_BINS],
                                         p[k + 3 * TONE_BINS] * w[k + 3 * TONE_BINS]);
                    double off = std::max(p[k] * w[k], p[k + 2 * TONE_BINS] * w[k + 2 * TONE_BINS]);
                    s[k] += (on - off) * sign;
                }
            }
            // Classes are visited one after another, so lags arrive out of order: an equal
            // peak replaces the best only from an earlier lag, which keeps the earliest lag
            // and, within it, the lowest bin.
            const int64_t j = c + m * sps;
            for (size_t k = 0; k < nb; k++) {
                double metric = 2.0 * std::fabs(sums[k]);
                if (metric > best_peak || (metric == best_peak && j < best_lag)) {
                    best_peak = metric;
                    best_bin = kmin + (long)k;
                    best_flip = sums[k] >= 0 ? 1 : -1;
                    best_lag = j;
                }
            }
        }
    }
    if (best_bin < 0) return -1;
    *dt_out = (double)(best_lag * step) / RATE;
    *f0_out = best_bin * BIN_HZ;
    *peak_out = best_peak;
    *flip_out = best_flip;
    return 0;
}
