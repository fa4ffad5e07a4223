// Settings shared by the monitor's runs (archive, watch, live) and the step that turns the
// spots of one decoded block into placed spots: UTC time, radio frequency, source.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/mon/mondecode.h"
#include "apps/mon/monspot.h"

struct mon_settings {
    mon_modes modes;
    bool iq = false;          // recordings are I/Q captures
    double dial_hz = NAN;     // receiver dial (audio), NaN when not given
    bool lsb = false;         // lower sideband: RF = dial - audio frequency
    double center_hz = NAN;   // I/Q capture centre when the recording does not say
    bool start_known = false; // --start: time of the first sample where nothing else says
    int64_t start_ms = 0;
    std::string station;
    int average = 1;           // --average: most cycles combined when one alone gives no spot
    int jobs = 1;              // files decoded in parallel
    bool progress = false;     // progress line on standard error
    std::string waterfall_dir; // a PNG per recording or live window there; empty: none
};

/// Where one block's samples sit: its source, the UTC time of its first sample and the
/// capture centre, when known, and the block's offset in the source.
struct mon_origin {
    std::string source;
    bool time_known = false;
    int64_t start_ms = 0;
    bool center_known = false;
    double center_hz = 0;
    double offset_s = 0;
};

/// Fills time, radio frequency, source, offset and station of spots decoded from a block.
void mon_place(const mon_settings &s, const mon_origin &o, std::vector<mon_spot> *spots);

/// Set by the signal handler: the run finishes the decode in hand, flushes and stops.
extern volatile std::sig_atomic_t mon_stop;
