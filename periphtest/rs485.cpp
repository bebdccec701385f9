/*
 * Sends a fixed pair of command frames five times over the serial port and counts the writes that
 * fail. The port is opened and configured first, then the control device sets the direction line,
 * which has to happen before the first write. Nothing is read back, so a pass means that the port
 * took the bytes, not that a device answered.
 */
#include "rs485.hpp"

#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// Pan left at speed 0x1B, then stop; each checksum is the XOR of the seven
// bytes before it.
constexpr std::uint8_t rs485_test_frames[16] = {
    0xA0, 0x00, 0x00, 0x04, 0x1B, 0x00, 0xAF, 0x10,
    0xA0, 0x00, 0x00, 0x00, 0x0F, 0x00, 0xAF, 0x00,
};

// Run by the compiler through the static_assert, so editing a frame byte without its checksum
// breaks the build. For the first frame A0 ^ 04 ^ 1B ^ AF gives 10; in the second A0 ^ 0F ^ AF
// gives 00.
constexpr bool checksums_hold()
{
    for (int f = 0; f < 16; f += 8) {
        std::uint8_t x = 0;
        for (int i = 0; i < 7; ++i)
            x ^= rs485_test_frames[f + i];
        if (x != rs485_test_frames[f + 7])
            return false;
    }
    return true;
}
static_assert(checksums_hold());

constexpr int rs485_sends = 5;

} // namespace

int tty_speed_set(int fd, speed_t speed)
{
    termios t;
    if (os::tcgetattr(fd, &t) != 0) {
        std::printf(texts::tty_tcgetattr_failed, std::strerror(errno));
        return -10;
    }
    // Both queues are emptied before and after the change, so bytes from the old speed are not
    // mixed with those of the new one.
    os::tcflush(fd, TCIOFLUSH);
    os::cfsetispeed(&t, speed);
    os::cfsetospeed(&t, speed);
    os::tcsetattr(fd, TCSANOW, &t);
    os::tcflush(fd, TCIOFLUSH);
    return 0;
}

int tty_parity_set(int fd, int, int, int)
{
    termios t;
    if (os::tcgetattr(fd, &t) != 0) {
        std::printf(texts::tty_tcgetattr_failed, std::strerror(errno));
        return -1;
    }
    // CSIZE is a field of several bits and must be cleared before CS8 is set. Clearing the other
    // two gives no parity and one stop bit.
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8;
    // These flags would translate or swallow bytes, such as carriage returns or the XON and XOFF
    // codes, and so damage binary frames.
    t.c_iflag &= ~tcflag_t(INPCK | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
    // A read waits at most 5 s for its first byte.
    t.c_cc[VTIME] = 50;
    // With no minimum, a read that times out returns 0 bytes instead of blocking on.
    t.c_cc[VMIN] = 0;
    os::tcflush(fd, TCIFLUSH);
    os::tcsetattr(fd, TCSANOW, &t);
    return 0;
}

void rs485_set_dir(int fd, unsigned pin, unsigned value)
{
    // Any non-zero value is reduced to 1, the level that is both driven and printed.
    gpio_arg g{pin, value ? 1u : 0u};
    if (gpio_set_dir_output(fd, &g) != 0)
        std::printf(texts::rs485_dir_failed, pin, g.value);
}

void rs485_test()
{
    unique_fd port(os::open(rs485_path, O_RDWR));
    if (!port) {
        std::printf(texts::rs485_missing);
        return;
    }
    std::printf(texts::rs485_opened);
    // A failed setting is reported but does not end the test; the frames are still sent.
    if (tty_speed_set(port.get(), B9600) != 0)
        std::printf(texts::rs485_speed_failed);
    if (tty_parity_set(port.get(), 8, 1, 'n') != 0)
        std::printf(texts::rs485_parity_failed);

    unique_fd tovio = open_tovio(open_failure::device_line_why);
    if (!tovio)
        return;
    rs485_set_dir(tovio.get(), pin_map.rs485_dir, 1);

    std::printf(texts::rs485_start);
    int errors = 0;
    for (int i = 0; i < rs485_sends; ++i) {
        // A short write counts as an error too, as the second frame would be cut off. Only a full
        // write is followed by the two-second pause.
        if (os::write(port.get(), rs485_test_frames, sizeof rs485_test_frames)
            == ssize_t(sizeof rs485_test_frames)) {
            std::printf(texts::rs485_sent);
            os::sleep(2);
        } else {
            std::printf(texts::rs485_send_failed);
            ++errors;
        }
    }
    std::printf(texts::rs485_end);
    std::printf(texts::rs485_errors, errors);
    if (errors == 0)
        std::printf(texts::rs485_all_passed);
    // The control device closes first, then the port.
    tovio.reset();
}
