// One spot record, many sinks: each batch of spots goes to the spot log first (committed),
// then to the JSON Lines file, then to standard output, so that a printed line is always in
// the other outputs; a frame already emitted (two overlapping windows) is dropped once here.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "apps/mon/dbsink.h"
#include "apps/mon/monspot.h"

struct mon_outputs {
    bool text = true;     // lines on standard output
    FILE *json = nullptr; // JSON Lines, or null
    bool json_owned = false;
    std::string json_path;
    bool db_on = false;
    db_sink db;
    std::deque<mon_spot> recent; // spots already emitted, for the same-frame rule
    long emitted = 0;
    bool failed = false;           // an output could not be written; reported once
    bool waterfall_failed = false; // a waterfall image could not be written (reported there)
};

/// Opens the outputs asked for ("-" for JSON on standard output). 0, or -1 after a message.
int mon_outputs_open(mon_outputs *o, const char *json_path, const char *db_path);
/// Emits the new spots of a batch in order. Returns how many were new, or -1 after a message
/// when an output could not be written (nothing later in the batch is printed).
int mon_emit(mon_outputs *o, const std::vector<mon_spot> &spots);
/// Flushes and closes every output. 0, or -1 after a message.
int mon_outputs_close(mon_outputs *o);
/// True when b is the same frame as a: same mode, sub-mode, callsign and station, starts
/// within half a frame (or, without a time, the same source and offset).
bool mon_same_frame(const mon_spot &a, const mon_spot &b);
