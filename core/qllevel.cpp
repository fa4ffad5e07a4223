// Local signal level along an on-off-keyed frame, from the pair differences themselves (no
// decoded pattern needed): the weights of level-following soft values and the contradiction
// count of a decoded pattern. Both on-off-keyed decoders use it before and after decoding.
#include "core/qllevel.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int HALF_WINDOW = 4;        // pairs each side in the local level's window
constexpr int BLOCK_PAIRS = 17;       // pairs per block of the steadiness test
constexpr int MIN_BLOCK_PAIRS = 4;    // blocks with fewer usable pairs take no part
constexpr double BOUND_SIGMAS = 3.0;  // confidence bounds of a block's level
constexpr double VARIATION = 2.0;     // level ratio between blocks that counts as fading
constexpr double KNEE = 30.0;         // level (noise units) of the largest weight
constexpr double CONTRA_SIGMAS = 4.0; // pair-difference deviations that contradict a pattern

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

// Whether the blocks' levels differ by more than VARIATION beyond their confidence bounds.
bool level_varies(const float *soft, int pairs) {
    double strongest_low = -1e300, weakest_high = 1e300;
    for (int lo = 0; lo < pairs; lo += BLOCK_PAIRS) {
        const int hi = pairs - lo < 2 * BLOCK_PAIRS ? pairs : lo + BLOCK_PAIRS;
        double level;
        int n;
        if (mean_level(soft, lo, hi, MIN_BLOCK_PAIRS, &level, &n)) {
            const double sigma = std::sqrt((1.0 + 2.0 * std::max(level, 0.0)) / n);
            strongest_low = std::max(strongest_low, level - BOUND_SIGMAS * sigma);
            weakest_high = std::min(weakest_high, level + BOUND_SIGMAS * sigma);
        }
        if (hi == pairs) break;
    }
    return strongest_low > 0.0 && strongest_low > VARIATION * std::max(weakest_high, 0.0);
}

// Weight of a pair at a local level: grows with the signal-to-noise ratio as the
// log-likelihood ratio of a weak pair does, and falls as 1/level above the knee.
double level_weight(double level) {
    const double r = level / KNEE;
    return level / (1.0 + r * r);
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

int ql_level_weights(const float *soft, int pairs, float *weights_out) {
    std::fill(weights_out, weights_out + std::max(pairs, 0), 1.0f);
    if (pairs <= 0 || pairs > QL_MAX_PAIRS || !level_varies(soft, pairs)) return 0;
    float level[QL_MAX_PAIRS];
    ql_pair_levels(soft, pairs, level);
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i < pairs; i++) {
        if (soft[i] == 0.0f) continue;
        sum += level_weight(level[i]);
        n++;
    }
    if (!(sum > 0.0)) return 0;
    const double mean = sum / n;
    for (int i = 0; i < pairs; i++)
        weights_out[i] = static_cast<float>(level_weight(level[i]) / mean);
    return 1;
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
