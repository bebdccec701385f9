#pragma once

// SQLite's functions as the database layer calls them, one table. The board
// build loads libsqlite3.so.0 when the layer first opens a database, so only
// check_rs232 maps it and every other command starts without it; the static
// build (DEVCMD_STATIC) links SQLite in and the table holds its functions.

#include <sqlite3.h>

#define DEVCMD_SQLITE_FUNCTIONS(X)                                                          \
    X(open) X(close) X(exec) X(free) X(errstr) X(errmsg) X(errcode) X(prepare) X(finalize) \
    X(get_table) X(free_table) X(data_count) X(reset) X(step) X(column_count)             \
    X(column_name) X(column_text) X(backup_init) X(backup_step) X(backup_finish)

struct sqlite_api {
#define DEVCMD_SQLITE_SLOT(name) decltype(&::sqlite3_##name) name;
    DEVCMD_SQLITE_FUNCTIONS(DEVCMD_SQLITE_SLOT)
#undef DEVCMD_SQLITE_SLOT
};

// The soname the board build loads (and names in its .note.dlopen).
#define DEVCMD_SQLITE_SONAME "libsqlite3.so.0"
inline constexpr char sqlite_soname[] = DEVCMD_SQLITE_SONAME;

// The functions; null when the library or one of its functions is missing,
// after one line on stdout saying which. Resolved once per process.
const sqlite_api* sqlite_load();
