// Local noise along an on-off-keyed frame: each chip pair's noise level measured at its own time
// in the bins beside its carrier, so that pairs under key clicks, crashes or the sidebands of a
// keyed carrier count less in the soft decoders; composed with the level-following weights.
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/qlsync.h"

/// Noise-aware weights are on unless the environment says QL_NOISE_WEIGHTS=off (to compare).
inline bool ql_noise_weights_on() {
    const char *v = std::getenv("QL_NOISE_WEIGHTS");
    return !(v && std::strcmp(v, "off") == 0);
}

/// Bins of a row taken together in a burst level: a row splits into ql_burst_blocks(map)
/// blocks of about this many bins, bin b in block b * blocks / nbins.
enum { QL_BURST_BINS = 64 };
inline int ql_burst_blocks(const ql_chipmap *map) {
    return map->nbins >= 2 * QL_BURST_BINS ? map->nbins / QL_BURST_BINS : 1;
}

/// Divides every block of a row of the map (one chip window) whose level stands clearly above
/// that block's typical row by that level, so that a window raised across the band (a key click
/// of a station in or beside the band, a crash the blanker left) weighs in the candidate and
/// deep searches as the noise it holds; the levels go to map->burst_level (left null when no
/// block stood out). A block's level is the median of its cells against that of steady noise,
/// less four deviations of that median. A row that holds a strong signal (a cell far above its
/// most raised block) is left as it is: the skirt its chips leak around the carrier is no burst,
/// nor is a spread-mode map flattened. 0, or -1 when memory runs out.
int ql_flatten_bursts(ql_chipmap *map);

/// Marks the rows from .. to - 1 of the map as not flattened (measured again, unflattened).
void ql_burst_rows_unflattened(ql_chipmap *map, long long from, long long to);

/// noise_out: one value per pair of the fit's frame, the normalised map power beside it (about 1
/// in steady noise; flattened cells count at their level before flattening): the mean of
/// the map cells of the pair's two chips in the bins 4/T to 9/T from its carrier, 1/T apart, taken
/// on the quieter side of the carrier (a keyed carrier on one side leaves the other clean, clicks
/// and crashes raise both); 0 where no cell of a side lies in the map. cells_out (may be null): the
/// cells a side's mean holds at most.
void ql_pair_noise(const ql_chipmap *map, const ql_fit *fit, int pairs, float *noise_out,
                   int *cells_out);

/// scale_out: each pair's noise scale against the frame's typical pair (the median), 1 unless
/// the pair's noise stands clearly above it (by more than four deviations of its estimate in
/// steady noise, which is taken off). Returns 1 when a scale exceeds 1, 0 when all are 1 (also
/// with QL_NOISE_WEIGHTS=off).
int ql_noise_scales(const ql_chipmap *map, const ql_fit *fit, int pairs, float *scale_out);

/// weights_out: one weight per pair of the fit's frame for the list and LDPC decoders: the level
/// weights of the soft values brought to the pair's own noise (soft / scale), divided by the
/// scale squared, the signal over the variance of a pair whose noise is that much stronger.
/// Returns 1 when a weight differs from 1.
int ql_frame_weights(const ql_chipmap *map, const ql_fit *fit, int pairs, float *weights_out);
