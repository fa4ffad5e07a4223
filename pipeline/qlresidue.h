// Decode, subtract, search again: each decoded on-off-keyed frame is rebuilt from its spot and
// taken out of a copy of the baseband, and the search runs again on what is left, so that a
// weaker signal hidden beside a stronger one is found like any other.
#pragma once

#include <functional>

#include "core/qlbb.h"
#include "core/qlsync.h"
#include "pipeline/qlpipe.h"

/// On unless the environment says QL_SUBTRACT=off (to compare, or to keep one search).
bool ql_subtract_on();

/// The chip pattern of a spot's frame (OPERA, QUILL-S or QUILL-L by its protocol) from its
/// callsign and locator, into chips (room for QL_MAX_CHIPS); the chip count, or -1 when the
/// spot's protocol is not on-off keyed or its text does not encode.
int ql_spot_chips(const ql_spot *spot, unsigned char *chips);

/// Rebuilds the frame of spot on bb (its chip pattern keyed at the spot's start, carrier and
/// drift, times a complex amplitude fitted by least squares over spans of a few chips and
/// interpolated between them) and subtracts it from bb. chip_s: the chip, s. 0, or -1 when the
/// spot gives no frame to rebuild (nothing is changed).
int ql_subtract_spot(ql_baseband *bb, const ql_spot *spot, double chip_s);

/// The frames taken out of a residue: only near them can its search find anything new.
struct ql_residue_near {
    const ql_spot *spots; // the subtracted ones
    int count;
    double chip_s;
    bool local; // the subtraction changed the map of the residue only near these frames
};

/// A frame of len_s seconds from t with its carrier at freq_hz overlaps a subtracted frame in
/// time and lies within the reach of its subtraction in frequency: 6 chip bandwidths, the 3 of
/// the keyed sidebands a frame spreads over plus the 3 within which a stronger candidate or spot
/// hides its neighbours from the stages.
bool ql_near_subtracted(const ql_residue_near *near, double freq_hz, double t, double len_s);

/// Chip bandwidths around a subtracted carrier within which ql_near_subtracted admits a frame.
inline constexpr double QL_NEAR_BANDWIDTHS = 6.0;
/// Chip bandwidths around a subtracted carrier within which the deep search of a residue can
/// find a hit the search before it did not: the 3 within which a spot hides the hits around it,
/// and one more. Beyond them a subtracted frame's sidebands, where it changes the map only near
/// it, move a known callsign's statistic by a tenth at most.
inline constexpr double QL_DEEP_BANDWIDTHS = 4.0;

/// The starts and carriers (Hz from center_hz) of the frames of len_s seconds that
/// ql_near_subtracted admits, with carriers within `bandwidths` chip bandwidths of a subtracted
/// one (QL_NEAR_BANDWIDTHS for all it admits), each subtracted frame's widened by pad_s and pad_hz
/// on every side, those that overlap in frequency merged into one: out (room for near->count)
/// receives regions that do not overlap; their number.
int ql_near_regions(const ql_residue_near *near, double len_s, double bandwidths, double pad_s,
                    double pad_hz, double center_hz, ql_map_region *out);

/// The samples of bb that ql_subtract_spot changes for spot: first .. last - 1 (clipped to the
/// baseband; first == last when it changes none).
void ql_subtracted_samples(const ql_baseband *bb, const ql_spot *spot, double chip_s,
                           long long *first, long long *last);

/// Searches the residue, after `search` has found spots[0 .. n) on bb: the spots found so far
/// are subtracted from a copy of bb and search(residue, near, out, room) runs on it; its
/// spots follow the others, but for a callsign already spotted within half a frame and a spot
/// at the carrier of a stronger one of the same search whose frame overlaps its own by more
/// than half the shorter.
/// Repeats on the residue of the new spots while a search finds one, a few times at most. The
/// first n spots are left as they are. Returns the new spot count (n when memory runs out).
int ql_search_residue(
    const ql_baseband *bb, const ql_params *p, ql_spot *spots, int n, int capacity,
    const std::function<int(const ql_baseband *, const ql_residue_near &, ql_spot *, int)> &search);
