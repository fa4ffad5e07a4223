// Local noise along an on-off-keyed frame from the chip map beside the carrier: the noise scale
// of each chip pair and the pair weights of the soft decoders, level and noise together.
#include "core/qlchipnoise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/qlbb.h"
#include "core/qlconst.h"
#include "core/qllevel.h"
#include "core/qlparallel.h"

namespace {

// Offsets of the noise cells from the carrier, in chip bandwidths (1/T): beyond the skirt of
// the frame's own chips (a one-chip window leaves under -20 dB of a chip's energy 4/T away)
// and beyond the stronger neighbour a beacon often has within 3/T, and near enough for the
// clicks of a keyed station, which fall slowly with frequency, to be measured as they reach it.
constexpr int NEAR_OFFSET = 4, FAR_OFFSET = 9;
constexpr double ABOVE_SIGMAS = 4.0; // estimate deviations a noise level must stand out by
// A row whose strongest cell stands this far above the median of its most raised block holds a
// strong signal, whose one-chip window leaks a skirt around its carrier while its chips are ON:
// that is no burst, and dividing by it would spread the signal's keying over the band. Noise
// at any level keeps the largest of a few hundred cells within about 6 of their mean (some 9
// times their median).
constexpr float PEAK_OVER_MEDIAN = 40.0f;

// The mean of the cells of chip c of the fit on one side of its carrier (side -1 or +1) into
// *sum, their number into *n.
void side_cells(const ql_chipmap *map, const ql_fit *fit, int c, int side, double *sum, int *n) {
    const long long first = (long long)fit->start + (long long)c * map->chip_len;
    const double row = std::round((double)first / map->hop);
    if (!(row >= 0.0 && row < map->positions)) return;
    const double t = ((c + 0.5) - 0.5 * fit->nchips) * map->chip_s;
    const double f = fit->f0 + fit->drift * t;
    const double carrier = std::round(f / map->bin_hz) + map->half_bins;
    if (!std::isfinite(carrier)) return;
    const int per_chip = map->fft_len / map->chip_len;
    const float *cells = map->power + (size_t)row * (size_t)map->nbins;
    const int blocks = ql_burst_blocks(map);
    const float *level = map->burst_level ? map->burst_level + (size_t)row * blocks : nullptr;
    for (int k = NEAR_OFFSET; k <= FAR_OFFSET; k++) {
        const double b = carrier + side * (map->spread_bins + k * per_chip);
        if (!(b >= 0.0 && b < map->nbins)) continue;
        const int bin = (int)b;
        *sum += cells[bin] * (level ? level[(size_t)bin * blocks / map->nbins] : 1.0f);
        (*n)++;
    }
}

// The level of a block from the median of its cells, whose noise is exponential with mean 1 (a
// median of ln 2, where the density is 1/2): the median of n independent cells deviates by
// 2/sqrt(n), and a block of bins `per_chip` to a chip bandwidth holds n = cells / per_chip.
double block_level(float median, int cells, int per_chip) {
    const double independent = std::max(1.0, (double)cells / per_chip);
    return (median - ABOVE_SIGMAS * 2.0 / std::sqrt(independent)) / QL_LN2_F;
}

// First bin of block k of a row of nb bins in `blocks` blocks (bin b lies in b * blocks / nb).
size_t block_start(size_t k, size_t nb, size_t blocks) {
    return (k * nb + blocks - 1) / blocks;
}

} // namespace

int ql_flatten_bursts(ql_chipmap *map) {
    // A spread map's cells each sum a band as wide as the frame's spread, so its frames raise
    // whole rows; it is left as it is.
    if (!ql_noise_weights_on() || map->spread_bins > 0 || map->positions <= 0 || map->nbins < 16)
        return 0;
    const size_t B = (size_t)map->positions, nb = (size_t)map->nbins;
    const size_t blocks = (size_t)ql_burst_blocks(map);
    ql_array<float> level = ql_alloc<float>(B * blocks);
    ql_array<bool> peaked = ql_alloc<bool>(B);
    if (!level || !peaked) return -1;
    std::atomic<bool> failed{false};
    ql_parallel_ranges((long long)B, 256, ql_threads(), [&](long long lo, long long hi) {
        ql_array<float> scratch = ql_alloc<float>(nb);
        if (!scratch) {
            failed = true;
            return;
        }
        for (size_t t = (size_t)lo; t < (size_t)hi; t++) {
            const float *row = map->power + t * nb;
            float top = 0.0f;
            for (size_t k = 0; k < blocks; k++) {
                const size_t b0 = block_start(k, nb, blocks), b1 = block_start(k + 1, nb, blocks);
                level[t * blocks + k] = median_of(row + b0, (int)(b1 - b0), scratch.get());
                top = std::max(top, level[t * blocks + k]);
            }
            peaked[t] = *std::max_element(row, row + nb) > PEAK_OVER_MEDIAN * top;
        }
    });
    if (failed) return -1;
    ql_array<float> column = ql_alloc<float>(B), scratch = ql_alloc<float>(B);
    if (!column || !scratch) return -1;
    const int per_chip = map->fft_len / map->chip_len;
    bool raised = false;
    for (size_t k = 0; k < blocks; k++) {
        for (size_t t = 0; t < B; t++) column[t] = level[t * blocks + k];
        const double typical = median_of(column.get(), (int)B, scratch.get()) / QL_LN2_F;
        const int cells = (int)(block_start(k + 1, nb, blocks) - block_start(k, nb, blocks));
        for (size_t t = 0; t < B; t++) {
            const double r = typical > 0.0 && !peaked[t]
                                 ? block_level(column[t], cells, per_chip) / typical
                                 : 0.0;
            level[t * blocks + k] = r > 1.0 ? (float)r : 1.0f;
            raised = raised || r > 1.0;
        }
    }
    if (!raised) return 0;
    for (size_t t = 0; t < B; t++)
        for (size_t k = 0; k < blocks; k++) {
            const float r = level[t * blocks + k];
            if (r <= 1.0f) continue;
            for (size_t b = block_start(k, nb, blocks); b < block_start(k + 1, nb, blocks); b++)
                map->power[t * nb + b] /= r;
        }
    auto *kept = static_cast<float *>(std::malloc(B * blocks * sizeof(float)));
    if (!kept) return -1;
    std::memcpy(kept, level.get(), B * blocks * sizeof(float));
    map->burst_level = kept;
    return 0;
}

void ql_burst_rows_unflattened(ql_chipmap *map, long long from, long long to) {
    if (!map->burst_level || from >= to) return;
    const size_t blocks = (size_t)ql_burst_blocks(map);
    std::fill(map->burst_level + (size_t)from * blocks, map->burst_level + (size_t)to * blocks,
              1.0f);
}

void ql_pair_noise(const ql_chipmap *map, const ql_fit *fit, int pairs, float *noise_out,
                   int *cells_out) {
    if (cells_out) *cells_out = 2 * (FAR_OFFSET - NEAR_OFFSET + 1);
    for (int i = 0; i < pairs; i++) {
        double best = -1.0;
        for (int side = -1; side <= 1; side += 2) {
            double sum = 0.0;
            int n = 0;
            side_cells(map, fit, 2 * i + 1, side, &sum, &n);
            side_cells(map, fit, 2 * i + 2, side, &sum, &n);
            if (n == 0) continue;
            const double mean = sum / n;
            if (best < 0.0 || mean < best) best = mean;
        }
        noise_out[i] = best > 0.0 ? (float)best : 0.0f;
    }
}

int ql_noise_scales(const ql_chipmap *map, const ql_fit *fit, int pairs, float *scale_out) {
    std::fill(scale_out, scale_out + std::max(pairs, 0), 1.0f);
    if (pairs <= 0 || pairs > QL_MAX_PAIRS || !ql_noise_weights_on()) return 0;
    float noise[QL_MAX_PAIRS];
    int cells;
    ql_pair_noise(map, fit, pairs, noise, &cells);
    std::vector<float> measured, scratch(static_cast<size_t>(pairs));
    for (int i = 0; i < pairs; i++)
        if (noise[i] > 0.0f) measured.push_back(noise[i]);
    if (measured.size() < 2) return 0;
    const double typical =
        median_of(measured.data(), static_cast<int>(measured.size()), scratch.data());
    if (!(typical > 0.0)) return 0;
    // A cell of steady noise varies as much as its mean (an exponential one, or less when a
    // spread cell sums several), so a side's mean of `cells` of them by 1/sqrt(cells).
    const double margin = ABOVE_SIGMAS / std::sqrt((double)cells);
    int raised = 0;
    for (int i = 0; i < pairs; i++) {
        const double r = noise[i] / typical - margin;
        if (!(r > 1.0)) continue;
        scale_out[i] = (float)r;
        raised = 1;
    }
    return raised;
}

int ql_frame_weights(const ql_chipmap *map, const ql_fit *fit, int pairs, float *weights_out) {
    float scale[QL_MAX_PAIRS];
    if (ql_noise_scales(map, fit, pairs, scale) == 0)
        return ql_level_weights(fit->soft, pairs, weights_out);
    float own[QL_MAX_PAIRS];
    for (int i = 0; i < pairs; i++) own[i] = fit->soft[i] / scale[i];
    ql_level_weights(own, pairs, weights_out);
    for (int i = 0; i < pairs; i++) weights_out[i] /= scale[i] * scale[i];
    return 1;
}
