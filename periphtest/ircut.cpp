/*
 * Moves the cut filter by one of two drives: dome boards get a timed pulse on a direction pin,
 * bullet boards a run of steps requested from the control device. Each single move opens its own
 * descriptor and gives it up on return, so the combined tests just call two moves in turn. The
 * dome moves take their pins from pin_map, which startup must have filled.
 */
#include "handlers.hpp"
#include "os.hpp"
#include "texts.hpp"
#include "tovio.hpp"
#include "unique_fd.hpp"

#include <cstdio>
#include <fcntl.h>

namespace {

constexpr int icr_steps = 10;

// Dome boards: the motor turns while its direction line is held high.
void dome_pulse(unsigned pin, const char* start, const char* done)
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::fputs(start, stdout);
    gpio_arg drive{pin, 1};
    gpio_arg release{pin, 0};
    gpio_set_value(fd.get(), &drive);
    os::usleep(500000);
    gpio_set_value(fd.get(), &release);
    // The low half second keeps two pulses apart: in the combined dome test the left line has been
    // released for 500 ms before the right one rises.
    os::usleep(500000);
    std::fputs(done, stdout);
}

} // namespace

void ircut_dome_right()
{
    dome_pulse(pin_map.ircut_right, texts::ircut_right_start, texts::ircut_right_done);
}

void ircut_dome_left()
{
    dome_pulse(pin_map.ircut_left, texts::ircut_left_start, texts::ircut_left_done);
}

void ircut_dome_both()
{
    ircut_dome_left();
    ircut_dome_right();
}

void ircut_bullet_left()
{
    // Kept outside the inner block so that the result outlives the descriptor, which is closed
    // before any failure is printed.
    int r;
    {
        unique_fd fd = open_tovio();
        if (!fd)
            return;
        std::printf(texts::ircut_left_start);
        r = icr_day_step(fd.get(), icr_steps);
    }
    if (r != 0)
        std::printf(texts::ircut_day_steps_failed, icr_steps);
}

void ircut_bullet_right()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::printf(texts::ircut_right_start);
    icr_night_step(fd.get(), icr_steps);
}

void ircut_bullet_both()
{
    // A left move that could not open the device does not stop the right one.
    ircut_bullet_left();
    os::sleep(1);
    ircut_bullet_right();
}
