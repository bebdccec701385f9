// Keys b and c: the front-end reset pin and the restore-defaults pin.
#include "board_test.hpp"
#include "gbk_format.hpp"
#include "handlers.hpp"

#include <functional>

using support::captured;
using support::gbk;
using support::gbkf;
using support::repeat;
namespace tm_ = tovio_model;

namespace {

// One second in the microseconds of the simulated clock.
constexpr std::uint64_t s = 1000000;

// The value is what was read back, not what was driven. It is printed unsigned here and signed in
// the readings of key c.
std::string ok(unsigned v) { return gbkf("前端芯片复位引脚测试成功，读取front_data.value = %u\n", v); }
std::string not_high(unsigned v) { return gbkf("前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = %u\n", v); }
std::string not_low(unsigned v) { return gbkf("前端芯片复位引脚测试失败,应该为低电平，读取front_data.value = %u\n", v); }
const std::string reset_open = gbk("\n================前端芯片复位引脚测试开始================\n\n");
const std::string reset_close = gbk("\n================前端芯片复位引脚测试结束================\n");
// Printed in place of the tally when no cycle failed.
const std::string all_ok = gbk("!!!测试完全成功!!!\n");
std::string reset_tally(int good, int bad) { return gbkf("总计:成功次数=%d,失败次数=%d\n", good, bad); }
const std::string set_failed = "<T1> DBG:set gpio 32 failure!\n";
const std::string get_failed = "<T1> DBG:get gpio 32 failure!\n";

// One row for either handler. The setup receives the pin model, so faults are given as readings or
// as request numbers counted from 1.
struct pin_case {
    const char* name;
    std::function<void(tm_::board_model&)> setup;
    std::string out;
    // Shows where the handler pauses: a request that fails skips the second that would have
    // followed it.
    std::uint64_t duration_us;
};

class pins : public board_test {};

// Requests of key b, from 1: DIR_OUT, then per cycle SET 1, GET, SET 0, GET.
TEST_F(pins, front_reset_cases)
{
    // A wrong level does not end the cycle, so both checks may complain while the tally counts one
    // failure. A failed request does end it. The scripted reads pair up as (1,0) (0,0) (1,0) (1,1)
    // (1,0): cycles 2 and 4 fail, giving 3 and 2. A full run takes 5 cycles of two seconds; a
    // failed high write in cycle 1 saves both seconds, a failed high read-back or low write saves
    // one. Request 1 + 4 * 4 + 4 = 21 is the final read. A failed direction request leaves out the
    // closing banner and the tally as well.
    const pin_case cases[] = {
        {"pin follows the driven level", [](auto&) {},
         reset_open + repeat(ok(1) + ok(0), 5) + reset_close + all_ok, 10 * s},
        {"pin reads the inverse", [](auto& m) { m.invert_readback(32); },
         reset_open + repeat(not_high(0) + not_low(1), 5) + reset_close + reset_tally(0, 5), 10 * s},
        {"pin stuck high", [](auto& m) { m.stick(32, 1); },
         reset_open + repeat(ok(1) + not_low(1), 5) + reset_close + reset_tally(0, 5), 10 * s},
        {"a reading of 2 fails both checks, the cycle counts once", [](auto& m) { m.stick(32, 2); },
         reset_open + repeat(not_high(2) + not_low(2), 5) + reset_close + reset_tally(0, 5), 10 * s},
        {"high fails in cycle 2, low in cycle 4",
         [](auto& m) { m.script_reads(32, {1, 0, 0, 0, 1, 0, 1, 1, 1, 0}); },
         reset_open + ok(1) + ok(0) + not_high(0) + ok(0) + ok(1) + ok(0) + ok(1) + not_low(1) + ok(1) + ok(0) +
             reset_close + reset_tally(3, 2),
         10 * s},
        {"first high write fails: no sleep in cycle 1", [](auto& m) { m.fail_nth(2); },
         reset_open + set_failed + gbk("设置前端芯片复位引脚为高电平失败(gpio_set_value ERR).\n") +
             repeat(ok(1) + ok(0), 4) + reset_close + reset_tally(4, 1),
         8 * s},
        {"high read-back fails and ends the cycle", [](auto& m) { m.fail_nth(3); },
         reset_open + get_failed + gbk("读取前端芯片复位引脚测试失败(gpio_get_value ERR).\n") +
             repeat(ok(1) + ok(0), 4) + reset_close + reset_tally(4, 1),
         9 * s},
        {"low write fails", [](auto& m) { m.fail_nth(4, 3); },
         reset_open + ok(1) + set_failed + gbk("设置前端芯片复位引脚为低电平失败(gpio_set_value ERR).\n") +
             repeat(ok(1) + ok(0), 4) + reset_close + reset_tally(4, 1),
         9 * s},
        {"low read-back fails in the last cycle", [](auto& m) { m.fail_nth(1 + 4 * 4 + 4); },
         reset_open + repeat(ok(1) + ok(0), 4) + ok(1) + get_failed +
             gbk("读取前端芯片复位引脚测试失败(gpio_get_value ERR).\n") + reset_close + reset_tally(4, 1),
         10 * s},
        {"direction request fails", [](auto& m) { m.fail_nth(1); },
         reset_open + gbk("初始化前端芯片复位引脚失败(gpio_set_dir_output ERR).\n"), 0},
    };
    for (const pin_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        // Must follow the reset, which would otherwise wipe out the prepared faults.
        c.setup(model());
        auto o = captured(front_reset_test);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(sim::clock().now_us(), c.duration_us);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(pins, front_reset_drives_32_and_leaves_it_low)
{
    captured(front_reset_test);
    const auto& log = requests();
    // One direction request plus five cycles of four requests.
    ASSERT_EQ(log.size(), 21u);
    EXPECT_EQ(log[0].code, tm_::gpio_dir_out);
    EXPECT_EQ(log[0].value, 0u);
    std::vector<std::uint32_t> levels;
    // Steps over pairs: odd entries are writes, the entry after each is its read-back. With 21
    // entries the last pair is 19 and 20, so i + 1 stays in range.
    for (std::size_t i = 1; i < log.size(); i += 2) {
        EXPECT_EQ(log[i].code, tm_::gpio_set);
        EXPECT_EQ(log[i + 1].code, tm_::gpio_get);
        // The level gets one second to settle before it is read back.
        EXPECT_EQ(log[i + 1].time_us - log[i].time_us, 1 * s);
        levels.push_back(log[i].value);
    }
    for (const auto& e : log)
        EXPECT_EQ(e.pin, 32u);
    EXPECT_EQ(levels, (std::vector<std::uint32_t>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(model().dir(32), tm_::direction::output);
    // The last write of the last cycle is a 0 and nothing raises the pin again afterwards.
    EXPECT_EQ(model().driven_level(32), 0u);
}

const std::string restore_open = gbk("\n=================恢复设备缺省参数引脚测试开始=================\n\n");
const std::string restore_close = gbk("\n=================恢复设备缺省参数引脚测试结束=================\n");
// The value is printed as signed, so a reading of 0xFFFFFFFF appears as -1.
std::string reading(int v) { return gbkf("恢复设备缺省参数引脚测试成功.Read value = %d\n", v); }
// Differs from the tally of key b in its full-width comma, so the two helpers cannot be merged.
std::string restore_tally(int good, int bad) { return gbkf("总计:成功次数=%d，失败次数=%d\n", good, bad); }
const std::string read_failed = "<T1> DBG:get gpio 36 failure!\n" + gbk("恢复设备缺省参数引脚测试失败\n");

// Requests of key c, from 1: DIR_IN, then five GETs.
TEST_F(pins, restore_default_cases)
{
    // Only a successful read is followed by a one-second pause: five good reads take 5 s, one
    // failure among them leaves 4 s, and five failures take no time. Request 4 is the third read,
    // because request 1 sets the direction. The script holds three values; the two reads after it
    // return the idle level 1 again.
    const pin_case cases[] = {
        {"button released (pin at 1)", [](auto&) {}, restore_open + repeat(reading(1), 5) + restore_close + all_ok,
         5 * s},
        {"button held (pin at 0)", [](auto& m) { m.set_idle_level(36, 0); },
         restore_open + repeat(reading(0), 5) + restore_close + all_ok, 5 * s},
        {"the level is printed, not judged", [](auto& m) { m.script_reads(36, {1, 0, 0xFFFFFFFF}); },
         restore_open + reading(1) + reading(0) + reading(-1) + reading(1) + reading(1) + restore_close + all_ok,
         5 * s},
        {"every read fails, without pauses", [](auto& m) { m.fail_code(tm_::gpio_get); },
         restore_open + repeat(read_failed, 5) + restore_close + restore_tally(0, 5), 0},
        {"the third read fails", [](auto& m) { m.fail_nth(4); },
         restore_open + reading(1) + reading(1) + read_failed + reading(1) + reading(1) + restore_close +
             restore_tally(4, 1),
         4 * s},
        {"direction request fails", [](auto& m) { m.fail_nth(1); },
         restore_open + "<T1> DBG:set gpio pin 36 's direction to input failure!\n" +
             gbk("初始化恢复设备缺省参数引脚测试失败(TOVIO_GPIO_DIR ERR)\n"),
         0},
    };
    for (const pin_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        c.setup(model());
        auto o = captured(restore_default_test);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(sim::clock().now_us(), c.duration_us);
        EXPECT_EQ(sim::current().leaks(), "");
    }
    // Looks at the board of the last row, whose direction request failed, so that row has to stay
    // last.
    EXPECT_EQ(model().dir(36), tm_::direction::unset);
}

TEST_F(pins, restore_default_makes_36_an_input_and_reads_it_once_a_second)
{
    captured(restore_default_test);
    const auto& log = requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].code, tm_::gpio_dir_in);
    // The reads fall at 0, 1, 2, 3 and 4 s: the first comes without delay and the pause follows
    // each read.
    for (std::size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].code, tm_::gpio_get);
        EXPECT_EQ(log[i].time_us, (i - 1) * s);
    }
    for (const auto& e : log)
        EXPECT_EQ(e.pin, 36u);
    EXPECT_EQ(model().dir(36), tm_::direction::input);
}

// Even the opening banner is missing, so both handlers open the device before they print anything.
// EACCES shows that the reason comes from errno and is not fixed text.
TEST_F(pins, without_the_control_device_only_perror)
{
    for (void (*handler)() : {front_reset_test, restore_default_test}) {
        sim::reset();
        sim::plan().every("open /dev/tovio", sim::fails(EACCES));
        auto o = captured(handler);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Open /dev/tovio: Permission denied\n");
        EXPECT_EQ(model().request_count(), 0u);
    }
}

} // namespace
