/*
 * Calls check_rs232_at inside the test process, with database and marker paths of the test's
 * choosing, and checks the return value, the printed text and the marker. Tests go through check,
 * which captures the output and the status together. A database that opens stays open in
 * db_current after the call, so a case has to end with close_current before the next one opens
 * another.
 */
#include "db.hpp"
#include "rs232.hpp"
#include "rs232_fixture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace local_test;

namespace {

struct check_result {
    int status;
    std::string out;
};

check_result check(const std::string& db, const std::string& marker_path)
{
    // No test expects -9, so a status that was never set cannot pass.
    check_result r{-9, {}};
    r.out = capture_stdout([&] { r.status = check_rs232_at(db.c_str(), marker_path.c_str()); });
    return r;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so this reports a link even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

// A marker this command made: empty, no permission bits.
void expect_fresh_marker(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(st.st_size, 0);
}

// The connection is the process's until it ends; tests close it themselves.
void close_current()
{
    // Clearing the pointer after the close keeps a later test from using or closing a connection
    // that is gone.
    db_close(db_current);
    db_current = nullptr;
}

} // namespace

TEST(check_rs232, mode_rows)
{
    for (const auto& c : rs232_cases()) {
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (before ? ", marker present" : ", marker absent"));
            temp_dir d;
            ASSERT_TRUE(make_serial_db(d / "ipc_db", c.rows));
            if (before) {
                // The starting marker is made by the command itself, from a database that does not
                // exist. It is therefore empty and without permissions, and the check for a fresh
                // marker holds for both starts.
                ASSERT_EQ(check(d / "none", d / "usage232").status, 0);
            }
            const check_result r = check(d / "ipc_db", d / "usage232");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            // The connection outlives the call, which is why each round closes it.
            EXPECT_NE(db_current, nullptr);
            EXPECT_EQ(exists(d / "usage232"), c.marker_after);
            if (c.marker_after) {
                expect_fresh_marker(d / "usage232");
            }
            close_current();
        }
    }
}

TEST(check_rs232, missing_database_or_table)
{
    temp_dir d;
    check_result r = check(d / "ipc_db", d / "usage232");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    expect_fresh_marker(d / "usage232");
    // A null database path gives the same outcome as a missing file.
    EXPECT_EQ(check_rs232_at(nullptr, (d / "m2").c_str()), 0);
    expect_fresh_marker(d / "m2");

    temp_dir e;
    ASSERT_TRUE(make_db(e / "ipc_db", "create table other(v);"));
    r = check(e / "ipc_db", e / "usage232");
    EXPECT_EQ(r.status, 0);
    // The database opens but the query fails: the error is printed, yet the status stays 0 and the
    // marker is made, as when no row matches.
    EXPECT_EQ(r.out, "sqlite3_get_table:1, no such table: serial_config_table\n");
    expect_fresh_marker(e / "usage232");
    close_current();
}

TEST(check_rs232, damaged_database_leaves_marker)
{
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "marker present" : "marker absent");
        temp_dir d;
        write_file(d / "ipc_db", std::string(4096, '\x5a'));
        if (before)
            write_file(d / "usage232", "x");
        const check_result r = check(d / "ipc_db", d / "usage232");
        // A file that is not a database is the failing case: -1, no connection kept, and the
        // marker neither made nor removed.
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.out, "PRAGMA integrity_check failed:26, file is not a database\n");
        EXPECT_EQ(db_current, nullptr);
        std::string content;
        EXPECT_EQ(read_file(d / "usage232", content), before);
        if (before) {
            EXPECT_EQ(content, "x");
        }
    }
}

TEST(check_rs232, database_held_elsewhere_still_decides_the_marker)
{
    // db_open's pragma line for the held database, then the marker as usual
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        temp_dir d;
        ASSERT_TRUE(make_serial_db(d / "ipc_db", {{"1", mode}}));
        // Mode 0 should make a marker and mode 1 remove one, so each starts from the opposite
        // state and the change is visible.
        const bool made = std::string(mode) == "0";
        if (!made)
            write_file(d / "usage232", "");
        // Opened after the database is built and before the check, so that db_open meets a WAL
        // database in use.
        wal_holder holder(d / "ipc_db");
        ASSERT_TRUE(holder.held());
        const check_result r = check(d / "ipc_db", d / "usage232");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "PRAGMA journal_mode:5, database is locked\n");
        EXPECT_EQ(exists(d / "usage232"), made);
        if (made) {
            expect_fresh_marker(d / "usage232");
        }
        close_current();
    }
}

TEST(check_rs232, marker_that_cannot_be_made)
{
    // no directory for it: nothing printed, 0, with or without a database
    temp_dir d;
    ASSERT_TRUE(make_serial_db(d / "ipc_db", {{"1", "0"}}));
    // Both entries call for a marker, the first through mode 0 and the second through the missing
    // database.
    for (const std::string& db : {d / "ipc_db", d / "missing"}) {
        SCOPED_TRACE(db);
        const check_result r = check(db, d / "no-home/usage232");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The missing directory is not created on the marker's behalf.
        EXPECT_FALSE(exists(d / "no-home"));
        close_current();
    }
}

TEST(check_rs232, existing_marker_kept)
{
    temp_dir d;
    ASSERT_TRUE(make_serial_db(d / "ipc_db", {{"1", "0"}}));
    write_file(d / "usage232", "keep me");
    // Neither the mode nor the text is that of a fresh marker, so recreating, emptying or changing
    // the file would be noticed.
    ASSERT_EQ(::chmod((d / "usage232").c_str(), 0640), 0);
    EXPECT_EQ(check(d / "ipc_db", d / "usage232").status, 0);
    struct stat st;
    ASSERT_EQ(::stat((d / "usage232").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string content;
    ASSERT_TRUE(read_file(d / "usage232", content));
    EXPECT_EQ(content, "keep me");
    close_current();
}

TEST(check_rs232, symbolic_link_never_followed)
{
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        temp_dir d;
        ASSERT_TRUE(make_serial_db(d / "ipc_db", {{"1", mode}}));
        write_file(d / "target", "precious");
        // One link leads to an existing file, which must not be altered, and the other to a
        // missing one, which must not be created.
        ASSERT_EQ(::symlink((d / "target").c_str(), (d / "usage232").c_str()), 0);
        ASSERT_EQ(::symlink((d / "dangling-target").c_str(), (d / "dangling").c_str()), 0);
        EXPECT_EQ(check(d / "ipc_db", d / "usage232").status, 0);
        // The next check opens the same database again, so the first connection is closed here and
        // not lost.
        close_current();
        EXPECT_EQ(check(d / "ipc_db", d / "dangling").status, 0);
        close_current();

        std::string content;
        ASSERT_TRUE(read_file(d / "target", content));
        EXPECT_EQ(content, "precious");
        EXPECT_FALSE(exists(d / "dangling-target"));
        // Mode 1 removes the link itself; otherwise the link stays as it was.
        const bool kept = std::string(mode) != "1";
        EXPECT_EQ(exists(d / "usage232"), kept);
        EXPECT_EQ(exists(d / "dangling"), kept);
    }
}
