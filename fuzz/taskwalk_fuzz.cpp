// task_walk on a /proc-style fixture tree whose stat files hold any bytes.
// Input: one byte L, then L bytes for the stat file of process 4242, then the
// rest for the stat file of its thread 4243 (no thread when the input ends
// inside the process's bytes). Properties: nothing is read past the text
// buffer (ASan), the name has at most 15 characters, and each row is printed
// or skipped exactly as the stat text says, with the counts to match.
#include "fuzz_support.hpp"
#include "taskshow.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr unsigned pid = 4242;
constexpr unsigned tid = 4243;

std::string root;
fuzz::stdout_capture* capture;

void remove_root()
{
    const std::string p = root + "/" + std::to_string(pid);
    const std::string t = p + "/task";
    for (unsigned id : {pid, tid}) {
        ::unlink((t + "/" + std::to_string(id) + "/stat").c_str());
        ::rmdir((t + "/" + std::to_string(id)).c_str());
    }
    ::rmdir(t.c_str());
    ::unlink((p + "/stat").c_str());
    ::rmdir(p.c_str());
    ::umount2(root.c_str(), MNT_DETACH);
    ::rmdir(root.c_str());
}

struct expected_row {
    bool listed = false; // the entry got past the parentheses
    bool counted = false;
    std::string name;
    std::string out;
};

// What one entry of a fresh walk call should give, read from the bytes
// alone: the first 127 of them, as a C string.
expected_row expect(unsigned id, const std::string& stat)
{
    expected_row e;
    std::string t = stat.substr(0, 127);
    t = t.substr(0, t.find('\0'));
    const auto close = t.rfind(')');
    if (close == std::string::npos)
        return e;
    const auto open = t.find('(');
    if (open == std::string::npos || open > close)
        return e;
    e.listed = true;
    e.name = t.substr(open + 1, std::min<std::size_t>(close - open - 1, 15));
    std::string fields = t.substr(close + 1);
    if (!fields.empty())
        fields.erase(0, 1);
    char state = '\0';
    unsigned parent = 0;
    const int n = std::sscanf(fields.c_str(), "%c %u ", &state, &parent);
    char line[128];
    int len;
    if (n == 0) {
        len = std::snprintf(line, sizeof line, "get tid = %d pthread failed !\n", static_cast<int>(id));
    } else {
        e.counted = true;
        len = std::snprintf(line, sizeof line, "%4u  %4u     %c    %s\n", id, parent, state, e.name.c_str());
    }
    e.out.assign(line, static_cast<std::size_t>(len));
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Directly under /tmp, so that the task path of a process has as few '/'
    // as under /proc; a private tmpfs keeps the writes off the disk.
    char templ[] = "/tmp/fzwalk.XXXXXX";
    if (!::mkdtemp(templ))
        std::abort();
    root = templ;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        ::mount("fzwalk", root.c_str(), "tmpfs", 0, "size=1m");
    const std::string p = root + "/" + std::to_string(pid);
    ::mkdir(p.c_str(), 0755);
    ::mkdir((p + "/task").c_str(), 0755);
    ::mkdir((p + "/task/" + std::to_string(pid)).c_str(), 0755);
    fuzz::write_file(p + "/task/" + std::to_string(pid) + "/stat", "4242 (main) S 1 ", 16);
    std::atexit(remove_root);
    capture = new fuzz::stdout_capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return -1;
    const std::size_t plen = data[0];
    const std::string pstat(reinterpret_cast<const char*>(data + 1), std::min(plen, size - 1));
    const bool with_thread = size >= 1 + plen;
    const std::string tstat = with_thread ? std::string(reinterpret_cast<const char*>(data + 1 + plen), size - 1 - plen) : "";

    const std::string p = root + "/" + std::to_string(pid);
    const std::string tdir = p + "/task/" + std::to_string(tid);
    fuzz::write_file(p + "/stat", pstat.data(), pstat.size());
    if (with_thread) {
        ::mkdir(tdir.c_str(), 0755);
        fuzz::write_file(tdir + "/stat", tstat.data(), tstat.size());
    } else {
        ::unlink((tdir + "/stat").c_str());
        ::rmdir(tdir.c_str());
    }

    const expected_row pe = expect(pid, pstat);
    std::string want = pe.out;
    int want_rows = pe.counted ? 1 : 0;
    int want_main = 0;
    if (pe.listed && with_thread) {
        const expected_row te = expect(tid, tstat);
        want += te.out;
        const int sub = te.counted ? 1 : 0;
        if (pe.name == "velmora")
            want_main += sub;
        else
            want_rows += sub;
    }

    const int fds = fuzz::open_fd_count();
    capture->reset();
    int main_count = -7;
    const int rows = task_walk(root.c_str(), &main_count, task_no_skip);
    const std::string out = capture->take();

    if (out != want)
        fuzz::fail("listing", out, want);
    if (rows != want_rows)
        fuzz::fail("row count");
    if (main_count != want_main)
        fuzz::fail("velmora thread count");
    if (fuzz::open_fd_count() != fds)
        fuzz::fail("descriptor left open");
    return 0;
}
