// Live mode: a never-ending stream of samples, the last minutes kept in memory, decoded at
// fixed points of the UTC clock that the sample count keeps once the stream has started.
#pragma once

#include <cstdio>

#include "apps/mon/monemit.h"
#include "apps/mon/monrun.h"

enum mon_format { MON_S16LE, MON_F32LE, MON_WAV };

/// Reads in until end of stream or mon_stop. rate: samples per second of the raw formats
/// (a WAV header gives its own). Returns 0, or -1 after a message when the stream or an
/// output failed.
int mon_run_live(FILE *in, int rate, mon_format format, const mon_settings &s, mon_outputs *o);

/// Length of the window of the on-off-keyed decodes, s: a whole frame of the longest mode
/// selected and the 15 s between decodes, in whole periods, at least 60 s.
double mon_ook_window(const mon_modes &m);
