#include "rs485.hpp"

#include "os.hpp"
#include "tests.hpp"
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
        std::printf("tcgetattr %s\n", std::strerror(errno));
        return -10;
    }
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
        std::printf("tcgetattr %s\n", std::strerror(errno));
        return -1;
    }
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8;
    t.c_iflag &= ~tcflag_t(INPCK | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ISIG);
    // A read waits at most 5 s for its first byte.
    t.c_cc[VTIME] = 50;
    t.c_cc[VMIN] = 0;
    os::tcflush(fd, TCIFLUSH);
    os::tcsetattr(fd, TCSANOW, &t);
    return 0;
}

void rs485_set_dir(int fd, unsigned pin, unsigned value)
{
    gpio_arg g{pin, value ? 1u : 0u};
    if (gpio_set_dir_output(fd, &g) != 0)
        std::printf("<T1> ERR:Setting rs485 gpio[%u] value[%u] failure!\n", pin, g.value);
}

void rs485_test()
{
    unique_fd port(os::open(RS485_PATH, O_RDWR));
    if (!port) {
        std::puts("RS485设备不存在");
        return;
    }
    std::puts("485设备打开成功.");
    if (tty_speed_set(port.get(), B9600) != 0)
        std::printf("<T1> ERR:rs485_test:tty_speed_set error\n");
    if (tty_parity_set(port.get(), 8, 1, 'n') != 0)
        std::printf("<T1> ERR:rs485_test:tty_parity_set error\n");

    unique_fd tovio(os::open(TOVIO_PATH, O_RDWR));
    if (!tovio) {
        std::printf("<T1> ERR:open %s failure!, info :%s\n", TOVIO_PATH, std::strerror(errno));
        return;
    }
    rs485_set_dir(tovio.get(), pin_map.rs485_dir, 1);

    std::puts("==============485测试开始==============");
    int errors = 0;
    for (int i = 0; i < rs485_sends; ++i) {
        if (os::write(port.get(), rs485_test_frames, sizeof rs485_test_frames)
            == ssize_t(sizeof rs485_test_frames)) {
            std::puts("RS485发送成功....");
            os::sleep(2);
        } else {
            std::puts("RS485发送失败...");
            ++errors;
        }
    }
    std::puts("==============485测试完毕==============");
    std::printf("测试总计:错误次数%d\n", errors);
    if (errors == 0)
        std::puts("!!!485测试全部成功!!!");
    // The control device closes first, then the port.
    tovio.reset();
}
