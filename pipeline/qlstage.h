// The pipeline between the spectrogram and the spots, for decoders that search a spectrogram of
// their own making (defined with the pipeline in qlpipe.cpp).
#pragma once

#include "core/qlsync.h"
#include "pipeline/qlpipe.h"

/// The candidate stages the protocol bits select (OPERA, then QUILL-S and QUILL-L after its
/// spots) on map, a spectrogram of bb: candidates and deep hits are searched on map, frames
/// measured through its source. Spots in the order found, or -1.
int ql_run_stages(const ql_baseband *bb, const ql_chipmap *map, const ql_params *p, ql_spot *spots,
                  int capacity);

/// What a decode does with the spectrogram of its baseband: writes at most capacity spots and
/// returns their number, or -1. p: the parameters the decode runs with.
typedef int (*ql_map_fn)(const ql_baseband *bb, const ql_chipmap *map, const ql_params *p,
                         void *ctx, ql_spot *spots, int capacity);

/// ql_decode_real (y null) or ql_decode_iq (x = I, y = Q) with fn in place of the stages (null:
/// the stages); spots sorted by start.
int ql_decode_map(const double *x, const double *y, int count, int rate, const ql_params *params,
                  ql_map_fn fn, void *ctx, ql_spot *spots, int capacity);
