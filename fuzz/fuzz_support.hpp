// Small helpers shared by the harnesses: stdout into memory, files, a
// scratch directory. A harness that finds a property broken calls fail(),
// which aborts so that libFuzzer keeps the input.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view got = {}, std::string_view want = {})
{
    std::fprintf(stderr, "\nproperty broken: %s\n", what);
    auto show = [](const char* label, std::string_view s) {
        std::fprintf(stderr, "%s (%zu bytes): ", label, s.size());
        for (unsigned char c : s.substr(0, 600))
            std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
        std::fprintf(stderr, "\n");
    };
    if (!got.empty() || !want.empty()) {
        show("got ", got);
        show("want", want);
    }
    std::abort();
}

// Descriptor 1 goes to an anonymous file for the life of the process;
// take() returns what stdio wrote since the last take().
class stdout_capture {
public:
    stdout_capture()
    {
        fd_ = ::memfd_create("fuzz-stdout", MFD_CLOEXEC);
        if (fd_ < 0 || ::dup2(fd_, 1) < 0) {
            std::perror("stdout_capture");
            std::abort();
        }
    }
    void reset()
    {
        std::fflush(stdout);
        if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0)
            std::abort();
    }
    std::string take()
    {
        std::fflush(stdout);
        std::string out;
        const off_t end = ::lseek(1, 0, SEEK_CUR);
        out.resize(static_cast<std::size_t>(end));
        if (end > 0 && ::pread(fd_, out.data(), out.size(), 0) != end)
            std::abort();
        reset();
        return out;
    }
private:
    int fd_ = -1;
};

inline bool write_file(const std::string& path, const void* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok;
}

inline bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Open descriptors of this process, to catch one left open.
int open_fd_count();

} // namespace fuzz
