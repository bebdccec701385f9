// The control device "/dev/tovio": request codes, records, the pin
// assignment, the boot parameters and the six primitives.
#pragma once

#include "unique_fd.hpp"

#include <cstddef>
#include <cstdint>

inline constexpr const char* TOVIO_PATH = "/dev/tovio";

// Fixed numbers shared with the driver: size field 4 in every one of them.
// The device side (tovio_model/) writes them out on its own on purpose: a
// wrong code here fails a test instead of matching the device by construction.
inline constexpr unsigned long TOVIO_GET_BOOT_PARMS = 0x80046801;
inline constexpr unsigned long TOVIO_GPIO_GET = 0x8004680B;
inline constexpr unsigned long TOVIO_GPIO_SET = 0x4004680C;
inline constexpr unsigned long TOVIO_GPIO_DIR_IN = 0x4004680D;
inline constexpr unsigned long TOVIO_GPIO_DIR_OUT = 0x4004680E;
inline constexpr unsigned long TOVIO_ICR_DAY = 0x40046831;
inline constexpr unsigned long TOVIO_ICR_NIGHT = 0x40046832;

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

inline constexpr std::size_t BOOT_PARMS_SIZE = 256;

// The boot parameter record as the driver writes it (little-endian board).
struct boot_parms {
    std::uint8_t bytes[BOOT_PARMS_SIZE];

    std::uint16_t board_id_high() const { return u16(28); }
    std::uint8_t audio_support() const { return bytes[86]; }
    std::uint8_t local_output_support() const { return bytes[93]; }
    std::uint8_t videoinType() const { return bytes[94]; }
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
static_assert(sizeof(boot_parms) == BOOT_PARMS_SIZE);

std::uint32_t board_id(const boot_parms& bp);

// "/dev/tovio" read-write for one test; on failure an empty descriptor,
// after perror("Open /dev/tovio").
unique_fd open_tovio();

// One TOVIO_GET_BOOT_PARMS into a zeroed record. 0, or -1 after printing
// "<T1> ERR:ioctl error errno=%d \n".
int get_boot_parms(int fd, boot_parms* bp);

// 0 or -1; each prints its own failure line.
int gpio_set_value(int fd, gpio_arg* gpio);
int gpio_get_value(int fd, gpio_arg* gpio);
int gpio_set_dir_input(int fd, gpio_arg* gpio);
int gpio_set_dir_output(int fd, gpio_arg* gpio);
int icr_day_step(int fd, int steps);
int icr_night_step(int fd, int steps);

// videoinType -> front_end_type; -1 for a code outside the table.
int front_end_type(unsigned videoin_type);
