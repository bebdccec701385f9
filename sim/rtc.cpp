/*
 * Works out the date at each read instead of keeping a counter running. set() stores a pair, a UTC
 * second count and the fake-clock moment at which it holds, and ioctl() adds the fake time elapsed
 * since, scaled by rate_ppm. The rate in force at the read applies to that whole span.
 */
#include "rtc.hpp"
#include "board.hpp"

#include <cstring>
#include <ctime>

namespace sim {

namespace {
// The driver's record: nine ints.
struct rtc_record {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(rtc_record) == 36);
} // namespace

void rtc_device::set(int year, int mon, int mday, int hour, int min, int sec)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    base_s_ = std::int64_t(timegm(&tm));
    base_us_ = current().clock().now_us();
}

int rtc_device::ioctl(unsigned long code, void* arg)
{
    if (code != rd_time)
        return -ENOTTY;
    read_times.push_back(current().clock().now_us());
    // At rate_ppm 500000, 10 s of fake time give 10000000 * 500000 / 1000000 = 5000000 us, so the
    // date moves on by 5 s.
    std::uint64_t us = (current().clock().now_us() - base_us_) * rate_ppm / 1000000;
    time_t t = time_t(base_s_ + std::int64_t(us / 1000000));
    std::tm tm{};
    gmtime_r(&t, &tm);
    rtc_record r{tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon,
                 tm.tm_year, tm.tm_wday, tm.tm_yday, 0};
    // Copied bytewise, so arg needs room for 36 bytes but no particular alignment.
    std::memcpy(arg, &r, sizeof r);
    return 0;
}

rtc_device& install_rtc(const std::string& path) { return current().install<rtc_device>(path); }

} // namespace sim
