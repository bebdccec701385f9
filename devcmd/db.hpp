#pragma once

// Thin layer over SQLite 3 for the main application's configuration database.
// Results: a connection, a statement, a text, or an SQLite result code (0 for
// success) with -1 for the layer's own refusal. Diagnostics go to stdout.

struct sqlite3;
struct sqlite3_stmt;

// One table query. result: ncolumn column names, then nrow rows of ncolumn
// values (a null entry is SQL NULL); owned by SQLite until db_free_table.
struct db_table {
    int nrow;
    int ncolumn;
    char** result;
};

// The process's connection, set by check_rs232 and read by db_schema_version.
extern sqlite3* db_current;

int db_access_check(const char* path);
sqlite3* db_open(const char* path);
void db_close(sqlite3* db);
sqlite3_stmt* db_prepare(sqlite3* db, const char* sql);
int db_finalize(sqlite3_stmt* stmt);
int db_get_table(sqlite3* db, const char* sql, db_table* table);
void db_free_table(db_table* table);
int db_row_count(const db_table* table);
int db_data_count(sqlite3_stmt* stmt);
const char* db_table_value(const db_table* table, const char* name, int row);
const char* db_stmt_value(sqlite3_stmt* stmt, const char* name, int row);
int db_exec(sqlite3* db, const char* sql);
int db_table_int(const db_table* table);
int db_integrity_ok(sqlite3* db);
int db_check_file(const char* path);
int db_backup(sqlite3* db, const char* path, int save);
int db_schema_version();
