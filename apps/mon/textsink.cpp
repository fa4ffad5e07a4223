// The spot line for people and scripts: UTC date and time, mode and sub-mode, SNR, DT,
// audio and radio frequency, message, the deep-search star and an averaged spot's cycles.
#include "apps/mon/textsink.h"

std::string text_line(const mon_spot &s) {
    const std::string when = s.time_known ? mon_time_text(s.start_ms, false) : "time unknown";
    char rf[32] = "-";
    if (std::isfinite(s.rf_hz)) std::snprintf(rf, sizeof rf, "%.0f", s.rf_hz);
    char averaged[16] = "";
    if (s.cycles > 1) std::snprintf(averaged, sizeof averaged, " ~%d", s.cycles);
    char line[256];
    std::snprintf(line, sizeof line, "%-19s %-5s %-2s %4.0f %5.1f %7.1f %11s : %s%s%s%s%s",
                  when.c_str(), s.mode.c_str(), s.sub.c_str(), s.snr_db, s.dt_s, s.audio_hz, rf,
                  s.call.c_str(), s.locator.empty() ? "" : " ", s.locator.c_str(),
                  s.deep ? " *" : "", averaged);
    return line;
}
