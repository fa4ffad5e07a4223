// Impulse blanker: robust local level from block medians, a threshold that Gaussian noise does
// not reach, and zeroed runs around every sample above it.
#include "core/qlblank.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/qlparallel.h"
#include "core/qlselect.h"

namespace {

constexpr double BLOCK_S = 0.005;  // block of one median
constexpr int MEDIAN_SAMPLES = 64; // samples that a block's median is taken over, at most
constexpr int SIDE_BLOCKS = 20;    // blocks before and after a block in its reference
constexpr double GUARD_S = 0.001;  // blanked beside an impulse, and the gap that joins two

// Eight standard deviations of Gaussian noise, (8 sigma)^2 (exceeded with probability 1e-15 in
// audio, 1e-14 in I/Q), over its median power: (0.6745 sigma)^2 for real samples, 2 ln 2
// sigma^2 for complex ones (sigma per channel).
constexpr double OVER_MEDIAN_REAL = 64.0 / (0.6744897501960817 * 0.6744897501960817);
constexpr double OVER_MEDIAN_COMPLEX = 64.0 / (2.0 * 0.6931471805599453);

double power_at(const double *x, const double *y, int n) {
    return y ? x[n] * x[n] + y[n] * y[n] : x[n] * x[n];
}

// The value of rank size / 2.
double median_of(std::vector<double> *v) {
    const int n = (int)v->size();
    if (n > 0 && n <= QL_COUNTED_MAX_DOUBLE &&
        std::none_of(v->begin(), v->end(), [](double x) { return std::isnan(x); })) {
        double below, at;
        ql_counted_ranks(v->data(), n, n / 2, &below, &at);
        return at;
    }
    auto mid = v->begin() + (std::ptrdiff_t)(v->size() / 2);
    std::nth_element(v->begin(), mid, v->end());
    return *mid;
}

// Median power of each block, over at most MEDIAN_SAMPLES of its samples spread across it; the
// blocks split over the threads.
std::vector<double> block_medians(const double *x, const double *y, int count, int block) {
    const int nblocks = (count + block - 1) / block;
    const int stride = (block + MEDIAN_SAMPLES - 1) / MEDIAN_SAMPLES;
    std::vector<double> medians((size_t)nblocks);
    ql_parallel_ranges(nblocks, 256, ql_threads(), [&](long long lo, long long hi) {
        std::vector<double> scratch;
        for (int b = (int)lo; b < (int)hi; b++) {
            const int first = b * block, last = std::min(count, first + block);
            scratch.clear();
            for (int n = first; n < last; n += stride) scratch.push_back(power_at(x, y, n));
            medians[(size_t)b] = median_of(&scratch);
        }
    });
    return medians;
}

// Reference power of each block: the larger of the medians of the block medians before and
// after it (each window holding the block itself). The window after a block is the window before
// the block SIDE_BLOCKS on, so its median is taken from there where that block exists.
std::vector<double> local_levels(const std::vector<double> &medians) {
    const int nblocks = (int)medians.size();
    std::vector<double> before((size_t)nblocks), levels((size_t)nblocks);
    const auto median_over = [&](int first, int last, std::vector<double> *window) {
        window->assign(medians.begin() + first, medians.begin() + last + 1);
        return median_of(window);
    };
    ql_parallel_ranges(nblocks, 256, ql_threads(), [&](long long lo, long long hi) {
        std::vector<double> window;
        for (int b = (int)lo; b < (int)hi; b++)
            before[(size_t)b] = median_over(std::max(0, b - SIDE_BLOCKS), b, &window);
    });
    ql_parallel_ranges(nblocks, 256, ql_threads(), [&](long long lo, long long hi) {
        std::vector<double> window;
        for (int b = (int)lo; b < (int)hi; b++) {
            const double after = b + SIDE_BLOCKS < nblocks ? before[(size_t)(b + SIDE_BLOCKS)]
                                                           : median_over(b, nblocks - 1, &window);
            levels[(size_t)b] = std::max(before[(size_t)b], after);
        }
    });
    return levels;
}

// Appends a run that starts no earlier than the last one, joined to it across a gap of at most
// guard samples.
void add_run(std::vector<ql_impulse> *runs, ql_impulse run, int guard) {
    if (!runs->empty() && run.first <= runs->back().last + guard)
        runs->back().last = std::max(runs->back().last, run.last);
    else
        runs->push_back(run);
}

bool blanker_off() {
    const char *v = std::getenv("QL_BLANKER");
    return v && std::strcmp(v, "off") == 0;
}

long blanked_count(const std::vector<ql_impulse> &runs) {
    long n = 0;
    for (const ql_impulse &r : runs) n += r.last - r.first;
    return n;
}

void zero_runs(double *v, const std::vector<ql_impulse> &runs) {
    for (const ql_impulse &r : runs)
        std::memset(v + r.first, 0, sizeof(double) * (size_t)(r.last - r.first));
}

// Said only when something was blanked, so that a clean recording's diagnostics stay as they were.
void report(int diag, long blanked, size_t runs, const char *note) {
    if (diag && runs > 0)
        std::fprintf(stderr, "Impulse blanker: %ld samples blanked in %zu run%s%s\n", blanked, runs,
                     runs == 1 ? "" : "s", note);
}

std::vector<ql_impulse> impulses_unless_off(const double *x, const double *y, int count, int rate,
                                            int diag) {
    if (blanker_off()) {
        if (diag) std::fprintf(stderr, "Impulse blanker: off (QL_BLANKER=off)\n");
        return {};
    }
    return ql_find_impulses(x, y, count, rate);
}

} // namespace

std::vector<ql_impulse> ql_find_impulses(const double *x, const double *y, int count, int rate) {
    std::vector<ql_impulse> runs;
    if (!x || count <= 0 || rate <= 0) return runs;
    const int block = std::max(1, (int)std::lround(BLOCK_S * rate));
    const int guard = std::max(1, (int)std::lround(GUARD_S * rate));
    const double over = y ? OVER_MEDIAN_COMPLEX : OVER_MEDIAN_REAL;
    const std::vector<double> levels = local_levels(block_medians(x, y, count, block));
    // Runs of whole blocks found on the threads, then joined in order under the same rule.
    const ql_split split = ql_split_ranges((count + block - 1) / block, 256, ql_threads());
    std::vector<std::vector<ql_impulse>> part((size_t)split.count);
    ql_parallel_for(split.count, ql_threads(), [&](int r) {
        const long long first = (long long)r * split.len;
        const long long last = std::min<long long>(first + split.len, (long long)levels.size());
        for (long long k = first; k < last; k++) {
            const double level = levels[(size_t)k];
            if (!(level > 0.0)) continue; // a silent stretch has no noise to compare with
            const double threshold = over * level;
            const int hi = (int)std::min<long long>(count, (k + 1) * block);
            for (int n = (int)(k * block); n < hi; n++) {
                if (!(power_at(x, y, n) > threshold)) continue;
                add_run(&part[(size_t)r], {std::max(0, n - guard), std::min(count, n + guard + 1)},
                        guard);
            }
        }
    });
    for (const std::vector<ql_impulse> &p : part)
        for (const ql_impulse &run : p) add_run(&runs, run, guard);
    return runs;
}

ql_blanked ql_blank_front(const double *x, const double *y, int count, int rate, int diag) {
    ql_blanked out{x, y, 0, nullptr, nullptr};
    const std::vector<ql_impulse> runs = impulses_unless_off(x, y, count, rate, diag);
    if (runs.empty()) return out;
    out.own_x.reset(new (std::nothrow) double[(size_t)count]);
    if (y) out.own_y.reset(new (std::nothrow) double[(size_t)count]);
    if (!out.own_x || (y && !out.own_y)) {
        report(diag, 0, runs.size(), " (no memory for a copy: input used as it is)");
        out.own_x.reset();
        out.own_y.reset();
        return out;
    }
    std::memcpy(out.own_x.get(), x, sizeof(double) * (size_t)count);
    zero_runs(out.own_x.get(), runs);
    out.x = out.own_x.get();
    if (y) {
        std::memcpy(out.own_y.get(), y, sizeof(double) * (size_t)count);
        zero_runs(out.own_y.get(), runs);
        out.y = out.own_y.get();
    }
    out.blanked = blanked_count(runs);
    report(diag, out.blanked, runs.size(), "");
    return out;
}

long ql_blank_in_place(double *x, double *y, int count, int rate, int diag) {
    const std::vector<ql_impulse> runs = impulses_unless_off(x, y, count, rate, diag);
    if (!runs.empty()) {
        zero_runs(x, runs);
        if (y) zero_runs(y, runs);
    }
    const long blanked = blanked_count(runs);
    report(diag, blanked, runs.size(), "");
    return blanked;
}
