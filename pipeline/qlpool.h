// Pooling of the wideband route's tiles into one spot array (defined with the pipeline in
// qlpipe.cpp; declared here for the pipeline's own tests).
#pragma once

#include "pipeline/qlpipe.h"

/// Adds the n_tile spots of one tile to the pool of *n_pool spots (room for capacity),
/// keeping one spot per callsign within half_frame s of start.
void pool_tile(const ql_spot *tile, int n_tile, double half_frame, ql_spot *pool, int *n_pool,
               int capacity);
