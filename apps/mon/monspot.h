// The monitor's spot record: one decoded frame of any mode with its UTC time and radio
// frequency, built once and handed to every output.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

struct mon_spot {
    bool time_known;  // false: no clock, metadata, name pattern or --start applied
    int64_t start_ms; // frame start, ms since 1970-01-01 UTC (when time_known)
    std::string mode; // "OPERA", "QUILL" or "PI4"
    std::string sub;  // OPERA sub-mode ("05", "1" ...), QUILL "S" or "L", PI4 empty
    std::string call;
    std::string locator; // empty if none
    double snr_db;
    double dt_s;     // frame start, s from the start of the decoded window
    double audio_hz; // carrier; I/Q: offset from the capture centre
    double rf_hz;    // NaN when unknown
    double drift_hz_s;
    bool deep;           // found by the known-callsign deep search
    double frame_s;      // length of the frame, s
    std::string source;  // file name, or "stdin"
    double offset_s;     // frame start, s from the start of the source
    std::string station; // empty if none
    int cycles = 1;      // transmissions combined: 1 alone, 2 or more when found by averaging
};

/// UTC text of a time in ms to the nearest second: "2026-12-21 03:40:01", or with iso
/// "2026-12-21T03:40:01Z".
std::string mon_time_text(int64_t ms, bool iso);
/// ms since 1970 of a UTC time "YYYY-MM-DDTHH:MM:SSZ"; false when the text is not one.
bool mon_parse_utc(const char *text, int64_t *ms);
