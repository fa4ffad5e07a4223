// UTC text of spot times, to the nearest second, shared by the outputs.
#include "apps/mon/monspot.h"

#include <cstdio>
#include <ctime>

std::string mon_time_text(int64_t ms, bool iso) {
    // Nearest whole second, rounding down for negative times too.
    const int64_t r = ms + 500;
    const int64_t s = r >= 0 ? r / 1000 : -((-r + 999) / 1000);
    const time_t t = static_cast<time_t>(s);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(
        text, sizeof text, iso ? "%04d-%02d-%02dT%02d:%02d:%02dZ" : "%04d-%02d-%02d %02d:%02d:%02d",
        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}
