// JSON Lines record of a spot, built with the JSON library so that every decoded text is
// escaped and every number typed.
#include "apps/mon/jsonsink.h"

#include <nlohmann/json.hpp>

std::string json_line(const mon_spot &s) {
    nlohmann::ordered_json j;
    j["time"] = s.time_known ? nlohmann::ordered_json(mon_time_text(s.start_ms, true)) : nullptr;
    j["mode"] = s.mode;
    j["submode"] = s.sub;
    j["call"] = s.call;
    j["locator"] = s.locator;
    j["snr_db"] = s.snr_db;
    j["dt_s"] = s.dt_s;
    j["audio_hz"] = s.audio_hz;
    j["rf_hz"] = std::isfinite(s.rf_hz) ? nlohmann::ordered_json(s.rf_hz) : nullptr;
    j["drift_hz_s"] = s.drift_hz_s;
    j["deep"] = s.deep;
    j["cycles"] = s.cycles;
    j["source"] = s.source;
    j["offset_s"] = s.offset_s;
    j["station"] = s.station.empty() ? nullptr : nlohmann::ordered_json(s.station);
    // Replacement instead of an exception for a text that is not UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
