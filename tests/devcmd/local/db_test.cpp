/*
 * Exercises the db_* calls against real SQLite files in temporary directories. Tests build a file
 * with make_db or write_file, drive it through db_open and the calls that take its connection, and
 * compare return codes together with the text captured from stdout, so the exact messages are part
 * of what is pinned down. Results held in a db_table or a statement have to be released before the
 * connection closes cleanly. Two pieces of process-wide state are touched, db_current and SQLite's
 * auto extension list, and the tests that change them put them back.
 */
#include "db.hpp"
#include "db_fixture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

using namespace local_test;

namespace {

// Each value names its own column and row, so a lookup that lands on the wrong cell shows up in
// the compared string.
const char* abc_sql =
    "create table t(a, b);"
    "insert into t values('a0','b0'),('a1','b1'),('a2','b2');";

// A database whose integrity pragma runs and reports two rows missing from
// the index: two keys on the index page changed in place.
int open_descriptors()
{
    // The directory iterator's own descriptor is counted too, so the number means something only
    // when compared with another call's.
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

bool make_damaged_index(const std::string& path)
{
    // The keys are all five characters long and stand in both the table and the index. With
    // 4096-byte pages the file has three: the schema, table t, then index i.
    if (!make_db(path, "create table t(a text); create index i on t(a);"
                       "insert into t values('alpha'),('bravo'),('charl');"))
        return false;
    std::string bytes;
    if (!read_file(path, bytes) || bytes.size() < 3 * 4096)
        return false;
    // Searching from offset 8192 skips the table's own copies of the keys on page 2. A hit past
    // the page, or none at all, means the layout is not the expected one and the build fails.
    const std::size_t page = 2 * 4096; // root page 3 of 4096 bytes
    for (const char* key : {"alpha", "bravo"}) {
        const std::size_t at = bytes.find(key, page);
        if (at == std::string::npos || at >= page + 4096)
            return false;
        // Changing the fifth letter gives alphz and bravz. The length is unchanged and the order
        // alphz, bravz, charl still holds, so the index page stays well formed and only the match
        // with the table is lost.
        bytes[at + 4] = 'z';
    }
    write_file(path, bytes);
    return true;
}

} // namespace

TEST(db, access_check)
{
    temp_dir d;
    write_file(d / "f", "");
    // An empty file passes, so the check is about reaching the file and not about its being a
    // database.
    EXPECT_EQ(db_access_check((d / "f").c_str()), 0);
    EXPECT_EQ(db_access_check((d / "missing").c_str()), -1);
    EXPECT_EQ(db_access_check(nullptr), -1);
}

TEST(db, open_sets_pragmas)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    sqlite3* db = nullptr;
    const std::string out = capture_stdout([&] { db = db_open((d / "db").c_str()); });
    EXPECT_EQ(out, "");
    ASSERT_NE(db, nullptr);
    db_table t{};
    for (auto [sql, want] : {std::pair{"pragma synchronous", "0"}, {"pragma cache_size", "4096"},
                             {"pragma temp_store", "2"}, {"pragma journal_mode", "delete"}}) {
        ASSERT_EQ(db_get_table(db, sql, &t), 0);
        EXPECT_EQ(db_row_count(&t), 1);
        // With one column, result[0] is the heading and result[1] the first row's value.
        ASSERT_NE(t.result[1], nullptr);
        EXPECT_STREQ(t.result[1], want) << sql;
        db_free_table(&t);
    }
    db_close(db);
}

namespace {

// Installed on every connection the process opens while a test runs (an
// auto extension reaches db_open's own): every pragma but the integrity
// check refused.
int deny_pragmas(void*, int action, const char* name, const char*, const char*, const char*)
{
    return action == SQLITE_PRAGMA && name && sqlite3_stricmp(name, "integrity_check") != 0 ? SQLITE_DENY
                                                                                            : SQLITE_OK;
}

int install_deny_pragmas(sqlite3* db, char**, const sqlite3_api_routines*)
{
    sqlite3_set_authorizer(db, deny_pragmas, nullptr);
    return SQLITE_OK;
}

// The open went on after its pragma lines: the connection reads abc_sql's
// table. Closes it.
void expect_open_and_usable(sqlite3* db)
{
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(db, nullptr);
    db_table t{};
    EXPECT_EQ(db_get_table(db, "select a from t;", &t), 0);
    EXPECT_EQ(db_row_count(&t), 3);
    db_free_table(&t);
    db_close(db);
}

} // namespace

TEST(db, open_goes_on_after_the_pragma_lines)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    sqlite3* db = nullptr;
    using entry = void (*)();
    // SQLite declares the parameter as a plain void function, though it calls the entry point with
    // three arguments, hence the cast.
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<entry>(install_deny_pragmas)), SQLITE_OK);
    const std::string out = capture_stdout([&] { db = db_open((d / "db").c_str()); });
    // Cancelled before any further assertion can leave the test, so that later connections open
    // without the authorizer. This connection keeps it, which does not matter for the select that
    // follows.
    sqlite3_cancel_auto_extension(reinterpret_cast<entry>(install_deny_pragmas));
    EXPECT_EQ(out, "PRAGMA synchronous: 23, not authorized\n"
                   "PRAGMA cache_size:23, not authorized\n"
                   "PRAGMA temp_store:23, not authorized\n"
                   "PRAGMA journal_mode:23, not authorized\n");
    expect_open_and_usable(db);
}

TEST(db, open_of_a_wal_database_held_elsewhere)
{
    // the usual case on a camera: the main application holds the database
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    // The holder must be open before db_open runs, and stay open through it, for the change of
    // journal mode to be refused.
    wal_holder holder(d / "db");
    ASSERT_TRUE(holder.held());
    sqlite3* db = nullptr;
    // Leaving WAL mode needs sole access to the database, so SQLite answers 5, SQLITE_BUSY, and
    // db_open still returns a connection.
    EXPECT_EQ(capture_stdout([&] { db = db_open((d / "db").c_str()); }),
              "PRAGMA journal_mode:5, database is locked\n");
    ASSERT_NE(db, nullptr);
    db_table t{};
    ASSERT_EQ(db_get_table(db, "pragma synchronous", &t), 0);
    EXPECT_STREQ(db_table_value(&t, "synchronous", 0), "0");  // the pragmas before it held
    db_free_table(&t);
    expect_open_and_usable(db);
}

TEST(db, open_refusals)
{
    // The inner EXPECT checks the return value and the outer one the output of the same call.
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(db_open(nullptr), nullptr); }), "the dbname is NULL!!! \n");
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(db_open("/nonexistent-dir/db"), nullptr); }), "");

    temp_dir d;
    write_file(d / "text", std::string(8192, 'x'));
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_open((d / "text").c_str()), nullptr); }),
              "PRAGMA integrity_check failed:26, file is not a database\n");
}

TEST(db, damaged_index)
{
    temp_dir d;
    ASSERT_TRUE(make_damaged_index(d / "db"));
    sqlite3* db = nullptr;
    // Findings of the pragma do not refuse the open.
    EXPECT_EQ(capture_stdout([&] { db = db_open((d / "db").c_str()); }), "");
    ASSERT_NE(db, nullptr);
    // Rows 1 and 2 are alpha and bravo, whose index keys were altered. Row 3, charl, still matches
    // and is not listed.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_integrity_ok(db), -1); }),
              "row 1 missing from index i\nrow 2 missing from index i\n");
    db_close(db);

    // The same findings by path, where the function opens the file for itself.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_check_file((d / "db").c_str()), -1); }),
              "row 1 missing from index i\nrow 2 missing from index i\n");
}

TEST(db, integrity_and_check_file)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    sqlite3* db = db_open((d / "db").c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_integrity_ok(db), 0); }), "");
    db_close(db);
    EXPECT_EQ(db_integrity_ok(nullptr), -1);

    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_check_file((d / "db").c_str()), 0); }), "");
    // Unlike db_open, this check prints a line when the open itself fails. The leading spaces are
    // part of the compared text.
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(db_check_file(nullptr), -1); }), " the dbname is NULL.\n");
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(db_check_file("/nonexistent-dir/db"), -1); }),
              " sqlite3_open failed.\n");
    write_file(d / "text", std::string(8192, 'x'));
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_check_file((d / "text").c_str()), -1); }),
              " Integrity check returns 26\n file is not a database\n");
}

TEST(db, table_value_addressing)
{
    temp_dir d;
    // Table e stays empty, for the lookups in a result without rows.
    ASSERT_TRUE(make_db(d / "db", abc_sql + std::string("create table e(a, b);")));
    sqlite3* db = db_open((d / "db").c_str());
    ASSERT_NE(db, nullptr);
    db_table t{};
    ASSERT_EQ(db_get_table(db, "select a, b from t order by a;", &t), 0);
    EXPECT_EQ(db_row_count(&t), 3);
    EXPECT_EQ(t.ncolumn, 2);
    // The headings take the first ncolumn entries, so a value sits at (row + 1) * ncolumn +
    // column. For b in row 2 that is 3 * 2 + 1 = 7.
    EXPECT_EQ(db_table_value(&t, "b", 2), t.result[7]);
    EXPECT_STREQ(db_table_value(&t, "b", 2), "b2");
    EXPECT_STREQ(db_table_value(&t, "a", 0), "a0");
    // Three rows and the headings fill entries 0 to 7. Row 3 would be entry 9, past the end, and
    // row -1 would be the heading itself.
    EXPECT_EQ(db_table_value(&t, "b", 3), nullptr);
    EXPECT_EQ(db_table_value(&t, "b", -1), nullptr);
    // Column names are matched by exact case here, although SQL ignores it.
    EXPECT_EQ(db_table_value(&t, "B", 2), nullptr);
    EXPECT_EQ(db_table_value(&t, "c", 0), nullptr);
    EXPECT_EQ(db_table_value(&t, nullptr, 0), nullptr);
    EXPECT_EQ(db_table_value(nullptr, "a", 0), nullptr);
    db_free_table(&t);
    db_free_table(&t); // a released record stays harmless

    ASSERT_EQ(db_get_table(db, "select a, b from e;", &t), 0);
    EXPECT_EQ(db_row_count(&t), 0);
    for (int r : {-1, 0, 1})
        for (const char* n : {"a", "b"})
            EXPECT_EQ(db_table_value(&t, n, r), nullptr);
    // An empty result reads as 0, the same as a stored 0. A caller that must tell them apart has
    // to look at the row count.
    EXPECT_EQ(db_table_int(&t), 0);
    db_free_table(&t);
    db_close(db);
}

TEST(db, get_table_refusals)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    sqlite3* db = db_open((d / "db").c_str());
    ASSERT_NE(db, nullptr);
    // 5 and 6 are there to be found again: a call refused for its arguments must leave the record
    // as it was.
    db_table t{5, 6, nullptr};
    EXPECT_EQ(db_get_table(nullptr, "select 1;", &t), -1);
    EXPECT_EQ(db_get_table(db, nullptr, &t), -1);
    EXPECT_EQ(t.nrow, 5);
    EXPECT_EQ(t.ncolumn, 6);
    EXPECT_EQ(db_get_table(db, "select 1;", nullptr), -1);
    EXPECT_EQ(db_row_count(nullptr), -1);
    db_free_table(nullptr);

    t = {};
    // Bad arguments give -1, while a failing query gives SQLite's own code, here 1. The record
    // then reads as empty and can still be released.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_get_table(db, "select * from missing;", &t), 1); }),
              "sqlite3_get_table:1, no such table: missing\n");
    EXPECT_EQ(db_row_count(&t), 0);
    EXPECT_EQ(db_table_value(&t, "a", 0), nullptr);
    db_free_table(&t);
    db_close(db);
}

TEST(db, exec_and_table_int)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", "create table n(v);"));
    sqlite3* db = db_open((d / "db").c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db_exec(nullptr, "select 1;"), -1);
    EXPECT_EQ(db_exec(db, nullptr), -1);
    // One row holds a number and one NULL; the where clauses below pick them apart.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_exec(db, "insert into n values(42), (NULL);"), 0); }), "");
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_exec(db, "insert into nope values(1);"), 1); }),
              "SQL error:1, no such table: nope\n");

    db_table t{};
    ASSERT_EQ(db_get_table(db, "select v from n where v is not null;", &t), 0);
    EXPECT_EQ(db_table_int(&t), 42);
    db_free_table(&t);
    ASSERT_EQ(db_get_table(db, "select v from n where v is null;", &t), 0);
    EXPECT_EQ(db_table_int(&t), 0); // an SQL NULL converts to nothing
    db_free_table(&t);
    EXPECT_EQ(db_table_int(nullptr), 0);
    db_close(db);
}

TEST(db, statements)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    sqlite3* db = db_open((d / "db").c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db_prepare(nullptr, "select 1;"), nullptr);
    EXPECT_EQ(db_prepare(db, nullptr), nullptr);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_prepare(db, "select * from missing;"), nullptr); }),
              "sqlite3_prepare:1, no such table: missing\n");
    EXPECT_EQ(db_finalize(nullptr), -1);
    EXPECT_EQ(db_data_count(nullptr), 0);
    EXPECT_EQ(db_stmt_value(nullptr, "a", 0), nullptr);

    sqlite3_stmt* s = db_prepare(db, "select a, b from t order by a;");
    ASSERT_NE(s, nullptr);
    // Preparing does not run the statement, so no row is current and the count is 0. After the
    // next lookup it is 2, the columns of the row it stopped on.
    EXPECT_EQ(db_data_count(s), 0);
    // Rows are asked for as 2, 0, 1, so a lookup has to find its row from the start each time and
    // not just step onward.
    EXPECT_STREQ(db_stmt_value(s, "b", 2), "b2");
    EXPECT_EQ(db_data_count(s), 2);
    EXPECT_STREQ(db_stmt_value(s, "a", 0), "a0");
    EXPECT_STREQ(db_stmt_value(s, "b", 1), "b1");
    EXPECT_EQ(db_stmt_value(s, "b", 3), nullptr);
    EXPECT_EQ(db_stmt_value(s, "b", -1), nullptr);
    EXPECT_EQ(db_stmt_value(s, "A", 0), nullptr);
    EXPECT_EQ(db_stmt_value(s, nullptr, 0), nullptr);
    // Asking for row 3 ran past the last row, which is a normal end and not an error to report
    // here.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_finalize(s), 0); }), "");

    // A statement whose step failed reports its code again when finalized.
    sqlite3_stmt* bad = db_prepare(db, "select abs(-9223372036854775807 - 1);");
    // The argument is the smallest 64-bit integer, which has no positive counterpart. The overflow
    // arises when the statement runs, so preparing it succeeds.
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(db_stmt_value(bad, "x", 0), nullptr);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_finalize(bad), 1); }), "sqlite3_finalize faild:1\n");
    db_close(db);
}

TEST(db, close_retries_once)
{
    temp_dir d;
    ASSERT_TRUE(make_db(d / "db", abc_sql));
    sqlite3* db = db_open((d / "db").c_str());
    ASSERT_NE(db, nullptr);
    sqlite3_stmt* s = db_prepare(db, "select a from t;");
    ASSERT_NE(s, nullptr);
    // An unfinalized statement keeps the connection busy for both attempts.
    EXPECT_EQ(capture_stdout([&] { db_close(db); }),
              "Close database failure, waiting for 500ms to try again\n");
    // The failed close released nothing: the connection is still the test's to close, and
    // finalizing the statement is what lets the second call succeed.
    EXPECT_EQ(sqlite3_finalize(s), SQLITE_OK);
    EXPECT_EQ(capture_stdout([&] { db_close(db); }), "");
    db_close(nullptr);
}

namespace {

// A database opened by db_open, holding x = 'live', and a file holding
// y = 'file', for db_backup between them.
struct backup_pair {
    // Declared first, so the directory exists before the constructor body runs and is destroyed
    // only after the destructor body has closed the connection.
    temp_dir d;
    sqlite3* db = nullptr;
    backup_pair()
    {
        // If either file cannot be built, db stays null. Tests therefore assert on it before use.
        if (make_db(d / "live", "create table x(v); insert into x values('live');")
            && make_db(d / "file", "create table y(v); insert into y values('file');"))
            db = db_open((d / "live").c_str());
    }
    ~backup_pair() { db_close(db); }
};

} // namespace

TEST(db, backup_both_ways)
{
    const backup_pair p;
    ASSERT_NE(p.db, nullptr);
    const temp_dir& d = p.d;
    sqlite3* db = p.db;
    // Null arguments give -1, but a file that cannot be opened gives SQLite's own code.
    EXPECT_EQ(db_backup(nullptr, (d / "file").c_str(), 1), -1);
    EXPECT_EQ(db_backup(db, nullptr, 1), -1);
    EXPECT_EQ(db_backup(db, "/nonexistent-dir/db", 1), SQLITE_CANTOPEN);

    // Save: the file's content becomes the open database's.
    ASSERT_EQ(db_backup(db, (d / "file").c_str(), 1), 0);
    {
        // A second plain connection reads the saved file back. The guard closes it even when an
        // ASSERT leaves the test early.
        sqlite3* f = nullptr;
        ASSERT_EQ(sqlite3_open((d / "file").c_str(), &f), SQLITE_OK);
        db_guard g{f};
        db_table t{};
        ASSERT_EQ(db_get_table(f, "select v from x;", &t), 0);
        EXPECT_STREQ(db_table_value(&t, "v", 0), "live");
        db_free_table(&t);
        // Table y is gone, so a backup replaces the whole content and does not merge.
        EXPECT_EQ(capture_stdout([&] { EXPECT_NE(db_get_table(f, "select v from y;", &t), 0); }),
                  "sqlite3_get_table:1, no such table: y\n");
        db_free_table(&t);
    }

    // Load: the open database's content becomes the file's.
    ASSERT_TRUE(make_db(d / "other", "create table z(v); insert into z values('other');"));
    // The flag 0 turns the copy round. A third file is used because the first now equals the open
    // database, and loading it would show no change.
    ASSERT_EQ(db_backup(db, (d / "other").c_str(), 0), 0);
    db_table t{};
    ASSERT_EQ(db_get_table(db, "select v from z;", &t), 0);
    EXPECT_STREQ(db_table_value(&t, "v", 0), "other");
    db_free_table(&t);
    EXPECT_EQ(capture_stdout([&] { EXPECT_NE(db_get_table(db, "select v from x;", &t), 0); }),
              "sqlite3_get_table:1, no such table: x\n");
    db_free_table(&t);
}

TEST(db, backup_refused_by_sqlite)
{
    // SQLite refuses a backup into a destination with a read transaction
    // open: the code is the destination's, nothing is copied, and the
    // file's connection is closed all the same.
    const backup_pair p;
    ASSERT_NE(p.db, nullptr);
    const temp_dir& d = p.d;
    sqlite3* db = p.db;
    sqlite3_stmt* reading = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select v from x;", -1, &reading, nullptr), SQLITE_OK);
    // Stopping on a row, without finishing, is what keeps the read transaction open.
    ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
    // Counted once the live connection has its files open, so only descriptors left behind by
    // db_backup can change the number.
    const int fds = open_descriptors();
    int rc = 0;
    EXPECT_EQ(capture_stdout([&] { rc = db_backup(db, (d / "file").c_str(), 0); }), "");
    EXPECT_EQ(rc, SQLITE_ERROR);
    EXPECT_EQ(open_descriptors(), fds);
    // Finalized before the pair's destructor closes the connection, which an open statement would
    // keep busy.
    sqlite3_finalize(reading);
    db_table t{};
    ASSERT_EQ(db_get_table(db, "select v from x;", &t), 0);
    EXPECT_STREQ(db_table_value(&t, "v", 0), "live");
    db_free_table(&t);
}

TEST(db, schema_version)
{
    struct version_case {
        const char* sql;
        int want;
        const char* out;
    };
    // Text '7' converts to 7, and of the two rows the first, 12, wins. A result without a usable
    // value, be it no row, a NULL or no such column, gives -2. A failed query gives -1.
    const version_case cases[] = {
        {"create table db_version(version); insert into db_version values('7');", 7, ""},
        {"create table db_version(id, version); insert into db_version values(1, 12), (2, 13);", 12, ""},
        {"create table db_version(version);", -2, ""},
        {"create table db_version(version); insert into db_version values(NULL);", -2, ""},
        {"create table db_version(other); insert into db_version values(7);", -2, ""},
        {"create table unrelated(v);", -1, "sqlite3_get_table:1, no such table: db_version\n"},
    };
    // db_schema_version takes no argument and reads this global, so the test borrows it and gives
    // it back at the end.
    sqlite3* const saved = db_current;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        temp_dir d;
        ASSERT_TRUE(make_db(d / "db", c.sql));
        db_current = db_open((d / "db").c_str());
        ASSERT_NE(db_current, nullptr);
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(db_schema_version(), c.want); }), c.out);
        db_close(db_current);
    }
    // The loop leaves a closed connection's address here. Clearing it tests the case of no
    // connection, which gives -1 and prints nothing.
    db_current = nullptr;
    EXPECT_EQ(capture_stdout([] { EXPECT_EQ(db_schema_version(), -1); }), "");
    db_current = saved;
}
