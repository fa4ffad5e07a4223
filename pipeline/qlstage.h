// The steps of the pipeline from samples to spots, for decoders that search a spectrogram of
// their own making on the pipeline's baseband (defined with the pipeline in qlpipe.cpp).
#pragma once

#include "core/qlbb.h"
#include "core/qlsync.h"
#include "pipeline/qlpipe.h"

/// The baseband of a narrow decode: audio (y null) or I/Q (x = I, y = Q) around the carrier
/// of params at the working rate, its first samples blanked where they start with a click.
/// planned receives the parameters the decode runs with (spread cut to the band). 0, or -1.
int ql_decode_baseband(const double *x, const double *y, int count, int rate,
                       const ql_params *params, ql_params *planned, ql_baseband *bb);

/// The chip spectrogram of a baseband for the parameters, with the diagnostic lines; 0, or -1
/// after the "recording too short" line.
int ql_decode_spectrogram(const ql_baseband *bb, const ql_params *p, ql_chipmap *map);

/// The candidate stages the protocol bits select (OPERA, then QUILL-S and QUILL-L after its
/// spots) on map, a spectrogram of bb: candidates and deep hits are searched on map, frames
/// measured through its source, with no spread-mode retry (its wide map would not be folded
/// with map). Spots in the order found, or -1.
int ql_run_stages(const ql_baseband *bb, const ql_chipmap *map, const ql_params *p, ql_spot *spots,
                  int capacity);
