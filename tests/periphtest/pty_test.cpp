// The real periphtest binary on a pseudo-terminal, and with a pipe as input.
#include "capture.hpp"
#include "console_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using support::gbk;
using support::menu_text;
using support::prompt;

namespace {

// Generous: the sanitizer build is slow to start.  Never a measured time.
constexpr int wait_ms = 30000;


const std::string banner_head = "**************************************************\n" +
                                gbk("*           VANTORIUM IPC 外设测试程序           *\n") +
                                "**************************************************\n\n";

// Output up to the first prompt, with the BUILD line's date and time as "?".
std::string start_text() { return banner_head + "BUILD: ?\n" + menu_text(); }

std::string mask_build(std::string out)
{
    std::size_t b = out.find("BUILD: ");
    if (b != std::string::npos) {
        std::size_t e = out.find('\n', b);
        out.replace(b, e - b, "BUILD: ?");
    }
    return out;
}

class child {
public:
    ~child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, slave_})
            if (fd >= 0)
                close(fd);
    }

    // periphtest with the slave side of a new pseudo-terminal as its
    // controlling terminal; OPOST off so the bytes read are the bytes written.
    void start_on_pty()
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
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            close(master);
            close(slave_);
            execl(PERIPHTEST_BINARY, "periphtest", (char*)nullptr);
            _exit(127);
        }
    }

    // periphtest with pipes as standard input and output (error joins output).
    void start_on_pipes()
    {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execl(PERIPHTEST_BINARY, "periphtest", (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    void type(const std::string& s) { ASSERT_EQ(write(in_, s.data(), s.size()), ssize_t(s.size())); }
    void end_input()
    {
        close(in_);
        in_ = -1;
    }

    // Reads until the output holds `what` after position `from`; false on time-out.
    bool wait_for(const std::string& what, std::size_t from = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (output.find(what, from) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !read_some(int(left)))
                return false;
        }
        return true;
    }

    // Exit status, with the rest of the output read; -1 on time-out or signal.
    int finish()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            read_some(20);
        }
        pid_ = -1;
        while (read_some(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The terminal's settings as the program sees them now.
    termios settings() const
    {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

    // Polls the settings until the program has switched to raw mode.
    bool wait_raw()
    {
        for (int i = 0; i < wait_ms / 10; ++i) {
            if (!(settings().c_lflag & ICANON))
                return true;
            usleep(10000);
        }
        return false;
    }

    pid_t pid() const { return pid_; }
    const termios& initial() const { return initial_; }
    std::string output;

private:
    bool read_some(int timeout_ms)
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

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, slave_ = -1;
    termios initial_{};
};

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(on_a_terminal, banner_menu_and_q_with_the_terminal_left_as_it_was)
{
    child c;
    c.start_on_pty();
    ASSERT_TRUE(c.wait_for(prompt())) << c.output;
    ASSERT_TRUE(c.wait_raw());
    c.type("q\r");
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(mask_build(c.output), start_text() + prompt() + "q\n");
    EXPECT_TRUE(same_settings(c.settings(), c.initial()));

    std::size_t b = c.output.find("BUILD: ");
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(b, 51u + 51u + 52u);
}

TEST(on_a_terminal, raw_mode_with_its_own_echo_and_backspace)
{
    child c;
    c.start_on_pty();
    ASSERT_TRUE(c.wait_for(prompt()));
    ASSERT_TRUE(c.wait_raw());
    termios raw = c.settings();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(raw.c_lflag & ISIG, tcflag_t(ISIG));
    EXPECT_EQ(raw.c_iflag & ICRNL, tcflag_t(ICRNL));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], c.initial().c_cc[VTIME]);

    std::size_t from = c.output.size();
    c.type("1");
    ASSERT_TRUE(c.wait_for("1", from));
    c.type("\b");
    ASSERT_TRUE(c.wait_for("1\b \b", from));
    c.type("x\r"); // Enter arrives as LF: ICRNL is left on
    ASSERT_TRUE(c.wait_for(prompt(), from));
    EXPECT_EQ(c.output.substr(from), "1\b \bx\n" + prompt());

    ASSERT_TRUE(c.wait_raw());
    c.type("q\r");
    EXPECT_EQ(c.finish(), 0);
    EXPECT_TRUE(same_settings(c.settings(), c.initial()));
}

TEST(on_a_terminal, sigint_and_sigterm_print_their_line_and_the_wait_goes_on)
{
    child c;
    c.start_on_pty();
    ASSERT_TRUE(c.wait_for(prompt()));
    ASSERT_TRUE(c.wait_raw());
    std::size_t from = c.output.size();
    c.type("\x03"); // the interrupt key
    ASSERT_TRUE(c.wait_for("\nuser_exit,sig=2\n", from)) << c.output.substr(from);
    kill(c.pid(), SIGTERM);
    ASSERT_TRUE(c.wait_for("\nuser_exit,sig=15\n", from)) << c.output.substr(from);
    c.type("x\r");
    ASSERT_TRUE(c.wait_for("x\n" + prompt(), from));
    EXPECT_EQ(c.output.substr(from),
              "\nuser_exit,sig=2\n\nuser_exit,sig=15\nx\n" + prompt());
    ASSERT_TRUE(c.wait_raw());
    c.type("q\r");
    EXPECT_EQ(c.finish(), 0);
}

const std::string no_terminal_before = "<T1> ERR:readline:tcgetattr\n<T1> ERR:readline:tcsetattr\n";
const std::string no_terminal_after = "<T1> ERR:readline:tcsetattr 2\n";

TEST(on_a_pipe, each_read_prints_the_three_terminal_lines)
{
    child c;
    c.start_on_pipes();
    c.type("x\nq\n");
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(mask_build(c.output),
              start_text() + prompt() + no_terminal_before + "x" + no_terminal_after + "\n" +
              prompt() + no_terminal_before + "q" + no_terminal_after + "\n");
}

TEST(on_a_pipe, end_of_input_ends_the_program_with_1)
{
    struct eof_case { const char* typed; std::string tail; };
    const eof_case cases[] = {
        {"", prompt() + no_terminal_before + "<T1> ERR:readline:read,i=0\n" + no_terminal_after + "\n"},
        {"x", prompt() + no_terminal_before + "x<T1> ERR:readline:read,i=1\n" + no_terminal_after + "\n"},
        {"x\n", prompt() + no_terminal_before + "x" + no_terminal_after + "\n" +
                prompt() + no_terminal_before + "<T1> ERR:readline:read,i=0\n" + no_terminal_after + "\n"},
    };
    for (const eof_case& e : cases) {
        SCOPED_TRACE(e.typed);
        child c;
        c.start_on_pipes();
        c.type(e.typed);
        c.end_input();
        EXPECT_EQ(c.finish(), 1);
        EXPECT_EQ(mask_build(c.output), start_text() + e.tail);
    }
}

} // namespace
