// Short-time power spectrum of a block of samples over one band, the grid a waterfall image
// is drawn from: frames in time, bins in frequency, in dB.
#pragma once

#include <vector>

#include "apps/mon/mondecode.h"

struct fall_grid {
    std::vector<float> db; // frames x bins, db[frame * bins + bin]
    int frames = 0;
    int bins = 0;
    double hop_s = 0;    // time between frame starts
    double window_s = 0; // length of one transform
    double lo_hz = 0;    // lower edge of bin 0 in the input's scale (I/Q: offset from the centre)
    double bin_hz = 0;   // width of a bin
};

/// Grid of the block between lo_hz and hi_hz (input scale) with transforms of window_s s
/// (Hann window, half overlap; fewer frames, not longer ones, once a block would give more
/// than max_frames, at least 2). Bins are merged by their peak so that at most max_bins remain.
/// 0, or -1 when the block is shorter than one window or memory runs out.
int fall_compute(const mon_block &b, double window_s, double lo_hz, double hi_hz, int max_frames,
                 int max_bins, fall_grid *out);
