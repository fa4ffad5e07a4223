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

#include "core/qllanes.h"
#include "core/qllevel.h"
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

struct call_reading;

/// What every block of start positions reads: the map, how each callsign reads the pair rows and
/// the threshold.
struct deep_scan {
    const ql_chipmap *map;
    deep_window w;
    size_t nk;                 // callsigns
    size_t width;              // searched bins
    size_t bin0;               // first searched bin
    size_t stride;             // row stride, padded to whole column blocks
    const call_reading *calls; // nk
    double threshold;
    bool bound; // pair differences bounded (ql_bound_differences)
};

} // namespace

// Rows are padded to whole blocks of BLOCK columns (pad columns stay 0), so that columns are
// scored in whole lane groups.
constexpr size_t BLOCK = 8;

namespace {

/// Pair rows of the map, power(q + S) - power(q) over the searched bins and bounded by the
/// level each implies (unless the level weights are off): the rows q0 .. q0 + count - 1 that the
/// pairs of a run of starts use and whose two chips lie inside the map, each computed once
/// (rows split over the threads) and then read by every block of those starts.
struct pair_table {
    int64_t q0 = 0, count = 0;
    size_t stride = 0;
    ql_array<float> rows;
};

} // namespace

/// Row q of the table.
static void fill_pair_row(const deep_scan &d, int64_t q, float *row) {
    const ql_chipmap *map = d.map;
    const size_t nbins = static_cast<size_t>(map->nbins);
    const float *pa = map->power + static_cast<size_t>(q) * nbins + d.bin0;
    const float *pb = pa + static_cast<size_t>(map->steps_per_chip) * nbins;
    ql_diff_row(pa, pb, d.width, row);
    if (d.bound) ql_bound_differences(row, d.width);
    std::fill(row + d.width, row + d.stride, 0.0f); // pad columns
}

/// The pair rows of the starts the blocks of lo .. hi score (those beside it too); false when
/// memory runs out.
static bool pair_table_of(const deep_scan &d, int64_t lo, int64_t hi, pair_table *t) {
    const ql_chipmap *map = d.map;
    const int64_t S = map->steps_per_chip;
    t->q0 = std::max<int64_t>(std::max(d.w.first, lo - 1) + S, 0);
    const int64_t q1 =
        std::min<int64_t>(std::min(d.w.last, hi + 1) + static_cast<int64_t>(2 * QLC_PAIRS - 1) * S,
                          static_cast<int64_t>(map->positions) - 1 - S);
    t->count = std::max<int64_t>(q1 - t->q0 + 1, 0);
    t->stride = d.stride;
    t->rows = ql_alloc<float>(static_cast<size_t>(std::max<int64_t>(t->count, 1)) * d.stride);
    if (!t->rows) return false;
    ql_parallel_ranges(t->count, 64, ql_threads(), [&](long long lo, long long hi) {
        for (long long j = lo; j < hi; j++)
            fill_pair_row(d, t->q0 + j, t->rows.get() + static_cast<size_t>(j) * d.stride);
    });
    return true;
}

/// The rows and indices of the pairs of start p whose two chips lie inside the map (the others
/// add nothing), in pair order; returns their number.
static int pairs_of(const pair_table &t, int64_t p, int64_t S, const float *out[QLC_PAIRS],
                    int index[QLC_PAIRS]) {
    int na = 0;
    for (int i = 0; i < QLC_PAIRS; i++) {
        const int64_t j = p + (2 * i + 1) * S - t.q0;
        if (j < 0 || j >= t.count) continue;
        index[na] = i;
        out[na++] = t.rows.get() + static_cast<size_t>(j) * t.stride;
    }
    return na;
}

namespace {

using lanes = ql_lanes;
constexpr size_t NL = QL_LANES;
// Columns whose rows stay in the first cache while every callsign adds them.
constexpr size_t SPAN = 4 * BLOCK;
// With many callsigns the pairs are taken in groups of four: the eight sign patterns of a group
// with its first sign + (their negations by subtraction) serve every callsign, which then adds
// 30 patterns instead of 119 rows.
constexpr int GROUP = 4, GROUPS = (QLC_PAIRS + GROUP - 1) / GROUP, PATTERNS = 8;
// From this many callsigns the patterns cost less than the rows they replace (measured: rows
// 100 M instructions per callsign on a minute of Op05, patterns 47 M, 300 M more to build).
constexpr size_t PATTERN_CALLS = 7;
// The screen's slack covers its own rounding for thresholds up to this (qlc_deep_threshold's
// are).
constexpr float SCREENED_THRESHOLD = 40.0f;

/// One start over a span of columns: the pair rows, pair i at rows[i * SPAN] and its negation
/// at rows[(QLC_PAIRS + i) * SPAN], or the groups' patterns, pattern m of group g at
/// rows[(g * PATTERNS + m) * SPAN]; and per column the pair rows' sum of squares, its root, and
/// for the patterns the sum of magnitudes' share that covers rounding and the level a sum must
/// come near.
struct pair_span {
    alignas(16) float rows[std::max(2 * QLC_PAIRS, GROUPS *PATTERNS) * SPAN];
    alignas(16) float sumsq[SPAN];
    alignas(16) float root[SPAN];
    alignas(16) float slack[SPAN];
    alignas(16) float level[SPAN]; // root times the threshold
};

/// Where one callsign's sums read a pair_span: its signed row of each pair, the pattern it
/// gives each group (the first adds are added, the others subtracted), and its sign per pair.
struct call_reading {
    int row[QLC_PAIRS];
    int pattern[GROUPS];
    int adds;
    float sign[QLC_PAIRS];
};

} // namespace

static void call_reading_of(const qlc_known &known, call_reading *out) {
    for (int i = 0; i < QLC_PAIRS; i++) {
        out->row[i] = (known.signature[i] > 0 ? i : QLC_PAIRS + i) * static_cast<int>(SPAN);
        out->sign[i] = known.signature[i] > 0 ? 1.0f : -1.0f;
    }
    int added = 0, subtracted = GROUPS;
    for (int g = 0; g < GROUPS; g++) {
        const int8_t *sg = known.signature + g * GROUP;
        int m = 0;
        for (int j = 1; j < std::min(GROUP, QLC_PAIRS - g * GROUP); j++)
            m |= (sg[j] != sg[0]) << (j - 1);
        const int at = (g * PATTERNS + m) * static_cast<int>(SPAN);
        if (sg[0] > 0)
            out->pattern[added++] = at;
        else
            out->pattern[--subtracted] = at;
    }
    out->adds = added;
}

/// V lane groups of pair a of the na pair rows (pair numbers index) from column cb, or zeros
/// for pair i outside the map (adding a zero leaves a sum that starts at +0 unchanged); moves a
/// past it. Inlined: the lanes stay in registers.
template <size_t V>
[[gnu::always_inline]] static inline void load_pair(const float *const *pair, const int *index,
                                                    int na, int i, size_t cb, int *a, lanes d[V]) {
    const bool inside = *a < na && index[*a] == i;
#pragma GCC unroll 8
    for (size_t v = 0; v < V; v++) d[v] = inside ? ql_load(pair[*a] + cb + v * NL) : lanes{};
    *a += inside;
}

/// The sums of squares' roots.
template <size_t V> static void take_roots(pair_span *sp) {
    for (size_t c = 0; c < V * NL; c++) sp->root[c] = std::sqrt(sp->sumsq[c]);
}

/// Copies V lane groups of the pair rows from column cb into the span with their negations (a
/// pair outside the map as zeros), and sums their squares, each column adding its pairs in
/// order.
template <size_t V>
static void fill_rows(const float *const *pair, const int *index, int na, size_t cb,
                      pair_span *sp) {
    lanes sum[V] = {};
    int a = 0;
    for (int i = 0; i < QLC_PAIRS; i++) {
        float *pos = sp->rows + static_cast<size_t>(i) * SPAN, *neg = pos + QLC_PAIRS * SPAN;
        const bool inside = a < na && index[a] == i;
#pragma GCC unroll 8
        for (size_t v = 0; v < V; v++) {
            const lanes d = inside ? ql_load(pair[a] + cb + v * NL) : lanes{};
            sum[v] += d * d;
            ql_store(pos + v * NL, d);
            ql_store(neg + v * NL, -d);
        }
        a += inside;
    }
    for (size_t v = 0; v < V; v++) ql_store(sp->sumsq + v * NL, sum[v]);
    take_roots<V>(sp);
}

/// One callsign's matched-filter statistic over V lane groups of the span: its signed pair rows
/// added in order from pair 0, over the root of the sum of squares (0 where that sum is 0).
template <size_t V>
static void row_scores(const pair_span &sp, const call_reading &call, float *row) {
    lanes sum[V] = {};
#pragma GCC unroll 4
    for (int i = 0; i < QLC_PAIRS; i++) {
        const float *r = sp.rows + call.row[i];
#pragma GCC unroll 8
        for (size_t v = 0; v < V; v++) sum[v] += ql_load(r + v * NL);
    }
#pragma GCC unroll 8
    for (size_t v = 0; v < V; v++) {
        const lanes ss = ql_load(sp.sumsq + v * NL);
        ql_store(row + v * NL, ss > 0.0f ? sum[v] / ql_load(sp.root + v * NL) : lanes{});
    }
}

/// The groups' patterns of V lane groups from column cb, the sums of squares (pairs in order),
/// and per column the slack and level of the screen.
template <size_t V>
static void fill_patterns(const float *const *pair, const int *index, int na, size_t cb,
                          float threshold, pair_span *sp) {
    lanes sum[V] = {}, magnitude[V] = {};
    const ql_ilanes no_sign = ql_ilanes{} + 0x7fffffff;
    int a = 0;
    for (int g = 0; g < GROUPS; g++) {
        lanes d[GROUP][V];
        for (int j = 0; j < GROUP; j++) {
            load_pair<V>(pair, index, na, g * GROUP + j, cb, &a, d[j]);
#pragma GCC unroll 8
            for (size_t v = 0; v < V; v++) {
                sum[v] += d[j][v] * d[j][v];
                magnitude[v] +=
                    reinterpret_cast<lanes>(reinterpret_cast<ql_ilanes>(d[j][v]) & no_sign);
            }
        }
        float *pat = sp->rows + static_cast<size_t>(g * PATTERNS) * SPAN;
#pragma GCC unroll 8
        for (size_t v = 0; v < V; v++) {
            const lanes e0 = d[0][v] + d[1][v], e1 = d[0][v] - d[1][v];
            const lanes f0 = d[2][v] + d[3][v], f1 = d[2][v] - d[3][v];
            // Bit j - 1 of the pattern: pair j of the group has the sign opposite to pair 0's.
            float *at = pat + v * NL;
            ql_store(at, e0 + f0);
            ql_store(at + SPAN, e1 + f0);
            ql_store(at + 2 * SPAN, e0 - f1);
            ql_store(at + 3 * SPAN, e1 - f1);
            ql_store(at + 4 * SPAN, e0 + f1);
            ql_store(at + 5 * SPAN, e1 + f1);
            ql_store(at + 6 * SPAN, e0 - f0);
            ql_store(at + 7 * SPAN, e1 - f0);
        }
    }
    // A sum of the 119 signed terms in any order lies within 118 unit roundings of their
    // magnitudes' sum from the exact sum, so the patterns' sum and the pairs in order lie within
    // 1.4e-5 of it of each other; 2^-12 of it also covers the rounding of the screen's own sum
    // and level (SCREENED_THRESHOLD).
    for (size_t v = 0; v < V; v++) {
        ql_store(sp->sumsq + v * NL, sum[v]);
        ql_store(sp->slack + v * NL, magnitude[v] * 0x1p-12f);
    }
    take_roots<V>(sp);
    for (size_t c = 0; c < V * NL; c++) sp->level[c] = sp->root[c] * threshold;
}

/// One callsign's statistic at column l of the span from cb, as row_scores computes it, from
/// the pair rows.
static float exact_score(const float *const *pair, const int *index, int na,
                         const call_reading &call, const pair_span &sp, size_t cb, size_t l) {
    if (!(sp.sumsq[l] > 0)) return 0.0f;
    float sum = 0.0f;
    for (int a = 0; a < na; a++) sum += call.sign[index[a]] * pair[a][cb + l];
    return sum / sp.root[l];
}

/// One callsign's scores over V lane groups of the span through the patterns: a column whose
/// pattern sum stays below the level by more than the slack cannot reach the threshold and is
/// marked -inf (no hit, and never above one); the others get their exact statistic.
template <size_t V>
static void pattern_scores(const float *const *pair, const int *index, int na,
                           const call_reading &call, const pair_span &sp, size_t cb, float *row) {
    lanes sum[V] = {};
    for (int j = 0; j < call.adds; j++) {
        const float *p = sp.rows + call.pattern[j];
#pragma GCC unroll 8
        for (size_t v = 0; v < V; v++) sum[v] += ql_load(p + v * NL);
    }
    for (int j = call.adds; j < GROUPS; j++) {
        const float *p = sp.rows + call.pattern[j];
#pragma GCC unroll 8
        for (size_t v = 0; v < V; v++) sum[v] -= ql_load(p + v * NL);
    }
    for (size_t v = 0; v < V; v++) {
        const size_t c = v * NL;
        const lanes slack = ql_load(sp.slack + c);
        // Only columns of moderate magnitude are screened: their sums cannot overflow.
        const ql_ilanes below = (ql_load(sp.sumsq + c) > 0.0f) & (slack < 1e11f) &
                                (sum[v] + slack < ql_load(sp.level + c));
        uint64_t bits[2];
        std::memcpy(bits, &below, sizeof bits);
        if (bits[0] == ~0ull && bits[1] == ~0ull) {
            ql_store(row + c, lanes{} - INFINITY);
            continue;
        }
        for (size_t l = 0; l < NL; l++)
            row[c + l] = below[l] ? -INFINITY : exact_score(pair, index, na, call, sp, cb, c + l);
    }
}

/// The span from column cb, V lane groups wide, for every callsign.
template <size_t V, class Row>
static void score_span(const float *const *pair, const int *index, int na,
                       const call_reading *calls, size_t nk, size_t cb, float threshold,
                       pair_span *sp, Row row_of) {
    if (nk < PATTERN_CALLS || !(threshold <= SCREENED_THRESHOLD)) {
        fill_rows<V>(pair, index, na, cb, sp);
        for (size_t k = 0; k < nk; k++) row_scores<V>(*sp, calls[k], row_of(k) + cb);
    } else {
        fill_patterns<V>(pair, index, na, cb, threshold, sp);
        for (size_t k = 0; k < nk; k++)
            pattern_scores<V>(pair, index, na, calls[k], *sp, cb, row_of(k) + cb);
    }
}

/// Matched-filter statistic of every known callsign at one start over the stride columns, where
/// it can reach the threshold (a float at or above which a score reaches it), span by span so
/// that a span's rows serve every callsign from the first cache.
template <class Row>
static void score_position(const float *const *pair, const int *index, int na,
                           const call_reading *calls, size_t nk, size_t stride, float threshold,
                           pair_span *sp, Row row_of) {
    static_assert(SPAN == 8 * NL && BLOCK == 2 * NL);
    for (size_t cb = 0; cb < stride; cb += SPAN) {
        switch (std::min(SPAN, stride - cb) / NL) { // stride is a multiple of BLOCK
        case 2:
            score_span<2>(pair, index, na, calls, nk, cb, threshold, sp, row_of);
            break;
        case 4:
            score_span<4>(pair, index, na, calls, nk, cb, threshold, sp, row_of);
            break;
        case 6:
            score_span<6>(pair, index, na, calls, nk, cb, threshold, sp, row_of);
            break;
        default:
            score_span<8>(pair, index, na, calls, nk, cb, threshold, sp, row_of);
            break;
        }
    }
}

/// The least float at or above t: a float reaches t exactly when it is at least this.
static float least_float_reaching(double t) {
    const float f = static_cast<float>(t);
    return static_cast<double>(f) < t ? std::nextafter(f, INFINITY) : f;
}

/// Whether one of the NL scores from row reaches the float floor.
static bool any_reaches(const float *row, float floor) {
    const ql_ilanes reached = ql_load(row) >= floor;
    uint64_t bits[2];
    static_assert(sizeof bits == sizeof reached);
    std::memcpy(bits, &reached, sizeof bits);
    return (bits[0] | bits[1]) != 0;
}

/// Whether no score of column c's 3 x 3 neighbourhood (rows prev and next where they exist)
/// is above its own.
static bool is_peak(const float *here, const float *prev, const float *next, size_t c,
                    size_t width) {
    const float v = here[c];
    const size_t nlo = c > 0 ? c - 1 : 0, nhi = c + 1 < width ? c + 1 : c;
    for (size_t n = nlo; n <= nhi; n++)
        if ((n != c && here[n] > v) || (prev && prev[n] > v) || (next && next[n] > v)) return false;
    return true;
}

// The hits of the start positions lo .. hi, in position, callsign and bin order. The block
// scores one position at a time and keeps three consecutive positions per callsign: a cell is
// judged against its 3 x 3 neighbourhood as soon as the next position is scored (the positions
// beside the block are scored too), so its scores do not grow with the recording. false when
// memory runs out.
static bool scan_block(const deep_scan &d, const pair_table &pairs, int64_t lo, int64_t hi,
                       hit_list *found) {
    const ql_chipmap *map = d.map;
    const deep_window &w = d.w;
    const size_t nk = d.nk, stride = d.stride, width = d.width;
    ql_array<float> rows = ql_alloc<float>(3 * nk * stride);
    ql_array<pair_span> span = ql_alloc<pair_span>(1);
    if (!rows || !span) return false;
    const int64_t first = std::max(w.first, lo - 1);
    auto row_of = [&](int64_t p, size_t k) {
        return rows.get() + (static_cast<size_t>((p - first) % 3) * nk + k) * stride;
    };
    const float *pair_rows[QLC_PAIRS];
    int pair_index[QLC_PAIRS];
    const float reach = least_float_reaching(d.threshold);
    for (int64_t p = first; p <= hi + 1; p++) {
        if (p <= w.last) {
            const int na = pairs_of(pairs, p, map->steps_per_chip, pair_rows, pair_index);
            score_position(pair_rows, pair_index, na, d.calls, nk, stride, reach, span.get(),
                           [&](size_t k) { return row_of(p, k); });
        }
        const int64_t c0 = p - 1; // the position whose neighbours are now all scored
        if (c0 < lo) continue;
        for (size_t k = 0; k < nk; k++) {
            const float *here = row_of(c0, k);
            const float *prev = c0 > w.first ? row_of(c0 - 1, k) : nullptr;
            const float *next = c0 < w.last ? row_of(c0 + 1, k) : nullptr;
            for (size_t c4 = 0; c4 < width; c4 += NL) {
                if (!any_reaches(here + c4, reach)) continue;
                for (size_t c = c4; c < std::min(width, c4 + NL); c++) {
                    const float v = here[c];
                    if (!(static_cast<double>(v) >= d.threshold)) continue;
                    if (!is_peak(here, prev, next, c, width)) continue;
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
    }
    return true;
}

// Starts per pair table: a table repeats the frame of rows it shares with the next, a fifth
// of it at this length, and its memory does not grow with the recording.
constexpr int64_t TABLE_FRAMES = 4;

// The starts lo .. hi of d's window are split into blocks over the threads, which read one table
// of their pair rows (each block computing its own would repeat a frame of rows per block); the
// blocks' hits, joined in block order, are those of one pass over the starts, appended to found.
// false when memory runs out.
static bool scan_starts(const deep_scan &d, int64_t lo, int64_t hi, hit_list *found) {
    pair_table pairs;
    if (!pair_table_of(d, lo, hi, &pairs)) return false;
    const int threads = ql_threads();
    const ql_split split = ql_split_ranges(hi - lo + 1, 64, threads);
    std::vector<hit_list> parts(static_cast<size_t>(split.count));
    std::atomic<bool> failed{false};
    ql_parallel_for(split.count, threads, [&](int b) {
        const int64_t first = lo + b * split.len,
                      last = std::min<int64_t>(hi, first + split.len - 1);
        if (!scan_block(d, pairs, first, last, &parts[static_cast<size_t>(b)])) failed = true;
    });
    if (failed) return false;
    for (const hit_list &part : parts)
        for (size_t j = 0; j < part.count; j++)
            if (!push_hit(found, part.items[j])) return false;
    return true;
}

// The hits of d's window in position, callsign and bin order, appended to found, a table's run
// of starts at a time; false when memory runs out.
static bool scan_window(const deep_scan &d, hit_list *found) {
    const int64_t run = TABLE_FRAMES * QLC_CHIPS * d.map->steps_per_chip;
    for (int64_t lo = d.w.first; lo <= d.w.last; lo += run)
        if (!scan_starts(d, lo, std::min(d.w.last, lo + run - 1), found)) return false;
    return true;
}

// The scan d narrowed to the starts and carriers of region r; false when it holds none.
static bool narrowed(const deep_scan &d, const ql_map_region &r, deep_scan *out) {
    *out = d;
    long long first = d.w.first, last = d.w.last;
    int bin_lo = static_cast<int>(d.bin0), bin_hi = static_cast<int>(d.bin0 + d.width) - 1;
    if (!ql_region_cells(d.map, r, &first, &last, &bin_lo, &bin_hi)) return false;
    out->w.first = first;
    out->w.last = last;
    out->bin0 = static_cast<size_t>(bin_lo);
    out->width = static_cast<size_t>(bin_hi - bin_lo + 1);
    out->stride = (out->width + BLOCK - 1) / BLOCK * BLOCK;
    return true;
}

int qlc_deep_search(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                    double t_max, double tol_hz, double edge_frac, double false_alarms,
                    int max_hits, qlc_hit *hits, double *threshold_out) {
    return qlc_deep_search_in(map, known, n_known, t_min, t_max, tol_hz, edge_frac, false_alarms,
                              nullptr, 0, max_hits, hits, threshold_out);
}

// The threshold of the window w of map for n_known callsigns.
static double window_threshold(const ql_chipmap *map, const deep_window &w, int n_known,
                               double false_alarms) {
    const int S = map->steps_per_chip;
    const int64_t nt = w.last - w.first + 1;
    const size_t width = 2 * static_cast<size_t>(w.v) + 1;
    // Trials: three per correlation width (a chip of start, 1/T of frequency), erring safe.
    const double trials = (3.0 * static_cast<double>(nt) / S + 1) *
                          (3.0 * static_cast<double>(width) * map->bin_hz * map->chip_s + 1) *
                          n_known;
    return qlc_deep_threshold(trials, false_alarms);
}

static deep_scan scan_of(const ql_chipmap *map, const deep_window &w, const call_reading *calls,
                         size_t nk, double threshold) {
    const size_t width = 2 * static_cast<size_t>(w.v) + 1;
    return deep_scan{map,
                     w,
                     nk,
                     width,
                     static_cast<size_t>(map->half_bins - w.v),
                     (width + BLOCK - 1) / BLOCK * BLOCK,
                     calls,
                     threshold,
                     ql_level_weights_on()};
}

// The hits of d over the regions (null: the whole window), appended to found; false when memory
// runs out.
static bool scan_regions(const deep_scan &d, const ql_map_region *regions, int n_regions,
                         hit_list *found) {
    if (!regions) return scan_window(d, found);
    for (int k = 0; k < n_regions; k++) {
        deep_scan part;
        if (narrowed(d, regions[k], &part) && !scan_window(part, found)) return false;
    }
    return true;
}

// The strongest of the found hits into hits, a callsign's hit within half a frame and 3/T of a
// stronger one left out; returns their number.
static int strongest_hits(const ql_chipmap *map, hit_list *found, int max_hits, qlc_hit *hits) {
    if (found->count == 0) return 0;
    qlc_hit *all = found->items.get();
    std::sort(all, all + found->count,
              [](const qlc_hit &a, const qlc_hit &b) { return cmp_hit(a, b) < 0; });
    const double half_frame = 0.5 * QLC_CHIPS * map->chip_s;
    const double near_hz = 3 / map->chip_s;
    int taken = 0;
    for (size_t j = 0; j < found->count && taken < max_hits; j++) {
        const qlc_hit &h = all[j];
        bool close = false;
        for (int s = 0; s < taken && !close; s++)
            close = hits[s].known_idx == h.known_idx && std::fabs(hits[s].t - h.t) < half_frame &&
                    std::fabs(hits[s].df - h.df) < near_hz;
        if (!close) hits[taken++] = h;
    }
    return taken;
}

// The callsigns' sign readings; null when memory runs out.
static ql_array<call_reading> readings_of(const qlc_known *known, size_t nk) {
    ql_array<call_reading> calls = ql_alloc<call_reading>(nk);
    if (calls)
        for (size_t k = 0; k < nk; k++) call_reading_of(known[k], &calls[k]);
    return calls;
}

namespace {

/// Every DEEP_TIME_STEP-th start and DEEP_BIN_STEP-th bin of a map, as a map of its own (its
/// power rows owned by `power`).
struct coarse_map {
    ql_chipmap map;
    ql_array<float> power;
};

} // namespace

// A map whose energies are summed over a window several bins wide and a chip long changes little
// from one start or bin to the next: its scan on a coarser grid finds the neighbourhood of every
// hit, which the full grid then searches.
constexpr int DEEP_TIME_STEP = 4, DEEP_BIN_STEP = 3;
// The share of the threshold a coarse cell must reach to be searched on the full grid: a hit
// halfway between coarse starts (an eighth of a chip off) and a bin off loses up to about a
// quarter of its statistic there.
constexpr double COARSE_SHARE = 0.7;

// The coarse grid of map; false when memory runs out.
static bool coarse_of(const ql_chipmap *map, coarse_map *out) {
    ql_chipmap &c = out->map;
    c = *map;
    c.steps_per_chip = map->steps_per_chip / DEEP_TIME_STEP;
    c.hop = map->hop * DEEP_TIME_STEP;
    c.positions = (map->positions + DEEP_TIME_STEP - 1) / DEEP_TIME_STEP;
    c.half_bins = map->half_bins / DEEP_BIN_STEP;
    c.nbins = 2 * c.half_bins + 1;
    c.bin_hz = map->bin_hz * DEEP_BIN_STEP;
    const size_t nb = static_cast<size_t>(c.nbins), fine_nb = static_cast<size_t>(map->nbins);
    out->power = ql_alloc<float>(static_cast<size_t>(std::max(c.positions, 1)) * nb);
    if (!out->power) return false;
    for (int q = 0; q < c.positions; q++) {
        const float *row =
            map->power + static_cast<size_t>(q) * DEEP_TIME_STEP * fine_nb + map->half_bins;
        float *dst = out->power.get() + static_cast<size_t>(q) * nb + c.half_bins;
        for (int b = -c.half_bins; b <= c.half_bins; b++) dst[b] = row[b * DEEP_BIN_STEP];
    }
    c.power = out->power.get();
    return true;
}

// The hits of d (of the window between t_min and t_max) found through a coarse screen, appended
// to found; false when memory runs out.
static bool scan_smooth(const deep_scan &d, double t_min, double t_max, double tol_hz,
                        double edge_frac, hit_list *found) {
    const ql_chipmap *map = d.map;
    coarse_map coarse;
    if (!coarse_of(map, &coarse)) return false;
    deep_window cw;
    hit_list screened;
    if (deep_window_of(&coarse.map, t_min, t_max, tol_hz, edge_frac, &cw) &&
        !scan_window(scan_of(&coarse.map, cw, d.calls, d.nk, COARSE_SHARE * d.threshold),
                     &screened))
        return false;
    if (screened.count == 0) return true;
    // Each coarse cell's neighbourhood to its coarse neighbours, on the full grid.
    const double dt = DEEP_TIME_STEP * static_cast<double>(map->hop) / map->rate;
    const double df = DEEP_BIN_STEP * map->bin_hz;
    std::vector<ql_map_region> regions;
    try {
        for (size_t j = 0; j < screened.count; j++) {
            const qlc_hit &h = screened.items[j];
            regions.push_back({h.t - dt, h.t + dt, h.df - df, h.df + df});
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return scan_regions(d, regions.data(), static_cast<int>(regions.size()), found);
}

// The search of qlc_deep_search_in, through a coarse screen when smooth.
static int deep_search(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                       double t_max, double tol_hz, double edge_frac, double false_alarms,
                       const ql_map_region *regions, int n_regions, bool smooth, int max_hits,
                       qlc_hit *hits, double *threshold_out) {
    if (n_known <= 0) return 0;
    deep_window w;
    if (!deep_window_of(map, t_min, t_max, tol_hz, edge_frac, &w)) return 0;
    const double threshold = window_threshold(map, w, n_known, false_alarms);
    if (threshold_out) *threshold_out = threshold;
    if (max_hits <= 0) return 0;
    const size_t nk = static_cast<size_t>(n_known);
    const ql_array<call_reading> calls = readings_of(known, nk);
    if (!calls) return -1;
    const deep_scan d = scan_of(map, w, calls.get(), nk, threshold);
    hit_list found;
    if (!(smooth ? scan_smooth(d, t_min, t_max, tol_hz, edge_frac, &found)
                 : scan_regions(d, regions, n_regions, &found)))
        return -1;
    return strongest_hits(map, &found, max_hits, hits);
}

int qlc_deep_search_in(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                       double t_max, double tol_hz, double edge_frac, double false_alarms,
                       const ql_map_region *regions, int n_regions, int max_hits, qlc_hit *hits,
                       double *threshold_out) {
    return deep_search(map, known, n_known, t_min, t_max, tol_hz, edge_frac, false_alarms, regions,
                       n_regions, false, max_hits, hits, threshold_out);
}

int qlc_deep_search_smooth(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                           double t_max, double tol_hz, double edge_frac, double false_alarms,
                           int max_hits, qlc_hit *hits, double *threshold_out) {
    // The coarse grid keeps the pair distance of a chip in whole starts.
    const bool coarse = map->steps_per_chip % DEEP_TIME_STEP == 0;
    return deep_search(map, known, n_known, t_min, t_max, tol_hz, edge_frac, false_alarms, nullptr,
                       0, coarse, max_hits, hits, threshold_out);
}

void try_deep(const ql_baseband *bb, const ql_chipmap *map, const qlc_known *known, int start,
              double f0, double drift, int min_chips, ql_fit *best) {
    float energy[QL_MAX_CHIPS];
    const int counted = ql_chip_energies_sp(bb, map, start, f0, drift, energy);
    if (counted < min_chips) return;
    // The pair differences in noise units, bounded as the map search bounds them.
    float diff[QLC_PAIRS];
    energies_to_soft(energy, QLC_PAIRS, ql_noise_at(map, f0), map->noise_rescale, diff);
    if (ql_level_weights_on()) ql_bound_differences(diff, QLC_PAIRS);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < QLC_PAIRS; i++) {
        const double d = diff[i]; // 0 for a pair outside the recording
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
