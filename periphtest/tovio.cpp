#include "tovio.hpp"

#include "os.hpp"
#include "tests.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

pin_slots pin_map;

void fill_pin_map()
{
    pin_map = pin_slots{};
    pin_map.alarm_in1 = 28;
    pin_map.alarm_in2 = 29;
    pin_map.alarm_out1 = 30;
    pin_map.alarm_out2 = 31;
    pin_map.ircut_right = 83;
    pin_map.ircut_left = 82;
    pin_map.rs485_dir = 38;
    pin_map.front_reset = 32;
    pin_map.restore_default = 36;
}

std::uint32_t board_id(const boot_parms& bp)
{
    return (std::uint32_t{bp.board_id_high()} << 16) | bp.board_id_low();
}

unique_fd open_tovio()
{
    unique_fd fd(os::open(TOVIO_PATH, O_RDWR));
    if (!fd)
        std::perror("Open /dev/tovio");
    return fd;
}

int get_boot_parms(int fd, boot_parms* bp)
{
    std::memset(bp->bytes, 0, sizeof bp->bytes);
    // Only 0 is success: a positive result leaves the record unwritten too.
    if (os::ioctl(fd, TOVIO_GET_BOOT_PARMS, static_cast<void*>(bp->bytes)) != 0) {
        std::printf("<T1> ERR:ioctl error errno=%d \n", errno);
        return -1;
    }
    return 0;
}

namespace {

enum class gpio_request { done, null_record, failed };

// The four GPIO primitives share this: a null record is refused without a
// request, and only 0 is success.  Each primitive prints its own failure
// line with a literal format (none for DIR_OUT).
gpio_request issue(int fd, unsigned long code, gpio_arg* gpio)
{
    if (!gpio) {
        std::printf("<T1> DBG:The parameter is NULL\n");
        return gpio_request::null_record;
    }
    return os::ioctl(fd, code, static_cast<void*>(gpio)) == 0 ? gpio_request::done : gpio_request::failed;
}

int result(gpio_request r) { return r == gpio_request::done ? 0 : -1; }

} // namespace

int gpio_set_value(int fd, gpio_arg* gpio)
{
    const gpio_request r = issue(fd, TOVIO_GPIO_SET, gpio);
    if (r == gpio_request::failed)
        std::printf("<T1> DBG:set gpio %d failure!\n", static_cast<int>(gpio->pin));
    return result(r);
}

int gpio_get_value(int fd, gpio_arg* gpio)
{
    const gpio_request r = issue(fd, TOVIO_GPIO_GET, gpio);
    if (r == gpio_request::failed)
        std::printf("<T1> DBG:get gpio %d failure!\n", static_cast<int>(gpio->pin));
    return result(r);
}

int gpio_set_dir_input(int fd, gpio_arg* gpio)
{
    const gpio_request r = issue(fd, TOVIO_GPIO_DIR_IN, gpio);
    if (r == gpio_request::failed)
        std::printf("<T1> DBG:set gpio pin %d 's direction to input failure!\n", static_cast<int>(gpio->pin));
    return result(r);
}

int gpio_set_dir_output(int fd, gpio_arg* gpio)
{
    return result(issue(fd, TOVIO_GPIO_DIR_OUT, gpio));
}

int icr_day_step(int fd, int steps)
{
    if (os::ioctl(fd, TOVIO_ICR_DAY, steps) != 0) {
        std::printf("<T1> DBG:day ICR failed!\n");
        return -1;
    }
    return 0;
}

int icr_night_step(int fd, int steps)
{
    if (os::ioctl(fd, TOVIO_ICR_NIGHT, steps) != 0) {
        std::printf("<T1> DBG:night ICR failed!\n");
        return -1;
    }
    return 0;
}

int front_end_type(unsigned videoin_type)
{
    struct row { unsigned code; int type; };
    static constexpr row table[] = {
        {0, 5}, {1, 8}, {2, 9}, {7, 10}, {8, 11}, {12, 14}, {13, 13},
        {16, 16}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {22, 22},
    };
    for (const row& r : table)
        if (r.code == videoin_type)
            return r.type;
    return -1;
}

void show_device_info()
{
    unique_fd fd(os::open(TOVIO_PATH, O_RDWR));
    if (!fd) {
        std::printf("<T1> ERR:打开设备%s失败\n", TOVIO_PATH);
        return;
    }
    boot_parms bp;
    if (get_boot_parms(fd.get(), &bp) != 0)
        return;

    int type = front_end_type(bp.videoinType());
    if (type < 0) {
        std::printf("<T1> ERR:加密信息中前端类型设置非法,确认正确与否 boot_parms.videoinType=%d.\n",
                    bp.videoinType());
        type = 0;
    }
    std::printf("<T1> DBG:设备前端类型=%d\n", type);
    std::printf("<T1> DBG:设备是否支持红外(1:支持、0:不支持)=%d\n", bp.ir_support());
    std::printf("<T1> DBG:设备是否支持电动镜头类型=%d\n", bp.motor_lens_type());
    std::printf("<T1> DBG:设备是否wifi(1:支持、0:不支持)=%d\n", bp.wifi_support());
    std::printf("<T1> DBG:设备是否支持音频(1:支持、0:不支持)=%d\n", bp.audio_support());
    std::printf("<T1> DBG:设备是否支持本地输出(1:支持、0:不支持)=%d\n", bp.local_output_support());
}
