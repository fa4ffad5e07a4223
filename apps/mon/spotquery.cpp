// Spot log queries for the page: rows read back into spot records and written by the JSON
// Lines writer, so that the page and the JSON output share one field list and its escaping.
#include "apps/mon/spotquery.h"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "apps/mon/jsonsink.h"

namespace {

// Each query opens its own connection, prepares its SQL, steps through the rows and builds the
// JSON text in memory. The caller's string is assigned after the last row has been read, so a
// failed query leaves it untouched and gives a reason in error instead. The helpers return 0 or
// -1, which lets the two queries chain them with || and stop at the first failure.
constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr int64_t HOUR_MS = 3600000;

// row_spot reads these columns by position, so a column added, dropped or moved here needs the
// same change there.
const char SPOT_COLUMNS[] = "SELECT start_ms, mode, submode, call, locator, snr_db, dt_s, audio_hz,"
                            " rf_hz, drift_hz_s, deep, frame_s, source, offset_s, station"
                            " FROM spots";

// sqlite3_close refuses to close while statements are still open. The queries therefore declare
// the db_ptr before their stmt_ptr, so that the statements are finalized first on the way out.
struct db_closer {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct stmt_closer {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_closer>;

// A null db means that SQLite could not even allocate the handle, so there is no connection to ask
// for a message.
int fail(sqlite3 *db, const char *what, std::string *error) {
    *error = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    return -1;
}

int open_read_only(const std::string &path, db_ptr *db, std::string *error) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands back a handle even when the open fails, and it must be closed all the
    // same. Ownership is taken before rc is checked, which also keeps the handle alive for the
    // error text.
    db->reset(raw);
    if (rc != SQLITE_OK) return fail(raw, "cannot open the spot log", error);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    return 0;
}

int prepare(sqlite3 *db, const std::string &sql, stmt_ptr *st, std::string *error) {
    sqlite3_stmt *raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    st->reset(raw);
    return rc == SQLITE_OK ? 0 : fail(db, "cannot read the spot log", error);
}

std::string text_column(sqlite3_stmt *st, int k) {
    const unsigned char *t = sqlite3_column_text(st, k);
    return t ? reinterpret_cast<const char *>(t) : "";
}

mon_spot row_spot(sqlite3_stmt *st) {
    mon_spot s{};
    // A NULL start reads as 0 through the integer call, so the column type is what tells an
    // unknown time from 1970.
    s.time_known = sqlite3_column_type(st, 0) != SQLITE_NULL;
    s.start_ms = sqlite3_column_int64(st, 0);
    s.mode = text_column(st, 1);
    s.sub = text_column(st, 2);
    s.call = text_column(st, 3);
    s.locator = text_column(st, 4);
    s.snr_db = sqlite3_column_double(st, 5);
    s.dt_s = sqlite3_column_double(st, 6);
    s.audio_hz = sqlite3_column_double(st, 7);
    // An unknown radio frequency becomes NAN, since a plain read would turn NULL into 0 Hz.
    s.rf_hz = sqlite3_column_type(st, 8) == SQLITE_NULL ? NAN : sqlite3_column_double(st, 8);
    s.drift_hz_s = sqlite3_column_double(st, 9);
    s.deep = sqlite3_column_int(st, 10) != 0;
    s.frame_s = sqlite3_column_double(st, 11);
    s.source = text_column(st, 12);
    s.offset_s = sqlite3_column_double(st, 13);
    s.station = text_column(st, 14);
    return s;
}

} // namespace

bool spot_parse_since(const std::string &text, int64_t *ms) {
    if (mon_parse_utc(text.c_str(), ms)) return true;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test: strtoll stops at once on the terminator and would pass it
    // as 0. errno catches numbers beyond 64 bits, and *end catches trailing text such as "12x".
    if (text.empty() || *end != '\0' || errno != 0) return false;
    *ms = v;
    return true;
}

int spot_query_json(const std::string &db_path, const spot_query &q, std::string *json,
                    std::string *error) {
    db_ptr db;
    stmt_ptr st;
    // SQLite sorts NULL below every number, so descending order puts spots without a time last,
    // while the WHERE clause drops them. The id settles equal start times, newest row first.
    const std::string sql = std::string(SPOT_COLUMNS) +
                            (q.since_known ? " WHERE start_ms >= ?2" : "") +
                            " ORDER BY start_ms DESC, id DESC LIMIT ?1";
    if (open_read_only(db_path, &db, error) != 0 || prepare(db.get(), sql, &st, error) != 0)
        return -1;
    sqlite3_bind_int(st.get(), 1, q.limit);
    // Parameter 2 exists in the SQL only when since_known is set.
    if (q.since_known) sqlite3_bind_int64(st.get(), 2, q.since_ms);
    std::string out = "[";
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        if (out.size() > 1) out += ",";
        out += json_line(row_spot(st.get()));
    }
    if (rc != SQLITE_DONE) return fail(db.get(), "cannot read the spot log", error);
    *json = out + "]";
    return 0;
}

int spot_stats_json(const std::string &db_path, std::string *json, std::string *error) {
    db_ptr db;
    // The hours statement counts back from the newest spot, not from the clock: with the newest at
    // 12:30, one at 12:30 the day before is left out and one at 12:31 is kept. Integer division
    // makes the hour number, so 7300000 / 3600000 gives 2. An empty log has a NULL maximum and
    // yields no hours.
    stmt_ptr modes, hours;
    if (open_read_only(db_path, &db, error) != 0 ||
        prepare(db.get(), "SELECT mode, count(*) FROM spots GROUP BY mode ORDER BY mode", &modes,
                error) != 0 ||
        prepare(db.get(),
                "SELECT start_ms / ?1, mode, count(*) FROM spots WHERE start_ms >"
                " (SELECT max(start_ms) FROM spots) - 24 * ?1 GROUP BY 1, 2 ORDER BY 1, 2",
                &hours, error) != 0)
        return -1;
    sqlite3_bind_int64(hours.get(), 1, HOUR_MS);
    nlohmann::ordered_json j;
    int64_t total = 0;
    // The ordered object keeps insertion order, so this placeholder puts the total first in the
    // text.
    j["total"] = 0;
    j["modes"] = nlohmann::ordered_json::array();
    j["hours"] = nlohmann::ordered_json::array();
    int rc;
    while ((rc = sqlite3_step(modes.get())) == SQLITE_ROW) {
        const int64_t n = sqlite3_column_int64(modes.get(), 1);
        j["modes"].push_back({{"mode", text_column(modes.get(), 0)}, {"count", n}});
        total += n;
    }
    if (rc != SQLITE_DONE) return fail(db.get(), "cannot read the spot log", error);
    while ((rc = sqlite3_step(hours.get())) == SQLITE_ROW)
        j["hours"].push_back(
            {{"hour", mon_time_text(sqlite3_column_int64(hours.get(), 0) * HOUR_MS, true)},
             {"mode", text_column(hours.get(), 1)},
             {"count", sqlite3_column_int64(hours.get(), 2)}});
    if (rc != SQLITE_DONE) return fail(db.get(), "cannot read the spot log", error);
    // The total is the sum over the modes and so includes spots without a time, which the hours
    // leave out. The replace handler turns invalid UTF-8 from the log into a substitute character,
    // where the default would throw.
    j["total"] = total;
    *json = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
