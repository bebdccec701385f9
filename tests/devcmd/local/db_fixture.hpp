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

// A second connection holding a WAL database open, as the main application
// holds the camera's: the journal mode cannot change under it. (SQLite keeps
// the locks of one process's connections apart, so no second process is
// needed, which the armhf suite under qemu-user could not start.)
class wal_holder {
public:
    explicit wal_holder(const std::string& path)
    {
        held_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK
             && sqlite3_exec(db_, "pragma journal_mode = wal; select count(*) from sqlite_master;",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~wal_holder() { sqlite3_close(db_); }
    wal_holder(const wal_holder&) = delete;
    wal_holder& operator=(const wal_holder&) = delete;
    bool held() const { return held_; }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

} // namespace local_test
