// Local signal level along an on-off-keyed frame: how strong the carrier is around each chip
// pair, the weights that make soft values follow it where the signal fades within a frame, and
// the pairs that contradict a decoded chip pattern beyond what noise explains at that level.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/qlsync.h"

/// Level-following weights are on unless the environment says QL_LEVEL_WEIGHTS=off (to
/// compare); off, every weight is 1.
inline bool ql_level_weights_on() {
    const char *v = std::getenv("QL_LEVEL_WEIGHTS");
    return !(v && std::strcmp(v, "off") == 0);
}

/// soft: `pairs` soft values in noise units (0 marks a pair outside the recording).
/// level_out: the carrier's energy per ON chip around each pair, noise units, >= 0: the mean
/// |soft| over the pairs within four of it, less what noise alone gives (1).
void ql_pair_levels(const float *soft, int pairs, float *level_out);

/// weights_out: one weight per pair of the frame the soft values belong to, following the
/// signal's level along the frame: each pair's level is estimated from its neighbours' |soft|,
/// shrunk towards the frame's mean by as much as the level is seen to carry from pair to pair,
/// so that on a steady level the weights stay close to 1 and through fading they follow it.
/// A weight grows as the root of the local level up to a knee and falls beyond it, so that
/// weak stretches count less and no strong stretch outweighs the rest of the frame; mean 1.
/// Returns 1 when the weights follow the level, 0 when they are all 1.
int ql_level_weights(const float *soft, int pairs, float *weights_out);

/// Multiplies `pairs` values of an alignment shift_chips (even) later than the frame the weights
/// were measured on by the weights of the same stretch of signal; pairs beyond the measured
/// frame take the weight of its nearest end. Every alignment of a candidate is weighted by one
/// level profile, so that their metrics stay comparable.
void ql_apply_weights(const float *weights, int pairs, int shift_chips, float *values);

/// Pair differences (noise units, n of them) as they enter a correlation normalised by the root
/// of its summed squares, such as the deep search's matched filter: each is weighted by the
/// best weight at the carrier level its own magnitude implies, so that strong pairs (a fade's
/// peak, as often as not) count for less than their size. A difference within sqrt(5) stays as
/// it is; beyond, it grows towards 5. The weights depend on magnitudes alone, so that on noise
/// the correlation stays as it was distributed. Callers leave them as they are when
/// ql_level_weights_on() says no.
void ql_bound_differences(float *d, size_t n);

/// Contradicting pairs from which a decoded pattern is refused.
enum { QL_CONTRADICTED_PAIRS = 2 };

/// Pairs of the fit whose chip energies contradict chips (2*pairs+1 chips, 1 = ON): the chip the
/// pattern keys OFF holds more than the ON chip by over four standard deviations of a pair
/// difference at the local level. A frame decoded at a shifted alignment of a strong signal
/// leaves such pairs wherever its pattern departs from the signal's.
int ql_contradicting_pairs(const ql_fit *fit, const unsigned char *chips, int pairs);
