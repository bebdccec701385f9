/*
 * Tests two board lines over the control device, five rounds each. The reset line is driven high
 * and low and read back, so its result is judged here; the restore line is only read, and its
 * level is printed for the operator. Both tests set the pin's direction first and stop if that
 * fails. Their totals count rounds, not single requests.
 */
#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cstdio>
#include <fcntl.h>

namespace {

// A wrong level means the requests worked but the pin did not follow, so the other level is still
// worth trying; a failed request is not.
enum class check { passed, wrong_level, request_failed };

// Drives the reset pin to level, waits and reads it back.
check reset_check(int fd, gpio_arg* front_data, unsigned level)
{
    // Set on every call, because the read below puts the pin's level in the same field.
    front_data->value = level;
    if (gpio_set_value(fd, front_data) != 0) {
        std::printf(level ? texts::reset_high_failed : texts::reset_low_failed);
        return check::request_failed;
    }
    // Gives the line a second to settle before it is read back; a full cycle therefore takes at
    // least two.
    os::sleep(1);
    if (gpio_get_value(fd, front_data) != 0) {
        std::printf(texts::reset_read_failed);
        return check::request_failed;
    }
    if (front_data->value == level) {
        std::printf(texts::reset_level_passed, front_data->value);
        return check::passed;
    }
    std::printf(level ? texts::reset_not_high : texts::reset_not_low, front_data->value);
    return check::wrong_level;
}

} // namespace

void front_reset_test()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::printf(texts::reset_start);

    gpio_arg front_data{pin_map.front_reset, 0};
    if (gpio_set_dir_output(fd.get(), &front_data) != 0) {
        std::printf(texts::reset_dir_failed);
        return;
    }

    int failures = 0;
    for (int cycle = 0; cycle < 5; ++cycle) {
        // A wrong high level still lets the low check run; a failed request ends the cycle.
        check high = reset_check(fd.get(), &front_data, 1);
        check low = high == check::request_failed ? check::request_failed
                                                  : reset_check(fd.get(), &front_data, 0);
        // A cycle counts once even if both levels are wrong, so failures stays within 5: two bad
        // cycles are reported as 3 passed and 2 failed.
        if (high != check::passed || low != check::passed)
            ++failures;
    }

    std::printf(texts::reset_end);
    if (failures == 0)
        std::printf(texts::pin_test_all_passed);
    else
        std::printf(texts::reset_totals, 5 - failures, failures);
}

void restore_default_test()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::printf(texts::restore_start);

    gpio_arg restore{pin_map.restore_default, 0};
    if (gpio_set_dir_input(fd.get(), &restore) != 0) {
        std::printf(texts::restore_dir_failed);
        return;
    }

    int failures = 0;
    // A round passes when the read succeeds, whatever the level. The one-second pause follows good
    // reads only and gives time to work the input between samples.
    for (int i = 0; i < 5; ++i) {
        if (gpio_get_value(fd.get(), &restore) != 0) {
            std::printf(texts::restore_read_failed);
            ++failures;
            continue;
        }
        std::printf(texts::restore_read_passed, static_cast<int>(restore.value));
        os::sleep(1);
    }

    std::printf(texts::restore_end);
    if (failures == 0)
        std::printf(texts::pin_test_all_passed);
    else
        std::printf(texts::restore_totals, 5 - failures, failures);
}
