// Parsing of the monitor's shared command-line values.
#include "apps/mon/monargs.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pipeline/qlproto.h"

// Leaves out untouched on failure. Leading blanks are accepted, as strtod skips them.
bool mon_number(const char *text, double *out) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // Rejects empty text, anything left over as in "12x", and infinities, which include an
    // overflow such as "1e999".
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool mon_parse_modes(const char *text, int32_t *bits, std::string *bad) {
    struct word {
        const char *name;
        int32_t bits;
    };
    static const word WORDS[] = {
        {"opera", QL_PROTO_OPERA}, {"quill", QL_PROTO_QUILL_S | QL_PROTO_QUILL_L},
        {"qls", QL_PROTO_QUILL_S}, {"qll", QL_PROTO_QUILL_L},
        {"pi4", QL_PROTO_PI4},     {"all", 15}};
    *bits = 0;
    std::string list(text);
    size_t at = 0;
    // The end position itself is included, so the empty word after a trailing comma is seen and
    // refused, as is an empty list.
    while (at <= list.size()) {
        const size_t comma = list.find(',', at);
        const std::string w =
            list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        int32_t b = 0;
        // Words are compared whole without trimming blanks: "opera, pi4" fails with " pi4" as the
        // bad word.
        for (const word &x : WORDS)
            if (strcasecmp(w.c_str(), x.name) == 0) b = x.bits;
        if (b == 0) {
            *bad = w;
            return false;
        }
        *bits |= b;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

bool mon_parse_submode(const char *text, double *mode) {
    const char *v = strncasecmp(text, "op", 2) == 0 ? text + 2 : text;
    static const double MODES[] = {1, 2, 4, 8, 16, 32};
    // Compared as text before any number is read, since "05" would parse as 5.
    if (std::strcmp(v, "05") == 0 || std::strcmp(v, "0.5") == 0) {
        *mode = 0.5;
        return true;
    }
    double m;
    // Compared by value, so "op4" and "4.0" both give 4.
    if (mon_number(v, &m))
        for (double x : MODES)
            if (m == x) {
                *mode = m;
                return true;
            }
    return false;
}
