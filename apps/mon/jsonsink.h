// JSON Lines output: one object per spot with typed fields.
#pragma once

#include <string>

#include "apps/mon/monspot.h"

/// One JSON object, no newline: time (ISO 8601 UTC or null), mode, submode, call, locator,
/// snr_db, dt_s, audio_hz, rf_hz (null when unknown), drift_hz_s, deep, source, offset_s,
/// station (null when none).
std::string json_line(const mon_spot &s);
