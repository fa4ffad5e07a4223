// OPERA soft and list decoding: scores the 17 code groups of a frame's soft values,
// lists the most likely frames, checks them by re-encoding, and measures how far the
// closest valid CRC twin of a decoded frame lies behind it.
#include "opera/qlcdec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/qlcall.h"
#include "core/qllanes.h"
#include "opera/qlcenc.h"

// Correlates soft values with the eight codewords of each group and builds everything else on
// those sums. For searching, score_row and score_starts add up each group's best sum for many
// columns at once, in float lanes; qlc_frame_metric does it for one frame in double. For decoding,
// qlc_decode_soft has qlc_list_frames rank frames by how much they lose against the best one, and
// takes the first that qlc_check_frame accepts. qlc_twin_margin then starts from a decoded frame
// and applies the changes in this table to find its nearest valid rival. Scores and list share the
// limits that first_code and last_code set.
constexpr unsigned char QLC_TWINS[153][9] = {
    {2, 1, 6, 0, 0, 3, 5, 0, 0},    {2, 2, 7, 0, 0, 3, 5, 0, 0},
    {2, 3, 8, 0, 0, 3, 5, 0, 0},    {2, 4, 9, 0, 0, 3, 5, 0, 0},
    {3, 1, 12, 13, 0, 2, 1, 6, 0},  {3, 2, 6, 7, 0, 6, 1, 2, 0},
    {3, 2, 6, 7, 0, 5, 1, 7, 0},    {3, 3, 7, 8, 0, 6, 1, 2, 0},
    {3, 3, 7, 8, 0, 5, 1, 7, 0},    {3, 4, 8, 9, 0, 6, 1, 2, 0},
    {3, 4, 8, 9, 0, 5, 1, 7, 0},    {3, 4, 14, 15, 0, 6, 5, 5, 0},
    {3, 5, 8, 10, 0, 7, 2, 3, 0},   {3, 5, 9, 10, 0, 6, 1, 2, 0},
    {3, 5, 10, 11, 0, 2, 5, 4, 0},  {3, 5, 10, 13, 0, 3, 4, 4, 0},
    {3, 5, 13, 14, 0, 3, 2, 2, 0},  {3, 10, 13, 14, 0, 4, 6, 2, 0},
    {4, 1, 2, 6, 7, 1, 7, 2, 1},    {4, 1, 2, 6, 7, 2, 7, 7, 1},
    {4, 1, 2, 6, 7, 3, 6, 4, 2},    {4, 1, 2, 6, 7, 1, 1, 3, 3},
    {4, 1, 2, 6, 7, 2, 1, 6, 3},    {4, 1, 2, 6, 7, 1, 4, 2, 4},
    {4, 1, 2, 6, 7, 2, 4, 7, 4},    {4, 1, 2, 6, 7, 3, 3, 5, 5},
    {4, 1, 2, 6, 7, 1, 2, 3, 6},    {4, 1, 2, 6, 7, 2, 2, 6, 6},
    {4, 1, 2, 6, 7, 3, 5, 4, 7},    {4, 1, 3, 6, 8, 1, 1, 3, 3},
    {4, 1, 3, 6, 8, 2, 1, 6, 3},    {4, 1, 3, 6, 8, 3, 3, 5, 5},
    {4, 1, 3, 6, 8, 1, 2, 3, 6},    {4, 1, 3, 6, 8, 2, 2, 6, 6},
    {4, 1, 4, 6, 9, 1, 1, 3, 3},    {4, 1, 4, 6, 9, 2, 1, 6, 3},
    {4, 1, 4, 6, 9, 3, 3, 5, 5},    {4, 1, 4, 6, 9, 1, 2, 3, 6},
    {4, 1, 4, 6, 9, 2, 2, 6, 6},    {4, 1, 5, 6, 10, 1, 2, 3, 6},
    {4, 1, 5, 6, 10, 2, 2, 6, 6},   {4, 1, 6, 10, 11, 1, 3, 3, 4},
    {4, 1, 6, 10, 11, 2, 6, 3, 4},  {4, 1, 6, 12, 13, 1, 5, 1, 6},
    {4, 1, 6, 13, 15, 2, 2, 4, 1},  {4, 1, 6, 13, 15, 1, 7, 4, 1},
    {4, 1, 6, 13, 16, 1, 3, 7, 4},  {4, 1, 6, 13, 16, 2, 6, 7, 4},
    {4, 1, 10, 12, 14, 2, 4, 1, 2}, {4, 2, 3, 6, 8, 7, 7, 1, 1},
    {4, 2, 3, 6, 8, 7, 4, 1, 4},    {4, 2, 3, 7, 8, 1, 7, 2, 1},
    {4, 2, 3, 7, 8, 2, 7, 7, 1},    {4, 2, 3, 7, 8, 3, 6, 4, 2},
    {4, 2, 3, 7, 8, 1, 1, 3, 3},    {4, 2, 3, 7, 8, 2, 1, 6, 3},
    {4, 2, 3, 7, 8, 1, 4, 2, 4},    {4, 2, 3, 7, 8, 2, 4, 7, 4},
    {4, 2, 3, 7, 8, 3, 3, 5, 5},    {4, 2, 3, 7, 8, 1, 2, 3, 6},
    {4, 2, 3, 7, 8, 2, 2, 6, 6},    {4, 2, 3, 7, 8, 3, 5, 4, 7},
    {4, 2, 4, 7, 9, 1, 1, 3, 3},    {4, 2, 4, 7, 9, 2, 1, 6, 3},
    {4, 2, 4, 7, 9, 3, 3, 5, 5},    {4, 2, 4, 7, 9, 1, 2, 3, 6},
    {4, 2, 4, 7, 9, 2, 2, 6, 6},    {4, 2, 5, 7, 10, 1, 2, 3, 6},
    {4, 2, 5, 7, 10, 2, 2, 6, 6},   {4, 2, 7, 10, 11, 1, 3, 3, 4},
    {4, 2, 7, 10, 11, 2, 6, 3, 4},  {4, 2, 7, 13, 16, 1, 3, 7, 4},
    {4, 2, 7, 13, 16, 2, 6, 7, 4},  {4, 3, 4, 5, 10, 1, 7, 1, 1},
    {4, 3, 4, 7, 9, 7, 7, 1, 1},    {4, 3, 4, 7, 9, 7, 4, 1, 4},
    {4, 3, 4, 8, 9, 1, 7, 2, 1},    {4, 3, 4, 8, 9, 2, 7, 7, 1},
    {4, 3, 4, 8, 9, 3, 6, 4, 2},    {4, 3, 4, 8, 9, 1, 1, 3, 3},
    {4, 3, 4, 8, 9, 2, 1, 6, 3},    {4, 3, 4, 8, 9, 1, 4, 2, 4},
    {4, 3, 4, 8, 9, 2, 4, 7, 4},    {4, 3, 4, 8, 9, 3, 3, 5, 5},
    {4, 3, 4, 8, 9, 1, 2, 3, 6},    {4, 3, 4, 8, 9, 2, 2, 6, 6},
    {4, 3, 4, 8, 9, 3, 5, 4, 7},    {4, 3, 4, 11, 13, 1, 7, 4, 4},
    {4, 3, 5, 7, 10, 6, 7, 1, 3},   {4, 3, 5, 8, 10, 3, 7, 7, 3},
    {4, 3, 5, 8, 10, 1, 5, 1, 5},   {4, 3, 5, 8, 10, 2, 5, 4, 5},
    {4, 3, 5, 8, 10, 1, 2, 3, 6},   {4, 3, 5, 8, 10, 2, 2, 6, 6},
    {4, 3, 5, 8, 11, 1, 7, 1, 4},   {4, 3, 5, 8, 11, 2, 7, 4, 4},
    {4, 3, 8, 10, 11, 1, 3, 3, 4},  {4, 3, 8, 10, 11, 2, 6, 3, 4},
    {4, 3, 8, 13, 16, 1, 3, 7, 4},  {4, 3, 8, 13, 16, 2, 6, 7, 4},
    {4, 4, 5, 8, 10, 7, 4, 1, 4},   {4, 4, 5, 8, 10, 7, 3, 3, 7},
    {4, 4, 5, 8, 13, 7, 7, 1, 4},   {4, 4, 5, 9, 10, 3, 6, 4, 2},
    {4, 4, 5, 9, 10, 1, 4, 2, 4},   {4, 4, 5, 9, 10, 2, 4, 7, 4},
    {4, 4, 5, 9, 10, 1, 2, 3, 6},   {4, 4, 5, 9, 10, 2, 2, 6, 6},
    {4, 4, 5, 9, 13, 1, 7, 2, 4},   {4, 4, 5, 9, 13, 2, 7, 7, 4},
    {4, 4, 5, 13, 15, 7, 4, 1, 1},  {4, 4, 8, 10, 13, 7, 3, 3, 4},
    {4, 4, 8, 11, 16, 7, 1, 5, 5},  {4, 4, 9, 10, 11, 1, 3, 3, 4},
    {4, 4, 9, 10, 11, 2, 6, 3, 4},  {4, 4, 9, 11, 16, 1, 2, 5, 5},
    {4, 4, 9, 11, 16, 2, 7, 5, 5},  {4, 4, 9, 13, 16, 1, 3, 7, 4},
    {4, 4, 9, 13, 16, 2, 6, 7, 4},  {4, 4, 9, 14, 15, 5, 5, 5, 5},
    {4, 4, 11, 12, 16, 3, 6, 6, 3}, {4, 5, 6, 9, 15, 7, 4, 1, 1},
    {4, 5, 6, 10, 15, 1, 4, 2, 1},  {4, 5, 8, 9, 10, 1, 2, 1, 1},
    {4, 5, 8, 10, 11, 5, 2, 6, 4},  {4, 5, 8, 10, 13, 4, 2, 7, 4},
    {4, 5, 8, 13, 15, 3, 1, 5, 1},  {4, 5, 9, 10, 11, 4, 1, 7, 4},
    {4, 5, 9, 10, 13, 5, 1, 6, 4},  {4, 5, 9, 13, 16, 7, 1, 3, 4},
    {4, 5, 10, 11, 13, 1, 1, 4, 4}, {4, 5, 10, 11, 16, 6, 1, 1, 5},
    {4, 5, 10, 11, 16, 4, 4, 5, 5}, {4, 5, 10, 11, 16, 6, 1, 1, 6},
    {4, 5, 10, 13, 16, 1, 2, 3, 4}, {4, 5, 10, 13, 16, 2, 6, 7, 4},
    {4, 5, 11, 13, 16, 7, 5, 4, 5}, {4, 6, 12, 13, 15, 2, 1, 2, 1},
    {4, 6, 12, 13, 16, 6, 1, 1, 4}, {4, 6, 13, 15, 16, 4, 3, 1, 4},
    {4, 7, 9, 15, 16, 2, 1, 5, 3},  {4, 7, 10, 12, 16, 1, 4, 6, 2},
    {4, 8, 9, 11, 13, 2, 1, 4, 4},  {4, 8, 9, 14, 15, 1, 2, 5, 5},
    {4, 8, 10, 13, 15, 1, 4, 1, 1}, {4, 8, 11, 13, 16, 2, 1, 3, 1},
    {4, 8, 13, 14, 15, 1, 7, 2, 1}, {4, 9, 10, 11, 16, 1, 3, 1, 5},
    {4, 9, 10, 11, 16, 1, 3, 1, 6}, {4, 9, 11, 12, 16, 5, 6, 6, 3},
    {4, 9, 11, 13, 16, 1, 5, 7, 1}, {4, 9, 13, 14, 15, 2, 7, 7, 4},
    {4, 10, 11, 13, 16, 3, 4, 7, 4}};

// Filled by position: the score of one row, the metric of a single frame, then the score of many
// starts.
const ql_code_ops qlc_code_ops = {score_row, qlc_frame_metric, score_starts};

namespace {

/// A set of up to three group substitutions on the best frame.
struct change_set {
    // How far the metric falls below that of the best frame.
    double loss;
    // Entries in use in group and code; group[i] takes codeword code[i], and the rest stay 0.
    int n;
    int group[3];
    int code[3];
};

// Group 0 has no alternative, group 1 has 3 and the other fifteen have 7 each: 3 + 105 = 108.
constexpr int MAX_SINGLES = 108;
constexpr int PAIR_SINGLES = 16;
constexpr int TRIPLE_SINGLES = 8;
// The best frame, every single substitution, the pairs of the PAIR_SINGLES best singles and
// the triples of the TRIPLE_SINGLES best.
constexpr int MAX_LIST = 1 + MAX_SINGLES + PAIR_SINGLES * (PAIR_SINGLES - 1) / 2 +
                         TRIPLE_SINGLES * (TRIPLE_SINGLES - 1) * (TRIPLE_SINGLES - 2) / 6;

} // namespace

// 1 + 108 + 120 pairs + 56 triples = 285, an upper bound, since combinations within one group are
// left out.
const int QLC_MAX_LIST = MAX_LIST;

// The zero vector bits fix group 0 to codeword 7 and group 1 to codewords 0..3.
static constexpr int first_code(int g) {
    return g == 0 ? 7 : 0;
}
static constexpr int last_code(int g) {
    return g == 1 ? 3 : 7;
}

/// Ascending by loss, NaN after every number.
static int cmp_cand(const change_set &a, const change_set &b) {
    // std::sort needs a consistent order, which plain comparisons with NaN would not give. Two
    // NaNs count as equal.
    bool na = std::isnan(a.loss), nb = std::isnan(b.loss);
    if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
    return (a.loss > b.loss) - (a.loss < b.loss);
}

// The seven values of group g lie 17 apart, at g, g + 17, up to g + 102. A positive value speaks
// for a code bit of 1: seven values of +1 give a codeword with four ones the sum 4 - 3 = 1. All
// eight sums are computed, so callers must apply the limits of groups 0 and 1 themselves.
void group_metrics(const float *soft, int g, double out8[8]) {
    for (int x = 0; x < 8; x++) {
        double m = 0.0;
        for (int j = 0; j < 7; j++) {
            float s = soft[g + QLC_GROUPS * j];
            m += QLC_WALSH[x][j] ? static_cast<double>(s) : static_cast<double>(-s);
        }
        out8[x] = m;
    }
}

// Each group is maximised on its own and no CRC is checked, so this bounds from above what any
// admissible frame can score.
double qlc_frame_metric(const float *soft) {
    double total = 0.0;
    for (int g = 0; g < QLC_GROUPS; g++) {
        double m[8];
        group_metrics(soft, g, m);
        // NaN never compares greater, so a group of NaNs adds -1e300 and sinks the frame.
        double best = -1e300;
        for (int x = first_code(g); x <= last_code(g); x++)
            if (m[x] > best) best = m[x];
        total += best;
    }
    return total;
}

namespace {

using lanes = ql_lanes;
constexpr size_t NL = QL_LANES;
// score_starts advances by whole lane groups with no scalar tail; a width that is not a multiple
// of NL would carry its loads and stores past the row.
static_assert(QL_TILE_VEC % NL == 0, "tiles of whole lane groups");

constexpr auto ROWS = std::make_index_sequence<7>();

// The sign is chosen at compile time, so the inner sums contain neither a branch nor a
// multiplication.
template <bool ONE, class T> T take(T sum, T row) {
    if constexpr (ONE)
        return sum + row;
    else
        return sum - row;
}

// Sum of codeword X over a group's seven rows: from 0, each row added for a code bit 1 and
// subtracted for a 0, in row order. The signs are constants, so codewords that begin alike
// share their first sums once the compiler merges the equal expressions.
template <int X, class T, size_t... J> T codeword_sum(const T *row, std::index_sequence<J...>) {
    T sum = T{};
    ((sum = take<QLC_WALSH[X][J] != 0>(sum, row[J])), ...);
    return sum;
}

// Best sum of the codewords X0..X1; a later codeword replaces the best only when strictly larger.
template <int X0, class T, int... D> T best_of(const T *row, std::integer_sequence<int, D...>) {
    // Subtracting from T{} sets the start value in every lane as well as in a plain float, so one
    // template serves both.
    T best = T{} - 1e30f;
    T sum;
    ((sum = codeword_sum<X0 + D>(row, ROWS), best = sum > best ? sum : best), ...);
    return best;
}

// The sequence length is the number of codewords tried: 1 for group 0, 4 for group 1 and 8 for the
// others.
template <int X0, int X1, class T> T group_best(const T *row) {
    return best_of<X0>(row, std::make_integer_sequence<int, X1 - X0 + 1>());
}

// Groups from 2 on admit every codeword; K stands for group min(g, 2).
template <int K, class T> T admissible_best(const T *row) {
    return group_best<first_code(K), last_code(K)>(row);
}

// Best admissible sum over the seven rows row[j] + c (lanes c .. c+NL-1).
template <int K> lanes lanes_best(const float *const row[7], size_t c) {
    lanes v[7];
    for (int j = 0; j < 7; j++) v[j] = ql_load(row[j] + c);
    return admissible_best<K>(v);
}

// Adds to what out already holds. Columns that do not fill a lane group go through the same
// template as floats: with w = 19 and lanes of 8, columns 0 to 15 go in two steps and 16 to 18
// singly.
template <int K> void add_group_scores(const float *const row[7], size_t w, float *out) {
    size_t c = 0;
    for (; c + NL <= w; c += NL) ql_store(out + c, ql_load(out + c) + lanes_best<K>(row, c));
    for (; c < w; c++) {
        float v[7];
        for (int j = 0; j < 7; j++) v[j] = row[j][c];
        out[c] += admissible_best<K>(v);
    }
}

} // namespace

// Accumulates into out_row, so the caller sets its starting values. A width of zero or less
// touches nothing.
void score_row(const float *diffs, int width, float *out_row, float *, float *) {
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    for (int g = 0; g < QLC_GROUPS; g++) {
        const float *row[7];
        // Value g + 17j has a row of w columns to itself; group 3 with j = 2 starts at 37 * w.
        for (int j = 0; j < 7; j++) row[j] = diffs + static_cast<size_t>(g + QLC_GROUPS * j) * w;
        // The codeword range is a template argument, so the running g has to be mapped to a
        // constant here.
        if (g == 0)
            add_group_scores<0>(row, w, out_row);
        else if (g == 1)
            add_group_scores<1>(row, w, out_row);
        else
            add_group_scores<2>(row, w, out_row);
    }
}

// Pair i = g + 17j of start s lies in row s + 2S(g + 17j), so the rows of group g of start s are
// those of group g + 1 of start s - 2S: the best codeword of the fifteen unconstrained groups is
// taken once per row offset p (rows p + 34Sj) and shared by the starts that meet it.
int score_starts(const ql_pair_rows *rows, size_t n, float *out, size_t out_stride) {
    const size_t S = static_cast<size_t>(rows->steps_per_chip),
                 w = static_cast<size_t>(rows->width);
    // Going to the next group moves 2S rows, going to the next of a group's seven values moves
    // 34S.
    const size_t group_step = 2 * S, row_step = 2 * S * QLC_GROUPS;
    const size_t first = 2 * group_step; // offset of group 2 in start 0
    // The last start, n - 1, reaches group 16 at p = n - 1 + 14 * group_step, so this is one more
    // than the largest p. With S = 2 and n = 10 that makes 66 offsets, where scoring every start
    // apart would take 150 group evaluations.
    const size_t m = n + (QLC_GROUPS - 3) * group_step;
    ql_array<float> full = ql_alloc<float>(m * w);
    // Nothing has been added to out yet, so a failure leaves it unchanged.
    if (!full) return -1;
    // Points row at the seven rows of the group whose first value lies in row p.
    auto rows_at = [&](size_t p, const float *row[7]) {
        for (int j = 0; j < 7; j++) row[j] = rows->diff + (p + j * row_step) * rows->stride;
    };
    const float *row[7];
    for (size_t p = 0; p < m; p++) {
        rows_at(first + p, row);
        for (size_t c = 0; c < w; c += NL) ql_store(&full[p * w + c], lanes_best<2>(row, c));
    }
    const float *fixed[7], *half[7];
    // Groups 0 and 1 have restricted codewords and cannot use the shared table, so they are scored
    // anew for each start.
    for (size_t s = 0; s < n; s++) {
        rows_at(s, fixed);
        rows_at(s + group_step, half);
        float *o = out + s * out_stride;
        for (size_t c = 0; c < w; c += NL) {
            lanes acc = ql_load(o + c);
            acc += lanes_best<0>(fixed, c);
            acc += lanes_best<1>(half, c);
            // Group 2 of start s is entry s. With S = 2, group 5 of start 1 is entry 1 + 20 - 8 =
            // 13. The groups are added in the order score_row uses, since float sums depend on it.
            for (int g = 2; g < QLC_GROUPS; g++)
                acc += ql_load(&full[(s + g * group_step - first) * w + c]);
            ql_store(o + c, acc);
        }
    }
    return 0;
}

// Undoes the mapping to codewords: each gives three bits, highest first, which are XORed with
// QLC_PSEUDO before the vector check. Codeword 6 gives 1, 1, 0 before the XOR. packed_out is
// written only on success, and field_out means something only when 0 is returned.
int qlc_check_frame(const qlc_frame *frame, char field_out[7], uint32_t *packed_out) {
    unsigned char v[QLC_VECTOR_BITS];
    for (int g = 0; g < QLC_GROUPS; g++) {
        unsigned x = frame->codewords[g];
        if (x > 7) return -1;
        for (int b = 0; b < 3; b++)
            v[3 * g + b] =
                static_cast<unsigned char>(((x >> (2 - b)) & 1u) ^ QLC_PSEUDO[3 * g + b]);
    }
    uint32_t packed;
    if (qlc_check_vector(v, &packed) != 0) return -1;
    if (ql_unpack_call(packed, field_out) != 0) return -1;
    *packed_out = packed;
    return 0;
}

// out needs room for the smaller of depth and MAX_LIST frames. They come in order of rising loss,
// and none has been checked for validity.
int qlc_list_frames(const float *soft, int depth, qlc_frame *out) {
    if (depth < 1) return 0;
    double m[QLC_GROUPS][8];
    int best[QLC_GROUPS];
    double total = 0.0;
    for (int g = 0; g < QLC_GROUPS; g++) {
        group_metrics(soft, g, m[g]);
        double top = -1e300;
        // A valid codeword even if every sum is NaN, as best[g] is used as an index below.
        best[g] = first_code(g);
        for (int x = first_code(g); x <= last_code(g); x++) {
            // Strictly larger, so that of equal codewords the lowest stays.
            if (m[g][x] > top) {
                top = m[g][x];
                best[g] = x;
            }
        }
        total += m[g][best[g]];
    }

    change_set singles[MAX_SINGLES];
    int ns = 0;
    for (int g = 0; g < QLC_GROUPS; g++) {
        for (int x = first_code(g); x <= last_code(g); x++) {
            if (x == best[g]) continue;
            // The loss is the gap to the group's best sum: 12.5 against 9.0 costs 3.5.
            singles[ns++] = {m[g][best[g]] - m[g][x], 1, {g, 0, 0}, {x, 0, 0}};
        }
    }
    auto less = [](const change_set &a, const change_set &b) { return cmp_cand(a, b) < 0; };
    // Must come before the combinations, which take their parts from the front of this array.
    std::sort(singles, singles + ns, less);

    change_set list[MAX_LIST];
    int nl = 0;
    list[nl++] = {0.0, 0, {0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < ns; i++) list[nl++] = singles[i];
    const int np = std::min(ns, PAIR_SINGLES);
    for (int i = 0; i < np; i++) {
        for (int j = i + 1; j < np; j++) {
            const change_set &a = singles[i], &b = singles[j];
            // Two changes to one group would overwrite each other, and the summed loss would
            // belong to no frame.
            if (a.group[0] == b.group[0]) continue;
            // Groups contribute to the metric independently, so losses simply add: 1.5 and 2.0
            // make 3.5.
            list[nl++] = {
                a.loss + b.loss, 2, {a.group[0], b.group[0], 0}, {a.code[0], b.code[0], 0}};
        }
    }
    const int nt = std::min(ns, TRIPLE_SINGLES);
    for (int i = 0; i < nt; i++) {
        for (int j = i + 1; j < nt; j++) {
            for (int k = j + 1; k < nt; k++) {
                const change_set &a = singles[i], &b = singles[j], &c = singles[k];
                if (a.group[0] == b.group[0] || a.group[0] == c.group[0] ||
                    b.group[0] == c.group[0])
                    continue;
                list[nl++] = {a.loss + b.loss + c.loss,
                              3,
                              {a.group[0], b.group[0], c.group[0]},
                              {a.code[0], b.code[0], c.code[0]}};
            }
        }
    }
    // Sorted again as a whole, because a pair of cheap changes can lose less than one costly
    // single.
    std::sort(list, list + nl, less);

    const int kept = std::min(nl, depth);
    for (int e = 0; e < kept; e++) {
        qlc_frame &f = out[e];
        for (int g = 0; g < QLC_GROUPS; g++) f.codewords[g] = static_cast<unsigned char>(best[g]);
        // Every frame is the best one with its few listed groups replaced.
        for (int c = 0; c < list[e].n; c++)
            f.codewords[list[e].group[c]] = static_cast<unsigned char>(list[e].code[c]);
        f.metric = total - list[e].loss;
        f.loss = list[e].loss;
    }
    return kept;
}

int qlc_decode_soft(const float *soft, int depth, char field_out[7], uint32_t *packed_out,
                    qlc_soft_result *result_out) {
    if (depth <= 0) depth = 1;
    // The list never holds more than MAX_LIST frames, whatever depth is asked for.
    const int cap = std::min(depth, MAX_LIST);
    // If this fails, -1 is returned and result_out is not written.
    ql_array<qlc_frame> frames = ql_alloc<qlc_frame>(static_cast<size_t>(cap));
    if (!frames) return -1;
    const int n = qlc_list_frames(soft, cap, frames.get());
    // The list runs from the smallest loss up, so the first frame that passes is the likeliest
    // valid one in it.
    for (int e = 0; e < n; e++) {
        if (qlc_check_frame(&frames[e], field_out, packed_out) == 0) {
            // Frames checked, place in the list, metric and loss: the third frame passing gives 3
            // and 2 first.
            if (result_out) *result_out = {e + 1, e, frames[e].metric, frames[e].loss};
            return 0;
        }
    }
    // On failure the place is -1 and the metric is that of the front frame, so the caller can
    // still see how strong the signal was.
    if (result_out) *result_out = {n, -1, n > 0 ? frames[0].metric : 0.0, 0.0};
    return -1;
}

// Returns the smallest loss in metric from the frame to a valid twin, or 1e30 with an empty twin
// field when none qualifies. A small margin means the soft values barely tell the two apart.
double qlc_twin_margin(const float *soft, const qlc_frame *frame, int plausible_only,
                       char twin_field_out[7]) {
    if (twin_field_out) twin_field_out[0] = '\0';
    double m[QLC_GROUPS][8];
    for (int g = 0; g < QLC_GROUPS; g++) group_metrics(soft, g, m[g]);
    double margin = 1e30;
    for (const unsigned char *row : QLC_TWINS) {
        qlc_frame twin = *frame;
        double e = 0.0;
        // row[0] is the number of groups changed, the entries from 1 on name them, and those from
        // 5 on hold the bits to flip in each.
        for (int k = 0; k < row[0]; k++) {
            const int g = row[1 + k];
            const unsigned old = frame->codewords[g] & 7u;
            // The pseudo-random bits are themselves XORed on, so flipping codeword bits flips the
            // same vector bits whatever their values. Codeword 6 with 3 becomes 5.
            const unsigned now = old ^ row[5 + k];
            twin.codewords[g] = static_cast<unsigned char>(now);
            // Can go below zero where the frame does not hold the best codeword of a group.
            e += m[g][old] - m[g][now];
        }
        // Group 1 admits only codewords 0 to 3, so a twin with bit 4 set there is no OPERA frame.
        if (twin.codewords[1] & 4u) continue;
        // Cheaper than the full check, so it comes first; at equal margins the earlier twin stays.
        if (e >= margin) continue;
        char field[7];
        uint32_t packed;
        if (qlc_check_frame(&twin, field, &packed) != 0) continue;
        if (plausible_only && !ql_call_plausible(field)) continue;
        // Lowered only after every test has passed, so that a rejected twin cannot hide a valid
        // one further down.
        margin = e;
        if (twin_field_out) std::memcpy(twin_field_out, field, 7);
    }
    return margin;
}
