// PI4 synchronisation: tone powers of sliding 2000-sample windows, each bin weighed by its steady
// level, correlated with the sync vector over every start and tone-0 bin; the best start, bin and
// sign win, each start's median over its bins the noise; a kept profile serves all stretches.
#include "pi4/pi4sync.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/qlbb.h"
#include "core/qllanes.h"
#include "core/qlparallel.h"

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

// Start step in samples from dt_step, s: a divisor of the symbol length. 0 for NaN.
static int start_step(double dt_step) {
    double step_d = dt_step * RATE;
    if (std::isnan(step_d)) return 0;
    int step = (int)std::lround(std::clamp(step_d, 1.0, (double)PI4_SYMBOL_LEN));
    while (PI4_SYMBOL_LEN % step) step--;
    return step;
}

// Starts 0, step, ... up to dt_max, s, whose 146 windows lie inside count samples: how many,
// or 0 or less when none (or dt_max is NaN, -1). Lags are bounded by the windows the samples
// can fill, so a DT max beyond the end of the samples costs nothing.
static int64_t lags_to_search(int count, double dt_max, int step) {
    double lag_d = dt_max * RATE;
    if (std::isnan(lag_d)) return -1;
    lag_d = std::clamp(lag_d, -(double)count - 1.0, (double)count + 1.0);
    const int sps = PI4_SYMBOL_LEN / step;
    const int64_t nlag = std::lround(lag_d) / step + 1;
    const int64_t nfit = count >= PI4_SYMBOL_LEN ? (count - PI4_SYMBOL_LEN) / step + 1 : 0;
    const int64_t span = (int64_t)(PI4_SYMBOLS - 1) * sps; // rows j .. j + span feed lag j
    return std::min(nlag, nfit - span);
}

// Tone-0 bins kmin .. kmax searched for f0 +/- tol, Hz; -1 when none.
static int search_bins(double f0, double tol, long *kmin, long *kmax) {
    if (freq_bin(f0 - tol, kmin) || freq_bin(f0 + tol, kmax)) return -1;
    *kmin = std::max(*kmin, 0L);
    *kmax = std::min(*kmax, (long)KMAX);
    return *kmin > *kmax ? -1 : 0;
}

// The ordering of the search: a higher peak wins, an equal one only from an earlier lag, which
// keeps the earliest lag and, within it, the lowest bin.
static bool beats(const pi4_sync_lag &a, int64_t ja, const pi4_sync_lag &b, int64_t jb) {
    return a.bin >= 0 && (b.bin < 0 || a.peak > b.peak || (a.peak == b.peak && ja < jb));
}

// The steady level of each bin of a class's lags: the median of its 146 powers. A bin that has
// needed it keeps its powers sorted from one lag of the class to the next, where one row leaves
// and one arrives, so that a carrier's bins cost an insertion per lag instead of a selection. A
// run that would hold a NaN is not kept: such a bin takes the selection each time.
struct bin_medians {
    size_t nw;
    ql_array<double> sorted;  // nw runs of PI4_SYMBOLS powers, ascending
    ql_array<int64_t> held;   // the lag whose rows a run holds, -1 when none
    ql_array<double> leaving; // the powers of the row the next lag drops
};

static int bin_medians_init(bin_medians *m, size_t nw) {
    m->nw = nw;
    m->sorted = ql_alloc<double>(nw * PI4_SYMBOLS);
    m->held = ql_alloc<int64_t>(nw);
    m->leaving = ql_alloc<double>(nw);
    if (!m->sorted || !m->held || !m->leaving) return -1;
    std::fill(m->held.get(), m->held.get() + nw, (int64_t)-1);
    return 0;
}

// One sorted run with `out` replaced by `in`, neither of them NaN.
static void replace_sorted(double *run, double out, double in) {
    size_t j = (size_t)(std::lower_bound(run, run + PI4_SYMBOLS, out) - run);
    if (in >= out) {
        for (; j + 1 < (size_t)PI4_SYMBOLS && run[j + 1] < in; j++) run[j] = run[j + 1];
    } else {
        for (; j > 0 && run[j - 1] > in; j--) run[j] = run[j - 1];
    }
    run[j] = in;
}

// Every kept run of lag m - 1 moved on to lag m, whose newest row is `arriving` (bins 0 .. nw-1).
static void slide_medians(bin_medians *m, int64_t lag, const double *arriving) {
    for (size_t b = 0; b < m->nw; b++) {
        if (lag == 0 || m->held[b] != lag - 1) continue;
        if (std::isnan(arriving[b])) {
            m->held[b] = -1;
            continue;
        }
        replace_sorted(m->sorted.get() + b * PI4_SYMBOLS, m->leaving[b], arriving[b]);
        m->held[b] = lag;
    }
}

// The median (element 73 of 146 in ascending order) of bin b's powers of lag `lag`, as a
// selection over them gives it; column[0..145] holds them unless the bin's run is that lag's.
static double bin_median(bin_medians *m, size_t b, int64_t lag, const double *column,
                         std::vector<double> &scratch) {
    double *run = m->sorted.get() + b * PI4_SYMBOLS;
    if (m->held[b] == lag) return run[PI4_SYMBOLS / 2];
    scratch.assign(column, column + PI4_SYMBOLS);
    if (std::any_of(scratch.begin(), scratch.end(), [](double v) { return std::isnan(v); })) {
        m->held[b] = -1;
        std::nth_element(scratch.begin(), scratch.begin() + PI4_SYMBOLS / 2, scratch.end());
        return scratch[PI4_SYMBOLS / 2];
    }
    std::copy(scratch.begin(), scratch.end(), run);
    std::sort(run, run + PI4_SYMBOLS);
    m->held[b] = lag;
    return run[PI4_SYMBOLS / 2];
}

// The middle element of v, not empty, in ascending order (v is reordered).
static double median_of(std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + (std::ptrdiff_t)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Four doubles at a time, in one register where the processor has the vector instructions for
// them (QL_WIDE_CLONES).

// sums[k] += sign * (max(q[k + tone 1], q[k + tone 3]) - max(q[k], q[k + tone 2])), k < nb.
QL_WIDE_CLONES static void add_sync_row(const double *q, double sign, size_t nb, double *sums) {
    size_t k = 0;
    const ql_lanes4d s4 = {sign, sign, sign, sign};
    for (; k + 4 <= nb; k += 4) {
        ql_lanes4d a, b, c, d, acc;
        std::memcpy(&a, q + k, sizeof a);
        std::memcpy(&b, q + k + TONE_BINS, sizeof b);
        std::memcpy(&c, q + k + 2 * TONE_BINS, sizeof c);
        std::memcpy(&d, q + k + 3 * TONE_BINS, sizeof d);
        std::memcpy(&acc, sums + k, sizeof acc);
        const ql_lanes4d on = b < d ? d : b, off = a < c ? c : a; // std::max of each lane
        acc += (on - off) * s4;
        std::memcpy(sums + k, &acc, sizeof acc);
    }
    for (; k < nb; k++) {
        const double on = std::max(q[k + TONE_BINS], q[k + 3 * TONE_BINS]);
        const double off = std::max(q[k], q[k + 2 * TONE_BINS]);
        sums[k] += (on - off) * sign;
    }
}

// acc[b] += p[b], b < n.
QL_WIDE_CLONES static void add_row(const double *p, size_t n, double *acc) {
    size_t b = 0;
    for (; b + 4 <= n; b += 4) {
        ql_lanes4d x, y;
        std::memcpy(&x, acc + b, sizeof x);
        std::memcpy(&y, p + b, sizeof y);
        x += y;
        std::memcpy(acc + b, &x, sizeof x);
    }
    for (; b < n; b++) acc[b] += p[b];
}

// The same for the bins k of a lag where a tone falls on a scaled bin, its powers weighed by w.
static void add_sync_row_weighed(const double *p, const double *w, double sign,
                                 const std::vector<int> &ks, double *sums) {
    for (int k : ks) {
        const double on = std::max(p[k + TONE_BINS] * w[k + TONE_BINS],
                                   p[k + 3 * TONE_BINS] * w[k + 3 * TONE_BINS]);
        const double off = std::max(p[k] * w[k], p[k + 2 * TONE_BINS] * w[k + 2 * TONE_BINS]);
        sums[k] += (on - off) * sign;
    }
}

// The bins k < nb none of whose tones falls on a scaled bin (w of 1: the power as it is) as
// runs [first, end), and the others one by one.
struct sync_bins {
    std::vector<std::pair<int, int>> plain;
    std::vector<int> weighed;
};

static void split_sync_bins(const double *w, size_t nb, sync_bins *s) {
    s->plain.clear();
    s->weighed.clear();
    for (int k = 0; k < (int)nb; k++) {
        const bool scaled = w[k] != 1.0 || w[k + TONE_BINS] != 1.0 || w[k + 2 * TONE_BINS] != 1.0 ||
                            w[k + 3 * TONE_BINS] != 1.0;
        if (scaled)
            s->weighed.push_back(k);
        else if (!s->plain.empty() && s->plain.back().second == k)
            s->plain.back().second = k + 1;
        else
            s->plain.emplace_back(k, k + 1);
    }
}

// The lags first, first + sps, ... below hi of one residue class, each handed to emit with the
// signed sums of its bins kmin .. kmax.
template <class Emit>
static int sweep_class(const double *samples, int step, long kmin, long kmax, int64_t first,
                       int64_t hi, Emit &emit) {
    const int64_t sps = PI4_SYMBOL_LEN / step;
    const size_t nb = (size_t)(kmax - kmin + 1);
    ql_fft_array<double> in = ql_fft_alloc<double>(NFFT);
    ql_fft_array<fftw_complex> out = ql_fft_alloc<fftw_complex>(NFFT / 2 + 1);
    // Bins kmin .. kmax + 3 tones: every bin a tone of the search can fall on.
    const size_t nw = nb + 3 * TONE_BINS;
    // One ring of 146 rows of those bins holds every power a lag of the class needs, whatever
    // the length of the search, and each row is transformed once.
    ql_array<double> ring = ql_alloc<double>((size_t)PI4_SYMBOLS * nw);
    ql_array<double> sums = ql_alloc<double>(nb);
    ql_array<double> scale = ql_alloc<double>(nw);
    std::vector<double> scratch(nw), column(PI4_SYMBOLS), metrics(nb);
    bin_medians medians;
    sync_bins split;
    if (!in || !out || !ring || !sums || !scale || bin_medians_init(&medians, nw)) return -1;

    ql_plan_guard plan(ql_plan_dft_r2c_1d(NFFT, in.get(), out.get()));
    if (!plan.plan) return -1;

    auto compute_row = [&](int64_t r, double *row) {
        std::memcpy(in.get(), samples + r * step, sizeof(double) * PI4_SYMBOL_LEN);
        std::memset(in.get() + PI4_SYMBOL_LEN, 0, sizeof(double) * (NFFT - PI4_SYMBOL_LEN));
        fftw_execute(plan.plan);
        const fftw_complex *o = out.get();
        for (size_t b = 0; b < nw; b++) {
            const fftw_complex &v = o[kmin + (long)b];
            row[b] = v[0] * v[0] + v[1] * v[1];
        }
    };
    auto slot = [&](int64_t n) { return ring.get() + (size_t)(n % PI4_SYMBOLS) * nw; };
    // A steady tone (a carrier in the band) has the same power in every row, and the sync
    // vector does not sum to zero (72 of 146 ones), so raw powers would let it outweigh any
    // transmission. A bin whose steady level over the 146 rows of the lag, the median of its
    // powers, stands above the noise floor is scaled down to the floor: a carrier then weighs
    // no more than the noise around it. A transmission's tone is on in a quarter of the rows
    // only, so its median stays with the noise, and every other bin keeps its power as it is.
    // The floor and the means that pick the bins worth a median are summed in symbol order.
    auto bin_scales = [&](int64_t m, size_t n, double *out) {
        std::fill(out, out + n, 0.0);
        for (int l = 0; l < PI4_SYMBOLS; l++) add_row(slot(m + l), n, out);
        scratch.assign(out, out + n);
        const double floor = FLOOR_OVER_MEDIAN * median_of(scratch); // as a sum over the rows
        slide_medians(&medians, m, slot(m + PI4_SYMBOLS - 1));
        for (size_t b = 0; b < n; b++) {
            if (!(out[b] > floor) || !(floor > 0.0)) {
                out[b] = 1.0;
                continue;
            }
            if (medians.held[b] != m)
                for (int l = 0; l < PI4_SYMBOLS; l++) column[(size_t)l] = slot(m + l)[b];
            const double level = PI4_SYMBOLS * bin_median(&medians, b, m, column.data(), scratch);
            out[b] = level > floor ? floor / level : 1.0;
        }
    };

    const int64_t nm = (hi - first + sps - 1) / sps;
    for (int64_t n = 0; n < PI4_SYMBOLS - 1; n++) compute_row(first + n * sps, slot(n));
    for (int64_t m = 0; m < nm; m++) {
        const int64_t last = m + PI4_SYMBOLS - 1;
        // The row this lag drops shares its slot with the row it adds.
        if (m > 0) std::memcpy(medians.leaving.get(), slot(m - 1), sizeof(double) * nw);
        compute_row(first + last * sps, slot(last));
        bin_scales(m, nw, scale.get());
        std::fill(sums.get(), sums.get() + nb, 0.0);
        // A power times a scale of 1 is the power itself, so only the bins that meet a scaled
        // one take the products.
        split_sync_bins(scale.get(), nb, &split);
        for (int l = 0; l < PI4_SYMBOLS; l++) {
            const double *p = slot(m + l);
            for (const auto &[a, e] : split.plain)
                add_sync_row(p + a, pr[l], (size_t)(e - a), sums.get() + a);
            add_sync_row_weighed(p, scale.get(), pr[l], split.weighed, sums.get());
        }
        // Bins in ascending order: an equal peak keeps the lower bin.
        pi4_sync_lag best{-1.0, 0.0, -1, 1, 1};
        for (size_t k = 0; k < nb; k++) {
            double metric = 2.0 * std::fabs(sums[k]);
            metrics[k] = metric;
            if (metric > best.peak)
                best = {metric, 0.0, (int)(kmin + (long)k), (signed char)(sums[k] >= 0 ? 1 : -1),
                        1};
        }
        best.noise = median_of(metrics);
        emit(first + m * sps, best, sums.get());
    }
    return 0;
}

// Correlates lags lo .. hi-1 of the samples (lag j starts at sample j * step; every window it
// reads lies inside them) and hands each lag's best bin and sums to emit(j, lag, sums). Lag c +
// m*sps reads rows c + n*sps for n = m .. m+145, rows of its own residue class (c = j mod sps)
// only, so the classes are swept independently, on up to `threads` threads; emit must take lags of
// different classes at once. 0, or -1 when memory runs out.
template <class Emit>
static int sweep(const double *samples, int step, long kmin, long kmax, int64_t lo, int64_t hi,
                 int threads, Emit emit) {
    const int64_t sps = PI4_SYMBOL_LEN / step;
    const int nclass = (int)std::min<int64_t>(sps, hi - lo);
    std::atomic<bool> failed{false};
    ql_parallel_for(nclass, threads, [&](int c) {
        if (sweep_class(samples, step, kmin, kmax, lo + c, hi, emit) != 0) failed = true;
    });
    return failed ? -1 : 0;
}

static void report(const pi4_sync_lag &best, int64_t lag, int step, double *dt_out, double *f0_out,
                   double *peak_out, int *flip_out) {
    *dt_out = (double)(lag * step) / RATE;
    *f0_out = best.bin * BIN_HZ;
    *peak_out = best.peak;
    *flip_out = best.flip;
}

int pi4_sync(const double *samples, int count, double f0, double tol, double dt_max, double dt_step,
             double *dt_out, double *f0_out, double *peak_out, int *flip_out) {
    std::call_once(pr_once, build_pr);
    if (!samples || count <= 0) return -1;
    const int step = start_step(dt_step);
    if (step == 0) return -1;
    const int64_t nev = lags_to_search(count, dt_max, step);
    if (nev <= 0) return -1;
    long kmin, kmax;
    if (search_bins(f0, tol, &kmin, &kmax)) return -1;

    // Classes are visited one after another, so lags arrive out of order.
    pi4_sync_lag best{-1.0, 0.0, -1, 1, 0};
    int64_t best_lag = 0;
    auto keep = [&](int64_t j, const pi4_sync_lag &lag, const double *) {
        if (beats(lag, j, best, best_lag)) best = lag, best_lag = j;
    };
    if (sweep(samples, step, kmin, kmax, 0, nev, 1, keep) != 0 || best.bin < 0) return -1;
    report(best, best_lag, step, dt_out, f0_out, peak_out, flip_out);
    return 0;
}

void pi4_sync_profile_init(pi4_sync_profile *p, const double *samples, int count, double f0,
                           double tol, double dt_step) {
    p->samples = samples;
    p->count = samples ? std::max(count, 0) : 0;
    p->f0 = f0;
    p->tol = tol;
    p->dt_step = dt_step;
    p->step = start_step(dt_step);
    p->origin = -1;
    p->lags.reset();
    p->nlags = 0;
    p->threads = 1;
}

// Grid lags lo .. hi-1 computed, the ones already known kept. 0, or -1 when memory runs out.
static int fill_lags(pi4_sync_profile *p, long kmin, long kmax, int64_t lo, int64_t hi) {
    pi4_sync_lag *lags = p->lags.get();
    auto store = [&](int64_t g, const pi4_sync_lag &lag, const double *) { lags[g] = lag; };
    for (int64_t g = lo; g < hi;) {
        if (lags[g].done) {
            g++;
            continue;
        }
        int64_t end = g;
        while (end < hi && !lags[end].done) end++;
        if (sweep(p->samples + p->origin, p->step, kmin, kmax, g, end, p->threads, store) != 0)
            return -1;
        g = end;
    }
    return 0;
}

// The grid lags g0 .. g0 + *nev - 1 of a stretch from sample `first` with starts up to dt_max
// s, computed. 0; 1 when `first` lies off the profile's grid (the stretch is swept on its own);
// -1 when the stretch holds no start or memory runs out.
static int profile_stretch(pi4_sync_profile *p, int first, double dt_max, int64_t *g0,
                           int64_t *nev) {
    std::call_once(pr_once, build_pr);
    if (first < 0 || first >= p->count || p->step == 0) return -1;
    if (p->origin >= 0 && first % p->step != p->origin) return 1;
    *nev = lags_to_search(p->count - first, dt_max, p->step);
    if (*nev <= 0) return -1;
    long kmin, kmax;
    if (search_bins(p->f0, p->tol, &kmin, &kmax)) return -1;
    if (p->origin < 0) {
        // Every start of the grid that leaves room for a whole transmission.
        const int origin = first % p->step;
        const int64_t n = std::max<int64_t>(
            lags_to_search(p->count - origin, std::numeric_limits<double>::infinity(), p->step), 0);
        p->lags = ql_alloc<pi4_sync_lag>((size_t)n);
        if (!p->lags) return -1;
        std::fill(p->lags.get(), p->lags.get() + n, pi4_sync_lag{-1.0, 0.0, -1, 1, 0});
        p->origin = origin;
        p->nlags = n;
    }
    *g0 = (first - p->origin) / p->step;
    return fill_lags(p, kmin, kmax, *g0, *g0 + *nev);
}

int pi4_sync_profile_best(pi4_sync_profile *p, int first, double dt_max, double *dt_out,
                          double *f0_out, double *peak_out, int *flip_out) {
    int64_t g0 = 0, nev = 0;
    const int rc = profile_stretch(p, first, dt_max, &g0, &nev);
    if (rc == 1)
        return pi4_sync(p->samples + first, p->count - first, p->f0, p->tol, dt_max, p->dt_step,
                        dt_out, f0_out, peak_out, flip_out);
    if (rc != 0) return -1;
    pi4_sync_lag best{-1.0, 0.0, -1, 1, 0};
    int64_t best_lag = 0;
    for (int64_t j = 0; j < nev; j++)
        if (beats(p->lags[g0 + j], j, best, best_lag)) best = p->lags[g0 + j], best_lag = j;
    if (best.bin < 0) return -1;
    report(best, best_lag, p->step, dt_out, f0_out, peak_out, flip_out);
    return 0;
}

int pi4_sync_profile_noise(pi4_sync_profile *p, int first, double dt_max, pi4_sync_noise *out) {
    int64_t g0 = 0, nev = 0;
    const int rc = profile_stretch(p, first, dt_max, &g0, &nev);
    long kmin, kmax;
    if (rc < 0 || search_bins(p->f0, p->tol, &kmin, &kmax)) return -1;
    std::vector<pi4_sync_lag> off_grid;
    const pi4_sync_lag *lags = p->lags.get() + g0;
    if (rc == 1) {
        nev = lags_to_search(p->count - first, dt_max, p->step);
        if (nev <= 0) return -1;
        off_grid.resize((size_t)nev);
        auto store = [&](int64_t j, const pi4_sync_lag &lag, const double *) {
            off_grid[(size_t)j] = lag;
        };
        if (sweep(p->samples + first, p->step, kmin, kmax, 0, nev, 1, store) != 0) return -1;
        lags = off_grid.data();
    }
    std::vector<double> levels;
    for (int64_t j = 0; j < nev; j++)
        if (lags[j].bin >= 0) levels.push_back(lags[j].noise);
    if (levels.empty()) return -1;
    out->level = median_of(levels);
    out->cells = nev * (kmax - kmin + 1);
    return 0;
}

int pi4_sync_sums(const double *samples, int count, double f0, double tol, double dt_step,
                  const pi4_sync_sums_fn &emit) {
    std::call_once(pr_once, build_pr);
    if (!samples || count <= 0) return -1;
    const int step = start_step(dt_step);
    if (step == 0) return -1;
    const int64_t nev = lags_to_search(count, std::numeric_limits<double>::infinity(), step);
    long kmin, kmax;
    if (nev <= 0 || search_bins(f0, tol, &kmin, &kmax)) return -1;
    const pi4_sync_grid grid{step, nev, kmin * BIN_HZ, BIN_HZ, (int)(kmax - kmin + 1)};
    return sweep(samples, step, kmin, kmax, 0, nev, 1,
                 [&](int64_t j, const pi4_sync_lag &, const double *sums) { emit(grid, j, sums); });
}
