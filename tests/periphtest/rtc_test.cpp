// Key 4: the RTC on the simulated board.
#include "board_test.hpp"
#include "sim/rtc.hpp"
#include "handlers.hpp"

#include <cstdio>
#include <cstring>

using support::captured;
using support::gbk;

namespace {

// Also serves as an offset: the first reading is expected directly after these bytes.
const std::string start_line = gbk("\n############RTC测试开始##############\n");
const std::string pass_line = gbk("rtc测试成功\n");
const std::string fail_line = gbk("RTC测试失败\n");

// Gives each test a simulated clock device, owned by the simulation. Tests that reset the
// simulation install a new one and reassign dev.
class rtc : public board_test {
protected:
    void SetUp() override
    {
        board_test::SetUp();
        dev = &sim::install_rtc();
    }
    sim::rtc_device* dev = nullptr;
};

TEST_F(rtc, six_readings_one_second_apart_across_a_new_year)
{
    // Two seconds before midnight on New Year's Eve, so the third reading has to change every
    // field at once.
    dev->set(2026, 12, 31, 23, 59, 58);
    auto o = captured(rtc_test);
    EXPECT_EQ(o.out, start_line +
                         "2026-12-31 23:59:58\n"
                         "2026-12-31 23:59:59\n"
                         "2027-01-01 00:00:00\n"
                         "2027-01-01 00:00:01\n"
                         "2027-01-01 00:00:02\n"
                         "2027-01-01 00:00:03\n" +
                         pass_line);
    // Times are in microseconds on the simulated clock, so the first and sixth readings are five
    // seconds apart.
    EXPECT_EQ(dev->read_times, (std::vector<std::uint64_t>{0, 1000000, 2000000, 3000000, 4000000, 5000000}));
    // The pause after the sixth reading comes before the verdict.
    EXPECT_EQ(sim::clock().sleeps(), std::vector<std::uint64_t>(6, 1000000));
    EXPECT_EQ(dev->opens, 1);
    EXPECT_EQ(dev->closes, 1);
}

struct advance_case {
    const char* what;
    int first_sec;
    std::uint64_t rate_ppm;
    int last_sec;
    bool passes;
};

// Five real seconds separate the first and last reading, and rate_ppm scales what the device
// shows: 1200000 gives 6, 800000 gives 4. A last second not above the first gets 60 added, so 58
// to 3 is 3 + 60 - 58 = 5, and a stopped clock counts as 60 and fails.
const advance_case advance_cases[] = {
    {"58 to 3 wraps once: 5", 58, 1000000, 3, true},
    {"10 to 15", 10, 1000000, 15, true},
    {"10 to 16, a little fast: 6", 10, 1200000, 16, true},
    {"59 to 5 wraps: 6", 59, 1200000, 5, true},
    {"10 to 14, slow: 4", 10, 800000, 14, false},
    {"10 to 17, fast: 7", 10, 1400000, 17, false},
    {"stopped: equal seconds are 60", 10, 0, 10, false},
    {"stopped at 0", 0, 0, 0, false},
};

TEST_F(rtc, advance_of_five_or_six_seconds_passes)
{
    for (const advance_case& c : advance_cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        dev = &sim::install_rtc();
        dev->set(2027, 3, 4, 5, 6, c.first_sec);
        dev->rate_ppm = c.rate_ppm;
        auto o = captured(rtc_test);
        char first[32], last[32];
        std::snprintf(first, sizeof first, "2027-03-04 05:06:%02d\n", c.first_sec);
        // Only the seconds are compared, because rows that wrap also move on to the next minute.
        std::snprintf(last, sizeof last, ":%02d\n", c.last_sec);
        ASSERT_EQ(o.out.compare(start_line.size(), std::strlen(first), first), 0) << o.out;
        const std::string verdict = c.passes ? pass_line : fail_line;
        const std::string tail = last + verdict;
        ASSERT_GE(o.out.size(), tail.size());
        // The last reading must stand directly before the verdict, with nothing printed in
        // between.
        EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(rtc, missing_device)
{
    sim::current().remove_node("/dev/rtc");
    EXPECT_EQ(captured(rtc_test).out, start_line + gbk("打开RTC设备失败\n"));
}

TEST_F(rtc, failed_read_ends_without_a_verdict_and_closes)
{
    // Fails each of the six readings in turn. With k = 3 the output has seconds 10 and 11, then
    // the error line, and two pauses have passed. No verdict follows, and the device is still
    // closed once.
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE("reading " + std::to_string(k) + " fails");
        sim::reset();
        dev = &sim::install_rtc();
        dev->set(2027, 1, 2, 3, 4, 10);
        sim::plan().nth("ioctl /dev/rtc", k);
        auto o = captured(rtc_test);
        std::string expected = start_line;
        for (int i = 1; i < k; ++i)
            expected += "2027-01-02 03:04:" + std::to_string(10 + i - 1) + "\n";
        expected += gbk("RTC读取失败\n");
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(dev->closes, 1);
        EXPECT_EQ(sim::clock().sleeps().size(), std::size_t(k - 1));
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

} // namespace
