// UTC text of spot times, to the nearest second, shared by the outputs, and its reading.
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

bool mon_parse_utc(const char *text, int64_t *ms) {
    tm t{};
    char z = 0, rest = 0;
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &z, &rest) != 7 ||
        z != 'Z')
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    *ms = static_cast<int64_t>(timegm(&t)) * 1000;
    return true;
}
