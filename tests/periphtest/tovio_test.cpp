// The six primitives, boot parameters and board_id on the simulated board.
#include "board_test.hpp"

#include <fcntl.h>

using support::captured;
namespace model_ns = tovio_model;

namespace {

// Opens the control device once the board is fresh, and closes it before the base TearDown, whose
// leak check would otherwise name it.
class primitives : public board_test {
protected:
    void SetUp() override
    {
        board_test::SetUp();
        fd = os::open("/dev/tovio", O_RDWR);
        ASSERT_GE(fd, 3);
    }
    void TearDown() override
    {
        os::close(fd);
        board_test::TearDown();
    }
    int fd = -1;
};

// The four pin functions share one signature, so each test below can run all of them through the
// same checks.
struct gpio_case {
    const char* name;
    int (*fn)(int, gpio_arg*);
    std::uint32_t code;
    const char* failure; // printf format with the pin, or "" for no line
};

// The request codes are written out as numbers, so a changed constant in the program shows up
// here. A failed gpio_set_dir_output prints nothing.
const gpio_case gpio_cases[] = {
    {"gpio_set_value", gpio_set_value, 0x4004680C, "<T1> DBG:set gpio %d failure!\n"},
    {"gpio_get_value", gpio_get_value, 0x8004680B, "<T1> DBG:get gpio %d failure!\n"},
    {"gpio_set_dir_input", gpio_set_dir_input, 0x4004680D,
     "<T1> DBG:set gpio pin %d 's direction to input failure!\n"},
    {"gpio_set_dir_output", gpio_set_dir_output, 0x4004680E, ""},
};

// A format without a conversion is fine, as printf ignores surplus arguments: "" stays "".
std::string format_pin(const char* fmt, unsigned pin)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, pin);
    return buf;
}

TEST_F(primitives, gpio_success_issues_exactly_one_request_by_number)
{
    for (const gpio_case& c : gpio_cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so the one request found below is this row's own.
        model().clear_log();
        gpio_arg g{31, 1};
        int r = 0;
        auto o = captured([&] { r = c.fn(fd, &g); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(o.out, "");
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].code, c.code);
        EXPECT_EQ(requests()[0].pin, 31u);
        EXPECT_EQ(requests()[0].result, 0);
    }
}

TEST_F(primitives, gpio_null_argument_reaches_no_device)
{
    for (const gpio_case& c : gpio_cases) {
        SCOPED_TRACE(c.name);
        int r = 0;
        auto o = captured([&] { r = c.fn(fd, nullptr); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(o.out, "<T1> DBG:The parameter is NULL\n");
        // No row may send a request, so the count stays 0 through the loop without being cleared.
        EXPECT_EQ(model().request_count(), 0u);
    }
}

TEST_F(primitives, gpio_failure_is_any_result_but_zero)
{
    // The negative results arrive from ioctl as -1, while 1 and 7 arrive unchanged. All four must
    // become -1, so a function that tested only for a negative value would fail on the last two.
    const int results[] = {-EIO, -EINVAL, 1, 7};
    for (const gpio_case& c : gpio_cases)
        for (int result : results) {
            SCOPED_TRACE(std::string(c.name) + " result " + std::to_string(result));
            // Arms one failure for this round's single call.
            model().fail_nth(1, result);
            gpio_arg g{83, 1};
            int r = 0;
            auto o = captured([&] { r = c.fn(fd, &g); });
            EXPECT_EQ(r, -1);
            EXPECT_EQ(o.out, format_pin(c.failure, 83));
        }
}

TEST_F(primitives, gpio_failure_on_one_pin_leaves_others_alone)
{
    // This failure is tied to the pin and not to the order of requests: 29 fails, and 28 is still
    // read right after it.
    model().fail_pin(29);
    gpio_arg bad{29, 0}, good{28, 0};
    auto o = captured([&] {
        EXPECT_EQ(gpio_get_value(fd, &bad), -1);
        EXPECT_EQ(gpio_get_value(fd, &good), 0);
    });
    EXPECT_EQ(o.out, "<T1> DBG:get gpio 29 failure!\n");
}

TEST_F(primitives, gpio_requests_do_what_callers_rely_on)
{
    // The input starts at 9, a level no pin has, so the readings below must have been written by
    // the request. Output 30 at 0 makes input 28 read 1, and output 30 at 1 makes it read 0.
    gpio_arg out{30, 0}, in{28, 9};
    ASSERT_EQ(gpio_set_dir_output(fd, &out), 0);
    EXPECT_EQ(model().dir(30), model_ns::direction::output);
    ASSERT_EQ(gpio_set_dir_input(fd, &in), 0);
    EXPECT_EQ(model().dir(28), model_ns::direction::input);

    // Alarm output 30 drives input 28, inverted.
    ASSERT_EQ(gpio_get_value(fd, &in), 0);
    EXPECT_EQ(in.value, 1u);
    out.value = 1;
    ASSERT_EQ(gpio_set_value(fd, &out), 0);
    EXPECT_EQ(model().driven_level(30), 1u);
    ASSERT_EQ(gpio_get_value(fd, &in), 0);
    EXPECT_EQ(in.value, 0u);

    // An output reads back the level it drives; dir_out drives its value.
    gpio_arg reset{32, 1};
    ASSERT_EQ(gpio_set_dir_output(fd, &reset), 0);
    // Overwritten with 7 so that reading 1 shows two things: the direction request drove the 1 it
    // was given, and the get stored that level.
    reset.value = 7;
    ASSERT_EQ(gpio_get_value(fd, &reset), 0);
    EXPECT_EQ(reset.value, 1u);
}

TEST_F(primitives, failed_get_leaves_the_value_unwritten)
{
    model().fail_nth(1);
    // 42 must survive the failed read. The value alone does not tell a caller that the read
    // failed; only the result does.
    gpio_arg g{28, 42};
    captured([&] { gpio_get_value(fd, &g); });
    EXPECT_EQ(g.value, 42u);
}

struct icr_case {
    const char* name;
    int (*fn)(int, int);
    std::uint32_t code;
    const char* failure;
    // The model's counter for this direction, called through a member pointer so that one loop
    // serves both rows.
    std::uint64_t (model_ns::board_model::*steps)() const;
};

const icr_case icr_cases[] = {
    {"icr_day_step", icr_day_step, 0x40046831, "<T1> DBG:day ICR failed!\n", &model_ns::board_model::day_steps},
    {"icr_night_step", icr_night_step, 0x40046832, "<T1> DBG:night ICR failed!\n", &model_ns::board_model::night_steps},
};

TEST_F(primitives, icr_steps_pass_the_count_by_value)
{
    for (const icr_case& c : icr_cases) {
        SCOPED_TRACE(c.name);
        model().clear_log();
        // Neither 0 nor -1, so a result that was never assigned cannot pass for either.
        int r = -2;
        auto o = captured([&] { r = c.fn(fd, 10); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ((model().*c.steps)(), 10u);
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].code, c.code);
        // The request carries the number 10 itself and not the address of a variable holding it.
        EXPECT_EQ(requests()[0].value, 10u);
    }
}

TEST_F(primitives, icr_failure_is_any_result_but_zero)
{
    for (const icr_case& c : icr_cases)
        for (int result : {-EIO, 1}) {
            SCOPED_TRACE(std::string(c.name) + " result " + std::to_string(result));
            model().fail_nth(1, result);
            int r = 0;
            auto o = captured([&] { r = c.fn(fd, 10); });
            EXPECT_EQ(r, -1);
            EXPECT_EQ(o.out, c.failure);
        }
    // None of the four failed calls, two functions with two results each, may have moved the
    // motor. The counters are unsigned, so one cannot cancel out the other.
    EXPECT_EQ(model().day_steps() + model().night_steps(), 0u);
}

TEST(board_id, is_formed_from_the_words_at_28_and_100)
{
    // Both words are little-endian. Bytes 02 00 at 28 give 0x0002 for the upper half and 05 10 at
    // 100 give 0x1005 for the lower, together 0x21005.
    boot_parms bp{};
    bp.bytes[28] = 0x02;
    bp.bytes[29] = 0x00;
    bp.bytes[100] = 0x05;
    bp.bytes[101] = 0x10;
    EXPECT_EQ(board_id(bp), 0x21005u);
    // High bits in both words: a sign-extended 0xff at 101 would spill into the upper half and
    // spoil the 0x8002.
    bp.bytes[29] = 0x80;
    bp.bytes[101] = 0xff;
    EXPECT_EQ(board_id(bp), 0x8002ff05u);
}

TEST_F(primitives, get_boot_parms_reads_the_device_record)
{
    model().set_board_id(0x21005);
    // Byte 94 of the record is what videoin_type() returns.
    model().set_boot_byte(94, 12);
    boot_parms bp;
    ASSERT_EQ(get_boot_parms(fd, &bp), 0);
    EXPECT_EQ(board_id(bp), 0x21005u);
    EXPECT_EQ(bp.videoin_type(), 12);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].code, 0x80046801u);
}

TEST_F(primitives, get_boot_parms_failure_prints_errno)
{
    // The wrapper returns -1 and prints errno as a number, EIO being 5, with a space before the
    // newline.
    model().fail_nth(1, -EIO);
    boot_parms bp;
    int r = 0;
    auto o = captured([&] { r = get_boot_parms(fd, &bp); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(o.out, "<T1> ERR:ioctl error errno=5 \n");
}

TEST(pin_map, names_the_board_pins_and_leaves_the_rest_zero)
{
    // This test has no fixture, so it fills the map itself.
    fill_pin_map();
    // Seen as bytes, the map is checked by position: 28 in slot 0, 38 in slot 13, 32 in slot 15
    // and 36 in slot 17. A member moved or added among these 20 bytes would shift the pins and
    // fail here.
    const auto* slot = reinterpret_cast<const std::uint8_t*>(&pin_map);
    const std::uint8_t expected[20] = {28, 29, 30, 31, 83, 82, 0, 0, 0, 0,
                                       0, 0, 0, 38, 0, 32, 0, 36, 0, 0};
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(slot[i], expected[i]) << "slot " << i;
}

} // namespace
