/*
 * Acts as a serial port by recording: settings are stored and handed back, writes are kept with
 * their fake time, and a flush leaves only its log entry. Each operation adds to `calls` first, so
 * that list gives the order across all of them.
 */
#include "serial.hpp"
#include "board.hpp"

#include <cstring>

namespace sim {

serial_device::serial_device()
{
    // Clears the fields and c_cc slots not set below, which would otherwise hold indeterminate
    // values.
    std::memset(&state, 0, sizeof state);
    state.c_iflag = ICRNL | IXON;
    state.c_oflag = OPOST | ONLCR;
    state.c_cflag = CS8 | CREAD | HUPCL;
    state.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    state.c_cc[VINTR] = 3;
    state.c_cc[VEOF] = 4;
    state.c_cc[VMIN] = 1;
    state.c_cc[VTIME] = 0;
    ::cfsetispeed(&state, B38400);
    ::cfsetospeed(&state, B38400);
}

// Accepts all n bytes; os::write has already cut n down when a short write is planned.
ssize_t serial_device::write(const void* buf, std::size_t n)
{
    calls.push_back("write " + std::to_string(n));
    writes.push_back({current().clock().now_us(), std::string(static_cast<const char*>(buf), n)});
    return ssize_t(n);
}

int serial_device::tcgetattr(termios* t)
{
    calls.push_back("tcgetattr");
    *t = state;
    return 0;
}

int serial_device::tcsetattr(int action, const termios* t)
{
    calls.push_back("tcsetattr");
    state = *t;
    applied.push_back({action, *t});
    return 0;
}

int serial_device::tcflush(int queue)
{
    calls.push_back("tcflush " + std::to_string(queue));
    return 0;
}

serial_device& install_serial(const std::string& path) { return current().install<serial_device>(path); }

} // namespace sim
