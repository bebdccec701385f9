// "/dev/rtc" on the simulated board: a clock that follows the fake clock at
// a chosen rate (running, stopped, slow, fast).  A failing read: the fault
// plan's "ioctl /dev/rtc".
#pragma once

#include "device.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class rtc_device : public device {
public:
    // RTC_RD_TIME, written here on its own: _IOR('p', 9, 36 bytes).
    static constexpr unsigned long rd_time = 0x80247009UL;

    // Shows this date (UTC) at the fake clock's present moment.
    void set(int year, int mon, int mday, int hour, int min, int sec);
    // RTC microseconds per second of the fake clock: 1000000 runs true,
    // 0 stands still, less runs slow, more runs fast.
    std::uint64_t rate_ppm = 1000000;
    std::vector<std::uint64_t> read_times; // fake-clock time of every read
    int opens = 0, closes = 0;

    int on_open(int) override { ++opens; return 0; }
    void on_close() override { ++closes; }
    int ioctl(unsigned long code, void* arg) override;

private:
    std::int64_t base_s_ = 1700000000; // RTC seconds at base_us_
    std::uint64_t base_us_ = 0;
};

rtc_device& install_rtc(const std::string& path = "/dev/rtc");

} // namespace sim
