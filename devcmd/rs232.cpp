/*
 * Turns the serial mode stored in the database into the presence or absence of a marker file. Mode
 * 1 removes the marker; any other mode, or a database that cannot be accessed, leads to its
 * creation. A database that is accessible but fails to open leaves the marker as it was.
 */
#include "rs232.hpp"

#include "db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The file is created with no permission bits and never written, as only its existence counts.
// Failure is not reported.
void create_marker(const char* path)
{
    // O_EXCL: an existing file or symbolic link stays exactly as it is.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd >= 0)
        ::close(fd);
}

// A failed query or no matching row gives 0. If several rows match, the last one with a mode wins,
// and only the low byte is kept, so 257 reads as 1.
std::uint8_t read_mode(sqlite3* db)
{
    std::uint8_t mode = 0;
    char sql[512];
    std::snprintf(sql, sizeof sql, "select * from serial_config_table where serial_type = 1;");
    db_table table{};
    if (db_get_table(db, sql, &table) != 0)
        return mode;
    const int rows = db_row_count(&table);
    for (int r = 0; r < rows; ++r) {
        const char* type = db_table_value(&table, "serial_type", r);
        if (!type || std::strtol(type, nullptr, 10) != 1)
            continue;
        if (const char* m = db_table_value(&table, "rs232_mode", r))
            mode = static_cast<std::uint8_t>(std::strtol(m, nullptr, 10) & 0xFF);
    }
    db_free_table(&table);
    return mode;
}

} // namespace

int check_rs232_at(const char* db_path, const char* marker_path)
{
    std::uint8_t mode = 0;
    if (db_access_check(db_path) == 0) {
        // The connection stays open after the return, because db_schema_version queries it through
        // db_current.
        db_current = db_open(db_path);
        if (!db_current)
            return -1;
        mode = read_mode(db_current);
        if (mode == 1) {
            ::unlink(marker_path);
            return 0;
        }
    }
    create_marker(marker_path);
    return 0;
}

int check_rs232()
{
    return check_rs232_at("/velmora/ipc_db", "/home/usage232");
}
