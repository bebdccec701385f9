// The simulated board's own plumbing: descriptors, leaks, clock, heap, fault plan.
#include "board_test.hpp"

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>
#include <fcntl.h>

namespace sim {
// "fails 5" or "moves 3" in a failed expectation, not bytes.
void PrintTo(const outcome& o, std::ostream* out)
{
    // An error takes precedence over a byte limit. An outcome with the same limit as succeeds has
    // nothing to report but success.
    if (o.err)
        *out << "fails " << o.err;
    else if (o.most == succeeds.most)
        *out << "succeeds";
    else
        *out << "moves " << o.most;
}
} // namespace sim

namespace {

class sim_board : public board_test {};

TEST_F(sim_board, descriptors_open_from_3_and_leaks_are_named)
{
    // The first open gets 3, as 0 to 2 belong to the console, and leaks() names what is still open
    // in ascending order.
    int a = os::open("/dev/tovio", O_RDWR);
    int b = os::open("/dev/tovio", O_RDWR);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(sim::current().leaks(), "open fd 3 /dev/tovio\nopen fd 4 /dev/tovio\n");
    EXPECT_EQ(os::close(a), 0);
    EXPECT_EQ(os::close(a), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os::close(0), -1); // the console stays
    // The lowest free number is handed out again: 3 is free while 4 is still open. Both must be
    // closed below, or the leak check in TearDown fails.
    EXPECT_EQ(os::open("/dev/tovio", O_RDWR), 3);
    os::close(3);
    os::close(b);
}

TEST_F(sim_board, missing_and_failing_nodes)
{
    EXPECT_EQ(os::open("/dev/rtc", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    sim::plan().every("open /dev/tovio", sim::fails(EACCES));
    EXPECT_EQ(os::open("/dev/tovio", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    // Failed opens are recorded as well, in the order tried: one for a node that does not exist,
    // one refused by the plan.
    EXPECT_EQ(sim::current().opens(), (std::vector<std::string>{"/dev/rtc", "/dev/tovio"}));
    struct stat st;
    // The rule above names only the open, so a stat of the same node still succeeds.
    EXPECT_EQ(os::stat("/dev/tovio", &st), 0);
    EXPECT_EQ(os::stat("/dev/mmc01", &st), -1);
}

TEST_F(sim_board, ioctl_result_and_errno_reach_the_caller)
{
    int fd = os::open("/dev/tovio", O_RDWR);
    gpio_arg g{28, 0};
    // A negative result reaches the caller as -1 with errno set, so -EPERM gives -1 and EPERM. A
    // positive one, here 4, is returned as it is.
    model().fail_nth(1, -EPERM);
    model().fail_nth(2, 4);
    EXPECT_EQ(os::ioctl(fd, tovio_gpio_get, static_cast<void*>(&g)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(os::ioctl(fd, tovio_gpio_get, static_cast<void*>(&g)), 4);
    EXPECT_EQ(os::ioctl(99, tovio_gpio_get, static_cast<void*>(&g)), -1);
    EXPECT_EQ(errno, EBADF);
    os::close(fd);
}

TEST_F(sim_board, sleeps_advance_the_clock_and_run_events_in_time)
{
    std::vector<std::uint64_t> fired;
    // The event is due at 1.5 s. The first pause ends at 0.5 s, too early for it; the second runs
    // from 0.5 s to 2.5 s and crosses it. The callback must see 1,500,000, its own due time, and
    // not the end of the pause.
    sim::clock().at(1'500'000, [&] { fired.push_back(sim::clock().now_us()); });
    os::usleep(500'000);
    EXPECT_TRUE(fired.empty());
    os::sleep(2);
    EXPECT_EQ(fired, std::vector<std::uint64_t>{1'500'000});
    EXPECT_EQ(sim::clock().now_us(), 2'500'000u);
    timeval a, b;
    os::gettimeofday(&a);
    os::usleep(250'000);
    os::gettimeofday(&b);
    // The seconds are folded in, so a microsecond field that wraps between the two readings still
    // gives 250000.
    EXPECT_EQ((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec), 250000);
}

TEST_F(sim_board, a_signal_cuts_the_running_pause_short)
{
    std::vector<int> seen;
    // The handler lambda captures nothing, so it reaches this test's vector through a static
    // pointer.
    static std::vector<int>* seen_by_handler;
    seen_by_handler = &seen;
    os::install_signal(SIGINT, [](int sig) { seen_by_handler->push_back(sig); });
    sim::current().signal_at(1'500'000, SIGINT);
    sim::current().signal_at(4'200'000, SIGINT);
    EXPECT_EQ(os::sleep(3), 2u); // 1.5 s left, rounded up
    EXPECT_EQ(sim::clock().now_us(), 1'500'000u);
    // This pause runs from 1.5 s to 3.5 s and meets no signal. The next starts at 3.5 s and is cut
    // at 4.2 s, after 0.7 s of its 2 s.
    EXPECT_EQ(os::usleep(2'000'000), 0);
    errno = 0;
    EXPECT_EQ(os::usleep(2'000'000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(sim::clock().now_us(), 4'200'000u);
    EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGINT}));
    // Time that only passes (a transfer, a select time-out) is not cut short.
    sim::current().signal_at(5'000'000, SIGINT);
    // From 4.2 s to 5.2 s, straight across the signal at 5.0 s. The sleep that follows also runs
    // to its end, so the signal is not held over for it.
    sim::clock().advance(1'000'000);
    EXPECT_EQ(sim::clock().now_us(), 5'200'000u);
    EXPECT_EQ(os::sleep(1), 0u);
}

TEST_F(sim_board, heap_failure_and_leak)
{
    sim::plan().nth("alloc", 2, sim::fails(ENOMEM));
    void* a = os::alloc(1 << 20);
    void* b = os::alloc(1 << 20);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    // Only the first block counts as a leak, since the second allocation gave nothing to release.
    // The check must come before the release.
    EXPECT_EQ(sim::current().leaks(), "1 heap block(s) not released\n");
    os::release(a);
}

// The plan on its own: which calls a rule reaches, and which rule decides.
TEST(fault_plan, rules_reach_calls_word_by_word_and_the_first_due_decides)
{
    using sim::fails;
    using sim::moves;
    using sim::succeeds;
    // One fresh plan per row: `rules` fills it, `calls` are put to it in order, and `want` holds
    // the outcome of each call at the same position.
    struct row {
        const char* what;
        std::function<void(sim::fault_plan&)> rules;
        std::vector<std::string> calls;
        std::vector<sim::outcome> want;
    };
    // In the queue row, the n-th rule decides the first mount, so ENXIO stays queued for the
    // second and the third finds the queue empty. In the row after it, the first write fails by
    // the "" rule but still counts as the first for the "write" rule, so moves(3) falls on the
    // second.
    const row rows[] = {
        {"a rule matches whole words",
         [](auto& p) { p.every("open /dev/tov", fails(EACCES)); },
         {"open /dev/tovio", "open /dev/tov"}, {succeeds, fails(EACCES)}},
        {"a request code narrows an ioctl",
         [](auto& p) { p.every("ioctl /dev/tovio 0x4004680C"); },
         {"ioctl /dev/tovio 0x8004680B", "ioctl /dev/tovio 0x4004680C"}, {succeeds, fails()}},
        {"the n-th counts only the calls it matches",
         [](auto& p) { p.nth("alloc", 2, fails(ENOMEM)); },
         {"alloc 8", "open /dev/rtc", "alloc 16", "alloc 16"}, {succeeds, succeeds, fails(ENOMEM), succeeds}},
        {"\"\" counts every call",
         [](auto& p) { p.nth("", 3); },
         {"open /dev/rtc", "ioctl /dev/rtc 0x80247009", "lseek /dev/rtc", "stat /dev/rtc"},
         {succeeds, succeeds, fails(), succeeds}},
        {"a queued outcome waits for a call no other rule decided",
         [](auto& p) { p.queue("mount", {fails(ENXIO)}); p.nth("", 1); },
         {"mount /dev/mmc11", "mount /dev/mmc111", "mount /dev/mmc111"}, {fails(), fails(ENXIO), succeeds}},
        {"an n-th rule counts a call another rule decided",
         [](auto& p) { p.nth("", 1); p.nth("write", 2, moves(3)); },
         {"write /dev/ttyS1", "write /dev/ttyS1", "write /dev/ttyS1"}, {fails(), moves(3), succeeds}},
        {"every before queue",
         [](auto& p) { p.queue("read /mnt/f", {moves(1)}); p.every("read /mnt/f", fails(EINTR)); },
         {"read /mnt/f", "read /mnt/f"}, {fails(EINTR), fails(EINTR)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sim::fault_plan plan;
        r.rules(plan);
        std::vector<sim::outcome> got;
        for (const std::string& c : r.calls)
            got.push_back(plan.take(c));
        EXPECT_EQ(got, r.want);
        // The plan also lists the calls it let succeed, unchanged and in order.
        EXPECT_EQ(plan.calls(), r.calls);
    }
}

// The sleeps are asked about, but are no call of their own for "".
TEST(fault_plan, an_unlisted_call_is_reached_only_by_its_name)
{
    // The usleep is asked about first, yet it uses up neither the count of the "" rule nor a place
    // in the list. The open is therefore still call 1 for that rule and fails.
    sim::fault_plan plan;
    plan.nth("", 1);
    plan.nth("usleep", 1, sim::fails(EINTR));
    EXPECT_EQ(plan.take_unlisted("usleep"), sim::fails(EINTR));
    EXPECT_EQ(plan.take("open /dev/tovio"), sim::fails());
    EXPECT_EQ(plan.calls(), std::vector<std::string>{"open /dev/tovio"});
}

} // namespace
