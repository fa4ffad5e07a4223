/* PI4 decoder for host programs: every PI4 transmission in a block of audio whose start
 * lies in the allowed window, found through a stack of time windows split around each
 * decoded transmission. Plain C, usable from C and foreign-function interfaces. */
#pragma once

#include "pipeline/qlpipe.h"

/* Most cycles one averaged decode combines. */
#define PI4_AVERAGE_CYCLES_MAX 60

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

/* Averaged decoding of a beacon that repeats its message every period_s seconds (any value
 * above 0; a sample-rate error of up to 200 ppm is absorbed): cycles transmissions (2 to
 * PI4_AVERAGE_CYCLES_MAX) are found jointly, the first starting between start_min (at least 0)
 * and start_max (negative: one period after start_min) s from the first sample, and their tone
 * powers added before decoding. Reads pi4_freq_hz, pi4_tol_hz, start_min, start_max and diag of
 * params. Only a callsign or locator message is reported, and only when the cycles' joint sync
 * stands above the level noise reaches over the combinations that averaging the block can try
 * (every set of its cycles one period apart, the periods, starts and bins of a search): at
 * most one row, its dt the last cycle's start, its chips the symbols combined (146 per
 * cycle). Returns the number of rows (0 or 1), or -1 when the arguments are unusable or memory
 * runs out. */
int ql_pi4_decode_average(const double *samples, int count, int rate, const ql_params *params,
                          double period_s, int cycles, ql_spot *spots, int capacity);

/* The same for many attempts over one block: open prepares the block once (samples at any
 * rate, copied; pi4_freq_hz, pi4_tol_hz and diag read from params) and returns a handle, or
 * null when the arguments are unusable or memory runs out; each decode is one
 * ql_pi4_decode_average of the block with its own period, cycles and start window, with the
 * same results; close releases the handle (null is allowed). A handle is used by one thread at
 * a time. */
typedef struct ql_pi4_average ql_pi4_average;
ql_pi4_average *ql_pi4_average_open(const double *samples, int count, int rate,
                                    const ql_params *params);
int ql_pi4_average_decode(ql_pi4_average *h, double period_s, int cycles, double start_min,
                          double start_max, ql_spot *spots, int capacity);
void ql_pi4_average_close(ql_pi4_average *h);

/* Length of one PI4 transmission, s. */
double ql_pi4_duration(void);

#ifdef __cplusplus
}
#endif
