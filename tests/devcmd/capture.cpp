/*
 * Output is collected in anonymous memory files, not pipes, so a writer is not held up by a full
 * pipe and nobody has to read while it runs. The descriptor is redirected first, the code under
 * test runs to its end, and only then is the file read back from offset 0.
 */
#include "capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace devcmd_test {

namespace {

struct fd_closer {
    int fd;
    ~fd_closer() { if (fd >= 0) ::close(fd); }
};

} // namespace

std::string read_from_start(int fd)
{
    std::string s;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    // An interrupted read gives -1 and is retried without appending; end of file or another error
    // ends the loop.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            s.append(buf, static_cast<std::size_t>(n));
    return s;
}

std::string capture_stdout(const std::function<void()>& fn)
{
    // Text still buffered from before would otherwise be flushed into the capture.
    std::fflush(stdout);
    fd_closer mem{::memfd_create("capture", MFD_CLOEXEC)};
    fd_closer saved{::dup(1)};
    if (mem.fd < 0 || saved.fd < 0 || ::dup2(mem.fd, 1) < 0)
        return "<capture failed>";
    fn();
    // Must come before descriptor 1 is restored, or fn's buffered text would go to the old stdout.
    std::fflush(stdout);
    ::dup2(saved.fd, 1);
    return read_from_start(mem.fd);
}

run_result run_program(const std::string& path, const std::vector<std::string>& argv,
                       const run_options& options)
{
    run_result r;
    // Stays -1 when the caller supplies stdout_fd; that descriptor is not closed here and r.out
    // stays empty.
    fd_closer out{options.stdout_fd < 0 ? ::memfd_create("out", MFD_CLOEXEC) : -1};
    fd_closer err{::memfd_create("err", MFD_CLOEXEC)};
    const int out_fd = options.stdout_fd < 0 ? out.fd : options.stdout_fd;
    if (out_fd < 0 || err.fd < 0)
        return r;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err.fd, 2) < 0)
            ::_exit(126);
        // If the parent had a standard descriptor closed, open may return 0 to 2, which now is one
        // of the child's streams.
        if (null > 2)
            ::close(null);
        // Comes after the redirections, so the list may name 0, 1 or 2 as well.
        for (int fd : options.closed)
            ::close(fd);
        if (options.in_child) {
            if (const int step = options.in_child())
                ::_exit(step);
        }
        ::execv(path.c_str(), args.data());
        ::_exit(127);
    }
    if (pid < 0)
        return r;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    if (out.fd >= 0)
        r.out = read_from_start(out.fd);
    r.err = read_from_start(err.fd);
    return r;
}

} // namespace devcmd_test
