#include "taskshow.hpp"
#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

class dir_handle {
public:
    explicit dir_handle(const char* path) : d_(::opendir(path)) {}
    dir_handle(const dir_handle&) = delete;
    dir_handle& operator=(const dir_handle&) = delete;
    ~dir_handle() { if (d_) ::closedir(d_); }
    DIR* get() const { return d_; }
private:
    DIR* d_;
};

// snprintf into a fixed buffer; a cut path would name another file.
template <std::size_t N, typename... A>
bool format_path(char (&buf)[N], const char* fmt, A... args)
{
    int n = std::snprintf(buf, N, fmt, args...);
    return n >= 0 && static_cast<std::size_t>(n) < N;
}

int count_slashes(const char* s)
{
    int n = 0;
    for (; *s; ++s)
        if (*s == '/') ++n;
    return n;
}

} // namespace

int task_walk(const char* dir, int* main_count_out, std::uint32_t skip_id)
{
    dir_handle d(dir);
    if (!d.get())
        return -1;

    char stat_path[64];
    char task_path[64];
    char text[128];
    char name[16];
    char state = '\0';
    unsigned parent = 0;
    int rows = 0;
    int main_count = 0;

    // dir/ID/task has two '/' more than dir: past four, no descent (and no
    // path to format).
    const bool descend = count_slashes(dir) + 2 <= 4;

    while (dirent* e = ::readdir(d.get())) {
        // By the directory's descriptor: the same entry as dir/name, with no
        // bound on the length of dir.
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            std::printf("lstat fail\n");
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const auto id = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
        if (id == skip_id)
            continue;

        if (!format_path(stat_path, "%s/%u/stat", dir, static_cast<unsigned>(id)))
            continue;
        ssize_t got;
        {
            unique_fd fd(::open(stat_path, O_RDONLY | O_CLOEXEC));
            if (!fd)
                continue;
            got = ::read(fd.get(), text, sizeof text - 1);
        }
        if (got < 0)
            continue;
        text[got] = '\0';

        char* close_paren = std::strrchr(text, ')');
        if (!close_paren)
            continue;
        *close_paren = '\0';
        char* open_paren = std::strchr(text, '(');
        if (!open_paren)
            continue;
        std::memset(name, 0, sizeof name);
        std::size_t len = static_cast<std::size_t>(close_paren - open_paren - 1);
        if (len > sizeof name - 1)
            len = sizeof name - 1;
        std::memcpy(name, open_paren + 1, len);

        // Past the ')' and the blank after it, but never past the bytes read.
        const char* fields = close_paren + 1;
        if (*fields != '\0')
            ++fields;
        // What sscanf(fields, "%c %u ", &state, &parent) does, without its
        // format machinery on every row: a character, then a number as
        // strtoul reads it (blanks and a sign first); what is not there
        // keeps its value from the row before. It never returns 0 here, so
        // every row is printed.
        if (*fields != '\0') {
            state = *fields;
            const char* number = fields + 1;
            char* end = nullptr;
            const unsigned long value = std::strtoul(number, &end, 10);
            if (end != number)
                parent = static_cast<unsigned>(value);
        }
        ++rows;
        std::printf("%4u  %4u     %c    %s\n", static_cast<unsigned>(id), parent, state, name);

        if (!descend || !format_path(task_path, "%s/%u/task", dir, static_cast<unsigned>(id)))
            continue;
        const int sub = task_walk(task_path, nullptr, id);
        if (sub == -1)
            std::printf("open dir = %s failed.", task_path);
        else if (std::strcmp(name, "velmora") == 0)
            main_count += sub;
        else
            rows += sub;
    }

    if (main_count_out)
        *main_count_out = main_count;
    return rows;
}

int task_show_at(const char* dir)
{
    std::printf(" tid   pid   stat   name\n");
    int main_count = 0;
    const int rows = task_walk(dir, &main_count, task_no_skip);
    if (rows <= 0)
        std::printf("The command taskShow exec failed.");
    else
        std::printf("dev_pthread total num = %d,velmora_pthread num = %d\n", rows + main_count, main_count);
    return 0;
}

int taskShow()
{
    return task_show_at("/proc");
}
