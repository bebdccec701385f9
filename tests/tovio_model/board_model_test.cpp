// The control device's model: the backdoor the hardware tests rely on.
#include "board_model.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tmod = tovio_model;

namespace {

// Reads a pin through the same request a driver client would send. The value starts as 99, which
// is no pin level, so a caller can tell when the model wrote nothing back. It is handed over even
// when the request fails.
int get(tmod::board_model& m, std::uint32_t pin, std::uint32_t* value, std::uint64_t t = 0)
{
    tmod::gpio_word g{pin, 99};
    int r = m.handle(tmod::gpio_get, &g, t);
    *value = g.value;
    return r;
}

// Takes the request code as well, since setting a level and turning a pin into an output use the
// same two-word record.
int set(tmod::board_model& m, std::uint32_t code, std::uint32_t pin, std::uint32_t v, std::uint64_t t = 0)
{
    tmod::gpio_word g{pin, v};
    return m.handle(code, &g, t);
}

TEST(board_model, codes_are_the_drivers_numbers)
{
    EXPECT_EQ(tmod::get_boot_parms, 0x80046801u);
    EXPECT_EQ(tmod::gpio_get, 0x8004680Bu);
    EXPECT_EQ(tmod::gpio_set, 0x4004680Cu);
    EXPECT_EQ(tmod::gpio_dir_in, 0x4004680Du);
    EXPECT_EQ(tmod::gpio_dir_out, 0x4004680Eu);
    EXPECT_EQ(tmod::icr_day, 0x40046831u);
    EXPECT_EQ(tmod::icr_night, 0x40046832u);
    // The size field in the code says 4, but the boot parameters fill 256 bytes and a pin record
    // has 8. Buffer sizes must therefore come from the request table, not from the code.
    EXPECT_EQ(tmod::find_request(tmod::get_boot_parms)->out, 256u);
    EXPECT_EQ(tmod::find_request(tmod::gpio_set)->in, 8u);
    EXPECT_TRUE(tmod::find_request(tmod::icr_day)->by_value);
}

TEST(board_model, unknown_code_and_null_argument_are_refused)
{
    tmod::board_model m;
    tmod::gpio_word g{28, 0};
    // The number just after gpio_dir_out, with a valid record, so only the code can be the reason
    // for the refusal.
    EXPECT_EQ(m.handle(0x4004680F, &g, 0), -ENOTTY);
    EXPECT_EQ(m.handle(tmod::gpio_get, nullptr, 0), -EFAULT);
    EXPECT_EQ(m.handle(tmod::get_boot_parms, nullptr, 0), -EFAULT);
}

TEST(board_model, wired_alarm_pairs_follow_their_output_inverted)
{
    tmod::board_model m;
    m.camera_defaults();
    std::uint32_t v;
    for (auto [out, in] : {std::pair{30u, 28u}, std::pair{31u, 29u}}) {
        // Turning the pin into an output also drives it, here low, so the paired input reads 1
        // before any gpio_set.
        ASSERT_EQ(set(m, tmod::gpio_dir_out, out, 0), 0);
        ASSERT_EQ(get(m, in, &v), 0);
        EXPECT_EQ(v, 1u);
        ASSERT_EQ(set(m, tmod::gpio_set, out, 1), 0);
        ASSERT_EQ(get(m, in, &v), 0);
        EXPECT_EQ(v, 0u);
    }
    // Output 30 is high at this point, so a pair still wired would read 0. Reading 1 shows that
    // the idle level has taken over.
    m.unwire(28);
    m.set_idle_level(28, 1);
    ASSERT_EQ(get(m, 28, &v), 0);
    EXPECT_EQ(v, 1u);
}

TEST(board_model, scripted_then_stuck_then_wired)
{
    tmod::board_model m;
    m.camera_defaults();
    m.stick(28, 0);
    // Set after stick, yet read first: scripted values go before a stuck level, and that goes
    // before the wiring. The 2 is no real level, so it can only come from the script.
    m.script_reads(28, {1, 2});
    std::uint32_t v;
    get(m, 28, &v);
    EXPECT_EQ(v, 1u);
    get(m, 28, &v);
    EXPECT_EQ(v, 2u);
    get(m, 28, &v);
    EXPECT_EQ(v, 0u);
    m.unstick(28);
    get(m, 28, &v);
    EXPECT_EQ(v, 1u); // output 30 low, inverted
}

TEST(board_model, outputs_read_back_their_level_or_its_inverse)
{
    tmod::board_model m;
    std::uint32_t v;
    set(m, tmod::gpio_dir_out, 32, 1);
    get(m, 32, &v);
    EXPECT_EQ(v, 1u);
    // Changes what is read, not what is driven: the pin stays at 1 and now reads 0.
    m.invert_readback(32);
    get(m, 32, &v);
    EXPECT_EQ(v, 0u);
}

TEST(board_model, faults_nth_pin_code_and_positive_results)
{
    tmod::board_model m;
    std::uint32_t v;
    // The second request from here returns 3, and only that one; the third works again.
    m.fail_nth(2, 3);
    EXPECT_EQ(get(m, 28, &v), 0);
    EXPECT_EQ(get(m, 28, &v), 3);
    EXPECT_EQ(v, 99u); // nothing written back
    EXPECT_EQ(get(m, 28, &v), 0);

    m.fail_pin(31);
    EXPECT_EQ(set(m, tmod::gpio_set, 31, 1), -EIO);
    EXPECT_EQ(m.driven_level(31), 0u); // a failed request changes nothing
    // The fault is tied to pin 31, so the same code on pin 30 still works.
    EXPECT_EQ(set(m, tmod::gpio_set, 30, 1), 0);

    m.fail_code(tmod::icr_night, -EINVAL);
    // These two codes carry the number itself as their argument, hence handle_value and no record.
    // The refused night request adds no steps, while the day request adds its 10.
    EXPECT_EQ(m.handle_value(tmod::icr_night, 10, 0), -EINVAL);
    EXPECT_EQ(m.handle_value(tmod::icr_day, 10, 0), 0);
    EXPECT_EQ(m.night_steps(), 0u);
    EXPECT_EQ(m.day_steps(), 10u);

    m.clear_faults();
    EXPECT_EQ(set(m, tmod::gpio_set, 31, 1), 0);
}

TEST(board_model, log_carries_the_callers_time_and_feeds_the_hook)
{
    tmod::board_model m;
    std::vector<std::uint64_t> seen;
    m.on_event([&](const tmod::event& e) { seen.push_back(e.time_us); });
    set(m, tmod::gpio_set, 30, 1, 1000);
    set(m, tmod::gpio_set, 30, 0, 501000);
    ASSERT_EQ(m.log().size(), 2u);
    // 501000 less 1000: the model takes the time from its caller, so the test needs no waiting.
    EXPECT_EQ(m.log()[1].time_us - m.log()[0].time_us, 500000u);
    EXPECT_EQ(m.log()[0].value, 1u);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000, 501000}));
}

TEST(board_model, boot_parameters_and_board_id)
{
    tmod::board_model m;
    // The id is split into two little-endian halves: 0x0002 at bytes 28 and 29, 0x1005 at bytes
    // 100 and 101, so byte 100 holds 0x05 and byte 101 holds 0x10.
    m.set_board_id(0x21005);
    m.set_boot_byte(94, 13);
    std::uint8_t buf[256] = {};
    ASSERT_EQ(m.handle(tmod::get_boot_parms, buf, 0), 0);
    EXPECT_EQ(buf[28] | buf[29] << 8, 0x0002);
    EXPECT_EQ(buf[100] | buf[101] << 8, 0x1005);
    EXPECT_EQ(buf[94], 13);
}

} // namespace
