// Averaging the cycles of a repeating beacon: one averaged decoder per mode behind one
// signature, and the loop that tries the last 2 .. N cycles of a block whenever a cycle gave
// no spot alone.
#pragma once

#include <cstdint>
#include <vector>

#include "apps/mon/mondecode.h"
#include "apps/mon/monspot.h"

/// One mode's averaged decode. b holds `cycles` transmissions one period apart (within the
/// mode's own tolerance of the sound card's rate error), the first starting between lo_s and
/// hi_s s from b's first sample. Fills out with the spots found, dt_s being the start of the
/// last cycle (s from b's first sample) and cycles set. 0, or -1 when b could not be decoded.
using mon_average_fn = int (*)(const mon_block &b, const mon_modes &m, double period_s, int cycles,
                               double lo_s, double hi_s, std::vector<mon_spot> *out);

/// A mode that can be averaged: its protocol bits, its period and its averaged decoder.
struct mon_average_mode {
    int32_t protocols;                      // QL_PROTO_* bits decoded by `decode`
    double (*period_s)(const mon_modes &m); // seconds from one transmission to the next
    mon_average_fn decode;
};

/// The modes with an averaged decoder, in the order they are tried.
const std::vector<mon_average_mode> &mon_average_modes();

/// The averaging loop over one block of the modes in m.protocols that can be averaged. The
/// block is cut into cycles of each mode's period from its first sample; for every cycle c
/// from first_cycle on that holds no spot of the mode in `single` (spots of the block, dt_s
/// from its first sample), the last k = 2 .. max_cycles cycles ending with c are decoded
/// jointly, and the first k that gives spots adds them to out (dt_s from the block's first
/// sample, the start of cycle c's transmission). 0, or -1 when an averaged decode failed.
int mon_average_block(const mon_block &b, const mon_modes &m, int max_cycles, int first_cycle,
                      const std::vector<mon_spot> &single, std::vector<mon_spot> *out);
