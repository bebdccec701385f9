// Key n: the device report from the boot parameters.
#include "board_test.hpp"
#include "menu.hpp"
#include "handlers.hpp"

#include <fcntl.h>

using support::captured;
using support::gbk;

namespace {

// Fixture for the report of show_device_info(). set_capabilities() puts fixed values into the boot
// parameters and report() builds the text they must produce, so the two have to change together.
// The front end code in byte 94 is left to the individual tests.
class device_info : public board_test {
protected:
    void set_capabilities()
    {
        model().set_boot_byte(97, 1);  // ir_support
        model().set_boot_byte(99, 3);  // motor_lens_type
        model().set_boot_byte(98, 0);  // wifi_support
        model().set_boot_byte(86, 1);  // audio_support
        model().set_boot_byte(93, 0);  // local_output_support
    }
    static std::string report(int front_end)
    {
        // The capability values 1, 3, 0, 1, 0 are written out here; front_end is the translated
        // type, not the code stored in byte 94.
        return gbk("<T1> DBG:设备前端类型=") + std::to_string(front_end) + "\n" +
               gbk("<T1> DBG:设备是否支持红外(1:支持、0:不支持)=1\n"
                   "<T1> DBG:设备是否支持电动镜头类型=3\n"
                   "<T1> DBG:设备是否wifi(1:支持、0:不支持)=0\n"
                   "<T1> DBG:设备是否支持音频(1:支持、0:不支持)=1\n"
                   "<T1> DBG:设备是否支持本地输出(1:支持、0:不支持)=0\n");
    }
};

TEST_F(device_info, every_front_end_code_of_the_table)
{
    // Pairs of stored code and reported type. The low codes are translated, so 0 is shown as 5 and
    // 12 as 14, while 13 and the codes from 16 on keep their value.
    const std::pair<int, int> table[] = {
        {0, 5}, {1, 8}, {2, 9}, {7, 10}, {8, 11}, {12, 14}, {13, 13},
        {16, 16}, {17, 17}, {18, 18}, {19, 19}, {20, 20}, {22, 22},
    };
    for (auto [code, type] : table) {
        SCOPED_TRACE(code);
        sim::reset();
        set_capabilities();
        model().set_boot_byte(94, std::uint8_t(code));
        auto o = captured(show_device_info);
        EXPECT_EQ(o.out, report(type));
        EXPECT_EQ(o.err, "");
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].code, 0x80046801u);
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(device_info, codes_outside_the_table_report_and_use_0)
{
    // These lie in the gaps of the table, just past its end, and at the largest value a byte can
    // hold. The error line shows the raw code and the report follows with type 0, which no valid
    // code yields.
    for (int code : {3, 6, 14, 21, 23, 255}) {
        SCOPED_TRACE(code);
        sim::reset();
        set_capabilities();
        model().set_boot_byte(94, std::uint8_t(code));
        auto o = captured(show_device_info);
        EXPECT_EQ(o.out, gbk("<T1> ERR:加密信息中前端类型设置非法,确认正确与否 boot_parms.videoinType=") +
                             std::to_string(code) + ".\n" + report(0));
    }
}

TEST_F(device_info, failed_boot_parameter_read_closes_the_device)
{
    // A negative result reaches the handler as errno, so -EIO is printed as 5. The 1 checks that
    // any nonzero result counts as a failure.
    for (int result : {-EIO, -EPERM, 1}) {
        SCOPED_TRACE(result);
        sim::reset();
        model().fail_code(0x80046801, result);
        auto o = captured(show_device_info);
        // A positive result leaves errno as it was; only the line's form is fixed then.
        if (result < 0)
            EXPECT_EQ(o.out, "<T1> ERR:ioctl error errno=" + std::to_string(-result) + " \n");
        else
            EXPECT_EQ(o.out.rfind("<T1> ERR:ioctl error errno=", 0), 0u) << o.out;
        EXPECT_EQ(sim::current().leaks(), "");
    }
}

TEST_F(device_info, every_request_failing_in_turn_closes_the_device)
{
    int runs = 0;
    each_request_failing([] {}, show_device_info, [&](std::uint64_t, const support::output& o) {
        ++runs;
        EXPECT_EQ(o.out, "<T1> ERR:ioctl error errno=5 \n");
    });
    // The handler makes a single request. The count also keeps the test from passing when the
    // callback is never called.
    EXPECT_EQ(runs, 1);
}

TEST_F(device_info, missing_device)
{
    sim::current().remove_node("/dev/tovio");
    auto o = captured(show_device_info);
    // This handler reports the failed open on stdout and leaves stderr empty.
    EXPECT_EQ(o.out, gbk("<T1> ERR:打开设备/dev/tovio失败\n"));
    EXPECT_EQ(o.err, "");
}

TEST_F(device_info, key_n_runs_it_from_the_menu)
{
    set_capabilities();
    // Code 12 is reported as type 14, so the menu run also shows that the translation took place.
    model().set_boot_byte(94, 12);
    // The q ends menu_loop() with status 0; status starts at -1 so that the 0 must come from the
    // loop.
    sim::console().type("n\nq\n");
    int status = -1;
    auto o = captured([&] { status = menu_loop(); });
    EXPECT_EQ(status, 0);
    const std::string prompt = gbk("\n请选择测试项(默认值=0): ");
    EXPECT_EQ(o.out, prompt + "n\n" + report(14) + prompt + "q\n");
}

} // namespace
