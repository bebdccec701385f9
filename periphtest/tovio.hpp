// The control device "/dev/tovio": request codes, records, the pin
// assignment, the boot parameters, the one way to open it and the six
// primitives.
#pragma once

#include "unique_fd.hpp"

#include <cstddef>
#include <cstdint>

inline constexpr const char* tovio_path = "/dev/tovio";

// Fixed numbers shared with the driver: size field 4 in every one of them.
// The device side (tovio_model/) writes them out on its own on purpose: a
// wrong code here fails a test instead of matching the device by construction.
inline constexpr unsigned long tovio_get_boot_parms = 0x80046801;
inline constexpr unsigned long tovio_gpio_get = 0x8004680B;
inline constexpr unsigned long tovio_gpio_set = 0x4004680C;
inline constexpr unsigned long tovio_gpio_dir_in = 0x4004680D;
inline constexpr unsigned long tovio_gpio_dir_out = 0x4004680E;
inline constexpr unsigned long tovio_icr_day = 0x40046831;
inline constexpr unsigned long tovio_icr_night = 0x40046832;

struct gpio_arg {
    std::uint32_t pin;
    std::uint32_t value;
};
// The driver copies exactly two 32-bit words in and out, on ARM as on the host.
static_assert(sizeof(gpio_arg) == 8 && offsetof(gpio_arg, value) == 4);

// 20 one-byte slots; the unnamed ones stay 0.
struct pin_slots {
    std::uint8_t alarm_in1;       // 0
    std::uint8_t alarm_in2;       // 1
    std::uint8_t alarm_out1;      // 2
    std::uint8_t alarm_out2;      // 3
    std::uint8_t ircut_right;     // 4
    std::uint8_t ircut_left;      // 5
    std::uint8_t unused6[7];      // 6-12
    std::uint8_t rs485_dir;       // 13
    std::uint8_t unused14;
    std::uint8_t front_reset;     // 15
    std::uint8_t unused16;
    std::uint8_t restore_default; // 17
    std::uint8_t unused18[2];     // 18-19
};
static_assert(sizeof(pin_slots) == 20);

extern pin_slots pin_map;
void fill_pin_map();

inline constexpr std::size_t boot_parms_size = 256;

// The boot parameter record as the driver writes it (little-endian board).
struct boot_parms {
    std::uint8_t bytes[boot_parms_size];

    std::uint16_t board_id_high() const { return u16(28); }
    std::uint8_t audio_support() const { return bytes[86]; }
    std::uint8_t local_output_support() const { return bytes[93]; }
    std::uint8_t videoin_type() const { return bytes[94]; }
    std::uint8_t ir_support() const { return bytes[97]; }
    std::uint8_t wifi_support() const { return bytes[98]; }
    std::uint8_t motor_lens_type() const { return bytes[99]; }
    std::uint16_t board_id_low() const { return u16(100); }

private:
    std::uint16_t u16(std::size_t at) const
    {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
};

// The driver fills the whole buffer: the record is the buffer and nothing more.
static_assert(sizeof(boot_parms) == boot_parms_size);

std::uint32_t board_id(const boot_parms& bp);

// The line a test prints when the control device does not open: each test
// has kept its own (texts.def: tovio_perror_head, tovio_open_failed,
// tovio_open_failed_why).
enum class open_failure { perror_line, device_line, device_line_why };

// "/dev/tovio" read-write for one test; on failure an empty descriptor,
// after the failure line.
unique_fd open_tovio(open_failure say = open_failure::perror_line);

// One tovio_get_boot_parms request into a zeroed record. 0, or -1 after
// printing texts::boot_parms_failed.
int get_boot_parms(int fd, boot_parms* bp);

// 0 or -1; each prints its own failure line.
int gpio_set_value(int fd, gpio_arg* gpio);
int gpio_get_value(int fd, gpio_arg* gpio);
int gpio_set_dir_input(int fd, gpio_arg* gpio);
int gpio_set_dir_output(int fd, gpio_arg* gpio);
int icr_day_step(int fd, int steps);
int icr_night_step(int fd, int steps);
