// Decoding the repeated frames of an on-off-keyed beacon together: the frames one period
// apart are aligned, their chip energies added, and the sum decoded by the ordinary stages.
#pragma once

#include "pipeline/qlpipe.h"

/// Largest sound-card rate error the alignment absorbs: the period is searched within
/// +/- this fraction.
constexpr double QL_AVERAGE_RATE_ERROR = 200e-6;
/// Most frames one averaged decode combines.
constexpr int QL_AVERAGE_MAX_FRAMES = 64;

/// Decodes `frames` (1 .. QL_AVERAGE_MAX_FRAMES) frames of one beacon, the first starting
/// within the start and end windows of params, each next one period_s later (s at the
/// recorder's nominal rate, a whole frame or more). x, y: audio (y null) or I and Q of count
/// samples at rate. The chip energies of the aligned frames are added before the soft values,
/// the OPERA list decoder, the QUILL LDPC decoder and the deep search, with every acceptance
/// rule of a single frame. Spots sorted by start, dt being the first frame's start; each spot
/// combines all `frames` frames. 0 .. capacity spots, or -1 (bad arguments, a recording too
/// short for the frames, out of memory).
int ql_decode_averaged(const double *x, const double *y, int count, int rate,
                       const ql_params *params, double period_s, int frames, ql_spot *spots,
                       int capacity);

/// Rate errors tried for `frames` frames period_s apart at a chip of chip_s: from
/// -QL_AVERAGE_RATE_ERROR to +QL_AVERAGE_RATE_ERROR in steps that misplace the last frame by
/// at most a quarter chip, 0 first. Writes at most room values and returns their number.
int ql_average_rate_errors(int frames, double period_s, double chip_s, double *out, int room);
