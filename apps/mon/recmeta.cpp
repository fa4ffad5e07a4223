// Recording metadata: the `auxi` chunk of SDR recorders (a binary record of two SYSTEMTIME
// values, start and stop, followed by the 32-bit centre frequency, or an XML text with the
// same facts) and the time patterns recorders put in file names.
#include "apps/mon/recmeta.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Binary auxi layout, little-endian:
//   start SYSTEMTIME  16 bytes: year, month, day of week, day, hour, minute, second, ms (u16)
//   stop SYSTEMTIME   16 bytes
//   centre frequency   u32, Hz (then A/D rate, IF, bandwidth ... not used here)
constexpr size_t AUXI_BINARY_MIN = 36;
// Chunks larger than this are not metadata; a file that claims one is not read further.
constexpr uint32_t AUXI_MAX = 1 << 20;

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

uint32_t le32(const unsigned char *p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
unsigned le16(const unsigned char *p) {
    return p[0] | (unsigned{p[1]} << 8);
}

// ms since 1970 of a valid UTC date and time; -1 when a field is out of range.
int utc_ms(int year, int month, int day, int hour, int minute, int second, int ms, int64_t *out) {
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60 || ms > 999 || hour < 0 || minute < 0 || second < 0 || ms < 0)
        return -1;
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const time_t s = timegm(&t);
    // timegm normalises 31 February into March: such a date is refused.
    tm back{};
    gmtime_r(&s, &back);
    if (back.tm_mday != day) return -1;
    *out = static_cast<int64_t>(s) * 1000 + ms;
    return 0;
}

// n digits at p as a number; -1 when one is not a digit.
int digits(const char *p, int n) {
    int v = 0;
    for (int k = 0; k < n; k++) {
        if (!std::isdigit(static_cast<unsigned char>(p[k]))) return -1;
        v = 10 * v + (p[k] - '0');
    }
    return v;
}

bool digit_at(const std::string &s, long k) {
    return k >= 0 && k < static_cast<long>(s.size()) &&
           std::isdigit(static_cast<unsigned char>(s[static_cast<size_t>(k)]));
}

// A pattern as text: Y M D h m s for digits, any other character literal; "y" is a two-digit
// year of this century.
struct name_pattern {
    const char *shape;
    bool two_digit_year;
};

constexpr name_pattern PATTERNS[] = {
    {"YYYY-MM-DDThhmmssZ", false},
    {"YYYYMMDDThhmmssZ", false},
    {"YYYYMMDD_hhmmss", false},
    {"YYMMDD_hhmm", true},
};

// Matches the pattern at position k of name; 0 with the time.
int match_at(const std::string &name, size_t k, const name_pattern &pat, int64_t *ms) {
    const size_t len = std::strlen(pat.shape);
    if (k + len > name.size()) return -1;
    int f[6] = {0, 0, 0, 0, 0, 0}; // year month day hour minute second
    const char *fields = "YMDhms";
    for (size_t i = 0; i < len; i++) {
        const char c = pat.shape[i];
        const char *slot = std::strchr(fields, c);
        if (!slot) {
            if (name[k + i] != c) return -1;
            continue;
        }
        const int d = digits(&name[k + i], 1);
        if (d < 0) return -1;
        f[slot - fields] = 10 * f[slot - fields] + d;
    }
    if (digit_at(name, static_cast<long>(k) - 1) || digit_at(name, static_cast<long>(k + len)))
        return -1;
    const int year = pat.two_digit_year ? 2000 + f[0] : f[0];
    return utc_ms(year, f[1], f[2], f[3], f[4], f[5], 0, ms);
}

// Value of attribute `key="..."` in an XML text; empty when absent.
std::string xml_attribute(const std::string &xml, const char *key) {
    const std::string needle = std::string(key) + "=\"";
    size_t at = 0;
    while ((at = xml.find(needle, at)) != std::string::npos) {
        const bool whole = at == 0 || !std::isalnum(static_cast<unsigned char>(xml[at - 1]));
        at += needle.size();
        if (!whole) continue;
        const size_t end = xml.find('"', at);
        if (end == std::string::npos) return "";
        return xml.substr(at, end - at);
    }
    return "";
}

// "DD-MM-YYYY HH:MM:SS" or "YYYY-MM-DD[T ]HH:MM:SS[Z]", UTC.
int parse_xml_time(const std::string &t, int64_t *ms) {
    int a, b, c, h, m, s;
    char sep;
    if (std::sscanf(t.c_str(), "%d-%d-%d%c%d:%d:%d", &a, &b, &c, &sep, &h, &m, &s) != 7) return -1;
    if (sep != ' ' && sep != 'T') return -1;
    if (a > 31) return utc_ms(a, b, c, h, m, s, 0, ms);
    return utc_ms(c, b, a, h, m, s, 0, ms);
}

void read_xml(const std::string &xml, rec_meta *meta) {
    int64_t ms;
    const std::string when = xml_attribute(xml, "CurrentTimeUTC");
    if (!when.empty() && parse_xml_time(when, &ms) == 0) {
        meta->time_known = true;
        meta->start_ms = ms;
        meta->time_from = "auxi";
    }
    const std::string centre = xml_attribute(xml, "RadioCenterFreq");
    if (!centre.empty()) {
        char *end = nullptr;
        const double hz = std::strtod(centre.c_str(), &end);
        if (end != centre.c_str() && hz > 0) {
            meta->center_known = true;
            meta->center_hz = hz;
        }
    }
}

void read_binary(const unsigned char *p, size_t n, rec_meta *meta) {
    if (n < AUXI_BINARY_MIN) return;
    int64_t ms;
    if (utc_ms(static_cast<int>(le16(p)), static_cast<int>(le16(p + 2)),
               static_cast<int>(le16(p + 6)), static_cast<int>(le16(p + 8)),
               static_cast<int>(le16(p + 10)), static_cast<int>(le16(p + 12)),
               static_cast<int>(le16(p + 14)), &ms) == 0) {
        meta->time_known = true;
        meta->start_ms = ms;
        meta->time_from = "auxi";
    }
    const uint32_t centre = le32(p + 32);
    if (centre > 0) {
        meta->center_known = true;
        meta->center_hz = centre;
    }
}

} // namespace

int rec_time_from_name(const std::string &path, int64_t *ms) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const name_pattern &pat : PATTERNS)
        for (size_t k = 0; k < name.size(); k++)
            if (match_at(name, k, pat, ms) == 0) return 0;
    return -1;
}

int rec_read_auxi(const std::string &path, rec_meta *meta) {
    std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) return -1;
    unsigned char head[12];
    if (std::fread(head, 1, 12, f.get()) != 12) return -1;
    if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return -1;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, f.get()) == 8) {
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "auxi", 4) == 0) {
            if (size > AUXI_MAX) return -1;
            std::vector<unsigned char> body(size);
            if (std::fread(body.data(), 1, size, f.get()) != size) return -1;
            size_t lead = 0;
            while (lead < body.size() && std::isspace(body[lead])) lead++;
            if (lead < body.size() && body[lead] == '<')
                read_xml(std::string(body.begin(), body.end()), meta);
            else
                read_binary(body.data(), body.size(), meta);
            return 0;
        }
        // The data chunk of a stream or an RF64 file has no usable size here: stop.
        if (std::memcmp(chunk, "data", 4) == 0 && (size == 0 || size == 0xFFFFFFFFu)) return -1;
        if (fseeko(f.get(), static_cast<off_t>(size) + (size & 1), SEEK_CUR) != 0) return -1;
    }
    return -1;
}

rec_meta rec_meta_for(const std::string &path) {
    rec_meta meta;
    rec_read_auxi(path, &meta);
    int64_t ms;
    if (!meta.time_known && rec_time_from_name(path, &ms) == 0) {
        meta.time_known = true;
        meta.start_ms = ms;
        meta.time_from = "name";
    }
    return meta;
}
