// Local signal level along an on-off-keyed frame, from the pair differences themselves (no
// decoded pattern needed): the weights of level-following soft values and the contradiction
// count of a decoded pattern. Both on-off-keyed decoders use it before and after decoding.
#include "core/qllevel.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int HALF_WINDOW = 4;        // pairs each side in the contradiction test's level window
constexpr int SPAN = 2;               // pairs each side in the level estimate of the weights
constexpr double KNEE = 30.0;         // level (noise units) beyond which a weight falls
constexpr double CONTRA_SIGMAS = 4.0; // pair-difference deviations that contradict a pattern
constexpr float LEVEL_FLOOR = 1.0f;   // least level (noise units) a bounded difference assumes

// In noise alone a pair difference is Laplace-distributed with mean |d| = 1 and variance 2;
// with a carrier of energy a in the ON chip its variance is 2 + 2a.
double difference_variance(double level) {
    return 2.0 + 2.0 * level;
}

// Mean |soft| - 1 over the usable pairs of [lo, hi); false when fewer than min_pairs.
bool mean_level(const float *soft, int lo, int hi, int min_pairs, double *level, int *used) {
    double sum = 0.0;
    int n = 0;
    for (int j = lo; j < hi; j++) {
        if (soft[j] == 0.0f) continue;
        sum += std::fabs(static_cast<double>(soft[j]));
        n++;
    }
    *used = n;
    if (n < std::max(min_pairs, 1)) return false;
    *level = sum / n - 1.0;
    return true;
}

// The carrier energy a whose pairs have a mean |d| of m: with unit noise in both chips,
// E|d| = a + exp(-a/2), which is 1 at a = 0 and rises steadily; a few Newton steps from above.
double level_of_mean_difference(double m) {
    if (!(m > 1.0)) return 0.0;
    double a = m;
    for (int k = 0; k < 8; k++) {
        const double e = std::exp(-0.5 * a);
        a = std::max(a - (a + e - m) / (1.0 - 0.5 * e), 0.0);
    }
    return a;
}

// Weight of a pair at a local level: grows as its square root, which serves the list and LDPC
// decoders best with a noisy estimate, and falls as 1/level beyond the knee, so that no strong
// stretch (another signal's, as often as not) outweighs the rest of the frame.
double level_weight(double level) {
    const double r = level / KNEE;
    return std::sqrt(level) / (1.0 + r * std::sqrt(r));
}

// Mean |d| of the neighbours of pair i, nearer ones counting more (triangular over SPAN pairs
// each side; the pair itself and unusable pairs left out); `mean` when it has none.
double neighbour_mean(const float *soft, int pairs, int i, double mean) {
    double sum = 0.0, k_sum = 0.0;
    for (int j = -SPAN; j <= SPAN; j++) {
        const int k = i + j;
        if (j == 0 || k < 0 || k >= pairs || soft[k] == 0.0f) continue;
        sum += (SPAN + 1 - std::abs(j)) * std::fabs(static_cast<double>(soft[k]));
        k_sum += SPAN + 1 - std::abs(j);
    }
    return k_sum > 0.0 ? sum / k_sum : mean;
}

} // namespace

void ql_pair_levels(const float *soft, int pairs, float *level_out) {
    for (int i = 0; i < pairs; i++) {
        double level;
        int n;
        const int lo = std::max(i - HALF_WINDOW, 0), hi = std::min(i + HALF_WINDOW + 1, pairs);
        level_out[i] = mean_level(soft, lo, hi, 1, &level, &n)
                           ? static_cast<float>(std::max(level, 0.0))
                           : 0.0f;
    }
}

// The local mean |d| of pair i is estimated as mean + lambda * (n_i - mean), n_i its neighbours'
// mean and lambda in [0, 1] the regression of |d_i| on n_i over the frame. The noise of |d_i| is
// independent of its neighbours', so lambda measures only how far the level itself carries
// from pair to pair: near 0 on a steady level (the weights stay near 1), towards 1 as the
// fading grows.
int ql_level_weights(const float *soft, int pairs, float *weights_out) {
    std::fill(weights_out, weights_out + std::max(pairs, 0), 1.0f);
    if (pairs <= 0 || pairs > QL_MAX_PAIRS || !ql_level_weights_on()) return 0;
    double level;
    int used;
    if (!mean_level(soft, 0, pairs, 2 * SPAN + 1, &level, &used)) return 0;
    const double mean = level + 1.0;
    double dev[QL_MAX_PAIRS], num = 0.0, den = 0.0;
    for (int i = 0; i < pairs; i++) {
        dev[i] = neighbour_mean(soft, pairs, i, mean) - mean;
        if (soft[i] == 0.0f) continue;
        const double own = std::fabs(static_cast<double>(soft[i])) - mean;
        num += own * dev[i];
        den += dev[i] * dev[i];
    }
    const double lambda = den > 0.0 ? std::min(num / den, 1.0) : 0.0;
    if (!(lambda > 0.0)) return 0;
    double w[QL_MAX_PAIRS], sum = 0.0;
    for (int i = 0; i < pairs; i++) {
        w[i] = level_weight(level_of_mean_difference(mean + lambda * dev[i]));
        if (soft[i] != 0.0f) sum += w[i];
    }
    if (!(sum > 0.0)) return 0;
    for (int i = 0; i < pairs; i++) weights_out[i] = static_cast<float>(w[i] * used / sum);
    return 1;
}

// A pair at carrier level a adds a mean of a to the correlation and a mean square of
// E d^2 = 1 + (1 + a)^2 to its normalisation; the ratio of the correlation's mean to its
// normalisation is highest with weights a / (1 + (1 + a)^2). The level is taken from the pair's
// own square, held at LEVEL_FLOOR or more so that at a weak frame's levels every pair keeps the
// same weight: with the floor's weight as 1, the weight is (1 + (1 + f)^2) a / (f d^2).
void ql_bound_differences(float *d, size_t n) {
    constexpr float floor_square = 1.0f + (1.0f + LEVEL_FLOOR) * (1.0f + LEVEL_FLOOR);
    constexpr float scale = floor_square / LEVEL_FLOOR;
    for (size_t i = 0; i < n; i++) {
        const float square = d[i] * d[i];
        if (!(square > floor_square)) continue;
        const float level = std::sqrt(square - 1.0f) - 1.0f;
        d[i] *= scale * level / square;
    }
}

void ql_apply_weights(const float *weights, int pairs, int shift_chips, float *values) {
    const int shift_pairs = shift_chips / 2;
    for (int i = 0; i < pairs; i++) values[i] *= weights[std::clamp(i + shift_pairs, 0, pairs - 1)];
}

int ql_contradicting_pairs(const ql_fit *fit, const unsigned char *chips, int pairs) {
    if (pairs <= 0 || pairs > QL_MAX_PAIRS) return 0;
    float diff[QL_MAX_PAIRS], level[QL_MAX_PAIRS];
    energies_to_soft(fit->energy, pairs, fit->noise, fit->noise_rescale, diff);
    ql_pair_levels(diff, pairs, level);
    int count = 0;
    for (int i = 0; i < pairs; i++) {
        if (diff[i] == 0.0f) continue;
        const double toward = chips[2 * i + 2] ? diff[i] : -diff[i];
        if (toward < -CONTRA_SIGMAS * std::sqrt(difference_variance(level[i]))) count++;
    }
    return count;
}
