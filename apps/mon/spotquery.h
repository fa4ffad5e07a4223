// Read-only queries of the spot log for the live page: the recent spots and the counts per
// mode and per hour, as JSON text; the log is opened read-only for each query.
#pragma once

#include <cstdint>
#include <string>

struct spot_query {
    bool since_known = false; // false: every spot, those without a time last
    int64_t since_ms = 0;     // only spots starting at or after this UTC time, ms since 1970
    int limit = 100;          // at most this many, newest first
};

/// Largest limit a query may ask for.
constexpr int SPOT_QUERY_MAX = 1000;

/// Reads a time given to the page: ISO 8601 UTC ("2026-12-21T12:00:00Z") or ms since 1970.
bool spot_parse_since(const std::string &text, int64_t *ms);
/// JSON array of spot objects (the fields of the JSON Lines output). 0, or -1 with a reason.
int spot_query_json(const std::string &db_path, const spot_query &q, std::string *json,
                    std::string *error);
/// {"total": N, "modes": [{"mode", "count"}...], "hours": [{"hour", "mode", "count"}...]},
/// the hours being the 24 up to the newest spot's. 0, or -1 with a reason.
int spot_stats_json(const std::string &db_path, std::string *json, std::string *error);
