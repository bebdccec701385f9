/*
 * Runs the check_rs232 command as its own process and checks its exit status, its output and the
 * marker it leaves. A case fills an ns_fixture's temporary directory with a database and perhaps a
 * marker, runs the command with that directory standing in for its fixed paths, then inspects the
 * same files from outside. The namespace needs root, so without it the tests are skipped.
 */
#include "rs232_fixture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace local_test;

// The command at its fixed paths /velmora/ipc_db and /home/usage232, in a
// private mount namespace whose /velmora and /home are a temp dir's.
namespace {

// Gives the outside paths of the files that the command sees as /velmora/ipc_db and
// /home/usage232.
struct ns_fixture {
    temp_dir root;
    std::string db() const { return root / "velmora/ipc_db"; }
    std::string marker() const { return root / "home/usage232"; }
    ns_fixture()
    {
        make_dirs(root / "velmora");
        make_dirs(root / "home");
    }
    // read_only names the directory under root, such as velmora or home, that the command may not
    // write to; empty means neither.
    run_result run(const std::string& read_only = "") const
    {
        return run_in_namespace(command_dir() + "/check_rs232", "check_rs232", root.path(), read_only);
    }
};

bool present(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

void expect_fresh(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0u);
    EXPECT_EQ(st.st_size, 0);
}

} // namespace

class check_rs232_command : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace";
    }
};

TEST_F(check_rs232_command, mode_rows)
{
    for (const auto& c : rs232_cases()) {
        // The end state must follow from the rows alone, whichever way the case starts.
        for (bool before : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (before ? ", marker present" : ", marker absent"));
            ns_fixture f;
            ASSERT_TRUE(make_serial_db(f.db(), c.rows));
            if (before)
                write_file(f.marker(), "");
            const run_result r = f.run();
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(present(f.marker()), c.marker_after);
            // Only a marker the command made has to be empty and without permissions. One written
            // by the test keeps its own mode.
            if (c.marker_after && !before) {
                expect_fresh(f.marker());
            }
        }
    }
}

TEST_F(check_rs232_command, missing_or_read_only_database)
{
    {
        SCOPED_TRACE("missing");
        ns_fixture f;
        const run_result r = f.run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        expect_fresh(f.marker());
    }
    {
        // Read-only even for root: the database is not writable, mode 1 or not.
        SCOPED_TRACE("read-only");
        ns_fixture f;
        ASSERT_TRUE(make_serial_db(f.db(), {{"1", "1"}}));
        // Mode 1 would leave no marker. Getting one shows that a database that cannot be written
        // is treated like a missing one.
        const run_result r = f.run("velmora");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        expect_fresh(f.marker());
    }
}

TEST_F(check_rs232_command, read_only_home)
{
    // the marker cannot be made: nothing printed, 0, the database unchanged
    ns_fixture f;
    ASSERT_TRUE(make_serial_db(f.db(), {{"1", "0"}}));
    const run_result r = f.run("home");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(present(f.marker()));
}

TEST_F(check_rs232_command, damaged_database)
{
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "marker present" : "marker absent");
        ns_fixture f;
        write_file(f.db(), std::string(4096, '\x5a'));
        if (before)
            write_file(f.marker(), "x");
        const run_result r = f.run();
        // The exit status keeps only the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "PRAGMA integrity_check failed:26, file is not a database\n");
        std::string content;
        // read_file succeeds only if the marker is there, so its result must equal the starting
        // state.
        EXPECT_EQ(read_file(f.marker(), content), before);
        if (before) {
            EXPECT_EQ(content, "x");
        }
    }
}

TEST_F(check_rs232_command, existing_marker_and_symbolic_link)
{
    {
        ns_fixture f;
        ASSERT_TRUE(make_serial_db(f.db(), {{"1", "2"}}));
        write_file(f.marker(), "keep");
        // Mode 0600 and the text differ from a fresh marker, so replacing or emptying the file
        // would show.
        ASSERT_EQ(::chmod(f.marker().c_str(), 0600), 0);
        EXPECT_EQ(f.run().status, 0);
        struct stat st;
        ASSERT_EQ(::stat(f.marker().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::string content;
        ASSERT_TRUE(read_file(f.marker(), content));
        EXPECT_EQ(content, "keep");
    }
    {
        // The link points at a path inside the namespace's /home.
        ns_fixture f;
        ASSERT_TRUE(make_serial_db(f.db(), {{"1", "0"}}));
        // The target does not exist, so creating a file through the link would make home/victim
        // appear.
        ASSERT_EQ(::symlink("/home/victim", f.marker().c_str()), 0);
        EXPECT_EQ(f.run().status, 0);
        EXPECT_FALSE(present(f.root / "home/victim"));
        char target[64] = {};
        // readlink adds no terminator; the zeroed array and the byte held back supply it.
        ASSERT_GT(::readlink(f.marker().c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/home/victim");
    }
}
