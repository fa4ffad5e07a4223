// Wideband scan: a quarter-chip sliding power table over the whole band, the chip-to-chip power
// jumps of each bin over a frame-length window, and robust statistics across the bins pick the
// frequencies that carry on-off keying, so that only those are decoded.
#include "core/qlscan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/qlconst.h"

#include "core/qlbb.h"
#include "core/qlparallel.h"
#include "core/qlselect.h"

namespace {

// Scan geometry: chip length, window step and count, and the scanned bins E..D.
struct scan_geom {
    int64_t chip_len; // L, samples
    double step;      // samples between windows (a quarter chip)
    int64_t windows;  // W
    double bin_hz;    // rate / 2L
    int64_t first;    // E
    int64_t last;     // D
    int64_t nbins;    // F
};

// Bins per block of the jump statistic: the running sums of a block stay in the first-level
// cache while each table row is read as a contiguous run of floats.
const size_t JUMP_BLOCK = 256;
// Bins per block when the noise samples are gathered out of the window-major table.
const size_t NOISE_BLOCK = 256;

} // namespace

// Element at index n/2 of the ascending order with NaN last (the order of cmp_float); reorders
// v. After the NaN are set apart, the element is selected one key byte at a time, most
// significant first, keeping only the values that share the bytes chosen so far: a few linear
// passes instead of a comparison sort's unpredictable branches.
static float upper_median(float *v, size_t n) {
    float *numbers_end = std::partition(v, v + n, [](float a) { return !std::isnan(a); });
    size_t k = n / 2, m = (size_t)(numbers_end - v);
    if (k >= m) return v[k];
    for (int shift = 24; shift >= 0 && m > 1; shift -= 8) {
        // Four interleaved counts, so that runs of equal bytes do not wait on one counter.
        uint32_t part[4][256] = {};
        size_t i = 0;
        for (; i + 4 <= m; i += 4)
            for (size_t u = 0; u < 4; u++) part[u][(ql_order_key(v[i + u]) >> shift) & 255]++;
        for (; i < m; i++) part[0][(ql_order_key(v[i]) >> shift) & 255]++;
        uint32_t digit = 0;
        for (;; digit++) {
            size_t c = (size_t)part[0][digit] + part[1][digit] + part[2][digit] + part[3][digit];
            if (k < c) break;
            k -= c;
        }
        size_t kept = 0;
        for (i = 0; i < m; i++) {
            v[kept] = v[i];
            kept += ((ql_order_key(v[i]) >> shift) & 255) == digit;
        }
        m = kept;
    }
    return v[k];
}

// Converts a bin edge to an integer, clamped to [-L, L]: beyond that every edge gives the
// same first and last bin.
static int64_t clamp_bin(double v, int64_t chip_len) {
    double lim = (double)chip_len;
    return (int64_t)std::min(std::max(v, -lim), lim);
}

static int geometry(int count, int rate, double chip_s, double f_lo, double f_hi, bool iq,
                    scan_geom *g) {
    double chip = chip_s * rate;
    // Fewer than 7.5 samples round to a chip of 7 or less; more than count fit no window.
    if (!(chip >= 7.5) || !(chip <= (double)count)) return -1;
    g->chip_len = std::lround(chip);
    g->step = 0.25 * chip_s * rate;
    g->windows = (int64_t)std::floor((double)(count - g->chip_len) / g->step) + 1;
    if (g->windows <= 31) return -1;
    g->bin_hz = (double)rate / (2.0 * (double)g->chip_len);
    double lo = std::ceil(f_lo / g->bin_hz), hi = std::floor(f_hi / g->bin_hz);
    if (std::isnan(lo) || std::isnan(hi)) return -1;
    int64_t l = g->chip_len;
    g->first = std::max(clamp_bin(lo, l), iq ? 1 - l : 1);
    g->last = std::min(clamp_bin(hi, l), l - 1);
    g->nbins = g->last - g->first + 1;
    return 0;
}

static float power_of(const fftw_complex v) {
    return (float)(v[0] * v[0] + v[1] * v[1]);
}

// Row w of the table holds the powers of bins E..D in window w, contiguous over the bins. The
// windows are split over the threads: one plan, executed on each range's own arrays.
static int fill_power(const double *x, const double *q, int count, const scan_geom &g,
                      float *table) {
    size_t n2 = 2 * (size_t)g.chip_len, nb = (size_t)g.nbins;
    ql_fft_array<fftw_complex> in = ql_fft_alloc<fftw_complex>(n2);
    ql_fft_array<fftw_complex> out = ql_fft_alloc<fftw_complex>(n2);
    if (!in || !out) return -1;
    ql_plan_guard plan(ql_plan_dft_1d((int)n2, in.get(), out.get(), FFTW_FORWARD));
    if (!plan.plan) return -1;
    int64_t last_offset = count - g.chip_len;
    std::atomic<bool> failed{false};
    ql_parallel_ranges(g.windows, 64, ql_threads(), [&](long long lo, long long hi) {
        ql_fft_array<fftw_complex> buf = ql_fft_alloc<fftw_complex>(n2);
        ql_fft_array<fftw_complex> spec = ql_fft_alloc<fftw_complex>(n2);
        if (!buf || !spec) {
            failed = true;
            return;
        }
        std::memset(buf.get(), 0, sizeof(fftw_complex) * n2);
        for (int64_t w = lo; w < hi; w++) {
            int64_t o = std::min((int64_t)std::lround((double)w * g.step), last_offset);
            for (int64_t n = 0; n < g.chip_len; n++) {
                buf[n][0] = x[o + n];
                buf[n][1] = q ? q[o + n] : 0.0;
            }
            fftw_execute_dft(plan.plan, buf.get(), spec.get());
            float *row = table + (size_t)w * nb;
            size_t j = 0;
            for (int64_t k = g.first; k < 0 && j < nb; k++, j++) row[j] = power_of(spec[k + n2]);
            for (; j < nb; j++) row[j] = power_of(spec[g.first + (int64_t)j]);
        }
    });
    return failed ? -1 : 0;
}

// Noise of each bin: the upper median of its powers over (at most about 2000) windows in
// noise units of an exponential distribution, then the upper median over 33 neighbouring bins;
// both steps split the bins over the threads.
static int bin_noise(const float *table, const scan_geom &g, float *noise) {
    size_t w = (size_t)g.windows, nb = (size_t)g.nbins;
    size_t stride = w > 2000 ? w / 2000 : 1;
    size_t per_bin = (w + stride - 1) / stride;
    ql_array<float> raw = ql_alloc<float>(nb);
    if (!raw) return -1;
    std::atomic<bool> failed{false};
    const long long blocks = (long long)((nb + NOISE_BLOCK - 1) / NOISE_BLOCK);
    ql_parallel_ranges(blocks, 1, ql_threads(), [&](long long lo, long long hi) {
        ql_array<float> gather = ql_alloc<float>(NOISE_BLOCK * per_bin);
        if (!gather) {
            failed = true;
            return;
        }
        for (size_t j0 = (size_t)lo * NOISE_BLOCK; j0 < std::min(nb, (size_t)hi * NOISE_BLOCK);
             j0 += NOISE_BLOCK) {
            size_t cols = std::min(NOISE_BLOCK, nb - j0);
            // Transposed in tiles of 16 windows so that both sides move along whole cache lines.
            for (size_t k0 = 0; k0 < per_bin; k0 += 16) {
                size_t rows = std::min<size_t>(16, per_bin - k0);
                const float *tile = table + k0 * stride * nb + j0;
                for (size_t b = 0; b < cols; b++)
                    for (size_t r = 0; r < rows; r++)
                        gather[b * per_bin + k0 + r] = tile[r * stride * nb + b];
            }
            for (size_t b = 0; b < cols; b++)
                raw[j0 + b] = upper_median(&gather[b * per_bin], per_bin) / QL_LN2_F;
        }
    });
    if (failed) return -1;
    ql_parallel_ranges((long long)nb, NOISE_BLOCK, ql_threads(), [&](long long lo, long long hi) {
        float near[33];
        for (size_t j = (size_t)lo; j < (size_t)hi; j++) {
            size_t first = j >= 16 ? j - 16 : 0, last = std::min(j + 16, nb - 1);
            std::copy(&raw[first], &raw[last] + 1, near);
            float v = upper_median(near, last - first + 1);
            noise[j] = v <= 0.0f ? 1e-30f : v;
        }
    });
    return 0;
}

// Largest qualifying mean jump of bins j0 .. j0+cols-1 over the four window phases. Each bin's
// sums run in window order; the loops over the bins of one row are independent, and a full
// block (FULL: cols = JUMP_BLOCK) has a fixed trip count that the compiler vectorises.
template <bool FULL>
static void jump_block(const float *table, const float *noise, const scan_geom &g, size_t j0,
                       size_t cols_arg, int jump_window, double min_var_ratio, float *stat) {
    const size_t cols = FULL ? JUMP_BLOCK : cols_arg;
    size_t nb = (size_t)g.nbins;
    const float *k = noise + j0;
    double best[JUMP_BLOCK], sj[JUMP_BLOCK], sp[JUMP_BLOCK], sq[JUMP_BLOCK];
    std::fill(best, best + cols, 0.0);
    int64_t jw = std::max(16, jump_window);
    for (int64_t p = 0; p < 4; p++) {
        int64_t np = (g.windows + 3 - p) / 4;
        int64_t m = jw < np ? jw : np - 1;
        if (m <= 15) continue;
        double md = (double)m;
        std::fill(sj, sj + cols, 0.0);
        std::fill(sp, sp + cols, 0.0);
        std::fill(sq, sq + cols, 0.0);
        for (int64_t t = 0; t + 1 < np; t++) {
            const float *x0 = table + (size_t)(p + 4 * t) * nb + j0, *x1 = x0 + 4 * nb;
            for (size_t b = 0; b < cols; b++) {
                float jump = std::fabs(x1[b] - x0[b]) / k[b];
                float v = x0[b] / k[b];
                sj[b] += jump;
                sp[b] += v;
                sq[b] += (double)v * v;
            }
            if (t >= m) {
                const float *y0 = table + (size_t)(p + 4 * (t - m)) * nb + j0, *y1 = y0 + 4 * nb;
                for (size_t b = 0; b < cols; b++) {
                    float jump = std::fabs(y1[b] - y0[b]) / k[b];
                    float v = y0[b] / k[b];
                    sj[b] -= jump;
                    sp[b] -= v;
                    sq[b] -= (double)v * v;
                }
            }
            if (t + 1 < m) continue;
            if (min_var_ratio > 0) {
                for (size_t b = 0; b < cols; b++) {
                    double mean_jump = sj[b] / md, mean = sp[b] / md, mean_sq = sq[b] / md;
                    bool ok = (mean_jump > best[b]) & (sj[b] >= 0.7 * sp[b]) & (mean > 0) &
                              ((mean_sq - mean * mean) / (mean * mean) >= min_var_ratio);
                    best[b] = ok ? mean_jump : best[b];
                }
            } else {
                for (size_t b = 0; b < cols; b++) {
                    double mean_jump = sj[b] / md;
                    bool ok = (mean_jump > best[b]) & (sj[b] >= 0.7 * sp[b]);
                    best[b] = ok ? mean_jump : best[b];
                }
            }
        }
    }
    for (size_t b = 0; b < cols; b++) stat[j0 + b] = (float)best[b];
}

int cmp_hit(const ql_scan_hit &a, const ql_scan_hit &b) {
    bool na = std::isnan(a.z), nb = std::isnan(b.z);
    if (na || nb) return (int)na - (int)nb;
    return (a.z < b.z) - (a.z > b.z);
}

static bool hit_before(const ql_scan_hit &a, const ql_scan_hit &b) {
    return cmp_hit(a, b) < 0;
}

int ql_scan_w(const double *x, const double *q, int count, int rate, double chip_s, double f_lo,
              double f_hi, double z_min, double min_sep_hz, int max_hits, ql_scan_hit *hits,
              int *nbins, int diag, int jump_window, double min_var_ratio) {
    if (!x || count <= 0 || rate <= 0 || (max_hits > 0 && !hits)) return -1;
    scan_geom g;
    if (geometry(count, rate, chip_s, f_lo, f_hi, q != nullptr, &g) != 0) return -1;
    if (nbins) *nbins = (int)std::max<int64_t>(g.nbins, 0);
    if (g.nbins < 5) return -1;
    size_t nb = (size_t)g.nbins;

    ql_fft_array<float> table = ql_fft_alloc<float>(nb * (size_t)g.windows);
    ql_array<float> noise = ql_alloc<float>(nb);
    ql_array<float> stat = ql_alloc<float>(nb);
    ql_array<float> scratch = ql_alloc<float>(nb);
    ql_array<ql_scan_hit> found = ql_alloc<ql_scan_hit>(nb);
    if (!table || !noise || !stat || !scratch || !found) return -1;
    if (fill_power(x, q, count, g, table.get()) != 0) return -1;
    if (bin_noise(table.get(), g, noise.get()) != 0) return -1;
    const long long jump_blocks = (long long)((nb + JUMP_BLOCK - 1) / JUMP_BLOCK);
    ql_parallel_for((int)jump_blocks, ql_threads(), [&](int b) {
        const size_t j0 = (size_t)b * JUMP_BLOCK;
        if (j0 + JUMP_BLOCK <= nb)
            jump_block<true>(table.get(), noise.get(), g, j0, JUMP_BLOCK, jump_window,
                             min_var_ratio, stat.get());
        else
            jump_block<false>(table.get(), noise.get(), g, j0, nb - j0, jump_window, min_var_ratio,
                              stat.get());
    });
    table.reset();

    const float *s = stat.get();
    std::copy(s, s + nb, scratch.get());
    float median = upper_median(scratch.get(), nb);
    for (size_t j = 0; j < nb; j++) scratch[j] = std::fabs(s[j] - median);
    double sigma = 1.4826 * (double)upper_median(scratch.get(), nb);
    if (sigma <= 0) sigma = 1e-9;
    if (diag)
        std::fprintf(stderr,
                     "Scan: %ld bins of %.2f Hz from %.0f to %.0f Hz, %ld windows; jump "
                     "statistic median %.3f, sigma %.4f\n",
                     (long)g.nbins, g.bin_hz, (double)g.first * g.bin_hz, (double)g.last * g.bin_hz,
                     (long)g.windows, (double)median, sigma);

    size_t nfound = 0;
    for (size_t l = 0; l < nb; l++) {
        double z = ((double)s[l] - median) / sigma;
        if (!(z >= z_min)) continue;
        if (l > 0 && !(s[l] >= s[l - 1])) continue;
        if (l + 1 < nb && !(s[l] > s[l + 1])) continue;
        found[nfound++] = ql_scan_hit{(double)(g.first + (int64_t)l) * g.bin_hz, z};
    }
    if (max_hits <= 0 || nfound == 0) return 0;
    std::sort(found.get(), found.get() + nfound, hit_before);
    int kept = 0;
    for (size_t h = 0; h < nfound && kept < max_hits; h++) {
        bool apart = true;
        for (int k = 0; k < kept && apart; k++)
            apart = std::fabs(found[h].freq_hz - hits[k].freq_hz) >= min_sep_hz;
        if (apart) hits[kept++] = found[h];
    }
    return kept;
}

int ql_scan(const double *x, const double *q, int count, int rate, double chip_s, double f_lo,
            double f_hi, double z_min, double min_sep_hz, int max_hits, ql_scan_hit *hits,
            int *nbins, int diag) {
    return ql_scan_w(x, q, count, rate, chip_s, f_lo, f_hi, z_min, min_sep_hz, max_hits, hits,
                     nbins, diag, 238, 0.0);
}
