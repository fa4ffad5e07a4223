// Start time and centre frequency of a recording from what the recording says about itself:
// an `auxi` chunk (binary SYSTEMTIME record or its XML variant), else a time in the file name.
#pragma once

#include <cstdint>
#include <string>

struct rec_meta {
    bool time_known = false;
    int64_t start_ms = 0; // first sample, ms since 1970-01-01 UTC
    bool center_known = false;
    double center_hz = 0;           // capture centre (I/Q) frequency, Hz
    const char *time_from = "none"; // "auxi", "name"
};

/// Start time in a file name: YYYYMMDD_HHMMSS with an optional Z, ISO 8601 basic
/// YYYYMMDDTHHMMSSZ (also with dashes in the date), or YYMMDD_HHMM; the digits may not run
/// on into other digits. 0 with *ms set, -1 when no valid date and time is found.
int rec_time_from_name(const std::string &name, int64_t *ms);
/// Reads the `auxi` chunk of a RIFF/RF64 file into meta. 0 when one was read, -1 otherwise.
int rec_read_auxi(const std::string &path, rec_meta *meta);
/// The auxi chunk where it gives a field, else the file name for the time.
rec_meta rec_meta_for(const std::string &path);
