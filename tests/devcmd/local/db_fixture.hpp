#pragma once

#include <sqlite3.h>

#include <string>

namespace local_test {

// Builds a database file with plain SQLite calls, apart from the layer.
inline bool make_db(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Closes a connection the test opened, at the end of its scope.
struct db_guard {
    sqlite3* db;
    ~db_guard() { sqlite3_close(db); }
};

} // namespace local_test
