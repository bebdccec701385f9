// Key 0: alarm pair 1, RS-485, RTC and SD card in a row.
#include "board_test.hpp"
#include "gbk_format.hpp"
#include "menu.hpp"
#include "tests.hpp"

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

std::size_t count(const std::string& hay, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

class test_all_seq : public board_test {};

TEST_F(test_all_seq, starts_with_the_alarm_test_of_pair_1)
{
    auto o = captured(test_all);
    EXPECT_EQ(o.out.substr(0, alarm_pair_1_passes().size()), alarm_pair_1_passes());
    ASSERT_FALSE(sim::current().opens().empty());
    EXPECT_EQ(sim::current().opens()[0], "/dev/tovio");
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests()[0].code, tovio_model::get_boot_parms);
    // Pair 2 is not part of the sequence.
    for (const auto& e : requests())
        EXPECT_NE(e.pin, 29u);
}

TEST_F(test_all_seq, a_missing_control_device_does_not_stop_the_sequence)
{
    sim::current().remove_node("/dev/tovio");
    auto o = captured(test_all);
    const std::string alarm_line = "Open /dev/tovio: No such file or directory\n";
    EXPECT_EQ(o.err.substr(0, alarm_line.size()), alarm_line);
    EXPECT_EQ(count(o.out, gbk("报警输入1")), 0u);
    EXPECT_GE(sim::current().opens().size(), 1u);
}

TEST_F(test_all_seq, a_pulse_board_waiting_for_its_input_holds_the_sequence)
{
    model().set_board_id(0x21000);
    std::size_t opens_while_waiting = 0;
    const std::uint64_t hour = std::uint64_t(3600) * 1000000;
    sim::clock().at(hour, [&] {
        opens_while_waiting = sim::current().opens().size();
        sim::tovio().stick(28, 0);
    });
    auto o = captured(test_all);
    EXPECT_EQ(opens_while_waiting, 1u);
    EXPECT_EQ(o.out.substr(0, 1), "!");
    EXPECT_EQ(count(o.out, gbk("!!!报警输入1,报警输出1测试全部成功!!!\n")), 1u);
}

TEST_F(test_all_seq, typing_0_again_repeats_the_sequence)
{
    sim::console().type("0\n0\nq\n");
    int status = -1;
    auto o = captured([&] { status = menu_loop(); });
    EXPECT_EQ(status, 0);
    const std::string prompt = gbk("\n请选择测试项(默认值=0): ");
    EXPECT_EQ(count(o.out, alarm_pair_1_passes()), 2u);
    EXPECT_EQ(o.out.substr(0, prompt.size() + 2), prompt + "0\n");
    EXPECT_EQ(o.out.substr(o.out.size() - prompt.size() - 2), prompt + "q\n");
}

} // namespace
