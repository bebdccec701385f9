#pragma once

#include <cstddef>
#include <cstdint>

// Display bits of a setDebug -d value: the last three characters taken
// (of the first three), a '1' right to left for line, function, file.
std::uint32_t debug_display_bits(const char* value);

// The 32-byte records of setDebug and motionTest, each the text of one
// cmd_arg; bytes not written keep the fill 0x01.
struct debug_parm {
    static constexpr std::size_t level_at = 0, display_at = 4, module_at = 8, module_size = 16,
                                 module_end_at = 24, options_at = 31, size = 32;
};
struct motion_testpara_buf {
    static constexpr std::size_t cmd_at = 0, cmd_size = 31, options_at = 31, size = 32;
};
