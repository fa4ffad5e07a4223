// The setting shared by every decoder's spread-mode retry of a failed decode: on unless the
// environment says QL_SPREAD_RETRY=off (to compare, or to keep a decode to the clean carrier).
#pragma once

#include <cstdlib>
#include <cstring>

inline bool ql_spread_retry_on() {
    const char *v = std::getenv("QL_SPREAD_RETRY");
    return !(v && std::strcmp(v, "off") == 0);
}
