#include "os.hpp"
#include "tests.hpp"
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
    std::printf("%s\n", start);
    gpio_arg drive{pin, 1};
    gpio_arg release{pin, 0};
    gpio_set_value(fd.get(), &drive);
    os::usleep(500000);
    gpio_set_value(fd.get(), &release);
    os::usleep(500000);
    std::printf("%s\n", done);
}

} // namespace

void ircut_dome_right()
{
    dome_pulse(pin_map.ircut_right, "ICR向右切换开始.", "ICR向右切换完毕.");
}

void ircut_dome_left()
{
    dome_pulse(pin_map.ircut_left, "ICR向左切换开始.", "ICR向左切换完毕.");
}

void ircut_dome_both()
{
    ircut_dome_left();
    ircut_dome_right();
}

void ircut_bullet_left()
{
    int r;
    {
        unique_fd fd = open_tovio();
        if (!fd)
            return;
        std::printf("ICR向左切换开始.\n");
        r = icr_day_step(fd.get(), icr_steps);
    }
    if (r != 0)
        std::printf("<T1> ERR:day_icr step number %d failure!\n", icr_steps);
}

void ircut_bullet_right()
{
    unique_fd fd = open_tovio();
    if (!fd)
        return;
    std::printf("ICR向右切换开始.\n");
    icr_night_step(fd.get(), icr_steps);
}

void ircut_bullet_both()
{
    ircut_bullet_left();
    os::sleep(1);
    ircut_bullet_right();
}
