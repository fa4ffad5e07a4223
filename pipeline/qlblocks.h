// Decoding a recording of any length with a working set bounded by the block length: the
// recording is read and decoded in overlapping blocks and the spots of the overlaps merged
// once; a recording that fits in one block is decoded whole, exactly as the buffer decode.
#pragma once

#include <cstdint>
#include <functional>

#include "pipeline/qlpipe.h"

/// Reads samples first .. first + n - 1 into x (audio, or I) and y (Q; null for audio).
/// 0, or -1 after its own message.
using ql_block_reader = std::function<int(int64_t first, int n, double *x, double *y)>;

/// A recording the block driver reads on demand.
struct ql_source {
    int count = 0; // samples (per channel)
    int rate = 0;  // Hz
    bool iq = false;
    ql_block_reader read;
};

/// The decode each block gets: around freq_hz, or a scan of the band first (wide).
struct ql_route {
    bool wide = false;
    double threshold = 6.0; // scan sigmas
    int scan_limit = 40;    // most frequencies decoded per block
};

/// Where the blocks of a recording lie: block b starts at b * step and holds `length` samples
/// (the last one the rest of the recording); consecutive blocks share `overlap` samples.
struct ql_block_layout {
    int count;      // blocks
    int64_t step;   // samples
    int64_t length; // samples
    int64_t overlap;
};

/// Block length asked for in the environment (QL_BLOCK_SECONDS, s): 0 decodes every recording
/// whole; a positive length is used as given, raised to at least two overlaps; unset or not a
/// number gives -1, the default length.
double ql_block_seconds();

/// Layout of count samples at rate for a block length (s, as ql_block_seconds gives it): the
/// overlap holds the longest frame the protocols search plus a margin of chips on both sides
/// of each block's own start window, so that every frame lies whole in some block.
ql_block_layout ql_plan_blocks(int count, int rate, const ql_params *params, double block_s);

/// Decodes the source: spots sorted by start, s from the recording start; -1 when a block
/// could not be decoded, with *read_failed set when it could not be read.
int ql_decode_blocks(const ql_source &src, const ql_params *params, const ql_route &route,
                     double block_s, ql_spot *spots, int capacity, bool *read_failed);
