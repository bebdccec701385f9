#include "support.hpp"
#include "taskshow.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace local_test;

namespace {

constexpr int velmora_threads = 12;

void* park(void*)
{
    for (;;) ::pause();
    return nullptr;
}

// A child process named velmora with 11 threads besides its main one; it
// waits until killed.
class velmora_child {
public:
    velmora_child()
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, "velmora", 0, 0, 0);
            for (int i = 1; i < velmora_threads; ++i) {
                pthread_t t;
                if (::pthread_create(&t, nullptr, park, nullptr) != 0)
                    ::_exit(1);
            }
            // Threads take their name at creation; wait until all are sleeping.
            ::usleep(20000);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c;
        ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~velmora_child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool ok() const { return ok_; }
private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct task_row {
    unsigned ppid;
    std::string stat;
    std::string name;
    unsigned long long start = 0;   // start time in clock ticks, from /proc
};

// A task's start time: an id reused by another task meanwhile shows another.
unsigned long long start_time(unsigned tid)
{
    std::string stat;
    if (!read_file("/proc/" + std::to_string(tid) + "/stat", stat))
        return 0;
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // starttime is field 22; the text after ')' begins with field 3.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

// "%4u  %4u     %c    %s" rows, keyed by id.
std::map<unsigned, task_row> parse_listing(const std::string& out, int& total, int& main_count, int& rows)
{
    std::map<unsigned, task_row> m;
    auto lines = lines_of(out);
    rows = 0;
    total = main_count = -1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (std::sscanf(l.c_str(), "dev_pthread total num = %d,velmora_pthread num = %d", &total, &main_count) == 2)
            continue;
        unsigned tid, ppid;
        char state;
        int name_at = 0;
        if (std::sscanf(l.c_str(), "%u %u %c%n", &tid, &ppid, &state, &name_at) != 3 ||
            l.size() < static_cast<std::size_t>(name_at) + 4)
            continue;
        ++rows;
        m[tid] = {ppid, std::string(1, state), l.substr(static_cast<std::size_t>(name_at) + 4)};
    }
    return m;
}

std::map<unsigned, task_row> ps_rows()
{
    std::map<unsigned, task_row> m;
    FILE* f = ::popen("ps -eLo tid=,ppid=,stat=,comm=", "r");
    if (!f)
        return m;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned tid, ppid;
        char stat[32];
        int at = 0;
        if (std::sscanf(line, "%u %u %31s %n", &tid, &ppid, stat, &at) != 3)
            continue;
        std::string name = line + at;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string defunct = " <defunct>";
        if (name.size() > defunct.size() && name.ends_with(defunct))
            name.resize(name.size() - defunct.size());
        m[tid] = {ppid, stat, name};
    }
    if (const int st = ::pclose(f); st != 0)
        ADD_FAILURE() << "ps -eLo ended with status " << st << ": needs procps (scripts/setup host)";
    for (auto& [tid, r] : m)
        r.start = start_time(tid);
    return m;
}

// The threads of processes named velmora, read from /proc after the fact.
bool is_velmora_thread(unsigned tid)
{
    std::string status;
    if (!read_file("/proc/" + std::to_string(tid) + "/status", status))
        return false;
    const auto at = status.find("\nTgid:");
    return at != std::string::npos && std::strtoul(status.c_str() + at + 6, nullptr, 10) != tid;
}

// ps before and after the listing: only rows that stayed the same meanwhile
// can be compared (other tests run beside this one, processes come and go,
// and on a busy host an id can be taken again by a task of the same parent
// and name: the start time tells them apart).
std::map<unsigned, task_row> stable_rows(const std::map<unsigned, task_row>& before)
{
    std::map<unsigned, task_row> out;
    for (const auto& [tid, r] : ps_rows()) {
        const auto b = before.find(tid);
        if (b != before.end() && b->second.ppid == r.ppid && b->second.name == r.name &&
            r.start != 0 && b->second.start == r.start &&
            b->second.stat.substr(0, 1) == r.stat.substr(0, 1))
            out[tid] = r;
    }
    return out;
}

void check_listing(const std::string& out, pid_t child, const std::map<unsigned, task_row>& ps_before)
{
    ASSERT_EQ(out.rfind(" tid   pid   stat   name\n", 0), 0u);
    const auto ps = stable_rows(ps_before);
    // The child's threads stay the same throughout, so they at least compare.
    ASSERT_GE(ps.size(), static_cast<std::size_t>(velmora_threads));
    int total, main_count, rows;
    const auto listed = parse_listing(out, total, main_count, rows);
    ASSERT_GT(rows, velmora_threads);
    EXPECT_EQ(total, rows);

    int ours = 0, velmora_rows = 0;
    for (const auto& [tid, r] : listed) {
        if (r.name == "velmora" && is_velmora_thread(tid))
            ++velmora_rows;
        std::string status;
        const bool ours_now = read_file("/proc/" + std::to_string(tid) + "/status", status) &&
                              status.find("\nTgid:\t" + std::to_string(child) + "\n") != std::string::npos;
        if (ours_now) {
            ++ours;
            EXPECT_EQ(r.name, "velmora");
            EXPECT_EQ(r.ppid, static_cast<unsigned>(::getpid()));
            EXPECT_EQ(r.stat, "S");
        }
        // Ids that ps saw too must agree with it; others came or went.
        const auto p = ps.find(tid);
        if (p == ps.end())
            continue;
        SCOPED_TRACE("tid " + std::to_string(tid));
        // The kernel's stat line holds 15 characters of a name; ps may show
        // more. Kernel workers rename themselves as they work.
        if (r.ppid != 2) {
            EXPECT_EQ(r.name, p->second.name.substr(0, 15));
        }
        EXPECT_EQ(r.ppid, p->second.ppid);
        if (ours_now) {
            EXPECT_EQ(r.stat, p->second.stat.substr(0, 1));
        }
    }
    EXPECT_EQ(ours, velmora_threads);
    EXPECT_EQ(main_count, velmora_rows);
    EXPECT_GE(main_count, velmora_threads - 1);
}

} // namespace

// One child for both runs: the second total counts every velmora on the system.
TEST(task_show_proc, listing_matches_ps)
{
    velmora_child child;
    ASSERT_TRUE(child.ok());
    {
        SCOPED_TRACE("in process");
        const auto before = ps_rows();
        const std::string out = capture_stdout([] { EXPECT_EQ(taskShow(), 0); });
        check_listing(out, child.pid(), before);
    }
    {
        SCOPED_TRACE("as the command taskShow");
        const auto before = ps_rows();
        const run_result r = run_program(command_dir() + "/taskShow", "taskShow");
        EXPECT_EQ(r.status, 0);
        check_listing(r.out, child.pid(), before);
    }
}
