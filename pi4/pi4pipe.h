/* PI4 decoder for host programs: every PI4 transmission in a block of audio whose start
 * lies in the allowed window, found through a stack of time windows split around each
 * decoded transmission. Plain C, usable from C and foreign-function interfaces. */
#pragma once

#include "pipeline/qlpipe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* samples: count audio samples at rate Hz (any rate, resampled to 12000 Hz). Reads
 * pi4_freq_hz, pi4_tol_hz, the start and end windows (s from the first sample) and diag of
 * params. Fills at most capacity rows in the order found (the best-correlating transmission
 * first, then those before it, then those after it); returns their number, or -1 when the
 * arguments are unusable or memory runs out. */
int ql_pi4_decode(const double *samples, int count, int rate, const ql_params *params,
                  ql_spot *spots, int capacity);

/* Length of one PI4 transmission, s. */
double ql_pi4_duration(void);

#ifdef __cplusplus
}
#endif
