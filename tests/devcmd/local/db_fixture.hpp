#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Another process holding a WAL database open, as the main application
// holds the camera's: the journal mode cannot change under it. A process,
// not a connection of ours, so that no lock of this process stands in.
class wal_holder {
public:
    explicit wal_holder(const std::string& path)
    {
        int ready[2], release[2];
        if (::pipe(ready) != 0)
            return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            sqlite3* db = nullptr;
            char ok = 0;
            if (sqlite3_open(path.c_str(), &db) == SQLITE_OK
                && sqlite3_exec(db, "pragma journal_mode = wal; select count(*) from sqlite_master;",
                                nullptr, nullptr, nullptr) == SQLITE_OK)
                ok = 1;
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);  // the connection ends with the process
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = 0;
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~wal_holder()
    {
        if (release_ >= 0)
            ::close(release_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    wal_holder(const wal_holder&) = delete;
    wal_holder& operator=(const wal_holder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

} // namespace local_test
