// Every handler of the menu with each of its calls to the kernel failing in
// turn: whatever fails, the handler returns, every descriptor it opened is
// closed, every block it took is given back and a mount it made is undone.
#include "board_test.hpp"
#include "sim/sd_card.hpp"
#include "menu.hpp"
#include "sim/rtc.hpp"
#include "sim/serial.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

namespace {

struct matrix_row {
    unsigned char key;
    const char* board;
    void (*setup)(sim::board&); // nullptr: the board as sim::reset() leaves it
};

void pulse_board(sim::board& b)
{
    b.tovio().set_board_id(0x2100B);
    b.tovio().stick(28, 0); // the contact is closed: the pulses start at once
}

// Every device of a camera present: the port, the clock and a card.
void full_board(sim::board&)
{
    sim::install_serial();
    sim::install_rtc();
    sim::insert_card();
}

// A card that mounts only through the retried node name.
void retry_card(sim::board&)
{
    sim::install_serial();
    sim::install_rtc();
    sim::insert_card();
    sim::plan().queue("mount", {sim::fails(ENXIO)});
}

// Rows for every key that runs a test; the handler is the menu's own.
const matrix_row rows[] = {
    {'0', "camera", full_board},
    {'1', "camera", nullptr},
    {'1', "pulse-test board", pulse_board},
    {'2', "camera", nullptr},
    {'3', "camera", full_board},
    {'4', "camera", full_board},
    {'5', "camera", nullptr},
    {'6', "camera", nullptr},
    {'7', "camera", nullptr},
    {'8', "camera", nullptr},
    {'9', "camera", nullptr},
    {'a', "camera", nullptr},
    {'b', "camera", nullptr},
    {'c', "camera", nullptr},
    {'d', "camera", full_board},
    {'d', "camera whose card mounts on retry", retry_card},
    {'0', "pulse-test board", pulse_board},
    {'n', "camera", nullptr},
};

void (*handler_of(unsigned char key))()
{
    for (const test_item* row = test_items; row->key != 0xFF; ++row)
        if (row->key == key)
            return row->handler;
    return nullptr;
}

void fresh_board(const matrix_row& row)
{
    sim::reset();
    fill_pin_map();
    if (row.setup)
        row.setup(sim::current());
    // A handler that never returns would hang the suite: end it loudly.
    sim::clock().at(std::uint64_t(24) * 3600 * 1000000, [] {
        std::fprintf(stderr, "handler still running after a simulated day\n");
        std::abort();
    });
}

// A failed umount leaves its volume mounted, and nothing can be done about it.
void expect_clean(const std::string& failed_call)
{
    if (failed_call.rfind("umount", 0) == 0)
        EXPECT_EQ(sim::current().descriptors().leaks(), "");
    else
        EXPECT_EQ(sim::current().leaks(), "");
}

class fault_matrix : public board_test {};

TEST_F(fault_matrix, every_call_of_every_handler_failing_in_turn)
{
    for (const matrix_row& row : rows) {
        void (*handler)() = handler_of(row.key);
        SCOPED_TRACE(std::string("key ") + char(row.key) + " on the " + row.board);
        ASSERT_NE(handler, nullptr);

        fresh_board(row);
        support::captured(handler);
        EXPECT_EQ(sim::current().leaks(), "");
        const std::vector<std::string> clean = sim::plan().calls();
        const std::uint64_t requests = sim::tovio().request_count();

        // Each kernel call fails with EIO.
        for (std::size_t n = 1; n <= clean.size(); ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(clean.size()) + " fails: " +
                         clean[n - 1]);
            fresh_board(row);
            sim::plan().nth("", n, sim::fails(EIO));
            support::captured(handler);
            ASSERT_GE(sim::plan().calls().size(), n);
            EXPECT_EQ(sim::plan().calls()[n - 1], clean[n - 1]);
            expect_clean(clean[n - 1]);
        }

        // Each control-device request answers a positive number: a failure too.
        for (std::uint64_t n = 1; n <= requests; ++n) {
            SCOPED_TRACE("control-device request " + std::to_string(n) + " of " + std::to_string(requests) +
                         " returns 1");
            fresh_board(row);
            sim::tovio().fail_nth(n, 1);
            support::captured(handler);
            EXPECT_EQ(sim::current().leaks(), "");
        }
    }
}

} // namespace

namespace {

TEST(fault_plan, fails_exactly_the_nth_call_and_nothing_reaches_the_device)
{
    sim::reset();
    sim::plan().nth("", 2, sim::fails(EIO));
    int fd = os::open("/dev/tovio", O_RDWR);
    ASSERT_GE(fd, 3);
    gpio_arg g{30, 1};
    errno = 0;
    EXPECT_EQ(os::ioctl(fd, tovio_gpio_set, static_cast<void*>(&g)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sim::tovio().request_count(), 0u);
    EXPECT_EQ(os::ioctl(fd, tovio_gpio_set, static_cast<void*>(&g)), 0);
    EXPECT_EQ(os::close(fd), 0);
    EXPECT_EQ(sim::plan().calls(),
              (std::vector<std::string>{"open /dev/tovio", "ioctl /dev/tovio 0x4004680C",
                                        "ioctl /dev/tovio 0x4004680C"}));
    EXPECT_EQ(sim::current().leaks(), "");
}

} // namespace
