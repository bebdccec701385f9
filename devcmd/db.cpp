/*
 * Wraps SQLite so that the rest of the program works with connections, statements and result
 * records, while each call here goes through the function table that sqlite_load returns. A null
 * table counts as a refusal. Queries take one of two paths: db_get_table fills a record that
 * db_table_value reads and db_free_table releases, or db_prepare yields a statement that
 * db_stmt_value steps and db_finalize ends. Returned texts point into the record or statement, so
 * they must be used before it is released. db_current is the only state shared between calls.
 */
#include "db.hpp"

#include "sqlite_api.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

sqlite3* db_current = nullptr;

namespace {

// SQLite may hand back no message (out of memory); never print a null.
const char* text_of(const sqlite_api& sq, const char* message, int code)
{
    return message ? message : sq.errstr(code);
}

// The one way to a connection: SQLite is loaded here, on first use.
// sqlite3_open hands back a connection object even when it fails.
int open_plain(const char* path, sqlite3** db)
{
    *db = nullptr;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return SQLITE_ERROR;
    const int rc = sq->open(path, db);
    if (rc != SQLITE_OK) {
        // Closing a null handle does nothing in SQLite, so this also covers an open that could not
        // even allocate a connection.
        sq->close(*db);
        *db = nullptr;
    }
    return rc;
}

// A setting to run and the printf format for its failure, which must take an int and then a string
// because db_open passes the result code and the text in that order.
struct pragma_line {
    const char* sql;
    const char* line;
};

constexpr pragma_line open_pragmas[] = {
    {"PRAGMA synchronous = OFF;", "PRAGMA synchronous: %d, %s\n"},
    {"PRAGMA cache_size = 4096;", "PRAGMA cache_size:%d, %s\n"},
    {"PRAGMA temp_store = 2;", "PRAGMA temp_store:%d, %s\n"},
    {"PRAGMA journal_mode = DELETE;", "PRAGMA journal_mode:%d, %s\n"},
};

// Each row overwrites the verdict. SQLite gives the single row "ok" for a sound database and one
// row per problem otherwise. Returning 0 lets sqlite3_exec go on to the next row; any other value
// would end the query with SQLITE_ABORT.
int integrity_row(void* verdict, int argc, char** argv, char**)
{
    auto* v = static_cast<int*>(verdict);
    const char* first = argc > 0 ? argv[0] : nullptr;
    if (first && std::strcmp(first, "ok") == 0) {
        *v = 0;
    } else {
        *v = -1;
        if (first)
            std::printf("%s\n", first);
    }
    return 0;
}

} // namespace

int db_access_check(const char* path)
{
    if (!path)
        return -1;
    return ::access(path, R_OK | W_OK) < 0 ? -1 : 0;
}

sqlite3* db_open(const char* path)
{
    if (!path) {
        std::printf("the dbname is NULL!!! \n");
        return nullptr;
    }
    sqlite3* db;
    if (open_plain(path, &db) != SQLITE_OK)
        return nullptr;
    // Dereferenced without a test because open_plain can only succeed after sqlite_load has
    // returned a table.
    const sqlite_api& sq = *sqlite_load();

    char* message = nullptr;
    // With no callback the result rows are dropped, so only a check that fails to run refuses the
    // database here; db_integrity_ok is the function that reads the rows.
    int rc = sq.exec(db, "PRAGMA integrity_check;", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::printf("PRAGMA integrity_check failed:%d, %s\n", rc, text_of(sq, message, rc));
        sq.free(message);
        sq.close(db);
        return nullptr;
    }
    sq.free(message);

    // A setting that fails is printed and passed over: the remaining ones are still tried and the
    // connection is still returned.
    for (const auto& p : open_pragmas) {
        message = nullptr;
        rc = sq.exec(db, p.sql, nullptr, nullptr, &message);
        if (rc != SQLITE_OK || message) {
            std::printf(p.line, rc, text_of(sq, message, rc));
            sq.free(message);
        }
    }
    return db;
}

void db_close(sqlite3* db)
{
    if (!db)
        return;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return;
    // sqlite3_close refuses with SQLITE_BUSY while statements are unfinalized, which is what the
    // single retry waits for; the result of the second attempt is not looked at.
    if (sq->close(db) != SQLITE_OK) {
        std::printf("Close database failure, waiting for 500ms to try again\n");
        ::usleep(500000);
        sq->close(db);
    }
}

sqlite3_stmt* db_prepare(sqlite3* db, const char* sql)
{
    if (!db || !sql)
        return nullptr;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return nullptr;
    sqlite3_stmt* stmt = nullptr;
    // The length -1 reads sql up to its zero byte, and the null tail pointer means that only the
    // first statement in the text is compiled. On an error stmt stays null, which is what the
    // caller then gets.
    const int rc = sq->prepare(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        std::printf("sqlite3_prepare:%d, %s\n", rc, sq->errmsg(db));
    return stmt;
}

int db_finalize(sqlite3_stmt* stmt)
{
    if (!stmt)
        return -1;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return -1;
    // sqlite3_finalize repeats the error of the statement's last evaluation, so a nonzero code
    // does not mean that the statement still exists; it must not be used again either way.
    const int rc = sq->finalize(stmt);
    if (rc != SQLITE_OK)
        std::printf("sqlite3_finalize faild:%d\n", rc);
    return rc;
}

int db_get_table(sqlite3* db, const char* sql, db_table* table)
{
    if (!db || !sql || !table)
        return -1;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return -1;
    char* message = nullptr;
    const int rc = sq->get_table(db, sql, &table->result, &table->nrow, &table->ncolumn, &message);
    if (rc != SQLITE_OK) {
        std::printf("sqlite3_get_table:%d, %s\n", rc, text_of(*sq, message, rc));
        sq->free(message);
    }
    return rc;
}

void db_free_table(db_table* table)
{
    if (!table)
        return;
    // An empty record needs no SQLite (nor loading it).
    const sqlite_api* sq = table->result ? sqlite_load() : nullptr;
    if (sq)
        sq->free_table(table->result);
    // A second release of the same record is then harmless.
    table->result = nullptr;
    table->nrow = 0;
    table->ncolumn = 0;
}

// A missing record gives -1, which keeps it apart from a query with no rows, 0.
int db_row_count(const db_table* table)
{
    return table ? table->nrow : -1;
}

// The count is nonzero only while the statement stands on a row, that is, after a step that
// returned SQLITE_ROW.
int db_data_count(sqlite3_stmt* stmt)
{
    const sqlite_api* sq = stmt ? sqlite_load() : nullptr;
    return sq ? sq->data_count(stmt) : 0;
}

// Finds the column by name in the first ncolumn entries, then skips those names with row + 1: with
// 3 columns, column 1 of row 0 is entry (0 + 1) * 3 + 1 = 4. Null stands for bad arguments, an
// unknown column and an SQL NULL alike.
const char* db_table_value(const db_table* table, const char* name, int row)
{
    if (!table || !name || !table->result || row < 0 || row >= table->nrow || table->ncolumn <= 0)
        return nullptr;
    const long ncol = table->ncolumn;
    for (long k = 0; k < ncol; ++k) {
        const char* column = table->result[k];
        if (column && std::strcmp(column, name) == 0)
            return table->result[(row + 1L) * ncol + k];
    }
    return nullptr;
}

// Reruns the statement from its start on each call and steps row + 1 times, so row 2 costs three
// steps and any position the caller had reached is lost. The text lasts only until the statement
// is next stepped, reset or finalized.
const char* db_stmt_value(sqlite3_stmt* stmt, const char* name, int row)
{
    if (!stmt || !name || row < 0)
        return nullptr;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return nullptr;
    sq->reset(stmt);
    for (long i = 0; i <= row; ++i)
        if (sq->step(stmt) != SQLITE_ROW)
            return nullptr;
    const int n = sq->column_count(stmt);
    for (int k = 0; k < n; ++k) {
        const char* column = sq->column_name(stmt, k);
        if (column && std::strcmp(column, name) == 0)
            return reinterpret_cast<const char*>(sq->column_text(stmt, k));
    }
    return nullptr;
}

int db_exec(sqlite3* db, const char* sql)
{
    if (!db || !sql)
        return -1;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return -1;
    char* message = nullptr;
    const int rc = sq->exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK || message) {
        const int code = sq->errcode(db);
        std::printf("SQL error:%d, %s\n", code, text_of(*sq, message, rc));
        sq->free(message);
    }
    return rc;
}

// Meant for a query of one column: entry 0 is then the column name and entry 1 the first value, so
// a count of "7" gives 7. No row, an SQL NULL and text without a leading number all give 0.
int db_table_int(const db_table* table)
{
    if (!table || !table->result || table->nrow <= 0 || !table->result[1])
        return 0;
    return static_cast<int>(std::strtol(table->result[1], nullptr, 10));
}

int db_integrity_ok(sqlite3* db)
{
    if (!db)
        return -1;
    const sqlite_api* sq = sqlite_load();
    if (!sq)
        return -1;
    // Starts as a failure, so a check that delivers no row at all is not taken for a good
    // database.
    int verdict = -1;
    char* message = nullptr;
    const int rc = sq->exec(db, "pragma integrity_check", integrity_row, &verdict, &message);
    if (rc == SQLITE_OK) {
        sq->free(message);
        return verdict == 0 ? 0 : -1;
    }
    std::printf(" Integrity check returns %d\n", rc);
    std::printf(" %s\n", text_of(*sq, message, rc));
    sq->free(message);
    return -1;
}

// Opens with open_plain rather than db_open, so none of the open_pragmas settings is applied to
// the file being checked.
int db_check_file(const char* path)
{
    if (!path) {
        std::printf(" the dbname is NULL.\n");
        return -1;
    }
    sqlite3* db;
    if (open_plain(path, &db) != SQLITE_OK) {
        std::printf(" sqlite3_open failed.\n");
        return -1;
    }
    const int verdict = db_integrity_ok(db);
    db_close(db);
    return verdict;
}

// A nonzero save copies db into the file at path; zero loads that file over the contents of db.
// The caller keeps db, and the file's connection is closed here.
int db_backup(sqlite3* db, const char* path, int save)
{
    if (!db || !path)
        return -1;
    sqlite3* file;
    const int rc = open_plain(path, &file);
    if (rc != SQLITE_OK)
        return rc;
    const sqlite_api& sq = *sqlite_load();
    sqlite3* dest = save ? file : db;
    sqlite3* src = save ? db : file;
    if (sqlite3_backup* b = sq.backup_init(dest, "main", src, "main")) {
        // The page count -1 copies all remaining pages in one step.
        sq.backup_step(b, -1);
        sq.backup_finish(b);
    }
    // SQLite records errors of both the backup's start and its finish on the destination
    // connection, so one query covers both. It must come before the close, because dest is the
    // file's connection when saving.
    const int result = sq.errcode(dest);
    sq.close(file);
    return result;
}

// Returns -1 when the query fails and -2 when it yields no usable version value; db_current must
// have been set before.
int db_schema_version()
{
    db_table table{};
    if (db_get_table(db_current, "select * from db_version;", &table) != SQLITE_OK) {
        db_free_table(&table);
        return -1;
    }
    const char* version = db_table_value(&table, "version", 0);
    if (!version) {
        db_free_table(&table);
        return -2;
    }
    // Converted before the release, since version points into the table.
    const int n = static_cast<int>(std::strtol(version, nullptr, 10));
    db_free_table(&table);
    return n;
}
