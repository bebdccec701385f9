// Descriptor 0 on the simulated board.  Scripted input: bytes, 1-second
// select time-outs, read errors and signals, in the order given; when the
// script is used up, reads report end of input (0).
#pragma once

#include "device.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <vector>

namespace sim {

class console_device : public device {
public:
    console_device();
    console_device& type(std::string_view bytes);
    console_device& idle(unsigned timeouts);              // select times out this many times
    console_device& read_error(int err);                  // the next read fails with err
    console_device& signal(int sig);                      // select is cut short by sig (EINTR)

    // Not a terminal: the termios calls fail with ENOTTY, as on a pipe.
    bool is_terminal = true;
    termios state;                         // the terminal's current settings
    std::vector<termios> applied;          // every successful tcsetattr, in order
    std::size_t reads = 0;                 // read calls seen

    int select(timeval* timeout);
    ssize_t read(void* buf, std::size_t n) override;
    ssize_t write(const void* buf, std::size_t n) override;
    int tcgetattr(termios* t) override;
    int tcsetattr(int action, const termios* t) override;
    int tcflush(int) override { return is_terminal ? 0 : -ENOTTY; }

private:
    struct item { enum { bytes, idle, error, signal } kind; std::string data; int n; };
    std::deque<item> script_;
};

} // namespace sim
