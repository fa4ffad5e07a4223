// Averaging the cycles of a repeating beacon: one averaged decoder per mode behind one
// signature, and the loop that tries the last 2 .. N cycles of a block whenever a cycle gave
// no spot alone.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "apps/mon/mondecode.h"
#include "apps/mon/monspot.h"

/// One averaged decode of a prepared block: `cycles` transmissions one period apart (within
/// the mode's own tolerance of the sound card's rate error), the first starting between lo_s
/// and hi_s s from the block's first sample. Fills out with the spots found, dt_s being the
/// start of the last cycle (s from the block's first sample) and cycles set. 0, or -1 when
/// the attempt failed.
using mon_average_attempt =
    std::function<int(int cycles, double lo_s, double hi_s, std::vector<mon_spot> *out)>;

/// A mode that can be averaged: its protocol bits, its period, and the step that prepares a
/// block (whatever the attempts share, computed once) and gives its attempt function; 0, or -1
/// when the block cannot be prepared.
struct mon_average_mode {
    int32_t protocols; // QL_PROTO_* bits decoded
    const char *mode;  // mon_spot::mode of its spots
    double (*period_s)(const mon_modes &m);
    int (*prepare)(const mon_block &b, const mon_modes &m, double period_s,
                   mon_average_attempt *attempt);
};

/// The modes with an averaged decoder, in the order they are tried.
const std::vector<mon_average_mode> &mon_average_modes();

/// Cycles already spent, per entry of mon_average_modes(): decoded alone or part of an
/// averaged spot; s from the start of the source. A combination takes only later cycles, so
/// that no transmission counts towards two spots.
struct mon_average_state {
    std::vector<double> spent_s;
};

/// The averaging loop over one block for the modes of `protocols` (within m.protocols) that
/// can be averaged; the block's first sample lies origin_s s into its source. Cycles are
/// counted back from the latest start of a whole frame in the block: cycle j holds the starts
/// from latest - (j+1) period to latest - j period. A cycle whose frames end after from_s and
/// that holds a spot of the mode in `single` (spots of the block, dt_s from its first sample)
/// is spent; for every other one, the k = 2 .. max_cycles cycles ending with it that are not
/// spent are decoded jointly, and the first k that gives spots adds them to out (dt_s from
/// the block's first sample: the start of that cycle's transmission) and spends its cycles.
/// 0, or -1 when an averaged decode failed.
int mon_average_block(const mon_block &b, const mon_modes &m, int32_t protocols, int max_cycles,
                      double from_s, double origin_s, const std::vector<mon_spot> &single,
                      mon_average_state *state, std::vector<mon_spot> *out);

/// Prepares the averaged PI4 decodes of a block: receiver audio, or an I/Q block mixed down as
/// for single decoding (in the unit of the single decodes).
int mon_prepare_pi4_average(const mon_block &b, const mon_modes &m, double period_s,
                            mon_average_attempt *attempt);
