/*
 * Turns each control-device operation into one ioctl on an open descriptor and reduces the
 * driver's answer to 0 or -1, printing the failure line on the way. open_tovio hands out the
 * owning descriptor, and the other calls only borrow its number. The GPIO calls pass through
 * issue() and result(). pin_map is shared state that reads as pin 0 in every slot until
 * fill_pin_map has run.
 */
#include "tovio.hpp"

#include "os.hpp"
#include "texts.hpp"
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
    // The high half is widened first, because a uint16_t promotes to int and 0x8000 << 16 does not
    // fit a 32-bit one. Halves 0x0001 and 0x0203 give 0x00010203.
    return (std::uint32_t{bp.board_id_high()} << 16) | bp.board_id_low();
}

unique_fd open_tovio(open_failure say)
{
    unique_fd fd(os::open(tovio_path, O_RDWR));
    if (fd)
        return fd;
    // perror and strerror read the errno that the open left, so nothing that may change it can go
    // between the two.
    switch (say) {
    case open_failure::perror_line:
        std::perror(texts::tovio_perror_head);
        break;
    case open_failure::device_line:
        std::printf(texts::tovio_open_failed, tovio_path);
        break;
    case open_failure::device_line_why:
        std::printf(texts::tovio_open_failed_why, tovio_path, std::strerror(errno));
        break;
    }
    return fd;
}

int get_boot_parms(int fd, boot_parms* bp)
{
    // After a failed request the accessors then read zeros, not bytes left from earlier use of the
    // record.
    std::memset(bp->bytes, 0, sizeof bp->bytes);
    // Only 0 is success: a positive result leaves the record unwritten too.
    if (os::ioctl(fd, tovio_get_boot_parms, static_cast<void*>(bp->bytes)) != 0) {
        std::printf(texts::boot_parms_failed, errno);
        return -1;
    }
    return 0;
}

namespace {

// null_record is kept apart from failed because the callers' failure lines read gpio->pin, which
// needs a record.
enum class gpio_request { done, null_record, failed };

// The four GPIO primitives share this: a null record is refused without a
// request, and only 0 is success.  Each primitive prints its own failure
// line (none for tovio_gpio_dir_out).
gpio_request issue(int fd, unsigned long code, gpio_arg* gpio)
{
    if (!gpio) {
        std::printf(texts::gpio_null_record);
        return gpio_request::null_record;
    }
    return os::ioctl(fd, code, static_cast<void*>(gpio)) == 0 ? gpio_request::done : gpio_request::failed;
}

int result(gpio_request r) { return r == gpio_request::done ? 0 : -1; }

} // namespace

int gpio_set_value(int fd, gpio_arg* gpio)
{
    const gpio_request r = issue(fd, tovio_gpio_set, gpio);
    if (r == gpio_request::failed)
        std::printf(texts::gpio_set_failed, static_cast<int>(gpio->pin));
    return result(r);
}

int gpio_get_value(int fd, gpio_arg* gpio)
{
    const gpio_request r = issue(fd, tovio_gpio_get, gpio);
    if (r == gpio_request::failed)
        std::printf(texts::gpio_get_failed, static_cast<int>(gpio->pin));
    return result(r);
}

int gpio_set_dir_input(int fd, gpio_arg* gpio)
{
    const gpio_request r = issue(fd, tovio_gpio_dir_in, gpio);
    if (r == gpio_request::failed)
        std::printf(texts::gpio_dir_in_failed, static_cast<int>(gpio->pin));
    return result(r);
}

int gpio_set_dir_output(int fd, gpio_arg* gpio)
{
    return result(issue(fd, tovio_gpio_dir_out, gpio));
}

int icr_day_step(int fd, int steps)
{
    // The step count travels as the ioctl argument itself, not through a pointer.
    if (os::ioctl(fd, tovio_icr_day, steps) != 0) {
        std::printf(texts::icr_day_failed);
        return -1;
    }
    return 0;
}

int icr_night_step(int fd, int steps)
{
    if (os::ioctl(fd, tovio_icr_night, steps) != 0) {
        std::printf(texts::icr_night_failed);
        return -1;
    }
    return 0;
}
