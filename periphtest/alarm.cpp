/*
 * Tests alarm inputs against alarm outputs through GPIO calls on one open descriptor and prints
 * the results. For a single pair the board id picks the test: a loopback that drives the output
 * and reads the input back, or a pulse run that waits for the input to leave 1 and then toggles
 * the output. Both set the pin directions first and return -1 only when that fails; failed cycles
 * or pulses show in the printed text alone. With two pairs, each gets the loopback in turn.
 */
#include "alarm.hpp"

#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::uint32_t pulse_board_set[] = {
    0x21000, 0x21002, 0x21004, 0x21006, 0x21008, 0x2100A, 0x2100B,
};

// An exact match, not a range: 0x2100A is in the set, while 0x21009 is not and gets the loopback
// test.
bool runs_pulse_test(std::uint32_t id)
{
    for (std::uint32_t b : pulse_board_set)
        if (b == id)
            return true;
    return false;
}

int set_directions(int fd, gpio_arg* alarm_in, gpio_arg* alarm_out)
{
    if (gpio_set_dir_input(fd, alarm_in) != 0) {
        std::printf(texts::alarm_in_dir_failed, alarm_in->pin);
        return -1;
    }
    if (gpio_set_dir_output(fd, alarm_out) != 0) {
        std::printf(texts::alarm_out_dir_failed, alarm_out->pin);
        return -1;
    }
    return 0;
}

// One trigger/release cycle; true when it passed.
bool loopback_cycle(int fd, gpio_arg* alarm_in, gpio_arg* alarm_out, unsigned pair)
{
    alarm_out->value = 1;
    if (gpio_set_value(fd, alarm_out) != 0) {
        std::printf(texts::alarm_trigger_failed, pair);
        return false;
    }
    os::usleep(500000);
    if (gpio_get_value(fd, alarm_in) != 0) {
        std::printf(texts::alarm_triggered_read_failed, pair, pair);
        return false;
    }
    // The input is expected to read the inverse of the output: with the output at 1 a reading of 1
    // fails the cycle, and after the release a reading of 0 does.
    if (alarm_in->value == 1) {
        std::printf(texts::alarm_triggered_wrong, pair, pair, alarm_in->value);
        return false;
    }

    alarm_out->value = 0;
    if (gpio_set_value(fd, alarm_out) != 0) {
        std::printf(texts::alarm_release_failed, pair);
        return false;
    }
    os::usleep(500000);
    if (gpio_get_value(fd, alarm_in) != 0) {
        std::printf(texts::alarm_released_read_failed, pair, pair);
        return false;
    }
    if (alarm_in->value == 0) {
        std::printf(texts::alarm_released_wrong, pair, pair, alarm_in->value);
        return false;
    }
    std::printf(texts::alarm_cycle_passed, pair, pair);
    return true;
}

} // namespace

int alarm_loopback_test(int fd, unsigned in_pin, unsigned out_pin, unsigned pair)
{
    gpio_arg alarm_in{in_pin, 0};
    gpio_arg alarm_out{out_pin, 0};
    if (set_directions(fd, &alarm_in, &alarm_out) != 0)
        return -1;

    int failures = 0;
    // A failed cycle does not stop the run; with two failures the summary gets 5 - 2 = 3 passed
    // and 2 failed.
    for (int cycle = 0; cycle < 5; ++cycle)
        if (!loopback_cycle(fd, &alarm_in, &alarm_out, pair))
            ++failures;

    std::printf(texts::alarm_cycles_end, pair, pair);
    if (failures == 0)
        std::printf(texts::alarm_all_passed, pair, pair);
    else
        std::printf(texts::alarm_some_failed, pair, pair, 5 - failures, failures);
    return 0;
}

int alarm_pulse_test(int fd, unsigned in_pin, unsigned out_pin, unsigned pair)
{
    gpio_arg alarm_in{in_pin, 0};
    gpio_arg alarm_out{out_pin, 0};
    if (set_directions(fd, &alarm_in, &alarm_out) != 0)
        return -1;

    static constexpr std::uint32_t pulses[] = {1, 0, 1, 0, 1, 0};
    // Read and write failures share this count, which is not reset between attempts: the run gives
    // up at pulse_max_failures, and a single failure selects the failed text even if a later
    // attempt sends all the pulses.
    int failures = 0;
    bool pulsed = false;
    while (!pulsed && failures < pulse_max_failures) {
        // The input idles at 1; the wait for its change has no limit.
        if (gpio_get_value(fd, &alarm_in) != 0) {
            std::printf(texts::alarm_triggered_read_failed, pair, pair);
            if (++failures < pulse_max_failures)
                os::usleep(pulse_retry_pause_us);
            continue;
        }
        if (alarm_in.value == 1) {
            os::sleep(1);
            continue;
        }
        pulsed = true;
        for (std::uint32_t level : pulses) {
            alarm_out.value = level;
            if (gpio_set_value(fd, &alarm_out) != 0) {
                std::printf(texts::alarm_trigger_failed, pair);
                if (++failures < pulse_max_failures)
                    os::usleep(pulse_retry_pause_us);
                // Sends control back to the wait for the input; a further attempt starts at the
                // first level again, not at the one that failed.
                pulsed = false;
                break;
            }
            os::usleep(500000);
        }
    }

    if (failures == 0)
        std::printf(texts::alarm_all_passed, pair, pair);
    else
        std::printf(texts::alarm_pulse_failed, pair, pair);
    return 0;
}

void alarm_test_one_pair()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    boot_parms bp;
    if (get_boot_parms(fd.get(), &bp) != 0)
        return;

    int r = runs_pulse_test(board_id(bp))
                ? alarm_pulse_test(fd.get(), pin_map.alarm_in1, pin_map.alarm_out1, 1)
                : alarm_loopback_test(fd.get(), pin_map.alarm_in1, pin_map.alarm_out1, 1);
    if (r == -1)
        std::printf(texts::alarm_pair_failed, 1u);
}

void alarm_test_two_pairs()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    // A -1 here is only reported, so pair 2 is still tested on the same descriptor.
    if (alarm_loopback_test(fd.get(), pin_map.alarm_in1, pin_map.alarm_out1, 1) == -1)
        std::printf(texts::alarm_pair_failed, 1u);
    if (alarm_loopback_test(fd.get(), pin_map.alarm_in2, pin_map.alarm_out2, 2) == -1)
        std::printf(texts::alarm_pair_failed, 2u);
}
