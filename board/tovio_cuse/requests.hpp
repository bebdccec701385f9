#pragma once
// The control device's request codes and the size of the record each one
// moves between the caller and the device (fixed numbers, shared with the
// program; written out here so a wrong code in either fails a test).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovio {

inline constexpr std::size_t boot_parms_size = 256;
inline constexpr std::size_t gpio_arg_size = 8; // {u32 pin, u32 value}

struct request_shape {
    std::uint32_t code;
    std::string_view name;
    std::size_t in;    // bytes read from the caller's record
    std::size_t out;   // bytes written back to it
    bool by_value;     // the ioctl argument is the value itself
};

inline constexpr request_shape request_shapes[] = {
    {0x80046801, "GET_BOOT_PARMS", 0, boot_parms_size, false},
    {0x8004680B, "GPIO_GET", gpio_arg_size, gpio_arg_size, false},
    {0x4004680C, "GPIO_SET", gpio_arg_size, 0, false},
    {0x4004680D, "GPIO_DIR_IN", gpio_arg_size, 0, false},
    {0x4004680E, "GPIO_DIR_OUT", gpio_arg_size, 0, false},
    {0x40046831, "ICR_DAY", 0, 0, true},
    {0x40046832, "ICR_NIGHT", 0, 0, true},
};

inline constexpr std::optional<request_shape> find_request(std::uint32_t code)
{
    for (const auto& r : request_shapes)
        if (r.code == code)
            return r;
    return std::nullopt;
}

} // namespace tovio
