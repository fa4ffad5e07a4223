// Averaged decoding of a repeating on-off-keyed beacon: for each rate error tried, the
// spectrogram is folded at the period (the rows of the aligned frames added, where the admitted
// starts reach) for the candidate and deep searches, and every frame hypothesis is measured as
// the mean chip energies of the aligned frames; the stages then run unchanged on the folded map.
#include "pipeline/qlaverage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "core/qlbb.h"
#include "core/qlconst.h"
#include "core/qlparallel.h"
#include "core/qlsync.h"
#include "opera/qlcenc.h"
#include "pipeline/qlpool.h"
#include "pipeline/qlstage.h"
#include "quill/quill.h"

namespace {

// Candidates examined per rate error tried, at least: the strongest few of a folded map hold
// the beacon when its frames are aligned.
constexpr int MIN_CANDIDATES_PER_RUN = 6;

// Where the aligned frames start, relative to the first, on one baseband.
struct aligned_frames {
    std::vector<long long> offset; // baseband samples, offset[0] = 0
};

int clamp_start(long long s) {
    return static_cast<int>(std::clamp<long long>(s, INT32_MIN, INT32_MAX));
}

// Mean chip energies of the aligned frames; a chip outside the baseband in any frame is -1.
int aligned_energies(const ql_baseband *bb, const ql_chipmap *map, const void *ctx, int start,
                     double f0, double drift, float *energies) {
    const auto &a = *static_cast<const aligned_frames *>(ctx);
    ql_chipmap one = *map;
    one.source = nullptr;
    const int chips = map->frame_chips;
    double sum[QL_MAX_CHIPS] = {};
    bool inside[QL_MAX_CHIPS];
    std::fill(inside, inside + chips, true);
    float e[QL_MAX_CHIPS];
    for (long long off : a.offset) {
        ql_chip_energies_sp(bb, &one, clamp_start(start + off), f0, drift, e);
        for (int c = 0; c < chips; c++) {
            if (e[c] < 0.0f)
                inside[c] = false;
            else
                sum[c] += e[c];
        }
    }
    const double n = static_cast<double>(a.offset.size());
    int counted = 0;
    for (int c = 0; c < chips; c++) {
        energies[c] = inside[c] ? static_cast<float>(sum[c] / n) : -1.0f;
        counted += inside[c];
    }
    return counted;
}

// Map positions from the first frame to the last.
long long fold_span(const ql_chipmap &map, const aligned_frames &a) {
    return std::llround(static_cast<double>(a.offset.back()) / map.hop);
}

// Rows of a folded map, first .. end - 1.
struct row_range {
    long long first = 0, end = 0;
};

// The rows of the folded map that the stages can read for first-frame starts from t_lo to
// t_hi s: the score maps and the deep search read a start's rows up to one frame after it.
row_range rows_read(const ql_chipmap &map, long long rows, double t_lo, double t_hi,
                    int frame_chips) {
    const double per_s = map.rate / map.hop;
    const long long margin = 2LL * map.steps_per_chip + 1;
    const double lo = std::floor(std::max(t_lo, -1e12) * per_s) - margin;
    const double hi = std::ceil(std::min(t_hi, 1e12) * per_s) +
                      static_cast<double>(frame_chips) * map.steps_per_chip + margin;
    row_range r;
    r.first = static_cast<long long>(std::clamp(lo, 0.0, static_cast<double>(rows)));
    r.end = static_cast<long long>(std::clamp(hi + 1, 0.0, static_cast<double>(rows)));
    if (r.end < r.first) r.end = r.first;
    return r;
}

// The map's rows of the aligned frames added, row t the sum of the rows at t plus each frame's
// offset, for the rows whose last frame lies inside the map (at least one): only the rows of
// `want` are computed, into the handle's buffer, whose rows left from an earlier fold are
// cleared so that every other row holds 0.
void fold_rows(const ql_chipmap &map, const aligned_frames &a, row_range want, float *folded,
               row_range *held) {
    const size_t width = static_cast<size_t>(map.nbins);
    auto clear = [&](long long lo, long long hi) {
        if (lo < hi)
            std::fill(folded + static_cast<size_t>(lo) * width,
                      folded + static_cast<size_t>(hi) * width, 0.0f);
    };
    clear(held->first, std::min(held->end, want.first));
    clear(std::max(held->first, want.end), held->end);
    clear(want.first, want.end);
    float *dst = folded + static_cast<size_t>(want.first) * width;
    const size_t cells = static_cast<size_t>(want.end - want.first) * width;
    for (long long off : a.offset) {
        const size_t shift = static_cast<size_t>(std::llround(static_cast<double>(off) / map.hop));
        const float *src = map.power + (shift + static_cast<size_t>(want.first)) * width;
        for (size_t i = 0; i < cells; i++) dst[i] += src[i];
    }
    *held = want;
}

} // namespace

struct ql_average {
    ql_params p; // as planned for the baseband
    ql_baseband bb;
    ql_chipmap map;
    // The folded map of the latest rate error tried, as large as the map and zero outside
    // the rows held: allocated and cleared once, then reused by every decode of the handle.
    ql_array<float> folded;
    row_range held;
};

namespace {

// Chips of the longest frame among the protocols of p.
int longest_chips(const ql_params *p) {
    return p->protocols & QL_PROTO_QUILL_L ? 2 * ql_ncoded(1) + 1 : QLC_CHIPS;
}

// The longest frame among the protocols of p, s.
double longest_frame(const ql_params *p) {
    return longest_chips(p) * ql_chip_s(p->mode);
}

// The stages on the folded map of every rate error tried, their spots pooled by callsign. Only
// the rows that the starts p admits can reach are folded.
int decode_aligned(ql_average &avg, const ql_params &p, double period_s, int frames, ql_spot *spots,
                   int capacity) {
    const ql_baseband *bb = &avg.bb;
    const ql_chipmap &map = avg.map;
    const size_t cells = static_cast<size_t>(map.positions) * static_cast<size_t>(map.nbins);
    if (!avg.folded) {
        avg.folded = ql_alloc<float>(cells);
        if (!avg.folded) return -1;
        std::fill(avg.folded.get(), avg.folded.get() + cells, 0.0f);
        avg.held = {};
    }
    double errors[64];
    const int runs = ql_average_rate_errors(frames, period_s, map.chip_s, errors, 64);
    ql_params run_p = p;
    // The rate errors tried share out the candidates examined (so that noise gets no more
    // chances than in one decode, and the work stays that of a few decodes) and the deep
    // search's false alarms.
    run_p.max_cand = std::max(MIN_CANDIDATES_PER_RUN, p.max_cand / runs);
    run_p.false_alarms = p.false_alarms / runs;
    const double half_frame = 0.5 * QLC_CHIPS * map.chip_s;
    std::vector<ql_spot> local(static_cast<size_t>(std::max(capacity, 1)));
    int n_pool = 0, tried = 0;
    for (int r = 0; r < runs && n_pool < capacity; r++) {
        aligned_frames a;
        for (int k = 0; k < frames; k++)
            a.offset.push_back(std::llround(k * period_s * (1.0 + errors[r]) * bb->rate));
        if (fold_span(map, a) >= map.positions) continue;
        tried++;
        const long long rows = map.positions - fold_span(map, a);
        fold_rows(map, a, rows_read(map, rows, p.start_min, p.start_max, longest_chips(&p)),
                  avg.folded.get(), &avg.held);
        const ql_frame_source source{aligned_energies, &a, frames};
        ql_chipmap fold = map;
        fold.power = avg.folded.get();
        fold.positions = static_cast<int>(rows);
        // Soft values of the mean of n frames, scaled by sqrt(n), keep noise at one frame's
        // spread, so that every threshold in noise units means what it means for one frame.
        fold.noise_rescale = map.noise_rescale * std::sqrt(static_cast<double>(frames));
        fold.source = &source;
        if (p.diag)
            std::fprintf(stderr, "Averaging: %d frames %.3f s apart, rate error %+.0f ppm\n",
                         frames, period_s, errors[r] * 1e6);
        const int n = ql_run_stages(bb, &fold, &run_p, local.data(), capacity);
        if (n < 0) return -1;
        pool_rate_run(local.data(), n, map.chip_s, half_frame, spots, &n_pool, capacity, p.diag);
    }
    if (tried == 0 && p.diag)
        std::fprintf(stderr, "Averaging: %d frames %.3f s apart do not fit the recording\n", frames,
                     period_s);
    return tried > 0 ? n_pool : -1;
}

} // namespace

int ql_average_rate_errors(int frames, double period_s, double chip_s, double *out, int room) {
    if (room < 1) return 0;
    out[0] = 0.0;
    if (frames < 2 || !(period_s > 0) || !(chip_s > 0)) return 1;
    // Every rate error in the range lies within half a step of one tried.
    const double step = chip_s / (4.0 * (frames - 1) * period_s);
    if (QL_AVERAGE_RATE_ERROR <= step / 2) return 1;
    const int sides =
        std::min(static_cast<int>(std::ceil(QL_AVERAGE_RATE_ERROR / step)), (room - 1) / 2);
    int n = 1;
    for (int j = 1; j <= sides; j++) {
        out[n++] = -j * QL_AVERAGE_RATE_ERROR / sides;
        out[n++] = j * QL_AVERAGE_RATE_ERROR / sides;
    }
    return n;
}

ql_average *ql_average_open(const double *x, const double *y, int count, int rate,
                            const ql_params *params) {
    if (!x || !params) return nullptr;
    auto *a = new (std::nothrow) ql_average{};
    if (!a) return nullptr;
    if (ql_decode_baseband(x, y, count, rate, params, &a->p, &a->bb) != 0) {
        delete a;
        return nullptr;
    }
    if (ql_decode_spectrogram(&a->bb, &a->p, &a->map) != 0) {
        ql_baseband_free(&a->bb);
        delete a;
        return nullptr;
    }
    return a;
}

void ql_average_close(ql_average *a) {
    if (!a) return;
    ql_spectrogram_free(&a->map);
    ql_baseband_free(&a->bb);
    delete a;
}

int ql_average_decode(ql_average *a, double t_lo, double t_hi, double period_s, int frames,
                      ql_spot *spots, int capacity) {
    if (!a || frames < 2 || frames > QL_AVERAGE_MAX_FRAMES || capacity < 0 ||
        (capacity > 0 && !spots) || !std::isfinite(period_s) || period_s < longest_frame(&a->p) ||
        std::isnan(t_lo) || std::isnan(t_hi))
        return -1;
    if (capacity == 0 || !(a->p.protocols & (QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L)))
        return 0;
    ql_thread_scope threads(a->p.threads);
    ql_params p = a->p;
    p.start_min = std::max(p.start_min, t_lo);
    const double start_max = p.start_max < 0 ? 1e9 : p.start_max;
    p.start_max = std::min(start_max, t_hi);
    if (p.start_max < 0) return 0; // no admissible start: a negative limit would mean none
    const int n = decode_aligned(*a, p, period_s, frames, spots, capacity);
    if (n > 0)
        std::sort(spots, spots + n,
                  [](const ql_spot &x, const ql_spot &y) { return cmp_spot_dt(x, y) < 0; });
    return n;
}

int ql_decode_averaged(const double *x, const double *y, int count, int rate,
                       const ql_params *params, double period_s, int frames, ql_spot *spots,
                       int capacity) {
    if (!x || !params || frames < 1 || frames > QL_AVERAGE_MAX_FRAMES || capacity < 0 ||
        (capacity > 0 && !spots))
        return -1;
    if (!(params->protocols & (QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L))) return 0;
    if (frames == 1)
        return y ? ql_decode_iq(x, y, count, rate, params, spots, capacity)
                 : ql_decode_real(x, count, rate, params, spots, capacity);
    if (!std::isfinite(period_s) || period_s < longest_frame(params)) return -1;
    ql_average *a = ql_average_open(x, y, count, rate, params);
    if (!a) return -1;
    const int n = ql_average_decode(a, -1e9, 1e9, period_s, frames, spots, capacity);
    ql_average_close(a);
    return n;
}
