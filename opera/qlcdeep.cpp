// Known-callsign deep search: one matched filter per listed callsign over the chip
// spectrogram, a threshold from the accepted false alarms per run, and the fine fit of
// each hit on the baseband.
#include "opera/qlcdeep.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/qlparallel.h"
#include "opera/qlcenc.h"

int qlc_known_init(const char *text, qlc_known *record) {
    std::memset(record, 0, sizeof *record);
    if (qlc_encode(text, record->chips, record->field) != 0) return -1;
    for (int i = 0; i < QLC_PAIRS; i++) record->signature[i] = record->chips[2 * i + 2] ? 1 : -1;
    int n = 0;
    for (int k = 0; k < 6; k++)
        if (record->field[k] != ' ') record->text[n++] = record->field[k];
    record->text[n] = '\0';
    return 0;
}

double qlc_deep_threshold(double trials, double false_alarms) {
    if (!(false_alarms > 0)) false_alarms = 1e-6;
    const double p = false_alarms / std::max(1.0, trials);
    double lo = 0.0, hi = 40.0;
    for (int k = 0; k < 100; k++) {
        const double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(mid / std::sqrt(2.0)) > p)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

int cmp_hit(const qlc_hit &a, const qlc_hit &b) {
    const bool na = std::isnan(a.z), nb = std::isnan(b.z);
    if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
    return (a.z < b.z) - (a.z > b.z);
}

namespace {

/// Searched start positions and bins of the map.
struct deep_window {
    int64_t first, last; // start positions R..Q
    int v;               // bins half_bins - v .. half_bins + v
};

/// Growing hit list (room for 64 first, doubled when full).
struct hit_list {
    ql_array<qlc_hit> items;
    size_t count = 0, room = 0;
};

} // namespace

/// Start window and searched bins; false when the window admits no position.
static bool deep_window_of(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                           double edge_frac, deep_window *w) {
    const int s = map->steps_per_chip;
    double e = edge_frac > 0.5 ? 0.5 : edge_frac;
    if (!(e >= 0)) e = 0; // negative or NaN: no overhang
    const double g = static_cast<double>(s) * std::floor(e * QLC_CHIPS);
    const double lo = std::ceil(t_min * map->rate / map->hop);
    const double hi = std::floor(t_max * map->rate / map->hop);
    if (std::isnan(lo) || std::isnan(hi)) return false;
    const double first = std::max(lo, -g);
    const double last = std::min(
        static_cast<double>(map->positions) - 1 - static_cast<double>(QLC_CHIPS - 1) * s + g, hi);
    if (!(first <= last)) return false;
    w->first = static_cast<int64_t>(first);
    w->last = static_cast<int64_t>(last);
    double v = std::floor(tol_hz / map->bin_hz);
    if (!(v >= 0)) v = 0;
    w->v = v < map->half_bins ? static_cast<int>(v) : map->half_bins;
    return true;
}

/// Appends a hit, doubling the room when full; false when memory runs out.
static bool push_hit(hit_list *list, const qlc_hit &hit) {
    if (list->count == list->room) {
        const size_t room = list->room ? 2 * list->room : 64;
        if (!ql_regrow(&list->items, list->count, room)) return false;
        list->room = room;
    }
    list->items[list->count++] = hit;
    return true;
}

namespace {

/// What every block of start positions reads: the map, the callsigns' signs and the threshold.
struct deep_scan {
    const ql_chipmap *map;
    deep_window w;
    size_t nk;          // callsigns
    size_t width;       // searched bins
    size_t bin0;        // first searched bin
    size_t stride;      // row stride, padded to whole column blocks
    const float *signs; // nk x QLC_PAIRS, +1 or -1
    double threshold;
};

// Columns are scored in blocks of BLOCK (the row stride is padded, pad columns stay 0) so that
// each block's sums stay in registers while the pairs are added in order.
constexpr size_t BLOCK = 8;

} // namespace

/// Scores start position p for every callsign k into out + k * stride; diffs (QLC_PAIRS x
/// stride, pad columns 0) and sumsq (width) are scratch.
static void score_position(const deep_scan &d, int64_t p, float *diffs, float *sumsq, float *out) {
    const ql_chipmap *map = d.map;
    const int S = map->steps_per_chip;
    const size_t nbins = static_cast<size_t>(map->nbins);
    int active[QLC_PAIRS];
    int na = 0; // pairs with both chips inside the map; the others add nothing
    std::fill(sumsq, sumsq + d.width, 0.0f);
    for (int i = 0; i < QLC_PAIRS; i++) {
        const int64_t a = p + static_cast<int64_t>(2 * i + 1) * S;
        const int64_t b = p + static_cast<int64_t>(2 * i + 2) * S;
        if (a < 0 || b >= map->positions) continue;
        active[na++] = i;
        const float *pa = map->power + static_cast<size_t>(a) * nbins + d.bin0;
        const float *pb = map->power + static_cast<size_t>(b) * nbins + d.bin0;
        float *di = diffs + static_cast<size_t>(i) * d.stride;
        for (size_t c = 0; c < d.width; c++) {
            di[c] = pb[c] - pa[c];
            sumsq[c] += di[c] * di[c];
        }
    }
    for (size_t k = 0; k < d.nk; k++) {
        float *row = out + k * d.stride;
        const float *sg = d.signs + k * QLC_PAIRS;
        for (size_t cb = 0; cb < d.stride; cb += BLOCK) {
            float acc[BLOCK] = {};
            for (int a = 0; a < na; a++) {
                const int i = active[a];
                const float sign = sg[i];
                const float *di = diffs + static_cast<size_t>(i) * d.stride + cb;
                for (size_t l = 0; l < BLOCK; l++) acc[l] += sign * di[l];
            }
            std::copy(acc, acc + BLOCK, row + cb);
        }
        for (size_t c = 0; c < d.width; c++)
            row[c] = sumsq[c] > 0 ? row[c] / std::sqrt(sumsq[c]) : 0.0f;
    }
}

// The hits of the start positions lo .. hi, in position, callsign and bin order. The block
// scores one position at a time and keeps three consecutive positions per callsign: a cell is
// judged against its 3 x 3 neighbourhood as soon as the next position is scored (the positions
// beside the block are scored too), so memory does not grow with the recording. false when
// memory runs out.
static bool scan_block(const deep_scan &d, int64_t lo, int64_t hi, hit_list *found) {
    const ql_chipmap *map = d.map;
    const deep_window &w = d.w;
    const size_t nk = d.nk, stride = d.stride, width = d.width;
    ql_array<float> rows = ql_alloc<float>(3 * nk * stride);
    ql_array<float> diffs = ql_alloc<float>(QLC_PAIRS * stride);
    ql_array<float> sumsq = ql_alloc<float>(width);
    if (!rows || !diffs || !sumsq) return false;
    std::fill(diffs.get(), diffs.get() + QLC_PAIRS * stride, 0.0f);
    const int64_t first = std::max(w.first, lo - 1);
    auto row_of = [&](int64_t p, size_t k) {
        return rows.get() + (static_cast<size_t>((p - first) % 3) * nk + k) * stride;
    };
    for (int64_t p = first; p <= hi + 1; p++) {
        if (p <= w.last) score_position(d, p, diffs.get(), sumsq.get(), row_of(p, 0));
        const int64_t c0 = p - 1; // the position whose neighbours are now all scored
        if (c0 < lo) continue;
        for (size_t k = 0; k < nk; k++) {
            const float *here = row_of(c0, k);
            const float *prev = c0 > w.first ? row_of(c0 - 1, k) : nullptr;
            const float *next = c0 < w.last ? row_of(c0 + 1, k) : nullptr;
            for (size_t c = 0; c < width; c++) {
                const float v = here[c];
                if (!(static_cast<double>(v) >= d.threshold)) continue;
                const size_t nlo = c > 0 ? c - 1 : 0, nhi = c + 1 < width ? c + 1 : c;
                bool peak = true;
                for (size_t n = nlo; n <= nhi && peak; n++) {
                    if ((n != c && here[n] > v) || (prev && prev[n] > v) || (next && next[n] > v))
                        peak = false;
                }
                if (!peak) continue;
                qlc_hit h;
                h.known_idx = static_cast<int>(k);
                h.pos = static_cast<int>(c0);
                h.bin = static_cast<int>(d.bin0 + c);
                h.t = static_cast<double>(c0) * map->hop / map->rate;
                h.df = (h.bin - map->half_bins) * map->bin_hz;
                h.z = v;
                if (!push_hit(found, h)) return false;
            }
        }
    }
    return true;
}

// The start positions are split into blocks over the threads; the blocks' hits, joined in
// block order, are the hits of one pass over the whole window.
int qlc_deep_search(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                    double t_max, double tol_hz, double edge_frac, double false_alarms,
                    int max_hits, qlc_hit *hits, double *threshold_out) {
    if (n_known <= 0) return 0;
    deep_window w;
    if (!deep_window_of(map, t_min, t_max, tol_hz, edge_frac, &w)) return 0;
    const int S = map->steps_per_chip;
    const int64_t nt = w.last - w.first + 1;
    const size_t width = 2 * static_cast<size_t>(w.v) + 1;
    // Trials: three per correlation width (a chip of start, 1/T of frequency), erring safe.
    const double trials = (3.0 * static_cast<double>(nt) / S + 1) *
                          (3.0 * static_cast<double>(width) * map->bin_hz * map->chip_s + 1) *
                          n_known;
    const double threshold = qlc_deep_threshold(trials, false_alarms);
    if (threshold_out) *threshold_out = threshold;
    if (max_hits <= 0) return 0;

    const size_t nk = static_cast<size_t>(n_known);
    ql_array<float> signs = ql_alloc<float>(nk * QLC_PAIRS);
    if (!signs) return -1;
    for (size_t k = 0; k < nk; k++)
        for (int i = 0; i < QLC_PAIRS; i++)
            signs[k * QLC_PAIRS + i] = known[k].signature[i] > 0 ? 1.0f : -1.0f;
    const deep_scan d{map,
                      w,
                      nk,
                      width,
                      static_cast<size_t>(map->half_bins - w.v),
                      (width + BLOCK - 1) / BLOCK * BLOCK,
                      signs.get(),
                      threshold};

    const int threads = ql_threads();
    const ql_split split = ql_split_ranges(nt, 64, threads);
    std::vector<hit_list> parts(static_cast<size_t>(split.count));
    std::atomic<bool> failed{false};
    ql_parallel_for(split.count, threads, [&](int b) {
        const int64_t lo = w.first + b * split.len,
                      hi = std::min<int64_t>(w.last, lo + split.len - 1);
        if (!scan_block(d, lo, hi, &parts[static_cast<size_t>(b)])) failed = true;
    });
    if (failed) return -1;
    hit_list found;
    for (const hit_list &part : parts)
        for (size_t j = 0; j < part.count; j++)
            if (!push_hit(&found, part.items[j])) return -1;
    parts.clear();
    if (found.count == 0) return 0;

    qlc_hit *all = found.items.get();
    std::sort(all, all + found.count,
              [](const qlc_hit &a, const qlc_hit &b) { return cmp_hit(a, b) < 0; });
    const double half_frame = 0.5 * QLC_CHIPS * map->chip_s;
    const double near_hz = 3 / map->chip_s;
    int taken = 0;
    for (size_t j = 0; j < found.count && taken < max_hits; j++) {
        const qlc_hit &h = all[j];
        bool close = false;
        for (int s = 0; s < taken && !close; s++)
            close = hits[s].known_idx == h.known_idx && std::fabs(hits[s].t - h.t) < half_frame &&
                    std::fabs(hits[s].df - h.df) < near_hz;
        if (!close) hits[taken++] = h;
    }
    return taken;
}

void try_deep(const ql_baseband *bb, const ql_chipmap *map, const qlc_known *known, int start,
              double f0, double drift, int min_chips, ql_fit *best) {
    float energy[QL_MAX_CHIPS];
    const int counted = ql_chip_energies_sp(bb, map, start, f0, drift, energy);
    if (counted < min_chips) return;
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < QLC_PAIRS; i++) {
        const float e1 = energy[2 * i + 1], e2 = energy[2 * i + 2];
        if (e1 < 0 || e2 < 0) continue;
        const double d = static_cast<double>(e2) - static_cast<double>(e1);
        s1 += known->signature[i] * d;
        s2 += d * d;
    }
    const double score = s2 > 0 ? s1 / std::sqrt(s2) : 0.0;
    if (!(score > best->score)) return;
    best->start = start;
    best->f0 = f0;
    best->drift = drift;
    best->score = score;
    best->noise = ql_noise_at(map, f0);
    best->valid_chips = counted;
    best->noise_rescale = map->noise_rescale;
    best->spread_gain = map->spread_gain;
    std::memcpy(best->energy, energy, QLC_CHIPS * sizeof(float));
}

static void deep_hyp(const ql_baseband *bb, const ql_chipmap *map, const void *known, int start,
                     double f0, double drift, int min_chips, ql_fit *best) {
    try_deep(bb, map, static_cast<const qlc_known *>(known), start, f0, drift, min_chips, best);
}

int qlc_deep_refine(const ql_baseband *bb, const ql_chipmap *map, const qlc_known *known,
                    const qlc_hit *hit, double max_drift, double edge_frac, ql_fit *fit_out) {
    ql_fit best;
    std::memset(&best, 0, sizeof best);
    best.nchips = QLC_CHIPS;
    best.score = -1e300;
    const int64_t origin = static_cast<int64_t>(hit->pos) * map->hop;
    if (ql_refine_grid(bb, map, origin, hit->df, max_drift, edge_frac, QLC_CHIPS, deep_hyp, known,
                       &best) != 0)
        return -1;
    energies_to_soft(best.energy, QLC_PAIRS, best.noise, map->noise_rescale, best.soft);
    *fit_out = best;
    return 0;
}
