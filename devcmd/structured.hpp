#pragma once

#include <cstddef>
#include <cstdint>

// Display bits of a setDebug -d value: the last three characters taken
// (of the first three), a '1' right to left for line, function, file.
std::uint32_t debug_display_bits(const char* value);

inline constexpr std::size_t debug_parm_size = 32;
inline constexpr std::size_t motion_testpara_size = 32;
