// PI4 averaged decoding: the transmissions of a beacon that repeats one message at a fixed
// period, found jointly and their tone powers added before the soft symbols and the Fano
// decoder, for signals too weak to decode one transmission at a time.
#pragma once

#include <vector>

#include "pi4/pi4search.h"

/// Largest sample-rate error of the recording absorbed by the search of the period, ppm.
inline constexpr double PI4_AVERAGE_PPM_MAX = 200.0;

/// The joint sync peak of a set of cycles and how far its chain got; c.start_s is the first
/// cycle's start, c.peak the joint peak, c.snr_db the mean of the cycles' estimates.
struct pi4_average_candidate {
    pi4_candidate c;
    int cycles;
    double period_s;              // the period found, rate error included
    std::vector<double> starts_s; // each cycle's start after its own refinement, s
};

/// Joint search of `cycles` (2 or more) transmissions period_s apart, within
/// +/- PI4_AVERAGE_PPM_MAX, at carrier_hz +/- tol_hz, the first starting lo_s .. hi_s s from
/// the first sample of the block; every cycle must lie inside the block. 0 with *out set to
/// the best joint peak and its chain, or -1 when no set of cycles fits or memory runs out.
int pi4_average_search(const pi4_block &b, double carrier_hz, double tol_hz, double period_s,
                       int cycles, double lo_s, double hi_s, pi4_average_candidate *out);

/// The chain of aligned cycles: symbol metrics at starts_s (s from the first sample) and
/// tone0_hz added over the cycles, then the Fano decoder. peak is not set.
pi4_candidate pi4_average_at(const pi4_block &b, const double *starts_s, int cycles,
                             double tone0_hz, int flip);
