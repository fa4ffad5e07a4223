// SQLite spot log: a table of spots that other programs read while the monitor writes
// (WAL mode), one transaction per batch, a frame seen in two overlapping windows stored once.
#pragma once

#include <string>
#include <vector>

#include "apps/mon/monspot.h"

struct sqlite3;

struct db_sink {
    sqlite3 *db = nullptr;
    std::string path;
};

/// Schema version kept in PRAGMA user_version.
constexpr int DB_SCHEMA_VERSION = 2;

/// Opens or creates the log and brings its schema to the current version. 0, or -1 after
/// a message on standard error.
int db_open(const char *path, db_sink *sink);
/// Stores the batch in one committed transaction; stored[k] says whether spot k was new
/// (false: the same frame is already in the log). 0, or -1 after a message.
int db_write(db_sink *sink, const std::vector<mon_spot> &spots, std::vector<bool> *stored);
/// 0, or -1 after a message when the log could not be closed cleanly.
int db_close(db_sink *sink);
