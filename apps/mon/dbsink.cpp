// SQLite spot log: schema creation and forward migration by PRAGMA user_version, WAL mode,
// and one transaction per batch that skips frames already logged.
#include "apps/mon/dbsink.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Version 1. A frame is the same when mode, sub-mode, callsign and station agree and the
// starts lie within half a frame; without a time, when source and offset agree likewise.
const char SCHEMA_V1[] = "CREATE TABLE spots ("
                         " id INTEGER PRIMARY KEY,"
                         " start_ms INTEGER,"
                         " time_utc TEXT,"
                         " mode TEXT NOT NULL,"
                         " submode TEXT NOT NULL,"
                         " call TEXT NOT NULL,"
                         " locator TEXT NOT NULL,"
                         " snr_db REAL NOT NULL,"
                         " dt_s REAL NOT NULL,"
                         " audio_hz REAL NOT NULL,"
                         " rf_hz REAL,"
                         " drift_hz_s REAL NOT NULL,"
                         " deep INTEGER NOT NULL,"
                         " frame_s REAL NOT NULL,"
                         " source TEXT NOT NULL,"
                         " offset_s REAL NOT NULL,"
                         " station TEXT NOT NULL);"
                         "CREATE INDEX spots_time ON spots(start_ms);"
                         "CREATE INDEX spots_call ON spots(call, start_ms);"
                         "CREATE INDEX spots_source ON spots(source, offset_s);";

// Version 2: the cycles a spot combines, 1 for the spots of version 1.
const char SCHEMA_V2[] = "ALTER TABLE spots ADD COLUMN cycles INTEGER NOT NULL DEFAULT 1;";

// The lookup and the insert are one statement, so rows added earlier in the same batch count as
// duplicates too. ?17 is half a frame in milliseconds for start_ms, while ?13 / 2 is half a frame
// in seconds for offset_s; both ends of BETWEEN are included. The numbers must match bind_spot,
// where ?17 serves only the comparison and ?18 fills cycles.
const char INSERT[] =
    "INSERT INTO spots (start_ms, time_utc, mode, submode, call, locator, snr_db, dt_s,"
    " audio_hz, rf_hz, drift_hz_s, deep, frame_s, source, offset_s, station, cycles)"
    " SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?18"
    " WHERE NOT EXISTS (SELECT 1 FROM spots WHERE mode = ?3 AND submode = ?4 AND call = ?5"
    " AND station = ?16 AND ((?1 IS NOT NULL AND start_ms BETWEEN ?1 - ?17 AND ?1 + ?17)"
    " OR (?1 IS NULL AND start_ms IS NULL AND source = ?14"
    " AND offset_s BETWEEN ?15 - ?13 / 2 AND ?15 + ?13 / 2)))";

struct stmt_closer {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};

// Returns -1 so that callers can pass the failure on in one statement. The handle is null when
// SQLite could not allocate it, and then there is no error text to ask for.
int fail(db_sink *sink, const char *what) {
    std::fprintf(stderr, "qlmon: database '%s': %s: %s\n", sink->path.c_str(), what,
                 sink->db ? sqlite3_errmsg(sink->db) : "out of memory");
    return -1;
}

int exec(db_sink *sink, const char *sql, const char *what) {
    return sqlite3_exec(sink->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0
                                                                               : fail(sink, what);
}

// A new database file reports version 0, which makes migrate run every step.
int user_version(db_sink *sink, int *version) {
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(sink->db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
        return fail(sink, "reading the schema version");
    std::unique_ptr<sqlite3_stmt, stmt_closer> st(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return fail(sink, "reading the schema version");
    *version = sqlite3_column_int(raw, 0);
    return 0;
}

// Brings an empty or older log to DB_SCHEMA_VERSION inside one transaction.
int migrate(db_sink *sink) {
    // Taking the write lock before reading the version keeps two programs that start together from
    // both seeing 0 and both creating the table.
    if (exec(sink, "BEGIN IMMEDIATE", "starting the schema update") != 0) return -1;
    int version = 0;
    int rc = user_version(sink, &version);
    if (rc == 0 && version > DB_SCHEMA_VERSION) {
        std::fprintf(stderr,
                     "qlmon: database '%s': schema version %d is newer than this program's %d\n",
                     sink->path.c_str(), version, DB_SCHEMA_VERSION);
        rc = -1;
    }
    // Each step tests the version found at the start, so version 0 runs both in order and version
    // 1 only the second. A further version needs its own step here and a higher DB_SCHEMA_VERSION.
    if (rc == 0 && version < 1) rc = exec(sink, SCHEMA_V1, "creating the spot table");
    if (rc == 0 && version < 2) rc = exec(sink, SCHEMA_V2, "adding the cycle count");
    char set_version[40];
    std::snprintf(set_version, sizeof set_version, "PRAGMA user_version = %d", DB_SCHEMA_VERSION);
    if (rc == 0 && version < DB_SCHEMA_VERSION)
        rc = exec(sink, set_version, "writing the schema version");
    if (rc != 0) {
        // Undoes the schema changes together with the version number, so the log stays at its old
        // version as a whole.
        sqlite3_exec(sink->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    // If the commit fails, db_open closes the connection, which rolls back the open transaction.
    return exec(sink, "COMMIT", "committing the schema");
}

// SQLITE_TRANSIENT makes SQLite copy the text, which bind_spot needs because the string from
// mon_time_text is gone before the statement runs.
void bind_text(sqlite3_stmt *st, int k, const std::string &text) {
    sqlite3_bind_text(st, k, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_spot(sqlite3_stmt *st, const mon_spot &s) {
    if (s.time_known) {
        sqlite3_bind_int64(st, 1, s.start_ms);
        bind_text(st, 2, mon_time_text(s.start_ms, true));
    } else {
        // A null start_ms selects the source and offset branch of the duplicate test.
        sqlite3_bind_null(st, 1);
        sqlite3_bind_null(st, 2);
    }
    bind_text(st, 3, s.mode);
    bind_text(st, 4, s.sub);
    bind_text(st, 5, s.call);
    bind_text(st, 6, s.locator);
    sqlite3_bind_double(st, 7, s.snr_db);
    sqlite3_bind_double(st, 8, s.dt_s);
    sqlite3_bind_double(st, 9, s.audio_hz);
    if (std::isfinite(s.rf_hz))
        sqlite3_bind_double(st, 10, s.rf_hz);
    else
        sqlite3_bind_null(st, 10);
    sqlite3_bind_double(st, 11, s.drift_hz_s);
    sqlite3_bind_int(st, 12, s.deep ? 1 : 0);
    sqlite3_bind_double(st, 13, s.frame_s);
    bind_text(st, 14, s.source);
    sqlite3_bind_double(st, 15, s.offset_s);
    bind_text(st, 16, s.station);
    // Half the frame in milliseconds: a frame of 24 s gives 12000.
    sqlite3_bind_int64(st, 17, static_cast<sqlite3_int64>(std::llround(500.0 * s.frame_s)));
    sqlite3_bind_int(st, 18, s.cycles);
}

} // namespace

int db_open(const char *path, db_sink *sink) {
    sink->path = path;
    if (sqlite3_open_v2(path, &sink->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // The message comes before db_close, which clears the handle that holds the error text. A
        // failed open can still leave a handle to close.
        fail(sink, "cannot open");
        db_close(sink);
        return -1;
    }
    // Set first, so that the statements below and later batches wait up to 5 s for another
    // program's lock instead of failing at once.
    sqlite3_busy_timeout(sink->db, 5000);
    // The journal mode cannot change inside a transaction, so it precedes migrate. The WAL setting
    // stays in the file, but the sync level belongs to this connection and is set at each open.
    if (exec(sink, "PRAGMA journal_mode = WAL", "switching to WAL mode") != 0 ||
        exec(sink, "PRAGMA synchronous = NORMAL", "setting the sync level") != 0 ||
        migrate(sink) != 0) {
        db_close(sink);
        return -1;
    }
    return 0;
}

// On failure the whole batch is rolled back and every stored flag is false, so the caller may
// offer the same spots again. An empty batch does not touch the database.
int db_write(db_sink *sink, const std::vector<mon_spot> &spots, std::vector<bool> *stored) {
    stored->assign(spots.size(), false);
    if (spots.empty()) return 0;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(sink->db, INSERT, -1, &raw, nullptr) != SQLITE_OK)
        return fail(sink, "preparing the insert");
    std::unique_ptr<sqlite3_stmt, stmt_closer> st(raw);
    if (exec(sink, "BEGIN IMMEDIATE", "starting a transaction") != 0) return -1;
    for (size_t k = 0; k < spots.size(); k++) {
        // A statement that has been stepped must be reset before new values can be bound.
        sqlite3_reset(raw);
        sqlite3_clear_bindings(raw);
        bind_spot(raw, spots[k]);
        // A skipped duplicate also ends in SQLITE_DONE; the count of changed rows, 0 or 1, tells
        // it from a stored spot.
        if (sqlite3_step(raw) != SQLITE_DONE) {
            // Reported before the rollback, which would replace the connection's error text.
            fail(sink, "storing a spot");
            sqlite3_exec(sink->db, "ROLLBACK", nullptr, nullptr, nullptr);
            stored->assign(spots.size(), false);
            return -1;
        }
        (*stored)[k] = sqlite3_changes(sink->db) > 0;
    }
    if (exec(sink, "COMMIT", "committing spots") != 0) {
        // A commit that fails, for instance on a lock, can leave the transaction open, and the
        // next BEGIN would then fail.
        sqlite3_exec(sink->db, "ROLLBACK", nullptr, nullptr, nullptr);
        stored->assign(spots.size(), false);
        return -1;
    }
    return 0;
}

int db_close(db_sink *sink) {
    if (!sink->db) return 0;
    const int rc = sqlite3_close(sink->db);
    // Cleared whatever the result, so a second call returns 0 without touching the handle.
    sink->db = nullptr;
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "qlmon: database '%s': not closed cleanly\n", sink->path.c_str());
        return -1;
    }
    return 0;
}
