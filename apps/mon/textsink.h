// The spot line for people and scripts: one format for every mode.
#pragma once

#include <cstdio>
#include <string>

#include "apps/mon/monspot.h"

/// "YYYY-MM-DD HH:MM:SS MODE SUB SNR DT AUDIO RF : CALL [LOCATOR] [*]"; "time unknown" in
/// place of the date and time, "-" for an unknown radio frequency.
std::string text_line(const mon_spot &s);
