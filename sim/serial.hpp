// "/dev/ttyS1" on the simulated board: termios state, every call in order,
// the bytes sent with their times.  Failing calls and short writes: the
// fault plan's "tcgetattr /dev/ttyS1", "write /dev/ttyS1" and so on.
#pragma once

#include "device.hpp"

#include <cstdint>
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
    // Every call that reached the port, in order: "tcgetattr", "tcsetattr",
    // "tcflush <queue>", "write <n>".
    std::vector<std::string> calls;

    struct sent { std::uint64_t time_us; std::string bytes; };
    std::vector<sent> writes;          // what each write accepted, and when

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
