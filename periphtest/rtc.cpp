#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "unique_fd.hpp"

#include <cstdio>
#include <fcntl.h>
#include <linux/rtc.h>

namespace {

// The driver's record: nine ints on every target, so RTC_RD_TIME's size
// field (36) is the same on the 32-bit board and the host.
static_assert(sizeof(rtc_time) == 36);
static_assert(RTC_RD_TIME == 0x80247009);

constexpr const char* rtc_path = "/dev/rtc";
constexpr int rtc_readings = 6;

// Seconds only, with one wrap of 60: a clock that stands still advances 60.
int rtc_advance(int first_sec, int last_sec)
{
    if (last_sec <= first_sec)
        last_sec += 60;
    return last_sec - first_sec;
}

} // namespace

void rtc_test()
{
    std::printf(texts::rtc_start);
    unique_fd rtc(os::open(rtc_path, O_RDWR));
    if (!rtc) {
        std::printf(texts::rtc_open_failed);
        return;
    }
    rtc_time tm{};
    int first_sec = 0;
    for (int i = 0; i < rtc_readings; ++i) {
        if (os::ioctl(rtc.get(), RTC_RD_TIME, static_cast<void*>(&tm)) < 0) {
            rtc.reset();
            std::printf(texts::rtc_read_failed);
            return;
        }
        if (i == 0)
            first_sec = tm.tm_sec;
        std::printf(texts::rtc_reading, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
        os::sleep(1);
    }
    rtc.reset();
    int advance = rtc_advance(first_sec, tm.tm_sec);
    std::printf(advance == 5 || advance == 6 ? texts::rtc_passed : texts::rtc_failed);
}
