/*
 * Checks task_walk and task_show_at against small /proc look-alikes built from real files, so that
 * ids, names and broken stat lines are under the test's control. A test fills a fake_proc, walk()
 * captures what task_walk prints along with its two counts, and the text is compared with lines
 * built by row(). Directory order is not fixed, so tests with several rows sort the lines or
 * accept either order. The tree is removed when its fake_proc goes out of scope.
 */
#include "support.hpp"
#include "taskshow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace local_test;

namespace {

// A /proc-style tree. It sits directly under /tmp: descent from the top is
// decided by the number of '/' in the task path, as under "/proc".
struct fake_proc {
    temp_dir root;

    // The stat text is written as given, so a test can pass a malformed line. The empty task
    // directory lets the walk descend without finding threads.
    std::string proc(unsigned id, const std::string& stat)
    {
        const std::string d = root / std::to_string(id);
        make_dirs(d + "/task");
        write_file(d + "/stat", stat);
        return d;
    }
    // Also creates missing parents; a second call with the same ids replaces the stat text.
    void thread(unsigned pid, unsigned tid, const std::string& stat)
    {
        const std::string d = root / (std::to_string(pid) + "/task/" + std::to_string(tid));
        make_dirs(d);
        write_file(d + "/stat", stat);
    }
    // A process with its main thread and n further threads, all named name.
    void process_with_threads(unsigned pid, unsigned ppid, const std::string& name, unsigned n)
    {
        // Threads carry the parent id of their process, not the process id. With pid 100 and n 11
        // this writes task/100 to task/111, where 100 is the main thread, as in the real /proc.
        const std::string line = " (" + name + ") S " + std::to_string(ppid) + " 7 7 0 -1\n";
        proc(pid, std::to_string(pid) + line);
        for (unsigned t = 0; t <= n; ++t)
            thread(pid, pid + t, std::to_string(pid + t) + line);
    }
};

std::string row(unsigned tid, unsigned pid, char state, const std::string& name)
{
    char buf[128];
    // The length comes from snprintf because state may be NUL: a string built from buf alone would
    // end there and lose the name.
    const int n = std::snprintf(buf, sizeof buf, "%4u  %4u     %c    %s\n", tid, pid, state, name.c_str());
    return std::string(buf, static_cast<std::size_t>(n));
}

struct walk_result {
    int rows;
    int main_count;
    std::string out;
};

walk_result walk(const std::string& dir)
{
    // -7 is no possible count, so a test that expects 0 also proves that task_walk stored it.
    walk_result r{0, -7, {}};
    r.out = capture_stdout([&] { r.rows = task_walk(dir.c_str(), &r.main_count, task_no_skip); });
    return r;
}

std::vector<std::string> sorted_lines(const std::string& out)
{
    auto v = lines_of(out);
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// Neither named directories nor a plain file count as processes. The header is out before that is
// known, and the status is 0 even so.
TEST(task_show, no_process_rows_prints_failure_without_newline)
{
    fake_proc p;
    make_dirs(p.root / "self");
    make_dirs(p.root / "sys");
    write_file(p.root / "uptime", "1.0 2.0\n");
    const std::string out = capture_stdout([&] { EXPECT_EQ(task_show_at(p.root.path().c_str()), 0); });
    EXPECT_EQ(out, " tid   pid   stat   name\nThe command taskShow exec failed.");
}

TEST(task_show, missing_directory_prints_failure)
{
    const std::string out = capture_stdout([] { EXPECT_EQ(task_show_at("/nonexistent-proc"), 0); });
    EXPECT_EQ(out, " tid   pid   stat   name\nThe command taskShow exec failed.");

    // The walk itself reports a missing directory by -1, prints nothing and leaves the caller's
    // counter alone.
    int main_count = 42;
    const std::string none = capture_stdout([&] { EXPECT_EQ(task_walk("/nonexistent-proc", &main_count, task_no_skip), -1); });
    EXPECT_EQ(none, "");
    EXPECT_EQ(main_count, 42);
}

TEST(task_show, velmora_threads_counted_apart)
{
    fake_proc p;
    p.process_with_threads(100, 1, "velmora", 11);
    p.process_with_threads(200, 1, "sh", 1);
    // Not the main application: a prefix and another letter case.
    p.process_with_threads(300, 1, "velmora2", 2);
    p.process_with_threads(400, 1, "Velmora", 1);

    const std::string out = capture_stdout([&] { EXPECT_EQ(task_show_at(p.root.path().c_str()), 0); });
    auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), " tid   pid   stat   name");
    // rows: velmora 12, sh 2, velmora2 3, Velmora 2
    EXPECT_EQ(lines.back(), "dev_pthread total num = 19,velmora_pthread num = 11");

    std::vector<std::string> want;
    for (unsigned t = 100; t <= 111; ++t) want.push_back(row(t, 1, 'S', "velmora"));
    for (unsigned t = 200; t <= 201; ++t) want.push_back(row(t, 1, 'S', "sh"));
    for (unsigned t = 300; t <= 302; ++t) want.push_back(row(t, 1, 'S', "velmora2"));
    for (unsigned t = 400; t <= 401; ++t) want.push_back(row(t, 1, 'S', "Velmora"));
    std::string body;
    // Leaves out the header and the totals line, which have fixed places; the rows between them
    // may come in any process order.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) body += lines[i] + "\n";
    std::string want_body;
    for (auto& w : want) want_body += w;
    EXPECT_EQ(sorted_lines(body), sorted_lines(want_body));

    // A process row comes before the rows of its threads, which follow together.
    auto at = [&](const std::string& r) {
        // Cuts the newline that row() adds, as lines_of has removed it from the lines. A row that
        // is not found gives lines.size(), which fails the range checks below.
        return std::find(lines.begin(), lines.end(), r.substr(0, r.size() - 1)) - lines.begin();
    };
    const auto first = at(row(100, 1, 'S', "velmora"));
    // Eleven different rows within the eleven places after the process row leave no room for a row
    // of another process.
    for (unsigned t = 101; t <= 111; ++t) {
        const auto i = at(row(t, 1, 'S', "velmora"));
        EXPECT_GT(i, first);
        EXPECT_LE(i, first + 11);
    }

    walk_result r = walk(p.root.path());
    // The return value leaves out the threads counted in main_count: 1 for the velmora process
    // itself, 2 for sh, 3 for velmora2 and 2 for Velmora make 8. Adding the 11 gives the 19 of the
    // totals line.
    EXPECT_EQ(r.rows, 8);
    EXPECT_EQ(r.main_count, 11);
}

TEST(task_walk, main_thread_not_listed_under_its_process)
{
    fake_proc p;
    p.process_with_threads(500, 9, "worker", 2);
    walk_result r = walk(p.root.path());
    // task/500 exists too, but its id equals that of the process, so it gives no second row: 500,
    // 501 and 502 make three.
    EXPECT_EQ(r.rows, 3);
    EXPECT_EQ(r.main_count, 0);
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(row(500, 9, 'S', "worker") + row(501, 9, 'S', "worker") +
                                                row(502, 9, 'S', "worker")));
}

struct name_case {
    const char* stat;
    const char* name;
    char state;
    unsigned ppid;
};

TEST(task_walk, names_from_first_open_to_last_close)
{
    // Names are cut to 15 characters. Parentheses inside a name belong to it, so "(a) b (c)" gives
    // "a) b (c", and an empty pair still gives a row.
    const name_case cases[] = {
        {"7 (abcdefghijklmno) R 3 1", "abcdefghijklmno", 'R', 3},
        {"7 (abcdefghijklmnopq) R 3 1", "abcdefghijklmno", 'R', 3},
        {"7 (a) b (c) D 4 1", "a) b (c", 'D', 4},
        {"7 (my prog) Z 5", "my prog", 'Z', 5},
        {"7 () S 6", "", 'S', 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        fake_proc p;
        p.proc(7, c.stat);
        walk_result r = walk(p.root.path());
        EXPECT_EQ(r.rows, 1);
        EXPECT_EQ(r.out, row(7, c.ppid, c.state, c.name));
    }
}

TEST(task_walk, entries_that_are_not_processes_produce_nothing)
{
    fake_proc p;
    p.proc(10, "10 (real) S 1");
    make_dirs(p.root / "self");
    make_dirs(p.root / "net");
    make_dirs(p.root / ".20");
    write_file(p.root / "30", "30 (file) S 1");          // numeric, not a directory
    make_dirs(p.root / "sub/40/task");
    write_file(p.root / "sub/40/stat", "40 (linked) S 1");
    // The target of 40 has a good stat file and a task directory, so following the link would add
    // a row. 41 leads to a directory without a stat file.
    ASSERT_EQ(::symlink((p.root / "sub/40").c_str(), (p.root / "40").c_str()), 0);
    ASSERT_EQ(::symlink((p.root / "sub").c_str(), (p.root / "41").c_str()), 0);
    // The next three lack both parentheses, the opening one and the closing one; without a
    // complete pair there is no name and no row.
    p.proc(50, "50 no parentheses S 1");
    p.proc(51, "51 missing open) S 1");
    p.proc(52, "52 (missing close S 1");
    make_dirs(p.root / "53");                             // no stat file
    walk_result r = walk(p.root.path());
    EXPECT_EQ(r.out, row(10, 1, 'S', "real"));
    EXPECT_EQ(r.rows, 1);
}

TEST(task_walk, fields_that_do_not_scan_keep_earlier_values)
{
    // One call: the state and parent id of an entry whose fields are missing
    // are the last ones converted in the same directory.
    fake_proc p;
    p.proc(60, "60 (first) T 33 1");
    walk_result r = walk(p.root.path());
    EXPECT_EQ(r.out, row(60, 33, 'T', "first"));

    // Here the state converts but the parent id does not; the next entry has neither field.
    p.thread(60, 61, "61 (half) R x");
    p.thread(60, 62, "62 (empty)");
    walk_result r2 = walk(p.root.path());
    // Order within task/ is the directory's; either way the rows hold the
    // values of the preceding conversions, a NUL state at first.
    const std::string out = r2.out;
    EXPECT_EQ(r2.rows, 3);
    // The process row precedes its threads whatever order task/ has, so it can be cut off and the
    // rest compared alone.
    EXPECT_EQ(out.substr(0, row(60, 33, 'T', "first").size()), row(60, 33, 'T', "first"));
    const std::string rest = out.substr(row(60, 33, 'T', "first").size());
    // The parent id is 0 in both orders, not the 33 of the process: values carry over between
    // entries of one directory, not from the directory above. The R of 61 reaches 62 only if 61 is
    // read first.
    const std::string half_first = row(61, 0, 'R', "half") + row(62, 0, 'R', "empty");
    const std::string empty_first = row(62, 0, '\0', "empty") + row(61, 0, 'R', "half");
    EXPECT_TRUE(rest == half_first || rest == empty_first) << rest;
}

TEST(task_walk, close_paren_as_last_byte_read)
{
    // 127 bytes ending in ')': nothing after the name may be read.
    fake_proc p;
    // "700 (" takes 5 bytes, the name 121 and the parenthesis 1, together 127. The state and
    // parent id behind them are in the file but not read, so the row shows NUL and 0.
    const std::string name(121, 'n');
    const std::string stat = "700 (" + name + ")";
    ASSERT_EQ(stat.size(), 127u);
    p.proc(700, stat + " S 1 more bytes past the read");
    walk_result r = walk(p.root.path());
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.out, row(700, 0, '\0', name.substr(0, 15)));
}

TEST(task_walk, name_beyond_the_read_is_skipped)
{
    fake_proc p;
    // The closing parenthesis is byte 136, beyond the 127 that are read, so this counts as a name
    // without an end.
    p.proc(701, "701 (" + std::string(130, 'x') + ") S 1");
    walk_result r = walk(p.root.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.rows, 0);
}

TEST(task_walk, unopenable_task_directory_adds_nothing)
{
    fake_proc p;
    // rmdir needs an empty directory, which holds because no thread was added. Process 80 then
    // gets a file in its place, 81 nothing at all.
    p.proc(80, "80 (velmora) S 1");
    ::rmdir((p.root / "80/task").c_str());
    write_file(p.root / "80/task", "");                 // not a directory
    p.proc(81, "81 (other) S 1");
    ::rmdir((p.root / "81/task").c_str());
    walk_result r = walk(p.root.path());
    // The failed descents return -1, which must not lower the two process rows. main_count stays 0
    // although 80 is named velmora, since it counts threads and not the process row.
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(r.main_count, 0);
    // The message ends without a newline, so the next process row continues on its line. Sorting
    // lines would not help; both orders are compared whole.
    const std::string a = row(80, 1, 'S', "velmora") + "open dir = " + p.root.path() + "/80/task failed.";
    const std::string b = row(81, 1, 'S', "other") + "open dir = " + p.root.path() + "/81/task failed.";
    EXPECT_TRUE(r.out == a + b || r.out == b + a) << r.out;
}

TEST(task_walk, descends_only_from_the_top_level)
{
    fake_proc p;
    p.process_with_threads(90, 1, "top", 1);
    // A thread with a task directory of its own is not descended into.
    p.thread(90, 91, "91 (top) S 1");
    make_dirs(p.root / "90/task/91/task/95");
    write_file(p.root / "90/task/91/task/95/stat", "95 (deep) S 1");
    walk_result r = walk(p.root.path());
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(row(90, 1, 'S', "top") + row(91, 1, 'S', "top")));

    // One level deeper the task path has more than four '/': no descent.
    temp_dir outer;
    // The task path under fake_proc, /tmp/tw.XXXXXX/90/task, has four '/'; the extra proc
    // directory makes it five. The process still gets its row, but thread 91 does not.
    const std::string deep = outer / "proc";
    make_dirs(deep + "/90/task/91");
    write_file(deep + "/90/stat", "90 (top) S 1");
    write_file(deep + "/90/task/91/stat", "91 (top) S 1");
    walk_result d = walk(deep);
    EXPECT_EQ(d.out, row(90, 1, 'S', "top"));
    EXPECT_EQ(d.rows, 1);
}

TEST(task_walk, long_directory_cuts_no_path)
{
    // A stat path that does not fit 64 bytes is never opened cut short.
    temp_dir outer;
    // The directory alone is 14 + 1 + 60 = 75 characters, so a stat path cut to fit would end
    // among the d's. The result is 0 and not -1 because the directory itself can be opened.
    const std::string deep = outer / std::string(60, 'd');
    make_dirs(deep + "/12/task");
    write_file(deep + "/12/stat", "12 (long) S 1");
    walk_result r = walk(deep);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.rows, 0);
}
