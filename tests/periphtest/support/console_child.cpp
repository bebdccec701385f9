/*
 * Runs the program on a pseudo-terminal or on pipes and gathers its output in one growing string.
 * One of the start functions comes first; the waiting functions then all read through read_some(),
 * so the child is drained while they wait. finish() collects the exit status, and the destructor
 * kills a child that was not collected.
 */
#include "console_child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {
// Generous: the sanitizer build is slow to start.  Never a measured time.
constexpr int wait_ms = 30000;
} // namespace

console_child::~console_child()
{
    // finish() sets pid_ to -1, so a process already collected is never signalled. On a terminal
    // in_ and out_ are one descriptor, closed once.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0 && in_ != out_)
        close(in_);
    for (int fd : {out_, slave_})
        if (fd >= 0)
            close(fd);
}

void console_child::start_on_pty(void (*before_exec)())
{
    int master;
    ASSERT_EQ(openpty(&master, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    t.c_oflag &= ~tcflag_t(OPOST);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    initial_ = t;
    in_ = out_ = master;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        // Only a session leader can take a controlling terminal, so this must precede TIOCSCTTY.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
        close(master);
        close(slave_);
        if (before_exec)
            before_exec();
        execl(PERIPHTEST_BINARY, "periphtest", static_cast<char*>(nullptr));
        _exit(127);
    }
}

void console_child::start_on_pipes()
{
    int in[2], out[2];
    // Close-on-exec drops the pipe ends at exec, while the dup2 copies stay. Otherwise the program
    // would hold the write end of its own input and never see its end.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl(PERIPHTEST_BINARY, "periphtest", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

void console_child::type(const std::string& s)
{
    ASSERT_EQ(write(in_, s.data(), s.size()), ssize_t(s.size()));
}

void console_child::end_input()
{
    if (in_ != out_)
        close(in_);
    in_ = -1;
}

bool console_child::wait_for(const std::string& what, std::size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (output.find(what, from) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Slices of at most 100 ms, so the deadline is looked at again even when nothing arrives.
        read_some(int(std::min<long long>(left, 100)));
    }
    return true;
}

bool console_child::wait_raw()
{
    // 6000 rounds of at most 5 ms. A cleared ICANON is taken as the sign of raw mode.
    for (int i = 0; i < wait_ms / 5; ++i) {
        if (!(settings().c_lflag & ICANON))
            return true;
        read_some(5);
    }
    return false;
}

int console_child::finish()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        // A child blocked on a full output buffer could not exit, so its output is read while
        // waiting.
        read_some(20);
    }
    // The process is collected; the destructor must not kill or wait for this number again.
    pid_ = -1;
    while (read_some(50)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool console_child::read_some(int timeout_ms)
{
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0)
        return false;
    output.append(buf, std::size_t(n));
    return true;
}

termios console_child::settings() const
{
    // Asked on the slave side, which the parent keeps open for this.
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

} // namespace support
