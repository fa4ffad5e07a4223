// Pooling of the wideband route's tiles and of an averaged decode's rate errors into one spot array
// (defined with the pipeline in qlpipe.cpp; declared here for the pipeline's own tests).
#pragma once

#include "pipeline/qlpipe.h"

/// Adds the n_tile spots of one tile to the pool of *n_pool spots (room for capacity),
/// keeping one spot per callsign within half_frame s of start.
void pool_tile(const ql_spot *tile, int n_tile, double half_frame, ql_spot *pool, int *n_pool,
               int capacity);

/// Adds the n_run spots of one rate error of an averaged decode to the pool as pool_tile does,
/// first keeping only the stronger of two spots of different callsigns at one frame's place (the
/// same carrier within a chip's bandwidth, chip_s the chip length, frames overlapping by more
/// than half); diag prints a line for each spot dropped so.
void pool_rate_run(const ql_spot *run, int n_run, double chip_s, double half_frame, ql_spot *pool,
                   int *n_pool, int capacity, bool diag);
