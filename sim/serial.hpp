// "/dev/ttyS1" on the simulated board: termios state, every call in order,
// the bytes sent with their times, short writes and unreadable settings.
#pragma once

#include "sim.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

class serial_device : public device {
public:
    // Settings as the kernel leaves a serial port: 38400 baud, cooked.
    serial_device();

    termios state;
    struct set_call { int action; termios t; };
    std::vector<set_call> applied;     // every successful tcsetattr
    // Every call in order: "tcgetattr", "tcsetattr", "tcflush <queue>",
    // "write <n>", each failed one with " failed" appended.
    std::vector<std::string> calls;

    struct sent { std::uint64_t time_us; std::string bytes; };
    std::vector<sent> writes;          // what each write accepted, and when

    // Settings that cannot be read: every tcgetattr fails with EIO.
    bool unreadable = false;
    // Outcome of the coming calls, one errno each (0: succeeds).
    std::deque<int> tcgetattr_faults;
    std::deque<int> tcsetattr_faults;
    // Result of the coming writes: n >= 0 accepts at most n bytes, < 0 fails
    // with -n as errno.  Writes beyond the list accept everything.
    std::deque<ssize_t> write_results;

    int opens = 0, closes = 0;

    int on_open(int) override { ++opens; return 0; }
    void on_close() override { ++closes; }
    ssize_t write(const void* buf, std::size_t n) override;
    int tcgetattr(termios* t) override;
    int tcsetattr(int action, const termios* t) override;
    int tcflush(int queue) override;
};

// Adds the port at "/dev/ttyS1" and returns it.
serial_device& install_serial(const std::string& path = "/dev/ttyS1");

} // namespace sim
