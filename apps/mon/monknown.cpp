// Known callsigns: tokens of a list or file, upper-cased, kept as deep-search records where
// OPERA can encode them and as texts for the known-only filter.
#include "apps/mon/monknown.h"

#include "core/qlcalllist.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr size_t MAX_KNOWN = 256;
// One less than the 12 characters of a name, which leaves room for the terminating zero.
constexpr size_t CALL_MAX = 11;

// A full list is an error and ends the parsing; an overlong token just draws a message and is
// skipped with 0.
int add_token(const std::string &token, mon_modes *m) {
    if (m->names.size() >= MAX_KNOWN) {
        std::fprintf(stderr, "qlmon: too many known callsigns (max %zu)\n", MAX_KNOWN);
        return -1;
    }
    if (token.size() > CALL_MAX) {
        std::fprintf(stderr, "qlmon: '%s' is not a callsign, ignored\n", token.c_str());
        return 0;
    }
    // Zero-filled, so the copied text is terminated.
    std::array<char, 12> name{};
    std::memcpy(name.data(), token.c_str(), token.size());
    m->names.push_back(name);
    qlc_known rec;
    // A callsign that gives no record stays in names alone, so the two lists can differ in length
    // and their indexes do not correspond.
    if (qlc_known_init(token.c_str(), &rec) == 0) m->known.push_back(rec);
    return 0;
}

} // namespace

// Tokens are added to what m already holds, and those added before a failure remain.
int mon_add_known(const char *text, mon_modes *m) {
    size_t len = 0;
    for (const char *p = text; (p = ql_next_call_token(p, QL_CALL_SEPARATORS, true, &len));
         p += len) {
        std::string token(p, len);
        // toupper is undefined for negative values, which a plain char can have.
        for (char &c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (add_token(token, m) != 0) return -1;
    }
    return 0;
}

int mon_add_known_file(const char *path, mon_modes *m) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "qlmon: cannot read the callsign file '%s': %s\n", path,
                     std::strerror(errno));
        return -1;
    }
    std::stringstream text;
    text << in.rdbuf();
    return mon_add_known(text.str().c_str(), m);
}
