// The floor of check_rs232: the same database work (open, integrity check,
// the same pragmas, the one query) and the marker, with SQLite linked as a
// plain dependency.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ok_row(void* v, int n, char** col, char** names)
{
    (void)names;
    *(int*)v = n > 0 && col[0] && strcmp(col[0], "ok") == 0;
    // Zero lets sqlite3_exec go on to the next row, so the flag ends up judging the last one.
    return 0;
}

int main(void)
{
    static const char* const pragmas[] = {"PRAGMA synchronous = OFF;", "PRAGMA cache_size = 4096;",
                                          "PRAGMA temp_store = 2;", "PRAGMA journal_mode = DELETE;"};
    const char* marker = "/home/usage232";
    sqlite3* db;
    if (access("/velmora/ipc_db", R_OK | W_OK) == 0) {
        if (sqlite3_open("/velmora/ipc_db", &db) != SQLITE_OK)
            return -1;
        int ok = 0;
        if (sqlite3_exec(db, "PRAGMA integrity_check;", ok_row, &ok, 0) != SQLITE_OK || !ok)
            return -1;
        for (unsigned i = 0; i < sizeof pragmas / sizeof *pragmas; ++i)
            sqlite3_exec(db, pragmas[i], 0, 0, 0);
        char** t;
        int rows, cols, mode = 0;
        if (sqlite3_get_table(db, "select * from serial_config_table where serial_type = 1;", &t, &rows, &cols, 0)
            == SQLITE_OK) {
            int type = -1, m = -1;
            // Column names fill the first cols entries, so data row r starts at r * cols.
            for (int k = 0; k < cols; ++k) {
                if (strcmp(t[k], "serial_type") == 0)
                    type = k;
                else if (strcmp(t[k], "rs232_mode") == 0)
                    m = k;
            }
            // The last matching row wins, and only the low byte counts: 257 gives mode 1.
            for (int r = 1; r <= rows && type >= 0 && m >= 0; ++r)
                if (t[r * cols + type] && strtol(t[r * cols + type], 0, 10) == 1 && t[r * cols + m])
                    mode = strtol(t[r * cols + m], 0, 10) & 0xFF;
            sqlite3_free_table(t);
        }
        if (mode == 1) {
            unlink(marker);
            return 0;
        }
    }
    // With O_EXCL an existing marker makes this fail, which leaves it untouched.
    int fd = open(marker, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
    return 0;
}
