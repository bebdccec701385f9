// The stand-in server's reply table.

#include "reply_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare environ itself; posix_spawn below gets it so that the server runs
// in the test's own environment.
extern char** environ;

namespace {

using replies::bytes;
using replies::reply_table;

// Builds the bare 12-byte header: total length 12, then the code, then a zero parameter, each as a
// big-endian 32-bit word. Code 1001 becomes the bytes 0, 0, 3, 0xe9.
bytes request(std::uint32_t code)
{
    return {0, 0, 0, 12, std::uint8_t(code >> 24), std::uint8_t(code >> 16), std::uint8_t(code >> 8),
            std::uint8_t(code), 0, 0, 0, 0};
}

// Copies by range, so zero bytes inside a reply are kept and not taken as its end.
std::string text(const bytes& b)
{
    return {b.begin(), b.end()};
}

reply_table parsed(const std::string& t)
{
    std::string why;
    auto table = reply_table::parse(t, "t", why);
    // EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value. After
    // a failure the caller goes on with an empty table.
    EXPECT_TRUE(table) << why;
    return table ? *table : reply_table{};
}

TEST(reply_table, replies_by_code)
{
    const reply_table t = parsed(
        "# a comment\n"
        "\n"
        "12 192.168.1.10\n"
        "   31\t1400  \t\r\n"            // indented, blanks and CR at the end dropped
        "0 two\\nlines\\t\\\\\\x41\\0z\n"  // the escapes of -r
        "4294967295 # not a comment\n"
        "7\n"                              // an empty reply
        "default done");                   // no newline at the end
    EXPECT_EQ(text(t.reply_for(request(12))), "192.168.1.10");
    EXPECT_EQ(text(t.reply_for(request(31))), "1400");
    // Compared as bytes because of the zero before z: a plain string literal on the other side
    // would end there.
    EXPECT_EQ(t.reply_for(request(0)), (bytes{'t', 'w', 'o', '\n', 'l', 'i', 'n', 'e', 's', '\t', '\\', 'A', 0, 'z'}));
    // The # follows a code here, so it belongs to the reply; the largest 32-bit code is looked up
    // on the way.
    EXPECT_EQ(text(t.reply_for(request(4294967295u))), "# not a comment");
    EXPECT_EQ(text(t.reply_for(request(7))), "");
    EXPECT_EQ(text(t.reply_for(request(13))), "done");
    // the code is the second word of the header; without a whole header, the default
    bytes gdbcfg = request(1001);
    // The request now has 14 bytes while its length word still says 12. Code 1001 has no line in
    // the table, so the default answers.
    gdbcfg.insert(gdbcfg.end(), {'g', 0});
    EXPECT_EQ(text(t.reply_for(gdbcfg)), "done");
    bytes cut = request(12);
    // One byte short of a header. The code in bytes 4 to 7 is still whole and has a line, yet the
    // default must answer.
    cut.resize(11);
    EXPECT_EQ(text(t.reply_for(cut)), "done");
    EXPECT_EQ(text(t.reply_for({})), "done");
    // without a default line: ok
    EXPECT_EQ(text(parsed("12 x\n").reply_for(request(13))), "ok");
    EXPECT_EQ(text(parsed("").reply_for(request(12))), "ok");
}

TEST(reply_table, bad_lines_are_named)
{
    const struct {
        const char* table;
        const char* error;
    } cases[] = {
        {"12 ok\ngetIp 192.168.1.10\n", "t:2: 'getIp' is neither a command code (0 to 4294967295) nor default"},
        {"4294967296 x", "t:1: '4294967296' is neither a command code (0 to 4294967295) nor default"},
        {"-1 x", "t:1: '-1' is neither a command code (0 to 4294967295) nor default"},
        {"12x y", "t:1: '12x' is neither a command code (0 to 4294967295) nor default"},
        {"# c\n\n12 a\n 12 b\n", "t:4: code 12 again (first on line 3)"},
        {"default a\n12 x\ndefault b\n", "t:3: a second default (the first is on line 1)"},
        {"12 bad \\q", "t:1: bad escape in the reply (\\n \\r \\t \\\\ \\0 \\xHH)"},
        {"12 \\xg", "t:1: bad escape in the reply (\\n \\r \\t \\\\ \\0 \\xHH)"},
        {"12 ends in \\", "t:1: bad escape in the reply (\\n \\r \\t \\\\ \\0 \\xHH)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        std::string why;
        EXPECT_FALSE(reply_table::parse(c.table, "t", why));
        EXPECT_EQ(why, c.error);
    }
}

TEST(reply_table, unreadable_file)
{
    std::string why;
    // load puts the path where parse puts the given name. A directory must fail as well, not pass
    // as an empty table.
    EXPECT_FALSE(reply_table::load("/nonexistent/replies", why));
    EXPECT_EQ(why, "/nonexistent/replies: No such file or directory");
    EXPECT_FALSE(reply_table::load("/", why));
    EXPECT_EQ(why, "/: Is a directory");
}

// The table the board's console boot uses: it reads, and the getters answer
// like the application (a person may change the values).
TEST(reply_table, shipped_table)
{
    std::string why;
    const auto t = reply_table::load(SHIPPED_TABLE, why);
    ASSERT_TRUE(t) << why;
    // Checks the shape only: one dotted address, or two joined by a colon.
    EXPECT_TRUE(std::regex_match(text(t->reply_for(request(12))),
                                 std::regex(R"(\d{1,3}(\.\d{1,3}){3}(:\d{1,3}(\.\d{1,3}){3})?)")));
    for (std::uint32_t code : {18u, 26u, 31u, 33u, 37u}) // getPort getMtu getRtpLen getSubRtpLen getPsLen
        EXPECT_TRUE(std::regex_match(text(t->reply_for(request(code))), std::regex(R"(\d+)"))) << code;
    EXPECT_EQ(text(t->reply_for(request(15))), "ok"); // setPort
}

// A bad table stops the server before it listens, with the line named.
TEST(reply_table, bad_table_stops_the_server)
{
    char dir[] = "/tmp/reply-table-XXXXXX";
    // mkdtemp fills in the X's in place, so dir has to be a writable array.
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string path = std::string(dir) + "/replies";
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("12 192.168.1.10\n12 again\n", f);
        std::fclose(f);
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams go into one pipe, so a ready line on stdout would show up in the text
    // compared below.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // A table taken by mistake would meet the bad port and end all the same.
    const char* argv[] = {CMDSERVER, "-T", path.c_str(), "-p", "0", nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, CMDSERVER, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns its error number directly. The check waits until the spawn actions and
    // the write end are released.
    ASSERT_EQ(rc, 0);
    std::string said;
    char buf[512];
    // Reads until end of file, which needs each write end closed: the parent has closed its own,
    // and the child's go when it exits.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::remove(path.c_str());
    ::rmdir(dir);
    // Options are handled in order and -T comes first, so the table's error is reported before the
    // port is looked at. Comparing the whole text also proves that nothing else was printed.
    EXPECT_EQ(said, "cmdserver: reply table " + path + ":2: code 12 again (first on line 1)\n");
    // Status 2 is the server's answer to bad options; a failure to listen would give 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

} // namespace
