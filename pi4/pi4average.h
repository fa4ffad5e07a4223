// PI4 averaged decoding: the transmissions of a beacon that repeats one message at a fixed
// period, found jointly and their tone powers added before the soft symbols and the Fano
// decoder, for signals too weak to decode one transmission at a time.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/qlbb.h"
#include "pi4/pi4search.h"
#include "pi4/pi4sync.h"

/// Largest sample-rate error of the recording absorbed by the search of the period, ppm.
inline constexpr double PI4_AVERAGE_PPM_MAX = 200.0;

/// The joint sync peak of a set of cycles and how far its chain got; c.start_s is the first
/// cycle's start, c.peak the joint peak, c.snr_db the estimate of their added energies (decoded
/// cycles only, else -99). A peak below the sync floor is not decoded (stage PI4_NO_SYNC).
struct pi4_average_candidate {
    pi4_candidate c;
    int cycles;
    double period_s;              // the period found, rate error included
    std::vector<double> starts_s; // each cycle's start after its own refinement, s
    double sync_z;                // the refined cycles' sync sum over its noise deviation
    double sync_floor;            // the least sync_z decoded in this search
};

/// The signed sync sums of every start and bin of a block, computed once for any number of
/// joint searches (4 bytes per bin and start: about 50 kB per second at the default width).
struct pi4_average_table {
    pi4_sync_grid grid;
    ql_array<float> sums;
};

/// The table of b at carrier_hz +/- tol_hz. 0, or -1 when no transmission fits or memory runs
/// out.
int pi4_average_table_init(const pi4_block &b, double carrier_hz, double tol_hz,
                           pi4_average_table *t);

/// Symbol metrics of single cycles measured by the searches of one table (start lag, bin and
/// sign: the same numbers whenever a later joint peak puts a cycle there again), for one search
/// at a time; cleared when it holds PI4_AVERAGE_MEMO_MAX cycles (about 600 bytes each).
struct pi4_average_memo {
    std::unordered_map<uint64_t, std::array<float, PI4_SYMBOLS>> metrics;
};
inline constexpr size_t PI4_AVERAGE_MEMO_MAX = 16384;

/// The least noise-normalised joint sync sum an averaged decode accepts after `combinations`
/// tries of noise (sets of cycles times periods, starts, bins and signs): the level the largest
/// of them passes rarely enough that averaging adds no more false spots than single decoding.
double pi4_average_sync_floor(double combinations);

/// Joint search of `cycles` (2 or more) transmissions period_s apart, within
/// +/- PI4_AVERAGE_PPM_MAX, the first starting lo_s .. hi_s s from the first sample of the
/// block; every cycle must lie inside the block. The best joint peaks of the periods tried are
/// decoded, highest first, until one gives a callsign or locator message; a peak whose refined
/// cycles stay below the sync floor of the combinations the block allows (every set of its
/// cycles, each searched as this one) is not decoded. 0 with *out set to that peak and its
/// chain (or, when none decodes, the highest one's), or -1 when no set of cycles fits.
int pi4_average_search(const pi4_block &b, const pi4_average_table &t, double period_s, int cycles,
                       double lo_s, double hi_s, pi4_average_memo *memo,
                       pi4_average_candidate *out);

/// The chain of aligned cycles: symbol metrics at starts_s (s from the first sample) and
/// tone0_hz added over the cycles, then the Fano decoder. peak is not set.
pi4_candidate pi4_average_at(const pi4_block &b, const double *starts_s, int cycles,
                             double tone0_hz, int flip);
