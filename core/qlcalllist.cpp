// Splitting of a known-callsign list into tokens: separators, and optionally '#' comments
// running to the end of their line.
#include "core/qlcalllist.h"

#include <cstring>

namespace {

bool ends_token(char c, const char *separators, bool comments) {
    return c == '\0' || std::strchr(separators, c) != nullptr || (comments && c == '#');
}

} // namespace

const char *ql_next_call_token(const char *text, const char *separators, bool comments,
                               size_t *len) {
    const char *p = text;
    for (;;) {
        if (comments && *p == '#') {
            while (*p && *p != '\n') p++;
            continue;
        }
        if (*p == '\0') return nullptr;
        if (!std::strchr(separators, *p)) break;
        p++;
    }
    const char *end = p;
    while (!ends_token(*end, separators, comments)) end++;
    *len = static_cast<size_t>(end - p);
    return p;
}
