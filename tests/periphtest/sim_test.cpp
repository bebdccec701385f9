// The simulated board's own plumbing: descriptors, leaks, clock, heap.
#include "board_test.hpp"

#include <csignal>
#include <fcntl.h>

namespace {

class sim_board : public board_test {};

TEST_F(sim_board, descriptors_open_from_3_and_leaks_are_named)
{
    int a = os::open("/dev/tovio", O_RDWR);
    int b = os::open("/dev/tovio", O_RDWR);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(sim::current().leaks(), "open fd 3 /dev/tovio\nopen fd 4 /dev/tovio\n");
    EXPECT_EQ(os::close(a), 0);
    EXPECT_EQ(os::close(a), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os::close(0), -1); // the console stays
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
    EXPECT_EQ(sim::current().opens(), (std::vector<std::string>{"/dev/rtc", "/dev/tovio"}));
    struct stat st;
    EXPECT_EQ(os::stat("/dev/tovio", &st), 0);
    EXPECT_EQ(os::stat("/dev/mmc01", &st), -1);
}

TEST_F(sim_board, ioctl_result_and_errno_reach_the_caller)
{
    int fd = os::open("/dev/tovio", O_RDWR);
    gpio_arg g{28, 0};
    model().fail_nth(1, -EPERM);
    model().fail_nth(2, 4);
    EXPECT_EQ(os::ioctl(fd, TOVIO_GPIO_GET, static_cast<void*>(&g)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(os::ioctl(fd, TOVIO_GPIO_GET, static_cast<void*>(&g)), 4);
    EXPECT_EQ(os::ioctl(99, TOVIO_GPIO_GET, static_cast<void*>(&g)), -1);
    EXPECT_EQ(errno, EBADF);
    os::close(fd);
}

TEST_F(sim_board, sleeps_advance_the_clock_and_run_events_in_time)
{
    std::vector<std::uint64_t> fired;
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
    EXPECT_EQ((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec), 250000);
}

TEST_F(sim_board, a_signal_cuts_the_running_pause_short)
{
    std::vector<int> seen;
    static std::vector<int>* seen_by_handler;
    seen_by_handler = &seen;
    os::install_signal(SIGINT, [](int sig) { seen_by_handler->push_back(sig); });
    sim::current().signal_at(1'500'000, SIGINT);
    sim::current().signal_at(4'200'000, SIGINT);
    EXPECT_EQ(os::sleep(3), 2u); // 1.5 s left, rounded up
    EXPECT_EQ(sim::clock().now_us(), 1'500'000u);
    EXPECT_EQ(os::usleep(2'000'000), 0);
    errno = 0;
    EXPECT_EQ(os::usleep(2'000'000), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(sim::clock().now_us(), 4'200'000u);
    EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGINT}));
    // Time that only passes (a transfer, a select time-out) is not cut short.
    sim::current().signal_at(5'000'000, SIGINT);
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
    EXPECT_EQ(sim::current().leaks(), "1 heap block(s) not released\n");
    os::release(a);
}

} // namespace
