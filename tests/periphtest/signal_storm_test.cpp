// The real periphtest on a pseudo-terminal under a storm of SIGINT and
// SIGTERM, one every 2 ms, while the RS-485 test runs and while keys are
// read. The test runs in a private mount namespace whose /dev holds plain
// files for "/dev/ttyS1" and "/dev/tovio": the frames are written and the
// pauses between them taken, the control-device requests fail.
#include "capture.hpp"
#include "console_child.hpp"
#include "console_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using support::gbk;

namespace {

// A private mount namespace whose /dev holds plain files for the port and
// the control device; runs in the child before the program starts.
void private_dev()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("storm-dev", "/dev", "tmpfs", 0, "mode=755,size=64k") != 0)
        ::_exit(126);
    for (const char* node : {"/dev/ttyS1", "/dev/tovio"}) {
        const int fd = ::open(node, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            ::_exit(126);
        ::close(fd);
    }
}

const std::string prompt = support::prompt();

// Key 3 (the RS-485 test), h, q; with or without the storm. Returns the
// whole output, or "" after a failed assertion.
std::string session(bool storm, int& status, int& sent)
{
    support::console_child c;
    c.start_on_pty(private_dev);
    if (testing::Test::HasFatalFailure())
        return "";
    if (!c.wait_for(prompt) || !c.wait_raw()) {
        ADD_FAILURE() << "no prompt; output:\n" << c.output;
        return "";
    }

    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread storm_thread;
    if (storm) {
        const pid_t pid = c.pid();
        storm_thread = std::thread([&, pid] {
            while (!stop) {
                ::kill(pid, count++ % 2 ? SIGTERM : SIGINT);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    auto stop_storm = [&] {
        stop = true;
        if (storm_thread.joinable())
            storm_thread.join();
    };

    bool ok = true;
    std::size_t from = c.output.size();
    c.type("3\r");
    const std::string done = gbk("!!!485测试全部成功!!!\n");
    ok = ok && c.wait_for(done, from);
    from = c.output.find(done, from);
    ok = ok && c.wait_for(prompt, from) && c.wait_raw();
    from = c.output.size();
    c.type("h\r");
    ok = ok && c.wait_for(support::menu_text() + prompt, from);
    // At least some hundreds of signals, also while a key is awaited.
    while (ok && storm && count < 400)
        c.read_some(5);
    stop_storm();
    ok = ok && c.wait_raw();
    sent = count;
    if (!ok) {
        ADD_FAILURE() << "stuck; output so far:\n" << c.output;
        return "";
    }
    c.type("q\r");
    status = c.finish();
    return c.output;
}

std::size_t remove_all(std::string& s, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p; (p = s.find(what)) != std::string::npos; ++n)
        s.erase(p, what.size());
    return n;
}

} // namespace

TEST(signal_storm, rs485_test_and_menu_keep_going_with_every_line_whole)
{
    int status = -3, sent = 0;
    const std::string calm = session(false, status, sent);
    ASSERT_FALSE(calm.empty()) << "the run without signals did not get through";
    ASSERT_EQ(status, 0);
    ASSERT_NE(calm.find(gbk("RS485发送成功....\n")), std::string::npos) << calm;

    status = -3;
    std::string stormy = session(true, status, sent);
    ASSERT_FALSE(stormy.empty()) << "the run under the storm did not get through";
    EXPECT_EQ(status, 0);
    EXPECT_GE(sent, 400);

    // Signals that arrive together are delivered once: fewer lines than
    // signals, but every one whole.
    const std::size_t lines = remove_all(stormy, "\nuser_exit,sig=2\n") + remove_all(stormy, "\nuser_exit,sig=15\n");
    EXPECT_GT(lines, 0u);
    // A pause before the read cut short by a signal is reported as such.
    remove_all(stormy, "<T1> ERR:main:usleep\n");
    EXPECT_EQ(stormy.find("user_exit"), std::string::npos) << "a handler line was torn";
    EXPECT_EQ(stormy, calm);
}
