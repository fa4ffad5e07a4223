// Known-callsign deep search: one matched filter per listed callsign over the chip
// spectrogram, a threshold from the accepted false alarms per run, and the fine fit of
// each hit on the baseband.
#pragma once

#include <cstdint>

#include "core/qlsync.h"
#include "opera/qlcenc.h"

/// One known callsign with its OPERA chip pattern and signature (filled once, then read).
struct qlc_known {
    char field[7];               // normalised six-character callsign field
    char text[7];                // the callsign without spaces
    uint8_t chips[QLC_CHIPS];    // 1 = ON
    int8_t signature[QLC_PAIRS]; // +1: second chip of the pair ON, -1: first chip ON
};

struct qlc_hit {
    int known_idx;
    int pos;   // start position of chip 0 (may be negative)
    int bin;   // map bin
    double t;  // s
    double df; // Hz from the baseband centre
    double z;  // matched-filter statistic
};

/// 0, or -1 when the text cannot be encoded (the record is then zero-filled).
int qlc_known_init(const char *text, qlc_known *record);
double qlc_deep_threshold(double trials, double false_alarms);
int qlc_deep_search(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                    double t_max, double tol_hz, double edge_frac, double false_alarms,
                    int max_hits, qlc_hit *hits, double *threshold_out);
/// As qlc_deep_search, over the starts and carriers of the regions only (which should not
/// overlap; null: the whole window), with the threshold of the whole window: the hits of a map
/// that changed in those regions alone.
int qlc_deep_search_in(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                       double t_max, double tol_hz, double edge_frac, double false_alarms,
                       const ql_map_region *regions, int n_regions, int max_hits, qlc_hit *hits,
                       double *threshold_out);
/// As qlc_deep_search (the same threshold), for a map that changes little from one start or bin
/// to the next (a spread-mode map): its cells are screened on a coarser grid and the full grid is
/// searched around each cell that comes near the threshold.
int qlc_deep_search_smooth(const ql_chipmap *map, const qlc_known *known, int n_known, double t_min,
                           double t_max, double tol_hz, double edge_frac, double false_alarms,
                           int max_hits, qlc_hit *hits, double *threshold_out);
int qlc_deep_refine(const ql_baseband *bb, const ql_chipmap *map, const qlc_known *known,
                    const qlc_hit *hit, double max_drift, double edge_frac, ql_fit *fit_out);
void try_deep(const ql_baseband *bb, const ql_chipmap *map, const qlc_known *known, int start,
              double f0, double drift, int min_chips, ql_fit *best);
int cmp_hit(const qlc_hit &a, const qlc_hit &b); // larger z first, NaN last
