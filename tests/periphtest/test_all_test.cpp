// Key 0: alarm pair 1, RS-485, RTC and SD card in a row.
#include "board_test.hpp"
#include "sim/sd_card.hpp"
#include "gbk_format.hpp"
#include "menu.hpp"
#include "sim/rtc.hpp"
#include "sim/serial.hpp"
#include "handlers.hpp"

#include <functional>

using support::captured;
using support::gbk;
using support::gbkf;
using support::repeat;

namespace {

std::string alarm_pair_1_passes()
{
    return repeat(gbk("报警输入1,报警输出1测试成功.\n"), 5) +
           gbk("\n================报警输入1,报警输出1测试结束================\n") +
           gbk("!!!报警输入1,报警输出1测试全部成功!!!\n");
}

// Counts matches that do not overlap, since each search resumes behind the last match. The needle
// must not be empty: the position would then never advance.
std::size_t count(const std::string& hay, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

class test_all_seq : public board_test {};

// Each step as its own key runs it, in this order, each whatever the one
// before found: the whole output is the steps' texts one after another.
struct step {
    const char* name;
    std::string out;
    std::string err;
};

// `setup` runs on a freshly reset board with its pin map filled. The expected output is the texts
// of `steps` joined in order.
struct sequence_case {
    const char* board;
    std::function<void()> setup;
    std::vector<step> steps;
};

// Six readings one second apart. The minute is fixed in the text, so first_sec must not exceed 54.
std::string rtc_text(int first_sec)
{
    std::string s = gbk("\n############RTC测试开始##############\n");
    for (int i = 0; i < 6; ++i)
        s += gbkf("2027-03-01 08:00:%02d\n", first_sec + i);
    return s + gbk("rtc测试成功\n");
}

TEST_F(test_all_seq, runs_its_four_steps_with_their_exact_output)
{
    const std::string no_tovio = "No such file or directory";
    // The RTC is set to 08:00:00 in both cases, and its first reading shows how much time the
    // steps before it took. With every device that is 5 s of alarm and 10 s of RS-485, so it
    // starts at 15. Without the control device both steps give up at once and it starts at 0.
    const sequence_case cases[] = {
        {"a camera with every device",
         [] {
             sim::install_serial();
             sim::install_rtc().set(2027, 3, 1, 8, 0, 0);
             sim::insert_card("/dev/mmc11");
         },
         {
             {"alarm pair 1 (5 s)", alarm_pair_1_passes(), ""},
             {"RS-485 (10 s)",
              gbk("485设备打开成功.\n==============485测试开始==============\n") +
                  repeat(gbk("RS485发送成功....\n"), 5) +
                  gbk("==============485测试完毕==============\n测试总计:错误次数0\n!!!485测试全部成功!!!\n"),
              ""},
             {"RTC from 15 s on", rtc_text(15), ""},
             {"SD card",
              gbk("SD[/dev/mmc11]测试开始.\n磁盘分区大小:4.00(G)\n磁盘剩余空间:2.00(G)\n"
                  "##########\n磁盘写入速度:10.00(M/S)\n##########\n磁盘读取速度:10.00(M/S)\n"
                  "\nSD盘完成10(M)读写数据测试,错误数据0(8bit)\n\nSD[/dev/mmc11]测试完毕.\n\n"),
              ""},
         }},
        {"a camera without its control device",
         [] {
             // The alarm, RS-485 and SD card steps each fail with their own message, the alarm's
             // alone on descriptor 2. The RTC step does not need this node and passes.
             sim::current().remove_node("/dev/tovio");
             sim::install_serial();
             sim::install_rtc().set(2027, 3, 1, 8, 0, 0);
             sim::insert_card("/dev/mmc11");
         },
         {
             {"alarm pair 1", "", "Open /dev/tovio: " + no_tovio + "\n"},
             {"RS-485", gbk("485设备打开成功.\n") + "<T1> ERR:open /dev/tovio failure!, info :" + no_tovio + "\n", ""},
             {"RTC at once", rtc_text(0), ""},
             {"SD card", gbk("<T1> ERR:打开设备/dev/tovio失败\n"), ""},
         }},
    };
    for (const sequence_case& c : cases) {
        SCOPED_TRACE(c.board);
        sim::reset();
        fill_pin_map();
        c.setup();
        // Joined separately, because the capture does not keep how the two streams were
        // interleaved.
        std::string out, err;
        for (const step& st : c.steps) {
            out += st.out;
            err += st.err;
        }
        auto o = captured(test_all);
        EXPECT_EQ(o.out, out);
        EXPECT_EQ(o.err, err);
        // Checked inside the loop, as the next reset replaces the board and TearDown sees only the
        // last one.
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(test_all_seq, starts_with_the_alarm_test_of_pair_1)
{
    auto o = captured(test_all);
    EXPECT_EQ(o.out.substr(0, alarm_pair_1_passes().size()), alarm_pair_1_passes());
    ASSERT_FALSE(sim::current().opens().empty());
    EXPECT_EQ(sim::current().opens()[0], "/dev/tovio");
    ASSERT_FALSE(requests().empty());
    // The boot parameters are read before any pin is touched.
    EXPECT_EQ(requests()[0].code, tovio_model::get_boot_parms);
    // Pair 2 is not part of the sequence.
    for (const auto& e : requests())
        EXPECT_NE(e.pin, 29u);
}

TEST_F(test_all_seq, a_pulse_board_waiting_for_its_input_holds_the_sequence)
{
    model().set_board_id(0x21000);
    std::size_t opens_while_waiting = 0;
    // 3,600,000,000 does not fit a 32-bit int, so the cast comes before the multiplication.
    const std::uint64_t hour = std::uint64_t(3600) * 1000000;
    // After an hour of simulated time the only open so far must be the alarm test's own, which
    // shows that RS-485 has not begun. Holding input 28 at 0 then ends the wait; without this
    // event the sequence would not go on.
    sim::clock().at(hour, [&] {
        opens_while_waiting = sim::current().opens().size();
        sim::tovio().stick(28, 0);
    });
    auto o = captured(test_all);
    EXPECT_EQ(opens_while_waiting, 1u);
    // The five pass lines of the usual alarm test start with a GBK character. A leading "!" means
    // that none of them came before the success line.
    EXPECT_EQ(o.out.substr(0, 1), "!");
    EXPECT_EQ(count(o.out, gbk("!!!报警输入1,报警输出1测试全部成功!!!\n")), 1u);
}

TEST_F(test_all_seq, typing_0_again_repeats_the_sequence)
{
    sim::console().type("0\n0\nq\n");
    // Starts at -1, so the 0 expected below can only come from menu_loop().
    int status = -1;
    auto o = captured([&] { status = menu_loop(); });
    EXPECT_EQ(status, 0);
    const std::string prompt = gbk("\n请选择测试项(默认值=0): ");
    EXPECT_EQ(count(o.out, alarm_pair_1_passes()), 2u);
    // The 2 covers the key and its newline, which follow the prompt in the output. The same check
    // at the end shows that nothing is printed after q.
    EXPECT_EQ(o.out.substr(0, prompt.size() + 2), prompt + "0\n");
    EXPECT_EQ(o.out.substr(o.out.size() - prompt.size() - 2), prompt + "q\n");
}

} // namespace
