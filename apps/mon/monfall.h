// Waterfalls of the monitor's decodes: the band the selected modes search, a time resolution
// that shows their chips, the spots of the block boxed, one PNG per recording or live window.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "apps/mon/fallgrid.h"
#include "apps/mon/mondecode.h"
#include "apps/mon/monrun.h"

/// Transform length for the modes of `protocols`: half the shortest chip or symbol, s.
double mon_fall_window_s(const mon_modes &m, int32_t protocols);
/// Band the modes of `protocols` search with a margin, Hz in the input's scale.
void mon_fall_band(const mon_modes &m, int32_t protocols, bool iq, double *lo_hz, double *hi_hz);
/// The grid the waterfall of the block shows for the modes of `protocols`. 0, or -1 when the
/// block is too short or memory runs out.
int mon_fall_grid(const mon_block &b, const mon_modes &m, int32_t protocols, fall_grid *g);
/// Draws the block (I/Q when b.y is set) and its placed spots into path. 0, or -1 after a
/// message on standard error.
int mon_fall_write(const std::string &path, const mon_block &b, const mon_settings &s,
                   int32_t protocols, const mon_origin &o, const std::vector<mon_spot> &spots);
/// The spots already emitted (recent, placed in their sources) of the modes of `protocols`
/// whose frames overlap the window of window_s s at o, with dt_s from the window's start: a
/// live window's image boxes the frames that earlier windows reported too.
std::vector<mon_spot> mon_fall_window_spots(const std::deque<mon_spot> &recent, const mon_origin &o,
                                            double window_s, int32_t protocols);
/// Creates the folder of the images (and its parents). 0, or -1 after a message.
int mon_fall_make_dir(const std::string &dir);
/// dir/NAME.png for the recording dir/.../NAME.wav.
std::string mon_fall_path_for(const std::string &dir, const std::string &recording);
/// dir/YYYYMMDD_HHMMSSZ_LANE.png for a live window ending at end_ms UTC, LANE "ook" for the
/// on-off-keyed modes and "pi4".
std::string mon_fall_path_live(const std::string &dir, int64_t end_ms, int32_t protocols);
